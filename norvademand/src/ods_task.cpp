/*
 * Starts, controls and ends runs of the on-demand scan and works out the figures reported about
 * them. Starting a task decodes the restore point, builds a scan on its own copy of the mission
 * and hands it to a runner thread; stop, pause and statistics calls then reach that scan through a
 * shared pointer. The task's lock guards this pointer and the thread handle, while the scan's
 * progress lock guards its figures. The run reports its state through a callback that writes into
 * the task, so the thread has to be joined before the task goes.
 */
#include "ods_task.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "ods_scan.h"
#include "platform/clock.h"
#include "quenta/error.h"

namespace norvademand::ods {

namespace {

// A setting from 1 to 64 wins; anything else falls back to the processor count, kept within 1 to
// 16. The library may report 0 processors when it cannot tell, which gives one thread.
unsigned ScanThreads() {
  if (const char* value = std::getenv("NORVA_ODS_THREADS"); value && *value) {
    const long n = std::strtol(value, nullptr, 10);
    if (n >= 1 && n <= 64) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 16u);
}

}  // namespace

// ---- one run of the scan: its start and its control ---------------------------------------

Scan::Scan(std::unique_ptr<Mission> mission, const std::optional<RestorePoint>& resume,
           std::function<void(std::int32_t)> setState)
    : mission_(std::move(mission)), setState_(std::move(setState)), threads_(ScanThreads()) {
  filters_ = FiltersOf(*mission_->parameters());
  std::uint32_t fingerprint = 0;
  const auto& objects = mission_->parameters()->objects;
  for (std::uint32_t i = 0; i < objects.Count(); ++i) {
    const CLTASK::CObjectToScan& rule = *objects[i];
    const std::string name = Narrow(rule.object_name);
    // Rules that are not scanned enter the fingerprint too, since a restore point names its area
    // by the rule's index: with rule 0 switched off, rule 1 keeps index 1 although it comes first
    // in areas_.
    fingerprint = Fingerprint(fingerprint, &rule.object_type, sizeof rule.object_type);
    fingerprint = Fingerprint(fingerprint, &rule.process, sizeof rule.process);
    fingerprint = Fingerprint(fingerprint, name.data(), name.size());
    if (rule.process &&
        (rule.options.flags & CLTASK::object_flags::kFiles || rule.object_type == CLTASK::NORVA_OT_EXTERNAL_OBJOS ||
         rule.object_type == CLTASK::NORVA_OT_CHECK_INTEGRITY))
      areas_.push_back({i, &rule, {}});
  }
  fingerprint_ = fingerprint;
  statistic_.Reset();
  statistic_.start_time = platform::clock::UnixSeconds();
  // Needs fingerprint_ set above; a point with another fingerprint is ignored and the scan starts
  // from the beginning with zero totals.
  if (resume && resume->fingerprint == fingerprint_) ResumeFrom(*resume);
}

void Scan::RequestStop() {
  stop_ = true;
  {
    std::lock_guard guard(pauseLock_);
    paused_ = false;
    pausedFlag_ = false;
  }
  resumed_.notify_all();
  // Dropped jobs are never completed, so they stay in flight and the restore point cannot move
  // past them.
  queue_.Close(true);
}

void Scan::SetPaused(bool paused) {
  {
    std::lock_guard guard(pauseLock_);
    paused_ = paused;
    pausedFlag_ = paused;
  }
  resumed_.notify_all();
  mission_->SendTaskMessage(paused ? 4 : 5);
}

void Scan::TakeParameters(const CLTASK::CProtectionTask& record) {
  // Built before the lock is taken, which is then held only for the pointer swap; whoever still
  // holds the old set keeps it alive.
  auto filters = FiltersOf(record);
  std::lock_guard guard(filtersLock_);
  filters_ = std::move(filters);
}

void Scan::FillStatistic(CODSStatistic& out) {
  std::lock_guard guard(progressLock_);
  out.Reset();
  out.CopyFrom(statistic_);
  for (int i = 0; i < CLTASK::CProcessingStatistic::kCounters; ++i) out.counters[i] = totals_[i];
  out.values_a[0] = totals_[kExcludedCounter];
  out.values_a[1] = totals_[kFoundCounter];
  out.start_time = statistic_.start_time;
  out.scan_counters[0] = totals_[kFoundCounter];
  const bool counted = counted_;
  out.scan_counters[1] = counted ? static_cast<std::uint32_t>(countedItems_.load()) : 0;
  // Whole mebibytes, rounded down: 5,000,000 bytes give 4.
  out.scan_counters[2] = static_cast<std::uint32_t>(bytes_ >> 20);
  out.reserved_before[0] = out.reserved_before[1] = out.reserved_after[0] = out.reserved_after[1] = -1;
  // A finished run reports when it finished; one still running, when it
  // is expected to (-1 while that cannot be known).
  out.estimated_finish_time = finished_ ? finishTime_ : -1;
  // By bytes when the areas have been counted; by objects while the count
  // goes on (never 100 before the end).
  const std::uint64_t totalBytes = countedBytes_;
  std::uint32_t percent = 0;
  if (counted && totalBytes > 0) {
    percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(100, bytes_ * 100 / totalBytes));
    // Bytes carried over from a resumed run are left out, because the elapsed time covers this run
    // alone. With 1000 MB counted, 400 done and 200 of them carried over, 60 seconds elapsed give
    // 60 * 600 / 200 = 180 seconds to go.
    const std::uint64_t thisRun = bytes_ - startBytes_;
    const std::int64_t now = platform::clock::UnixSeconds();
    if (finished_) {
      // Already set above.
    } else if (bytes_ >= totalBytes) {
      out.estimated_finish_time = now;
    } else if (thisRun > 0) {
      const double elapsed = static_cast<double>(now - statistic_.start_time);
      out.estimated_finish_time = now + static_cast<std::int64_t>(elapsed * static_cast<double>(totalBytes - bytes_) /
                                                                  static_cast<double>(thisRun));
    }
  } else if (countedItems_ > 0) {
    percent = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(99, std::uint64_t{totals_[kFoundCounter]} * 100 / countedItems_.load()));
  }
  out.complete_percent = finished_ ? 100 : percent;
}

