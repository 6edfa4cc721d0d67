/*
 * Exercises the store that keeps each object as a scrambled file named by its uuid, plus a row in
 * objects and one in objattrs. The tests add, list, remove, clear and restore, then damage the
 * folder or the database, or kill a process midway, and open the store again, since opening is
 * what repairs it. The rule checked again and again is that the uuids of the rows and the names of
 * the object files are the same set. Add and Restore take an optional caller whose rights apply to
 * the source or target; without one, the rights of the running thread count.
 */
#include "tarsk/qb/storage.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/filestream.h"
#include "platform/testing/eventually.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "quenta/opl/query.h"
#include "quenta/util/impersonation.h"
#include "tarsk/qb/qbapi.h"
#include "tarsk/qb/storage_impl.h"
#include "platform/testing/files.h"
#include "test_util.h"

namespace {

namespace qbs = Tarsk::QB;
namespace opl = Quenta::opl;
using platform::text::FromUtf8;
using platform::text::ToUtf8;

// An ordinary user without supplementary groups, so only its own uid, its gid and the bits for
// others can grant it anything.
const platform::security::Credentials kNobody{65534, 65534, {}};

// The skip returns from the function it is expanded in, so this has to stand in the test body
// itself and not in a helper.
#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users and to own files for them"

using platform::testing::ReadWholeFile;

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set again explicitly.
  fchmod(fd, mode);
  close(fd);
}

// Does not follow links: a dangling link counts as present, which matters where a test claims that
// nothing was left behind.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Keeps the set-user-ID, set-group-ID and sticky bits along with the permissions. A missing path
// gives 0, because the structure starts zeroed.
mode_t Mode(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string Attr(const std::string& path, const char* name) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
}

// Turns the outcome of a call into a number: 0 when nothing was thrown, the store's code for its
// own error, -2 for any other exception. A check for a code therefore also proves the type of the
// exception.
template <class F>
std::int16_t CodeOf(F&& f) {
  try {
    f();
  } catch (const qbs::Error& e) {
    return e.Code();
  } catch (...) {
    return -2;
  }
  return 0;
}

// Object files of the store folder: names in braces.
std::set<std::wstring> ObjectFiles(const std::string& folder) {
  std::set<std::wstring> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    // The database, the folder for orphans and foreign files do not start with a brace and are
    // left out. A pending file does, with its suffix, so one left behind spoils a comparison with
    // the row uuids.
    if (!n.empty() && n.front() == '{') out.insert(FromUtf8(n));
  }
  return out;
}

// Gives each test a store, a source folder and the name of a restore folder, all inside one
// temporary directory. The store is the last member and so is destroyed first, while its directory
// is still there.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.wpath() + L"store";
    restore_ = dir_.wpath() + L"restored";
    // The restore folder is named but not made; that is left to the first restore into it.
    storage_ = std::make_unique<qbs::Storage>(qbs::kQuarantine, store_.c_str(), restore_.c_str());
    src_ = dir_.path() + "src/";
    mkdir(src_.c_str(), 0755);
  }

  std::string StoreFolder() const { return ToUtf8(store_) + "/"; }
  std::wstring W(const std::string& s) const { return FromUtf8(s); }

  // Reads the rows through the store's own list; the page of 10000 is far above what the tests
  // add.
  std::set<std::wstring> RowUuids() {
    std::set<std::wstring> out;
    for (auto e = storage_->GetRows(0, 10000, L""); !e->IsEnd(); e->MoveNext()) {
      qb::object o;
      e->Current(o);
      out.insert(o.uuid);
    }
    return out;
  }

  // A name may be used again: the source is overwritten, while each call adds an object and gives
  // its new row id.
  std::int64_t AddText(const std::string& name, const std::string& content) {
    WriteFile(src_ + name, content);
    return storage_->Add(L"tester", W(src_ + name));
  }

  // Sets columns of a row directly, as another program of the product may.
  void SetRow(std::int64_t id, std::int32_t status, std::uint64_t size, const std::wstring* name = nullptr) {
    // Reads the whole row first, so the columns not set here are written back as they were.
    qb::object o;
    ASSERT_TRUE(storage_->GetObject(id, o));
    o.status = status;
    o.size = size;
    if (name) o.name = *name;
    opl::schema_database<qb::schema> db;
    db.open(storage_->DatabasePath());
    ASSERT_TRUE(db.update_by_key(o));
  }

  // Runs `operation` on a store of its own over and over in a child
  // process and kills that with SIGKILL `delayUs` after its first success.
  // Gives the number of successes the child reported, -1 when none came.
  int KillWhileRepeating(const std::function<void(qbs::Storage&)>& operation, useconds_t delayUs) {
    // The child writes one byte into this pipe for each success, which is how the parent learns
    // both when to start the delay and how much was done.
    int done[2];
    if (pipe(done) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(done[0]);
      // The child opens a store of its own instead of going on with the connection it inherited
      // from the parent.
      qbs::Storage s(1, store_.c_str(), nullptr);
      for (;;) {
        // A failed attempt is not reported and the loop goes on, so the child ends by the signal
        // alone.
        try {
          operation(s);
          (void)!write(done[1], "d", 1);
        } catch (...) {
        }
      }
    }
    // The parent's copy of the writing end has to go, or the final read would wait forever instead
    // of seeing the end of the pipe.
    close(done[1]);
    char c;
    pollfd first{done[0], POLLIN, 0};
    // Waits up to 30 seconds for the first success. A timeout and a child that ended early both
    // give -1.
    int succeeded = poll(&first, 1, 30000) == 1 && read(done[0], &c, 1) == 1 ? 1 : -1;
    if (succeeded > 0) usleep(delayUs);
    // No destructor or handler runs in the child. Bytes it had already written stay in the pipe
    // and are counted afterwards. An operation that finished just before its byte was written is
    // missed, so the result can be one too low.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    while (succeeded > 0 && read(done[0], &c, 1) == 1) ++succeeded;
    close(done[0]);
    return succeeded;
  }

  qb_test::TempDir dir_;
  std::wstring store_, restore_;
  std::string src_;
  std::unique_ptr<qbs::Storage> storage_;
};

// ---- Folders, names and codes ---------------------------------------------------

TEST(StorageNames, DatabaseFileByKind) {
  EXPECT_STREQ(qbs::DatabaseFileName(1), L"quarantine.db");
  EXPECT_STREQ(qbs::DatabaseFileName(2), L"backup.db");
  // Kinds other than 1 get the backup name, unknown ones included.
  EXPECT_STREQ(qbs::DatabaseFileName(0), L"backup.db");
  EXPECT_STREQ(qbs::DatabaseFileName(7), L"backup.db");
}

// Extended result codes keep the basic code in their low byte: 2067 is 8 * 256 + 19 and so maps
// like 19, to 314. Codes without an entry of their own, 0 among them, give the general 300.
TEST(StorageNames, DatabaseResultCodesMapToStorageCodes) {
  const std::pair<std::uint32_t, std::int16_t> cases[] = {
      {1, 301},  {2, 302},  {5, 303},  {6, 304},  {7, 305},  {8, 306},  {10, 307}, {11, 308}, {26, 308},
      {13, 309}, {14, 310}, {15, 311}, {17, 312}, {18, 313}, {19, 314}, {20, 315}, {22, 316}, {3, 300},
      {21, 300}, {0, 300},  {2067, 314} /* extended constraint code */};
  for (auto [rc, code] : cases) EXPECT_EQ(qbs::MapDatabaseResult(rc), code) << rc;
}

TEST(StorageNames, ErrorCarriesItsCodeInTheRecord) {
  qbs::Error e(qbs::codes::kNoObject, "qb/qb", 10);
  EXPECT_EQ(e.Code(), 317);
  ASSERT_NE(e.record(), nullptr);
  EXPECT_STREQ(e.record()->category(), "Tarsk::QB::Error");
  // The record repeats the code beside a category and a subsystem number, so a reader of the
  // record alone can still place the error.
  EXPECT_EQ(e.record()->subsystem(), 8);
  EXPECT_EQ(e.record()->code(), 317u);
  EXPECT_TRUE(e.record()->description().empty());
}

TEST(StorageFolders, NormalisedCreatedAndOwnerOnly) {
  qb_test::TempDir dir;
  // The cases add their own separator after the variable; keeping the final slash here would
  // double it.
  const std::string data = dir.path().substr(0, dir.path().size() - 1);  // without its final '/'
  setenv("QB_TEST_DATA", data.c_str(), 1);
  // Backslashes become slashes and one final slash is ensured. A doubled separator inside the path
  // is kept as it is, which still names the same folder.
  struct Case {
    std::wstring folder;
    std::string expected;  // relative to dir
  } cases[] = {
      {L"%QB_TEST_DATA%\\Quarantine", "Quarantine/"},
      {L"%QB_TEST_DATA%/a/b/", "a/b/"},
      {L"%QB_TEST_DATA%\\x\\\\y\\", "x//y/"},
  };
  for (const auto& c : cases) {
    qbs::StorageImpl impl(1, c.folder, L"");
    EXPECT_EQ(impl.StorageFolder(), FromUtf8(dir.path() + c.expected));
    EXPECT_EQ(impl.DatabasePath(), FromUtf8(dir.path() + c.expected) + L"quarantine.db");
    EXPECT_EQ(Mode(dir.path() + c.expected), 0700u);
  }
  EXPECT_EQ(Mode(dir.path() + "a"), 0755u);  // folders above the store stay reachable
  // An existing folder of the service is kept, with its mode tightened.
  mkdir((dir.path() + "open").c_str(), 0755);
  // The folder was made with 0755 just before; taking it over must close it to group and others.
  qbs::StorageImpl existing(2, FromUtf8(dir.path() + "open"), FromUtf8(dir.path() + "back"));
  EXPECT_EQ(Mode(dir.path() + "open"), 0700u);
  EXPECT_EQ(existing.DatabasePath(), FromUtf8(dir.path() + "open/backup.db"));
  EXPECT_EQ(existing.RestoreFolder(), FromUtf8(dir.path() + "back/"));
  // The restore folder is made by the first restore into it, for its caller.
  EXPECT_FALSE(Exists(dir.path() + "back"));
  // Empty folders: the bare database file name.
  qbs::StorageImpl empty(1, L"", L"");
  EXPECT_EQ(empty.DatabasePath(), L"quarantine.db");
  // An empty folder must stay empty. Adding the usual final slash would turn it into the root
  // folder.
  EXPECT_EQ(empty.StorageFolder(), L"");
}

