// Laying a policy over a task settings record. The applier checks the
// policy's type first: a policy of another type is refused with
// ProductError 503 and nothing changes.
#include "tarsk/error.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::Settings {

namespace {

constexpr const char kApplierFile[] = "settings/PolicyApplier";
constexpr std::uint32_t kWrongPolicyLine = 38;
constexpr std::int16_t kWrongPolicyCode = 503;

// The policy records and their field-by-field application come with the
// policy holders; until then no policy can be laid over a task record, and
// that is reported rather than ignored.
[[noreturn]] void NoApplier(const PolicyHolderBase& /*policy*/) {
  throw ProductError(kWrongPolicyCode, "no applier for this policy type", kApplierFile, kWrongPolicyLine);
}

}  // namespace

void ApplyTaskSettingsPolicy(OasSettings&, const PolicyHolderBase& p) { NoApplier(p); }
void ApplyTaskSettingsPolicy(SCSettings&, const PolicyHolderBase& p) { NoApplier(p); }
void ApplyTaskSettingsPolicy(WebTrafficMonitorSettings&, const PolicyHolderBase& p) { NoApplier(p); }
void ApplyTaskSettingsPolicy(MailTrafficMonitorSettings&, const PolicyHolderBase& p) { NoApplier(p); }
void ApplyTaskSettingsPolicy(OdsSettings&, const PolicyHolderBase& p) { NoApplier(p); }
void ApplyTaskSettingsPolicy(UpdateBasesSettings&, const PolicyHolderBase& p) { NoApplier(p); }
void ApplyTaskSettingsPolicy(UpdateComponentsSettings&, const PolicyHolderBase& p) { NoApplier(p); }
void ApplyTaskSettingsPolicy(RetranslateUpdatesSettings&, const PolicyHolderBase& p) { NoApplier(p); }

}  // namespace Tarsk::Settings
