/*
 * Checks the path functions against tables of text, a temporary folder tree and modules loaded
 * into the test process. The split and join tables need no files; the delete and folder tests work
 * on the real file system. Folders that differ between machines are compared with module_folder or
 * tested for existence, so no installation path is fixed here.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/util/holders.h"
#include "quenta/util/path.h"

using namespace Quenta::path;

// The rows cover two dots where only the last one counts, a dot inside a folder, a colon behind a
// separator, a folder with no name, and empty text.
TEST(Path, SplitEx) {
  struct Case {
    const wchar_t* path;
    const wchar_t *drive, *folder, *name, *ext;
  } cases[] = {
      {L"C:\\dir\\sub\\file.tar.gz", L"C", L"\\dir\\sub\\", L"file.tar", L"gz"},
      {L"file", L"", L"", L"file", L""},
      {L"C:\\a.b\\name", L"C", L"\\a.b\\", L"name", L""},
      {L"/var/lib/norva/Data/hostinfo.dat", L"", L"/var/lib/norva/Data/", L"hostinfo", L"dat"},
      {L"/tmp/a:b/file.x", L"", L"/tmp/a:b/", L"file", L"x"},  // ':' inside a Linux path is no drive
      {L"dir/", L"", L"dir/", L"", L""},
      {L".hidden", L"", L"", L"", L"hidden"},
      {L"", L"", L"", L"", L""},
  };
  for (const auto& c : cases) {
    std::wstring d, f, n, e;
    split_ex(c.path, &d, &f, &n, &e);
    EXPECT_EQ(d, c.drive) << c.path;
    EXPECT_EQ(f, c.folder) << c.path;
    EXPECT_EQ(n, c.name) << c.path;
    EXPECT_EQ(e, c.ext) << c.path;
  }
  std::wstring only;
  split_ex(L"C:\\x\\y.z", nullptr, nullptr, &only, nullptr);
  EXPECT_EQ(only, L"y");
}

// The first three rows reach the same path with the ':', the separator and the '.' given or left
// out, which shows that none is doubled. "Data" holds no separator, so join adds '/'.
TEST(Path, Join) {
  struct Case {
    const wchar_t *drive, *folder, *name, *ext, *expected;
  } cases[] = {
      {L"C", L"\\dir", L"file", L"txt", L"C:\\dir\\file.txt"},
      {L"C", L"\\dir", L"file", L".txt", L"C:\\dir\\file.txt"},
      {L"C:", L"\\dir\\", L"file", L"txt", L"C:\\dir\\file.txt"},
      {L"", L"/var/lib/norva", L"hostinfo", L"dat", L"/var/lib/norva/hostinfo.dat"},
      {L"", L"", L"name", L"", L"name"},
      {L"", L"Data", L"x", L"", L"Data/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(c.drive, c.folder, c.name, c.ext), c.expected) << c.expected;
  }
}

TEST(Path, ModuleFolderEndsWithASeparator) {
  std::wstring f = module_folder();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back(), L'/');
  EXPECT_TRUE(std::filesystem::is_directory(platform::text::ToUtf8(f)));
}

TEST(Path, DeletePathRemovesTreesButNeverFollowsLinks) {
  EXPECT_EQ(delete_path(L""), platform::status::kInvalidData);
  platform::testing::TempDir tmp("util");
  const std::filesystem::path& base = tmp.path();
  std::filesystem::create_directories(base / "keep");
  std::ofstream(base / "keep" / "precious") << "x";
  std::filesystem::create_directories(base / "gone" / "sub");
  std::ofstream(base / "gone" / "sub" / "f") << "x";
  // The link sits inside the tree to delete and points outside it; following it would remove
  // keep/precious.
  std::filesystem::create_directory_symlink(base / "keep", base / "gone" / "link");
  EXPECT_EQ(delete_path(platform::text::FromUtf8((base / "gone").string())), platform::status::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(base / "gone"));
  EXPECT_TRUE(std::filesystem::exists(base / "keep" / "precious"));
  // The second delete finds nothing and still has to answer kSuccess.
  EXPECT_EQ(delete_path(platform::text::FromUtf8((base / "gone").string())), platform::status::kSuccess);
}

TEST(Path, GetModuleFolderOfTheProgramAndOfALoadedLibrary) {
  EXPECT_EQ(winapi::get_module_folder(nullptr), module_folder());
  // This handle is not null, but its link map has an empty name, so the lookup falls back to the
  // program's file.
  Quenta::module_handle self(::dlopen(nullptr, RTLD_NOW));
  ASSERT_TRUE(self);
  EXPECT_EQ(winapi::get_module_folder(self.get()), module_folder());

  Quenta::module_handle lib(::dlopen("libm.so.6", RTLD_NOW));
  ASSERT_TRUE(lib) << ::dlerror();
  std::wstring f = winapi::get_module_folder(lib.get());
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.front(), L'/');
  EXPECT_EQ(f.back(), L'/');
  // Finding the library itself there shows that the folder is the right one without naming it.
  EXPECT_TRUE(std::filesystem::exists(platform::text::ToUtf8(f) + "libm.so.6"));
}
