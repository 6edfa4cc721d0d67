/*
 * Turns the kernel's power supply files into one status and reports when it changes.
 * ReadPowerStatus goes through the supply folders once, gathers the mains state and the batteries,
 * then derives the AC line, the charge and the times left. Missing or malformed numbers travel as
 * empty optionals, so a derived value can fall back or keep its initial value. Check(), run by the
 * timer, compares a fresh reading with snapshot_ under lock_. TakeSnapshot() sets the baseline for
 * that, so it belongs before StartPolling().
 */
#include "tarsk/bl/power_status.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace Tarsk::BL {

namespace {

std::optional<std::string> ReadText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<std::uint64_t> ReadNumber(const std::filesystem::path& file) {
  const auto text = ReadText(file);
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*text, &used);
    // stoll stops at the first character it cannot use: "12x" gives 12 with 2 of 3 characters
    // used, and is rejected here.
    if (used != text->size() || value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Battery {
  std::string status;
  std::optional<std::uint64_t> capacity;
  std::optional<std::uint64_t> now, full, rate;  // energy (µWh, µW) or charge (µAh, µA)
  std::optional<std::uint64_t> time_to_empty;
};

Battery ReadBattery(const std::filesystem::path& dir) {
  Battery b;
  b.status = ReadText(dir / "status").value_or("Unknown");
  b.capacity = ReadNumber(dir / "capacity");
  b.now = ReadNumber(dir / "energy_now");
  b.full = ReadNumber(dir / "energy_full");
  b.rate = ReadNumber(dir / "power_now");
  // All three values are replaced together, the rate too, so one battery never mixes energy and
  // charge units.
  if (!b.now || !b.full) {
    b.now = ReadNumber(dir / "charge_now");
    b.full = ReadNumber(dir / "charge_full");
    b.rate = ReadNumber(dir / "current_now");
  }
  b.time_to_empty = ReadNumber(dir / "time_to_empty_now");
  return b;
}

std::uint32_t Seconds(std::uint64_t amount, std::uint64_t rate) {
  // 0xFFFFFFFF stands for an unknown time, and a computed one is capped just below it. 30000000
  // µWh at 10000000 µW gives 3 hours, 10800 s.
  if (rate == 0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(amount * 3600 / rate, 0xFFFFFFFEu));
}

}  // namespace

bool ReadPowerStatus(const std::filesystem::path& folder, SystemPowerStatus& out) {
  SystemPowerStatus s;
  bool mains_known = false, mains_online = false;
  std::vector<Battery> batteries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  // A missing folder leaves ec set, so the loop is skipped and the machine counts as one without
  // batteries.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto dir = it->path();
    const std::string type = ReadText(dir / "type").value_or("");
    if (type == "Mains" || type == "USB") {
      if (const auto online = ReadNumber(dir / "online")) {
        mains_known = true;
        mains_online = mains_online || *online != 0;
      }
    } else if (type == "Battery") {
      // Batteries of mice and keyboards are no system battery.
      if (ReadText(dir / "scope").value_or("System") == "Device") continue;
      if (ReadNumber(dir / "present").value_or(1) == 0) continue;
      batteries.push_back(ReadBattery(dir));
    }
  }

  const bool discharging = std::any_of(batteries.begin(), batteries.end(),
                                       [](const Battery& b) { return b.status == "Discharging"; });
  if (mains_online) {
    s.ACLineStatus = 1;
  } else if (mains_known) {
    s.ACLineStatus = 0;
  } else if (!batteries.empty()) {
    // No adapter told its state: a discharging battery means the line is off, and any other
    // battery state counts as on.
    s.ACLineStatus = discharging ? 0 : 1;
  }

