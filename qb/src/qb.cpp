/*
 * Keeps files as objects of a store: an object is one file in the store folder, named by a UUID,
 * with a row in the object table and one in the attributes table that carry the same UUID. Adding
 * writes the file locked and under a pending name, flushes it, commits both rows and then gives it
 * its final name. RecoverObjectFiles, run by Create, finishes or undoes adds that were cut short
 * and rebuilds rows for files that have none. The methods take their paths from a shared
 * StorageImpl and turn database and file failures into Error codes, while Create logs its
 * failures.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "log.h"
#include "platform/filestream.h"
#include "platform/io.h"
#include "platform/path.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "quenta/opl/query.h"
#include "quenta/util/impersonation.h"
#include "store_internal.h"
#include "tarsk/qb/filter.h"
#include "tarsk/qb/qbapi.h"
#include "tarsk/qb/storage.h"
#include "tarsk/qb/storage_impl.h"
#include "tool/system/damaged_file.h"
#include "tool/system/local_time.h"

namespace Tarsk::QB {
namespace opl = Quenta::opl;
namespace marl = Quenta::marl;
using platform::text::FromUtf8;
using platform::text::ToUtf8;

namespace {

using Database = opl::schema_database<qb::schema>;
using detail::AsCaller;
using detail::Fd;
using detail::Identity;
using detail::kSource;
using detail::Low32;
using detail::RaiseErrno;

std::uint32_t Win32Code(const Tarsk::Win32Error& e) { return e.code(); }

const opl::field_base& ObjectField(const char* name) { return opl::record_mapping<qb::object>::instance().field(name); }

// Applies a caller's filter. A condition that does not read in full is
// refused: dropping it would list, count or clear every object.
void ApplyObjectFilter(opl::query<qb::object>& query, const std::wstring& filter) {
  if (!ApplyWholeFilter(query, filter)) throw Error(codes::kGeneric, "invalid filter syntax", kSource, __LINE__);
}

// Opens a file a caller names for reading: its final component is never a
// symbolic link, and only regular files are accepted.
Fd OpenCallerFile(const Identity& id, const std::wstring& path) {
  const std::string p = ToUtf8(path);
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO, which the
  // S_ISREG check then turns down. That check uses the descriptor, so it concerns the very file
  // that will be read.
  int fd = AsCaller(id, [&] { return open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    const int err = errno;
    QB_LOG(200, "Storage::Add", "could not re-open file: win32 error 0x" << std::hex << platform::StatusFromErrno(err)
                                                                          << " '" << path << "'");
    // O_NOFOLLOW reports a link as ELOOP, which is passed on as denied access.
    RaiseErrno(__LINE__, err == ELOOP ? EACCES : err);
  }
  Fd file(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) RaiseErrno(__LINE__);
  if (!S_ISREG(st.st_mode)) throw Tarsk::Win32Error(platform::status::kAccessDenied, kSource, __LINE__);
  return file;
}

// The original place of an object: only a path that names one place from
// the root, since a privileged restore writes there.
void SplitSourcePath(const std::wstring& source, qb::object& o) {
  if (!platform::io::IsNormalAbsolutePath(ToUtf8(source)))
    throw Tarsk::Win32Error(platform::status::kInvalidName, kSource, __LINE__);
  // The path keeps its final separator, so path + name gives the source again: /home/u/a.txt is
  // split into /home/u/ and a.txt.
  const auto pos = source.find_last_of(L"\\/");
  if (pos == std::wstring::npos) {
    o.name = source;
    o.path.clear();
  } else {
    o.name = source.substr(pos + 1);
    o.path = source.substr(0, pos + 1);
  }
}

// Commits both rows together or neither, so that no object is left without its attributes. Callers
// read o.rowid after this call, so `o` has to be the caller's own object.
void InsertRows(const std::wstring& dbPath, qb::object& o, qb::attributes& a) {
  Database db;
  db.open(dbPath);
  marl::transaction tx(db.connection());
  db.insert(o);
  db.insert(a);
  tx.commit();
}

bool FindObject(const std::wstring& dbPath, std::int64_t id, qb::object& row) {
  return opl::query<qb::object>(dbPath).where(opl::equal<std::int64_t>(ObjectField("rowid"), id)).try_top(row);
}

// Deletes an object file; one that is already gone counts as deleted.
void DeleteObjectFile(const std::wstring& path) {
  // A missing file has to count as deleted, or an object whose file is lost could not be removed
  // from the tables.
  if (unlink(ToUtf8(path).c_str()) == 0 || errno == ENOENT) return;
  const int err = errno;
  QB_LOG(200, "Storage::Remove", "could not delete file: win32 error 0x" << std::hex << platform::StatusFromErrno(err)
                                                                         << " '" << path << "'");
  RaiseErrno(__LINE__, err);
}

void CopyAll(int from, int to) {
  char buffer[65536];
  for (;;) {
    // Relies on ReadAll filling the buffer unless the file ends: 70000 bytes come as 65536 and
    // 4464, and the short block ends the loop. A file of exactly 65536 bytes takes a second, empty
    // read.
    const ssize_t n = platform::io::ReadAll(from, buffer, sizeof buffer);
    if (n < 0 || !platform::io::WriteAll(to, buffer, static_cast<std::size_t>(n))) RaiseErrno(__LINE__);
    if (static_cast<std::size_t>(n) < sizeof buffer) return;  // the end of the file
  }
}

}  // namespace

// Creates the pending file and takes its lock, which is held as long as this object lives and
// tells RecoverObjectFiles to leave the file alone. O_EXCL makes an existing entry an error
// instead of reusing it. The file is open for reading too, since AddFile reads its copy back.
NewObjectFile::NewObjectFile(const std::wstring& folder, const std::wstring& uuid)
    : pending_(ToUtf8(folder + uuid) + kPendingSuffix), final_(ToUtf8(folder + uuid)) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd fd(open(pending_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int err = fd ? 0 : errno;
    // RecoverObjectFiles may hold the lock for a moment. Waiting lets it finish, and the link
    // count below then shows whether it removed the file.
    if (!err && flock(fd.get(), LOCK_EX) != 0) {
      err = errno;
      fd.reset();
      unlink(pending_.c_str());
    }
    if (err) {
      QB_LOG(200, "StoreFile",
             "could not create Q&B file: win32 error 0x" << std::hex << platform::StatusFromErrno(err) << " '"
                                                         << FromUtf8(final_) << "'");
      done_ = true;  // nothing of ours to remove
      RaiseErrno(__LINE__, err);
    }
    struct stat st {};
    // Zero links mean that the name was removed after the create. Rows committed for such a
    // descriptor would name a file that vanishes on close.
    if (fstat(fd.get(), &st) == 0 && st.st_nlink > 0) {
      fd_ = std::move(fd);
      return;
    }
    // Swept between create and lock (the owner closes it): make it again.
  }
  done_ = true;
  throw Tarsk::Win32Error(platform::status::kSharingViolation, kSource, __LINE__);
}

NewObjectFile::~NewObjectFile() {
  // The body runs before the members are destroyed, so the name goes while the lock is still held.
  if (!done_) unlink(pending_.c_str());
  // Closing the descriptor releases the lock.
}

// Callers run this before InsertRows: with the rows committed first, a crash could leave them
// naming a file whose bytes never reached the disk.
void NewObjectFile::Sync() {
  if (fsync(fd_.get()) != 0) RaiseErrno(__LINE__);
}

void NewObjectFile::Place() {
  // Set before the rename is tried: the rows are committed by now, so the destructor must not
  // remove the pending file even when the rename fails. RecoverObjectFiles finds the row and
  // repeats the rename.
  done_ = true;
  if (renameat2(AT_FDCWD, pending_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) == 0) return;
  QB_LOG(200, "StoreFile",
         "could not give the object file its name: win32 error 0x" << std::hex << platform::StatusFromErrno(errno)
                                                                   << " '" << FromUtf8(final_)
                                                                   << "'; the store's next open does");
}

namespace detail {


// An object file prepared by a requester without privileges may carry only
// what that requester could have set on its own files: no attribute streams
// outside "user.", no security stream of its own, and rights that name the
// requester as owner (and a set-group-id group it belongs to). `fd` is the
// store's own copy, so what is checked is what is kept.
void CheckPreparedFile(int fd, const std::vector<char>& rights, const platform::security::Credentials& who) {
  namespace fs = platform::filestream;
  auto refuse = [](std::uint32_t line) { throw Tarsk::Win32Error(platform::status::kAccessDenied, kSource, line); };
  // Empty rights skip the ownership checks; the streams of the file are checked in either case.
  if (!rights.empty()) {
    fs::SecurityInfo info;
    if (!detail::DecodeRights(rights, info)) refuse(__LINE__);
    if (info.uid != who.uid) refuse(__LINE__);
    bool member = info.gid == who.gid;
    for (auto g : who.groups) member = member || g == info.gid;
    // The group matters only with the set-group-id bit: it must then be the requester's own group
    // or one of its further groups.
    if ((info.mode & S_ISGID) != 0 && !member) refuse(__LINE__);
  }
  ObjectFileInfo info;
  if (!ReadObjectFileInfo(fd, info) || info.securityStream) refuse(__LINE__);
  for (const auto& name : info.attributes)
    if (name.rfind("user.", 0) != 0) refuse(__LINE__);
}

}  // namespace detail

namespace {

// The Windows code of an add failure as a storage error code.
std::int16_t AddCode(std::uint32_t code) {
  // A file in use (32) counts as denied access here, while Remove has its own table and gives
  // kObjectInUse for it. Clear uses this one.
  switch (code) {
    case 2: case 3: return codes::kNotFound;
    case 5: case 32: return codes::kAccessDenied;
    case 82: case 112: return codes::kCannotMake;
    default: return codes::kGeneric;
  }
}

// Presents a query cursor as an Enumerator. The cursor stands on its first element from the start,
// so a caller tests IsEnd, reads Current and then calls MoveNext, which returns false once it has
// passed the last element.
template <class T, class Cursor>
class EnumeratorImpl : public Enumerator<T> {
 public:
  explicit EnumeratorImpl(Cursor cursor) : cursor_(std::move(cursor)) {}
  bool IsEnd() override { return cursor_.eof(); }
  void Current(T& out) override {
    if constexpr (std::is_same_v<T, std::int64_t>) {
      out = cursor_.fetch();
    } else {
      cursor_.fetch(out);
    }
  }
  bool MoveNext() override {
    cursor_.move_next();
    return !cursor_.eof();
  }
  std::int32_t Size() override { return static_cast<std::int32_t>(cursor_.count()); }

 private:
  Cursor cursor_;
};

// "{" a UUID "}": the names of object files.
bool IsObjectName(const std::string& name) {
  platform::Uuid uuid;
  // 38 is the 36 characters of a UUID in text form plus the two braces.
  return name.size() == 38 && name.front() == '{' && name.back() == '}' && platform::text::UuidFromString(name, uuid);
}

// Moves an object file of `folder` into its orphan folder, under a free
// name; gives the new path, empty when it could not be moved.
std::string MoveToOrphans(const std::string& folder, const std::string& name) {
  // Holding the folder as a descriptor makes the subfolder and both ends of the rename refer to
  // one directory, even if the path comes to name another one meanwhile.
  Fd from(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (from.get() < 0) return {};
  if (mkdirat(from.get(), kOrphanFolder, 0700) != 0 && errno != EEXIST) return {};
  Fd to(openat(from.get(), kOrphanFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (to.get() < 0) return {};
  // Tries name, then name.1 up to name.99; RENAME_NOREPLACE keeps earlier orphans from being
  // overwritten. An error other than EEXIST would not go away with another name, so it ends the
  // search.
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? name : name + "." + std::to_string(n);
    if (renameat2(from.get(), name.c_str(), to.get(), target.c_str(), RENAME_NOREPLACE) == 0)
      return folder + kOrphanFolder + "/" + target;
    if (errno != EEXIST) break;
  }
  return {};
}

}  // namespace

// ---- Folders and creation -------------------------------------------------------

Storage::Storage(std::int32_t kind, const wchar_t* storageFolder, const wchar_t* restoreFolder)
    : impl_(std::make_shared<StorageImpl>(kind, storageFolder ? storageFolder : L"",
                                          restoreFolder ? restoreFolder : L"")) {
  // Create logs its failures, so a Storage can be constructed without a usable database; a null
  // folder skips the step altogether.
  if (storageFolder != nullptr) Create();
}

void Storage::SetStorageFolder(const wchar_t* folder) {
  impl_->SetStorageFolder(folder ? folder : L"");
  if (folder != nullptr) Create();
}
void Storage::SetRestoreFolder(const wchar_t* folder) { impl_->SetRestoreFolder(folder ? folder : L""); }
std::wstring Storage::StorageFolder() const { return impl_->StorageFolder(); }
std::wstring Storage::RestoreFolder() const { return impl_->RestoreFolder(); }
std::wstring Storage::DatabasePath() const { return impl_->DatabasePath(); }
std::int32_t Storage::Kind() const { return impl_->Kind(); }

// The order matters: a file that is no database is moved aside, the database is opened or made,
// then restricted to its owner, and last the object files are matched against its rows. A failure
// ends here with a log line, so callers notice it only through later calls.
void Storage::Create() {
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    const std::wstring dbPath = impl_->DatabasePath();
    // A file that is no database at all is moved aside before SQLite opens
    // it (SQLite could drop its log files).
    if (NotADatabase(ToUtf8(dbPath))) {
      const std::string aside = MoveDamagedFileAside(ToUtf8(dbPath));
      if (!aside.empty())
        QB_LOG(100, "Storage::Create", "the Q&B database '" << dbPath << "' is not a database: moved to '"
                                                            << FromUtf8(aside)
                                                            << "'; a new one is made and its rows rebuilt from the object files");
    }
    try {
      Database db;
      db.open(dbPath);
    } catch (const marl::marl_error& e) {
      // Codes 11 and 26 map to the same value, so both go on as damage; other failures, such as a
      // busy database, are thrown on and leave the file where it is.
      if (MapDatabaseError(e) != MapDatabaseResult(26)) throw;
      // Damaged (no database, or corrupt), and still so when opened again
      // (another process may have put a new one in its place meanwhile):
      // kept aside, a new database made, and the rows of the object files
      // rebuilt from the files below.
      try {
        Database again;
        again.open(dbPath);
      } catch (const marl::marl_error& second) {
        if (MapDatabaseError(second) != MapDatabaseResult(26)) throw;
        const std::string aside = MoveDamagedFileAside(ToUtf8(dbPath));
        // With the damaged file still in place no new database can be made there, so the error of
        // the second open goes to the outer handler.
        if (aside.empty()) throw;
        QB_LOG(100, "Storage::Create", "the Q&B database '" << dbPath << "' is damaged (" << second.what()
                                                            << "): moved to '" << FromUtf8(aside)
                                                            << "'; a new one is made and its rows rebuilt from the object files");
        Database fresh;
        fresh.open(dbPath);
      }
    }
    HideFile(dbPath);
    // Comes last because it queries the database and inserts rows. After a new database was made
    // it finds no rows for the object files and rebuilds them.
    if (!impl_->StorageFolder().empty()) RecoverObjectFiles();
  } catch (const std::exception& e) {
    QB_LOG(100, "Storage::Create", "could not create Q&B storage: " << e.what());
  }
}

// Pending object files (see NewObjectFile) that their writer no longer holds:
// one whose rows were committed is put in place, one whose rows never were
// is removed (its add never succeeded, so its source was left as it was).
//
// Object files that no row names: the only remains of a lost database (or
// of a store written before object files had pending names). They are never
// deleted. A whole object gets its rows back from what its headers tell;
// anything else is moved to the orphan folder. A file still being written is
// locked by its writer and is left alone.
void Storage::RecoverObjectFiles() {
  const std::wstring dbPath = impl_->DatabasePath();
  const std::wstring wideFolder = impl_->StorageFolder();
  const std::string folder = ToUtf8(wideFolder);
  const std::string suffix = kPendingSuffix;
  std::vector<std::string> candidates;
  std::vector<std::string> pending;
  {
    // Names are collected first and handled after closedir, because the steps below rename and
    // remove entries of this folder.
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (IsObjectName(name)) {
        candidates.push_back(name);
      } else if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                 IsObjectName(name.substr(0, name.size() - suffix.size()))) {
        pending.push_back(name);
      }
    }
    closedir(dir);
  }
  auto hasRow = [&dbPath](const std::wstring& uuid) {
    qb::object row;
    return opl::query<qb::object>(dbPath).where(opl::equal<std::wstring>(ObjectField("uuid"), uuid)).try_top(row);
  };
  for (const auto& name : pending) {
    const std::string path = folder + name;
    const std::string object = name.substr(0, name.size() - suffix.size());
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // A writer still at work holds the lock; LOCK_NB passes over its file, where waiting would
    // stall the opening of the store.
    if (fd.get() < 0 || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The file may have lost its name between the open and the lock; with zero links there is
    // nothing left to recover.
    if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) continue;
    // Has to come after the lock: a writer keeps it until its rows are committed or given up, so
    // the answer is final now. Asked earlier, a file whose rows were about to be committed would
    // look abandoned and be removed.
    if (hasRow(FromUtf8(object))) {
      if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (folder + object).c_str(), RENAME_NOREPLACE) == 0) {
        QB_LOG(300, "Storage::Create",
               "object file '" << FromUtf8(object) << "' was committed but not in place: put in place");
      }
      continue;
    }
    // Removed under the lock: a writer that has just created this file and waits for the lock then
    // sees zero links and makes a new one.
    if (unlink(path.c_str()) == 0)
      QB_LOG(300, "Storage::Create",
             "object file '" << FromUtf8(object) << "' was never committed (its writer ended first): removed");
  }
  if (candidates.empty()) return;
  std::set<std::wstring> known;
  for (auto c = opl::query<qb::object>(dbPath).cursor(); !c.eof(); c.move_next()) {
    qb::object o;
    c.fetch(o);
    known.insert(o.uuid);
  }
  for (const auto& name : candidates) {
    const std::wstring uuid = FromUtf8(name);
    if (known.count(uuid) != 0) continue;
    const std::string path = folder + name;
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) continue;
    // Asked again under the lock, since another process may have rebuilt the row after the set was
    // read.
    if (hasRow(uuid)) continue;
    qb::object row;
    ObjectFileInfo info;
    // A whole object has readable headers, exactly one data stream and no security stream; one
    // with two data streams goes to the orphan folder.
    if (ReadObjectFileInfo(fd.get(), info) && info.dataStreams == 1 && !info.securityStream) {
      row.uuid = uuid;
      row.name = uuid;  // the source's name is not in the file; restoring needs one
      row.size = info.dataSize;
      row.time = static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(st.st_mtime));
      qb::attributes attrs;
      attrs.uuid = uuid;
      attrs.attrs = 0x80;
      try {
        InsertRows(dbPath, row, attrs);
      } catch (const marl::marl_error& e) {
        if (MapDatabaseError(e) != MapDatabaseResult(19)) throw;
        continue;  // another process rebuilt it first
      }
      QB_LOG(300, "Storage::Create", "object file '" << uuid << "' had no row: rebuilt it from the file as id "
                                                     << Low32(row.rowid)
                                                     << "; its source path, user, detection and rights are unknown");
      continue;
    }
    const std::string aside = MoveToOrphans(folder, name);
    if (!aside.empty())
      QB_LOG(200, "Storage::Create", "object file '" << uuid << "' had no row and is no whole object: moved to '"
                                                     << FromUtf8(aside) << "'");
  }
}

// ---- Adding ------------------------------------------------------------------------

std::int64_t Storage::AddOpened(const std::wstring& user, int sourceFd, const std::wstring& sourcePath) {
  qb::object o;
  o.user = user;
  SplitSourcePath(sourcePath, o);
  qb::attributes a;
  // The UUID that the new object carries names the file and ties the two rows together.
  a.uuid = o.uuid;
  struct stat st {};
  if (fstat(sourceFd, &st) != 0) RaiseErrno(__LINE__);
  // AddDescriptor arrives here without going through OpenCallerFile, so the file type has to be
  // checked here as well.
  if (!S_ISREG(st.st_mode)) throw Tarsk::Win32Error(platform::status::kAccessDenied, kSource, __LINE__);
  o.size = static_cast<std::uint64_t>(st.st_size);
  const std::int32_t word = static_cast<std::int32_t>(platform::filestream::GetAttributeWord(sourceFd));
  // Bit 0x4000 is left out of the row only: a word of 0x4020 is recorded as 0x20, while StoreFile
  // is given the full word.
  a.attrs = word & ~0x4000;
  // Until the rows are committed, an exception lets the destructor of `file` remove the pending
  // file. Place has to be last: a file with its final name but no rows would look to
  // RecoverObjectFiles like the remains of a lost database.
  NewObjectFile file(impl_->StorageFolder(), o.uuid);
  StoreFile(sourceFd, file.fd(), a.rights, word);
  file.Sync();
  InsertRows(impl_->DatabasePath(), o, a);
  file.Place();
  return o.rowid;
}

// Catch clauses shared by the adding methods, which must have a `sourcePath` in scope. Errors that
// already carry a store code pass through unchanged, Windows errors go through AddCode, database
// errors through MapDatabaseError, and the rest become kGeneric. std::exception stands last
// because the first fitting clause is taken. __LINE__ gives the line where the macro is used, not
// where the failure began.
#define QB_ADD_FAILURES(where_)                                                                                   \
  catch (const Tarsk::QB::Error&) {                                                                             \
    throw;                                                                                                      \
  }                                                                                                             \
  catch (const Tarsk::Win32Error& e) {                                                                          \
    QB_LOG(200, where_, "could not backup or quarantine file: " << " '" << sourcePath << "'");                   \
    throw Error(AddCode(Win32Code(e)), e.GetFullDescription(), kSource, __LINE__);                              \
  }                                                                                                             \
  catch (const marl::marl_error& e) {                                                                           \
    QB_LOG(200, where_, "could not backup or quarantine file: " << " '" << sourcePath << "'"                     \
                                                              << " exception occured: " << e.what());          \
    throw Error(MapDatabaseError(e), e.what(), kSource, __LINE__);                                              \
  }                                                                                                             \
  catch (const std::exception& e) {                                                                             \
    QB_LOG(200, where_, "could not backup or quarantine file: " << " '" << sourcePath << "'"                     \
                                                              << " exception occured: " << e.what());          \
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);                                                  \
  }

// The path is opened once, through AsCaller, and the content is read from that descriptor, so a
// path that comes to name another file meanwhile does not change what is stored.
std::int64_t Storage::Add(const std::wstring& user, const std::wstring& sourcePath, const Caller& caller) {
  try {
    Identity id(caller);
    Quenta::security::ThreadImpersonation self(nullptr);
    Fd source = OpenCallerFile(id, sourcePath);
    return AddOpened(user, source.get(), sourcePath);
  }
  QB_ADD_FAILURES("Storage::Add")
}

// `sourcePath` is recorded as the original place and not opened, so the caller must make sure that
// it belongs to the descriptor. The descriptor is not closed here.
std::int64_t Storage::AddDescriptor(const std::wstring& user, int sourceFd, const std::wstring& sourcePath) {
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    return AddOpened(user, sourceFd, sourcePath);
  }
  QB_ADD_FAILURES("Storage::AddDescriptor")
}

// Takes a file that is already in the store's object format: its bytes are copied as they are,
// where AddOpened has StoreFile write the object.
std::int64_t Storage::AddFile(const std::wstring& user, const std::wstring& preparedFile,
                              const std::wstring& sourcePath, const std::vector<char>& rights,
                              std::int32_t attributes, const Caller& caller) {
  try {
    Identity id(caller);
    Quenta::security::ThreadImpersonation self(nullptr);
    Fd prepared = OpenCallerFile(id, preparedFile);
    qb::object o;
    o.user = user;
    SplitSourcePath(sourcePath, o);
    qb::attributes a;
    a.uuid = o.uuid;
    a.attrs = attributes;
    a.rights = rights;
    const std::wstring objectPath = impl_->StorageFolder() + o.uuid;
    // Optional, so that the file can be created inside the try block, whose handler logs both
    // paths, and still live on after it.
    std::optional<NewObjectFile> file;
    try {
      file.emplace(impl_->StorageFolder(), o.uuid);
      CopyAll(prepared.get(), file->fd());
    } catch (const Tarsk::Win32Error& e) {
      QB_LOG(200, "Storage::AddFile", "could not backup file: 0x" << std::hex << Win32Code(e) << " '" << preparedFile
                                                                  << "' to '" << objectPath << "'");
      throw;
    }
    // The requester may still be writing its file: check the copy, which
    // only the store can change.
    if (!id.Privileged()) detail::CheckPreparedFile(file->fd(), rights, id.Who());
    // The row holds the content's size, as for an object the store made.
    ObjectFileInfo info;
    // Holds for privileged requesters as well: a copy whose headers cannot be read is refused, and
    // the destructor of `file` removes it.
    if (!ReadObjectFileInfo(file->fd(), info))
      throw Tarsk::Win32Error(platform::status::kAccessDenied, kSource, __LINE__);
    o.size = info.dataSize;
    file->Sync();
    InsertRows(impl_->DatabasePath(), o, a);
    file->Place();
    return o.rowid;
  }
  QB_ADD_FAILURES("Storage::AddFile")
}

// ---- Lists ---------------------------------------------------------------------------

std::shared_ptr<Enumerator<std::int64_t>> Storage::GetAllIds(const std::wstring& filter) {
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    Database db;
    db.open(impl_->DatabasePath());
    opl::query<qb::object> q(db);
    ApplyObjectFilter(q, filter);
    // What the enumerator raises after this return is outside the handlers below and is not turned
    // into Error.
    return std::make_shared<EnumeratorImpl<std::int64_t, opl::id_cursor>>(q.rowid_cursor());
  } catch (const marl::marl_error& e) {
    QB_LOG(200, "Storage::GetAllIds", "could not retrieve all ids: " << e.what() << " for filter '" << filter << "'");
    throw Error(MapDatabaseError(e), e.what(), kSource, __LINE__);
  } catch (const std::exception& e) {
    QB_LOG(200, "Storage::GetAllIds", "could not retrieve all ids: " << e.what() << " for filter '" << filter << "'");
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
}

std::shared_ptr<Enumerator<qb::object>> Storage::GetRows(std::uint32_t position, std::uint32_t limit,
                                                         const std::wstring& filter) {
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    Database db;
    db.open(impl_->DatabasePath());
    opl::query<qb::object> q(db);
    ApplyObjectFilter(q, filter);
    return std::make_shared<EnumeratorImpl<qb::object, opl::cursor<qb::object>>>(q.cursor(position, limit));
  } catch (const std::exception& e) {
    QB_LOG(200, "Storage::GetRows",
           "could not retrieve rows: " << e.what() << " for filter '" << filter << "' from position " << position
                                       << " of limit " << limit);
    // One handler logs for both cases; the cast then picks out database errors, which have a code
    // of their own to map.
    if (auto* m = dynamic_cast<const marl::marl_error*>(&e)) throw Error(MapDatabaseError(*m), e.what(), kSource, __LINE__);
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
}

std::uint32_t Storage::Count(const std::wstring& filter) {
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    Database db;
    db.open(impl_->DatabasePath());
    opl::query<qb::object> q(db);
    ApplyObjectFilter(q, filter);
    return q.count();
  } catch (const std::exception& e) {
    QB_LOG(200, "Storage::Count", "could not get count of rows by filter: " << e.what() << " for filter '" << filter << "'");
    if (auto* m = dynamic_cast<const marl::marl_error*>(&e)) throw Error(MapDatabaseError(*m), e.what(), kSource, __LINE__);
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
}

// False means that no row has this id, but also a failure other than a database error, which is
// only logged. Database errors are raised.
bool Storage::GetObject(std::int64_t id, qb::object& row) {
  qb::attributes unused;
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    Database db;
    db.open(impl_->DatabasePath());
    return FindObject(db.path(), id, row);
  } catch (const marl::marl_error& e) {
    QB_LOG(500, "Storage::GetObject", "could not found record: " << e.what() << " for id '" << Low32(id) << "'");
    throw Error(MapDatabaseError(e), e.what(), kSource, __LINE__);
  } catch (const std::exception& e) {
    QB_LOG(500, "Storage::GetObject", "could not found record: " << e.what() << " for id '" << Low32(id) << "'");
    return false;
  }
}

// False does not tell which row is missing: without an attributes row, `row` is filled all the
// same. Failures other than database errors also end in false.
bool Storage::GetObjectWithAttributes(std::int64_t id, qb::object& row, qb::attributes& attributes) {
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    Database db;
    db.open(impl_->DatabasePath());
    // The object row is handed out once found, even when its attributes row
    // is missing (callers still name the object in their events).
    if (!FindObject(db.path(), id, row)) return false;
    const auto& uuidField = opl::record_mapping<qb::attributes>::instance().field("uuid");
    return opl::query<qb::attributes>(db).where(opl::equal<std::wstring>(uuidField, row.uuid)).try_top(attributes);
  } catch (const marl::marl_error& e) {
    QB_LOG(500, "Storage::GetObjectWithAttributes", "could not found record: " << e.what() << " for id '" << Low32(id) << "'");
    throw Error(MapDatabaseError(e), e.what(), kSource, __LINE__);
  } catch (const std::exception& e) {
    QB_LOG(500, "Storage::GetObjectWithAttributes", "could not found record: " << e.what() << " for id '" << Low32(id) << "'");
    return false;
  }
}

// ---- Removing --------------------------------------------------------------------------

void Storage::Remove(std::int64_t id) {
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    Database db;
    db.open(impl_->DatabasePath());
    qb::object o;
    // The first handler passes this on unchanged, so callers can tell an unknown id from a removal
    // that failed.
    if (!FindObject(db.path(), id, o)) throw Error(codes::kNoObject, kSource, __LINE__);
    qb::attributes a;
    a.uuid = o.uuid;
    marl::transaction tx(db.connection());
    db.erase_by_key(o);
    db.erase_by_key(a);
    // The file goes before the commit, so when it cannot be deleted the commit is not reached. In
    // the other order a file left behind would have no row, and RecoverObjectFiles would bring the
    // removed object back. A file still under its pending name counts as gone here and is removed
    // by a later Create.
    DeleteObjectFile(impl_->StorageFolder() + o.uuid);
    tx.commit();
  } catch (const Error&) {
    throw;
  } catch (const Tarsk::Win32Error& e) {
    QB_LOG(200, "Storage::Remove", "could not remove of row by id: " << e.what() << " for id '" << Low32(id) << "' "
                                                                     << e.GetFullDescription());
    std::int16_t code = codes::kGeneric;
    switch (Win32Code(e)) {
      case 2: case 3: code = codes::kNotFound; break;
      case 5: code = codes::kAccessDenied; break;
      case 32: code = codes::kObjectInUse; break;
      case 82: case 112: code = codes::kCannotMake; break;
      default: break;
    }
    throw Error(code, e.GetFullDescription(), kSource, __LINE__);
  } catch (const marl::marl_error& e) {
    QB_LOG(200, "Storage::Remove", "could not remove of row by id: " << e.what() << " for id '" << Low32(id) << "'");
    throw Error(MapDatabaseError(e), e.what(), kSource, __LINE__);
  } catch (const std::exception& e) {
    QB_LOG(200, "Storage::Remove", "could not remove of row by id: " << e.what() << " for id '" << Low32(id) << "'");
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
}

// Removes the matching objects one by one, each in its own transaction: if deleting the third file
// of five fails, the first two objects are gone, the third keeps its rows and the rest are
// untouched.
void Storage::Clear(const std::wstring& filter) {
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    Database db;
    db.open(impl_->DatabasePath());
    opl::query<qb::object> q(db);
    ApplyObjectFilter(q, filter);
    const std::wstring folder = impl_->StorageFolder();
    for (auto c = q.cursor(); !c.eof(); c.move_next()) {
      qb::object o;
      c.fetch(o);
      qb::attributes a;
      a.uuid = o.uuid;
      marl::transaction tx(db.connection());
      db.erase_by_key(o);
      db.erase_by_key(a);
      DeleteObjectFile(folder + o.uuid);
      tx.commit();
    }
  } catch (const Tarsk::Win32Error& e) {
    QB_LOG(200, "Storage::Clear", "could not clear Q&B for filter: '" << filter << "'" << e.GetFullDescription());
    std::int16_t code = AddCode(Win32Code(e));
    throw Error(code, e.GetFullDescription(), kSource, __LINE__);
  } catch (const marl::marl_error& e) {
    QB_LOG(200, "Storage::Clear", "could not clear Q&B for filter: '" << filter << "'" << e.what());
    throw Error(MapDatabaseError(e), e.what(), kSource, __LINE__);
  } catch (const std::exception& e) {
    QB_LOG(200, "Storage::Clear", "could not clear Q&B for filter: '" << filter << "'" << e.what());
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
}

// ---- Statistics ----------------------------------------------------------------------------

bool Storage::GetStatistics(Statistics& statistics) {
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    const std::wstring dbPath = impl_->DatabasePath();
    // When the check fails, Create tries to make or repair the database. It only logs its
    // failures, so the select below is what raises an error if that did not help.
    if (!Database::check(dbPath)) Create();
    marl::basic_connection c(dbPath, marl::sync_off);
    // One select fetches all figures as one row, so they describe the same state of the table.
    // Other status values count in obj_total alone: with 103, 104, 105, 106 and 200 the total is 5
    // and obj_suspic is 2. ifnull turns the null sum of an empty table into 0.
    auto rs = c.execute(
        "select\t(select count(*) from objects) as obj_total,(select count(*) from objects where status = 104) as "
        "obj_infect,(select count(*) from objects where status = 106 or status = 105) as obj_suspic,(select "
        "count(*) from objects where status = 103) as obj_falarm,(select count(*) from objects where status = 110) "
        "as obj_cured,(select ifnull(sum(size), 0) from objects) as stg_space;");
    if (!rs.eof()) {
      auto f = rs.fields();
      statistics.obj_infect = f.get("obj_infect").as_uint();
      statistics.obj_suspic = f.get("obj_suspic").as_uint();
      statistics.obj_falarm = f.get("obj_falarm").as_uint();
      statistics.obj_cured = f.get("obj_cured").as_uint();
      statistics.obj_total = f.get("obj_total").as_uint();
      // Read as 64 bits, since the sizes of all objects together can pass 4 GiB.
      statistics.stg_space = f.get("stg_space").as_uint64();
    }
    return true;
  } catch (const marl::marl_error& e) {
    QB_LOG(200, "Storage::GetStatistics", "could not get statistics: " << e.what());
    throw Error(MapDatabaseError(e), e.what(), kSource, __LINE__);
  } catch (const std::exception& e) {
    QB_LOG(200, "Storage::GetStatistics", "could not get statistics: " << e.what());
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
}

}  // namespace Tarsk::QB
