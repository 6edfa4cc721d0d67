// Reader/writer lock with writer preference, built from a critical section and
// two semaphores.
//
// Writers go first: a waiting writer stops new readers, and the last release
// admits one waiting writer before any reader. All readers waiting at that
// moment are admitted together. The releasing thread hands ownership over
// (it sets the counters for the woken threads), so a woken thread does not
// look at the counters again. No owner is recorded: the lock is neither
// re-entrant nor upgradable, and every acquisition needs exactly one release.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "quenta/threading/semaphore.h"

namespace Quenta::threading {

namespace detail {

// The one implementation behind RWLock and Tarsk::rw_mutex.
class ReaderWriterGate {
 public:
  struct Counters {
    std::int32_t waitingReaders;
    std::int32_t waitingWriters;
    std::int32_t active;  // readers inside when > 0, -1 while a writer is inside
  };

  ReaderWriterGate();
  void AcquireShared();
  void AcquireExclusive();
  void Release();
  // A snapshot, for diagnostics and tests.
  Counters counters() const;

 private:
  mutable std::mutex lock_;
  std::int32_t waitingReaders_ = 0;
  std::int32_t waitingWriters_ = 0;
  std::int32_t active_ = 0;
  Semaphore readersGate_;
  Semaphore writersGate_;
};

}  // namespace detail

class RWLock {
 public:
  RWLock();
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void AcquireShared();
  void AcquireExclusive();
  // Releases either side.
  void Release();
  detail::ReaderWriterGate::Counters counters() const;

 private:
  std::unique_ptr<detail::ReaderWriterGate> state_;
};

}  // namespace Quenta::threading
