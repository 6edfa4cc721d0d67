// The command-line grammar over its edge cases: what a text parses into, or
// the error type, the position and what the parse had stored before it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/application.h"
#include "shell/grammar.h"

using namespace shell;

namespace {

using Options = std::map<std::wstring, std::wstring>;
using Arguments = std::vector<std::wstring>;

// Each row is one command line with the result it must give, and the table's rows fill the members
// by position, so their order here matters. The test feeds text to parse_command_line and then
// takes one of two paths: a zero error means the parse must not throw, any other value means it
// must throw with that type, place and word. The last three members are compared on both paths, so
// a failing row also fixes how much the parser had stored before it threw.
struct GrammarCase {
  std::wstring text;
  // Compared as a plain number with error_type of the exception. Rows with an unclosed quote, for
  // instance, carry 7.
  int error;          // 0: the text parses
  // The last occurrence counts, and case matters. In "SCAN /tmp /AI:DISINFECT /DISINFECT" the text
  // DISINFECT begins at 14 and at 25, and the expected position is 25, inside the repeated choice.
  // Read only when error is not 0.
  std::wstring at;    // the error lies where the last occurrence of this text begins; empty: at the end
  // The whole word around the position, not the tail that starts there: "TRACE /ON" breaks at the
  // N, index 8, yet the word is "/ON". At the end of the text it is the word that ends there, and
  // it is empty after a trailing space.
  std::wstring word;  // the word the error message names
  // Keeps the case that was typed, as in "HeLp", while the empty text yields "help". In an error
  // row it is empty if no command was recognized ("FOO") and set if the text broke after one
  // ("STARTX" leaves START).
  std::wstring name;
  // Stored without the enclosing quotes. Keywords such as /MEMORY lose their slash, whereas paths
  // keep it, so "/MEMORYX", which is only a path, stays whole.
  Arguments arguments;
  // Keys are lower case and values stay as typed. One switch may fill two keys: /OF:SCAN=30 gives
  // of=SCAN and days=30. An error row lists only what was stored so far: "UPDATE /PROXY:host"
  // fails for want of a port but already holds aproxy=host.
  Options options;
};

// The SCAN defaults that a parsed SCAN carries besides what was typed.
Options Scan(Options typed) {
  // emplace leaves an existing key alone, so a typed value wins over its default. For /FA
  // /AI:disinfect the map arrives with f=A and ai=disinfect, and only as=report is added. Error
  // rows don't go through this function, because a SCAN that fails to parse is expected to hold no
  // defaults.
  typed.emplace(L"f", L"c");
  typed.emplace(L"ai", L"report");
  typed.emplace(L"as", L"report");
  return typed;
}

const std::vector<GrammarCase>& Cases() {
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid for the loop in the test. The texts come from literals, which end at the first
  // NUL; a text containing a NUL can't be written as a row here and is built by hand in the last
  // test.
  static const std::vector<GrammarCase> cases = {
      // Empty text, the help form, white space, case.
      {L"", 0, L"", L"", L"help", {}, {}},
      {L"   ", 2, L"", L"", L"", {}, {}},
      {L"/?", 0, L"", L"", L"", {}, {}},
      {L"/?x", 0, L"", L"", L"", {}, {}},
      {L"/? SCAN /tmp", 0, L"", L"", L"", {}, {}},
      {L"HeLp ScAn", 0, L"", L"", L"HeLp", {L"ScAn"}, {}},
      {L"HELPSCAN", 0, L"", L"", L"HELP", {L"SCAN"}, {}},
      {L"HELP SCANCRITICAL", 0, L"", L"", L"HELP", {L"SCANCRITICAL"}, {}},
      {L"HELP FBRESET", 0, L"", L"", L"HELP", {L"FBRESET"}, {}},
      {L"HELP SCAN TASK", 2, L"TASK", L"TASK", L"HELP", {L"SCAN"}, {}},
      {L"FOO", 2, L"OO", L"FOO", L"", {}, {}},
      {L"  SCAN /tmp", 0, L"", L"", L"SCAN", {L"/tmp"}, Scan({})},
      {L"START /?", 0, L"", L"", L"START", {L"/?"}, {}},
      {L"stop/?", 0, L"", L"", L"stop", {L"/?"}, {}},
      {L"STARTX", 2, L"X", L"STARTX", L"START", {}, {}},

      // SCAN: objects, areas, POSIX paths, quoting.
      {L"SCAN", 10, L"", L"SCAN", L"SCAN", {}, {}},
      {L"SCANX", 10, L"X", L"SCANX", L"SCAN", {}, {}},
      {L"SCAN /?", 0, L"", L"", L"SCAN", {L"/?"}, Scan({})},
      {L"SCAN /MEMORY /srv/data /SHARED", 0, L"", L"", L"SCAN", {L"MEMORY", L"/srv/data", L"SHARED"}, Scan({})},
      {L"SCAN /MEMORYX", 0, L"", L"", L"SCAN", {L"/MEMORYX"}, Scan({})},
      {L"SCAN /etc /lib/x ./l rel/dir C:\\", 0, L"", L"", L"SCAN", {L"/etc", L"/lib/x", L"./l", L"rel/dir", L"C:\\"},
       Scan({})},
      {L"SCAN \"/srv/my data\" /tmp", 0, L"", L"", L"SCAN", {L"/srv/my data", L"/tmp"}, Scan({})},
      {L"SCAN /a\t/b", 0, L"", L"", L"SCAN", {L"/a\t/b"}, Scan({})},
      {L"SCAN \"\"", 0, L"", L"", L"SCAN", {L"\"\""}, Scan({})},
      {L"SCAN \"/srv/open", 7, L"", L"\"/srv/open", L"SCAN", {L"/srv/open"}, {}},
      {L"SCAN /MEMORY:x", 4, L"MEMORY:x", L"/MEMORY:x", L"SCAN", {}, {}},
      {L"SCAN\t", 4, L"", L"SCAN\t", L"SCAN", {}, {}},
      // A word that spells an option is the option, whatever follows.
      {L"SCAN /l", 5, L"", L"/l", L"SCAN", {}, {}},
      {L"SCAN /W:", 5, L"", L"/W:", L"SCAN", {}, {}},

      // SCAN options.
      {L"SCAN /tmp /FA /AI:disinfect", 0, L"", L"", L"SCAN", {L"/tmp"}, Scan({{L"f", L"A"}, {L"ai", L"disinfect"}})},
      {L"SCAN /tmp /E:abm /ES:100 /ET:60", 0, L"", L"", L"SCAN", {L"/tmp"},
       Scan({{L"e", L"abm"}, {L"es", L"100"}, {L"et", L"60"}})},
      {L"SCAN /tmp /EM:\"*.txt;*.doc\"", 0, L"", L"", L"SCAN", {L"/tmp"}, Scan({{L"em", L"*.txt;*.doc"}})},
      {L"SCAN /tmp /EM:*.txt", 5, L"*.txt", L"/EM:*.txt", L"SCAN", {L"/tmp"}, {}},
      {L"SCAN /tmp /EM:\"*.txt", 7, L"", L"/EM:\"*.txt", L"SCAN", {L"/tmp"}, {{L"em", L"*.txt"}}},
      // The typographic quotation marks of the usage texts quote as '"' does.
      {L"SCAN /tmp /EM:\u201D*.txt;*.png\u201D", 0, L"", L"", L"SCAN", {L"/tmp"}, Scan({{L"em", L"*.txt;*.png"}})},
      {L"SCAN \u201C/srv/my data\u201D /L:\u201Cmy list\" /W:\u201Cr.log\u201D", 0, L"", L"", L"SCAN",
       {L"/srv/my data"}, Scan({{L"l", L"my list"}, {L"w", L"r.log"}})},
      {L"SCAN /tmp /EM:\u201C*.txt", 7, L"", L"/EM:\u201C*.txt", L"SCAN", {L"/tmp"}, {{L"em", L"*.txt"}}},
      {L"UPDATE \u201Cftp://h/a b\u201D /W:\u201Du.log\u201D", 0, L"", L"", L"UPDATE", {L"ftp://h/a b"},
       {{L"w", L"u.log"}}},
      {L"IMPORT \u201Ca b\u201D", 0, L"", L"", L"IMPORT", {L"a b"}, {}},
      {L"SCAN /tmp /L:\"my list\" /W:/var/log/scan.log", 0, L"", L"", L"SCAN", {L"/tmp"},
       Scan({{L"l", L"my list"}, {L"w", L"/var/log/scan.log"}})},
      {L"SCAN /tmp /L:\"\"", 0, L"", L"", L"SCAN", {L"/tmp"}, Scan({{L"l", L"\"\""}})},
      {L"SCAN /tmp /L:\"abc", 7, L"", L"/L:\"abc", L"SCAN", {L"/tmp"}, {{L"l", L"abc"}}},
      {L"SCAN /tmp /W: report.log", 5, L" report.log", L"/W:", L"SCAN", {L"/tmp"}, {}},
      {L"SCAN /tmp /AI:FOO", 5, L"FOO", L"/AI:FOO", L"SCAN", {L"/tmp"}, {}},
      {L"SCAN /tmp /AS:QUARANTINE /DELETE", 0, L"", L"", L"SCAN", {L"/tmp"},
       Scan({{L"as", L"QUARANTINE"}, {L"ai", L"DELETE"}})},
      {L"SCAN /tmp /NOVETCH /NoLarch /ANSI /NEWONLY /TZOFF /NOCHECKMSSIGN /ALIAS:nightly", 0, L"", L"", L"SCAN",
       {L"/tmp"},
       Scan({{L"vetch", L"NOVETCH"}, {L"larch", L"NoLarch"}, {L"ansi", L"ANSI"}, {L"newonly", L"NEWONLY"},
             {L"tzoff", L"TZOFF"}, {L"nocheckmssign", L"NOCHECKMSSIGN"}, {L"alias", L"nightly"}})},
      {L"SCAN /tmp /ANALYZERLEVEL:3", 0, L"", L"", L"SCAN", {L"/tmp"}, Scan({{L"analyzerlevel", L"3"}})},
      {L"SCAN /tmp /ANALYZERLEVEL:4", 5, L"4", L"/ANALYZERLEVEL:4", L"SCAN", {L"/tmp"}, {}},
      {L"SCAN /tmp /OF:SCAN=30 NORECALL", 0, L"", L"", L"SCAN", {L"/tmp"},
       Scan({{L"of", L"SCAN"}, {L"days", L"30"}, {L"norecall", L"NORECALL"}})},
      {L"SCAN /tmp /OF:resident", 0, L"", L"", L"SCAN", {L"/tmp"}, Scan({{L"of", L"resident"}})},
      // /NORECALL is no option word: it names a path.
      {L"SCAN /tmp /OF:SCAN=30 /NORECALL", 0, L"", L"", L"SCAN", {L"/tmp", L"/NORECALL"},
       Scan({{L"of", L"SCAN"}, {L"days", L"30"}})},
      {L"SCAN /tmp /OF:ALL", 5, L"ALL", L"/OF:ALL", L"SCAN", {L"/tmp"}, {}},
      {L"SCAN /tmp /ANSI /Ansi", 8, L"Ansi", L"/Ansi", L"SCAN", {L"/tmp"}, {{L"ansi", L"ANSI"}}},
      {L"SCAN /tmp /ANSI /ANSI /W:x", 8, L"ANSI /W:x", L"/ANSI", L"SCAN", {L"/tmp"}, {{L"ansi", L"ANSI"}}},
      {L"SCAN /tmp /AI:DISINFECT /DISINFECT", 8, L"DISINFECT", L"/DISINFECT", L"SCAN", {L"/tmp"},
       {{L"ai", L"DISINFECT"}}},
      {L"SCAN /tmp /ANSIX", 0, L"", L"", L"SCAN", {L"/tmp", L"/ANSIX"}, Scan({})},
      {L"SCAN /tmp /ANSI:x", 2, L":x", L"/ANSI:x", L"SCAN", {L"/tmp"}, {{L"ansi", L"ANSI"}}},

      // SCANCRITICAL.
      {L"SCANCRITICAL", 0, L"", L"", L"SCANCRITICAL", {}, {}},
      {L"SCANCRITICAL /W: report.log", 0, L"", L"", L"SCANCRITICAL", {}, {{L"w", L"report.log"}}},
      {L"SCANCRITICAL /W:/var/log/critical.log /ANSI", 0, L"", L"", L"SCANCRITICAL", {},
       {{L"w", L"/var/log/critical.log"}, {L"ansi", L"ANSI"}}},
      {L"SCANCRITICAL /X", 2, L"/X", L"/X", L"SCANCRITICAL", {}, {}},

      // TASK.
      {L"TASK", 0, L"", L"", L"TASK", {}, {}},
      {L"TASK ", 6, L"", L"", L"TASK", {}, {}},
      {L"TASK on-access", 10, L"", L"on-access", L"TASK", {L"on-access"}, {}},
      {L"TASK on-access /bogus", 6, L"bogus", L"/bogus", L"TASK", {L"on-access"}, {}},
      {L"TASK \"my task\" /STATE", 0, L"", L"", L"TASK", {L"my task"}, {{L"control", L"STATE"}}},
      {L"task scan_7 /statistics", 0, L"", L"", L"task", {L"scan_7"}, {{L"control", L"statistics"}}},

      // RTP.
      {L"RTP", 10, L"", L"RTP", L"RTP", {}, {}},
      {L"RTP /PAUSE", 6, L"PAUSE", L"/PAUSE", L"RTP", {}, {}},
      {L"RTP on-access /START", 0, L"", L"", L"RTP", {L"on-access"}, {{L"control", L"START"}}},
      {L"RTP /stop", 0, L"", L"", L"RTP", {}, {{L"control", L"stop"}}},

      // UPDATE.
      {L"UPDATE", 10, L"", L"UPDATE", L"UPDATE", {}, {}},
      {L"UPDATE /PROXY:10.0.0.1:3128 /AUTHTYPE:1", 0, L"", L"", L"UPDATE", {},
       {{L"aproxy", L"10.0.0.1"}, {L"pproxy", L"3128"}, {L"authtype", L"1"}}},
      {L"UPDATE /PROXY:host", 5, L"", L"/PROXY:host", L"UPDATE", {}, {{L"aproxy", L"host"}}},
      {L"UPDATE /VR /CV", 8, L"CV", L"/CV", L"UPDATE", {}, {{L"source", L"VR"}}},
      {L"UPDATE src1 /srv/updates /VR", 0, L"", L"", L"UPDATE", {L"src1", L"/srv/updates"}, {{L"source", L"VR"}}},
      {L"UPDATE /VR src1", 2, L"src1", L"src1", L"UPDATE", {}, {{L"source", L"VR"}}},
      {L"UPDATE x", 2, L"x", L"x", L"UPDATE", {}, {}},
      {L"UPDATE \"x\" /W:/var/log/u.log /PROXYPWD:a/b", 0, L"", L"", L"UPDATE", {L"x"},
       {{L"w", L"/var/log/u.log"}, {L"proxypwd", L"a/b"}}},

      // ROLLBACK, FBRESET.
      {L"ROLLBACK", 0, L"", L"", L"ROLLBACK", {}, {}},
      {L"ROLLBACK ", 6, L"", L"", L"ROLLBACK", {}, {}},
      {L"ROLLBACKX", 10, L"X", L"ROLLBACKX", L"ROLLBACK", {}, {}},
      {L"FBRESET /?", 0, L"", L"", L"FBRESET", {L"/?"}, {}},

      // TRACE, DUMP.
      {L"TRACE /ON /F:/var/log/norva /S:10 /LVL:debug", 0, L"", L"", L"TRACE", {L"ON"},
       {{L"f", L"/var/log/norva"}, {L"s", L"10"}, {L"lvl", L"debug"}}},
      {L"TRACE /ON", 6, L"N", L"/ON", L"TRACE", {L"ON"}, {}},
      {L"TRACE /off", 0, L"", L"", L"TRACE", {L"off"}, {}},
      {L"TRACE", 10, L"", L"TRACE", L"TRACE", {}, {}},
      {L"DUMP /SNAPSHOT /P:1234 /F:/tmp/d", 0, L"", L"", L"DUMP", {L"SNAPSHOT"}, {{L"p", L"1234"}, {L"f", L"/tmp/d"}}},
      {L"DUMP /ON", 6, L"ON", L"/ON", L"DUMP", {L"ON"}, {}},
      {L"DUMP /ON /F:\"/var/dumps and more\"", 0, L"", L"", L"DUMP", {L"ON"}, {{L"f", L"/var/dumps and more"}}},

      // IMPORT, EXPORT.
      {L"IMPORT a", 6, L"", L"a", L"IMPORT", {}, {}},
      {L"IMPORT \"a\"", 0, L"", L"", L"IMPORT", {L"a"}, {}},
      {L"IMPORT /x", 0, L"", L"", L"IMPORT", {L"/x"}, {}},
      {L"EXPORT /etc/norva/settings.xml", 0, L"", L"", L"EXPORT", {L"/etc/norva/settings.xml"}, {}},
      {L"EXPORT", 10, L"", L"EXPORT", L"EXPORT", {}, {}},
  };
  return cases;
}

}  // namespace

