#include "tarsk/bl/wpmanager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "ipc/worker_start.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/process.h"
#include "platform/rpc/runtime.h"
#include "platform/security.h"
#include "platform/text.h"
#include "quenta/threading/timer.h"
#include "quenta/threading/work_queue.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/rw_mutex.h"
#include "wpprocessrecord.h"

namespace Tarsk::BL {

namespace pp = platform::process;
using Control = Rpc::IRpcWPControl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kWorkerProgram[] = "norvawp";

#define WPM_LOG(level, operation, ...) NORVA_LOG(GetServiceLogger(), level, "WPManager::" operation, __VA_ARGS__)

// The text of the exception being handled.
std::string CurrentErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string DefaultWorkerProgram() {
  std::wstring folder;
  if (!GetModuleFolder(nullptr, folder)) return kWorkerProgram;
  return platform::text::ToUtf8(folder) + kWorkerProgram;
}

// A reader/writer guard that takes the table lock one way and always lets go.
class TableLock {
 public:
  enum Mode { kShared, kExclusive };
  TableLock(rw_mutex& m, Mode mode) : lock_(m) { mode == kShared ? lock_.lock_shared() : lock_.lock(); }

 private:
  rw_mutex::scoped_lock lock_;
};

}  // namespace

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
  Quenta::threading::work_queue<std::int32_t> terminations_;
};

// ---------------------------------------------------------------------------

WPManager::Impl::Impl(WPManagerDirector& director, WPManagerOptions options)
    : director_(director), options_([&] {
        if (options.workerProgram.empty()) options.workerProgram = DefaultWorkerProgram();
        return std::move(options);
      }()) {
  pp::ProcessFacts self;
  if (pp::QueryProcess(pp::CurrentProcessId(), self) == 0) serviceUid_ = self.uid;
  std::error_code ec;
  workerProgramFile_ = std::filesystem::weakly_canonical(options_.workerProgram, ec).string();
}

WPManager::Impl::~Impl() {
  if (!shutDown_) Shutdown();
}

void WPManager::Impl::Init() {
  WPM_LOG(400, "Init", "register signal handler...");
  director_.SubscribeSignals(*this);
  subscribed_ = true;
}

void WPManager::Impl::InitComplete() {
  WPM_LOG(400, "InitComplete", "load settings...");
  LoadLimits();
  WPM_LOG(400, "InitComplete", "bind available WPs...");
  BindAvailable();
  WPM_LOG(400, "InitComplete", "init operations...");
  crashCheck_.Start(timers_, [this] { CheckCrashes(); }, options_.crashCheckPeriodMs, options_.crashCheckPeriodMs);
  idleRelease_.Start(timers_, [this] { ReleaseIdle(); }, options_.idleCheckPeriodMs, options_.idleCheckPeriodMs);
  terminations_.Start([this](std::int32_t& pid) { TerminateQueued(pid); });
}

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
  changeSignal_.wait_until(guard, until, [&] { return generation_ != seen; });
}

void WPManager::Impl::Fire(SignalPtr signal) {
  try {
    director_.FireSignal(std::move(signal));
  } catch (...) {
    WPM_LOG(200, "FireSignal", "failed to fire signal: " << CurrentErrorText());
  }
}

// ---------------------------------------------------------------------------
// Acquiring a worker for a task instance.

std::shared_ptr<WPProxyForTaskInstanceWrap> WPManager::Impl::Acquire(const platform::Uuid& r, std::int32_t t,
                                                                     bool lowPriority,
                                                                     const std::optional<WPRunAs>& runAs) {
  const std::uint32_t kind = lowPriority ? kLowPriorityWorker : kNormalPriorityWorker;
  // The service's own account needs no worker of its own.
  const bool foreign = runAs && runAs->uid != serviceUid_;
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
    TableLock lock(tableLock_, TableLock::kExclusive);
    std::vector<WPLoad> loads;
    loads.reserve(table_.size());
    for (const auto& record : table_) {
      // A worker serves only the account it runs as.
      if (record->Account() != account) continue;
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
        table_.push_back(std::move(record));
        created = true;
        WPM_LOG(400, "AcquireWPForTaskInstance", "new WP record added, internalId=" << id);
        break;
      }
    }
  }

  if (created && CompleteCreation(id, kind, runAsUser) == 0) {
    WPM_LOG(200, "AcquireWPForTaskInstance", "failed to complete WP creation.");
    return nullptr;
  }
  auto [pid, proxy] = WaitRegistration(id);
  if (!proxy) {
    WPM_LOG(200, "AcquireWPForTaskInstance",
            (created ? "failed to get proxy for created WP." : "failed to get proxy for existing WP."));
    Abandon(id, r);
    return nullptr;
  }
  WPM_LOG(500, "AcquireWPForTaskInstance", "end, pid=" << pid);
  return std::make_shared<WPProxyForTaskInstanceWrap>(pid, std::move(proxy), *this, r, t);
}

