// Laying a policy over a task settings record: each policy field over the
// settings field of the same name, in the policy's field order. The holder's
// type check comes first: a policy of another type is refused with
// ProductError 503 and nothing changes.
#include "tarsk/settings/policy_apply.h"
#include "tarsk/settings/task_policies.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::Settings {

namespace {

// The Apply overloads pair the fields by hand, one line for each, and the types of the arguments
// pick the overload. A field newly added to a policy record has no effect on the task until it
// gets its own line here, and the compiler does not report a missing one.
void Apply(OasSettings& s, const OasPolicy& p) {
  ApplyPolicyField(s.ScanByAccessType, p.ScanByAccessType);
  ApplyPolicyField(s.ScanScope, p.ScanScope);
  ApplyPolicyField(s.ExcludedFromScanScope, p.ExcludedFromScanScope);
  ApplyPolicyField(s.UseTrustedZoneSettings, p.UseTrustedZoneSettings);
  ApplyPolicyField(s.UseHeuristicAnalyzer, p.UseHeuristicAnalyzer);
  ApplyPolicyField(s.HeuristicAnalyzerLevel, p.HeuristicAnalyzerLevel);
}

// The script record has no scan scope or access type to take; three of its four lines repeat those
// of the OasSettings overload because the records are separate types.
void Apply(SCSettings& s, const SCPolicy& p) {
  ApplyPolicyField(s.SuspiciousScriptAction, p.SuspiciousScriptAction);
  ApplyPolicyField(s.UseTrustedZoneSettings, p.UseTrustedZoneSettings);
  ApplyPolicyField(s.UseHeuristicAnalyzer, p.UseHeuristicAnalyzer);
  ApplyPolicyField(s.HeuristicAnalyzerLevel, p.HeuristicAnalyzerLevel);
}

// Shared part of the web and mail records, reached only through their overloads below. It has no
// ApplyTaskSettingsPolicy entry of its own, so a change here alters both traffic tasks at once.
void Apply(TrafficMonitorBaseSettings& s, const TrafficMonitorBasePolicy& p) {
  ApplyPolicyField(s.UseTrustedZoneSettings, p.UseTrustedZoneSettings);
  ApplyPolicyField(s.ScanType, p.ScanType);
  ApplyPolicyField(s.ScanExtensionMasks, p.ScanExtensionMasks);
  ApplyPolicyField(s.ScanSfxArchived, p.ScanSfxArchived);
  ApplyPolicyField(s.ScanPacked, p.ScanPacked);
  ApplyPolicyField(s.ScanOle, p.ScanOle);
  ApplyPolicyField(s.UseTimeLimit, p.UseTimeLimit);
  ApplyPolicyField(s.TimeLimit, p.TimeLimit);
}

void Apply(WebTrafficMonitorSettings& s, const WebTrafficMonitorPolicy& p) {
  // Resolves to the TrafficMonitorBaseSettings overload through the type of Base. Without this
  // call the trusted zone, scan type, extension masks and time limit of the policy would never
  // reach the web record.
  Apply(s.Base, p.Base);
  ApplyPolicyField(s.EnableHttp, p.EnableHttp);
  ApplyPolicyField(s.EnableFtp, p.EnableFtp);
  ApplyPolicyField(s.EnableAntiPhishing, p.EnableAntiPhishing);
  ApplyPolicyField(s.ScanArchived, p.ScanArchived);
  ApplyPolicyField(s.ScanPlainMail, p.ScanPlainMail);
  // The web record takes a single action for infected and a single one for suspicious objects,
  // unlike the mail record, which has a first and a second of each.
  ApplyPolicyField(s.InfectedAction, p.InfectedAction);
  ApplyPolicyField(s.SuspiciousAction, p.SuspiciousAction);
  ApplyPolicyField(s.UseAdvancedActions, p.UseAdvancedActions);
  ApplyPolicyField(s.AdvancedActions, p.AdvancedActions);
  // The switch and its number are separate fields, here as in the other records, so both lines are
  // needed: with one left out, the record could pair the policy's switch with the task's own
  // limit.
  ApplyPolicyField(s.UseSizeLimit, p.UseSizeLimit);
  ApplyPolicyField(s.SizeLimit, p.SizeLimit);
  ApplyPolicyField(s.EnableFinalByteScanningMode, p.EnableFinalByteScanningMode);
  ApplyPolicyField(s.FinalByteScanningModeSizeThreshold, p.FinalByteScanningModeSizeThreshold);
}

void Apply(MailTrafficMonitorSettings& s, const MailTrafficMonitorPolicy& p) {
  // Same base step as for web traffic. ScanArchived and the size limit are not part of Base, which
  // is why both the web and the mail overload lay them over themselves.
  Apply(s.Base, p.Base);
  ApplyPolicyField(s.EnableSmtp, p.EnableSmtp);
  ApplyPolicyField(s.EnablePop3, p.EnablePop3);
  ApplyPolicyField(s.EnableImap, p.EnableImap);
  ApplyPolicyField(s.ScanScope, p.ScanScope);
  ApplyPolicyField(s.ScanArchived, p.ScanArchived);
  ApplyPolicyField(s.InfectedFirstAction, p.InfectedFirstAction);
  ApplyPolicyField(s.InfectedSecondAction, p.InfectedSecondAction);
  ApplyPolicyField(s.SuspiciousFirstAction, p.SuspiciousFirstAction);
  ApplyPolicyField(s.SuspiciousSecondAction, p.SuspiciousSecondAction);
  ApplyPolicyField(s.UseAdvancedActions, p.UseAdvancedActions);
  ApplyPolicyField(s.AdvancedActions, p.AdvancedActions);
  ApplyPolicyField(s.UseSizeLimit, p.UseSizeLimit);
  ApplyPolicyField(s.SizeLimit, p.SizeLimit);
}

// The policy's scan settings block over one area's block: every field but
// "UseTrustedZoneSettings", "UseHeuristicAnalyzer" and
// "HeuristicAnalyzerLevel", which belong to the scan itself.
void ApplyToArea(ScanSettings& s, const OdsPolicy& p) {
  // Runs once for each area with the same read-only policy, so every area is offered identical
  // values, whatever it held before. A field added to the area block must be listed here and not
  // in the OdsSettings overload, or it would miss the areas.
  ApplyPolicyField(s.ScanObjects, p.ScanObjects);
  ApplyPolicyField(s.ScanSubfolders, p.ScanSubfolders);
  ApplyPolicyField(s.ScanSubfiles, p.ScanSubfiles);
  ApplyPolicyField(s.ScanType, p.ScanType);
  ApplyPolicyField(s.ScanExtensionMasks, p.ScanExtensionMasks);
  ApplyPolicyField(s.ScanSectors, p.ScanSectors);
  ApplyPolicyField(s.ScanStreams, p.ScanStreams);
  ApplyPolicyField(s.ScanArchived, p.ScanArchived);
  ApplyPolicyField(s.ScanSfxArchived, p.ScanSfxArchived);
  ApplyPolicyField(s.ScanMailBases, p.ScanMailBases);
  ApplyPolicyField(s.ScanPlainMail, p.ScanPlainMail);
  ApplyPolicyField(s.ScanPacked, p.ScanPacked);
  ApplyPolicyField(s.ScanOle, p.ScanOle);
  ApplyPolicyField(s.UseTimeLimit, p.UseTimeLimit);
  ApplyPolicyField(s.TimeLimit, p.TimeLimit);
  ApplyPolicyField(s.UseSizeLimit, p.UseSizeLimit);
  ApplyPolicyField(s.SizeLimit, p.SizeLimit);
  ApplyPolicyField(s.InfectedFirstAction, p.InfectedFirstAction);
  ApplyPolicyField(s.InfectedSecondAction, p.InfectedSecondAction);
  ApplyPolicyField(s.SuspiciousFirstAction, p.SuspiciousFirstAction);
  ApplyPolicyField(s.SuspiciousSecondAction, p.SuspiciousSecondAction);
  ApplyPolicyField(s.UseAdvancedActions, p.UseAdvancedActions);
  ApplyPolicyField(s.AdvancedActions, p.AdvancedActions);
  ApplyPolicyField(s.UseExcludeMasks, p.UseExcludeMasks);
  ApplyPolicyField(s.ExcludeMasks, p.ExcludeMasks);
  ApplyPolicyField(s.UseExcludeThreats, p.UseExcludeThreats);
  ApplyPolicyField(s.ExcludeThreats, p.ExcludeThreats);
  ApplyPolicyField(s.UseVUdizovi, p.UseVUdizovi);
  ApplyPolicyField(s.UseDAzizo, p.UseDAzizo);
  ApplyPolicyField(s.ScanOnlyNewAndChangedFiles, p.ScanOnlyNewAndChangedFiles);
  // The Mode fields stand apart from the switches of similar name above: ScanArchived and
  // ScanArchivedMode are two fields, and laying over one does not touch the other.
  ApplyPolicyField(s.ScanArchivedMode, p.ScanArchivedMode);
  ApplyPolicyField(s.ScanSfxArchivedMode, p.ScanSfxArchivedMode);
  ApplyPolicyField(s.ScanMailBasesMode, p.ScanMailBasesMode);
  ApplyPolicyField(s.ScanPlainMailMode, p.ScanPlainMailMode);
  ApplyPolicyField(s.ScanPackedMode, p.ScanPackedMode);
  ApplyPolicyField(s.ScanOleMode, p.ScanOleMode);
  ApplyPolicyField(s.UseMicrosoftSignChecking, p.UseMicrosoftSignChecking);
}

// One block enforced over every area the scan has now; an area added later
// carries no policy until the policy is applied again. The areas and the
// lock of "ScanScope" itself are left alone.
void Apply(OdsSettings& s, const OdsPolicy& p) {
  // Goes straight to the list inside the ScanScope field and takes each entry by reference. With
  // an empty list the loop does nothing, and the three fields after it are still laid over the
  // record.
  for (auto& area : s.ScanScope.value) {
    // Entries are pointers and may be null; those are skipped. With areas A, null, B the block
    // goes to A and B, and the null entry stays in its place.
    if (area) ApplyToArea(area->ScanSettings, p);
  }
  // These three exist once for the whole scan, so they are laid over the record itself, outside
  // the loop. Moving them inside would tie them to the number of areas.
  ApplyPolicyField(s.UseTrustedZoneSettings, p.UseTrustedZoneSettings);
  ApplyPolicyField(s.UseHeuristicAnalyzer, p.UseHeuristicAnalyzer);
  ApplyPolicyField(s.HeuristicAnalyzerLevel, p.HeuristicAnalyzerLevel);
}

// Source and connection, common to the bases update, the components update and the retranslation.
// Each of those overloads calls this one for its CommonSettings.
void Apply(UpdateCommonSettings& s, const UpdateCommonPolicy& p) {
  ApplyPolicyField(s.SourceOptions, p.SourceOptions);
  ApplyPolicyField(s.ConnectionOptions, p.ConnectionOptions);
}

// The bases update takes only the source and the connection.
void Apply(UpdateBasesSettings& s, const UpdatePolicy& p) { Apply(s.CommonSettings, p.CommonSettings); }

// Reads the same UpdatePolicy as the bases update, so one policy record serves both tasks. The
// four fields after the common part are taken only here.
void Apply(UpdateComponentsSettings& s, const UpdatePolicy& p) {
  Apply(s.CommonSettings, p.CommonSettings);
  ApplyPolicyField(s.Action, p.Action);
  ApplyPolicyField(s.AppRestartAllowed, p.AppRestartAllowed);
  ApplyPolicyField(s.ServerRebootAllowed, p.ServerRebootAllowed);
  ApplyPolicyField(s.DownloadPlannedUpdatesInfo, p.DownloadPlannedUpdatesInfo);
}

// Has a policy record of its own: although UpdatePolicy carries CommonSettings too, a holder of
// that type is refused for this task.
void Apply(RetranslateUpdatesSettings& s, const RetranslateUpdatesPolicy& p) {
  Apply(s.CommonSettings, p.CommonSettings);
  ApplyPolicyField(s.RetranslationFolder, p.RetranslationFolder);
  ApplyPolicyField(s.RetranslationMode, p.RetranslationMode);
}

}  // namespace

