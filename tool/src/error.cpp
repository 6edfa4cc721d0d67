/*
 * Builds the error objects that the product throws, and turns a caught one into a log line and an
 * exit status. Each record pairs a code, held as unsigned 32 bits, with its source position and is
 * handed to Quenta::Error. The HResult overrides map RPC and system codes to an HRESULT through
 * one conversion.
 */
#include "tool/error.h"

#include <memory>

namespace Tarsk {

ProductError::ProductError(std::int16_t code, const char* file, std::uint32_t line, const Quenta::Error* cause)
    : ProductError(code, std::string(), file, line, cause) {}

// The code is widened with its sign before it becomes unsigned, so -2 is stored as 0xFFFFFFFE and
// not as 0x0000FFFE.
ProductError::ProductError(std::int16_t code, const std::string& description, const char* file, std::uint32_t line,
                           const Quenta::Error* cause)
    : BasicError(std::make_shared<Quenta::ErrorRecord>("ProductError", 4,
                                                       static_cast<std::uint32_t>(static_cast<std::int32_t>(code)),
                                                       description, file, line),
                 cause) {}

RpcError::RpcError(std::int32_t status, const char* file, std::uint32_t line)
    : BasicError(std::make_shared<Quenta::ErrorRecord>("RpcError", 2, static_cast<std::uint32_t>(status),
                                                       std::string(), file, line)) {}

Win32Error::Win32Error(std::uint32_t code, const char* file, std::uint32_t line)
    : BasicError(std::make_shared<Quenta::ErrorRecord>("Win32Error", 1, code, std::string(), file, line)) {}

platform::HResult RpcError::HResult() const {
  return platform::hresult::FromWin32(static_cast<platform::Status>(code()));
}

platform::HResult Win32Error::HResult() const {
  return platform::hresult::FromWin32(static_cast<platform::Status>(code()));
}

void ThrowRpcError(std::int32_t status, const char* file, std::uint32_t line) { throw RpcError(status, file, line); }

int ExitStatusOfCurrentError(logging::logger& log, const char* where) noexcept {
  // Taken before the try: inside the handler below, the exception being handled would be the
  // logging failure, and the exit status must come from the original error.
  const Quenta::CaughtError error = Quenta::CurrentError();
  try {
    NORVA_LOG_TEXT(log, logging::levels::error, where << ": " << error.text);
  } catch (...) {
    // The exit status is all that is left to give.
  }
  return platform::hresult::ExitStatus(error.code);
}

}  // namespace Tarsk

namespace winapi {

last_error::last_error(std::int32_t code, std::int32_t line, const char* file)
    : Quenta::Error(std::make_shared<Quenta::ErrorRecord>("Win32Error", 1, static_cast<std::uint32_t>(code),
                                                          std::string(), file, static_cast<std::uint32_t>(line))),
      text_("winapi error occured at source " + std::string(file ? file : "") + "(" + std::to_string(line) +
            "): error code " + std::to_string(code)),
      code_(code),
      line_(line),
      file_(file) {}

platform::HResult last_error::HResult() const { return platform::hresult::FromWin32(code_); }

void throw_last_error(std::int32_t code, std::int32_t line, const char* file) { throw last_error(code, line, file); }

}  // namespace winapi
