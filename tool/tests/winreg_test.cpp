/*
 * Tests the registry-style key functions against a store kept in a text file inside a temporary
 * folder. The fixture points NORVA_CONFIG_DIR at that folder before each test and restores it
 * afterwards, so the tests share no stored keys. They write through one key object and read
 * through others, damage or lock the file behind open keys, and check that failures arrive as
 * winapi::last_error with a status and a line. Those line numbers are part of what is tested: 469
 * for opening, 596 for creating, 329 for reading and 640 for writing.
 */
#include "tool/system/winreg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace {

const std::wstring kTrace = L"SOFTWARE\\VelmorLab\\HALDE\\8.0\\Trace";
const std::wstring kDump = L"SOFTWARE\\VelmorLab\\HALDE\\8.0\\CrashDump";

// Every test gets its own configuration folder through NORVA_CONFIG_DIR.
class WinregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("NORVA_CONFIG_DIR");
    had_ = old != nullptr;
    if (old) saved_ = old;
    setenv("NORVA_CONFIG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      setenv("NORVA_CONFIG_DIR", saved_.c_str(), 1);
    } else {
      unsetenv("NORVA_CONFIG_DIR");
    }
  }

  // Runs f, which must throw last_error, and compares the status and the source position it
  // carries. The file name is the same for all callers, so only the line tells which operation
  // failed.
  template <class F>
  static void ExpectLastError(F f, std::int32_t code, std::int32_t line) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const winapi::last_error& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.line(), line);
      EXPECT_STREQ(e.file(), "tool/system/winreg");
    }
  }

  platform::testing::TempDir tmp_{"winreg"};
  // Initialised from tmp_, so it has to be declared after it.
  const fs::path dir_ = tmp_.path();
  bool had_ = false;
  std::string saved_;
};

TEST_F(WinregTest, WritersAndReadersOfTheTraceAndCrashDumpKeys) {
  EXPECT_FALSE(winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, kTrace));
  {
    winreg::key k = winreg::create_key(winreg::HKEY_LOCAL_MACHINE, kTrace, winreg::KEY_WRITE | winreg::KEY_WOW64_64KEY);
    ASSERT_TRUE(k);
    k.set_string(L"Configuration", L"log4cplus.rootLogger=OFF");
    winreg::key d = winreg::create_key(winreg::HKEY_LOCAL_MACHINE, kDump, winreg::KEY_WRITE);
    d.set_dword(L"Enable", 1);
    d.set_string(L"Folder", L"");
    d.set_binary(L"Blob", {1, 2});
    d.set_multi_string(L"List", {L"a", L"b"});
  }
  EXPECT_TRUE(winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, kTrace));
  // Two rules in one check: names match without regard to case, and creating the deep Trace key
  // also created the keys above it.
  EXPECT_TRUE(winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, L"software\\velmorlab"));

  winreg::key k = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, kTrace, winreg::KEY_READ);
  bool found = false;
  EXPECT_EQ(k.query_string(L"Configuration", found), L"log4cplus.rootLogger=OFF");
  EXPECT_TRUE(found);
  // found is still true from the read before, so this also shows that a miss clears it.
  EXPECT_EQ(k.query_string(L"Missing", found), L"");
  EXPECT_FALSE(found);
  EXPECT_EQ(k.query_string(L"Configuration"), L"log4cplus.rootLogger=OFF");

  winreg::key base = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, L"SOFTWARE\\VelmorLab\\HALDE\\8.0", winreg::KEY_READ);
  // A path can start from an open key as well as from a root.
  winreg::key d = winreg::open_key(base.get(), L"CrashDump", winreg::KEY_READ);
  EXPECT_EQ(d.query_dword(L"Enable", found), 1u);
  EXPECT_TRUE(found);
  EXPECT_EQ(d.query_string(L"Folder", found), L"");
  EXPECT_TRUE(found);
  EXPECT_EQ(d.query_binary(L"Blob", found), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(d.query_multi_string(L"List", found), (std::vector<std::wstring>{L"a", L"b"}));
  // Trace was created first, yet CrashDump leads the list of subkeys; value names, in contrast,
  // come back in the order in which they were written.
  EXPECT_EQ(base.subkeys(), (std::vector<std::wstring>{L"CrashDump", L"Trace"}));
  EXPECT_EQ(d.value_names(), (std::vector<std::wstring>{L"Enable", L"Folder", L"Blob", L"List"}));

  // The store is the platform registry's file.
  platform::registry::Registry store(dir_);
  std::uint32_t enable = 0;
  ASSERT_TRUE(store.GetDword(L"HKEY_LOCAL_MACHINE\\" + kDump, L"Enable", enable));
  EXPECT_EQ(enable, 1u);

  winreg::key w = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, kDump, winreg::KEY_ALL_ACCESS);
  w.delete_value(L"Blob");
  w.delete_value(L"Blob");  // already gone: fine
  // d was opened before the value was deleted through w and still notices, so reads must not come
  // from a copy made on opening.
  EXPECT_EQ(d.query_binary(L"Blob", found).size(), 0u);
  EXPECT_FALSE(found);
  // Removes the whole tree below the key, Trace and CrashDump included. Repeating it on a key that
  // is gone raises no error.
  winreg::delete_key(winreg::HKEY_LOCAL_MACHINE, L"SOFTWARE\\VelmorLab");
  EXPECT_FALSE(winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, kTrace));
  winreg::delete_key(winreg::HKEY_LOCAL_MACHINE, L"SOFTWARE\\VelmorLab");
}

