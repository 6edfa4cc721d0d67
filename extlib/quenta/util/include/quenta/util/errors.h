// A system failure as an exception with its status code.
#pragma once

#include <cstdint>
#include <string>

#include "quenta/error.h"

namespace error {

// "winapi error occured at source <file>(<line>): error code <code>", both
// numbers in unsigned decimal. A Quenta::Error (record "Win32Error",
// subsystem 1) whose result code is the system code's HRESULT.
class win32exception : public Quenta::Error {
 public:
  win32exception(std::uint32_t code, std::uint32_t line, const char* file);
  const char* what() const noexcept override { return text_.c_str(); }
  std::string GetFullDescription() const override { return text_; }
  platform::HResult HResult() const override;
  std::uint32_t code() const { return code_; }
  std::uint32_t line() const { return line_; }
  const char* file() const { return file_; }

 private:
  std::string text_;
  std::uint32_t code_;
  std::uint32_t line_;
  const char* file_;
};

// Note the order: file before line.
[[noreturn]] void throw_win32exception(std::uint32_t code, const char* file, std::uint32_t line);
// Raises win32exception with the status that `err` (an errno value) maps to.
[[noreturn]] void throw_errno(int err, std::uint32_t line, const char* file);

}  // namespace error
