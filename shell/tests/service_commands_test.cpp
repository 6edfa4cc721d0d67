// SCAN and SCANCRITICAL against a stand-in main service (fake_service_client.h):
// the registration and its failures, the followed task's events, progress,
// result lines and codes, finish block, the output file byte for byte,
// Ctrl+C, and the lookup of tasks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "captured_console.h"
#include "fake_service_client.h"
#include "platform/testing/temp_dir.h"
#include "platform/crypto.h"
#include "platform/registry.h"
#include "platform/resources/format.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "shell/application.h"
#include "shell/executor.h"
#include "shell/factory.h"
#include "shell/messages.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"
#include "tarsk/settings/task_settings_ser.h"

namespace {

using namespace shell;
using shelltest::FakeServiceClient;
using shelltest::ScanStatisticsBytes;
using Tarsk::Events::TaskStateEvent;
using EventList = FakeServiceClient::EventList;
using platform::Uuid;

// Fixed times make the start and finish lines of the reports predictable. They differ, so a test
// notices if one is printed in place of the other.
constexpr std::int64_t kStartTime = 1'700'000'000;
constexpr std::int64_t kFinishTime = 1'700'000'042;

using Capture = shelltest::CapturedConsole;

// Returns the same event it was given, so an event can be built and stamped inside an initializer
// list.
std::shared_ptr<Tarsk::Events::Event> Stamped(std::shared_ptr<Tarsk::Events::Event> e, std::int64_t time) {
  e->SetTime(time);
  return e;
}

// Takes plain numbers so that the case tables can list states as integers. The time defaults to
// the start time; events that end a run need their own.
std::shared_ptr<Tarsk::Events::Event> State(const Uuid& rtid, std::int32_t state, std::int32_t previous,
                                            std::int64_t time = kStartTime) {
  return Stamped(std::make_shared<TaskStateEvent>(rtid, static_cast<Tarsk::TaskState>(state),
                                                 static_cast<Tarsk::TaskState>(previous), 0),
                 time);
}

std::shared_ptr<Tarsk::Events::Event> Running(const Uuid& rtid) {
  return State(rtid, Tarsk::kTaskStateRunning, Tarsk::kTaskStateStarting);
}

// Stamped with the finish time, which the finish block prints in its second line.
std::shared_ptr<Tarsk::Events::Event> Ended(const Uuid& rtid, std::int32_t state) {
  return State(rtid, state, Tarsk::kTaskStateRunning, kFinishTime);
}

// Stamped one second after the start, so that the detection line in a report can be told from the
// start time. The last argument, 1, yields the sentence "Detected: trojan program"; tests that
// want an event without a sentence pass 0 there.
std::shared_ptr<Tarsk::Events::Event> Threat(const Uuid& rtid, const std::wstring& object) {
  return Stamped(std::make_shared<Tarsk::Events::ThreatDetectedEvent>(rtid, 1, object, L"EICAR-Test-File", 2, 1, 1),
                 kStartTime + 1);
}

// Expected texts come from the same message table that the utility prints from, so these tests
// check which message appears and with what arguments, not its wording.
std::wstring Text(std::uint32_t id) { return LoadMessage(id); }
std::wstring Format(std::uint32_t id, std::initializer_list<platform::resources::FormatArg> args) {
  return platform::resources::FormatText(LoadMessage(id), args);
}

// Formats in the local time zone and the user's locale, as the expected output needs, so the tests
// don't depend on the machine's zone.
std::wstring TimeText(std::int64_t time) {
  const auto t = static_cast<std::time_t>(time);
  std::tm local{};
  ::localtime_r(&t, &local);
  return FormatLocalTime(GetUserLocale(), local);
}

// A file that can't be opened reads as an empty string, so a report that was never created shows
// up as a failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of a report: UTF-16 LE after its byte order mark, CR LF ends.
std::string Utf16Report(const std::wstring& text) {
  std::string bytes = "\xFF\xFE";
  // Writes one 16-bit unit per character, low byte first, which is right for characters up to
  // U+FFFF; expected texts must stay within that range. The CR is appended with an explicit length
  // because its second byte is zero and would otherwise end the literal.
  for (wchar_t c : text) {
    if (c == L'\n') bytes.append("\r\0", 2);
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  return bytes;
}

class ServiceCommandTest : public ::testing::Test {
 protected:
  // The executor takes ownership of the client, and `fake_` keeps a plain pointer to it for
  // scripting and inspection. A test that replaces `executor_` destroys that client and must set
  // `fake_` again before using it.
  ServiceCommandTest() {
    auto fake = std::make_unique<FakeServiceClient>();
    fake_ = fake.get();
    fake_->task.PersistentInfo.Type = 8193;
    fake_->task.PersistentInfo.Name = L"my scan";
    fake_->percent = 42;
    executor_ = std::make_unique<shell_executor>(std::make_unique<ServiceProcessors>(), std::move(fake));
  }

  // Goes the full way from command line to exit code: the factory parses the text and the executor
  // runs the command against the fake service. Errors of parsing aren't caught here.
  std::int16_t Run(const std::wstring& command_line) {
    ShellCommandFactory factory([] { return nullptr; });
    const std::unique_ptr<command> cmd = factory.CreateCommand(command_line);
    return executor_->Execute(*cmd);
  }

  // The prepared task's events: started, `middle`, then `end`.
  void Script(std::function<EventList(const Uuid&)> middle, std::int32_t end) {
    // Both arguments are captured by copy, because the fake calls this when the task is started,
    // long after Script has returned. The order of the list is the order in which the events are
    // meant to arrive.
    fake_->on_start = [middle, end](const Uuid& rtid) {
      EventList events = {Running(rtid)};
      for (auto& e : middle(rtid)) events.push_back(e);
      events.push_back(Ended(rtid, end));
      return events;
    };
  }

  platform::testing::TempDir dir_;
  // Borrowed from the client inside `executor_`; valid for as long as that executor lives.
  FakeServiceClient* fake_ = nullptr;
  std::unique_ptr<shell_executor> executor_;
};

TEST_F(ServiceCommandTest, ScanRunsATemporaryTaskAndReportsThreatsWithTheirCode) {
  // Pairs of counter number and value. Counter 1 holds 5 and comes out as the 5 of message 167 in
  // the finish block; counter 3 is what makes the code -80.
  fake_->statistics = ScanStatisticsBytes({{1, 5}, {3, 1}, {7, 1}, {17, 1}});
  Script([](const Uuid& rtid) { return EventList{Threat(rtid, L"/srv/eicar.com")}; }, Tarsk::kTaskStateCompleted);
  const std::string report = dir_.File("r.log");

  Capture capture;
  const std::int16_t result = Run(L"SCAN " + platform::text::FromUtf8(dir_.path().string()) +
                                  L" /AI:DELETE /ALIAS:nightly /W:" + platform::text::FromUtf8(report));
  // The detected object decides the code, although the task itself ended as completed.
  EXPECT_EQ(result, -80);

  // The task: an on-demand scan named by the time, under the alias, with the
  // command's settings.
  EXPECT_EQ(fake_->prepared_type, 8193);
  EXPECT_EQ(fake_->prepared_alias, L"nightly");
  // rfind with position 0 tests for a prefix. The rest of the name is the current time, which the
  // test can't know.
  EXPECT_EQ(fake_->prepared_name.rfind(Text(144) + L" ", 0), 0u) << platform::text::ToUtf8(fake_->prepared_name);
  // The settings went to the service as bytes; decoding them again proves that they can be loaded
  // and carry one scan area.
  auto settings = Quenta::Serialization::StlDTree::CreateContainer(fake_->prepared_settings);
  Tarsk::Settings::OdsSettings sent;
  Tarsk::Settings::LoadValues(sent, *settings);
  ASSERT_EQ(sent.ScanScope.value.size(), 1u);
  EXPECT_EQ(fake_->subscribed.size(), 17u);
  // Exactly one of both: the subscription and the registration are given back once when the
  // command ends, neither forgotten nor repeated.
  EXPECT_EQ(fake_->Count("UnsubscribeEvents"), 1);
  EXPECT_EQ(fake_->Count("UnregisterController"), 1);
  EXPECT_EQ(fake_->endpoint(), FakeServiceClient::kCallbackEndpoint) << "registers the endpoint it serves";

  // The console: the result line over the progress line, then the block.
  const std::wstring name = L"my scan";
  std::wostringstream padded;
  // The result line is padded to 79 columns because it overwrites the progress line, which ends in
  // a carriage return. Without the padding, the tail of a longer progress text would stay visible.
  padded << std::left << std::setw(79) << Format(147, {name});
  std::wstring block = Format(148, {name, TimeText(kStartTime)}) + L"\n" +
                       Format(149, {name, TimeText(kFinishTime)}) + L"\n\n" + Format(150, {name}) + L"\n\n";
  // Message number and expected value, in the order of printing. Message 165 is missing from the
  // list on purpose; the check after the block makes sure that its beginning doesn't appear in the
  // output.
  const std::pair<std::uint32_t, int> lines[] = {{151, 1}, {152, 1}, {153, 0}, {154, 0}, {155, 0}, {156, 0},
                                                 {157, 0}, {158, 0}, {159, 0}, {160, 0}, {161, 0}, {162, 0},
                                                 {163, 1}, {164, 0}, {166, 0}, {167, 5}};
  for (const auto& [message, value] : lines) block += Format(message, {std::int64_t{value}}) + L"\n";
  const std::wstring out = capture.out();
  EXPECT_NE(out.find(padded.str() + L"\n" + block), std::wstring::npos) << platform::text::ToUtf8(out);
  EXPECT_EQ(out.find(Text(165).substr(0, 9)), std::wstring::npos);
  EXPECT_EQ(capture.err(), L"");

  // The output file: the detection line, then the block between rules.
  const std::wstring rule = L";" + std::wstring(64, L'-') + L"\n";
  // The file has no result line and no progress, just the detection, then the same block as on the
  // console between two rule lines.
  const std::wstring expected = TimeText(kStartTime + 1) + L"\t/srv/eicar.com\tDetected: trojan program EICAR-Test-File\n" +
                                rule + block + rule;
  EXPECT_EQ(ReadFile(report), Utf16Report(expected));
}

// A scan whose worker died runs again from where it was: its start stays
// the time it first ran.
TEST_F(ServiceCommandTest, TheStartOfARunSurvivesItsRecovery) {
  fake_->statistics = ScanStatisticsBytes({{1, 5}});
  Script(
      [](const Uuid& rtid) {
        // The second Running event is stamped 20 seconds after the first. If the executor took the
        // latest Running event as the start, the block would show that later time.
        return EventList{State(rtid, Tarsk::kTaskStateRecovering, Tarsk::kTaskStateRunning, kStartTime + 10),
                         State(rtid, Tarsk::kTaskStateRunning, Tarsk::kTaskStateRecovering, kStartTime + 20)};
      },
      Tarsk::kTaskStateCompleted);
  Capture capture;
  ASSERT_EQ(Run(L"SCAN /tmp"), 0);
  const std::wstring out = capture.out();
  EXPECT_NE(out.find(Format(148, {L"my scan", TimeText(kStartTime)})), std::wstring::npos)
      << platform::text::ToUtf8(out);
}

// An event without a sentence (a threat of no known certainty) still gives
// its object's line.
TEST_F(ServiceCommandTest, AnEventWithoutASentenceStillNamesItsObjectInTheOutputFile) {
  fake_->statistics = ScanStatisticsBytes({{1, 1}});
  Script(
      [](const Uuid& rtid) {
        // Differs from Threat in its last argument, 0 instead of 1, which leaves the event without
        // a sentence. The object and the time are still there to be written.
        return EventList{Stamped(
            std::make_shared<Tarsk::Events::ThreatDetectedEvent>(rtid, 1, L"/srv/odd", L"Odd", 2, 1, 0), kStartTime + 1)};
      },
      Tarsk::kTaskStateCompleted);
  const std::string report = dir_.File("r.log");
  Capture capture;
  ASSERT_EQ(Run(L"SCAN /tmp /W:" + platform::text::FromUtf8(report)), 0);
  const std::string bytes = ReadFile(report);
  // The semicolon at the end is the first character of the rule line. Searching for it right after
  // the line break shows that no further line was written for this event. The byte order mark is
  // cut off, as it stands once at the start of the file.
  const std::string first = Utf16Report(TimeText(kStartTime + 1) + L"\t/srv/odd\t\n" + L";").substr(2);
  EXPECT_NE(bytes.find(first), std::string::npos) << "the object's line is missing, or a line follows it";
}

TEST_F(ServiceCommandTest, AnsiReportsAreWrittenInTheUsersEncoding) {
  fake_->statistics = ScanStatisticsBytes({{1, 1}});
  // The last letter of the object's name lies outside ASCII, so the result depends on the user's
  // encoding.
  Script([](const Uuid& rtid) { return EventList{Threat(rtid, L"/srv/caf\u00e9")}; }, Tarsk::kTaskStateCompleted);
  const std::string report = dir_.File("ansi.log");
  Capture capture;
  ASSERT_EQ(Run(L"SCAN /tmp /ANSI /W:" + platform::text::FromUtf8(report)), 0);
  const std::string bytes = ReadFile(report);
  const std::string first_line = bytes.substr(0, bytes.find("\r\n") + 2);
  // In the C and POSIX locales the letter has no representation and becomes a question mark; in
  // other locales the test expects its two UTF-8 bytes, C3 A9.
  const std::string object = GetUserLocale().name() == "C" || GetUserLocale().name() == "POSIX" ? "/srv/caf?" : "/srv/caf\xc3\xa9";
  EXPECT_EQ(first_line, platform::text::ToUtf8(TimeText(kStartTime + 1)) + "\t" + object +
                            "\tDetected: trojan program EICAR-Test-File\r\n");
  // UTF-16 text of plain letters would be full of zero bytes, so their absence shows that the
  // single-byte form was written.
  EXPECT_EQ(bytes.find('\0'), std::string::npos);
  EXPECT_NE(bytes.find(";" + std::string(64, '-') + "\r\n"), std::string::npos);
}

TEST_F(ServiceCommandTest, ScanWithoutAliasUsesTheProcessIdAndGoesOnWithoutAReportFile) {
  Script([](const Uuid&) { return EventList{}; }, Tarsk::kTaskStateCompleted);
  fake_->statistics = ScanStatisticsBytes({{1, 3}});
  Capture capture;
  // The folder "missing" doesn't exist, so the report can't be opened. The scan still runs and
  // keeps its code 0; the failure is told on standard error by message 297 alone.
  EXPECT_EQ(Run(L"SCAN /tmp /W:" + platform::text::FromUtf8(dir_.File("missing/r.log"))), 0);
  // Without /ALIAS the name is "scan_" and the process id, which keeps the tasks of utilities
  // running side by side apart.
  EXPECT_EQ(fake_->prepared_alias, L"scan_" + std::to_wstring(::getpid()));
  EXPECT_EQ(capture.err(), Text(297) + L"\n");
  EXPECT_NE(capture.out().find(Format(147, {L"my scan"})), std::wstring::npos);
}

TEST_F(ServiceCommandTest, NamesCannotBreakOutputLinesAndAFailedOutputFileIsSaid) {
  // A name holding a line break and bytes that are no UTF-8: one line, valid
  // UTF-16, the name escaped.
  fake_->statistics = ScanStatisticsBytes({{1, 1}});
  // Built to look like a report record of its own: a line break, a time, a tab and a path. The
  // byte FF isn't valid UTF-8, and the backslash and x after it imitate an escape.
  const std::wstring forged = L"/srv/a\n" + TimeText(kStartTime) + L"\t/srv/fake\tDetected" +
                              platform::text::FromUtf8("\xff\\x");
  Script([&](const Uuid& rtid) { return EventList{Threat(rtid, forged)}; }, Tarsk::kTaskStateCompleted);
  const std::string report = dir_.File("r.log");
  {
    // The inner scope ends this capture before the one for /dev/full begins.
    Capture capture;
    ASSERT_EQ(Run(L"SCAN /tmp /W:" + platform::text::FromUtf8(report)), 0);
    EXPECT_EQ(capture.err(), L"");
  }
  const std::string bytes = ReadFile(report);
  // Line break, tab and the stray byte become \x0a, \x09 and \xff. The backslash from the name
  // itself is doubled, so a name that contains the text "\x" can't be mistaken for an escape. The
  // real tabs around the object stay as they are.
  const std::wstring first = L"\t/srv/a\\x0a" + TimeText(kStartTime) + L"\\x09/srv/fake\\x09Detected\\xff\\\\x\t";
  const auto units = [](const std::wstring& text) { return Utf16Report(text).substr(2); };  // no byte order mark
  EXPECT_NE(bytes.find(units(first)), std::string::npos);
  // Starts at 2 to skip the byte order mark and puts each unit together from its low and high
  // byte. None of the expected text lies above U+FFFF, so a surrogate of either half would be an
  // error here.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const unsigned unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    EXPECT_FALSE(unit >= 0xD800 && unit <= 0xDFFF) << "a lone surrogate at byte " << i;
  }
  EXPECT_EQ(bytes.find(units(L"\n" + TimeText(kStartTime) + L"\t/srv/fake")), std::string::npos)
      << "the forged record stands on a line of its own";

  // An output file whose writes fail: said at the end, the code the scan's.
  if (!std::filesystem::exists("/dev/full")) return;
  // Opening /dev/full works and writing to it fails, so the error comes up during the run rather
  // than at the start. The scan's result is still 0, followed by message 390.
  Script([](const Uuid& rtid) { return EventList{Threat(rtid, L"/srv/x.com")}; }, Tarsk::kTaskStateCompleted);
  Capture capture;
  EXPECT_EQ(Run(L"SCAN /tmp /W:/dev/full"), 0);
  EXPECT_EQ(capture.err(), Text(390) + L"\n");
}

// Every result of a followed task, through execute_sync_task.
struct ResultCase {
  const char* what;
  std::int32_t type;
  // Called with the runtime id when the task is started; returns the events that the service then
  // sends.
  std::function<EventList(const Uuid&)> events;
  FakeServiceClient::Bytes statistics;
  // The exit code expected of execute_sync_task, whatever the wording of the line.
  std::int16_t code;
  std::uint32_t line;      // the result line's template (0: none)
  bool on_error;           // the line goes to standard error
  std::wstring message;    // the code's message after it ("" for none)
  bool block;              // the finish block follows
};

// A service whose prepared task "job" is of `type` and has `statistics`; no
// statistics: the service answers `refusal` when asked for them.
std::unique_ptr<FakeServiceClient> JobClient(std::int32_t type, const FakeServiceClient::Bytes& statistics,
                                             std::uint16_t refusal) {
  // The refusal is set just when no statistics are given. Callers pass 9 for a refused right,
  // 0xFFFF for statistics that aren't there, or 0 to fill the statistics in afterwards.
  auto fake = std::make_unique<FakeServiceClient>();
  fake->task.PersistentInfo.Type = type;
  fake->task.PersistentInfo.Name = L"job";
  fake->statistics = statistics;
  if (statistics.empty()) fake->statistics_status = refusal;
  return fake;
}

TEST_F(ServiceCommandTest, EveryOutcomeHasItsLineAndCode) {
  using namespace Tarsk::Events;
  // The two-event run most cases need: the task starts, then ends in the given state.
  auto end = [](std::int32_t state) {
    return [state](const Uuid& r) { return EventList{Running(r), Ended(r, state)}; };
  };
  // No end state is sent here, so the error event itself must end the wait. Rollback errors below
  // are different: a failed state follows them, and the code must still come from the error.
  auto update_error = [](std::int32_t kind) {
    return [kind](const Uuid& r) { return EventList{Running(r), Stamped(std::make_shared<UpdateErrorEvent>(r, kind), kFinishTime)}; };
  };
  auto rollback_error = [](std::int32_t kind) {
    return [kind](const Uuid& r) {
      return EventList{Running(r), Stamped(std::make_shared<AVBasesRollbackErrorEvent>(r, kind), kFinishTime),
                       Ended(r, Tarsk::kTaskStateFailed)};
    };
  };
  const std::wstring unexpected = LoadMessage(125);
  // The scan rows fix which counter decides when several are set. Counter 3 wins over 4 and 16
  // (-80), 16 over 4 and 15 (-82), 4 over 2 (-81) and 15 over 2 (-84); with counter 2 alone the
  // code is -83. A cancelled scan gives 1 even if threats were counted. When changing the
  // priority, check these rows first.
  const std::vector<ResultCase> cases = {
      {"clean scan", 8193, end(12), ScanStatisticsBytes({{1, 9}}), 0, 147, false, L"", true},
      {"infected wins", 8193, end(12), ScanStatisticsBytes({{3, 1}, {4, 1}, {16, 1}}), -80, 147, false, L"", true},
      {"errors before suspicious", 8193, end(12), ScanStatisticsBytes({{4, 1}, {15, 1}, {16, 2}}), -82, 147, false, L"", true},
      {"suspicious", 8193, end(12), ScanStatisticsBytes({{4, 1}, {2, 1}}), -81, 147, false, L"", true},
      {"corrupted", 8193, end(12), ScanStatisticsBytes({{15, 1}, {2, 1}}), -84, 147, false, L"", true},
      {"not processed", 8193, end(12), ScanStatisticsBytes({{2, 4}}), -83, 147, false, L"", true},
      {"no statistics", 8193, end(12), {}, 0, 147, false, L"", false},
      {"cancelled", 8193, end(5), ScanStatisticsBytes({}), 1, 146, false, L"", true},
      {"failed", 8193, end(11), ScanStatisticsBytes({}), -99, 143, true, unexpected, false},
      {"stopped then completed: the first end counts", 8193,
       [](const Uuid& r) { return EventList{Running(r), Ended(r, 5), Ended(r, 12)}; }, ScanStatisticsBytes({{3, 2}}),
       1, 146, false, L"", true},
      {"nothing to update", 16385,
       [](const Uuid& r) { return EventList{Running(r), Stamped(std::make_shared<NothingToUpdateEvent>(r), kFinishTime)}; },
       {}, 200, 147, false, L"", true},
      {"update refused", 16385, update_error(1), {}, -3, 143, true, L"Access denied", true},
      {"update sources unreachable", 16385, update_error(2), {}, -209, 143, true, LoadMessage(262), true},
      {"update kind 10", 16385, update_error(10), {}, -232, 143, true, LoadMessage(263), true},
      {"update kind 11", 16386, update_error(11), {}, -235, 143, true, LoadMessage(265), true},
      {"update kind 13", 16387, update_error(13), {}, -234, 143, true, LoadMessage(264), true},
      {"update kind 15", 16385, update_error(15), {}, -206, 143, true, LoadMessage(259), true},
      {"update older than the bases in use", 16385, update_error(18), {}, -238, 143, true, LoadMessage(392), true},
      {"undated update after dated bases", 16385, update_error(19), {}, -238, 143, true, LoadMessage(395), true},
      // The kinds without a code of their own say what went wrong.
      {"update file corrupted", 16385, update_error(4), {}, -99, 143, true,
       L"Update error: Reason: a downloaded file is corrupted", true},
      {"update index damaged", 16386, update_error(7), {}, -99, 143, true,
       L"Update error: Reason: the file is damaged", true},
      {"update other kind", 16385, update_error(77), {}, -99, 143, true, L"Update error: Reason: unknown reason", true},
      {"no backup copy", 16388, rollback_error(1), {}, -221, 143, true, LoadMessage(260), false},
      {"backup copy corrupted", 16388, rollback_error(2), {}, -222, 143, true, LoadMessage(261), false},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.what);
    // For tasks other than scans the refusal is 0, since the loop fills in their statistics below.
    // A scan without statistics gets 0xFFFF and is expected to end with 0 and no block.
    auto fake = JobClient(c.type, c.statistics, c.type == 8193 ? 0xFFFF : 0);
    FakeServiceClient& f = *fake;
    // Update and rollback tasks report transferred bytes instead of counters. Type 16386 wraps the
    // same transfer record in a larger one, so both layouts are written with the value 1234, which
    // is looked for in the output further down.
    if (c.type != 8193 && c.statistics.empty()) {
      auto u = Quenta::Serialization::StlDTree::CreateContainer();
      const Tarsk::Statistics::TransferStatistics transfer{1234};
      if (c.type == 16386) {
        Tarsk::Statistics::ModuleUpdateStatistics module;
        module.Transfer = transfer;
        Tarsk::Statistics::WriteStatistics(module, *u);
      } else {
        Tarsk::Statistics::WriteStatistics(transfer, *u);
      }
      f.statistics = Quenta::Serialization::StlDTree::ToBinary(*u);
    }
    f.on_start = c.events;
    shell_executor executor(std::make_unique<ServiceProcessors>(), std::move(fake));
    Capture capture;
    // These tests call the executor directly and not through a command, so they have to start the
    // server themselves before following a task, and stop it at the end of the pass.
    ASSERT_EQ(executor.start_server(), 0u);
    EXPECT_EQ(executor.execute_sync_task(f.runtime_id), c.code);
    const std::wstring line = c.line ? Format(c.line, {std::wstring(L"job")}) : L"";
    // An error line belongs on standard error and a normal result on standard output; the search
    // looks in just the stream the case names.
    EXPECT_NE((c.on_error ? capture.err() : capture.out()).find(line), std::wstring::npos);
    if (c.on_error && !c.message.empty()) {
      // The message must follow the padded result line directly. The padding is computed as 79
      // minus the length, so the line must not be longer than that or the subtraction wraps
      // around.
      EXPECT_NE(capture.err().find(line + std::wstring(79 - line.size(), L' ') + L"\n" + c.message + L"\n"),
                std::wstring::npos)
          << platform::text::ToUtf8(capture.err());
    }
    if (c.on_error && c.message.empty()) {
      EXPECT_EQ(capture.err(), line + std::wstring(79 - line.size(), L' ') + L"\n");
    }
    // Compares two truth values: the finish line is present exactly when the case expects a block,
    // so an unwanted block fails as well as a missing one.
    EXPECT_EQ(capture.out().find(Format(149, {std::wstring(L"job"), TimeText(kFinishTime)})) != std::wstring::npos,
              c.block);
    if (c.block && c.type != 8193) {
      EXPECT_NE(capture.out().find(Format(180, {std::int64_t{1234}})), std::wstring::npos);
    }
    executor.stop_server();
  }
  // Corrupted bases, when they finish a task: their own line and no message
  // after it.
  TaskFailedResultObject failed;
  // Handled without a service: the event is passed straight to the object that collects a failure,
  // and Accept returning true tells that it has a handler there. Code, text and the failed flag
  // are then read from that object.
  AVBasesCorruptedEvent corrupted(platform::Uuid::Create());
  ASSERT_TRUE(corrupted.Accept(failed));
  EXPECT_EQ(failed.code, -236);
  EXPECT_EQ(failed.text, LoadMessage(298));
  EXPECT_TRUE(failed.failed);
}

