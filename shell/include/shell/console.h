// The console stream buffer every output of the command-line utility goes
// through, and the colour manipulators.
//
// The buffer writes wide text as UTF-8 to its own duplicate of a standard
// output or standard error descriptor; characters that have no UTF-8 form are
// written as '?', and characters U+DC80..U+DCFF (bytes of a name that is not
// UTF-8) as the bytes they stand for. Colours are the console text attributes
// of the utility (0x0C bright red, 7 the default), written as ANSI escape
// sequences, and only when the descriptor is a terminal: redirected output
// never holds escape characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>

#include "platform/fd.h"

namespace shell::console {

inline constexpr int kStandardOutput = -11;

inline constexpr int kStandardError = -12;

class console_buffer : public std::wstreambuf {
 public:
  // Binds to standard output (-11) or standard error (-12); to the null
  // device when the identifier is 0 or the process has no such descriptor.
  // A descriptor that cannot be duplicated raises error::win32exception.
  explicit console_buffer(int standard_handle);
  ~console_buffer() override;
  console_buffer(const console_buffer&) = delete;
  console_buffer& operator=(const console_buffer&) = delete;

  bool is_terminal() const { return terminal_; }
  // The colour found at construction: 7 (the terminal's own colours).
  std::uint16_t remembered_color() const { return color_; }

  // Writes what is buffered, then switches the text colour (terminals only).
  void set_color(std::uint8_t color);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const wchar_t* s, std::streamsize n) override;
  int sync() override;

 private:
  bool flush_buffer();
  bool write_bytes(const char* data, std::size_t size);

  platform::UniqueFd fd_;
  bool terminal_ = false;
  std::uint16_t color_ = 7;
  wchar_t buffer_[1024];
};

// Stream manipulators; both do nothing when the stream is not good or its
// buffer is not a console_buffer, and change nothing but the colour.
struct set_text_color {
  std::uint8_t color;
};
std::wostream& operator<<(std::wostream& os, const set_text_color& manipulator);
std::wostream& restore_text_color(std::wostream& os);

}  // namespace shell::console
