// The executor: runs the one command of the process by visiting its command
// object. HELP is answered here; every other command's work is done by the
// CommandProcessors it was given (see processors.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/types.h"
#include "shell/commands.h"
#include "shell/event_texts.h"
#include "shell/processors.h"
#include "shell/scan_command.h"
#include "tarsk/events/event.h"
#include "tool/system/winapi.h"

namespace shell {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual std::int16_t Execute(command& command) = 0;
};

// What the executor keeps while it follows a task of the service.
class ExecutorBase : public Executor {
 public:
  ExecutorBase();

  const std::wstring& endpoint_name() const { return endpoint_name_; }
  const EventTextLibrary& event_texts() const { return event_texts_; }

 protected:
  platform::Uuid awaited_task_id_;
  // "norva_tarsk_shell:" and the process id: the callback endpoint.
  std::wstring endpoint_name_;
  EventTextLibrary event_texts_;
  // Auto-reset: the followed task started, finished, was suspended, resumed;
  // the user interrupted the utility.
  winapi::Event started_event_, finished_event_, suspended_event_, resumed_event_, break_event_;
  std::int32_t last_state_ = 0;
  std::shared_ptr<Tarsk::Events::Event> finishing_event_;
  std::int64_t run_time_ = -1;
  std::int64_t finish_time_ = -1;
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
  explicit shell_executor(std::unique_ptr<CommandProcessors> processors);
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

// The message identifier of a HELP topic's usage text; 0 for none.
std::uint32_t UsageMessageOf(int topic);

}  // namespace shell