TEST(StorageFolders, LinkedOrForeignStorageFolderIsRefused) {
  // Giving folders to another user needs root.
  REQUIRE_ROOT();
  qb_test::TempDir dir;
  const std::string real = dir.path() + "real";
  mkdir(real.c_str(), 0700);
  ASSERT_EQ(symlink(real.c_str(), (dir.path() + "link").c_str()), 0);
  mkdir((dir.path() + "foreign").c_str(), 0700);
  ASSERT_EQ(chown((dir.path() + "foreign").c_str(), 65534, 65534), 0);
  // Parents that another user could swap for a link after the check: one of
  // that user, one reached through a link, one anybody may write.
  mkdir((dir.path() + "theirs").c_str(), 0755);
  ASSERT_EQ(chown((dir.path() + "theirs").c_str(), 65534, 65534), 0);
  mkdir((dir.path() + "theirs/q").c_str(), 0700);
  mkdir((dir.path() + "open").c_str(), 0777);
  // The umask may have cut the mode passed to mkdir, and the case needs a folder that really is
  // writable by all.
  chmod((dir.path() + "open").c_str(), 0777);
  mkdir((dir.path() + "open/q").c_str(), 0700);
  qbs::StorageImpl impl(1, FromUtf8(dir.path() + "good"), L"");
  // A path with a final slash is resolved through the link even by lstat, so "link/" is tried
  // beside "link". "theirs/new" does not exist yet: the owner of the parent is enough to refuse
  // it.
  for (const char* folder : {"link", "link/", "foreign", "theirs/q", "theirs/new", "link/q", "open/q"}) {
    EXPECT_THROW(impl.SetStorageFolder(FromUtf8(dir.path() + folder)), Tarsk::Win32Error) << folder;
    // A refused folder leaves the store on the database it had.
    EXPECT_EQ(impl.DatabasePath(), FromUtf8(dir.path() + "good/quarantine.db")) << folder;
  }
  // Nothing may have been created through the link before it was refused.
  EXPECT_FALSE(Exists(real + "/quarantine.db"));
}

// After a failed change the two getters disagree on purpose: StorageFolder already names the
// folder that was asked for, while DatabasePath stays with the last one that worked. Code that
// needs the working place must use the latter.
TEST(StorageFolders, FolderThatCannotBeMadeKeepsThePreviousDatabase) {
  qb_test::TempDir dir;
  WriteFile(dir.path() + "file", "x");
  qbs::StorageImpl impl(1, FromUtf8(dir.path() + "good"), L"");
  EXPECT_THROW(impl.SetStorageFolder(FromUtf8(dir.path() + "file/sub")), Tarsk::Win32Error);
  EXPECT_EQ(impl.StorageFolder(), FromUtf8(dir.path() + "file/sub/"));
  EXPECT_EQ(impl.DatabasePath(), FromUtf8(dir.path() + "good/quarantine.db"));
}

TEST(StorageStatistics, EmptyFolderGivesZerosAndCreatesTheDatabase) {
  qb_test::TempDir dir;
  qbs::Storage s(2, FromUtf8(dir.path() + "b").c_str(), nullptr);
  // The folder is there, its database is not.
  std::filesystem::remove(dir.path() + "b/backup.db");
  ASSERT_FALSE(Exists(dir.path() + "b/backup.db"));
  qbs::Statistics st;
  // A stale value shows that the call overwrites the structure and does not add to it.
  st.obj_total = 99;
  ASSERT_TRUE(s.GetStatistics(st));
  EXPECT_EQ(st.obj_total, 0u);
  EXPECT_EQ(st.stg_space, 0u);
  EXPECT_EQ(st.obj_infect + st.obj_suspic + st.obj_falarm + st.obj_cured, 0u);
  // Asking for statistics is enough to bring the database back, again without any access for group
  // and others.
  EXPECT_TRUE(Exists(dir.path() + "b/backup.db"));
  EXPECT_EQ(Mode(dir.path() + "b/backup.db") & 077, 0u);
}

// Seven rows are counted in total, but the four groups add up to 2 + 2 + 1 + 1 = 6, so a status
// may belong to none of them. The sizes are 3 GiB twice plus 5 + 1 + 2 + 0 + 7 = 15 bytes, a sum
// that would wrap in 32 bits.
TEST_F(StorageTest, StatisticsCountByStatusAndSumSixtyFourBitSizes) {
  const std::pair<std::int32_t, std::uint64_t> rows[] = {
      {104, 3ULL << 30}, {105, 3ULL << 30}, {106, 5}, {103, 1}, {110, 2}, {104, 0}, {100, 7}};
  // One source name serves all rows; only the status and size columns matter here, and they are
  // set directly.
  for (auto [status, size] : rows) SetRow(AddText("f", "x"), status, size);
  qbs::Statistics st;
  ASSERT_TRUE(storage_->GetStatistics(st));
  EXPECT_EQ(st.obj_total, 7u);
  EXPECT_EQ(st.obj_infect, 2u);
  EXPECT_EQ(st.obj_suspic, 2u);
  EXPECT_EQ(st.obj_falarm, 1u);
  EXPECT_EQ(st.obj_cured, 1u);
  EXPECT_EQ(st.stg_space, (6ULL << 30) + 15);
  // Sizes over 4 GiB survive the row.
  qb::object o;
  auto id = AddText("big", "x");
  SetRow(id, 100, (5ULL << 30) + 1);
  ASSERT_TRUE(storage_->GetObject(id, o));
  EXPECT_EQ(o.size, (5ULL << 30) + 1);
}

// ---- Add and restore ------------------------------------------------------------------

TEST_F(StorageTest, AddedFileRestoresIdenticalAndIsKeptPrivately) {
  std::string content;
  // 13 is odd, so the low byte runs through all 256 values, zero bytes and line ends included.
  for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>(i * 13));
  const std::string path = src_ + "sample.bin";
  WriteFile(path, content, 0751);
  // Extended attributes and access lists depend on the file system. Where setting them fails,
  // their checks are skipped and the rest of the test still counts.
  const bool xattrs = setxattr(path.c_str(), "user.origin", "mail", 4, 0) == 0;
  // With an access list the group bits of the mode show the mask. Owner rwx, mask r-x and others
  // --x give 0751 again, so the mode check below holds with and without the list.
  acl_t acl = acl_from_text("u::rwx,u:65534:r-x,g::r--,m::r-x,o::--x");
  const bool haveAcl = acl != nullptr && acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  if (acl) acl_free(acl);

  const std::int64_t id = storage_->Add(L"alice", W(path));
  qb::object o;
  qb::attributes a;
  ASSERT_TRUE(storage_->GetObjectWithAttributes(id, o, a));
  EXPECT_EQ(o.rowid, id);
  // The folder keeps its final separator, so path followed by name is the full source path.
  EXPECT_EQ(o.path, W(src_));
  EXPECT_EQ(o.name, L"sample.bin");
  EXPECT_EQ(o.user, L"alice");
  EXPECT_EQ(o.size, content.size());
  // Columns the store does not fill keep the row defaults.
  EXPECT_EQ(o.status, 100);
  EXPECT_EQ(o.virtype, 301);
  EXPECT_EQ(o.level, 404);
  EXPECT_EQ(o.sent, 0);
  EXPECT_TRUE(o.virname.empty());
  EXPECT_NE(o.time, 0);
  // 36 characters of uuid and two braces.
  ASSERT_EQ(o.uuid.size(), 38u);
  EXPECT_EQ(o.uuid.front(), L'{');
  EXPECT_EQ(o.uuid.back(), L'}');
  // The uuid ties the two rows together and also names the object file.
  EXPECT_EQ(a.uuid, o.uuid);
  EXPECT_EQ(a.attrs, 0x80);
  EXPECT_FALSE(a.rights.empty());

  const std::string objectPath = StoreFolder() + ToUtf8(o.uuid);
  EXPECT_EQ(Mode(StoreFolder()), 0700u);
  EXPECT_EQ(Mode(objectPath), 0600u);
  EXPECT_EQ(Mode(StoreFolder() + "quarantine.db") & 077, 0u);
  // Looking for the first 64 bytes is enough to show that the content is not stored in the clear.
  EXPECT_EQ(ReadWholeFile(objectPath).find(content.substr(0, 64)), std::string::npos);  // scrambled

  std::wstring conflict;
  const std::string out = dir_.path() + "out.bin";
  // The false asks for the plain content; true would write the stored, scrambled form.
  ASSERT_TRUE(storage_->Restore(id, W(out), 0, qbs::restore::kGivenPath, false, conflict));
  EXPECT_EQ(ReadWholeFile(out), content);
  EXPECT_EQ(Mode(out), 0751u);
  if (xattrs) {
    EXPECT_EQ(Attr(out, "user.origin"), "mail");
  }
  if (haveAcl) {
    acl_t got = acl_get_file(out.c_str(), ACL_TYPE_ACCESS);
    // Numeric ids are asked for because the system may have a name for user 65534, and the text
    // would then not match.
    char* text = acl_to_any_text(got, nullptr, ',', TEXT_NUMERIC_IDS);
    EXPECT_NE(std::string(text).find("user:65534:r-x"), std::string::npos) << text;
    acl_free(text);
    acl_free(got);
  }
  // The object stays in the store.
  EXPECT_EQ(storage_->Count(L""), 1u);
  // Restoring copies the object out. Removing it is a separate call, so a failed or repeated
  // restore loses nothing.
  EXPECT_TRUE(Exists(objectPath));
}

TEST_F(StorageTest, SourcePathIsSplitAtTheLastSeparator) {
  // Even an empty file is accepted as prepared content; the test is only about the path recorded
  // with it.
  WriteFile(src_ + "prepared", "");
  // Slash and backslash both separate, and whichever comes last decides. In "/srv/share/a b.doc"
  // the name starts after "share/", and the blank in it is kept.
  const std::pair<std::wstring, std::pair<std::wstring, std::wstring>> cases[] = {
      {L"/srv/dir\\x.exe", {L"/srv/dir\\", L"x.exe"}},
      {L"/srv/share/a b.doc", {L"/srv/share/", L"a b.doc"}},
      {L"/mixed/a\\b", {L"/mixed/a\\", L"b"}},
  };
  for (const auto& [source, expected] : cases) {
    // The file that is read and the path that is recorded are two separate arguments; the recorded
    // one need not exist.
    auto id = storage_->AddFile(L"u", W(src_ + "prepared"), source, {}, 0x80);
    qb::object o;
    ASSERT_TRUE(storage_->GetObject(id, o));
    EXPECT_EQ(o.path, expected.first);
    EXPECT_EQ(o.name, expected.second);
  }
}

