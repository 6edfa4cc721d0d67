// The one error of the command-line grammar: what kind of rule the text broke
// and where.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace shell {

enum error_type : std::int32_t {
  unexpected_error = 1,       // anything but a grammar error while parsing
  unknown_command = 2,        // no command keyword, or text left over after a command
  unknown_scan_area = 3,      // (raised by no rule)
  unknown_option = 4,         // SCAN followed by nothing it knows
  invalid_option_value = 5,   // the part of an option from its ':' on
  invalid_argument = 6,       // the argument part of TASK, RTP, ROLLBACK, FBRESET, TRACE, DUMP, IMPORT, EXPORT
  missing_closing_quote = 7,  // a quoted value without its closing '"'
  repeated_option = 8,        // an option key given a second time
  missing_parameter = 9,      // (raised by no rule)
  invalid_syntax = 10,        // a required space is missing
};

// what(): "shell::invalid_command_line_syntax".
class invalid_command_line_syntax : public std::runtime_error {
 public:
  invalid_command_line_syntax(std::int32_t type, std::int32_t where)
      : std::runtime_error("shell::invalid_command_line_syntax"), error_type(type), position(where) {}

  // A shell::error_type value.
  std::int32_t error_type;
  // Characters from the start of the parsed text to the error; for
  // unexpected_error the length of the text.
  std::int32_t position;
};

}  // namespace shell
