// The error of the report layer and the mapping of caught errors onto it.
#pragma once

#include <cstdint>
#include <string>

#include "tool/error.h"

namespace Tarsk::Rpt {

// Codes of ReportError: the product error codes the control interface returns.
namespace report_code {
inline constexpr std::int32_t kLocked = 401;           // "report is locked"
inline constexpr std::int32_t kFailed = 402;           // an operation failed
inline constexpr std::int32_t kAssociated = 403;       // "controller is already associated"
inline constexpr std::int32_t kFull = 405;             // database or disk full
inline constexpr std::int32_t kCorrupt = 406;          // database corrupt
}  // namespace report_code

// The error subsystem of ReportError: a task internal error event of this
// subsystem tells that a run's report could not be written.
inline constexpr std::int32_t kReportErrorSubsystem = 9;

// Sources named by the report errors.
inline constexpr const char kTaskReportSource[] = "reporting/taskreportcontroller";
inline constexpr const char kAuditReportSource[] = "reporting/auditreportcontroller";

// "ReportError", subsystem kReportErrorSubsystem, the code, a text, the raising source and line;
// a caught error is chained as the cause.
class ReportError : public Tarsk::BasicError {
 public:
  ReportError(std::int32_t code, const std::string& text, const char* file, std::uint32_t line,
              const Quenta::Error* cause = nullptr);
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

// The report layer's log ("reports").
const logging::logger& ReportLog();

// The description an error made from the exception being handled takes (the
// caught error itself is chained as its cause): the description of a
// Quenta::Error (its formatted first record when it has none), the text
// Quenta::CurrentErrorText() gives of any other exception. A log line takes
// Quenta::CurrentErrorText(). To be called inside a catch block.
std::string CaughtErrorDescription();

// To be called inside a catch block: raises the error being handled as a
// ReportError of `code` (a ReportError passes unchanged). The caught text is
// the description and a Quenta::Error is chained as the cause.
[[noreturn]] void RethrowAsReportError(std::int32_t code, const char* file, std::uint32_t line);

// The same, with SQLite's corrupt (11) and not-a-database (26) results
// raised as 406 and a full database or disk (13) as 405.
[[noreturn]] void RethrowAsReportErrorBySqliteResult(const char* file, std::uint32_t line);

}  // namespace Tarsk::Rpt
