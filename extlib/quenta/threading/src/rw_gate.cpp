/*
 * Shares a gate between readers and writers by direct hand-over. The release that empties the gate
 * picks the next owner under lock_, books it in active_ and only then releases a semaphore, so a
 * woken thread already owns the gate and rechecks nothing. active_ is -1 with a writer inside, 0
 * when free, otherwise the number of readers. RWLock forwards to the gate; scoped_lock tracks in
 * mode_ what it holds.
 */
#include <stdexcept>

#include "quenta/threading/rw_lock.h"
#include "quenta/threading/rw_mutex.h"

namespace Quenta::threading {
namespace detail {

ReaderWriterGate::ReaderWriterGate() : readersGate_(0, 0x7fffffff), writersGate_(0, 0x7fffffff) {}

void ReaderWriterGate::AcquireShared() {
  {
    std::lock_guard guard(lock_);
    // A waiting writer also holds back new readers, or a steady stream of them could keep active_
    // above 0 forever.
    if (waitingWriters_ == 0 && active_ >= 0) {
      ++active_;
      return;
    }
    ++waitingReaders_;
  }
  // Waits outside lock_, which Release needs; a release that comes first stays in the semaphore's
  // count.
  readersGate_.Wait();
}

void ReaderWriterGate::AcquireExclusive() {
  {
    std::lock_guard guard(lock_);
    if (active_ == 0) {
      active_ = -1;
      return;
    }
    ++waitingWriters_;
  }
  writersGate_.Wait();
}

void ReaderWriterGate::Release() {
  Semaphore* gate = nullptr;
  std::int32_t count = 0;
  {
    std::lock_guard guard(lock_);
    if (active_ > 0) {
      --active_;
    } else {
      ++active_;
    }
    if (active_ == 0) {
      if (waitingWriters_ > 0) {
        active_ = -1;
        --waitingWriters_;
        gate = &writersGate_;
        count = 1;
      } else if (waitingReaders_ > 0) {
        // Admits the waiting readers as one group: with three waiting, active_ goes from 0 to 3
        // and the semaphore is released by 3.
        active_ = waitingReaders_;
        count = waitingReaders_;
        waitingReaders_ = 0;
        gate = &readersGate_;
      }
    }
  }
  if (gate) gate->Release(count);
}

ReaderWriterGate::Counters ReaderWriterGate::counters() const {
  std::lock_guard guard(lock_);
  return {waitingReaders_, waitingWriters_, active_};
}

}  // namespace detail

RWLock::RWLock() : state_(std::make_unique<detail::ReaderWriterGate>()) {}
RWLock::~RWLock() = default;
void RWLock::AcquireShared() { state_->AcquireShared(); }
void RWLock::AcquireExclusive() { state_->AcquireExclusive(); }
void RWLock::Release() { state_->Release(); }
detail::ReaderWriterGate::Counters RWLock::counters() const { return state_->counters(); }

}  // namespace Quenta::threading

namespace Tarsk {

rw_mutex::scoped_lock::~scoped_lock() {
  if (mode_ != 0) unlock();
}

void rw_mutex::scoped_lock::lock_shared() {
  if (mode_ != 0) throw std::runtime_error("rw_mutex has been already locked");
  // mode_ changes only after the mutex was taken, so if this throws, the destructor does not
  // unlock.
  mutex_->lock_shared();
  mode_ = 1;
}

void rw_mutex::scoped_lock::lock() {
  if (mode_ != 0) throw std::runtime_error("rw_mutex has been already locked");
  mutex_->lock();
  mode_ = 2;
}

void rw_mutex::scoped_lock::unlock() {
  if (mode_ == 0) throw std::runtime_error("rw_mutex has been already unlocked");
  mutex_->unlock();
  mode_ = 0;
}

}  // namespace Tarsk
