// The executor's callback server, its registration as a controller, the
// dispatch of the service's events, the following of a task, the lookup of
// tasks and the command's output file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>

#include "platform/fd.h"
#include "platform/io.h"
#include "platform/registry.h"
#include "platform/resources/format.h"
#include "platform/text.h"
#include "quenta/serialization/errors.h"
#include "shell/application.h"
#include "shell/console.h"
#include "shell/executor.h"
#include "shell/messages.h"
#include "shell/return_codes.h"
#include "tool/error.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"
#include "tarsk/reporting/report_error.h"
#include "tarsk/reporting/task_event_converter.h"

namespace shell {
namespace {

using Tarsk::Events::TaskStateEvent;
using platform::Uuid;

constexpr std::uint32_t kInterfaceFacility = 0x80040000u;
constexpr std::uint32_t kRegistrationFailed = 0x8004001Eu;

constexpr std::int32_t kTaskStateEvent = 8193;
constexpr std::int32_t kNotConnectedEvent = 8225;
constexpr std::int32_t kNothingToUpdateEvent = 8226;
constexpr std::int32_t kNotDownloadedEvent = 8229;
constexpr std::int32_t kUpdateErrorEvent = 8236;
constexpr std::int32_t kRollbackErrorEvent = 8237;
constexpr std::int32_t kBasesCorruptedEvent = 8239;
constexpr std::int32_t kTaskInternalErrorEvent = 8210;
constexpr std::int32_t kNotProcessedEvent = 8196;
// The reasons of an object not processed that a scan gives only for an
// object it was named and could not reach: it does not exist, or it is a
// symbolic link whose links never end in an object.
constexpr std::int32_t kObjectMissingReason = 21;
constexpr std::int32_t kSymbolicLinkReason = 17;
// An update stopped by an index that did not verify with the update key:
// the key is the file of this configuration folder, as the service's, named
// only to a caller told the index's name.
constexpr std::uint32_t kIndexNotSignedText = 2436;
constexpr std::uint32_t kIndexNotSignedAnyKeyText = 2437;
// How long a failure of an update or a rollback waits for its reason (ms).
constexpr std::uint32_t kFailureReasonWait = 2000;

std::vector<std::int32_t> SubscriptionOf(std::int32_t task_type) {
  // A bases update whose new bases fail their test ends with "bases
  // corrupted" (-236), which only that event tells.
  // The source or the file that failed is told by the events before the
  // update's error. Every list holds the task internal error event: the one
  // that tells that the run's report could not be written.
  if (task_type == 16385)
    return {kTaskStateEvent,    kNothingToUpdateEvent, kUpdateErrorEvent,      kBasesCorruptedEvent,
            kNotConnectedEvent, kNotDownloadedEvent,   kTaskInternalErrorEvent};
  if (task_type >= 16386 && task_type <= 16387)
    return {kTaskStateEvent,     kNothingToUpdateEvent, kUpdateErrorEvent, kNotConnectedEvent,
            kNotDownloadedEvent, kTaskInternalErrorEvent};
  if (task_type == 16388) return {kTaskStateEvent, kRollbackErrorEvent, kTaskInternalErrorEvent};
  return {8193, 8194, 8195, 8196, 8197, 8199, 8200, 8201, 8202, 8203, 8204, 8205, 8206, 8209, 8210, 8211, 8212};
}

// Lines of an output file: every '\n' becomes CR LF, and the text is encoded
// as UTF-16 little-endian (mode 1) or by the user's locale (mode 2, a
// character it cannot hold as '?').
class ReportFileBuffer : public std::wstreambuf {
 public:
  ReportFileBuffer(platform::UniqueFd fd, int mode, std::locale locale)
      : fd_(std::move(fd)), mode_(mode), locale_(std::move(locale)) {
    setp(buffer_, buffer_ + std::size(buffer_));
  }
  ~ReportFileBuffer() override { Close(); }

  // Writes what is left and closes the file: false when any write failed.
  bool Close() {
    if (fd_) {
      if (!Flush()) failed_ = true;
      if (fd_.Close() != 0) failed_ = true;  // the last data may be lost
    }
    return !failed_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!Flush()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Flush() ? 0 : -1; }

