/*
 * Hosts one scan component's task and connects it with the rest of the program in both directions.
 * Outward, Start obtains the task from a loaded library and hands it mission_, and Stop, Suspend,
 * Resume, Restart and GetStatistic turn its result codes into ScanToolError. Inward, the task
 * calls back through SendEvent, SendRequest and SendRestoreContext, which turn exceptions into an
 * answer of 1. Store requests go on to QB::BackupOrQuarantine, and their outcome reaches the
 * observer as an event. Until Start has obtained a task, a null task is in its place, so task_ can
 * be called at any time.
 */
#include "wp/componenttaskhost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "component/detect_info.h"
#include "norvademand/engine_object.h"
#include "platform/fd.h"
#include "platform/text.h"
#include "tarsk/qb/error.h"
#include "wp/componentevents.h"
#include "wp/errors.h"
#include "wp/logger.h"
#include "wp/qbaccess.h"

namespace Tarsk::WP {

namespace {

// Fills the place of a task not yet obtained: each operation answers kResult, so a Stop before
// Start ends in ScanToolError instead of a null dereference. The reference count is fixed at 1
// because NullScanTask keeps the instance in a static.
class NullTask final : public ADTASK::IScanTask {
 public:
  std::int32_t AddRef() override { return 1; }
  std::int32_t Release() override { return 1; }
  std::int32_t Start(ADTASK::CTaskMission*, int, const void*, std::uint32_t) override { return kResult; }
  std::int32_t Restart(ADTASK::CTaskMission*) override { return kResult; }
  std::int32_t Stop(int) override { return kResult; }
  std::int32_t Pause(int) override { return kResult; }
  std::int32_t Resume(int) override { return kResult; }
  std::int32_t GetStatistic(CLTASK::CProcessingStatistic*) override { return kResult; }
  // No state: in particular not 3, the running state of a real task.
  std::int32_t GetState() override { return ADTASK::kStateSetupFailed; }

