// When a text is put to the dispatcher, the request, and what a verdict
// does. With checking off (no dispatcher installed or serving, no checker
// registered) a script runs; a script that cannot be checked while checking
// is on is blocked, unless the setting lets it run.
#include "script_check.h"

#include <ctime>

#include "log_text.h"
#include "vesk/engine_proxy.h"
#include "platform/com.h"
#include "platform/registry.h"

namespace norvascr {

namespace hresult = platform::hresult;

namespace {

// Milliseconds of processor time since `start`.
long Elapsed(std::clock_t start) { return static_cast<long>((std::clock() - start) * 1000 / CLOCKS_PER_SEC); }

// A failure on the way to the dispatcher (a COM error of the original).
struct DispatcherError {
  HResult hr;
};

}  // namespace

// BlockUnchecked asks this for a text that got no verdict. A read that fails, as when the key or
// the value is absent, gives false, so blocking is the default; a DWORD other than 0 lets the
// script run.
bool RunUncheckedScripts() {
  namespace reg = platform::registry;
  std::uint32_t value = 0;
  const std::wstring key = std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\ScriptChecking";
  if (!reg::Registry().GetDword(key, L"RunUncheckedScripts", value)) return false;
  return value != 0;
}

// ---------------------------------------------------------------------------
// CScriptExecutionDenyError

HResult CScriptExecutionDenyError::QueryInterface(const Uuid& iid, ps::ObjectRef& out) {
  return ps::QueryAsSelf(shared_from_this(), iid, {ps::IActiveScriptError::kIid}, out);
}

// A null pointer is answered with kPointer. Otherwise the whole structure is reset first, so
// fields not set below do not keep what the caller had in them.
HResult CScriptExecutionDenyError::GetExceptionInfo(ps::ExcepInfo* info) {
  if (!info) return hresult::kPointer;
  *info = ps::ExcepInfo{};
  info->source = L"Execution of the Script blocked";
  // description_ is a plain pointer that this object does not own. The text must outlive the
  // error, which a host may keep; the literals used here last as long as the program.
  info->description = description_;
  info->scode = hresult::kFail;
  return hresult::kOk;
}

HResult CScriptExecutionDenyError::GetSourcePosition(std::uint32_t* context, std::uint32_t* line,
                                                     std::int32_t* position) {
  if (!context || !line || !position) return hresult::kPointer;
  *context = 0;
  *line = 0;
  *position = 0;
  return hresult::kOk;
}

HResult CScriptExecutionDenyError::GetSourceLineText(ps::Bstr* text) {
  if (!text) return hresult::kPointer;
  *text = L"blah-blah-blah";
  return hresult::kOk;
}

// ---------------------------------------------------------------------------
// The interception points.

HResult CScriptEngineImpl::ParseScriptText(const ps::Bstr& code, const ps::Bstr& item_name,
                                           const ps::ObjectRef& context, const ps::Bstr& delimiter,
                                           std::uint64_t cookie, std::uint32_t line, std::uint32_t flags,
                                           ps::Var* result, ps::ExcepInfo* excep) {
  // Both interfaces of the real engine are needed: the first tells its state, the second takes the
  // text.
  if (!realScript_ || !realParse_) return hresult::kPointer;
  // Starts as uninitialized, so when the state cannot be read and stays unwritten, the text is
  // queued below and waits for its check.
  ps::ScriptState state = ps::kStateUninitialized;
  realScript_->GetScriptState(&state);
  NORVA_LOG_TEXT(log_, 500,
                 "parse text:"
                     << " context name: '" << item_name.value_or(L"") << "', (state = " << Hex(state) << ")");
  // A started or connected engine may run a text as it parses it, so the check comes before the
  // engine sees it. In the other states the text waits in pendingTexts_, and SetScriptState checks
  // it when the host starts or connects the engine.
  if (state == ps::kStateStarted || state == ps::kStateConnected) {
    // A denied text has closed the engine already; the engine answers it.
    CheckScriptCode(code);
  } else {
    const std::wstring& text = code ? *code : std::wstring();
    pendingTexts_.push_back(std::make_shared<const std::wstring>(text.substr(0, text.find(L'\0'))));
  }
  return realParse_->ParseScriptText(code, item_name, context, delimiter, cookie, line, flags, result, excep);
}

// Starting or connecting is the gate for the queued texts: they are checked in the order they were
// parsed, and the engine takes the new state only if none is denied. Other states, kStateClosed
// among them, go straight to the engine, which lets ReportDenial call this method from within a
// check without starting another round.
HResult CScriptEngineImpl::SetScriptState(ps::ScriptState state) {
  NORVA_LOG_TEXT(log_, 500, "set state " << Hex(state));
  if (!realScript_) return hresult::kPointer;
  if (state == ps::kStateStarted || state == ps::kStateConnected) {
    // The queue is emptied before the first check, so a text is not checked again when the host
    // later sets a running state or when a check re-enters this method.
    auto texts = std::move(pendingTexts_);
    pendingTexts_.clear();
    bool denied = false;
    for (const auto& text : texts) {
      if (CheckScriptCode(*text) != hresult::kOk) {
        denied = true;
        break;
      }
    }
    if (denied) {
      realScript_->SetScriptState(ps::kStateClosed);
      // The host gets kOk although the engine was closed instead of started. It learns of the
      // denial from OnScriptError, which ReportDenial has called by now if there is a site.
      return hresult::kOk;
    }
  }
  return realScript_->SetScriptState(state);
}

// Unlike ParseScriptText, this checks the code at once, whatever the state of the engine, and a
// denied scriptlet is not passed on. A null code has nothing to check and goes to the engine.
HResult CScriptEngineImpl::AddScriptlet(const ps::Bstr& default_name, const ps::Bstr& code, const ps::Bstr& item_name,
                                        const ps::Bstr& sub_item_name, const ps::Bstr& event_name,
                                        const ps::Bstr& delimiter, std::uint64_t cookie, std::uint32_t line,
                                        std::uint32_t flags, ps::Bstr* name, ps::ExcepInfo* excep) {
  NORVA_LOG_TEXT(log_, 500, "add scriptlet " << TextTraits(code.value_or(L"")));
  if (code && CheckScriptCode(code) != hresult::kOk) {
    // refusal_ was set by the check that just failed, to kVirusFound or kNotChecked, so the host
    // can tell the two apart in excep.
    auto error =
        std::make_shared<CScriptExecutionDenyError>(refusal_ ? refusal_ : CScriptExecutionDenyError::kVirusFound);
    if (excep) error->GetExceptionInfo(excep);
    return hresult::kFail;
  }
  if (!realParse_) return hresult::kPointer;
  return realParse_->AddScriptlet(default_name, code, item_name, sub_item_name, event_name, delimiter, cookie, line,
                                  flags, name, excep);
}

// ---------------------------------------------------------------------------
// The check.

HResult CScriptEngineImpl::CheckScriptCode(const ps::Bstr& code) {
  const std::wstring empty;
  const std::wstring& text = code ? *code : empty;
  NORVA_LOG_TEXT(log_, 500, "check code " << TextTraits(text));
  std::clock_t start = std::clock();
  const std::wstring url = ResolveDocument();
  NORVA_LOG_TEXT(log_, 400, "get url time: " << Elapsed(start) << " ms");
  NORVA_LOG_TEXT(log_, 400,
                 "process '" << processName_ << "'(" << processId_ << "), "
                             << "user:'" << currentUser_ << "', "
                             << "computer:'" << computerName_ << "', "
                             << "language:'" << languageName_ << "', "
                             << "url:'" << url << "'");
  HResult unchecked = hresult::kOk;
  try {
    start = std::clock();
    auto dispatcher = GetActiveDispatcher(unchecked);
    NORVA_LOG_TEXT(log_, 400, "get active dispatcher time: " << Elapsed(start) << " ms");
    // No dispatcher with unchecked at kOk means that checking is off, and the script runs. A
    // failure code there means a dispatcher exists but cannot be used: an IsReady call that times
    // out, for example, leaves its code here, and BlockUnchecked decides.
    if (!dispatcher) return unchecked == hresult::kOk ? hresult::kOk : BlockUnchecked(unchecked);
    RequestInfo request;
    request.procName = processName_;
    request.procId = processId_;
    request.userName = currentUser_;
    request.compName = computerName_;
    request.langName = languageName_;
    request.Url = url;
    request.scriptCode = &text;
    std::int32_t verdict = kScriptAllow;
    start = std::clock();
    const HResult r = dispatcher->CheckScript(request, &verdict);
    NORVA_LOG_TEXT(log_, 400, "check script time: " << Elapsed(start) << " ms");
    // A text too large to send, a refused or timed-out call: no verdict.
    if (hresult::Failed(r)) return BlockUnchecked(r);
    if (verdict == kScriptDeny) {
      NORVA_LOG_TEXT(log_, 400, "script execution deny");
      refusal_ = CScriptExecutionDenyError::kVirusFound;
      ReportDenial(refusal_);
      return hresult::kFail;
    }
    return hresult::kOk;
  } catch (const DispatcherError& e) {
    NORVA_LOG_TEXT(log_, 200, "script dispatcher error: hr = 0x" << Hex8(e.hr));
    unchecked = e.hr;
  } catch (const std::bad_alloc&) {
    NORVA_LOG_TEXT(log_, 200, "script dispatcher error: hr = 0x" << Hex8(hresult::kOutOfMemory));
    unchecked = hresult::kOutOfMemory;
  } catch (const std::exception&) {
    NORVA_LOG_TEXT(log_, 200, "script dispatcher error: hr = 0x" << Hex8(hresult::kFail));
    unchecked = hresult::kFail;
  }
  return BlockUnchecked(unchecked);
}

// Settles the fate of a text without a verdict. The code in why goes to the log only; the host is
// told kNotChecked.
HResult CScriptEngineImpl::BlockUnchecked(HResult why) {
  if (RunUncheckedScripts()) {
    NORVA_LOG_TEXT(log_, 200, "the script could not be checked and runs (setting): hr = 0x" << Hex8(why));
    return hresult::kOk;
  }
  NORVA_LOG_TEXT(log_, 200, "the script could not be checked and is blocked: hr = 0x" << Hex8(why));
  refusal_ = CScriptExecutionDenyError::kNotChecked;
  ReportDenial(refusal_);
  return hresult::kFail;
}

// The site hears of the error before the engine is closed. Without a site the report is left out,
// but the engine is closed all the same.
void CScriptEngineImpl::ReportDenial(const wchar_t* description) {
  ps::ObjectRef object;
  GetScriptSite(ps::IActiveScriptSite::kIid, &object);
  if (auto site = ps::Query<ps::IActiveScriptSite>(object); site) {
    site->OnScriptError(std::make_shared<CScriptExecutionDenyError>(description));
  }
  SetScriptState(ps::kStateClosed);
}

// Returns a dispatcher that has just said it is ready, or null. With null, unchecked tells why:
// kOk for checking off, a failure code for a dispatcher that could not do its work. There is one
// retry at most, because the nested call passes remake as false.
std::shared_ptr<ScriptDispatcher> CScriptEngineImpl::GetActiveDispatcher(HResult& unchecked, bool remake) {
  unchecked = hresult::kOk;
  try {
    std::shared_ptr<ScriptDispatcher> dispatcher;
    bool kept = true;
    {
      // Held during the creation so that two threads do not each make a dispatcher. IsReady is
      // called after the release, so a slow answer keeps no other thread waiting at this lock.
      std::lock_guard lock(dispatcherLock_);
      if (!dispatcher_) {
        NORVA_LOG_TEXT(log_, 400, "create new dispatcher");
        const std::clock_t start = std::clock();
        std::shared_ptr<ScriptDispatcher> made;
        const HResult r = ActiveDispatcherFactory() ? ActiveDispatcherFactory()(made) : hresult::kFail;
        if (hresult::Failed(r) && r != hresult::kNoInterface) throw DispatcherError{r};
        if (!made) throw DispatcherError{hresult::kPointer};
        dispatcher_ = std::move(made);
        kept = false;
        NORVA_LOG_TEXT(log_, 400, "create active dispatcher time: " << Elapsed(start) << " ms");
        NORVA_LOG_TEXT(log_, 400, "new dispatcher created");
      }
      dispatcher = dispatcher_;
    }
    platform::oleaut::VariantBool ready = platform::oleaut::VARIANT_FALSE;
    const std::clock_t start = std::clock();
    const HResult r = dispatcher->IsReady(&ready);
    NORVA_LOG_TEXT(log_, 400, "is ready time: " << Elapsed(start) << " ms");
    // A call that succeeds without VARIANT_TRUE passes both failure tests below and leaves
    // unchecked at kOk, which the caller takes as checking being off.
    if (hresult::Succeeded(r) && ready == platform::oleaut::VARIANT_TRUE) return dispatcher;
    NORVA_LOG_TEXT(log_, 400, "dispatcher is not available");
    if (hresult::Failed(r) && !dispatcher->Connected()) {
      // Its server tore the session down (gone, or started again): never
      // asked again. A kept one is made again, once, and only that creation
      // tells whether a dispatcher is there.
      {
        std::lock_guard lock(dispatcherLock_);
        NORVA_LOG_TEXT(log_, 400, "release dispatcher");
        // Another thread may have put a new dispatcher here since the lock was released, so only
        // the one that failed in this call is dropped.
        if (dispatcher_ == dispatcher) dispatcher_.reset();
      }
      if (kept && remake) return GetActiveDispatcher(unchecked, false);
    }
    // One that is there refused or failed the call (a time-out, its limits,
    // a session torn down as soon as it was made).
    if (hresult::Failed(r)) unchecked = r;
    return nullptr;
  } catch (const DispatcherError& e) {
    NORVA_LOG_TEXT(log_, 200, "could not create script dispatcher: hr = 0x" << Hex8(e.hr));
    // No dispatcher installed, running or startable: checking is off. One
    // that is there but refused or failed the session cannot check this text.
    if (!platform::com::NoServerThere(e.hr)) unchecked = e.hr;
    // The lock taken for the creation was released when the exception left its block, so taking it
    // again here does not deadlock.
    std::lock_guard lock(dispatcherLock_);
    NORVA_LOG_TEXT(log_, 400, "release dispatcher");
    dispatcher_.reset();
    return nullptr;
  }
}

}  // namespace norvascr
