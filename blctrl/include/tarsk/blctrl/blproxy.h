// The service-control client: one method per procedure of the control
// interface IRpcBLControl 3.0 that the main service serves on
// "norva_tarsk_bl" (ipc/control_interface.h). Every process that drives the
// main service carries one.
//
//   Tarsk::BLProxyForController proxy;   // binds; sends nothing
//   proxy.CheckedCall();                 // puts packet privacy on the binding
//   proxy.Connect(endpoint);             // registers as a controller (for events)
//   std::uint16_t s = proxy.StartTask(rtid);
//
// Results. A method returns the service's 16-bit status unchanged: 0 is
// success and the outputs are written only then, unless a method says so.
// When the call itself fails (no service listening, the connection broken,
// the service refusing the binding, a context handle it does not know) a
// method either throws Tarsk::RpcError with the RPC status as its code, or,
// where its comment says "8 on a failed call", returns 8 and writes nothing;
// ExportSettings and ImportSettings also log that failure. Result bytes that
// are missing or do not decode give 0xFFFF (or the code of the product error
// that stopped the decoding): a decoding failure never throws. An argument
// that cannot travel (a text with a character beyond U+10FFFF) throws
// Tarsk::RpcError with 87 before anything is sent.
//
// Texts travel as UTF-16, losslessly (a lone surrogate keeps its value).
//
// Threads: calls on one client may run from several threads at once. Connect
// and UnregisterController change the context handle that procedures 8 to 11
// use; a user that calls them while other threads subscribe serializes those
// calls itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipc/control_interface.h"
#include "ipc/rpcproxybase.h"
#include "tarsk/blctrl/records.h"
#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/datastruct/blocked_host_info.h"
#include "tarsk/datastruct/import_export.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"

namespace Tarsk {

class BLProxyForController : public RpcProxyBase {
 public:
  using Uuid = platform::Uuid;
  using Bytes = std::vector<std::uint8_t>;
  using Ids = std::vector<std::int64_t>;

  // Binds to "ncalrpc:[norva_tarsk_bl]"; throws RpcError when the binding
  // cannot be made. Nothing is sent.
  BLProxyForController();
  // Forgets a held context handle locally (nothing is sent); the service runs
  // it down when the binding's connections close.
  ~BLProxyForController() override;

  bool Registered() const { return static_cast<bool>(context_); }

  // --- Controllers and their events.
  // Registers a controller whose callback endpoint is `name`; a handle held
  // from an earlier Connect is forgotten first without telling the service
  // (how a client registers again after the service restarted).
  std::uint16_t Connect(const std::wstring& name);
  // Releases the registration; does nothing when none is held. When the call
  // fails the handle is forgotten before RpcError is thrown.
  void UnregisterController();
  // Without a registration these throw RpcError (1775) and send nothing.
  std::uint16_t SubscribeEvent(std::int32_t type);
  std::uint16_t SubscribeEvents(const std::int32_t* types, std::uint16_t count);
  std::uint16_t UnsubscribeEvent(std::int32_t type);
  std::uint16_t UnsubscribeEvents(const std::int32_t* types, std::uint16_t count);

  // --- Task actions.
  std::uint16_t PreparePersistentTaskStart(const Uuid& ptid, Uuid& rtid);
  std::uint16_t PrepareTemporaryTaskStart(TaskType type, const std::wstring& name, const std::wstring& alias,
                                          const Bytes& settings, Uuid& rtid);
  std::uint16_t StartTask(const Uuid& rtid);
  std::uint16_t StopTask(const Uuid& rtid);
  std::uint16_t SuspendTask(const Uuid& rtid);
  std::uint16_t ResumeTask(const Uuid& rtid);

  // --- Task queries.
  std::uint16_t GetTaskInfoByPersistentId(const Uuid& ptid, TaskInfo& info);
  std::uint16_t GetTaskInfoByRuntimeId(const Uuid& rtid, TaskInfo& info);
  std::uint16_t GetTasksInfo(const TaskFilter& filter, TaskInfoList& infos);
  std::uint16_t GetTaskRuntimeInfo(const Uuid& rtid, TaskRuntimeInfo& info);
  std::uint16_t GetTasksRuntimeInfo(const TaskFilter& filter, TaskRuntimeInfoList& infos);
  // The statistics as well-formed container bytes; 0xFFFF when none came back
  // or they are no container.
  std::uint16_t GetRunningTaskStatistics(const Uuid& rtid, Bytes& statistics);