TEST(Grammar, EdgeCases) {
  for (const GrammarCase& c : Cases()) {
    // Adds the row's text to every failure reported in this iteration; without it a failed
    // comparison would not tell which row it belongs to.
    SCOPED_TRACE(testing::PrintToString(c.text));
    // A new object for each row, declared outside the try block so that what the parser stored
    // before throwing can still be compared below.
    ParsedCommand parsed;
    if (c.error == 0) {
      // An unexpected exception here ends the whole test, and the rows after this one are not run.
      // The range is passed as begin and end pointers; for the empty text the two are equal.
      ASSERT_NO_THROW(parse_command_line(c.text.data(), c.text.data() + c.text.size(), parsed));
    } else {
      try {
        parse_command_line(c.text.data(), c.text.data() + c.text.size(), parsed);
        ADD_FAILURE() << "no error";
        // The missing error is already reported, so the comparisons below are skipped for this row
        // and the loop goes on with the next.
        continue;
      } catch (const invalid_command_line_syntax& e) {
        EXPECT_EQ(e.error_type, c.error);
        // An empty `at` stands for the position just past the last character: for "SCAN" that is
        // 4, for "ROLLBACK " it is 9.
        const std::size_t expected = c.at.empty() ? c.text.size() : c.text.rfind(c.at);
        // Catches a mistake in the table itself: if `at` does not occur in the text, rfind returns
        // npos, which is no position to compare with.
        ASSERT_NE(expected, std::wstring::npos);
        EXPECT_EQ(e.position, static_cast<std::int32_t>(expected));
        EXPECT_EQ(OffendingWord(c.text, e.position), c.word);
        // The exception's text is fixed and carries neither position nor word; those come from its
        // fields and from OffendingWord.
        EXPECT_STREQ(e.what(), "shell::invalid_command_line_syntax");
      }
    }
    // Reached by rows that parse and by rows that threw as expected.
    EXPECT_EQ(parsed.name, c.name);
    EXPECT_EQ(parsed.arguments, c.arguments);
    EXPECT_EQ(parsed.options, c.options);
  }
}

