// The on-access task's data: parameters, the interceptor (the fanotify
// filter), the handler of intercepted requests and the actions on detections.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "component/dump.h"
#include "helpers.h"
#include "norvartp/oas.h"
#include "platform/crypto.h"
#include "platform/engine/engine.h"
#include "platform/fsfilter/areas.h"
#include "platform/text.h"

namespace NORVARTP {
using helpers::Narrow;
using helpers::Tick;
namespace fsf = platform::fsfilter;
namespace {

constexpr std::uint32_t kQuarantineRequest = 1005;
constexpr std::uint32_t kBackupRequest = 1006;
constexpr std::uint32_t kRequestDone = 1103;
constexpr std::uint32_t kRequestFailed = 1101;

bool Traced(int level) { return logging::log_manager::enabled_ && OasLog().enabled(level); }

std::string ExecutableOf(pid_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char buffer[4096];
  const ssize_t n = ::readlink(link, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The data objects of this process, for the engine's messages.
std::mutex& TasksLock() {
  static std::mutex lock;
  return lock;
}
std::set<COASData*>& Tasks() {
  static std::set<COASData*> tasks;
  return tasks;
}

}  // namespace

void BroadcastEngineMessage(std::uint32_t message_class, std::uint32_t id) {
  std::lock_guard guard(TasksLock());
  for (COASData* data : Tasks()) data->HandleEngineMessage(message_class, id);
}

const logging::logger& OasLog() {
  static const logging::logger log = component::support::ComponentLogger("oas");
  return log;
}

const logging::logger& CoreLog() {
  static const logging::logger log = component::support::ComponentLogger("core");
  return log;
}

// ---------------------------------------------------------------------------
// Set-up and teardown

COASData::COASData() {
  NORVA_LOG(OasLog(), 500, "COASData:ctor ", "");
  // The binding is taken even though it decides nothing here: the threads of
  // the component register their checks through it.
  fenn_acquired_ = component::support::FennBinding::Acquire();
  setup_status_ = ADTASK::SCAN_ERR_OK;
  std::lock_guard guard(TasksLock());
  Tasks().insert(this);
}

COASData::~COASData() {
  NORVA_LOG(OasLog(), 500, "COASData:dtor ", "");
  {
    std::lock_guard guard(TasksLock());
    Tasks().erase(this);
  }
  thread_.reset();
  StopInterceptor();
  component::support::FennBinding::Release();
}

std::shared_ptr<component::framework::MissionCopy> COASData::mission() const {
  std::lock_guard guard(mission_lock_);
  return mission_;
}

bool COASData::LoadParameters(const ADTASK::CTaskMission& mission) {
  const CLTASK::CProtectionTask* record = mission.task;
  if (!record || record->Size() != 92 || record->objects.Count() == 0) return false;
  const auto& oas = static_cast<const CLOASTASK::COASProtectionTask&>(*record);

  // The component's copy: the whole record, the rules as object contexts
  // with their names normalised, the trusted processes' paths normalised.
  std::unique_ptr<CLTASK::CProtectionTask> copy = oas.Clone();
  auto& params = static_cast<CLOASTASK::COASProtectionTask&>(*copy);
  params.objects.RemoveAll();
  for (const CLTASK::CObjectToScan* rule : oas.objects) {
    auto context = std::make_unique<COASObjectContext>(*component::records::PrepareRule(*rule));
    context->process = rule->process;
    params.objects.Push(context.release());
  }
  if (params.trusted_processes)
    for (CLCORE::CTrustedProcessObject* p : *params.trusted_processes)
      p->path = component::records::NormaliseProcessPath(p->path);
  for (auto* list : {params.banned_entities.get(), params.trusted_entities.get()})
    if (list)
      for (CLCORE::CAccessingEntity* e : *list) {
        e->machine = component::records::UpperCase(e->machine);
        e->user = component::records::UpperCase(e->user);
      }

  auto fresh = std::make_shared<component::framework::MissionCopy>(mission, std::move(copy));
  {
    std::unique_lock rules(rules_lock_);
    std::lock_guard guard(mission_lock_);
    mission_ = fresh;
    mounts_ = fsf::ReadMounts();
  }
  if (fresh->scanner()) fresh->scanner()->TakeTrustedLists(fresh->parameters()->trusted.get());
  component::dump::DumpMission(400, "oas", fresh->record());
  return true;
}

std::vector<pid_t> COASData::ProductProcesses() const {
  // This process (the worker) and the service that started it.
  std::vector<pid_t> pids = {::getpid()};
  if (const pid_t service = ServiceProcess()) pids.push_back(service);
  return pids;
}

pid_t COASData::ServiceProcess() const {
  const pid_t parent = ::getppid();
  // The service's executable cannot be read from here when the worker holds
  // no right to trace it; its name can.
  std::string name = BaseName(ExecutableOf(parent));
  if (name.empty()) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(parent));
    std::ifstream comm(path);
    std::getline(comm, name);
  }
  return name == "norvasrv" ? parent : 0;
}

std::uint32_t COASData::EventsForMode(std::uint32_t mode) const {
  // A file written and closed is always taken out of the verdict cache.
  switch (mode) {
    case CLOASTASK::SCAN_MODE_ON_EXECUTE: return fsf::events::kExecute | fsf::events::kCloseWrite;
    case CLOASTASK::SCAN_MODE_ON_OPEN: return fsf::events::kOpen | fsf::events::kCloseWrite;
    default: return fsf::events::kAll;  // on access, smart, and on modify (which the interceptor takes as smart)
  }
}

bool COASData::CreateInterceptor() {
  const auto copy = mission();
  const auto* params = copy ? static_cast<const CLOASTASK::COASProtectionTask*>(copy->parameters()) : nullptr;
  fsf::Filter::Options options;
  options.events = EventsForMode(params ? params->access_mode : CLOASTASK::SCAN_MODE_ON_SMART);
  options.threads = std::max(4u, std::min(16u, std::thread::hardware_concurrency()));
  // Written files are checked on threads of their own that use only idle
  // processors: a burst of new files (a tree unpacked) never makes an open
  // wait for a processor behind their checks.
  options.check_threads = options.threads;
  options.deadline = std::chrono::seconds(params && params->field_60 ? params->field_60 : 60);
  // The service keeps the group of a worker that died: the accesses waiting
  // in it are this worker's to scan.
  options.take_over = true;
  std::unique_ptr<fsf::Filter> filter;
  try {
    filter = fsf::Filter::Open(options);
  } catch (const fsf::FilterError& e) {
    NORVA_LOG(OasLog(), 200, "COasTask::Start ", "Cannot create Interceptor: " << e.what());
    return false;
  }
  if (const auto counters = filter->counters(); counters.taken_over) {
    NORVA_LOG(OasLog(), 300, "COasTask::Start ",
              "file filter taken over from a worker that ended; accesses it had taken and not answered, denied: "
                  << counters.orphaned);
  }
  for (pid_t pid : ProductProcesses()) filter->ExemptProcess(pid);
  // The service's other workers (this task's other instances, which watch
  // the same mounts, and the workers of scans and updates) are the
  // product's own processes too: holding them could make two workers wait
  // for each other.
  const pid_t service = ServiceProcess();
  if (service) filter->ExemptChildrenOf(service);
  NORVA_LOG(OasLog(), 400, "COasTask::Start ",
            "product processes exempt: this worker " << ::getpid() << ", service " << service
                                                     << (service ? " and its workers" : " (none: not started by it)"));
  filter->Suspend(true);  // interception begins when the direct-scan thread runs
  fsf::Filter* f = filter.get();
  filter->Start({
      .request = [this, f](fsf::Request& r) { ProcessRequest(*f, r); },
      .quick = [this, f](fsf::Request& r) { return AnswerUnscannable(*f, r); },
      .thread_started =
          [this] {
            ++statistics_.interceptor_threads;
            NORVA_LOG(OasLog(), 500, "InterceptorThread", " started");
          },
      .thread_stopped =
          [this] {
            --statistics_.interceptor_threads;
            NORVA_LOG(OasLog(), 500, "InterceptorThread", " finished");
          },
      .broken =
          [this](int error) {
            NORVA_LOG(OasLog(), 200, "InterceptorThread", " the interception failed: " << std::strerror(error));
            if (const auto m = mission()) m->SendTaskMessage(CLEVENTS::kDriverConnectionBroken);
          },
      .watch_new_mount =
          [this](const fsf::Mount& mount) {
            std::unique_lock rules(rules_lock_);
            mounts_ = fsf::ReadMounts();
            const auto m = mission();
            return m && m->parameters() && RulesCoverMount(m->parameters()->objects, mount, mounts_);
          },
  });
  std::unique_ptr<fsf::PortServer> port;
  try {
    port = fsf::PortServer::Serve(fsf::PortPath(), [this](std::uint32_t code, std::span<const std::uint8_t>,
                                                         std::vector<std::uint8_t>&) -> platform::HResult {
      if (code != fsf::port_request::kReset) return platform::hresult::kNotImpl;
      ResetDriverCache();
      return platform::hresult::kOk;
    });
  } catch (const fsf::FilterError& e) {
    // Protection works without the port; only the reset request is lost.
    NORVA_LOG(OasLog(), 300, "COasTask::Start ", "the filter's port is not served: " << e.what());
  }
  std::lock_guard guard(filter_lock_);
  filter_ = std::move(filter);
  port_ = std::move(port);
  NORVA_LOG(OasLog(), 400, "COasTask::Start ", "Interceptor created");
  return true;
}

bool COASData::has_interceptor() const {
  std::lock_guard guard(filter_lock_);
  return filter_ != nullptr;
}

std::int32_t COASData::PauseInterceptor(bool pause) {
  std::lock_guard guard(filter_lock_);
  if (!filter_) return intercepting_ ? ADTASK::SCAN_ERR_NOTINITIALIZED : ADTASK::SCAN_ERR_OK;
  const bool ok = filter_->Suspend(pause) == platform::status::kSuccess;
  NORVA_LOG(OasLog(), 400, "PauseInterceptor=", (ok ? "TRUE" : "FALSE"));
  return ok ? ADTASK::SCAN_ERR_OK : ADTASK::SCAN_ERR_NOTCOMPLETED;
}

std::int32_t COASData::StopInterceptor() {
  std::unique_ptr<fsf::Filter> filter;
  std::unique_ptr<fsf::PortServer> port;
  {
    std::lock_guard guard(filter_lock_);
    if (!filter_) return ADTASK::SCAN_ERR_NOTINITIALIZED;
    filter = std::move(filter_);
    port = std::move(port_);
  }
  port.reset();
  // Held requests are allowed and the interceptor threads joined.
  filter->Stop();
  filter.reset();
  // The areas' own mounts go with the interception (a worker that dies
  // leaves them to the next one).
  fsf::ReleaseAreaMounts();
  NORVA_LOG(OasLog(), 400, "StopInterceptor=", 0);
  return ADTASK::SCAN_ERR_OK;
}

std::int32_t COASData::ResetDriverCache() {
  std::lock_guard guard(filter_lock_);
  if (filter_) {
    const platform::Status s = filter_->FlushCache();
    NORVA_LOG(OasLog(), 400, "ResetDriverCache=", s);
  }
  return ADTASK::SCAN_ERR_OK;
}

void COASData::ApplySettings() {
  const auto copy = mission();
  if (!copy || !copy->parameters()) return;
  const auto& params = static_cast<const CLOASTASK::COASProtectionTask&>(*copy->parameters());
  std::lock_guard guard(filter_lock_);
  if (!filter_) return;
  const platform::Status mode = filter_->SetEvents(EventsForMode(params.access_mode));
  NORVA_LOG(OasLog(), 400, "SetWorkingMode=", mode);
  filter_->SetDeadline(std::chrono::seconds(params.field_60 ? params.field_60 : 60));
  NORVA_LOG(OasLog(), 400, "SetWorkingMode=", mode);
  // Each folder to scan becomes a mount of its own (made once, kept while
  // protection runs, across workers), so that the marks below take it and
  // nothing beside it; a folder that cannot be one costs its whole mount.
  for (const fsf::AreaMount& a : fsf::PrepareAreaMounts(AreaFolders(params.objects)))
    NORVA_LOG(OasLog(), a.status ? 300 : 500, "ApplySettings",
              "area " << a.folder << (a.made ? ": made a mount" : "") << "=" << a.status
                      << (a.status ? ", its whole mount is watched" : ""));
  // For the service, which answers in the worker's place while none scans:
  // the exclusions inside an area that hold no area of their own (where an
  // area lies inside one, the service denies there rather than decide).
  {
    const std::vector<std::string> areas = AreaFolders(params.objects);
    // A class of file systems ("my computer", the local disks, ...) holds
    // every path it may hold.
    const bool classes = std::any_of(params.objects.begin(), params.objects.end(), [](const CLTASK::CObjectToScan* r) {
      return r->process && r->object_type != CLTASK::NORVA_OT_FILE && r->object_type != CLTASK::NORVA_OT_FOLDER &&
             r->object_type != CLTASK::NORVA_OT_DRIVE;
    });
    std::vector<std::string> exclusions;
    for (const std::string& e : ExcludedAreas(params.objects)) {
      const auto inside = [&](const std::string& a) { return e != a && fsf::IsInside(e, a); };
      const auto holds = [&](const std::string& a) { return fsf::IsInside(a, e); };
      if ((classes || std::any_of(areas.begin(), areas.end(), inside)) &&
          std::none_of(areas.begin(), areas.end(), holds))
        exclusions.push_back(e);
    }
    fsf::RecordExclusions(exclusions);
  }
  // The mounts that the rules reach.
  std::vector<fsf::Mount> mounts = fsf::ReadMounts();
  {
    std::unique_lock rules(rules_lock_);
    mounts_ = mounts;
  }
  filter_->UnwatchAll();
  for (const fsf::Mount& m : mounts) {
    if (!RulesCoverMount(params.objects, m, mounts)) continue;
    const platform::Status s = filter_->WatchMount(m.mount_point);
    NORVA_LOG(OasLog(), s ? 300 : 500, "ApplySettings", "watch " << m.mount_point << " (" << m.fs_type << ")=" << s);
  }
  NORVA_LOG(OasLog(), 400, "InitTrustedApps=", 0);
}

void COASData::HandleEngineMessage(std::uint32_t message_class, std::uint32_t id) {
  if (message_class == message::kEngineClass && (id == message::kSettingsChanged || id == message::kBasesLoaded))
    ResetDriverCache();
}

// ---------------------------------------------------------------------------
// Requests

std::unique_ptr<COASObjectContext> COASData::PrepareObjectContext(const std::wstring& name, std::uint32_t type,
                                                                  bool count_skipped) {
  std::shared_lock rules(rules_lock_);
  const auto copy = mission();
  if (!copy || !copy->parameters()) return nullptr;
  const CLTASK::CProtectionTask& params = *copy->parameters();
  if (IsGloballyTrustedObject(params.trusted.get(), name)) return nullptr;
  const CLTASK::CObjectToScan* rule = FindAppropriateRule(params.objects, name, type, mounts_);
  if (!rule || !rule->process) return nullptr;
  if (type == CLTASK::NORVA_OT_FILE && !CheckFileObjectAppropriate(name, *rule)) {
    // Counted as skipped: a rule holds the object but lets it through.
    if (count_skipped) {
      ++statistics_.values_a[0];
      ++statistics_.value_b;
    }
    return nullptr;
  }
  auto context = std::make_unique<COASObjectContext>(*static_cast<const COASObjectContext*>(rule));
  context->object_name = name;
  context->object_type = type;
  NORVA_LOG(OasLog(), 400, "PrepareObjectContext=", static_cast<const void*>(context.get()));
  return context;
}

namespace {

struct ImageIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modified_ns;
  std::int64_t changed_ns;
  auto operator<=>(const ImageIdentity&) const = default;
};

std::int64_t Nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

std::vector<std::uint8_t> ImageHash(const std::string& file, std::uint32_t kind) {
  if (kind != 1 && kind != 2) return {};
  static std::mutex lock;
  static std::map<ImageIdentity, std::array<std::uint8_t, 16>> digests;
  constexpr std::size_t kKept = 4096;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  const ImageIdentity identity{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
  std::array<std::uint8_t, 16> digest{};
  bool known = false;
  {
    std::lock_guard guard(lock);
    if (const auto it = digests.find(identity); it != digests.end()) {
      digest = it->second;
      known = true;
    }
  }
  if (!known) {
    try {
      digest = platform::crypto::FileMd5(file);
    } catch (const platform::crypto::CryptoError&) {
      return {};
    }
    std::lock_guard guard(lock);
    if (digests.size() >= kKept) digests.clear();
    digests.emplace(identity, digest);
  }
  if (kind == 1) return {digest.begin(), digest.end()};
  std::vector<std::uint8_t> folded(8);
  for (std::size_t i = 0; i < 8; ++i) folded[i] = digest[i] ^ digest[i + 8];
  return folded;
}

bool COASData::IsTrustedProcess(pid_t pid) {
  const auto copy = mission();
  if (!copy || !copy->parameters()) return false;
  const auto& params = static_cast<const CLOASTASK::COASProtectionTask&>(*copy->parameters());
  const CLCORE::CTrustedProcesses* lists[] = {
      params.trusted ? params.trusted->processes.get() : nullptr,
      params.use_trusted_processes ? params.trusted_processes.get() : nullptr};
  if (!lists[0] && !lists[1]) return false;
  const std::string exe = ExecutableOf(pid);
  if (exe.empty()) return false;
  // A program that anyone but root may change is trusted by nobody.
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
  const std::wstring path = platform::text::FromUtf8(exe);
  for (const CLCORE::CTrustedProcesses* list : lists)
    if (list)
      for (const CLCORE::CTrustedProcessObject* p : *list)
        if (p->path == path) {
          NORVA_LOG(OasLog(), 400, "CheckTrustedApp for ", "\"" << exe << "\" PID=" << pid);
          // The image the process runs, also when its path names another
          // file by now.
          char image[64];
          std::snprintf(image, sizeof image, "/proc/%d/exe", static_cast<int>(pid));
          const std::vector<std::uint8_t> hash = ImageHash(image, p->hash_kind);
          NORVA_LOG(OasLog(), 500, "CheckTrustedApp calculated hash=", hash.size() << " bytes");
          if (!hash.empty() && hash == p->hash) {
            NORVA_LOG(OasLog(), 400, "CheckTrustedApp matched hash", "");
            return true;
          }
        }
  return false;
}

void COASData::FillAccessInfo(pid_t pid, COASObjectContext& context) {
  auto info = std::make_unique<CObjectAccessInfo>();
  info->process_id = static_cast<std::uint32_t>(pid);
  const std::string exe = ExecutableOf(pid);
  info->process_name = platform::text::FromUtf8(BaseName(exe));
  const pid_t session = ::getsid(pid);
  info->session_id = session < 0 ? 0 : session;
  NORVA_LOG(OasLog(), 500, "AccessingSessionId=", info->session_id);
  struct stat st {};
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/%d", static_cast<int>(pid));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  if (::stat(proc, &st) == 0) {
    auto user = std::make_unique<AccessUser>();
    user->number = st.st_uid;
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
      user->name = platform::text::FromUtf8(found->pw_name);
    else
      user->name = std::to_wstring(st.st_uid);
    user->second = platform::text::FromUtf8(host);
    NORVA_LOG(OasLog(), 500, "UserDefinition ", user->number << " " << user->name << " " << user->second);
    info->user_name = user->name;
    info->computer_name = user->second;
    context.creator = std::make_unique<AccessUser>(*user);
    context.user = std::move(user);
  }
  context.access_info = std::move(info);
}

std::uint32_t COASData::ProcessRequest(fsf::Filter& filter, fsf::Request& request) {
  switch (request.kind()) {
    case fsf::RequestKind::kMount: {
      // A volume appeared: its root is handed to the direct-scan thread.
      const std::wstring name = platform::text::FromUtf8(request.path());
      if (name.empty()) return verdict::kAllow;
      auto context = PrepareObjectContext(name, CLTASK::NORVA_OT_DRIVE);
      if (context && thread_) thread_->Place(std::move(context), 8193, false);
      return verdict::kAllow;
    }
    case fsf::RequestKind::kCloseWrite:
      // The filter took the file out of its cache.
      try {
        CheckWritten(filter, request);
      } catch (...) {
        component::support::LogException(OasLog(), __FILE__, __LINE__);
      }
      return verdict::kAllow;
    default:
      break;
  }
  ++statistics_.requests_in_processing;
  std::uint32_t v = verdict::kAllow;
  try {
    v = Decide(filter, request);
  } catch (...) {
    component::support::LogException(OasLog(), __FILE__, __LINE__);
    v = verdict::kAllow;
  }
  if (Traced(400)) OasLog().stream(400) << "\"" << request.path() << "\" Verdict=" << VerdictName(v);
  filter.Answer(request, v == verdict::kDeny ? fsf::Verdict::kDeny : fsf::Verdict::kAllow, v & verdict::kCache);
  --statistics_.requests_in_processing;
  return v;
}

bool COASData::AnswerUnscannable(fsf::Filter& filter, fsf::Request& request) {
  fsf::FileIdentity identity;
  if (!request.needs_verdict() || !request.identity(identity) || !S_ISREG(identity.mode) || identity.size > 4)
    return false;
  // Allowed whoever opens it, so the trusted processes need no look-up; the
  // rule is looked up for its count of skipped files.
  ++statistics_.requests_in_processing;
  try {
    PrepareObjectContext(platform::text::FromUtf8(request.path()), CLTASK::NORVA_OT_FILE);
  } catch (...) {
    component::support::LogException(OasLog(), __FILE__, __LINE__);
  }
  // An empty file is remembered by nobody: it is mostly one being made (an
  // open that creates it), whose first write takes the kernel's mark away
  // again, so the mark would only cost the opener its setting and, at the
  // close, its removal. Its next open is answered here again.
  const bool remember = identity.size > 0;
  if (Traced(400))
    OasLog().stream(400) << "\"" << request.path()
                         << "\" Verdict=" << VerdictName(remember ? verdict::kAllowCached : verdict::kAllow);
  filter.Answer(request, fsf::Verdict::kAllow, remember);
  --statistics_.requests_in_processing;
  return true;
}

std::uint32_t COASData::Decide(fsf::Filter& filter, fsf::Request& request) {
  filter.Yield(request, std::chrono::seconds(yield_seconds_));
  const std::wstring name = platform::text::FromUtf8(request.path());
  if (IsTrustedProcess(request.pid())) return verdict::kAllow;  // not cached: others must still be checked

  NORVA_LOG(OasLog(), 500, "InterceptorThread", " Look for object rule");
  std::unique_ptr<COASObjectContext> context = PrepareObjectContext(name, CLTASK::NORVA_OT_FILE);
  if (!context) {
    NORVA_LOG(OasLog(), 500, "InterceptorThread", " Rule not found");
    return verdict::kAllowCached;
  }
  fsf::FileIdentity identity;
  if (!request.identity(identity)) return verdict::kAllow;
  context->identity = identity;
  if (!S_ISREG(identity.mode) || identity.size <= 4) {
    NORVA_LOG(OasLog(), 500, "InterceptorThread", " Object not scanable");
    return verdict::kAllowCached;
  }
  const auto copy = mission();
  IEngineScanner* scanner = copy ? copy->scanner() : nullptr;
  if (!scanner) return verdict::kAllow;

  const std::int32_t error = Scan(request, name, *context, *scanner);
  tally_.Scanned(context->owned_result->detected ? 0 : error);
  if (!context->owned_result->detected) {
    if (error == 0 || error == platform::engine::kFileTooLarge) return verdict::kAllowCached;
    // Not scanned (engine not ready, time limit, read failure): allowed, not
    // remembered, so the next access scans it again.
    NORVA_LOG(OasLog(), 300, "InterceptorThread",
              " \"" << request.path() << "\" not scanned (status " << error << "): allowed without a verdict");
    return verdict::kAllow;
  }
  const std::wstring threat = context->owned_detection->detection_name.str();
  {
    std::shared_lock rules(rules_lock_);
    if (IsExcludedVerdict(copy->parameters()->trusted.get(), *context, name, threat)) return verdict::kAllowCached;
  }
  ++statistics_.denied_accesses;
  // Counted here only: the rescan that acts on it, and a check after a write
  // that found it before this open, find the same object.
  tally_.Detected(threat, CLTASK::IsSuspicion(context->owned_detection->certainty));
  context->saved_detection = COASObjectContext::SavedDetection{
      threat, context->owned_detection->detect_type, context->owned_detection->certainty,
      context->owned_detection->detect_value3};
  FillAccessInfo(request.pid(), *context);
  if (Traced(400))
    OasLog().stream(400) << "\"" << request.path() << "\" Accessed by \"" << (context->user ? context->user->name : L"")
                         << "\" detected " << threat;
  if (thread_) thread_->Place(std::move(context), 0, false);
  return verdict::kDeny;
}

std::int32_t COASData::Scan(fsf::Request& request, const std::wstring& name, COASObjectContext& context,
                            IEngineScanner& scanner) {
  context.owned_result = std::make_unique<CObjectProcessingResult>();
  context.owned_detection = std::make_unique<cInfectedObjectInfo>();
  context.owned_detection->object_name.Assign(name);
  context.processing_result = context.owned_result.get();
  context.detection = context.owned_detection.get();
  if (Traced(500)) OasLog().stream(500) << "InterceptorThread processing file \"" << request.path() << "\" started";
  const std::int32_t error = scanner.ProcessObject(request.fd(), name.c_str(), context);
  ++processed_;
  if (Traced(500))
    OasLog().stream(500) << "InterceptorThread processing file \"" << request.path() << "\" finished Error=" << error;
  return error;
}

void COASData::CheckWritten(fsf::Filter& filter, fsf::Request& notice) {
  // Larger files are left to their next open: a file written again and again
  // (a log) would otherwise be read whole after every write.
  constexpr std::uint64_t kLimit = 1024 * 1024;
  const auto copy = mission();
  if (!copy || !copy->parameters() || !copy->scanner()) return;
  const auto& params = static_cast<const CLOASTASK::COASProtectionTask&>(*copy->parameters());
  // Only worth it where opens wait for a verdict.
  if (!(EventsForMode(params.access_mode) & fsf::events::kOpen)) return;
  fsf::FileIdentity identity;
  if (!notice.identity(identity) || !S_ISREG(identity.mode) || identity.size <= 4 || identity.size > kLimit) return;
  const std::wstring name = platform::text::FromUtf8(notice.path());
  std::unique_ptr<COASObjectContext> context = PrepareObjectContext(name, CLTASK::NORVA_OT_FILE, false);
  if (!context) return;
  context->identity = identity;
  const std::int32_t error = Scan(notice, name, *context, *copy->scanner());
  bool clean = !context->owned_result->detected && (error == 0 || error == platform::engine::kFileTooLarge);
  if (context->owned_result->detected) {
    std::shared_lock rules(rules_lock_);
    clean = IsExcludedVerdict(copy->parameters()->trusted.get(), *context, name,
                              context->owned_detection->detection_name.str());
  }
  // Only a file found clean is counted here: any other is scanned, and
  // counted, when it is opened.
  if (clean) {
    filter.Remember(notice);
    tally_.Count(CLTASK::counter::kProcessed);
  }
}

// ---------------------------------------------------------------------------
// Statistics and actions

void COASData::RefreshStatistics() {
  statistics_.queue_length = thread_ ? static_cast<std::uint32_t>(thread_->QueueLength()) : 0;
  const std::uint32_t now = Tick();
  statistics_.objects_per_second = ObjectsPerSecond(processed_, last_refresh_tick_, now);
  last_refresh_tick_ = now;
  std::lock_guard guard(filter_lock_);
  if (filter_) {
    const fsf::Filter::Counters c = filter_->counters();
    statistics_.driver_counter1 = static_cast<std::uint32_t>(c.received);
    statistics_.driver_counter2 = static_cast<std::uint32_t>(c.from_cache);
    statistics_.driver_counter3 = static_cast<std::uint32_t>(c.overflow + c.late);
  }
}

void COASData::ApplyAction(COASObjectContext& context, const cDetectObjectInfo& detection, bool opened) {
  const auto copy = mission();
  if (!copy) return;
  const bool sure = detection.certainty == 1 || detection.certainty == CLTASK::CC_DS_SURE;
  const CLTASK::CActionOnDetectCertainty* entry = context.FindAction(detection);
  std::uint32_t action = entry ? entry->first_action : CLTASK::ACT_INFACT_RECOMENDED;
  if (action == CLTASK::ACT_INFACT_RECOMENDED) action = sure ? CLTASK::ACT_INFACT_DISINF : CLTASK::ACT_INFACT_QUARANTINE;
  copy->SendTaskMessage(sure ? CLEVENTS::kQueuedObjectDetectedSure : CLEVENTS::kQueuedObjectDetected, &context,
                        &detection);
  if (action == CLTASK::ACT_INFACT_DISINF) {
    // The engine cures nothing: the disinfection fails and the second action follows.
    copy->SendTaskMessage(CLEVENTS::kQueuedObjectDisinfect, &context, &detection, kRequestFailed);
    tally_.Count(CLTASK::counter::kNotDisinfected);
    action = entry && entry->second_action != CLTASK::ACT_INFACT_DISINF &&
                     entry->second_action != CLTASK::ACT_INFACT_RECOMENDED
                 ? entry->second_action
                 : CLTASK::ACT_INFACT_QUARANTINE;
  }
  const std::string path = Narrow(context.object_name);
  // Only the file that was found infected is removed, never what a rename or
  // a link put at its path since.
  const auto remove_found = [&] {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == context.identity.device &&
           st.st_ino == context.identity.inode && ::unlink(path.c_str()) == 0;
  };
  // The worker's requests read what was found from the object's context.
  struct DetectionOnContext {
    COASObjectContext& context;
    cDetectObjectInfo* saved;
    ~DetectionOnContext() { context.detection = saved; }
  } on_context{context, std::exchange(context.detection, const_cast<cDetectObjectInfo*>(&detection))};
  if (action == CLTASK::ACT_INFACT_QUARANTINE) {
    std::uint32_t result = kRequestFailed;
    if (opened && copy->request_sender()) {
      EVSEND::CRequest request;
      request.code = kQuarantineRequest;
      request.object = &context;
      copy->request_sender()->SendRequest(request);
      // Stored in the quarantine: the infected file leaves the folder (unless
      // whoever stored it took it away already).
      struct stat st {};
      if (request.result == kRequestDone && (remove_found() || ::lstat(path.c_str(), &st) != 0))
        result = kRequestDone;
    }
    NORVA_LOG(OasLog(), result == kRequestDone ? 400 : 200, "DirectScanThread",
              " \"" << path << "\" quarantine " << (result == kRequestDone ? "done" : "failed"));
    tally_.Quarantine(result == kRequestDone);
    copy->SendTaskMessage(CLEVENTS::kQueuedObjectQuarantine, &context, &detection, result);
  } else if (action == CLTASK::ACT_INFACT_DELETE) {
    // Deleted only after a copy went into the backup: without that copy (no
    // one to ask, or the backup refused) the file stays and the deletion is
    // reported as failed.
    std::uint32_t result = kRequestFailed;
    bool backed_up = false;
    if (opened && copy->request_sender()) {
      EVSEND::CRequest backup;
      backup.code = kBackupRequest;
      backup.object = &context;
      copy->request_sender()->SendRequest(backup);
      backed_up = backup.result == kRequestDone;
      if (backed_up && remove_found()) result = kRequestDone;
    }
    NORVA_LOG(OasLog(), result == kRequestDone ? 400 : 200, "DirectScanThread",
              " \"" << path << "\" delete " << (result == kRequestDone ? "done" : backed_up ? "failed" : "failed (no backup copy)"));
    tally_.Delete(backed_up, result == kRequestDone);
    copy->SendTaskMessage(CLEVENTS::kQueuedObjectDelete, &context, &detection, result);
  }
}

}  // namespace NORVARTP
