#pragma once

#include <chrono>
#include <thread>

namespace quenta_threading_test {

// Polls `pred` for up to `limit`; tests never depend on exact timing.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace quenta_threading_test
