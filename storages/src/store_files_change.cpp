#include "storages/store_files_change.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/io.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "storages/store_common.h"

namespace Tarsk::Storages {

namespace {

constexpr char kSource[] = "storages/store_files_change";
constexpr char kRecord[] = "record";
constexpr char kNewRecord[] = "record.new";
constexpr char kAbsent[] = "-";
// What SQLite keeps beside a database file while it writes it.
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

[[noreturn]] void Raise(const std::string& what, const std::string& path, int error, std::uint32_t line) {
  throw StorageError(static_cast<std::uint32_t>(-1), what + ": " + path + ": " + std::strerror(error), kSource, line);
}

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

void SyncFolder(const std::string& folder, std::uint32_t line) {
  if (!platform::io::SyncFolder(folder)) Raise("cannot sync the folder", folder, errno, line);
}

// Writes `data` durably into the file `path` (mode `mode`) of the change's
// folder, through a temporary renamed to it; `temporary` names that file
// when given. The folder is synced by the caller.
void WriteChangeFile(const std::string& path, const std::string& data, mode_t mode, std::uint32_t line,
                     const std::string& temporary = {}) {
  platform::io::DurableOptions options;
  options.mode = mode & 07777;
  options.temporary = temporary;
  options.sync_folder = false;
  const platform::io::DurableResult written = platform::io::WriteFileDurably(path, data, options);
  if (written) return;
  const std::string created = temporary.empty() ? path : Join(FolderOf(path), temporary);
  if (written.step == platform::io::DurableStep::kPlace) Raise("cannot write", path, written.error, line);
  if (written.step == platform::io::DurableStep::kFolder || written.step == platform::io::DurableStep::kCreate) {
    Raise("cannot create", created, written.error, line);
  }
  Raise("cannot write", created, written.error, line);
}

// The file's bytes, read while no other connection may write it: the write
// lock of an immediate transaction (which also rolls back a journal that a
// killed writer left), so that the copy is one committed state.
std::string ReadCommitted(const std::string& path, mode_t& mode) {
  Quenta::marl::basic_connection db;
  db.open(platform::text::FromUtf8(path), Quenta::marl::sync_full);
  Quenta::marl::transaction locked(db);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  std::string data;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !platform::io::ReadToEnd(fd.get(), data)) {
    Raise("cannot read", path, errno, __LINE__);
  }
  mode = st.st_mode;
  return data;
}

struct Entry {
  std::string copy;  // kAbsent: the file did not exist
  std::string path;
};

std::vector<Entry> ReadRecord(const std::string& folder, bool& present) {
  std::vector<Entry> entries;
  const std::string path = Join(folder, kRecord);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  present = static_cast<bool>(fd);
  if (!fd) {
    if (errno != ENOENT) Raise("cannot open", path, errno, __LINE__);
    return entries;
  }
  std::string text;
  if (!platform::io::ReadToEnd(fd.get(), text)) Raise("cannot read", path, errno, __LINE__);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) Raise("damaged record", path, EINVAL, __LINE__);
    entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return entries;
}

// Removes every file of the folder but the record.
void RemoveCopies(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != kRecord) names.push_back(name);
  }
  for (const std::string& name : names) ::unlink(Join(folder, name).c_str());
}

void RemoveRecord(const std::string& folder) {
  const std::string record = Join(folder, kRecord);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) Raise("cannot remove", record, errno, __LINE__);
  SyncFolder(folder, __LINE__);
}

}  // namespace

StoreFilesChange::StoreFilesChange(std::wstring folder, const std::vector<std::wstring>& files)
    : folder_(std::move(folder)) {
  const std::string dir = platform::text::ToUtf8(folder_);
  PrepareStoreFile(JoinPath(folder_, platform::text::FromUtf8(kNewRecord)));  // the folder, 0700
  bool pending = false;
  ReadRecord(dir, pending);
  if (pending) {
    open_ = false;
    Raise("an earlier change was not rolled back", Join(dir, kRecord), EBUSY, __LINE__);
  }
  try {
    RemoveCopies(dir);
    std::string record;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string path = platform::text::ToUtf8(files[i]);
      if (path.empty() || path.find_first_of("\t\n") != std::string::npos) Raise("bad path", path, EINVAL, __LINE__);
      std::string copy = kAbsent;
      if (StoreFileExists(files[i])) {
        mode_t mode = 0600;
        const std::string data = ReadCommitted(path, mode);
        copy = std::to_string(i) + ".copy";
        WriteChangeFile(Join(dir, copy), data, mode, __LINE__);
      }
      record += copy + "\t" + path + "\n";
    }
    // The copies' names and the record's go to the disk together.
    WriteChangeFile(Join(dir, kRecord), record, 0600, __LINE__, kNewRecord);
    SyncFolder(dir, __LINE__);
  } catch (...) {
    open_ = false;
    ::unlink(Join(dir, kRecord).c_str());
    RemoveCopies(dir);
    throw;
  }
}

StoreFilesChange::~StoreFilesChange() {
  try {
    Finish();
  } catch (const std::exception&) {
    LogStoreFailure("StoreFilesChange::Finish", folder_, 200);
  }
}

void StoreFilesChange::Finish() {
  if (!open_) return;
  open_ = false;
  const std::string dir = platform::text::ToUtf8(folder_);
  RemoveRecord(dir);
  RemoveCopies(dir);
}

bool RollBackUnfinishedChange(const std::wstring& folder) {
  const std::string dir = platform::text::ToUtf8(folder);
  bool pending = false;
  const std::vector<Entry> entries = ReadRecord(dir, pending);
  if (!pending) {
    RemoveCopies(dir);
    return false;
  }
  for (const Entry& entry : entries) {
    // What SQLite left of a write the kill cut short goes first: applied to
    // the copy put back, it would damage it.
    for (const char* companion : kCompanions) {
      const std::string name = entry.path + companion;
      if (::unlink(name.c_str()) != 0 && errno != ENOENT) Raise("cannot remove", name, errno, __LINE__);
    }
    SyncFolder(FolderOf(entry.path), __LINE__);
    if (entry.copy == kAbsent) {
      if (::unlink(entry.path.c_str()) != 0 && errno != ENOENT) Raise("cannot remove", entry.path, errno, __LINE__);
    } else {
      // A copy that is gone was put back by a roll-back that a kill cut short.
      const std::string copy = Join(dir, entry.copy);
      if (::rename(copy.c_str(), entry.path.c_str()) != 0 && errno != ENOENT) {
        Raise("cannot put back", entry.path, errno, __LINE__);
      }
    }
    SyncFolder(FolderOf(entry.path), __LINE__);
  }
  RemoveRecord(dir);
  RemoveCopies(dir);
  return true;
}

}  // namespace Tarsk::Storages