 private:
  void Encode(wchar_t c, std::string& out) const {
    if (mode_ == 1) {
      const wcharcvt cvt;
      std::mbstate_t state{};
      const wchar_t* next_in = nullptr;
      char bytes[4];
      char* next_out = nullptr;
      if (cvt.out(state, &c, &c + 1, next_in, bytes, bytes + 4, next_out) == std::codecvt_base::ok) {
        out.append(bytes, next_out);
      } else {
        out.append("?\0", 2);
      }
      return;
    }
    const auto& cvt = std::use_facet<std::codecvt<wchar_t, char, std::mbstate_t>>(locale_);
    std::mbstate_t state{};
    const wchar_t* next_in = nullptr;
    char bytes[16];
    char* next_out = nullptr;
    const auto r = cvt.out(state, &c, &c + 1, next_in, bytes, bytes + sizeof bytes, next_out);
    if (r == std::codecvt_base::ok) {
      out.append(bytes, next_out);
    } else if (r == std::codecvt_base::noconv) {
      out += static_cast<char>(c);
    } else {
      out += '?';
    }
  }

  bool Flush() {
    std::string bytes;
    for (const wchar_t* p = pbase(); p != pptr(); ++p) {
      if (*p == L'\n') Encode(L'\r', bytes);
      Encode(*p, bytes);
    }
    setp(buffer_, buffer_ + std::size(buffer_));
    if (!fd_ || !platform::io::WriteAll(fd_.get(), bytes)) failed_ = true;
    return !failed_;
  }

  platform::UniqueFd fd_;
  bool failed_ = false;
  int mode_;
  std::locale locale_;
  wchar_t buffer_[1024];
};

std::wstring LocalTimeText(std::int64_t time) {
  const auto t = static_cast<std::time_t>(time);
  std::tm local{};
  if (time < 0 || !::localtime_r(&t, &local)) return std::wstring();
  return FormatLocalTime(GetUserLocale(), local);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// The service refused the caller: no impersonation (5), or not the rights (9,
// or a policy's 112).
bool CallerRefused(std::uint16_t status) { return status == 5 || status == 9 || status == 112; }

}  // namespace

ExecutorBase::~ExecutorBase() {
  break_signals_.reset();
  // No event may reach this object once it goes.
  if (server_started_) client_->StopCallbacks();
}

Uuid WellKnownTaskId(std::uint8_t number) {
  Uuid id;
  id.Data4[7] = number;
  return id;
}

std::wstring GetWellKnownTaskName(const Uuid& persistent_id) {
  static const std::pair<Uuid, const wchar_t*> kTasks[] = {
      {WellKnownTaskId(1), L"on-access"},         {WellKnownTaskId(2), L"script-checker"},
      {WellKnownTaskId(3), L"scan-of-critical-areas"}, {WellKnownTaskId(4), L"scan-quarantine"},
      {WellKnownTaskId(5), L"update-bases"},      {WellKnownTaskId(6), L"update-app"},
      {WellKnownTaskId(7), L"updates-distribution"}, {WellKnownTaskId(8), L"scan-at-start"},
      {WellKnownTaskId(9), L"updates-rollback"},  {WellKnownTaskId(10), L"scan-integrity"},
      {WellKnownTaskId(11), L"web-traffic-monitor"}, {WellKnownTaskId(12), L"mail-traffic-monitor"},
      {WellKnownTaskId(13), L"scan-critical"}};
  for (const auto& [id, name] : kTasks) {
    if (id == persistent_id) return name;
  }
  return platform::text::UuidToWString(persistent_id);
}

std::uint32_t ExecutorBase::start_server() {
  if (!server_started_) {
    const platform::Status status =
        client_->StartCallbacks([this](std::int32_t type, const std::uint8_t* bytes,
                                       std::size_t size) { dispatch_event(type, bytes, size); },
                                endpoint_name_);
    if (status != platform::status::kSuccess) return status;
    server_started_ = true;
  }
  if (client_->Registered()) return 0;
  try {
    client_->PrepareBinding();
    const std::uint16_t status = client_->Connect(endpoint_name_);
    return status == 0 ? 0 : (kInterfaceFacility | status);
  } catch (const Tarsk::RpcError& e) {
    NORVA_LOG(ShellLogger(), logging::levels::error, "executor.start_server", e.what());
    // A service that refuses the caller outright is there: say so.
    return e.code() == platform::status::kAccessDenied ? platform::status::kAccessDenied : kRegistrationFailed;
  } catch (const std::exception& e) {
    NORVA_LOG(ShellLogger(), logging::levels::error, "executor.start_server", e.what());
    return kRegistrationFailed;
  }
}

platform::Status ExecutorBase::stop_server() {
  const platform::Status status = client_->StopCallbacks();
  server_started_ = false;
  try {
    if (client_->Registered()) client_->UnregisterController();
  } catch (const std::exception& e) {
    NORVA_LOG(ShellLogger(), logging::levels::error, "executor.stop_server", e.what());
  }
  return status;
}

void ExecutorBase::dispatch_event(std::int32_t type, const std::uint8_t* bytes, std::size_t size) {
  std::shared_ptr<Tarsk::Events::Event> event;
  try {
    event = Tarsk::Events::CreateEvent(type, bytes, size);
  } catch (const Tarsk::Events::Event::SerializationError& e) {
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::error,
                   "executor.dispatch_event: serialization error " << e.GetCode());
    return;
  } catch (const std::exception& e) {
    // Bytes that are no event of their type: dropped like any malformed event.
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::error, "executor.dispatch_event: " << e.what());
    return;
  }
  if (!event) return;
  const std::int32_t event_type = event->GetType();
  if ((event_type & 0x2000) == 0) return;
  auto* task_event = dynamic_cast<Tarsk::Events::TaskEvent*>(event.get());
  if (!task_event) return;

