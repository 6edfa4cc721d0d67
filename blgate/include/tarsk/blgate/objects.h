// The creatable objects of the management service: the event listener
// (IEventListener) and the controller (IController2, IController), and the
// factories the host registers for their classes.
#pragma once

#include <cstdint>

#include "platform/com.h"
#include "tarsk/blgate/gateway.h"

namespace Tarsk::BLGate {

using platform::com::Bstr;
using platform::com::Ref;
using platform::oleaut::Variant;
using platform::oleaut::VariantBool;

// One listener of the gateway from its creation to its final release.
class CEventListener : public platform::com::Unknown {
 public:
  explicit CEventListener(BLGateServer& gate) : gate_(gate) {}
  // Ends the gateway registration; a listener left behind would keep its event types in the union
  // held by the main service, and its sinks would go on counting against the limits.
  ~CEventListener() override;  // FinalRelease
  // Registering with the gateway can fail, which a constructor could not report as an HRESULT. It
  // has to happen within the console's call, since the gateway ties the listener to that call's
  // session and account.
  HResult FinalConstruct();
  bool Supports(const Uuid& iid) const override;
  // `method` is read together with `iid`: for IEventListener, 1 is AddSink and 3 is
  // SubscribeEvent.
  HResult Invoke(const Uuid& iid, std::int32_t method, std::vector<platform::com::Param>& args) override;

  // The gateway refuses a sink beyond its limits with E_OUTOFMEMORY: 16 for a session, 64 for an
  // account, 512 in the process. The last 64 of those are kept for root and administrators, so
  // other accounts share 448.
  HResult AddSink(const Ref& sink, std::uint32_t* sink_id);
  // The gateway looks a sink up by listener and sink id together, so an id from AddSink is good
  // only on the listener that gave it.
  HResult RemoveSink(std::uint32_t sink_id);
  HResult SubscribeEvent(std::int32_t type);
  // The gateway takes the list with a 16-bit count, so one call can pass it at most 65535 types.
  HResult SubscribeMultipleEvents(const Variant& types);
  // Affects this listener alone: the main service keeps sending the type while another listener
  // still has it.
  HResult UnsubscribeEvent(std::int32_t type);
  HResult UnsubscribeMultipleEvents(const Variant& types);

 private:
  BLGateServer& gate_;
  // 0 means not registered; the gateway's NextId never yields it, going from 0xFFFFFFFF back to 1.
  std::uint32_t id_ = 0;
};

// Drives the main service for the calling console; holds nothing.
class CController : public platform::com::Unknown {
 public:
  explicit CController(BLGateServer& gate) : gate_(gate) {}
  bool Supports(const Uuid& iid) const override;
  // Takes IController's ids 1 to 44 and 48 to 50 and IController2's 51 to 53; the methods below
  // are declared in that order.
  HResult Invoke(const Uuid& iid, std::int32_t method, std::vector<platform::com::Param>& args) override;

  HResult StartMainService();
  HResult IsMainServiceRunning(VariantBool* running);
  HResult ShutdownMainService();
  // Preparing starts nothing: the string returned in `rtid` is what StartTask needs next. `ptid`
  // and `rtid` are both Bstr, so the compiler does not catch one passed for the other.
  HResult PreparePersistentTaskStart(const Bstr& ptid, Bstr* rtid);
  HResult PrepareTemporaryTaskStart(std::int32_t type, const Bstr& name, const Bstr& alias, const Variant& settings,
                                    Bstr* rtid);
  HResult StartTask(const Bstr& rtid);
  HResult SuspendTask(const Bstr& rtid);
  HResult ResumeTask(const Bstr& rtid);
  HResult StopTask(const Bstr& rtid);
  HResult GetTaskInfoByPersistentId(const Bstr& ptid, Variant* info);
  HResult GetTaskInfoByRuntimeId(const Bstr& rtid, Variant* info);
  HResult GetTasksInfo(const Variant& filter, Variant* info);
  HResult GetTaskRuntimeInfo(const Bstr& rtid, Variant* info);
  HResult GetTasksRuntimeInfo(const Variant& filter, Variant* info);
  HResult GetRunningTaskStatistics(const Bstr& rtid, Variant* statistics);
  HResult CreatePersistentTask(std::int32_t type, const Bstr& name, const Bstr& description, Bstr* ptid);
  HResult SetPersistentTaskInfo(const Bstr& ptid, const Bstr& name, const Bstr& description);
  HResult GetPersistentTaskSettings(const Bstr& ptid, std::int32_t type, Variant* settings);
  HResult SetPersistentTaskSettings(const Bstr& ptid, std::int32_t type, const Variant& settings);
  HResult GetPersistentTaskSchedule(const Bstr& ptid, Variant* schedule);
  HResult SetPersistentTaskSchedule(const Bstr& ptid, const Variant& schedule);
  HResult GetPersistentTaskRunAsInfo(const Bstr& ptid, Variant* run_as);
  HResult SetPersistentTaskRunAsInfo(const Bstr& ptid, const Variant& run_as);
  HResult RemovePersistentTask(const Bstr& ptid);
  HResult GetAppSettings(std::int32_t section, Variant* settings);
  HResult SetAppSettings(std::int32_t section, const Variant& settings);
  HResult GetAppStatistics(std::int32_t section, Variant* statistics);
  HResult GetSystemInfo(Variant* info);
  HResult GetProductInfo(Variant* info);
  // Hands out an object instead of data in a VARIANT; the console then works through the
  // IQBStorage methods on it.
  HResult GetQBStorage(std::int32_t type, const Bstr& filter, Ref* storage);
  HResult GetReportManager(Ref* manager);
  HResult GetAllTaskSettingsTemplate(std::int32_t type, Variant* templates);
  HResult SaveTaskSettingsTemplate(const Variant& templ);
  HResult GetAllBlockedHostsInfo(Variant* hosts);
  HResult BlockHostTillTime(const Bstr& host, std::int64_t till);
  HResult BlockHostForPeriod(const Bstr& host, std::uint32_t period);
  HResult UnblockHost(const Bstr& host);
  HResult UnblockAllBlockedHosts();
  HResult GetUserRights(Variant* rights);
  HResult SetUserRights(const Variant& rights);
  HResult GetProcessSnapshot(Variant* snapshot);
  HResult GetProductAggregatedStatus(Variant* status);
  HResult GetPublicCryptoKeyForSettings(Variant* key);
  HResult GetRtpState(std::int32_t* state);
  HResult RemoveTaskSettingsTemplate(std::int32_t type, const Bstr& name);
  HResult ExportSettings(const Variant& options, Variant* buffer, Variant* results);
  HResult ImportSettings(const Variant& options, const Variant& buffer, Variant* results);
  HResult GetPolicy(std::int32_t section, Variant* policy);
  HResult GetTaskLoginByRuntimeTaskId(const Bstr& rtid, Variant* login);
  HResult GetTaskSettingsByRuntimeTaskId(const Bstr& rtid, Variant* settings);

 private:
  // The gateway is kept, not a client, because the client depends on who is calling: Callers()
  // picks the one that speaks with the identity of the current caller.
  BLGateServer& gate_;
};

// The class factories the host registers (Controller, EventListener).
platform::com::ClassFactory ControllerFactory(BLGateServer& gate);
// Objects made by the factory keep a reference to `gate` without owning it, so the gateway has to
// outlive them all.
platform::com::ClassFactory EventListenerFactory(BLGateServer& gate);

}  // namespace Tarsk::BLGate
