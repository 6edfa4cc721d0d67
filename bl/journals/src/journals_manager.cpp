/*
 * Picks the folder for the service's reports, opens a report manager on it and moves to another
 * folder when the reporting settings change. The setting's text is expanded, checked by Refusal,
 * created by MakeFolder where needed and handed to SetJournalsFolder, which swaps manager, folder
 * and text together under lock_. InitComplete does this at start-up and Handle at later changes;
 * until a folder has been set, the getters give an empty path and a null manager. failed_ links
 * the two, so Handle does not retry a folder that InitComplete could not use. Calls to the
 * director are made with lock_ released.
 */
#include "tarsk/bl/journals_manager.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/logging.h"
#include "platform/text.h"
#include "platform/types.h"
#include "tarsk/bl/settings_folders.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/events.h"
#include "tool/system/data_folder.h"

namespace Tarsk::BL {

namespace {

using Tarsk::Settings::ReportingSettings;
namespace ev = Tarsk::Events;

constexpr std::int32_t kReportingSection = 4;

// Reasons of a refused folder.
constexpr std::int32_t kReasonEmpty = 1;
constexpr std::int32_t kReasonCannotCreate = 2;
constexpr std::int32_t kReasonCannotUse = 3;

std::string Text(const std::wstring& s) { return platform::text::ToUtf8(s); }

// Ends with '/', like the results of ExpandJournalsFolder, so the two can be compared as plain
// text.
std::wstring DefaultFolder() { return Tarsk::GetDataFolder() + L"/Reports/"; }

// Why the service may not create or write reports in a folder a setting
// names; empty when it may. The default folder lies in the service's own data
// folder, which the settings do not choose: it is taken as it is.
std::string Refusal(const std::wstring& folder) {
  if (folder == DefaultFolder()) return {};
  return CheckServiceFolder(folder);
}

// Only an absolute path names a folder here.
bool IsFolder(const std::wstring& path, std::uint32_t& mode) {
  struct stat st {};
  if (path.empty() || path.front() != L'/' || ::stat(Text(path).c_str(), &st) != 0) {
    mode = 0;
    return false;
  }
  mode = st.st_mode;
  return S_ISDIR(st.st_mode);
}

// Creates the folder and the missing ones above it (mode 0700). 0 when it
// exists afterwards; the failure's status otherwise (a relative path: 161,
// bad path name).
platform::Status MakeFolder(const std::wstring& folder) {
  const std::string path = Text(folder);
  if (path.empty() || path.front() != '/') return 161;
  // Each round creates the path up to the next '/', starting behind the root. "/data/Reports/"
  // gives "/data", then "/data/Reports", and stops there because nothing follows the last '/'.
  // Without a final '/', the last round takes the whole path.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return platform::StatusFromErrno(errno);
    if (errno == EEXIST) {
      struct stat st {};
      if (::stat(part.c_str(), &st) != 0) return platform::StatusFromErrno(errno);
      if (!S_ISDIR(st.st_mode)) return platform::status::kAlreadyExists;
    }
    // A successful mkdir does not reset errno. Without this line the EEXIST of one level would
    // still be there after the next level was created.
    errno = 0;
    if (end == std::string::npos || end + 1 >= path.size()) break;
  }
  return 0;
}

}  // namespace

std::wstring ExpandJournalsFolder(const std::wstring& text) {
  std::wstring folder = ExpandSettingsFolder(text);
  // "/srv/r" and "/srv/r/" become the same text, which the comparisons in Handle rely on. An empty
  // result stays empty instead of turning into the root folder.
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  return folder;
}

JournalsManager::JournalsManager(JournalsDirector& director) : director_(director) {}

void JournalsManager::SetJournalsFolder(const std::wstring& folder, const std::wstring& configured,
                                        const ReportingSettings& settings) {
  // Built before the lock is taken and before a member changes: if the constructor throws, the old
  // manager stays in use, and readers never wait for the set-up.
  auto manager = std::make_shared<Tarsk::Rpt::ReportManagerImpl>(folder, settings);
  std::lock_guard<std::mutex> lock(lock_);
  reportManager_ = std::move(manager);
  folder_ = folder;
  // Kept unexpanded, so that Handle can write the setting back in the form in which it was given.
  configured_ = configured;
}

