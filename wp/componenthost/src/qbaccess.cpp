/*
 * Stores a scanned object in a quarantine or backup store, updates its row, and copies stored
 * objects between stores. BackupOrQuarantine gets the object's name, picks a source (an open
 * descriptor, the reopened path, or the engine object's Read), writes the content into a
 * NewObjectFile and records it. Storing and copying keep one order: content, Sync, CommitRows,
 * Place. Rows are thus committed only after the content was flushed, and the file is placed only
 * after the commit succeeded. Library exceptions raised on the way leave as QB::Error with a store
 * code.
 */
#include "wp/qbaccess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "objectfile.h"
#include "platform/crypto.h"
#include "platform/filestream.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "quenta/opl/query.h"
#include "quenta/util/impersonation.h"
#include "tarsk/qb/qbapi.h"
#include "wp/logger.h"

namespace Tarsk::QB {
namespace fs = platform::filestream;
namespace opl = Quenta::opl;
namespace marl = Quenta::marl;
using platform::text::ToUtf8;

namespace {

constexpr const char kSource[] = "qb\\qb";
constexpr std::uint32_t kNameBuffer = 261;

using Database = opl::schema_database<qb::schema>;

// The engine object's name by one of its two name calls: the buffer grows
// once when the object says it is too short. 10 (no file of its own) and
// other failures come back as the result.
template <class Call>
std::int32_t NameOf(Call call, std::wstring& name) {
  std::vector<wchar_t> buffer(kNameBuffer, L'\0');
  std::uint32_t length = kNameBuffer;
  std::int32_t r = call(buffer.data(), &length);
  if (r == IEngineObject::kBufferTooSmall) {
    // For a name of 300 characters the first call gets 261 and may answer kBufferTooSmall with
    // length 301; the second then gets 301. The minimum of 1 keeps back() valid if the object
    // reports a length of 0.
    buffer.assign(std::max<std::uint32_t>(length, 1), L'\0');
    length = static_cast<std::uint32_t>(buffer.size());
    r = call(buffer.data(), &length);
  }
  if (r == 0) {
    // Ends the text even if the object filled the buffer without a terminator; the name stops at
    // the first zero character.
    buffer.back() = L'\0';
    name = buffer.data();
  }
  return r;
}

// The folder part (with its separator) and the name.
void SplitName(const std::wstring& source, qb::object& row) {
  // For "/tmp/a.txt" cut is 5: the path is "/tmp/" and the name "a.txt". A bare name gets an empty
  // path, because npos + 1 wraps to 0.
  const std::size_t cut = source.find_last_of(L"\\/") + 1;  // 0 when there is no separator
  row.path = source.substr(0, cut);
  row.name = source.substr(cut);
}

// Folds statuses into the few codes of the store: 112, for instance, becomes kCannotMake, and an
// unlisted one kGeneric.
std::int16_t StoreCode(std::uint32_t win32) {
  switch (win32) {
    case 82: case 112: return codes::kCannotMake;
    case 5: case 32: return codes::kAccessDenied;
    case 2: case 3: return codes::kNotFound;
    default: return codes::kGeneric;
  }
}

// The identifier of a run's copy of one file: the same run, path and file
// (device, inode, change time) give the same one.
std::wstring RunObjectUuid(const platform::Uuid& run, const std::wstring& name, const struct stat& st) {
  // Fields are added one by one, which keeps padding out of the key: equal input must give an
  // equal digest in another process too. Size and name belong to the key as well, so another path
  // to the same file gets another identifier.
  std::string key(reinterpret_cast<const char*>(&run.Data1), sizeof run.Data1);
  key.append(reinterpret_cast<const char*>(&run.Data2), sizeof run.Data2);
  key.append(reinterpret_cast<const char*>(&run.Data3), sizeof run.Data3);
  key.append(reinterpret_cast<const char*>(run.Data4.data()), run.Data4.size());
  for (const std::uint64_t v : {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                static_cast<std::uint64_t>(st.st_ctim.tv_sec),
                                static_cast<std::uint64_t>(st.st_ctim.tv_nsec), static_cast<std::uint64_t>(st.st_size)})
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
  key += ToUtf8(name);
  const std::array<std::uint8_t, 32> digest = platform::crypto::Sha256(key.data(), key.size());
  platform::Uuid u;
  u.Data1 = static_cast<std::uint32_t>(digest[0]) << 24 | static_cast<std::uint32_t>(digest[1]) << 16 |
            static_cast<std::uint32_t>(digest[2]) << 8 | digest[3];
  u.Data2 = static_cast<std::uint16_t>(digest[4] << 8 | digest[5]);
  // A name-based UUID (version 5, RFC 4122 variant).
  u.Data3 = static_cast<std::uint16_t>(((digest[6] & 0x0F) | 0x50) << 8 | digest[7]);
  for (int i = 0; i < 8; ++i) u.Data4[i] = digest[8 + i];
  // The top two bits become 10: 0xFF turns into 0xBF, 0x00 into 0x80.
  u.Data4[0] = static_cast<std::uint8_t>((u.Data4[0] & 0x3F) | 0x80);
  return L"{" + platform::text::UuidToWString(u) + L"}";
}

// The row of `uuid` in the store, when a copy was committed under it. A
// store that cannot be read has none: storing anew says what is wrong.
bool CommittedRow(const std::wstring& dbPath, const std::wstring& uuid, qb::object& row) {
  try {
    const auto& field = opl::record_mapping<qb::object>::instance().field("uuid");
    return opl::query<qb::object>(dbPath).where(opl::equal<std::wstring>(field, uuid)).try_top(row);
  } catch (const std::exception&) {
    return false;
  }
}

// A pending file of `uuid` that no writer holds (its writer died before its
// rows were committed) goes, so that the copy can be made again under it.
void DropAbandonedPending(const std::wstring& folder, const std::wstring& uuid) {
  const std::string pending = ToUtf8(folder + uuid) + kPendingSuffix;
  platform::UniqueFd fd(::open(pending.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A refused non-blocking lock means a writer still holds the file, and it stays. The lock must
  // therefore be tried before the unlink.
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  ::unlink(pending.c_str());
}

// Inserts the two rows and commits, in one transaction of the store's database.
void CommitRows(const std::wstring& dbPath, qb::object& row, qb::attributes& attributes) {
  // If an insert throws, commit is not reached, so an object row is not committed without its
  // attributes. Callers read row.rowid only after this returns.
  Database db;
  db.open(dbPath);
  marl::transaction tx(db.connection());
  db.insert(row);
  db.insert(attributes);
  tx.commit();
}

}  // namespace

// Returns the rowid of the stored or reused copy. With a run given and a readable regular file as
// the source, the uuid is derived from both, so a repeated request finds the earlier row.
// Otherwise the row keeps the uuid it was constructed with and a new copy is made.
std::int64_t BackupOrQuarantine(Storage& store, const StoreRequest& request, bool* reused) {
  if (reused) *reused = false;
  if (!request.object) throw Error(codes::kGeneric, "no object to store", kSource, __LINE__);
  IEngineObject& object = *request.object;
  std::wstring name;
  std::int32_t r = NameOf([&](wchar_t* b, std::uint32_t* n) { return object.GetNativeFileName(b, n); }, name);
  // Only kNoOwnFile leads to the second name call; other failures of the first one end in an
  // exception below. A buffer still too small after NameOf enlarged it raises 323.
  const bool ownFile = r != IEngineObject::kNoOwnFile;
  if (!ownFile) r = NameOf([&](wchar_t* b, std::uint32_t* n) { return object.GetFileName(b, n); }, name);
  if (r == IEngineObject::kBufferTooSmall) {
    NORVA_LOG(GetLogger_wp(), 200, "BackupOrQuarantine",
              (ownFile ? "not enough memory for get native file name: scan error 0x"
                       : "not enough memory for get file name: scan error 0x")
                  << std::hex << r);
    throw Error(323, kSource, __LINE__);
  }
  if (r != 0) {
    NORVA_LOG(GetLogger_wp(), 200, "BackupOrQuarantine", "unexpected: scan error 0x" << std::hex << r);
    throw Error(codes::kGeneric, kSource, __LINE__);
  }

  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    qb::object row;
    row.virname = request.virusName;
    row.virtype = request.virusType;
    row.level = request.level;
    row.status = request.status;
    row.user = request.user;
    SplitName(name, row);
    qb::attributes attributes;
    attributes.uuid = row.uuid;

    // The very file that was scanned when the object has one; its path is
    // opened again only when the object holds no descriptor.
    platform::UniqueFd reopened;
    int source = ownFile ? object.GetDescriptor() : -1;
    if (ownFile && source < 0) {
      reopened = platform::UniqueFd(open(ToUtf8(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (reopened.get() < 0) {
        NORVA_LOG(GetLogger_wp(), 300, "BackupOrQuarantine",
                  "could not re-open file: win32 error 0x" << std::hex << platform::StatusFromErrno(errno) << " '"
                                                           << name << "'");
      }
      source = reopened.get();
    }
    struct stat st {};
    // Not fatal: when the reopen failed, or the descriptor is a directory, FIFO or device, the
    // content is read through the engine object instead.
    if (source >= 0 && (fstat(source, &st) != 0 || !S_ISREG(st.st_mode))) source = -1;

    if (source >= 0 && !request.run.IsNil()) {
      row.uuid = RunObjectUuid(request.run, name, st);
      // Set again, since attributes.uuid was taken from the row before this; both rows must carry
      // the same identifier.
      attributes.uuid = row.uuid;
      qb::object stored;
      // The lookup comes before DropAbandonedPending, so a pending file whose row is already
      // committed is left alone.
      if (CommittedRow(store.DatabasePath(), row.uuid, stored)) {
        NORVA_LOG(GetLogger_wp(), 400, "BackupOrQuarantine",
                  "the run stored this object already, id=" << stored.rowid << " '" << name << "'");
        if (reused) *reused = true;
        return stored.rowid;
      }
      DropAbandonedPending(store.StorageFolder(), row.uuid);
    }
    NewObjectFile file(store.StorageFolder(), row.uuid);
    if (source >= 0) {
      const std::int32_t word = static_cast<std::int32_t>(fs::GetAttributeWord(source));
      // Bit 0x4000 is left out of the stored attributes, while StoreFile still gets the full word:
      // 0x4020 is stored as 0x20.
      attributes.attrs = word & ~0x4000;
      row.size = static_cast<std::uint64_t>(st.st_size);
      StoreFile(source, file.fd(), attributes.rights, word);
    } else {
      attributes.attrs = 0x80;
      // A negative size, such as the -1 of a PathEngineObject that could not be opened, is
      // recorded as 0.
      row.size = static_cast<std::uint64_t>(std::max<std::int64_t>(object.GetSize(), 0));
      StoreFromEngineObject(object, file.fd());
    }
    file.Sync();
    CommitRows(store.DatabasePath(), row, attributes);
    file.Place();
    return row.rowid;
  } catch (const Error&) {
    // Already a store error, passed on as it is so that its code is kept.
    throw;
  } catch (const Tarsk::Win32Error& e) {
    NORVA_LOG(GetLogger_wp(), 200, "BackupOrQuarantine", "could not backup or quarantine file: '" << name << "'");
    throw Error(StoreCode(e.code()), e.GetFullDescription(), kSource, __LINE__);
  } catch (const marl::marl_error& e) {
    NORVA_LOG(GetLogger_wp(), 200, "BackupOrQuarantine",
              "could not backup or quarantine file: '" << name << "' exception occured: " << Quenta::ErrorText(e));
    throw Error(MapDatabaseError(e), e.what(), kSource, __LINE__);
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 200, "BackupOrQuarantine",
              "could not backup or quarantine file: '" << name << "' exception occured: " << Quenta::ErrorText(e));
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
}

// Writes one stream header followed by the scrambled content. 10000 bytes go out as pieces of
// 4096, 4096 and 1808; an object of size 0 or less leaves a header only.
void StoreFromEngineObject(IEngineObject& object, int fd) {
  const std::int64_t size = std::max<std::int64_t>(object.GetSize(), 0);
  fs::StreamHeader header;
  header.id = fs::kData;
  header.size = static_cast<std::uint64_t>(size);
  unsigned char encoded[fs::kHeaderSize];
  fs::EncodeHeader(header, encoded);
  wpqb::WriteOrRaise(fd, encoded, sizeof encoded, "could not write backup file: win32 error 0x");
  std::vector<unsigned char> buffer(wpqb::kPiece);
  for (std::uint64_t done = 0; done < header.size;) {
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(wpqb::kPiece, header.size - done));
    const std::int64_t got = object.Read(done, buffer.data(), want);
    // A short read counts as a failure, because the header already promises header.size bytes.
    if (got != want) {
      NORVA_LOG(GetLogger_wp(), 200, "StoreFromEngineObject", "could not read requested size of data: scan error 0x"
                                                                  << std::hex << got);
      throw Tarsk::Win32Error(platform::status::kReadFault, "qb\\qbapi", __LINE__);
    }
    ScrambleBuffer(buffer.data(), buffer.data() + want);  // pieces start at multiples of 8
    wpqb::WriteOrRaise(fd, buffer.data(), want, "could not write backup file: win32 error 0x");
    done += want;
  }
}

// Returns true or throws. The update works on a copy, so the caller's row does not change.
bool ModifyObject(Storage& store, const qb::object& row) {
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    Database db;
    db.open(store.DatabasePath());
    qb::object copy = row;
    db.update_by_key(copy);
    return true;
  } catch (const marl::marl_error& e) {
    NORVA_LOG(GetLogger_wp(), 200, "ModifyObject",
              "could not modify object: " << Quenta::ErrorText(e) << " object ouid is " << row.uuid);
    throw Error(MapDatabaseError(e), e.what(), kSource, __LINE__);
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 200, "ModifyObject",
              "could not modify object: " << Quenta::ErrorText(e) << " object ouid is " << row.uuid);
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
}

bool CopyToOtherStorage(Storage& source, Storage& target, std::int64_t id, qb::object& row) {
  // The same store on both sides gives false, as does a source that does not deliver the object.
  // The caller's row is written only on success.
  if (&source == &target) return false;
  qb::object copy;
  qb::attributes attributes;
  if (!source.GetObjectWithAttributes(id, copy, attributes)) return false;
  try {
    Quenta::security::ThreadImpersonation self(nullptr);
    // Built before copy.uuid is replaced; afterwards the source file could no longer be named.
    const std::wstring from = source.StorageFolder() + copy.uuid;
    // The copy takes the uuid of a default-constructed row, and attributes must follow it, since
    // both rows and the file name use it.
    copy.uuid = qb::object().uuid;
    attributes.uuid = copy.uuid;
    attributes.rowid = -1;
    NewObjectFile file(target.StorageFolder(), copy.uuid);
    // Object files are scrambled alike in every store: the bytes go over as they are.
    wpqb::CopyContent(from, file.fd());
    file.Sync();
    CommitRows(target.DatabasePath(), copy, attributes);
    file.Place();
    row = copy;
    return true;
  } catch (const Tarsk::Win32Error& e) {
    NORVA_LOG(
        GetLogger_wp(), 200, "CopyToOtherStorage",
        "could not move object to another storage: " << copy.name << " exception occured: " << Quenta::ErrorText(e));
    const std::uint32_t c = e.code();
    // Maps fewer statuses than StoreCode: 2, 3 and 82 end as kGeneric here.
    throw Error(c == 5 || c == 32 ? codes::kAccessDenied : c == 112 ? codes::kCannotMake : codes::kGeneric,
                e.GetFullDescription(), kSource, __LINE__);
  } catch (const marl::marl_error& e) {
    NORVA_LOG(
        GetLogger_wp(), 200, "CopyToOtherStorage",
        "could not move object to another storage: " << copy.name << " exception occured: " << Quenta::ErrorText(e));
    throw Error(MapDatabaseError(e), e.what(), kSource, __LINE__);
  } catch (const std::exception& e) {
    NORVA_LOG(
        GetLogger_wp(), 200, "CopyToOtherStorage",
        "could not move object to another storage: " << copy.name << " exception occured: " << Quenta::ErrorText(e));
    throw Error(codes::kGeneric, e.what(), kSource, __LINE__);
  }
}

}  // namespace Tarsk::QB
