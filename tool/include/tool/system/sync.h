// A scoped guard over a critical section that refuses a double lock or unlock.
#pragma once

#include "tool/system/winapi.h"

// Inside Tarsk: a global "sync" namespace would clash with sync(2) of <unistd.h>.
namespace Tarsk::sync {

class scoped_lock {
 public:
  explicit scoped_lock(winapi::CriticalSection& section, bool lock_now = true);
  ~scoped_lock();
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;

  // Throws std::runtime_error "mutex has been already locked" when held; the
  // section is not entered twice.
  void lock();
  // Throws std::runtime_error "mutex has been already unlocked" when not held.
  void unlock();
  bool held() const { return held_; }

 private:
  winapi::CriticalSection* section_;
  bool held_ = false;  // for the owner's thread only
};

}  // namespace Tarsk::sync
