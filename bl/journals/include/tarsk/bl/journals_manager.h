// The journals manager: owns the folder of the report databases (the
// Reports folder) and the report manager that works on it.
//
// The folder comes from the reporting settings (JournalsStoreFolder, the
// policy's value when a policy locks it), with "%NAME%" environment
// variables expanded and '\' read as '/'. A folder other than the default
// one must pass the service's folder rules (CheckServiceFolder: absolute, no
// symbolic links, closed to other users), since the service creates it and
// writes its reports there as root. When that folder cannot be used the
// default one, <data folder>/Reports/, is; at a settings change that fails
// too, the folder in use stays. Every change of folder is announced by the
// JournalsFolderChangedSignal and the JournalsFolderChangedEvent; every
// folder that could not be used by a JournalsFolderChangeFailedEvent with its
// reason:
//   1  at start-up, the setting expands to an empty path;
//   2  the folder does not exist and cannot be created (a relative path
//      cannot be), or does not exist and the folder rules refuse it;
//   3  the folder exists, or was created, but the report manager cannot be
//      set up on it, or it exists and the folder rules refuse it; also the
//      default folder failing at a settings change.
// A folder that failed is not tried again until the setting names another,
// so a policy that locks an unusable folder gives one failure, not a failure
// at every settings change.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarsk/signals/signal.h"
#include "tarsk/events/event.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::BL {

// What the journals manager needs of the service: the reporting settings,
// event posting and signal firing.
class JournalsDirector {
 public:
  virtual ~JournalsDirector() = default;
  // False when the settings cannot be read (`out` is left as it was).
  virtual bool GetSettings(Tarsk::Settings::ReportingSettings& out) = 0;
  // Stores the settings; the settings-changed signal of section 4 follows.
  virtual void SetSettings(const Tarsk::Settings::ReportingSettings& settings) = 0;
  virtual void PostEvent(Tarsk::Events::EventPtr event) = 0;
  virtual void FireSignal(SignalPtr signal) = 0;
};

class JournalsManager : public SignalHandler<AppSettingsChangedSignal> {
 public:
  explicit JournalsManager(JournalsDirector& director);
  JournalsManager(const JournalsManager&) = delete;
  JournalsManager& operator=(const JournalsManager&) = delete;

  // Chooses and opens the folder at start-up; the settings are not written
  // back (settings that cannot be read count as the defaults). A failure of
  // the default folder itself is raised.
  void InitComplete();
  // Follows changes of the reporting settings (section 4 only); settings
  // that cannot be read change nothing.
  void Handle(const AppSettingsChangedSignal& signal) override;

  std::wstring GetJournalsFolder() const;
  // The current report manager; a later change of folder does not touch the
  // one a caller holds.
  Tarsk::Rpt::ReportManagerPtr GetReportManager() const;

 private:
  // Makes a report manager for the folder the current one; its exception
  // leaves everything as it was.
  void SetJournalsFolder(const std::wstring& folder, const std::wstring& configured,
                         const Tarsk::Settings::ReportingSettings& settings);
  void Post(Tarsk::Events::EventPtr event);

  JournalsDirector& director_;
  mutable std::mutex lock_;
  Tarsk::Rpt::ReportManagerPtr reportManager_;
  std::wstring folder_;
  std::wstring configured_;
  // The folder of the last failed change, not tried again while the
  // setting still names it.
  std::optional<std::wstring> failed_;
};

// The folder a JournalsStoreFolder text names: variables expanded, '\' as
// '/', ending with '/'; empty when the text expands to nothing.
std::wstring ExpandJournalsFolder(const std::wstring& text);

}  // namespace Tarsk::BL
