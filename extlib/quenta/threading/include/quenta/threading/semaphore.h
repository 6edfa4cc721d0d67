// Wait-object interfaces and the counting semaphore, with the two error
// classes they raise.
#pragma once

#include <cstdint>
#include <memory>

#include "quenta/error.h"

namespace platform::threading {
class Semaphore;
}

namespace Quenta::threading {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

class IWaitObject {
 public:
  virtual ~IWaitObject() = default;
  // True when the object was taken within `milliseconds`, false on time-out.
  virtual bool Wait(std::uint32_t milliseconds) = 0;
  virtual void Wait() = 0;
};

class ISemaphore : public IWaitObject {
 public:
  // Adds `count`; returns the count the semaphore had before.
  virtual std::int32_t Release(std::int32_t count) = 0;
};

class IWaitExtendedSupport {
 public:
  virtual ~IWaitExtendedSupport() = default;
};

class IWaitExtendedSupportProvider {
 public:
  virtual ~IWaitExtendedSupportProvider() = default;
  virtual IWaitExtendedSupport& GetWaitExtendedSupport() = 0;
};

// "Quenta::threading::SemaphoreError": 1 no handle, 3 creation failed,
// 5 creation refused (access denied), 6 release failed.
class SemaphoreError : public Quenta::Error {
 public:
  SemaphoreError(std::uint32_t code, const char* file, std::uint32_t line);
};

// "Quenta::threading::WaitError": 0 the wait failed, 1 no handle, 3 abandoned.
class WaitError : public Quenta::Error {
 public:
  WaitError(std::uint32_t code, const char* file, std::uint32_t line);
};

class Semaphore : public ISemaphore, public IWaitExtendedSupportProvider {
 public:
  class Impl;

  // Raises SemaphoreError 3 when the counts are refused (maximum <= 0,
  // initial < 0 or initial > maximum).
  Semaphore(std::int32_t initial, std::int32_t maximum);
  ~Semaphore() override;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  bool Wait(std::uint32_t milliseconds) override;
  void Wait() override;
  // Raises SemaphoreError 6 when count <= 0 or the count would pass the maximum.
  std::int32_t Release(std::int32_t count) override;
  IWaitExtendedSupport& GetWaitExtendedSupport() override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quenta::threading
