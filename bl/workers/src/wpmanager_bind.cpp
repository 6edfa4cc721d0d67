// Binding the workers an earlier run of the service left running.
#include <algorithm>
#include <csignal>
#include <filesystem>

#include "platform/rpc/runtime.h"
#include "platform/text.h"
#include "wpmanager_internal.h"

namespace Tarsk::BL {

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

}  // namespace Tarsk::BL
