// Test support: waiting for a condition that another thread or process makes
// true, without depending on exact timing.
#pragma once

#include <chrono>
#include <thread>

namespace platform::testing {

// Polls `pred` every 2 ms for up to `limit`; returns its last answer. The
// limit is for a loaded two-processor machine running the sanitizer build
// (a minute unless told), not a measure: a test ends as soon as `pred` holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace platform::testing
