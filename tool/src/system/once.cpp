#include "tool/system/once.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

// One lock per flag, made on the first contended use, so that threads racing
// on one flag wait for each other and other flags are not held up.
std::shared_ptr<std::mutex> LockFor(const OnceFlag& flag) {
  static std::mutex* guard = new std::mutex;
  static auto* locks = new std::map<const OnceFlag*, std::shared_ptr<std::mutex>>;
  std::lock_guard<std::mutex> lock(*guard);
  auto& m = (*locks)[&flag];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

}  // namespace

void CallOnceNamed(const std::function<void()>& function, OnceFlag& flag) {
  if (flag.load(std::memory_order_acquire) == 1) return;
  const std::shared_ptr<std::mutex> m = LockFor(flag);
  std::lock_guard<std::mutex> lock(*m);
  if (flag.load(std::memory_order_acquire) == 1) return;
  function();  // an exception leaves the flag 0: the next call tries again
  flag.store(1, std::memory_order_release);
}
