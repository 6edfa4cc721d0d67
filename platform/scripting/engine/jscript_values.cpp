// The values that cross between Duktape and the host: text, and Vars.
#include <cmath>
#include <string>

#include "jscript_internal.h"

namespace platform::scripting::jscript {

// Gives each UTF-16 unit its own one- to three-byte sequence. Characters above U+FFFF go in as two
// surrogates, so script code sees them with length 2.
std::string ToDuk(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&out](std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (wchar_t wc : text) {
    auto c = static_cast<std::uint32_t>(wc);
    // Past this limit the high half computed below would leave its range: 0x110000 would give
    // 0xDC00, a low surrogate.
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c > 0xFFFF) {
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00, six bytes in all.
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

// Reverses ToDuk, and also takes four-byte sequences. Malformed input becomes U+FFFD instead of
// failing.
std::wstring FromDuk(const char* data, std::size_t size) {
  std::wstring out;
  // Enough for the whole result, since each pass consumes at least one byte and adds at most one
  // character.
  out.reserve(size);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    std::uint32_t c = p[i];
    std::size_t n = 0;
    if (c >= 0xF0 && c < 0xF8) {
      c &= 0x07, n = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F, n = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F, n = 1;
    } else if (c >= 0x80) {
      c = 0xFFFD;
    }
    ++i;
    for (std::size_t k = 0; k < n; ++k) {
      // The byte that breaks a sequence is not consumed, so decoding resumes with it: E2 41 gives
      // U+FFFD and then "A".
      if (i >= size || (p[i] & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = (c << 6) | (p[i++] & 0x3F);
    }
    // A low surrogate merges into the high one already written: 0xD83D then 0xDE00 becomes
    // U+1F600. Unpaired halves are kept as they are.
    if (c >= 0xDC00 && c <= 0xDFFF && !out.empty()) {
      const auto high = static_cast<std::uint32_t>(out.back());
      if (high >= 0xD800 && high <= 0xDBFF) {
        out.back() = static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// Does not coerce: a value that is not a string gives empty text. The explicit size keeps embedded
// NULs.
std::wstring DukString(duk_context* ctx, duk_idx_t index) {
  duk_size_t size = 0;
  const char* data = duk_get_lstring(ctx, index, &size);
  return data ? FromDuk(data, size) : std::wstring();
}

// The text of the error value on top of the stack (which it replaces).
std::wstring ErrorMessage(duk_context* ctx) {
  // The safe variant does not throw even when the value's own toString does.
  duk_safe_to_string(ctx, -1);
  std::wstring text = DukString(ctx, -1);
  return text.empty() ? L"script error" : text;
}

void PushVar(Core& core, const std::shared_ptr<Core>& self, const Var& v) {
  duk_context* ctx = core.ctx;
  if (v.IsObject()) {
    // An object Var without an object is script null, not undefined.
    if (!v.object) {
      duk_push_null(ctx);
      return;
    }
    // A script object returns directly only to the core that stashed it, because its key means
    // nothing in another heap.
    if (auto script = std::dynamic_pointer_cast<ScriptObject>(v.object); script && script->BelongsTo(self)) {
      script->Push(core);
      return;
    }
    PushHostObject(core, v.object);
    return;
  }
  const Variant& value = v.value;
  switch (value.vt()) {
    case oleaut::VT_EMPTY:
    case oleaut::VT_ERROR:
      duk_push_undefined(ctx);
      return;
    case oleaut::VT_NULL:
      duk_push_null(ctx);
      return;
    case oleaut::VT_BOOL:
      duk_push_boolean(ctx, value.boolVal() != 0);
      return;
    case oleaut::VT_BSTR: {
      const std::string text = ToDuk(value.BstrText());
      duk_push_lstring(ctx, text.data(), text.size());
      return;
    }
    default: {
      Variant number;
      // Other types go through double, the script's only number type; what cannot be converted
      // becomes undefined.
      if (hresult::Succeeded(oleaut::ChangeType(number, value, 0, oleaut::VT_R8))) {
        duk_push_number(ctx, number.r8());
      } else {
        duk_push_undefined(ctx);
      }
    }
  }
}

// Leaves the value stack as it found it. Undefined and the types without a case become an empty
// Var.
Var ToVar(const std::shared_ptr<Core>& core, duk_idx_t index) {
  duk_context* ctx = core->ctx;
  switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_NULL:
      return Var(Variant::Null());
    case DUK_TYPE_BOOLEAN:
      return Var(Variant::Bool(duk_get_boolean(ctx, index) != 0));
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(ctx, index);
      // 3.0 becomes a VT_I4, while 2147483648 stays a double. So does -0, whose sign an integer
      // would lose; NaN fails the first test.
      if (std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0 && !(d == 0 && std::signbit(d))) {
        return Var(Variant::I4(static_cast<std::int32_t>(d)));
      }
      return Var(Variant::R8(d));
    }
    case DUK_TYPE_STRING:
      return Var(Variant::Bstr(DukString(ctx, index)));
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_LIGHTFUNC: {
      // A host object comes back as itself.
      const duk_idx_t at = duk_normalize_index(ctx, index);
      const std::uint32_t key = core->next_stash_key++;
      // The stash entry keeps the object reachable for the garbage collector. The index was
      // normalized first because this push shifts negative ones.
      duk_push_heap_stash(ctx);
      duk_dup(ctx, at);
      duk_put_prop_index(ctx, -2, key);
      duk_pop(ctx);
      return Var::Dispatch(std::make_shared<ScriptObject>(core, key));
    }
    default:
      return Var();
  }
}

}  // namespace platform::scripting::jscript