// A run whose statistics the caller may no longer read when it ends (the
// right taken away while it ran) did its work: its line, the line that its
// statistics could not be read where they would stand, and its own code, never
// "Access denied" (which says that nothing was done). A scan's code is what
// its statistics said when last read while it ran; not known without one
// (-99, never success).
TEST_F(ServiceCommandTest, ARunWhoseStatisticsAreRefusedAtItsEndKeepsItsOwnCode) {
  using namespace Tarsk::Events;
  struct Case {
    const char* what;
    std::int32_t type;
    FakeServiceClient::Bytes seen;  // read while it ran (empty: refused from the start)
    std::int16_t code;
  };
  // The last scan reading matters just when it already decides the result. Threats seen while
  // running can't disappear, so -80 stands; "nothing found so far" could have changed before the
  // end, so it gives -99. An update doesn't take its code from statistics and keeps 0.
  const std::vector<Case> cases = {
      {"scan, refused before the first reading", 8193, {}, -99},
      {"scan that had found a threat", 8193, ScanStatisticsBytes({{1, 5}, {3, 2}, {7, 2}}), -80},
      {"scan that had found nothing yet", 8193, ScanStatisticsBytes({{1, 5}}), -99},
      {"update", 16385, {}, 0},
  };
  const std::wstring refused = Format(397, {std::wstring(L"job")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Status 9 is set at once for the cases without an earlier reading. For the others the
    // statistics can be read until the thread below withdraws them.
    auto fake = JobClient(c.type, c.seen, 9);
    FakeServiceClient& f = *fake;
    // The references point to the client and to the table row, which both outlive the call that
    // follows the task.
    f.on_start = [&f, &c](const Uuid& r) {
      if (c.seen.empty()) return EventList{Running(r), Ended(r, Tarsk::kTaskStateCompleted)};
      // Ends once the running scan's statistics were read, and may not be
      // read any more.
      std::thread([&f, r] {
        const auto latest = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // Waits until the executor has really read the statistics of the running scan, since
        // ending earlier would turn this into the first case. The limit of a minute keeps the test
        // from hanging if no reading ever comes.
        while (f.statistics_reads == 0 && std::chrono::steady_clock::now() < latest)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Must come before the end event. In the reverse order the final reading could still
        // succeed, and the test would pass or fail by timing.
        f.statistics_status = 9;
        f.Send({Ended(r, Tarsk::kTaskStateCompleted)});
      }).detach();
      return EventList{Running(r)};
    };
    shell_executor executor(std::make_unique<ServiceProcessors>(), std::move(fake));
    Capture capture;
    ASSERT_EQ(executor.start_server(), 0u);
    EXPECT_EQ(executor.execute_sync_task(f.runtime_id), c.code);
    const std::wstring completed = Format(147, {std::wstring(L"job")});
    EXPECT_NE(capture.out().find(completed + std::wstring(79 - completed.size(), L' ') + L"\n"), std::wstring::npos)
        << platform::text::ToUtf8(capture.out());
    // The line about the refused statistics takes the place of the counters; the next check makes
    // sure that no block header is printed with it.
    EXPECT_NE(capture.out().find(refused + L"\n"), std::wstring::npos) << platform::text::ToUtf8(capture.out());
    EXPECT_EQ(capture.out().find(Format(150, {std::wstring(L"job")})), std::wstring::npos) << "no counters";
    // The run did its work, so nothing is written to standard error, neither a failure nor a
    // refusal.
    EXPECT_EQ(capture.err(), L"") << platform::text::ToUtf8(capture.err());
    executor.stop_server();
  }
}

// The service's word that it could not write the run's report: one line after
// the result, whatever the result; the code stays the run's, except a scan
// whose statistics went with its report (-99, not "nothing found"). An
// internal error of another kind says nothing of the report.
TEST_F(ServiceCommandTest, ARunWhoseReportWasNotWrittenSaysSo) {
  using namespace Tarsk::Events;
  const std::int32_t kReports = 9, kWorker = 6;
  struct Case {
    const char* what;
    std::int32_t type;
    std::int32_t subsystem;  // of the internal error sent before the end (0: none)
    std::int32_t end;        // 0: nothing to update
    FakeServiceClient::Bytes statistics;
    std::int16_t code;
    bool said;
  };
  // Without an internal error, or with one of another subsystem, a scan without statistics keeps
  // code 0. The same missing statistics together with the lost report give -99, because the scan's
  // findings are then unknown. Results that don't rest on statistics, such as 1 for cancelled or
  // 200 for nothing to update, stay as they are.
  const std::vector<Case> cases = {
      {"scan, statistics read", 8193, kReports, 12, ScanStatisticsBytes({{3, 1}}), -80, true},
      {"clean scan, statistics read", 8193, kReports, 12, ScanStatisticsBytes({{1, 4}}), 0, true},
      {"scan, statistics gone with the report", 8193, kReports, 12, {}, -99, true},
      {"cancelled scan", 8193, kReports, 5, ScanStatisticsBytes({}), 1, true},
      {"failed scan", 8193, kReports, 11, {}, -99, true},
      {"nothing to update", 16385, kReports, 0, {}, 200, true},
      {"rollback", 16388, kReports, 12, {}, 0, true},
      {"worker's error, no statistics", 8193, kWorker, 12, {}, 0, false},
      {"no error", 8193, 0, 12, ScanStatisticsBytes({{1, 4}}), 0, false},
  };
  const std::wstring said = Format(394, {std::wstring(L"job")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = JobClient(c.type, c.statistics, 0xFFFF);
    FakeServiceClient& f = *fake;
    // The internal error is put between the start and the end, as the line about the report can be
    // printed at the end only if the error was already seen by then.
    f.on_start = [&c](const Uuid& r) {
      EventList events{Running(r)};
      if (c.subsystem != 0) {
        events.push_back(std::make_shared<TaskInternalErrorEvent>(r, c.subsystem, 402u, "report", ""));
      }
      // An end value of 0 stands for a task that finishes through the "nothing to update" event
      // rather than through a state change.
      events.push_back(c.end != 0 ? Ended(r, c.end) : Stamped(std::make_shared<NothingToUpdateEvent>(r), kFinishTime));
      return events;
    };
    shell_executor executor(std::make_unique<ServiceProcessors>(), std::move(fake));
    Capture capture;
    ASSERT_EQ(executor.start_server(), 0u);
    EXPECT_EQ(executor.execute_sync_task(f.runtime_id), c.code);
    EXPECT_NE(std::find(f.subscribed.begin(), f.subscribed.end(), 8210), f.subscribed.end());
    // The line goes to standard error and, as the next check shows, not to standard output, even
    // when the run itself succeeded.
    EXPECT_EQ(capture.err().find(said + L"\n") != std::wstring::npos, c.said) << platform::text::ToUtf8(capture.err());
    EXPECT_EQ(capture.out().find(said), std::wstring::npos);
    executor.stop_server();
  }
}

TEST_F(ServiceCommandTest, ProgressIsShownEverySecondAndAnUnreadableRuntimeShowsZero) {
  // With no percentage set, the fake can't tell the progress of the running task; the display must
  // then show 0 and not stop.
  fake_->percent.reset();
  fake_->on_start = [this](const Uuid& rtid) {
    // The task ends once the progress was asked for (it is shown then), and
    // a minute later at the latest.
    std::thread([this, rtid] {
      const auto latest = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      // Holds the end back until the executor has asked for the progress at least once. A task
      // that ended at once could finish before any progress line was printed.
      while (fake_->runtime_queries == 0 && std::chrono::steady_clock::now() < latest)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fake_->Send({Ended(rtid, Tarsk::kTaskStateCompleted)});
    }).detach();
    return EventList{Running(rtid)};
  };
  // Statistics that aren't there don't count as a failure, so the run ends with 0, as in the "no
  // statistics" case above.
  fake_->statistics_status = 0xFFFF;
  Capture capture;
  EXPECT_EQ(Run(L"SCAN /tmp"), 0);
  std::wostringstream progress;
  // Padded to 79 columns like the result line, but ended with a carriage return so that the next
  // output overwrites it.
  progress << std::left << std::setw(79) << Format(145, {std::wstring(L"my scan"), std::int64_t{0}}) << L"\r";
  EXPECT_NE(capture.out().find(progress.str()), std::wstring::npos) << platform::text::ToUtf8(capture.out());
}

TEST_F(ServiceCommandTest, InterruptStopsTheTaskWhichEndsCancelled) {
  fake_->statistics = ScanStatisticsBytes({{1, 2}});
  // The signal is sent from another thread after 200 ms, when the command is already waiting for
  // the task. The Running event is returned at once and no end follows by itself, so the run can
  // finish only through the stop requests.
  fake_->on_start = [](const Uuid& rtid) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), SIGINT);
    }).detach();
    return EventList{Running(rtid)};
  };
  int stops = 0;
  fake_->on_stop = [&stops](const Uuid& rtid) {
    // The first request is still under way when the second one comes.
    if (++stops == 1) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(::getpid(), SIGINT);
      }).detach();
      return EventList{State(rtid, Tarsk::kTaskStateStopping, Tarsk::kTaskStateRunning)};
    }
    return EventList{Ended(rtid, Tarsk::kTaskStateStopped)};
  };
  Capture capture;
  EXPECT_EQ(Run(L"SCAN /tmp"), 1);
  EXPECT_EQ(fake_->stop_requests, 2);
  EXPECT_NE(capture.out().find(Format(146, {std::wstring(L"my scan")})), std::wstring::npos);
  EXPECT_NE(capture.out().find(Format(167, {std::int64_t{2}})), std::wstring::npos);
  // The interrupt is the system's again once the task is no longer followed.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  // The handler is installed for the time of following a task. If it stayed, a later Ctrl+C would
  // no longer end the utility in the usual way.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(ServiceCommandTest, RegistrationFailuresEndTheCommandBeforeAnyTask) {
  struct Case {
    const char* what;
    std::function<void(FakeServiceClient&)> set;
    std::int16_t code;
    std::wstring message;
  };
  // Covers the ways registration can fail: the call throws, the service answers with a status, or
  // the utility's own callback endpoint can't be opened. Refusals map to -3, an absent or stopping
  // service to -2, and the rest to -99.
  const std::vector<Case> cases = {
      {"service down", [](auto& f) { f.connect_throws = 1722; }, -2, L"Service unavailable"},
      {"connection refused outright", [](auto& f) { f.connect_throws = 5; }, -3, L"Access denied"},
      {"registration refused", [](auto& f) { f.connect_status = 9; }, -3, L"Access denied"},
      {"service stopping", [](auto& f) { f.connect_status = 30; }, -2, L"Service unavailable"},
      {"registration error", [](auto& f) { f.connect_status = 77; }, -99, LoadMessage(125)},
      {"endpoint taken", [](auto& f) { f.callbacks_status = 1740; }, -99, LoadMessage(125)},
      {"endpoint refused", [](auto& f) { f.callbacks_status = 5; }, -3, L"Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_unique<FakeServiceClient>();
    FakeServiceClient& f = *fake;
    c.set(f);
    // Replacing the executor destroys the fixture's own client, so the loop works with `f` and
    // leaves `fake_` alone from here on.
    executor_ = std::make_unique<shell_executor>(std::make_unique<ServiceProcessors>(), std::move(fake));
    // Both commands run on the same executor, so the second also shows that a failed registration
    // leaves nothing behind that changes the next attempt.
    for (const wchar_t* line : {L"SCAN /tmp", L"SCANCRITICAL"}) {
      Capture capture;
      EXPECT_EQ(Run(line), c.code);
      EXPECT_EQ(capture.err(), c.message + L"\n");
    }
    // Counted over both commands: a failure this early must leave the service without a prepared
    // task.
    EXPECT_EQ(f.Count("PrepareTemporaryTaskStart") + f.Count("PreparePersistentTaskStart"), 0);
  }
}

