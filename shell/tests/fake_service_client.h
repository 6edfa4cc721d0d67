// A stand-in for the main service as the utility's executor sees it: answers
// the calls of ServiceClient from fields a test sets, records what was asked,
// and plays a scripted task: when the task is started (and when it is asked to
// stop) the script's events are sent, serialized as the service sends them,
// from a thread of their own as the callback endpoint's threads would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quenta/serialization/stldtree.h"
#include "shell/service_client.h"
#include "tool/error.h"
#include "tarsk/events/event.h"
#include "tarsk/statistics/task_statistics.h"

namespace shelltest {

using shell::ServiceClient;

class FakeServiceClient : public ServiceClient {
 public:
  using Uuid = ServiceClient::Uuid;
  using Bytes = ServiceClient::Bytes;
  using EventHandler = ServiceClient::EventHandler;

 public:
  using EventList = std::vector<std::shared_ptr<Tarsk::Events::Event>>;

  // --- What the fake answers.
  // The name StartCallbacks serves under.
  static constexpr wchar_t kCallbackEndpoint[] = L"norva_tarsk_shell:1_fakeendpoint";
  platform::Status callbacks_status = 0;
  std::optional<std::int32_t> connect_throws;  // an RpcError with this status
  std::uint16_t connect_status = 0;
  std::uint16_t subscribe_status = 0;
  std::uint16_t prepare_status = 0;
  std::uint16_t start_status = 0;
  // Changed by a test's thread while a task runs.
  std::atomic<std::uint16_t> statistics_status{0};
  std::atomic<int> statistics_reads{0};
  Bytes statistics;
  std::optional<std::uint8_t> percent;  // none: the runtime information is refused
  Tarsk::TaskInfo task;                 // what GetTaskInfoByRuntimeId returns for the prepared instance
  Tarsk::TaskInfoList tasks;            // GetTasksInfo
  // Sent when the task starts, and on every stop request.
  std::function<EventList(const Uuid& rtid)> on_start;
  std::function<EventList(const Uuid& rtid)> on_stop;
  // The other control calls: their statuses, and the events each sends
  // when it succeeds.
  std::uint16_t stop_status = 0, suspend_status = 0, resume_status = 0;
  // The service that took the registration has ended: no event comes.
  std::atomic<bool> service_ended{false};
  std::function<EventList(const Uuid& rtid)> on_suspend;
  std::function<EventList(const Uuid& rtid)> on_resume;
  // GetTaskInfoByPersistentId: the task whose persistent id matches, else 102.
  std::vector<Tarsk::TaskInfo> stored_tasks;
  // Thrown by StartTask once, as a broken connection does.
  std::optional<std::int32_t> start_throws;
  // Thrown by SubscribeEvents once, as a service that took another's place
  // does (it knows nothing of the registration).
  std::optional<std::int32_t> subscribe_throws;
  // GetPublicCryptoKeyForSettings: the key and the status.
  Bytes public_key;
  std::uint16_t public_key_status = 0;
  // GetAppSettings: the section's bytes, its status, or an RpcError with this status.
  Bytes app_settings;
  std::uint16_t get_settings_status = 0;
  std::optional<std::int32_t> settings_throws;
  std::uint16_t set_settings_status = 0;

  // --- What the executor asked.
  std::vector<std::string> calls;
  std::int32_t prepared_type = 0;
  std::wstring prepared_name, prepared_alias;
  Bytes prepared_settings;
  Uuid prepared_persistent;
  std::vector<std::int32_t> subscribed;
  int stop_requests = 0;
  std::atomic<int> runtime_queries{0};  // GetTaskRuntimeInfo, asked from the waiting thread
  std::int32_t settings_section = 0;
  Bytes written_settings;  // what SetAppSettings was given
  // ExportSettings and ImportSettings: the status, the document exported,
  // the results answered; the options and the document imported are kept.
  std::uint16_t transfer_status = 0;
  Bytes exported_document;
  Tarsk::Settings::ImportExportResults transfer_results;
  Tarsk::Settings::ImportExportOptions transfer_options;
  Bytes imported_document;

  Uuid runtime_id = Uuid::Create();

  ~FakeServiceClient() override { Join(); }

