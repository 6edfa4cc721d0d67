// The on-demand scan's task object.
//
// Start copies the worker's mission and runs the scan on threads of its own:
// one walks the areas in order and hands every item to a queue, scanner
// threads take items from it, have the engine scanner look at each file and
// carry out the rule's actions on what it finds, and one more thread counts
// what the areas hold, for the completion percentage. Every little while the
// task hands its host a restore context: the point up to which everything is
// finished. Started again with it, the scan passes over what was finished.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "component/records.h"
#include "component/task.h"
#include "norvademand/ods_statistic.h"
#include "tarsk/events/scan_restore_point.h"

namespace norvademand::ods {
using namespace Tarsk::Events::ScanRestore;

class Scan;

class OdsTask final : public ADTASK::IScanTask {
 public:
  OdsTask() = default;

  std::int32_t AddRef() override { return ++refs_; }
  std::int32_t Release() override;
  // Restore data that is not a restore context of this scan is ignored: the
  // scan then starts from the beginning.
  std::int32_t Start(ADTASK::CTaskMission* mission, int wait, const void* restoreData,
                     std::uint32_t restoreLength) override;
  // Takes the trusted zone of the (rebuilt) parameter record for the items
  // still to come; the areas of a running scan stay as they are.
  std::int32_t Restart(ADTASK::CTaskMission* mission) override;
  std::int32_t Stop(int wait) override;
  std::int32_t Pause(int) override;
  std::int32_t Resume(int) override;
  std::int32_t GetStatistic(CLTASK::CProcessingStatistic* statistics) override;
  std::int32_t GetState() override { return state_; }

 private:
  ~OdsTask() override;
  void Join();

  std::atomic<std::int32_t> refs_{0};
  std::atomic<std::int32_t> state_{ADTASK::kStateReady};
  std::mutex lock_;  // the scan and the runner thread
  std::shared_ptr<Scan> scan_;
  std::thread runner_;
};

}  // namespace norvademand::ods
