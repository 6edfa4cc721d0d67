// What the parts of the worker manager share: the manager's state and the
// operations its parts call on one another, the table lock and the log line.
// The parts: lifetime and the table (wpmanager.cpp), handing workers to task
// instances (wpmanager_acquire.cpp), starting a worker and its registration
// (wpmanager_start.cpp), binding the workers of an earlier run
// (wpmanager_bind.cpp), supervision (wpmanager_supervise.cpp) and telling the
// workers (wpmanager_notify.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/fsfilter/filter.h"
#include "platform/logging.h"
#include "platform/process.h"
#include "quenta/error.h"
#include "quenta/threading/rw_mutex.h"
#include "quenta/threading/timer.h"
#include "quenta/threading/work_queue.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/wpmanager.h"
#include "wpprocessrecord.h"

namespace Tarsk::BL {

namespace pp = platform::process;
using Control = Rpc::IRpcWPControl;
using Clock = std::chrono::steady_clock;

constexpr char kWorkerProgram[] = "norvawp";

#define WPM_LOG(level, operation, ...) NORVA_LOG(GetServiceLogger(), level, "WPManager::" operation, __VA_ARGS__)

// The manager's own helpers, in a namespace of their own so that no other
// library's names meet them.
namespace wpm {

// The text of the exception being handled, the same as every log line of
// the service gives it.
using Quenta::CurrentErrorText;

// A reader/writer guard that takes the table lock one way and always lets go.
class TableLock {
 public:
  enum Mode { kShared, kExclusive };
  TableLock(rw_mutex& m, Mode mode) : lock_(m) { mode == kShared ? lock_.lock_shared() : lock_.lock(); }