  {
    std::lock_guard lock(mu_);
    if (task_event->runtimeTaskId != awaited_task_id_) return;
  }
  OnTaskEvent(*event);
  std::lock_guard lock(mu_);
  auto finish = [&](std::int32_t state, bool replace) {
    finish_time_ = event->GetTime();
    if (state != 0) last_state_ = state;
    if (replace || !finishing_event_) {
      finishing_event_ = event;
      finished_state_ = last_state_;
    }
    finished_event_.Set();
  };
  switch (event_type) {
    case kTaskStateEvent: {
      const auto& state = static_cast<const TaskStateEvent&>(*event);
      last_state_ = state.state;
      switch (state.state) {
        case Tarsk::kTaskStateRunning:
          // The run started when it first ran: running again after a
          // recovery, a resume or a reload does not move its start.
          if (state.previousState == Tarsk::kTaskStateStarting || run_time_ < 0) run_time_ = event->GetTime();
          if (state.previousState == Tarsk::kTaskStateStarting || state.previousState == Tarsk::kTaskStateReloading ||
              state.previousState == Tarsk::kTaskStateRecovering) {
            started_event_.Set();
          } else if (state.previousState == Tarsk::kTaskStateResuming) {
            resumed_event_.Set();
          }
          break;
        case Tarsk::kTaskStateStopped:
        case Tarsk::kTaskStateFailed:
        case Tarsk::kTaskStateCompleted: finish(0, false); break;
        case Tarsk::kTaskStateSuspended: suspended_event_.Set(); break;
        default: break;
      }
      break;
    }
    case kTaskInternalErrorEvent:
      // The service sends it before the run's final state, so the result
      // line finds it.
      if (static_cast<const Tarsk::Events::TaskInternalErrorEvent&>(*event).subsystem ==
          Tarsk::Rpt::kReportErrorSubsystem) {
        task_report_failed_ = true;
      }
      break;
    case kNothingToUpdateEvent: finish(Tarsk::kTaskStateCompleted, true); break;
    case kNotConnectedEvent:
    case kNotDownloadedEvent: {
      // Every source a run tried and could not use is named, as is a file
      // that failed; a line said already is not said again.
      std::wstring line = ConsoleLine(*event);
      if (!line.empty() && std::find(failure_details_.begin(), failure_details_.end(), line) == failure_details_.end())
        failure_details_.push_back(std::move(line));
      break;
    }
    case kUpdateErrorEvent: {
      failure_reason_ = ConsoleLine(*event);
      const auto& failed = static_cast<const Tarsk::Events::UpdateErrorEvent&>(*event);
      // The copy an account that may not read the reports receives names
      // neither the index nor, here, the key.
      if (failed.indexUnverified) {
        failure_lead_ = failed.object.empty()
                            ? event_texts_.LoadText(kIndexNotSignedAnyKeyText)
                            : event_texts_.FormatText(kIndexNotSignedText, platform::text::FromUtf8(
                                                                               platform::registry::UpdateKeyFile().string()));
      }
      finish(Tarsk::kTaskStateFailed, true);
      break;
    }
    case kRollbackErrorEvent:
    case kBasesCorruptedEvent: finish(Tarsk::kTaskStateFailed, true); break;
    case kNotProcessedEvent:
      if (const std::int32_t reason = static_cast<const Tarsk::Events::ObjectNotProcessedEvent&>(*event).reason;
          reason == kObjectMissingReason || reason == kSymbolicLinkReason)
        event_lines_.push_back(ConsoleLine(*event));
      break;
    default: break;
  }
}

