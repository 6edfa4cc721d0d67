/*
 * Feeds numeric message codes to a DownloadJournal and checks where each one ends up: as an event,
 * as a file call on the update observer, as a kept failure or as a log line. The same code means
 * different things in different phases, so the order of messages matters: 110 opens a run in its
 * download phase, and 112 or 113 moves it on to installing. One Task object plays both observers,
 * which lets a test also check that nothing arrived on the other side.
 */
#include <gtest/gtest.h>

#include "platform/testing/log_capture.h"
#include "tarsk/events/update_events.h"
#include "wp/downloadjournal.h"

namespace Tarsk::WP::downloadjournal_test {
namespace {

// Each field has its own value, so an id that is cut short or has its parts swapped on the way to
// an event fails the comparison in OnEvent.
const platform::Uuid kRuntimeId{0x01020304, 5, 6, {7, 8, 9, 10, 11, 12, 13, 14}};

// The events a DownloadProgress raises, as (type, source, reason, has-source).
struct Seen {
  // The defaults take part in the comparison: -1 means the event carried no such value. An
  // expected {kDl, L"f"} therefore also demands that no reason and no source flag were recorded.
  std::int32_t type = 0;
  std::wstring text;
  std::int32_t reason = -1;
  std::int32_t hasSource = -1;
  bool operator==(const Seen&) const = default;
};

// Receives both outputs of the code under test: the events DownloadProgress raises and the file
// calls the journal makes. They go into separate lists, so a message sent the wrong way shows up.
class Task : public DownloadProgress::Observer, public UpdateObserver {
 public:
  void OnEvent(Events::EventPtr event) override {
    Seen s;
    s.type = event->GetType();
    // The cast is to a reference, so an event that is not a TaskEvent throws std::bad_cast and
    // fails the test.
    EXPECT_EQ(dynamic_cast<Events::TaskEvent&>(*event).runtimeTaskId, kRuntimeId);
    // An event of none of these four classes is still stored with its bare type, so an unforeseen
    // event breaks the comparison instead of going unnoticed.
    if (auto* e = dynamic_cast<Events::SourceSelectedEvent*>(event.get())) {
      s.text = e->source;
      s.hasSource = e->hasSourceName;
    } else if (auto* e = dynamic_cast<Events::NotConnectedToSourceEvent*>(event.get())) {
      s.text = e->source;
      s.reason = e->reason;
      s.hasSource = e->hasSourceName;
    } else if (auto* e = dynamic_cast<Events::ModuleNotDownloadedEvent*>(event.get())) {
      s.text = e->moduleName;
      s.reason = e->reason;
    } else if (auto* e = dynamic_cast<Events::ModuleDownloadedEvent*>(event.get())) {
      s.text = e->moduleName;
    }
    seen.push_back(s);
  }
  void OnProgress(std::uint32_t bytes, std::uint32_t percent) override { progress = {bytes, percent}; }
  void OnCompleted(std::int32_t code) override { completed = code; }
  void OnFileInstalled(const std::wstring& f) override { installs.push_back(L"installed " + f); }
  void OnFileUpdated(const std::wstring& f) override { installs.push_back(L"updated " + f); }
  void OnFileNotInstalled(const std::wstring& f, std::int32_t r) override {
    // File and reason are joined into one string, so a single list comparison checks the calls,
    // their order and their reasons.
    installs.push_back(L"not installed " + f + L" " + std::to_wstring(r));
  }

