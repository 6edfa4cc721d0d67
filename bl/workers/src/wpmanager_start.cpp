// Starting a worker process and its registration.
#include <algorithm>
#include <filesystem>
#include <optional>

#include "ipc/worker_start.h"
#include "platform/engine/temp_folders.h"
#include "platform/security.h"
#include "platform/text.h"
#include "tool/system/data_folder.h"
#include "wpmanager_internal.h"

namespace Tarsk::BL {

// ---------------------------------------------------------------------------
// Starting a worker.

namespace {
std::filesystem::path EngineTempRoot() {
  return platform::engine::EngineTempRoot(std::filesystem::path(platform::text::ToUtf8(Tarsk::GetDataFolder())));
}
}  // namespace

// What the engine of a killed or crashed worker extracted stays in its
// folder: it goes when the service starts and before each new worker.
void WPManager::Impl::RemoveDeadWorkersFiles() {
  try {
    const std::size_t removed = platform::engine::RemoveDeadWorkersTempFolders(EngineTempRoot(), kWorkerProgram);
    if (removed)
      WPM_LOG(300, "RemoveDeadWorkersFiles", "removed the temporary folders of " << removed << " ended workers");
  } catch (...) {
    WPM_LOG(200, "RemoveDeadWorkersFiles", CurrentErrorText());
  }
}

std::int32_t WPManager::Impl::CompleteCreation(std::uint32_t internalId, std::uint32_t kind,
                                               const std::string& runAsUser) {
  WPM_LOG(400, "CompleteWPCreation", "try to create " << kWorkerProgram << " process...");
  std::int32_t pid = 0;
  RemoveDeadWorkersFiles();
  {
    // The exclusive lock stands in for a suspended start: a worker cannot be
    // looked up by its pid (nor register) before its record holds that pid.
    TableLock lock(tableLock_, TableLock::kExclusive);
    const WPProcessRecordPtr record = FindById(internalId);
    if (!record) {
      WPM_LOG(200, "CompleteWPCreation", "new process record not found.");
      return 0;
    }
    pp::SpawnOptions spawn;
    spawn.null_input = true;
    spawn.idle_priority = kind == kLowPriorityWorker;
    // A process group of its own: a Ctrl-C on the service's terminal stops
    // the service, which stops its workers in order; it never reaches them.
    // Not a session of its own: with automatic process grouping each session
    // is a scheduling group, and a new worker's could go without a
    // processor for many seconds on a busy machine.
    spawn.new_process_group = true;
    // The worker takes this account after its registration; without it, it
    // stays the service's.
    spawn.environment[Rpc::kWorkerRunAsVariable] =
        runAsUser.empty() ? std::nullopt : std::optional<std::string>(runAsUser);
    // The worker starts with no more capabilities than it keeps, also in the
    // threads its libraries start before its main; from a service running as
    // root it would have them all there, and would have to run itself again
    // to drop them. A child that cannot cut them runs as it is: the worker
    // checks its threads itself.
    const std::uint64_t keep =
        Rpc::kWorkerPermittedCapabilities | (runAsUser.empty() ? 0 : Rpc::kWorkerIdentityCapabilities);
    spawn.child_setup = [keep] {
      (void)platform::security::LimitCapabilitiesAcrossExec(keep);
      return 0;
    };
    pp::Process process;
    std::string error;
    const bool foreignWithoutName = record->Account() != serviceUid_ && runAsUser.empty();
    if (foreignWithoutName) error = "the account has no name";
    if (foreignWithoutName || pp::Spawn(options_.workerProgram, {kWorkerProgram}, spawn, process, &error) != 0) {
      // Nothing runs for this record: it goes at once, so that it is neither
      // counted nor given instances.
      WPM_LOG(200, "CompleteWPCreation", "failed to create " << kWorkerProgram << " process: " << error);
      std::erase(table_, record);
    } else {
      pid = process.pid();
      WPM_LOG(400, "CompleteWPCreation", kWorkerProgram << " process created, pid=" << pid);
      // Its engine's own temporary folder, ready before it can register.
      std::string tempError;
      const std::filesystem::path root = EngineTempRoot();
      if (!platform::engine::PrepareEngineTempRoot(root, &tempError) ||
          !platform::engine::MakeEngineTempFolder(root, pid, record->Account(), &tempError))
        WPM_LOG(200, "CompleteWPCreation", "no temporary folder for the worker's engine: " << tempError);
      record->SetProcess(std::move(process));
      record->SetState(WPProcessRecord::kStarted);
    }
  }
  Changed();
  return pid;
}

std::pair<std::int32_t, std::shared_ptr<WPProxyImpl>> WPManager::Impl::WaitRegistration(std::uint32_t internalId) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.registrationTimeoutMs);
  for (;;) {
    const std::uint64_t seen = Generation();
    {
      TableLock lock(tableLock_, TableLock::kShared);
      const WPProcessRecordPtr record = FindById(internalId);
      if (!record) {
        WPM_LOG(300, "WaitWPRegistration", "WP disappiared from the table.");
        return {};
      }
      const std::int32_t pid = record->Pid();
      const auto state = record->GetState();
      if (state == WPProcessRecord::kNormal) {
        WPM_LOG(400, "WaitWPRegistration", "WP is in Normal state, pid=" << pid);
        try {
          return {pid, record->Proxy()};
        } catch (...) {
          WPM_LOG(200, "WaitWPRegistration", "failed to create WP proxy, pid=" << pid << ": " << CurrentErrorText());
          return {pid, nullptr};
        }
      }
      WPM_LOG(400, "WaitWPRegistration", "WP is not ready yet, pid=" << pid << ", state=" << state);
    }
    if (Clock::now() >= deadline) break;
    WaitForChange(seen, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
  }
  WPM_LOG(300, "WaitWPRegistration", "WP is not ready, waiting canceled.");

  // A worker that started but never registered is of no use to anyone: it
  // goes, rather than being counted and given instances forever.
  WPProcessRecordPtr stale;
  {
    TableLock lock(tableLock_, TableLock::kExclusive);
    const WPProcessRecordPtr record = FindById(internalId);
    if (record && record->GetState() == WPProcessRecord::kStarted) {
      stale = record;
      std::erase(table_, stale);
    }
  }
  if (stale) {
    Changed();
    WPM_LOG(200, "WaitWPRegistration", "WP did not register in time and is ended, pid=" << stale->Pid());
    pp::Process process = stale->TakeProcess();
    if (process) Kill(process);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Registration, as the worker-connection server asks.

bool WPManager::Impl::IsStarted(std::int32_t pid, std::uint32_t uid) {
  TableLock lock(tableLock_, TableLock::kShared);
  const WPProcessRecordPtr record = FindByPid(pid);
  // A run-as worker registers as the service's user and then calls as its
  // account; no other user is ever one of our workers. One that has ended
  // is not, even before the crash check drops it: its pid may be another
  // process's already.
  return record && record->GetState() != WPProcessRecord::kCreated &&
         (uid == serviceUid_ || uid == record->Account()) && !record->ProcessEnded();
}

bool WPManager::Impl::IsRegistered(std::int32_t pid) {
  TableLock lock(tableLock_, TableLock::kShared);
  const WPProcessRecordPtr record = FindByPid(pid);
  return record && record->GetState() == WPProcessRecord::kNormal;
}

bool WPManager::Impl::Register(std::int32_t pid, const std::wstring& endpoint) {
  WPM_LOG(500, "RegisterWP", "begin, pid=" << pid << ", ep=" << platform::text::ToUtf8(endpoint));
  bool registered = false;
  {
    TableLock lock(tableLock_, TableLock::kShared);
    const WPProcessRecordPtr record = FindByPid(pid);
    if (!record) {
      WPM_LOG(200, "RegisterWP", "registering process was not started by main service, pid=" << pid);
    } else if (record->ChangeState(WPProcessRecord::kStarted, WPProcessRecord::kNormal)) {
      WPM_LOG(400, "RegisterWP", "WP registered, pid=" << pid);
      registered = true;
    } else {
      WPM_LOG(200, "RegisterWP", "WP registration rejected because of state, pid=" << pid);
    }
  }
  if (registered) Changed();
  return registered;
}

}  // namespace Tarsk::BL
