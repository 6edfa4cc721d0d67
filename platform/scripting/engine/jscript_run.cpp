// Parsing and running script text, and the errors it reports to the site.
#include <string>
#include <vector>

#include "jscript_internal.h"

namespace platform::scripting::jscript {

namespace {

// A script error as the site sees it.
class ScriptError final : public IActiveScriptError, public std::enable_shared_from_this<ScriptError> {
 public:
  ScriptError(ExcepInfo info, std::uint32_t line, std::wstring line_text)
      : info_(std::move(info)), line_(line), line_text_(std::move(line_text)) {}
  HResult QueryInterface(const Uuid& iid, ObjectRef& out) override {
    return QueryAsSelf(shared_from_this(), iid, {IActiveScriptError::kIid}, out);
  }
  HResult GetExceptionInfo(ExcepInfo* info) override {
    if (!info) return hresult::kPointer;
    *info = info_;
    return hresult::kOk;
  }
  // The column is not tracked and is given as 0; outputs the caller passes as null are skipped.
  HResult GetSourcePosition(std::uint32_t* context, std::uint32_t* line, std::int32_t* position) override {
    if (context) *context = 0;
    if (line) *line = line_;
    if (position) *position = 0;
    return hresult::kOk;
  }
  HResult GetSourceLineText(Bstr* text) override {
    if (!text) return hresult::kPointer;
    *text = line_text_;
    return hresult::kOk;
  }

 private:
  ExcepInfo info_;
  std::uint32_t line_;
  std::wstring line_text_;
};

// The error on top of the stack: its text and its line (from 1; 0 unknown).
std::wstring ErrorText(duk_context* ctx, std::uint32_t& line) {
  line = 0;
  // A script can throw any value, such as a plain string; without a numeric lineNumber the line
  // stays 0. The line has to be read first, as ErrorMessage replaces the error value with its
  // text.
  if (duk_is_object(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    if (duk_is_number(ctx, -1)) line = static_cast<std::uint32_t>(duk_get_number(ctx, -1));
    duk_pop(ctx);
  }
  return ErrorMessage(ctx);
}

}  // namespace

void Engine::Report(const std::wstring& message, const std::wstring& code, std::uint32_t first_line, std::uint32_t line,
                    bool compile, ExcepInfo* excep) {
  ExcepInfo info;
  info.source = compile ? L"JScript compilation error" : L"JScript runtime error";
  info.description = message;
  info.scode = hresult::kFail;
  if (line > 0) --line;  // the site counts lines from 0
  std::wstring line_text;
  std::size_t start = 0;
  for (std::uint32_t i = 0; i < line && start != std::wstring::npos; ++i) {
    start = code.find(L'\n', start);
    if (start != std::wstring::npos) ++start;
  }
  // For the last line find returns npos, and the huge length that results makes substr stop at the
  // end of the text. A line past the end leaves line_text empty.
  if (start != std::wstring::npos) line_text = code.substr(start, code.find(L'\n', start) - start);
  if (excep) *excep = info;
  if (core_->site) core_->site->OnScriptError(std::make_shared<ScriptError>(info, first_line + line, line_text));
}

HResult Engine::Run(const Text& text, Var* result, ExcepInfo* excep) {
  auto keep = shared_from_this();  // a script may release the engine's last outside holder
  // Has to come before the script runs, so that items added since the last run are there as
  // globals.
  BindItems();
  duk_context* ctx = core_->ctx;
  const duk_idx_t base = duk_get_top(ctx);
  const std::string source = ToDuk(text.code);
  // The compile call takes this string off the stack as the file name.
  duk_push_string(ctx, "script");
  std::uint32_t line = 0;
  // Eval mode makes the value of the last statement the result of the call. A compile error
  // returns before OnEnterScript, so the site sees no enter without a leave.
  if (duk_pcompile_lstring_filename(ctx, DUK_COMPILE_EVAL, source.data(), source.size()) != 0) {
    const std::wstring message = ErrorText(ctx, line);
    duk_set_top(ctx, base);
    Report(message, text.code, text.line, line, true, excep);
    return hr::kScriptReported;
  }
  // This copy makes OnLeaveScript go to the site that got OnEnterScript, even if the script causes
  // the engine's site to change.
  auto site = core_->site;
  if (site) site->OnEnterScript();
  ++core_->depth;
  const bool ok = duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
  --core_->depth;
  HResult r = hresult::kOk;
  if (ok) {
    // Without the expression flag the value is dropped and `result` stays as the caller set it.
    if (result && (text.flags & kTextIsExpression)) *result = ToVar(core_, -1);
  } else if (core_->state == kStateClosed) {
    r = hresult::kUnexpected;  // closed under the running script: it just ends
  } else {
    const std::wstring message = ErrorText(ctx, line);
    Report(message, text.code, text.line, line, false, excep);
    r = hr::kScriptReported;
  }
  // `site`, `ok` and `r` are plain C++ state, so the Duktape stack can be cut back before the site
  // is called again.
  duk_set_top(ctx, base);
  if (site) site->OnLeaveScript();
  return r;
}

HResult Engine::ParseScriptText(const Bstr& code, const Bstr&, const ObjectRef&, const Bstr&, std::uint64_t,
                                std::uint32_t line, std::uint32_t flags, Var* result, ExcepInfo* excep) {
  // Cleared first, so a refused or queued text leaves an empty value.
  if (result) *result = Var();
  switch (core_->state) {
    case kStateClosed:
    case kStateUninitialized:
      return hresult::kUnexpected;
    case kStateStarted:
    case kStateConnected:
      return Run(Text{code.value_or(L""), line, flags}, result, excep);
    default:
      // In the remaining states, such as initialized, the text is kept and not compiled yet. kOk
      // therefore says nothing about its syntax, and InitNew drops whatever is still queued.
      pending_.push_back(Text{code.value_or(L""), line, flags});
      return hresult::kOk;
  }
}

// Compiles the body as an anonymous function and hands it back as a dispatch object without
// running it. Parameters "a, b" and code "return a + b" become a function expression with the code
// on lines of its own. The procedure name is not used, so no global is created, and an initialized
// engine that has not started is enough.
HResult Engine::ParseProcedureText(const Bstr& code, const Bstr& formal_params, const Bstr&, const Bstr&,
                                   const ObjectRef&, const Bstr&, std::uint64_t, std::uint32_t, std::uint32_t,
                                   ObjectRef* dispatch) {
  if (!dispatch) return hresult::kPointer;
  dispatch->reset();
  if (core_->state == kStateClosed || core_->state == kStateUninitialized) return hresult::kUnexpected;
  duk_context* ctx = core_->ctx;
  // The newline before the closing brace keeps a `//` comment at the end of the code from
  // swallowing it.
  const std::string source =
      ToDuk(L"function (" + formal_params.value_or(L"") + L") {\n" + code.value_or(L"") + L"\n}");
  duk_push_string(ctx, "procedure");
  if (duk_pcompile_lstring_filename(ctx, DUK_COMPILE_FUNCTION, source.data(), source.size()) != 0) {
    std::uint32_t line = 0;
    const std::wstring message = ErrorText(ctx, line);
    duk_pop(ctx);
    Report(message, code.value_or(L""), 0, line, true, nullptr);
    return hr::kScriptReported;
  }
  // Function mode leaves the function itself on the stack, and it must be converted before the
  // pop.
  Var v = ToVar(core_, -1);
  duk_pop(ctx);
  *dispatch = v.object;
  return hresult::kOk;
}

}  // namespace platform::scripting::jscript