  std::vector<Seen> seen;
  std::vector<std::wstring> installs;
  std::pair<std::uint32_t, std::uint32_t> progress;
  std::int32_t completed = -1;
};

// The reasons follow the handler table and reason table A: 38 (source
// unreachable) gives 4, 41 (proxy unreachable) gives 5.
TEST(DownloadJournal, DownloadMessagesBecomeTheirEventsWithTheirReasons) {
  const std::int32_t kNot = 8229, kSel = 8224, kNc = 8225, kDl = 8228;
  struct Case {
    int code;
    std::vector<Seen> expected;
  };
  // Each row gives a code and the events it must raise once a run is open. Code 33 becomes one
  // event of type 8225 with text "f", reason 1 and the source flag set; code 43 carries the same
  // "f" but must yield an empty text and flag 0. An empty list means that the code raises no
  // event.
  const std::vector<Case> cases = {
      {1, {{kNot, L"f", 4}}},   {2, {{kNot, L"f", 1}}},   {3, {{kNot, L"f", 2}}},   {6, {{kNot, L"f", 2}}},
      {17, {{kNot, L"f", 3}}},  {18, {{kNot, L"f", 5}}},  {22, {{kNot, L"f", 6}}},  {27, {{kNot, L"f", 0}}},
      {28, {{kNot, L"f", 0}}},  {29, {{kNot, L"f", 7}}},  {30, {{kNot, L"f", 8}}},  {53, {{kNot, L"f", 3}}},
      {33, {{kNc, L"f", 1, 1}}}, {32, {{kNc, L"f", 2, 1}}}, {31, {{kNc, L"f", 3, 1}}}, {40, {{kNc, L"f", 3, 1}}},
      {41, {{kNc, L"f", 5, 1}}}, {38, {{kNc, L"f", 4, 1}}}, {42, {{kNc, L"f", 11, 1}}},
      {39, {{kNc, L"f", 12, 1}}},  // a source folder that does not exist
      {9, {{kNc, L"f", 13, 1}}},   // sources that stand for none, named by their setting
      {43, {{kNc, L"", 6, 0}}},  {44, {{kNc, L"", 7, 0}}},  {34, {{kNc, L"", 8, 0}}},  {45, {{kNc, L"", 8, 0}}},
      {47, {{kNc, L"", 8, 0}}},  {48, {{kNc, L"", 8, 0}}},  {46, {{kNc, L"", 9, 0}}},  {49, {{kNc, L"", 10, 0}}},
      {50, {{kNc, L"", 10, 0}}}, {51, {{kNc, L"", 10, 0}}},
      {100, {{kSel, L"f", -1, 1}}}, {101, {{kSel, L"", -1, 0}}}, {104, {{kDl, L"f"}}},
      {15, {}}, {52, {}}, {10, {}}, {19, {}}, {35, {}}, {36, {}}, {102, {}}, {103, {}}, {116, {}}, {118, {}}, {105, {}}, {999, {}},
  };
  // A fresh task, progress and journal for each code keep the phase and any kept failure of one
  // row out of the next.
  for (const Case& c : cases) {
    Task task;
    DownloadProgress progress(kRuntimeId, task);
    DownloadJournal journal(progress, task);
    journal.publishMessage(c.code, L"f", L"second");  // before the run started: dropped
    EXPECT_TRUE(task.seen.empty()) << c.code;
    journal.publishMessage(110, L"", L"");
    // The second name differs from the first, and no expected text contains it, so a handler that
    // picks the wrong argument is caught.
    journal.publishMessage(c.code, L"f", L"second");
    EXPECT_EQ(task.seen, c.expected) << c.code;
    EXPECT_TRUE(task.installs.empty()) << c.code;
    // Only a configuration failure (15, or 52 for an update key that does
    // not exist) is kept, with what it names.
    EXPECT_EQ(progress.ConfigurationFailure(), c.code == 15 || c.code == 52 ? L"f" : L"") << c.code;
    // Code 52 sets both the failure text and this flag; code 15 sets the text alone.
    EXPECT_EQ(progress.UpdateKeyMissing(), c.code == 52) << c.code;
    // An index that does not verify (53) keeps the index it names first,
    // never the key it names second.
    EXPECT_EQ(progress.UnverifiedIndex(), c.code == 53 ? L"f" : L"") << c.code;
  }
  // No valid source, naming nothing: the update error alone tells it.
  Task task;
  DownloadProgress progress(kRuntimeId, task);
  DownloadJournal journal(progress, task);
  journal.publishMessage(110, L"", L"");
  // The table above publishes the same code with "f" and expects reason 13; without a name there
  // must be no event.
  journal.publishMessage(9, L"", L"");
  EXPECT_TRUE(task.seen.empty());
}

TEST(DownloadJournal, InstallMessagesGoToTheUpdateObserverUntilTheNextRun) {
  for (const int phase : {112, 113}) {
    Task task;
    DownloadProgress progress(kRuntimeId, task);
    DownloadJournal journal(progress, task);
    journal.publishMessage(110, L"", L"");
    journal.publishMessage(phase, L"", L"");
    // The first seven codes give the seven entries expected, in this order; 19, 35, 104, 100 and 6
    // add none. The reasons differ from those of the download phase: code 1 gives 3 here but 4
    // there, and 18 gives 4 instead of 5.
    for (int code : {105, 107, 1, 2, 3, 18, 27, 19, 35, 104, 100, 6}) journal.publishMessage(code, L"f", L"");
    EXPECT_EQ(task.installs, (std::vector<std::wstring>{L"installed f", L"updated f", L"not installed f 3",
                                                         L"not installed f 1", L"not installed f 2",
                                                         L"not installed f 4", L"not installed f 0"}));
    EXPECT_TRUE(task.seen.empty());  // 104 and 100 are unexpected here
    // A second 110 puts the same journal back into its download phase, so 104 raises an event
    // again.
    journal.publishMessage(110, L"", L"");
    journal.publishMessage(104, L"g", L"");
    ASSERT_EQ(task.seen.size(), 1u);
    EXPECT_EQ(task.seen[0].text, L"g");
  }
}

// Log::trace takes a va_list, which a test cannot write inline, so this wraps the arguments into
// one. The arguments must match the printf-style format.
void Trace(VRUPD::Log& log, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  log.trace(format, args);
  va_end(args);
}

TEST(DownloadJournal, UnexpectedCodesAndTheUpdatersTraceGoToTheLog) {
  platform::testing::LogCapture capture;
  Task task;
  DownloadProgress progress(kRuntimeId, task);
  DownloadJournal journal(progress, task);
  journal.publishMessage(110, L"", L"");
  // 999 arrives while downloading and 104 while installing, which is why the two expected lines
  // word the phase differently.
  journal.publishMessage(999, L"f", L"");
  journal.publishMessage(112, L"", L"");
  journal.publishMessage(104, L"f", L"");
  // In the line expected below, the first "updater" is the log's own prefix and the second comes
  // from this format string.
  Trace(DownloadLog::Instance(), "updater: source %s, %d files", "http://127.0.0.1/", 3);
  const std::string log = capture.Text();
  EXPECT_NE(log.find("wp Unexpected download message code received: 999"), std::string::npos) << log;
  EXPECT_NE(log.find("wp Unexpected update message code received: 104"), std::string::npos) << log;
  EXPECT_NE(log.find("updater updater: source http://127.0.0.1/, 3 files"), std::string::npos) << log;
}

TEST(DownloadJournal, ProgressAndCompletionReachTheTask) {
  Task task;
  DownloadProgress progress(kRuntimeId, task);
  // These calls skip the journal: the progress object must hand both numbers on unchanged and in
  // the same order.
  progress.OnProgress(1234, 56);
  progress.OnCompleted(11);
  EXPECT_EQ(task.progress, (std::pair<std::uint32_t, std::uint32_t>{1234, 56}));
  EXPECT_EQ(task.completed, 11);
}

}  // namespace
}  // namespace Tarsk::WP::downloadjournal_test
