// TASK and RTP against a stand-in main service (fake_service_client.h): what
// each operation does in each state of the task, the service's refusals,
// the task list at both widths, the lookup failures; and START, STOP,
// FBRESET and DUMP /SNAPSHOT, which need no service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "captured_console.h"
#include "fake_service_client.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/fd.h"
#include "platform/fsfilter/port.h"
#include "platform/process.h"
#include "platform/resources/format.h"
#include "platform/text.h"
#include "shell/executor.h"
#include "shell/factory.h"
#include "shell/messages.h"
#include "shell/process_dump.h"
#include "shell/task_operations.h"
#include "tarsk/events/task_events.h"

namespace {

using namespace shell;
using shelltest::FakeServiceClient;
using EventList = FakeServiceClient::EventList;
using platform::Uuid;
using Capture = shelltest::CapturedConsole;
namespace fs = std::filesystem;

std::wstring Format(std::uint32_t id, const std::wstring& insert) {
  return platform::resources::FormatText(LoadMessage(id), {insert});
}

EventList StateEvent(const Uuid& rtid, Tarsk::TaskState state, Tarsk::TaskState previous) {
  return {std::make_shared<Tarsk::Events::TaskStateEvent>(rtid, state, previous, 0)};
}

class TaskCommandTest : public ::testing::Test {
 protected:
  TaskCommandTest() {
    auto fake = std::make_unique<FakeServiceClient>();
    fake_ = fake.get();
    // The service moves the task as asked.
    fake_->on_start = [](const Uuid& r) { return StateEvent(r, Tarsk::kTaskStateRunning, Tarsk::kTaskStateStarting); };
    fake_->on_stop = [](const Uuid& r) { return StateEvent(r, Tarsk::kTaskStateStopped, Tarsk::kTaskStateStopping); };
    fake_->on_suspend = [](const Uuid& r) {
      return StateEvent(r, Tarsk::kTaskStateSuspended, Tarsk::kTaskStateSuspending);
    };
    fake_->on_resume = [](const Uuid& r) { return StateEvent(r, Tarsk::kTaskStateRunning, Tarsk::kTaskStateResuming); };
    executor_ = std::make_unique<shell_executor>(std::make_unique<ServiceProcessors>(), std::move(fake));
  }

  std::int16_t Run(const std::wstring& command_line) {
    ShellCommandFactory factory([] { return nullptr; });
    const std::unique_ptr<command> cmd = factory.CreateCommand(command_line);
    return executor_->Execute(*cmd);
  }

  // A task of the service's list.
  static std::shared_ptr<Tarsk::TaskInfo> Task(std::uint8_t last, const std::wstring& alias, std::int32_t state,
                                               bool instance = true, std::int32_t category = 1) {
    auto t = std::make_shared<Tarsk::TaskInfo>();
    t->PersistentInfo.PersistentTaskId.Data4[7] = last;
    t->PersistentInfo.Alias = alias;
    t->PersistentInfo.Name = L"Task number " + std::to_wstring(last);
    t->PersistentInfo.Category = static_cast<Tarsk::TaskCategory>(category);
    t->PersistentInfo.Type = 8193;
    t->RuntimeInfo.CurrentState = static_cast<Tarsk::TaskState>(state);
    if (instance) t->RuntimeInfo.RuntimeTaskId = Uuid::Create();
    return t;
  }

