// The executor: runs the one command of the process by visiting its command
// object. HELP is answered here; every other command's work is done by the
// CommandProcessors it was given (see processors.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "shell/break_signals.h"
#include "shell/commands.h"
#include "shell/event_texts.h"
#include "shell/processors.h"
#include "shell/scan_command.h"
#include "shell/service_client.h"
#include "shell/task_results.h"
#include "shell/task_statistics.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/events/event.h"
#include "tool/system/winapi.h"

namespace shell {

// The task type of an on-demand scan.
inline constexpr std::int32_t kOnDemandScan = 8193;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual std::int16_t Execute(command& command) = 0;
};

// The executor's side of the main service: its callback endpoint and
// registration as a controller, the following of one task to its end (its
// events, progress line, Ctrl+C), the result and finish block of the task,
// the lookup of tasks and the command's output file.
//
// Threads: the service's events arrive on the callback endpoint's threads
// (dispatch_event) while the main thread waits; the fields they write and the
// output file's lines are taken under one lock. Ctrl+C, a hang-up or a
// termination request signal the break event while a task is followed.
class ExecutorBase : public Executor {
 public:
  using Uuid = platform::Uuid;

  // Null: the service-control client of this program (MakeServiceClient).
  explicit ExecutorBase(std::unique_ptr<ServiceClient> client = nullptr);
  ~ExecutorBase() override;

  const std::wstring& endpoint_name() const { return endpoint_name_; }
  const EventTextLibrary& event_texts() const { return event_texts_; }
  ServiceClient& service() { return *client_; }

  // Serves the callback endpoint and registers as a controller: 0; the run
  // time's status of a failed set-up; 0x80040000 | the service's status when
  // it refuses the registration; 0x8004001E when the registration fails in
  // the RPC run time (the service is not there), except an access refusal
  // there, which gives 5.
  std::uint32_t start_server();
  // Stops serving and withdraws the registration; the status of the stop.
  platform::Status stop_server();
  // An event from the service (callback threads).
  void dispatch_event(std::int32_t type, const std::uint8_t* bytes, std::size_t size);

  // Subscribes to the events that follow a run of a task of `type` before
  // the task is prepared, so that a subscription the service refuses leaves
  // no task prepared: 0, or the result after its message (-3 when the service
  // refused the caller, -99 another failure). execute_sync_task then takes
  // this subscription.
  std::int16_t follow_task_type(std::int32_t type);
  // Withdraws the subscription of follow_task_type when no task was prepared.
  void unfollow_task_type();
  // Starts the prepared task instance and follows it to its end, printing its
  // progress every second, then its result and finish block: the result code.
  std::int16_t execute_sync_task(const Uuid& runtime_id);
  // Follows the state changes of the task `runtime_id` (a nil id: of the
  // task await_task names later): 0 when subscribed, else the service's
  // status (9 or 5: it refused the caller).
  std::uint16_t watch_task(const Uuid& runtime_id);
  // The task a watch begun before it was prepared is for.
  void await_task(const Uuid& runtime_id);
  // Ends a watch that no wait ends (its task was not prepared).
  void end_watch();
  // Waits for the next change of the watched task: true when it reached
  // `expected` (3 running, 5 stopped, 7 suspended). False too when the
  // service that took the watch ended: then service_ended() is true and
  // "Service unavailable" was said.
  bool wait_for_state(std::int32_t expected);
  bool service_ended() const { return service_ended_; }
  // After a wait: whether the watched task's last state was Failed, brought
  // by a task-state event.
  bool watched_task_failed();
  void stop_current_task();
  // By display name, persistent id or runtime id (any case, ids without
  // braces): 0, or -4 (message 170 with the alias when `report`).
  std::int16_t look_for_task(const std::wstring& alias, Tarsk::TaskInfo& info, bool report);
  std::int16_t look_for_task(const Uuid& persistent_id, Tarsk::TaskInfo& info);
  // Opens the output file (mode 1 UTF-16 LE with a byte order mark, mode 2 the
  // user's locale; lines end in CR LF); true when none is wanted or it opened.
  bool open_report(const std::wstring& file_name, int encoding_mode);
  // Writes the rest of the output file and closes it: false when some of it
  // could not be written (a full disk); true without one.
  bool close_report();
  // True (the interrupt is handled): the followed task is asked to stop.
  bool console_handler(int signal);

  // The result line of the followed task and its finish block; the code.
  std::int16_t print_task_result(const Tarsk::TaskInfo& info);
  std::shared_ptr<TaskResultObject> make_task_result(const Tarsk::TaskInfo& info);
  // The start and finish times and the statistics of the task, from its
  // statistics record; without one, nothing, or the line that the caller may
  // not read them (`refused`).
  virtual void out_finish_stat_block(const Tarsk::TaskInfo& info, const ServiceClient::Bytes* statistics,
                                     bool refused, std::wostream& os);
  // The same into the output file, between two lines of ';' and dashes.
  virtual void WriteFinishBlockToReport(const Tarsk::TaskInfo& info, const ServiceClient::Bytes* statistics,
                                        bool refused);
  // The output file's line of a task event.
  virtual void OnTaskEvent(Tarsk::Events::Event& event);
  // The line of a task event for the console (its object, ": ", its
  // sentence); empty for an event without one.
  std::wstring ConsoleLine(Tarsk::Events::Event& event) const;

  // TASK /STATISTICS of a task: -6 (not running), -3 (refused), -99, or 0.
  std::int16_t get_statistics(const TaskEntry& entry);