  // --- Stored tasks. Settings, schedules and run-as records are the bytes of
  // their containers, passed through as they are.
  std::uint16_t CreatePersistentTask(TaskType type, TaskCategory category, const std::wstring& name,
                                     const std::wstring& description, Uuid& ptid);
  std::uint16_t CreatePersistentTaskEx(const Uuid& ptid, TaskType type, TaskCategory category,
                                       const std::wstring& name, const std::wstring& description);
  std::uint16_t SetPersistentTaskInfo(const Uuid& ptid, const std::wstring& name, const std::wstring& description);
  std::uint16_t GetPersistentTaskSettings(const Uuid& ptid, std::int32_t selector, Bytes& settings);
  std::uint16_t SetPersistentTaskSettings(const Uuid& ptid, std::int32_t selector, const Bytes& settings);
  std::uint16_t GetPersistentTaskSchedule(const Uuid& ptid, Bytes& schedule);
  std::uint16_t SetPersistentTaskSchedule(const Uuid& ptid, const Bytes& schedule);
  std::uint16_t GetPersistentTaskRunAsInfo(const Uuid& ptid, Bytes& runAs);
  std::uint16_t SetPersistentTaskRunAsInfo(const Uuid& ptid, const Bytes& runAs);
  std::uint16_t RemovePersistentTask(const Uuid& ptid);

  // --- Application settings and policies.
  std::uint16_t GetAppSettings(AppSettingsSection section, Bytes& settings);
  std::uint16_t SetAppSettings(AppSettingsSection section, const Bytes& settings);
  std::uint16_t GetPolicy(std::int32_t section, Bytes& policy);
  std::uint16_t SetPolicy(std::int32_t section, const Bytes& policy);
  std::uint16_t RemovePolicy(std::int32_t section);

  // --- Status and information.
  std::uint16_t GetProductAggregatedStatus(Bytes& status);
  std::uint16_t GetAppStatistics(std::int32_t kind, Bytes& statistics);
  std::uint16_t GetSystemInfo(Bytes& info);
  std::uint16_t GetProductInfo(Bytes& info);
  // 8 on a failed call.
  std::uint16_t GetRtpState(std::int32_t& state);
  std::uint16_t Ping();

  // --- Quarantine (kind 1) and backup (any other kind). The id queries send
  // at most the first 1024 UTF-16 units of their filter.
  std::uint16_t GetAllQBIds(std::int32_t kind, const std::wstring& filter, QB::ReceiveAllIds& receiver);
  std::uint16_t GetAllQBIds2(std::int32_t kind, const std::wstring& filter, Ids& ids);
  std::uint16_t GetQBRowsByIds(std::int32_t kind, const Ids& ids, std::vector<qb::object>& rows);
  // `id` is written in any case (0 on failure).
  std::uint16_t AddQBObject(std::int32_t kind, const std::wstring& path, std::int64_t& id);
  std::uint16_t AddQBObject2(std::int32_t kind, const std::wstring& contentPath, const std::wstring& homePath,
                             const Bytes& rights, std::int32_t attributes, std::int64_t& id);
  std::uint16_t GetQBRows(std::int32_t kind, std::int32_t position, std::int32_t count, const std::wstring& filter,
                          std::vector<qb::object>& rows);
  std::uint16_t ClearQB(std::int32_t kind, const std::wstring& filter);
  // `count` is written in any case (0 on failure).
  std::uint16_t SizeOfQB(std::int32_t kind, const std::wstring& filter, std::int32_t& count);
  std::uint16_t RemoveQBObjects(std::int32_t kind, const Ids& ids, FailedItem& failed);
  // `text` is written in any case: empty on success, the store's reason when
  // it declined.
  std::uint16_t RestoreQBObject(std::int32_t kind, std::int64_t id, const std::wstring& path, std::int32_t action,
                                std::int32_t pathKind, std::wstring& text);
  std::uint16_t GetQBObjectAttrs(std::int32_t kind, std::int64_t id, QBObjectAttributes& attributes);
  // `path` is written in any case (empty on failure).
  std::uint16_t GetQBPackedFile(std::int32_t kind, std::int64_t id, std::wstring& path);
  std::uint16_t NotifyQBObjectRestored(std::int32_t kind, std::int16_t value, const std::wstring& path);
  // A remote console's logon, for the audit report (the management service
  // only): its source address and the account it named.
  std::uint16_t ReportRemoteLogon(const std::wstring& source, const std::wstring& account, bool succeeded);
  std::uint16_t ReportRemoteLogonFailures(const std::wstring& source, const std::wstring& account, std::int32_t count);

