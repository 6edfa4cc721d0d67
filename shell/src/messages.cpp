/*
 * Fetches the shell's numbered texts, prints them in colour to the wide console streams, and
 * converts wide characters to UTF-16 bytes for output files. The texts live in one table that
 * ShellTable builds on first use, and LoadMessage is the way to it for the printing functions.
 * Error printing goes to std::wcerr and plain messages to std::wcout, while PrintFormatted writes
 * to the stream it is given. Each printed text ends with std::endl, so it is flushed at once.
 */
#include "shell/messages.h"

#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "platform/resources/format.h"
#include "platform/resources/string_table.h"
#include "platform/text.h"
#include "quenta/util/path.h"
#include "shell/console.h"
#include "tool/system/component_logger.h"

NORVA_DEFINE_COMPONENT_LOGGER(shell)

namespace shell {
namespace {

using platform::resources::StringTable;

// The static initializer runs once, even with several threads calling. The table is never deleted,
// so texts can still be loaded while other static objects are being destroyed.
const StringTable& ShellTable() {
  static const StringTable* table = [] {
    auto* t = new StringTable({platform::resources::ShellTexts()});
    std::wstring folder;
    try {
      folder = winapi::get_module_folder();
    } catch (const std::exception&) {
      // Without the program's folder there is no catalogue to read.
    }
    if (!folder.empty()) {
      // No separator is added between folder and file name, so the folder has to end in one.
      // Problems found in the catalogue are logged, and the table is used all the same.
      const std::string path = platform::text::ToUtf8(folder) + "shellloc.cat";
      for (const std::string& problem : t->LoadCatalogue(path).problems)
        NORVA_LOG(ShellLogger(), logging::levels::error, "LoadMessage", problem);
    }
    return t;
  }();
  return *table;
}

// With a colour, the old one is restored after the text so that it does not spill into later
// output. Without one, the restore comes first, so the text does not inherit a colour left set
// earlier.
void PrintTo(std::wostream& os, std::optional<std::uint8_t> color, const std::wstring& text) {
  if (color) {
    os << shell::console::set_text_color{*color} << text << shell::console::restore_text_color << std::endl;
  } else {
    os << shell::console::restore_text_color << text << std::endl;
  }
}

}  // namespace

logging::logger& ShellLogger() { return GetLogger_shell(); }

std::wstring LoadMessage(std::uint32_t id) { return ShellTable().Text(id); }

void PrintErrorText(const std::wstring& text) {
  std::wcerr << shell::console::set_text_color{kErrorColor} << text << shell::console::restore_text_color << std::endl;
}

void PrintErrorText(const std::string& text) { PrintErrorText(platform::text::FromUtf8(text)); }

void PrintError(std::uint32_t id) { PrintErrorText(LoadMessage(id)); }

void PrintMessage(std::uint32_t id) { std::wcout << LoadMessage(id) << shell::console::restore_text_color << std::endl; }

// The loaded text serves as the format, so the message behind the id must have a place for one
// string; the overload below needs one for an integer.
void PrintFormatted(std::uint32_t id, const std::wstring& insert, std::wostream& os,
                    std::optional<std::uint8_t> color) {
  PrintTo(os, color, platform::resources::FormatText(LoadMessage(id), {insert}));
}

void PrintFormatted(std::uint32_t id, std::int64_t insert, std::wostream& os, std::optional<std::uint8_t> color) {
  PrintTo(os, color, platform::resources::FormatText(LoadMessage(id), {insert}));
}

std::wstring FormatLocalTime(const std::locale& locale, const std::tm& time) {
  std::wostringstream out;
  // The locale is set on this stream alone, which leaves the global locale and the console streams
  // as they are.
  out.imbue(locale);
  out << std::put_time(&time, L"%c");
  return out.str();
}

// Writes each wide character as UTF-16, low byte first, treating wchar_t as a whole code point.
// U+1F600 becomes the pair D83D DE00, stored as bytes 3D D8 00 DE.
wcharcvt::result wcharcvt::do_out(std::mbstate_t&, const wchar_t* from, const wchar_t* from_end,
                                  const wchar_t*& from_next, char* to, char* to_end, char*& to_next) const {
  from_next = from;
  to_next = to;
  for (; from_next != from_end; ++from_next) {
    const auto c = static_cast<std::uint32_t>(*from_next);
    // On an error from_next is left at the offending character, with everything before it already
    // written.
    if (c > 0x10FFFF) return error;
    char16_t units[2];
    std::size_t count = 1;
    if (c > 0xFFFF) {
      units[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      count = 2;
    } else {
      units[0] = static_cast<char16_t>(c);
    }
    // Room is checked for the whole character before any byte is written, so a surrogate pair is
    // never split between two calls. That is why the conversion state is not needed.
    if (static_cast<std::size_t>(to_end - to_next) < count * 2) return partial;
    for (std::size_t k = 0; k < count; ++k) {
      *to_next++ = static_cast<char>(units[k] & 0xFF);
      *to_next++ = static_cast<char>(units[k] >> 8);
    }
  }
  return ok;
}

wcharcvt::result wcharcvt::do_in(std::mbstate_t&, const char* from, const char*, const char*& from_next, wchar_t* to,
                                 wchar_t*, wchar_t*& to_next) const {
  // Output files only; reading is not a conversion this facet makes.
  from_next = from;
  to_next = to;
  return error;
}

int wcharcvt::do_length(std::mbstate_t&, const char* from, const char* from_end, std::size_t max) const {
  // Four bytes is the most one character takes, as a surrogate pair, so max * 4 bounds the result.
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(from_end - from), max * 4));
}

}  // namespace shell
