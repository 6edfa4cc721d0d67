/*
 * Gives management consoles the stored objects of one kind, as rows, ids and file contents. The
 * storage object passes each request to the main service under the caller's identity and turns the
 * answer into variants. Where a whole file has to move, it hands out a channel instead, and the
 * console then calls Pull or Push chunk by chunk until Submit or Cancel. An upload is collected in
 * a temporary file that reaches the store only at Submit, while a restore or a packed copy is read
 * straight from an open file. A channel leaves its open state once, under its mutex, and moves no
 * data afterwards.
 */
#include "tarsk/blgate/qb_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>

#include "caller_call.h"
#include "platform/clock.h"
#include "platform/identity.h"
#include "platform/io.h"
#include "platform/text.h"
#include "quenta/opl/qb_schema.h"
#include "quenta/opl/variant_rows.h"
#include "tarsk/blgate/variant_pack.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::BLGate {

namespace com = platform::com;
namespace hresult = platform::hresult;
namespace fstream = platform::filestream;
using detail::CallAsCaller;
using detail::CallErrors;
using detail::Status;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A null string and an empty one become the same thing for the main service.
std::wstring Text(const Bstr& b) { return b.value_or(std::wstring()); }

// The last system error as an HRESULT.
HResult LastError() { return hresult::FromWin32(platform::StatusFromErrno(errno)); }

// Meant for a state that is no longer kOpen: whatever is not cancelled is reported as submitted.
HResult StateResult(PipeState state) { return state == PipeState::kCancelled ? kPipeCancelled : kPipeSubmitted; }

// Rows of the store's records; a row set that cannot be built leaves `out`.
void PutRows(const std::vector<qb::object>& records, Variant& out) { QbRowsToVariant(records, out); }

// The place of "size" in a row: behind the row id and uuid, path, name,
// virname, virtype, level and time.
constexpr std::size_t kSizeCell = 8;

}  // namespace

