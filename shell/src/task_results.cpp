// The result of a followed task, its finish block, and the statistics of a
// running task.
#include <iomanip>
#include <iostream>
#include <sstream>

#include "platform/resources/format.h"
#include "quenta/serialization/stldtree.h"
#include "shell/application.h"
#include "shell/command_rights.h"
#include "shell/console.h"
#include "shell/executor.h"
#include "shell/messages.h"
#include "shell/return_codes.h"

namespace shell {
namespace {

std::wstring LocalTimeLine(std::uint32_t message, const std::wstring& name, std::int64_t time) {
  const auto t = static_cast<std::time_t>(time);
  std::tm local{};
  // A task that never ran has no time to show.
  const std::wstring when = time >= 0 && ::localtime_r(&t, &local) ? FormatLocalTime(GetUserLocale(), local) : L"-";
  return platform::resources::FormatText(LoadMessage(message), {name, when});
}

// A statistics record from the service's bytes; the reader's errors pass on.
template <typename Record>
Record ReadRecord(const ServiceClient::Bytes& bytes) {
  Record record;
  Tarsk::Statistics::ReadStatistics(record, *Quenta::Serialization::StlDTree::CreateContainer(bytes));
  return record;
}

}  // namespace

std::int16_t ScanResultCode(const Tarsk::Statistics::ObjectCounters& s) {
  if (s.Infected != 0) return -80;
  if (s.ProcessingErrors != 0) return -82;
  if (s.Suspicious != 0) return -81;
  if (s.Corrupted != 0) return -84;
  if (s.NotProcessed != 0) return -83;
  return 0;
}

TaskCompletedResultObject::TaskCompletedResultObject(const Tarsk::TaskInfo& info, ServiceClient& client,
                                                     bool report_failed, const ServiceClient::Bytes* seen)
    : info_(info), client_(client), report_failed_(report_failed), seen_(seen) {
  text = LoadMessage(147);
  print_statistics = true;
}

void TaskCompletedResultObject::Visit(Tarsk::Events::NothingToUpdateEvent&) { code = 200; }

void TaskCompletedResultObject::Visit(Tarsk::Events::TaskStateEvent&) {
  code = 0;
  if (info_.PersistentInfo.Type != kOnDemandScan) return;
  ServiceClient::Bytes bytes;
  const std::uint16_t status = client_.GetRunningTaskStatistics(info_.RuntimeInfo.RuntimeTaskId, bytes);
  if (RefusesCaller(status)) {
    // The right was taken away while the scan ran, which did its work all
    // the same: what it had found when last read, or not known.
    code = -99;
    if (seen_) {
      try {
        if (const std::int16_t found = ScanResultCode(ReadRecord<Tarsk::Statistics::ScanTaskStatistics>(*seen_).Objects);
            found != 0)
          code = found;
      } catch (const std::exception&) {
        // A record this utility cannot read tells nothing.
      }
    }
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice,
                   "executor.execute_sync_task.completed.status=" << status << " seen=" << (seen_ != nullptr));
    return;
  }
  if (status != 0) {
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.execute_sync_task.completed.status=" << status);
    // A finished run's statistics come from its report: without it nothing
    // says whether the scan found anything.
    if (report_failed_) code = -99;
    return;
  }
  const auto s = ReadRecord<Tarsk::Statistics::ScanTaskStatistics>(bytes).Objects;
  code = ScanResultCode(s);
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice,
                 "executor.execute_sync_task.completed.status=" << status << " infected=" << s.Infected
                                                                << " errors=" << s.ProcessingErrors << " suspicious="
                                                                << s.Suspicious << " corrupted=" << s.Corrupted
                                                                << " not_processed=" << s.NotProcessed);
}

TaskStoppedResultObject::TaskStoppedResultObject() {
  text = LoadMessage(146);
  print_statistics = true;
  code = 1;
}

void TaskFailedResultObject::Visit(Tarsk::Events::TaskStateEvent&) {
  failed = true;
  text = LoadMessage(143);
  code = -99;
}