  // The output file's stream, null without one.
  std::wostream* report_stream() { return report_.get(); }

 protected:
  // Message 145 padded to 79 columns, ended by a carriage return.
  void print_progress(const std::wstring& name, int percent);
  // Writes the console lines the followed task's events left, on standard
  // error, each padded to 79 columns over the progress line.
  void print_event_lines();

  std::unique_ptr<ServiceClient> client_;
  // The callback endpoint served (ServiceClient::StartCallbacks); empty
  // while none is.
  std::wstring endpoint_name_;
  EventTextLibrary event_texts_;
  // Auto-reset: the followed task started, finished, was suspended, resumed;
  // the user interrupted the utility.
  winapi::Event started_event_, finished_event_, suspended_event_, resumed_event_, break_event_;
  // Under mu_: what dispatch_event writes.
  std::mutex mu_;
  Uuid awaited_task_id_;
  std::int32_t last_state_ = 0;
  std::shared_ptr<Tarsk::Events::Event> finishing_event_;
  // The state the finishing event brought.
  std::int32_t finished_state_ = 0;
  // What an update said went wrong: the sentence of its error event, and the
  // lines of its events that name the sources and the files that failed,
  // each once, in order.
  std::wstring failure_reason_;
  std::vector<std::wstring> failure_details_;
  // Said before them: the update key an index did not verify with.
  std::wstring failure_lead_;
  // Lines of a scan's events that the console shows as they come: the
  // objects named to the scan that do not exist.
  std::vector<std::wstring> event_lines_;
  std::int64_t run_time_ = -1;
  std::int64_t finish_time_ = -1;
  // The service could not write the followed run's report (a task internal
  // error event of the report errors' subsystem).
  bool task_report_failed_ = false;
  // A followed scan's statistics as last read while it ran (main thread
  // only): what it had found by then, should the right to read them be taken
  // away before it ends.
  std::optional<ServiceClient::Bytes> seen_statistics_;
  // Under report_mu_: the output file.
  std::mutex report_mu_;
  std::unique_ptr<std::wstreambuf> report_buffer_;
  std::unique_ptr<std::wostream> report_;
  bool server_started_ = false;
  bool service_ended_ = false;
  // Held from watch_task to the end of wait_for_state.
  std::unique_ptr<BreakSignals> break_signals_;
  // The events follow_task_type subscribed to, until execute_sync_task
  // takes them.
  std::optional<std::vector<std::int32_t>> followed_;
};

class shell_executor : public ExecutorBase,
                       public base_processor,
                       public processor<scancmd>,
                       public processor<fullscancmd>,
                       public processor<rtpcmd>,
                       public processor<startcmd>,
                       public processor<stopcmd>,
                       public processor<taskcmd>,
                       public processor<helpcmd>,
                       public processor<updatecmd>,
                       public processor<tracecmd>,
                       public processor<rollbackcmd>,
                       public processor<dumpcmd>,
                       public processor<importcmd>,
                       public processor<exportcmd>,
                       public processor<fbresetcmd> {
 public:
  // The processors are bound to this executor (CommandProcessors::Bind).
  explicit shell_executor(std::unique_ptr<CommandProcessors> processors,
                          std::unique_ptr<ServiceClient> client = nullptr);
  ~shell_executor() override;
  shell_executor(const shell_executor&) = delete;
  shell_executor& operator=(const shell_executor&) = delete;

  // The executor of this process, or null (the callbacks reach it only so).
  static shell_executor* Current();

  // Starts left-adjusted output after a blank line, then visits the command.
  std::int16_t Execute(command& command) override;

  std::int16_t process(const scancmd& c) override { return processors_->Scan(c); }
  std::int16_t process(const fullscancmd& c) override { return processors_->ScanCritical(c); }
  std::int16_t process(const rtpcmd& c) override { return processors_->Rtp(c); }
  std::int16_t process(const startcmd& c) override { return processors_->Start(c); }
  std::int16_t process(const stopcmd& c) override { return processors_->Stop(c); }
  std::int16_t process(const taskcmd& c) override { return processors_->Task(c); }
  std::int16_t process(const helpcmd& c) override;
  std::int16_t process(const updatecmd& c) override { return processors_->Update(c); }
  std::int16_t process(const tracecmd& c) override { return processors_->Trace(c); }
  std::int16_t process(const rollbackcmd& c) override { return processors_->Rollback(c); }
  std::int16_t process(const dumpcmd& c) override { return processors_->Dump(c); }
  std::int16_t process(const importcmd& c) override { return processors_->Import(c); }
  std::int16_t process(const exportcmd& c) override { return processors_->Export(c); }
  std::int16_t process(const fbresetcmd& c) override { return processors_->FbReset(c); }

 private:
  std::unique_ptr<CommandProcessors> processors_;
};

// The persistent id of a task the product ships: all zero but its last byte.
platform::Uuid WellKnownTaskId(std::uint8_t number);

// The name of a task the product ships, by its persistent id; the id as text
// for any other.
std::wstring GetWellKnownTaskName(const platform::Uuid& persistent_id);

// The name a task is shown and found by: its alias, or the well-known name
// of its persistent id when it has none.
std::wstring DisplayName(const Tarsk::TaskInfo& info);

// The message identifier of a HELP topic's usage text; 0 for none.
std::uint32_t UsageMessageOf(int topic);

}  // namespace shell