// Converts record by record, then joins the rows into `out`. A record that cannot be converted is
// logged and skipped, so `out` may hold fewer rows than there are records and a row's position
// need not match its record's. False means the joining itself failed.
bool QbRowsToVariant(const std::vector<qb::object>& records, Variant& out) {
  // A function-local static runs once, even with several threads arriving together, so the schema
  // is set up before the first record is converted.
  static const bool declared = [] {
    Quenta::opl::schema<qb::schema>::instance();
    return true;
  }();
  (void)declared;
  std::vector<Variant> rows;
  rows.reserve(records.size());
  for (const qb::object& record : records) {
    Variant row;
    // Stays false when the conversion fails, the row's array cannot be locked, or the row has no
    // ninth cell to hold the size.
    bool converted = false;
    if (Quenta::opl::record_to_variant(record, row)) {
      // The lock ends with this block, so the array is unlocked again before the row is moved into
      // `rows`.
      platform::oleaut::SafeArrayDataLock lock(Quenta::opl::detail::row_array(row));
      if (lock.ok() && lock.variants().size() > kSizeCell) {
        std::uint32_t size = static_cast<std::uint32_t>(record.size);
        // The cell holds 32 bits, so a larger size is capped rather than cut. An object of
        // 5368709120 bytes would otherwise show as 1073741824; it shows as 4294967295.
        if (record.size > std::numeric_limits<std::uint32_t>::max()) {
          size = std::numeric_limits<std::uint32_t>::max();
          NORVA_LOG_TEXT(GetLogger_blgate(), logging::levels::warning,
                         "CQbStorage: object " << record.rowid << " size " << record.size << " shown as " << size);
        }
        lock.variants()[kSizeCell] = Variant::UInt(size);
        converted = true;
      }
    }
    if (!converted) {
      NORVA_LOG_TEXT(GetLogger_blgate(), logging::levels::error,
                     "CQbStorage: object " << record.rowid << " left out of the rows: it cannot be converted");
      continue;
    }
    rows.push_back(std::move(row));
  }
  try {
    return Quenta::opl::detail::cells_to_row(rows, out);
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// Runs `work` with the identity of `who`: here when this process has it,
// else on the thread that speaks for it. False when no thread can take it.
template <class Work>
bool RunAs(BLGateServer& gate, const platform::rpc::PeerIdentity& who, Work&& work) {
  // Only the user id is compared. On a match the work runs on the calling thread and needs no
  // thread from Callers().
  if (who.uid == platform::identity::ProcessUid()) {
    work();
    return true;
  }
  try {
    // The client is ignored, as only the thread's identity is wanted. The work captures its
    // caller's locals by reference, so Run has to be finished with it before returning.
    return gate.Callers().Run(who, [&](BLProxyForController&) { work(); }) == platform::status::kSuccess;
  } catch (const std::exception&) {
    return false;
  }
}

// The process's temporary folder: $TMPDIR when it is absolute, else /tmp.
std::string TemporaryFolder() {
  const char* temp = std::getenv("TMPDIR");
  return temp && *temp == '/' ? std::string(temp) : std::string("/tmp");
}

// What an upload leaves free on its file system: the stores' own free-space
// threshold.
std::uint64_t UploadFreeSpaceReserve() {
  // The shift turns mebibytes into bytes: 100 becomes 104857600. The cast comes first so that the
  // shift is done in 64 bits.
  return static_cast<std::uint64_t>(Settings::QuarantineSettings{}.FreeSpaceThreshold.Effective()) << 20;
}

// Reads at most `requested` (no more than kMaxChunk) bytes with `read` into
// a byte record.
template <class Read>
HResult PullInto(Variant* buffer, std::uint32_t requested, std::uint32_t* returned, Read&& read) {
  // The cap keeps a number sent by a client from deciding how much memory is allocated.
  Bytes bytes(std::min(requested, kMaxChunk));
  std::size_t got = 0;
  const HResult r = read(bytes.data(), bytes.size(), got);
  if (hresult::Failed(r)) return r;
  // A short read shrinks the record to what arrived. `returned` is set only after the record has
  // been built, so a failure leaves it untouched.
  bytes.resize(got);
  if (!BytesToVariant(bytes, *buffer)) return hresult::kOutOfMemory;
  *returned = static_cast<std::uint32_t>(got);
  return hresult::kOk;
}

}  // namespace

// ---------------------------------------------------------------------------
// The storage object.

bool CQbStorage::Supports(const Uuid& iid) const {
  return iid == com::kIidUnknown || iid == com::kIidDispatch || iid == IQBStorage::kIid;
}

// The interface id is not looked at, because this object has a single method table. The table is
// static: built at the first call and shared by all instances.
HResult CQbStorage::Invoke(const Uuid&, std::int32_t method, std::vector<com::Param>& args) {
  using C = CQbStorage;
  using I = IQBStorage;
  static const auto table = com::DispatchTable<C>()
                                .Method(I::kAdd, &C::Add)
                                .Method(I::kRemove, &C::Remove)
                                .Method(I::kGetRows, &C::GetRows)
                                .Method(I::kClear, &C::Clear)
                                .Method(I::kRestore, &C::Restore)
                                .Method(I::kCount, &C::Count)
                                .Method(I::kGetRowsByIds, &C::GetRowsByIds)
                                .Method(I::kGetAllIds, &C::GetAllIds)
                                .Method(I::kAddFile, &C::AddFile)
                                .Method(I::kRestoreFile, &C::RestoreFile)
                                .Method(I::kGetRestorePath, &C::GetRestorePath)
                                .Method(I::kGetPackedFile, &C::GetPackedFile);
  return table.Invoke(*this, method, args);
}

HResult CQbStorage::Add(const Bstr& path, Variant* out) {
  return CallAsCaller(gate_, "CQbStorage::Add", CallErrors::kProductErrors,
                      [&](BLProxyForController& client) -> HResult {
                        std::int64_t id = 0;
                        const std::uint16_t s = client.AddQBObject(kind_, Text(path), id);
                        // The id is handed out only on success; otherwise `out` keeps what it
                        // held.
                        if (s == 0) IdToVariant(id, *out);
                        return Status(s);
                      });
}

HResult CQbStorage::Remove(const Variant& list) {
  std::vector<std::int64_t> ids;
  // The list is read before the main service is called, so a malformed one is refused without a
  // call. GetRowsByIds does the same.
  if (const HResult r = detail::ReadIdList(list, ids); hresult::Failed(r)) return r;
  return CallAsCaller(gate_, "CQbStorage::Remove", CallErrors::kProductErrors, [&](BLProxyForController& client) {
    // Required by the proxy call but not passed on: the console learns the status, not which item
    // failed.
    FailedItem failed;
    return Status(client.RemoveQBObjects(kind_, ids, failed));
  });
}

HResult CQbStorage::GetRows(std::int32_t pos, std::int32_t size, Variant* rows) {
  return CallAsCaller(gate_, "CQbStorage::GetRows", CallErrors::kProductErrors,
                      [&](BLProxyForController& client) -> HResult {
                        std::vector<qb::object> records;
                        const std::uint16_t s = client.GetQBRows(kind_, pos, size, filter_, records);
                        // The filter is the object's own, the same one that Count, Clear and
                        // GetAllIds pass, so these calls all describe one selection.
                        if (s == 0) PutRows(records, *rows);
                        return Status(s);
                      });
}

HResult CQbStorage::Clear() {
  return CallAsCaller(gate_, "CQbStorage::Clear", CallErrors::kRpcLogged,
                      [&](BLProxyForController& client) { return Status(client.ClearQB(kind_, filter_)); });
}

HResult CQbStorage::Restore(const Variant& id_arg, const Bstr& path, std::int32_t action, std::int32_t path_type,
                            Bstr* restored) {
  // Accepts actions 0 to 3 and path types 0 to 2; anything else is refused before the main service
  // is asked.
  if (action < 0 || action > 3 || path_type < 0 || path_type > 2) return hresult::kInvalidArg;
  std::int64_t id = 0;
  if (!VariantToId(id_arg, id)) return hresult::kInvalidArg;
  return CallAsCaller(gate_, "CQbStorage::Restore", CallErrors::kProductErrors,
                      [&](BLProxyForController& client) -> HResult {
                        std::wstring text;
                        const std::uint16_t s = client.RestoreQBObject(kind_, id, Text(path), action, path_type, text);
                        *restored = text;
                        if (s == 0) return hresult::kOk;
                        // Has to be tested before the range below, since 0xFFFF would otherwise
                        // fall into it. The four outcomes are: 0 gives kOk, 0xFFFF gives kFalse, 5
                        // goes through FromServiceStatus, and 0x8001 gives kNoData.
                        if (s == 0xFFFF) return hresult::kFalse;
                        return s < 0x8000 ? FromServiceStatus(s) : kNoData;
                      });
}

// Besides answering consoles, this serves AddFile as its check of the caller's right, so a change
// to its error results also changes who may open an upload.
HResult CQbStorage::Count(std::int32_t* count) {
  return CallAsCaller(gate_, "CQbStorage::Count", CallErrors::kProductErrors,
                      [&](BLProxyForController& client) -> HResult {
                        std::int32_t n = 0;
                        const std::uint16_t s = client.SizeOfQB(kind_, filter_, n);
                        *count = s == 0 ? n : 0;
                        return Status(s);
                      });
}

HResult CQbStorage::GetRowsByIds(const Variant& list, Variant* rows) {
  std::vector<std::int64_t> ids;
  if (const HResult r = detail::ReadIdList(list, ids); hresult::Failed(r)) return r;
  return CallAsCaller(gate_, "CQbStorage::GetRowsByIds", CallErrors::kProductErrors,
                      [&](BLProxyForController& client) -> HResult {
                        std::vector<qb::object> records;
                        const std::uint16_t s = client.GetQBRowsByIds(kind_, ids, records);
                        // On failure the caller still gets a row set, built from no records,
                        // whereas GetRows leaves its output alone.
                        if (s != 0) records.clear();
                        PutRows(records, *rows);
                        return Status(s);
                      });
}

HResult CQbStorage::GetAllIds(Variant* out) {
  return CallAsCaller(gate_, "CQbStorage::GetAllIds", CallErrors::kProductErrors,
                      [&](BLProxyForController& client) -> HResult {
                        std::vector<std::int64_t> ids;
                        const std::uint16_t s = client.GetAllQBIds2(kind_, filter_, ids);
                        if (s == 0) IdsToVariant(ids, *out);
                        return Status(s);
                      });
}

HResult CQbStorage::AddFile(const Bstr& path, Ref* channel) {
  const platform::rpc::PeerIdentity* caller = com::Caller();
  // Without an active call there is no identity to give the temporary file to.
  if (caller == nullptr) return com::hr::kNoCallActive;
  // The store takes the file only from a caller with its right: the right
  // is asked for now, before any byte reaches the disk (and when the main
  // service cannot say, no channel opens).
  std::int32_t count = 0;
  if (const HResult allowed = Count(&count); hresult::Failed(allowed)) return allowed;
  auto pipe = std::make_shared<CPipeFile>(gate_);
  // The access list and attributes start empty and zero; the console may supply them through
  // WriteAcl and WritAttributes before Submit. The path is not opened here, only kept for Submit
  // to pass on.
  const HResult r = pipe->Open(kind_, std::wstring(), Text(path), {}, 0, CPipeFile::Mode::kUpload, *caller);
  if (hresult::Failed(r)) return r;
  *channel = pipe;
  return hresult::kOk;
}

HResult CQbStorage::RestoreFile(const Variant& id_arg, Ref* channel) {
  std::int64_t id = 0;
  if (!VariantToId(id_arg, id)) return hresult::kFail;
  QBObjectAttributes attributes;
  const HResult r = CallAsCaller(
      gate_, "CQbStorage::RestoreFile", CallErrors::kProductErrors,
      [&](BLProxyForController& client) { return Status(client.GetQBObjectAttrs(kind_, id, attributes)); });
  // Stricter than a test for failure: another success code also ends here, because the attributes
  // are used only after a plain kOk.
  if (r != hresult::kOk) return r;
  // The stored file is the service's: opened with this process's identity.
  auto pipe = std::make_shared<CPipeFile>(gate_);
  // objectPath is the file that gets opened. homePath is merely carried along, and Submit sends it
  // back to the main service to say what was restored.
  const HResult opened = pipe->Open(kind_, attributes.homePath, attributes.objectPath, attributes.rights,
                                    attributes.attributes, CPipeFile::Mode::kRestore, *com::Caller());
  if (hresult::Failed(opened)) return opened;
  *channel = pipe;
  return hresult::kOk;
}

HResult CQbStorage::GetRestorePath(Bstr*) { return hresult::kNotImpl; }

// The main service answers with the path of a packed copy. The reader opens that copy with the
// caller's identity and removes its folder when the reader is destroyed, so the copy lives as long
// as the channel.
HResult CQbStorage::GetPackedFile(const Variant& id_arg, Ref* channel) {
  std::int64_t id = 0;
  if (!VariantToId(id_arg, id)) return hresult::kFail;
  std::wstring path;
  const HResult r =
      CallAsCaller(gate_, "CQbStorage::GetPackedFile", CallErrors::kProductErrors,
                   [&](BLProxyForController& client) { return Status(client.GetQBPackedFile(kind_, id, path)); });
  if (r != hresult::kOk) return r;
  auto reader = std::make_shared<CPipeFileReader>(gate_);
  const HResult opened = reader->Open(path, *com::Caller());
  if (hresult::Failed(opened)) return opened;
  *channel = reader;
  return hresult::kOk;
}

// ---------------------------------------------------------------------------
// The upload and restore channel.

CPipeFile::~CPipeFile() {
  CloseFile();
  // An upload that was neither submitted nor cancelled leaves nothing behind.
  RemoveTemporary();
}

// Called once, before the channel is handed out. A restore opens the existing file; an upload
// creates a private folder with an empty file in it. On failure the caller drops the channel, and
// the upload branch has already removed what it made.
HResult CPipeFile::Open(std::int32_t kind, std::wstring object_text, std::wstring file_path,
                        std::vector<std::uint8_t> security, std::int32_t attributes, Mode mode,
                        const platform::rpc::PeerIdentity& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  kind_ = kind;
  mode_ = mode;
  security_ = std::move(security);
  object_text_ = std::move(object_text);
  file_path_ = std::move(file_path);
  attributes_ = attributes;
  if (mode == Mode::kRestore) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    fd_.reset(::open(platform::text::ToUtf8(file_path_).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) return LastError();
    // Reader and writer borrow the descriptor, which fd_ goes on owning.
    reader_ = std::make_unique<fstream::BackupReader>(fd_.get(), true);
    return hresult::kOk;
  }
  // A folder of its own, which only the service writes; the file in it is
  // the caller's, so that the main service reads it with the caller's rights.
  std::string folder = TemporaryFolder() + "/norvamgr-XXXXXX";
  // mkdtemp writes the unique suffix over the six X's in place, and creates the folder with mode
  // 0700.
  if (::mkdtemp(folder.data()) == nullptr) return LastError();
  // Remembered at once, so that each later failure can have RemoveTemporary delete the folder.
  temp_folder_ = folder;
  std::ostringstream name;
  // The name is the clock in hexadecimal, 1000 ms giving "3e8". It need not be unique, as the
  // folder is.
  name << std::hex << platform::clock::MonotonicMs();
  const std::string path = folder + "/" + name.str();
  temp_path_ = path;
  // Made on this thread: the file is owned by the thread's own id.
  const bool give = owner.uid != ::geteuid();
  // Mode 0711 lets other users pass through to a file whose name they know, but not list or add
  // files. With the 0700 of mkdtemp, a reader holding only the caller's rights could not reach the
  // file.
  if (::chmod(folder.c_str(), 0711) != 0) {
    const HResult r = LastError();
    RemoveTemporary();
    return r;
  }
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Ownership is changed through the descriptor, so it applies to the very file just created. It
  // is skipped when the caller already is the effective user.
  if (!fd_ || (give && ::fchown(fd_.get(), owner.uid, owner.gid) != 0)) {
    // The error is taken first because the cleanup calls below may overwrite errno.
    const HResult r = LastError();
    CloseFile();
    RemoveTemporary();
    return r;
  }
  writer_ = std::make_unique<fstream::BackupWriter>(fd_.get(), fstream::WriterOptions{});
  return hresult::kOk;
}

void CPipeFile::CloseFile() {
  // Reader and writer go before the descriptor they were built on. Repeating the call does no
  // harm, which the destructor relies on after Submit or Cancel.
  reader_.reset();
  writer_.reset();
  fd_.reset();
}

void CPipeFile::RemoveTemporary() {
  // The file goes first, since rmdir removes only an empty folder. Clearing both paths turns a
  // second call into a no-op; for a restore they were never set.
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  if (!temp_folder_.empty()) ::rmdir(temp_folder_.c_str());
  temp_path_.clear();
  temp_folder_.clear();
}

bool CPipeFile::Supports(const Uuid& iid) const {
  return iid == com::kIidUnknown || iid == com::kIidDispatch || iid == IFileTransferChannel::kIid ||
         iid == IPipeData::kIid;
}

HResult CPipeFile::Invoke(const Uuid& iid, std::int32_t method, std::vector<com::Param>& args) {
  using C = CPipeFile;
  // One object answers two interfaces, each with its own table, so the id has to choose before the
  // method number means anything. Anything but IPipeData goes to the transfer table.
  if (iid == IPipeData::kIid) {
    static const auto pipe =
        com::DispatchTable<C>().Method(IPipeData::kPull, &C::Pull).Method(IPipeData::kPush, &C::Push);
    return pipe.Invoke(*this, method, args);
  }
  using I = IFileTransferChannel;
  static const auto table = com::DispatchTable<C>()
                                .Method(I::kCancel, &C::Cancel)
                                .Method(I::kReadData, &C::ReadData)
                                .Method(I::kWriteData, &C::WriteData)
                                .Method(I::kReadAcl, &C::ReadAcl)
                                .Method(I::kWriteAcl, &C::WriteAcl)
                                .Method(I::kSubmit, &C::Submit)
                                .Method(I::kReadAttributes, &C::ReadAttributes)
                                .Method(I::kWritAttributes, &C::WritAttributes);
  return table.Invoke(*this, method, args);
}

HResult CPipeFile::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the first Cancel or Submit takes effect; a later one of either gets kFail.
  if (state_ != PipeState::kOpen) return hresult::kFail;
  state_ = PipeState::kCancelled;
  if (mode_ == Mode::kUpload) {
    CloseFile();
    RemoveTemporary();
  } else {
    reader_.reset();  // the file stays open until the release
  }
  return hresult::kOk;
}