void TaskFailedResultObject::Visit(Tarsk::Events::UpdateErrorEvent& event) {
  failed = true;
  text = LoadMessage(143);
  print_statistics = true;
  switch (event.reason) {
    case 1: code = -3; break;
    case 2:
    case 8:
    case 9:
    case 12: code = -209; break;
    case 10: code = -232; break;
    case 11: code = -235; break;
    case 13:
    case 14: code = -234; break;
    case 15: code = -206; break;
    // The update index is not dated after the one the bases in use came
    // from (only a rollback goes back): older, or undated.
    case Tarsk::Events::UpdateErrorEvent::kOlderThanBasesInUse: code = -238; break;
    case Tarsk::Events::UpdateErrorEvent::kUndatedIndex:
      code = -238;
      message = 395;
      break;
    default: code = -99; break;
  }
}

void TaskFailedResultObject::Visit(Tarsk::Events::AVBasesRollbackErrorEvent& event) {
  failed = true;
  text = LoadMessage(143);
  code = event.reason == 1 ? -221 : event.reason == 2 ? -222 : -99;
}

void TaskFailedResultObject::Visit(Tarsk::Events::AVBasesCorruptedEvent&) {
  failed = true;
  text = LoadMessage(298);
  code = -236;
}

std::shared_ptr<TaskResultObject> ExecutorBase::make_task_result(const Tarsk::TaskInfo& info) {
  std::int32_t state = 0;
  std::shared_ptr<Tarsk::Events::Event> event;
  bool report_failed = false;
  {
    std::lock_guard lock(mu_);
    report_failed = task_report_failed_;
    // The state that ended the wait: a later state event of the same task
    // (Completed after Stopped) does not change the outcome.
    event = finishing_event_;
    state = event ? finished_state_ : last_state_;
  }
  switch (state) {
    case Tarsk::kTaskStateStopped:
      NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.execute_sync_task.stopped.");
      return std::make_shared<TaskStoppedResultObject>();
    case Tarsk::kTaskStateFailed: {
      NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.execute_sync_task.stopped.");
      auto result = std::make_shared<TaskFailedResultObject>();
      if (event) event->Accept(*result);
      return result;
    }
    case Tarsk::kTaskStateCompleted: {
      NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.execute_sync_task.completed.");
      auto result = std::make_shared<TaskCompletedResultObject>(
          info, *client_, report_failed, seen_statistics_ ? &*seen_statistics_ : nullptr);
      if (event) event->Accept(*result);
      return result;
    }
    default: return nullptr;
  }
}

std::int16_t ExecutorBase::print_task_result(const Tarsk::TaskInfo& info) {
  const std::shared_ptr<TaskResultObject> result = make_task_result(info);
  if (!result) return 0;
  const std::wstring line = platform::resources::FormatText(result->text, {info.PersistentInfo.Name});
  if (result->failed) {
    std::wcout << std::flush;
    std::wcerr << shell::console::set_text_color{kErrorColor} << std::left << std::setw(79) << line
               << shell::console::restore_text_color << std::endl;
    std::wstring reason, lead;
    std::vector<std::wstring> details;
    {
      std::lock_guard lock(mu_);
      if (std::dynamic_pointer_cast<Tarsk::Events::UpdateErrorEvent>(finishing_event_)) {
        reason = failure_reason_;
        details = failure_details_;
        lead = failure_lead_;
      }
    }
    // An index that did not verify: the update key it was checked against
    // first, then what did not match.
    if (!lead.empty()) PrintErrorText(lead);
    // An update's failure without a code of its own says what went wrong
    // rather than "Unexpected error"; the exit code stays the table's.
    if (result->code == -99 && !reason.empty()) {
      PrintErrorText(reason);
    } else if (result->message != 0) {
      PrintError(result->message);
    } else {
      PrintReturnCodeMessage(result->code);
    }
    for (const std::wstring& detail : details) PrintErrorText(detail);
  } else {
    std::wcout << std::left << std::setw(79) << line << std::endl;
    // A run that ended whose outcome the caller may not read.
    if (result->message != 0) PrintError(result->message);
  }
  bool report_failed = false;
  {
    std::lock_guard lock(mu_);
    report_failed = task_report_failed_;
  }
  // Whatever the run's result, its report in the service is incomplete.
  if (report_failed) PrintFormatted(394, info.PersistentInfo.Name, std::wcerr, kErrorColor);
  if (result->print_statistics) {
    // Read once for the terminal and the output file.
    ServiceClient::Bytes bytes;
    const std::uint16_t status = client_->GetRunningTaskStatistics(info.RuntimeInfo.RuntimeTaskId, bytes);
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice,
                   "executor.out_finish_stat_block.get_statistics.status=" << status);
    const ServiceClient::Bytes* statistics = status == 0 ? &bytes : nullptr;
    // The caller lost the right to read them while the task ran (a scan and
    // an update alike): said, where they would stand.
    const bool refused = RefusesCaller(status);
    out_finish_stat_block(info, statistics, refused, std::wcout);
    WriteFinishBlockToReport(info, statistics, refused);
  }
  return result->code;
}