// A failed preparation names the task, then the service's error; a refused
// one says only the refusal.
TEST_F(ServiceCommandTest, RefusedPreparationsPrintTheTaskAndTheServiceError) {
  // Pairs of service status and exit code. Statuses 5 and 9 are refusals and share -3, 8 and 30
  // share -2, and 4 falls to the general -99.
  const std::pair<std::uint16_t, std::int16_t> statuses[] = {{5, -3},  {9, -3},    {30, -2},   {8, -2},
                                                             {102, -4}, {31, -7},  {33, -8},   {34, -9},
                                                             {35, -6},  {20, -503}, {21, -502}, {4, -99}};
  for (const auto& [status, code] : statuses) {
    SCOPED_TRACE(status);
    fake_->prepare_status = status;
    // A refusal prepared nothing: it is said alone.
    const bool refused = status == 5 || status == 9;
    {
      Capture capture;
      EXPECT_EQ(Run(L"SCAN /tmp /ALIAS:mine"), code);
      if (refused) {
        EXPECT_EQ(capture.err(), L"Access denied\n") << platform::text::ToUtf8(capture.err());
      } else {
        // Tests for a prefix: the line that names the task comes first and the service's error
        // after it. SCAN uses the alias that was typed, SCANCRITICAL the well-known name of its
        // stored task.
        EXPECT_EQ(capture.err().rfind(Format(143, {std::wstring(L"mine")}) + L"\n", 0), 0u)
            << platform::text::ToUtf8(capture.err());
      }
    }
    {
      Capture capture;
      EXPECT_EQ(Run(L"SCANCRITICAL"), code);
      if (refused) {
        EXPECT_EQ(capture.err(), L"Access denied\n") << platform::text::ToUtf8(capture.err());
      } else {
        EXPECT_EQ(capture.err().rfind(Format(143, {std::wstring(L"scan-critical")}) + L"\n", 0), 0u);
      }
    }
  }
  EXPECT_EQ(fake_->Count("StartTask"), 0);
  // There are 12 statuses with two commands each, which makes 24 registrations given back. A
  // preparation that fails must not skip the unregistering.
  EXPECT_EQ(fake_->Count("UnregisterController"), 2 * static_cast<int>(std::size(statuses)));
}