HResult CPipeFile::ReadData(Ref* pipe) {
  std::lock_guard<std::mutex> lock(mu_);
  // The pipe is this same object under its other interface. The reference handed out shares
  // ownership, so the channel lives until both are released.
  if (state_ != PipeState::kOpen) return hresult::kFail;
  *pipe = shared_from_this();
  return hresult::kOk;
}

// The direction is fixed by the mode given to Open, not by which of the two methods was called:
// Pull on an upload and Push on a restore are refused.
HResult CPipeFile::WriteData(Ref* pipe) { return ReadData(pipe); }

HResult CPipeFile::ReadAcl(Bstr* acl) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty list is a success that leaves `acl` as it was. Otherwise each byte becomes one
  // character, so 0xE9 becomes U+00E9, the form WriteAcl takes back.
  if (security_.empty()) return hresult::kOk;
  *acl = std::wstring(security_.begin(), security_.end());
  return hresult::kOk;
}

HResult CPipeFile::WriteAcl(const Bstr& acl) {
  if (!acl) return hresult::kOk;
  // The whole piece is checked before anything is stored, so a refused one leaves the list
  // unchanged. A character such as 0x0141 does not fit in a byte and is refused.
  for (const wchar_t c : *acl) {
    if (c < 0 || c > 0xFF) return hresult::kInvalidArg;  // one byte per character
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Appends rather than replaces, so a list may arrive in several calls, in order.
  security_.insert(security_.end(), acl->begin(), acl->end());
  return hresult::kOk;
}

HResult CPipeFile::ReadAttributes(std::int32_t* attributes) {
  std::lock_guard<std::mutex> lock(mu_);
  *attributes = attributes_;
  return hresult::kOk;
}

HResult CPipeFile::WritAttributes(std::int32_t attributes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only remembered here; the value goes to the main service when an upload is submitted.
  attributes_ = attributes;
  return hresult::kOk;
}

HResult CPipeFile::Pull(Variant* buffer, std::uint32_t requested, std::uint32_t* returned) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != PipeState::kOpen) {
    *returned = 0;
    return StateResult(state_);
  }
  if (!reader_) return hresult::kAccessDenied;  // an upload is written, not read
  return PullInto(buffer, requested, returned, [&](void* data, std::size_t size, std::size_t& got) {
    return hresult::FromWin32(reader_->Read(data, size, got));
  });
}