  if (batteries.empty()) {
    s.BatteryFlag = 128;
  } else {
    std::uint64_t now = 0, full = 0, rate = 0;
    bool amounts = true;
    std::uint64_t capacity_sum = 0;
    bool capacities = true;
    for (const auto& b : batteries) {
      // One battery without amounts rules out the sums for all of them. The percentage then falls
      // back to the mean of the capacities, if every battery has one, and no times are given.
      if (b.now && b.full) {
        now += *b.now;
        full += *b.full;
        rate += b.rate.value_or(0);
      } else {
        amounts = false;
      }
      if (b.capacity) {
        capacity_sum += std::min<std::uint64_t>(*b.capacity, 100);
      } else {
        capacities = false;
      }
    }
    if (amounts && full > 0) {
      // Adding half of full rounds to the nearest percent: 2 of 3 gives (200 + 1) / 3 = 67, where
      // plain division would give 66.
      s.BatteryLifePercent = static_cast<std::uint8_t>(std::min<std::uint64_t>((now * 100 + full / 2) / full, 100));
    } else if (capacities) {
      s.BatteryLifePercent = static_cast<std::uint8_t>(capacity_sum / batteries.size());
    }
    if (s.BatteryLifePercent != 255) {
      // Above 66 gives 1, 33 to 66 gives 0, 5 to 32 gives 2 and below 5 gives 4. Charging adds 8
      // further down, so 80 percent while charging reads 9.
      s.BatteryFlag = s.BatteryLifePercent > 66 ? 1 : s.BatteryLifePercent < 5 ? 4 : s.BatteryLifePercent < 33 ? 2 : 0;
    } else {
      s.BatteryFlag = 0;
    }
    if (std::any_of(batteries.begin(), batteries.end(), [](const Battery& b) { return b.status == "Charging"; })) {
      s.BatteryFlag |= 8;
    }
    // Times only while running on the batteries, as the system reports them.
    if (s.ACLineStatus == 0 && amounts) {
      if (batteries.size() == 1 && batteries[0].time_to_empty) {
        s.BatteryLifeTime = static_cast<std::uint32_t>(std::min<std::uint64_t>(*batteries[0].time_to_empty, 0xFFFFFFFEu));
      } else {
        s.BatteryLifeTime = Seconds(now, rate);
      }
      s.BatteryFullLifeTime = Seconds(full, rate);
    }
  }
  out = s;
  return true;
}

PowerStatusMonitor::PowerStatusMonitor(FireSignal fire, std::filesystem::path folder)
    : fire_(std::move(fire)), folder_(std::move(folder)) {}

// The timer's callback holds this, so polling must have ended before the members go.
PowerStatusMonitor::~PowerStatusMonitor() { StopPolling(); }

void PowerStatusMonitor::TakeSnapshot() {
  SystemPowerStatus now;
  if (!ReadPowerStatus(folder_, now)) return;
  std::lock_guard guard(lock_);
  snapshot_ = now;
}

void PowerStatusMonitor::StartPolling(std::uint32_t first_ms, std::uint32_t period_ms) {
  timer_.Start(queue_, [this] { Check(); }, first_ms, period_ms);
}

void PowerStatusMonitor::StopPolling() { timer_.Cancel(); }

void PowerStatusMonitor::Check() {
  SystemPowerStatus now;
  if (!ReadPowerStatus(folder_, now)) return;
  bool changed = false;
  {
    std::lock_guard guard(lock_);
    // This refers to snapshot_ itself, so the comparison must come before the assignment below.
    const SystemPowerStatus& old = snapshot_;
    // SystemStatusFlag is kept but does not count as a change.
    changed = now.ACLineStatus != old.ACLineStatus || now.BatteryFlag != old.BatteryFlag ||
              now.BatteryLifeTime != old.BatteryLifeTime || now.BatteryLifePercent != old.BatteryLifePercent ||
              now.BatteryFullLifeTime != old.BatteryFullLifeTime;
    snapshot_ = now;
  }
  // Fired after lock_ is released, so a handler can call Snapshot() without blocking on it.
  if (changed && fire_) fire_(std::make_shared<SystemPowerStatusChangedSignal>(now));
}

SystemPowerStatus PowerStatusMonitor::Snapshot() const {
  std::lock_guard guard(lock_);
  return snapshot_;
}

}  // namespace Tarsk::BL