// A failed update names the source or the file that failed, from the last
// event that named one, after the reason; a scan's failure names none.
TEST_F(ServiceCommandTest, AFailedUpdateNamesTheSourceOrFileThatFailed) {
  using namespace Tarsk::Events;
  struct Case {
    const char* what;
    std::function<EventList(const Uuid&)> events;
    std::int16_t code;
    std::wstring said;  // after the result line
  };
  const Case cases[] = {
      {"a file that does not match the index",
       [](const Uuid& r) {
         return EventList{Running(r),
                          std::make_shared<ModuleNotDownloadedEvent>(r, L"http://mirror/bases/a.ndb", 1),
                          std::make_shared<ModuleNotDownloadedEvent>(r, L"http://mirror/bases/b.ndb", 3),
                          Stamped(std::make_shared<UpdateErrorEvent>(r, 4), kFinishTime)};
       },
       -99,
       L"Update error: Reason: a downloaded file is corrupted\n"
       L"http://mirror/bases/a.ndb: Module not downloaded: Reason: access denied\n"
       L"http://mirror/bases/b.ndb: Module not downloaded: Reason: a downloaded file is corrupted\n"},
      // The same reason for an index that does not verify, naming that
      // index: the line that names the update key (of this configuration
      // folder, as the service's) comes first.
      {"an index that does not verify with the update key",
       [](const Uuid& r) {
         // The fourth argument marks an index that doesn't verify with the update key. It adds the
         // line about the key in front, although the reason number is the same 4 as in the case
         // above.
         return EventList{
             Running(r), std::make_shared<ModuleNotDownloadedEvent>(r, L"http://mirror/index/upindex.xml", 3),
             Stamped(std::make_shared<UpdateErrorEvent>(r, 4, L"http://mirror/index/upindex.xml", true),
                     kFinishTime)};
       },
       -99,
       L"the index is not signed with the update key " +
           platform::text::FromUtf8(platform::registry::UpdateKeyFile().string()) +
           L": it was signed with another key, or changed after it was signed\n"
           L"http://mirror/index/upindex.xml: Update error: Reason: a downloaded file is corrupted\n"
           L"http://mirror/index/upindex.xml: Module not downloaded: Reason: a downloaded file is corrupted\n"},
      // Its copy for an account that may not read the reports names neither
      // the index nor the key, and says the same.
      {"an index that does not verify, told without names",
       [](const Uuid& r) {
         // With an empty name there is no "name: " prefix, and the line about the key leaves out
         // the key's path, even though the flag is still set.
         return EventList{Running(r), Stamped(std::make_shared<UpdateErrorEvent>(r, 4, L"", true), kFinishTime)};
       },
       -99,
       L"the index is not signed with the update key: it was signed with another key, or changed after it was "
       L"signed\n"
       L"Update error: Reason: a downloaded file is corrupted\n"},
      {"a refused connection",
       [](const Uuid& r) {
         // The final error carries no name of its own, so the address is taken from the connection
         // event that came before it.
         return EventList{Running(r), std::make_shared<NotConnectedToSourceEvent>(r, L"http://127.0.0.1:1/", 4),
                          Stamped(std::make_shared<UpdateErrorEvent>(r, 12), kFinishTime)};
       },
       -209,
       LoadMessage(262) + L"\n" +
           L"http://127.0.0.1:1/: Cannot connect to the update source: Reason: the connection was refused or the "
           L"source cannot be reached\n"},
      {"a source refused, then default sources of which none is set",
       [](const Uuid& r) {
         // The same event is sent twice, and the expected text holds its line once. The line of
         // the first, real source must be kept beside it.
         const std::wstring unset = L"the default update sources in /etc/norva/registry.txt";
         return EventList{Running(r), std::make_shared<NotConnectedToSourceEvent>(r, L"http://127.0.0.1:1/", 4),
                          std::make_shared<NotConnectedToSourceEvent>(r, unset, 13),
                          std::make_shared<NotConnectedToSourceEvent>(r, unset, 13),
                          Stamped(std::make_shared<UpdateErrorEvent>(r, 12), kFinishTime)};
       },
       -209,
       LoadMessage(262) + L"\n" +
           L"http://127.0.0.1:1/: Cannot connect to the update source: Reason: the connection was refused or the "
           L"source cannot be reached\n"
           L"the default update sources in /etc/norva/registry.txt: Cannot connect to the update source: Reason: "
           L"none is set: add the value \"Sources\"=multi_sz:\"<address or folder>\" to its key "
           L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLab\\HALDE\\8.0\\Update], or name a source on the command line "
           L"(UPDATE <address or folder>) or in the task's SourceOptions\n"},
      {"a mirror folder that does not exist",
       [](const Uuid& r) {
         return EventList{Running(r), std::make_shared<NotConnectedToSourceEvent>(r, L"/srv/no-mirror", 12),
                          Stamped(std::make_shared<UpdateErrorEvent>(r, 12), kFinishTime)};
       },
       -209,
       LoadMessage(262) + L"\n" +
           L"/srv/no-mirror: Cannot connect to the update source: Reason: the source folder does not exist\n"},
      {"an update key that cannot be read",
       [](const Uuid& r) {
         return EventList{Running(r),
                          Stamped(std::make_shared<UpdateErrorEvent>(r, 3, L"/etc/norva/update.pub"), kFinishTime)};
       },
       -99, L"/etc/norva/update.pub: Update error: Reason: the update key or the update settings cannot be used\n"},
      {"an update key that does not exist",
       [](const Uuid& r) {
         // Unlike the unreadable key above, this kind says outright that the key doesn't exist.
         // Both events carry the key's path, which becomes the prefix of the line.
         return EventList{Running(r), Stamped(std::make_shared<UpdateErrorEvent>(
                                                  r, UpdateErrorEvent::kUpdateKeyMissing, L"/etc/norva/update.pub"),
                                              kFinishTime)};
       },
       -99, L"/etc/norva/update.pub: Update error: Reason: the update key does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_unique<FakeServiceClient>();
    FakeServiceClient& f = *fake;
    f.task.PersistentInfo.Type = 16385;
    f.task.PersistentInfo.Name = L"job";
    f.on_start = c.events;
    shell_executor executor(std::make_unique<ServiceProcessors>(), std::move(fake));
    Capture capture;
    ASSERT_EQ(executor.start_server(), 0u);
    EXPECT_EQ(executor.execute_sync_task(f.runtime_id), c.code);
    const std::wstring line = Format(143, {std::wstring(L"job")});
    // The expected text has to start right after the padded result line; what follows it isn't
    // compared.
    EXPECT_NE(capture.err().find(line + std::wstring(79 - line.size(), L' ') + L"\n" + c.said), std::wstring::npos)
        << platform::text::ToUtf8(capture.err());
    // The events that name a source or file can be reported only if the service is asked for them,
    // so both types must be in the subscription.
    for (std::int32_t type : {8225, 8229})
      EXPECT_NE(std::find(f.subscribed.begin(), f.subscribed.end(), type), f.subscribed.end()) << type;
  }
}

