/*
 * A wide stream buffer that writes UTF-8 to a duplicate of standard output or standard error, and
 * the stream manipulators that colour its text. Characters collect in a fixed array until it is
 * full or the stream is flushed, then are converted and written in one go. Colour sequences bypass
 * that array, so pending text is always flushed before them.
 */
#include "shell/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/io.h"
#include "platform/text.h"
#include "quenta/util/errors.h"

namespace shell::console {
namespace {

constexpr char kSource[] = "shell/common/consolebuf";

// A console attribute's foreground (bits 0-3) and background (bits 4-7) as
// an SGR sequence: bit 0 blue, 1 green, 2 red, 3 bright. The default colour 7
// restores the terminal's own colours.
std::string EscapeFor(std::uint16_t color) {
  if (color == 7) return "\x1b[0m";
  // Red and blue trade places, as ANSI has red in bit 0 and blue in bit 2. Colour 0x1F becomes
  // "0;97;44": bright white on blue.
  auto ansi = [](unsigned bits) { return ((bits & 4) ? 1u : 0u) | ((bits & 2) ? 2u : 0u) | ((bits & 1) ? 4u : 0u); };
  const unsigned fg = color & 0x0F;
  const unsigned bg = (color >> 4) & 0x0F;
  std::string sgr = "\x1b[0;" + std::to_string(((fg & 8) ? 90 : 30) + ansi(fg));
  if (bg != 0) sgr += ";" + std::to_string(((bg & 8) ? 100 : 40) + ansi(bg));
  return sgr + "m";
}

}  // namespace

console_buffer::console_buffer(int standard_handle) {
  setp(buffer_, buffer_ + sizeof buffer_ / sizeof buffer_[0]);
  const int source = standard_handle == kStandardOutput ? STDOUT_FILENO
                     : standard_handle == kStandardError ? STDERR_FILENO
                                                         : -1;
  // F_GETFD fails on a closed descriptor; output then goes to the null device.
  if (source < 0 || ::fcntl(source, F_GETFD) < 0) {
    fd_.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!fd_) error::throw_errno(errno, 40, kSource);
    return;
  }
  // A duplicate numbered 3 or higher never takes the place of a closed standard descriptor.
  fd_.reset(::fcntl(source, F_DUPFD_CLOEXEC, 3));
  if (!fd_) error::throw_errno(errno, 47, kSource);
  terminal_ = ::isatty(fd_.get()) == 1;
}

console_buffer::~console_buffer() { flush_buffer(); }

bool console_buffer::write_bytes(const char* data, std::size_t size) { return platform::io::WriteAll(fd_.get(), data, size); }

bool console_buffer::flush_buffer() {
  const std::wstring_view text(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  // Resets only the pointers, so the view above still sees the characters. Done before the write,
  // it means that text whose write fails is dropped, not sent again.
  setp(buffer_, buffer_ + sizeof buffer_ / sizeof buffer_[0]);
  if (text.empty()) return true;
  const std::string bytes = platform::text::ToUtf8(text, platform::text::Unconvertible::kReplaceEach);
  return write_bytes(bytes.data(), bytes.size());
}

console_buffer::int_type console_buffer::overflow(int_type c) {
  // After the flush the array is empty, so the character always fits. An end-of-file argument asks
  // for the flush alone.
  if (!flush_buffer()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize console_buffer::xsputn(const wchar_t* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    // A failed flush ends the copy, and the caller gets the count taken so far.
    if (pptr() == epptr() && !flush_buffer()) break;
    const std::streamsize room = epptr() - pptr();
    const std::streamsize chunk = std::min(room, n - done);
    traits_type::copy(pptr(), s + done, static_cast<std::size_t>(chunk));
    pbump(static_cast<int>(chunk));
    done += chunk;
  }
  return done;
}

int console_buffer::sync() { return flush_buffer() ? 0 : -1; }

void console_buffer::set_color(std::uint8_t color) {
  // Output to a file or pipe stays free of escape sequences.
  if (!terminal_) return;
  flush_buffer();
  const std::string escape = EscapeFor(color);
  write_bytes(escape.data(), escape.size());
}

std::wostream& operator<<(std::wostream& os, const set_text_color& manipulator) {
  if (!os.good()) return os;
  auto* buffer = dynamic_cast<console_buffer*>(os.rdbuf());
  // On a stream with another kind of buffer the manipulator does nothing.
  if (!buffer) return os;
  os.flush();
  buffer->set_color(manipulator.color);
  return os;
}

std::wostream& restore_text_color(std::wostream& os) {
  if (!os.good()) return os;
  auto* buffer = dynamic_cast<console_buffer*>(os.rdbuf());
  if (!buffer) return os;
  os.flush();
  buffer->set_color(static_cast<std::uint8_t>(buffer->remembered_color()));
  return os;
}

}  // namespace shell::console
