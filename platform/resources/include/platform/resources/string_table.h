// String tables: texts keyed by resource id, as the programs print them.
//
// Each table is compiled in, in English. A catalogue file may stand beside a
// program and give the same ids in another language; its texts take the place
// of the built-in ones, and an id it lacks keeps its built-in text.
//
// Catalogue file: UTF-8 text, one entry a line, "<id>=<text>" (blanks around
// the id and one blank behind '=' are ignored). In the text, "\n" is a line
// break, "\t" a tab and "\\" a backslash; any other backslash pair is refused.
// Empty lines and lines that begin with '#' are skipped. A later entry of an
// id replaces an earlier one.
//
//   # Texts of the command-line utility
//   101 = Syntaxe incorrecte
//   144 = Objets à analyser
//
// A line that breaks these rules is refused with its line number and the rest
// of the file still counts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::resources {

struct Entry {
  std::uint32_t id;
  const wchar_t* text;
};

// The compiled-in tables.
// Messages of the command-line utility (catalogue "shellloc.cat").
std::span<const Entry> ShellTexts();
// Texts of event lines, reasons, error-code and subsystem names ("evlocres.cat").
std::span<const Entry> EventTexts();
// Names of task states, task and event types, statistics codes, schedules and
// sizes ("listloc.cat"); the event texts complete that table.
std::span<const Entry> NameTexts();
// Tooltips, menu and About dialog texts of the tray program ("norvatray.cat").
std::span<const Entry> TrayTexts();

// The kind of a detected threat (an event's threat type, 0 virus .. 9
// unwanted program) as the event texts name it: the id of its text in
// EventTexts(), 0 for a value that names no kind. Every program that shows a
// threat kind takes its text from here.
std::uint32_t ThreatKindTextId(std::int32_t kind);

// What reading a catalogue file found.
struct CatalogueResult {
  bool found = false;                 // the file exists
  std::size_t entries = 0;            // texts taken from it
  std::vector<std::string> problems;  // refused lines, or why the file was not read
};

class StringTable {
 public:
  // The built-in texts of the given tables; where two tables hold an id, the
  // first one's text counts.
  explicit StringTable(std::initializer_list<std::span<const Entry>> builtin);

  // Takes the texts of a catalogue file. A missing file is no problem (found
  // false); a file that cannot be read, or is larger than 4 MiB, is a problem
  // and changes nothing.
  CatalogueResult LoadCatalogue(const std::string& path);
  // The same from the file's bytes.
  CatalogueResult LoadCatalogueText(std::string_view bytes);

  bool Has(std::uint32_t id) const { return texts_.count(id) != 0; }
  // The text of the id; empty when the table has none.
  std::wstring Text(std::uint32_t id) const;

 private:
  std::unordered_map<std::uint32_t, std::wstring> texts_;
};

}  // namespace platform::resources
