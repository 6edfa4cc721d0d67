// The environment the main service gives its workers: folders, crash-dump
// and logging settings, the event filters of the components and the
// settings-protection key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/wp_interfaces.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::BL {

// What the service's managers give for the environment (the director, the
// settings manager and the data-protection key manager). A folder that
// cannot be given is empty; a section that cannot be given is nullopt. Any
// of them may raise; the value is then treated as not given.
class WorkerEnvironmentProvider {
 public:
  virtual ~WorkerEnvironmentProvider() = default;
  virtual bool IsServiceStopping() = 0;
  // The data folder followed by "Bases/Current/", "Data/" and "Bases/Temp/".
  virtual std::wstring CurrentBasesFolder() = 0;
  virtual std::wstring ComponentDataFolder() = 0;
  virtual std::wstring TempBasesFolder() = 0;
  virtual std::optional<Settings::BLSettings> GetBLSettings() = 0;
  virtual std::optional<Settings::ReportingSettings> GetReportingSettings() = 0;
  virtual std::optional<Settings::QuarantineSettings> GetQuarantineSettings() = 0;
  virtual std::optional<Settings::BackupSettings> GetBackupSettings() = 0;
  // The settings-protection private key in its protected form; empty when
  // there is none, and while a new data folder's pair is still being made
  // (a worker asks again once it needs the key): a worker's start does not
  // wait for it.
  virtual std::vector<std::uint8_t> ProtectedSettingsKey() = 0;
};

// The filter a worker applies to one component's events, from the effective
// value of its events-store setting: with custom events, severity 3, the
// custom flag and the types of the custom events written to the reports or
// the event log, in list order; otherwise that severity and no list.
Rpc::WPEventFilter BuildEventFilter(const Settings::ReportingSettings::EventStoreSettings& settings);

// Fills `env` from the provider's current values, every settings field at
// its effective value. The key block is filled only `withKey`. Nothing that
// the provider raises passes.
void BuildWorkerEnvironment(WorkerEnvironmentProvider& provider, bool withKey, Rpc::WPEnvironmentInfo& env);

}  // namespace Tarsk::BL