// Whatever goes wrong with the source, neither a row nor an object file may remain. A missing
// source gives 325; one that exists but may not be taken gives 318.
TEST_F(StorageTest, AddFailuresLeaveNothingBehind) {
  WriteFile(src_ + "secret", "root only", 0600);
  // The link leads to a file the service itself could read, so the refusal is about the link and
  // not about rights.
  ASSERT_EQ(symlink((src_ + "secret").c_str(), (src_ + "link").c_str()), 0);
  // A plain blocking open of a pipe without a writer would never return, so this case also shows
  // that adding does not hang on one.
  mkfifo((src_ + "fifo").c_str(), 0666);
  mkdir((src_ + "dir").c_str(), 0755);
  struct Case {
    const char* what;
    std::string path;
    // An empty caller stands for the service's own rights.
    qbs::Caller caller;
    std::int16_t code;
  } cases[] = {
      {"missing file", src_ + "missing", {}, 325},
      {"missing folder", src_ + "nofolder/x", {}, 325},
      {"unreadable for the caller", src_ + "secret", kNobody, 318},
      {"symbolic link", src_ + "link", {}, 318},
      {"fifo", src_ + "fifo", {}, 318},
      {"directory", src_ + "dir", {}, 318},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { storage_->Add(L"u", W(c.path), c.caller); }), c.code) << c.what;
  }
  EXPECT_EQ(storage_->Count(L""), 0u);
  EXPECT_TRUE(ObjectFiles(StoreFolder()).empty());
  // The same caller may add what it can read.
  WriteFile(src_ + "public", "everyone", 0644);
  // The same user succeeds with a readable file, so the refusal above came from the file's mode
  // and not from the user.
  EXPECT_GT(storage_->Add(L"u", W(src_ + "public"), kNobody), 0);
}

TEST_F(StorageTest, ImpersonatingThreadAddsWithItsOwnIdentity) {
  WriteFile(src_ + "secret", "root only", 0600);
  WriteFile(src_ + "public", "everyone", 0644);
  {
    // In force until the end of the block. No caller is passed to Add, so the identity of the
    // thread decides what may be read.
    Quenta::security::ThreadImpersonation as(std::make_shared<const platform::security::Credentials>(kNobody));
    // The database and object files are still reached with the service's rights.
    EXPECT_EQ(CodeOf([&] { storage_->Add(L"u", W(src_ + "secret")); }), 318);
    // The store folder has mode 0700, so this works only if the store leaves the impersonation for
    // its own files and takes it up again afterwards.
    EXPECT_GT(storage_->Add(L"u", W(src_ + "public")), 0);
    EXPECT_EQ(storage_->Count(L""), 1u);
    EXPECT_EQ(platform::security::CurrentThreadIdentity().uid, kNobody.uid);  // still impersonating
  }
  // Done after the block, because listing the store folder needs the service's rights.
  EXPECT_EQ(ObjectFiles(StoreFolder()).size(), 1u);
}

// Four threads add 10 objects each and remove every second one, so 40 - 20 = 20 remain. Comparing
// rows with files at the end finds an object that was only half added or half removed.
TEST_F(StorageTest, ThreadsSharingOneStore) {
  WriteFile(src_ + "f", std::string(3000, 'f'));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        try {
          auto id = storage_->Add(L"t" + std::to_wstring(t), W(src_ + "f"));
          if (i % 2 == 0) storage_->Remove(id);
          storage_->Count(L"");
        } catch (...) {
          // An exception that left the thread function would end the whole process, so failures
          // are counted and checked after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(storage_->Count(L""), 20u);
  EXPECT_EQ(RowUuids(), ObjectFiles(StoreFolder()));
}

TEST_F(StorageTest, FailedInsertRemovesTheObjectFile) {
  {
    // The trigger is kept in the database itself, so it also acts on the store's own connection.
    // It refuses the row in objattrs, and the insert fails as a constraint violation, code 314.
    Quenta::marl::basic_connection c(storage_->DatabasePath(), Quenta::marl::sync_off);
    c.execute("create trigger refuse before insert on objattrs begin select raise(abort, 'refused'); end;");
  }
  EXPECT_EQ(CodeOf([&] { AddText("f", "data"); }), 314);
  // The row in objects must be gone as well: both inserts stand or fall together, and the object
  // file goes with them.
  EXPECT_EQ(storage_->Count(L""), 0u);
  EXPECT_TRUE(ObjectFiles(StoreFolder()).empty());
}

TEST_F(StorageTest, AddDescriptorReadsWhatTheRequesterOpened) {
  WriteFile(src_ + "f", "by descriptor");
  int fd = open((src_ + "f").c_str(), O_RDONLY);
  // The content comes from the descriptor; the path is only recorded and does not exist here. The
  // descriptor remains the caller's to close.
  auto id = storage_->AddDescriptor(L"u", fd, L"/client/path/f");
  close(fd);
  std::wstring conflict;
  // Mode 1 overwrites and destination 2 is the given path, a pair of values used throughout the
  // tests below.
  ASSERT_TRUE(storage_->Restore(id, W(dir_.path() + "g"), 1, 2, false, conflict));
  EXPECT_EQ(ReadWholeFile(dir_.path() + "g"), "by descriptor");
}

// A prepared file is already in stored form, with stream headers and scrambled content. It is
// copied unchanged, but for an unprivileged requester its streams and the rights passed with it
// are checked first. The requester may not bring in what it could not have set itself.
TEST_F(StorageTest, PreparedFilesAreCopiedAndCheckedForUnprivilegedRequesters) {
  namespace fs = platform::filestream;
  // A prepared object file with plain content.
  const std::string prepared = src_ + "prepared";
  int fd = open(prepared.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Writes the 16 bytes in the form of an object file, which is what AddFile expects.
  qbs::StoreBuffer(fd, "prepared content", 16);
  close(fd);
  auto id = storage_->AddFile(L"u", W(prepared), L"/orig/p.txt", {}, 0x80, kNobody);
  qb::object o;
  ASSERT_TRUE(storage_->GetObject(id, o));
  EXPECT_EQ(ReadWholeFile(StoreFolder() + ToUtf8(o.uuid)), ReadWholeFile(prepared));
  EXPECT_EQ(o.size, 16u);         // the content's size, not the stored file's with its stream headers
  EXPECT_TRUE(Exists(prepared));  // left where it is
  std::wstring conflict;
  ASSERT_TRUE(storage_->Restore(id, W(dir_.path() + "p"), 1, 2, false, conflict));
  EXPECT_EQ(ReadWholeFile(dir_.path() + "p"), "prepared content");

  // Builds a rights stream as a backup would hold it: the owner, group and mode encoded, then
  // wrapped in a stream header.
  auto rightsFor = [](std::uint32_t uid, std::uint32_t gid, std::uint32_t mode) {
    fs::SecurityInfo info;
    info.uid = uid;
    info.gid = gid;
    info.mode = mode;
    const auto content = fs::EncodeSecurity(info);
    const std::string bytes = qb_test::StreamBytes(fs::kSecurityData, u"", std::string(content.begin(), content.end()));
    return std::vector<char>(bytes.begin(), bytes.end());
  };
  // A capability attribute stream in a prepared file.
  const std::string withCap = src_ + "cap";
  // The whole file is one attribute stream whose name lies outside the user namespace.
  WriteFile(withCap, qb_test::StreamBytes(fs::kAlternateData, u"security.capability", "\1\2\3\4"));
  // The pairs differ in one point at a time. The last row passes the same attribute file and
  // set-user-ID rights of root that are refused above, this time without a caller, and is
  // accepted.
  struct Case {
    const char* what;
    std::string file;
    std::vector<char> rights;
    qbs::Caller caller;
    std::int16_t code;
  } cases[] = {
      {"own rights", prepared, rightsFor(65534, 65534, 0644), kNobody, 0},
      {"rights naming another owner", prepared, rightsFor(0, 0, 04755), kNobody, 318},
      {"set-group-id of a foreign group", prepared, rightsFor(65534, 0, 02755), kNobody, 318},
      {"damaged rights", prepared, std::vector<char>(30, 'x'), kNobody, 318},
      {"privileged attribute stream", withCap, {}, kNobody, 318},
      {"privileged requester", withCap, rightsFor(0, 0, 04755), std::nullopt, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CodeOf([&] { storage_->AddFile(L"u", W(c.file), L"/orig/x", c.rights, 0x80, c.caller); }), c.code)
        << c.what;
}

// Looking at a prepared file and then copying it would leave a gap in which its owner can change
// it. What counts is what ends up in the store, so the check has to hold for the very bytes that
// are copied.
TEST_F(StorageTest, PreparedFileChangedWhileBeingAddedNeverBringsAPrivilegedStream) {
  REQUIRE_ROOT();
  namespace fs = platform::filestream;
  // Two prepared files of one size: an innocent one and one whose attribute
  // stream would set a file capability on a privileged restore.
  const std::string innocent = qb_test::StreamBytes(fs::kAlternateData, u"user.capabilityxxxx", "\1\2\3\4");
  const std::string evil = qb_test::StreamBytes(fs::kAlternateData, u"security.capability", "\1\2\3\4");
  // Both attribute names have 19 characters, so overwriting one file with the other changes
  // neither the length nor the place of any field.
  ASSERT_EQ(innocent.size(), evil.size());
  const std::string path = src_ + "prepared";
  WriteFile(path, innocent);
  // Its owner keeps rewriting it in place while the service adds it.
  std::atomic<bool> stop{false};
  // Writes in place through one descriptor, so the path keeps naming the same file while its
  // content flips between the two.
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY);
    for (bool flip = false; !stop; flip = !flip) {
      const std::string& s = flip ? evil : innocent;
      (void)!pwrite(fd, s.data(), s.size(), 0);
    }
    close(fd);
  });
  int added = 0;
  for (int i = 0; i < 300; ++i) {
    // Each round ends in one of two ways: the copy was acceptable and is added, or it was not and
    // gives 318. Any other error would be a failure.
    try {
      storage_->AddFile(L"u", W(path), L"/x/y", {}, 0x80, kNobody);
      ++added;
    } catch (const qbs::Error& e) {
      EXPECT_EQ(e.Code(), 318);
    }
  }
  // Must be set before the join, since the writer loops until it sees the flag.
  stop = true;
  writer.join();
  // Without a single success the check of the stored files would prove nothing.
  EXPECT_GT(added, 0);
  EXPECT_EQ(storage_->Count(L""), static_cast<std::uint32_t>(added));
  for (const auto& uuid : ObjectFiles(StoreFolder())) {
    int fd = open((StoreFolder() + ToUtf8(uuid)).c_str(), O_RDONLY);
    // The stored files are parsed, not the source, which may hold either version by now.
    qbs::ObjectFileInfo info;
    EXPECT_TRUE(qbs::ReadObjectFileInfo(fd, info));
    close(fd);
    for (const auto& name : info.attributes) EXPECT_EQ(name.rfind("user.", 0), 0u) << name;
  }
}

// ---- Lists ---------------------------------------------------------------------------

