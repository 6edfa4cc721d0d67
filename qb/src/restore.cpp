// Restoring an object: where the target is, and how it is written there.
//
// Everything that touches the target happens with the requester's identity.
// The target's folder is opened component by component, and a symbolic link
// on the way is followed only when the requester or root owns it: a user who
// swaps a folder for a link cannot make an administrator's restore write
// elsewhere. The file is made in the opened folder as an unnamed temporary
// and linked into place only once it is whole, so a restore that dies leaves
// nothing behind. Where the file system has no unnamed temporaries, a hidden
// temporary of the store's naming is used instead, and the next restore into
// that folder removes those left by a restore that died.
//
// A privileged restore gives the file the owner its stored rights name only
// when that owner could have put it there itself: created the name in the
// target's folder or, where the name is taken, replaced what is there (the
// kernel's rules for that account's rename, the sticky folder's among them);
// otherwise the file belongs to the account that restores it.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "log.h"
#include "platform/filestream.h"
#include "platform/path.h"
#include "platform/security.h"
#include "platform/text.h"
#include "store_internal.h"
#include "tarsk/qb/qbapi.h"
#include "tarsk/qb/storage.h"
#include "tarsk/qb/storage_impl.h"

namespace Tarsk::QB {

using detail::AsCaller;
using detail::Fd;
using detail::Identity;
using detail::kSource;
using detail::Low32;
using detail::RaiseErrno;
using platform::text::ToUtf8;

namespace {

constexpr int kMaxLinks = 40;
constexpr char kTempSuffix[] = ".restoring";
constexpr std::size_t kTempSuffixSize = sizeof kTempSuffix - 1;
constexpr std::size_t kTempRandomSize = 17;  // '.' and 16 hexadecimal digits

[[noreturn]] void Refuse(const std::string& text, std::uint32_t line) {
  QB_LOG(200, "Storage::Restore", text);
  throw Error(codes::kInvalidTarget, text, kSource, line);
}

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = slash + 1;
  }
  return out;
}

Fd OpenStart(bool absolute) {
  Fd fd(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) RaiseErrno(__LINE__);
  return fd;
}

std::string ReadLink(int dir, const std::string& name) {
  std::string buffer(4096, '\0');
  ssize_t n = readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) RaiseErrno(__LINE__);
  if (static_cast<std::size_t>(n) >= buffer.size()) RaiseErrno(__LINE__, ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// The folder of a restore target, opened, and the target's name in it.
struct TargetFolder {
  std::string target;  // the whole target path, for messages and the final check
  std::string folder;  // the target's folder as given ("" for a bare name)
  std::string name;
  Fd fd;               // O_PATH descriptor of the folder
  bool create = false;
};

// Opens `folder` (UTF-8) component by component. A symbolic link is
// followed only when `requester` or root owns it; with `create`, missing
// folders are made, private to the requester.
Fd OpenFolder(const std::string& folder, const std::string& target, std::uint32_t requester, bool create) {
  std::deque<std::string> rest = Components(folder);
  const bool absolute = !folder.empty() && folder.front() == '/';
  Fd current = OpenStart(absolute);
  std::string walked = absolute ? "/" : "";
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.front();
    rest.pop_front();
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(current.get(), part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) RaiseErrno(__LINE__);
      fd = openat(current.get(), part.c_str(), kFlags);
    }
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) && fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        if (st.st_uid != requester && st.st_uid != 0)
          Refuse("restore to '" + target + "' refused: '" + walked + part + "' is a symbolic link of user " +
                     std::to_string(st.st_uid),
                 __LINE__);
        if (++links > kMaxLinks) RaiseErrno(__LINE__, ELOOP);
        const std::string to = ReadLink(current.get(), part);
        const auto parts = Components(to);
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (!to.empty() && to.front() == '/') {
          current = OpenStart(true);
          walked = "/";
        }
        continue;
      }
      RaiseErrno(__LINE__, err == ENOENT ? ENOTDIR : err);  // a missing folder is an invalid target folder
    }
    current = Fd(fd);
    walked += part + "/";
  }
  return current;
}

