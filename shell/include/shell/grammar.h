// The command-line grammar: one command keyword, its positional arguments and
// its options, read from the whole command text.
//
// Keywords match without regard to case; everything else (paths, names,
// numbers, masks) stays as typed. An option is a slash and its word, with a
// value behind a colon where it takes one. A value is one word, ended by a
// space (U+0020, the only white space that ends a value), or a text in double
// quotes that may hold spaces, slashes and colons; two adjacent quotes are no
// quoted text. The typographic marks U+201C and U+201D quote as '"' does.
// Paths are POSIX paths: a scan object, a list file, a report file or an
// update source may begin with '/' and hold '/'; a word that begins with '/'
// is taken as an option only when the word behind its slash, up to a
// ':' or its end, is one of the command's option words (or predefined areas of
// SCAN). Put such a path in quotes, or write it as ./name, to scan it.
//
// The first text that breaks a rule ends the parse with
// invalid_command_line_syntax, which names the kind of error and the position.
#pragma once

#include <string_view>

#include "shell/parsed_command.h"
#include "shell/syntax_error.h"

namespace shell {

// The marks that open and close a quoted text.
inline constexpr std::wstring_view kQuoteMarks = L"\"\u201C\u201D";
inline bool IsQuoteMark(wchar_t c) { return kQuoteMarks.find(c) != std::wstring_view::npos; }

// Parses the text [first, last) into `parsed` (freshly constructed by the
// caller). An empty text gives the name "help" without running the grammar.
// After a good parse the SCAN defaults are added (apply_scan_defaults).
// Raises invalid_command_line_syntax; what the parse had stored before an
// error stays in `parsed`.
void parse_command_line(const wchar_t* first, const wchar_t* last, ParsedCommand& parsed);

}  // namespace shell