void ExecutorBase::print_event_lines() {
  std::vector<std::wstring> lines;
  {
    std::lock_guard lock(mu_);
    lines.swap(event_lines_);
  }
  for (const std::wstring& line : lines) std::wcerr << std::left << std::setw(79) << line << std::endl;
}

void ExecutorBase::print_progress(const std::wstring& name, int percent) {
  static const std::wstring text = LoadMessage(145);
  std::wcout << std::left << std::setw(79) << platform::resources::FormatText(text, {name, std::int64_t{percent}})
             << L'\r' << std::flush;
}

std::int16_t ExecutorBase::follow_task_type(std::int32_t type) {
  std::vector<std::int32_t> events = SubscriptionOf(type);
  const std::uint16_t status = client_->SubscribeEvents(events);
  if (status != 0) {
    const std::int16_t result = CallerRefused(status) ? -3 : client_->ServiceEnded() ? -2 : -99;
    PrintReturnCodeMessage(result);
    return result;
  }
  followed_ = std::move(events);
  return 0;
}

void ExecutorBase::unfollow_task_type() {
  if (!followed_) return;
  const std::vector<std::int32_t> events = std::move(*followed_);
  followed_.reset();
  client_->UnsubscribeEvents(events);
}

std::int16_t ExecutorBase::execute_sync_task(const Uuid& runtime_id) {
  Tarsk::TaskInfo info;
  client_->GetTaskInfoByRuntimeId(runtime_id, info);
  // Subscribed before the task was prepared, or now.
  const bool followed = followed_.has_value();
  const std::vector<std::int32_t> events = followed ? *followed_ : SubscriptionOf(info.PersistentInfo.Type);
  followed_.reset();
  {
    std::lock_guard lock(mu_);
    last_state_ = Tarsk::kTaskStatePreparedToStart;
    failure_reason_.clear();
    failure_details_.clear();
    failure_lead_.clear();
    event_lines_.clear();
  }
  try {
    if (const std::uint16_t subscribed = followed ? 0 : client_->SubscribeEvents(events); subscribed != 0) {
      const std::int16_t result = CallerRefused(subscribed) ? -3 : -99;
      PrintReturnCodeMessage(result);
      return result;
    }
    {
      std::lock_guard lock(mu_);
      awaited_task_id_ = runtime_id;
    }
    if (info.PersistentInfo.Name.empty())
      info.PersistentInfo.Name = GetWellKnownTaskName(info.PersistentInfo.PersistentTaskId);
    BreakSignals signals(*this);
    {
      std::lock_guard lock(mu_);
      last_state_ = Tarsk::kTaskStateStarting;
      run_time_ = -1;
      task_report_failed_ = false;
    }
    seen_statistics_.reset();
    const std::uint16_t started = client_->StartTask(runtime_id);
    if (started != 0) {
      const std::int16_t result = CallerRefused(started) ? -3 : started == 30 ? -2 : -99;
      client_->UnsubscribeEvents(events);
      PrintReturnCodeMessage(result);
      return result;
    }
    std::int16_t result = 0;
    for (;;) {
      const std::uint32_t woke =
          winapi::WaitForHandles({finished_event_.handle(), break_event_.handle()}, false, 1000);
      if (woke == winapi::WAIT_OBJECT_0) {
        // The event that tells why an update or a rollback failed is sent
        // just before its state, but callbacks may be delivered in any
        // order: a failure known only by its state waits a moment for it.
        bool await_reason = false;
        const std::int32_t type = info.PersistentInfo.Type;
        if (type >= 16385 && type <= 16388) {
          std::lock_guard lock(mu_);
          await_reason = finished_state_ == Tarsk::kTaskStateFailed && finishing_event_ &&
                         finishing_event_->GetType() == kTaskStateEvent;
          if (await_reason) finished_event_.Reset();
        }
        if (await_reason) winapi::WaitForHandles({finished_event_.handle()}, false, kFailureReasonWait);
        print_event_lines();
        result = print_task_result(info);
        break;
      }
      if (woke == winapi::WAIT_OBJECT_0 + 1) {
        stop_current_task();
        continue;
      }
      // A service that ended took the subscription with it: no event of the
      // task would come, from it or from the one that takes its place.
      if (client_->ServiceEnded()) {
        std::wcout << std::endl;
        PrintReturnCodeMessage(-2);
        return -2;
      }
      Tarsk::TaskRuntimeInfo runtime;
      const int percent = client_->GetTaskRuntimeInfo(runtime_id, runtime) == 0 ? runtime.CompletePercent : 0;
      // What a scan found so far, kept should the right to read it be taken
      // away before the scan ends.
      if (info.PersistentInfo.Type == kOnDemandScan) {
        ServiceClient::Bytes bytes;
        if (client_->GetRunningTaskStatistics(runtime_id, bytes) == 0) seen_statistics_ = std::move(bytes);
      }
      print_event_lines();
      print_progress(info.PersistentInfo.Name, percent);
    }
    client_->UnsubscribeEvents(events);
    return result;
  } catch (const std::exception& e) {
    NORVA_LOG(ShellLogger(), logging::levels::error, "executor.execute_sync_task", e.what());
    std::wcout << std::endl;
    PrintReturnCodeMessage(-2);
    return -2;
  }
}