  // --- Reports.
  std::uint16_t GetTaskReportCount(const std::wstring& filter, std::int32_t& count);
  std::uint16_t GetTaskReportRows(std::int32_t position, std::int32_t count, const std::wstring& filter,
                                  std::vector<Rpt::TaskRecord>& rows);
  std::uint16_t GetTaskReportIds(const std::wstring& filter, Ids& ids);
  std::uint16_t GetTaskReportRowsByIds(const Ids& ids, std::vector<Rpt::TaskRecord>& rows);
  std::uint16_t RemoveTaskReportRows(const Ids& ids, FailedItem& failed);
  std::uint16_t GetReportInfo(const Uuid& rtid, Bytes& settings, std::vector<Rpt::HistTaskSettings>& history);
  std::uint16_t GetReportStatistics(const Uuid& rtid, Bytes& statistics);
  std::uint16_t GetReportSettings(const Uuid& rtid, std::vector<Rpt::HistTaskSettings>& history);
  std::uint16_t GetDetailReportCount(const Uuid& rtid, const std::wstring& filter, std::int32_t& count);
  std::uint16_t GetDetailReportRows(const Uuid& rtid, std::int32_t position, std::int32_t count,
                                    const std::wstring& filter, std::vector<Rpt::TaskDetailRecord>& rows);
  std::uint16_t GetAuditReportCount(const std::wstring& filter, std::int32_t& count);
  std::uint16_t GetAuditReportRows(std::int32_t position, std::int32_t count, const std::wstring& filter,
                                   std::vector<Rpt::AuditRecord>& rows);
  std::uint16_t ClearAuditReport(const std::wstring& filter);

  // --- Task settings templates.
  // 8 on a failed call.
  std::uint16_t SaveTaskSettingsTemplate(const Settings::TaskSettingsTemplate& templ);
  std::uint16_t RemoveTaskSettingsTemplate(TaskType type, const std::wstring& name);
  std::uint16_t GetAllTaskSettingsTemplate(TaskType type,
                                           std::vector<std::shared_ptr<Settings::TaskSettingsTemplate>>& templates);

  // --- Host blocking. Hosts whose bytes do not decode are left out.
  std::uint16_t GetAllBlockedHostsInfo(std::vector<BlockedHostInfo>& hosts);
  // 8 on a failed call, for these four.
  std::uint16_t BlockHostTillTime(const std::wstring& host, Rpc::PackedDateTime till);
  std::uint16_t BlockHostForPeriod(const std::wstring& host, std::uint32_t minutes);
  std::uint16_t UnblockHost(const std::wstring& host);
  std::uint16_t UnblockAllBlockedHosts();

  // --- User rights, processes and the settings-protection keys; 8 on a failed call.
  std::uint16_t GetUserRights(Bytes& rights, std::uint32_t& control);
  std::uint16_t SetUserRights(const Bytes& rights);
  std::uint16_t GetProcessSnapshot(Bytes& snapshot);
  std::uint16_t GetPublicCryptoKeyForSettings(Bytes& key);
  std::uint16_t GetPrivateCryptoKeyForSettingsProtected(Bytes& key);

  // --- Counters: 0xFFFF (and `values` untouched) when none came back.
  std::uint16_t GetPerformanceCounters(const std::vector<std::int32_t>& ids,
                                       std::vector<PerformanceCounterValue>& values);

  // --- Settings export and import: 8 on a failed call (logged); 0 only when
  // the results came back and decoded.
  std::uint16_t ExportSettings(const Settings::ImportExportOptions& options, Bytes& settings,
                               Settings::ImportExportResults& results);
  std::uint16_t ImportSettings(const Settings::ImportExportOptions& options, const Bytes& settings,
                               Settings::ImportExportResults& results);

  // --- Running tasks' run-as record and settings.
  std::uint16_t GetTaskLoginByRuntimeTaskId(const Uuid& rtid, Bytes& login);
  std::uint16_t GetTaskSettingsByRuntimeTaskId(const Uuid& rtid, Bytes& settings);

 protected:
  // Packet privacy with the process's own identity, as the service demands.
  platform::Status PrepareBinding(platform::rpc::BindingHandle binding) override;

 private:
  template <typename Proc, typename... Args>
  std::uint16_t Call(std::uint32_t line, Args&&... args);
  template <typename Proc, typename... Args>
  std::uint16_t CallOr8(std::uint32_t line, Args&&... args);
  const platform::rpc::ContextHandle& RequireContext(std::uint32_t line) const;
  template <typename Proc>
  std::uint16_t EventList(std::uint32_t line, const std::int32_t* types, std::uint16_t count);
  std::uint16_t TransferSettings(const char* method, std::uint32_t line, const Settings::ImportExportOptions& options,
                                 const Bytes* document, Bytes* settings, Settings::ImportExportResults& results);

  platform::rpc::ContextHandle context_;
};

}  // namespace Tarsk
