// A system failure as an exception with its status code.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace error {

// "winapi error occured at source <file>(<line>): error code <code>", both
// numbers in unsigned decimal.
class win32exception : public std::runtime_error {
 public:
  win32exception(std::uint32_t code, std::uint32_t line, const char* file);
  std::uint32_t code() const { return code_; }
  std::uint32_t line() const { return line_; }
  const char* file() const { return file_; }

 private:
  std::uint32_t code_;
  std::uint32_t line_;
  const char* file_;
};

// Note the order: file before line.
[[noreturn]] void throw_win32exception(std::uint32_t code, const char* file, std::uint32_t line);
// Raises win32exception with the status that `err` (an errno value) maps to.
[[noreturn]] void throw_errno(int err, std::uint32_t line, const char* file);

}  // namespace error