TEST(Grammar, LongAndHostileTextsEndInAnErrorOrAParse) {
  // A very long path, a very long run of options and a missing quote far away:
  // the parse takes linear time and reports where the text breaks.
  const std::wstring long_path = L"SCAN /" + std::wstring(200000, L'a');
  ParsedCommand parsed;
  parse_command_line(long_path.data(), long_path.data() + long_path.size(), parsed);
  // All 200001 characters from the slash on must come out as a single argument.
  ASSERT_EQ(parsed.arguments.size(), 1u);

  std::wstring many = L"SCAN";
  // Appends " /tmp/0" to " /tmp/19999". These are paths, so they are counted in arguments rather
  // than in options.
  for (int i = 0; i < 20000; ++i) many += L" /tmp/" + std::to_wstring(i);
  // A separate object, so the count of 20000 can't include the long path parsed above.
  ParsedCommand many_parsed;
  parse_command_line(many.data(), many.data() + many.size(), many_parsed);
  EXPECT_EQ(many_parsed.arguments.size(), 20000u);

  // Spaces inside the open quote belong to the value, so the parser has to run through all of them
  // before it can know that the quote is never closed.
  const std::wstring open_quote = L"SCAN /tmp /L:\"" + std::wstring(100000, L' ');
  try {
    ParsedCommand p;
    parse_command_line(open_quote.data(), open_quote.data() + open_quote.size(), p);
    ADD_FAILURE() << "no error";
  } catch (const invalid_command_line_syntax& e) {
    EXPECT_EQ(e.error_type, missing_closing_quote);
    // The error lies at the end of the text, 14 + 100000 = 100014, and not at the opening quote,
    // which is at index 13.
    EXPECT_EQ(e.position, static_cast<std::int32_t>(open_quote.size()));
  }

  // Control characters, a NUL, and characters that stand for bytes that are
  // not UTF-8 are parts of a value like any other.
  const std::wstring odd = std::wstring(L"SCAN /tmp/\x01\x7f") + wchar_t(0) + L"\xDCFF";
  ParsedCommand odd_parsed;
  // The end pointer comes from size(), so the NUL inside the text does not cut it short.
  parse_command_line(odd.data(), odd.data() + odd.size(), odd_parsed);
  // Must be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(odd_parsed.arguments.size(), 1u);
  // "SCAN " takes five characters, and the argument must equal the nine that remain. The wstring
  // comparison includes the length, so a value cut at the NUL would fail here.
  EXPECT_EQ(odd_parsed.arguments[0], odd.substr(5));
}
