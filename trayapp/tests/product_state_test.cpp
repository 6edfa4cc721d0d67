// The protection state: levels, polls, the state the tasks give, and what the
// icon shows for each state and product event.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "fakes.h"
#include "trayapp/product_state.h"
#include "trayapp/product_state_controller.h"
#include "trayapp/tray_manager.h"

namespace {

using namespace Tarsk::TRAYAPP;
using traytest::FakeSource;
using traytest::FakeUi;
using traytest::RecordingView;
using namespace std::chrono_literals;

// The table holds both edges of each range: 1 and 2, 5 and 6, 7 and 8, and -1 and 0, with the two
// extremes of the integer type. A shifted bound therefore fails on a row of its own, named by its
// level.
TEST(ProtectionState, LevelsMapToStates) {
  const std::pair<std::int32_t, ProtectionState> cases[] = {
      {INT_MIN, ProtectionState_Unknown}, {-1, ProtectionState_Unknown}, {0, ProtectionState_Off},
      {1, ProtectionState_Off},           {2, ProtectionState_On},       {5, ProtectionState_On},
      {6, ProtectionState_Off},           {7, ProtectionState_Off},      {8, ProtectionState_Unknown},
      {INT_MAX, ProtectionState_Unknown},
  };
  for (const auto& [level, state] : cases) EXPECT_EQ(StateOfRtpLevel(level), state) << level;
}

// A subject that counts its notifications.
class CountingSubject : public ProductStateSubject {
 public:
  // Does nothing, so a request to exit leaves a test running.
  void requestExit() override {}
  void setState(ProtectionState state) override {
    // Recorded before the base class passes the state on, and without comparing it to the last
    // one, so repeated announcements show up as repeated entries.
    states.push_back(state);
    ProductStateSubject::setState(state);
  }
  std::vector<ProtectionState> states;
};

TEST(ProtectionState, PollsAnnounceChangesAndEvery20thUnchangedState) {
  FakeSource source;
  CountingSubject subject;
  // StartPolling is not called in this test, so the calls below are the only polls and their count
  // is exact.
  ProductStateController controller(source, 1h, 1h);  // polled by hand
  subject.attach(controller);

  source.rtpLevel = 4;
  // Poll 1 finds a new state and announces it; polls 2 and 3 find it unchanged and stay silent,
  // which leaves one entry.
  for (int i = 0; i < 3; ++i) controller.Poll();
  EXPECT_EQ(subject.states, (std::vector<ProtectionState>{ProtectionState_On}));
  for (int i = 0; i < 19; ++i) controller.Poll();  // polls 4..22: the 20th after the announcement is #21
  EXPECT_EQ(subject.states, (std::vector<ProtectionState>{ProtectionState_On, ProtectionState_On}));

  // An empty level stands for a failed query and gives ProtectionState_NoConnection. Both this and
  // the level 0 after it are changes, so each is announced by its first poll without waiting for
  // the 20th.
  source.rtpLevel.reset();  // the service does not answer
  controller.Poll();
  source.rtpLevel = 0;
  controller.Poll();
  EXPECT_EQ(subject.states, (std::vector<ProtectionState>{ProtectionState_On, ProtectionState_On,
                                                           ProtectionState_NoConnection, ProtectionState_Off}));
}

TEST(ProtectionState, TasksGiveTheState) {
  struct Case {
    const char* name;
    bool product;
    // An empty value means the task is never put into the source, so the query for it fails.
    std::optional<Tarsk::TaskState> rtp, script;
    // Applies to the file protection task only; the script checking task is set without it.
    bool rtpNilId;
    ProtectionState expected;
  };
  // The first row has a running task and still expects no connection: product information decides
  // before the tasks do. After that one running task is enough for On, but a running record counts
  // only with a runtime id, and failed queries give Off, not NoConnection.
  const Case cases[] = {
      {"no product information", false, Tarsk::kTaskStateRunning, {}, false, ProtectionState_NoConnection},
      {"file protection runs", true, Tarsk::kTaskStateRunning, {}, false, ProtectionState_On},
      {"only script checking runs", true, Tarsk::kTaskStateStopped, Tarsk::kTaskStateRunning, false,
       ProtectionState_On},
      {"a running record without a runtime id", true, Tarsk::kTaskStateRunning, {}, true, ProtectionState_Off},
      {"nothing runs", true, Tarsk::kTaskStateStopped, Tarsk::kTaskStateStopped, false, ProtectionState_Off},
      {"the task queries fail", true, {}, {}, false, ProtectionState_Off},
  };
  for (const Case& c : cases) {
    // A new source and controller for each row, so no task or state carries over from the row
    // before.
    FakeSource source;
    if (c.product) source.product = Tarsk::BL::ProductInfo{};
    if (c.rtp) source.SetTask(kRealTimeFileProtectionTask, *c.rtp, c.rtpNilId);
    if (c.script) source.SetTask(kScriptCheckingTask, *c.script);
    ProductStateController controller(source, 1h, 1h);
    EXPECT_EQ(controller.DeriveFromTasks(), c.expected) << c.name;
  }
}

TEST(ProtectionState, ATaskEventAsksForProductInformationAndBothTaskLists) {
  FakeSource source;
  source.product = Tarsk::BL::ProductInfo{};
  // Both tasks are stopped, so the answer for file protection cannot give On by itself and the
  // script checking list matters too.
  source.SetTask(kRealTimeFileProtectionTask, Tarsk::kTaskStateStopped);
  source.SetTask(kScriptCheckingTask, Tarsk::kTaskStateStopped);
  CountingSubject subject;
  ProductStateController controller(source, 1h, 1h);
  subject.attach(controller);
  // The event is left as constructed: the announced state comes from what the source answers, not
  // from the event.
  Tarsk::Events::TaskStateEvent event;
  controller.Visit(event);
  // The order counts as well: file protection is asked first, then script checking. The two
  // answers together lead to a single announcement.
  EXPECT_EQ(source.taskQueries, (std::vector<std::int32_t>{kRealTimeFileProtectionTask, kScriptCheckingTask}));
  EXPECT_EQ(subject.states, (std::vector<ProtectionState>{ProtectionState_Off}));
}

TEST(ProtectionState, PollingRunsOnItsOwnThreadUntilDestroyed) {
  FakeSource source;
  source.rtpLevel = 3;
  CountingSubject subject;
  {
    // Short periods, so that three queries come well within the deadline. The controller lives in
    // this inner block and is destroyed at its end, while the source and subject it uses were
    // declared outside and outlive it.
    ProductStateController controller(source, 1ms, 5ms);
    subject.attach(controller);
    controller.StartPolling();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        // Held for the read alone and released before the sleep, since the counter is shared with
        // the polling thread.
        std::lock_guard lock(source.mu);
        if (source.rtpQueries >= 3) break;
      }
      // A failed assertion returns from the test, so a thread that never polls ends in a failure
      // after 10 s and not in an endless loop.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
  }
  std::lock_guard lock(source.mu);
  const int polled = source.rtpQueries;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source.rtpQueries, polled) << "no poll after destruction";
}

