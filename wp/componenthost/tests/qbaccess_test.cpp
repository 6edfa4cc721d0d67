/*
 * Tests two real stores, a quarantine and a backup, in a temporary folder. Content goes in through
 * BackupOrQuarantine from a TestObject, and is then checked from three sides: the row in the
 * database, the object file on disk and the bytes that Restore gives back. Other tests go through
 * the object system, where an enumerator is stepped with Next and hands out streams; releasing a
 * stream is what frees its object for another one and carries out a deletion, which Observer
 * records. One test forks workers and kills them to see what a store holds when it is opened
 * again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "platform/filestream.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/opl/query.h"
#include "tarsk/qb/qbapi.h"
#include "wp/qbaccess.h"

namespace Tarsk::QB {
namespace {
namespace fs = std::filesystem;
using component::framework::RefPtr;
using platform::text::FromUtf8;
using platform::text::ToUtf8;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected content, not as an exception.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An engine object for the tests: a file it holds open, or content of its own.
class TestObject final : public IEngineObject {
 public:
  // Takes over the descriptor and closes it in the destructor. If the caller's open failed, the -1
  // turns this into an object without a file and with empty content.
  TestObject(std::wstring name, int fd) : name_(std::move(name)), fd_(fd) {}
  TestObject(std::wstring name, std::string content) : name_(std::move(name)), content_(std::move(content)) {}
  ~TestObject() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // The count is a constant because the tests keep these objects on the stack: Release must not
  // delete them, and the object has to outlive the call it is passed to.
  std::int32_t AddRef() override { return 1; }
  std::int32_t Release() override { return 1; }
  // An object with content of its own reports kNoOwnFile here but still answers GetFileName, as a
  // member of an archive would.
  std::int32_t GetNativeFileName(wchar_t* b, std::uint32_t* n) override {
    return fd_ < 0 ? kNoOwnFile : Name(b, n);
  }
  std::int32_t GetFileName(wchar_t* b, std::uint32_t* n) override { return Name(b, n); }
  std::int64_t GetSize() override {
    if (fd_ < 0) return static_cast<std::int64_t>(content_.size());
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? st.st_size : -1;
  }
  // pread takes the offset with the call and leaves the descriptor's position alone, so reads may
  // come in any order. Own content is cut at its end: of 14 bytes, a read of 64 at offset 10 gives
  // 4, and one at offset 14 gives 0.
  std::int64_t Read(std::uint64_t offset, void* buffer, std::uint32_t size) override {
    if (fd_ >= 0) return ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (offset >= content_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(size, content_.size() - offset);
    std::memcpy(buffer, content_.data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  int GetDescriptor() override { return fd_; }

  // Refuses the name however large the buffer is, so a caller that grows its buffer to the
  // reported length is turned down again.
  bool nameNeverFits = false;

 private:
  // Lengths count wide characters with the terminator, so "a.bin" needs 6. When the buffer is too
  // short, the needed length goes into *n and the buffer is left untouched; on success *n keeps
  // the caller's value.
  std::int32_t Name(wchar_t* b, std::uint32_t* n) {
    const auto need = static_cast<std::uint32_t>(name_.size() + 1);
    if (nameNeverFits || *n < need) {
      *n = need;
      return kBufferTooSmall;
    }
    std::memcpy(b, name_.c_str(), need * sizeof(wchar_t));
    return 0;
  }
  std::wstring name_;
  int fd_ = -1;
  std::string content_;
};

class Observer : public AvOsObserver {
 public:
  void AVStreamDeleted(std::int32_t kind, const qb::object& row) override { deleted.push_back({kind, row.rowid}); }
  void AVStreamDeleteError(std::int32_t, const qb::object& row, std::uint32_t code) override {
    failed.push_back({row.rowid, code});
  }
  // Pairs of storage kind and row id, in the order of the calls.
  std::vector<std::pair<std::int32_t, std::int64_t>> deleted;
  // Pairs of row id and error code.
  std::vector<std::pair<std::int64_t, std::uint32_t>> failed;
};

class QbAccessTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so both stores start in a temporary folder of their
  // own. The source files go to "src" beside the store folders, which keeps them out of the counts
  // of object files.
  void SetUp() override {
    quarantine_ = std::make_unique<Storage>(kQuarantine, FromUtf8(dir_.str() + "/Quarantine").c_str(), nullptr);
    backup_ = std::make_unique<Storage>(kBackup, FromUtf8(dir_.str() + "/Backup").c_str(), nullptr);
    fs::create_directories(dir_.path() / "src");
  }

  // A file with content, mode and an extended attribute, as a scanned file.
  std::int64_t QuarantineFile(const std::string& name, const std::string& content) {
    const fs::path p = dir_.path() / "src" / name;
    // The temporary stream is destroyed at the end of this statement, which flushes the content
    // before the file is opened for reading below.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), 0640);
    ::setxattr(p.c_str(), "user.origin", "test", 4, 0);
    TestObject object(FromUtf8(p.string()), ::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    StoreRequest request;
    // The request just points to the object on this stack frame, so the storing has to finish
    // before the function returns.
    request.object = &object;
    request.virusName = L"Test.Virus";
    request.virusType = 302;
    request.level = 401;
    request.status = 104;
    request.user = L"root";
    return BackupOrQuarantine(*quarantine_, request);
  }

  // A failed Restore is recorded without ending the test; the caller's comparison of the content
  // then fails as well.
  std::string Restored(Storage& store, std::int64_t id, const std::string& name) {
    std::wstring conflict;
    const fs::path target = dir_.path() / name;
    EXPECT_TRUE(store.Restore(id, FromUtf8(target.string()), 1, restore::kGivenPath, false, conflict));
    return ReadAll(target);
  }

  // StorageFolder ends in '/', so appending the uuid gives the whole path of the object file.
  fs::path ObjectFile(Storage& store, const std::wstring& uuid) const {
    return fs::path(ToUtf8(store.StorageFolder() + uuid));
  }

  // Declared ahead of the stores, and so destroyed after them: the folder outlives whatever they
  // hold open in it.
  platform::testing::TempDir dir_{"qbaccess"};
  std::unique_ptr<Storage> quarantine_, backup_;
};

TEST_F(QbAccessTest, AScannedFileBecomesAnObjectWithItsRowAndAttributes) {
  const std::string content = "infected content\n" + std::string(10000, 'x');
  const std::int64_t id = QuarantineFile("bad.exe", content);
  qb::object row;
  qb::attributes attributes;
  ASSERT_TRUE(quarantine_->GetObjectWithAttributes(id, row, attributes));
  EXPECT_EQ(row.name, L"bad.exe");
  // The source path is split at its last '/', which stays with the path part, so path + name gives
  // the full source again. The test with the killed workers relies on this.
  EXPECT_EQ(row.path, FromUtf8((dir_.path() / "src").string()) + L"/");
  EXPECT_EQ(row.virname, L"Test.Virus");
  EXPECT_EQ(row.virtype, 302);
  EXPECT_EQ(row.level, 401);
  EXPECT_EQ(row.status, 104);
  EXPECT_EQ(row.user, L"root");
  EXPECT_EQ(row.size, content.size());
  EXPECT_FALSE(attributes.rights.empty());  // mode, owner and ACLs of the file

  const fs::path object = ObjectFile(*quarantine_, row.uuid);
  struct stat st {};
  ASSERT_EQ(::stat(object.c_str(), &st), 0);
  // The source had mode 0640; the stored object can be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(object).find("infected content"), std::string::npos);  // scrambled on disk
  const int fd = ::open(object.c_str(), O_RDONLY);
  // flock locks belong to the open file description, so a lock still held through another
  // descriptor would refuse this one even within the same process. LOCK_NB makes that a failure
  // instead of a hang.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // nobody holds it any more
  ::close(fd);

  EXPECT_EQ(Restored(*quarantine_, id, "back.exe"), content);
  char value[8] = {};
  // 4 is the length of "test", the value set on the source: the extended attribute came back with
  // the content.
  EXPECT_EQ(::getxattr((dir_.path() / "back.exe").c_str(), "user.origin", value, sizeof value), 4);
}

TEST_F(QbAccessTest, ObjectsWithoutAFileOfTheirOwnAndFailures) {
  // The name leads through an archive, and the row takes what follows the last '/', "member.exe".
  // The string constructor leaves fd_ at -1, so the content comes from memory.
  TestObject part(L"/srv/archive.zip//member.exe", std::string("member content"));
  StoreRequest request;
  request.object = &part;
  const std::int64_t id = BackupOrQuarantine(*backup_, request);
  qb::object row;
  ASSERT_TRUE(backup_->GetObject(id, row));
  EXPECT_EQ(row.name, L"member.exe");
  EXPECT_EQ(row.size, 14u);
  EXPECT_EQ(Restored(*backup_, id, "member.exe"), "member content");

  // Gives 0 when nothing was thrown. An exception of another type passes through and fails the
  // test.
  auto codeOf = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return static_cast<int>(e.Code());
    }
    return 0;
  };
  part.nameNeverFits = true;
  EXPECT_EQ(codeOf([&] { BackupOrQuarantine(*backup_, request); }), 323);
  part.nameNeverFits = false;

  // The store's folder is gone: nothing is left behind, neither row nor file.
  const std::uint32_t before = backup_->Count(L"");
  const fs::path folder = fs::path(ToUtf8(backup_->StorageFolder())).parent_path();  // without its final '/'
  fs::rename(folder, dir_.path() / "moved");
  EXPECT_EQ(codeOf([&] { BackupOrQuarantine(*backup_, request); }), 325);
  // The failed call may have made the folder anew, and a rename onto a folder that isn't empty
  // fails. remove_all accepts a path that does not exist, so this line is right in both cases.
  fs::remove_all(folder);
  fs::rename(dir_.path() / "moved", folder);
  EXPECT_EQ(backup_->Count(L""), before);
  std::size_t files = 0;
  // Object files are named by their uuid and begin with '{'; other entries of the folder are not
  // counted. The comparison adds one for each match.
  for (const auto& e : fs::directory_iterator(folder)) files += e.path().filename().string().front() == '{';
  EXPECT_EQ(files, before);
}

// A worker killed (SIGKILL) at any point of its backups leaves, once the
// store opens again, only whole objects that each have their row with the
// object's source: nothing half written, and no row rebuilt from a file its
// backup never committed.
TEST_F(QbAccessTest, AWorkerKilledWhileBackingUpLeavesOnlyObjectsWithTheirSources) {
  const fs::path source = dir_.path() / "src" / "big.exe";
  // 2 << 20 bytes are 2 MiB, which gives the kill a wider stretch of copying to land in than a few
  // bytes would.
  std::ofstream(source, std::ios::binary) << std::string(2 << 20, 'b');
  const std::wstring folder = FromUtf8(dir_.str() + "/Backup");
  std::size_t reported = 0;  // backups the killed workers said were done
  for (int round = 0; round < 4; ++round) {
    // The worker writes one byte per finished backup. The parent has to close its own write end
    // after the fork: the read loop below ends at end of file, which comes once the dead worker's
    // end is closed too.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(done[0]);
      // The worker opens a store of its own instead of using the inherited backup_. From here on
      // it loops until it is killed, so neither this store's destructor nor the fixture's clean-up
      // runs in the child.
      Storage store(kBackup, folder.c_str(), nullptr);
      for (;;) {
        // A backup that throws is swallowed and tried again, and as the write comes after it, no
        // byte is sent for it.
        try {
          TestObject object(FromUtf8(source.string()), ::open(source.c_str(), O_RDONLY | O_CLOEXEC));
          StoreRequest request;
          request.object = &object;
          request.virusName = L"Test.Virus";
          BackupOrQuarantine(store, request);
          (void)!::write(done[1], "d", 1);
        } catch (...) {
        }
      }
    }
    ::close(done[1]);
    char c;
    pollfd first{done[0], POLLIN, 0};
    // Waits up to 60 seconds for the first report, so that the kill comes after at least one
    // complete backup. The byte read here is missing from the pipe afterwards.
    const bool began = ::poll(&first, 1, 60000) == 1 && ::read(done[0], &c, 1) == 1;
    // The delays are 5, 12, 19 and 26 ms for rounds 0 to 3, which moves the kill to different
    // points of the worker's loop.
    if (began) ::usleep(static_cast<useconds_t>(5000 + 7000 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Checked after the kill and the waitpid, as a failed assertion returns at once and would
    // otherwise leave the worker running.
    ASSERT_TRUE(began) << "round " << round << ": no backup was done";
    // Starts at 1 for the byte already taken after the poll.
    std::size_t n = 1;
    while (::read(done[0], &c, 1) == 1) ++n;
    ::close(done[0]);
    reported += n;

    // The new store is constructed before the assignment destroys the old one, so for a moment
    // both are open on the same folder.
    backup_ = std::make_unique<Storage>(kBackup, folder.c_str(), nullptr);
    std::set<std::wstring> rows, files;
    for (auto e = backup_->GetRows(0, 100000, L""); !e->IsEnd(); e->MoveNext()) {
      qb::object o;
      e->Current(o);
      rows.insert(o.uuid);
      EXPECT_EQ(o.path + o.name, FromUtf8(source.string())) << "a row without its source";
    }
    for (const auto& e : fs::directory_iterator(ToUtf8(folder))) {
      const std::string name = e.path().filename().string();
      // A pending file carries the uuid with a suffix and so begins with '{' too. One left behind
      // would be in this set without a matching row and break the comparison below.
      if (name.front() == '{') files.insert(FromUtf8(name));
    }
    EXPECT_EQ(rows, files) << "round " << round;
    // Each kill may end one backup after its commit and before its report.
    EXPECT_GE(rows.size(), reported) << "round " << round;
    // Rounds count from 0, so after round 2 there have been three kills, and up to reported + 3
    // rows are allowed.
    EXPECT_LE(rows.size(), reported + static_cast<std::size_t>(round) + 1) << "round " << round;
  }
  std::int64_t any = 0;
  backup_->GetAllIds(L"")->Current(any);
  EXPECT_EQ(Restored(*backup_, any, "back.exe").size(), std::size_t{2} << 20);
}

// A worker taking a run over asks again to store what its predecessor
// stored: the same run's copy of the same unchanged file is handed back, and
// anything else is a new object.
TEST_F(QbAccessTest, ARunStoresOneFileOnceAndEverythingElseAnew) {
  const platform::Uuid run{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const platform::Uuid other{9, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const fs::path source = dir_.path() / "src" / "bad.exe";
  const fs::path second = dir_.path() / "src" / "worse.exe";
  std::ofstream(source, std::ios::binary) << "infected";
  std::ofstream(second, std::ios::binary) << "infected";
  // Opens the file anew and builds a fresh request each time, as a second worker would, so the
  // earlier copy has to be recognised from what the store kept.
  const auto store = [&](const fs::path& file, const platform::Uuid& by, bool* reused) {
    TestObject object(FromUtf8(file.string()), ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    StoreRequest request;
    request.object = &object;
    request.virusName = L"Test.Virus";
    request.run = by;
    return BackupOrQuarantine(*backup_, request, reused);
  };
  // Starts as true, so the false expected below must have been written by the call.
  bool reused = true;
  const std::int64_t first = store(source, run, &reused);
  EXPECT_FALSE(reused);
  EXPECT_EQ(store(source, run, &reused), first);
  EXPECT_TRUE(reused);
  EXPECT_EQ(backup_->Count(L""), 1u);

  // Each of these is another object: a new row and object file.
  const struct {
    const char* what;
    std::function<std::int64_t()> store;
  } kOthers[] = {
      {"another run", [&] { return store(source, other, &reused); }},
      {"another file", [&] { return store(second, run, &reused); }},
      {"the file changed",
       [&] {
         // The append runs when the loop reaches this case. Table order matters: the case after it
         // stores the longer "infected more" as well.
         std::ofstream(source, std::ios::binary | std::ios::app) << " more";
         return store(source, run, &reused);
       }},
      {"no run named", [&] { return store(source, platform::Uuid{}, &reused); }},
  };
  std::set<std::int64_t> ids{first};
  for (const auto& c : kOthers) {
    // insert reports false for an id that is already in the set, so handing back any earlier
    // object fails here. The store call runs first and sets reused for the next check.
    EXPECT_TRUE(ids.insert(c.store()).second) << c.what;
    EXPECT_FALSE(reused) << c.what;
  }
  EXPECT_EQ(backup_->Count(L""), ids.size());
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(ToUtf8(backup_->StorageFolder())))
    files += e.path().filename().string().front() == '{';
  EXPECT_EQ(files, ids.size());

  // A copy its writer left half made (killed before its rows were
  // committed) is no copy: it is made again under the same name.
  qb::object row;
  // This pairing of file and run has not been stored above, so it makes a new object whose uuid is
  // known for the steps below.
  ASSERT_TRUE(backup_->GetObject(store(second, other, &reused), row));
  backup_->Remove(row.rowid);
  const fs::path pending = ObjectFile(*backup_, row.uuid).string() + kPendingSuffix;
  // Three of the eight bytes of "infected" play the unfinished copy.
  std::ofstream(pending, std::ios::binary) << "inf";
  qb::object again;
  ASSERT_TRUE(backup_->GetObject(store(second, other, &reused), again));
  EXPECT_FALSE(reused);
  // The uuid repeats although the row was removed, so it follows from the request and is not drawn
  // at random; that is how the new copy meets the leftover file.
  EXPECT_EQ(again.uuid, row.uuid);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(Restored(*backup_, again.rowid, "again.exe"), "infected");
}

TEST_F(QbAccessTest, CopyToTheBackupAndModifyARow) {
  const std::int64_t id = QuarantineFile("copied.doc", "document content");
  qb::object copy;
  // Copying into the same store and copying an id that does not exist both come back as false,
  // without an exception.
  EXPECT_FALSE(CopyToOtherStorage(*quarantine_, *quarantine_, id, copy));
  EXPECT_FALSE(CopyToOtherStorage(*quarantine_, *backup_, id + 1000, copy));
  ASSERT_TRUE(CopyToOtherStorage(*quarantine_, *backup_, id, copy));
  qb::object original;
  ASSERT_TRUE(quarantine_->GetObject(id, original));  // stays where it was
  // The copy is an object in its own right, with its own uuid and row id; its id in the backup is
  // copy.rowid, not id.
  EXPECT_NE(copy.uuid, original.uuid);
  EXPECT_EQ(copy.virname, L"Test.Virus");
  EXPECT_EQ(Restored(*backup_, copy.rowid, "from-backup.doc"), "document content");

  original.status = 103;  // a false alarm
  // Passes the whole row as it was read, with one field changed, and then reads it again from the
  // store to see the change was kept.
  EXPECT_TRUE(ModifyObject(*quarantine_, original));
  qb::object read;
  ASSERT_TRUE(quarantine_->GetObject(id, read));
  EXPECT_EQ(read.status, 103);
}

TEST_F(QbAccessTest, TheObjectSystemReadsWritesAndDeletesObjects) {
  const std::string first = "first object content";
  const std::int64_t a = QuarantineFile("a.bin", first);
  const std::int64_t b = QuarantineFile("b.bin", "second");
  qb::object rowA;
  ASSERT_TRUE(quarantine_->GetObject(a, rowA));
  // Kept from before the stream is opened, to compare the length of the object file after the
  // write.
  const std::string onDisk = ReadAll(ObjectFile(*quarantine_, rowA.uuid));

  Observer observer;
  auto os = CreateObjectSystem(*quarantine_, {a, b}, &observer);
  RefPtr<AVSTRM::IAVObjEnum> objects;
  ASSERT_EQ(os->CreateEnum(objects.put()), 0);
  RefPtr<AVSTRM::IAVStream> stream;
  EXPECT_EQ(objects->OpenStream(stream.put()), 1);  // not started yet
  ASSERT_EQ(objects->Next(), 0);
  std::uint64_t size = 0;
  ASSERT_EQ(objects->GetObjectSize(&size), 0);
  EXPECT_EQ(size, first.size());
  ASSERT_EQ(objects->OpenStream(stream.put()), 0);
  RefPtr<AVSTRM::IAVStream> second;
  EXPECT_EQ(objects->OpenStream(second.put()), 1);  // one stream at a time on an object
  stream.reset();
  ASSERT_EQ(objects->OpenStream(stream.put()), 0);

  std::string read(64, '\0');
  std::uint32_t got = 0;
  ASSERT_EQ(stream->Read(read.data(), 64, &got), 0);
  // 64 bytes are asked for and 20 exist; the read still succeeds and got gives the real length, so
  // the rest of the buffer has to be cut off.
  EXPECT_EQ(read.substr(0, got), first);
  std::uint64_t position = 0;
  // Origin 0 counts from the start. Offset 6 is just past "first ", and "OBJECT" is as long as the
  // word it replaces, so the size of the object stays the same.
  ASSERT_EQ(stream->Seek(6, 0, &position), 0);
  ASSERT_EQ(stream->Write("OBJECT", 6, &got), 0);
  ASSERT_EQ(stream->Seek(0, 0, &position), 0);
  ASSERT_EQ(stream->Read(read.data(), 64, &got), 0);
  EXPECT_EQ(read.substr(0, got), "first OBJECT content");
  std::uint32_t length = 2;
  wchar_t name[16];
  // A buffer of 2 is too short: the call gives 17 and sets length to 6, five characters and the
  // terminator. The second call passes that length back and succeeds.
  EXPECT_EQ(stream->GetName(name, &length), 17);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(stream->GetName(name, &length), 0);
  EXPECT_EQ(std::wstring(name), L"a.bin");
  // The stream is released before the object file is read, so that what was written has reached
  // it.
  stream.reset();
  const std::string after = ReadAll(ObjectFile(*quarantine_, rowA.uuid));
  EXPECT_EQ(after.size(), onDisk.size());
  EXPECT_EQ(after.find("OBJECT"), std::string::npos);  // what was written went in scrambled

  // The next object, marked for deletion.
  ASSERT_EQ(objects->Next(), 0);
  ASSERT_EQ(objects->OpenStream(stream.put()), 0);
  const qb::object* row = nullptr;
  ASSERT_EQ(stream->GetObjectRow(&row), 0);
  // Copied while the stream is open, as the row behind the pointer may not outlive it.
  const std::wstring uuidB = row->uuid;
  EXPECT_EQ(stream->SetDeleteOnClose(1), 0);
  // The mark takes effect here, when the stream is released; the observer, the row and the file
  // are checked afterwards.
  stream.reset();
  EXPECT_EQ(observer.deleted, (std::vector<std::pair<std::int32_t, std::int64_t>>{{kQuarantine, b}}));
  qb::object gone;
  EXPECT_FALSE(quarantine_->GetObject(b, gone));
  EXPECT_FALSE(fs::exists(ObjectFile(*quarantine_, uuidB)));

  // Stepping off the end still gives 0, and the call after that gives 1: two objects answer 0, 0,
  // 0, 1.
  ASSERT_EQ(objects->Next(), 0);  // past the last object: no current one
  EXPECT_EQ(objects->OpenStream(stream.put()), 1);
  EXPECT_EQ(objects->Next(), 1);
  objects.reset();
  os.reset();

  // Over the whole store: the object left.
  os = CreateObjectSystemOfAll(*quarantine_, nullptr);
  ASSERT_EQ(os->CreateEnum(objects.put()), 0);
  ASSERT_EQ(objects->Next(), 0);
  ASSERT_EQ(objects->OpenStream(stream.put()), 0);
  ASSERT_EQ(stream->GetObjectRow(&row), 0);
  EXPECT_EQ(row->rowid, a);
  stream.reset();
  objects.reset();
  os.reset();
}

TEST_F(QbAccessTest, AnObjectThatCannotBeDeletedKeepsItsRowAndIsReported) {
  const std::int64_t id = QuarantineFile("stuck.bin", "content");
  qb::object row;
  ASSERT_TRUE(quarantine_->GetObject(id, row));
  Observer observer;
  auto os = CreateObjectSystem(*quarantine_, {id}, &observer);
  RefPtr<AVSTRM::IAVObjEnum> objects;
  ASSERT_EQ(os->CreateEnum(objects.put()), 0);
  ASSERT_EQ(objects->Next(), 0);
  RefPtr<AVSTRM::IAVStream> stream;
  ASSERT_EQ(objects->OpenStream(stream.put()), 0);
  // The name now holds a folder, which the deletion cannot remove.
  const fs::path file = ObjectFile(*quarantine_, row.uuid);
  // The stream has to be open before this, since afterwards the name no longer leads to a file.
  fs::rename(file, dir_.path() / "aside");
  fs::create_directory(file);
  stream->SetDeleteOnClose(1);
  stream.reset();
  ASSERT_EQ(observer.failed.size(), 1u);
  EXPECT_EQ(observer.failed[0].first, id);
  EXPECT_NE(observer.failed[0].second, 0u);
  EXPECT_TRUE(quarantine_->GetObject(id, row));
  objects.reset();
  os.reset();
}

TEST_F(QbAccessTest, StreamsUseSixtyFourBitSizesAndOffsets) {
  // An object of 5 GiB, sparse on disk, with a mark written (scrambled, as
  // the store keeps content) past the 4 GiB line.
  namespace pfs = platform::filestream;
  constexpr std::uint64_t kSize = 5ull << 30;
  // Cut to 32 bits this offset would be 4097, which lies in the empty part, so a truncated offset
  // would not find the mark. It is also no multiple of 8, which tests where the scrambling key
  // starts.
  constexpr std::uint64_t kMarkAt = (4ull << 30) + 4097;
  qb::object row;
  row.name = L"huge.img";
  row.size = kSize;
  qb::attributes attributes;
  // Ties the attributes to the row by the uuid the new row came with, which also names the object
  // file.
  attributes.uuid = row.uuid;
  const fs::path file = ObjectFile(*quarantine_, row.uuid);
  {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    pfs::StreamHeader h;
    h.id = pfs::kData;
    h.size = kSize;
    unsigned char header[pfs::kHeaderSize];
    pfs::EncodeHeader(h, header);
    ASSERT_EQ(::pwrite(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    // Extends the file without writing the content, so the 5 GiB take up hardly any space. A
    // content offset n lies at kHeaderSize + n in the file.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(pfs::kHeaderSize + kSize)), 0);
    std::string mark = "mark past four gigabytes";
    // The key byte depends on the offset within the content, not within the file, lowest byte
    // first. kMarkAt % 8 is 1, so the first character takes bits 8 to 15 of the key and the eighth
    // takes bits 0 to 7.
    for (std::size_t i = 0; i < mark.size(); ++i)
      mark[i] = static_cast<char>(mark[i] ^ static_cast<char>(kScrambleKey >> (8 * ((kMarkAt + i) % 8))));
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(pfs::kHeaderSize + kMarkAt)),
              static_cast<ssize_t>(mark.size()));
    ::close(fd);
    // Writes the row and its attributes straight into the store's database, without a backup.
    // row.rowid is used after the insert, and the block destroys this database object before the
    // object system is created.
    Quenta::opl::schema_database<qb::schema> db;
    db.open(quarantine_->DatabasePath());
    db.insert(row);
    db.insert(attributes);
  }
  auto os = CreateObjectSystem(*quarantine_, {row.rowid}, nullptr);
  RefPtr<AVSTRM::IAVObjEnum> objects;
  ASSERT_EQ(os->CreateEnum(objects.put()), 0);
  ASSERT_EQ(objects->Next(), 0);
  std::uint64_t size = 0;
  EXPECT_EQ(objects->GetObjectSize(&size), 0);
  EXPECT_EQ(size, kSize);
  RefPtr<AVSTRM::IAVStream> stream;
  ASSERT_EQ(objects->OpenStream(stream.put()), 0);
  ASSERT_EQ(stream->GetSize(&size), 0);
  EXPECT_EQ(size, kSize);
  std::uint64_t position = 0;
  // Origin 2 counts from the end. The distance back is 1 GiB less 4097 bytes, 1073737727, and it
  // is made signed before the minus is applied.
  ASSERT_EQ(stream->Seek(-static_cast<std::int64_t>(kSize - kMarkAt), 2, &position), 0);
  EXPECT_EQ(position, kMarkAt);
  std::string read(24, '\0');
  std::uint32_t got = 0;
  ASSERT_EQ(stream->Read(read.data(), 24, &got), 0);
  EXPECT_EQ(read, "mark past four gigabytes");
  stream.reset();
  objects.reset();
  os.reset();
}

}  // namespace
}  // namespace Tarsk::QB
