// Helpers for the tests of the settings holders: a policy of any type, and
// the check of the product error a call throws.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "quenta/serialization/container.h"
#include "tarsk/settings/policyholder_base.h"
#include "tool/error.h"

namespace Tarsk::Settings::Testing {

// A policy holder of any type, enough to test the type check.
class FakePolicy final : public PolicyHolderBase {
 public:
  explicit FakePolicy(std::int32_t type) : type_(type) {}
  std::shared_ptr<PolicyHolderBase> Clone() const override { return std::make_shared<FakePolicy>(type_); }
  std::int32_t GetPolicyType() const override { return type_; }
  void Save(Quenta::Serialization::IContainer&) const override {}
  void Load(const Quenta::Serialization::IContainer&) override {}

 private:
  std::int32_t type_;
};

// `call` throws the settings' ProductError `code`, recorded at `file` and
// `line` (0: any line).
inline void ExpectProductError(const std::function<void()>& call, std::uint32_t code, const char* file,
                               std::uint32_t line) {
  try {
    call();
    ADD_FAILURE() << "expected ProductError " << code;
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.subsystem(), 4);
    EXPECT_STREQ(e.record()->file(), file);
    if (line != 0) {
      EXPECT_EQ(e.record()->line(), line);
    }
  }
}

}  // namespace Tarsk::Settings::Testing
