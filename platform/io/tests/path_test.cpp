/*
 * Checks two guards on paths: which strings count as a plain absolute path, and which files and
 * folders a program's log may be opened in. The first is a table of strings that touches no file.
 * The second works in a temporary folder and looks at contents, modes and what was left uncreated.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/io.h"
#include "platform/path.h"
#include "platform/testing/temp_dir.h"

namespace {

TEST(NormalAbsolutePath, OnlyPlainComponentsFromTheRoot) {
  const struct {
    // A std::string, so that the last case keeps its zero byte: with its length of 8 given, the
    // "y" after the zero is part of the path.
    std::string path;
    bool normal;
  } cases[] = {
      {"/etc/passwd", true},
      {"/srv/share/a b.doc", true},
      {"/srv/..hidden/x", true},
      {"/srv/a\\b", true},  // a backslash is a character of the name here
      {"/", false},
      {"", false},
      {"../../../../etc/atk-rel", false},
      {"relative/x", false},
      {"C:\\dir\\x.exe", false},
      {"/srv/../etc/x", false},
      {"/srv/./x", false},
      {"/srv/..", false},
      {"/srv//x", false},
      {"//srv/x", false},
      {"/srv/x/", false},
      {std::string("/srv/x\0y", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::io::IsNormalAbsolutePath(c.path), c.normal) << c.path;
}

}  // namespace

namespace program_log {

// A file that cannot be opened reads as empty text.
std::string Read(const std::string& file) {
  std::string text;
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// A program's log: the folder made when missing (0750), the file made the
// owner's alone (0600) and appended to by every opener; a link or another
// kind of file at its name, and a folder others may change, are refused.
TEST(ProgramLog, AppendsToTheProgramsOwnFileInAFolderOfItsOwner) {
  const platform::testing::TempDir root("program-log");
  const std::string folder = root.File("logs");
  {
    const platform::UniqueFd first = platform::io::OpenProgramLog(folder, "norvasrv");
    ASSERT_TRUE(first) << std::strerror(errno);
    ASSERT_TRUE(platform::io::WriteAll(first.get(), "one\n"));
    const platform::UniqueFd second = platform::io::OpenProgramLog(folder, "norvasrv");
    ASSERT_TRUE(second) << std::strerror(errno);
    EXPECT_TRUE(::fcntl(second.get(), F_GETFL) & O_APPEND);
    EXPECT_TRUE(::fcntl(second.get(), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(platform::io::WriteAll(second.get(), "two\n"));
    // The first descriptor's own offset is still 4, just after "one\n". Without O_APPEND this
    // write would land on "two\n" and wipe it out, so the order of the three lines shows that both
    // descriptors append.
    ASSERT_TRUE(platform::io::WriteAll(first.get(), "three\n"));
  }
  EXPECT_EQ(Read(folder + "/norvasrv.log"), "one\ntwo\nthree\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((folder + "/norvasrv.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ProgramLog, RefusesALinkAnotherFileAndAFolderOthersMayChange) {
  const platform::testing::TempDir root("program-log");
  const std::string folder = root.File("logs");
  ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
  const std::string target = root.File("elsewhere");
  // The link's target does not exist. Opening through the link with creation allowed would make
  // it, which the lstat below would notice.
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/norvascd.log").c_str()), 0);
  EXPECT_FALSE(platform::io::OpenProgramLog(folder, "norvascd"));
  struct stat st {};
  EXPECT_NE(::lstat(target.c_str(), &st), 0) << "the link was followed";

  // Mode 0600 is what a log should have, so only the kind of file can be the reason to refuse it.
  ASSERT_EQ(::mkfifo((folder + "/norvamgr.log").c_str(), 0600), 0);
  EXPECT_FALSE(platform::io::OpenProgramLog(folder, "norvamgr"));

  // Opened up only now, so that the two refusals above cannot be due to the folder's mode.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_FALSE(platform::io::OpenProgramLog(folder, "norvasrv"));
  EXPECT_EQ(errno, EPERM);
  // The refusal comes before the log is created, so nothing is left in the folder.
  EXPECT_NE(::lstat((folder + "/norvasrv.log").c_str(), &st), 0);
}

}  // namespace program_log