  FakeServiceClient* fake_ = nullptr;
  std::unique_ptr<shell_executor> executor_;
};

// Every operation in every state: what is printed, what is asked of the
// service, the result.
TEST_F(TaskCommandTest, EachOperationDoesWhatTheTasksStateAllows) {
  // What an operation does: a control call ("" none), the messages on
  // standard output, the result.
  struct Outcome {
    const char* call;
    std::vector<std::uint32_t> messages;
    std::int16_t result;
  };
  const Outcome anew{"StartTask", {138, 140}, 0}, resumed_start{"ResumeTask", {138, 140}, 0},
      running{"", {137}, -6}, not_running{"", {142}, -6}, stopped{"StopTask", {139, 141}, 0},
      paused{"SuspendTask", {172, 173}, 0}, already_paused{"", {171}, -6}, resumed{"ResumeTask", {174, 140}, 0};
  struct Row {
    std::int32_t state;
    Outcome start, stop, pause, resume, state_of;
  };
  const Row rows[] = {
      {0, anew, not_running, not_running, not_running, {"", {}, 0}},
      {1, running, stopped, paused, running, {"", {140}, 402}},
      {3, running, stopped, paused, running, {"", {140}, 402}},
      {4, running, not_running, not_running, not_running, {"", {142}, 401}},
      {5, anew, not_running, not_running, not_running, {"", {142}, 401}},
      {6, running, stopped, already_paused, resumed, {"", {173}, 403}},
      {7, resumed_start, stopped, already_paused, resumed, {"", {173}, 403}},
      {8, running, stopped, paused, running, {"", {140}, 402}},
      // Recovering: alive but not protecting.
      {10, running, stopped, paused, running, {"", {138}, 401}},
      {11, anew, not_running, not_running, not_running, {"", {142}, 401}},
      {12, anew, not_running, not_running, not_running, {"", {142}, 401}},
      {13, anew, not_running, paused, resumed, {"", {}, 0}},
  };
  for (const Row& row : rows) {
    const std::pair<const wchar_t*, const Outcome*> operations[] = {
        {L"/START", &row.start}, {L"/STOP", &row.stop},   {L"/PAUSE", &row.pause},
        {L"/RESUME", &row.resume}, {L"/STATE", &row.state_of}};
    for (const auto& [option, expected] : operations) {
      SCOPED_TRACE("state " + std::to_string(row.state) + " " + platform::text::ToUtf8(option));
      fake_->tasks = {Task(0x21, L"Other", row.state), Task(0x42, L"nightly", row.state)};
      fake_->calls.clear();
      Capture capture;
      EXPECT_EQ(Run(std::wstring(L"TASK NIGHTLY ") + option), expected->result);
      std::wstring out = L"\n";
      for (const std::uint32_t id : expected->messages) out += Format(id, L"nightly") + L"\n";
      EXPECT_EQ(capture.out(), out);
      EXPECT_EQ(capture.err(), L"");
      for (const char* call : {"StartTask", "StopTask", "SuspendTask", "ResumeTask"}) {
        EXPECT_EQ(fake_->Count(call), std::string(expected->call) == call ? 1 : 0) << call;
      }
      // A new start prepares an instance of the stored task first.
      const bool anew_start = std::string(expected->call) == "StartTask";
      EXPECT_EQ(fake_->Count("PreparePersistentTaskStart"), anew_start ? 1 : 0);
      if (anew_start) {
        EXPECT_EQ(fake_->prepared_persistent, fake_->tasks[1]->PersistentInfo.PersistentTaskId);
      }
      EXPECT_EQ(fake_->Count("UnregisterController"), 1);
    }
  }
  // A task without an instance has no state but "not running".
  fake_->tasks = {Task(0x42, L"nightly", Tarsk::kTaskStateRunning, false)};
  Capture capture;
  EXPECT_EQ(Run(L"TASK nightly /STATE"), 401);
  EXPECT_EQ(capture.out(), L"\n" + Format(142, L"nightly") + L"\n");
}

TEST_F(TaskCommandTest, RefusalsInvalidStatesAndBrokenWatchesHaveTheirMessagesAndCodes) {
  struct Case {
    const char* what;
    std::int32_t state;
    const wchar_t* option;
    std::function<void(FakeServiceClient&)> set;
    std::int16_t result;
    std::wstring err;  // standard error, lines joined
  };
  const std::wstring unexpected = LoadMessage(125), denied = LoadMessage(124), invalid = LoadMessage(256);
  const std::vector<Case> cases = {
      {"prepare refused", 5, L"/START", [](auto& f) { f.prepare_status = 9; }, -3, Format(277, L"t") + L"\n" + denied},
      {"prepare refused by policy", 5, L"/START", [](auto& f) { f.prepare_status = 112; }, -3,
       Format(277, L"t") + L"\n" + denied},
      {"prepare failed otherwise", 5, L"/START", [](auto& f) { f.prepare_status = 4; }, -99, L""},
      {"no scan area", 5, L"/START", [](auto& f) { f.prepare_status = 104; }, -6,
       Format(277, L"t") + L"\n" + LoadMessage(391)},
      {"start invalid", 5, L"/START", [](auto& f) { f.start_status = 103; }, -6, Format(277, L"t") + L"\n" + invalid},
      {"start failed otherwise", 5, L"/START", [](auto& f) { f.start_status = 77; }, -99, L""},
      {"task failed while starting", 5, L"/START",
       [](auto& f) {
         f.on_start = [](const Uuid& r) { return StateEvent(r, Tarsk::kTaskStateFailed, Tarsk::kTaskStateStarting); };
       },
       -99, Format(277, L"t") + L"\n" + unexpected},
      {"watch for the start refused", 5, L"/START", [](auto& f) { f.subscribe_status = 9; }, -3,
       Format(277, L"t") + L"\n" + denied},
      {"no watch for the start", 5, L"/START", [](auto& f) { f.subscribe_status = 4; }, -404,
       Format(277, L"t") + L"\n" + LoadMessage(278)},
      {"resume to start refused", 7, L"/START", [](auto& f) { f.resume_status = 9; }, -3, denied},
      {"resume to start invalid", 7, L"/START", [](auto& f) { f.resume_status = 103; }, -6,
       Format(281, L"t") + L"\n" + invalid},
      {"watch for the resume to start refused", 7, L"/START", [](auto& f) { f.subscribe_status = 9; }, -3,
       Format(277, L"t") + L"\n" + denied},
      {"no watch for the resume to start", 7, L"/START", [](auto& f) { f.subscribe_status = 4; }, -6,
       Format(277, L"t") + L"\n" + invalid},
      {"stop refused", 3, L"/STOP", [](auto& f) { f.stop_status = 112; }, -3, Format(279, L"t") + L"\n" + denied},
      {"stop invalid", 3, L"/STOP", [](auto& f) { f.stop_status = 103; }, -6, Format(279, L"t") + L"\n" + invalid},
      {"stop ended otherwise", 3, L"/STOP",
       [](auto& f) {
         f.on_stop = [](const Uuid& r) { return StateEvent(r, Tarsk::kTaskStateCompleted, Tarsk::kTaskStateRunning); };
       },
       0, L""},
      {"watch for the stop refused", 3, L"/STOP", [](auto& f) { f.subscribe_status = 9; }, -3,
       Format(279, L"t") + L"\n" + denied},
      {"no watch for the stop", 3, L"/STOP", [](auto& f) { f.subscribe_status = 4; }, -404,
       Format(279, L"t") + L"\n" + LoadMessage(278)},
      {"watch for the pause refused", 3, L"/PAUSE", [](auto& f) { f.subscribe_status = 9; }, -3,
       Format(280, L"t") + L"\n" + denied},
      {"pause refused", 3, L"/PAUSE", [](auto& f) { f.suspend_status = 9; }, -3, Format(280, L"t") + L"\n" + denied},
      {"pause invalid", 3, L"/PAUSE", [](auto& f) { f.suspend_status = 103; }, -6, Format(280, L"t") + L"\n" + invalid},
      {"pause ended otherwise", 3, L"/PAUSE",
       [](auto& f) {
         f.on_suspend = [](const Uuid& r) { return StateEvent(r, Tarsk::kTaskStateCompleted, Tarsk::kTaskStateRunning); };
       },
       -99, L""},
      {"resume refused", 7, L"/RESUME", [](auto& f) { f.resume_status = 9; }, -3, Format(281, L"t") + L"\n" + denied},
      {"resume failed otherwise", 7, L"/RESUME", [](auto& f) { f.resume_status = 4; }, -99, L""},
      {"watch for the resume refused", 7, L"/RESUME", [](auto& f) { f.subscribe_status = 9; }, -3,
       Format(281, L"t") + L"\n" + denied},
      {"no watch for the resume", 7, L"/RESUME", [](auto& f) { f.subscribe_status = 4; }, -99, L""},
      // The service ends while the utility waits for the state: nothing
      // would tell it, so it ends with "Service unavailable".
      {"service ended while starting", 5, L"/START",
       [](auto& f) {
         f.on_start = [](const Uuid&) { return FakeServiceClient::EventList{}; };
         f.service_ended = true;
       },
       -2, LoadMessage(255)},
      {"service ended while stopping", 3, L"/STOP",
       [](auto& f) {
         f.on_stop = [](const Uuid&) { return FakeServiceClient::EventList{}; };
         f.service_ended = true;
       },
       -2, LoadMessage(255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_unique<FakeServiceClient>();
    FakeServiceClient& f = *fake;
    f.on_start = [](const Uuid& r) { return StateEvent(r, Tarsk::kTaskStateRunning, Tarsk::kTaskStateStarting); };
    f.on_stop = [](const Uuid& r) { return StateEvent(r, Tarsk::kTaskStateStopped, Tarsk::kTaskStateStopping); };
    c.set(f);
    f.tasks = {Task(0x42, L"t", c.state)};
    executor_ = std::make_unique<shell_executor>(std::make_unique<ServiceProcessors>(), std::move(fake));
    Capture capture;
    EXPECT_EQ(Run(std::wstring(L"TASK t ") + c.option), c.result);
    EXPECT_EQ(capture.err(), c.err.empty() ? L"" : c.err + L"\n");
    // A task is watched before anything is asked of it: a watch that fails
    // leaves the task as it was, nothing prepared.
    if (f.subscribe_status != 0) {
      EXPECT_EQ(f.Count("PreparePersistentTaskStart") + f.Count("StartTask") + f.Count("StopTask") +
                    f.Count("SuspendTask") + f.Count("ResumeTask"),
                0);
    }
  }
}

TEST_F(TaskCommandTest, GroupTasksAndUnknownNamesAreRefusedWithoutAskingTheService) {
  fake_->tasks = {Task(0x42, L"team", Tarsk::kTaskStateStopped, true, 3)};
  for (const wchar_t* option : {L"/START", L"/STOP", L"/PAUSE", L"/RESUME"}) {
    Capture capture;
    EXPECT_EQ(Run(std::wstring(L"TASK team ") + option), -3);
    EXPECT_EQ(capture.err(), LoadMessage(124) + L"\n");
  }
  EXPECT_EQ(fake_->Count("PreparePersistentTaskStart") + fake_->Count("StopTask") + fake_->Count("SuspendTask") +
                fake_->Count("ResumeTask"),
            0);
  // Each operation names its failure, then "Task not found.".
  const std::pair<const wchar_t*, std::uint32_t> operations[] = {{L"/START", 277}, {L"/STOP", 279},
                                                                 {L"/PAUSE", 280}, {L"/RESUME", 281},
                                                                 {L"/STATE", 295}, {L"/STATISTICS", 296}};
  for (const auto& [option, message] : operations) {
    Capture capture;
    EXPECT_EQ(Run(std::wstring(L"TASK Nobody ") + option), -4);
    EXPECT_EQ(capture.err(), Format(message, L"Nobody") + L"\n" + LoadMessage(294) + L"\n");
  }
  // No service: the frame's message.
  auto fake = std::make_unique<FakeServiceClient>();
  fake->connect_throws = 1722;
  executor_ = std::make_unique<shell_executor>(std::make_unique<ServiceProcessors>(), std::move(fake));
  Capture capture;
  EXPECT_EQ(Run(L"TASK"), -2);
  EXPECT_EQ(capture.err(), LoadMessage(255) + L"\n");
}

TEST_F(TaskCommandTest, TheTaskListFitsItsColumnsToTheWidth) {
  fake_->tasks = {Task(0x01, L"", Tarsk::kTaskStateRunning),
                  Task(0x42, std::wstring(40, L'a'), Tarsk::kTaskStateSuspended, true, 2),
                  Task(0x43, L"never-ran", Tarsk::kTaskStateStopped, false, 3)};
  fake_->tasks[2]->PersistentInfo.Name = std::wstring(30, L'n');
  auto lines = [](const std::wstring& text) {
    std::vector<std::wstring> out;
    std::wistringstream in(text);
    for (std::wstring line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  auto pad = [](const std::wstring& text, std::size_t width) { return text + std::wstring(width - text.size(), L' '); };
  struct Width {
    int width;
    std::size_t alias, category, state, name;
  };
  for (const Width& w : {Width{80, 37, 10, 10, 22}, Width{180, 83, 22, 22, 49}}) {
    SCOPED_TRACE(w.width);
    std::wostringstream os;
    EXPECT_EQ(print_task_list(*executor_, w.width, os), 0);
    const auto l = lines(os.str());
    ASSERT_EQ(l.size(), 10u) << platform::text::ToUtf8(os.str());
    EXPECT_EQ(l[0], L"ALIAS          : Task unique pseudonim");
    EXPECT_EQ(l[3], L"NAME           : Task name");
    EXPECT_EQ(l[4], L"");
    EXPECT_EQ(l[5], pad(L"ALIAS", w.alias) + pad(L"CATEGORY", w.category) + pad(L"STATE", w.state) +
                        pad(L"NAME", w.name));
    EXPECT_EQ(l[6], std::wstring(static_cast<std::size_t>(w.width - 1), L'-'));
    // No alias: the well-known name.
    EXPECT_EQ(l[7], pad(L"on-access", w.alias) + pad(L"System", w.category) + pad(L"Running", w.state) +
                        pad(L"Task number 1", w.name));
    const std::wstring alias = std::wstring(40, L'a');
    // A 40-character alias: cut so that a space still ends its column.
    EXPECT_EQ(l[8], pad(alias.size() >= w.alias ? alias.substr(0, w.alias - 4) + L"..." : alias, w.alias) +
                        pad(L"User", w.category) + pad(L"Suspended", w.state) + pad(L"Task number 66", w.name));
    // No instance: no state. A 30-character name in 22 columns: 19 and "...".
    const std::wstring name(30, L'n');
    EXPECT_EQ(l[9], pad(L"never-ran", w.alias) + pad(L"Group", w.category) + pad(L"", w.state) +
                        pad(name.size() > w.name ? name.substr(0, w.name - 3) + L"..." : name, w.name));
  }
  // No list: legend, heading and hyphens only.
  fake_->tasks.clear();
  std::wostringstream os;
  EXPECT_EQ(print_task_list(*executor_, 80, os), 0);
  EXPECT_EQ(lines(os.str()).size(), 7u);
}

// Every state, category and alias stays apart from its neighbours at any
// width: each of the first three columns ends with a space, and its text is
// whole or a beginning of it followed by "..." ("Recovering" fills the 10
// columns of a state at 80).
TEST_F(TaskCommandTest, NoColumnOfTheTaskListRunsIntoTheNext) {
  const std::wstring states[] = {
      L"Unknown",   L"Prepared to start", L"Starting",  L"Running",    L"Stopping", L"Stopped",   L"Suspending",
      L"Suspended", L"Resuming",          L"Reloading", L"Recovering", L"Failed",   L"Completed", L"Disposed"};
  fake_->tasks.clear();
  for (std::int32_t state = 0; state < 14; ++state) {
    fake_->tasks.push_back(Task(static_cast<std::uint8_t>(0x40 + state), std::wstring(20 + 3 * state, L'a'), state,
                                true, state % 2 ? 2 : 1));
  }
  // The text shown for `whole` in a field: all of it, or a beginning and "...".
  auto shows = [](const std::wstring& field, const std::wstring& whole) {
    if (field == whole) return true;
    return field.size() > 3 && field.ends_with(L"...") && whole.starts_with(field.substr(0, field.size() - 3));
  };
  for (const int width : {80, 132, 180}) {
    SCOPED_TRACE(width);
    const std::size_t a = static_cast<std::size_t>(width * 0.4625), c = static_cast<std::size_t>(width * 0.125),
                      s = c;
    std::wostringstream os;
    EXPECT_EQ(print_task_list(*executor_, width, os), 0);
    std::vector<std::wstring> l;
    std::wistringstream in(os.str());
    for (std::wstring line; std::getline(in, line);) l.push_back(line);
    ASSERT_EQ(l.size(), 7u + 14u) << platform::text::ToUtf8(os.str());
    for (std::int32_t state = 0; state < 14; ++state) {
      const std::wstring& line = l[7 + static_cast<std::size_t>(state)];
      SCOPED_TRACE(platform::text::ToUtf8(line));
      ASSERT_GT(line.size(), a + c + s);
      const std::size_t ends[] = {a, a + c, a + c + s};
      for (const std::size_t end : ends) EXPECT_EQ(line[end - 1], L' ');
      auto field = [&](std::size_t from, std::size_t to) {
        const std::wstring f = line.substr(from, to - from);
        return f.substr(0, f.find_last_not_of(L' ') + 1);
      };
      EXPECT_TRUE(shows(field(0, a), std::wstring(20 + 3 * state, L'a')));
      EXPECT_EQ(field(a, a + c), state % 2 ? L"User" : L"System");
      EXPECT_TRUE(shows(field(a + c, a + c + s), states[state]));
      EXPECT_TRUE(line.substr(a + c + s).starts_with(L"Task number "));
    }
  }
}

TEST_F(TaskCommandTest, TheListIsAsWideAsTheTerminalWithinItsBounds) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  for (const auto& [columns, width] : {std::pair{200, 180}, {132, 132}, {60, 80}}) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    ASSERT_EQ(::ioctl(terminal, TIOCSWINSZ, &size), 0);
    EXPECT_EQ(TaskListWidth(terminal), width) << columns;
  }
  ::close(terminal);
  ::close(master);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(TaskListWidth(pipe_fds[1]), 80) << "redirected output";
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(TaskCommandTest, RtpHandlesFileProtectionThenScriptChecking) {
  fake_->tasks = {Task(0x01, L"on-access", Tarsk::kTaskStateStopped), Task(0x02, L"", Tarsk::kTaskStateStopped)};
  {
    Capture capture;
    EXPECT_EQ(Run(L"RTP /START"), 0);
    EXPECT_EQ(capture.out(), L"\n" + Format(138, L"on-access") + L"\n" + Format(140, L"on-access") + L"\n" +
                                 Format(138, L"script-checker") + L"\n" + Format(140, L"script-checker") + L"\n");
    EXPECT_EQ(fake_->Count("StartTask"), 2);
  }
  // Stopping without the file protection task in the list: not found, the
  // script checking is still stopped, the first failure is the result.
  fake_->tasks = {Task(0x02, L"", Tarsk::kTaskStateRunning)};
  {
    Capture capture;
    EXPECT_EQ(Run(L"RTP /STOP"), -4);
    EXPECT_EQ(capture.err(), Format(170, L"on-access") + L"\n");
    EXPECT_EQ(fake_->Count("StopTask"), 1);
    EXPECT_EQ(fake_->Count("GetTaskInfoByPersistentId"), 0);
  }
  // Starting: a task missing from the list is asked for by its id.
  fake_->tasks = {Task(0x02, L"", Tarsk::kTaskStateRunning)};
  fake_->stored_tasks = {*Task(0x01, L"on-access", Tarsk::kTaskStateUnknown, false)};
  {
    Capture capture;
    EXPECT_EQ(Run(L"RTP /START"), -6);  // the script checking runs already
    EXPECT_EQ(capture.out(), L"\n" + Format(138, L"on-access") + L"\n" + Format(140, L"on-access") + L"\n" +
                                 Format(137, L"script-checker") + L"\n");
    EXPECT_EQ(fake_->Count("StartTask"), 3);
  }
}

// A script checker that fails to start while no script-check dispatcher
// serves is said to have failed for that reason, naming the dispatcher; with
// one serving, the failure has no reason line.
TEST_F(TaskCommandTest, AScriptCheckerThatFailsToStartWithoutTheDispatcherNamesIt) {
  platform::testing::TempDir run("run");
  ::setenv("NORVA_RPC_DIR", run.str().c_str(), 1);
  fake_->on_start = [](const Uuid& r) { return StateEvent(r, Tarsk::kTaskStateFailed, Tarsk::kTaskStateStarting); };
  const std::wstring failed = Format(277, L"script-checker") + L"\n", unexpected = LoadMessage(125) + L"\n";
  const struct {
    const char* what;
    bool served;
    std::wstring err;
  } cases[] = {
      {"no dispatcher", false, failed + LoadMessage(396) + L"\n" + unexpected},
      {"a dispatcher serving", true, failed + unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::UniqueFd listening;
    if (c.served) {
      listening.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = (fs::path(run.str()) / "norva_scd").string();
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(listening.get(), 4), 0);
    }
    auto task = Task(0x02, L"", Tarsk::kTaskStateStopped);
    task->PersistentInfo.Type = 4098;
    fake_->tasks = {task};
    Capture capture;
    EXPECT_EQ(Run(L"TASK script-checker /START"), -99);
    EXPECT_EQ(capture.err(), c.err);
  }
  ::unsetenv("NORVA_RPC_DIR");
}

// START and STOP through the service control of an empty run-time folder:
// no program of the service there.
TEST(ServiceControlCommands, WithoutTheServicesProgramStartAndStopSaySo) {
  platform::testing::TempDir run("run");
  ::setenv("NORVA_RPC_DIR", run.str().c_str(), 1);
  ::setenv("NORVA_PROGRAM_DIR", run.str().c_str(), 1);
  if (::geteuid() != 0) ::chmod(run.str().c_str(), 0755);
  ServiceProcessors processors;
  ShellCommandFactory factory([] { return nullptr; });
  const struct {
    const wchar_t* line;
    std::uint32_t out, err;
  } cases[] = {{L"START", 130, 133}, {L"STOP", 131, 134}};
  for (const auto& c : cases) {
    Capture capture;
    shell_executor executor(std::make_unique<ServiceProcessors>(), std::make_unique<FakeServiceClient>());
    const auto cmd = factory.CreateCommand(c.line);
    EXPECT_EQ(executor.Execute(*cmd), -7);
    EXPECT_EQ(capture.out(), L"\n" + LoadMessage(c.out) + L"\n");
    EXPECT_EQ(capture.err(), LoadMessage(c.err) + L"\n" + LoadMessage(126) + L"\n");
  }
  ::unsetenv("NORVA_PROGRAM_DIR");
  ::unsetenv("NORVA_RPC_DIR");
}

TEST(FbReset, TheFiltersCacheIsResetThroughItsPort) {
  platform::testing::TempDir run("run");
  ::setenv("NORVA_RPC_DIR", run.str().c_str(), 1);
  ShellCommandFactory factory([] { return nullptr; });
  auto reset = [&] {
    shell_executor executor(std::make_unique<ServiceProcessors>(), std::make_unique<FakeServiceClient>());
    const auto cmd = factory.CreateCommand(L"FBRESET");
    return executor.Execute(*cmd);
  };
  {
    Capture capture;
    EXPECT_EQ(reset(), -99);
    EXPECT_EQ(capture.out(), L"\n" + LoadMessage(291) + L"\n");
    EXPECT_EQ(capture.err(), LoadMessage(293) + L"\n");
  }
  std::atomic<int> resets{0};
  std::atomic<platform::HResult> answer{platform::hresult::kOk};
  auto server = platform::fsfilter::PortServer::Serve(
      platform::fsfilter::PortPath(),
      [&](std::uint32_t code, std::span<const std::uint8_t>, std::vector<std::uint8_t>&) -> platform::HResult {
        if (code != platform::fsfilter::port_request::kReset) return platform::hresult::kNotImpl;
        ++resets;
        return answer.load();
      });
  {
    Capture capture;
    EXPECT_EQ(reset(), 0);
    EXPECT_EQ(capture.out(), L"\n" + LoadMessage(291) + L"\n" + LoadMessage(292) + L"\n");
    EXPECT_EQ(resets, 1);
  }
  // The filter fails the reset.
  answer = platform::hresult::kFail;
  {
    Capture capture;
    EXPECT_EQ(reset(), -99);
    EXPECT_EQ(capture.err(), LoadMessage(293) + L"\n");
    EXPECT_EQ(resets, 2);
  }
  ::unsetenv("NORVA_RPC_DIR");
}

TEST(ProcessDump, TheBaseNameIsTheProgramTheTimeAndTheHexadecimalId) {
  std::tm local{};
  local.tm_year = 2009 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 3;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 7;
  EXPECT_EQ(dump_base_name(L"/opt/norva/bin/norvawp", local, 42, 4660), L"norvawp_20090303_09050742_1234");
  EXPECT_EQ(dump_base_name(L"/usr/bin/python3.11", local, 0, 0xABCDEF), L"python3_20090303_0905070_abcdef");
  // Process 0 is this program.
  std::wstring name;
  ASSERT_EQ(dump_base_name(0, name), platform::status::kSuccess);
  EXPECT_EQ(name.rfind(L"norva_shell_tests_", 0), 0u) << platform::text::ToUtf8(name);
  EXPECT_TRUE(name.ends_with(L"_0"));
  EXPECT_EQ(dump_base_name(0x7FFFFFF0, name), platform::status::kInvalidParameter);
}

// The snapshot of a running process, and what it refuses: the core is
// readable, private and new; a failure leaves no file.
TEST(ProcessDump, SnapshotsWriteANewPrivateCoreOrNothing) {
  if (platform::testing::CommandOutput("command -v readelf").empty()) GTEST_SKIP() << "readelf is needed";
  platform::testing::TempDir dir("snapshot");
  ::chmod(dir.str().c_str(), 0700);
  platform::process::Process sleeper;
  ASSERT_EQ(platform::process::Spawn("/bin/sleep", {"sleep", "60"}, {}, sleeper), 0);
  ShellCommandFactory factory([] { return nullptr; });
  auto snapshot = [&](const std::wstring& folder, std::int64_t pid) {
    shell_executor executor(std::make_unique<ServiceProcessors>(), std::make_unique<FakeServiceClient>());
    const auto cmd = factory.CreateCommand(L"DUMP /SNAPSHOT /F:" + folder + L" /P:" + std::to_wstring(pid));
    return executor.Execute(*cmd);
  };
  const std::wstring folder = platform::text::FromUtf8(dir.str());
  auto files = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir.path())) found.push_back(e.path());
    return found;
  };
  {
    Capture capture;
    EXPECT_EQ(snapshot(folder, sleeper.pid()), 0) << platform::text::ToUtf8(capture.err());
    EXPECT_EQ(capture.out(), L"\n" + LoadMessage(283) + L"\n" + LoadMessage(284) + L"\n");
  }
  const auto made = files();
  ASSERT_EQ(made.size(), 1u);
  const std::string file = made[0].filename().string();
  char hex[16];
  std::snprintf(hex, sizeof hex, "_%x.dmp", static_cast<unsigned>(sleeper.pid()));
  EXPECT_EQ(file.rfind("sleep_", 0), 0u) << file;
  EXPECT_TRUE(file.ends_with(hex)) << file;
  struct stat st {};
  ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(platform::testing::CommandOutput("readelf -n " + made[0].string()).find("NT_PRSTATUS"), std::string::npos);
  if (!platform::testing::CommandOutput("command -v gdb").empty()) {
    const std::string bt = platform::testing::CommandOutput("gdb --batch -nx -ex bt /bin/sleep " + made[0].string() + " 2>&1");
    EXPECT_NE(bt.find("#0 "), std::string::npos) << bt;
    EXPECT_EQ(bt.find("not a core dump"), std::string::npos) << bt;
  }

  const std::wstring denied = LoadMessage(124), missing = LoadMessage(257);
  const struct {
    const char* what;
    std::wstring folder;
    std::int64_t pid;
    std::int16_t result;
    std::wstring reason;
  } cases[] = {
      {"no such process", folder, 0x7FFFFFF0, -4, missing},
      {"process 0: this program, which cannot dump itself", folder, 0, -4, missing},
      {"no such folder", folder + L"/missing", sleeper.pid(), -4, LoadMessage(247)},
      {"a file, not a folder", platform::text::FromUtf8(made[0].string()), sleeper.pid(), -4, LoadMessage(247)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture capture;
    EXPECT_EQ(snapshot(c.folder, c.pid), c.result);
    EXPECT_EQ(capture.err(), LoadMessage(282) + L"\n" + c.reason + L"\n");
  }
  EXPECT_EQ(files().size(), 1u) << "a failed dump left a file";

  // Another user may not trace the process: access denied, no file.
  if (::geteuid() == 0) {
    platform::testing::TempDir theirs("snapshot-nobody");
    ASSERT_EQ(::chown(theirs.str().c_str(), 65534, 65534), 0);
    ::chmod(theirs.str().c_str(), 0700);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
      Capture capture;
      const std::int16_t result = snapshot(platform::text::FromUtf8(theirs.str()), sleeper.pid());
      ::_exit(result == -3 && capture.err() == LoadMessage(282) + L"\n" + denied + L"\n" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::is_empty(theirs.path()));
  }
  sleeper.Signal(SIGKILL);
  sleeper.Wait(10000);
}

}  // namespace
