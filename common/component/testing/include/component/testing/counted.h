// Test support: an interface of the component contract whose references are
// counted as the worker's are, without deleting anything at 0.
#pragma once

#include <atomic>
#include <cstdint>

namespace component::testing {

template <typename Interface>
class Counted : public Interface {
 public:
  std::int32_t AddRef() override { return ++refs; }
  std::int32_t Release() override { return --refs; }
  std::atomic<std::int32_t> refs{1};
};

}  // namespace component::testing