void JournalsManager::Post(ev::EventPtr event) { director_.PostEvent(std::move(event)); }

void JournalsManager::InitComplete() {
  ReportingSettings settings;
  if (!director_.GetSettings(settings)) {
    NORVA_LOG(GetServiceLogger(), 200, "JournalsManager::InitComplete",
              "the reporting settings cannot be read, the defaults are used");
  }
  const std::wstring text = settings.JournalsStoreFolder.Effective();
  const std::wstring folder = ExpandJournalsFolder(text);
  const std::wstring fallback = DefaultFolder();
  // The default folder is opened first, so if that throws, nothing is posted and the exception
  // leaves InitComplete, also from the catch blocks below. failed_ may hold an empty path, which
  // then matches a setting that is still empty.
  auto useDefault = [&](std::int32_t reason) {
    SetJournalsFolder(fallback, fallback, settings);
    failed_ = folder;
    Post(std::make_shared<ev::JournalsFolderChangeFailedEvent>(folder, reason, fallback));
    Post(std::make_shared<ev::JournalsFolderChangedEvent>(fallback));
  };

  if (folder.empty()) {
    useDefault(kReasonEmpty);
    return;
  }
  std::uint32_t mode = 0;
  // Looked up before the folder rules are asked, because a refusal gives reason 3 for an existing
  // folder and reason 2 for a missing one.
  const bool exists = IsFolder(folder, mode);
  if (const std::string refused = Refusal(folder); !refused.empty()) {
    NORVA_LOG(GetServiceLogger(), 200, "JournalsManager::InitComplete",
              "journals folder refused, path=" << Text(folder) << ", reason=" << refused);
    useDefault(exists ? kReasonCannotUse : kReasonCannotCreate);
    return;
  }
  if (exists) {
    try {
      SetJournalsFolder(folder, text, settings);
    } catch (const std::exception& e) {
      NORVA_LOG(GetServiceLogger(), 300, "JournalsManager::InitComplete",
                "failed to initialize existing folder for reports, path=" << Text(folder) << ", error=" << e.what());
      useDefault(kReasonCannotUse);
    }
    return;
  }
  NORVA_LOG(GetServiceLogger(), 500, "JournalsManager::InitComplete",
            "journals folder not found, GetFileAttributes returned 0x" << std::hex << mode);
  const platform::Status made = MakeFolder(folder);
  if (made != 0) {
    NORVA_LOG(GetServiceLogger(), 200, "JournalsManager::InitComplete",
              "journals folder can't be created, path=" << Text(folder) << ", error=" << made);
    // A plain file with the folder's name ends here as well: IsFolder answers false and MakeFolder
    // returns kAlreadyExists.
    useDefault(kReasonCannotCreate);
    return;
  }
  NORVA_LOG(GetServiceLogger(), 500, "JournalsManager::InitComplete",
            "journals folder created or already exists, path=" << Text(folder));
  try {
    SetJournalsFolder(folder, text, settings);
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), 300, "JournalsManager::InitComplete",
              "failed to initialize folder for reports, path=" << Text(folder) << ", error=" << e.what());
    useDefault(kReasonCannotUse);
  }
}

