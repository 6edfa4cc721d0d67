// The error a host's site receives when a script is denied.
#pragma once

#include <memory>

#include "norvascr/interfaces.h"

namespace norvascr {

class CScriptExecutionDenyError final : public ps::IActiveScriptError,
                                        public std::enable_shared_from_this<CScriptExecutionDenyError> {
 public:
  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override;
  // Source "Execution of the Script blocked", description "Virus found",
  // scode E_FAIL; line and position 0; source line "blah-blah-blah".
  HResult GetExceptionInfo(ps::ExcepInfo* info) override;
  HResult GetSourcePosition(std::uint32_t* context, std::uint32_t* line, std::int32_t* position) override;
  HResult GetSourceLineText(ps::Bstr* text) override;
};

}  // namespace norvascr
