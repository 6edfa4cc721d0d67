// Writing a whole file so that a crash or a kill leaves it old or new, never
// a part of either, and what was written survives a power loss.
//
// The data go to a temporary file in the target's folder, which is synced,
// closed and then renamed over the target (or linked to its name, when an
// existing file must win), and the folder is synced so that the rename
// itself is on the disk. Every writer of such a file uses this; nobody
// syncs and renames on their own.
//
// A failure names the step that failed and its errno, so that each caller
// keeps its own messages and error form; the temporary is gone then and the
// target as it was.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace platform::io {

// The step of a durable write that failed.
enum class DurableStep {
  kNone,        // none: the file is in place
  kFolder,      // the folder could not be opened
  kCreate,      // the temporary could not be created
  kMode,        // the temporary's mode could not be set
  kWrite,       // the data could not be written
  kSync,        // the data could not be synced
  kClose,       // closing the temporary failed (its data may be lost)
  kPlace,       // the rename (or link) to the target's name failed
  kSyncFolder,  // the folder could not be synced after the file was placed
};

struct DurableResult {
  DurableStep step = DurableStep::kNone;
  int error = 0;          // errno of the failed step
  std::string temporary;  // the temporary's name in the folder
  explicit operator bool() const { return step == DurableStep::kNone; }
};

struct DurableOptions {
  // The new file's mode. Set as it stands whatever the umask, unless
  // `umask_applies` (then only the mode the file is created with).
  mode_t mode = 0600;
  bool umask_applies = false;
  // The mode of the target the file replaces, when there is one (`mode`
  // otherwise).
  bool keep_target_mode = false;
  // A fixed name of the temporary in the folder (for a caller that holds a
  // lock over the target, so that a file a kill left is reused); empty: a
  // new name of the form ".<name>.tmp-<random>".
  std::string temporary;
  // False: the file takes the target's name only when no file has it (a
  // racing creator's file stays), the step kPlace with EEXIST otherwise.
  bool replace = true;
  // False: the folder is not synced (the caller syncs it after more names
  // of the folder changed).
  bool sync_folder = true;
};

// Writes the file through `fill`, which writes to the descriptor it is
// given and returns false with errno set on a failure.
using DurableFill = std::function<bool(int fd)>;

// `name` in the open folder `folder` (a name without '/').
DurableResult WriteFileDurably(int folder, const std::string& name, const DurableFill& fill,
                               const DurableOptions& options = {});
// The file at `path` holding `data`.
DurableResult WriteFileDurably(const std::string& path, std::string_view data, const DurableOptions& options = {});

// Syncs a folder after names in it changed (a rename or an unlink of its
// own): false with errno set on a failure.
bool SyncFolder(const std::string& folder);
bool SyncFolder(int folder);

}  // namespace platform::io
