// The bases test as the main service runs it: in the worker program, through
// the worker-control interface, with its state events and its result.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/engine/testing.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_settings_ser.h"
#include "worker_under_test.h"

namespace {

namespace fs = std::filesystem;
namespace qs = Quenta::Serialization;
using namespace std::chrono_literals;

constexpr std::int32_t kTestBasesType = 16389;

// Ids differ only in the first field. The harness registers its event sink once per id, so every
// StartTask in a test needs a new number.
platform::Uuid TaskId(std::uint32_t n) { return platform::Uuid{n, 0x16, 0x389, {1, 2, 3, 4, 5, 6, 7, 8}}; }

std::shared_ptr<qs::IContainer> SettingsFor(const fs::path& bases) {
  auto container = qs::StlDTree::CreateContainer();
  Tarsk::Settings::SaveFull(Tarsk::Settings::TestBasesSettings{platform::text::FromUtf8(bases.string()), L"", L""},
                            *container);
  return container;
}

TEST(WorkerBasesTest, TheWorkerTestsBasesAndReportsTheirFiguresOrTheFailure) {
  wptest::WorkerUnderTest worker("worker-basestest", NORVAWP_PROGRAM);
  ASSERT_TRUE(worker.ok());
  platform::engine::testing::TestBases good(worker.root() / "Candidate");
  const fs::path broken = worker.root() / "Broken";
  fs::create_directories(broken);
  // The last field is "zz" here, while the task's own test leaves it empty; both must make the
  // load fail.
  std::ofstream(broken / "broken.ndb") << "Broken.Sig:0:*:zz";
  ASSERT_TRUE(worker.Start());

  ASSERT_EQ(worker.StartTask(TaskId(1), kTestBasesType, *SettingsFor(good.folder())), 0);
  ASSERT_TRUE(worker.WaitForState(Tarsk::kTaskStateCompleted));
  EXPECT_EQ(worker.States(), (std::vector<std::int32_t>{2, 3, 12}));
  const auto result = worker.Result(TaskId(1));
  ASSERT_NE(result, nullptr);
  std::uint32_t signatures = 0;
  result->Read(qs::Tag{1, L"1"}, signatures);
  EXPECT_EQ(signatures, static_cast<std::uint32_t>(good.signature_count()));
  EXPECT_EQ(worker.Statistics(TaskId(1)), nullptr) << "a bases test has no statistics";

  // One sink collects the events of all tasks, so the first task's states are dropped before the
  // second one is watched.
  worker.seen().Clear();
  ASSERT_EQ(worker.StartTask(TaskId(2), kTestBasesType, *SettingsFor(broken)), 0);
  ASSERT_TRUE(worker.WaitForState(Tarsk::kTaskStateFailed));
  // Null means that the worker refused the call. This differs from the task object itself, whose
  // GetResult hands out zeros after a failure.
  EXPECT_EQ(worker.Result(TaskId(2)), nullptr) << "a failed test has no result";

  // Settings of a version the worker does not know: the task is not created.
  auto future = SettingsFor(good.folder());
  qs::WriteVersion(*future, qs::kVersionTag, 2, 0);
  // The settings are read in the task's constructor, so an unknown major version surfaces as a
  // non-zero status of the start call and not as a failed state later.
  EXPECT_NE(worker.StartTask(TaskId(3), kTestBasesType, *future), 0);

  // An exit code of 0 shows that the worker outlived both the failed test and the rejected start.
  // The log is read only after the process has ended.
  EXPECT_EQ(worker.Shutdown(), 0);
  const std::string log = worker.Log();
  // The text joins kClass and the method name from testbasestask.cpp; changing either there breaks
  // this search.
  EXPECT_NE(log.find("TestBasesTask::TestBasesDeferred(): error: "), std::string::npos);
  EXPECT_EQ(log.find("ERROR fenn"), std::string::npos) << "driver checks out of balance";
}

}  // namespace
