// Laying a policy over an application-settings section: each policy field
// over the settings field of the same meaning, in the policy's field order.
#include "tool/error.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/policy_apply.h"

namespace Tarsk::Settings {

namespace {

// Goes into both ProductError throws below as the file argument. It is a fixed text, so what an
// error reports does not change when the code moves.
constexpr const char kApplierFile[] = "settings/PolicyApplier";
// These line numbers are plain constants, not taken from __LINE__, so edits to the code do not
// shift them. Both raisers use code 503, which leaves the number as the one thing that tells their
// errors apart: 38 for a wrong policy, 74 for a previous-version policy.
constexpr std::uint32_t kWrongPolicyLine = 38;
constexpr std::uint32_t kPreviousVersionLine = 74;
constexpr std::int16_t kWrongPolicyCode = 503;

// The Apply overloads pair fields by hand, and nothing checks that a new field in a record is also
// listed here: a field without a line is simply never overlaid. ApplyChecked picks the overload
// from the settings type and the policy type together.
void Apply(BLSettings& s, const BLPolicy& p) {
  ApplyPolicyField(s.UseCpuUsageThreshold, p.UseCpuUsageThreshold);
  ApplyPolicyField(s.CpuUsageThreshold, p.CpuUsageThreshold);
  ApplyPolicyField(s.UseFileSystemUsageThreshold, p.UseFileSystemUsageThreshold);
  ApplyPolicyField(s.FileSystemUsageThreshold, p.FileSystemUsageThreshold);
  ApplyPolicyField(s.UseAutoScalability, p.UseAutoScalability);
  ApplyPolicyField(s.ScalabilityProcessCount, p.ScalabilityProcessCount);
  ApplyPolicyField(s.ScalabilityProcessCountUsedByRtp, p.ScalabilityProcessCountUsedByRtp);
  ApplyPolicyField(s.ScalabilityLowPriorityProcessCount, p.ScalabilityLowPriorityProcessCount);
  // The names differ on the two sides here: the policy's Ods pair goes onto the settings'
  // unprefixed self-recovery pair. Matching by name alone would miss it, so keep this mapping when
  // editing.
  ApplyPolicyField(s.UseSelfRecovery, p.OdsUseSelfRecovery);
  ApplyPolicyField(s.SelfRecoveryAttempts, p.OdsSelfRecoveryAttempts);
  ApplyPolicyField(s.StopScansIfNoSupply, p.StopScansIfNoSupply);
  ApplyPolicyField(s.DontStartTasksIfNoSupply, p.DontStartTasksIfNoSupply);
  ApplyPolicyField(s.EnableTrace, p.EnableTrace);
  ApplyPolicyField(s.TraceMode, p.TraceMode);
  ApplyPolicyField(s.TraceFolder, p.TraceFolder);
  ApplyPolicyField(s.TraceSeverityLevel, p.TraceSeverityLevel);
  ApplyPolicyField(s.TraceFileMaxSize, p.TraceFileMaxSize);
  ApplyPolicyField(s.TraceSubsystems, p.TraceSubsystems);
  ApplyPolicyField(s.BasesOutdateThresholdWarning, p.BasesOutdateThresholdWarning);
  ApplyPolicyField(s.BasesOutdateThresholdCritical, p.BasesOutdateThresholdCritical);
  ApplyPolicyField(s.FullscanOutdateThreshold, p.FullscanOutdateThreshold);
  ApplyPolicyField(s.CriticalAreasScanOutdateThreshold, p.CriticalAreasScanOutdateThreshold);
  ApplyPolicyField(s.CreateCrashDump, p.CreateCrashDump);
  ApplyPolicyField(s.CrashDumpFolder, p.CrashDumpFolder);
  ApplyPolicyField(s.QBSizeCheckPeriod, p.QBSizeCheckPeriod);
  ApplyPolicyField(s.AutoStartTrayIconApplication, p.AutoStartTrayIconApplication);
  // Counterpart of the Ods pair above. The switch has its prefix moved, from RtpUseSelfRecovery to
  // UseRtpSelfRecovery, while the attempts field keeps one name on both sides.
  ApplyPolicyField(s.UseRtpSelfRecovery, p.RtpUseSelfRecovery);
  ApplyPolicyField(s.RtpSelfRecoveryAttempts, p.RtpSelfRecoveryAttempts);
}

// Each switch and the limit it goes with are handed over as two separate fields. Nothing here ties
// them together, so the overlay of one does not depend on the other.
void Apply(QuarantineSettings& s, const QuarantinePolicy& p) {
  ApplyPolicyField(s.StorePath, p.StorePath);
  ApplyPolicyField(s.CheckSizeLimit, p.CheckSizeLimit);
  ApplyPolicyField(s.SizeLimit, p.SizeLimit);
  ApplyPolicyField(s.CheckFreeSpaceThreshold, p.CheckFreeSpaceThreshold);
  ApplyPolicyField(s.FreeSpaceThreshold, p.FreeSpaceThreshold);
  ApplyPolicyField(s.ScanAfterUpdate, p.ScanAfterUpdate);
  ApplyPolicyField(s.RestorePath, p.RestorePath);
}

// Has the same fields as the quarantine section except ScanAfterUpdate. The two stay separate
// overloads because the records are distinct types.
void Apply(BackupSettings& s, const BackupPolicy& p) {
  ApplyPolicyField(s.StorePath, p.StorePath);
  ApplyPolicyField(s.CheckSizeLimit, p.CheckSizeLimit);
  ApplyPolicyField(s.SizeLimit, p.SizeLimit);
  ApplyPolicyField(s.CheckFreeSpaceThreshold, p.CheckFreeSpaceThreshold);
  ApplyPolicyField(s.FreeSpaceThreshold, p.FreeSpaceThreshold);
  ApplyPolicyField(s.RestorePath, p.RestorePath);
}

// The ten events-store settings are passed as one field each, not member by member, so this
// function does not look inside them. The journal and audit periods, by contrast, are split into a
// switch and a value.
void Apply(ReportingSettings& s, const ReportingPolicy& p) {
  ApplyPolicyField(s.BLEventsStoreSettings, p.BLEventsStoreSettings);
  ApplyPolicyField(s.HBEventsStoreSettings, p.HBEventsStoreSettings);
  ApplyPolicyField(s.QuarantineEventsStoreSettings, p.QuarantineEventsStoreSettings);
  ApplyPolicyField(s.BackupEventsStoreSettings, p.BackupEventsStoreSettings);
  ApplyPolicyField(s.FileMonitorEventsStoreSettings, p.FileMonitorEventsStoreSettings);
  ApplyPolicyField(s.OdsEventsStoreSettings, p.OdsEventsStoreSettings);
  ApplyPolicyField(s.SCEventsStoreSettings, p.SCEventsStoreSettings);
  ApplyPolicyField(s.UpdateEventsStoreSettings, p.UpdateEventsStoreSettings);
  ApplyPolicyField(s.WebTMEventsStoreSettings, p.WebTMEventsStoreSettings);
  ApplyPolicyField(s.MailTMEventsStoreSettings, p.MailTMEventsStoreSettings);
  ApplyPolicyField(s.UseTaskJournalsStorePeriod, p.UseTaskJournalsStorePeriod);
  ApplyPolicyField(s.TaskJournalsStorePeriod, p.TaskJournalsStorePeriod);
  ApplyPolicyField(s.UseAuditStorePeriod, p.UseAuditStorePeriod);
  ApplyPolicyField(s.AuditStorePeriod, p.AuditStorePeriod);
  ApplyPolicyField(s.JournalsStoreFolder, p.JournalsStoreFolder);
}

// The exclude list and the command line with its login and password go through the same call as
// the plain switches. The thresholds for raising and restoring the file monitor level are
// independent fields, and their relation to one another is not checked here.
void Apply(HostBlockingSettings& s, const HostBlockingPolicy& p) {
  ApplyPolicyField(s.Enabled, p.Enabled);
  ApplyPolicyField(s.AttemptsThreshold, p.AttemptsThreshold);
  ApplyPolicyField(s.AutoBlockEnabled, p.AutoBlockEnabled);
  ApplyPolicyField(s.AutoBlockPeriod, p.AutoBlockPeriod);
  ApplyPolicyField(s.ExecActionEnabled, p.ExecActionEnabled);
  ApplyPolicyField(s.ExecActionCommandLine, p.ExecActionCommandLine);
  ApplyPolicyField(s.ExecActionImpersonationLogin, p.ExecActionImpersonationLogin);
  ApplyPolicyField(s.ExecActionImpersonationPassword, p.ExecActionImpersonationPassword);
  ApplyPolicyField(s.CheckExcludeList, p.CheckExcludeList);
  ApplyPolicyField(s.ExcludeHostsList, p.ExcludeHostsList);
  ApplyPolicyField(s.IncreaseFileMonitorLevel, p.IncreaseFileMonitorLevel);
  ApplyPolicyField(s.IncreaseFileMonitorLevelBlockedHostsThreshold, p.IncreaseFileMonitorLevelBlockedHostsThreshold);
  ApplyPolicyField(s.RestoreFileMonitorLevel, p.RestoreFileMonitorLevel);
  ApplyPolicyField(s.RestoreFileMonitorLevelBlockedHostsThreshold, p.RestoreFileMonitorLevelBlockedHostsThreshold);
}

// All four fields are later read through Effective() by BuildOasTaskContext and RulesFor, so what
// is laid here decides which processes and rules a task is started with. The two lists are handed
// over whole; no merging of single entries is done in this function.
void Apply(TrustedZoneSettings& s, const TrustedZonePolicy& p) {
  ApplyPolicyField(s.TrustedProcessesEnabled, p.TrustedProcessesEnabled);
  ApplyPolicyField(s.TrustedProcesses, p.TrustedProcesses);
  ApplyPolicyField(s.TrustAllBackupReadOperations, p.TrustAllBackupReadOperations);
  ApplyPolicyField(s.ExclusionRules, p.ExclusionRules);
}

void Apply(NotificationSettings& s, const NotificationPolicy& p) {
  ApplyPolicyField(s.EventsAlertOptions, p.EventsAlertOptions);
  ApplyPolicyField(s.TerminalUsersNotificationTimeout, p.TerminalUsersNotificationTimeout);
}

// This section accepts a policy like the others, although CheckAppSettingsStorable refuses to have
// it stored.
void Apply(PredefinedTasksSettings& s, const PredefinedTasksPolicy& p) {
  ApplyPolicyField(s.OasTaskStartOptions, p.OasTaskStartOptions);
  ApplyPolicyField(s.SCTaskStartOptions, p.SCTaskStartOptions);
  ApplyPolicyField(s.EnableSystemOdsTasksScheduling, p.EnableSystemOdsTasksScheduling);
  ApplyPolicyField(s.EnableUpdateTasksScheduling, p.EnableUpdateTasksScheduling);
  ApplyPolicyField(s.EnableWebTrafficMonitorTaskScheduling, p.EnableWebTrafficMonitorTaskScheduling);
  ApplyPolicyField(s.EnableMailTrafficMonitorTaskScheduling, p.EnableMailTrafficMonitorTaskScheduling);
}

void Apply(HSMSettings& s, const HSMPolicy& p) { ApplyPolicyField(s.ActionType, p.ActionType); }

// The policy record that governs each section record.
template <class S>
struct PolicyOf;
// The primary template has no body, so ApplyChecked does not compile for a section record that
// lacks an entry here. A new section therefore needs three things in step: an entry, an Apply
// overload and an ApplyAppSettingsPolicy overload.
template <>
struct PolicyOf<BLSettings> {
  using type = BLPolicy;
};
template <>
struct PolicyOf<QuarantineSettings> {
  using type = QuarantinePolicy;
};
template <>
struct PolicyOf<BackupSettings> {
  using type = BackupPolicy;
};
template <>
struct PolicyOf<ReportingSettings> {
  using type = ReportingPolicy;
};
template <>
struct PolicyOf<HostBlockingSettings> {
  using type = HostBlockingPolicy;
};
template <>
struct PolicyOf<TrustedZoneSettings> {
  using type = TrustedZonePolicy;
};
template <>
struct PolicyOf<NotificationSettings> {
  using type = NotificationPolicy;
};
template <>
struct PolicyOf<PredefinedTasksSettings> {
  using type = PredefinedTasksPolicy;
};
template <>
struct PolicyOf<HSMSettings> {
  using type = HSMPolicy;
};

// Common path of the public overloads: find the policy record that belongs to S, get it out of the
// untyped holder, then overlay it in place.
template <class S>
void ApplyChecked(S& settings, const PolicyHolderBase& policy) {
  using P = typename PolicyOf<S>::type;
  // Ties this table to the type numbers in the two traits. An entry that pairs a section with a
  // policy of another number stops the build instead of failing at run time.
  static_assert(PolicyTraits<P>::kPolicyType == AppSettingsTraits<S>::kPolicyType);
  // RequirePolicy is evaluated before Apply is entered, so if it throws, no settings field has
  // been changed yet.
  Apply(settings, RequirePolicy<P>(policy));
}

}  // namespace

// Stands outside the unnamed namespace and so has external linkage, which lets other units raise
// the error with the constants kept here. It never returns.
void RaiseWrongPolicy() { throw ProductError(kWrongPolicyCode, kApplierFile, kWrongPolicyLine); }
void RaisePreviousVersionPolicy() { throw ProductError(kWrongPolicyCode, kApplierFile, kPreviousVersionLine); }

// One plain overload per section, since ApplyChecked is local to this unit.
// AppSettingsHolder<T>::ApplyPolicy reaches the right one by the type of its settings record,
// which is modified in place.
void ApplyAppSettingsPolicy(BLSettings& s, const PolicyHolderBase& p) { ApplyChecked(s, p); }
void ApplyAppSettingsPolicy(QuarantineSettings& s, const PolicyHolderBase& p) { ApplyChecked(s, p); }
void ApplyAppSettingsPolicy(BackupSettings& s, const PolicyHolderBase& p) { ApplyChecked(s, p); }
void ApplyAppSettingsPolicy(ReportingSettings& s, const PolicyHolderBase& p) { ApplyChecked(s, p); }
void ApplyAppSettingsPolicy(HostBlockingSettings& s, const PolicyHolderBase& p) { ApplyChecked(s, p); }
void ApplyAppSettingsPolicy(TrustedZoneSettings& s, const PolicyHolderBase& p) { ApplyChecked(s, p); }
void ApplyAppSettingsPolicy(NotificationSettings& s, const PolicyHolderBase& p) { ApplyChecked(s, p); }
void ApplyAppSettingsPolicy(PredefinedTasksSettings& s, const PolicyHolderBase& p) { ApplyChecked(s, p); }
void ApplyAppSettingsPolicy(HSMSettings& s, const PolicyHolderBase& p) { ApplyChecked(s, p); }

}  // namespace Tarsk::Settings
