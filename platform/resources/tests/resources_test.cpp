/*
 * Checks how message texts are formatted, overridden from a catalogue and looked up by number. The
 * formatting test runs a table of templates through FormatText, whose expected results keep
 * unusable directives as written. The catalogue tests build a fresh StringTable over a small
 * built-in array, load a catalogue from memory or from a temporary file, then compare the returned
 * CatalogueResult with what the table answers afterwards. The last test examines the shipped
 * tables themselves and the precedence between two of them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "platform/testing/temp_dir.h"
#include "platform/resources/format.h"
#include "platform/resources/string_table.h"

using namespace platform::resources;

namespace {

struct FormatCase {
  const wchar_t* format;
  std::vector<FormatArg> args;
  const wchar_t* expected;
};

// Binary mode keeps line ends and byte counts exactly as given. The temporary stream closes at the
// end of the statement, so the bytes are written out before a test loads the file.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(FormatText, DirectivesTakeTheirArgumentsAndMismatchesStayVisible) {
  // A mismatched directive still uses up its argument: in the "%d and %ls" row, %d meets the text
  // x and stays, then %ls meets the number 1 and stays too; had x been kept for the next
  // directive, the result would be "%d and x". %X works on 32 bits, so -1 gives eight F digits. In
  // %5.2ls the precision first cuts abc to ab, then the width pads it to five.
  const std::vector<FormatCase> cases = {
      {L"%ls: task is running", {std::wstring(L"scan_7")}, L"scan_7: task is running"},
      {L"%ls progress %d%%", {std::wstring(L"Scan"), std::int64_t{42}}, L"Scan progress 42%"},
      {L"Unknown event (0x%X)", {std::int64_t{8207}}, L"Unknown event (0x200F)"},
      {L"%X", {std::int64_t{-1}}, L"FFFFFFFF"},
      {L"%.1f %s", {1.5, std::wstring(L"KB")}, L"1.5 KB"},
      {L"%.0f", {std::int64_t{3}}, L"3"},
      {L"[%5.2ls][%-4d][%04d]", {std::wstring(L"abc"), std::int64_t{7}, std::int64_t{7}}, L"[   ab][7   ][0007]"},
      {L"%I64d %c", {std::int64_t{5}, std::int64_t{L'A'}}, L"5 A"},
      // A text where a number belongs, and the reverse: the directive stays as written.
      {L"%d and %ls", {std::wstring(L"x"), std::int64_t{1}}, L"%d and %ls"},
      // Too few arguments: the rest stays as written.
      {L"%ls %ls", {std::wstring(L"a")}, L"a %ls"},
      // Broken directives and a lone percent.
      {L"100% sure", {}, L"100% sure"},
      {L"50%", {}, L"50%"},
      {L"%99999d", {std::int64_t{1}}, L"%99999d"},
      {L"%*d", {std::int64_t{1}}, L"%*d"},
      {L"%n%p", {std::int64_t{1}}, L"%n%p"},
      // An empty insert leaves the rest of the template.
      {L"%ls: task failed", {std::wstring()}, L": task failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatText(c.format, c.args), c.expected) << "format " << testing::PrintToString(std::wstring(c.format));
  }
}

TEST(StringTable, CatalogueTextsReplaceBuiltInOnesIdByIdAndBadLinesAreReported) {
  static constexpr Entry kBuiltIn[] = {{101, L"Invalid syntax"}, {102, L"Unknown command"}, {103, L"Unknown scan area"}};
  StringTable table({kBuiltIn});
  const CatalogueResult r = table.LoadCatalogueText(
      "\xEF\xBB\xBF# a comment\r\n"
      "\r\n"
      "  101 =  Syntaxe incorrecte\r\n"   // one blank behind '=' is dropped, the second stays
      "102=Ligne 1\\nLigne 2\\t\\\\\n"
      "abc = no id\n"
      "104 missing equals\n"
      "105 = bad \\q escape\n"
      "99999999999 = too large\n"
      "106 = \xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.entries, 3u);
  // ASSERT rather than EXPECT, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(r.problems.size(), 4u);
  EXPECT_EQ(r.problems[0], "line 5: no identifier");
  EXPECT_EQ(r.problems[1], "line 6: '=' missing after the identifier");
  EXPECT_EQ(r.problems[2], "line 7: unknown escape \\q");
  EXPECT_EQ(r.problems[3], "line 8: identifier out of range");
  EXPECT_EQ(table.Text(101), L" Syntaxe incorrecte");
  EXPECT_EQ(table.Text(102), L"Ligne 1\nLigne 2\t\\");
  EXPECT_EQ(table.Text(103), L"Unknown scan area");  // not in the catalogue: the built-in text
  EXPECT_EQ(table.Text(106), L"\u00e9t\u00e9");
  // An unknown identifier yields an empty text, so Has is what tells it apart from an entry.
  EXPECT_EQ(table.Text(107), L"");
  EXPECT_FALSE(table.Has(107));
}

TEST(StringTable, CatalogueFilesThatAreMissingUnreadableOrTooLarge) {
  platform::testing::TempDir dir("resources");
  static constexpr Entry kBuiltIn[] = {{1, L"one"}};

  StringTable missing({kBuiltIn});
  // An absent catalogue is an ordinary case: not found, but no problem reported. A path that
  // exists but cannot be used counts as found and brings one problem.
  const CatalogueResult none = missing.LoadCatalogue(dir.File("absent.cat"));
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.problems.empty());

  StringTable folder({kBuiltIn});
  const CatalogueResult not_file = folder.LoadCatalogue(dir.str());
  EXPECT_TRUE(not_file.found);
  ASSERT_EQ(not_file.problems.size(), 1u);
  EXPECT_NE(not_file.problems[0].find("not a regular file"), std::string::npos);
  EXPECT_EQ(folder.Text(1), L"one");

  // The line is well formed, so size is the one ground for refusal: 4 + 4194305 + 1 = 4194310
  // bytes against a limit of 4194304.
  WriteFile(dir.File("big.cat"), "1 = " + std::string((4u << 20) + 1, 'x') + "\n");
  StringTable big({kBuiltIn});
  const CatalogueResult too_large = big.LoadCatalogue(dir.File("big.cat"));
  ASSERT_EQ(too_large.problems.size(), 1u);
  EXPECT_NE(too_large.problems[0].find("larger than 4 MiB"), std::string::npos);
  EXPECT_EQ(big.Text(1), L"one");

  WriteFile(dir.File("good.cat"), "1 = eins\n2 = zwei\nx\n");
  StringTable good({kBuiltIn});
  const CatalogueResult ok = good.LoadCatalogue(dir.File("good.cat"));
  EXPECT_EQ(ok.entries, 2u);
  ASSERT_EQ(ok.problems.size(), 1u);
  // Loading from a file puts the path before the message; loading from memory starts at "line".
  EXPECT_EQ(ok.problems[0], dir.File("good.cat") + ": line 3: no identifier");
  EXPECT_EQ(good.Text(1), L"eins");
}

TEST(StringTable, BuiltInTablesHoldEachIdOnceAndTheFirstTableWins) {
  for (auto table : {ShellTexts(), EventTexts(), NameTexts()}) {
    // A new set for every table: an identifier may recur in another table, but not within one.
    std::set<std::uint32_t> ids;
    for (const Entry& e : table) EXPECT_TRUE(ids.insert(e.id).second) << "id " << e.id << " given twice";
  }
  // The name table is completed by the event texts; where both hold an id the
  // names count.
  StringTable names({NameTexts(), EventTexts()});
  EXPECT_EQ(names.Text(138), L"Running");
  EXPECT_EQ(names.Text(2012), L"Object processed");
  EXPECT_EQ(names.Text(133), L"unknown");
}