TargetFolder OpenTargetFolder(const std::string& target, std::uint32_t requester, bool create) {
  TargetFolder t;
  t.target = target;
  t.create = create;
  const auto slash = target.find_last_of('/');
  t.name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (t.name.empty() || t.name == "." || t.name == "..")
    throw Tarsk::Win32Error(platform::status::kInvalidName, kSource, __LINE__);
  t.folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  t.fd = OpenFolder(t.folder, target, requester, create);
  return t;
}

// True when the target's path still leads to the folder that was opened.
bool FolderUnchanged(const TargetFolder& t, std::uint32_t requester) {
  struct stat opened {}, now {};
  if (fstat(t.fd.get(), &opened) != 0) return false;
  try {
    Fd again = OpenFolder(t.folder, t.target, requester, false);
    if (fstat(again.get(), &now) != 0) return false;
  } catch (const std::exception&) {
    return false;
  }
  return opened.st_dev == now.st_dev && opened.st_ino == now.st_ino;
}

std::string TempName(const std::string& base) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random()));
  return "." + base.substr(0, 64) + suffix + kTempSuffix;
}

// Names that TempName makes: '.', a name, '.', 16 hexadecimal digits, ".restoring".
bool IsTempName(const std::string& name) {
  if (name.size() < 2 + kTempRandomSize + kTempSuffixSize || name.front() != '.') return false;
  if (name.compare(name.size() - kTempSuffixSize, kTempSuffixSize, kTempSuffix) != 0) return false;
  const std::size_t random = name.size() - kTempSuffixSize - kTempRandomSize;
  if (name[random] != '.') return false;
  for (std::size_t i = random + 1; i < random + kTempRandomSize; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the temporaries that a restore into this folder left when it
// died. A temporary that a running restore holds is locked and stays.
void RemoveStaleTemporaries(int folder) {
  int listFd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;  // a folder the requester may not list keeps its temporaries
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    close(listFd);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir))
    if (IsTempName(e->d_name)) stale.emplace_back(e->d_name);
  closedir(dir);
  for (const auto& name : stale) {
    Fd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (unlinkat(folder, name.c_str(), 0) == 0)
      QB_LOG(300, "Storage::Restore", "removed the temporary file '" << name << "' of a restore that did not finish");
  }
}

// Links an unnamed temporary into `folder` as `name`.
int LinkUnnamed(int fd, int folder, const std::string& name) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);  // without /proc
}

// A named temporary, created and locked so that RemoveStaleTemporaries
// leaves it alone.
Fd CreateNamedTemp(int folder, const std::string& base, std::string& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = TempName(base);
    Fd fd(openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      RaiseErrno(__LINE__);
    }
    struct stat st {};
    if (flock(fd.get(), LOCK_EX) == 0 && fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return fd;
  }
  name.clear();
  RaiseErrno(__LINE__, EEXIST);
}

