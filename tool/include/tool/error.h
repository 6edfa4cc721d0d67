// Product-side error classes: BasicError and its descendants.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/logging.h"
#include "quenta/error.h"

namespace Tarsk {

// Base of the product-side errors; adds nothing but its type.
class BasicError : public Quenta::Error {
 public:
  explicit BasicError(Quenta::ErrorRecordPtr record, const Quenta::Error* cause = nullptr)
      : Quenta::Error(std::move(record), cause) {}
};

// "ProductError", subsystem 4, the product error code (a signed 16-bit value
// stored sign-extended).
class ProductError : public BasicError {
 public:
  ProductError(std::int16_t code, const char* file, std::uint32_t line, const Quenta::Error* cause = nullptr);
  ProductError(std::int16_t code, const std::string& description, const char* file, std::uint32_t line,
               const Quenta::Error* cause = nullptr);
};

// One type per product error code, so a caller can catch a code by itself.
template <std::int16_t Code, typename Base = ProductError>
class ProductErrorImpl : public Base {
 public:
  static constexpr std::int16_t kCode = Code;
  ProductErrorImpl(const char* file, std::uint32_t line, const Quenta::Error* cause = nullptr)
      : Base(Code, file, line, cause) {}
};

// "RpcError", subsystem 2, the RPC status.
class RpcError : public BasicError {
 public:
  RpcError(std::int32_t status, const char* file, std::uint32_t line);
  // The status's HRESULT.
  platform::HResult HResult() const override;
};

// "Win32Error", subsystem 1, the full 32-bit system error code.
class Win32Error : public BasicError {
 public:
  Win32Error(std::uint32_t code, const char* file, std::uint32_t line);
  // The system code's HRESULT.
  platform::HResult HResult() const override;
};

[[noreturn]] void ThrowRpcError(std::int32_t status, const char* file, std::uint32_t line);

// For a program's main, inside a catch block: logs "<where>: <text>" of the
// error being handled at error level to `log` and gives the exit status of
// its code (Quenta::CurrentError, platform::hresult::ExitStatus), so that the
// program ends with a log line rather than through std::terminate.
int ExitStatusOfCurrentError(logging::logger& log, const char* where) noexcept;

}  // namespace Tarsk

namespace winapi {

// A failed system call: "winapi error occured at source <file>(<line>): error code <code>".
// A Quenta::Error (record "Win32Error", subsystem 1) whose result code is the
// system code's HRESULT.
class last_error : public Quenta::Error {
 public:
  last_error(std::int32_t code, std::int32_t line, const char* file);
  const char* what() const noexcept override { return text_.c_str(); }
  std::string GetFullDescription() const override { return text_; }
  platform::HResult HResult() const override;
  std::int32_t code() const { return code_; }
  std::int32_t line() const { return line_; }
  const char* file() const { return file_; }

 private:
  std::string text_;
  std::int32_t code_;
  std::int32_t line_;
  const char* file_;
};

// Raises last_error. Note the order: line before file.
[[noreturn]] void throw_last_error(std::int32_t code, std::int32_t line, const char* file);

}  // namespace winapi
