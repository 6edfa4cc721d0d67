/*
 * Turns the exception being handled into a ReportError with a report code and a source place, and
 * supplies the log that the report code shares. The functions find the type by rethrowing the
 * current exception, so they must be called from inside a catch block; with no exception in flight
 * the process would terminate.
 */
#include "tarsk/reporting/report_error.h"

#include <exception>
#include <memory>

#include "quenta/marl/marl.h"

namespace Tarsk::Rpt {

ReportError::ReportError(std::int32_t code, const std::string& text, const char* file, std::uint32_t line,
                         const Quenta::Error* cause)
    : Tarsk::BasicError(std::make_shared<Quenta::ErrorRecord>("ReportError", kReportErrorSubsystem,
                                                              static_cast<std::uint32_t>(code), text, file, line),
                        cause),
      code_(code) {}

const logging::logger& ReportLog() {
  static const logging::logger log = logging::log_manager::default_manager().get_logger("reports");
  return log;
}

std::string CaughtErrorDescription() {
  try {
    throw;
  } catch (const Quenta::Error& e) {
    const Quenta::ErrorRecord* r = e.record();
    if (r != nullptr && !r->description().empty()) return r->description();
    return e.what();
  } catch (...) {
    return Quenta::CurrentErrorText();
  }
}

namespace {

[[noreturn]] void Raise(std::int32_t code, const char* file, std::uint32_t line) {
  const std::string text = CaughtErrorDescription();
  try {
    // A ReportError passes unchanged, so the code chosen nearest to the failure wins; another
    // Quenta::Error travels along as the cause.
    throw;
  } catch (const ReportError&) {
    throw;
  } catch (const Quenta::Error& e) {
    throw ReportError(code, text, file, line, &e);
  } catch (...) {
    throw ReportError(code, text, file, line);
  }
}

}  // namespace

void RethrowAsReportError(std::int32_t code, const char* file, std::uint32_t line) { Raise(code, file, line); }

void RethrowAsReportErrorBySqliteResult(const char* file, std::uint32_t line) {
  try {
    throw;
  } catch (const Quenta::marl::marl_error& e) {
    // These are SQLite result codes: 11 is a malformed file, 26 a file that is no database, 13 a
    // full disk. Raise never returns, so no case falls through.
    switch (e.code()) {
      case 11:
      case 26:
        Raise(report_code::kCorrupt, file, line);
      case 13:
        Raise(report_code::kFull, file, line);
      default:
        Raise(report_code::kFailed, file, line);
    }
  } catch (...) {
    Raise(report_code::kFailed, file, line);
  }
}

}  // namespace Tarsk::Rpt
