// The error base of every process: an exception carrying a chain of records.
//
// The first record says what failed at the raising site, the following ones
// the errors that caused it. Records are shared, never copied: copies of an
// error share the chain, with a thread-safe reference count.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "platform/types.h"

namespace Quenta {

class ErrorRecord {
 public:
  ErrorRecord(const char* category, std::uint16_t subsystem, std::uint32_t code, std::string description,
              const char* file, std::uint32_t line);
  ErrorRecord(std::uint32_t code, const char* file, std::uint32_t line);

  const char* category() const { return category_; }
  std::uint16_t subsystem() const { return subsystem_; }
  std::uint32_t code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* file() const { return file_; }
  std::uint32_t line() const { return line_; }
  const std::shared_ptr<const ErrorRecord>& next() const { return next_; }

  // "<category> occured at <file>(<line>). Subsystem: 0x<hex>. Code: 0x<hex>[. Description: <text>]."
  std::string Format() const;

 private:
  friend class Error;
  const char* category_;
  std::uint16_t subsystem_;
  std::uint32_t code_;
  std::string description_;
  const char* file_;
  std::uint32_t line_;
  std::shared_ptr<const ErrorRecord> next_;  // set once, when chained to a cause
};

using ErrorRecordPtr = std::shared_ptr<ErrorRecord>;

class Error : public std::exception {
 public:
  // Holds `record` (may be null); when `cause` is given too, the record is
  // chained to the cause's first record.
  explicit Error(ErrorRecordPtr record, const Error* cause = nullptr);
  Error(const Error& other);
  Error& operator=(const Error& other);
  ~Error() override;

  const char* what() const noexcept override;
  virtual std::string GetFullDescription() const;
  virtual std::string GetCodeChain() const;
  // The result code a caller of the failed operation sees: E_FAIL unless the
  // error's kind gives one of its own.
  virtual platform::HResult HResult() const;

  // The first record of the chain, or null.
  const ErrorRecord* record() const { return record_.get(); }
  // Code and subsystem of the first record (0 when there is none).
  std::uint32_t code() const { return record_ ? record_->code() : 0; }
  std::uint16_t subsystem() const { return record_ ? record_->subsystem() : 0; }

 private:
  std::shared_ptr<const ErrorRecord> record_;
  mutable std::string what_;
};

// The cancellation of an operation: the one type every cancelled wait or
// publisher raises (the components name their own by deriving from it).
// Its text is the given one, its result code E_ABORT.
class Cancelled : public Error {
 public:
  explicit Cancelled(std::string text = "operation was canceled");
  const char* what() const noexcept override { return text_.c_str(); }
  std::string GetFullDescription() const override { return text_; }
  platform::HResult HResult() const override { return platform::hresult::kAbort; }

 private:
  std::string text_;
};

// What a boundary makes of the exception being handled: the result code its
// caller sees and the text to log.
struct CaughtError {
  platform::HResult code;
  std::string text;
};

// The one mapping of the exception being handled; to be called inside a
// catch block. An Error gives its HResult() and its whole chain of records
// (a Cancelled gives E_ABORT and its text), std::bad_alloc gives
// E_OUTOFMEMORY and "out of memory", an error of the OLE Automation layer its
// HRESULT and what(), any other std::exception E_FAIL and what(), anything
// else E_FAIL and "unknown error".
CaughtError CurrentError() noexcept;
// Its text alone, for a log line.
std::string CurrentErrorText() noexcept;
// The same text of an exception already caught as a std::exception.
std::string ErrorText(const std::exception& e);
// For a catch block that must not let the error go on (a callback of a
// thread, a destructor): logs "<where>: <text>" at level 200 to the
// process's "quenta" logger, so that the error does not vanish.
void LogLostError(const char* where) noexcept;

inline constexpr const char kUnspecifiedError[] = "Unspecified error without context.";

// Raising helpers: build a record and throw a Quenta::Error on it.
[[noreturn]] void ThrowError(std::uint16_t subsystem, std::uint32_t code, const std::string& description,
                             const char* file, std::uint32_t line, const Error* cause = nullptr);
[[noreturn]] void ThrowError(std::uint32_t code, const std::string& description, const char* file,
                             std::uint32_t line, const Error* cause = nullptr);
[[noreturn]] void RaiseError(std::uint32_t code, const char* file, std::uint32_t line, const Error* cause = nullptr);

}  // namespace Quenta
