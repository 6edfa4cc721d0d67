/*
 * Exercises the service's life cycle against real signature files: start, reload, stop, and the
 * probe for long scans. The fixture gives each test its own signature folder and records the code
 * of each event the service sends. Tests then change that folder and reload, checking returned
 * statuses, recorded events and what a Scanner finds. A Scanner obtained once is reused across
 * reloads and after a stop, which is how the tests see that it follows the service's current
 * engine.
 */
#include "platform/engine/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/engine/testing.h"

namespace platform::engine {
namespace {
namespace fs = std::filesystem;
using testing::TestBases;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sender is set before any test calls Start, so events from the first load are recorded as
    // well.
    service_.SetEventSender([this](const ServiceEvent& e) {
      std::lock_guard guard(lock_);
      events_.push_back(e.code);
      return 0u;
    });
    record_.bases_folder = bases_.folder();
  }
  int Count(std::uint32_t code) {
    std::lock_guard guard(lock_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), code));
  }
  ScanResult ScanText(const Scanner& scanner, const std::string& text) {
    return scanner.ScanMemory(text.data(), text.size(), "text", {});
  }

  // Declaration order matters: bases_ builds its folder inside dir_, so dir_ must be constructed
  // first, and it is destroyed after bases_.
  platform::testing::TempDir dir_{"service"};
  TestBases bases_{dir_.path() / "Current"};
  StartRecord record_;
  Service service_;
  std::mutex lock_;
  std::vector<std::uint32_t> events_;
};

TEST_F(ServiceTest, NothingWorksBeforeStartAndStartTwiceIsRefused) {
  Scanner scanner;
  ServiceStatistics statistics;
  EXPECT_EQ(service_.GetScanner(scanner), status::kNotReady);
  EXPECT_EQ(service_.GetStatistics(statistics), status::kNotReady);
  EXPECT_EQ(service_.ReloadDatabase(), status::kNotReady);
  // This scanner was never filled, as GetScanner failed above; scanning with it must give a status
  // and not crash.
  EXPECT_EQ(ScanText(scanner, "x").status, status::kNotReady);  // an empty scanner

  ASSERT_EQ(service_.Start(record_), status::kSuccess);
  EXPECT_EQ(service_.Start(record_), status::kAlreadyExists);
  ASSERT_EQ(service_.GetStatistics(statistics), status::kSuccess);
  // Two signatures come from test.ndb (body and EICAR) and one from test.hdb.
  EXPECT_EQ(statistics.signature_count, 3u);
  EXPECT_GT(statistics.bases_time, 0);
  EXPECT_EQ(Count(event_code::kBasesLoaded), 1);

  ASSERT_EQ(service_.GetScanner(scanner), status::kSuccess);
  service_.Stop();
  // The scanner was valid before the stop. The text is a sample that would otherwise be detected,
  // so the status shows that no engine was used.
  EXPECT_EQ(ScanText(scanner, bases_.body_sample()).status, status::kNotReady);
}

TEST_F(ServiceTest, BrokenBasesFailTheStartWithEvent50) {
  // The good files stay in place beside this one: a single broken file is enough to fail the whole
  // start.
  testing::WriteFile(bases_.folder() / "broken.ndb", "Cut.Sig:0");
  EXPECT_EQ(service_.Start(record_), status::kInvalidData);
  EXPECT_EQ(Count(event_code::kBasesFailed), 1);
  EXPECT_NE(service_.last_error().find("broken.ndb"), std::string::npos);
  Scanner scanner;
  EXPECT_EQ(service_.GetScanner(scanner), status::kNotReady);
}

TEST_F(ServiceTest, ReloadSwapsTheEngineAndScansKeepTheOneTheyStartedWith) {
  ASSERT_EQ(service_.Start(record_), status::kSuccess);
  Scanner scanner;
  ASSERT_EQ(service_.GetScanner(scanner), status::kSuccess);
  // Holding the shared pointer keeps the old engine alive through the reload, so it can still be
  // scanned with below.
  const std::shared_ptr<const Engine> before = scanner.engine();  // as a scan in progress holds it
  const std::string marker = "a marker that only the new bases know";
  EXPECT_TRUE(ScanText(scanner, marker).clean());

  bases_.AddBodySignature("new", "Test.New", marker);
  ASSERT_EQ(service_.ReloadDatabase(), status::kSuccess);
  // The same scanner object finds the new signature without another GetScanner call.
  EXPECT_EQ(ScanText(scanner, marker).threat, "Test.New");
  EXPECT_NE(scanner.engine(), before);
  // The old engine still answers from the signatures it was loaded with, so a scan in progress is
  // not affected by the swap.
  EXPECT_TRUE(before->ScanMemory(marker.data(), marker.size(), "m", {}).clean());
  ServiceStatistics statistics;
  ASSERT_EQ(service_.GetStatistics(statistics), status::kSuccess);
  // The three signatures of the fixture plus the one added above.
  EXPECT_EQ(statistics.signature_count, 4u);

  // Broken bases: the reload fails, the current engine stays.
  const auto current = scanner.engine();
  testing::WriteFile(bases_.folder() / "broken.hdb", "zz:1");
  EXPECT_EQ(service_.ReloadDatabase(), status::kInvalidData);
  EXPECT_EQ(Count(event_code::kBasesFailed), 1);
  // Comparing pointers shows that the very same engine stayed in use, not an equal one loaded
  // again.
  EXPECT_EQ(scanner.engine(), current);
  EXPECT_EQ(ScanText(scanner, marker).threat, "Test.New");
  // Mended, the next reload is accepted.
  fs::remove(bases_.folder() / "broken.hdb");
  EXPECT_EQ(service_.ReloadDatabase(), status::kSuccess);
}

TEST_F(ServiceTest, ScansOnManyThreadsSurviveReloadsAndStop) {
  ASSERT_EQ(service_.Start(record_), status::kSuccess);
  Scanner scanner;
  ASSERT_EQ(service_.GetScanner(scanner), status::kSuccess);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      const std::string sample = "xx" + bases_.body_sample();
      while (!stop) {
        const ScanResult r = ScanText(scanner, sample);
        // Reloads read unchanged files, so the sample must be found whichever engine a scan gets.
        // Not ready is accepted because Stop runs while these threads are still scanning; a clean
        // verdict or any other error counts as wrong.
        if (!(r.detected() || r.status == status::kNotReady)) ++wrong;
      }
    });
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(service_.ReloadDatabase(), status::kSuccess);
  // Stopping the service before setting the flag lets scans overlap with the stop. The threads use
  // locals by reference, so they are joined before the test ends.
  service_.Stop();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ServiceTest, ProbeAnswersAndReportsTheLongestRunningScan) {
  ASSERT_EQ(service_.Start(record_), status::kSuccess);
  EXPECT_LT(service_.Probe(), std::chrono::seconds(1));
  // Must stay in scope until the checks below. It exists before the 50 ms sleep, so its age at the
  // second probe is at least that long.
  ActiveScan stuck;  // stands for a scan that does not come back
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(service_.Probe(), std::chrono::milliseconds(50));
  // The count is not tied to this service object, so the check asks for at least one and not
  // exactly one.
  EXPECT_GE(ActiveScan::Count(), 1u);
}

}  // namespace
}  // namespace platform::engine
