// Supervision: crashed and idle workers, and ending a worker.
#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <iterator>

#include "platform/fsfilter/areas.h"
#include "wpmanager_internal.h"

namespace Tarsk::BL {

// Sorts the table into ended and living records under the exclusive lock, then tells of the
// crashes after letting it go, so a signal handler may use the table itself. A registered worker's
// end fires WPCrashedSignal; a kStarted one is dropped without a signal.
void WPManager::Impl::CheckCrashes() {
  std::vector<std::int32_t> crashed;
  bool dropped = false;
  try {
    TableLock lock(tableLock_, TableLock::kExclusive);
    // The table changes only once the whole of it was looked at: a failure
    // on the way leaves it as it was, for the next check.
    std::vector<WPProcessRecordPtr> kept;
    kept.reserve(table_.size());
    for (const auto& record : table_) {
      const auto state = record->GetState();
      // A kCreated record has no process to have ended yet: CompleteCreation gives it one and
      // moves it to kStarted under this same lock. Dropping it here would make that start fail
      // with its record not found.
      if (state != WPProcessRecord::kCreated && record->ProcessEnded()) {
        dropped = true;
        // One that never registered ran nothing: it is dropped silently.
        if (state == WPProcessRecord::kNormal) crashed.push_back(record->Pid());
        WPM_LOG(300, "CheckCrashes", "WP process ended, pid=" << record->Pid() << ", state=" << state);
        continue;
      }
      kept.push_back(record);
    }
    table_.swap(kept);
  } catch (...) {
    WPM_LOG(200, "CheckCrashes", "failed: " << CurrentErrorText());
    // The table still holds the ended records, so the next check finds them again. Firing for
    // those collected so far would tell of the same crash twice.
    crashed.clear();
    dropped = false;
  }
  // Wakes WaitRegistration, which then finds its record gone and gives up before its deadline.
  if (dropped) Changed();
  // Before the crash is told: the worker that takes the task over finds the
  // group kept.
  KeepFilterGroup();
  for (const std::int32_t pid : crashed) Fire(std::make_shared<WPCrashedSignal>(pid));
}

namespace {

// Silence and the filter times are measured on the steady clock, so setting the system time
// neither kills a worker nor releases the group early. ReleaseIdle uses Now() instead, because
// last uses are stored in that time.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Copies the registered records under the shared lock and works on the copies, since
// KillUnresponsive takes the same lock exclusively and would block on our own shared hold. With
// unresponsiveMs at 60000, a worker silent for 59999 ms is pinged again and one silent for 60000
// ms is killed.
void WPManager::Impl::CheckAnswers() {
  JoinPings(false);
  std::vector<WPProcessRecordPtr> records;
  {
    TableLock lock(tableLock_, TableLock::kShared);
    for (const auto& record : table_) {
      if (record->GetState() == WPProcessRecord::kNormal && record->Pid() > 0) records.push_back(record);
    }
  }
  const std::int64_t now = SteadyMs();
  for (const auto& record : records) {
    const std::int64_t silent = now - record->LastAnswer(now);
    if (silent >= static_cast<std::int64_t>(options_.unresponsiveMs)) {
      KillUnresponsive(record, silent);
      continue;
    }
    // A true BeginPing must be matched by one EndPing: the ping thread calls it when done, or the
    // catch below does when no thread could be started. Without it the record would stay marked as
    // being pinged.
    if (stopping_ || !record->BeginPing()) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      // The thread holds the record and the flag by shared pointer and nothing of the manager, so
      // the record may leave the table while the call is still stalled.
      std::thread thread([record, done] {
        const std::int32_t pid = record->Pid();
        try {
          // A binding of its own: a ping never waits behind the task calls.
          if (WPProxyImpl::Create(pid)->GetProcessInfo() == pid) record->Answered(SteadyMs());
        } catch (...) {
          // No answer: the silence goes on counting.
        }
        record->EndPing();
        // Set last, so that JoinPings(false) picks a thread with nothing left to do and its join
        // does not wait on a stalled worker.
        done->store(true);
      });
      std::lock_guard guard(pingsLock_);
      pings_.push_back({std::move(thread), std::move(done)});
    } catch (...) {
      record->EndPing();
      WPM_LOG(200, "CheckAnswers", "failed to ping WP, pid=" << record->Pid() << ": " << CurrentErrorText());
    }
  }
}

// Taking the record out of the table decides who ends the worker. CheckCrashes, ReleaseIdle and
// TerminateQueued remove records under the same lock, so whichever comes first does the ending and
// the signal is not fired twice.
void WPManager::Impl::KillUnresponsive(const WPProcessRecordPtr& record, std::int64_t silentMs) {
  {
    TableLock lock(tableLock_, TableLock::kExclusive);
    const auto it = std::find(table_.begin(), table_.end(), record);
    if (it == table_.end()) return;  // ended or released meanwhile
    table_.erase(it);
  }
  const std::int32_t pid = record->Pid();
  WPM_LOG(200, "CheckAnswers",
          "WP does not answer, pid=" << pid << ", silent for " << silentMs << " ms: it is killed and replaced");
  Changed();
  // No soft shutdown: a worker that does not answer cannot take one.
  pp::Process process = record->TakeProcess();
  if (process) Kill(process);
  // The group is looked after before the crash is told, in the same order as in CheckCrashes.
  KeepFilterGroup();
  Fire(std::make_shared<WPCrashedSignal>(pid));
}

// The pids are collected first and the table lock let go before groupLock_ is taken, so the two
// are not nested. The signal goes out after groupLock_ as well: a handler calling
// TakeEndedStandIns would otherwise block on it.
void WPManager::Impl::KeepFilterGroup() {
  std::vector<std::int32_t> pids;
  try {
    TableLock lock(tableLock_, TableLock::kShared);
    for (const auto& record : table_) {
      if (record->GetState() == WPProcessRecord::kNormal && record->Pid() > 0) pids.push_back(record->Pid());
    }
  } catch (...) {
    // Going on with an incomplete list could make a held group look orphaned and start its
    // countdown.
    return;
  }
  bool ended = false;
  {
    std::lock_guard guard(groupLock_);
    ended = KeepFilterGroupLocked(pids);
  }
  if (ended) Fire(std::make_shared<FilterStandInEndedSignal>());
}

bool WPManager::Impl::KeepFilterGroupLocked(const std::vector<std::int32_t>& pids) {
  if (group_) {
    for (const std::int32_t pid : pids) {
      if (!platform::fsfilter::HoldsGroup(pid, group_.get())) continue;
      if (orphanedSince_ != 0) WPM_LOG(300, "KeepFilterGroup", "file filter taken over, pid=" << pid);
      orphanedSince_ = 0;
      return EndStandIn();
    }
    const std::int64_t now = SteadyMs();
    if (orphanedSince_ == 0) {
      orphanedSince_ = now;
      WPM_LOG(300, "KeepFilterGroup",
              "no WP holds the file filter: kept for the next one for up to " << options_.filterKeepMs << " ms");
      return false;
    }
    if (!standIn_ && now - orphanedSince_ >= static_cast<std::int64_t>(options_.filterStandInMs)) {
      WPM_LOG(200, "KeepFilterGroup",
              "no WP took the file filter over within " << options_.filterStandInMs
                                                        << " ms: until one does, the service allows the accesses of "
                                                           "its own processes and denies the others");
      standIn_ = std::make_unique<platform::fsfilter::GroupStandIn>(group_.get(), ::getpid());
      standInSince_ = now;
    }
    if (now - orphanedSince_ < static_cast<std::int64_t>(options_.filterKeepMs)) return false;
    const bool ended = EndStandIn();
    WPM_LOG(200, "KeepFilterGroup",
            "no WP took the file filter over within " << options_.filterKeepMs
                                                      << " ms: released, the kernel allows what it still held");
    group_.reset();
    orphanedSince_ = 0;
    return ended;
  }
  for (const std::int32_t pid : pids) {
    if (platform::UniqueFd group = platform::fsfilter::TakeGroupOf(pid)) {
      WPM_LOG(400, "KeepFilterGroup", "file filter of WP kept, pid=" << pid);
      group_ = std::move(group);
      return false;
    }
  }
  return false;
}

// Every refusal returns an empty descriptor. A worker already calling as a run-as account is
// refused by its uid.
platform::UniqueFd WPManager::Impl::OfferFilterGroup(pid_t pid, uid_t uid) {
  if (uid != serviceUid_) return platform::UniqueFd();
  bool ours = false;
  std::vector<std::int32_t> others;
  try {
    TableLock lock(tableLock_, TableLock::kShared);
    for (const auto& record : table_) {
      const auto state = record->GetState();
      // Started workers count too: one may ask before it has registered, and another may already
      // hold the group.
      if (state != WPProcessRecord::kNormal && state != WPProcessRecord::kStarted) continue;
      if (record->Pid() == pid) {
        ours = true;
      } else if (record->Pid() > 0) {
        others.push_back(record->Pid());
      }
    }
  } catch (...) {
    return platform::UniqueFd();
  }
  if (!ours) return platform::UniqueFd();
  platform::UniqueFd offered;
  bool ended = false;
  {
    std::lock_guard guard(groupLock_);
    if (!group_) return platform::UniqueFd();
    for (const std::int32_t other : others) {
      if (platform::fsfilter::HoldsGroup(other, group_.get())) return platform::UniqueFd();
    }
    // Nothing the service read may be left for the next worker to answer.
    ended = EndStandIn();
    WPM_LOG(300, "KeepFilterGroup", "file filter handed to WP, pid=" << pid);
    // A duplicate, so the service keeps its own for the next time a holder dies; close-on-exec
    // keeps it out of programs the service starts. orphanedSince_ is left alone:
    // KeepFilterGroupLocked clears it once it sees the worker holding the group.
    offered = platform::UniqueFd(::fcntl(group_.get(), F_DUPFD_CLOEXEC, 0));
  }
  if (ended) Fire(std::make_shared<FilterStandInEndedSignal>());
  return offered;
}

bool WPManager::Impl::EndStandIn() {
  if (!standIn_) return false;
  FilterStandInCounts counts;
  counts.durationMs = std::max<std::int64_t>(0, SteadyMs() - standInSince_);
  counts.allowedOwn = standIn_->allowed();
  counts.allowedRoot = standIn_->allowed_root();
  counts.excluded = standIn_->excluded();
  counts.denied = standIn_->denied();
  standIn_.reset();
  WPM_LOG(200, "KeepFilterGroup",
          "while no WP held the file filter (" << counts.durationMs << " ms) the service allowed " << counts.allowedOwn
                                               << " accesses of its own processes, " << counts.allowedRoot
                                               << " of root's, " << counts.excluded << " excluded ones and denied "
                                               << counts.denied << " others");
  // Bounded: a run that never takes them keeps the newest.
  constexpr std::size_t kKept = 64;
  // The oldest is at the front: a 65th entry pushes out the first.
  if (endedStandIns_.size() >= kKept) endedStandIns_.erase(endedStandIns_.begin());
  endedStandIns_.push_back(counts);
  return true;
}

std::vector<FilterStandInCounts> WPManager::Impl::TakeEndedStandIns() {
  std::lock_guard guard(groupLock_);
  std::vector<FilterStandInCounts> out;
  out.swap(endedStandIns_);
  return out;
}

std::vector<FilterStandInCounts> WPManager::Impl::ReleaseFileFilter() {
  std::lock_guard guard(groupLock_);
  // The result is not needed: the counts go back to the caller with the return value, so no signal
  // is fired.
  EndStandIn();
  if (group_) {
    WPM_LOG(300, "KeepFilterGroup", "file protection ended: the kept file filter is released");
    group_.reset();
  }
  orphanedSince_ = 0;
  // No group marks the area mounts any more (a worker that still intercepts
  // removes its own when its instance stops): they go now, not at the next
  // start.
  try {
    platform::fsfilter::ReleaseAreaMounts();
  } catch (...) {
    WPM_LOG(200, "KeepFilterGroup", "failed to take the area mounts down: " << CurrentErrorText());
  }
  std::vector<FilterStandInCounts> out;
  out.swap(endedStandIns_);
  return out;
}

// Running pings are moved to the front and kept, finished ones are taken out under the lock and
// joined after it, so a slow join does not hold up pingsLock_. With `all` set, it waits for the
// running ones too. An entry must be joined before it is destroyed, as destroying a joinable
// std::thread ends the program.
void WPManager::Impl::JoinPings(bool all) {
  std::vector<Ping> finished;
  {
    std::lock_guard guard(pingsLock_);
    auto keep = std::partition(pings_.begin(), pings_.end(), [&](const Ping& p) { return !all && !p.done->load(); });
    std::move(keep, pings_.end(), std::back_inserter(finished));
    pings_.erase(keep, pings_.end());
  }
  for (auto& ping : finished) ping.thread.join();
}

// With idleReleaseSeconds 600 and a last use at 1000, an unreferenced worker stays at 1599 and is
// released at 1600. Choosing and removing happen under one exclusive lock, so no lookup in the
// table can find a worker already chosen.
void WPManager::Impl::ReleaseIdle() {
  std::vector<WPProcessRecordPtr> released;
  try {
    const std::int64_t now = Now();
    TableLock lock(tableLock_, TableLock::kExclusive);
    std::vector<WPProcessRecordPtr> kept;
    kept.reserve(table_.size());
    for (const auto& record : table_) {
      // A last use in the future (the clock was set back) keeps the worker.
      const bool idle = record->GetState() == WPProcessRecord::kNormal && record->RefCount() == 0 &&
                        now - record->LastUse() >= options_.idleReleaseSeconds;
      (idle ? released : kept).push_back(record);
    }
    table_.swap(kept);
  } catch (...) {
    // The table stays as it was: none of its workers is released.
    WPM_LOG(200, "ReleaseIdleWPs", "failed: " << CurrentErrorText());
    released.clear();
  }
  if (!released.empty()) Changed();
  for (const auto& record : released) {
    WPM_LOG(400, "ReleaseIdleWPs", "idle WP released, pid=" << record->Pid());
    // Told before the worker is ended, unlike in TerminateQueued, because InternalTerminate may
    // wait the whole soft shutdown timeout, one worker after another.
    Fire(std::make_shared<WPReleasedSignal>(record->Pid()));
    InternalTerminate(*record);
  }
}

// Queues the pid and leaves the ending to TerminateQueued, since that can take the soft shutdown
// timeout and then the wait in Kill.
void WPManager::Impl::Terminate(std::int32_t pid) {
  WPM_LOG(400, "TerminateWP", "enqueue WP termination request, pid=" << pid);
  terminations_.Push(pid);
}

// The record leaves the table before the slow part, so a second request for the same pid finds
// nothing and just logs.
void WPManager::Impl::TerminateQueued(std::int32_t pid) {
  WPM_LOG(400, "TerminateWPsCallback", "try to find WP in the table, pid=" << pid);
  WPProcessRecordPtr record;
  {
    TableLock lock(tableLock_, TableLock::kExclusive);
    record = FindByPid(pid);
    if (record) std::erase(table_, record);
  }
  if (!record) {
    WPM_LOG(200, "TerminateWPsCallback", "can't find specified WP, pid=" << pid);
    return;
  }
  WPM_LOG(400, "TerminateWPsCallback", "specified WP found and removed from the table, pid=" << pid);
  Changed();
  WPM_LOG(400, "TerminateWPsCallback", "try to terminate WP, pid=" << pid);
  InternalTerminate(*record);
  WPM_LOG(400, "TerminateWPsCallback", "WP terminated, pid=" << pid);
  // Fired once InternalTerminate is through; a requested termination is told with the same signal
  // as a crash.
  Fire(std::make_shared<WPCrashedSignal>(pid));
  WPM_LOG(400, "TerminateWPsCallback", "WPCrashedSignal fired, pid=" << pid);
}

// True means the call went through, not that the process has ended; InternalTerminate waits for
// that.
bool WPManager::Impl::RequestShutdown(WPProcessRecord& record) {
  const std::int32_t pid = record.Pid();
  try {
    const auto proxy = record.Proxy();
    if (!proxy) {
      WPM_LOG(300, "TerminateWP", "WP proxy is invalid, pid=" << pid);
      return false;
    }
    WPM_LOG(400, "TerminateWP", "perform WP soft shutdown, pid=" << pid);
    proxy->Shutdown();
    WPM_LOG(400, "TerminateWP", "WP soft shutdown initialized, pid=" << pid);
    return true;
  } catch (...) {
    WPM_LOG(200, "TerminateWP", "soft WP shutdown failed, pid=" << pid << ", error:\n" << CurrentErrorText());
    return false;
  }
}

// The caller has already taken the record out of the table. A worker that took the request gets
// softShutdownTimeoutMs to end and is killed after that; one that could not be asked is killed
// without waiting.
void WPManager::Impl::InternalTerminate(WPProcessRecord& record) {
  const bool soft = RequestShutdown(record);
  pp::Process process = record.TakeProcess();
  if (process && (!soft || !process.Wait(options_.softShutdownTimeoutMs))) Kill(process);
}

void WPManager::Impl::Kill(pp::Process& process) {
  const std::int32_t pid = process.pid();
  WPM_LOG(400, "TerminateWP", "perform WP termination, pid=" << pid);
  const platform::Status status = process.Signal(SIGKILL);
  // Not found means the process was already gone, which is as good as killed.
  if (status == platform::status::kSuccess || status == platform::status::kFileNotFound) {
    WPM_LOG(400, "TerminateWP", "WP terminated successfully, pid=" << pid);
  } else {
    WPM_LOG(200, "TerminateWP", "WP termination failed, pid=" << pid << ", error=0x" << std::hex << status);
  }
  // Reap it: a killed worker ends at once.
  process.Wait(5000);
}

}  // namespace Tarsk::BL
