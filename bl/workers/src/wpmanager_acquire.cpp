// Handing workers to task instances, and taking them back.
#include "platform/text.h"
#include "wpmanager_internal.h"

namespace Tarsk::BL {

// ---------------------------------------------------------------------------
// Acquiring a worker for a task instance.

std::shared_ptr<WPProxyForTaskInstanceWrap> WPManager::Impl::Acquire(const platform::Uuid& r, std::int32_t t,
                                                                     bool lowPriority,
                                                                     const std::optional<WPRunAs>& runAs) {
  // Works in two steps: under the exclusive table lock a worker is chosen and reserved, or a
  // record for a new one added; then, with the lock released, the process is started if need be
  // and its registration awaited.
  const std::uint32_t kind = lowPriority ? kLowPriorityWorker : kNormalPriorityWorker;
  // The service's own account needs no worker of its own.
  const bool foreign = runAs && runAs->uid != serviceUid_;
  // With the service at uid 990, a task for uid 1000 gets account 1000 and its user name; a task
  // naming uid 990 is treated as one without runAs.
  const std::uint32_t account = foreign ? runAs->uid : serviceUid_;
  const std::string runAsUser = foreign ? runAs->user : std::string();
  WPM_LOG(500, "AcquireWPForTaskInstance",
          "begin, rtid=" << platform::text::UuidToString(r) << ", type=0x" << std::hex << t << std::dec << ", kind=" << kind
                         << ", account=" << account);
  if (stopping_) {
    WPM_LOG(300, "AcquireWPForTaskInstance", "the service is stopping, no WP is given");
    return nullptr;
  }
  const WPLimits limits = Limits();
  std::uint32_t id = 0;
  bool created = false;
  {
    // Exclusive, so that choice and reservation are one step: a second caller sees the load with
    // this instance already counted.
    TableLock lock(tableLock_, TableLock::kExclusive);
    std::vector<WPLoad> loads;
    loads.reserve(table_.size());
    for (const auto& record : table_) {
      // A worker serves only the account it runs as.
      if (record->Account() != account) continue;
      // Both kinds of worker go in, as ChooseWorker sorts them out itself. Leaving out other
      // accounts is what makes the limits count per account: with a limit of 1 and a busy worker
      // of account 990, the first task of account 1000 still sees an empty list and gets a new
      // worker.
      loads.push_back({record->InternalId(), record->Kind(), record->HasInstance(r), record->Counts()});
    }
    const WPChoice choice = ChooseWorker(loads, t, kind, limits);
    const std::int64_t now = Now();
    switch (choice.kind) {
      case WPChoice::kNone:
        WPM_LOG(300, "AcquireWPForTaskInstance", "no WP can take the instance");
        return nullptr;
      case WPChoice::kExisting: {
        WPM_LOG(400, "AcquireWPForTaskInstance", "existing WP selected, internalId=" << choice.internalId);
        const WPProcessRecordPtr record = FindById(choice.internalId);
        if (!record) {
          WPM_LOG(200, "AcquireWPForTaskInstance", "WP disappiared from the table.");
          return nullptr;
        }
        // Reserved before the lock is released, so the worker does not count as idle while this
        // caller waits for its proxy.
        record->AddRef(now);
        record->AddInstance(r, t);
        id = choice.internalId;
        break;
      }
      case WPChoice::kNew: {
        id = NextInternalId();
        auto record = std::make_shared<WPProcessRecord>(id, kind, account, now);
        record->AddRef(now);
        record->AddInstance(r, t);
        // The record enters the table before it has a process. Later callers may choose it
        // meanwhile and wait for the same registration.
        table_.push_back(std::move(record));
        created = true;
        WPM_LOG(400, "AcquireWPForTaskInstance", "new WP record added, internalId=" << id);
        break;
      }
    }
  }

  // The caller that added the record starts the process; those sharing the record go straight to
  // the wait.
  if (created && CompleteCreation(id, kind, runAsUser) == 0) {
    WPM_LOG(200, "AcquireWPForTaskInstance", "failed to complete WP creation.");
    return nullptr;
  }
  auto [pid, proxy] = WaitRegistration(id);
  if (!proxy) {
    WPM_LOG(200, "AcquireWPForTaskInstance",
            (created ? "failed to get proxy for created WP." : "failed to get proxy for existing WP."));
    // Takes back the reference and the instance added above; otherwise the record would stay
    // referenced and its load too high.
    Abandon(id, r);
    return nullptr;
  }
  WPM_LOG(500, "AcquireWPForTaskInstance", "end, pid=" << pid);
  // The wrapper takes over the reference added under the lock, so none is added here. Its end
  // comes back through ReleaseWPProxyRef.
  return std::make_shared<WPProxyForTaskInstanceWrap>(pid, std::move(proxy), *this, r, t);
}

// Looks the record up by internal id because it may have no pid yet. If it has left the table
// there is nothing to undo.
void WPManager::Impl::Abandon(std::uint32_t internalId, const platform::Uuid& runtimeTaskId) {
  TableLock lock(tableLock_, TableLock::kShared);
  if (const WPProcessRecordPtr record = FindById(internalId)) {
    record->RemoveInstance(runtimeTaskId);
    record->DropRef(Now());
  }
}

std::shared_ptr<WPProxyForTaskInstanceWrap> WPManager::Impl::GetForInstance(std::int32_t pid,
                                                                            const platform::Uuid& r,
                                                                            std::int32_t t) {
  // Neither limits nor ChooseWorker are asked: the instance already runs in this worker, so the
  // table just has to record it.
  TableLock lock(tableLock_, TableLock::kShared);
  const WPProcessRecordPtr record = FindByPid(pid);
  if (!record) return nullptr;
  std::shared_ptr<WPProxyImpl> proxy;
  try {
    proxy = record->Proxy();
  } catch (...) {
    WPM_LOG(200, "GetWPForTaskInstance", "failed to create WP proxy, pid=" << pid << ": " << CurrentErrorText());
  }
  // A throw and a null proxy both leave before AddRef, so there is nothing to take back.
  if (!proxy) return nullptr;
  record->AddRef(Now());
  record->AddInstance(r, t);
  return std::make_shared<WPProxyForTaskInstanceWrap>(pid, std::move(proxy), *this, r, t);
}

// Each wrapper holds a reference of its own, which keeps its worker from idle release while the
// caller has it. A worker whose proxy fails is skipped and the rest are still delivered.
void WPManager::Impl::GetAll(std::vector<std::shared_ptr<WPProxyWrap>>& out) {
  TableLock lock(tableLock_, TableLock::kShared);
  for (const auto& record : table_) {
    std::shared_ptr<WPProxyImpl> proxy;
    try {
      proxy = record->Proxy();
    } catch (...) {
      WPM_LOG(200, "GetAllWPs", "failed to create WP proxy, pid=" << record->Pid() << ": " << CurrentErrorText());
    }
    if (!proxy) continue;  // no process yet
    record->AddRef(Now());
    out.push_back(std::make_shared<WPProxyWrap>(record->Pid(), std::move(proxy), *this));
  }
}

void WPManager::Impl::ReleaseWPProxyRef(std::int32_t pid) {
  TableLock lock(tableLock_, TableLock::kShared);
  const WPProcessRecordPtr record = FindByPid(pid);
  // An expected case: the record may have been dropped while the wrapper lived, and its reference
  // count went with it.
  if (!record) {
    WPM_LOG(500, "ReleaseWPProxyRef", "working process with pid=" << pid << " not found.");
    return;
  }
  record->DropRef(Now());
}

void WPManager::Impl::ReleaseWPProxyRef(std::int32_t pid, const platform::Uuid& runtimeTaskId, std::int32_t) {
  TableLock lock(tableLock_, TableLock::kShared);
  const WPProcessRecordPtr record = FindByPid(pid);
  if (!record) {
    WPM_LOG(500, "ReleaseWPProxyRef", "working process with pid=" << pid << " not found.");
    return;
  }
  // The runtime id alone names the instance, so the task type is ignored. The instance goes before
  // the reference, so a record whose last reference is dropped here no longer lists it.
  record->RemoveInstance(runtimeTaskId);
  record->DropRef(Now());
}

// Counts records, not running processes: one registered worker and one still in creation give 2.
std::uint32_t WPManager::Impl::Count() {
  TableLock lock(tableLock_, TableLock::kShared);
  return static_cast<std::uint32_t>(table_.size());
}

}  // namespace Tarsk::BL
