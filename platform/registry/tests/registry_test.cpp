/*
 * Exercises the file-backed key and value store from outside, with registry.txt in a temporary
 * folder as the common ground. A Registry works on the file of one folder, while a Document is its
 * parsed content in memory, which tests fetch with Read to look at order and sub-keys. Results are
 * checked through the bytes on disk, through a later read and through the status and message of
 * refused calls. Tests that need a size limit, dropped rights or rival writers fork children,
 * which report back by exit code or by the signal that ended them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/lock_file.h"
#include "platform/registry.h"
#include "platform/testing/foreign_lock.h"
#include "platform/testing/temp_dir.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;
using platform::status::kBadKey;
using platform::status::kDatatypeMismatch;
using platform::status::kFileNotFound;
using platform::status::kRegistryCorrupt;

namespace {

// Paths are absolute and begin with the root key's name. kTrace lies one level below kProduct, so
// a change to one shows its effect on parent or child.
const std::wstring kProduct = std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey;
const std::wstring kTrace = kProduct + L"\\Trace";

// The test framework builds a new fixture object for each test, so no stored value carries over
// from one test to the next.
class RegistryTest : public ::testing::Test {
 protected:
  // Returns the raw bytes, not parsed content. A missing file gives an empty string, so the
  // comparison in the calling test fails rather than the read.
  std::string ReadFile() const {
    std::ifstream in(dir_ / "registry.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Goes round the registry and its lock to plant any content. The stream is a temporary that
  // closes at the end of the statement, so the text is in the file before the next line runs.
  void WriteFile(const std::string& text) const { std::ofstream(dir_ / "registry.txt") << text; }

  platform::testing::TempDir tmp_{"registry"};
  // Initialised from tmp_, so it has to stay declared after it: members are built in the order of
  // their declaration.
  const fs::path dir_ = tmp_.path();
};

TEST_F(RegistryTest, ValuesOfEveryTypeRoundTripThroughAReadableFile) {
  reg::Registry r(dir_);
  // Mixes characters that need an escape with ones written as UTF-8. The lone surrogate fits in
  // one element because wchar_t has 32 bits here. The space after it ends the hexadecimal escape,
  // which would otherwise swallow the "e" of "end".
  const std::wstring awkward = L"a \"quoted\" \\ back\nslash\t\u00e9\u4e2d\U0001F600 \x01 \xD800 end";
  ASSERT_TRUE(r.SetValue(kTrace, L"Configuration", reg::Value::String(L"logging=off")));
  ASSERT_TRUE(r.SetValue(kProduct + L"\\CrashDump", L"Enable", reg::Value::Dword(1)));
  ASSERT_TRUE(r.SetValue(kProduct + L"\\CrashDump", L"Folder", reg::Value::String(L"")));
  ASSERT_TRUE(r.SetValue(kProduct, L"Blob", reg::Value::Binary({0x00, 0x7f, 0xff})));
  ASSERT_TRUE(r.SetValue(kProduct, L"Empty", reg::Value::Binary({})));
  ASSERT_TRUE(r.SetValue(kProduct, L"List", reg::Value::MultiString({L"one", L"", L"t,w\"o"})));
  ASSERT_TRUE(r.SetValue(kProduct, L"", reg::Value::String(awkward)));
  ASSERT_TRUE(r.SetValue(kProduct, L"Max", reg::Value::Dword(0xFFFFFFFFu)));

  EXPECT_EQ(ReadFile(),
            "; Norva registry. One [key] per section, then \"name\"=type:data lines.\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLab\\HALDE\\8.0]\n"
            "\"Blob\"=binary:00,7f,ff\n"
            "\"Empty\"=binary:\n"
            "\"List\"=multi_sz:\"one\",\"\",\"t,w\\\"o\"\n"
            "@=sz:\"a \\\"quoted\\\" \\\\ back\\nslash\\t\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 \\u{1} \\u{d800} end\"\n"
            "\"Max\"=dword:ffffffff\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLab\\HALDE\\8.0\\CrashDump]\n"
            "\"Enable\"=dword:00000001\n"
            "\"Folder\"=sz:\"\"\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLab\\HALDE\\8.0\\Trace]\n"
            "\"Configuration\"=sz:\"logging=off\"\n");

  // A second object on the same folder has to take its values from the file, not from anything the
  // first one holds.
  reg::Registry again(dir_);
  std::wstring s;
  std::uint32_t d = 0;
  std::vector<std::uint8_t> b;
  std::vector<std::wstring> m;
  ASSERT_TRUE(again.GetString(kProduct, L"", s));
  EXPECT_EQ(s, awkward);
  ASSERT_TRUE(again.GetString(kTrace, L"Configuration", s));
  EXPECT_EQ(s, L"logging=off");
  ASSERT_TRUE(again.GetDword(kProduct, L"Max", d));
  EXPECT_EQ(d, 0xFFFFFFFFu);
  ASSERT_TRUE(again.GetBinary(kProduct, L"Blob", b));
  EXPECT_EQ(b, (std::vector<std::uint8_t>{0x00, 0x7f, 0xff}));
  ASSERT_TRUE(again.GetBinary(kProduct, L"Empty", b));
  EXPECT_TRUE(b.empty());
  ASSERT_TRUE(again.GetMultiString(kProduct, L"List", m));
  EXPECT_EQ(m, (std::vector<std::wstring>{L"one", L"", L"t,w\"o"}));

  // Overwriting keeps the value's place and may change its type.
  ASSERT_TRUE(r.SetValue(kProduct, L"BLOB", reg::Value::Dword(7)));
  std::vector<std::wstring> names;
  reg::Document doc;
  ASSERT_TRUE(r.Read(doc));
  ASSERT_TRUE(doc.ValueNames(kProduct, names));
  // The first spelling stays as well: set again as BLOB, the value is still listed as Blob.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Blob", L"Empty", L"List", L"", L"Max"}));
}

TEST_F(RegistryTest, KeysAreCaseInsensitiveAndParentsExist) {
  reg::Registry r(dir_);
  EXPECT_FALSE(r.KeyExists(kProduct));  // no file yet
  std::wstring s;
  // A store whose file does not exist yet answers like one that lacks the value, so callers need
  // no special case for the first start.
  EXPECT_EQ(r.GetString(kTrace, L"Configuration", s).status, kFileNotFound);

  ASSERT_TRUE(r.SetValue(kTrace, L"Configuration", reg::Value::String(L"x")));
  // One backslash at the end of a path is accepted, as is one at the start in the look-up below.
  ASSERT_TRUE(r.CreateKey(kProduct + L"\\Install\\"));
  // This key was never created by itself; it exists because a key below it does.
  EXPECT_TRUE(r.KeyExists(L"hkey_local_machine\\software\\velmorlab"));
  EXPECT_TRUE(r.KeyExists(L"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\VELMORLAB\\HALDE\\8.0\\TRACE\\"));
  // A path matches by whole components, so the beginning of a component's name is not a key.
  EXPECT_FALSE(r.KeyExists(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLa"));
  EXPECT_FALSE(r.KeyExists(L"HKEY_CLASSES_ROOT\\SOFTWARE"));
  ASSERT_TRUE(r.GetString(L"HKEY_LOCAL_MACHINE\\software\\velmorlab\\halde\\8.0\\trace", L"CONFIGURATION", s));
  EXPECT_EQ(s, L"x");
  EXPECT_EQ(r.GetString(kTrace, L"Other", s).status, kFileNotFound);

  reg::Document doc;
  ASSERT_TRUE(r.Read(doc));
  std::vector<std::wstring> subs;
  ASSERT_TRUE(doc.SubKeys(kProduct, subs));
  EXPECT_EQ(subs, (std::vector<std::wstring>{L"Install", L"Trace"}));
  ASSERT_TRUE(doc.SubKeys(L"HKEY_LOCAL_MACHINE", subs));
  EXPECT_EQ(subs, (std::vector<std::wstring>{L"SOFTWARE"}));

  EXPECT_EQ(r.DeleteValue(kTrace, L"nope").status, kFileNotFound);
  ASSERT_TRUE(r.DeleteValue(kTrace, L"configuration"));
  // The value just deleted was the only one of this key, and the key outlives it.
  EXPECT_TRUE(r.KeyExists(kTrace));
  // Takes the whole subtree along, so the two keys created below are gone as well.
  ASSERT_TRUE(r.DeleteKey(kProduct));
  EXPECT_FALSE(r.KeyExists(kTrace));
  EXPECT_FALSE(r.KeyExists(kProduct + L"\\Install"));
  EXPECT_EQ(r.DeleteKey(kProduct).status, kFileNotFound);
}

// Sibling names that sort between a key and its sub-keys ("B c", "B.1" come
// before "B\\X") neither hide the key nor list a child twice.
TEST_F(RegistryTest, KeysWithSiblingsSortingBeforeTheirSubKeys) {
  reg::Registry r(dir_);
  const std::wstring base = kProduct + L"\\A";
  // Space, '-' and '.' have lower codes than the backslash. In plain text order "B c", "B-2" and
  // "B.1" therefore stand between "B" and "B\X", and a search that stops at the first path after
  // "B" would miss its sub-keys. B itself is created only as the parent of X and Z.
  for (const wchar_t* key : {L"\\B c\\D", L"\\B\\X", L"\\B.1", L"\\B-2\\Y", L"\\B\\Z"})
    ASSERT_TRUE(r.CreateKey(base + key)) << key;

  struct Case {
    const wchar_t* key;
    bool exists;
  };
  // The false cases are near misses: "B." is only the beginning of "B.1", and Y exists below B-2
  // but not below B.
  const Case cases[] = {
      {L"\\B", true},  {L"\\b", true},   {L"\\B c", true}, {L"\\B c\\D", true}, {L"\\B.1", true},
      {L"\\B-2", true}, {L"\\B\\X", true}, {L"\\B.", false}, {L"\\Bx", false},     {L"\\B\\Y", false},
  };
  reg::Document doc;
  ASSERT_TRUE(r.Read(doc));
  for (const Case& c : cases) EXPECT_EQ(doc.KeyExists(base + c.key), c.exists) << c.key;

  std::vector<std::wstring> subs;
  ASSERT_TRUE(doc.SubKeys(base, subs));
  // B comes last because the order is that of the full paths, where "B\X" sorts after the three
  // siblings. It is listed once although two keys lie below it.
  EXPECT_EQ(subs, (std::vector<std::wstring>{L"B c", L"B-2", L"B.1", L"B"}));
  ASSERT_TRUE(doc.SubKeys(base + L"\\B", subs));
  EXPECT_EQ(subs, (std::vector<std::wstring>{L"X", L"Z"}));
  std::vector<std::wstring> names;
  // A key without values gives success and an empty list, not an error.
  EXPECT_TRUE(doc.ValueNames(base + L"\\B", names));
  EXPECT_TRUE(names.empty());

  // Deleting the key takes its sub-keys and leaves the siblings.
  ASSERT_TRUE(r.DeleteKey(base + L"\\B"));
  ASSERT_TRUE(r.Read(doc));
  EXPECT_FALSE(doc.KeyExists(base + L"\\B"));
  EXPECT_TRUE(doc.KeyExists(base + L"\\B c"));
  EXPECT_TRUE(doc.KeyExists(base + L"\\B.1"));
}

TEST_F(RegistryTest, WrongTypeIsReportedNotReinterpreted) {
  reg::Registry r(dir_);
  ASSERT_TRUE(r.SetValue(kProduct, L"D", reg::Value::Dword(5)));
  ASSERT_TRUE(r.SetValue(kProduct, L"S", reg::Value::String(L"5")));
  // The outputs start with recognisable contents, so the checks at the end can tell that a refused
  // read leaves them as they were.
  std::wstring s = L"untouched";
  std::uint32_t d = 9;
  std::vector<std::uint8_t> b{1};
  std::vector<std::wstring> m{L"x"};
  reg::Result res = r.GetString(kProduct, L"D", s);
  EXPECT_EQ(res.status, kDatatypeMismatch);
  // The message gives the stored type first and then the type asked for.
  EXPECT_NE(res.message.find("REG_DWORD, not REG_SZ"), std::string::npos) << res.message;
  EXPECT_EQ(r.GetDword(kProduct, L"S", d).status, kDatatypeMismatch);
  EXPECT_EQ(r.GetBinary(kProduct, L"S", b).status, kDatatypeMismatch);
  EXPECT_EQ(r.GetMultiString(kProduct, L"S", m).status, kDatatypeMismatch);
  EXPECT_EQ(s, L"untouched");
  EXPECT_EQ(d, 9u);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(m.size(), 1u);
}

TEST_F(RegistryTest, BadKeyPathsAndValuesAreRefused) {
  reg::Registry r(dir_);
  // In turn: no path, no component, no root key, an empty component, a short form of the root's
  // name, a line break and square brackets. The last two would break up the [key] line in the
  // file. SetValue reports such a path, while KeyExists just answers false.
  for (const wchar_t* key : {L"", L"\\", L"SOFTWARE\\VelmorLab", L"HKEY_LOCAL_MACHINE\\a\\\\b", L"HKLM\\a",
                             L"HKEY_LOCAL_MACHINE\\a\nb", L"HKEY_LOCAL_MACHINE\\[x]"}) {
    EXPECT_EQ(r.SetValue(key, L"v", reg::Value::Dword(1)).status, kBadKey) << key;
    EXPECT_FALSE(r.KeyExists(key));
  }
  // A default-constructed value is refused before anything is written.
  EXPECT_EQ(r.SetValue(kProduct, L"v", reg::Value{}).status, platform::status::kInvalidParameter);
  // 0x110000 is one past the last Unicode code point, 0x10FFFF, so it has no UTF-8 form.
  EXPECT_EQ(r.SetValue(kProduct, L"v", reg::Value::String(std::wstring(1, static_cast<wchar_t>(0x110000)))).status,
            platform::status::kInvalidParameter);
  // None of the refused calls may leave a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(dir_ / "registry.txt"));
}

TEST_F(RegistryTest, MalformedLinesGiveAClearErrorAndAreNeverOverwritten) {
  struct Case {
    std::string text;
    std::string expect;  // part of the message
  };
  const std::string head = "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n";
  const Case cases[] = {
      {"\"v\"=dword:1\n", "line 1: value before the first [key] line"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\n", "line 1: key line without closing ']'"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE] x\n", "line 1: text after the key's ']'"},
      {"[NOWHERE\\x]\n", "line 1: registry key path"},
      {"[HKEY_LOCAL_MACHINE\\\\x]\n", "empty component"},
      {head + "\"v\"dword:1\n", "line 2: expected '=' after the value name"},
      {head + "v=dword:1\n", "line 2: expected '\"'"},
      {head + "\"v=dword:1\n", "line 2: text without closing '\"'"},
      {head + "\"v\"=qword:1\n", "line 2: unknown value type"},
      // Values as .reg files write them: the message shows this file's form.
      {head + "\"RemoteAddress\"=\"127.0.0.1\"\n", "line 2: unknown value type: a text is written sz:\"...\""},
      {head + "\"v\"=hex:01,ff\n", "line 2: unknown value type: a text is written sz:\"...\", a number "
                                   "dword:00000001, bytes binary:01,ff and a list of texts multi_sz:\"a\",\"b\""},
      {head + "\"v\"=REG_DWORD:1\n", "line 2: unknown value type: a text is written sz:"},
      {head + "\"v\"=dword:\n", "line 2: dword without digits"},
      {head + "\"v\"=dword:123456789\n", "more than 8 hexadecimal digits"},
      {head + "\"v\"=dword:12 x\n", "line 2: unexpected text after the value"},
      {head + "\"v\"=binary:1,2\n", "two-digit hexadecimal bytes"},
      {head + "\"v\"=binary:01,\n", "two-digit hexadecimal bytes"},
      {head + "\"v\"=sz:\"a\\qb\"\n", "unknown escape '\\q'"},
      {head + "\"v\"=sz:\"\\u{110000}\"\n", "bad \\u{...} escape"},
      {head + "\"v\"=sz:\"\\u{}\"\n", "bad \\u{...} escape"},
      {head + "\"v\"=sz:\"\\\n", "text without closing"},
      {head + "\"v\"=multi_sz:\"a\",b\n", "expected '\"'"},
      {head + "\"v\"=sz:\"\xff\"\n", "line 2: not UTF-8 text"},
      {head + "\"v\"=dword:1\n\"V\"=dword:2\n", "line 3: value \"V\" given twice"},
      {head + "; comment\n\n# other\n  \"a\"=dword:1\r\n@=sz:\"x\"\n \"b\" = binary: 01 , 02\n" +
           "[hkey_local_machine\\software]\n\"c\"=multi_sz:\n",
       ""},
  };
  // One object serves all the cases, so a file rewritten between two reads has to be noticed and
  // parsed again.
  reg::Registry r(dir_);
  for (const Case& c : cases) {
    WriteFile(c.text);
    reg::Document doc;
    reg::Result res = r.Read(doc);
    // An empty expectation marks the text that has to parse. It has comments, blank lines,
    // indents, a CR before the line end and spaces around '=' and ','. Its key appears twice in
    // different case, and both sections add to one key, which gives the four names a, unnamed, b
    // and c.
    if (c.expect.empty()) {
      ASSERT_TRUE(res) << res.message;
      std::vector<std::wstring> names;
      ASSERT_TRUE(doc.ValueNames(L"HKEY_LOCAL_MACHINE\\SOFTWARE", names));
      EXPECT_EQ(names, (std::vector<std::wstring>{L"a", L"", L"b", L"c"}));
      std::vector<std::uint8_t> b;
      ASSERT_TRUE(doc.GetBinary(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"b", b));
      EXPECT_EQ(b, (std::vector<std::uint8_t>{1, 2}));
      continue;
    }
    EXPECT_EQ(res.status, kRegistryCorrupt) << c.text;
    EXPECT_NE(res.message.find(c.expect), std::string::npos) << c.text << " -> " << res.message;
    // The message names the file once, by its path.
    const auto named = res.message.find("registry.txt");
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the path and a colon.
    EXPECT_EQ(res.message.rfind((dir_ / "registry.txt").string() + ": ", 0), 0u) << res.message;
    EXPECT_EQ(res.message.find("registry.txt", named + 1), std::string::npos) << res.message;
    // Every access reports it, and a change does not replace the damaged file.
    std::uint32_t d = 0;
    EXPECT_EQ(r.GetDword(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"v", d).status, kRegistryCorrupt);
    // Changing a value means reading the store first, so the parse error stops the change before
    // the file is touched.
    EXPECT_EQ(r.SetValue(kProduct, L"x", reg::Value::Dword(1)).status, kRegistryCorrupt);
    EXPECT_EQ(ReadFile(), c.text);
  }
}

TEST_F(RegistryTest, ByteOrderMarkAndManyValuesOfOneKey) {
  // The three bytes in front are the UTF-8 byte order mark. It has to be skipped, or the first
  // line would not start with '['.
  std::string text = "\xEF\xBB\xBF[HKEY_LOCAL_MACHINE\\SOFTWARE]\n";
  for (int i = 0; i < 10000; ++i) text += "\"v" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
  WriteFile(text);
  reg::Registry r(dir_);
  std::uint32_t v = 0;
  ASSERT_TRUE(r.GetDword(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"V9999", v));
  // Value i holds i % 10, so v9999 holds 9.
  EXPECT_EQ(v, 9u);
  std::vector<std::wstring> names;
  reg::Document doc;
  ASSERT_TRUE(r.Read(doc));
  ASSERT_TRUE(doc.ValueNames(L"HKEY_LOCAL_MACHINE\\SOFTWARE", names));
  ASSERT_EQ(names.size(), 10000u);
  EXPECT_EQ(names.front(), L"v0");
  EXPECT_EQ(names.back(), L"v9999");
  // Deleting keeps the order and the look-up of the values after it.
  ASSERT_TRUE(doc.DeleteValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"v5"));
  ASSERT_TRUE(doc.GetDword(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"v6", v));
  EXPECT_EQ(v, 6u);
  ASSERT_TRUE(doc.SetValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"V7", reg::Value::Dword(70)));
  ASSERT_TRUE(doc.ValueNames(L"HKEY_LOCAL_MACHINE\\SOFTWARE", names));
  // With v5 gone, each later value moves up one place: index 5 holds v6 and index 6 holds v7.
  // Setting V7 found the existing value by its new place, and neither moved nor renamed it.
  EXPECT_EQ(names[5], L"v6");
  EXPECT_EQ(names[6], L"v7");
  ASSERT_TRUE(doc.GetDword(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"v7", v));
  EXPECT_EQ(v, 70u);
  // A name given twice is still found, however far apart.
  WriteFile(text + "\"V0\"=dword:1\n");
  reg::Result res = r.Read(doc);
  EXPECT_EQ(res.status, kRegistryCorrupt);
  EXPECT_NE(res.message.find("line 10002: value \"V0\" given twice"), std::string::npos) << res.message;
}

TEST_F(RegistryTest, AChangedFileIsReadAgainWhateverItsTimes) {
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"v\"=dword:";
  const std::string path = (dir_ / "registry.txt").string();
  // Times a few seconds back, so the parsed file is kept.
  auto setBack = [&](int seconds) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  WriteFile(key + "1\n");
  setBack(10);
  reg::Registry r(dir_);
  std::uint32_t v = 0;
  ASSERT_TRUE(r.GetDword(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"v", v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(r.GetDword(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"v", v));
  // Rewritten in place with the same size, its modification time put back:
  // the change time still tells.
  struct stat before {};
  ::stat(path.c_str(), &before);
  // Truncates and rewrites the same file, so neither its inode nor its size tells the two contents
  // apart.
  WriteFile(key + "2\n");
  // utimensat can put back these two times but not the change time, which the kernel sets to the
  // current time on this very call.
  timespec same[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
  ASSERT_TRUE(r.GetDword(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"v", v));
  EXPECT_EQ(v, 2u);
  // Changes through the registry itself are seen at once.
  ASSERT_TRUE(r.SetValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"v", reg::Value::Dword(3)));
  // A fresh object has nothing kept from earlier reads, so this shows that the new value reached
  // the file.
  ASSERT_TRUE(reg::Registry(dir_).GetDword(L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"v", v));
  EXPECT_EQ(v, 3u);
}

// Two processes change the store at once, many times; every change survives.
TEST_F(RegistryTest, TwoProcessesWritingConcurrentlyLoseNothing) {
  constexpr int kWrites = 100;
  // Runs in a forked process and returns its number of failures as the exit code. With two changes
  // in each of 100 rounds that is at most 200, which fits the eight bits of an exit code and
  // cannot wrap round to 0.
  auto child = [this](wchar_t who) -> int {
    reg::Registry r(dir_);
    int failures = 0;
    for (int i = 0; i < kWrites; ++i) {
      // The letter keeps the names of the two writers apart, a0 to a99 and b0 to b99, so a lost
      // write shows up as a missing name.
      const std::wstring name = std::wstring(1, who) + std::to_wstring(i);
      if (!r.SetValue(kProduct + L"\\Race", name, reg::Value::Dword(static_cast<std::uint32_t>(i)))) ++failures;
      // A read-modify-write of one shared value under the lock.
      reg::Result res = r.Edit([](reg::Document& d) {
        std::uint32_t n = 0;
        reg::Result got = d.GetDword(kProduct, L"Counter", n);
        // Only a missing counter counts as 0. Any other error is passed back through Edit; going
        // on from 0 would wipe out the count so far.
        if (!got && got.status != kFileNotFound) return got;
        return d.SetValue(kProduct, L"Counter", reg::Value::Dword(n + 1));
      });
      if (!res) ++failures;
    }
    return failures;
  };
  pid_t pids[2];
  for (int k = 0; k < 2; ++k) {
    pids[k] = fork();
    ASSERT_GE(pids[k], 0);
    // _exit ends the child at once, without running the fixture's destructors or the tests that
    // follow.
    if (pids[k] == 0) _exit(child(k == 0 ? L'a' : L'b'));
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  reg::Registry r(dir_);
  reg::Document doc;
  ASSERT_TRUE(r.Read(doc));
  std::vector<std::wstring> names;
  ASSERT_TRUE(doc.ValueNames(kProduct + L"\\Race", names));
  EXPECT_EQ(names.size(), 2u * kWrites);
  for (wchar_t who : {L'a', L'b'})
    for (int i = 0; i < kWrites; ++i) {
      std::uint32_t v = 0;
      ASSERT_TRUE(doc.GetDword(kProduct + L"\\Race", std::wstring(1, who) + std::to_wstring(i), v)) << i;
      EXPECT_EQ(v, static_cast<std::uint32_t>(i));
    }
  std::uint32_t counter = 0;
  ASSERT_TRUE(doc.GetDword(kProduct, L"Counter", counter));
  // Each process adds 1 a hundred times. Had both read the same count and each written it plus
  // one, the sum would fall short of 200.
  EXPECT_EQ(counter, 2u * kWrites);
  EXPECT_FALSE(fs::exists(dir_ / "registry.txt.tmp"));
}

// A write that fails, or a process that dies while writing, leaves the old
// store; the failure is reported, not returned as success.
TEST_F(RegistryTest, FailedOrInterruptedWriteKeepsTheOldStore) {
  reg::Registry r(dir_);
  ASSERT_TRUE(r.SetValue(kTrace, L"Configuration", reg::Value::String(L"old")));
  const std::string before = ReadFile();
  // Far above the 4096-byte limit set below, even at one byte for each character.
  const std::wstring big(100000, L'x');

  for (bool die : {false, true}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Files may not grow past 4 KB: the write of the temporary file fails
      // (EFBIG), or the process is killed by SIGXFSZ when it is not ignored.
      if (!die) signal(SIGXFSZ, SIG_IGN);
      // Set after the fork, so the limit binds the child alone and the parent can go on writing.
      struct rlimit lim = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &lim);
      reg::Registry child(dir_);
      reg::Result res = child.SetValue(kTrace, L"Configuration", reg::Value::String(big));
      // 0 means refused with the expected message, 1 that the write wrongly succeeded, 2 that it
      // failed with another message.
      _exit(res ? 1 : (res.message.find("cannot write") != std::string::npos ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (die) {
      // With the signal not ignored the child dies inside SetValue and never reaches its _exit.
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      // Checked only here: a writer that sees its write fail removes its temporary file, while a
      // killed one has no chance to.
      EXPECT_FALSE(fs::exists(dir_ / "registry.txt.tmp"));
    }
    EXPECT_EQ(ReadFile(), before);
    std::wstring s;
    ASSERT_TRUE(r.GetString(kTrace, L"Configuration", s));
    EXPECT_EQ(s, L"old");
  }
  // The next writer replaces the temporary file a dead writer left.
  ASSERT_TRUE(r.SetValue(kTrace, L"Configuration", reg::Value::String(L"new")));
  std::wstring s;
  ASSERT_TRUE(r.GetString(kTrace, L"Configuration", s));
  EXPECT_EQ(s, L"new");
}

TEST_F(RegistryTest, UnwritableFolderIsReported) {
  reg::Registry r(dir_);
  ASSERT_TRUE(r.SetValue(kTrace, L"Configuration", reg::Value::String(L"old")));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A read-only folder; root gives up the rights that override file modes.
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &hdr, caps) != 0) _exit(10);
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    if (syscall(SYS_capset, &hdr, caps) != 0) _exit(10);
    // Works without CAP_FOWNER because the process owns the folder. It comes before the Registry
    // is made, so that all of its calls meet the read-only folder. Codes 10 to 14 tell the parent
    // which step failed.
    if (chmod(dir_.c_str(), 0555) != 0) _exit(10);
    reg::Registry child(dir_);
    if (child.CanWrite()) _exit(11);
    if (!child.CanRead()) _exit(12);
    reg::Result res = child.SetValue(kTrace, L"Configuration", reg::Value::String(L"new"));
    if (res || res.status != platform::status::kAccessDenied) _exit(13);
    std::wstring s;
    if (!child.GetString(kTrace, L"Configuration", s) || s != L"old") _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::wstring s;
  ASSERT_TRUE(r.GetString(kTrace, L"Configuration", s));
  EXPECT_EQ(s, L"old");
}

// A change waits for no other account: one that holds the lock of the lock
// file an older version left open to every reader keeps no change waiting
// (the unit's registration step once waited for it for ever), and the lock
// file is then one no other account may open. A holder of the registry's own
// user is waited for, but not past a stop asked for (SIGTERM blocked, as the
// product's programs start), and the failure names it.
TEST_F(RegistryTest, AChangeWaitsForNoOtherAccountAndNotPastAStop) {
  if (const std::string why = platform::testing::ForeignLock::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  using platform::testing::ForeignLock;
  // The other account must be able to pass through the folder, and with mode 0644 also open the
  // lock file for reading, or it could not take its shared lock.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string lock = (dir_ / "registry.lock").string();
  std::ofstream(lock).close();
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  ForeignLock reader(lock, ForeignLock::kShared);
  ASSERT_TRUE(reader.Held());
  reg::Registry r(dir_);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.SetValue(kTrace, L"Configuration", reg::Value::String(L"changed")));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  // After the change the path leads to a file that only its owner may open, so the other account
  // cannot take a lock by that path again.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_FALSE(ForeignLock(lock, ForeignLock::kShared).Held()) << "another account opened the lock file";

  platform::UniqueFd held;
  // Stays held to the end of the test, so the next change meets a holder of the same user, in fact
  // of this very process.
  ASSERT_EQ(platform::io::TakeLockFile(lock, true, std::chrono::milliseconds(0), held),
            platform::io::LockResult::kTaken);
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  // The signal is blocked, so it does not end the test but stays pending, and the waiting SetValue
  // can find the stop request.
  ASSERT_EQ(raise(SIGTERM), 0);
  const auto stopped = std::chrono::steady_clock::now();
  const reg::Result refused = r.SetValue(kTrace, L"Configuration", reg::Value::String(L"again"));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  EXPECT_EQ(refused.status, platform::status::kLockViolation);
  // The holder is this process, so its own pid has to appear in the message.
  EXPECT_NE(refused.message.find("pid " + std::to_string(getpid())), std::string::npos) << refused.message;
  const timespec none{0, 0};
  // Shows that SetValue left the signal pending, and takes it off the queue without waiting. This
  // has to come before the old mask is restored, or SIGTERM would be delivered and end the test
  // run.
  EXPECT_EQ(sigtimedwait(&term, nullptr, &none), SIGTERM);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::wstring value;
  // The lock is still held here, so reading does not wait for it. The value is that of the first
  // change, as the refused one wrote nothing.
  ASSERT_TRUE(r.GetString(kTrace, L"Configuration", value));
  EXPECT_EQ(value, L"changed");
}

TEST_F(RegistryTest, FolderComesFromTheEnvironment) {
  const char* old = getenv("NORVA_CONFIG_DIR");
  // Copied because setenv and unsetenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("NORVA_CONFIG_DIR", (dir_ / "conf").c_str(), 1);
  reg::Registry r;
  EXPECT_EQ(r.folder(), dir_ / "conf");
  // Nothing has made the conf folder so far; the first write has to create it.
  ASSERT_TRUE(r.SetValue(kTrace, L"Configuration", reg::Value::String(L"env")));
  EXPECT_TRUE(fs::exists(dir_ / "conf" / "registry.txt"));
  unsetenv("NORVA_CONFIG_DIR");
  EXPECT_EQ(reg::DefaultFolder(), fs::path("/etc/norva"));
  // A variable that was not set before needs no step, since it has just been removed.
  if (old) setenv("NORVA_CONFIG_DIR", saved.c_str(), 1);
}

}  // namespace
