/*
 * Builds errors as linked records and turns exceptions into codes and texts. An Error holds its
 * newest record, which points on to the record of its cause, so a chain reads from the outermost
 * failure inward. At a boundary, CurrentError rethrows the exception being handled and sorts it by
 * type. It, CurrentErrorText and LogLostError therefore have to be called inside a catch block: a
 * bare rethrow with nothing in flight ends the process.
 */
#include "quenta/error.h"

#include <cstdio>
#include <new>

#include "platform/logging.h"
#include "platform/oleaut.h"

namespace Quenta {

// A null file becomes an empty string, but a null category stays null, which keeps it distinct
// from the literal "Error".
ErrorRecord::ErrorRecord(const char* category, std::uint16_t subsystem, std::uint32_t code, std::string description,
                         const char* file, std::uint32_t line)
    : category_(category),
      subsystem_(subsystem),
      code_(code),
      description_(std::move(description)),
      file_(file ? file : ""),
      line_(line) {}

ErrorRecord::ErrorRecord(std::uint32_t code, const char* file, std::uint32_t line)
    : ErrorRecord(nullptr, 0, code, std::string(), file, line) {}

std::string ErrorRecord::Format() const {
  char numbers[96];
  // The longest result, with a ten-digit line and four and eight hex digits, is 49 characters plus
  // the terminator.
  std::snprintf(numbers, sizeof numbers, "(%u). Subsystem: 0x%x. Code: 0x%x", static_cast<unsigned>(line_),
                static_cast<unsigned>(subsystem_), static_cast<unsigned>(code_));
  std::string text = category_ ? category_ : "Error";
  text += " occured at ";
  text += file_;
  text += numbers;
  if (!description_.empty()) {
    text += ". Description: ";
    text += description_;
  }
  text += ".";
  return text;
}

Error::Error(ErrorRecordPtr record, const Error* cause) {
  // The cause's record is shared, not copied, so the chain outlives the cause. The link has to be
  // set before the move below empties the pointer. Without a record the cause is dropped.
  if (record && cause && cause->record_) record->next_ = cause->record_;
  record_ = std::move(record);
  // Built now rather than on the first what(): an error held in an
  // exception_ptr may be read by several threads at once.
  what();
}

Error::Error(const Error& other) : std::exception(other), record_(other.record_), what_(other.what_) {}

Error& Error::operator=(const Error& other) {
  if (this != &other) {
    record_ = other.record_;
    what_ = other.what_;
  }
  return *this;
}

Error::~Error() = default;

// Covers the newest record only. If building the text fails, what_ stays empty and the constant is
// returned, so a later call tries again.
const char* Error::what() const noexcept {
  if (what_.empty()) {
    try {
      what_ = record_ ? record_->Format() : std::string(kUnspecifiedError);
    } catch (...) {
      return kUnspecifiedError;
    }
  }
  return what_.c_str();
}

std::string Error::GetFullDescription() const {
  std::string text;
  text.reserve(128);
  if (!record_) return text + kUnspecifiedError;
  text += record_->Format();
  for (const ErrorRecord* r = record_->next().get(); r; r = r->next().get()) {
    text += "\n\t";
    text += r->Format();
  }
  return text;
}

// Decimal subsystem and code, each followed by X, newest record first: 4 and 1002 caused by 2 and
// 1722 give B4X1002X2X1722X.
std::string Error::GetCodeChain() const {
  std::string text = "B";
  for (const ErrorRecord* r = record_.get(); r; r = r->next().get()) {
    text += std::to_string(r->subsystem());
    text += "X";
    text += std::to_string(r->code());
    text += "X";
  }
  return text;
}

platform::HResult Error::HResult() const { return platform::hresult::kFail; }

// The base is built first and copies text into its record; only after that may text be moved into
// text_.
Cancelled::Cancelled(std::string text)
    : Error(std::make_shared<ErrorRecord>("Cancelled", 0, static_cast<std::uint32_t>(platform::hresult::kAbort), text,
                                          "", 0)),
      text_(std::move(text)) {}

std::string ErrorText(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->GetFullDescription();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
  return e.what();
}

namespace {

// The handlers go from specific to general: std::exception placed earlier would also take Error,
// bad_alloc and ComError and lose their codes.
CaughtError Map() {
  try {
    throw;
  } catch (const Error& e) {
    return {e.HResult(), ErrorText(e)};
  } catch (const std::bad_alloc& e) {
    return {platform::hresult::kOutOfMemory, ErrorText(e)};
  } catch (const platform::oleaut::ComError& e) {
    return {e.hresult(), ErrorText(e)};
  } catch (const std::exception& e) {
    return {platform::hresult::kFail, ErrorText(e)};
  } catch (...) {
    return {platform::hresult::kFail, "unknown error"};
  }
}

}  // namespace

CaughtError CurrentError() noexcept {
  try {
    return Map();
  } catch (...) {
    // Only the text can fail to be made, for want of memory.
    return {platform::hresult::kOutOfMemory, std::string()};
  }
}

std::string CurrentErrorText() noexcept { return CurrentError().text; }

void LogLostError(const char* where) noexcept {
  try {
    static const logging::logger log = logging::log_manager::default_manager().get_logger("quenta");
    NORVA_LOG(log, 200, std::string(where ? where : ""), CurrentErrorText());
  } catch (...) {
    // Logging never raises; nothing else is left to tell.
  }
}

void ThrowError(std::uint16_t subsystem, std::uint32_t code, const std::string& description, const char* file,
                std::uint32_t line, const Error* cause) {
  throw Error(std::make_shared<ErrorRecord>("Error", subsystem, code, description, file, line), cause);
}

void ThrowError(std::uint32_t code, const std::string& description, const char* file, std::uint32_t line,
                const Error* cause) {
  ThrowError(0, code, description, file, line, cause);
}

// Unlike ThrowError, leaves the category null and the description empty; Format then falls back to
// "Error" and omits the description.
void RaiseError(std::uint32_t code, const char* file, std::uint32_t line, const Error* cause) {
  throw Error(std::make_shared<ErrorRecord>(code, file, line), cause);
}

}  // namespace Quenta
