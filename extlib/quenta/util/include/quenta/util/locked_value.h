// A shared pointer kept beside its lock: managers hand out their current
// settings and service objects this way. get() copies the pointer under the
// lock; set() replaces it and lets the old object go after the lock is left.
#pragma once

#include <memory>
#include <mutex>

namespace Quenta {

template <class T>
class locked_value {
 public:
  locked_value() = default;
  explicit locked_value(std::shared_ptr<T> value) : value_(std::move(value)) {}
  locked_value(const locked_value&) = delete;
  locked_value& operator=(const locked_value&) = delete;

  std::shared_ptr<T> get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    {
      std::lock_guard guard(lock_);
      value_.swap(value);
    }
    // `value` now holds the old object, released here without the lock.
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

}  // namespace Quenta