HResult CPipeFile::Push(const Variant& buffer, std::uint32_t sent) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != PipeState::kOpen) return StateResult(state_);
  if (!writer_) return hresult::kAccessDenied;  // a restore is read, not written
  Bytes bytes;
  // `sent` may be smaller than the record, and then only its first bytes are written: 1000 of a
  // 4096-byte record is accepted, 5000 is refused.
  if (!VariantToBytes(buffer, bytes) || sent > bytes.size()) return hresult::kInvalidArg;
  // The upload leaves the stores the free space they keep for themselves.
  struct statvfs fs {};
  // Asks through the open file, so the answer is for the file system that holds the upload,
  // wherever TMPDIR points. It is asked anew for each chunk, as others use the space too.
  if (::fstatvfs(fd_.get(), &fs) != 0) return LastError();
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (available < sent + UploadFreeSpaceReserve()) return hresult::FromWin32(platform::status::kDiskFull);
  return hresult::FromWin32(writer_->Write(bytes.data(), sent));
}

HResult CPipeFile::Submit() {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ != PipeState::kOpen) return hresult::kFail;
  // Set before the work is done, so a failed Submit cannot be repeated; the console has to open a
  // new channel.
  state_ = PipeState::kSubmitted;
  if (mode_ == Mode::kRestore) {
    CloseFile();
    // The text is copied so that the lock can be dropped before the call, and a slow main service
    // does not hold up other calls on this channel. The upload below keeps the lock, because its
    // call reads the members directly.
    const std::wstring text = object_text_;
    lock.unlock();
    return CallAsCaller(gate_, "CPipeFile::Submit", CallErrors::kProductErrors, [&](BLProxyForController& client) {
      return Status(client.NotifyQBObjectRestored(kind_, 0, text));
    });
  }
  // A stream that stopped short or went wrong stores nothing.
  const platform::Status finished = writer_->Finish();
  if (finished != platform::status::kSuccess) {
    CloseFile();
    RemoveTemporary();
    return hresult::FromWin32(finished);
  }
  // The stream may have set the file's mode and access list: private again.
  ::fchmod(fd_.get(), 0600);
  ::fremovexattr(fd_.get(), "system.posix_acl_access");
  // Closed before the call, because the main service gets the path and not the descriptor.
  CloseFile();
  const HResult r =
      CallAsCaller(gate_, "CPipeFile::Submit", CallErrors::kProductErrors, [&](BLProxyForController& client) {
        // The new object's id is not passed on; Submit has only a status to return.
        std::int64_t id = 0;
        const std::wstring temp = platform::text::FromUtf8(temp_path_);
        return Status(client.AddQBObject2(kind_, temp, file_path_, security_, attributes_, id));
      });
  // Done whether or not the store took the file, so the main service must have finished with the
  // path when its call returns.
  RemoveTemporary();
  return r;
}