TEST_F(StorageTest, ListsPagesAndCountsByFilter) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 7; ++i) {
    ids.push_back(AddText("n" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x')));
    // The size column gets the index, which gives a known order to sort by. The odd indexes 1, 3
    // and 5 get status 104, hence the count of 3.
    SetRow(ids.back(), i % 2 ? 104 : 100, static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(storage_->Count(L""), 7u);
  EXPECT_EQ(storage_->Count(L"(status == i'104')"), 3u);
  EXPECT_EQ(storage_->Count(L"(status == i'999')"), 0u);

  auto all = storage_->GetAllIds(L"{size,d}");
  EXPECT_EQ(all->Size(), 7);
  std::vector<std::int64_t> got;
  for (; !all->IsEnd(); all->MoveNext()) {
    std::int64_t v;
    all->Current(v);
    got.push_back(v);
  }
  // Sorted by size downwards, the ids come out in the reverse order of adding.
  EXPECT_EQ(got, std::vector<std::int64_t>(ids.rbegin(), ids.rend()));

  // With seven rows, position 6 leaves one of the three asked for. A position at or past the end
  // and a limit of 0 give an empty list, not an error.
  struct Page {
    std::uint32_t position, limit;
    std::vector<std::size_t> expected;  // indexes into ids
  } pages[] = {{0, 3, {0, 1, 2}}, {3, 3, {3, 4, 5}}, {6, 3, {6}}, {7, 3, {}}, {100, 3, {}}, {2, 0, {}}};
  for (const auto& p : pages) {
    auto rows = storage_->GetRows(p.position, p.limit, L"{size,a}");
    EXPECT_EQ(rows->Size(), static_cast<std::int32_t>(p.expected.size())) << p.position;
    std::vector<std::int64_t> seen;
    for (; !rows->IsEnd(); rows->MoveNext()) {
      qb::object o;
      rows->Current(o);
      seen.push_back(o.rowid);
    }
    std::vector<std::int64_t> want;
    for (auto i : p.expected) want.push_back(ids[i]);
    EXPECT_EQ(seen, want) << p.position;
    qb::object o;
    // Reading past the last element throws instead of giving the last row again, so a loop must
    // test IsEnd first.
    EXPECT_THROW(rows->Current(o), Quenta::Error);  // at the end
  }
  // Lists stay valid after the store is gone.
  auto kept = storage_->GetRows(0, 100, L"");
  // The list must have its rows already and not fetch them from the database, which is closed
  // here.
  storage_.reset();
  EXPECT_EQ(kept->Size(), 7);

  storage_ = std::make_unique<qbs::Storage>(1, store_.c_str(), nullptr);
  // Column names are case-sensitive: "STATUS" is unknown and refused with the general code.
  EXPECT_EQ(CodeOf([&] { storage_->Count(L"(STATUS == i'1')"); }), 300);
  // A condition that breaks off after "and" and an ordering without a column are refused too, by
  // each of the list calls.
  EXPECT_EQ(CodeOf([&] { storage_->GetAllIds(L"(status == i'1' and )"); }), 300);
  EXPECT_EQ(CodeOf([&] { storage_->GetRows(0, 1, L"{,d}"); }), 300);
}

TEST_F(StorageTest, MissingObjectsAreFalseOrNotFound) {
  qb::object o;
  // A value set beforehand shows that a failed lookup leaves the caller's object untouched.
  o.name = L"unchanged";
  qb::attributes a;
  EXPECT_FALSE(storage_->GetObject(42, o));
  EXPECT_EQ(o.name, L"unchanged");
  EXPECT_FALSE(storage_->GetObjectWithAttributes(42, o, a));
  try {
    storage_->Remove(42);
    ADD_FAILURE();
  } catch (const qbs::Error& e) {
    EXPECT_EQ(e.Code(), 317);
    // The code alone says what happened; no text is attached to a plain "not found".
    EXPECT_TRUE(e.record()->description().empty());
  }
  std::wstring conflict;
  EXPECT_EQ(CodeOf([&] { storage_->Restore(42, L"/tmp/x", 1, 2, false, conflict); }), 317);

  // An object row without its attributes row: false, but the object row is
  // read (events still name the object), the attributes are left alone.
  auto id = AddText("lonely.txt", "x");
  {
    // The attributes are deleted through a second connection, which is closed at the end of the
    // block before the store reads again.
    opl::schema_database<qb::schema> db;
    db.open(storage_->DatabasePath());
    db.connection().execute("delete from objattrs;");
  }
  a.attrs = 12345;
  EXPECT_FALSE(storage_->GetObjectWithAttributes(id, o, a));
  EXPECT_EQ(o.name, L"lonely.txt");
  EXPECT_EQ(o.rowid, id);
  EXPECT_EQ(a.attrs, 12345);
  // A restore needs both rows. With the attributes missing, the object counts as not found even
  // though its file is still there.
  EXPECT_EQ(CodeOf([&] { storage_->Restore(id, W(dir_.path() + "t"), 1, 2, false, conflict); }), 317);
}

// ---- Remove and clear -----------------------------------------------------------------

TEST_F(StorageTest, RemoveDeletesRowsAndFileAndToleratesAVanishedFile) {
  auto first = AddText("a", "1");
  auto second = AddText("b", "2");
  qb::object o1, o2;
  // The uuid names the object file, so it has to be read before the row goes.
  storage_->GetObject(first, o1);
  storage_->GetObject(second, o2);
  storage_->Remove(first);
  EXPECT_FALSE(storage_->GetObject(first, o1));
  EXPECT_FALSE(Exists(StoreFolder() + ToUtf8(o1.uuid)));
  // The file of the second object disappears behind the store's back.
  unlink((StoreFolder() + ToUtf8(o2.uuid)).c_str());
  // If a missing file were an error, its row could never be removed.
  EXPECT_NO_THROW(storage_->Remove(second));
  EXPECT_EQ(storage_->Count(L""), 0u);
  opl::schema_database<qb::schema> db;
  db.open(storage_->DatabasePath());
  // The attributes table is looked at directly, to catch rows that outlived their object.
  EXPECT_EQ(opl::query<qb::attributes>(db).count(), 0u);
}

// When the object file cannot be deleted, the rows must stay. Otherwise the object would vanish
// from the lists while its file remained in the folder.
TEST_F(StorageTest, RemoveThatCannotDeleteKeepsBothRows) {
  auto id = AddText("a", "1");
  qb::object o;
  storage_->GetObject(id, o);
  // A directory in place of the object file cannot be unlinked.
  const std::string objectPath = StoreFolder() + ToUtf8(o.uuid);
  unlink(objectPath.c_str());
  mkdir(objectPath.c_str(), 0700);
  // A refused unlink is reported with the general code 300; only a file that is already gone is
  // passed over.
  EXPECT_EQ(CodeOf([&] { storage_->Remove(id); }), 300);
  qb::attributes a;
  EXPECT_TRUE(storage_->GetObjectWithAttributes(id, o, a));
  // Clears away the folder that the test put into the store.
  rmdir(objectPath.c_str());
}

TEST_F(StorageTest, ClearRemovesTheMatchingObjects) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(AddText("c" + std::to_string(i), "x"));
    // The first two objects get status 104, so clearing by that status takes exactly half.
    SetRow(ids.back(), i < 2 ? 104 : 100, 1);
  }
  // A condition that matches nothing is not an error and removes nothing.
  storage_->Clear(L"(status == i'999')");
  EXPECT_EQ(storage_->Count(L""), 4u);
  storage_->Clear(L"(status == i'104')");
  EXPECT_EQ(storage_->Count(L""), 2u);
  EXPECT_EQ(ObjectFiles(StoreFolder()).size(), 2u);
  storage_->Clear(L"");
  EXPECT_EQ(storage_->Count(L""), 0u);
  EXPECT_TRUE(ObjectFiles(StoreFolder()).empty());
}

// A condition the store cannot read in full must never widen to every row:
// listing, counting and above all clearing refuse it with the store's code.
TEST_F(StorageTest, UnreadableConditionsAreRefusedNotTakenForAllRows) {
  for (int i = 0; i < 3; ++i) AddText(std::string(1, static_cast<char>('a' + i)) + ".txt", "x");
  // Each entry breaks the syntax in one place, some of them after a first part that would read
  // well on its own. A reader that stopped there, or treated the rest as blank, would act on the
  // wrong rows.
  const wchar_t* const unreadable[] = {
      L"(name = s'a.txt')",            // one "=" is no operator
      L"(name == s'a.txt'",            // no closing parenthesis
      L"(size == i'')",                // an integer without digits
      L"(name == s'a.txt') trailing",  // text after the condition
      L"(name == s'a.txt' or status = i'1')",
      L"()",
      L"name == s'a.txt'",  // no parentheses at all
      L"{name,d",           // unclosed ordering
  };
  for (const wchar_t* filter : unreadable) {
    const std::string shown = ToUtf8(filter);
    // Clearing comes first because it does the damage if the text is misread.
    EXPECT_EQ(CodeOf([&] { storage_->Clear(filter); }), 300) << shown;
    EXPECT_EQ(CodeOf([&] { storage_->Count(filter); }), 300) << shown;
    EXPECT_EQ(CodeOf([&] { storage_->GetAllIds(filter); }), 300) << shown;
    EXPECT_EQ(CodeOf([&] { storage_->GetRows(0, 10, filter); }), 300) << shown;
    // Checked after each entry, so that a loss is reported with the text that caused it and the
    // later entries do not run on an emptied store.
    ASSERT_EQ(storage_->Count(L""), 3u) << shown;
  }
  // What does read in full still works, and blank means every object.
  EXPECT_EQ(storage_->Count(L"(name == s'a.txt'){name,d}"), 1u);
  // Blanks alone are the same as an empty condition, and an ordering without a condition also
  // covers all objects.
  EXPECT_EQ(storage_->Count(L"  "), 3u);
  EXPECT_EQ(storage_->GetAllIds(L"{name,d}")->Size(), 3);
  storage_->Clear(L"(name == s'a.txt')");
  EXPECT_EQ(storage_->Count(L""), 2u);
  storage_->Clear(L"");
  EXPECT_EQ(storage_->Count(L""), 0u);
}

// Clearing is no single transaction: objects are removed one by one, and what was removed before
// the failure stays removed. A caller that gets the error must expect a partly cleared store.
TEST_F(StorageTest, ClearStopsAtTheFirstFailureKeepingEarlierWork) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(AddText("c" + std::to_string(i), "x"));
  qb::object third;
  storage_->GetObject(ids[2], third);
  const std::string blocked = StoreFolder() + ToUtf8(third.uuid);
  unlink(blocked.c_str());
  // A directory under the object's name cannot be unlinked and so stops the run at the third
  // object.
  mkdir(blocked.c_str(), 0700);
  // The ordering by row id fixes the sequence, so it is known which objects come before the
  // failing one.
  EXPECT_EQ(CodeOf([&] { storage_->Clear(L"{rowid,a}"); }), 300);
  qb::object o;
  EXPECT_FALSE(storage_->GetObject(ids[0], o));
  EXPECT_FALSE(storage_->GetObject(ids[1], o));
  EXPECT_TRUE(storage_->GetObject(ids[2], o));
  EXPECT_TRUE(storage_->GetObject(ids[3], o));
  rmdir(blocked.c_str());
}