void Scan::MarkFinished() {
  std::lock_guard guard(progressLock_);
  finished_ = true;
  finishTime_ = platform::clock::UnixSeconds();
}

// ---- the task object ----------------------------------------------------------------------

OdsTask::~OdsTask() {
  std::shared_ptr<Scan> scan;
  {
    std::lock_guard guard(lock_);
    scan = scan_;
  }
  if (scan) scan->RequestStop();
  Join();
}

std::int32_t OdsTask::Release() {
  const std::int32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

// The handle is moved out under the lock, so one caller alone joins it; the wait itself goes
// without the lock, which pause and statistics calls need meanwhile.
void OdsTask::Join() {
  std::thread runner;
  {
    std::lock_guard guard(lock_);
    runner = std::move(runner_);
  }
  if (runner.joinable()) runner.join();
}

std::int32_t OdsTask::Start(ADTASK::CTaskMission* mission, int wait, const void* restoreData,
                            std::uint32_t restoreLength) {
  try {
    if (state_ == ADTASK::kStateRunning) return ADTASK::SCAN_ERR_ALREADYSTARTED;
    if (!mission || !mission->task) return ADTASK::SCAN_ERR_INVALIDPARAMETER;
    if (!mission->scanner || mission->scanner->CheckEngine() != 0) return ADTASK::SCAN_ERR_ENGINE_NOT_READY;
    // Assigning to a thread object that is still joinable would end the process.
    Join();  // a run that ended before
    std::optional<RestorePoint> resume;
    if (restoreData && restoreLength) {
      RestorePoint point;
      if (DecodeRestorePoint(restoreData, restoreLength, point)) resume = std::move(point);
    }
    auto copy = std::make_unique<Mission>(*mission, mission->task->Clone());
    auto scan = std::make_shared<Scan>(std::move(copy), resume, [this](std::int32_t s) { state_ = s; });
    // Set before the thread exists, so no lock is needed; bytes_ already holds what ResumeFrom
    // restored.
    scan->startBytes_ = scan->bytes_;
    {
      std::lock_guard guard(lock_);
      const std::int32_t before = state_;
      scan_ = scan;
      // Set before the thread starts: a very short run could otherwise report its end first and
      // have it overwritten with running.
      state_ = ADTASK::kStateRunning;
      try {
        scan->mission_->SendTaskMessage(codes::kTaskRunning);
        runner_ = std::thread([scan] { scan->Run(); });
      } catch (...) {
        // No run goes on: the task is left as it was, to be started again.
        scan_.reset();
        state_ = before;
        throw;
      }
    }
    if (wait) {
      Join();
      return state_ == ADTASK::kStateStopped ? ADTASK::SCAN_ERR_STOPPED : ADTASK::SCAN_ERR_FINISHED;
    }
    return ADTASK::SCAN_ERR_OK;
  } catch (...) {
    Quenta::LogLostError("OdsTask::Start");
    return ADTASK::SCAN_ERR_NOTSTARTED;
  }
}

// Gives the current run new filters only; its areas and rules stay those it started with. With no
// run there is nothing to update, and the call still succeeds.
std::int32_t OdsTask::Restart(ADTASK::CTaskMission* mission) {
  try {
    if (!mission || !mission->task) return ADTASK::SCAN_ERR_NOTSTARTED;
    std::lock_guard guard(lock_);
    if (scan_) scan_->TakeParameters(*mission->task);
    return ADTASK::SCAN_ERR_OK;
  } catch (...) {
    Quenta::LogLostError("OdsTask::Restart");
    return ADTASK::SCAN_ERR_NOTSTARTED;
  }
}

std::int32_t OdsTask::Stop(int wait) {
  try {
    const std::int32_t state = state_;
    if (state == ADTASK::kStateStopped || state == ADTASK::kStateFinished) {
      // The state can say ended while the runner thread is still returning, so a waiting caller
      // joins here too.
      if (wait) Join();
      return ADTASK::SCAN_ERR_OK;
    }
    if (state != ADTASK::kStateRunning) return ADTASK::SCAN_ERR_NOTSTARTED;
    std::shared_ptr<Scan> scan;
    {
      std::lock_guard guard(lock_);
      scan = scan_;
    }
    if (scan) scan->RequestStop();
    if (!wait) return ADTASK::SCAN_ERR_STOP_PENDING;
    Join();
    return ADTASK::SCAN_ERR_OK;
  } catch (...) {
    Quenta::LogLostError("OdsTask::Stop");
    return ADTASK::SCAN_ERR_FAIL;
  }
}

std::int32_t OdsTask::Pause(int) {
  std::lock_guard guard(lock_);
  if (state_ != ADTASK::kStateRunning || !scan_) return ADTASK::SCAN_ERR_NOTSTARTED;
  scan_->SetPaused(true);
  return ADTASK::SCAN_ERR_OK;
}

std::int32_t OdsTask::Resume(int) {
  std::lock_guard guard(lock_);
  if (state_ != ADTASK::kStateRunning || !scan_) return ADTASK::SCAN_ERR_NOTSTARTED;
  scan_->SetPaused(false);
  return ADTASK::SCAN_ERR_OK;
}

std::int32_t OdsTask::GetStatistic(CLTASK::CProcessingStatistic* statistics) {
  try {
    if (!statistics) return ADTASK::SCAN_ERR_INVALIDPARAMETER;
    std::shared_ptr<Scan> scan;
    {
      std::lock_guard guard(lock_);
      scan = scan_;
    }
    // scan_ is kept after a run ends, so the last figures stay available; it is null before the
    // first start and after one that could not launch its thread.
    if (!scan) return ADTASK::SCAN_ERR_NOTINITIALIZED;
    CODSStatistic snapshot;
    scan->FillStatistic(snapshot);
    statistics->CopyFrom(snapshot);
    return ADTASK::SCAN_ERR_OK;
  } catch (...) {
    Quenta::LogLostError("OdsTask::GetStatistic");
    return ADTASK::SCAN_ERR_FAIL;
  }
}

}  // namespace norvademand::ods
