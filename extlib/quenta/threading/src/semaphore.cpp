/*
 * Puts a native semaphore behind the wait interfaces and turns its refusals into errors with a
 * category and a code. Semaphore forwards to Impl, which inherits the waits and adds the release,
 * both on the one native object it owns. A time-out is an ordinary false, not an error.
 */
#include "quenta/threading/semaphore.h"

#include <stdexcept>

#include "platform/threading.h"

namespace Quenta::threading {

namespace {
// The subsystem is 0 and the description empty, so category and code tell the errors apart.
Quenta::ErrorRecordPtr MakeRecord(const char* category, std::uint32_t code, const char* file, std::uint32_t line) {
  return std::make_shared<Quenta::ErrorRecord>(category, 0, code, std::string(), file, line);
}
}  // namespace

SemaphoreError::SemaphoreError(std::uint32_t code, const char* file, std::uint32_t line)
    : Quenta::Error(MakeRecord("Quenta::threading::SemaphoreError", code, file, line)) {}

WaitError::WaitError(std::uint32_t code, const char* file, std::uint32_t line)
    : Quenta::Error(MakeRecord("Quenta::threading::WaitError", code, file, line)) {}

// Owns one native wait object (null when absent) and carries the two waits.
class WaitObjectImpl : public IWaitExtendedSupport {
 public:
  explicit WaitObjectImpl(std::unique_ptr<platform::threading::Semaphore> s) : sem_(std::move(s)) {}
  WaitObjectImpl(const WaitObjectImpl&) = delete;
  WaitObjectImpl& operator=(const WaitObjectImpl&) = delete;

  bool Wait(std::uint32_t ms) {
    if (!sem_) throw WaitError(1, __FILE__, __LINE__);
    return sem_->Wait(ms);
  }
  // Drops the result, so a caller learns of a failure only through an exception.
  void Wait() { Wait(kInfinite); }

 protected:
  std::unique_ptr<platform::threading::Semaphore> sem_;
};

// The semaphore's wait object; carries the release.
class Semaphore::Impl : public WaitObjectImpl {
 public:
  using WaitObjectImpl::WaitObjectImpl;

  std::int32_t Release(std::int32_t count) {
    if (!sem_) throw SemaphoreError(1, __FILE__, __LINE__);
    std::int32_t previous = 0;
    // A refusal arrives as false, for instance for a count of 0, and `previous` is returned only
    // after success.
    if (!sem_->Release(count, &previous)) throw SemaphoreError(6, __FILE__, __LINE__);
    return previous;
  }
};

Semaphore::Semaphore(std::int32_t initial, std::int32_t maximum) {
  std::unique_ptr<platform::threading::Semaphore> s;
  try {
    // Only std::invalid_argument becomes code 3; others, such as std::bad_alloc, pass through
    // unchanged.
    s = std::make_unique<platform::threading::Semaphore>(initial, maximum);
  } catch (const std::invalid_argument&) {
    throw SemaphoreError(3, __FILE__, __LINE__);
  }
  impl_ = std::make_unique<Impl>(std::move(s));
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Semaphore::~Semaphore() = default;

bool Semaphore::Wait(std::uint32_t milliseconds) { return impl_->Wait(milliseconds); }
void Semaphore::Wait() { impl_->Wait(); }
std::int32_t Semaphore::Release(std::int32_t count) { return impl_->Release(count); }
// The reference is valid only as long as this Semaphore lives.
IWaitExtendedSupport& Semaphore::GetWaitExtendedSupport() { return *impl_; }

}  // namespace Quenta::threading