// ---------------------------------------------------------------------------
// The read channel.

CPipeFileReader::~CPipeFileReader() {
  CloseFile();
  // Empty when Open was never reached or the path had no slash.
  if (folder_.empty()) return;
  // Only a folder of a packed copy ("{<uuid>}"), never what else a path may
  // lead to; it is the caller's and deleted with the caller's identity.
  std::filesystem::path folder(folder_);
  // folder_ ends in a slash, which leaves the path without a last name. The parent of "/tmp/{id}/"
  // is "/tmp/{id}", whose last name can then be checked.
  if (!folder.has_filename()) folder = folder.parent_path();
  const std::string name = folder.filename().string();
  Uuid id;
  // 38 characters are the 36 of a uuid plus the two braces.
  if (name.size() != 38 || name.front() != '{' || name.back() != '}' ||
      !platform::text::UuidFromString(std::string_view(name).substr(1, 36), id))
    return;
  RunAs(gate_, owner_, [&] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
}

HResult CPipeFileReader::Open(const std::wstring& path, const platform::rpc::PeerIdentity& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string file = platform::text::ToUtf8(path);
  owner_ = owner;
  // The directory: up to and including the last slash.
  const std::size_t slash = file.find_last_of('/');
  // "/tmp/{id}/file" gives "/tmp/{id}/", the form the destructor expects.
  folder_ = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  int fd = -1;
  int err = 0;
  if (!RunAs(gate_, owner, [&] {
        fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // errno belongs to a thread, and the open may run on another one, so it is copied inside
        // the work.
        err = errno;
      }))
    return hresult::kAccessDenied;
  if (fd < 0) return hresult::FromWin32(platform::StatusFromErrno(err));
  fd_.reset(fd);
  return hresult::kOk;
}

// Takes no lock itself: Cancel and Submit call it while holding the mutex. Its result becomes
// theirs, so an error at closing reaches the console.
HResult CPipeFileReader::CloseFile() {
  const int err = fd_.Close();
  return err == 0 ? hresult::kOk : hresult::FromWin32(platform::StatusFromErrno(err));
}

bool CPipeFileReader::Supports(const Uuid& iid) const {
  return iid == com::kIidUnknown || iid == com::kIidDispatch || iid == IFileReadChannel::kIid || iid == IPipeData::kIid;
}

HResult CPipeFileReader::Invoke(const Uuid& iid, std::int32_t method, std::vector<com::Param>& args) {
  using C = CPipeFileReader;
  if (iid == IPipeData::kIid) {
    static const auto pipe =
        com::DispatchTable<C>().Method(IPipeData::kPull, &C::Pull).Method(IPipeData::kPush, &C::Push);
    return pipe.Invoke(*this, method, args);
  }
  using I = IFileReadChannel;
  static const auto table = com::DispatchTable<C>()
                                .Method(I::kCancel, &C::Cancel)
                                .Method(I::kReadData, &C::ReadData)
                                .Method(I::kGetSize, &C::GetSize)
                                .Method(I::kSubmit, &C::Submit);
  return table.Invoke(*this, method, args);
}

HResult CPipeFileReader::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != PipeState::kOpen) return hresult::kFail;
  state_ = PipeState::kCancelled;
  return CloseFile();
}