std::int32_t WPManager::Impl::CompleteCreation(std::uint32_t internalId, std::uint32_t kind,
                                               const std::string& runAsUser) {
  WPM_LOG(400, "CompleteWPCreation", "try to create " << kWorkerProgram << " process...");
  std::int32_t pid = 0;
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
    // A session of its own: a Ctrl-C on the service's terminal stops the
    // service, which stops its workers in order; it never reaches them.
    spawn.new_session = true;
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
  TableLock lock(tableLock_, TableLock::kShared);
  const WPProcessRecordPtr record = FindByPid(pid);
  if (!record) return nullptr;
  std::shared_ptr<WPProxyImpl> proxy;
  try {
    proxy = record->Proxy();
  } catch (...) {
    WPM_LOG(200, "GetWPForTaskInstance", "failed to create WP proxy, pid=" << pid << ": " << CurrentErrorText());
  }
  if (!proxy) return nullptr;
  record->AddRef(Now());
  record->AddInstance(r, t);
  return std::make_shared<WPProxyForTaskInstanceWrap>(pid, std::move(proxy), *this, r, t);
}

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
  record->RemoveInstance(runtimeTaskId);
  record->DropRef(Now());
}

std::uint32_t WPManager::Impl::Count() {
  TableLock lock(tableLock_, TableLock::kShared);
  return static_cast<std::uint32_t>(table_.size());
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

void WPManager::Impl::Terminate(std::int32_t pid) {
  WPM_LOG(400, "TerminateWP", "enqueue WP termination request, pid=" << pid);
  terminations_.Push(pid);
}

// ---------------------------------------------------------------------------
// Workers of an earlier run of the service.

void WPManager::Impl::BindAvailable() {
  // Worker endpoints are socket files in the run-time folder, where only the
  // service's user may create them; a socket elsewhere (an abstract name
  // anyone may take) is never looked at.
  const std::string folder = platform::rpc::RuntimeDirectory();
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::perms perms = fs::status(folder, ec).permissions();
  if (ec) {
    WPM_LOG(300, "BindAvailableWPs", "no run-time folder " << folder << ": " << ec.message());
    return;
  }
  if ((perms & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none) {
    WPM_LOG(200, "BindAvailableWPs", "others may write the run-time folder " << folder << ", no WP is bound");
    return;
  }
  // What workers that died without stopping left behind (a socket nobody
  // serves and its lock file) goes first; the endpoints of living workers
  // stay, their locks held.
  std::vector<std::wstring> stale;
  platform::rpc::RemoveStaleEndpoints(Rpc::kWorkerEndpointPrefix, &stale);
  for (const std::wstring& endpoint : stale)
    WPM_LOG(400, "BindAvailableWPs", "removed the endpoint of a gone WP: " << platform::text::ToUtf8(endpoint));
  const std::string prefix = platform::text::ToUtf8(Rpc::kWorkerEndpointPrefix);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (name.size() <= prefix.size() || name.rfind(prefix, 0) != 0 ||
        it->symlink_status(typeError).type() != fs::file_type::socket) {
      continue;
    }
    try {
      BindWorker(name);
    } catch (...) {
      WPM_LOG(200, "BindAvailableWPs", "failed to attach WP: " << CurrentErrorText());
    }
  }
}

void WPManager::Impl::BindWorker(const std::string& name) {
  const std::string digits = name.substr(platform::text::ToUtf8(Rpc::kWorkerEndpointPrefix).size());
  const bool number = digits.size() <= 9 && digits[0] != '0' &&
                      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!number) {
    WPM_LOG(300, "BindAvailableWPs", "not a WP endpoint: " << name);
    return;
  }
  const std::int32_t claimed = std::stoi(digits);
  {
    TableLock lock(tableLock_, TableLock::kShared);
    if (FindByPid(claimed)) return;  // ours already
  }

  // Held first, so that what is checked next is this very process: while it
  // lives no other process can have its pid.
  pp::Process process;
  if (const platform::Status status = pp::Attach(claimed, process)) {
    WPM_LOG(200, "BindAvailableWPs", "can't open WP process, pid=" << claimed << ", win32error=0x" << std::hex << status);
    return;
  }
  // The endpoint must be served by the process its name claims, as the
  // kernel tells, set up as our user (a run-as worker sets it up before it
  // takes its account), and that process must run our worker program.
  platform::rpc::PeerIdentity server;
  const platform::Status served = platform::rpc::QueryServerIdentity(Rpc::WorkerEndpoint(claimed), server);
  if (served != 0 || server.pid != claimed || server.uid != serviceUid_) {
    WPM_LOG(200, "BindAvailableWPs", "endpoint " << name << " is not served by that WP (status=" << served
                                                  << ", pid=" << server.pid << ", uid=" << server.uid << ")");
    return;
  }
  pp::ProcessFacts facts;
  if (const platform::Status status = process.Query(facts)) {
    WPM_LOG(200, "BindAvailableWPs", "can't query WP process, pid=" << claimed << ", status=" << status);
    return;
  }
  // As our user, or (for a service running as root) as the account of a
  // run-as task, which only our own worker program could have taken.
  const bool ownAccount = facts.uid == serviceUid_ || serviceUid_ == 0;
  if (!ownAccount || !IsWorkerProgram(facts.executable)) {
    WPM_LOG(200, "BindAvailableWPs", "process is not a WP of this service, pid=" << claimed << ", program="
                                                                              << facts.executable << ", uid=" << facts.uid);
    return;
  }

  // Our worker, and no other service will ever take it: one that does not
  // answer this one is ended rather than left running with nobody to watch
  // it. A run-as worker checks this service as its account, through the
  // service's endpoint that every local user may reach.
  std::int32_t pid = 0;
  try {
    const auto proxy = WPProxyImpl::Create(claimed);
    proxy->Call<Control::NotifyStateChange>(__LINE__, Rpc::kServiceStarting);
    pid = proxy->GetProcessInfo();
  } catch (...) {
    WPM_LOG(200, "BindAvailableWPs", "WP refused to be attached, pid=" << claimed << ", it is ended: " << CurrentErrorText());
    process.Signal(SIGKILL);
    return;
  }
  if (pid != claimed) {
    WPM_LOG(200, "BindAvailableWPs", "WP serving " << name << " reports another pid=" << pid);
    return;
  }
  const std::uint32_t kind = facts.idle_priority ? kLowPriorityWorker : kNormalPriorityWorker;
  std::uint32_t id = 0;
  {
    TableLock lock(tableLock_, TableLock::kExclusive);
    if (FindByPid(pid)) return;
    id = NextInternalId();
    auto record = std::make_shared<WPProcessRecord>(id, kind, facts.uid, Now());
    record->SetProcess(std::move(process));
    record->SetState(WPProcessRecord::kNormal);
    table_.push_back(std::move(record));
  }
  Changed();
  WPM_LOG(400, "BindAvailableWPs",
          "WP attached, internalId=" << id << ", pid=" << pid << ", priority=" << kind << ", account=" << facts.uid);
}

