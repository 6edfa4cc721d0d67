// What the tests of the export document share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/text.h"
#include "tool/error.h"

namespace export_test {

inline platform::Uuid Id(const char* text) {
  platform::Uuid id;
  EXPECT_TRUE(platform::text::UuidFromString(std::string_view(text), id)) << text;
  return id;
}

// The code of the product error `f` raises; 0 when it raises none.
inline std::int16_t ProductCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const Tarsk::ProductError& e) {
    return static_cast<std::int16_t>(e.code());
  }
  return 0;
}

}  // namespace export_test
