// A quarantine or backup store: one object file per stored object in the
// storage folder, named by the object's UUID, and its two rows ("objects",
// "objattrs") in the store's database.
//
// Files named by a caller (a file to add, a restore target) are reached with
// the caller's identity, never with the service's: a caller can quarantine
// only what it can read and restore only where it can write. The database
// and the object files are reached with the service's own identity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/security.h"
#include "quenta/opl/qb_schema.h"
#include "tarsk/qb/error.h"

namespace Tarsk::QB {

class StorageImpl;

// Counts over the "objects" table.
struct Statistics {
  std::uint32_t obj_total = 0;
  std::uint64_t stg_space = 0;  // sum of the objects' sizes; 64-bit, stores may pass 4 GiB
  std::uint32_t obj_infect = 0;
  std::uint32_t obj_suspic = 0;
  std::uint32_t obj_falarm = 0;
  std::uint32_t obj_cured = 0;
};

// A list read from a snapshot; valid after the store call that made it.
template <class T>
class Enumerator {
 public:
  virtual bool IsEnd() = 0;
  // Raises the query layer's out-of-range error "eof cursor<R>" at the end.
  virtual void Current(T& out) = 0;
  virtual bool MoveNext() = 0;
  virtual std::int32_t Size() = 0;
  virtual ~Enumerator() = default;
};

// Whose rights the files a caller names are reached with. Empty: the
// identity the calling thread impersonates, or the service's own when it
// impersonates nobody.
using Caller = std::optional<platform::security::Credentials>;

// The folder inside the storage folder that takes object files which no
// row names and which cannot be read as whole objects.
inline constexpr char kOrphanFolder[] = "Orphans";

// An object file is written under its name with this suffix and takes its
// own name only once its rows are committed.
inline constexpr char kPendingSuffix[] = ".new";

// A new object file of a store folder, written under its pending name:
// created exclusively (0600) and held under an exclusive flock until it goes,
// so that the store's sweep at open leaves it alone while it is written.
// Place() gives it the object's name once its rows are committed; a writer
// that dies before that leaves only a pending file, which the next open
// removes, never an object file that no committed row names. Removed again
// unless placed.
class NewObjectFile {
 public:
  // `folder` ends with its separator. Raises Tarsk::Win32Error.
  NewObjectFile(const std::wstring& folder, const std::wstring& uuid);
  ~NewObjectFile();
  NewObjectFile(const NewObjectFile&) = delete;
  NewObjectFile& operator=(const NewObjectFile&) = delete;

  int fd() const { return fd_.get(); }
  // Flushes the content to disk before the rows name the file.
  void Sync();
  // Renames the file to the object's name; call once its rows are committed.
  // Never raises: when the rename fails the pending file stays, and the next
  // open of the store, finding its row, puts it in place.
  void Place();

 private:
  std::string pending_;
  std::string final_;
  platform::UniqueFd fd_;
  bool done_ = false;
};

// Restore destinations and modes.
namespace restore {
inline constexpr std::int32_t kOriginalPlace = 0;
inline constexpr std::int32_t kGivenPath = 2;  // any other value: the restore folder
inline constexpr std::int32_t kNoOverwrite = 0;
inline constexpr std::int32_t kGivenPathOnConflict = 2;  // any other value: overwrite
}  // namespace restore

class Storage {
 public:
  // Null folders are empty; a non-null storage folder is set up at once.
  Storage(std::int32_t kind, const wchar_t* storageFolder, const wchar_t* restoreFolder);

  // Folder errors (Tarsk::Win32Error) reach the caller.
  void SetStorageFolder(const wchar_t* folder);
  void SetRestoreFolder(const wchar_t* folder);
  std::wstring StorageFolder() const;
  std::wstring RestoreFolder() const;
  std::wstring DatabasePath() const;
  std::int32_t Kind() const;

  // Opens or creates the database and keeps it owner-only. Object files
  // that no row names and nobody is writing (left by a process that died
  // while adding, or by a lost database) are never deleted: a whole object
  // gets its rows back from the file itself (uuid, content size and time;
  // the source path, user, detection and rights are not in the file, and
  // the name becomes the uuid), anything else is moved to the orphan folder
  // and logged. A program that writes object files into the folder itself
  // (rather than through this class) holds an exclusive flock on each until
  // its rows are committed, or its half-written file is taken for a dead
  // one. Never raises; failures are logged.
  void Create();

  // The following raise only Tarsk::QB::Error.
  std::int64_t Add(const std::wstring& user, const std::wstring& sourcePath, const Caller& caller = {});
  // Adds from a descriptor the requester opened itself.
  std::int64_t AddDescriptor(const std::wstring& user, int sourceFd, const std::wstring& sourcePath);
  // Adds an already prepared object file (kept where it is).
  std::int64_t AddFile(const std::wstring& user, const std::wstring& preparedFile, const std::wstring& sourcePath,
                       const std::vector<char>& rights, std::int32_t attributes, const Caller& caller = {});

  std::shared_ptr<Enumerator<std::int64_t>> GetAllIds(const std::wstring& filter);
  std::shared_ptr<Enumerator<qb::object>> GetRows(std::uint32_t position, std::uint32_t limit,
                                                  const std::wstring& filter);
  std::uint32_t Count(const std::wstring& filter);

  // False when missing; raise only for database errors.
  bool GetObject(std::int64_t id, qb::object& row);
  bool GetObjectWithAttributes(std::int64_t id, qb::object& row, qb::attributes& attributes);

  void Remove(std::int64_t id);
  void Clear(const std::wstring& filter);

  // True when restored; false when the target exists and may not be
  // overwritten (conflictPath names it). A restore into the restore folder
  // names the file written in conflictPath. Everything at the target is done
  // with the caller's identity. Its folder is opened component by
  // component, following a symbolic link only when the caller or root owns
  // it; a refused link, or a folder that changed while the object was
  // written, raises 324 with a description. The file is written as a new
  // file in that folder and linked or renamed into place when whole, so a
  // symbolic link at the target is replaced, never followed, and a failed
  // or killed restore leaves nothing behind. A missing restore folder is
  // made for the caller, private to it.
  bool Restore(std::int64_t id, const std::wstring& path, std::int32_t mode, std::int32_t destination,
               bool keepScrambled, std::wstring& conflictPath, const Caller& caller = {});

  bool GetStatistics(Statistics& statistics);

 private:
  std::int64_t AddOpened(const std::wstring& user, int sourceFd, const std::wstring& sourcePath);
  void RecoverObjectFiles();
  std::shared_ptr<StorageImpl> impl_;
};

}  // namespace Tarsk::QB
