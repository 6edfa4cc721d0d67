/*
 * Fills the environment record that a worker receives from the service: folders, crash dump and
 * logging settings, event filters and, on request, the settings key. BuildWorkerEnvironment clears
 * the record and then runs a series of independent steps, each asking the provider for one part.
 * An exception in one step is logged and the next still runs, so the result can be partial and the
 * caller gets no sign of it but the log.
 */
#include "tarsk/bl/wpenvironment.h"

#include <exception>
#include <functional>

#include "logger.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "tarsk/settings/trace_settings.h"

namespace Tarsk::BL {

namespace {

constexpr char kWhere[] = "IRpcBLConnectWP_GetEnvironmentInfo";

// Runs one step of the filling; whatever it raises leaves its part empty.
void Step(const char* what, const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    NORVA_LOG(detail::ServiceLog(), 200, kWhere, "failed to get " << what << ": " << Quenta::CurrentErrorText());
  }
}

// A text travels with a 16-bit count of UTF-16 units; one that does not fit
// is not given at all rather than cut into another path.
Rpc::ShortText Short(const std::wstring& text, const char* what) {
  // Measured after conversion, since the limit is in UTF-16 units: a character above U+FFFF takes
  // two of them, so the wide string's own length could be too small.
  if (platform::text::ToUtf16(text).size() > Rpc::ShortText::kMaxCount) {
    NORVA_LOG(detail::ServiceLog(), 200, kWhere, what << " is too long to send");
    return {};
  }
  return text;
}

}  // namespace

// Without custom events the filter carries just the configured severity, and the list of types
// stays empty. With them the configured severity is ignored and the types to be written are
// listed.
Rpc::WPEventFilter BuildEventFilter(const Settings::ReportingSettings::EventStoreSettings& settings) {
  Rpc::WPEventFilter filter;
  if (!settings.UseCustomEvents) {
    filter.severity = settings.EventSeverity;
    return filter;
  }
  filter.severity = 3;
  filter.custom = 1;
  for (const auto& event : settings.CustomEvents) {
    // Null entries are skipped, as are events written to neither place. Of three events, one for
    // reports, one for the event log and one for neither, the first two are listed.
    if (!event || !(event->WriteToReports || event->WriteToEventLog)) continue;
    // More event types than a 16-bit count holds do not exist.
    if (filter.eventTypes.size() == Rpc::ShortList<std::int32_t>::kMaxCount) break;
    filter.eventTypes.push_back(event->EventType);
  }
  return filter;
}

void BuildWorkerEnvironment(WorkerEnvironmentProvider& provider, bool withKey, Rpc::WPEnvironmentInfo& env) {
  // Clears what the caller passed in, so that a part whose step fails or whose settings are absent
  // holds its default and not an old value.
  env = {};
  Step("the bases folder", [&] { env.basesFolder = Short(provider.CurrentBasesFolder(), "the bases folder"); });
  Step("the data folder", [&] { env.dataFolder = Short(provider.ComponentDataFolder(), "the data folder"); });
  Step("the temporary bases folder",
       [&] { env.tempBasesFolder = Short(provider.TempBasesFolder(), "the temporary bases folder"); });

  Step("the service settings", [&] {
    const auto bl = provider.GetBLSettings();
    if (!bl) return;
    env.crashDumpEnabled = bl->CreateCrashDump.Effective() ? 1 : 0;
    env.crashDumpFolder = Short(bl->CrashDumpFolder.Effective(), "the crash dump folder");
    // A step within a step: a failure here is logged under its own name and does not end the outer
    // one.
    Step("the logging configuration", [&] {
      env.loggingConfiguration = Short(Settings::BuildTraceConfiguration(*bl), "the logging configuration");
    });
  });

  Step("the reporting settings", [&] {
    const auto reporting = provider.GetReportingSettings();
    if (!reporting) return;
    // The six filters share one step: if one raises, those built before it are kept and it and the
    // later ones stay at their defaults.
    env.fileMonitorEvents = BuildEventFilter(reporting->FileMonitorEventsStoreSettings.Effective());
    env.odsEvents = BuildEventFilter(reporting->OdsEventsStoreSettings.Effective());
    env.scriptCheckerEvents = BuildEventFilter(reporting->SCEventsStoreSettings.Effective());
    env.updateEvents = BuildEventFilter(reporting->UpdateEventsStoreSettings.Effective());
    env.webTrafficEvents = BuildEventFilter(reporting->WebTMEventsStoreSettings.Effective());
    env.mailTrafficEvents = BuildEventFilter(reporting->MailTMEventsStoreSettings.Effective());
  });

  Step("the backup settings", [&] {
    if (const auto backup = provider.GetBackupSettings())
      env.backupFolder = Short(backup->StorePath.Effective(), "the backup folder");
  });
  Step("the quarantine settings", [&] {
    if (const auto quarantine = provider.GetQuarantineSettings())
      env.quarantineFolder = Short(quarantine->StorePath.Effective(), "the quarantine folder");
  });

  // FillEnvironment passes the worker's registration as `withKey`, so a worker that is not
  // registered gets the other parts and an empty key field.
  if (withKey) Step("the settings key", [&] { env.settingsKey = provider.ProtectedSettingsKey(); });
}

}  // namespace Tarsk::BL
