/*
 * Keeps the bases in use, the previous ones and scratch copies as sibling folders, and swaps them
 * by renaming whole folders rather than copying files. An update's bases pass the index-date rule,
 * the current folder becomes the backup, and the new folder takes its place; a rollback goes the
 * other way through the scratch folder. After either swap the information is read again from disk
 * into cached fields, and then the listeners are told. Folder work in the manager runs under the
 * bases lock, while a second, briefly held lock guards the cached values, so getters need not wait
 * for a swap.
 */
#include "tarsk/bl/avbases_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/engine/default_bases.h"
#include "platform/engine/engine.h"
#include "platform/text.h"
#include "platform/types.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/service_events.h"
#include "tool/system/data_folder.h"

namespace Tarsk::BL {

namespace {

namespace fs = std::filesystem;

#define BASES_LOG(level, method, ...) NORVA_LOG(GetServiceLogger(), level, "AVBasesManager::" method, __VA_ARGS__)

constexpr char kIndexFile[] = "norvabase.mft";
constexpr char kIndexDateFile[] = "upindex.date";

// Adds a '/' only when the data folder lacks one, so "/data" and "/data/" both give
// "/data/Bases/Temp/" for `sub` "Bases/Temp/".
std::wstring Folder(const std::wstring& data, const wchar_t* sub) {
  std::wstring folder = data;
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder + sub;
}

// Final slashes go because a path such as "Current/" has an empty file name and would make the
// system follow a link of that name. The size check keeps "/" itself from becoming an empty path.
fs::path PathOf(const std::wstring& wide) {
  std::wstring trimmed = wide;
  while (trimmed.size() > 1 && trimmed.back() == L'/') trimmed.pop_back();
  return fs::path(platform::text::ToUtf8(trimmed));
}

// Only these two categories carry errno values on this platform; a code of another category has no
// errno meaning and becomes the general failure.
platform::Status StatusOf(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? platform::StatusFromErrno(ec.value())
             : platform::status::kGenFailure;
}

// Moves a folder to a new name that must not exist yet (as the system's
// folder move does); 0 or the failure's status.
platform::Status MoveFolder(const std::wstring& from, const std::wstring& to) {
  std::error_code ec;
  const fs::path source = PathOf(from);
  const fs::path target = PathOf(to);
  // The target is tested first because rename would silently replace an existing empty folder.
  // symlink_status does not follow links, so a dangling link counts as existing too.
  if (fs::exists(fs::symlink_status(target, ec))) return platform::status::kAlreadyExists;
  // Gives a missing source its own status, which RollbackBases turns into "no previous bases".
  if (!fs::exists(fs::symlink_status(source, ec))) return platform::status::kFileNotFound;
  // A rename cannot cross file systems; such a move ends here with an error status, and the source
  // stays where it was.
  fs::rename(source, target, ec);
  return ec ? StatusOf(ec) : platform::status::kSuccess;
}

// A number by formatted extraction that must take the whole piece.
template <typename T>
T Number(const std::string& piece) {
  std::istringstream in(piece);
  T value{};
  // "120" leaves nothing behind and passes. "120x" leaves 'x', and an empty or too large number
  // fails the extraction: each of these throws, which ReadBasesInfo catches.
  if (!(in >> value) || in.peek() != std::char_traits<char>::eof()) {
    throw std::runtime_error("ston(): conversion failed");
  }
  return value;
}

// "YYYYMMDDhhmm" (the first twelve characters of the field) as seconds since 1970 UTC.
std::int64_t ReleaseDate(const std::string& field) {
  std::int64_t seconds = 0;
  // What follows the twelfth character is ignored: "202401311530xx" is read as 2024-01-31 15:30. A
  // shorter field goes to the parser as it is.
  if (!platform::text::ParseReleaseDate(std::string_view(field).substr(0, 12), seconds)) {
    throw std::runtime_error("not a calendar date: " + field);
  }
  return seconds;
}

// The information of one file; false when it cannot be opened.
bool ReadInfoFile(const fs::path& path, BasesInfo& out) {
  std::ifstream in(path, std::ios::binary);
  // Returning false lets the caller try the next name of the index, whereas the exceptions below
  // end the whole search.
  if (!in) return false;
  std::string line;
  // An empty file throws here. A last line without a line break still counts as read, and a blank
  // first line gets past this check but yields no fields below.
  if (!std::getline(in, line) && line.empty()) throw std::runtime_error("Failed to read from " + path.string());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> fields;
  std::string field;
  std::istringstream split(line);
  // With empty pieces dropped, ";120;;202401311530;" gives the two fields "120" and
  // "202401311530". Further fields are collected but not used.
  while (std::getline(split, field, ';')) {
    if (!field.empty()) fields.push_back(field);
  }
  if (fields.empty()) throw std::runtime_error("Failed to read records number");
  if (fields.size() < 2) throw std::runtime_error("Failed to read bases date");
  // Filled apart from `out`, so that a bad number or date leaves the caller's value untouched.
  BasesInfo info;
  info.records = Number<std::uint32_t>(fields[0]);
  info.date = ReleaseDate(fields[1]);
  out = info;
  return true;
}

}  // namespace

std::wstring GetCurrentBasesFolder() { return Folder(Tarsk::GetDataFolder(), L"Bases/Current/"); }
std::wstring GetBackupBasesFolder() { return Folder(Tarsk::GetDataFolder(), L"Bases/Backup/"); }

// Having no signature files and being unreadable give the same answer, so RollbackBases refuses in
// both cases before it moves anything.
bool HoldsBases(const std::wstring& folder) {
  try {
    return !platform::engine::SignatureFiles(PathOf(folder)).empty();
  } catch (const std::exception&) {
    return false;  // no folder, or one that cannot be read
  }
}
std::wstring GetTempBasesFolder() { return Folder(Tarsk::GetDataFolder(), L"Bases/Temp/"); }

platform::Status RemoveFolder(const std::wstring& path) {
  std::wstring trimmed = path;
  if (!trimmed.empty() && (trimmed.back() == L'/' || trimmed.back() == L'\\')) trimmed.pop_back();
  if (trimmed.empty()) return platform::status::kInvalidData;
  std::error_code ec;
  const fs::path folder = PathOf(trimmed);
  // remove_all reports no error for a missing folder, so absence has to be found out beforehand.
  // The link itself is looked at, not its target.
  if (!fs::exists(fs::symlink_status(folder, ec))) return platform::status::kFileNotFound;
  fs::remove_all(folder, ec);
  return ec ? StatusOf(ec) : platform::status::kSuccess;
}

bool CopyFolder(const std::wstring& from, const std::wstring& to, bool /*copySecurity*/, bool recursive) {
  if (from.empty() || to.empty()) return false;
  try {
    const fs::path source = PathOf(from);
    const fs::path target = PathOf(to);
    if (!fs::is_directory(source)) return false;
    fs::create_directories(target);
    // Files already in the target are overwritten, and those the source lacks stay. Links are
    // copied as links, so the copy does not pull in what they point to.
    auto options = fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks;
    if (recursive) options |= fs::copy_options::recursive;
    for (const auto& entry : fs::directory_iterator(source)) {
      const fs::path into = target / entry.path().filename();
      // is_directory follows links, hence the second test: a link to a folder is copied as a link
      // even without `recursive`.
      if (entry.is_directory() && !entry.is_symlink()) {
        if (!recursive) continue;
        fs::create_directories(into);
        // A folder made by create_directories gets the default mode, so the original's mode is set
        // explicitly.
        fs::permissions(into, entry.status().permissions());
      }
      fs::copy(entry.path(), into, options);
    }
    return true;
  } catch (const std::exception& e) {
    BASES_LOG(logging::levels::warning, "CopyFolder", "failed to copy " << from << ": " << e.what());
    return false;
  }
}

namespace {

// The information files of the index; false when none gives any.
bool ReadInformationFiles(const fs::path& base, const std::wstring& folder, BasesInfo& out) {
  std::ifstream index(base / kIndexFile, std::ios::binary);
  if (!index) {
    // Bases without an index (the default ones, signature files a user
    // copied in) come without information.
    BASES_LOG(logging::levels::detail, "ReadBasesInfo", "no bases index in " << folder);
    return false;
  }
  std::ostringstream whole;
  whole << index.rdbuf();
  const std::string text = whole.str();
  std::size_t at = 0;
  // For "<stt>a.inf</stt>" at position 0, the name runs from 5 to 10 and the search goes on at 16,
  // just after the closing tag. Moving `at` before the name is checked keeps a skipped name from
  // being found again.
  while ((at = text.find("<stt>", at)) != std::string::npos) {
    const std::size_t begin = at + 5;
    const std::size_t end = text.find("</stt>", begin);
    // An opening tag without its closing one ends the search; names before it have already been
    // tried.
    if (end == std::string::npos) break;
    const std::string name = text.substr(begin, end - begin);
    at = end + 6;
    // Names are files of this folder only.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    // A file that opens but is malformed throws past this loop, so later names are not tried in
    // its place.
    if (ReadInfoFile(base / name, out)) return true;
  }
  return false;
}

}  // namespace

bool ReadBasesInfo(const std::wstring& folder, BasesInfo& out) {
  try {
    BasesInfo info;
    if (!ReadInformationFiles(PathOf(folder), folder, info)) return false;
    out = info;
    return true;
  } catch (const std::exception& e) {
    BASES_LOG(logging::levels::warning, "ReadBasesInfo", "failed to read bases info of " << folder << ": " << e.what());
    return false;
  }
}

// Missing and malformed records both give 0, which RefusalOf takes as undated; only the malformed
// one is logged.
std::int64_t ReadIndexDate(const std::wstring& folder) {
  try {
    std::ifstream dated(PathOf(folder) / kIndexDateFile, std::ios::binary);
    std::string text;
    if (!dated || !std::getline(dated, text)) return 0;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::int64_t date = 0;
    // Since 0 stands for "no record", a date at or before the start of 1970 cannot be told from it
    // and is refused as malformed.
    if (platform::text::ParseReleaseDate(text, date) && date > 0) return date;
    BASES_LOG(logging::levels::warning, "ReadIndexDate", "not a date in " << kIndexDateFile << " of " << folder);
  } catch (const std::exception& e) {
    BASES_LOG(logging::levels::warning, "ReadIndexDate", "failed to read the index date of " << folder << ": " << e.what());
  }
  return 0;
}

bool WriteIndexDate(const std::wstring& folder, std::int64_t date) {
  const std::string text = platform::text::FormatReleaseDate(date);
  // Checked before the file is opened, because opening truncates it: a date that cannot be written
  // leaves an existing record as it was.
  if (text.empty()) return false;
  try {
    std::ofstream out(PathOf(folder) / kIndexDateFile, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    // Pushes the buffered text out now, so that a failed write shows in the stream's state tested
    // next.
    out.flush();
    return static_cast<bool>(out);
  } catch (const std::exception& e) {
    BASES_LOG(logging::levels::warning, "WriteIndexDate", "failed in " << folder << ": " << e.what());
    return false;
  }
}

namespace {

// The index-date rule for bases that came from an index dated `taken`.
std::uint16_t RefusalOf(std::int64_t taken, std::int64_t offered) {
  // With `taken` 1000, an `offered` of 0 is undated, 1000 or 900 is older, and 1001 is accepted.
  // With `taken` 0 anything is accepted, even an undated index.
  if (taken == 0) return BasesResult::kOk;  // the bases in use came from no dated index
  if (offered == 0) {
    BASES_LOG(logging::levels::warning, "IndexRefusal",
              "the update index is undated, the bases in use came from one dated "
                  << platform::text::FormatReleaseDate(taken) << ": its bases are not taken");
    return BasesResult::kUndatedIndex;
  }
  if (offered > taken) return BasesResult::kOk;
  BASES_LOG(logging::levels::warning, "IndexRefusal",
            "the update index is older than the one the bases in use came from, date="
                << platform::text::FormatReleaseDate(offered)
                << ", in use=" << platform::text::FormatReleaseDate(taken) << ": its bases are not taken");
  return BasesResult::kOlderIndex;
}

}  // namespace

AVBasesManager::AVBasesManager(FireSignal fire, PostEvent post, std::wstring dataFolder)
    : fire_(std::move(fire)), post_(std::move(post)) {
  // The folders are fixed here for the manager's lifetime, unlike the free functions above, which
  // ask for the data folder on each call.
  if (dataFolder.empty()) dataFolder = Tarsk::GetDataFolder();
  currentFolder_ = Folder(dataFolder, L"Bases/Current/");
  backupFolder_ = Folder(dataFolder, L"Bases/Backup/");
  tempFolder_ = Folder(dataFolder, L"Bases/Temp/");
}

void AVBasesManager::Start() {
  {
    std::lock_guard guard(lock_);
    try {
      // A failed installation is logged and does not stop the start; the information is then read
      // from whatever the folder holds.
      const int written = platform::engine::InstallDefaultBases(PathOf(currentFolder_));
      if (written > 0) {
        BASES_LOG(logging::levels::notice, "Start",
                  "the product's default bases were installed into " << currentFolder_);
      }
    } catch (const std::exception& e) {
      BASES_LOG(logging::levels::error, "Start", "failed to install the default bases: " << e.what());
    }
  }
  RefreshBasesInfo();
}

void AVBasesManager::RefreshBasesInfo() {
  try {
    // The order is the bases lock first, then the information lock; taking them the other way
    // round elsewhere could deadlock. The files are read before the second lock is taken, so
    // getters wait only for the two assignments.
    std::lock_guard guard(lock_);
    BasesInfo info;
    // The result is ignored on purpose of the zeroed `info`: when nothing can be read, the cached
    // values become zeros rather than keep describing earlier bases.
    ReadBasesInfo(currentFolder_, info);
    const std::int64_t indexDate = ReadIndexDate(currentFolder_);
    std::lock_guard infoGuard(infoLock_);
    basesInfo_ = info;
    indexDate_ = indexDate;
  } catch (const std::exception& e) {
    BASES_LOG(logging::levels::error, "RefreshBasesInfo", "failed: " << e.what());
  }
}

BasesInfo AVBasesManager::GetBasesInfo() const {
  std::lock_guard guard(infoLock_);
  return basesInfo_;
}

std::int64_t AVBasesManager::GetIndexDate() const {
  std::lock_guard guard(infoLock_);
  return indexDate_;
}

// Refreshes first, so that a listener asking for the information gets that of the new bases. Both
// callers hold the bases lock, so the callbacks run under it; it is recursive, which lets them
// call back into the manager on the same thread.
void AVBasesManager::Announce(std::int32_t origin) {
  RefreshBasesInfo();
  const BasesInfo info = GetBasesInfo();
  if (fire_) fire_(std::make_shared<NewBasesAttachedSignal>(origin));
  if (post_) post_(std::make_shared<Tarsk::Events::AVBasesAttachedEvent>(info.records, info.date));
}

// Uses the cached date without the bases lock, so the answer is an early one; AcceptNewBases
// decides again from the folders themselves.
std::uint16_t AVBasesManager::IndexRefusal(std::int64_t indexDate) const { return RefusalOf(GetIndexDate(), indexDate); }

std::uint16_t AVBasesManager::AcceptNewBases(const std::wstring& newBases) {
  BASES_LOG(logging::levels::detail, "AcceptNewBases", "begin");
  std::lock_guard guard(lock_);
  // Another run may have taken bases from a later index since this run's
  // download ended.
  if (const std::uint16_t refusal = RefusalOf(ReadIndexDate(currentFolder_), ReadIndexDate(newBases));
      refusal != BasesResult::kOk) {
    return refusal;
  }
  std::uint16_t result = BasesResult::kOk;
  // MoveFolder refuses an existing target, so the old backup must go before the current bases can
  // take its name. A failure, including a backup that does not exist, is logged and the swap goes
  // on.
  if (RemoveFolder(backupFolder_) != platform::status::kSuccess) {
    BASES_LOG(logging::levels::warning, "AcceptNewBases",
              "failed to "
                  << "remove "
                  << "backup bases folder " << backupFolder_);
  }
  const bool backedUp = MoveFolder(currentFolder_, backupFolder_) == platform::status::kSuccess;
  if (!backedUp) {
    BASES_LOG(logging::levels::warning, "AcceptNewBases",
              "failed to "
                  << "copy current bases to the "
                  << "backup bases folder " << backupFolder_);
  }
  // If the current folder could not be moved away, it still exists, so this move is refused and
  // the bases in use stay in place.
  if (MoveFolder(newBases, currentFolder_) == platform::status::kSuccess) {
    Announce(NewBasesAttachedSignal::kAccepted);
  } else {
    BASES_LOG(logging::levels::warning, "AcceptNewBases",
              "failed to "
                  << "copy new bases to the current bases folder " << currentFolder_);
    // Puts the bases just backed up into use again. The older backup is already deleted by then,
    // so no previous bases remain for a rollback.
    if (!backedUp || MoveFolder(backupFolder_, currentFolder_) != platform::status::kSuccess) {
      BASES_LOG(logging::levels::error, "AcceptNewBases",
                "can't restore current bases from backup folder"
                    << " " << backupFolder_);
    }
    result = BasesResult::kAcceptFailed;
  }
  BASES_LOG(logging::levels::detail, "AcceptNewBases", "end");
  return result;
}

std::uint16_t AVBasesManager::RollbackBases() {
  BASES_LOG(logging::levels::detail, "RollbackBases", "begin");
  std::lock_guard guard(lock_);
  BASES_LOG(logging::levels::detail, "RollbackBases", "bases mutex locked");
  // This value stands only if an exception leaves the block below; its other paths set their own
  // result.
  std::uint16_t result = BasesResult::kUnexpected;
  if (!HoldsBases(backupFolder_)) {
    BASES_LOG(logging::levels::notice, "RollbackBases", "no previous bases in " << backupFolder_);
    return BasesResult::kNoPreviousBases;
  }
  try {
    std::error_code ec;
    const fs::path temp = PathOf(tempFolder_);
    // create_directories returns true only when it made the folder, so an existing scratch folder
    // keeps its mode.
    if (fs::create_directories(temp, ec)) fs::permissions(temp, fs::perms::owner_all, ec);
    // A fresh id gives a name not yet taken, as MoveFolder requires. The "tmp-" prefix keeps it
    // apart from the bare run ids that RemoveLeftoverRunFolders looks for.
    const std::wstring aside = tempFolder_ + L"tmp-" + platform::text::FromUtf8(platform::text::UuidToString(platform::Uuid::Create())) + L"/";
    // Failure is not final: with no current folder at all, the backup can still move in. If the
    // current folder is still there, the next move is refused and the result is 705.
    const platform::Status putAside = MoveFolder(currentFolder_, aside);
    if (putAside != platform::status::kSuccess) {
      BASES_LOG(logging::levels::notice, "RollbackBases",
                "cant move current bases to the temp folder" << ", winerr=" << putAside);
    }
    const platform::Status back = MoveFolder(backupFolder_, currentFolder_);
    if (back == platform::status::kSuccess) {
      Announce(NewBasesAttachedSignal::kRolledBack);
      if (putAside == platform::status::kSuccess) {
        // Deleted only after the backup is in place, as this is the one copy to return to until
        // then. A failed deletion leaves scratch data behind but does not change the result.
        const platform::Status removed = RemoveFolder(aside);
        if (removed != platform::status::kSuccess) {
          BASES_LOG(logging::levels::notice, "RollbackBases",
                    "cant remove temp folder with previous bases"
                        << ", error=" << removed << ", path=" << aside);
        }
      }
      result = BasesResult::kOk;
    } else {
      BASES_LOG(logging::levels::error, "RollbackBases", "cant move backup bases to the current folder"
                                                             << ", winerr=" << back);
      if (putAside == platform::status::kSuccess) {
        const platform::Status restored = MoveFolder(aside, currentFolder_);
        if (restored == platform::status::kSuccess) {
          BASES_LOG(logging::levels::notice, "RollbackBases", "current bases folder restored from temp");
        } else {
          BASES_LOG(logging::levels::error, "RollbackBases",
                    "cant restore previous current bases: " << "error occured" << ", hr=" << restored);
        }
      } else {
        BASES_LOG(logging::levels::error, "RollbackBases", "cant restore previous current bases: " << "not available");
      }
      // HoldsBases has already found files, so "not found" here means that the backup went away in
      // the meantime; it is reported like having none.
      result = back == platform::status::kFileNotFound || back == platform::status::kPathNotFound
                   ? BasesResult::kNoPreviousBases
               : back == platform::status::kAccessDenied ? BasesResult::kAccessDenied
                                                         : BasesResult::kRollbackFailed;
    }
  } catch (const std::exception& e) {
    BASES_LOG(logging::levels::error, "RollbackBases", "unexpected exception occured: " << e.what());
  }
  BASES_LOG(logging::levels::detail, "RollbackBases", "end");
  return result;
}

bool AVBasesManager::CopyCurrentBasesTo(const std::wstring& folder) {
  // Held for the whole copy, so that a swap by this manager cannot mix files of two sets of bases
  // in it.
  std::lock_guard guard(lock_);
  return CopyFolder(currentFolder_, folder, true, true);
}

std::size_t AVBasesManager::RemoveLeftoverRunFolders(const std::vector<platform::Uuid>& running) {
  std::lock_guard guard(lock_);
  std::vector<fs::path> leftovers;
  std::error_code ec;
  // A scratch folder that is missing or cannot be read sets `ec` and ends the loop, giving 0 when
  // nothing was collected. Folders are gathered first and deleted afterwards, because changing a
  // folder while iterating over it may or may not show in the iteration.
  for (fs::directory_iterator it(PathOf(tempFolder_), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    platform::Uuid id;
    // Only a name that is a run id in the text a run gives it.
    if (!platform::text::UuidFromString(name, id) || platform::text::UuidToString(id) != name) continue;
    if (std::find(running.begin(), running.end(), id) != running.end()) continue;
    // A separate error code, so that an entry whose type cannot be read is passed over without
    // ending the loop.
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) leftovers.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const fs::path& folder : leftovers) {
    const platform::Status status = RemoveFolder(platform::text::FromUtf8(folder.string()));
    if (status == platform::status::kSuccess) {
      ++removed;
      BASES_LOG(logging::levels::notice, "RemoveLeftoverRunFolders", "removed the folder of an ended run " << folder);
    } else {
      BASES_LOG(logging::levels::warning, "RemoveLeftoverRunFolders",
                "failed to remove the folder of an ended run " << folder << ", error=" << status);
    }
  }
  return removed;
}

}  // namespace Tarsk::BL
