// The one translator between the main service's task settings and the
// parameter records of the scan and protection components.
//
//   CLODSTASK::CODSProtectionTask record;
//   Tarsk::WP::BuildOnDemandParameters(settings, record);   // areas, actions, limits
//   Tarsk::WP::BuildOnDemandContext(environment, record);   // trusted zone, HSM
//
// Every settings field is read through its effective value (the policy's value
// when the policy locks the field). A value the translator has no component
// value for raises SettingsError 2 with the table's message; the record is
// then partly rebuilt and the calling task reports the error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "component/records.h"
#include "component/ref_ptr.h"
#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings.h"

namespace AVSTRM {
class IAVOS;
}

namespace Tarsk::WP {

// The value tables, one function per table: settings value -> component value.
namespace scanparams {
std::uint32_t Verdict(std::int32_t value);
std::uint32_t Certainty(std::int32_t value);
std::uint32_t OnDemandAction(std::int32_t value);
std::uint32_t OnAccessAction(std::int32_t value);
std::uint32_t MailAction(std::int32_t value);
std::uint32_t WebAction(std::int32_t value);
std::uint32_t ScriptAction(std::int32_t value);
// The three scan-type tables differ only in their message.
enum class ScanTypeOf { kOnAccess, kOnDemand, kTrafficMonitor };
std::uint32_t ScanType(std::int32_t value, ScanTypeOf task);
std::uint32_t AccessType(std::int32_t value);
// By task type: 4097, or 4098, 8193 and 8194; another type raises
// "unsupported task type specified".
std::uint32_t HeuristicLevel(std::uint32_t taskType, std::int32_t value);
std::uint32_t OnDemandAreaType(std::int32_t value);
std::uint32_t OnAccessAreaType(std::int32_t value);
std::uint32_t TrustedZoneObjectType(std::int32_t value);
std::uint32_t HsmAction(std::int32_t value);
std::uint32_t HsmClientType(std::int32_t value);
}  // namespace scanparams

// Which task kind a trusted-zone rule must apply to.
enum class TrustedZoneFor { kFileMonitor, kOnDemandScan, kScriptChecker };

// Replaces the record's trusted-zone objects by those of the rules that are
// enabled and apply to `kind`.
void BuildTrustedZone(const Settings::RecordList<Settings::TrustedZoneSettings::ExclusionRule>& rules,
                      TrustedZoneFor kind, CLTASK::CProtectionTask& record);

// Real-time file protection (4097): empties the record's objects first.
void BuildOnAccessParameters(const Settings::OasSettings& settings, CLOASTASK::COASProtectionTask& record);
void BuildOnAccessContext(const Settings::OasTaskEnvironmentSettings& context, CLOASTASK::COASProtectionTask& record);

// On-demand scan (8193): appends to the record's objects.
void BuildOnDemandParameters(const Settings::OdsSettings& settings, CLODSTASK::CODSProtectionTask& record);
void BuildOnDemandContext(const Settings::OdsTaskEnvironmentSettings& context, CLODSTASK::CODSProtectionTask& record);

// Quarantine scan (8194): appends one object whose source is the object
// system `makeSource` gives (all objects, or the listed ones); returns its
// index. The record takes its own reference on the source.
using ObjectSystemFactory =
    std::function<component::framework::RefPtr<AVSTRM::IAVOS>(bool allObjects, const std::vector<std::int64_t>& ids)>;
std::uint32_t BuildQuarantineScanParameters(const Settings::ScanQuarantineSettings& settings,
                                            CLODSTASK::CODSProtectionTask& record,
                                            const ObjectSystemFactory& makeSource);

// Application integrity check (8195): appends the folder of the product's
// files (object type 15) and the folder of their recorded digests (16), in
// that order, with the plug-in's defaults for everything else.
void BuildIntegrityCheckParameters(const Settings::CheckAppIntegritySettings& settings,
                                   CLODSTASK::CODSProtectionTask& record);

// Script checking (4098): empties the record's objects first.
void BuildScriptCheckerParameters(const Settings::SCSettings& settings, CLSCRTASK::CSCRProtectionTask& record);
void BuildScriptCheckerContext(const Settings::RecordList<Settings::TrustedZoneSettings::ExclusionRule>& rules,
                               CLSCRTASK::CSCRProtectionTask& record);

// Traffic monitors (4100, 4101): the web builder empties the objects, the
// mail builder appends.
void BuildWebMonitorParameters(const Settings::WebTrafficMonitorSettings& settings,
                               CLTMTASK::CTMProtectionTask& record);
void BuildMailMonitorParameters(const Settings::MailTrafficMonitorSettings& settings,
                                CLTMTASK::CTMProtectionTask& record);

}  // namespace Tarsk::WP
