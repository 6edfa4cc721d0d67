#include "quenta/util/errors.h"

#include <string>

#include "platform/types.h"

namespace error {

win32exception::win32exception(std::uint32_t code, std::uint32_t line, const char* file)
    : std::runtime_error("winapi error occured at source " + std::string(file ? file : "") + "(" +
                         std::to_string(line) + "): error code " + std::to_string(code)),
      code_(code),
      line_(line),
      file_(file) {}

void throw_win32exception(std::uint32_t code, const char* file, std::uint32_t line) {
  throw win32exception(code, line, file);
}

void throw_errno(int err, std::uint32_t line, const char* file) {
  throw win32exception(static_cast<std::uint32_t>(platform::StatusFromErrno(err)), line, file);
}

}  // namespace error