// ---- Restore targets and conflicts -------------------------------------------------------

TEST_F(StorageTest, RestoreDestinationsAndConflictModes) {
  const std::string original = src_ + "orig.txt";
  const std::string given = dir_.path() + "given.txt";
  const std::string inFolder = ToUtf8(restore_) + "/orig.txt";
  struct Case {
    const char* what;
    // Mode 0 refuses a taken target, 1 replaces it, and 2 turns from a taken original place to the
    // given path. Destination 0 is the original place, 2 the given path, and 1 the restore folder,
    // as is the 5 tried below. With mode 2 and both places taken, the conflict names the given
    // path, the last one tried.
    std::int32_t mode, destination;
    std::vector<std::string> existing;  // files present before the restore
    bool result;
    std::string written;   // file holding the object afterwards (empty: none)
    std::string conflict;  // expected conflict path, or the file written in the restore folder
  } cases[] = {
      {"original place, free", 0, 0, {}, true, original, ""},
      {"original place, taken, no overwrite", 0, 0, {original}, false, "", original},
      {"original place, taken, overwrite", 1, 0, {original}, true, original, ""},
      {"restore folder", 0, 1, {}, true, inFolder, inFolder},
      {"restore folder, any other destination", 1, 5, {inFolder}, true, inFolder, inFolder},
      {"given path", 0, 2, {}, true, given, ""},
      {"given path, taken, no overwrite", 0, 2, {given}, false, "", given},
      {"taken, go to the given path", 2, 0, {original}, true, given, ""},
      {"taken, given path taken too", 2, 0, {original, given}, false, "", given},
      {"given path, conflict mode 2 overwrites", 2, 2, {given}, true, given, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share the same three paths, so leftovers of the case before must go first.
    for (const auto& p : {original, given, inFolder}) unlink(p.c_str());
    WriteFile(original, "object content");
    auto id = storage_->Add(L"u", W(original));
    // The source was needed only for adding; each case then decides which targets exist.
    unlink(original.c_str());
    for (const auto& p : c.existing) WriteFile(p, "existing", 0444);  // read-only is no obstacle
    std::wstring conflict;
    EXPECT_EQ(storage_->Restore(id, W(given), c.mode, c.destination, false, conflict), c.result);
    // After a plain success the conflict path is empty. For the restore folder it tells where the
    // file went, as the caller did not name that place.
    EXPECT_EQ(conflict, W(c.conflict));
    // All three places are looked at, not only the expected one, so a file written or replaced in
    // the wrong place is found as well.
    for (const auto& p : {original, given, inFolder}) {
      if (p == c.written) {
        EXPECT_EQ(ReadWholeFile(p), "object content") << p;
      } else if (std::find(c.existing.begin(), c.existing.end(), p) != c.existing.end()) {
        EXPECT_EQ(ReadWholeFile(p), "existing") << p;
      } else {
        EXPECT_FALSE(Exists(p)) << p;
      }
    }
    // No temporary files are left next to the targets.
    std::error_code ignored;  // the restore folder exists only after a restore into it
    // With an error code passed in, a missing folder gives an empty iteration instead of an
    // exception.
    for (const auto& d : {src_, dir_.path(), ToUtf8(restore_) + "/"})
      for (const auto& e : std::filesystem::directory_iterator(d, std::filesystem::directory_options::none, ignored))
        EXPECT_EQ(e.path().filename().string().find(".restoring"), std::string::npos) << e.path();
  }
}

// Opening the target for writing would go through the link into the victim. The link itself has to
// be replaced by the new file, or be reported as a conflict when overwriting is not allowed.
TEST_F(StorageTest, RestoreNeverFollowsALinkAtTheTarget) {
  const std::string victim = dir_.path() + "victim";
  WriteFile(victim, "victim content");
  const std::string target = dir_.path() + "target";
  ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
  auto id = AddText("obj", "object content");
  std::wstring conflict;
  EXPECT_FALSE(storage_->Restore(id, W(target), 0, 2, false, conflict));  // a link counts as taken
  EXPECT_EQ(conflict, W(target));
  EXPECT_TRUE(storage_->Restore(id, W(target), 1, 2, false, conflict));
  // The victim keeps its content although the restore through its link's name succeeded.
  EXPECT_EQ(ReadWholeFile(victim), "victim content");
  struct stat st {};
  // Must not follow links, or a link still in place would pass for a regular file.
  lstat(target.c_str(), &st);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadWholeFile(target), "object content");
}