  platform::Status StartCallbacks(EventHandler handler, std::wstring& endpoint) override {
    Record("StartCallbacks");
    if (callbacks_status != 0) return callbacks_status;
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    endpoint = kCallbackEndpoint;
    return 0;
  }
  platform::Status StopCallbacks() override {
    Record("StopCallbacks");
    Join();
    std::lock_guard lock(mu_);
    handler_ = nullptr;
    return 0;
  }
  bool Registered() const override { return registered_; }
  bool ServiceEnded() override { return service_ended; }
  void PrepareBinding() override {}
  std::uint16_t Connect(const std::wstring& endpoint) override {
    Record("Connect");
    endpoint_ = endpoint;
    if (connect_throws) Tarsk::ThrowRpcError(*connect_throws, __FILE__, __LINE__);
    registered_ = connect_status == 0;
    return connect_status;
  }
  void UnregisterController() override {
    Record("UnregisterController");
    registered_ = false;
  }
  std::uint16_t SubscribeEvent(std::int32_t) override {
    Record("SubscribeEvent");
    return subscribe_status;
  }
  std::uint16_t SubscribeEvents(const std::vector<std::int32_t>& types) override {
    Record("SubscribeEvents");
    if (subscribe_throws) {
      const std::int32_t status = *subscribe_throws;
      subscribe_throws.reset();
      Tarsk::ThrowRpcError(status, __FILE__, __LINE__);
    }
    subscribed = types;
    return subscribe_status;
  }
  std::uint16_t UnsubscribeEvent(std::int32_t) override { return Record("UnsubscribeEvent"), 0; }
  std::uint16_t UnsubscribeEvents(const std::vector<std::int32_t>&) override {
    return Record("UnsubscribeEvents"), 0;
  }
  std::uint16_t PreparePersistentTaskStart(const Uuid& ptid, Uuid& rtid) override {
    Record("PreparePersistentTaskStart");
    prepared_persistent = ptid;
    if (prepare_status == 0) rtid = runtime_id;
    return prepare_status;
  }
  std::uint16_t PrepareTemporaryTaskStart(std::int32_t type, const std::wstring& name, const std::wstring& alias,
                                          const Bytes& settings, Uuid& rtid) override {
    Record("PrepareTemporaryTaskStart");
    prepared_type = type;
    prepared_name = name;
    prepared_alias = alias;
    prepared_settings = settings;
    if (prepare_status == 0) rtid = runtime_id;
    return prepare_status;
  }
  // The rights AskRight answers refused (9), not recorded as calls.
  std::uint32_t refused_rights = 0;
  std::uint16_t AskRight(std::uint32_t right) override { return (refused_rights & right) != 0 ? 9 : 0; }

  std::uint16_t StartTask(const Uuid& rtid) override {
    Record("StartTask");
    if (start_throws) {
      const std::int32_t status = *start_throws;
      start_throws.reset();
      Tarsk::ThrowRpcError(status, __FILE__, __LINE__);
    }
    if (start_status != 0) return start_status;
    if (on_start) Send(on_start(rtid));
    return 0;
  }
  std::uint16_t StopTask(const Uuid& rtid) override {
    Record("StopTask");
    ++stop_requests;
    if (stop_status != 0) return stop_status;
    if (on_stop) Send(on_stop(rtid));
    return 0;
  }
  std::uint16_t SuspendTask(const Uuid& rtid) override {
    Record("SuspendTask");
    if (suspend_status != 0) return suspend_status;
    if (on_suspend) Send(on_suspend(rtid));
    return 0;
  }
  std::uint16_t ResumeTask(const Uuid& rtid) override {
    Record("ResumeTask");
    if (resume_status != 0) return resume_status;
    if (on_resume) Send(on_resume(rtid));
    return 0;
  }
  std::uint16_t GetTaskInfoByPersistentId(const Uuid& ptid, Tarsk::TaskInfo& info) override {
    Record("GetTaskInfoByPersistentId");
    for (const auto& t : stored_tasks) {
      if (t.PersistentInfo.PersistentTaskId == ptid) {
        info = t;
        return 0;
      }
    }
    return 102;
  }
  std::uint16_t GetTaskInfoByRuntimeId(const Uuid& rtid, Tarsk::TaskInfo& info) override {
    Record("GetTaskInfoByRuntimeId");
    info = task;
    info.RuntimeInfo.RuntimeTaskId = rtid;
    return 0;
  }
  std::uint16_t GetTasksInfo(const Tarsk::TaskFilter&, Tarsk::TaskInfoList& infos) override {
    Record("GetTasksInfo");
    infos = tasks;
    return tasks.empty() ? 102 : 0;
  }
  std::uint16_t GetTaskRuntimeInfo(const Uuid&, Tarsk::TaskRuntimeInfo& info) override {
    ++runtime_queries;
    if (!percent) return 9;
    info.CompletePercent = *percent;
    return 0;
  }
  std::uint16_t GetRunningTaskStatistics(const Uuid&, Bytes& out) override {
    Record("GetRunningTaskStatistics");
    const std::uint16_t status = statistics_status;
    if (status == 0) out = statistics;
    ++statistics_reads;
    return status;
  }
  std::uint16_t GetPublicCryptoKeyForSettings(Bytes& key) override {
    Record("GetPublicCryptoKeyForSettings");
    if (public_key_status == 0) key = public_key;
    return public_key_status;
  }
  std::uint16_t GetAppSettings(std::int32_t section, Bytes& out) override {
    Record("GetAppSettings");
    settings_section = section;
    if (settings_throws) Tarsk::ThrowRpcError(*settings_throws, __FILE__, __LINE__);
    if (get_settings_status == 0) out = app_settings;
    return get_settings_status;
  }
  std::uint16_t SetAppSettings(std::int32_t section, const Bytes& bytes) override {
    Record("SetAppSettings");
    settings_section = section;
    written_settings = bytes;
    return set_settings_status;
  }
  std::uint16_t ExportSettings(const Tarsk::Settings::ImportExportOptions& options, Bytes& document,
                               Tarsk::Settings::ImportExportResults& results) override {
    Record("ExportSettings");
    transfer_options = options;
    if (transfer_status == 0) {
      document = exported_document;
      results = transfer_results;
    }
    return transfer_status;
  }
  std::uint16_t ImportSettings(const Tarsk::Settings::ImportExportOptions& options, const Bytes& document,
                               Tarsk::Settings::ImportExportResults& results) override {
    Record("ImportSettings");
    transfer_options = options;
    imported_document = document;
    results = transfer_results;  // a refused import says which item and why
    return transfer_status;
  }