// Each task the product ships is found by a name of its own: "scan-critical"
// is the critical-areas scan SCANCRITICAL runs (…0D), also when the older
// critical-areas task (…03) comes first in the list.
TEST_F(ServiceCommandTest, ScanCriticalNamesTheTaskScanCriticalRuns) {
  std::vector<std::wstring> names;
  // Runs through the last id byte from 1 to 13 and collects the names. Sorting puts equal names
  // next to each other, which is what adjacent_find needs to find a duplicate.
  for (std::uint8_t last = 1; last <= 13; ++last) names.push_back(GetWellKnownTaskName(WellKnownTaskId(last)));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name shared by two tasks";
  for (const bool aliased : {false, true}) {
    SCOPED_TRACE(aliased ? "stored aliases" : "well-known names");
    fake_->tasks.clear();
    // The older task is listed first deliberately: a lookup that took the first critical-areas
    // task it met would return 03 instead of 0D.
    for (const std::uint8_t last : {0x03, 0x0D}) {
      auto t = std::make_shared<Tarsk::TaskInfo>();
      t->PersistentInfo.PersistentTaskId = WellKnownTaskId(last);
      // In the second pass the tasks carry stored aliases, so the same two lookups are answered by
      // these instead of by the names derived from the ids.
      if (aliased) t->PersistentInfo.Alias = last == 0x03 ? L"scan-of-critical-areas" : L"scan-critical";
      t->RuntimeInfo.RuntimeTaskId = Uuid::Create();
      fake_->tasks.push_back(t);
    }
    Tarsk::TaskInfo info;
    ASSERT_EQ(executor_->look_for_task(L"scan-critical", info, false), 0);
    EXPECT_EQ(info.PersistentInfo.PersistentTaskId, WellKnownTaskId(0x0D));
    ASSERT_EQ(executor_->look_for_task(L"scan-of-critical-areas", info, false), 0);
    EXPECT_EQ(info.PersistentInfo.PersistentTaskId, WellKnownTaskId(0x03));
  }
}