// The icon and its tooltip through a sequence of states and product events.
TEST(TrayIcon, FollowsStatesAndProductEvents) {
  FakeSource source;
  RecordingView view;
  FakeUi ui;
  platform::resources::StringTable texts({platform::resources::TrayTexts()});
  const std::wstring name = L"Norva Halde 8.0";
  const std::wstring lost = L"Norva Halde 8.0.\nNo connection with the anti-virus service.";
  TrayAppManager manager(view, ui, texts, source, [](const std::wstring&) { return false; }, PollTiming{1h, 1h});
  // The icon is added directly, without the manager's start(), so the registrar is not involved.
  // Before any state arrives it shows not protected with the plain product name.
  manager.icon().Add();
  EXPECT_EQ(view.Shown(), (IconAppearance{kIconNotProtected, name}));

  struct Step {
    const char* what;
    std::function<void()> act;
    // Empty when no icon is to be seen.
    std::optional<IconAppearance> shown;
  };
  Tarsk::Events::ProductStateEvent started(2), stopped(4);
  Tarsk::Events::AVBasesAttachedEvent bases;
  // The steps share one manager, so their order matters. Icon and tooltip change separately: On
  // after a lost connection changes the icon but keeps the lost text until the started event (2),
  // and the stopped event (4) changes the text but not the icon. A text set while hidden is kept
  // and appears when the icon returns, as the last row shows.
  const Step steps[] = {
      {"protected", [&] { manager.setState(ProtectionState_On); }, IconAppearance{kIconProtected, name}},
      {"no connection", [&] { manager.setState(ProtectionState_NoConnection); },
       IconAppearance{kIconNotProtected, lost}},
      {"protected again: the tooltip stays", [&] { manager.setState(ProtectionState_On); },
       IconAppearance{kIconProtected, lost}},
      {"the service has started", [&] { manager.Visit(started); }, IconAppearance{kIconProtected, name}},
      {"the service has stopped", [&] { manager.Visit(stopped); }, IconAppearance{kIconProtected, lost}},
      {"new bases: shown at the next refresh", [&] { manager.Visit(bases); }, IconAppearance{kIconProtected, lost}},
      {"off", [&] { manager.setState(ProtectionState_Off); }, IconAppearance{kIconNotProtected, name}},
      {"unknown", [&] { manager.setState(ProtectionState_Unknown); }, IconAppearance{kIconNotProtected, name}},
      {"hidden", [&] { manager.setState(ProtectionState_HideIcon); }, std::nullopt},
      {"a tooltip while hidden is not shown", [&] { manager.Visit(stopped); }, std::nullopt},
      {"shown again", [&] { manager.setState(ProtectionState_On); }, IconAppearance{kIconProtected, lost}},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(view.Shown(), step.shown) << step.what;
  }

  // A requested hide also ends the program. The quit count covers the whole test, so the earlier
  // ProtectionState_HideIcon step must not have added a quit of its own.
  manager.icon().RequestHide();
  EXPECT_TRUE(manager.ExitRequested());
  EXPECT_EQ(ui.quits, 1);
}

