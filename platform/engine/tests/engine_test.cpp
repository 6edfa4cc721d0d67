#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include "platform/engine/default_bases.h"
#include "platform/engine/engine.h"
#include "platform/engine/temp_folders.h"
#include "platform/engine/testing.h"
#include "platform/process.h"
#include "platform/testing/run_alone.h"
#include "platform/testing/temp_dir.h"

namespace platform::engine {
namespace {
namespace fs = std::filesystem;
using testing::TestBases;
using testing::WriteFile;

class EngineTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_{"engine"};
  TestBases bases_{dir_.path() / "bases"};
  std::shared_ptr<const Engine> engine_ = Engine::Load(bases_.folder());

  std::string File(const std::string& name, const std::string& content) {
    const fs::path file = dir_.path() / name;
    WriteFile(file, content);
    return file.string();
  }
};

TEST_F(EngineTest, ReportsTheSignatureCountAndTheNewestFileAsBasesTime) {
  EXPECT_EQ(engine_->signature_count(), 3u);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (bases_.folder() / "test.hdb").c_str(), times, 0), 0);
  times[1].tv_sec = 1600000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, (bases_.folder() / "test.ndb").c_str(), times, 0), 0);
  EXPECT_EQ(Engine::Load(bases_.folder())->bases_time(), 1700000000);
}

// Every sample through all three ways in: path, descriptor and memory.
TEST_F(EngineTest, DetectsBodyHashAndEicarSamplesAndPassesCleanData) {
  std::string near_hash = bases_.hash_sample();
  near_hash[0] ^= 1;
  const struct {
    const char* name;
    std::string content;
    Verdict verdict;
    std::string threat;
  } cases[] = {
      {"clean", "just some text\n", Verdict::kClean, ""},
      {"empty", "", Verdict::kClean, ""},
      {"eicar", EicarText(), Verdict::kDetected, bases_.eicar_threat()},
      {"body-in-the-middle", std::string(5000, 'a') + bases_.body_sample() + std::string(300, 'b'),
       Verdict::kDetected, bases_.body_threat()},
      {"hash", bases_.hash_sample(), Verdict::kDetected, bases_.hash_threat()},
      {"hash-one-bit-off", near_hash, Verdict::kClean, ""},
      {"hash-with-a-byte-more", bases_.hash_sample() + "x", Verdict::kClean, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(c.name, c.content);
    const ScanResult by_path = engine_->ScanPath(path, {});
    EXPECT_EQ(by_path.verdict, c.verdict) << by_path.message;
    EXPECT_EQ(by_path.threat, c.threat);
    EXPECT_EQ(by_path.status, status::kSuccess);

    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 0, SEEK_END);  // the descriptor's position does not matter
    const ScanResult by_fd = engine_->ScanFd(fd, path, {});
    ::close(fd);
    EXPECT_EQ(by_fd.verdict, c.verdict);
    EXPECT_EQ(by_fd.threat, c.threat);

    const ScanResult in_memory = engine_->ScanMemory(c.content.data(), c.content.size(), c.name, {});
    EXPECT_EQ(in_memory.verdict, c.verdict);
    EXPECT_EQ(in_memory.threat, c.threat);
  }
}

TEST_F(EngineTest, ArchiveAndMailOptionsDecideWhetherContainersAreOpened) {
  // EICAR's signature holds at offset 0 only, so inside a tar (behind its
  // header) it is found only when the archive is opened; the body sample in a
  // base64 attachment only when the mail is decoded.
  const std::string tar = File("sample.tar", testing::MakeTar("eicar.com", EicarText()));
  const std::string mail = File("sample.eml", testing::MakeMail(bases_.body_sample()));
  ScanOptions all;
  ScanOptions no_archives;
  no_archives.archives = false;
  ScanOptions no_mail;
  no_mail.mail = false;

  // Each order: a verdict of one scan never stands for a scan with other options.
  EXPECT_EQ(engine_->ScanPath(tar, no_archives).verdict, Verdict::kClean);
  EXPECT_EQ(engine_->ScanPath(tar, all).threat, bases_.eicar_threat());
  EXPECT_EQ(engine_->ScanPath(tar, no_archives).verdict, Verdict::kClean);
  EXPECT_EQ(engine_->ScanPath(mail, no_mail).verdict, Verdict::kClean);
  EXPECT_EQ(engine_->ScanPath(mail, all).threat, bases_.body_threat());
}

