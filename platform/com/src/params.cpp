// Parameters as C++ values, and their encoded form.
#include <array>
#include <span>
#include <stdexcept>
#include <string>

#include "internal.h"
#include "platform/com.h"

namespace platform::com {

using oleaut::SafeArray;
using oleaut::SafeArrayBound;
using oleaut::VarType;

namespace detail {

namespace {

// An object never converts to a value. A value already of type `vt` is copied as it is, and
// anything else goes through ChangeType, whose failure code the callers pass on.
HResult Coerce(const Param& p, VarType vt, Variant& out) {
  if (p.is_object) return hresult::kDispTypeMismatch;
  if (p.value.vt() == vt) {
    out = p.value;
    return hresult::kOk;
  }
  return oleaut::ChangeType(out, p.value, 0, vt);
}

}  // namespace

// A BSTR parameter skips the conversion, and its null pointer becomes nullopt, so a null and an
// empty text stay distinct. Other values are converted first, and `out` is written only once that
// has succeeded.
HResult FromParam(const Param& p, Bstr& out) {
  if (!p.is_object && p.value.vt() == oleaut::VT_BSTR) {
    const std::wstring* text = p.value.bstr();
    out = text ? Bstr(*text) : std::nullopt;
    return hresult::kOk;
  }
  Variant v;
  const HResult r = Coerce(p, oleaut::VT_BSTR, v);
  if (hresult::Failed(r)) return r;
  out = v.BstrText();
  return hresult::kOk;
}

// On failure `out` keeps what it held, so a caller must look at the result before using it. The
// other numeric overloads and the VariantBool one follow the same pattern with their own type.
HResult FromParam(const Param& p, std::int32_t& out) {
  Variant v;
  const HResult r = Coerce(p, oleaut::VT_I4, v);
  if (hresult::Succeeded(r)) out = v.i4();
  return r;
}

HResult FromParam(const Param& p, std::uint32_t& out) {
  Variant v;
  const HResult r = Coerce(p, oleaut::VT_UI4, v);
  if (hresult::Succeeded(r)) out = v.ui4();
  return r;
}

HResult FromParam(const Param& p, std::int64_t& out) {
  Variant v;
  const HResult r = Coerce(p, oleaut::VT_I8, v);
  if (hresult::Succeeded(r)) out = v.i8();
  return r;
}

HResult FromParam(const Param& p, std::uint8_t& out) {
  Variant v;
  const HResult r = Coerce(p, oleaut::VT_UI1, v);
  if (hresult::Succeeded(r)) out = v.ui1();
  return r;
}

HResult FromParam(const Param& p, VariantBool& out) {
  Variant v;
  const HResult r = Coerce(p, oleaut::VT_BOOL, v);
  if (hresult::Succeeded(r)) out = v.boolVal();
  return r;
}

// No conversion here: the receiver gets the value with whatever type it came in, arrays included.
// Only an object is refused.
HResult FromParam(const Param& p, Variant& out) {
  if (p.is_object) return hresult::kDispTypeMismatch;
  out = p.value;
  return hresult::kOk;
}

// The counterpart of Coerce: only an object or an empty VARIANT is accepted, and no value is
// converted into a reference.
HResult FromParam(const Param& p, Ref& out) {
  if (!p.is_object) {
    // An empty VARIANT stands for a null pointer.
    if (p.value.IsEmpty()) {
      out.reset();
      return hresult::kOk;
    }
    return hresult::kDispTypeMismatch;
  }
  out = p.object;
  return hresult::kOk;
}

// A nullopt becomes a null BSTR and not an empty one, which FromParam turns back into nullopt.
Param ToParam(const Bstr& v) { return v ? Variant::Bstr(*v) : Variant::NullBstr(); }
Param ToParam(std::int32_t v) { return Variant::I4(v); }
Param ToParam(std::uint32_t v) { return Variant::UI4(v); }
Param ToParam(std::int64_t v) { return Variant::I8(v); }
Param ToParam(std::uint8_t v) { return Variant::UI1(v); }
// Normalises the value: whatever differs from VARIANT_FALSE, a 1 as well as a -1, is passed on as
// true.
Param ToParam(VariantBool v) { return Variant::Bool(v != oleaut::VARIANT_FALSE); }
Param ToParam(const Variant& v) { return Param(v); }
Param ToParam(Variant&& v) { return Param(std::move(v)); }
Param ToParam(const Ref& v) { return Param(v); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Encoded VARIANTs: u16 type, then by type: nothing (VT_EMPTY, VT_NULL); the
// eight data bytes (scalars); u8 null flag and a text (VT_BSTR); u8 dimension
// count, per dimension u32 elements and i32 lower bound, then the elements
// (VT_ARRAY: VARIANTs one after another, or the scalars' raw bytes).

namespace {

bool IsScalar(VarType vt) { return oleaut::ScalarSize(vt) != 0; }

// Takes `bytes` from the allowance before they are allocated.
void Charge(DecodeAllowance* allowance, std::uint64_t bytes) {
  // Without an allowance nothing is counted. With one, a refusal throws before the memory is
  // allocated, so callers must charge first and decode afterwards.
  if (allowance && !allowance->Take(bytes)) throw CallTooLarge();
}

// The heap block of a string of `n` characters: none while the string holds
// them itself.
template <class Char>
std::uint64_t StringHeapBytes(std::uint64_t n) {
  // The capacity of an empty string is what fits without a heap block, asked once per character
  // type. Beyond it the block also holds the terminator: 100 characters of a four-byte wchar_t
  // count as HeapBytes(404).
  static const std::uint64_t kInline = std::basic_string<Char>().capacity();
  return n <= kInline ? 0 : internal::HeapBytes((n + 1) * sizeof(Char));
}

constexpr std::uint8_t kMaxDims = 8;

// DecodeAt reads exactly this layout, so the two must change together. `depth` is 0 for the
// outermost VARIANT and grows by one for each array of VARIANTs entered, which bounds the
// recursion.
void EncodeAt(rpc::Writer& w, const Variant& v, int depth) {
  const VarType vt = v.vt();
  if (depth > kMaxDepth) throw std::invalid_argument("VARIANT nested too deep");
  if (vt & oleaut::VT_BYREF) throw std::invalid_argument("a reference VARIANT cannot travel");
  w.PutU16(vt);
  if (vt == oleaut::VT_EMPTY || vt == oleaut::VT_NULL) return;
  if (vt == oleaut::VT_BSTR) {
    const std::wstring* text = v.bstr();
    // The flag keeps a null BSTR apart from an empty one: null is a lone 0, empty is a 1 followed
    // by a text of no characters.
    w.PutU8(text ? 1 : 0);
    if (text) rpc::Encode(w, *text);
    return;
  }
  if (IsScalar(vt)) {
    // A lone scalar takes eight bytes whatever its size, so a VT_UI1 does too; inside an array it
    // takes only its own one byte.
    w.PutU64(v.bits());
    return;
  }
  SafeArray* array = v.array();
  if ((vt & oleaut::VT_ARRAY) == 0 || array == nullptr) throw std::invalid_argument("VARIANT type cannot travel");
  w.PutU8(static_cast<std::uint8_t>(array->dims()));
  for (std::uint32_t d = 1; d <= array->dims(); ++d) {
    std::int32_t lower = 0, upper = -1;
    array->GetLBound(d, lower);
    array->GetUBound(d, upper);
    // Bounds 5 to 9 give 5 elements, and an upper bound one below the lower gives 0. The
    // subtraction is done in 64 bits because a very low lower bound would overflow 32.
    w.PutU32(static_cast<std::uint32_t>(static_cast<std::int64_t>(upper) - lower + 1));
    w.PutU32(static_cast<std::uint32_t>(lower));
  }
  if (array->element_type() == oleaut::VT_VARIANT) {
    for (const Variant& e : static_cast<const SafeArray*>(array)->variants()) EncodeAt(w, e, depth + 1);
  } else {
    const auto bytes = static_cast<const SafeArray*>(array)->bytes();
    w.PutBytes(bytes.data(), bytes.size());
  }
}

// `v` is assigned only when its value is complete, so a throw on the way leaves the outermost
// VARIANT as it was.
void DecodeAt(rpc::Reader& r, Variant& v, int depth, DecodeAllowance* allowance) {
  if (depth > kMaxDepth) throw rpc::DecodeError("VARIANT nested too deep");
  const VarType vt = r.GetU16();
  if (vt == oleaut::VT_EMPTY) {
    v = Variant();
    return;
  }
  if (vt == oleaut::VT_NULL) {
    v = Variant::Null();
    return;
  }
  if (vt == oleaut::VT_BSTR) {
    const std::uint8_t present = r.GetU8();
    if (present > 1) throw rpc::DecodeError("bad BSTR flag");
    if (present == 0) {
      v = Variant::NullBstr();
      return;
    }
    // The text's UTF-16 units, the text and its copy in the VARIANT.
    rpc::Reader peek = r;
    // The count is read from a copy of the reader, so `r` still stands before it and Decode reads
    // the text whole after the charge.
    const std::uint64_t units = peek.GetCount(2);
    Charge(allowance, StringHeapBytes<char16_t>(units) + 2 * StringHeapBytes<wchar_t>(units));
    std::wstring text;
    rpc::Decode(r, text);
    v = Variant::Bstr(text);
    return;
  }
  if (IsScalar(vt)) {
    v = Variant::FromBits(vt, r.GetU64());
    return;
  }
  const VarType element = vt & oleaut::VT_TYPEMASK;
  // The bits above the type must be VT_ARRAY alone, which also turns away VT_BYREF, and the
  // elements must be VARIANTs or scalars, as EncodeAt writes them.
  if ((vt & ~oleaut::VT_TYPEMASK) != oleaut::VT_ARRAY || (element != oleaut::VT_VARIANT && !IsScalar(element))) {
    throw rpc::DecodeError("VARIANT type cannot travel");
  }
  const std::uint8_t dims = r.GetU8();
  if (dims == 0 || dims > kMaxDims) throw rpc::DecodeError("bad array dimensions");
  // The smallest encoding of an element: a VARIANT's type, or the scalar's
  // bytes. No count beyond what the bytes left can hold is believed.
  const std::uint64_t min_size = element == oleaut::VT_VARIANT ? 2 : oleaut::ScalarSize(element);
  std::array<SafeArrayBound, kMaxDims> bounds;
  std::uint64_t total = 1;
  for (std::uint8_t d = 0; d < dims; ++d) {
    bounds[d].elements = r.GetU32();
    bounds[d].lower_bound = static_cast<std::int32_t>(r.GetU32());
    total *= bounds[d].elements;
    // Checked after each dimension, so the product is still small when the next count multiplies
    // it. For four-byte elements, counts 3 and 4 need 12 bytes and then 48 to be left.
    if (total * min_size > r.remaining()) throw rpc::DecodeError("array larger than its bytes");
  }
  // Every array is an object of its own with its bounds and its elements'
  // storage, however few elements it has: an empty array nested in another
  // costs more than the bytes that carry it.
  Charge(allowance, internal::HeapBytes(sizeof(SafeArray)) + internal::HeapBytes(dims * sizeof(SafeArrayBound)) +
                        internal::HeapBytes(total * (element == oleaut::VT_VARIANT ? sizeof(Variant) : min_size)));
  auto array = SafeArray::Create(element, std::span<const SafeArrayBound>(bounds.data(), dims));
  if (!array) throw rpc::DecodeError("array cannot be created");
  if (element == oleaut::VT_VARIANT) {
    // Nested elements draw on the same allowance, each charging its own strings and arrays, so the
    // limit covers the whole tree.
    for (Variant& e : array->variants()) DecodeAt(r, e, depth + 1, allowance);
  } else {
    auto bytes = array->bytes();
    const std::uint8_t* data = r.GetBytes(bytes.size());
    std::copy(data, data + bytes.size(), bytes.begin());
  }
  v = Variant::FromArray(std::move(array));
}

}  // namespace

void EncodeVariant(rpc::Writer& w, const Variant& v) { EncodeAt(w, v, 0); }
void DecodeVariant(rpc::Reader& r, Variant& v, DecodeAllowance* allowance) { DecodeAt(r, v, 0, allowance); }

// The kind decides what follows: nothing for null, the id for the others, and for an endpoint also
// its name and uid. DecodeRef reads in the same order.
void EncodeRef(rpc::Writer& w, const ObjectRefWire& ref) {
  w.PutU8(ref.kind);
  if (ref.kind == ObjectRefWire::kNull) return;
  rpc::Encode(w, ref.id);
  if (ref.kind == ObjectRefWire::kEndpoint) {
    rpc::Encode(w, ref.endpoint);
    w.PutU32(ref.uid);
  }
}

void DecodeRef(rpc::Reader& r, ObjectRefWire& ref, DecodeAllowance* allowance) {
  const std::uint8_t kind = r.GetU8();
  // Relies on kConnection being the highest kind: one numbered above it would be refused here.
  if (kind > ObjectRefWire::kConnection) throw rpc::DecodeError("bad reference kind");
  // Cleared first, so that fields the kind does not carry hold no values from an earlier use of
  // `ref`.
  ref = ObjectRefWire{};
  ref.kind = static_cast<ObjectRefWire::Kind>(kind);
  if (ref.kind == ObjectRefWire::kNull) return;
  rpc::Decode(r, ref.id);
  if (ref.kind == ObjectRefWire::kEndpoint) {
    // The name's UTF-16 units and the name.
    rpc::Reader peek = r;
    const std::uint64_t units = peek.GetCount(2);
    // One wide copy is charged, not two as for a BSTR, because the name is decoded straight into
    // `ref`.
    Charge(allowance, StringHeapBytes<char16_t>(units) + StringHeapBytes<wchar_t>(units));
    rpc::Decode(r, ref.endpoint);
    ref.uid = r.GetU32();
  }
}

// ---------------------------------------------------------------------------

namespace {
// Kept per thread: work handed to another thread sees no caller and session 0 unless scopes are
// opened there. The pointer owns nothing, so the identity must outlive its CallerScope.
thread_local const rpc::PeerIdentity* tls_caller = nullptr;
thread_local bool tls_remote = false;
thread_local std::uint64_t tls_session = 0;
}  // namespace

std::uint64_t CallerSession() { return tls_session; }

// Scopes nest: opening session 5 inside session 3 gives 5 until the inner scope ends, then 3
// again. They must end on their own thread, in reverse order.
SessionScope::SessionScope(std::uint64_t session) : previous_(tls_session) { tls_session = session; }
SessionScope::~SessionScope() { tls_session = previous_; }

const rpc::PeerIdentity* Caller() { return tls_caller; }
// With no caller set the answer is false, whatever the remote flag says.
bool CallerIsRemote() { return tls_caller != nullptr && tls_remote; }

// The previous pair is saved before it is replaced and restored together, so an identity is never
// paired with another call's remote flag once a nested call ends.
CallerScope::CallerScope(const rpc::PeerIdentity* caller, bool remote)
    : previous_(tls_caller), previous_remote_(tls_remote) {
  tls_caller = caller;
  tls_remote = remote;
}

CallerScope::~CallerScope() {
  tls_caller = previous_;
  tls_remote = previous_remote_;
}

}  // namespace platform::com
