// The quarantine and backup storage object (IQBStorage) and the channels that
// move file contents (IFileTransferChannel, IFileReadChannel, IPipeData).
//
// The storage object reads no store itself: each method makes one call of
// the main service for its caller. Contents travel in chunks through
// channels, each over one local file of this machine:
//   upload  (AddFile)       the console pushes a backup stream
//                           (platform/filestream.h) into a new temporary
//                           file; Submit hands the file to the main service,
//                           which stores its data stream as a new object.
//                           The file is 0600, owned by the caller, in a
//                           folder of its own (0711, the service's) in the
//                           temporary folder; it is deleted at Submit, at
//                           Cancel and when the channel is released.
//   restore (RestoreFile)   the console pulls the backup stream of the stored
//                           object file (its data stream is the object file
//                           as the store keeps it); Submit reports the
//                           restore to the main service.
//   packed  (GetPackedFile) the console pulls the plain bytes of the packed
//                           copy (a cabinet) the main service made for the
//                           caller; releasing the channel deletes its folder
//                           (a folder "{<uuid>}", nothing else).
//                           The packed file is opened and its folder deleted
//                           with the caller's identity: it is the caller's.
// A channel is open until Cancel or Submit; after them the transfer methods
// answer E_FAIL (Pull/Push 0x80040200 + state: 2 cancelled, 3 submitted).
// A Pull delivers at most kMaxChunk bytes; a count of 0 ends the content.
// Security bytes travel in a BSTR of one character (0..255) per byte.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/fd.h"
#include "platform/filestream.h"
#include "quenta/opl/qb_schema.h"
#include "tarsk/blgate/gateway.h"

namespace Tarsk::BLGate {

using platform::HResult;
using platform::Uuid;
using platform::com::Bstr;
using platform::com::Ref;
using platform::oleaut::Variant;

// The pipe states as the channels answer them.
inline constexpr platform::HResult kPipeCancelled = static_cast<platform::HResult>(0x80040202u);
inline constexpr platform::HResult kPipeSubmitted = static_cast<platform::HResult>(0x80040203u);
// Most bytes one Pull delivers.
inline constexpr std::uint32_t kMaxChunk = 4u * 1024u * 1024u;

// The row set of the store's records as consoles read it: one row per
// record, in order, its "size" cell VT_UINT (a size beyond 32 bits is
// clamped to the largest and logged). A record that cannot be converted is
// left out and logged. False when the row set itself cannot be built
// (`out` unchanged).
bool QbRowsToVariant(const std::vector<qb::object>& records, Variant& out);

class CQbStorage : public platform::com::Unknown {
 public:
  CQbStorage(BLGateServer& gate, std::int32_t kind, std::wstring filter)
      : gate_(gate), kind_(kind), filter_(std::move(filter)) {}
  bool Supports(const Uuid& iid) const override;
  HResult Invoke(const Uuid& iid, std::int32_t method, std::vector<platform::com::Param>& args) override;

  HResult Add(const Bstr& path, Variant* id);
  HResult Remove(const Variant& ids);
  HResult GetRows(std::int32_t pos, std::int32_t size, Variant* rows);
  HResult Clear();
  HResult Restore(const Variant& id, const Bstr& path, std::int32_t action, std::int32_t path_type, Bstr* restored);
  HResult Count(std::int32_t* count);
  HResult GetRowsByIds(const Variant& ids, Variant* rows);
  HResult GetAllIds(Variant* ids);
  HResult AddFile(const Bstr& path, Ref* channel);
  HResult RestoreFile(const Variant& id, Ref* channel);
  HResult GetRestorePath(Bstr* path);
  HResult GetPackedFile(const Variant& id, Ref* channel);

 private:
  BLGateServer& gate_;
  const std::int32_t kind_;
  const std::wstring filter_;
};

// A pipe's state.
enum class PipeState : std::int32_t { kOpen = 1, kCancelled = 2, kSubmitted = 3 };

// The upload and restore channel.
class CPipeFile : public platform::com::Unknown, public std::enable_shared_from_this<CPipeFile> {
 public:
  enum class Mode { kUpload, kRestore };
  explicit CPipeFile(BLGateServer& gate) : gate_(gate) {}
  ~CPipeFile() override;
  // Upload: creates the temporary file for `owner`; restore: opens the
  // stored file `file_path`. A failure gives 0x80070000 | the system error.
  HResult Open(std::int32_t kind, std::wstring object_text, std::wstring file_path, std::vector<std::uint8_t> security,
               std::int32_t attributes, Mode mode, const platform::rpc::PeerIdentity& owner);

  bool Supports(const Uuid& iid) const override;
  HResult Invoke(const Uuid& iid, std::int32_t method, std::vector<platform::com::Param>& args) override;

  // IFileTransferChannel.
  HResult Cancel();
  HResult ReadData(Ref* pipe);
  HResult WriteData(Ref* pipe);
  HResult ReadAcl(Bstr* acl);
  HResult WriteAcl(const Bstr& acl);
  HResult Submit();
  HResult ReadAttributes(std::int32_t* attributes);
  HResult WritAttributes(std::int32_t attributes);
  // IPipeData.
  HResult Pull(Variant* buffer, std::uint32_t requested, std::uint32_t* returned);
  HResult Push(const Variant& buffer, std::uint32_t sent);

 private:
  void CloseFile();
  void RemoveTemporary();

  BLGateServer& gate_;
  std::mutex mu_;  // one call at a time: the file position and stream state are shared
  std::int32_t kind_ = 0;
  Mode mode_ = Mode::kUpload;
  PipeState state_ = PipeState::kOpen;
  platform::UniqueFd fd_;
  std::unique_ptr<platform::filestream::BackupReader> reader_;
  std::unique_ptr<platform::filestream::BackupWriter> writer_;
  std::vector<std::uint8_t> security_;
  std::int32_t attributes_ = 0;
  std::string temp_folder_;  // upload: its folder and file
  std::string temp_path_;
  std::wstring file_path_;
  std::wstring object_text_;
};

// The read channel over a packed copy.
class CPipeFileReader : public platform::com::Unknown, public std::enable_shared_from_this<CPipeFileReader> {
 public:
  explicit CPipeFileReader(BLGateServer& gate) : gate_(gate) {}
  ~CPipeFileReader() override;
  // Opens `path` with the identity of `owner`.
  HResult Open(const std::wstring& path, const platform::rpc::PeerIdentity& owner);

  bool Supports(const Uuid& iid) const override;
  HResult Invoke(const Uuid& iid, std::int32_t method, std::vector<platform::com::Param>& args) override;

  // IFileReadChannel.
  HResult Cancel();
  HResult ReadData(Ref* pipe);
  HResult GetSize(Variant* size);
  HResult Submit();
  // IPipeData.
  HResult Pull(Variant* buffer, std::uint32_t requested, std::uint32_t* returned);
  HResult Push(const Variant& buffer, std::uint32_t sent);

  // The path's directory with its trailing slash, or empty; deleted at the
  // release when it is a packed copy's folder ("{<uuid>}").
  const std::string& Folder() const { return folder_; }

 private:
  HResult CloseFile();

  BLGateServer& gate_;
  std::mutex mu_;
  PipeState state_ = PipeState::kOpen;
  platform::UniqueFd fd_;
  std::string folder_;
  platform::rpc::PeerIdentity owner_;
};

}  // namespace Tarsk::BLGate
