#include "wp/ondemandscan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/testing/temp_dir.h"
#include "platform/engine/default_bases.h"
#include "platform/engine/testing.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/object_events.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/errors.h"

namespace Tarsk::WP {
namespace {
namespace fs = std::filesystem;
namespace S = Tarsk::Settings;
namespace QS = Quenta::Serialization;
using platform::text::FromUtf8;

const platform::Uuid kTask{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};

class Observer : public ComponentTaskObserver {
 public:
  void OnTaskCompleted() override {
    std::lock_guard guard(lock_);
    completed_ = true;
    changed_.notify_all();
  }
  void OnTaskEvent(const Events::EventPtr& e) override {
    std::lock_guard guard(lock_);
    events_.push_back(e);
  }
  void OnSendRestoreContext(const platform::Uuid&, const std::vector<std::uint8_t>&) override {}
  bool Wait() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return completed_; });
  }
  std::vector<Events::EventPtr> Events(std::int32_t type) {
    std::lock_guard guard(lock_);
    std::vector<Events::EventPtr> found;
    for (const auto& e : events_)
      if (e->GetType() == type) found.push_back(e);
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool completed_ = false;
  std::vector<Events::EventPtr> events_;
};

class OnDemandScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_COMPONENT_DIR", NORVA_COMPONENT_FOLDER, 1);
    fs::create_directories(area_);
    platform::engine::testing::WriteFile(area_ / "eicar.com", platform::engine::EicarText());
    platform::engine::testing::WriteFile(area_ / "clean.txt", "clean");
  }

  std::shared_ptr<QS::IContainer> Settings(bool useTrustedZone) const {
    S::OdsSettings settings;
    S::OdsSettings::ScanArea area;
    area.AreaType = 3;
    area.AreaName = FromUtf8(area_.string());
    area.ScanSettings.InfectedFirstAction = S::ScanSettings::ScanAction{4};  // report only
    settings.ScanScope.value.push_back(area);
    settings.UseTrustedZoneSettings = useTrustedZone;
    auto c = QS::StlDTree::CreateContainer();
    S::SaveFull(settings, *c);
    return c;
  }

  // A context whose trusted zone takes the EICAR file out of the scan.
  std::shared_ptr<QS::IContainer> Context() const {
    S::OdsTaskEnvironmentSettings environment;
    S::TrustedZoneSettings::ExclusionRule rule;
    rule.Objects.push_back(S::TrustedZoneSettings::ExclusionRule::Object{4, FromUtf8((area_ / "eicar.com").string())});
    environment.ExclusionRules.push_back(rule);
    auto c = QS::StlDTree::CreateContainer();
    S::SaveEnvironment(environment, *c);
    return c;
  }

  std::vector<std::uint32_t> Run(OnDemandScan& scan, Observer& observer) {
    scan.SetObserver(&observer);
    scan.Start(engines_, nullptr);
    EXPECT_TRUE(observer.Wait());
    return scan.GetStatistics();
  }

  platform::testing::TempDir dir_{"ondemand"};
  platform::engine::testing::TestBases bases_{dir_.path() / "Bases"};
  fs::path area_ = dir_.path() / "area";
  EngineManager engines_{FromUtf8(bases_.folder().string()), L"", L""};
  StoreAccess stores_{};
};

TEST_F(OnDemandScanTest, SettingsAndContextThatCannotBeReadAreSettingsErrors) {
  auto codeOf = [&](const QS::IContainer& settings, const QS::IContainer& context) -> std::int64_t {
    try {
      OnDemandScan scan(kTask, settings, context, {}, stores_);
    } catch (const SettingsError& e) {
      return e.code();
    }
    return 0;
  };
  auto empty = QS::StlDTree::CreateContainer();
  EXPECT_EQ(codeOf(*empty, *Context()), 1);
  EXPECT_EQ(codeOf(*Settings(true), *empty), 1);
  auto newer = Context();
  QS::WriteVersion(*newer, QS::kVersionTag, 3, 0);
  EXPECT_EQ(codeOf(*Settings(true), *newer), 3);
  EXPECT_EQ(codeOf(*Settings(true), *Context()), 0);
}

TEST_F(OnDemandScanTest, TheTrustedZoneAppliesOnlyWhenTheSettingsSaySo) {
  for (const bool useTrustedZone : {true, false}) {
    SCOPED_TRACE(useTrustedZone);
    Observer observer;
    const std::vector<std::uint8_t> restore = {1, 2, 3};
    OnDemandScan scan(kTask, *Settings(useTrustedZone), *Context(), restore, stores_);
    EXPECT_EQ(scan.GetRestoreContext(), restore);  // not a context of this scan: it starts from the beginning
    const auto counters = Run(scan, observer);
    EXPECT_EQ(observer.Events(8194).size(), useTrustedZone ? 0u : 1u);
    EXPECT_EQ(counters[0], useTrustedZone ? 1u : 2u);  // processed
    EXPECT_EQ(counters[18], useTrustedZone ? 1u : 0u); // excluded
    EXPECT_EQ(scan.CompletePercent(), 100u);
    EXPECT_GE(scan.EstimatedFinishTime(), 0);
  }
}

TEST_F(OnDemandScanTest, AContextThatCannotBeReadOnReloadIsAnEventNotAFailure) {
  Observer observer;
  OnDemandScan scan(kTask, *Settings(true), *Context(), {}, stores_);
  scan.SetObserver(&observer);
  auto broken = QS::StlDTree::CreateContainer();
  EXPECT_NO_THROW(scan.ReloadContext(*broken));
  const auto errors = observer.Events(8210);
  ASSERT_EQ(errors.size(), 1u);
  const auto& error = dynamic_cast<const Events::TaskInternalErrorEvent&>(*errors[0]);
  EXPECT_EQ(error.code, 11u);
  EXPECT_NE(error.description.find("error reloading ODS context"), std::string::npos);
  EXPECT_EQ(error.runtimeTaskId, kTask);
  // Before Start the plug-in task is the null task: a readable context
  // reaches it and is refused with 3.
  try {
    scan.ReloadContext(*Context());
    ADD_FAILURE() << "no error";
  } catch (const ScanToolError& e) {
    EXPECT_EQ(e.code(), 3u);
  }
}

}  // namespace
}  // namespace Tarsk::WP