void JournalsManager::Handle(const AppSettingsChangedSignal& signal) {
  if (signal.section != kReportingSection) return;
  ReportingSettings settings;
  if (!director_.GetSettings(settings)) {
    NORVA_LOG(GetServiceLogger(), 200, "JournalsManager::HandleSignal (AppSettingsChangedSignal) ",
              ": the reporting settings cannot be read");
    return;
  }
  const std::wstring text = settings.JournalsStoreFolder.Effective();
  const std::wstring wanted = ExpandJournalsFolder(text);
  std::wstring current, configured;
  Tarsk::Rpt::ReportManagerPtr manager;
  {
    // Just a copy is taken under the lock. SetJournalsFolder locks the same mutex, which is not
    // recursive, so holding it any longer would deadlock.
    std::lock_guard<std::mutex> lock(lock_);
    current = folder_;
    configured = configured_;
    manager = reportManager_;
  }
  const std::wstring fallback = DefaultFolder();

  // The same folder, or one that failed and is still named: new settings only.
  if (wanted == current || (failed_ && wanted == *failed_)) {
    // The manager is null if a change arrives before a folder has been set.
    if (manager) manager->ApplyReportingSettings(settings);
    return;
  }

  // Reason 2 holds unless a step below finds the folder present. An empty path gets it too, since
  // IsFolder rejects it and MakeFolder answers 161; reason 1 is for start-up.
  std::int32_t reason = kReasonCannotCreate;
  platform::Status made = 0;
  if (const std::string refused = Refusal(wanted); !refused.empty()) {
    NORVA_LOG(GetServiceLogger(), 200, "JournalsManager::HandleSignal (AppSettingsChangedSignal) ",
              ": journals folder refused, path=" << Text(wanted) << ", reason=" << refused);
    std::uint32_t mode = 0;
    if (IsFolder(wanted, mode)) reason = kReasonCannotUse;
  } else if ((made = MakeFolder(wanted)) == 0) {
    NORVA_LOG(GetServiceLogger(), 500, "JournalsManager::InitComplete",
              "journals folder created or already exists, path=" << Text(wanted));
    try {
      SetJournalsFolder(wanted, text, settings);
      failed_.reset();
      director_.FireSignal(std::make_shared<JournalsFolderChangedSignal>(wanted));
      Post(std::make_shared<ev::JournalsFolderChangedEvent>(wanted));
      return;
    } catch (const std::exception& e) {
      NORVA_LOG(GetServiceLogger(), 300, "JournalsManager::HandleSignal (AppSettingsChangedSignal) ",
                ": failed to initialize folder for reports, path=" << Text(wanted) << ", error=" << e.what());
      reason = kReasonCannotUse;
    }
  } else {
    NORVA_LOG(GetServiceLogger(), 200, "JournalsManager::InitComplete",
              "journals folder can't be created, path=" << Text(wanted) << ", error=" << made);
  }
  failed_ = wanted;
  Post(std::make_shared<ev::JournalsFolderChangeFailedEvent>(wanted, reason, fallback));

  std::wstring inUse = current;
  std::wstring inUseText = configured;
  if (current != fallback) {
    try {
      // Thrown so that a default folder that cannot be created takes the same way out as one whose
      // manager cannot be set up: the folder in use stays.
      if (MakeFolder(fallback) != 0) throw std::runtime_error("the default folder cannot be created");
      SetJournalsFolder(fallback, fallback, settings);
      inUse = fallback;
      inUseText = fallback;
    } catch (const std::exception& e) {
      NORVA_LOG(GetServiceLogger(), 300, "JournalsManager::HandleSignal (AppSettingsChangedSignal) ",
                ": failed to initialize folder for reports, path=" << Text(fallback) << ", error=" << e.what());
      Post(std::make_shared<ev::JournalsFolderChangeFailedEvent>(fallback, kReasonCannotUse, current));
    }
  } else if (manager) {
    manager->ApplyReportingSettings(settings);
  }
  if (inUse != current) {
    director_.FireSignal(std::make_shared<JournalsFolderChangedSignal>(inUse));
    Post(std::make_shared<ev::JournalsFolderChangedEvent>(inUse));
  }
  // The setting names the folder in use again; a folder a policy imposes is
  // never written back (its store would only raise this signal once more).
  if (!settings.JournalsStoreFolder.locked) {
    // If the default folder failed too, this is the earlier text with its variables: after a
    // change from "%NAME%/r" to an unusable folder, "%NAME%/r" is stored again.
    settings.JournalsStoreFolder.value = inUseText;
    // Storing raises the section 4 signal again. That call should find the folder in use named and
    // end at the comparison above, so this stays the last step, after the new folder is set.
    director_.SetSettings(settings);
  }
}

std::wstring JournalsManager::GetJournalsFolder() const {
  std::lock_guard<std::mutex> lock(lock_);
  return folder_;
}

Tarsk::Rpt::ReportManagerPtr JournalsManager::GetReportManager() const {
  std::lock_guard<std::mutex> lock(lock_);
  return reportManager_;
}

}  // namespace Tarsk::BL