// True when user `uid` could itself have put a file of its own at `name` in
// `folder`, as the kernel would judge that account's rename there: root; or
// an account the system knows that may write and search the folder (by its
// mode, access list and the account's groups, on a writable file system,
// the folder not immutable) and, where the name is taken, may also remove
// what is there: not a folder, not append-only or immutable, in a folder that
// is not append-only, and in a sticky folder only an entry of its own or in a
// folder of its own. An account the system does not know could not.
// `taken` tells whether the name was taken when this looked.
bool CouldPlaceIn(std::uint32_t uid, int folder, const std::string& name, bool& taken) {
  namespace security = platform::security;
  struct statx entry {};
  taken = statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_UID, &entry) == 0;
  if (!taken && errno != ENOENT) {
    taken = true;  // unknown: someone's entry may be there
    return uid == 0;
  }
  if (uid == 0) return true;
  std::wstring accountName;
  security::Credentials account;
  if (security::LookupAccountName(uid, accountName) != platform::status::kSuccess ||
      security::LookupAccount(accountName, account) != platform::status::kSuccess || account.uid != uid)
    return false;
  security::CredentialScope as(account);
  const bool may = faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
  as.Close();
  if (!may || !taken) return may;
  struct statx dir {};
  if (statx(folder, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &dir) != 0) return false;
  constexpr std::uint64_t kFixed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if (S_ISDIR(entry.stx_mode) || (entry.stx_attributes & entry.stx_attributes_mask & kFixed) != 0 ||
      (dir.stx_attributes & dir.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
    return false;
  return !(dir.stx_mode & S_ISVTX) || entry.stx_uid == uid || dir.stx_uid == uid;
}

// The rights of a file that a privileged restore writes for itself instead
// of for a stored owner who could not have made it there: the restorer owns
// it, and what the stored rights let others write or run with privileges
// (group and other write, set-id bits, an access list) is left out, so the
// stored owner gains nothing through them either.
std::vector<char> RightsOfRestorer(const platform::filestream::SecurityInfo& stored,
                                   const platform::security::Credentials& restorer) {
  platform::filestream::SecurityInfo info;
  info.uid = restorer.uid;
  info.gid = restorer.gid;
  info.mode = stored.mode & 0755;
  return detail::EncodeRights(info);
}

// Result of writing a target: restored, stopped at an existing target, or
// stopped because the target's name was taken after the file was written for
// a stored owner who could create but not replace it there.
enum class Written { kDone, kExists, kTakenMeanwhile };

// With `forRestorer`, a privileged restore writes the file for itself
// whatever owner the stored rights name.
Written WriteTarget(const Identity& id, int objectFd, const TargetFolder& t, const qb::attributes& attrs,
                    bool keepScrambled, bool overwrite, bool forRestorer) {
  const int folder = t.fd.get();
  RemoveStaleTemporaries(folder);
  std::string named;  // the temporary's name while it has one
  Fd out(openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  const bool unnamed = out.get() >= 0;
  if (!unnamed) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) RaiseErrno(__LINE__);
    out = CreateNamedTemp(folder, t.name, named);
  } else if (flock(out.get(), LOCK_EX) != 0) {
    RaiseErrno(__LINE__);
  }
  try {
    platform::filestream::WriterOptions options;
    options.restoreOwner = id.Privileged();
    options.privilegedAttributes = id.Privileged();
    // A privileged restore writes the file for the owner its rights name:
    // privileges of root's own files only.
    platform::filestream::SecurityInfo owner;
    const bool decoded = !attrs.rights.empty() && detail::DecodeRights(attrs.rights, owner);
    options.privilegeBits = !id.Privileged() || attrs.rights.empty() || (decoded && owner.uid == 0);
    std::vector<char> rights = attrs.rights;
    // Whether the file is put in place without replacing anything: asked
    // for, or the stored owner may create the name but not replace what
    // would take it meanwhile.
    bool noReplace = !overwrite;
    if (id.Privileged() && decoded) {
      bool taken = false;
      if (forRestorer || !CouldPlaceIn(owner.uid, folder, t.name, taken)) {
        rights = RightsOfRestorer(owner, id.Who());
        QB_LOG(300, "Storage::Restore",
               "'" << t.target << "' is restored for the account that restores it: user " << owner.uid
                   << ", its stored owner, could not have put a file of its own there");
      } else if (!taken && owner.uid != 0) {
        noReplace = true;
      }
    }
    RestoreFile(objectFd, out.get(), rights, attrs.attrs, keepScrambled, options);
    if (!FolderUnchanged(t, id.Uid()))
      Refuse("restore to '" + t.target + "' refused: its folder changed while the object was written", __LINE__);
    const Written whenTaken = overwrite ? Written::kTakenMeanwhile : Written::kExists;
    if (unnamed && noReplace) {
      if (LinkUnnamed(out.get(), folder, t.name) == 0) return Written::kDone;
      if (errno == EEXIST) return whenTaken;
      RaiseErrno(__LINE__);
    }
    if (unnamed) {
      // Replacing takes a name to rename from; it exists only for this step.
      for (int attempt = 0; attempt < 8 && named.empty(); ++attempt) {
        std::string name = TempName(t.name);
        if (LinkUnnamed(out.get(), folder, name) == 0) {
          named = name;
        } else if (errno != EEXIST) {
          RaiseErrno(__LINE__);
        }
      }
      if (named.empty()) RaiseErrno(__LINE__, EEXIST);
    }
    int rc = renameat2(folder, named.c_str(), folder, t.name.c_str(), noReplace ? RENAME_NOREPLACE : 0);
    if (rc != 0 && noReplace && (errno == EINVAL || errno == ENOSYS)) {
      // No atomic no-replace rename here: a hard link fails just the same
      // when the target exists.
      rc = linkat(folder, named.c_str(), folder, t.name.c_str(), 0);
      if (rc == 0) unlinkat(folder, named.c_str(), 0);
    }
    if (rc != 0) {
      if (errno == EEXIST) {
        unlinkat(folder, named.c_str(), 0);
        return whenTaken;
      }
      RaiseErrno(__LINE__);
    }
  } catch (...) {
    if (!named.empty()) unlinkat(folder, named.c_str(), 0);
    throw;
  }
  return Written::kDone;
}

}  // namespace

