/*
 * Runs the durable writer against real temporary folders and checks what is on disk afterwards:
 * the target's contents, its mode and the names left in the folder. The small helpers plant files
 * and read them back, and the tests compare that with the step and errno the writer returned. The
 * failures are real ones, brought about by a fill that gives up, a descriptor that cannot be
 * synced or a name that cannot be replaced. The last test runs two writers against a reader,
 * joined only by two atomics.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/io.h"
#include "platform/testing/temp_dir.h"

namespace fs = std::filesystem;
namespace io = platform::io;
using platform::UniqueFd;

namespace {

std::string ReadBack(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mode is set by chmod because the umask would cut the one the stream creates the file with.
// The unnamed stream closes at the end of its own statement, so the text is written out before the
// mode changes. A failed assertion here leaves only this helper, and the calling test goes on.
void Put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100640 becomes 0640.
  return st.st_mode & 07777;
}

// The names in the folder: nothing but what a test put there may be left.
std::vector<std::string> Names(const platform::testing::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // A directory is listed in no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

// Restores the umask when it goes.
struct Umask {
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

}  // namespace

TEST(WriteFileDurably, ReplacesTheTargetWholeWithTheModeAsked) {
  platform::testing::TempDir dir("durable");
  // This mask tells the cases apart: 0640 cut by 077 is 0600, so a file that ends as 0640 had its
  // mode set in spite of the umask.
  const Umask mask(077);
  struct Case {
    const char* what;
    io::DurableOptions options;
    mode_t before;  // 0: no target yet
    mode_t after;
  };
  io::DurableOptions exact;
  exact.mode = 0640;
  io::DurableOptions kept = exact;
  kept.keep_target_mode = true;
  io::DurableOptions umasked = exact;
  umasked.umask_applies = true;
  io::DurableOptions fixed = exact;
  fixed.temporary = "target.tmp";
  const Case cases[] = {
      {"a new file, its mode whatever the umask", exact, 0, 0640},
      {"over a file of another mode", exact, 0604, 0640},
      {"keeping the target's mode", kept, 0604, 0604},
      {"keeping the mode with no target yet", kept, 0, 0640},
      {"the umask applied when asked", umasked, 0, 0600},
      {"through a fixed temporary", fixed, 0644, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir.File("target");
    // Removing a missing file is no error, so the first round passes here too. Later rounds need
    // it, or a case with no target yet would find the previous one's.
    fs::remove(target);
    // Longer than "new", so that writing over the file in place without cutting it would leave a
    // tail to be seen.
    if (c.before != 0) Put(target, "old contents, longer than the new ones", c.before);
    const io::DurableResult r = io::WriteFileDurably(target, "new", c.options);
    ASSERT_TRUE(r) << static_cast<int>(r.step) << " " << r.error;
    EXPECT_EQ(ReadBack(target), "new");
    EXPECT_EQ(ModeOf(target), c.after);
    // Also shows that the temporary, fixed name or not, is gone after success.
    EXPECT_EQ(Names(dir), std::vector<std::string>{"target"});
  }
}

// A failure at any step leaves the target as it was, whole, and no
// temporary; the step and its errno are reported.
TEST(WriteFileDurably, AFailedStepLeavesTheTargetAsItWasAndSaysWhichStep) {
  platform::testing::TempDir dir("durable");
  const std::string target = dir.File("target");
  // Far longer than the 5000 bytes the first fill writes, so a partial write that reached the
  // target would show in the comparison.
  const std::string old = std::string(100000, 'o');
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  struct Case {
    const char* what;
    io::DurableFill fill;
    io::DurableStep step;
    int error;
  };
  const Case cases[] = {
      {"the data cut short",
       [](int fd) {
         io::WriteAll(fd, std::string(5000, 'n'));
         // The errno a fill leaves behind is the one the result must carry. The next fill leaves
         // none, and its failure must still come back as an error, EIO.
         errno = ENOSPC;
         return false;
       },
       io::DurableStep::kWrite, ENOSPC},
      {"a fill that sets no errno", [](int) { return false; }, io::DurableStep::kWrite, EIO},
      // The descriptor turned into a pipe's: fsync(2) refuses it, and the
      // refusal must come back, not a file reported as kept.
      {"the sync refused", [&pipe_read](int fd) { return ::dup3(pipe_read.get(), fd, O_CLOEXEC) == fd; },
       io::DurableStep::kSync, EINVAL},
  };
  for (const bool existed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (existed ? ", over a file" : ", no file before"));
      fs::remove(target);
      if (existed) Put(target, old, 0600);
      const UniqueFd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // This form takes an open folder and a name inside it, and has the caller's function write
      // the data to the descriptor it is given.
      const io::DurableResult failed = io::WriteFileDurably(folder.get(), "target", c.fill);
      EXPECT_FALSE(failed);
      EXPECT_EQ(failed.step, c.step);
      EXPECT_EQ(failed.error, c.error);
      // A failed write must not create the target either: with no file before, there is none
      // after.
      EXPECT_EQ(fs::exists(target), existed);
      if (existed) {
        EXPECT_EQ(ReadBack(target), old);
      }
      EXPECT_EQ(Names(dir), existed ? std::vector<std::string>{"target"} : std::vector<std::string>{});
    }
  }
}

TEST(WriteFileDurably, ThePlaceAndTheFolderSyncFailReported) {
  platform::testing::TempDir dir("durable");
  // A target that is a folder with a file in it cannot be replaced.
  fs::create_directory(dir.path() / "target");
  Put(dir.File("target/inside"), "kept");
  // A rename cannot put a file over a folder, so the failure comes at the last step before the
  // folder's sync, after the data was written.
  io::DurableResult r = io::WriteFileDurably(dir.File("target"), "new");
  EXPECT_EQ(r.step, io::DurableStep::kPlace);
  EXPECT_NE(r.error, 0);
  EXPECT_EQ(ReadBack(dir.File("target/inside")), "kept");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"target"});

  // A folder descriptor that cannot be synced (O_PATH): the file is in
  // place, but that it may not survive a power loss is said.
  const UniqueFd path_only(::open(dir.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(path_only);
  // An O_PATH descriptor can serve as the starting point for names, but fsync refuses it with
  // EBADF. The write therefore gets as far as placing the file and fails only after that, so a
  // failed result does not always mean an unchanged target.
  r = io::WriteFileDurably(path_only.get(), "other", [](int fd) { return io::WriteAll(fd, "new"); });
  EXPECT_EQ(r.step, io::DurableStep::kSyncFolder);
  EXPECT_EQ(r.error, EBADF);
  EXPECT_EQ(ReadBack(dir.File("other")), "new");
  io::DurableOptions unsynced;
  unsynced.sync_folder = false;
  // The same descriptor succeeds once the folder's sync is left out, which shows that the sync
  // alone failed above.
  EXPECT_TRUE(io::WriteFileDurably(
      path_only.get(), "other", [](int fd) { return io::WriteAll(fd, "newer"); }, unsynced));
  EXPECT_EQ(ReadBack(dir.File("other")), "newer");

  EXPECT_EQ(io::WriteFileDurably(dir.File("missing/target"), "new").step, io::DurableStep::kFolder);
  EXPECT_FALSE(io::WriteFileDurably(dir.str() + "/", "new"));  // a folder's path names no file
  EXPECT_TRUE(io::SyncFolder(dir.str()));
  // Cleared so that the ENOENT checked below can only come from this call.
  errno = 0;
  EXPECT_FALSE(io::SyncFolder(dir.File("missing")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(io::SyncFolder(path_only.get()));
}

TEST(WriteFileDurably, WithoutReplacingTheFirstFileStays) {
  platform::testing::TempDir dir("durable");
  io::DurableOptions first;
  first.replace = false;
  ASSERT_TRUE(io::WriteFileDurably(dir.File("key"), "first", first));
  // The loser gets EEXIST at the placing step, after its data was written to a temporary, which
  // must be gone as well.
  const io::DurableResult second = io::WriteFileDurably(dir.File("key"), "second", first);
  EXPECT_EQ(second.step, io::DurableStep::kPlace);
  EXPECT_EQ(second.error, EEXIST);
  EXPECT_EQ(ReadBack(dir.File("key")), "first");
  // The options set no mode, so this is the default one: the owner's alone.
  EXPECT_EQ(ModeOf(dir.File("key")), 0600);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"key"});
}

// What sits at a fixed temporary's name (a file a kill left, a link another
// account planted) is replaced, never written through.
TEST(WriteFileDurably, AFixedTemporaryIsNeverWrittenThrough) {
  platform::testing::TempDir dir("durable");
  platform::testing::TempDir elsewhere("durable-victim");
  Put(elsewhere.File("victim"), "victim's", 0644);
  // The link leads to an existing file, so opening the temporary's name through it would overwrite
  // the victim's text.
  ASSERT_EQ(::symlink(elsewhere.File("victim").c_str(), dir.File("target.tmp").c_str()), 0);
  io::DurableOptions options;
  options.temporary = "target.tmp";
  ASSERT_TRUE(io::WriteFileDurably(dir.File("target"), "new", options));
  EXPECT_EQ(ReadBack(elsewhere.File("victim")), "victim's");
  EXPECT_EQ(ReadBack(dir.File("target")), "new");
  // The link is gone too: its name was taken by the real temporary, which then became the target.
  EXPECT_EQ(Names(dir), std::vector<std::string>{"target"});
}

// Writers racing over one target: a reader sees one writer's file whole at
// every moment, never a mix or a part.
TEST(WriteFileDurably, AReaderSeesOneWholeFileWhileWritersRace) {
  platform::testing::TempDir dir("durable");
  const std::string target = dir.File("target");
  const std::size_t size = 64 * 1024;
  // The target exists before the threads start. Otherwise an early read could find no file, come
  // back empty and count as a failure.
  ASSERT_TRUE(io::WriteFileDurably(target, std::string(size, 'a')));
  std::atomic<int> writers{2};
  std::atomic<bool> failed{false};
  auto writer = [&](char c) {
    io::DurableOptions options;
    // The folder's sync matters after a power loss, not to what a reader sees, so the race does
    // without it.
    options.sync_folder = false;
    for (int i = 0; i < 40 && !failed; ++i) {
      if (!io::WriteFileDurably(target, std::string(size, c), options)) failed = true;
    }
    // Reached after a failed write as well, so the reader's loop ends in either case.
    --writers;
  };
  std::thread b(writer, 'b'), c(writer, 'c');
  int reads = 0;
  // The second condition makes sure of one read even when both writers finish before the loop
  // begins.
  while (writers > 0 || reads == 0) {
    const std::string seen = ReadBack(target);
    ++reads;
    // Each writer repeats a single letter, so a whole file is 65536 equal bytes. If 40000 of 'b'
    // were followed by 'c', the search would stop at 40000.
    if (seen.size() != size || seen.find_first_not_of(seen[0]) != std::string::npos) {
      ADD_FAILURE() << "a read of " << seen.size() << " bytes is no writer's whole file";
      break;
    }
  }
  // Reached after the break too: destroying a thread that was not joined would end the program.
  b.join();
  c.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"target"});
}
