// The service's reader/writer mutex and its scoped guard. Same algorithm as
// Quenta::threading::RWLock: writers first, waiting readers admitted together.
#pragma once

#include <cstdint>

#include "quenta/threading/rw_lock.h"

namespace Tarsk {

class rw_mutex {
 public:
  rw_mutex() = default;
  rw_mutex(const rw_mutex&) = delete;
  rw_mutex& operator=(const rw_mutex&) = delete;

  void lock_shared() { gate_.AcquireShared(); }
  void lock() { gate_.AcquireExclusive(); }
  // Releases either side.
  void unlock() { gate_.Release(); }
  Quenta::threading::detail::ReaderWriterGate::Counters counters() const { return gate_.counters(); }

  // Belongs to one thread and one scope; built not held.
  class scoped_lock {
   public:
    explicit scoped_lock(rw_mutex& m) : mutex_(&m) {}
    ~scoped_lock();
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

    // Raise std::runtime_error "rw_mutex has been already locked" when held.
    void lock_shared();
    void lock();
    // Raises std::runtime_error "rw_mutex has been already unlocked" when not held.
    void unlock();
    // 0 not held, 1 shared, 2 exclusive.
    int mode() const { return mode_; }

   private:
    rw_mutex* mutex_;
    int mode_ = 0;
  };

 private:
  Quenta::threading::detail::ReaderWriterGate gate_;
};

}  // namespace Tarsk
