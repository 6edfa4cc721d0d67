/*
 * Builds the exception that carries a system status code as a Quenta::Error; both throwing
 * functions end in its constructor, throw_errno after mapping the errno value to a status.
 */
#include "quenta/util/errors.h"

#include <string>

#include "platform/types.h"

namespace error {

// The file pointer is kept as given, so the text it points to must outlive the exception; in the
// message a null file prints as nothing before the parenthesis.
win32exception::win32exception(std::uint32_t code, std::uint32_t line, const char* file)
    : Quenta::Error(std::make_shared<Quenta::ErrorRecord>("Win32Error", 1, code, std::string(), file, line)),
      text_("winapi error occured at source " + std::string(file ? file : "") + "(" + std::to_string(line) +
            "): error code " + std::to_string(code)),
      code_(code),
      line_(line),
      file_(file) {}

platform::HResult win32exception::HResult() const {
  return platform::hresult::FromWin32(static_cast<platform::Status>(code_));
}

void throw_win32exception(std::uint32_t code, const char* file, std::uint32_t line) {
  throw win32exception(code, line, file);
}

void throw_errno(int err, std::uint32_t line, const char* file) {
  throw win32exception(static_cast<std::uint32_t>(platform::StatusFromErrno(err)), line, file);
}

}  // namespace error