 private:
  rw_mutex::scoped_lock lock_;
};

}  // namespace wpm

using wpm::CurrentErrorText;
using wpm::TableLock;

class WPManager::Impl : public SignalHandler<AppSettingsChangedSignal>,
                        public SignalHandler<NewBasesAttachedSignal>,
                        public WPProxyRefCounter,
                        public WPProxyForTaskInstanceRefCounter {
 public:
  Impl(WPManagerDirector& director, WPManagerOptions options);
  ~Impl() override;

  void Init();
  void InitComplete();
  void Shutdown();

  std::shared_ptr<WPProxyForTaskInstanceWrap> Acquire(const platform::Uuid& r, std::int32_t t, bool lowPriority,
                                                      const std::optional<WPRunAs>& runAs);
  std::shared_ptr<WPProxyForTaskInstanceWrap> GetForInstance(std::int32_t pid, const platform::Uuid& r,
                                                             std::int32_t t);
  void GetAll(std::vector<std::shared_ptr<WPProxyWrap>>& out);
  void NotifyAvailable(std::int32_t serviceState);
  std::uint32_t Count();

  bool IsStarted(std::int32_t pid, std::uint32_t uid);
  bool IsRegistered(std::int32_t pid);
  std::vector<FilterStandInCounts> TakeEndedStandIns();
  std::vector<FilterStandInCounts> ReleaseFileFilter();
  bool Register(std::int32_t pid, const std::wstring& endpoint);
  void Terminate(std::int32_t pid);

  void Handle(const AppSettingsChangedSignal& signal) override;
  void Handle(const NewBasesAttachedSignal& signal) override;
  void ReleaseWPProxyRef(std::int32_t pid) override;
  void ReleaseWPProxyRef(std::int32_t pid, const platform::Uuid& runtimeTaskId, std::int32_t taskType) override;

 private:
  std::int64_t Now() const { return options_.clock ? options_.clock() : platform::clock::UnixSeconds(); }
  WPLimits Limits() const {
    std::lock_guard guard(limitsLock_);
    return limits_;
  }
  void LoadLimits();

  // Callers hold the table lock.
  WPProcessRecordPtr FindById(std::uint32_t internalId) const;
  WPProcessRecordPtr FindByPid(std::int32_t pid) const;
  std::uint32_t NextInternalId();

  // The engine's temporary folders that workers no longer running left.
  void RemoveDeadWorkersFiles();
  // Starts the process of the new record, for the account `runAsUser` when
  // it is not empty; its pid, or 0 when there is none (the record is then
  // gone from the table).
  std::int32_t CompleteCreation(std::uint32_t internalId, std::uint32_t kind, const std::string& runAsUser);
  // The pid and proxy of the worker once it has registered; no proxy when
  // it is gone or did not register in time (it is then ended).
  std::pair<std::int32_t, std::shared_ptr<WPProxyImpl>> WaitRegistration(std::uint32_t internalId);
  // Takes back the reference and the instance of an acquisition that failed.
  void Abandon(std::uint32_t internalId, const platform::Uuid& runtimeTaskId);
  void BindAvailable();
  // Attaches the worker serving the endpoint `name` of the run-time folder
  // once it is proven to be one of ours.
  void BindWorker(const std::string& name);
  bool IsWorkerProgram(const std::string& executable) const;

  void CheckCrashes();
  // Pings the registered workers (each on a thread of its own, so that a
  // stalled one costs only itself) and kills those that stopped answering.
  void CheckAnswers();
  void KillUnresponsive(const WPProcessRecordPtr& record, std::int64_t silentMs);
  void JoinPings(bool all);
  // Keeps the group of the worker that holds the file filter, or lets it go
  // once no worker has held it for filterKeepMs.
  void KeepFilterGroup();
  // A duplicate of the kept group for worker `pid`, when none of the other
  // workers holds it (the one that held it died); none otherwise.
  platform::UniqueFd OfferFilterGroup(pid_t pid, uid_t uid);
  // Under groupLock_: the service stops answering the kept group's accesses;
  // what it did is kept for the on-access run (endedStandIns_). True when it
  // was answering: FilterStandInEndedSignal is then fired, once groupLock_
  // is let go.
  bool EndStandIn();
  // KeepFilterGroup's work, under groupLock_; true when a stand-in ended.
  bool KeepFilterGroupLocked(const std::vector<std::int32_t>& pids);

  void ReleaseIdle();
  void TerminateQueued(std::int32_t pid);
  // Asks the worker to shut down; true when it took the request.
  bool RequestShutdown(WPProcessRecord& record);
  // Shuts the worker down, killing it when it has not ended in time.
  void InternalTerminate(WPProcessRecord& record);
  void Kill(pp::Process& process);
  // Calls `call` on the proxy of every worker of the table, in order; what a
  // worker call raises is handed to `failed`.
  template <typename Call, typename Failed>
  void ForEachProxy(Call call, Failed failed);
  void Fire(SignalPtr signal);

  // Registration waits sleep on this; every change of a record's state or
  // of the table's membership advances the generation.
  std::uint64_t Generation();
  void Changed();
  void WaitForChange(std::uint64_t seen, Clock::time_point until);

  WPManagerDirector& director_;
  const WPManagerOptions options_;
  std::uint32_t serviceUid_ = 0xFFFFFFFFu;
  std::string workerProgramFile_;  // the worker program, as /proc names it

  mutable rw_mutex tableLock_;
  std::vector<WPProcessRecordPtr> table_;
  std::uint32_t lastId_ = 0;

  mutable std::mutex limitsLock_;
  WPLimits limits_;

  std::mutex changeLock_;
  std::condition_variable changeSignal_;
  std::uint64_t generation_ = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> shutDown_{false};
  Quenta::threading::timer_queue timers_;
  Quenta::threading::periodic_timer crashCheck_;
  Quenta::threading::periodic_timer idleRelease_;
  Quenta::threading::periodic_timer answerCheck_;
  struct Ping {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex pingsLock_;
  std::vector<Ping> pings_;
  std::mutex groupLock_;
  platform::UniqueFd group_;
  std::int64_t orphanedSince_ = 0;  // steady-clock ms since no worker holds group_; 0: one does
  std::unique_ptr<platform::fsfilter::GroupOffer> groupOffer_;
  std::unique_ptr<platform::fsfilter::GroupStandIn> standIn_;  // under groupLock_
  std::int64_t standInSince_ = 0;                             // steady-clock ms, under groupLock_
  std::vector<FilterStandInCounts> endedStandIns_;            // not yet taken, under groupLock_
  Quenta::threading::work_queue<std::int32_t> terminations_;
};

}  // namespace Tarsk::BL