TEST_F(WinregTest, StringValueReadsUpToItsFirstNull) {
  struct Case {
    // The table builds these with an explicit length, as a plain literal would end at its first
    // null and the text behind it would never be stored.
    std::wstring stored;
    std::wstring read;
  };
  const Case cases[] = {
      {std::wstring(L"ab\0cd", 5), L"ab"},
      {std::wstring(L"\0tail", 5), L""},
      {std::wstring(L"end\0", 4), L"end"},
      {L"no null at all", L"no null at all"},
  };
  // The same key object writes and reads, so it needs both rights.
  winreg::key w = winreg::create_key(winreg::HKEY_LOCAL_MACHINE, kTrace, winreg::KEY_ALL_ACCESS);
  for (const Case& c : cases) {
    w.set_string(L"Configuration", c.stored);
    bool found = false;
    EXPECT_EQ(w.query_string(L"Configuration", found), c.read);
    EXPECT_TRUE(found);
    // The overload without the flag must cut at the same place.
    EXPECT_EQ(w.query_string(L"Configuration"), c.read);
  }
}

TEST_F(WinregTest, FailuresCarryTheirStatusAndLine) {
  // A missing key gives 2, a null root 6 and a path with an empty part between two backslashes
  // 1010. Creating refuses the same bad path with the same status but its own line.
  ExpectLastError([] { winreg::open_key(winreg::HKEY_LOCAL_MACHINE, kTrace, winreg::KEY_READ); }, 2, 469);
  ExpectLastError([] { winreg::open_key(nullptr, kTrace, winreg::KEY_READ); }, 6, 469);
  ExpectLastError([] { winreg::open_key(winreg::HKEY_LOCAL_MACHINE, L"a\\\\b", winreg::KEY_READ); }, 1010, 469);
  ExpectLastError([] { winreg::create_key(winreg::HKEY_LOCAL_MACHINE, L"a\\\\b", winreg::KEY_WRITE); }, 1010, 596);

  winreg::create_key(winreg::HKEY_LOCAL_MACHINE, kDump, winreg::KEY_WRITE).set_dword(L"Enable", 0);
  winreg::key ro = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, kDump, winreg::KEY_READ);
  // A value of another type is reported, not reinterpreted.
  ExpectLastError([&] { ro.query_string(L"Enable"); }, 1629, 329);
  // Writing through a key opened for reading only is refused.
  ExpectLastError([&] { ro.set_dword(L"Enable", 1); }, 5, 640);
  // A key opened without query rights reads nothing.
  winreg::key wo = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, kDump, winreg::KEY_SET_VALUE);
  // Starts as true so that the false below must come from the call. Missing query rights show as a
  // value not found, not as an exception.
  bool found = true;
  EXPECT_EQ(wo.query_dword(L"Enable", found), 0u);
  EXPECT_FALSE(found);

  // A damaged store: opening and reading report it, writing does not destroy it.
  const std::string damaged = "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"x\"=dword:zz\n";
  // The temporary stream closes at the end of the statement, so the damaged text, whose dword is
  // no number, is in the file before the next read.
  std::ofstream(dir_ / "registry.txt") << damaged;
  // ro was opened while the store was still intact, so the read has to go back to the file to
  // notice the damage.
  ExpectLastError([&] { ro.query_dword(L"Enable", found); }, 1015, 329);
  ExpectLastError([] { winreg::open_key(winreg::HKEY_LOCAL_MACHINE, kDump, winreg::KEY_READ); }, 1015, 469);
  // The existence check answers false where opening throws.
  EXPECT_FALSE(winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, kDump));
  ExpectLastError([&] { wo.set_dword(L"Enable", 1); }, 1015, 640);
  std::ifstream in(dir_ / "registry.txt");
  // The refused write must leave the file as it was, byte for byte.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

TEST_F(WinregTest, NoReadAccessMeansTheKeyDoesNotExist) {
  winreg::create_key(winreg::HKEY_LOCAL_MACHINE, kTrace, winreg::KEY_WRITE).set_string(L"Configuration", L"x");
  fs::permissions(dir_ / "registry.txt", fs::perms::none);
  // The rights are given up in a child process, so the test process keeps its own for the
  // remaining tests and the clean-up.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root gives up the rights that override file modes.
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    // This capability version spreads its bits over two 32-bit sets, so the kernel needs an array
    // of two. Both capabilities cleared below lie in the first.
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &hdr, caps) != 0) _exit(10);
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (syscall(SYS_capset, &hdr, caps) != 0) _exit(10);
    // The child reports by exit status: 10 when the capabilities could not be changed, 11 when the
    // key seems to exist, 12 when it opens, 13 for a wrong error and 0 for success. It leaves
    // through _exit so that it neither runs further tests nor destroys the fixture and its folder.
    if (winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, kTrace)) _exit(11);
    try {
      winreg::open_key(winreg::HKEY_LOCAL_MACHINE, kTrace, winreg::KEY_READ);
      _exit(12);
    } catch (const winapi::last_error& e) {
      _exit(e.code() == 5 && e.line() == 469 ? 0 : 13);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
