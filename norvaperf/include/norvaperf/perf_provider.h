// The performance-counter provider: one performance object with the eight
// counters of the real-time file protection, asked of the main service on
// every collection (GetPerformanceCounters) and written in the layout of the
// performance-data interface (platform/perflib/perflib.h).
//
// Object data block of a single-instance object (little-endian):
//   PERF_OBJECT_TYPE (64)  TotalByteLength = 72 + 48 n, DefinitionLength =
//                          64 + 40 n, NumInstances = -1
//   n x PERF_COUNTER_DEFINITION (40 each), in slot order
//   counter block: ByteLength = 4 + 8 n (32-bit), then n 64-bit values
//   4 zero bytes
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/perflib/perflib.h"
#include "tarsk/blctrl/records.h"

namespace Tarsk {

// The calls the provider makes into the main service: the service's status,
// RpcError when the call itself fails.
class CounterLink {
 public:
  virtual ~CounterLink() = default;
  // Puts the binding's authentication in place; RpcError when that fails.
  virtual void Authenticate() = 0;
  virtual std::uint16_t GetPerformanceCounters(const std::vector<std::int32_t>& ids,
                                               std::vector<PerformanceCounterValue>& values) = 0;
};

// Over the control client on "norva_tarsk_bl".
std::unique_ptr<CounterLink> MakeControlCounterLink();

class CPerfObject {
 public:
  CPerfObject(std::uint32_t nameOffset, std::uint32_t helpOffset, std::uint32_t detailLevel);
  virtual ~CPerfObject() = default;
  CPerfObject(const CPerfObject&) = delete;
  CPerfObject& operator=(const CPerfObject&) = delete;

  // Refreshes the values; false when they were not available.
  virtual bool UpdateCounters() = 0;

  void AddCounter(std::int32_t counterId, std::uint32_t nameOffset, std::uint32_t helpOffset,
                  std::int32_t defaultScale, std::uint32_t detailLevel, std::uint32_t counterType);
  std::uint32_t Size() const;
  // Writes the object's data block (Size() bytes) at `out`.
  void Write(std::uint8_t* out) const;

  platform::perflib::PERF_OBJECT_TYPE& Header() { return header_; }
  const platform::perflib::PERF_OBJECT_TYPE& Header() const { return header_; }
  std::vector<platform::perflib::PERF_COUNTER_DEFINITION>& Definitions() { return definitions_; }
  const std::vector<std::uint64_t>& Values() const { return values_; }

 protected:
  // Stores a value for a counter id; ids that are not the object's are ignored.
  void SetValue(std::int32_t counterId, std::uint64_t value);

 private:
  platform::perflib::PERF_OBJECT_TYPE header_{};
  std::vector<platform::perflib::PERF_COUNTER_DEFINITION> definitions_;
  std::map<std::int32_t, std::size_t> slots_;
  std::vector<std::uint64_t> values_;
};

// A line for the administrator (platform::perflib::NotifyAdministrator).
using AdministratorNotice = std::function<void(const std::string&)>;

// While the service refuses the counters to the agent's account (it lacks
// the right to read status and statistics), whether the administrator is
// told again: at the first refusal, then at most once every `every`; served
// values start afresh.
class RefusalNotices {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kEvery = std::chrono::minutes(10);
  explicit RefusalNotices(Clock::duration every = kEvery) : every_(every) {}
  bool Due(Clock::time_point now = Clock::now());
  void Served() { last_.reset(); }

 private:
  Clock::duration every_;
  std::optional<Clock::time_point> last_;
};

// What the administrator is told when the service refuses the counters to
// account `uid`: the right they need, the group norva-counters whose members
// hold it, and what is missing (the group, the account's membership, or the
// group's entry in the service's access list).
std::string RefusalNoticeText(std::uint32_t uid);

// The product's object: counters 0 to 7 are the slots and the ids asked of
// the service.
class PerfObjectProduct : public CPerfObject {
 public:
  static constexpr std::uint32_t kCounters = 8;
  PerfObjectProduct(CounterLink& link, AdministratorNotice notice);
  bool UpdateCounters() override;

 private:
  CounterLink& link_;
  AdministratorNotice notice_;
  RefusalNotices refusals_;
};

class TarskPerfProvider {
 public:
  // `notice`: where the administrator is told of refusals.
  explicit TarskPerfProvider(std::unique_ptr<CounterLink> link,
                             AdministratorNotice notice = platform::perflib::NotifyAdministrator);

  // `modulePath`: the provider library's own file; its configuration file
  // "norvaperfmon.ini" lies beside it. 0, or the Windows error code.
  std::uint32_t Initialize(const std::string& modulePath);
  // Title indexes from the registry key (below HKEY_LOCAL_MACHINE).
  std::uint32_t AdjustTitleIndexes(const std::wstring& key);
  std::uint32_t DoCollect(const wchar_t* valueName, void** data, std::uint32_t* bytes, std::uint32_t* objects);

  const std::vector<std::shared_ptr<CPerfObject>>& Objects() const { return objects_; }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<CPerfObject>> objects_;
  std::uint32_t firstCounter_ = 0, firstHelp_ = 0, lastCounter_ = 0, lastHelp_ = 0;
  std::unique_ptr<CounterLink> link_;
  AdministratorNotice notice_;
};

// The three entry points of the library, and tests' control over the control
// link they make.
std::uint32_t OpenPerformanceData(const wchar_t* deviceNames);
std::uint32_t CollectPerformanceData(const wchar_t* valueName, void** data, std::uint32_t* bytes,
                                     std::uint32_t* objects);
std::uint32_t ClosePerformanceData();
platform::perflib::Provider ProviderEntryPoints();

}  // namespace Tarsk