// Entry points for the holders, one overload for each record that takes a policy. RequirePolicy is
// evaluated as an argument, before the body of Apply starts, which is what keeps the record
// unchanged when the type is refused.
void ApplyTaskSettingsPolicy(OasSettings& s, const PolicyHolderBase& p) { Apply(s, RequirePolicy<OasPolicy>(p)); }
void ApplyTaskSettingsPolicy(SCSettings& s, const PolicyHolderBase& p) { Apply(s, RequirePolicy<SCPolicy>(p)); }
void ApplyTaskSettingsPolicy(WebTrafficMonitorSettings& s, const PolicyHolderBase& p) {
  Apply(s, RequirePolicy<WebTrafficMonitorPolicy>(p));
}
void ApplyTaskSettingsPolicy(MailTrafficMonitorSettings& s, const PolicyHolderBase& p) {
  Apply(s, RequirePolicy<MailTrafficMonitorPolicy>(p));
}
void ApplyTaskSettingsPolicy(OdsSettings& s, const PolicyHolderBase& p) { Apply(s, RequirePolicy<OdsPolicy>(p)); }
// Asks for the same policy type as the components entry below; which fields are used is decided by
// the settings type that selects the Apply overload.
void ApplyTaskSettingsPolicy(UpdateBasesSettings& s, const PolicyHolderBase& p) {
  Apply(s, RequirePolicy<UpdatePolicy>(p));
}
void ApplyTaskSettingsPolicy(UpdateComponentsSettings& s, const PolicyHolderBase& p) {
  Apply(s, RequirePolicy<UpdatePolicy>(p));
}
void ApplyTaskSettingsPolicy(RetranslateUpdatesSettings& s, const PolicyHolderBase& p) {
  Apply(s, RequirePolicy<RetranslateUpdatesPolicy>(p));
}

}  // namespace Tarsk::Settings