std::uint16_t ExecutorBase::watch_task(const Uuid& runtime_id) {
  {
    std::lock_guard lock(mu_);
    last_state_ = 0;
    finishing_event_.reset();
  }
  if (const std::uint16_t status = client_->SubscribeEvent(kTaskStateEvent); status != 0) return status;
  await_task(runtime_id);
  break_signals_ = std::make_unique<BreakSignals>(*this);
  for (winapi::Event* e : {&started_event_, &finished_event_, &suspended_event_, &resumed_event_}) e->Reset();
  return 0;
}

void ExecutorBase::await_task(const Uuid& runtime_id) {
  std::lock_guard lock(mu_);
  awaited_task_id_ = runtime_id;
}

void ExecutorBase::end_watch() {
  break_signals_.reset();
  client_->UnsubscribeEvent(kTaskStateEvent);
}

bool ExecutorBase::wait_for_state(std::int32_t expected) {
  bool reached = false;
  {
    if (!break_signals_) break_signals_ = std::make_unique<BreakSignals>(*this);
    std::uint32_t woke = winapi::WAIT_TIMEOUT;
    // A service that ended would tell nothing more: checked once a second.
    while ((woke = winapi::WaitForHandles({break_event_.handle(), started_event_.handle(), finished_event_.handle(),
                                           suspended_event_.handle(), resumed_event_.handle()},
                                          false, 1000)) == winapi::WAIT_TIMEOUT) {
      if (client_->ServiceEnded()) {
        service_ended_ = true;
        PrintReturnCodeMessage(-2);
        break;
      }
    }
    switch (woke) {
      case winapi::WAIT_OBJECT_0 + 1:
      case winapi::WAIT_OBJECT_0 + 4: reached = expected == Tarsk::kTaskStateRunning; break;
      case winapi::WAIT_OBJECT_0 + 2: reached = expected == Tarsk::kTaskStateStopped; break;
      case winapi::WAIT_OBJECT_0 + 3: reached = expected == Tarsk::kTaskStateSuspended; break;
      default: break;
    }
    break_signals_.reset();
  }
  client_->UnsubscribeEvent(kTaskStateEvent);
  return reached;
}

bool ExecutorBase::watched_task_failed() {
  std::lock_guard lock(mu_);
  return last_state_ == Tarsk::kTaskStateFailed && finishing_event_ &&
         finishing_event_->GetType() == kTaskStateEvent;
}

