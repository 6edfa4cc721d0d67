/*
 * Answers the SNMP agent's value requests by calling the main service, and turns the events the
 * service sends back into queued traps. Serving the callback endpoint must come before
 * registration, because registration passes that endpoint to the service. Received events go
 * through DispatchEvent into the queue; GetEvent takes one per call, lets the monitor react to it
 * and then has the converter write the trap. A product state therefore takes effect when its event
 * is taken, not when it arrives. GetValue registers if needed, picks a getter by id and turns a
 * failing status into false.
 */
#include "norvasnmp/bl_monitor.h"

#include <cmath>
#include <ctime>
#include <exception>
#include <utility>

#include "ipc/wp_interfaces.h"
#include "norvasnmp/event_converter.h"
#include "quenta/error.h"
#include "quenta/serialization/stldtree.h"
#include "storages/shared_records.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blctrl/callback_server.h"
#include "tarsk/events/events.h"
#include "tarsk/statistics/task_statistics.h"
#include "tool/error.h"
#include "tool/system/component_logger.h"
#include "tool/system/local_time.h"

NORVA_DEFINE_COMPONENT_LOGGER(snmp)

namespace Tarsk {

namespace snmp = platform::snmp;
namespace levels = logging::levels;
namespace qs = Quenta::Serialization;

namespace {

// These codes share the 16-bit result with the service's own statuses, which the getters pass on
// unchanged. GetValue gives kTaskNotStarted a meaning of its own: counters of 0 instead of a
// failure.
constexpr std::uint16_t kRpcFailure = 30;
constexpr std::uint16_t kTaskNotStarted = 201;
constexpr std::uint16_t kOtherFailure = 0xFFFF;  // -1
constexpr std::int32_t kRunning = 3;

// Persistent task ids. They serve to look up a task's state and the runtime id of its current run;
// the statistics call takes the runtime id, not these.
const platform::Uuid kRtpTask{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const platform::Uuid kScriptCheckTask{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

#define MONITOR_LOG(level, ...) NORVA_LOG_TEXT(GetLogger_snmp(), level, __VA_ARGS__)

class ControlServiceLink final : public ServiceLink {
 public:
  std::uint16_t Connect(const std::wstring& endpoint) override { return Proxy().Connect(endpoint); }
  std::uint16_t SubscribeEvents(const std::vector<std::int32_t>& types) override {
    // The count travels as 16 bits, so a list must stay below 65536 entries; the monitor's own
    // list has 15.
    return Proxy().SubscribeEvents(types.data(), static_cast<std::uint16_t>(types.size()));
  }
  std::uint16_t GetAppStatistics(std::int32_t kind, Bytes& statistics) override {
    return Proxy().GetAppStatistics(kind, statistics);
  }
  std::uint16_t GetTaskInfoByPersistentId(const platform::Uuid& ptid, TaskInfo& info) override {
    return Proxy().GetTaskInfoByPersistentId(ptid, info);
  }
  std::uint16_t GetRunningTaskStatistics(const platform::Uuid& rtid, Bytes& statistics) override {
    return Proxy().GetRunningTaskStatistics(rtid, statistics);
  }
  std::uint16_t GetPerformanceCounters(const std::vector<std::int32_t>& ids,
                                       std::vector<PerformanceCounterValue>& values) override {
    return Proxy().GetPerformanceCounters(ids, values);
  }

 private:
  // Bound, with packet privacy, on first use; RpcError when that fails.
  BLProxyForController& Proxy() {
    // The new proxy is kept in a local until CheckedCall returns. If that throws, proxy_ stays
    // null and the next call tries to bind again.
    if (!proxy_) {
      auto proxy = std::make_unique<BLProxyForController>();
      proxy->CheckedCall();
      proxy_ = std::move(proxy);
    }
    return *proxy_;
  }

  std::unique_ptr<BLProxyForController> proxy_;
};

// Bytes to megabytes, halves rounded upwards.
// Whole megabytes, halves rounded up, of a 64-bit byte count (a store may
// pass 4 GiB); beyond the 32 bits of the value it stays at the largest.
std::uint32_t Megabytes(std::uint64_t bytes) {
  // The remainder is compared with half a megabyte instead of adding the half before dividing,
  // which could overflow near the 64-bit limit. For example, 1572864 bytes leave a remainder of
  // 524288 and give 2, while one byte less gives 1.
  const std::uint64_t mb = bytes / 1048576u + (bytes % 1048576u >= 524288u ? 1u : 0u);
  return mb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(mb);
}

}  // namespace

std::unique_ptr<ServiceLink> MakeControlServiceLink() { return std::make_unique<ControlServiceLink>(); }

const std::vector<std::int32_t>& CBlMonitor::SubscriptionList() {
  // The service is asked for these types and no others, so a new trap needs its event type here as
  // well as a Visit in the converter.
  static const std::vector<std::int32_t> list{8194, 4143, 4144, 4135, 4136, 4127, 4128, 4111,
                                              4110, 4097, 8210, 4866, 8236, 8204, 8206};
  return list;
}

// The link must not be null: the getters and the registration use it without a check.
CBlMonitor::CBlMonitor(std::unique_ptr<ServiceLink> link) : link_(std::move(link)) {}

CBlMonitor::~CBlMonitor() {
  // Stops the callbacks while the queue and the locks they use still exist.
  if (serverStarted_) Shutdown();
}

void CBlMonitor::Init() {
  if (!Serve()) return;
  // A refusal here is not final: registered_ stays false, so the next GetValue tries to register
  // again.
  if (Register()) {
    MONITOR_LOG(levels::notice, "CBlMonitor::Init(): Subscribe was finished successfully");
  } else {
    MONITOR_LOG(levels::error, "CBlMonitor::Init(): Subscribe failed");
  }
}

bool CBlMonitor::Serve() {
  serverStarted_ = true;
  // Both callbacks capture this, so the server must be gone before the monitor is. The first
  // passes on event bytes; the second keeps the count of open sessions, from which the loss of the
  // service is recognised.
  auto server = std::make_unique<ControllerCallbackServer>(
      Rpc::kSnmpCallbackPrefix,
      [this](std::int32_t type, const std::vector<std::uint8_t>& bytes) {
        DispatchEvent(type, bytes.data(), bytes.size());
      },
      [this](bool opened) {
        if (opened) {
          ProductConnect();
        } else {
          ProductDisconnect();
        }
      });
  // The server stays in a local until it has started. On failure it is destroyed on return and
  // endpoint_ is left unset, which makes Register refuse.
  const platform::Status status = server->Start();
  if (status != 0) {
    MONITOR_LOG(levels::error, "CBlMonitor::Init(): Failed to start RPC Server, status="
                                   << status << ": the agent does not register with the service and sends no traps");
    return false;
  }
  {
    std::lock_guard lock(endpointLock_);
    endpoint_ = server->Endpoint();
  }
  server_ = std::move(server);
  MONITOR_LOG(levels::notice, "CBlMonitor::Init(): StartRpcServer - OK");
  return true;
}

std::wstring CBlMonitor::Endpoint() const {
  // Hands out a copy, so callers do not hold the lock while they call the service with it.
  std::lock_guard lock(endpointLock_);
  return endpoint_;
}

void CBlMonitor::Shutdown() {
  // Returns once no callback runs any more.
  {
    // The endpoint is cleared before the server stops, so a registration begun from here on finds
    // none and is refused. The lock is released before the reset, which waits for running
    // callbacks.
    std::lock_guard lock(endpointLock_);
    endpoint_.clear();
  }
  server_.reset();
  serverStarted_ = false;
  MONITOR_LOG(levels::notice, "CBlMonitor::Shutdown(): StopRpcServer - OK");
}

bool CBlMonitor::Register() {
  const std::wstring endpoint = Endpoint();
  if (endpoint.empty()) {
    MONITOR_LOG(levels::error, "CBlMonitor::Register(): no callback endpoint is served: not registered");
    return false;
  }
  try {
    // The endpoint is connected first and the events subscribed second. The flag is set after both
    // succeed, so a refusal or an exception at either step leaves it as it was.
    if (link_->Connect(endpoint) != 0) return false;
    if (link_->SubscribeEvents(SubscriptionList()) != 0) return false;
    registered_ = true;
    return true;
  } catch (...) {
    MONITOR_LOG(levels::error, "CBlMonitor::Register(): failed due to error: \n" << Quenta::CurrentErrorText());
    return false;
  }
}

// Runs a getter's body and turns exceptions into status codes, so the getters' callers have just a
// number to test. The bodies declare their return type because they return both a status variable
// and a plain 0, which would otherwise deduce different types.
template <typename Body>
std::uint16_t GuardedGetter(const char* prefix, Body body) {
  try {
    return body();
  } catch (const RpcError&) {
    MONITOR_LOG(levels::detail, prefix << "failed due to error: \n" << Quenta::CurrentErrorText());
    return kRpcFailure;
  } catch (...) {
    MONITOR_LOG(levels::error, prefix << "failed due to error: " << Quenta::CurrentErrorText());
    return kOtherFailure;
  }
}

std::uint16_t CBlMonitor::GetProductStatistics(Statistics::ProductGeneralStatistics& statistics) {
  constexpr char kPrefix[] = "CBlMonitor::GetAppStatistics <ProductGeneralStatistics>(): ";
  return GuardedGetter(kPrefix, [&]() -> std::uint16_t {
    ServiceLink::Bytes bytes;
    const std::uint16_t s = link_->GetAppStatistics(1, bytes);
    if (s != 0) {
      MONITOR_LOG(levels::error, kPrefix << "BLProxy::GetAppStatistics returned error: " << s);
      return s;
    }
    // An exception while the record is read also reaches the guard and comes back as 0xFFFF.
    Serialization::Load(*qs::StlDTree::CreateContainer(bytes), statistics);
    return 0;
  });
}

std::uint16_t CBlMonitor::GetStoreStatistics(std::int32_t kind, std::uint32_t& objects, std::uint32_t& suspicious,
                                             std::uint64_t& bytes) {
  // Kind 2 is the quarantine; any other kind is logged as the backup, for which GetValue passes 3.
  const char* prefix = kind == 2 ? "CBlMonitor::GetAppStatistics <QuarantineStatistics>(): "
                                 : "CBlMonitor::GetAppStatistics <BackupStatistics>(): ";
  return GuardedGetter(prefix, [&]() -> std::uint16_t {
    ServiceLink::Bytes data;
    const std::uint16_t s = link_->GetAppStatistics(kind, data);
    if (s != 0) {
      MONITOR_LOG(levels::error, prefix << "BLProxy::GetAppStatistics returned error: " << s);
      return s;
    }
    QB::Statistics statistics;
    Serialization::Load(*qs::StlDTree::CreateContainer(data), statistics);
    // The outputs are written after a successful load, so on failure the caller's variables keep
    // their values.
    objects = statistics.obj_total;
    suspicious = statistics.obj_suspic;
    bytes = statistics.stg_space;
    return 0;
  });
}

template <typename Record>
std::uint16_t CBlMonitor::GetTaskStatistics(const platform::Uuid& ptid, const char* name, Record& record) {
  // Held in a local for the whole call, because the guard and the body use its characters through
  // a pointer.
  const std::string prefix = std::string("CBlMonitor::GetTaskStatistics") + name;
  return GuardedGetter(prefix.c_str(), [&]() -> std::uint16_t {
    TaskInfo info;
    // Two calls are needed: the first finds the task's state and runtime id from the persistent
    // id, the second fetches the figures for that runtime id. A task that ends between them shows
    // up as whatever status the second call returns.
    std::uint16_t s = link_->GetTaskInfoByPersistentId(ptid, info);
    if (s != 0) {
      MONITOR_LOG(levels::detail, prefix << "GetTaskInfoByPersistentId returned error: " << s);
      return s;
    }
    if (info.RuntimeInfo.CurrentState != kRunning) {
      MONITOR_LOG(levels::detail, prefix << "task was not started");
      return kTaskNotStarted;
    }
    ServiceLink::Bytes bytes;
    s = link_->GetRunningTaskStatistics(info.RuntimeInfo.RuntimeTaskId, bytes);
    if (s != 0) {
      MONITOR_LOG(levels::error, prefix << "GetRunningTaskStatistics returned error: " << s);
      return s;
    }
    Statistics::ReadStatistics(record, *qs::StlDTree::CreateContainer(bytes));
    return 0;
  });
}

std::uint16_t CBlMonitor::GetOasStatistics(Statistics::OasTaskStatistics& statistics) {
  return GetTaskStatistics(kRtpTask, "<OasTaskStatistics>(): ", statistics);
}

std::uint16_t CBlMonitor::GetScStatistics(Statistics::SCTaskStatistics& statistics) {
  return GetTaskStatistics(kScriptCheckTask, "<SCTaskStatistics>(): ", statistics);
}

std::uint16_t CBlMonitor::GetPerformanceCounter(std::int32_t id, std::uint64_t& value) {
  constexpr char kPrefix[] = "CBlMonitor::GetPerformanceCounter: ";
  return GuardedGetter(kPrefix, [&]() -> std::uint16_t {
    std::vector<PerformanceCounterValue> values;
    // Asks for a single counter as a list of one, so the first record is the answer.
    const std::uint16_t s = link_->GetPerformanceCounters({id}, values);
    if (s != 0) {
      MONITOR_LOG(levels::error, kPrefix << "GetPerformanceCounters returned error: " << s);
      return s;
    }
    // A service that answers with no record has no such counter.
    if (values.empty()) return kOtherFailure;
    value = static_cast<std::uint64_t>(values.front().value);
    return 0;
  });
}

std::uint16_t CBlMonitor::GetTaskState(const platform::Uuid& ptid, std::int32_t& state) {
  constexpr char kPrefix[] = "CBlMonitor::GetTaskState:GetTaskInfoByPersistentId: ";
  return GuardedGetter(kPrefix, [&]() -> std::uint16_t {
    TaskInfo info;
    const std::uint16_t s = link_->GetTaskInfoByPersistentId(ptid, info);
    if (s != 0) {
      MONITOR_LOG(levels::error, "CBlMonitor::GetTaskState: GetTaskInfoByPersistentId returned error: " << s);
      return s;
    }
    // A stopped task is a success here, with its state as the answer, unlike in GetTaskStatistics,
    // which returns 201 for it.
    state = info.RuntimeInfo.CurrentState;
    return 0;
  });
}

bool CBlMonitor::GetValue(snmp::Value& value, std::int32_t id) {
  MONITOR_LOG(levels::notice, "CBlMonitor::GetValue(): ID=" << id);
  // Covers an agent started before the service as well as one whose registration a product stop
  // has dropped.
  if (!registered_) {
    if (!Register()) {
      MONITOR_LOG(levels::error, "CBlMonitor::GetValue(): Subscribe failed");
      return false;
    }
    MONITOR_LOG(levels::notice, "CBlMonitor::GetValue(): Subscribe was finished successfully");
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Ids are positions in the value table, so the cases here must change together with it. The two
  // task states are written to value.integer, the rest to value.number.
  switch (id) {
    case 0:
    case 1:
    case 3: {
      std::uint64_t counter = 0;
      // Maps the value id to the service's counter id: 0 to 3, 1 to 6 and 3 to 7. The 64-bit
      // counter is then cut to its low 32 bits.
      if (GetPerformanceCounter(id == 0 ? 3 : id == 1 ? 6 : 7, counter) != 0) return false;
      value.number = static_cast<std::uint32_t>(counter);
      return true;
    }
    case 2:
    case 4:
    case 21:
    case 24: {
      Statistics::ProductGeneralStatistics general;
      if (GetProductStatistics(general) != 0) return false;
      // Ages and running time are reported in hundredths of a second: bases released 60 seconds
      // before now give 6000. The subtraction and multiplication are done in 64 bits before the
      // result is narrowed.
      if (id == 2) {
        value.number = general.WorkerProcessCount;
      } else if (id == 4) {
        // Bases whose release date is unknown (or still to come) have no
        // age to report: 0, as for any value with nothing to report.
        value.number = general.BasesDate <= 0 || general.BasesDate > now
                           ? 0u
                           : static_cast<std::uint32_t>((now - general.BasesDate) * 100);
      } else if (id == 21) {
        value.number = general.SecondsSinceStart * 100u;
      } else {
        const std::int64_t packed = general.LastCriticalAreasScanTime;
        MONITOR_LOG(levels::detail, "CBlMonitor::GetValue(): case ID_lastScanCriticalAreasAge: time=" << packed);
        // The service sends -1 for a scan never performed; 0 means the same.
        // Nothing to report is a value of its own (0), not a failure: a
        // walk of the agent's values goes on past it.
        if (packed <= 0) {
          value.number = 0;
          MONITOR_LOG(levels::notice,
                      "CBlMonitor::GetValue(): case ID_lastScanCriticalAreasAge: "
                      "Scan crtitical areas was not performed");
          return true;
        }
        // This time arrives packed and has to be converted before it can be subtracted, unlike
        // BasesDate, which is used as received.
        const std::int64_t scanned = PackedToLocalTime(static_cast<std::uint64_t>(packed));
        value.number = static_cast<std::uint32_t>(static_cast<std::uint64_t>((now - scanned) * 100));
        MONITOR_LOG(levels::detail,
                    "CBlMonitor::GetValue(): case ID_lastScanCriticalAreasAge: converted time=" << value.number);
      }
      return true;
    }
    case 17:
    case 18:
    case 19:
    case 20: {
      std::uint32_t objects = 0, suspicious = 0;
      std::uint64_t bytes = 0;
      // Id 20 reads the backup store (kind 3); 17, 18 and 19 read the quarantine (kind 2).
      if (GetStoreStatistics(id == 20 ? 3 : 2, objects, suspicious, bytes) != 0) return false;
      // Ids 19 and 20 both report the space used, each for its own store.
      value.number = id == 17 ? objects : id == 18 ? suspicious : Megabytes(bytes);
      return true;
    }
    case 22:
    case 23: {
      std::int32_t state = 0;
      if (GetTaskState(id == 22 ? kRtpTask : kScriptCheckTask, state) != 0) return false;
      // The service's state is reduced to a flag: 1 for state 3, 0 for any other state.
      value.integer = state == kRunning ? 1 : 0;
      return true;
    }
    default:
      break;
  }
  // The twelve object counters of the real-time task, all read from one fetched record.
  if (id >= 5 && id <= 16) {
    Statistics::OasTaskStatistics oas;
    // A task that does not run has counted nothing: 0, and the walk goes on.
    if (const std::uint16_t s = GetOasStatistics(oas); s == kTaskNotStarted) {
      value.number = 0;
      return true;
    } else if (s != 0) {
      return false;
    }
    using O = Statistics::ObjectCounters;
    // The order must follow the value table, since id - 5 is the index: id 5 gives Processed, id 8
    // gives Quarantined and id 16 the last entry, ThreatsDetected.
    static constexpr std::uint32_t O::*kFields[] = {
        &O::Processed,      &O::Infected, &O::Suspicious, &O::Quarantined, &O::NotQuarantined, &O::Disinfected,
        &O::NotDisinfected, &O::Deleted,  &O::NotDeleted, &O::BackedUp,    &O::NotBackedUp,    &O::ThreatsDetected};
    value.number = oas.Objects.*kFields[id - 5];
    return true;
  }
  if (id >= 25 && id <= 28) {
    Statistics::SCTaskStatistics sc;
    // As with the other task's counters, a task that is not running gives 0 and any other non-zero
    // status fails the value.
    if (const std::uint16_t s = GetScStatistics(sc); s == kTaskNotStarted) {
      value.number = 0;
      return true;
    } else if (s != 0) {
      return false;
    }
    // Indexed by id - 25, so id 25 gives Processed and id 28 gives ScriptsBlocked.
    const std::uint32_t figures[] = {sc.Processed, sc.Infected, sc.Suspicious, sc.ScriptsBlocked};
    value.number = figures[id - 25];
    return true;
  }
  // Reached by ids outside the table, for which value is left untouched.
  return false;
}

// The event is set under the same lock as the insertion, so that it cannot interleave with the
// reset in Take and leave a queued event unsignalled.
void CBlMonitor::Push(Events::EventPtr event) {
  std::lock_guard lock(queueLock_);
  queue_.push_back(std::move(event));
  trapEvent_.Set();
}

Events::EventPtr CBlMonitor::Take() {
  std::lock_guard lock(queueLock_);
  if (queue_.empty()) return nullptr;
  Events::EventPtr event = std::move(queue_.front());
  queue_.pop_front();
  // Reset once the last entry is gone; while others remain, the event stays set so that the host
  // keeps asking.
  if (queue_.empty()) trapEvent_.Reset();
  return event;
}

bool CBlMonitor::GetEvent(std::int32_t& specificTrap, snmp::VarBindList& bindings) {
  // The queue lock is already released here, so callbacks can go on queueing while this event is
  // handled, even if handling it calls the service.
  const Events::EventPtr event = Take();
  if (!event) return false;
  // The monitor sees the event first, so a product state changes the registration even if the
  // conversion below then fails. The result is not used, because the monitor has a Visit for
  // product states alone.
  event->Accept(*this);
  SnmpEventConverter converter(specificTrap, bindings);
  // A trap counts when the converter both accepted the event and wrote every binding. Otherwise
  // the event is dropped, not put back in the queue.
  if (event->Accept(converter) && converter.Complete()) return true;
  MONITOR_LOG(levels::warning, "CBlMonitor:: GetEvent(): failed to transform event " << event->GetType());
  return false;
}

void CBlMonitor::Visit(Events::ProductStateEvent& event) {
  productState_ = event.state;
  MONITOR_LOG(levels::detail, "CBlMonitor:: Visit(): product state =" << event.state);
  // States 1 and 4 drop the registration and 2 renews it; any other state is just recorded.
  if (event.state == 1 || event.state == 4) {
    OnProductStop();
  } else if (event.state == 2) {
    OnProductStart();
  }
}

void CBlMonitor::OnProductStart() {
  // Lets one start at a time go through connecting and subscribing. The registration is made anew
  // even if registered_ is already set, since Visit does not test it.
  std::lock_guard lock(monitorLock_);
  const std::wstring endpoint = Endpoint();
  if (endpoint.empty()) {
    MONITOR_LOG(levels::error, "CBlMonitor::OnProductStart(): no callback endpoint is served: not registered");
    return;
  }
  try {
    if (link_->Connect(endpoint) != 0) {
      MONITOR_LOG(levels::error, "CBlMonitor::OnProductStart(): failed to register controller");
      return;
    }
    if (link_->SubscribeEvents(SubscriptionList()) != 0) {
      MONITOR_LOG(levels::notice, "CBlMonitor::OnProductStart(): subscribe failed");
    } else {
      MONITOR_LOG(levels::notice, "CBlMonitor::OnProductStart(): subscribe was finished successfully");
    }
    registered_ = true;
  } catch (...) {
    MONITOR_LOG(levels::error, "CBlMonitor::OnProductStart(): failed. " << Quenta::CurrentErrorText());
  }
}

void CBlMonitor::OnProductStop() {
  MONITOR_LOG(levels::detail, "CBlMonitor::OnProductStop()");
  // Just clears the flag, without a call to the service; the next GetValue or a product state 2
  // registers again.
  registered_ = false;
}

void CBlMonitor::ProductConnect() {
  MONITOR_LOG(levels::detail, "CBlMonitor:: ProductConnect(): enter");
  ++connectCount_;
}

void CBlMonitor::ProductDisconnect() {
  MONITOR_LOG(levels::detail, "CBlMonitor:: ProductDisconnect(): enter");
  // fetch_sub returns the count before the decrement, so 1 means that the last session has closed:
  // with two open, the first close sees 2 and does nothing, the second sees 1. If a stop event was
  // already taken, registered_ is false and no second one is queued.
  if (connectCount_.fetch_sub(1) == 1 && registered_) {
    MONITOR_LOG(levels::detail, "CBlMonitor:: ProductDisconnect(): 0 == m_nConnectCount");
    // Queued like a received event, so the flag is cleared and the trap written when GetEvent
    // takes it.
    Push(std::make_shared<Events::ProductStateEvent>(4));
  }
}

void CBlMonitor::DispatchEvent(std::int32_t type, const std::uint8_t* bytes, std::size_t length) {
  try {
    // Bytes that cannot be read as an event are logged and dropped, so no exception reaches the
    // callback server; a null result is dropped without a log entry.
    Events::EventPtr event = Events::CreateEvent(type, bytes, length);
    if (event) Push(std::move(event));
  } catch (...) {
    MONITOR_LOG(levels::detail,
                "CBlMonitor:: DispatchEvent(): failed to deserialize event: " << Quenta::CurrentErrorText());
  }
}

}  // namespace Tarsk
