/*
 * Checks the updater's reading of indexes, its signature check and its filter lists on texts held
 * in memory, with no source or folder involved. Well-formed indexes come from the same IndexText
 * that builds the test mirrors, while broken ones are written by hand, so that each differs from a
 * valid index in a known way. Keys are made anew for each signature case. The tests share only
 * constants and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/updater/configuration.h"
#include "platform/updater/index.h"
#include "update_testing.h"

namespace {

using platform::testing::IndexText;
using platform::testing::MirrorFile;
using platform::testing::UpdateKey;

// Has the length and alphabet of a lower-case hex SHA-256, so a case that uses it is refused for
// its own fault and not for its digest. The parser sees no file contents, so it need not match
// any.
const std::string kDigest(64, 'a');

std::string OneFile(const std::string& attributes) {
  return "<UpdateIndex version=\"1\"><File " + attributes + "/></UpdateIndex>";
}

TEST(UpdateIndex, ReadsEveryFileWithItsPlaceSizeAndDigest) {
  // The second file has an empty source path, so its address must come out as "p1.bin" without a
  // leading slash.
  const std::string text = IndexText({{"KDB", "daily.ndb", "bases", "%BaseFolder%", "abc", 0, ""},
                                      {"NORVA8HALDE", "p1.bin", "", "%PatchesFolder%/sub", "xy", 1,
                                       "fix=\"CF{42}\" os=\"Linux-x86_64;Linux-i386\""}});
  const VRUPD::UpdateIndex index = VRUPD::ParseIndex(text, 1000);
  ASSERT_EQ(index.files.size(), 2u);
  const VRUPD::FileEntry& a = index.files[0].entry;
  EXPECT_EQ(a.component, L"KDB");
  EXPECT_EQ(a.url, L"bases/daily.ndb");
  EXPECT_EQ(a.localPath, L"%BaseFolder%");
  EXPECT_EQ(a.size, 3u);
  EXPECT_EQ(a.sha256, platform::testing::Sha256Hex("abc"));
  const VRUPD::IndexFile& b = index.files[1];
  EXPECT_EQ(b.entry.kind, 1);
  EXPECT_EQ(b.entry.url, L"p1.bin");
  EXPECT_EQ(b.entry.fixName, L"CF{42}");
  EXPECT_EQ(b.os, (std::vector<std::wstring>{L"Linux-x86_64", L"Linux-i386"}));
}

// The index's date is its UTC minute or second; an index without one tells 0.
TEST(UpdateIndex, ADateIsReadAsItsUtcMinuteOrSecond) {
  // The date is 12 digits, or 14 with seconds: 20261215093007 gives 1797327007, seven more than
  // the same minute without them. The 2024 case falls on a leap day.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 0},
      {"202612150930", 1797327000},
      {"20261215093007", 1797327007},
      {"202402291200", 1709208000},
      {"200001010000", 946684800}};
  for (const auto& [date, seconds] : cases) {
    EXPECT_EQ(VRUPD::ParseIndex(IndexText({{"KDB", "x", "", "%B%", "a", 0, ""}}, date), 1000).date, seconds) << date;
  }
}

// Every one of these is refused: nothing of such an index is used.
TEST(UpdateIndex, RefusesDamagedAndHostileIndexes) {
  // Lacks a name, so a case can add its own. Cases that need another folder, size or digest spell
  // out all attributes instead, because a repeated attribute would already make the XML malformed
  // and hide the check meant.
  const std::string ok = "component=\"KDB\" local=\"%BaseFolder%\" size=\"1\" sha256=\"" + kDigest + "\"";
  // Several values are chosen to get past a simpler check. The size of 23 digits does not fit in
  // 64 bits, so a wrapped value could slip below the limit. The signed date has 12 characters, the
  // length of a valid one, and 30 February has valid digits throughout.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not XML", "<UpdateIndex version=\"1\"><File"},
      {"empty", ""},
      {"another root", "<Index version=\"1\"/>"},
      {"another version", "<UpdateIndex version=\"2\"/>"},
      {"a name with a slash", OneFile(ok + " name=\"a/b\"")},
      {"a name that is ..", OneFile(ok + " name=\"..\"")},
      {"a name with a control character", OneFile(ok + " name=\"a&#1;b\"")},
      {"no name", OneFile(ok)},
      {"a source path with ..", OneFile(ok + " name=\"x\" path=\"bases/../..\"")},
      {"an absolute source path", OneFile(ok + " name=\"x\" path=\"/etc\"")},
      {"a local folder without a variable",
       OneFile("component=\"KDB\" name=\"x\" local=\"/etc\" size=\"1\" sha256=\"" + kDigest + "\"")},
      {"a local folder climbing out",
       OneFile("component=\"KDB\" name=\"x\" local=\"%BaseFolder%/../..\" size=\"1\" sha256=\"" + kDigest + "\"")},
      {"a local folder with a second variable",
       OneFile("component=\"KDB\" name=\"x\" local=\"%BaseFolder%%Other%\" size=\"1\" sha256=\"" + kDigest + "\"")},
      {"a size above the limit",
       OneFile("component=\"KDB\" name=\"x\" local=\"%B%\" size=\"1001\" sha256=\"" + kDigest + "\"")},
      {"a size beyond 64 bits",
       OneFile("component=\"KDB\" name=\"x\" local=\"%B%\" size=\"99999999999999999999999\" sha256=\"" + kDigest + "\"")},
      {"a negative size", OneFile("component=\"KDB\" name=\"x\" local=\"%B%\" size=\"-1\" sha256=\"" + kDigest + "\"")},
      {"no digest", OneFile("component=\"KDB\" name=\"x\" local=\"%B%\" size=\"1\"")},
      {"a short digest", OneFile("component=\"KDB\" name=\"x\" local=\"%B%\" size=\"1\" sha256=\"abc\"")},
      {"an upper-case digest",
       OneFile("component=\"KDB\" name=\"x\" local=\"%B%\" size=\"1\" sha256=\"" + std::string(64, 'A') + "\"")},
      {"an unknown kind", OneFile(ok + " name=\"x\" kind=\"9\"")},
      {"two files for one place", "<UpdateIndex version=\"1\"><File " + ok + " name=\"x\"/><File " + ok +
                                      " name=\"x\"/></UpdateIndex>"},
      {"not UTF-8", OneFile(ok + " name=\"\xff\xfe\"")},
      {"a date without its minutes", "<UpdateIndex version=\"1\" date=\"2026121509\"/>"},
      {"a date with one digit of seconds", "<UpdateIndex version=\"1\" date=\"2026121509301\"/>"},
      {"a date with a 60th second", "<UpdateIndex version=\"1\" date=\"20261215093060\"/>"},
      {"a date that is no calendar date", "<UpdateIndex version=\"1\" date=\"202602300000\"/>"},
      {"a date with a sign", "<UpdateIndex version=\"1\" date=\"+20261215093\"/>"},
      {"an empty date", "<UpdateIndex version=\"1\" date=\"\"/>"},
      {"a date before 1970", "<UpdateIndex version=\"1\" date=\"196912312359\"/>"},
  };
  for (const auto& [what, text] : cases) {
    // The limit of 1000 makes 1001 the smallest size refused for being too large.
    EXPECT_THROW(VRUPD::ParseIndex(text, 1000), VRUPD::IndexError) << what;
  }
}

TEST(UpdateIndex, EntitiesOfADocumentTypeAreNotExpanded) {
  const std::string text = "<!DOCTYPE x [<!ENTITY e SYSTEM \"/etc/passwd\">]><UpdateIndex version=\"1\"><File "
                           "component=\"KDB\" name=\"&e;\" local=\"%B%\" size=\"1\" sha256=\"" + kDigest +
                           "\"/></UpdateIndex>";
  // Both outcomes pass: the index may be refused, or read with the entity left unexpanded. What
  // must not happen is that text of the named file, whose usual first entry is root, ends up in a
  // file name.
  try {
    const auto index = VRUPD::ParseIndex(text, 1000);
    ASSERT_EQ(index.files.size(), 1u);
    EXPECT_EQ(index.files[0].entry.fileName.find(L"root"), std::wstring::npos);
  } catch (const VRUPD::IndexError&) {
  }
}

TEST(UpdateSignature, VerifiesEd25519AndRsaPssAndRefusesTheRest) {
  for (const bool rsa : {false, true}) {
    // Both keys are of the same type, so the refusal under the other key is about the key itself
    // and not its algorithm.
    const UpdateKey key(rsa), other(rsa);
    const std::string data = "<UpdateIndex version=\"1\"/>";
    const std::string sig = key.Sign(data);
    EXPECT_TRUE(VRUPD::VerifySignature(key.PublicPem(), data, sig)) << rsa;
    EXPECT_FALSE(VRUPD::VerifySignature(key.PublicPem(), data + " ", sig)) << rsa;
    EXPECT_FALSE(VRUPD::VerifySignature(other.PublicPem(), data, sig)) << rsa;
    EXPECT_FALSE(VRUPD::VerifySignature(key.PublicPem(), data, sig.substr(1))) << rsa;
    EXPECT_FALSE(VRUPD::VerifySignature(key.PublicPem(), data, "")) << rsa;
  }
  // An unusable key throws instead of returning false, which lets a caller tell a bad setup from a
  // bad signature.
  EXPECT_THROW(VRUPD::VerifySignature("not a key", "x", "y"), std::runtime_error);
}

TEST(UpdaterFilters, ParseListsAndRefuseBadItems) {
  struct Case {
    bool (*parse)(const std::wstring&, std::vector<VRUPD::NoCaseString>&);
    std::wstring text;
    std::vector<std::wstring> expected;  // empty: refused
  };
  // Blanks around items and empty items are dropped, so " KDB ; RETR ;" gives two items, but a
  // list with no item left, such as ";;", is refused. One bad item refuses the whole list, as
  // "KDB;a/b" shows.
  const std::vector<Case> cases = {
      {VRUPD::ComponentFilterParser::Parse, L"RT;Updater;KDB;EMU", {L"RT", L"Updater", L"KDB", L"EMU"}},
      {VRUPD::ComponentFilterParser::Parse, L"RT;KDB;NORVA8HALDE;", {L"RT", L"KDB", L"NORVA8HALDE"}},
      {VRUPD::ComponentFilterParser::Parse, L" KDB ; RETR ;", {L"KDB", L"RETR"}},
      {VRUPD::ComponentFilterParser::Parse, L"", {}},
      {VRUPD::ComponentFilterParser::Parse, L";;", {}},
      {VRUPD::ComponentFilterParser::Parse, L"KDB;a/b", {}},
      {VRUPD::InstrSetFilterParser::Parse, L"kernel:i386;user:i386", {L"kernel:i386", L"user:i386"}},
      {VRUPD::InstrSetFilterParser::Parse, L"kernel", {}},
      {VRUPD::InstrSetFilterParser::Parse, L":i386", {}},
      {VRUPD::ApplicationFilterOldParser::Parse, L"8.0.0.512", {L"8.0.0.512"}},
      {VRUPD::ApplicationFilterOldParser::Parse, L"8..0", {}},
      {VRUPD::ApplicationFilterOldParser::Parse, L"8.0.", {}},
      {VRUPD::ApplicationFilterOldParser::Parse, L"build", {}},
      {VRUPD::OSFilterParser::Parse, L"Linux-x86_64;Debian-12", {L"Linux-x86_64", L"Debian-12"}},
      {VRUPD::OSFilterParser::Parse, L"Linux x86", {}},
  };
  for (const Case& c : cases) {
    // The earlier content shows both rules for the output: a refused list leaves it as it was, and
    // an accepted one replaces it rather than adding to it.
    std::vector<VRUPD::NoCaseString> out{L"before"};
    const bool ok = c.parse(c.text, out);
    EXPECT_EQ(ok, !c.expected.empty()) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(out, c.expected.empty() ? std::vector<std::wstring>{L"before"} : c.expected);
  }
}

}  // namespace