void ExecutorBase::out_finish_stat_block(const Tarsk::TaskInfo& info, const ServiceClient::Bytes* statistics,
                                         bool refused, std::wostream& os) {
  if (!statistics) {
    if (refused) os << platform::resources::FormatText(LoadMessage(397), {info.PersistentInfo.Name}) << std::endl;
    return;
  }
  const ServiceClient::Bytes& bytes = *statistics;
  const std::wstring& name = info.PersistentInfo.Name;
  std::int64_t run_time = 0, finish_time = 0;
  {
    std::lock_guard lock(mu_);
    run_time = run_time_;
    finish_time = finish_time_;
  }
  os << LocalTimeLine(148, name, run_time) << std::endl;
  os << LocalTimeLine(149, name, finish_time) << std::endl;
  const std::wstring header = platform::resources::FormatText(LoadMessage(150), {name});
  const std::int32_t type = info.PersistentInfo.Type;
  if (type == kOnDemandScan) {
    try {
      const auto s = ReadRecord<Tarsk::Statistics::ScanTaskStatistics>(bytes);
      os << std::endl << header << std::endl << std::endl;
      out_scan_counters(s.Objects, os);
    } catch (const std::exception&) {
      // A record this utility cannot read: the block ends with its times.
    }
  } else if (type >= 16385 && type <= 16387) {
    os << std::endl << header << std::endl << std::endl;
    try {
      // A module update keeps its transfer figures in a record of their own.
      out_update_counters(type == 16386 ? ReadRecord<Tarsk::Statistics::ModuleUpdateStatistics>(bytes).Transfer
                                        : ReadRecord<Tarsk::Statistics::TransferStatistics>(bytes),
                          os);
    } catch (const std::exception& e) {
      NORVA_LOG_TEXT(ShellLogger(), logging::levels::detail,
                     "out_finish_stat_block(), update task exception caught:" << e.what());
    }
  }
}

void ExecutorBase::WriteFinishBlockToReport(const Tarsk::TaskInfo& info, const ServiceClient::Bytes* statistics,
                                            bool refused) {
  {
    std::lock_guard lock(report_mu_);
    if (!report_ || !report_->good()) return;
  }
  // Built first, written as a whole: late event lines do not cut into it.
  std::wostringstream block;
  block.imbue(report_->getloc());
  const std::wstring rule = L";" + std::wstring(64, L'-');
  block << rule << L'\n';
  out_finish_stat_block(info, statistics, refused, block);
  block << rule << L'\n';
  std::lock_guard lock(report_mu_);
  *report_ << block.str() << std::flush;
}

std::int16_t ExecutorBase::get_statistics(const TaskEntry& entry) {
  switch (entry.state) {
    case Tarsk::kTaskStateUnknown:
    case Tarsk::kTaskStateStopping:
    case Tarsk::kTaskStateStopped:
    case Tarsk::kTaskStateFailed:
    case Tarsk::kTaskStateCompleted: PrintFormatted(142, entry.name, std::wcout); return -6;
    default: break;
  }
  ServiceClient::Bytes bytes;
  const std::uint16_t status = client_->GetRunningTaskStatistics(entry.runtime_id, bytes);
  if (status == 9) {
    PrintError(124);
    return -3;
  }
  if (status != 0) return 0;
  return print_statistics_of(entry, bytes.data(), bytes.size());
}

}  // namespace shell