void ExecutorBase::stop_current_task() {
  Uuid id;
  {
    std::lock_guard lock(mu_);
    id = awaited_task_id_;
  }
  client_->StopTask(id);
}

bool ExecutorBase::console_handler(int) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor." << "console_handler - stop");
  break_event_.Set();
  return true;
}

std::wstring DisplayName(const Tarsk::TaskInfo& info) {
  return info.PersistentInfo.Alias.empty() ? GetWellKnownTaskName(info.PersistentInfo.PersistentTaskId)
                                           : info.PersistentInfo.Alias;
}

std::int16_t ExecutorBase::look_for_task(const std::wstring& alias, Tarsk::TaskInfo& info, bool report) {
  Tarsk::TaskInfoList tasks;
  if (client_->GetTasksInfo(Tarsk::TaskFilter{}, tasks) == 0) {
    for (const auto& task : tasks) {
      if (!task) continue;
      // The name the task list shows (the stored tasks' names are sentences).
      if (SameText(alias, DisplayName(*task)) ||
          SameText(alias, platform::text::UuidToWString(task->PersistentInfo.PersistentTaskId)) ||
          SameText(alias, platform::text::UuidToWString(task->RuntimeInfo.RuntimeTaskId))) {
        info = *task;
        return 0;
      }
    }
  }
  if (report) PrintFormatted(170, alias, std::wcerr, kErrorColor);
  return -4;
}

std::int16_t ExecutorBase::look_for_task(const Uuid& persistent_id, Tarsk::TaskInfo& info) {
  Tarsk::TaskInfoList tasks;
  if (client_->GetTasksInfo(Tarsk::TaskFilter{}, tasks) != 0) return -4;
  for (const auto& task : tasks) {
    if (task && task->PersistentInfo.PersistentTaskId == persistent_id) {
      info = *task;
      return 0;
    }
  }
  return -4;
}

bool ExecutorBase::open_report(const std::wstring& file_name, int encoding_mode) {
  if (file_name.empty()) return true;
  std::string path;
  try {
    path = platform::text::ToUtf8(file_name);
  } catch (const std::exception&) {
    NORVA_LOG(ShellLogger(), logging::levels::error, "executor.open_report", "the name cannot be a path");
    return false;
  }
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) {
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::error, "executor.open_report: error " << errno);
    return false;
  }
  std::lock_guard lock(report_mu_);
  report_buffer_ = std::make_unique<ReportFileBuffer>(std::move(fd), encoding_mode, GetUserLocale());
  report_ = std::make_unique<std::wostream>(report_buffer_.get());
  report_->imbue(GetUserLocale());
  if (encoding_mode == 1) *report_ << L'\xFEFF';
  return true;
}

bool ExecutorBase::close_report() {
  std::lock_guard lock(report_mu_);
  if (!report_) return true;
  report_->flush();
  auto* file = dynamic_cast<ReportFileBuffer*>(report_buffer_.get());
  const bool written = file ? file->Close() : report_buffer_->pubsync() == 0;
  report_.reset();
  report_buffer_.reset();
  return written;
}

std::wstring ExecutorBase::ConsoleLine(Tarsk::Events::Event& event) const {
  Tarsk::Rpt::TaskDetailRecord row;
  if (!Tarsk::Rpt::ConvertTaskEvent(event, row)) return {};
  // The output file's line, its tabs (after the object, before the reason)
  // made readable on a terminal.
  std::wstring line = event_texts_.Line(row);
  for (auto tab = line.find(L'\t'); tab != std::wstring::npos; tab = line.find(L'\t', tab)) line.replace(tab, 1, L": ");
  return line;
}

void ExecutorBase::OnTaskEvent(Tarsk::Events::Event& event) {
  std::lock_guard lock(report_mu_);
  if (!report_ || !report_->good()) return;
  Tarsk::Rpt::TaskDetailRecord row;
  if (!Tarsk::Rpt::ConvertTaskEvent(event, row)) return;
  // An event without a sentence of its own still names its object.
  const std::wstring line = event_texts_.Line(row);
  if (line.empty()) return;
  *report_ << LocalTimeText(event.GetTime()) << L'\t' << line << std::endl;
}

}  // namespace shell
