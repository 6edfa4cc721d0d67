// The record-independent face of a policy pushed by the remote administration
// server: one policy section behind a virtual interface.
#pragma once

#include <cstdint>
#include <memory>

namespace Quenta::Serialization {
class IContainer;
}

namespace Tarsk::Settings {

class PolicyHolderBase {
 public:
  virtual ~PolicyHolderBase() = default;
  virtual std::shared_ptr<PolicyHolderBase> Clone() const = 0;
  virtual std::int32_t GetPolicyType() const = 0;
  // The policy in its parameter form.
  virtual void Save(Quenta::Serialization::IContainer& container) const = 0;
  virtual void Load(const Quenta::Serialization::IContainer& container) = 0;
};

using PolicyHolderPtr = std::shared_ptr<PolicyHolderBase>;

}  // namespace Tarsk::Settings
