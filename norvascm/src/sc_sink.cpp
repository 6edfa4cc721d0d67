// The checker the dispatcher calls: readiness, and the check of one script.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "component/detect_info.h"
#include "component/support.h"
#include "norvascm/scrch.h"
#include "platform/fd.h"
#include "platform/identity.h"
#include "platform/io.h"
#include "platform/sealed_memory.h"
#include "platform/text.h"

namespace norvascm {

namespace rpc = platform::rpc;
namespace hr = platform::hresult;
using Tarsk::Rpc::ISCDispatcher;
using Tarsk::Rpc::kScriptAllow;
using Tarsk::Rpc::kScriptDeny;
using Tarsk::Rpc::ScriptRequestInfo;

namespace {

constexpr std::uint32_t kMaxCalls = 16;
// The value the task messages of a check carry.
constexpr std::uint32_t kScriptMessageValue = 0x5004;

bool Traced(int level) { return logging::log_manager::enabled_ && ScrchLog().enabled(level); }

// The script's text (Tarsk::Rpc::ScriptToUtf8) in an anonymous memory file:
// the engine scans descriptors, and nothing of the script reaches a file
// system. The text goes into the file piece by piece, never whole in memory
// besides: the file is all a check builds, which is what the dispatcher
// charges for it.
class ScriptMemoryFile {
 public:
  explicit ScriptMemoryFile(std::span<const std::uint16_t> units)
      : fd_(::memfd_create("norvascm-script", MFD_CLOEXEC)) {
    if (fd_ && !Tarsk::Rpc::ScriptToUtf8(
                   units, [this](std::string_view piece) { return platform::io::WriteAll(fd_.get(), piece); }))
      fd_.reset();
    if (fd_) ::lseek(fd_.get(), 0, SEEK_SET);
  }
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

// The context of the task's script rule for `url`: null when the trusted
// zone covers the URL, when there is no script rule or the rule is off.
std::unique_ptr<CSCRCHObjectContext> PrepareObjectContext(const component::framework::MissionCopy& mission,
                                                          const std::wstring& url) {
  const CLTASK::CProtectionTask* params = mission.parameters();
  if (!params) return nullptr;
  if (component::records::IsGloballyTrustedObject(params->trusted.get(), url)) return nullptr;
  for (const CLTASK::CObjectToScan* rule : params->objects) {
    if (rule->object_type != CLTASK::NORVA_OT_SCRIPT) continue;
    if (!rule->process) return nullptr;
    auto context = std::make_unique<CSCRCHObjectContext>(*rule);
    context->object_name = url;
    context->object_type = CLTASK::NORVA_OT_SCRIPT;
    return context;
  }
  return nullptr;
}

}  // namespace

std::string VerdictName(std::int32_t verdict) {
  if (verdict == kScriptDeny) return "ScriptDeny";
  if (verdict == kScriptAllow) return "ScriptAllow";
  char text[16];
  std::snprintf(text, sizeof text, "%#x", static_cast<unsigned>(verdict));
  return text;
}

namespace {

// The serials of this process's live checkers. A new checker takes the
// serial after the one given last that no live checker holds, from 1 to
// Tarsk::Rpc::kMaxScriptCheckerSerial and round again: a name comes back only
// after every other one was given, and never while the checker that had it
// lives (its socket is gone by then).
class CheckerSerials {
 public:
  // 0 when every serial is held.
  std::uint32_t Take() {
    std::lock_guard lock(lock_);
    if (live_.size() >= Tarsk::Rpc::kMaxScriptCheckerSerial) return 0;
    do {
      last_ = last_ % Tarsk::Rpc::kMaxScriptCheckerSerial + 1;
    } while (live_.contains(last_));
    live_.insert(last_);
    return last_;
  }
  void Give(std::uint32_t serial) {
    std::lock_guard lock(lock_);
    live_.erase(serial);
  }

