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

  // The first record of the chain, or null.
  const ErrorRecord* record() const { return record_.get(); }
  // Code and subsystem of the first record (0 when there is none).
  std::uint32_t code() const { return record_ ? record_->code() : 0; }
  std::uint16_t subsystem() const { return record_ ? record_->subsystem() : 0; }

 private:
  std::shared_ptr<const ErrorRecord> record_;
  mutable std::string what_;
};

inline constexpr const char kUnspecifiedError[] = "Unspecified error without context.";

// Raising helpers: build a record and throw a Quenta::Error on it.
[[noreturn]] void ThrowError(std::uint16_t subsystem, std::uint32_t code, const std::string& description,
                             const char* file, std::uint32_t line, const Error* cause = nullptr);
[[noreturn]] void ThrowError(std::uint32_t code, const std::string& description, const char* file,
                             std::uint32_t line, const Error* cause = nullptr);
[[noreturn]] void RaiseError(std::uint32_t code, const char* file, std::uint32_t line, const Error* cause = nullptr);

}  // namespace Quenta
