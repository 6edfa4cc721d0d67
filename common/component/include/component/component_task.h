// What both protection components share of their task objects: reference
// counting, the state machine of the seven operations, the life messages, the
// start lock, the statistics object and the component's copy of the mission
// record. A component derives from ComponentTask and fills in its start and
// stop sequences.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "component/records.h"
#include "component/ref_ptr.h"
#include "component/statistics.h"
#include "component/support.h"
#include "component/task.h"

namespace component::framework {

// The component's own copy of the worker's mission record: a copy of the
// parameter record (with the component's object contexts) and one reference
// on each interface, released with the copy.
class MissionCopy {
 public:
  MissionCopy(const ADTASK::CTaskMission& mission, std::unique_ptr<CLTASK::CProtectionTask> parameters);
  MissionCopy(const MissionCopy&) = delete;
  MissionCopy& operator=(const MissionCopy&) = delete;

  CLTASK::CProtectionTask* parameters() const { return parameters_.get(); }
  IEngineScanner* scanner() const { return scanner_.get(); }
  EVSEND::IEventSender* event_sender() const { return event_sender_.get(); }
  EVSEND::IRequestSender* request_sender() const { return request_sender_.get(); }
  EVSEND::IRestoreContextSender* restore_sender() const { return restore_sender_.get(); }
  // The record as the dump and the scanner see it.
  ADTASK::CTaskMission record() const;

  // Hands a task message to the event sender (nothing when there is none).
  void SendTaskMessage(std::uint32_t code, const CLSCAN::CObjectContext* object = nullptr,
                       const cDetectObjectInfo* detection = nullptr, std::uint32_t value = 0) const;

 private:
  std::unique_ptr<CLTASK::CProtectionTask> parameters_;
  RefPtr<IEngineScanner> scanner_;
  RefPtr<EVSEND::IEventSender> event_sender_;
  RefPtr<EVSEND::IRequestSender> request_sender_;
  RefPtr<EVSEND::IRestoreContextSender> restore_sender_;
};

class ComponentTask : public ADTASK::IScanTask {
 public:
  // `name` prefixes the trace texts ("CScrchTask"); a non-zero set-up status
  // leaves the task in state 0.
  ComponentTask(const char* name, logging::logger log, std::int32_t setup_status);

  std::int32_t AddRef() final;
  std::int32_t Release() final;
  std::int32_t Start(ADTASK::CTaskMission* mission, int wait, const void* restore_data,
                     std::uint32_t restore_length) final;
  std::int32_t Restart(ADTASK::CTaskMission* mission) final;
  std::int32_t Stop(int wait) final;
  std::int32_t Pause(int reserved) final;
  std::int32_t Resume(int reserved) final;
  std::int32_t GetStatistic(CLTASK::CProcessingStatistic* statistics) final;
  std::int32_t GetState() final;

  std::int32_t setup_status() const { return setup_status_; }

 protected:
  ~ComponentTask() override;

  // The component's start sequence over its new mission copy: check the
  // engine, start its work. 0 on success, else the component result.
  virtual std::int32_t OnStart(const MissionCopy& mission) = 0;
  // New parameters while running (or not): 0 on success.
  virtual std::int32_t OnRestart(const MissionCopy& mission) = 0;
  // The stop sequence; the task enters state 4 afterwards.
  virtual void OnStop() = 0;
  // The statistics object of a run.
  virtual std::unique_ptr<CLTASK::CProcessingStatistic> MakeStatistics();
  // The component's copy of the parameter record: by default the normalised
  // base record with one prepared context per rule.
  virtual std::unique_ptr<CLTASK::CProtectionTask> CopyParameters(const CLTASK::CProtectionTask& record);
  // Called after every state change; by default sends message 1 on entering
  // state 3 and message 3 on entering 4 or 5 (a component that sends them
  // from a thread of its own overrides this).
  virtual void OnStateEntered(std::int32_t state);

  // Stores the state, logs it, wakes waiters; returns the previous state.
  std::int32_t SetState(std::int32_t state);
  std::shared_ptr<MissionCopy> mission() const;
  CLTASK::CProcessingStatistic* statistics() const { return statistics_.get(); }
  bool paused() const { return paused_; }
  const logging::logger& log() const { return log_; }

 private:
  std::string Text(const char* what) const { return std::string(name_) + ":" + what; }
  void WaitStopped();

  const char* name_;
  logging::logger log_;
  std::int32_t setup_status_;
  std::atomic<std::int32_t> ref_{0};
  std::atomic<std::int32_t> state_;
  std::atomic<bool> paused_{false};
  component::support::EngineLock start_lock_;
  mutable std::mutex lock_;  // mission, statistics, stop event
  std::condition_variable stopped_;
  std::shared_ptr<MissionCopy> mission_;
  std::unique_ptr<CLTASK::CProcessingStatistic> statistics_;
};

// The body of a component's QueryTaskInterface: null `out` gives 2; a task
// that cannot be created 3; a task whose set-up failed gives its set-up
// status and is destroyed; else one counted reference goes to *out and 0 is
// returned. Never throws.
template <typename Task, typename... Args>
int QueryTaskInterfaceOf(ADTASK::IScanTask** out, const logging::logger& log, const char* scope_name,
                         Args&&... args) noexcept {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(log, 400, nullptr, scope_name, nullptr, &result);
  if (!out) return result = ADTASK::SCAN_ERR_INVALIDPARAMETER;
  Task* task = nullptr;
  try {
    task = new Task(std::forward<Args>(args)...);
  } catch (...) {
    component::support::LogException(log, __FILE__, __LINE__);
    return result = ADTASK::SCAN_ERR_NOTINITIALIZED;
  }
  RefPtr<Task> held = ShareRef(task);
  if (task->GetState() != ADTASK::kStateReady)  // the task goes with the holder
    return result = task->setup_status() ? task->setup_status() : ADTASK::SCAN_ERR_NOTINITIALIZED;
  *out = held.release();
  return result;
}

}  // namespace component::framework
