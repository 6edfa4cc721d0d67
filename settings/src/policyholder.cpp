/*
 * Makes policy holders from a type number and instantiates the holder template for sixteen policy
 * records. Each holder owns its record through a unique pointer, and cloning copies the record, so
 * a clone can change without affecting its source. A new holder starts with a value-initialised
 * record, and Load then reads into that same record.
 */
#include "tarsk/settings/policyholder.h"

#include "policyholder_impl.h"
#include "tool/error.h"
#include "tarsk/settings/app_policy_ser.h"
#include "tarsk/settings/task_policy_ser.h"

namespace Tarsk::Settings {

namespace {

constexpr const char kHolderFile[] = "settings/policyholder";
// A constant, not __LINE__, so the reported position stays the same when the switch grows.
constexpr std::uint32_t kUnknownTypeLine = 49;
constexpr std::int16_t kUnknownTypeCode = 501;

}  // namespace

// The member definitions sit in policyholder_impl.h, not in the public header, so units that
// include just the public header rely on these instantiations at link time.
template class PolicyHolder<BLPolicy>;
template class PolicyHolder<QuarantinePolicy>;
template class PolicyHolder<BackupPolicy>;
template class PolicyHolder<ReportingPolicy>;
template class PolicyHolder<HostBlockingPolicy>;
template class PolicyHolder<TrustedZonePolicy>;
template class PolicyHolder<PredefinedTasksPolicy>;
template class PolicyHolder<NotificationPolicy>;
template class PolicyHolder<HSMPolicy>;
template class PolicyHolder<OasPolicy>;
template class PolicyHolder<OdsPolicy>;
template class PolicyHolder<SCPolicy>;
template class PolicyHolder<UpdatePolicy>;
template class PolicyHolder<RetranslateUpdatesPolicy>;
template class PolicyHolder<WebTrafficMonitorPolicy>;
template class PolicyHolder<MailTrafficMonitorPolicy>;

// The number alone decides the concrete type behind the returned base pointer, so it has to be
// known before any content is loaded. An unknown number throws code 501; null is never returned.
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
    case kOasPolicyType:
      return std::make_shared<PolicyHolder<OasPolicy>>();
    case kOdsPolicyType:
      return std::make_shared<PolicyHolder<OdsPolicy>>();
    case kSCPolicyType:
      return std::make_shared<PolicyHolder<SCPolicy>>();
    case kUpdatePolicyType:
      return std::make_shared<PolicyHolder<UpdatePolicy>>();
    case kRetranslateUpdatesPolicyType:
      return std::make_shared<PolicyHolder<RetranslateUpdatesPolicy>>();
    case kWebTrafficMonitorPolicyType:
      return std::make_shared<PolicyHolder<WebTrafficMonitorPolicy>>();
    case kMailTrafficMonitorPolicyType:
      return std::make_shared<PolicyHolder<MailTrafficMonitorPolicy>>();
    default:
      break;
  }
  throw ProductError(kUnknownTypeCode, kHolderFile, kUnknownTypeLine);
}

}  // namespace Tarsk::Settings
