// A worker program run as the main service runs it, for tests of the tasks
// the worker hosts: a small main service (wp/core's test support) serves
// "norva_tarsk_bl" in the test's own folders, the worker registers with it,
// and the test drives tasks through the worker-control interface.
//
//   WorkerUnderTest worker("tasks", NORVAWP_PROGRAM);
//   worker.service().environment.bases = L"/some/bases/";   // before Start
//   worker.Start();
//   worker.StartTask(id, 16389, settings);
//   worker.WaitForState(id, Tarsk::kTaskStateCompleted);
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/testing/child_process.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/wpproxy.h"
#include "tarsk/settings/trace_settings.h"
#include "wp_test_support.h"

namespace wptest {

class WorkerUnderTest {
 public:
  using Control = Tarsk::Rpc::IRpcWPControl;

  WorkerUnderTest(const char* name, std::string program) : root_(name), program_(std::move(program)) {
    namespace fs = std::filesystem;
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* sub : {"run", "config", "data", "logs"}) fs::create_directories(root_.path() / sub);
    fs::permissions(root_.path() / "logs", fs::perms::all);
    ::setenv("NORVA_CONFIG_DIR", (root_.path() / "config").c_str(), 1);
    ::setenv("NORVAHALDEAPPDATA", (root_.path() / "data").c_str(), 1);
    Tarsk::Settings::WriteTraceConfiguration(L"logging=on;layout=basic;sub-system=*;sink=folder(" +
                                                 platform::text::FromUtf8((root_.path() / "logs").string()) +
                                                 L"/);level=debug",
                                             0);
    service_ = std::make_unique<SmallService>((root_.path() / "run").string());
    service_->registry.WaitForPids(true);
    // The settings-protection key every worker receives.
    ::unsetenv("NORVA_MACHINE_KEY");
    static const platform::crypto::RsaKeyPair pair = platform::crypto::GenerateRsaKeyPair(2048);
    service_->environment.key = platform::crypto::Protect(pair.private_key);
  }
  ~WorkerUnderTest() {
    service_->events.UnregisterTaskEventSink(&sink_);
    proxy_.reset();
    if (worker_) worker_->Kill();
    service_.reset();
  }

  SmallService& service() { return *service_; }
  const std::filesystem::path& root() const { return root_.path(); }
  bool ok() const { return service_->ok; }

  // Starts the worker and waits for its registration; false when it did not
  // register. A run-as worker (NORVA_WP_ACCOUNT) calls later as `alsoAsUid`.
  bool Start(std::uint32_t alsoAsUid = ~0u) {
    worker_ = std::make_unique<platform::testing::ChildProcess>(program_, std::vector<std::string>{});
    if (worker_->pid() <= 0) return false;
    service_->registry.AddStarted(worker_->pid(), ::geteuid());
    if (alsoAsUid != ~0u) service_->registry.AddStarted(worker_->pid(), alsoAsUid);
    if (!service_->registry.WaitRegistered(worker_->pid())) return false;
    proxy_ = Tarsk::BL::WPProxyImpl::Create(worker_->pid());
    return true;
  }
  // Tells the worker to shut down and returns its exit code.
  int Shutdown() {
    proxy_->Shutdown();
    proxy_.reset();
    const int status = worker_->Wait();
    worker_.reset();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  Tarsk::BL::WPProxyImpl& proxy() { return *proxy_; }

  // The worker-control status of the start.
  std::int16_t StartTask(const platform::Uuid& id, std::int32_t type, const Quenta::Serialization::IContainer& settings,
                         const Quenta::Serialization::IContainer* context = nullptr) {
    service_->events.RegisterTaskEventSink(id, &sink_);  // once per id
    Tarsk::Rpc::WPStartTaskRequest r;
    r.persistentTaskId = id;
    r.runtimeTaskId = id;
    r.taskType = type;
    r.settings = Quenta::Serialization::StlDTree::ToBinary(settings);
    if (context) r.context = Quenta::Serialization::StlDTree::ToBinary(*context);
    return proxy_->Call<Control::StartTask>(__LINE__, r);
  }
  bool WaitForState(std::int32_t state, std::chrono::milliseconds limit = 30s) {
    return wptest::WaitForState(sink_.seen, state, limit);
  }
  std::vector<std::int32_t> States() { return wptest::States(sink_.seen.Items()); }
  // The types of the events the service received.
  std::vector<std::int32_t> EventTypes() {
    std::vector<std::int32_t> types;
    for (const Seen& s : sink_.seen.Items()) types.push_back(s.type);
    return types;
  }
  Recorder<Seen>& seen() { return sink_.seen; }
  // The task's result or statistics container; null when the call failed.
  std::shared_ptr<const Quenta::Serialization::IContainer> Result(const platform::Uuid& id) {
    return Blob<Control::GetTaskResult>(id);
  }
  std::shared_ptr<const Quenta::Serialization::IContainer> Statistics(const platform::Uuid& id) {
    return Blob<Control::GetTaskStatistics>(id);
  }
  // Everything the worker logged.
  std::string Log() const {
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(root_.path() / "logs")) {
      std::ifstream in(f.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

 private:
  template <class Procedure>
  std::shared_ptr<const Quenta::Serialization::IContainer> Blob(const platform::Uuid& id) {
    Tarsk::Rpc::RpcBlob bytes;
    if (proxy_->Call<Procedure>(__LINE__, id, bytes) != 0) return nullptr;
    return Quenta::Serialization::StlDTree::CreateContainer(bytes);
  }

  platform::testing::TempDir root_;
  std::string program_;
  std::unique_ptr<SmallService> service_;
  SeenSink sink_;
  std::unique_ptr<platform::testing::ChildProcess> worker_;
  std::shared_ptr<Tarsk::BL::WPProxyImpl> proxy_;
};

}  // namespace wptest