// The caller's rights decide where a file may be written and whose it becomes. Without a caller
// the service acts for itself and may set the stored owner.
TEST_F(StorageTest, RestoreActsWithTheCallersRights) {
  auto id = AddText("obj", "object content");
  const std::string closed = dir_.path() + "closed/";
  mkdir(closed.c_str(), 0755);  // root's folder: nobody may write here
  const std::string open = dir_.path() + "open/";
  mkdir(open.c_str(), 0755);
  ASSERT_EQ(chown(open.c_str(), 65534, 65534), 0);
  std::wstring conflict;
  EXPECT_EQ(CodeOf([&] { storage_->Restore(id, W(closed + "x"), 1, 2, false, conflict, kNobody); }), 318);
  // The refusal must come before anything appears in the folder.
  EXPECT_FALSE(Exists(closed + "x"));
  ASSERT_TRUE(storage_->Restore(id, W(open + "x"), 1, 2, false, conflict, kNobody));
  struct stat st {};
  stat((open + "x").c_str(), &st);
  // The source belonged to the user running the test; the restored file belongs to the caller
  // instead.
  EXPECT_EQ(st.st_uid, 65534u);  // an unprivileged restore does not take the stored owner
  // A privileged restore puts the stored owner back.
  ASSERT_TRUE(storage_->Restore(id, W(closed + "y"), 1, 2, false, conflict));
  stat((closed + "y").c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(StorageTest, RestoreRefusesBadNamesAndTargets) {
  auto id = AddText("obj", "x");
  std::wstring conflict;
  // The name is read from the row and joined to the restore folder, so a name with separators or
  // dots would lead out of it, and an empty one would name the folder itself. All are refused with
  // 324.
  for (const std::wstring name : {L"..", L"a/../../etc", L"", L"."}) {
    SetRow(id, 100, 1, &name);
    EXPECT_EQ(CodeOf([&] { storage_->Restore(id, L"", 1, 1, false, conflict); }), 324)
        << ToUtf8(name);
  }
  // Missing folders above a given path are not created.
  EXPECT_EQ(CodeOf([&] { storage_->Restore(id, W(dir_.path() + "no/such/folder/x"), 1, 2, false, conflict); }), 324);
  // The target is an existing folder, which mode 1 must not try to replace.
  EXPECT_EQ(CodeOf([&] { storage_->Restore(id, W(dir_.path()), 1, 2, false, conflict); }), 324);
  // The object file vanished: the restore fails, no target appears.
  qb::object o;
  storage_->GetObject(id, o);
  unlink((StoreFolder() + ToUtf8(o.uuid)).c_str());
  // The target is fine this time and the object is at fault, hence the general code and not 324.
  EXPECT_EQ(CodeOf([&] { storage_->Restore(id, W(dir_.path() + "t"), 1, 2, false, conflict); }), 300);
  EXPECT_FALSE(Exists(dir_.path() + "t"));
}

// The original place is whatever the adder named: it must name one place
// from the root when stored, and again when an object is restored there.
TEST_F(StorageTest, OriginalPathsAreAbsoluteAndNormal) {
  const int fd = open((src_ + "prepared").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // One valid prepared file serves all cases, so a refusal can only be due to the path recorded
  // with it.
  qbs::StoreBuffer(fd, "content", 7);
  close(fd);
  // Each path fails for a reason of its own: relative, without a separator, with "..", with ".",
  // with a doubled slash, without a name after the last slash, or empty.
  for (const std::wstring home : {L"../../../../etc/atk-rel", L"relative/x", L"noseparator", L"/srv/../etc/x",
                                  L"/srv/./x", L"/srv//x", L"/trailing/", L""}) {
    EXPECT_EQ(CodeOf([&] { storage_->AddFile(L"u", W(src_ + "prepared"), home, {}, 0x80); }), 300) << ToUtf8(home);
  }
  EXPECT_EQ(storage_->Count(L""), 0u);
  // The path is refused without leaving the copied object in the store.
  EXPECT_TRUE(ObjectFiles(StoreFolder()).empty());

  // A row that holds such a path anyway (an older store, another program)
  // is not restored to its original place.
  const auto id = storage_->AddFile(L"u", W(src_ + "prepared"), W(src_ + "kept.txt"), {}, 0x80);
  // This is where the source folder followed by "../" and the name "escaped" would lead.
  const std::string escaped = dir_.path() + "escaped";
  // Adding would refuse these folders, so they are put into the row directly: one with a step
  // upwards, a relative one and an empty one.
  for (const std::wstring& folder : {W(src_ + "../"), std::wstring(L"relative/../"), std::wstring()}) {
    qb::object o;
    ASSERT_TRUE(storage_->GetObject(id, o));
    o.path = folder;
    o.name = L"escaped";
    {
      opl::schema_database<qb::schema> db;
      db.open(storage_->DatabasePath());
      ASSERT_TRUE(db.update_by_key(o));
    }
    std::wstring conflict;
    // The 324 is the code of a bad target, unlike the 300 that the same kind of path gets when
    // adding.
    EXPECT_EQ(CodeOf([&] { storage_->Restore(id, L"", 1, qbs::restore::kOriginalPlace, false, conflict); }), 324)
        << ToUtf8(folder);
  }
  EXPECT_FALSE(Exists(escaped));
  // A relative folder would have put the file into the current directory of the test.
  EXPECT_FALSE(Exists("escaped"));
}

// A privileged restore writes a file for the owner its rights name; that
// owner's set-user-ID, set-group-ID and capabilities must not come back with
// it, while a file of root's own keeps its mode.
TEST_F(StorageTest, PrivilegedRestoreDropsPrivilegeBitsOfAnotherOwner) {
  REQUIRE_ROOT();
  // vfs_cap_data, revision 2, effective: cap_net_raw permitted.
  const unsigned char cap[20] = {0x01, 0, 0, 0x02, 0, 0x20, 0, 0};
  // The two rows differ in the owner only. The user's 06755 comes back as 0755, root's own comes
  // back whole and may also keep its capability.
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode, restored;
    bool capabilityMayStay;
  } cases[] = {
      {"users", 65534, 06755, 0755, false},
      {"roots", 0, 06755, 06755, true},
  };
  for (const auto& c : cases) {
    // The owner's own folder: the owner could have made the file there.
    const std::string folder = src_ + c.name + "/";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
    const std::string path = folder + "tool";
    WriteFile(path, "#!/bin/sh\n");
    // Changing the owner can clear the set-ID bits and a capability, so the mode is set after it
    // and the capability last.
    ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // Not every file system takes the capability; the check for it is then left out.
    const bool withCap = setxattr(path.c_str(), "security.capability", cap, sizeof cap, 0) == 0;
    const auto id = storage_->Add(L"u", W(path));
    // Both ways to a target are tried, because the bits must be dropped wherever the file goes.
    // For the original place the given path is not used.
    for (const auto& [destination, target] :
         {std::pair{qbs::restore::kOriginalPlace, path}, std::pair{qbs::restore::kGivenPath, path + ".given"}}) {
      unlink(target.c_str());
      std::wstring conflict;
      ASSERT_TRUE(storage_->Restore(id, W(target), 1, destination, false, conflict)) << target;
      struct stat st {};
      ASSERT_EQ(lstat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.owner) << target;
      EXPECT_EQ(st.st_mode & 07777, c.restored) << target;
      if (withCap && !c.capabilityMayStay) {
        EXPECT_EQ(Attr(target, "security.capability"), "<none>") << target;
      }
    }
  }
}

// An adder names the original place and the rights of what it adds. Put
// back by root, the file keeps the stored owner only where that owner could
// have put it itself (created the name, or replaced what is there: in a
// sticky folder only an entry of its own, or any in a folder of its own);
// elsewhere it is root's, and nothing of the stored rights lets the adder
// write to it.
TEST_F(StorageTest, PrivilegedRestoreGivesNoOwnerAFileItCouldNotHaveMadeThere) {
  REQUIRE_ROOT();
  namespace fs = platform::filestream;
  // The adder carries its own group as a supplementary one too, which is what gives it access to
  // the group folder.
  const platform::security::Credentials adder{65534, 65534, {65534}};
  const std::string rootsFolder = dir_.path() + "etc/";  // root's, 0755: the adder may not create here
  const std::string ownFolder = dir_.path() + "own/";
  const std::string groupFolder = dir_.path() + "group/";
  ASSERT_EQ(mkdir(rootsFolder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(ownFolder.c_str(), 0755), 0);
  ASSERT_EQ(chown(ownFolder.c_str(), adder.uid, adder.gid), 0);
  ASSERT_EQ(mkdir(groupFolder.c_str(), 0775), 0);
  // Set again because the umask may have taken the group's write bit.
  ASSERT_EQ(chmod(groupFolder.c_str(), 0775), 0);
  // Root keeps the folder; only the group is the adder's, so any right to create here comes from
  // the group bits.
  ASSERT_EQ(chown(groupFolder.c_str(), 0, adder.gid), 0);
  const std::string stickyFolder = dir_.path() + "shared/";        // root's, 1777
  const std::string ownStickyFolder = dir_.path() + "ownshared/";  // the adder's, 1777
  for (const auto& folder : {stickyFolder, ownStickyFolder}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The sticky bit lets everyone create names, but only the owner of an entry or of the folder
    // may replace or delete one.
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  }
  ASSERT_EQ(chown(ownStickyFolder.c_str(), adder.uid, adder.gid), 0);
  // An access list that lets the adder write, as a file system stores it.
  std::vector<unsigned char> aclWritable;
  {
    // The binary form of an access list is obtained by setting one on a scratch file and reading
    // back the attribute the kernel made of it.
    const std::string scratch = dir_.path() + "acl-scratch";
    WriteFile(scratch, "");
    acl_t acl = acl_from_text("u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--");
    if (acl != nullptr && acl_set_file(scratch.c_str(), ACL_TYPE_ACCESS, acl) == 0) {
      aclWritable.resize(256);
      const ssize_t n = getxattr(scratch.c_str(), "system.posix_acl_access", aclWritable.data(), aclWritable.size());
      // If it cannot be read back, the list stays empty and the case that needs it is skipped.
      aclWritable.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (acl) acl_free(acl);
  }
  const std::string prepared = src_ + "prepared";
  const int fd = open(prepared.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  qbs::StoreBuffer(fd, "PermitRootLogin yes\n", 20);
  close(fd);

  constexpr int kFree = -1;  // nothing at the target's name
  // The decision depends on the folder and on what already has the target's name. Where the adder
  // could have placed the file itself, it gets the file with the stored mode. Elsewhere root owns
  // it and the write bits of group and others are taken off: 0666 and 0664 both become 0644.
  struct Case {
    const char* what;
    std::string folder;
    int present;  // the owner of the file at the target's name, or kFree
    mode_t mode;
    bool withAcl;
    uid_t owner;  // of the restored file
    mode_t restored;
  } cases[] = {
      {"root's folder", rootsFolder, kFree, 0644, false, 0, 0644},
      {"root's folder, writable by all", rootsFolder, kFree, 0666, false, 0, 0644},
      {"root's folder, group-writable with the adder's group", rootsFolder, kFree, 0664, false, 0, 0644},
      {"root's folder, an access list naming the adder", rootsFolder, kFree, 0664, true, 0, 0644},
      {"the adder's own folder", ownFolder, kFree, 0664, false, adder.uid, 0664},
      {"a folder the adder's group may write", groupFolder, kFree, 0644, false, adder.uid, 0644},
      {"a sticky folder open to all, a new name", stickyFolder, kFree, 0664, false, adder.uid, 0664},
      {"a sticky folder open to all, root's file", stickyFolder, 0, 0664, false, 0, 0644},
      {"a sticky folder open to all, another user's file", stickyFolder, 65533, 0644, false, 0, 0644},
      {"a sticky folder open to all, the adder's own file", stickyFolder, int(adder.uid), 0644, false, adder.uid, 0644},
      {"the adder's own sticky folder, root's file", ownStickyFolder, 0, 0644, false, adder.uid, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.withAcl && aclWritable.empty()) continue;  // no access lists on this file system
    const std::string target = c.folder + "sshd_config";
    // Several cases use the same folder, and each sets up the target's name for itself.
    unlink(target.c_str());
    if (c.present != kFree) {
      WriteFile(target, "PermitRootLogin no\n");
      ASSERT_EQ(chown(target.c_str(), c.present, c.present), 0);
    }
    fs::SecurityInfo info;
    info.uid = adder.uid;
    info.gid = adder.gid;
    info.mode = c.mode;
    // Besides the mode, the rights then hold an access entry that would let the adder write even
    // to a file of root.
    if (c.withAcl) info.accessAcl = aclWritable;
    const auto content = fs::EncodeSecurity(info);
    const std::string bytes = qb_test::StreamBytes(fs::kSecurityData, u"", std::string(content.begin(), content.end()));
    // Added with the adder's own credentials: the rights name that user as owner, so they are
    // accepted here. Whether they are honoured is decided at the restore.
    const auto id =
        storage_->AddFile(L"adder", W(prepared), W(target), std::vector<char>(bytes.begin(), bytes.end()), 0x80, adder);
    std::wstring conflict;
    // No caller is given, so this is the privileged restore, with overwriting allowed.
    ASSERT_TRUE(storage_->Restore(id, L"", 1, qbs::restore::kOriginalPlace, false, conflict));
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(ReadWholeFile(target), "PermitRootLogin yes\n");
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, c.restored);
    // The adder tries to write to what root put back.
    int writable = -1;
    {
      // The impersonation ends with the block, so the checks after it run as root again.
      Quenta::security::ThreadImpersonation as(std::make_shared<const platform::security::Credentials>(adder));
      writable = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (writable >= 0) close(writable);
    // Opening for writing succeeds exactly where the adder was given the file. This covers mode,
    // owner and access list in one go.
    EXPECT_EQ(writable >= 0, c.owner == adder.uid);
  }
}

// A link on the way to the target is followed if it belongs to root or to the requester. Any other
// link is refused with 324, even for an administrator, since its owner would otherwise choose
// where a privileged restore writes.
TEST_F(StorageTest, RestorePathFollowsOnlyLinksOfTheRequesterOrRoot) {
  REQUIRE_ROOT();
  // A user's folder whose sub-folder the object came from is swapped for a
  // link to another folder after the object was quarantined.
  const std::string home = dir_.path() + "home/";
  const std::string elsewhere = dir_.path() + "elsewhere/";
  for (const auto& d : {home, elsewhere}) {
    mkdir(d.c_str(), 0755);
    ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  }
  const platform::security::Credentials other{65533, 65533, {}};
  constexpr std::int16_t kWritten = 0;
  // The last case separates the two checks: the requester's own link is followed, and then the
  // folder behind it, which belongs to someone else with mode 0755, refuses the write with 318.
  struct Case {
    const char* what;
    uid_t linkOwner;
    qbs::Caller caller;
    std::int16_t code;
  } cases[] = {
      {"the user's link, an administrator restores", 65534, {}, 324},
      {"another user's link, the user restores", 65533, kNobody, 324},
      {"root's link, an administrator restores", 0, {}, kWritten},
      {"the user's own link, the user restores", 65534, kNobody, kWritten},
      {"root's link, the user restores", 0, kNobody, kWritten},
      // Followed, but the folder it leads to is the user's.
      {"another user's link, that user restores", 65533, other, 318},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string docs = home + "docs";
    mkdir(docs.c_str(), 0755);
    WriteFile(docs + "/report.txt", "object content");
    const auto id = storage_->Add(L"u", W(docs + "/report.txt"));
    // The real folder gives way to a link of the same name, so the recorded path now leads
    // elsewhere.
    std::filesystem::remove_all(docs);
    unlink((elsewhere + "report.txt").c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), docs.c_str()), 0);
    // Changes the owner of the link itself, which is what the rule looks at, and not of the folder
    // behind it.
    ASSERT_EQ(lchown(docs.c_str(), c.linkOwner, c.linkOwner), 0);
    std::wstring conflict;
    std::int16_t code = kWritten;
    try {
      EXPECT_TRUE(storage_->Restore(id, L"", 1, qbs::restore::kOriginalPlace, false, conflict, c.caller));
    } catch (const qbs::Error& e) {
      code = e.Code();
      if (code == 324) {
        // Other bad targets give 324 as well, so the text has to show that the link was the
        // reason.
        EXPECT_NE(e.record()->description().find("symbolic link"), std::string::npos) << e.record()->description();
      }
    }
    EXPECT_EQ(code, c.code);
    if (code == kWritten) {
      EXPECT_EQ(ReadWholeFile(elsewhere + "report.txt"), "object content");
    } else {
      EXPECT_FALSE(Exists(elsewhere + "report.txt"));
    }
    // Removes the link, so that the next case can make a real folder here again.
    unlink(docs.c_str());
  }
}

TEST_F(StorageTest, RestoreIntoAFolderThatChangedMeanwhileIsRefused) {
  // Large enough that most of the stored bytes are still to come after the first 100.
  auto id = AddText("obj", std::string(5000, 'c'));
  qb::object o;
  ASSERT_TRUE(storage_->GetObject(id, o));
  const std::string objectPath = StoreFolder() + ToUtf8(o.uuid);
  // Kept so that the feeder can send the very same bytes through the pipe.
  const std::string stored = ReadWholeFile(objectPath);
  // The object file becomes a pipe, so that the folder can be swapped while
  // the restore is still reading the object.
  unlink(objectPath.c_str());
  // A reader of a pipe waits for data, which holds the restore at a known point for as long as the
  // feeder likes.
  ASSERT_EQ(mkfifo(objectPath.c_str(), 0600), 0);
  const std::string folder = dir_.path() + "swap";
  mkdir(folder.c_str(), 0755);
  std::thread feeder([&] {
    int fd = -1;
    // The restore opens the pipe to read it: then the open for writing is taken.
    platform::testing::Eventually(
        [&] { return (fd = open(objectPath.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, std::chrono::seconds(60));
    if (fd < 0) return;
    // Waiting was switched off only for opening; the writes must wait for room in the pipe again.
    fcntl(fd, F_SETFL, 0);
    (void)!write(fd, stored.data(), 100);
    // By now the restore is reading and has settled on its folder. The path then gets a new, empty
    // folder while the old one lives on under another name.
    rename(folder.c_str(), (folder + ".old").c_str());
    mkdir(folder.c_str(), 0755);
    (void)!write(fd, stored.data() + 100, stored.size() - 100);
    // Closing gives the restore its end of file, so it goes on to the last step, where the change
    // is noticed.
    close(fd);
  });
  std::wstring conflict;
  std::int16_t code = 0;
  try {
    storage_->Restore(id, W(folder + "/out"), 1, 2, false, conflict);
  } catch (const qbs::Error& e) {
    code = e.Code();
    EXPECT_NE(e.record()->description().find("changed"), std::string::npos) << e.record()->description();
  }
  // The restore has ended by now, and the feeder has to end before the folders are looked at.
  feeder.join();
  EXPECT_EQ(code, 324);
  // Neither folder may keep a target or a temporary file, not even the renamed one in which the
  // work was begun.
  for (const auto& d : {folder, folder + ".old"}) EXPECT_TRUE(std::filesystem::is_empty(d)) << d;
}

TEST_F(StorageTest, ProcessKilledWhileRestoringLeavesNoPartialFile) {
  // 4 MiB take long enough to write that a kill has a good chance of landing in the middle.
  std::string content(4 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFile(src_ + "big", content);
  const auto id = storage_->Add(L"u", W(src_ + "big"));
  const std::string folder = dir_.path() + "into/";
  mkdir(folder.c_str(), 0755);
  const std::wstring target = W(folder + "target");
  // Looks at each file in the folder. Right after a kill a temporary beside the target is allowed,
  // provided that it is whole; after a completed restore only the target may be there.
  auto checkFolder = [&](bool afterRestore) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name != "target") {
        // Only a whole file, in the moment between linking and renaming it.
        EXPECT_FALSE(afterRestore) << name;
        EXPECT_NE(name.find(".restoring"), std::string::npos) << name;
      }
      // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
      EXPECT_TRUE(ReadWholeFile(e.path().string()) == content) << name << " is not whole";
    }
  };
  // The rounds wait 3, 7, 11 and 15 ms after the first success, so that the kill falls at
  // different points of the work.
  for (int round = 0; round < 4; ++round) {
    const int restored = KillWhileRepeating(
        [&](qbs::Storage& s) {
          std::wstring conflict;
          s.Restore(id, target, 1, 2, false, conflict);
        },
        3000 + 4000 * round);
    // Without one success the kill would have hit the start of the child, and the round would show
    // nothing about restoring.
    ASSERT_GT(restored, 0) << "round " << round << ": no restore succeeded";
    checkFolder(false);
    // The next restore into the folder leaves only the target.
    std::wstring conflict;
    ASSERT_TRUE(storage_->Restore(id, target, 1, 2, false, conflict));
    checkFolder(true);
  }
}

// A temporary is a dot, a target name, a dot, 16 lower-case hex digits and ".restoring". A restore
// clears such files from its folder, also those of other targets, as long as they are regular
// files that nobody has locked.
TEST_F(StorageTest, RestoreRemovesTemporariesThatADeadRestoreLeft) {
  auto id = AddText("obj", "object content");
  const std::string folder = dir_.path() + "into/";
  mkdir(folder.c_str(), 0755);
  // The entries that stay each miss the pattern in one point: capital digits, no leading dot, text
  // after the end, an empty target name, or a folder instead of a file.
  struct Entry {
    std::string name;
    bool directory, locked, removed;
  } entries[] = {
      {".target.0123456789abcdef.restoring", false, false, true},
      {".other name.fedcba9876543210.restoring", false, false, true},
      {".target.00112233445566aa.restoring", false, true, false},  // a restore still writing it
      {".target.0123456789ABCDEF.restoring", false, false, false},
      {"target.0123456789abcdef.restoring", false, false, false},
      {".target.0123456789abcdef.restoring.bak", false, false, false},
      {"..0123456789abcdef.restoring", false, false, false},
      {".dir.0123456789abcdef.restoring", true, false, false},
  };
  std::vector<int> locks;
  for (const auto& e : entries) {
    const std::string path = folder + e.name;
    if (e.directory) {
      mkdir(path.c_str(), 0755);
      continue;
    }
    WriteFile(path, "part of an obj");
    if (e.locked) {
      locks.push_back(open(path.c_str(), O_RDONLY));
      // The lock belongs to this open descriptor, so the store finds the file taken although it
      // runs in the same process.
      ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
    }
  }
  std::wstring conflict;
  ASSERT_TRUE(storage_->Restore(id, W(folder + "target"), 0, 2, false, conflict));
  // The locks must last until the restore is over; closing the files releases them.
  for (int fd : locks) close(fd);
  EXPECT_EQ(ReadWholeFile(folder + "target"), "object content");
  for (const auto& e : entries) EXPECT_EQ(Exists(folder + e.name), !e.removed) << e.name;
}

TEST_F(StorageTest, RestoreFolderIsMadeForItsCallerPrivately) {
  REQUIRE_ROOT();
  const std::string shared = dir_.path() + "shared/";
  mkdir(shared.c_str(), 0777);
  // Writable by all, so that an ordinary user can make the restore folder in it. The umask may
  // have prevented that in mkdir.
  chmod(shared.c_str(), 0777);
  // Only records the name, as the next check shows.
  storage_->SetRestoreFolder(W(shared + "restored").c_str());
  EXPECT_FALSE(Exists(shared + "restored"));
  auto id = AddText("obj.txt", "object content");
  std::wstring conflict;
  ASSERT_TRUE(storage_->Restore(id, L"", 0, 1, false, conflict, kNobody));
  struct stat st {};
  ASSERT_EQ(stat((shared + "restored").c_str(), &st), 0);
  // The folder is made with the caller's identity and closed to others, so what a user restores
  // stays with that user even below a shared folder.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((shared + "restored/obj.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // Another user cannot restore into it.
  const platform::security::Credentials other{65533, 65533, {}};
  // The folder now belongs to the first caller, and mode 0700 keeps a second one out.
  EXPECT_EQ(CodeOf([&] { storage_->Restore(id, L"", 1, 1, false, conflict, other); }), 318);
}

// With the flag set, a restore writes the content as it is stored but without stream headers: 24
// bytes of text give a file of 24 bytes. Running the scrambler over it once more gives the text
// back, so the operation is its own inverse and keeps the length.
TEST_F(StorageTest, KeepScrambledWritesTheStoredForm) {
  auto id = AddText("obj", "plain text of the object");
  std::wstring conflict;
  ASSERT_TRUE(storage_->Restore(id, W(dir_.path() + "packed"), 0, 2, true, conflict));
  std::string packed = ReadWholeFile(dir_.path() + "packed");
  ASSERT_EQ(packed.size(), 24u);
  qbs::ScrambleBuffer(reinterpret_cast<unsigned char*>(packed.data()),
                      reinterpret_cast<unsigned char*>(packed.data()) + packed.size());
  EXPECT_EQ(packed, "plain text of the object");
}

// ---- Crash safety and concurrency ---------------------------------------------------------------

TEST_F(StorageTest, ObjectFilesWithoutRowsAreRebuiltOrMovedAsideNeverDeleted) {
  // An object with rows, to show that the repair leaves complete ones alone.
  auto id = AddText("kept", "x");
  const std::string uuidText = "{00000000-0000-0000-0000-0000000000a1}";
  const std::string whole = StoreFolder() + uuidText;
  const std::string junk = StoreFolder() + "{00000000-0000-0000-0000-0000000000a2}";
  const std::string busy = StoreFolder() + "{00000000-0000-0000-0000-0000000000a3}";
  const std::string other = StoreFolder() + "notes.txt";
  {
    // A complete object file without rows, as a lost database would leave it.
    int fd = open(whole.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    qbs::StoreBuffer(fd, "lost content", 12);
    close(fd);
  }
  WriteFile(junk, "o");  // cut short: no whole stream header
  WriteFile(busy, "b");
  WriteFile(other, "n");
  int fd = open(busy.c_str(), O_RDONLY);
  // The lock marks the file as being written by someone, so the repair must keep its hands off it.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // A lock belongs to its open file, so the store's own open finds it taken.
  for (int reopen = 0; reopen < 3; ++reopen) qbs::Storage again(1, store_.c_str(), nullptr);
  // Released only after the three openings, each of which had to respect it.
  close(fd);

  // The object added normally and the rebuilt one. Opening three times must not have added the
  // second again.
  EXPECT_EQ(storage_->Count(L""), 2u);
  auto ids = storage_->GetAllIds(L"(uuid == s'" + W(uuidText) + L"')");
  ASSERT_EQ(ids->Size(), 1);
  std::int64_t rebuilt;
  ids->Current(rebuilt);
  qb::object o;
  qb::attributes a;
  ASSERT_TRUE(storage_->GetObjectWithAttributes(rebuilt, o, a));
  // The former name and folder are not in the object file, so the uuid serves as the name and the
  // folder stays empty.
  EXPECT_EQ(o.name, W(uuidText));
  EXPECT_TRUE(o.path.empty());
  EXPECT_EQ(o.size, 12u);
  EXPECT_TRUE(a.rights.empty());
  std::wstring conflict;
  // A rebuilt object has no original place to go back to, so it is restored to the restore folder
  // under its uuid.
  ASSERT_TRUE(storage_->Restore(rebuilt, L"", 0, 1, false, conflict));
  EXPECT_EQ(ReadWholeFile(ToUtf8(restore_) + "/" + uuidText), "lost content");

  EXPECT_FALSE(Exists(junk));
  // A file that cannot be read as an object is moved into a folder of its own under the same name,
  // so that nothing is thrown away.
  EXPECT_EQ(ReadWholeFile(StoreFolder() + qbs::kOrphanFolder + "/{00000000-0000-0000-0000-0000000000a2}"), "o");
  EXPECT_EQ(ReadWholeFile(busy), "b");
  // Names without braces are not the store's business and stay where they are.
  EXPECT_EQ(ReadWholeFile(other), "n");
  ASSERT_TRUE(storage_->GetObject(id, o));
  EXPECT_TRUE(Exists(StoreFolder() + ToUtf8(o.uuid)));
}

// The object files alone must be enough to rebuild the list. Each kind of loss gets a store of its
// own, which is then opened again and again; no opening may lose objects, double them or set the
// damaged file aside anew.
TEST_F(StorageTest, LostDatabaseKeepsTheObjectsOverManyOpens) {
  struct Loss {
    const char* what;
    std::function<void(const std::string& db)> lose;
    bool kept;  // the damaged file is kept aside
  } losses[] = {
      {"deleted", [](const std::string& db) { unlink(db.c_str()); }, false},
      {"emptied", [](const std::string& db) { ASSERT_EQ(truncate(db.c_str(), 0), 0); }, false},
      {"rows deleted",
       [](const std::string& db) {
         // The database stays valid and is merely empty, so it is used as it is and not put aside.
         Quenta::marl::basic_connection c(FromUtf8(db), Quenta::marl::sync_off);
         c.execute("delete from objects; delete from objattrs;");
       },
       false},
      {"garbage", [](const std::string& db) { WriteFile(db, "no database " + std::string(9000, 'x')); }, true},
      {"pages overwritten",
       [](const std::string& db) {
         std::string bytes = ReadWholeFile(db);
         // The first 100 bytes stay, so the file still begins like a database and the damage lies
         // further in.
         for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
         WriteFile(db, bytes);
       },
       true},
  };
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.what);
    const std::wstring folder = dir_.wpath() + FromUtf8(loss.what);
    // Keyed by uuid, the one thing that survives in the file name; row ids and names may differ
    // after the rebuild.
    std::map<std::wstring, std::string> contents;  // by uuid
    {
      qbs::Storage s(1, folder.c_str(), nullptr);
      // An empty object counts as whole and has to come back like the others.
      for (const std::string& content : {std::string(), std::string(10000, 'z'), std::string("small")}) {
        WriteFile(src_ + "f", content);
        qb::object o;
        ASSERT_TRUE(s.GetObject(s.Add(L"u", W(src_ + "f")), o));
        contents[o.uuid] = content;
      }
      // The loss happens while the store still has the database open, as it would in a running
      // service.
      loss.lose(ToUtf8(s.DatabasePath()));
    }
    for (int reopen = 0; reopen < 4; ++reopen) {
      qbs::Storage s(1, folder.c_str(), nullptr);
      ASSERT_EQ(s.Count(L""), contents.size()) << "open " << reopen;
    }
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(ToUtf8(folder)))
      aside += e.path().filename().string().rfind("quarantine.db.damaged-", 0) == 0;
    // One damaged copy after several openings shows that it was put aside once and replaced by a
    // sound database.
    EXPECT_EQ(aside, loss.kept ? 1u : 0u);
    qbs::Storage s(1, folder.c_str(), nullptr);
    for (auto e = s.GetRows(0, 100, L""); !e->IsEnd(); e->MoveNext()) {
      qb::object o;
      e->Current(o);
      ASSERT_EQ(contents.count(o.uuid), 1u);
      // The size is worked out again from the object file and must be that of the content, without
      // the headers.
      EXPECT_EQ(o.size, contents[o.uuid].size());
      std::wstring conflict;
      const std::string out = dir_.path() + "lost.out";
      unlink(out.c_str());
      ASSERT_TRUE(s.Restore(o.rowid, W(out), 1, 2, false, conflict));
      EXPECT_EQ(ReadWholeFile(out), contents[o.uuid]);
    }
  }
}

// Two processes write to one database at the same time. Each has to wait for the other rather than
// fail, and in the end rows and files must agree: 2 * 25 = 50 objects.
TEST_F(StorageTest, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kPerProcess = 25;
  WriteFile(src_ + "shared", std::string(5000, 's'));
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(60);  // a deadlock ends the child and fails the test
      int failures = 0;
      // Opened after the fork, so each process has a connection of its own.
      qbs::Storage s(1, store_.c_str(), nullptr);
      for (int i = 0; i < kPerProcess; ++i) {
        try {
          s.Add(L"p" + std::to_wstring(p), W(src_ + "shared"));
        } catch (...) {
          ++failures;
        }
      }
      // Leaves at once, so that the child neither destroys the fixture it inherited nor goes on
      // with the remaining tests.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Counted by the parent's store, which was open all the while and must see what the others
  // committed.
  EXPECT_EQ(storage_->Count(L""), 2u * kPerProcess);
  EXPECT_EQ(storage_->Count(L"(user == s'p0')"), static_cast<std::uint32_t>(kPerProcess));
  EXPECT_EQ(RowUuids(), ObjectFiles(StoreFolder()));
}

// A writer that dies after writing an object file and before committing its
// rows leaves no object behind; one that dies after the commit and before
// the file took its name leaves a whole object. A pending file its writer
// still holds is left alone.
TEST_F(StorageTest, AWriterThatDiesAroundItsCommitLeavesOneWholeObjectOrNone) {
  const std::wstring folder = FromUtf8(StoreFolder());
  // A default object comes with a fresh uuid, which is borrowed here as a name for a file.
  const std::wstring uncommitted = qb::object().uuid;
  const std::wstring committed = qb::object().uuid;
  // Goes through the steps of an add by hand and stops before the file gets its final name, with
  // or without the rows committed.
  auto dieWriting = [&](const std::wstring& uuid, bool commit) {
    const pid_t pid = fork();
    if (pid == 0) {
      qbs::NewObjectFile file(folder, uuid);
      qbs::StoreBuffer(file.fd(), "content", 7);
      // The content has to be on disk before the rows that promise it are committed.
      file.Sync();
      if (commit) {
        qb::object o;
        // The file was named first, so both rows have to take over its uuid in place of the one
        // they were made with.
        o.uuid = uuid;
        o.path = W(src_);
        o.name = L"obj";
        o.size = 7;
        qb::attributes a;
        a.uuid = uuid;
        opl::schema_database<qb::schema> db;
        db.open(storage_->DatabasePath());
        // Both rows in one transaction: a reader sees the two together or neither.
        Quenta::marl::transaction tx(db.connection());
        db.insert(o);
        db.insert(a);
        tx.commit();
      }
      _exit(0);  // dies here: no destructor, no rename
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  dieWriting(uncommitted, false);
  dieWriting(committed, true);
  const std::wstring busy = qb::object().uuid;
  // This writer lives in the test process and keeps its file open across the repair below.
  auto writing = std::make_unique<qbs::NewObjectFile>(folder, busy);
  qbs::StoreBuffer(writing->fd(), "busy", 4);
  const std::string suffix = qbs::kPendingSuffix;
  EXPECT_TRUE(Exists(ToUtf8(folder + uncommitted) + suffix));
  // The committed object has rows by now, but its file still goes by the pending name. The repair
  // has to finish that step.
  EXPECT_FALSE(Exists(ToUtf8(folder + committed)));

  // The new store is opened before the old one is closed, and opening it runs the repair.
  storage_ = std::make_unique<qbs::Storage>(qbs::kQuarantine, store_.c_str(), restore_.c_str());
  EXPECT_EQ(storage_->Count(L""), 1u);
  EXPECT_EQ(RowUuids(), (std::set<std::wstring>{committed}));
  EXPECT_FALSE(Exists(ToUtf8(folder + uncommitted) + suffix));
  EXPECT_FALSE(Exists(ToUtf8(folder + uncommitted)));
  // A pending file without rows was never promised to anyone, so it is deleted and not kept among
  // the orphans.
  EXPECT_FALSE(Exists(StoreFolder() + qbs::kOrphanFolder + "/" + ToUtf8(uncommitted)));
  EXPECT_TRUE(Exists(ToUtf8(folder + busy) + suffix)) << "its writer still holds it";
  auto ids = storage_->GetAllIds(L"");
  std::int64_t id;
  ids->Current(id);
  const std::string out = dir_.path() + "out";
  std::wstring conflict;
  ASSERT_TRUE(storage_->Restore(id, W(out), 0, 2, false, conflict));
  EXPECT_EQ(ReadWholeFile(out), "content");

  // The writer that lived on puts its file in place once it commits.
  writing->Place();
  writing.reset();
  // The file is in place under its final name: one stream header and the 4 bytes of "busy".
  EXPECT_EQ(ReadWholeFile(ToUtf8(folder + busy)).size(), platform::filestream::kHeaderSize + 4);
}

TEST_F(StorageTest, ProcessKilledWhileAddingLeavesWholeObjectsOnly) {
  WriteFile(src_ + "big", std::string(2 << 20, 'b'));
  // Grows over the rounds, because all of them add to the same store.
  std::size_t added = 0;  // adds the killed processes reported as done
  for (int round = 0; round < 4; ++round) {
    // The delays of 5, 12, 19 and 26 ms spread the kills over different steps of an add.
    const int reported = KillWhileRepeating([&](qbs::Storage& s) { s.Add(L"k", W(src_ + "big")); }, 5000 + 7000 * round);
    ASSERT_GT(reported, 0) << "round " << round << ": no add succeeded";
    added += static_cast<std::size_t>(reported);
    // Opening the store again deals with what the killed process left.
    storage_ = std::make_unique<qbs::Storage>(1, store_.c_str(), nullptr);
    // After the repair no row lacks its file and no file lacks its row, and no pending file is
    // left either.
    EXPECT_EQ(RowUuids(), ObjectFiles(StoreFolder())) << "round " << round;
    // Each kill may end one add after its commit and before its report.
    EXPECT_GE(storage_->Count(L""), added) << "round " << round;
    // Each killed process can have committed one object it could not report. After the first round
    // that allows one more than reported, after the fourth round four.
    EXPECT_LE(storage_->Count(L""), added + static_cast<std::size_t>(round) + 1) << "round " << round;
    for (auto e = storage_->GetAllIds(L""); !e->IsEnd(); e->MoveNext()) {
      std::int64_t id;
      e->Current(id);
      qb::object o;
      ASSERT_TRUE(storage_->GetObject(id, o));
      // A row rebuilt from a bare file would have an empty folder and the uuid as its name, so the
      // full source path shows that the row came from a committed add.
      EXPECT_EQ(o.path + o.name, W(src_ + "big")) << "a row rebuilt from a file its add never committed";
      std::wstring conflict;
      const std::string out = dir_.path() + "check";
      unlink(out.c_str());
      ASSERT_TRUE(storage_->Restore(id, W(out), 1, 2, false, conflict));
      // The size is enough here, since the source is one byte value repeated over 2 MiB.
      ASSERT_EQ(ReadWholeFile(out).size(), std::size_t{2} << 20);
    }
  }
}

}  // namespace