bool WPManager::Impl::IsWorkerProgram(const std::string& executable) const {
  // A worker keeps running the program it started with after an update
  // replaced the file; the system then marks the path.
  return !workerProgramFile_.empty() &&
         (executable == workerProgramFile_ || executable == workerProgramFile_ + " (deleted)");
}

// ---------------------------------------------------------------------------
// Supervision.

void WPManager::Impl::CheckCrashes() {
  std::vector<std::int32_t> crashed;
  bool dropped = false;
  try {
    TableLock lock(tableLock_, TableLock::kExclusive);
    std::vector<WPProcessRecordPtr> kept;
    kept.reserve(table_.size());
    for (auto& record : table_) {
      const auto state = record->GetState();
      if (state != WPProcessRecord::kCreated && record->ProcessEnded()) {
        dropped = true;
        // One that never registered ran nothing: it is dropped silently.
        if (state == WPProcessRecord::kNormal) crashed.push_back(record->Pid());
        WPM_LOG(300, "CheckCrashes", "WP process ended, pid=" << record->Pid() << ", state=" << state);
        continue;
      }
      kept.push_back(std::move(record));
    }
    table_.swap(kept);
  } catch (...) {
    WPM_LOG(200, "CheckCrashes", "failed: " << CurrentErrorText());
  }
  if (dropped) Changed();
  for (const std::int32_t pid : crashed) Fire(std::make_shared<WPCrashedSignal>(pid));
}

void WPManager::Impl::ReleaseIdle() {
  std::vector<WPProcessRecordPtr> released;
  try {
    const std::int64_t now = Now();
    TableLock lock(tableLock_, TableLock::kExclusive);
    std::vector<WPProcessRecordPtr> kept;
    kept.reserve(table_.size());
    for (auto& record : table_) {
      // A last use in the future (the clock was set back) keeps the worker.
      const bool idle = record->GetState() == WPProcessRecord::kNormal && record->RefCount() == 0 &&
                        now - record->LastUse() >= options_.idleReleaseSeconds;
      (idle ? released : kept).push_back(std::move(record));
    }
    table_.swap(kept);
  } catch (...) {
    WPM_LOG(200, "ReleaseIdleWPs", "failed: " << CurrentErrorText());
  }
  if (!released.empty()) Changed();
  for (const auto& record : released) {
    WPM_LOG(400, "ReleaseIdleWPs", "idle WP released, pid=" << record->Pid());
    Fire(std::make_shared<WPReleasedSignal>(record->Pid()));
    InternalTerminate(*record);
  }
}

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
  Fire(std::make_shared<WPCrashedSignal>(pid));
  WPM_LOG(400, "TerminateWPsCallback", "WPCrashedSignal fired, pid=" << pid);
}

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