TEST_F(ServiceCommandTest, ScanCriticalStartsTheStoredCriticalAreasTask) {
  fake_->task.PersistentInfo.Name.clear();
  // The last byte of the id decides the well-known name. The stored name is cleared above, so the
  // output has to fall back to "scan-critical".
  fake_->task.PersistentInfo.PersistentTaskId.Data4[7] = 0x0D;
  fake_->statistics = ScanStatisticsBytes({{1, 7}});
  Script([](const Uuid&) { return EventList{}; }, Tarsk::kTaskStateCompleted);
  Capture capture;
  EXPECT_EQ(Run(L"SCANCRITICAL"), 0);
  EXPECT_EQ(platform::text::UuidToWString(fake_->prepared_persistent), L"00000000-0000-0000-0000-00000000000d");
  // The critical-areas scan is a stored task started by its id; no temporary one may be created
  // for it.
  EXPECT_EQ(fake_->Count("PrepareTemporaryTaskStart"), 0);
  // Unnamed: shown under its well-known name.
  EXPECT_NE(capture.out().find(Format(147, {std::wstring(L"scan-critical")})), std::wstring::npos);
}

TEST_F(ServiceCommandTest, StartFailuresAndBrokenConnections) {
  // A start the service refuses (no impersonation, no right, a policy) is
  // "Access denied".
  const std::pair<std::uint16_t, std::int16_t> statuses[] = {{5, -3}, {9, -3}, {112, -3}, {30, -2}, {103, -99}};
  // The same executor runs the command again and again, so a failed start also has to leave it fit
  // for the next one.
  for (const auto& [status, code] : statuses) {
    fake_->start_status = status;
    Capture capture;
    EXPECT_EQ(Run(L"SCAN /tmp"), code) << status;
  }
  fake_->start_status = 0;
  // The events are subscribed to before the task is prepared: a subscription
  // that fails leaves nothing prepared, whatever the command.
  const std::pair<std::uint16_t, std::int16_t> subscriptions[] = {{9, -3}, {5, -3}, {4, -99}};
  for (const wchar_t* command : {L"SCAN /tmp", L"SCANCRITICAL", L"UPDATE http://127.0.0.1:1/", L"ROLLBACK"}) {
    for (const auto& [status, code] : subscriptions) {
      SCOPED_TRACE(std::to_string(status));
      fake_->subscribe_status = status;
      // The count is taken before each run because the fake goes on counting over the whole test;
      // it must be the same afterwards.
      const int prepared = fake_->Count("PrepareTemporaryTaskStart") + fake_->Count("PreparePersistentTaskStart");
      Capture capture;
      EXPECT_EQ(Run(command), code);
      // Refusals print message 124 and other failures 125, with no line that names a task, since
      // none has been prepared yet.
      EXPECT_EQ(capture.err(), LoadMessage(code == -3 ? 124 : 125) + L"\n");
      EXPECT_EQ(fake_->Count("PrepareTemporaryTaskStart") + fake_->Count("PreparePersistentTaskStart"), prepared);
    }
  }
  fake_->subscribe_status = 0;
  fake_->start_throws = 1726;
  Capture capture;
  EXPECT_EQ(Run(L"SCAN /tmp"), -2);
  // The progress line doesn't end in a line break of its own. One must be written before the
  // error, or the message would be printed over the progress text.
  EXPECT_EQ(capture.out().back(), L'\n');
  EXPECT_EQ(capture.err(), L"Service unavailable\n");

  // The service killed after the registration and started again: the one
  // serving now knows nothing of the registration (a failed call), or
  // answers a subscription it never took; either is its absence.
  for (const wchar_t* command : {L"SCAN /tmp", L"SCANCRITICAL", L"UPDATE http://127.0.0.1:1/", L"ROLLBACK"}) {
    SCOPED_TRACE(platform::text::ToUtf8(command));
    const int prepared = fake_->Count("PrepareTemporaryTaskStart") + fake_->Count("PreparePersistentTaskStart");
    // These call failures all mean that no service answers, so they share -2. The subscription is
    // the first call that notices it, and nothing has been prepared by then.
    for (const std::int32_t thrown : {6, 1722, 1726, 1727}) {
      fake_->subscribe_throws = thrown;
      Capture gone;
      EXPECT_EQ(Run(command), -2) << thrown;
      EXPECT_EQ(gone.err(), L"Service unavailable\n");
    }
    fake_->subscribe_status = 4;
    // Status 4 alone gave -99 above. With the service known to have ended, the same answer is
    // expected as -2, so the executor has to tell an absent service from one that reports an
    // error.
    fake_->service_ended = true;
    Capture ended;
    EXPECT_EQ(Run(command), -2);
    EXPECT_EQ(ended.err(), L"Service unavailable\n");
    fake_->subscribe_status = 0;
    fake_->service_ended = false;
    EXPECT_EQ(fake_->Count("PrepareTemporaryTaskStart") + fake_->Count("PreparePersistentTaskStart"), prepared);
  }
}

