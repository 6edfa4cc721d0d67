/*
 * Holds a critical section for a scope, with held_ recording ownership: the destructor leaves only
 * what is still held, and locking or unlocking twice throws.
 */
#include "tool/system/sync.h"

#include <stdexcept>

namespace Tarsk::sync {

scoped_lock::scoped_lock(winapi::CriticalSection& section, bool lock_now) : section_(&section) {
  if (lock_now) lock();
}

scoped_lock::~scoped_lock() {
  if (held_) {
    section_->Leave();
    held_ = false;
  }
}

void scoped_lock::lock() {
  if (held_) throw std::runtime_error("mutex has been already locked");
  section_->Enter();
  held_ = true;
}

void scoped_lock::unlock() {
  if (!held_) throw std::runtime_error("mutex has been already unlocked");
  section_->Leave();
  held_ = false;
}

}  // namespace Tarsk::sync
