/*
 * Checks how power readings are derived from a folder laid out like /sys/class/power_supply, and
 * how a monitor reports changes in them. Supply writes fake supplies into a temporary folder;
 * ReadPowerStatus then reads that folder directly, or a PowerStatusMonitor is pointed at it and a
 * callback collects its signals. The monitor tests take a snapshot first, then rewrite value files
 * and expect one signal per change, from checks made by hand or by polling.
 */
#include "tarsk/bl/power_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"

namespace bl = Tarsk::BL;

namespace {

// A fake /sys/class/power_supply: one folder per supply, one file per value.
void Supply(const std::filesystem::path& root, const std::string& name, const std::map<std::string, std::string>& values) {
  // An existing folder is no error, so a second call for the same supply rewrites just the files
  // it names and leaves the others, such as type, as they were.
  std::filesystem::create_directories(root / name);
  // The stream is a temporary, closed at the end of the statement, so the value is in the file
  // before anything reads it.
  for (const auto& [file, value] : values) std::ofstream(root / name / file) << value << "\n";
}

TEST(PowerStatus, ReadsMainsAndBatteriesAsTheSystemRecordHasThem) {
  struct Case {
    const char* what;
    std::map<std::string, std::map<std::string, std::string>> supplies;
    // For 25000000 left of 50000000 at a draw of 10000000, the time left is 2.5 hours, 9000
    // seconds, and a full battery lasts 5 hours, 18000 seconds. Flags combine: 80 percent while
    // charging is 1 | 8.
    bl::SystemPowerStatus expected;
  } cases[] = {
      {"no supplies (a server)", {}, {255, 128, 255, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}},
      {"mains only", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, {1, 128, 255, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}},
      {"on battery, energy figures",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0",
         {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "25000000"}, {"energy_full", "50000000"},
          {"power_now", "10000000"}}}},
       {0, 0, 50, 0, 9000, 18000}},
      {"charging, charge figures",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT1",
         {{"type", "Battery"}, {"status", "Charging"}, {"charge_now", "4000000"}, {"charge_full", "5000000"},
          {"current_now", "1000000"}}}},
       {1, 1 | 8, 80, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}},
      {"low battery known only by capacity, no mains entry",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "20"}}}},
       {0, 2, 20, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}},
      {"critical battery, a mouse battery and an absent one are no system batteries",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "3"}}},
        {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "100"}}},
        {"BAT1", {{"type", "Battery"}, {"present", "0"}, {"capacity", "100"}}}},
       {0, 4, 3, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::testing::TempDir root("power");
    for (const auto& [name, values] : c.supplies) Supply(root.path(), name, values);
    bl::SystemPowerStatus s;
    ASSERT_TRUE(bl::ReadPowerStatus(root.path(), s));
    EXPECT_EQ(s.ACLineStatus, c.expected.ACLineStatus);
    EXPECT_EQ(s.BatteryFlag, c.expected.BatteryFlag);
    EXPECT_EQ(s.BatteryLifePercent, c.expected.BatteryLifePercent);
    EXPECT_EQ(s.BatteryLifeTime, c.expected.BatteryLifeTime);
    EXPECT_EQ(s.BatteryFullLifeTime, c.expected.BatteryFullLifeTime);
  }
  // A folder that does not exist reads like an empty one: success, with the flag for no battery.
  bl::SystemPowerStatus missing;
  EXPECT_TRUE(bl::ReadPowerStatus("/nonexistent/power_supply", missing));
  EXPECT_EQ(missing.BatteryFlag, 128);
}

TEST(PowerStatusMonitor, FiresOncePerChange) {
  platform::testing::TempDir root("power");
  Supply(root.path(), "AC", {{"type", "Mains"}, {"online", "0"}});
  Supply(root.path(), "BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "50"}});
  std::mutex lock;
  std::vector<bl::SystemPowerStatus> fired;
  bl::PowerStatusMonitor monitor([&](bl::SignalPtr s) {
    std::lock_guard g(lock);
    fired.push_back(dynamic_cast<const bl::SystemPowerStatusChangedSignal&>(*s).status);
  }, root.path());
  monitor.TakeSnapshot();
  EXPECT_EQ(monitor.Snapshot().ACLineStatus, 0);
  monitor.Check();
  EXPECT_TRUE(fired.empty());  // unchanged: nothing

  // The cable goes in: one signal at the next check, none at the one after.
  Supply(root.path(), "AC", {{"online", "1"}});
  Supply(root.path(), "BAT0", {{"status", "Charging"}});
  monitor.Check();
  monitor.Check();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].ACLineStatus, 1);
  // At 50 percent neither the high nor the low flag is set, so charging leaves 8 alone.
  EXPECT_EQ(fired[0].BatteryFlag, 8);
}

TEST(PowerStatusMonitor, PollsUntilStopped) {
  platform::testing::TempDir root("power");
  Supply(root.path(), "AC", {{"type", "Mains"}, {"online", "1"}});
  std::atomic<int> fired{0};
  bl::PowerStatusMonitor monitor([&](bl::SignalPtr) { ++fired; }, root.path());
  monitor.TakeSnapshot();
  monitor.StartPolling(10, 10);
  Supply(root.path(), "AC", {{"online", "0"}});
  // The result is not checked here: if the wait runs out, the count below fails instead.
  platform::testing::Eventually([&] { return fired != 0; });
  monitor.StopPolling();
  EXPECT_EQ(fired, 1);
  Supply(root.path(), "AC", {{"online", "1"}});
  // Leaves time for several polls, so one still running after StopPolling would raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fired, 1);
}

}  // namespace
