// What the command-line utility asks of the main service while it runs a task:
// the calls of the service-control client (blctrl) it makes, and the callback
// endpoint on which the service delivers the task's events. The utility's
// executor talks only to this interface; MakeServiceClient gives the one over
// the real client and endpoint, tests give their own.
//
// Statuses are the service's 16-bit statuses (0 success). A call that fails in
// the RPC run time (no service, a broken connection) throws Tarsk::RpcError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tarsk/datastruct/import_export.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"

namespace shell {

class ServiceClient {
 public:
  using Uuid = platform::Uuid;
  using Bytes = std::vector<std::uint8_t>;
  using EventHandler = std::function<void(std::int32_t type, const std::uint8_t* bytes, std::size_t size)>;

  virtual ~ServiceClient() = default;

  // Serves the utility's callback endpoint ("norva_tarsk_shell:", the
  // process id and a random part: Tarsk::ControllerCallbackServer), handing
  // every event to `handler` on the run time's threads; the run time's
  // status, and the name served in `endpoint`.
  virtual platform::Status StartCallbacks(EventHandler handler, std::wstring& endpoint) = 0;
  // Stops serving; returns when no event handler runs any more.
  virtual platform::Status StopCallbacks() = 0;

  // Whether a controller registration is held.
  virtual bool Registered() const = 0;
  // Puts the authentication on the client's binding; RpcError on failure.
  virtual void PrepareBinding() = 0;
  virtual std::uint16_t Connect(const std::wstring& endpoint) = 0;
  virtual void UnregisterController() = 0;
  // True when the service process that took the registration no longer
  // serves: it ended, or another one serves in its place, which knows
  // neither the registration nor its subscriptions.
  virtual bool ServiceEnded() { return false; }

  virtual std::uint16_t SubscribeEvent(std::int32_t type) = 0;
  virtual std::uint16_t SubscribeEvents(const std::vector<std::int32_t>& types) = 0;
  virtual std::uint16_t UnsubscribeEvent(std::int32_t type) = 0;
  virtual std::uint16_t UnsubscribeEvents(const std::vector<std::int32_t>& types) = 0;

  virtual std::uint16_t PreparePersistentTaskStart(const Uuid& ptid, Uuid& rtid) = 0;
  virtual std::uint16_t PrepareTemporaryTaskStart(std::int32_t type, const std::wstring& name,
                                                  const std::wstring& alias, const Bytes& settings, Uuid& rtid) = 0;
  virtual std::uint16_t StartTask(const Uuid& rtid) = 0;
  virtual std::uint16_t StopTask(const Uuid& rtid) = 0;
  virtual std::uint16_t SuspendTask(const Uuid& rtid) = 0;
  virtual std::uint16_t ResumeTask(const Uuid& rtid) = 0;

  // Whether the service grants the caller `right` (one bit of its access
  // rights), by a call that needs just that right and changes nothing: 0
  // granted, 5, 9 or 112 refused, another status otherwise; 0 for a right
  // that no such call checks alone (command_rights.h).
  virtual std::uint16_t AskRight(std::uint32_t right) = 0;

  virtual std::uint16_t GetTaskInfoByRuntimeId(const Uuid& rtid, Tarsk::TaskInfo& info) = 0;
  virtual std::uint16_t GetTaskInfoByPersistentId(const Uuid& ptid, Tarsk::TaskInfo& info) = 0;
  virtual std::uint16_t GetTasksInfo(const Tarsk::TaskFilter& filter, Tarsk::TaskInfoList& infos) = 0;
  virtual std::uint16_t GetTaskRuntimeInfo(const Uuid& rtid, Tarsk::TaskRuntimeInfo& info) = 0;
  virtual std::uint16_t GetRunningTaskStatistics(const Uuid& rtid, Bytes& statistics) = 0;

  // An application settings section: read in its full form, written as values.
  virtual std::uint16_t GetAppSettings(std::int32_t section, Bytes& settings) = 0;
  virtual std::uint16_t SetAppSettings(std::int32_t section, const Bytes& settings) = 0;

  // The public key that protects passwords in settings (DER).
  virtual std::uint16_t GetPublicCryptoKeyForSettings(Bytes& key) = 0;
  // The settings export document and the results of its items (8 when the
  // call itself failed).
  virtual std::uint16_t ExportSettings(const Tarsk::Settings::ImportExportOptions& options, Bytes& document,
                                       Tarsk::Settings::ImportExportResults& results) = 0;
  virtual std::uint16_t ImportSettings(const Tarsk::Settings::ImportExportOptions& options, const Bytes& document,
                                       Tarsk::Settings::ImportExportResults& results) = 0;
};

// Over Tarsk::BLProxyForController (bound to the service's control endpoint on
// first use) and Tarsk::ControllerCallbackServer.
std::unique_ptr<ServiceClient> MakeServiceClient();

}  // namespace shell
