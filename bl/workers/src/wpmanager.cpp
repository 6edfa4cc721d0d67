/*
 * Brings the worker manager up and down and keeps the lookups and waits its other operations rest
 * on. Init subscribes to the signals; InitComplete then loads the limits, binds the surviving
 * workers and starts the periodic checks and the termination queue. The worker table, the limits
 * and the change counter each have a lock of their own. Changed raises the counter, and a waiter
 * sleeps in WaitForChange until it moves or time runs out. Shutdown takes all this down once; the
 * public class forwards to Impl.
 */
#include "tarsk/bl/wpmanager.h"

#include <exception>
#include <filesystem>
#include <thread>

#include "platform/text.h"
#include "wpmanager_internal.h"

namespace Tarsk::BL {

namespace {

// Folder and name are joined with no separator between them, so the folder must end in one.
// Without a folder the bare program name is returned.
std::string DefaultWorkerProgram() {
  std::wstring folder;
  if (!GetModuleFolder(nullptr, folder)) return kWorkerProgram;
  return platform::text::ToUtf8(folder) + kWorkerProgram;
}

}  // namespace

// ---------------------------------------------------------------------------

WPManager::Impl::Impl(WPManagerDirector& director, WPManagerOptions options)
    : director_(director), options_([&] {
        // The parameter is moved into options_ here, so the constructor body must read options_
        // and not the emptied parameter.
        if (options.workerProgram.empty()) options.workerProgram = DefaultWorkerProgram();
        return std::move(options);
      }()) {
  pp::ProcessFacts self;
  if (pp::QueryProcess(pp::CurrentProcessId(), self) == 0) serviceUid_ = self.uid;
  // The error_code form reports failure without throwing: a path that cannot be resolved leaves
  // workerProgramFile_ empty and the constructor goes on.
  std::error_code ec;
  workerProgramFile_ = std::filesystem::weakly_canonical(options_.workerProgram, ec).string();
}

WPManager::Impl::~Impl() {
  if (!shutDown_) Shutdown();
}

void WPManager::Impl::Init() {
  WPM_LOG(400, "Init", "register signal handler...");
  director_.SubscribeSignals(*this);
  // Set after the subscription went through, so Shutdown does not unsubscribe a handler whose
  // subscription threw.
  subscribed_ = true;
}

void WPManager::Impl::InitComplete() {
  WPM_LOG(400, "InitComplete", "load settings...");
  LoadLimits();
  WPM_LOG(400, "InitComplete", "bind available WPs...");
  BindAvailable();
  RemoveDeadWorkersFiles();
  WPM_LOG(400, "InitComplete", "init operations...");
  // The checks start after BindAvailable, so their first run already finds the surviving workers
  // in the table.
  crashCheck_.Start(timers_, [this] { CheckCrashes(); }, options_.crashCheckPeriodMs, options_.crashCheckPeriodMs);
  idleRelease_.Start(timers_, [this] { ReleaseIdle(); }, options_.idleCheckPeriodMs, options_.idleCheckPeriodMs);
  groupOffer_ = std::make_unique<platform::fsfilter::GroupOffer>(
      [this](pid_t pid, uid_t uid) { return OfferFilterGroup(pid, uid); });
  answerCheck_.Start(
      timers_, [this] { CheckAnswers(); }, options_.pingPeriodMs, options_.pingPeriodMs);
  terminations_.Start([this](std::int32_t& pid) { TerminateQueued(pid); });
}

// A throw and a nullopt from the director end alike: limits_ keeps its last values. New limits are
// built in a local and stored in one go, so a reader holding limitsLock_ never sees a new normal
// limit beside an old low one. The director is called before that lock is taken.
void WPManager::Impl::LoadLimits() {
  std::optional<Settings::BLSettings> settings;
  try {
    settings = director_.GetBLSettings();
  } catch (...) {
    WPM_LOG(200, "LoadSettings", "failed to get settings: " << CurrentErrorText());
  }
  if (!settings) {
    WPM_LOG(200, "LoadSettings", "settings are not available, the limits stay as they were");
    return;
  }
  WPLimits limits;
  // With auto scalability on and a computed count of 4, the limits become 4 normal and 1 low, and
  // the two configured counts are not read.
  if (settings->UseAutoScalability.Effective()) {
    limits.normalPriority = static_cast<std::uint16_t>(GetAutoScalabilityProcessCount());
    limits.lowPriority = 1;
  } else {
    limits.normalPriority = settings->ScalabilityProcessCount.Effective();
    limits.lowPriority = settings->ScalabilityLowPriorityProcessCount.Effective();
  }
  WPM_LOG(400, "LoadSettings",
          "normal priority limit=" << limits.normalPriority << ", low priority limit=" << limits.lowPriority);
  std::lock_guard guard(limitsLock_);
  limits_ = limits;
}

// ---------------------------------------------------------------------------
// The table.

WPProcessRecordPtr WPManager::Impl::FindById(std::uint32_t internalId) const {
  // Walks table_ without locking, so the caller must hold tableLock_. The returned pointer keeps
  // the record alive after the lock is gone, though the record may have left the table by then.
  for (const auto& record : table_) {
    if (record->InternalId() == internalId) return record;
  }
  return nullptr;
}

WPProcessRecordPtr WPManager::Impl::FindByPid(std::int32_t pid) const {
  if (pid <= 0) return nullptr;  // records still being created have no pid
  for (const auto& record : table_) {
    if (record->Pid() == pid) return record;
  }
  return nullptr;
}

std::uint32_t WPManager::Impl::NextInternalId() {
  if (lastId_ != 0xFFFFFFFFu) return ++lastId_;
  std::uint32_t id = 1;
  while (FindById(id)) ++id;
  lastId_ = id;
  return id;
}

// Take this number before looking at the table and pass it to WaitForChange. A change made between
// the look and the wait then ends the wait at once: with 7 seen and generation_ already 8, nobody
// sleeps.
std::uint64_t WPManager::Impl::Generation() {
  std::lock_guard guard(changeLock_);
  return generation_;
}

void WPManager::Impl::Changed() {
  {
    std::lock_guard guard(changeLock_);
    ++generation_;
  }
  changeSignal_.notify_all();
}

void WPManager::Impl::WaitForChange(std::uint64_t seen, Clock::time_point until) {
  std::unique_lock guard(changeLock_);
  // The predicate absorbs spurious wake-ups. A time-out is not reported, so the caller has to
  // check its condition and the clock again.
  changeSignal_.wait_until(guard, until, [&] { return generation_ != seen; });
}

void WPManager::Impl::Fire(SignalPtr signal) {
  // A throwing director costs the signal and a log line; the caller's own work goes on.
  try {
    director_.FireSignal(std::move(signal));
  } catch (...) {
    WPM_LOG(200, "FireSignal", "failed to fire signal: " << CurrentErrorText());
  }
}

// ---------------------------------------------------------------------------
// Shutdown.

void WPManager::Impl::Shutdown() {
  // The exchange lets one caller through. A second one returns at once, even while the first is
  // still waiting for workers to end.
  if (shutDown_.exchange(true)) return;
  stopping_ = true;
  if (subscribed_.exchange(false)) {
    try {
      director_.UnsubscribeSignals(*this);
    } catch (...) {
      WPM_LOG(200, "Shutdown", "failed to unregister signal handler: " << CurrentErrorText());
    }
  }
  WPM_LOG(400, "Shutdown", "cancel operations...");
  crashCheck_.Cancel();
  idleRelease_.Cancel();
  answerCheck_.Cancel();
  terminations_.Stop();
  groupOffer_.reset();

  WPM_LOG(400, "Shutdown", "terminate WPs...");
  struct Entry {
    pp::Process process;
    std::int32_t pid;
    bool soft;
  };
  std::vector<Entry> entries;
  std::vector<WPProcessRecordPtr> records;
  {
    TableLock lock(tableLock_, TableLock::kShared);
    records = table_;
  }
  // No new worker comes (acquisitions are refused from now on) and the
  // records stay in the table, so the workers' last calls are still served
  // while they shut down; the calls to them go out without the table lock.
  for (const auto& record : records) {
    const std::int32_t pid = record->Pid();
    WPM_LOG(400, "Shutdown", "terminating WP, pid=" << pid);
    const bool soft = RequestShutdown(*record);
    // The process is taken into the entry after the request has gone out, and the loop below then
    // works without the record or the table.
    entries.push_back({record->TakeProcess(), pid, soft});
  }

  // One deadline, set after the last request, serves all workers, so the waiting time does not add
  // up per worker.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.softShutdownTimeoutMs);
  for (bool first = true; !entries.empty(); first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An entry without a process, or whose process has ended, leaves the list. One without a soft
    // shutdown under way is killed in the first pass. With the default 15000 ms the others are
    // looked at about every 100 ms, roughly 150 times, before the kill.
    std::erase_if(entries, [&](Entry& e) {
      if (!e.process || e.process.Wait(0)) return true;
      if (e.soft && Clock::now() <= deadline) return false;  // give it more time
      Kill(e.process);
      return true;
    });
  }

  {
    TableLock lock(tableLock_, TableLock::kExclusive);
    table_.clear();
  }
  // Wakes callers asleep in WaitForChange, so they can see the emptied table now and not at their
  // time-out.
  Changed();
  // The workers are gone: a ping still waiting for one fails now.
  JoinPings(true);
  std::lock_guard guard(groupLock_);
  EndStandIn();
  group_.reset();
}

// ---------------------------------------------------------------------------

WPManager::WPManager(WPManagerDirector& director, WPManagerOptions options)
    : impl_(std::make_unique<Impl>(director, std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header just
// declares that class.
WPManager::~WPManager() = default;

void WPManager::Init() { impl_->Init(); }
void WPManager::InitComplete() { impl_->InitComplete(); }
void WPManager::Shutdown() { impl_->Shutdown(); }

std::shared_ptr<WPProxyForTaskInstanceWrap> WPManager::AcquireWPForTaskInstance(
    const platform::Uuid& runtimeTaskId, std::int32_t taskType, bool lowPriority, const std::optional<WPRunAs>& runAs) {
  return impl_->Acquire(runtimeTaskId, taskType, lowPriority, runAs);
}

std::shared_ptr<WPProxyForTaskInstanceWrap> WPManager::GetWPForTaskInstance(std::int32_t pid,
                                                                            const platform::Uuid& runtimeTaskId,
                                                                            std::int32_t taskType) {
  return impl_->GetForInstance(pid, runtimeTaskId, taskType);
}

void WPManager::GetAllWPs(std::vector<std::shared_ptr<WPProxyWrap>>& out) { impl_->GetAll(out); }
void WPManager::NotifyAvailableWPs(std::int32_t serviceState) { impl_->NotifyAvailable(serviceState); }
std::uint32_t WPManager::GetWPCount() { return impl_->Count(); }
bool WPManager::IsStartedWorker(std::int32_t pid, std::uint32_t uid) { return impl_->IsStarted(pid, uid); }
bool WPManager::IsRegisteredWorker(std::int32_t pid) { return impl_->IsRegistered(pid); }
bool WPManager::HoldsFileFilter(std::int32_t pid) {
  // The table is asked first, so the descriptors of a process that is not a registered worker are
  // not examined.
  return impl_->IsRegistered(pid) && platform::fsfilter::Intercepts(pid);
}
std::vector<FilterStandInCounts> WPManager::TakeEndedFilterStandIns() { return impl_->TakeEndedStandIns(); }
std::vector<FilterStandInCounts> WPManager::ReleaseFileFilter() { return impl_->ReleaseFileFilter(); }
bool WPManager::RegisterWP(std::int32_t pid, const std::wstring& endpoint) { return impl_->Register(pid, endpoint); }
void WPManager::TerminateWP(std::int32_t pid) { impl_->Terminate(pid); }

}  // namespace Tarsk::BL
