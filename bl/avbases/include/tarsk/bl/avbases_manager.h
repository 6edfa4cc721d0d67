// The anti-virus bases folders of the data folder and their manager:
//
//   Bases/Current/   the bases in use
//   Bases/Backup/    the previous bases (what a rollback puts back)
//   Bases/Temp/      scratch: a working copy, the bases put aside during a rollback
//
// The manager swaps in bases an update has downloaded and tested
// (AcceptNewBases), puts the previous ones back (RollbackBases), copies the
// current bases for a task, and keeps the release date and record count of
// the current bases from their information files. Every swap is announced by
// a NewBasesAttachedSignal and an AVBasesAttachedEvent.
//
// Information files: the index "norvabase.mft" of a bases folder names them,
// each between "<stt>" and "</stt>"; the first one that can be opened gives
// the result. Its first line holds ';'-separated fields (empty ones skipped):
// the record count, then the release date as twelve digits "YYYYMMDDhhmm"
// (UTC, seconds 0). That date is the bases' date: the product information,
// event 4112 and the out-of-date alerts show it.
//
// Apart from it, a bases folder that came from a dated update index records
// that index's date in "upindex.date" ("YYYYMMDDhhmmss", UTC; twelve digits
// are read too). The record lives and moves with the bases: an accepted
// update brings it, a rollback puts back the previous bases with their own
// record (or none), and it outlasts restarts. Only the bases update reads
// it, to take a new index only when it is dated after that one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tarsk/signals/signal.h"
#include "tarsk/events/event.h"
#include "tarsk/events/update_events.h"

namespace Tarsk::BL {

struct BasesInfo {
  std::uint32_t reserved = 0;
  std::uint32_t records = 0;
  std::int64_t date = 0;  // seconds since 1970 UTC
  friend bool operator==(const BasesInfo&, const BasesInfo&) = default;
};

// Results of AcceptNewBases and RollbackBases.
namespace BasesResult {
inline constexpr std::uint16_t kOk = 0;
// The index-date rule's refusals (IndexRefusal), with the values of the
// update error reasons that report them.
inline constexpr std::uint16_t kOlderIndex = Tarsk::Events::UpdateErrorEvent::kOlderThanBasesInUse;
inline constexpr std::uint16_t kUndatedIndex = Tarsk::Events::UpdateErrorEvent::kUndatedIndex;
inline constexpr std::uint16_t kNoPreviousBases = 701;
inline constexpr std::uint16_t kRollbackFailed = 705;
inline constexpr std::uint16_t kAcceptFailed = 706;
inline constexpr std::uint16_t kAccessDenied = 707;
inline constexpr std::uint16_t kUnexpected = 0xFFFF;
}  // namespace BasesResult

// The folders below the data folder (Tarsk::GetDataFolder, recomputed on
// every call), each with its final '/'.
std::wstring GetCurrentBasesFolder();
std::wstring GetBackupBasesFolder();
std::wstring GetTempBasesFolder();
// Whether `folder` holds bases: at least one signature file. The service
// makes the bases folders empty at its first start, so an empty backup
// folder means no previous bases as much as a missing one does.
bool HoldsBases(const std::wstring& folder);

// Deletes the folder and everything in it (a final '/' is dropped first); 0,
// 13 for an empty path, 2 for a folder that does not exist, otherwise the
// failure's status.
platform::Status RemoveFolder(const std::wstring& path);
// Copies what `from` holds into `to` (made when missing), sub-folders with
// `recursive`. Every copy keeps its original's mode whether or not
// `copySecurity` asks for it: a mode is all the security a file of the data
// folder carries, and the service owns them all. False when either path is
// empty or the copy fails.
bool CopyFolder(const std::wstring& from, const std::wstring& to, bool copySecurity, bool recursive);

// The information of the bases in `folder`, from their information files
// only; false (and `out` untouched) when none could be read. A missing index
// or a malformed information file is logged and read as nothing; an
// information file that cannot be opened is skipped for the next one.
bool ReadBasesInfo(const std::wstring& folder, BasesInfo& out);
// The date (seconds since 1970 UTC) of the update index the bases in
// `folder` came from; 0 when they carry no record of one (a malformed record
// is logged and read as none).
std::int64_t ReadIndexDate(const std::wstring& folder);
// Records that date in `folder`; false when it cannot be written.
bool WriteIndexDate(const std::wstring& folder, std::int64_t date);

class AVBasesManager {
 public:
  using FireSignal = std::function<void(SignalPtr)>;
  using PostEvent = std::function<void(Tarsk::Events::EventPtr)>;

  // `dataFolder` empty: Tarsk::GetDataFolder().
  AVBasesManager(FireSignal fire, PostEvent post, std::wstring dataFolder = {});
  AVBasesManager(const AVBasesManager&) = delete;
  AVBasesManager& operator=(const AVBasesManager&) = delete;

  // The start: puts the product's default bases into an empty current
  // folder (the first start), then reads the information.
  void Start();
  // Reads the information and the index date of the current bases.
  void RefreshBasesInfo();
  BasesInfo GetBasesInfo() const;
  // The date of the update index the bases in use came from (0: none, as
  // with the product's default bases).
  std::int64_t GetIndexDate() const;

  // Why bases from an update index dated `indexDate` (0: undated) may not
  // replace the bases in use, 0 when they may: once the bases in use came
  // from a dated index, a new index must be dated after it
  // (BasesResult::kUndatedIndex for an undated one, kOlderIndex for the
  // same or an earlier date). The bases' own date plays no part. A refusal
  // is logged.
  std::uint16_t IndexRefusal(std::int64_t indexDate) const;
  // `newBases` must be on the data folder's file system: it is moved, not
  // copied. 0, 706, or the index-date rule's refusal of the index date that
  // `newBases` records, checked against the bases in use under the bases
  // lock (nothing moves then).
  std::uint16_t AcceptNewBases(const std::wstring& newBases);
  // 0, 701 (no previous bases), 707 (access denied), 705 (other failures),
  // 0xFFFF (an unexpected error).
  std::uint16_t RollbackBases();
  bool CopyCurrentBasesTo(const std::wstring& folder);
  // Removes what update runs left in the scratch folder: each sub-folder
  // named by a run id (as the run made it) that is not in `running`. Other
  // entries stay. The number of folders removed.
  std::size_t RemoveLeftoverRunFolders(const std::vector<platform::Uuid>& running);

  const std::wstring& CurrentFolder() const { return currentFolder_; }
  const std::wstring& BackupFolder() const { return backupFolder_; }
  const std::wstring& TempFolder() const { return tempFolder_; }

 private:
  void Announce(std::int32_t origin);

  FireSignal fire_;
  PostEvent post_;
  std::recursive_mutex lock_;  // the bases lock: every move and read of the folders
  std::wstring currentFolder_;
  std::wstring backupFolder_;
  std::wstring tempFolder_;
  mutable std::mutex infoLock_;
  BasesInfo basesInfo_;
  std::int64_t indexDate_ = 0;
};

}  // namespace Tarsk::BL