 private:
  std::mutex lock_;
  std::uint32_t last_ = 0;
  std::set<std::uint32_t> live_;
};

// Never destroyed: a checker may go after the process's statics.
CheckerSerials& Serials() {
  static auto* serials = new CheckerSerials;
  return *serials;
}

}  // namespace

CSCSink::CSCSink(CScrchTask& task) : task_(task), serial_(Serials().Take()) {
  // Without a serial there is no name, and Serve fails.
  if (serial_ != 0) endpoint_ = Tarsk::Rpc::ScriptCheckerEndpoint(::getpid(), serial_);
}

CSCSink::~CSCSink() {
  Disconnect();
  Serials().Give(serial_);
}

platform::Status CSCSink::Admit(const rpc::CallAttributes& call) {
  if (!call.identity) return platform::status::kAccessDenied;
  if (call.identity->uid == 0 || call.identity->uid == platform::identity::ProcessUid())
    return platform::status::kSuccess;
  rpc::PeerIdentity dispatcher;
  if (rpc::QueryServerIdentity(Tarsk::Rpc::kScriptDispatcherEndpoint, dispatcher) == 0 &&
      dispatcher.uid == call.identity->uid)
    return platform::status::kSuccess;
  return platform::status::kAccessDenied;
}

platform::Status CSCSink::Serve() {
  if (server_) return platform::status::kRpcAlreadyListening;
  rpc::Implementation<ISCDispatcher> impl;
  impl.On<ISCDispatcher::IsReady>([this](std::int16_t& ready) { return IsReady(ready); })
      .On<ISCDispatcher::CheckScript>(
          [this](const ScriptRequestInfo& request, std::int32_t& result) { return CheckScript(request, result); })
      .On<ISCDispatcher::CheckScriptDescriptor>(
          [this](const ScriptRequestInfo& request, std::uint32_t size, std::int32_t& result) {
            return CheckScriptDescriptor(request, size, result);
          });
  auto server = std::make_unique<rpc::Server>();
  platform::Status s = server->UseEndpoint(endpoint_, rpc::EndpointKind::kFolder);
  if (s == 0)
    s = server->RegisterInterface(impl.Table(), kMaxCalls, [this](const rpc::CallAttributes& c) { return Admit(c); });
  if (s == 0) s = server->Listen(kMaxCalls);
  if (s != 0) {
    NORVA_LOG(ScrchLog(), 200, "CSCSink::Serve", " cannot serve the checker's endpoint, status=" << s);
    return s;
  }
  server_ = std::move(server);
  return 0;
}

void CSCSink::Disconnect() {
  if (!server_) return;
  server_->StopListening();
  server_->WaitForStop();
  server_.reset();
}

std::int32_t CSCSink::IsReady(std::int16_t& ready) {
  std::int32_t result = hr::kOk;
  component::support::TraceScope scope(ScrchLog(), 500, nullptr, "IsReady", nullptr, &result);
  ready = 0;
  // Not checking (yet, or any more) is an answer, never a failure: the
  // dispatcher drops a checker whose probe fails.
  if (!task_.Ready()) return result = hr::kFalse;
  ready = -1;
  return result;
}

std::int32_t CSCSink::CheckScript(const ScriptRequestInfo& request, std::int32_t& result) {
  return CheckUnits(request, request.script.data(), request.script.size(), result);
}

std::int32_t CSCSink::CheckScriptDescriptor(const ScriptRequestInfo& request, std::uint32_t size,
                                            std::int32_t& result) {
  result = kScriptAllow;
  const platform::UniqueFd descriptor = rpc::TakeCallDescriptor();
  std::string why;
  const std::optional<platform::io::SealedMemoryView> view = Tarsk::Rpc::OpenScriptDescriptor(descriptor.get(), size, why);
  if (!view) {
    NORVA_LOG(ScrchLog(), 200, "CheckScript", " script passed by descriptor refused: " << why);
    return hr::kInvalidArg;
  }
  // The mapping is page-aligned and holds whole units.
  const std::string_view bytes = view->data();
  return CheckUnits(request, reinterpret_cast<const std::uint16_t*>(bytes.data()), bytes.size() / 2, result);
}

std::int32_t CSCSink::CheckUnits(const ScriptRequestInfo& request, const std::uint16_t* units, std::size_t count,
                                 std::int32_t& result) {
  result = kScriptAllow;
  if (!task_.EnterCheck()) return hr::kOk;  // the task stops: nothing is checked any more
  component::support::TraceScope scope(ScrchLog(), 500, nullptr, "CheckScript");
  // A script that could not be checked is answered as such: the host
  // blocks it unless its setting lets unchecked scripts run.
  std::int32_t answer = hr::kOk;
  try {
    if (count > 0) {
      component::support::CheckRegistration registration(ScrchLog(), "CheckScript");
      const std::wstring& url = request.url;
      if (Traced(400))
        ScrchLog().stream(400) << "\"" << platform::text::ToUtf8(platform::text::EscapeForLine(url))
                               << "\" Look for object rule";
      const auto mission = task_.CurrentMission();
      std::unique_ptr<CSCRCHObjectContext> context = mission ? PrepareObjectContext(*mission, url) : nullptr;
      if (!context) {
        NORVA_LOG(ScrchLog(), 400, "CheckScript", " Rule not found");
      } else if (IEngineScanner* scanner = mission->scanner()) {
        context->user_name = request.userName;
        context->computer_name = request.computerName;
        context->access_info = std::make_unique<CObjectAccessInfo>();
        context->access_info->process_id = request.processId;
        context->access_info->user_name = request.userName;
        context->access_info->computer_name = request.computerName;
        context->access_info->process_name = request.processName;
        if (request.processId != 0)
          context->access_info->session_id = component::support::SessionOfProcess(request.processId);

        const ScriptMemoryFile file(std::span<const std::uint16_t>(units, count));
        if (file.fd() < 0) {
          NORVA_LOG(ScrchLog(), 400, "CheckScript", " IO not created. Error=" << errno);
          answer = Tarsk::Rpc::kScriptNotChecked;
        } else {
          cDetectObjectInfo detection;
          detection.object_name.Assign(url);
          CObjectProcessingResult processing;
          processing.mode = 1;
          context->detection = &detection;
          context->processing_result = &processing;
          NORVA_LOG(ScrchLog(), 400, "InterceptorThread", " processing script started");
          const std::int32_t error = scanner->ProcessObject(file.fd(), url.c_str(), *context);
          NORVA_LOG(ScrchLog(), 400, "InterceptorThread",
                    " processing script finished Error=" << error << " Infected=" << processing.detected);
          task_.tally().Scanned(processing.detected ? 0 : error);
          bool denied = false;
          if (processing.detected) {
            task_.tally().Detected(detection.detection_name.str(), CLTASK::IsSuspicion(detection.certainty));
            const CLTASK::CActionOnDetectCertainty* entry = context->FindAction(detection);
            denied = !(entry && entry->first_action == CLTASK::ACT_INFACT_SKIP);
          }
          CSCRCHStatistic* statistics = task_.ScriptStatistics();
          if (denied) {
            result = kScriptDeny;
            // The detection goes with the verdict: the event names it.
            mission->SendTaskMessage(CLEVENTS::kScriptDenied, context.get(), &detection, kScriptMessageValue);
            if (statistics) ++statistics->denied;
          } else {
            mission->SendTaskMessage(CLEVENTS::kScriptAllowed, context.get(), nullptr, kScriptMessageValue);
            if (statistics) ++statistics->allowed;
          }
          context->detection = nullptr;
          context->processing_result = nullptr;
        }
      }
      NORVA_LOG(ScrchLog(), 400, "CheckScript", " Verdict=" << VerdictName(result));
    }
  } catch (...) {
    // A deny reached before the failure stands; otherwise the script was
    // not checked. The worker goes on.
    component::support::LogException(ScrchLog(), "norvascm\\scrchthreads", __LINE__);
    if (result != kScriptDeny) answer = Tarsk::Rpc::kScriptNotChecked;
  }
  task_.LeaveCheck();
  return answer;
}

}  // namespace norvascm