// What the engine extracts from an archive goes into the folder set for it,
// never into $TMPDIR, and is gone after the scan.
TEST(EngineTempTest, AnEngineLoadedAfterTheFolderIsSetExtractsIntoItAlone) {
  platform::testing::TempDir dir{"engine-temp"};
  TestBases bases{dir.path() / "bases"};
  const fs::path own = dir.path() / "own";
  const fs::path shared = dir.path() / "shared";
  for (const fs::path& p : {own, shared}) fs::create_directories(p);
  const fs::path tar = dir.path() / "sample.tar";
  WriteFile(tar, testing::MakeTar("inner/eicar.com", EicarText()));
  ::setenv("TMPDIR", shared.c_str(), 1);
  SetTemporaryFolder(own);
  const std::shared_ptr<const Engine> engine = Engine::Load(bases.folder());
  SetTemporaryFolder({});
  ::unsetenv("TMPDIR");

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, own.c_str(), IN_CREATE), 0);
  ASSERT_GE(::inotify_add_watch(watch, shared.c_str(), IN_CREATE), 0);
  EXPECT_EQ(engine->ScanPath(tar.string(), {}).threat, bases.eicar_threat());
  // The events of both folders are queued by now: the scan made them.
  alignas(inotify_event) char buffer[64 * 1024];
  std::size_t inOwn = 0, inShared = 0;
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      (event->wd == 1 ? inOwn : inShared) += 1;
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_GT(inOwn, 0u);
  EXPECT_EQ(inShared, 0u);
  EXPECT_TRUE(fs::is_empty(own));
}