  // Sends events now, from another thread; returns at once.
  void Send(EventList events) {
    std::lock_guard lock(mu_);
    senders_.emplace_back([this, events = std::move(events)] {
      for (const auto& e : events) {
        const Bytes bytes = Tarsk::Events::GetEventBinary(*e);
        EventHandler handler;
        {
          std::lock_guard inner(mu_);
          handler = handler_;
        }
        if (handler) handler(e->GetType(), bytes.data(), bytes.size());
      }
    });
  }
  // Hands raw bytes to the executor, as a broken sender would.
  void SendRaw(std::int32_t type, const Bytes& bytes) {
    EventHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (handler) handler(type, bytes.data(), bytes.size());
  }

  int Count(const std::string& call) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
  const std::wstring& endpoint() const { return endpoint_; }

 private:
  void Record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls.push_back(call);
  }
  void Join() {
    std::vector<std::thread> senders;
    {
      std::lock_guard lock(mu_);
      senders.swap(senders_);
    }
    for (auto& t : senders) t.join();
  }

  mutable std::mutex mu_;
  EventHandler handler_;
  std::vector<std::thread> senders_;
  bool registered_ = false;
  std::wstring endpoint_;
};

// The statistics record of a scan whose counters `set` gives as {key, value}
// pairs (the others 0), written as the service writes it.
inline ServiceClient::Bytes ScanStatisticsBytes(std::initializer_list<std::pair<int, std::uint32_t>> set) {
  using Objects = Tarsk::Statistics::ObjectCounters;
  static constexpr std::uint32_t Objects::*kByKey[] = {
      &Objects::Processed,   &Objects::NotProcessed,   &Objects::Infected,        &Objects::Suspicious,
      &Objects::Disinfected, &Objects::NotDisinfected, &Objects::Deleted,         &Objects::NotDeleted,
      &Objects::Quarantined, &Objects::NotQuarantined, &Objects::BackedUp,        &Objects::NotBackedUp,
      &Objects::PasswordProtected, &Objects::Encrypted, &Objects::Corrupted,      &Objects::ProcessingErrors,
      &Objects::ThreatsDetected};
  Tarsk::Statistics::ScanTaskStatistics record;
  for (const auto& [key, value] : set) record.Objects.*kByKey[key - 1] = value;
  auto c = Quenta::Serialization::StlDTree::CreateContainer();
  Tarsk::Statistics::WriteStatistics(record, *c);
  return Quenta::Serialization::StlDTree::ToBinary(*c);
}

}  // namespace shelltest