void WPManager::Impl::InternalTerminate(WPProcessRecord& record) {
  const bool soft = RequestShutdown(record);
  pp::Process process = record.TakeProcess();
  if (process && (!soft || !process.Wait(options_.softShutdownTimeoutMs))) Kill(process);
}

void WPManager::Impl::Kill(pp::Process& process) {
  const std::int32_t pid = process.pid();
  WPM_LOG(400, "TerminateWP", "perform WP termination, pid=" << pid);
  const platform::Status status = process.Signal(SIGKILL);
  if (status == platform::status::kSuccess || status == platform::status::kFileNotFound) {
    WPM_LOG(400, "TerminateWP", "WP terminated successfully, pid=" << pid);
  } else {
    WPM_LOG(200, "TerminateWP", "WP termination failed, pid=" << pid << ", error=0x" << std::hex << status);
  }
  // Reap it: a killed worker ends at once.
  process.Wait(5000);
}

// ---------------------------------------------------------------------------
// Telling the workers.

template <typename Call, typename Failed>
void WPManager::Impl::ForEachProxy(Call call, Failed failed) {
  // The calls go out after the table lock is let go: a worker may call the
  // service back while it handles one (and the service's side of that call
  // asks the table), which a waiting writer would otherwise block for good.
  std::vector<std::pair<std::int32_t, std::shared_ptr<WPProxyImpl>>> workers;
  {
    TableLock lock(tableLock_, TableLock::kShared);
    for (const auto& record : table_) {
      try {
        if (auto proxy = record->Proxy()) workers.emplace_back(record->Pid(), std::move(proxy));
      } catch (...) {
        failed(record->Pid());
      }
    }
  }
  for (const auto& [pid, proxy] : workers) {
    try {
      call(*proxy, pid);
    } catch (...) {
      failed(pid);
    }
  }
}

void WPManager::Impl::NotifyAvailable(std::int32_t serviceState) {
  ForEachProxy(
      [&](WPProxyImpl& proxy, std::int32_t pid) {
        proxy.Call<Control::NotifyStateChange>(__LINE__, serviceState);
        WPM_LOG(400, "NotifyAvailableWPs", "WP notified, pid=" << pid);
      },
      [](std::int32_t pid) {
        WPM_LOG(200, "NotifyAvailableWPs", "failed to notify WP, pid=" << pid << ", error=" << CurrentErrorText());
      });
}

void WPManager::Impl::Handle(const AppSettingsChangedSignal& signal) {
  std::int32_t flags = 0;
  switch (signal.section) {
    case 1:
      LoadLimits();
      flags = Rpc::kEnvCrashDumpSettings | Rpc::kEnvLoggingConfiguration;
      break;
    case 2:
      flags = Rpc::kEnvQuarantineSettings;
      break;
    case 3:
      flags = Rpc::kEnvBackupSettings;
      break;
    case 4:
      flags = Rpc::kEnvReportingSettings;
      break;
    default:
      return;
  }
  ForEachProxy([&](WPProxyImpl& proxy, std::int32_t) { proxy.Call<Control::NotifyEnvironment>(__LINE__, flags); },
               [](std::int32_t) {});
}

void WPManager::Impl::Handle(const NewBasesAttachedSignal&) {
  ForEachProxy([](WPProxyImpl& proxy, std::int32_t) { proxy.Call<Control::ScheduleBasesReload>(__LINE__); },
               [](std::int32_t) {});
}

// ---------------------------------------------------------------------------
// Shutdown.

void WPManager::Impl::Shutdown() {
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
  terminations_.Stop();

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
    entries.push_back({record->TakeProcess(), pid, soft});
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.softShutdownTimeoutMs);
  for (bool first = true; !entries.empty(); first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  Changed();
}

// ---------------------------------------------------------------------------

WPManager::WPManager(WPManagerDirector& director, WPManagerOptions options)
    : impl_(std::make_unique<Impl>(director, std::move(options))) {}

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
bool WPManager::RegisterWP(std::int32_t pid, const std::wstring& endpoint) { return impl_->Register(pid, endpoint); }
void WPManager::TerminateWP(std::int32_t pid) { impl_->Terminate(pid); }

}  // namespace Tarsk::BL