 private:
  static constexpr std::int32_t kResult = ADTASK::SCAN_ERR_NOTINITIALIZED;
};

// The object of a request that came without an engine object of its own:
// the file its context names, opened again (never through a final symbolic
// link).
class PathEngineObject final : public IEngineObject {
 public:
  // Members are initialised in declaration order, so path_ is ready when fd_ is opened from it.
  // O_NONBLOCK keeps the open from hanging on a FIFO. A failed open is not reported here but shows
  // up as -1 from GetSize and Read.
  explicit PathEngineObject(std::wstring path)
      : path_(std::move(path)),
        fd_(::open(platform::text::ToUtf8(path_).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {}
  // Counting is not used: SendRequest owns the instance through a unique_ptr, so Release must not
  // delete it.
  std::int32_t AddRef() override { return 1; }
  std::int32_t Release() override { return 1; }
  std::int32_t GetNativeFileName(wchar_t* buffer, std::uint32_t* length) override { return Name(buffer, length); }
  std::int32_t GetFileName(wchar_t* buffer, std::uint32_t* length) override { return Name(buffer, length); }
  std::int64_t GetSize() override {
    struct stat st {};
    return fd_ && ::fstat(fd_.get(), &st) == 0 ? st.st_size : -1;
  }
  std::int64_t Read(std::uint64_t offset, void* buffer, std::uint32_t size) override {
    return !fd_ ? -1 : ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
  }
  int GetDescriptor() override { return fd_.get(); }

 private:
  // Sizes count characters including the terminator. A 300-character path needs 301: with a buffer
  // of 261, length becomes 301 and the caller has to ask again with that much, as NameOf does.
  std::int32_t Name(wchar_t* buffer, std::uint32_t* length) const {
    const auto need = static_cast<std::uint32_t>(path_.size() + 1);
    if (*length < need) {
      *length = need;
      return kBufferTooSmall;
    }
    std::memcpy(buffer, path_.c_str(), need * sizeof(wchar_t));
    return 0;
  }

  std::wstring path_;
  platform::UniqueFd fd_;
};

}  // namespace

std::int32_t StoredStatusOf(const cDetectObjectInfo& detection) {
  switch (component::records::MapCertainty(detection.certainty)) {
    case CLTASK::CC_DS_WARNING: return 105;
    case CLTASK::CC_DS_SUSPICION: return 106;
    default: return 104;
  }
}

// A function-local static, so the address is the same on each call; the host's destructor compares
// against it to tell whether a real task was obtained.
ADTASK::IScanTask* NullScanTask() {
  static NullTask task;
  return &task;
}

// NORVA_COMPONENT_DIR wins when it is set and not empty; otherwise the plugin is looked for beside
// the running executable. If that link cannot be read, the bare name is returned. An absolute name
// replaces the folder, as the path operator does.
std::string ScanPluginFile(const std::string& name) {
  if (const char* folder = std::getenv("NORVA_COMPONENT_DIR"); folder && *folder)
    return (std::filesystem::path(folder) / name).string();
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? name : (self.parent_path() / name).string();
}

std::shared_ptr<component::framework::ComponentLibrary> LoadScanPlugin(const std::string& name, const char* source) {
  try {
    return component::framework::ComponentLibrary::Load(ScanPluginFile(name));
  } catch (const component::framework::ComponentLoadError& e) {
    throw ScanToolError(1L, source, __LINE__, e.what());
  }
}

ComponentTaskHost::ComponentTaskHost(const platform::Uuid& runtimeTaskId,
                                     std::unique_ptr<CLTASK::CProtectionTask> parameters, HostNames names,
                                     StoreAccess stores)
    : runtimeId_(runtimeTaskId),
      parameters_(std::move(parameters)),
      names_(names),
      stores_(std::move(stores)),
      task_(component::framework::ShareRef(NullScanTask())) {
  // The mission holds raw pointers to parameters_ and to this host, so the host must stay at the
  // same address and outlive the task's use of them.
  mission_.task = parameters_.get();
  mission_.event_sender = this;
  mission_.request_sender = this;
  mission_.restore_sender = this;
}

ComponentTaskHost::~ComponentTaskHost() {
  if (task_.get() != NullScanTask()) CallTask([](ADTASK::IScanTask& t) { return t.Stop(1); });
}

// Runs one call on the task and turns an exception into SCAN_ERR_FAIL, so callers have a single
// result to test; 0 means success.
template <class Call>
std::int32_t ComponentTaskHost::CallTask(Call call) const {
  try {
    return call(*task_);
  } catch (...) {
    NORVA_LOG(GetLogger_wp(), 200, "ComponentTaskHost", "the component's task failed: " << Quenta::CurrentErrorText());
    return ADTASK::SCAN_ERR_FAIL;
  }
}

// Does not return. A configured line of 0 falls back to own, the caller's __LINE__.
void ComponentTaskHost::Raise(std::int32_t result, const std::string& what, std::uint32_t line,
                              std::uint32_t own) const {
  throw ScanToolError(static_cast<long>(result), names_.source, line ? line : own, what);
}

void ComponentTaskHost::Start(const component::framework::ComponentLibrary& library,
                              component::framework::RefPtr<IEngineScanner> scanner,
                              const std::vector<std::uint8_t>& restoreContext) {
  // Fetched into a local first, so a library that fails to deliver a task leaves the current task
  // and scanner in place.
  component::framework::RefPtr<ADTASK::IScanTask> task;
  const int result = library.QueryTaskInterface(task.put());
  // A result of 0 without a task is a failure too and is raised as SCAN_ERR_FAIL.
  if (result != 0 || !task) {
    throw ScanToolError(static_cast<long>(result ? result : ADTASK::SCAN_ERR_FAIL), names_.source,
                        names_.lines.obtain ? names_.lines.obtain : __LINE__,
                        std::string("error obtaining ") + names_.tool + " task interface");
  }
  // From here on the new task is the current one, even if its own Start fails below; the
  // destructor then still calls Stop on it.
  task_ = std::move(task);
  ++runs_;
  scanner_ = std::move(scanner);
  mission_.scanner = scanner_.get();
  resumed_ = !restoreContext.empty();
  const void* data = restoreContext.empty() ? nullptr : restoreContext.data();
  const auto length = static_cast<std::uint32_t>(restoreContext.size());
  if (const std::int32_t r = CallTask([&](ADTASK::IScanTask& t) { return t.Start(&mission_, 0, data, length); }))
    Raise(r, std::string("error starting ") + (names_.startTool ? names_.startTool : names_.tool), names_.lines.start,
          __LINE__);
}

void ComponentTaskHost::Stop() {
  if (const std::int32_t r = CallTask([](ADTASK::IScanTask& t) { return t.Stop(1); }))
    Raise(r, std::string("error stopping ") + names_.tool, names_.lines.stop, __LINE__);
}

void ComponentTaskHost::Suspend() {
  if (const std::int32_t r = CallTask([](ADTASK::IScanTask& t) { return t.Pause(1); }))
    Raise(r, std::string("error suspending ") + names_.tool, names_.lines.suspend, __LINE__);
}

void ComponentTaskHost::Resume() {
  if (const std::int32_t r = CallTask([](ADTASK::IScanTask& t) { return t.Resume(1); }))
    Raise(r, std::string("error resuming ") + names_.tool, names_.lines.resume, __LINE__);
}

// Hands over the same mission_ again, so parameters and scanner stay those of the last Start.
void ComponentTaskHost::Restart(std::uint32_t line) {
  if (const std::int32_t r = CallTask([&](ADTASK::IScanTask& t) { return t.Restart(&mission_); }))
    Raise(r, std::string("error reloading ") + names_.tool, line, __LINE__);
}

void ComponentTaskHost::GetStatistic(CLTASK::CProcessingStatistic& statistic) {
  if (const std::int32_t r = CallTask([&](ADTASK::IScanTask& t) { return t.GetStatistic(&statistic); }))
    Raise(r, std::string("error querying ") + names_.tool + " statistics", names_.lines.statistics, __LINE__);
}

// Does not go through CallTask, whose SCAN_ERR_FAIL would be taken for a state.
std::int32_t ComponentTaskHost::GetState() const {
  try {
    return task_->GetState();
  } catch (const std::exception&) {
    return ADTASK::kStateSetupFailed;
  }
}

// The hooks see the message first and may answer in place of the observer. With neither hooks nor
// observer the answer is 0; an exception becomes 1.
std::uint32_t ComponentTaskHost::SendEvent(const CLEVENTS::CTaskMessage& message) {
  try {
    if (hooks_)
      if (const std::optional<std::uint32_t> answer = hooks_->BeforeEvent(message)) return *answer;
    if (ComponentTaskObserver* observer = observer_) ForwardComponentEvent(runtimeId_, message, *observer);
    return 0;
  } catch (...) {
    NORVA_LOG(GetLogger_wp(), 200, "ComponentTaskHost::SendEvent", Quenta::CurrentErrorText());
    return 1;
  }
}

// Hooks may settle a request themselves. Of the rest, 1005 goes to the quarantine store, 1006 to
// the backup store, and other codes return 0 without a store being used. A stored copy sets result
// 1103, a failure sets 1101 and answers 1.
std::uint32_t ComponentTaskHost::SendRequest(EVSEND::CRequest& request) {
  if (hooks_) {
    try {
      if (const std::optional<std::uint32_t> answer = hooks_->HandleRequest(request)) return *answer;
    } catch (...) {
      NORVA_LOG(GetLogger_wp(), 200, "ComponentTaskHost::SendRequest", Quenta::CurrentErrorText());
      request.result = 1101;
      return 1;
    }
  }
  const bool quarantine = request.code == 1005;
  if (!quarantine && request.code != 1006) return 0;
  std::uint32_t answer = 0;
  Events::EventPtr event;
  try {
    // Described before the store is tried, so that a failed copy can be reported as an event as
    // well.
    const ComponentStoreRequest described = StoreRequestFromComponent(request);
    std::int32_t status = 0;
    std::int64_t id = 0;
    bool reused = false;
    try {
      QB::Storage* store = quarantine ? stores_.quarantine : stores_.backup;
      if (!store) throw QB::Error(QB::codes::kGeneric, "no store", names_.source, __LINE__);
      QB::StoreRequest store_request;
      // Must live until BackupOrQuarantine returns, because store_request.object may point to it.
      std::unique_ptr<PathEngineObject> byPath;
      const CLSCAN::CObjectContext* context = request.object;
      // A null or foreign external object makes the cast yield null, and the file is then opened
      // by name. Without a context the object stays null; BackupOrQuarantine throws for that,
      // which becomes a failure status.
      store_request.object = context ? dynamic_cast<IEngineObject*>(context->external_object) : nullptr;
      if (!store_request.object && context) {
        byPath = std::make_unique<PathEngineObject>(context->object_name);
        store_request.object = byPath.get();
      }
      if (context && context->detection) {
        const cDetectObjectInfo& detection = *context->detection;
        store_request.virusName = detection.detection_name.str();
        store_request.virusType = static_cast<std::int32_t>(component::records::MapDetectType(detection.detect_type));
        // Values outside 401 to 404 leave level at its default: 402 is copied, 405 is not.
        if (detection.detect_value3 >= 401 && detection.detect_value3 <= 404)
          store_request.level = static_cast<std::int32_t>(detection.detect_value3);
        store_request.status = StoredStatusOf(detection);
      }
      store_request.user = stores_.user;
      store_request.run = runtimeId_;
      id = QB::BackupOrQuarantine(*store, store_request, &reused);
      request.result = 1103;
    } catch (const QB::Error& e) {
      status = StoreFailureStatus(e.Code());
      request.result = 1101;
      answer = 1;
    } catch (const Quenta::Error& e) {
      NORVA_LOG(GetLogger_wp(), 200, "ComponentTaskHost::SendRequest", e.GetFullDescription());
      status = StoreFailureStatus(static_cast<std::int16_t>(e.code()));
      request.result = 1101;
      answer = 1;
    } catch (...) {
      NORVA_LOG(GetLogger_wp(), 200, "ComponentTaskHost::SendRequest", Quenta::CurrentErrorText());
      status = -1;
      request.result = 1101;
      answer = 1;
    }
    // A copy the run made before was reported by the worker that made it, or
    // (when that worker ended before its row left) by this one: a run taken
    // over sends its row again, at the time of the object's scan, as the
    // first one was, and the report keeps one.
    if (!reused || resumed_) event = ComponentQbEventConverter(runtimeId_, described, status, id);
    const CLSCAN::CObjectContext* context = request.object;
    if (event && context && context->processing_result && context->processing_result->end_time)
      event->SetTime(context->processing_result->end_time);
    if (event)
      if (ComponentTaskObserver* observer = observer_) observer->OnTaskEvent(event);
    return answer;
  } catch (...) {
    NORVA_LOG(GetLogger_wp(), 200, "ComponentTaskHost::SendRequest", Quenta::CurrentErrorText());
    request.result = 1101;
    return 1;
  }
}

// The bytes are copied before the observer gets them. A null pointer counts as empty whatever
// length says; without an observer the context is dropped and the answer is still 0.
std::uint32_t ComponentTaskHost::SendRestoreContext(const void* data, std::uint32_t length) {
  try {
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::vector<std::uint8_t> bytes(p, p + (p ? length : 0));
    if (ComponentTaskObserver* observer = observer_) observer->OnSendRestoreContext(runtimeId_, bytes);
    return 0;
  } catch (...) {
    NORVA_LOG(GetLogger_wp(), 200, "ComponentTaskHost::SendRestoreContext", Quenta::CurrentErrorText());
    return 1;
  }
}

}  // namespace Tarsk::WP
