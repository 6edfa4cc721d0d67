// Holders of policy records: one record each behind PolicyHolderBase, created
// by policy type number. Callers identify a holder's record by GetPolicyType
// and reach it by a dynamic cast to the concrete PolicyHolder<T>.
#pragma once

#include <cstdint>
#include <memory>

#include "tarsk/settings/app_policies.h"
#include "tarsk/settings/policyholder_base.h"

namespace Tarsk::Settings {

struct OasPolicy;
struct OdsPolicy;
struct SCPolicy;
struct UpdatePolicy;
struct RetranslateUpdatesPolicy;
struct WebTrafficMonitorPolicy;
struct MailTrafficMonitorPolicy;

// The policy type number of each policy record.
template <class T>
struct PolicyTraits;

#define NORVA_POLICY_TRAITS(Record, Type)                \
  template <>                                            \
  struct PolicyTraits<Record> {                          \
    static constexpr std::int32_t kPolicyType = (Type);  \
  };
NORVA_POLICY_TRAITS(BLPolicy, kBLPolicyType)
NORVA_POLICY_TRAITS(QuarantinePolicy, kQuarantinePolicyType)
NORVA_POLICY_TRAITS(BackupPolicy, kBackupPolicyType)
NORVA_POLICY_TRAITS(ReportingPolicy, kReportingPolicyType)
NORVA_POLICY_TRAITS(HostBlockingPolicy, kHostBlockingPolicyType)
NORVA_POLICY_TRAITS(TrustedZonePolicy, kTrustedZonePolicyType)
NORVA_POLICY_TRAITS(OasPolicy, kOasPolicyType)
NORVA_POLICY_TRAITS(OdsPolicy, kOdsPolicyType)
NORVA_POLICY_TRAITS(SCPolicy, kSCPolicyType)
NORVA_POLICY_TRAITS(UpdatePolicy, kUpdatePolicyType)
NORVA_POLICY_TRAITS(RetranslateUpdatesPolicy, kRetranslateUpdatesPolicyType)
NORVA_POLICY_TRAITS(PredefinedTasksPolicy, kPredefinedTasksPolicyType)
NORVA_POLICY_TRAITS(NotificationPolicy, kNotificationPolicyType)
NORVA_POLICY_TRAITS(WebTrafficMonitorPolicy, kWebTrafficMonitorPolicyType)
NORVA_POLICY_TRAITS(MailTrafficMonitorPolicy, kMailTrafficMonitorPolicyType)
NORVA_POLICY_TRAITS(HSMPolicy, kHSMPolicyType)
#undef NORVA_POLICY_TRAITS

// The holder of one policy record T, held by value. Instantiated in the
// library for every policy record.
template <class T>
class PolicyHolder final : public PolicyHolderBase {
 public:
  PolicyHolder();
  explicit PolicyHolder(const T& policy);
  ~PolicyHolder() override;
  PolicyHolder(const PolicyHolder&) = delete;
  PolicyHolder& operator=(const PolicyHolder&) = delete;

  T& GetPolicy() { return *policy_; }
  const T& GetPolicy() const { return *policy_; }

  std::shared_ptr<PolicyHolderBase> Clone() const override;
  std::int32_t GetPolicyType() const override { return PolicyTraits<T>::kPolicyType; }
  // The record in the parameter form, written into the container given.
  void Save(Quenta::Serialization::IContainer& container) const override;
  // Reads the parameter form; fields read before an error keep their new
  // values, the container and version errors pass out.
  void Load(const Quenta::Serialization::IContainer& container) override;

 private:
  // Held through a pointer so that this header needs only the declarations
  // of the task policy records.
  std::unique_ptr<T> policy_;
};

// A holder with the defaults of the policy record of `type`: 1 to 9, 11 to
// 16 and 18. Any other type raises ProductError 501.
PolicyHolderPtr CreatePolicyHolder(std::uint32_t type);

}  // namespace Tarsk::Settings
