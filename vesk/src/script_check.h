// The error a host's site receives when a script is denied.
#pragma once

#include <memory>

#include "vesk/interfaces.h"

namespace norvascr {

class CScriptExecutionDenyError final : public ps::IActiveScriptError,
                                        public std::enable_shared_from_this<CScriptExecutionDenyError> {
 public:
  static constexpr const wchar_t* kVirusFound = L"Virus found";
  static constexpr const wchar_t* kNotChecked = L"The script could not be checked";

  explicit CScriptExecutionDenyError(const wchar_t* description = kVirusFound) : description_(description) {}
  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override;
  // Source "Execution of the Script blocked", the description (by default
  // "Virus found"), scode E_FAIL; line and position 0; source line
  // "blah-blah-blah".
  HResult GetExceptionInfo(ps::ExcepInfo* info) override;
  HResult GetSourcePosition(std::uint32_t* context, std::uint32_t* line, std::int32_t* position) override;
  HResult GetSourceLineText(ps::Bstr* text) override;

 private:
  const wchar_t* description_;
};

// The setting that lets a script run when it cannot be checked while
// checking is on (a refused connection, a text too large for the
// dispatcher, a failed or timed-out call): the DWORD "RunUncheckedScripts"
// of the product key's "ScriptChecking" key, 0 (block) when absent.
bool RunUncheckedScripts();

}  // namespace norvascr
