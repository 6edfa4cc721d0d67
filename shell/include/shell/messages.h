// Everything the command-line utility says is a numbered message: a text of
// its string table, formatted with printf-style inserts, written to standard
// output or, for errors, to standard error in the error colour.
//
// The table is compiled in; a catalogue "shellloc.cat" beside the program may
// give the texts in another language (see platform/resources/string_table.h).
// Problems of that file go to the "shell" log.
#pragma once

#include <cstdint>
#include <ctime>
#include <locale>
#include <optional>
#include <ostream>
#include <string>

#include "platform/logging.h"

namespace shell {

// The colour of error lines and of the counters of detected threats.
inline constexpr std::uint8_t kErrorColor = 0x0C;

// The utility's logger, "shell".
logging::logger& ShellLogger();

// The text of a message identifier; empty when there is none.
std::wstring LoadMessage(std::uint32_t id);

// Standard error, error colour, the text, colour restored, end of line.
void PrintError(std::uint32_t id);
void PrintErrorText(const std::wstring& text);
// A narrow text (an exception's what()): UTF-8, bytes that are not become
// the characters that stand for them.
void PrintErrorText(const std::string& text);
// Standard output: the text, colour restored, end of line.
void PrintMessage(std::uint32_t id);

// The template of `id` formatted with one insert, written to `os`: with a
// colour, the colour, the text and the colour restored; without, the colour
// restored and the text; then an end of line.
void PrintFormatted(std::uint32_t id, const std::wstring& insert, std::wostream& os,
                    std::optional<std::uint8_t> color = std::nullopt);
void PrintFormatted(std::uint32_t id, std::int64_t insert, std::wostream& os,
                    std::optional<std::uint8_t> color = std::nullopt);

// The locale's date and time ("%c") of a broken-down local time.
std::wstring FormatLocalTime(const std::locale& locale, const std::tm& time);

// Output files in Unicode: a code conversion facet that writes each wide
// character as UTF-16 little-endian (a pair of surrogates above U+FFFF).
class wcharcvt : public std::codecvt<wchar_t, char, std::mbstate_t> {
 public:
  explicit wcharcvt(std::size_t refs = 0) : std::codecvt<wchar_t, char, std::mbstate_t>(refs) {}

 protected:
  result do_out(std::mbstate_t& state, const wchar_t* from, const wchar_t* from_end, const wchar_t*& from_next,
                char* to, char* to_end, char*& to_next) const override;
  result do_in(std::mbstate_t& state, const char* from, const char* from_end, const char*& from_next, wchar_t* to,
               wchar_t* to_end, wchar_t*& to_next) const override;
  result do_unshift(std::mbstate_t&, char* to, char*, char*& to_next) const override {
    to_next = to;
    return noconv;
  }
  bool do_always_noconv() const noexcept override { return false; }
  int do_max_length() const noexcept override { return 4; }
  int do_encoding() const noexcept override { return 0; }
  int do_length(std::mbstate_t&, const char* from, const char* from_end, std::size_t max) const override;
};

}  // namespace shell