HResult CPipeFileReader::Submit() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != PipeState::kOpen) return hresult::kFail;
  // Submit and Cancel do the same work here and differ only in the code a later Pull reports. The
  // packed copy's folder stays until the destructor runs.
  state_ = PipeState::kSubmitted;
  return CloseFile();
}

HResult CPipeFileReader::ReadData(Ref* pipe) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != PipeState::kOpen) return hresult::kFail;
  *pipe = shared_from_this();
  return hresult::kOk;
}

HResult CPipeFileReader::GetSize(Variant* size) {
  std::lock_guard<std::mutex> lock(mu_);
  // After Submit or Cancel the descriptor is gone, so the size can be asked only while the channel
  // is open.
  if (!fd_) return static_cast<HResult>(0x8000000Au);  // E_PENDING
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return LastError();
  // Uses the id conversion to carry a 64-bit number, so a file over 4 GiB keeps its full size,
  // unlike the size cell of a row.
  IdToVariant(static_cast<std::int64_t>(st.st_size), *size);
  return hresult::kOk;
}

HResult CPipeFileReader::Pull(Variant* buffer, std::uint32_t requested, std::uint32_t* returned) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != PipeState::kOpen) {
    *returned = 0;
    return StateResult(state_);
  }
  return PullInto(buffer, requested, returned, [&](void* data, std::size_t size, std::size_t& got) -> HResult {
    // Hands over the file's bytes as they are, whereas a restore channel reads through a
    // BackupReader.
    const ssize_t n = platform::io::ReadAll(fd_.get(), data, size);
    if (n < 0) return LastError();
    got = static_cast<std::size_t>(n);
    return hresult::kOk;
  });
}

// IPipeData includes Push, so the table needs an entry for it, but this channel only reads.
HResult CPipeFileReader::Push(const Variant&, std::uint32_t) { return hresult::kNotImpl; }

}  // namespace Tarsk::BLGate
