// The system power status (what GetSystemPowerStatus tells) and the power
// status monitor, which polls it and fires SystemPowerStatusChangedSignal once
// per change.
//
// The status is read from the power supplies the kernel lists in
// /sys/class/power_supply: mains adapters ("type" Mains or USB, "online") and
// system batteries ("type" Battery, "scope" not Device; "status", "capacity",
// "energy_now"/"energy_full"/"power_now" or "charge_now"/"charge_full"/
// "current_now", "time_to_empty_now").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include "quenta/threading/timer.h"
#include "tarsk/signals/signal.h"

namespace Tarsk::BL {

inline constexpr char kPowerSupplyFolder[] = "/sys/class/power_supply";

// The status from the supplies below `folder`. A machine without batteries
// reads battery flag 128; an AC line that no supply reports reads 255, unless
// a battery says whether it discharges. False when the folder exists but
// cannot be read.
bool ReadPowerStatus(const std::filesystem::path& folder, SystemPowerStatus& out);

class PowerStatusMonitor {
 public:
  using FireSignal = std::function<void(SignalPtr)>;

  explicit PowerStatusMonitor(FireSignal fire, std::filesystem::path folder = kPowerSupplyFolder);
  ~PowerStatusMonitor();
  PowerStatusMonitor(const PowerStatusMonitor&) = delete;
  PowerStatusMonitor& operator=(const PowerStatusMonitor&) = delete;

  // Stores the current status; fires nothing.
  void TakeSnapshot();
  // Checks first after `first_ms`, then `period_ms` after each check ended.
  void StartPolling(std::uint32_t first_ms = 15000, std::uint32_t period_ms = 5000);
  // Stops the checks, waiting for one that runs.
  void StopPolling();
  // One check: reads the status, stores it, and fires the signal with it when
  // the AC line, the battery flag, the percentage or either battery time
  // changed. A failed read skips the check.
  void Check();
  SystemPowerStatus Snapshot() const;

 private:
  FireSignal fire_;
  std::filesystem::path folder_;
  mutable std::mutex lock_;
  SystemPowerStatus snapshot_;
  Quenta::threading::timer_queue queue_;
  Quenta::threading::periodic_timer timer_;
};

}  // namespace Tarsk::BL
