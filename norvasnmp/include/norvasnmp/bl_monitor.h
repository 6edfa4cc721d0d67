// The SNMP agent's link to the main service: a controller that serves its
// callback endpoint ("norva_tarsk_snmp:", its pid and a random part:
// ControllerCallbackServer), registers with the service and
// subscribes to the events that become traps, asks the service for every
// value on each GET, and keeps the queue of received events from which the
// trap entry point takes one at a time.
//
// Registration: made by Init, by the first GET while none is held, or by the
// service's product state 2; dropped by product state 1 or 4. When the
// service's last callback session ends, the monitor queues a product state 4
// itself, which becomes the product-stopped trap.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/snmp/snmp.h"
#include "platform/types.h"
#include "tarsk/blctrl/records.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/events/event.h"
#include "tarsk/events/service_events.h"
#include "tarsk/statistics/task_statistics.h"

namespace Tarsk {

class ControllerCallbackServer;

// The calls the monitor makes into the main service, as the control client
// makes them: the service's status, RpcError when the call itself fails.
class ServiceLink {
 public:
  using Bytes = std::vector<std::uint8_t>;
  virtual ~ServiceLink() = default;
  virtual std::uint16_t Connect(const std::wstring& endpoint) = 0;
  virtual std::uint16_t SubscribeEvents(const std::vector<std::int32_t>& types) = 0;
  virtual std::uint16_t GetAppStatistics(std::int32_t kind, Bytes& statistics) = 0;
  virtual std::uint16_t GetTaskInfoByPersistentId(const platform::Uuid& ptid, TaskInfo& info) = 0;
  virtual std::uint16_t GetRunningTaskStatistics(const platform::Uuid& rtid, Bytes& statistics) = 0;
  virtual std::uint16_t GetPerformanceCounters(const std::vector<std::int32_t>& ids,
                                               std::vector<PerformanceCounterValue>& values) = 0;
};

// Over the control client; bound on first use.
std::unique_ptr<ServiceLink> MakeControlServiceLink();

class CBlMonitor : public Events::EventVisitorBase, public Events::EventVisitor<Events::ProductStateEvent> {
 public:
  // The event types subscribed to, in the order sent.
  static const std::vector<std::int32_t>& SubscriptionList();

  explicit CBlMonitor(std::unique_ptr<ServiceLink> link);
  ~CBlMonitor() override;
  CBlMonitor(const CBlMonitor&) = delete;
  CBlMonitor& operator=(const CBlMonitor&) = delete;

  // Serves the callback endpoint, then registers; failures are logged. An
  // agent that cannot serve its endpoint registers nothing.
  void Init();
  // Serves the callback endpoint: false (logged) when it cannot.
  bool Serve();
  void Shutdown();
  // Registers the endpoint served and subscribes: false when none is served,
  // or the service refuses.
  bool Register();

  // Fills `value` (its type set) for a value id of the value table.
  bool GetValue(platform::snmp::Value& value, std::int32_t id);
  // Takes one queued event and converts it into a trap.
  bool GetEvent(std::int32_t& specificTrap, platform::snmp::VarBindList& bindings);

  void Visit(Events::ProductStateEvent& event) override;
  void OnProductStart();
  void OnProductStop();
  void ProductConnect();
  void ProductDisconnect();
  void DispatchEvent(std::int32_t type, const std::uint8_t* bytes, std::size_t length);

  const platform::snmp::TrapEvent& TrapQueueEvent() const { return trapEvent_; }
  // The callback endpoint served; empty while none is.
  std::wstring Endpoint() const;
  bool IsRegistered() const { return registered_; }

  // Getters: 0, the service's status, 30 after an RPC error, 201 for a task
  // that is not running, -1 (0xFFFF) for any other failure.
  std::uint16_t GetProductStatistics(Statistics::ProductGeneralStatistics& statistics);
  std::uint16_t GetStoreStatistics(std::int32_t kind, std::uint32_t& objects, std::uint32_t& suspicious,
                                   std::uint64_t& bytes);
  std::uint16_t GetOasStatistics(Statistics::OasTaskStatistics& statistics);
  std::uint16_t GetScStatistics(Statistics::SCTaskStatistics& statistics);
  std::uint16_t GetPerformanceCounter(std::int32_t id, std::uint64_t& value);
  std::uint16_t GetTaskState(const platform::Uuid& ptid, std::int32_t& state);

 private:
  template <typename Record>
  std::uint16_t GetTaskStatistics(const platform::Uuid& ptid, const char* name, Record& record);
  void Push(Events::EventPtr event);
  Events::EventPtr Take();

  std::mutex monitorLock_;
  mutable std::mutex endpointLock_;
  std::wstring endpoint_;
  std::unique_ptr<ServiceLink> link_;
  std::mutex linkLock_;  // one call into the service at a time

  std::mutex queueLock_;
  std::deque<Events::EventPtr> queue_;
  platform::snmp::TrapEvent trapEvent_;

  std::atomic<bool> registered_{false};
  std::atomic<bool> serverStarted_{false};
  std::atomic<std::int32_t> productState_{0};
  std::atomic<std::int32_t> connectCount_{0};
  std::unique_ptr<ControllerCallbackServer> server_;
};

}  // namespace Tarsk
