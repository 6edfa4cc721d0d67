// The bases download as the main service runs it: in the worker program,
// through the worker-control interface, from a signed mirror on 127.0.0.1.
#include <gtest/gtest.h>

#include "tarsk/datastruct/task_results.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"
#include "update_testing.h"
#include "worker_under_test.h"

namespace {

namespace fs = std::filesystem;
namespace qs = Quenta::Serialization;
using namespace std::chrono_literals;

// Passed to StartTask for both runs, so the two differ only in their task id and in what the first
// run left behind.
constexpr std::int32_t kDownloadBasesType = 16390;

// Only the first field varies, so TaskId(1) and TaskId(2) are distinct ids and each run's result
// is fetched under its own.
platform::Uuid TaskId(std::uint32_t n) { return platform::Uuid{n, 0x16, 0x390, {1, 2, 3, 4, 5, 6, 7, 8}}; }

TEST(WorkerUpdate, TheWorkerDownloadsChangedBasesThenFindsNothingNew) {
  wptest::WorkerUnderTest worker("worker-update", NORVAWP_PROGRAM);
  ASSERT_TRUE(worker.ok());
  platform::testing::UpdateKey key;
  // The public half of the key that signs the mirror below goes into the worker's config directory
  // before Start.
  platform::testing::WriteFile(worker.root() / "config" / "update.pub", key.PublicPem());
  const fs::path mirror = worker.root() / "mirror";
  platform::testing::WriteMirror(mirror, {{"KDB", "daily.ndb", "bases", "%BaseFolder%", "daily v1", 0, ""}}, key);
  platform::testing::HttpServer server(mirror);
  const fs::path target = worker.root() / "data" / "Bases" / "Temp" / "1";
  fs::create_directories(target);

  Tarsk::Settings::UpdateBasesSettings settings;
  auto& sources = settings.CommonSettings.SourceOptions.value;
  sources.SourceType = 3;
  sources.UseVRServersWhenUnavailable = false;
  // The address comes from the running server object, so the server has to be constructed before
  // the settings are filled in and saved.
  sources.CustomSources.push_back({platform::text::FromUtf8(server.Url()), true});
  auto settingsContainer = qs::StlDTree::CreateContainer();
  Tarsk::Settings::SaveFull(settings, *settingsContainer);
  Tarsk::BL::DownloadBasesHostInfo info;
  info.Common = {L"8.0.2.413", L"install"};
  // The trailing slash is added by hand because path::string() gives "…/Temp/1" without one.
  info.TargetText = platform::text::FromUtf8(target.string()) + L"/";
  const auto context = qs::StlDTree::CreateContainer(Tarsk::BL::WriteHostInfo(info));
  ASSERT_TRUE(worker.Start());

  ASSERT_EQ(worker.StartTask(TaskId(1), kDownloadBasesType, *settingsContainer, context.get()), 0);
  ASSERT_TRUE(worker.WaitForState(Tarsk::kTaskStateCompleted));
  EXPECT_EQ(platform::testing::ReadFile(target / "daily.ndb"), "daily v1");
  auto result = worker.Result(TaskId(1));
  ASSERT_NE(result, nullptr);
  Tarsk::DownloadBasesResult downloaded;
  Tarsk::Load(*result, downloaded);
  EXPECT_TRUE(downloaded.BasesDownloaded);
  auto types = worker.EventTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), 8224), types.end()) << "source selected";
  EXPECT_NE(std::find(types.begin(), types.end(), 8228), types.end()) << "file downloaded";

  // Drops what the first run recorded; otherwise its events would still be in the list when the
  // exact count of 8226 is taken below.
  worker.seen().Clear();
  // Settings, mirror and target are unchanged, and daily.ndb from the first run is still in the
  // target, so there is nothing new to fetch.
  ASSERT_EQ(worker.StartTask(TaskId(2), kDownloadBasesType, *settingsContainer, context.get()), 0);
  ASSERT_TRUE(worker.WaitForState(Tarsk::kTaskStateCompleted));
  types = worker.EventTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), 8226), 1) << "nothing to update";
  result = worker.Result(TaskId(2));
  ASSERT_NE(result, nullptr);
  // Loads into the object that held true after the first run, so the false expected next has to
  // come from this result and not from a default.
  Tarsk::Load(*result, downloaded);
  EXPECT_FALSE(downloaded.BasesDownloaded);

  // The worker is stopped before its log is searched, so lines written during shutdown can be
  // covered too.
  EXPECT_EQ(worker.Shutdown(), 0);
  EXPECT_EQ(worker.Log().find("ERROR fenn"), std::string::npos) << "driver checks out of balance";
}

}  // namespace