bool Storage::Restore(std::int64_t id, const std::wstring& path, std::int32_t mode, std::int32_t destination,
                      bool keepScrambled, std::wstring& conflictPath, const Caller& caller) {
  const Identity who(caller);  // before the thread returns to the service's identity
  std::optional<Quenta::security::ThreadImpersonation> self;
  try {
    self.emplace(nullptr);
  } catch (const std::exception& e) {
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
  qb::object o;
  qb::attributes a;
  if (!GetObjectWithAttributes(id, o, a)) throw Error(codes::kNoObject, kSource, __LINE__);
  try {
    std::wstring target;
    const bool intoRestoreFolder = destination != restore::kOriginalPlace && destination != restore::kGivenPath;
    if (destination == restore::kOriginalPlace) {
      target = o.path + o.name;
      // The row may come from an older store or another program.
      if (!platform::io::IsNormalAbsolutePath(ToUtf8(target)))
        throw Tarsk::Win32Error(platform::status::kInvalidName, kSource, __LINE__);
    } else if (destination == restore::kGivenPath) {
      target = path;
    } else {
      // The name must stay inside the restore folder.
      if (o.name.empty() || o.name == L"." || o.name == L".." || o.name.find_first_of(L"/\\") != std::wstring::npos)
        throw Tarsk::Win32Error(platform::status::kInvalidName, kSource, __LINE__);
      target = RestoreFolder() + o.name;
    }
    bool overwrite = true;
    bool createFolder = intoRestoreFolder;
    if (mode == restore::kNoOverwrite) {
      overwrite = false;
    } else if (mode == restore::kGivenPathOnConflict && destination != restore::kGivenPath) {
      target = path;
      overwrite = false;
      createFolder = false;
    }
    TargetFolder folder = AsCaller(who, [&] { return OpenTargetFolder(ToUtf8(target), who.Uid(), createFolder); });
    if (!overwrite && AsCaller(who, [&] {
          struct stat st {};
          return fstatat(folder.fd.get(), folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        })) {
      conflictPath = target;
      return false;
    }
    const std::string objectPath = ToUtf8(StorageFolder() + o.uuid);
    Fd objectFd(open(objectPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (objectFd.get() < 0) RaiseErrno(__LINE__);
    Written written =
        AsCaller(who, [&] { return WriteTarget(who, objectFd.get(), folder, a, keepScrambled, overwrite, false); });
    // Taken after the stored owner was found to be allowed to create it: the
    // file is written again, for the restorer, to replace what took the name.
    if (written == Written::kTakenMeanwhile) {
      if (lseek(objectFd.get(), 0, SEEK_SET) != 0) RaiseErrno(__LINE__);
      written =
          AsCaller(who, [&] { return WriteTarget(who, objectFd.get(), folder, a, keepScrambled, overwrite, true); });
    }
    if (written == Written::kExists) {
      conflictPath = target;
      return false;
    }
    // The caller chose no path: it learns the one written.
    if (intoRestoreFolder && target != path) conflictPath = target;
    return true;
  } catch (const Error&) {
    throw;
  } catch (const Tarsk::Win32Error& e) {
    QB_LOG(200, "Storage::Restore", "could not restore object on the server by id: " << e.GetFullDescription()
                                                                                     << " for id '" << Low32(id) << "'");
    std::int16_t code = codes::kGeneric;
    switch (e.code()) {
      case 3: case 123: code = codes::kInvalidTarget; break;
      case 5: code = codes::kAccessDenied; break;
      case 32: code = codes::kRestoreInUse; break;
      case 80: case 183: code = codes::kTargetExists; break;
      case 82: case 112: code = codes::kCannotMake; break;
      default: break;
    }
    throw Error(code, e.GetFullDescription(), kSource, __LINE__);
  } catch (const std::exception& e) {
    QB_LOG(200, "Storage::Restore", "could not restore object to the server by id: " << e.what() << " for id '"
                                                                                     << Low32(id) << "'");
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
}

}  // namespace Tarsk::QB