TEST_F(ServiceCommandTest, EventsOfOtherTasksAndMalformedEventsChangeNothing) {
  const std::string report = dir_.File("quiet.log");
  fake_->statistics = ScanStatisticsBytes({});
  fake_->on_start = [this](const Uuid& rtid) {
    const Uuid other = Uuid::Create();
    // Too short to be real events, sent under two type numbers before the genuine ones. Reading
    // them must neither end the wait nor throw out of the callback.
    fake_->SendRaw(8193, {1, 2, 3});
    fake_->SendRaw(8194, {});
    // The failed state of another task comes before this task has even started. If runtime ids
    // weren't compared, the command would end with a failure code and the report would contain
    // "/elsewhere".
    return EventList{Ended(other, Tarsk::kTaskStateFailed), Threat(other, L"/elsewhere"),
                     // Neither an object nor a sentence: no line.
                     Stamped(std::make_shared<Tarsk::Events::ThreatDetectedEvent>(rtid, 1, L"", L"", 2, 1, 0), 1),
                     Running(rtid), Ended(rtid, Tarsk::kTaskStateCompleted)};
  };
  Capture capture;
  EXPECT_EQ(Run(L"SCAN /tmp /W:" + platform::text::FromUtf8(report)), 0);
  const std::string bytes = ReadFile(report);
  // No event line: only the finish block, which begins after the byte order mark.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE;\0", 4));
}

TEST_F(ServiceCommandTest, TasksAreFoundByNameOrIdInAnyCase) {
  // Sets just the last byte of the persistent id, which is enough to tell the tasks apart, and
  // gives each a new runtime id. The stored name holds that byte in decimal, so 0xAB becomes
  // "Stored task 171".
  auto task = [](std::uint8_t last, const std::wstring& name) {
    auto t = std::make_shared<Tarsk::TaskInfo>();
    t->PersistentInfo.PersistentTaskId.Data4[7] = last;
    t->PersistentInfo.Alias = name;
    t->PersistentInfo.Name = L"Stored task " + std::to_wstring(last);
    t->RuntimeInfo.RuntimeTaskId = Uuid::Create();
    return t;
  };
  // One task with a well-known id and no alias, one with an alias, and one with neither, which can
  // be found by its id alone.
  fake_->tasks = {task(1, L""), task(0xAB, L"Nightly Scan"), task(0xFE, L"")};
  const std::wstring runtime = platform::text::UuidToWString(fake_->tasks[1]->RuntimeInfo.RuntimeTaskId);
  struct Case {
    std::wstring alias;
    int found;  // index, -1 none
  };
  // Matching ignores case but needs the whole text: the beginning of an alias or an id in braces
  // finds nothing. Both the persistent and the runtime id are accepted.
  const Case cases[] = {{L"nightly scan", 1},
                        {L"ON-ACCESS", 0},
                        {L"00000000-0000-0000-0000-0000000000AB", 1},
                        {L"00000000-0000-0000-0000-0000000000fe", 2},
                        {L"{00000000-0000-0000-0000-0000000000ab}", -1},
                        {runtime, 1},
                        {L"nightly", -1},
                        // Found by the name the task list shows, not the stored sentence.
                        {L"stored task 171", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(c.alias));
    Tarsk::TaskInfo info;
    Capture capture;
    EXPECT_EQ(executor_->look_for_task(c.alias, info, true), c.found < 0 ? -4 : 0);
    if (c.found >= 0) {
      EXPECT_EQ(info.PersistentInfo.PersistentTaskId, fake_->tasks[c.found]->PersistentInfo.PersistentTaskId);
    }
    // The third argument of the lookup asks for a message when nothing is found, and that message
    // repeats the name as typed. With false, as at the end of this test, the same failure stays
    // silent.
    EXPECT_EQ(capture.err(), c.found < 0 ? Format(170, {c.alias}) + L"\n" : L"");
  }
  Tarsk::TaskInfo info;
  EXPECT_EQ(executor_->look_for_task(fake_->tasks[2]->PersistentInfo.PersistentTaskId, info), 0);
  EXPECT_EQ(executor_->look_for_task(Uuid::Create(), info), -4);
  // An id without a well-known name is shown as the id itself, in lower case and without braces.
  EXPECT_EQ(GetWellKnownTaskName(fake_->tasks[1]->PersistentInfo.PersistentTaskId),
            L"00000000-0000-0000-0000-0000000000ab");
  fake_->tasks.clear();
  Capture capture;
  EXPECT_EQ(executor_->look_for_task(L"on-access", info, false), -4);
  EXPECT_EQ(capture.err(), L"");
}

}  // namespace

