/*
 * Runs the worker's antivirus engine as one object: construction starts it, destruction stops it,
 * and the methods between turn a failed status into a ScanToolError. The constructor first gives
 * the engine a temporary folder, then hooks up the event sender, then starts the service, because
 * events raised during the start decide whether it counts as a success. SendEvent records a
 * failure of the bases in bases_failed_ and passes a notice of every event on to the optional
 * observer. The constructor reads that flag to choose which error it throws.
 */
#include "wp/antivirusservice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/engine/temp_folders.h"
#include "platform/fenn.h"
#include "platform/identity.h"
#include "platform/text.h"
#include "tool/system/data_folder.h"
#include "tool/system/winreg.h"
#include "wp/errors.h"
#include "wp/logger.h"

namespace Tarsk::WP {
namespace engine = platform::engine;

namespace {
constexpr char kSource[] = "wp\\antivirusservice";

// Replacing bytes after the conversion is sound: in UTF-8 the byte of a backslash never occurs
// inside a longer character. A trailing separator is kept, so "Bases\Current\" gives
// "Bases/Current/".
std::filesystem::path ToPath(const std::wstring& folder) {
  std::string narrow = platform::text::ToUtf8(folder);
  // Folders may come in the Windows form ("Bases\Current\").
  for (char& c : narrow)
    if (c == '\\') c = '/';
  return narrow;
}

// The TestBases key, when it holds both a DWORD "Type" and a string "Folder".
bool ReadTestBases(std::uint32_t& type, std::wstring& folder) {
  winreg::key key;
  // A key that cannot be opened is an ordinary case, not an error: the caller then keeps the
  // configured bases.
  try {
    key = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, kTestBasesKey, winreg::KEY_READ);
  } catch (const winapi::last_error&) {
    return false;
  }
  bool has_type = false;
  bool has_folder = false;
  // Both outputs are written even when one value is missing, so the caller may use them only after
  // a true result.
  type = key.query_dword(L"Type", has_type);
  folder = key.query_string(L"Folder", has_folder);
  return has_type && has_folder;
}
}  // namespace

// The engine keeps what it extracts in this worker's own folder (the
// service made it; a worker started otherwise makes it), never in a shared
// one where a killed worker's copies of users' data would stay.
namespace {
void UseOwnTemporaryFolder() {
  const std::filesystem::path root =
      engine::EngineTempRoot(std::filesystem::path(platform::text::ToUtf8(Tarsk::GetDataFolder())));
  const std::filesystem::path own = engine::EngineTempFolder(root, ::getpid());
  struct stat st {};
  std::string error;
  // The root has to be prepared before the folder inside it is made; when that fails, the second
  // step is skipped and the text in `error` is that of the first.
  if (::lstat(own.c_str(), &st) != 0 && (!engine::PrepareEngineTempRoot(root, &error) ||
                                         !engine::MakeEngineTempFolder(root, ::getpid(), platform::identity::ProcessUid(), &error))) {
    NORVA_LOG(GetLogger_wp(), 200, "AntiVirusService", "no temporary folder of its own for the engine: " << error);
    return;
  }
  engine::SetTemporaryFolder(own);
}
}  // namespace

AntiVirusService::AntiVirusService(const EngineStartData& start, Observer* observer) : observer_(observer) {
  UseOwnTemporaryFolder();
  // Set before Start so that a bases failure reported during the start is seen. The lambda holds
  // `this`, which ties the sender to this object's address.
  service_.SetEventSender([this](const engine::ServiceEvent& event) { return SendEvent(event); });

  engine::StartRecord record;
  record.bases_type = 3;
  record.bases_folder = ToPath(start.bases_folder);
  std::uint32_t type = 0;
  std::wstring folder;
  // The flag is tested first, so a caller that clears it never touches the registry. Type and
  // folder are replaced together or not at all.
  if (start.honour_test_bases_key && ReadTestBases(type, folder)) {
    NORVA_LOG(GetLogger_wp(), 300, "AntiVirusService", "load test bases");
    record.bases_type = type;
    record.bases_folder = ToPath(folder);
  }
  record.data_folder = ToPath(start.data_folder);
  record.temp_bases_folder = ToPath(start.temp_bases_folder);
  record.flag = start.flag;
  record.limits = start.limits;
  bases_folder_ = record.bases_folder;

  // Set while the engine starts; removed also when the start fails.
  const platform::fenn::CheckScope fenn;
  const platform::Status result = service_.Start(record);
  // A success status is not enough: a bases failure event during the start also makes it fail.
  if (result == platform::status::kSuccess && !bases_failed_) return;
  // The destructor does not run for an object whose constructor throws, so the service is stopped
  // here.
  service_.Stop();
  if (bases_failed_) {
    const ScanToolError cause(static_cast<long>(result), kSource, 86, service_.last_error());
    throw WorkingProcessError(WorkingProcessErrorCode::kBasesLoadFailed, kSource, 86, "error loading AV database",
                              &cause);
  }
  throw ScanToolError(static_cast<long>(result), kSource, 91, "unable to start AV service");
}

// An exception leaving a destructor would end the process, so a failed stop is only logged.
AntiVirusService::~AntiVirusService() {
  try {
    service_.Stop();
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 300, "AntiVirusService", "stop failed: " << Quenta::ErrorText(e));
  }
}

engine::Scanner AntiVirusService::GetScanner() const {
  engine::Scanner scanner;
  const platform::Status result = service_.GetScanner(scanner);
  if (result != platform::status::kSuccess)
    throw ScanToolError(static_cast<long>(result), kSource, 125, "unable to obtain AV scanner interface");
  return scanner;
}

void AntiVirusService::ReloadDatabase() {
  const platform::Status result = service_.ReloadDatabase();
  if (result != platform::status::kSuccess)
    throw ScanToolError(static_cast<long>(result), kSource, 142,
                        "unable to reload AV database: " + service_.last_error());
}

EngineServiceStatistics AntiVirusService::GetStatistics() const {
  engine::ServiceStatistics statistics;
  const platform::Status result = service_.GetStatistics(statistics);
  if (result != platform::status::kSuccess)
    throw ScanToolError(static_cast<long>(result), kSource, 157, "unable to obtain AV service statistics");
  return {statistics.signature_count, statistics.bases_time};
}

// The observer may be null, as in the bases test. It is told that something is pending, not which
// event came.
std::uint32_t AntiVirusService::SendEvent(const engine::ServiceEvent& event) {
  if (event.code == engine::event_code::kBasesFailed) bases_failed_ = true;
  if (observer_) observer_->NotifyPending();
  return 0;
}

}  // namespace Tarsk::WP