// The manager shows nothing when made. Its start registers the tray with the
// service first and shows the icon after, whether the service took the
// registration or not (a service that does not run yet registers the tray
// when it announces its start).
TEST(TrayIcon, ShownOnlyAfterTheRegistration) {
  platform::resources::StringTable texts({platform::resources::TrayTexts()});
  for (const bool registered : {true, false}) {
    FakeSource source;
    RecordingView view;
    FakeUi ui;
    // One entry for each call of the registrar, holding a copy of the view's calls up to that
    // moment.
    std::vector<std::vector<std::wstring>> shownBeforeRegistering;
    const auto registrar = [&](const std::wstring&) {
      std::lock_guard lock(view.mu);
      shownBeforeRegistering.push_back(view.calls);
      return registered;
    };
    TrayAppManager manager(view, ui, texts, source, registrar, PollTiming{1h, 1h});
    EXPECT_FALSE(view.Shown()) << "nothing shown when made";
    manager.start();
    // Checks that the registrar ran exactly once, and must stop the test otherwise, because the
    // next line reads element 0.
    ASSERT_EQ(shownBeforeRegistering.size(), 1u) << registered;
    // An empty list is stricter than no visible icon: the view had received no call at all before
    // registration.
    EXPECT_EQ(shownBeforeRegistering[0], std::vector<std::wstring>{}) << registered;
    EXPECT_EQ(view.Shown(), (IconAppearance{kIconNotProtected, L"Norva Halde 8.0"})) << registered;
  }
}

TEST(TrayIcon, TooltipIsCutTo127Characters) {
  RecordingView view;
  platform::resources::StringTable texts({platform::resources::TrayTexts()});
  // Replaces the text behind kTextNoConnection with 200 characters; one loaded entry confirms that
  // the catalogue line was accepted.
  ASSERT_TRUE(texts.LoadCatalogueText("121 = " + std::string(200, 'x') + "\n").entries == 1);
  CTrayIcon icon(view, texts);
  icon.Add();
  icon.SetTooltipText(kTextNoConnection);
  // Stops the test when nothing is shown, since the next line dereferences the optional.
  ASSERT_TRUE(view.Shown());
  EXPECT_EQ(view.Shown()->tooltip, std::wstring(127, L'x'));
}

}  // namespace