// The workers' folders: each its own and private, and what workers that no
// longer run left is removed, that of a running one kept.
TEST(EngineTempTest, FoldersOfWorkersThatNoLongerRunAreRemovedAndOthersKept) {
  platform::testing::TempDir dir{"engine-temp"};
  const fs::path root = dir.path() / "data" / "Temp" / "Engine";
  ::unsetenv("TMPDIR");
  EXPECT_EQ(EngineTempRoot(dir.path() / "data"), root);
  std::string error;
  ASSERT_TRUE(PrepareEngineTempRoot(root, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // This process stands for a running worker (its program's name); a pid no
  // process has for a dead one.
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  const pid_t running = ::getpid();
  const pid_t dead = 999999999;
  for (const pid_t pid : {running, dead}) {
    ASSERT_TRUE(MakeEngineTempFolder(root, pid, ::geteuid(), &error)) << error;
    ASSERT_EQ(::lstat(EngineTempFolder(root, pid).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(EngineTempFolder(root, pid) / "20261225_000000-scantemp.x");
    WriteFile(EngineTempFolder(root, pid) / "20261225_000000-scantemp.x" / "member", "extracted");
  }
  fs::create_directories(root / "not-a-worker");
  EXPECT_EQ(RemoveDeadWorkersTempFolders(root, self), 1u);
  EXPECT_TRUE(fs::exists(EngineTempFolder(root, running) / "20261225_000000-scantemp.x" / "member"));
  EXPECT_FALSE(fs::exists(EngineTempFolder(root, dead)));
  EXPECT_TRUE(fs::exists(root / "not-a-worker"));
  // Another program at a running pid is no worker: its folder goes too.
  EXPECT_EQ(RemoveDeadWorkersTempFolders(root, "norvawp"), 1u);
  EXPECT_FALSE(fs::exists(EngineTempFolder(root, running)));

  // A shared $TMPDIR: the root is the product's name there, and a link or a
  // folder others may enter standing at that name is not taken as it is.
  ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
  const fs::path shared = EngineTempRoot(dir.path() / "data");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(shared, dir.path() / "tmp" / "norva-engine");
  fs::create_directories(dir.path() / "tmp");
  fs::create_directory_symlink(dir.path() / "elsewhere", shared);
  fs::create_directories(dir.path() / "elsewhere");
  EXPECT_FALSE(PrepareEngineTempRoot(shared, &error));
  fs::remove(shared);
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0777));
  EXPECT_TRUE(PrepareEngineTempRoot(shared, &error)) << error;
  ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EngineTest, SizeLimitLeavesLargerObjectsUnscanned) {
  const std::string content = std::string(100, 'x') + bases_.body_sample();
  const std::string path = File("big", content);
  ScanOptions limited;
  limited.size_limit = content.size() - 1;
  for (const ScanResult& r : {engine_->ScanPath(path, limited),
                              engine_->ScanMemory(content.data(), content.size(), "big", limited)}) {
    EXPECT_EQ(r.verdict, Verdict::kNotScanned);
    EXPECT_EQ(r.status, kFileTooLarge);
  }
  limited.size_limit = content.size();
  EXPECT_TRUE(engine_->ScanPath(path, limited).detected());
}

TEST_F(EngineTest, AFileBeyondTheEnginesLargestSizeIsNotScannedRatherThanFound) {
  // 5 GiB, sparse: the engine refuses it before reading, with a finding that
  // has no name.
  const std::string path = File("huge", "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(5ull << 30)), 0);
  const ScanResult r = engine_->ScanPath(path, {});
  EXPECT_EQ(r.verdict, Verdict::kNotScanned);
  EXPECT_EQ(r.status, kFileTooLarge);
}

// Without a size limit of its own, a scan looks into every file the engine
// takes: a file over the engine's own default of 100 MB (sparse) with a
// sample at its end is found, and a
// limit set for the engine still holds.
TEST_F(EngineTest, LargeFilesAreScannedUpToTheEnginesLargestSize) {
  const std::string path = File("large", "");
  constexpr off_t kSize = 110ll << 20;
  ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(kSize);
    file << bases_.body_sample();
  }
  EXPECT_EQ(engine_->ScanPath(path, {}).threat, bases_.body_threat());

  EngineLimits small;
  small.max_file_size = small.max_scan_size = 100ll << 20;
  const ScanResult limited = Engine::Load(bases_.folder(), small)->ScanPath(path, {});
  EXPECT_FALSE(limited.detected());
}

TEST_F(EngineTest, ObjectsThatAreNoRegularFileAreRefusedWithoutBlocking) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();

  const struct {
    const char* name;
    std::string path;
    Status status;
  } cases[] = {
      {"fifo", fifo.string(), status::kNotSupported},
      {"character device", "/dev/null", status::kNotSupported},
      {"folder", dir_.str(), status::kNotSupported},
      {"missing", dir_.File("missing"), status::kFileNotFound},
      {"below a file", File("plain", "x") + "/below", status::kPathNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanResult r = engine_->ScanPath(c.path, {});
    EXPECT_EQ(r.verdict, Verdict::kError);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.message.empty());
  }
  // A FIFO handed over as a descriptor is refused as well.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(engine_->ScanFd(fd, "fifo", {}).status, status::kNotSupported);
  ::close(fd);
  EXPECT_EQ(engine_->ScanFd(-1, "bad", {}).verdict, Verdict::kError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(EngineTest, FilesReadWholeOneAfterAnotherOnAThreadKeepTheirOwnContent) {
  // One thread reads files of every size class into its buffer in turn; the
  // part of the buffer given back after a large file must hold the next
  // file's bytes, and nothing of an earlier file may be found in a later one.
  const std::string sample = bases_.body_sample();
  const auto with_sample_at = [&](std::size_t size, std::size_t at) {
    std::string content(size, 'q');
    content.replace(at, sample.size(), sample);
    return content;
  };
  struct Case {
    const char* name;
    std::string content;
    bool detected;
  };
  const Case cases[] = {
      {"large-tail", with_sample_at(3 << 20, (3 << 20) - 4096), true},
      {"large-clean", std::string(3 << 20, 'q'), false},
      {"small", with_sample_at(4096, 100), true},
      {"middle-past-kept", with_sample_at(1 << 20, (600 << 10)), true},
      {"middle-clean", std::string(1 << 20, 'r'), false},
      {"large-tail-again", with_sample_at(4 << 20, (4 << 20) - sample.size()), true},
      {"small-clean", std::string(100, 's'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanResult r = engine_->ScanPath(File(c.name, c.content), {});
    EXPECT_EQ(r.verdict, c.detected ? Verdict::kDetected : Verdict::kClean);
    EXPECT_EQ(r.bytes_scanned, c.content.size());
  }
}

TEST(EngineLoadTest, BasesLoadTheSameInAProcessWithThreadsAndOtherStreamsStayUsable) {
  platform::testing::TempDir dir("engine-threads");
  testing::TestBases bases(dir.path() / "bases");
  // A thread that reads a stream of its own while the bases load.
  const fs::path other = dir.path() / "other.txt";
  WriteFile(other, std::string(1 << 16, 'x'));
  std::atomic<bool> stop{false};
  std::atomic<long> read{0};
  std::thread reader([&] {
    while (!stop) {
      FILE* f = std::fopen(other.c_str(), "r");
      if (!f) continue;
      while (std::fgetc(f) != EOF) ++read;
      std::fclose(f);
    }
  });
  // The reader runs before the load starts and goes on reading after it:
  // the load left its stream usable. Each wait ends at the first progress.
  const auto progressed = [&read](long past) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read.load() <= past && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return read.load() > past;
  };
  EXPECT_TRUE(progressed(0));
  const auto engine = Engine::Load(bases.folder());
  EXPECT_TRUE(progressed(read.load()));
  stop = true;
  reader.join();
  EXPECT_EQ(engine->signature_count(), Engine::Load(bases.folder())->signature_count());
  const std::string body = "prefix " + bases.body_sample() + " suffix";
  EXPECT_EQ(engine->ScanMemory(body.data(), body.size(), "body", {}).threat, bases.body_threat());
}

TEST_F(EngineTest, FileThatVanishesOrShrinksDuringTheScanGivesAResultAndNoCrash) {
  // Removed after opening: the descriptor keeps the data, the verdict stands.
  const std::string path = File("vanishing", std::string(4096, 'a') + bases_.body_sample());
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(engine_->ScanFd(fd, path, {}).threat, bases_.body_threat());
  ::close(fd);

  // Cut short and grown again while scans run.
  const std::string shrinking = File("shrinking", std::string(8 << 20, 'z'));
  std::atomic<bool> stop{false};
  std::thread cutter([&] {
    while (!stop) {
      if (::truncate(shrinking.c_str(), 0) != 0 || ::truncate(shrinking.c_str(), 8 << 20) != 0) {
        ADD_FAILURE() << "cannot resize " << shrinking << ": " << std::strerror(errno);
        return;
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    const ScanResult r = engine_->ScanPath(shrinking, {});
    EXPECT_NE(r.verdict, Verdict::kDetected);
  }
  stop = true;
  cutter.join();
}

TEST(EngineLoadTest, BrokenBasesGiveAClearErrorNamingTheFile) {
  platform::testing::TempDir dir("engine-load");
  const std::string good = "Good.Sig:0:*:41424344454647\n";
  const struct {
    const char* name;
    const char* file;  // null: no file at all
    std::string content;
    Status status;
  } cases[] = {
      {"truncated body signature", "broken.ndb", good + "Cut.Sig:0", status::kInvalidData},
      {"body signature with bad hex", "broken.ndb", "Bad.Hex:0:*:4142zz\n", status::kInvalidData},
      {"corrupt hash signature", "broken.hdb", "not-a-hash:abc:Name\n", status::kInvalidData},
      {"truncated signed database", "broken.cvd", "ClamAV-VDB:14 Oct 2024", status::kInvalidData},
      {"garbage signed database", "broken.cld", std::string(600, '\x7f'), status::kInvalidData},
      {"only files of other kinds", "readme.txt", "not bases", status::kFileNotFound},
      {"empty folder", nullptr, "", status::kFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    fs::create_directories(folder);
    if (c.file) WriteFile(folder / c.file, c.content);
    try {
      Engine::Load(folder);
      ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), c.status) << e.what();
      if (c.status == status::kInvalidData) {
        EXPECT_EQ(e.file(), (folder / c.file).string());
        EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
      }
    }
  }
  const struct {
    const char* name;
    fs::path folder;
  } missing[] = {{"missing folder", dir.path() / "none"}, {"a file, not a folder", dir.path() / "x"}};
  WriteFile(dir.path() / "x", "x");
  for (const auto& m : missing) {
    SCOPED_TRACE(m.name);
    try {
      Engine::Load(m.folder);
      ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), status::kPathNotFound) << e.what();
    }
  }
}

// The progress callback runs inside the engine's C code: whatever it throws,
// at the first report (signature loading) or the last (the compile), the load
// stops with an error and the callback is not called again.
TEST(EngineLoadTest, AProgressCallbackThatThrowsFailsTheLoadWithAnError) {
  platform::testing::TempDir dir("engine-progress");
  TestBases bases(dir.path() / "bases");
  int reports = 0;
  Engine::Load(bases.folder(), {}, [&reports](std::uint64_t, std::uint64_t) { ++reports; });
  ASSERT_GT(reports, 1);

  struct Thrown {};
  const struct {
    const char* name;
    int throw_at;
    std::function<void()> raise;
    const char* text;
  } cases[] = {
      {"standard error at the first report", 1, [] { throw std::runtime_error("host went away"); }, "host went away"},
      {"standard error at the last report", reports, [] { throw std::runtime_error("host went away"); },
       "host went away"},
      {"out of memory", 1, [] { throw std::bad_alloc(); }, "bad_alloc"},
      {"other type at the first report", 1, [] { throw Thrown{}; }, "unknown error"},
      {"other type at the last report", reports, [] { throw 42; }, "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    try {
      Engine::Load(bases.folder(), {}, [&](std::uint64_t, std::uint64_t) {
        if (++calls == c.throw_at) c.raise();
      });
      ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), status::kGenFailure) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_EQ(calls, c.throw_at);
  }
  EXPECT_EQ(Engine::Load(bases.folder())->signature_count(), 3u);
}

// Run as nobody when the test runs as root, since root reads any folder.
TEST(EngineLoadTest, UnreadableBasesFolderOrFileIsAccessDenied) {
  if (::geteuid() == 0) {
    // The test runs again as nobody, in a new copy of this program: a fork
    // of this one would go on running the engine's code while the engine's
    // threads may hold a lock.
    platform::testing::TempDir theirs("engine-access-nobody");
    ASSERT_EQ(::chown(theirs.str().c_str(), 65534, 65534), 0);
    process::SpawnOptions options;
    options.account = process::Account{65534, 65534, {65534}};
    options.environment["NORVA_TEST_ROOT"] = theirs.str();
    std::string output;
    EXPECT_TRUE(platform::testing::RunAlone(options, output)) << output;
    return;
  }
  platform::testing::TempDir dir("engine-access");
  TestBases folder_bases(dir.path() / "closed-folder");
  TestBases file_bases(dir.path() / "closed-file");
  TestBases below_closed(dir.path() / "closed-parent" / "bases");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder_bases.folder().c_str(), 0);
  ::chmod(file_bases.folder().c_str(), 0755);
  ::chmod((file_bases.folder() / "test.ndb").c_str(), 0);
  ::chmod((file_bases.folder() / "test.hdb").c_str(), 0644);
  ::chmod((dir.path() / "closed-parent").c_str(), 0);

  // Opened again at the end, so the folder can be removed by any user.
  struct Reopen {
    fs::path a, b, c;
    ~Reopen() {
      for (const fs::path& p : {a, b, c}) ::chmod(p.c_str(), 0755);
    }
  } reopen{folder_bases.folder(), file_bases.folder() / "test.ndb", dir.path() / "closed-parent"};
  auto status_of = [](const fs::path& folder) -> Status {
    try {
      Engine::Load(folder);
      return status::kSuccess;
    } catch (const EngineError& e) {
      return e.status();
    }
  };
  EXPECT_EQ(status_of(folder_bases.folder()), status::kAccessDenied);
  EXPECT_EQ(status_of(file_bases.folder()), status::kAccessDenied);
  EXPECT_EQ(status_of(below_closed.folder()), status::kAccessDenied);
}

TEST(DefaultBasesTest, InstallIntoAnEmptyFolderOnlyAndDetectTheSamples) {
  platform::testing::TempDir dir("default-bases");
  const fs::path current = dir.path() / "Bases" / "Current";
  EXPECT_EQ(InstallDefaultBases(current), 4);  // two signature files and their information
  EXPECT_EQ(InstallDefaultBases(current), 0);  // already has bases
  EXPECT_EQ(fs::status(current / "norva-default.ndb").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A folder with bases of its own is left alone.
  const fs::path own = dir.path() / "own";
  TestBases mine(own);
  EXPECT_EQ(InstallDefaultBases(own), 0);
  EXPECT_FALSE(fs::exists(own / "norva-default.ndb"));

  for (const fs::path& folder : {current, fs::path(NORVA_DEFAULT_BASES_DIR)}) {
    SCOPED_TRACE(folder.string());
    const auto engine = Engine::Load(folder);
    EXPECT_EQ(engine->signature_count(), 3u);
    const std::string eicar = EicarText();
    const std::string body = "prefix " + TestBodyText() + " suffix";
    const std::string hashed = TestHashFileText();
    EXPECT_EQ(eicar.size(), 68u);
    EXPECT_EQ(engine->ScanMemory(eicar.data(), eicar.size(), "eicar", {}).threat, kEicarThreat);
    EXPECT_EQ(engine->ScanMemory(body.data(), body.size(), "body", {}).threat, kTestBodyThreat);
    EXPECT_EQ(engine->ScanMemory(hashed.data(), hashed.size(), "hash", {}).threat, kTestHashThreat);
    EXPECT_TRUE(engine->ScanMemory("clean", 5, "clean", {}).clean());
  }
}

TEST(HexTest, RoundTripsAndRefusesBadText) {
  EXPECT_EQ(FromHex(ToHex(std::string("\x00\xff\x10z", 4))), std::string("\x00\xff\x10z", 4));
  EXPECT_THROW(FromHex("abc"), std::invalid_argument);
  EXPECT_THROW(FromHex("zz"), std::invalid_argument);
}

}  // namespace
}  // namespace platform::engine

namespace platform::engine {
namespace {
TEST(EngineLimitsTest, ScanTimeLimitEndsALongScanAsNotScanned) {
  platform::testing::TempDir dir("engine-limits");
  testing::TestBases bases(dir.path() / "bases");
  EngineLimits limits;
  limits.max_scan_time_ms = 1;
  const auto engine = Engine::Load(bases.folder(), limits);
  // An archive of many members takes longer than a millisecond to open.
  std::string tar;
  for (int i = 0; i < 400; ++i) {
    std::string member = testing::MakeTar("m" + std::to_string(i), std::string(20000, static_cast<char>('a' + i % 26)));
    tar += member.substr(0, member.size() - 1024);
  }
  tar.append(1024, '\0');
  const ScanResult r = engine->ScanMemory(tar.data(), tar.size(), "many.tar", {});
  EXPECT_EQ(r.verdict, Verdict::kNotScanned) << r.message;
  EXPECT_EQ(r.status, status::kTimeout);
}

TEST(EngineLimitsTest, ArchivesNestedDeeperThanTheEngineLooksAreNotScannedForThatReason) {
  platform::testing::TempDir dir("engine-limits");
  testing::TestBases bases(dir.path() / "bases");
  EngineLimits limits;
  limits.max_recursion = 3;
  const auto engine = Engine::Load(bases.folder(), limits);
  std::string nested = "nothing inside\n";
  for (int level = 0; level < 6; ++level) nested = testing::MakeTar("level" + std::to_string(level), nested);
  const ScanResult r = engine->ScanMemory(nested.data(), nested.size(), "nested.tar", {});
  EXPECT_EQ(r.verdict, Verdict::kNotScanned) << r.message;
  EXPECT_EQ(r.status, kNestingTooDeep);
  const std::string shallow = testing::MakeTar("one", "nothing inside\n");
  EXPECT_EQ(engine->ScanMemory(shallow.data(), shallow.size(), "shallow.tar", {}).verdict, Verdict::kClean);
}
}  // namespace
}  // namespace platform::engine
