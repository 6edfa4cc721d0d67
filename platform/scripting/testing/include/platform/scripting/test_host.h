// Test support: a script host's site with one named item "WScript" whose
// Echo collects lines, and which records every error reported to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/scripting.h"

namespace platform::scripting::testing {

// Copied out of the engine's error object, so a test can examine it after the callback has ended.
// `line` counts from zero.
struct ReportedError {
  ExcepInfo info;
  std::uint32_t line = 0;
  std::int32_t position = 0;
  std::wstring line_text;
};

// WScript: Echo(args...) appends one line; ScriptFullName reads `full_name`.
class TestWScript final : public IDispatchWithoutTypeInfo, public std::enable_shared_from_this<TestWScript> {
 public:
  std::vector<std::wstring> lines;
  std::wstring full_name = L"/scripts/test.js";

  HResult QueryInterface(const Uuid& iid, ObjectRef& out) override {
    // shared_from_this() needs an owner, so the object must be created through a shared_ptr, as
    // TestSite does.
    return QueryAsSelf(shared_from_this(), iid, {IDispatch::kIid}, out);
  }
  HResult GetIDsOfNames(const std::wstring& name, std::uint32_t, DispId& id) override {
    // Names match only in this exact case. A miss also sets `id` to kDispIdUnknown, so no earlier
    // id is left in it.
    id = name == L"Echo" ? 1 : name == L"ScriptFullName" ? 2 : kDispIdUnknown;
    return id == kDispIdUnknown ? hr::kUnknownName : hresult::kOk;
  }
  // Echo answers only a method call and ScriptFullName only a property get; other combinations end
  // in kMemberNotFound.
  HResult Invoke(DispId id, std::uint32_t, std::uint16_t flags, DispParams& params, Var* result, ExcepInfo*) override {
    if (id == 1 && (flags & kDispatchMethod)) {
      std::wstring line;
      // Positional(i) counts in source order although the arguments are stored reversed, so
      // Echo('one', 2) gives "one 2".
      for (std::size_t i = 0; i < params.positional(); ++i) {
        std::wstring text;
        // ToText refuses objects; the placeholder keeps the line and its other arguments.
        if (hresult::Failed(ToText(*params.Positional(i), text))) text = L"[object]";
        line += (i ? L" " : L"") + text;
      }
      lines.push_back(line);
      return hresult::kOk;
    }
    if (id == 2 && (flags & kDispatchPropertyGet)) {
      if (result) *result = Var(Variant::Bstr(full_name));
      return hresult::kOk;
    }
    return hr::kMemberNotFound;
  }
};

class TestSite final : public IActiveScriptSite, public std::enable_shared_from_this<TestSite> {
 public:
  std::shared_ptr<TestWScript> wscript = std::make_shared<TestWScript>();
  std::vector<ReportedError> errors;
  std::vector<std::wstring> items_asked;
  // Interfaces the site answers besides IActiveScriptSite (as itself).
  std::vector<Uuid> extra;

  HResult QueryInterface(const Uuid& iid, ObjectRef& out) override {
    bool extra_iid = false;
    for (const Uuid& e : extra) extra_iid = extra_iid || e == iid;
    if (iid == kIidUnknown || iid == IActiveScriptSite::kIid || extra_iid) {
      out = shared_from_this();
      return hresult::kOk;
    }
    out.reset();
    return hresult::kNoInterface;
  }
  HResult GetLCID(std::uint32_t* lcid) override {
    if (lcid) *lcid = 0x0409;
    return hresult::kOk;
  }
  HResult GetItemInfo(const std::wstring& name, std::uint32_t mask, ObjectRef* unknown,
                      std::shared_ptr<ITypeInfo>* type_info) override {
    // Noted before the name is checked, so refused names are recorded too.
    items_asked.push_back(name);
    if (type_info) type_info->reset();
    // A test can clear `wscript` to make the item unknown.
    if (name != L"WScript" || !wscript) return hr::kElementNotFound;
    // The object is handed over only if the mask asks for it. Type information is always reset, as
    // this item has none.
    if (unknown && (mask & kInfoIUnknown)) *unknown = wscript;
    return hresult::kOk;
  }
  HResult GetDocVersionString(Bstr*) override { return hresult::kNotImpl; }
  HResult OnScriptTerminate(const Var*, const ExcepInfo*) override { return hresult::kOk; }
  HResult OnStateChange(ScriptState) override { return hresult::kOk; }
  // Takes everything out of `error` at once and keeps no reference to it. A missing source line
  // becomes an empty text, and the results of the three getters are not checked, so a field that
  // was not filled keeps its default.
  HResult OnScriptError(const std::shared_ptr<IActiveScriptError>& error) override {
    ReportedError e;
    std::uint32_t context = 0;
    Bstr text;
    error->GetExceptionInfo(&e.info);
    error->GetSourcePosition(&context, &e.line, &e.position);
    error->GetSourceLineText(&text);
    e.line_text = text.value_or(L"");
    errors.push_back(e);
    return hresult::kOk;
  }
  HResult OnEnterScript() override { return hresult::kOk; }
  HResult OnLeaveScript() override { return hresult::kOk; }
};

}  // namespace platform::scripting::testing