namespace {

// The lighter watch of one state change (TASK start, stop, pause, resume).
TEST_F(ServiceCommandTest, WatchedStateChangesAnswerWhetherTheExpectedStateCame) {
  struct Case {
    const char* what;
    std::int32_t state, previous, expected;
    bool reached;
  };
  // Failure while awaiting the stop counts as reached, since the task no longer runs. Completion
  // while awaiting the pause doesn't: the task ended and isn't suspended.
  const Case cases[] = {
      {"started", Tarsk::kTaskStateRunning, Tarsk::kTaskStateStarting, Tarsk::kTaskStateRunning, true},
      {"resumed", Tarsk::kTaskStateRunning, Tarsk::kTaskStateResuming, Tarsk::kTaskStateRunning, true},
      {"stopped", Tarsk::kTaskStateStopped, Tarsk::kTaskStateRunning, Tarsk::kTaskStateStopped, true},
      {"suspended", Tarsk::kTaskStateSuspended, Tarsk::kTaskStateRunning, Tarsk::kTaskStateSuspended, true},
      {"failed while awaiting the stop", Tarsk::kTaskStateFailed, Tarsk::kTaskStateRunning, Tarsk::kTaskStateStopped,
       true},
      {"completed while awaiting the pause", Tarsk::kTaskStateCompleted, Tarsk::kTaskStateRunning,
       Tarsk::kTaskStateSuspended, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Uuid rtid = Uuid::Create();
    ASSERT_EQ(executor_->start_server(), 0u);
    // The watch has to be set before the change is sent, or the event would come with nobody
    // waiting for it. State changes that arrive before wait_for_state is called must be kept for
    // it.
    ASSERT_EQ(executor_->watch_task(rtid), 0);
    // Another task's change first: it must not answer the wait.
    fake_->Send({State(Uuid::Create(), c.state, c.previous), State(rtid, c.state, c.previous)});
    EXPECT_EQ(executor_->wait_for_state(c.expected), c.reached);
    executor_->stop_server();
  }
  // Ctrl+C ends the wait with no.
  ASSERT_EQ(executor_->start_server(), 0u);
  ASSERT_EQ(executor_->watch_task(Uuid::Create()), 0);
  // The signal comes while the main thread is waiting. No event is sent for this task, so the
  // interrupt is the one thing that can end the wait. The thread is joined below, before the
  // executor is used again.
  std::thread interrupt([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_FALSE(executor_->wait_for_state(Tarsk::kTaskStateRunning));
  interrupt.join();
  // Six cases and the interrupted wait make seven: a watch is given up however its wait ended. The
  // count is taken before the refused watch below, which isn't part of it.
  EXPECT_EQ(fake_->Count("UnsubscribeEvent"), static_cast<int>(std::size(cases)) + 1);
  fake_->subscribe_status = 9;
  // The service's own status comes back unchanged here and isn't translated into an exit code.
  EXPECT_EQ(executor_->watch_task(Uuid::Create()), 9);
  executor_->stop_server();
}

}  // namespace

namespace {

// Decodes the bytes that the fake received when the task was prepared, so the checks see what the
// service would read and not what the command holds. Returned by value, with no tie to the tree.
Tarsk::Settings::UpdateBasesSettings PreparedUpdate(const FakeServiceClient& fake) {
  Tarsk::Settings::UpdateBasesSettings settings;
  auto container = Quenta::Serialization::StlDTree::CreateContainer(fake.prepared_settings);
  Tarsk::Settings::LoadValues(settings, *container);
  return settings;
}

}  // namespace

TEST_F(ServiceCommandTest, UpdatePreparesATemporaryBasesUpdateWithAProtectedProxyPassword) {
  fake_->task.PersistentInfo.Type = 16385;
  // The test keeps both halves of the key. The fake hands out the public one, and the private one
  // serves below to open what the utility sent.
  const platform::crypto::RsaKeyPair keys = platform::crypto::GenerateRsaKeyPair(2048);
  fake_->public_key = keys.public_key;
  Script([](const Uuid&) { return EventList{}; }, Tarsk::kTaskStateCompleted);
  Capture capture;
  EXPECT_EQ(Run(L"UPDATE http://127.0.0.1:1/ /srv/mirror /PROXY:proxy.lan:3128 /AUTHTYPE:2 /PROXYUSER:me "
                L"/PROXYPWD:s\u00e9cret"),
            0);
  EXPECT_EQ(fake_->prepared_type, 16385);
  EXPECT_EQ(fake_->prepared_alias, L"update_" + std::to_wstring(::getpid()));
  EXPECT_EQ(fake_->prepared_name.rfind(Text(214) + L" ", 0), 0u) << platform::text::ToUtf8(fake_->prepared_name);
  // Kept as a named object because the references taken below point into it.
  const auto settings = PreparedUpdate(*fake_);
  const auto& sources = settings.CommonSettings.SourceOptions.value;
  // Sources keep the order of the command line, a web address and a folder alike. The fatal check
  // protects the two accesses by index.
  ASSERT_EQ(sources.CustomSources.size(), 2u);
  EXPECT_EQ(sources.SourceType, 3);
  EXPECT_EQ(sources.CustomSources[0]->Url, L"http://127.0.0.1:1/");
  EXPECT_EQ(sources.CustomSources[1]->Url, L"/srv/mirror");
  const auto& connection = settings.CommonSettings.ConnectionOptions.value;
  EXPECT_EQ(connection.ProxyServer, L"proxy.lan");
  // The single /PROXY value "proxy.lan:3128" is split at the colon into server and port.
  EXPECT_EQ(connection.ProxyPort, 3128u);
  EXPECT_EQ(connection.ProxyAuthType, 2);
  EXPECT_EQ(connection.ProxyAuthUser, L"me");
  // The password reaches the service only under its key.
  const std::vector<std::uint8_t> typed = {'s', 0, 0xE9, 0, 'c', 0, 'r', 0, 'e', 0, 't', 0};
  EXPECT_NE(connection.ProxyAuthPassword, typed);
  std::vector<std::uint8_t> plain;
  // Being different from the typed bytes proves little by itself. Decrypting with the private key
  // and getting exactly those bytes shows that the field holds the password under the service's
  // key.
  ASSERT_TRUE(platform::crypto::RsaPrivateKey(keys.private_key)
                  .Decrypt(connection.ProxyAuthPassword.data(), connection.ProxyAuthPassword.size(), plain));
  EXPECT_EQ(plain, typed);
  EXPECT_NE(std::find(fake_->subscribed.begin(), fake_->subscribed.end(), 8239), fake_->subscribed.end());

  // Without the service's key no settings go out.
  fake_->public_key_status = 8;
  Capture refused;
  EXPECT_EQ(Run(L"UPDATE /VR /AUTHTYPE:1 /PROXYUSER:me /PROXYPWD:x"), -2);
  // The count is still the one from the first update: when the key can't be fetched, the command
  // stops before it prepares a task, so the password isn't sent in any form.
  EXPECT_EQ(fake_->Count("PrepareTemporaryTaskStart"), 1);
}

TEST_F(ServiceCommandTest, UpdateAndRollbackOutcomesHaveTheirCodes) {
  using namespace Tarsk::Events;
  // Here whole command lines are run, unlike the table of outcomes above, and a closing state
  // always follows the error event. The code has to come from the more telling event: an update
  // error of kind 2 and then Failed gives -209, not the general -99.
  const struct {
    const wchar_t* command;
    std::int32_t type;
    std::function<EventList(const Uuid&)> middle;
    std::int32_t end;
    std::int16_t code;
  } cases[] = {
      {L"UPDATE /CV", 16385, [](const Uuid&) { return EventList{}; }, Tarsk::kTaskStateCompleted, 0},
      {L"UPDATE /CV", 16385, [](const Uuid& r) { return EventList{std::make_shared<NothingToUpdateEvent>(r)}; },
       Tarsk::kTaskStateCompleted, 200},
      {L"UPDATE src", 16385, [](const Uuid& r) { return EventList{std::make_shared<UpdateErrorEvent>(r, 2)}; },
       Tarsk::kTaskStateFailed, -209},
      {L"UPDATE src", 16385, [](const Uuid& r) { return EventList{std::make_shared<AVBasesCorruptedEvent>(r)}; },
       Tarsk::kTaskStateFailed, -236},
      {L"ROLLBACK", 16388, [](const Uuid&) { return EventList{}; }, Tarsk::kTaskStateCompleted, 0},
      {L"ROLLBACK", 16388, [](const Uuid& r) { return EventList{std::make_shared<AVBasesRollbackErrorEvent>(r, 1)}; },
       Tarsk::kTaskStateFailed, -221},
      {L"ROLLBACK", 16388, [](const Uuid& r) { return EventList{std::make_shared<AVBasesRollbackErrorEvent>(r, 2)}; },
       Tarsk::kTaskStateFailed, -222},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(c.command));
    // One command per utility run.
    auto fake = std::make_unique<FakeServiceClient>();
    // Points `fake_` at the new client before ownership moves to the executor, so that Script and
    // the checks below work on the service of this pass.
    fake_ = fake.get();
    executor_ = std::make_unique<shell_executor>(std::make_unique<ServiceProcessors>(), std::move(fake));
    fake_->task.PersistentInfo.Type = c.type;
    Script(c.middle, c.end);
    Capture capture;
    EXPECT_EQ(Run(c.command), c.code);
    // ROLLBACK takes no settings along; it starts the stored task whose id ends in 09.
    if (c.type == 16388) {
      EXPECT_EQ(platform::text::UuidToWString(fake_->prepared_persistent), L"00000000-0000-0000-0000-000000000009");
    }
  }
}

TEST_F(ServiceCommandTest, AFailedRollbackNamesTheStoredTaskARefusedOneSaysOnlyTheRefusal) {
  // Status 4 is an ordinary failure, so the stored task's name comes first. Status 5, set below,
  // is a refusal and is told alone.
  fake_->prepare_status = 4;
  {
    Capture capture;
    EXPECT_EQ(Run(L"ROLLBACK"), -99);
    EXPECT_EQ(capture.err().rfind(Format(143, {std::wstring(L"updates-rollback")}) + L"\n", 0), 0u)
        << platform::text::ToUtf8(capture.err());
  }
  fake_->prepare_status = 5;
  {
    Capture capture;
    EXPECT_EQ(Run(L"ROLLBACK"), -3);
    EXPECT_EQ(capture.err(), L"Access denied\n") << platform::text::ToUtf8(capture.err());
  }
  // Holds for both runs: a task whose preparation failed is never started.
  EXPECT_EQ(fake_->Count("StartTask"), 0);
}
