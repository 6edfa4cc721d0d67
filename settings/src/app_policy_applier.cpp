// Laying a policy over an application-settings section. The holder checks
// the policy's type first: a policy of another type is refused with
// ProductError 503 and nothing changes.
#include "tarsk/error.h"
#include "tarsk/settings/appsettingsholder.h"

namespace Tarsk::Settings {

namespace {

constexpr const char kApplierFile[] = "settings/PolicyApplier";
constexpr std::uint32_t kWrongPolicyLine = 53;
constexpr std::uint32_t kNoApplierLine = 74;
constexpr std::int16_t kWrongPolicyCode = 503;

template <class T>
void ApplyChecked(T& /*settings*/, const PolicyHolderBase& policy) {
  if (policy.GetPolicyType() != AppSettingsTraits<T>::kPolicyType) {
    throw ProductError(kWrongPolicyCode, kApplierFile, kWrongPolicyLine);
  }
  // The policy records and the field-by-field application come with the
  // policy holders; until then a policy cannot be laid over this section,
  // and that is reported rather than ignored.
  throw ProductError(kWrongPolicyCode, "no applier for this policy type", kApplierFile, kNoApplierLine);
}

}  // namespace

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
