#include "tarsk/settings/policyholder.h"

#include "policyholder_impl.h"
#include "tarsk/error.h"
#include "tarsk/settings/app_policy_ser.h"

namespace Tarsk::Settings {

namespace {

constexpr const char kHolderFile[] = "settings/policyholder";
constexpr std::uint32_t kUnknownTypeLine = 49;
constexpr std::int16_t kUnknownTypeCode = 501;

}  // namespace

template class PolicyHolder<BLPolicy>;
template class PolicyHolder<QuarantinePolicy>;
template class PolicyHolder<BackupPolicy>;
template class PolicyHolder<ReportingPolicy>;
template class PolicyHolder<HostBlockingPolicy>;
template class PolicyHolder<TrustedZonePolicy>;
template class PolicyHolder<PredefinedTasksPolicy>;
template class PolicyHolder<NotificationPolicy>;
template class PolicyHolder<HSMPolicy>;

PolicyHolderPtr CreatePolicyHolder(std::uint32_t type) {
  switch (type) {
    case kBLPolicyType:
      return std::make_shared<PolicyHolder<BLPolicy>>();
    case kQuarantinePolicyType:
      return std::make_shared<PolicyHolder<QuarantinePolicy>>();
    case kBackupPolicyType:
      return std::make_shared<PolicyHolder<BackupPolicy>>();
    case kReportingPolicyType:
      return std::make_shared<PolicyHolder<ReportingPolicy>>();
    case kHostBlockingPolicyType:
      return std::make_shared<PolicyHolder<HostBlockingPolicy>>();
    case kTrustedZonePolicyType:
      return std::make_shared<PolicyHolder<TrustedZonePolicy>>();
    case kPredefinedTasksPolicyType:
      return std::make_shared<PolicyHolder<PredefinedTasksPolicy>>();
    case kNotificationPolicyType:
      return std::make_shared<PolicyHolder<NotificationPolicy>>();
    case kHSMPolicyType:
      return std::make_shared<PolicyHolder<HSMPolicy>>();
    default:
      break;
  }
  throw ProductError(kUnknownTypeCode, kHolderFile, kUnknownTypeLine);
}

}  // namespace Tarsk::Settings
