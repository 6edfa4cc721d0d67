/*
 * Writes a file by filling a temporary in the target's own folder, flushing it to disk and only
 * then giving it the final name, so a reader of that name finds the old contents or the complete
 * new ones. The path form splits off the folder, opens it and hands over to the descriptor form,
 * which does every step relative to that descriptor. The first failing step is kept in the result
 * with its error, and the temporary is removed if the file was not put in place.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/fd.h"
#include "platform/io.h"

namespace platform::io {

namespace {

constexpr int kNameTries = 16;

// The cut at 200 leaves room for the additions: 1 + 200 + 5 + at most 9 digits is 215 bytes, below
// Linux's usual limit of 255 for a name.
std::string NewTemporaryName(const std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + name.substr(0, 200) + ".tmp-" + std::to_string(random() % 1000000000ull);
}

DurableResult Failed(DurableStep step, int error, std::string temporary = {}) {
  DurableResult r;
  r.step = step;
  // A fill may return false without setting errno; the zero then becomes EIO.
  r.error = error != 0 ? error : EIO;
  r.temporary = std::move(temporary);
  return r;
}

// Creates the temporary in `folder`: the fixed name (a file a kill left
// there goes first) or a new name no file has.
UniqueFd CreateTemporary(int folder, const std::string& name, const DurableOptions& options, std::string& temporary) {
  // Without the umask the file starts at 0600, so nobody else can open it before fchmod gives it
  // its final mode.
  const mode_t create_mode = options.umask_applies ? options.mode : 0600;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!options.temporary.empty()) {
    temporary = options.temporary;
    ::unlinkat(folder, temporary.c_str(), 0);
    return UniqueFd(::openat(folder, temporary.c_str(), flags, create_mode));
  }
  for (int tries = 0;; ++tries) {
    temporary = NewTemporaryName(name);
    UniqueFd fd(::openat(folder, temporary.c_str(), flags, create_mode));
    // Only a name already taken is worth another try; any other error would come back the same.
    if (fd || errno != EEXIST || tries + 1 >= kNameTries) return fd;
  }
}

}  // namespace

DurableResult WriteFileDurably(int folder, const std::string& name, const DurableFill& fill,
                               const DurableOptions& options) {
  mode_t mode = options.mode & 07777;
  // The target's present mode wins over the given one; when there is no target yet, options.mode
  // stands.
  if (options.keep_target_mode) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, 0) == 0) mode = st.st_mode & 07777;
  }
  DurableOptions create = options;
  create.mode = mode;
  std::string temporary;
  UniqueFd fd = CreateTemporary(folder, name, create, temporary);
  if (!fd) return Failed(DurableStep::kCreate, errno, temporary);

  DurableResult r;
  if (!options.umask_applies && ::fchmod(fd.get(), mode) != 0) {
    r = Failed(DurableStep::kMode, errno, temporary);
  } else if (errno = 0; !fill(fd.get())) {
    r = Failed(DurableStep::kWrite, errno, temporary);
  } else if (::fsync(fd.get()) != 0) {
    r = Failed(DurableStep::kSync, errno, temporary);
  }
  // A failed close may have lost the data: the file is not put in place.
  if (const int closed = fd.Close(); closed != 0 && r) r = Failed(DurableStep::kClose, closed, temporary);
  if (r) {
    // A rename takes the place of an existing file in one step, while a link fails with EEXIST and
    // leaves it as it was.
    if (options.replace) {
      if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        r = Failed(DurableStep::kPlace, errno, temporary);
      }
    } else if (::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) != 0) {
      r = Failed(DurableStep::kPlace, errno, temporary);
    } else {
      ::unlinkat(folder, temporary.c_str(), 0);
    }
  }
  if (!r) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return r;
  }
  // The new name itself lasts through a crash only once the folder is synced. On a failure here
  // the file is already in place and stays there.
  if (options.sync_folder && ::fsync(folder) != 0) return Failed(DurableStep::kSyncFolder, errno, temporary);
  r.temporary = temporary;
  return r;
}

DurableResult WriteFileDurably(const std::string& path, std::string_view data, const DurableOptions& options) {
  const auto slash = path.find_last_of('/');
  // "a/b" gives folder "a" and name "b", "/b" gives "/", and a bare "b" gives "."; "a/" leaves the
  // name empty and is refused below.
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Failed(DurableStep::kFolder, errno);
  if (name.empty()) return Failed(DurableStep::kCreate, EISDIR);
  return WriteFileDurably(
      dir.get(), name, [data](int fd) { return WriteAll(fd, data); }, options);
}

bool SyncFolder(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  if (SyncFolder(dir.get())) return true;
  // Closing the descriptor may change errno, so the error of the sync is put back afterwards.
  const int error = errno;
  dir.reset();
  errno = error;
  return false;
}

bool SyncFolder(int folder) { return ::fsync(folder) == 0; }

}  // namespace platform::io
