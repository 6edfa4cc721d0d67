// The script-monitoring task: its start registers the checker with the
// dispatcher, its stop waits for the checks that run and leaves it.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "component/support.h"
#include "norvascm/scrch.h"
#include "platform/identity.h"
#include "platform/text.h"

namespace norvascm {

namespace rpc = platform::rpc;
namespace hr = platform::hresult;
using Tarsk::Rpc::ISCDispatcherControl;
using Tarsk::Rpc::ISCRegistaror;

namespace {

// A stop waits this long for the checks that run.
constexpr auto kCheckDrainTime = std::chrono::seconds(60);
// No call to the dispatcher holds a task operation longer than this.
constexpr std::uint32_t kDispatcherCallTimeoutMs = 30000;
// How often a registered checker repeats its registration, so that a
// dispatcher that started again (and knows no checker) gets it back.
constexpr auto kRegistrationWatch = std::chrono::seconds(1);

std::string Hex(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

// The result of a call to the dispatcher; a call that fails in the run-time
// (nobody serves, the connection broke) is E_FAIL, and `reached` (when
// given) tells it from the dispatcher's own answer.
template <class Proc, class... Args>
std::int32_t CallDispatcher(rpc::BindingHandle binding, bool* reached, Args&&... args) {
  if (reached) *reached = false;
  try {
    const std::int32_t result = rpc::Call<Proc>(binding, std::forward<Args>(args)...);
    if (reached) *reached = true;
    return result;
  } catch (const rpc::Exception& e) {
    NORVA_LOG(ScrchLog(), 300, "Dispatcher call", " failed, status=" << e.status());
    return hr::kFail;
  }
}

// Whether anybody serves the dispatcher's endpoint.
bool DispatcherServed() {
  rpc::PeerIdentity server;
  return rpc::QueryServerIdentity(Tarsk::Rpc::kScriptDispatcherEndpoint, server) == 0;
}

}  // namespace

logging::logger ScrchLog() {
  static const logging::logger log = component::support::ComponentLogger("scrch");
  return log;
}

rpc::BindingHandle BindDispatcher() {
  rpc::PeerIdentity server;
  if (rpc::QueryServerIdentity(Tarsk::Rpc::kScriptDispatcherEndpoint, server) != 0) return nullptr;
  // The dispatcher runs as root; a dispatcher of this process's own account
  // is taken too (a service run by hand, the tests). Anybody else's is not.
  if (server.uid != 0 && server.uid != platform::identity::ProcessUid()) {
    NORVA_LOG(ScrchLog(), 200, "BindDispatcher", " the dispatcher's endpoint is served by uid " << server.uid);
    return nullptr;
  }
  std::wstring text;
  rpc::BindingHandle binding = nullptr;
  if (rpc::StringBindingCompose(nullptr, L"ncalrpc", nullptr, Tarsk::Rpc::kScriptDispatcherEndpoint, nullptr, text) !=
          0 ||
      rpc::BindingFromStringBinding(text.c_str(), binding) != 0)
    return nullptr;
  if (rpc::BindingRequireServerUid(binding, server.uid) != 0 ||
      rpc::BindingSetCallTimeout(binding, kDispatcherCallTimeoutMs) != 0) {
    rpc::BindingFree(binding);
    return nullptr;
  }
  return binding;
}

CScrchTask::CScrchTask() : ComponentTask("CScrchTask", ScrchLog(), 0) {
  NORVA_LOG(ScrchLog(), 500, "CScrchTask:ctor ", "");
}

CScrchTask::~CScrchTask() {
  NORVA_LOG(ScrchLog(), 500, "CScrchTask:dtor ", "");
  // A task released while registered leaves the dispatcher first.
  if (sink_ || registrar_) StopInterceptor();
}

std::unique_ptr<CLTASK::CProcessingStatistic> CScrchTask::MakeStatistics() {
  return std::make_unique<CSCRCHStatistic>();
}

std::unique_ptr<CLTASK::CProtectionTask> CScrchTask::CopyParameters(const CLTASK::CProtectionTask& record) {
  if (record.Size() != 56) return nullptr;
  return ComponentTask::CopyParameters(record);
}

CSCRCHStatistic* CScrchTask::ScriptStatistics() const { return dynamic_cast<CSCRCHStatistic*>(statistics()); }

bool CScrchTask::Ready() { return checking_.load() && !paused(); }

bool CScrchTask::EnterCheck() {
  std::lock_guard lock(checks_lock_);
  if (stopping_) return false;
  ++active_checks_;
  return true;
}

void CScrchTask::LeaveCheck() {
  std::lock_guard lock(checks_lock_);
  if (active_checks_ > 0 && --active_checks_ == 0) checks_done_.notify_all();
}

namespace {

// The parameter record must be the script checker's (CopyParameters left
// no copy of another) and hold a rule.
bool ParametersUsable(const component::framework::MissionCopy& mission) {
  const CLTASK::CProtectionTask* params = mission.parameters();
  return params && params->objects.Count() > 0;
}

}  // namespace

std::int32_t CScrchTask::OnStart(const component::framework::MissionCopy& mission) {
  if (!ParametersUsable(mission)) {
    NORVA_LOG(ScrchLog(), 200, "CScrchTask::Start ", "Cannot load task settings");
    return ADTASK::SCAN_ERR_TASK_EMPTY;
  }
  if (!mission.scanner() || mission.scanner()->CheckEngine() != 0) {
    NORVA_LOG(ScrchLog(), 200, "CScrchTask::Start ", "Cannot lock engine");
    return ADTASK::SCAN_ERR_ENGINE_NOT_READY;
  }
  mission.scanner()->TakeTrustedLists(mission.parameters()->trusted.get());
  const std::int32_t result = StartInterceptor();
  if (result != 0) {
    NORVA_LOG(ScrchLog(), 400, "CScrchTask::Start ", "Cannot create Interceptor");
    return result;
  }
  ResetInterceptor();  // a dispatcher that cannot forget still checks
  NORVA_LOG(ScrchLog(), 400, "CScrchTask::Start ", "Interceptor created");
  return 0;
}

std::int32_t CScrchTask::OnRestart(const component::framework::MissionCopy& mission) {
  if (!ParametersUsable(mission)) return ADTASK::SCAN_ERR_TASK_EMPTY;
  if (mission.scanner()) mission.scanner()->TakeTrustedLists(mission.parameters()->trusted.get());
  // Verdicts the dispatcher remembered were given under the old rules. A
  // dispatcher that cannot be reached remembers none: the one that comes
  // starts with nothing cached.
  const std::int32_t reset = ResetInterceptor();
  return reset == ADTASK::SCAN_ERR_NOTINITIALIZED ? 0 : reset;
}

void CScrchTask::OnStop() { StopInterceptor(); }

std::int32_t CScrchTask::StartInterceptor() {
  NORVA_LOG(ScrchLog(), 500, "CSCRCHData:StartInterceptor ", "CoCreateInstance begin");
  registrar_ = BindDispatcher();
  NORVA_LOG(ScrchLog(), 500, "CSCRCHData:StartInterceptor ",
            "CoCreateInstance=" << Hex(registrar_ ? hr::kOk : hr::kFail));
  // No dispatcher to register with (none runs, or the one that serves is
  // not to be trusted): the task does not start, and says so, rather than
  // run while nothing is checked.
  if (!registrar_) {
    NORVA_LOG(ScrchLog(), 200, "CSCRCHData:StartInterceptor ",
              (DispatcherServed() ? "the dispatcher's endpoint cannot be bound" : "no dispatcher runs"));
    return 20;
  }
  sink_ = std::make_unique<CSCSink>(*this);
  const platform::Status served = sink_->Serve();
  NORVA_LOG(ScrchLog(), 500, "CSCRCHData:StartInterceptor ", "Sink CreateInstance=" << Hex(served ? hr::kFail : 0));
  if (served == 0) return 0;
  sink_.reset();
  if (registrar_) rpc::BindingFree(registrar_);
  registrar_ = nullptr;
  return 20;
}

bool CScrchTask::RegisterInterceptor() {
  if (!sink_) return false;
  {
    std::lock_guard lock(checks_lock_);
    stopping_ = false;
  }
  checking_ = true;
  std::uint32_t cookie = 0;
  bool reached = false;
  const std::int32_t advised =
      CallDispatcher<ISCRegistaror::AdviseSink>(registrar_, &reached, sink_->endpoint(), cookie);
  NORVA_LOG(ScrchLog(), 500, "CSCRCHData:StartInterceptor ", "Registrator AdviseSink=" << Hex(advised));
  if (hr::Failed(advised) && reached) {
    StopInterceptor();
    return false;
  }
  const bool lost = hr::Failed(advised);
  if (lost) {
    // The dispatcher went between the start and the registration. Told
    // after the running message the state change sent: the worker hears
    // them in this order.
    NORVA_LOG(ScrchLog(), 200, "CScrchTask::Start ",
              "the dispatcher went before the checker registered: no script is checked until one runs");
    if (const auto m = mission()) m->SendTaskMessage(CLEVENTS::kDriverConnectionBroken);
  } else {
    cookie_ = cookie;
  }
  {
    std::lock_guard lock(watch_lock_);
    watch_stop_ = false;
  }
  watcher_ = std::thread([this, endpoint = sink_->endpoint(), lost] { WatchRegistration(endpoint, lost); });
  return true;
}

void CScrchTask::WatchRegistration(const std::wstring& endpoint, bool lost) {
  rpc::BindingHandle binding = nullptr;
  std::unique_lock lock(watch_lock_);
  while (!watch_cv_.wait_for(lock, kRegistrationWatch, [&] { return watch_stop_; })) {
    lock.unlock();
    try {
      // A registration repeated while the dispatcher has it gives back the
      // same cookie; a dispatcher that started again takes it as new.
      if (!binding) binding = BindDispatcher();
      std::uint32_t cookie = 0;
      const std::int32_t advised =
          binding ? CallDispatcher<ISCRegistaror::AdviseSink>(binding, nullptr, endpoint, cookie) : hr::kFail;
      // The worker hears of both turns: until the checker is registered
      // again the task does not say it protects.
      if (hr::Failed(advised)) {
        if (!lost) {
          NORVA_LOG(ScrchLog(), 200, "WatchRegistration", " the dispatcher is gone: no script is checked");
          if (const auto m = mission()) m->SendTaskMessage(CLEVENTS::kDriverConnectionBroken);
        }
        lost = true;
        if (binding) rpc::BindingFree(binding);
        binding = nullptr;
      } else if (lost || cookie != cookie_.load()) {
        NORVA_LOG(ScrchLog(), 200, "WatchRegistration", " registered again with the dispatcher, cookie " << cookie);
        cookie_ = cookie;
        if (lost)
          if (const auto m = mission()) m->SendTaskMessage(CLEVENTS::kTaskRunning);
        lost = false;
      }
    } catch (...) {
      // Tried again at the next turn; the watch itself goes on.
      component::support::LogException(ScrchLog(), "norvascm\\scrchtask", __LINE__);
    }
    lock.lock();
  }
  lock.unlock();
  if (binding) rpc::BindingFree(binding);
}

void CScrchTask::OnStateEntered(std::int32_t state) {
  ComponentTask::OnStateEntered(state);
  // The checker registers once it can check: the mission is in force and
  // the state says running. A dispatcher that refuses it ends the run, so
  // the state never says running while nothing checks.
  if (state == ADTASK::kStateRunning && !checking_.load() && sink_ && !RegisterInterceptor()) {
    NORVA_LOG(ScrchLog(), 200, "CScrchTask::Start ", "the dispatcher did not take the checker");
    SetState(ADTASK::kStateFinished);
  }
}

std::int32_t CScrchTask::ResetInterceptor() {
  std::int32_t result = 0;
  component::support::TraceScope scope(ScrchLog(), 500, nullptr, "ResetInterceptor", nullptr, &result);
  rpc::BindingHandle control = BindDispatcher();
  if (!control) return result = ADTASK::SCAN_ERR_NOTINITIALIZED;
  const std::int32_t reset = CallDispatcher<ISCDispatcherControl::Reset>(control, nullptr);
  rpc::BindingFree(control);
  return result = hr::Succeeded(reset) ? 0 : ADTASK::SCAN_ERR_ENGINE_NOT_READY;
}

std::int32_t CScrchTask::StopInterceptor() {
  std::int32_t result = 0;
  component::support::TraceScope scope(ScrchLog(), 500, nullptr, "StopInterceptor", nullptr, &result);
  {
    // New checks are turned away; the running ones may finish.
    checking_ = false;
    {
      std::lock_guard watch(watch_lock_);
      watch_stop_ = true;
    }
    watch_cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    std::unique_lock lock(checks_lock_);
    stopping_ = true;
    if (!checks_done_.wait_for(lock, kCheckDrainTime, [&] { return active_checks_ == 0; })) {
      NORVA_LOG(ScrchLog(), 200, "StopInterceptor", " " << active_checks_ << " checks still running after 60 s");
    }
  }
  if (registrar_ && cookie_ != 0) {
    const std::int32_t unadvised = CallDispatcher<ISCRegistaror::UnAdviseSink>(registrar_, nullptr, cookie_.load());
    NORVA_LOG(ScrchLog(), 500, "StopInterceptor", " Unadvise Sink=" << Hex(unadvised));
    if (hr::Failed(unadvised)) result = ADTASK::SCAN_ERR_NOTCOMPLETED;
  }
  cookie_ = 0;
  if (sink_) {
    sink_->Disconnect();
    sink_.reset();
    NORVA_LOG(ScrchLog(), 200, "StopInterceptor", " Release Dispatcher Object=0x0");
  }
  if (registrar_) {
    rpc::BindingFree(registrar_);
    registrar_ = nullptr;
    NORVA_LOG(ScrchLog(), 200, "StopInterceptor", " Release Registrator Object=0x0");
  }
  return result;
}

}  // namespace norvascm
