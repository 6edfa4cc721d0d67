// The script-monitoring component (norvascm.so): its task registers a checker
// with the script-check dispatcher (ipc/script_check.h), which from then on
// hands it every script a script host is about to run; the checker scans the
// script's text with the worker's engine under the task's script rule and
// answers deny or allow, tells the worker through a task message (133 denied,
// 134 allowed) and counts both.
//
// The worker reaches the component only through QueryTaskInterface and the
// ADTASK::IScanTask it hands out (entry.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/component_task.h"
#include "component/records.h"
#include "component/statistics.h"
#include "ipc/script_check.h"
#include "platform/rpc/runtime.h"

namespace norvascm {

// The component's logger ("scrch").
logging::logger ScrchLog();

// "ScriptDeny", "ScriptAllow" or "%#x".
std::string VerdictName(std::int32_t verdict);

class CScrchTask;

// The checker: serves ISCDispatcher for its task on an endpoint of its own
// ("norva_scm:<pid>:<serial>", Tarsk::Rpc::ScriptCheckerEndpoint) while the
// task is registered with the dispatcher. Only root and the account that
// serves the dispatcher's endpoint may call it.
class CSCSink {
 public:
  explicit CSCSink(CScrchTask& task);
  ~CSCSink();
  CSCSink(const CSCSink&) = delete;
  CSCSink& operator=(const CSCSink&) = delete;

  // Starts serving; 0, or the run-time's status.
  platform::Status Serve();
  // Stops serving and waits for the calls that run.
  void Disconnect();
  const std::wstring& endpoint() const { return endpoint_; }

  // The procedures, callable without the run-time. A script whose check
  // failed is answered Tarsk::Rpc::kScriptNotChecked (unless a deny was
  // reached), which its host treats as a script that could not be checked.
  std::int32_t IsReady(std::int16_t& ready);
  std::int32_t CheckScript(const Tarsk::Rpc::ScriptRequestInfo& request, std::int32_t& result);
  // The same for a script in the sealed memory file the current call
  // carries, of `size` bytes; E_INVALIDARG when the call carries no such file.
  std::int32_t CheckScriptDescriptor(const Tarsk::Rpc::ScriptRequestInfo& request, std::uint32_t size,
                                     std::int32_t& result);

 private:
  platform::Status Admit(const platform::rpc::CallAttributes& call);
  std::int32_t CheckUnits(const Tarsk::Rpc::ScriptRequestInfo& request, const std::uint16_t* units, std::size_t count,
                          std::int32_t& result);

  CScrchTask& task_;
  // The number in the endpoint's name, which no other live checker of the
  // process holds; 0 (no name) when all are held.
  std::uint32_t serial_;
  std::wstring endpoint_;
  std::unique_ptr<platform::rpc::Server> server_;
};

class CScrchTask final : public component::framework::ComponentTask {
 public:
  CScrchTask();

  // For the checker: the mission copy in force, null before a start.
  std::shared_ptr<component::framework::MissionCopy> CurrentMission() const { return mission(); }
  CSCRCHStatistic* ScriptStatistics() const;
  // Whether the task checks scripts now: from its registration with the
  // dispatcher (in the start, before the state says running) to its stop,
  // and not paused.
  bool Ready();
  // Brackets one check; EnterCheck is false while the task stops.
  bool EnterCheck();
  void LeaveCheck();

 protected:
  ~CScrchTask() override;
  std::int32_t OnStart(const component::framework::MissionCopy& mission) override;
  std::int32_t OnRestart(const component::framework::MissionCopy& mission) override;
  void OnStop() override;
  void OnStateEntered(std::int32_t state) override;
  std::unique_ptr<CLTASK::CProcessingStatistic> MakeStatistics() override;
  // None for a record of another kind than the script checker's.
  std::unique_ptr<CLTASK::CProtectionTask> CopyParameters(const CLTASK::CProtectionTask& record) override;

 private:
  // Serves the checker's endpoint and binds the dispatcher: 0, or 20 when
  // the endpoint cannot be served or the dispatcher's endpoint is served by
  // an account not to be trusted. A dispatcher that does not run (yet) is no
  // failure: the checker registers once it runs.
  std::int32_t StartInterceptor();
  // Registers the checker with the dispatcher (the task is running) and
  // watches the registration. A dispatcher that cannot be reached is told
  // to the worker as a lost one (the task does not say it protects until
  // the checker is registered); on a refusal everything StartInterceptor set
  // up is undone.
  bool RegisterInterceptor();
  // Asks the dispatcher to forget its cached verdicts: 0, 3 (unreachable) or 9.
  std::int32_t ResetInterceptor();
  // Waits for running checks (60 s at most), then leaves the dispatcher: 0 or 10.
  std::int32_t StopInterceptor();

  std::unique_ptr<CSCSink> sink_;
  platform::rpc::BindingHandle registrar_ = nullptr;
  // Repeats the registration every second until the stop (a dispatcher that
  // started again gets the checker back).
  void WatchRegistration(const std::wstring& endpoint, bool lost);

  std::atomic<std::uint32_t> cookie_{0};
  std::mutex watch_lock_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = true;
  std::thread watcher_;
  std::mutex checks_lock_;
  std::condition_variable checks_done_;
  std::uint32_t active_checks_ = 0;
  bool stopping_ = true;
  std::atomic<bool> checking_{false};
};

// A binding to the dispatcher's endpoint whose server is root or this
// process's own account; null when the dispatcher cannot be reached.
platform::rpc::BindingHandle BindDispatcher();

}  // namespace norvascm
