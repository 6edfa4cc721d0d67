// The event-log writers: per event class the source, category, event id,
// entry type, insertion strings and data, read back from the product's log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/eventlog.h"
#include "platform/text.h"
#include "tarsk/events/events.h"
#include "tarsk/reporting/event_log.h"
#include "test_support.h"

namespace event_log_test {
namespace {

namespace ev = Tarsk::Events;
namespace el = platform::eventlog;
using namespace Tarsk::Rpt;
using el::Type;

// The source name handed to the controller. Some classes are written under a source of their own
// instead, such as Backup, Quarantine or Updates.
const std::wstring kOwn = L"OnDemandScan";
// Stands in an insertion string where the event has no value. The position must still be filled,
// because the strings are told apart by their order alone.
const std::wstring kNA = L"N/A";

// One log entry in comparable form. The table fills it by position, so reordering the members
// would change the meaning of every row.
struct Expected {
  std::wstring source;
  Type type;
  std::uint16_t category;
  std::uint32_t id;
  std::vector<std::wstring> strings;
  std::string data;
};

// Prints one line per entry, in order, so both the number and the sequence of entries are
// compared. An empty list gives an empty text, which is how "no entry" is checked.
std::string Describe(const std::vector<Expected>& entries) {
  std::string s;
  for (const auto& e : entries) {
    s += platform::text::ToUtf8(e.source) + " type " + std::to_string(static_cast<int>(e.type)) + " category " +
         std::to_string(e.category) + " id " + std::to_string(e.id) + " [";
    // The bar after each string keeps an empty string visible: no strings print as [], one empty
    // string as [|].
    for (const auto& t : e.strings) s += platform::text::ToUtf8(t) + "|";
    s += "] data '" + e.data + "'\n";
  }
  return s;
}

// Returns the base pointer, which is all Write() needs here. Fields of the concrete class can
// therefore be set only inside fill, which runs last and may override the defaults, as the empty
// user case does.
template <class E>
std::shared_ptr<ev::Event> Make(std::function<void(E&)> fill = {}) {
  auto e = std::make_shared<E>();
  e->SetUserName(L"alice");
  e->SetHostName(L"host1");
  if constexpr (std::is_base_of_v<ev::TaskEvent, E>) e->taskName = L"Nightly scan";
  // Object events get their name and process here, so ObjectStrings() can repeat the same values
  // as expected strings. Changing one side requires changing the other.
  if constexpr (std::is_base_of_v<ev::ObjectProcessingEvent, E>) {
    e->objectType = 7;
    e->objectName = L"/srv/a.doc";
    e->processName = L"smbd";
    e->processId = 4321;
  }
  if (fill) fill(*e);
  return e;
}

// Keeps a read position in the product's log, so that a test can write an event and look at just
// the entries it caused.
class EventLogTest : public rpt_test::DataFolderTest {
 protected:
  EventLogTest() : DataFolderTest("evlog") {}

  // The entries written since the last call.
  std::vector<Expected> NewEntries() {
    std::vector<Expected> out;
    // The range is obtained once, before the loop, so moving last_ forward inside it does not
    // affect the records being walked. With no new records last_ stays as it is and the result is
    // empty.
    for (const auto& r : LogRecords(last_)) {
      EXPECT_EQ(r.log, el::kProductLog);
      // The data bytes are copied by range into a string, so a zero byte among them would not cut
      // it short.
      out.push_back({r.source, r.type, r.category, r.event_id, r.strings, std::string(r.data.begin(), r.data.end())});
      last_ = r.number;
    }
    return out;
  }

  std::int64_t last_ = 0;
};

// The insertion strings shared by the object entries, in their fixed order. Object type 7 appears
// as the word file and the process id as decimal text. The user is a parameter for the case where
// an empty name becomes N/A.
std::vector<std::wstring> ObjectStrings(std::wstring user = L"alice") {
  return {L"/srv/a.doc", L"Nightly scan", std::move(user), L"host1", L"file", L"smbd", L"4321"};
}

// One controller serves the whole table, and NewEntries() after each write separates the cases. An
// entry too many is therefore reported under the event that caused it.
TEST_F(EventLogTest, EntriesPerEventClass) {
  EventLogController log(kOwn);
  // The code chain is appended to this text. KB42 gives an address ending in key=KB42, and with no
  // chain it ends at key= rather than being left out.
  const std::wstring url = std::wstring(kSupportAddress) + L"/error_prod?key=";
  struct Case {
    const char* what;
    std::shared_ptr<ev::Event> event;
    std::vector<Expected> entries;
  };
  // An event may give no entry, one or two. For several classes the reason selects the event id or
  // suppresses the entry: update error 15 gives 6716 and 18 gives 6718, while 16 and 21 give
  // nothing.
  const Case cases[] = {
      // Service events.
      {"internal error", Make<ev::InternalErrorEvent>([](auto& e) {
         // The subsystem is written in hexadecimal without a prefix, 0x1a as 1a, and the code in
         // decimal. 3000000000 is above the signed 32-bit maximum of 2147483647, so signed
         // formatting would show a negative number.
         e.subsystem = 0x1a, e.code = 3000000000u, e.description = "at f()", e.codeChain = "KB42";
       }),
       {{kOwn, Type::kError, 5, 6070, {L"1a", L"3000000000", url + L"KB42"}, "at f()"}}},
      {"internal error without a knowledge-base id", Make<ev::InternalErrorEvent>(),
       {{kOwn, Type::kError, 5, 6070, {L"0", L"0", url}, ""}}},
      {"backup over its limit", Make<ev::QbackupEventImpl<4143, 1>>(), {{L"Backup", Type::kError, 2, 6720, {}, ""}}},
      {"quarantine over its limit", Make<ev::QbackupEventImpl<4135, 1>>(),
       {{L"Quarantine", Type::kError, 1, 6730, {}, ""}}},
      {"quarantine space low", Make<ev::QbackupEventImpl<4136, 2>>(),
       {{L"Quarantine", Type::kWarning, 1, 6790, {}, ""}}},
      {"backup space low", Make<ev::QbackupEventImpl<4144, 2>>(), {{L"Backup", Type::kWarning, 2, 6795, {}, ""}}},
      {"quarantine cleared: no entry", Make<ev::QbackupEventImpl<4137, 3>>(), {}},
      {"no full scan", Make<ev::FullScanWasntPerformedForALongTimeEvent>([](auto& e) { e.days = 12; }),
       {{kOwn, Type::kWarning, 5, 6750, {L"12"}, ""}}},
      {"no critical areas scan", Make<ev::ScanCriticalAreasWasntPerformedForALongTimeEvent>([](auto& e) { e.days = 3; }),
       {{kOwn, Type::kWarning, 5, 6755, {L"3"}, ""}}},
      {"bases old", Make<ev::BasesAreOutOfDateEvent<4111, 2>>([](auto& e) { e.days = 8; }),
       {{kOwn, Type::kWarning, 9, 6760, {L"8"}, ""}}},
      {"bases very old", Make<ev::BasesAreOutOfDateEvent<4110, 1>>([](auto& e) { e.days = 20; }),
       {{kOwn, Type::kError, 9, 6770, {L"20"}, ""}}},
      {"started", Make<ev::ApplicationStartedEvent>(), {{kOwn, Type::kInformation, 5, 6741, {}, ""}}},
      {"shut down", Make<ev::ApplicationShutDownEvent>(), {{kOwn, Type::kInformation, 5, 6742, {}, ""}}},
      {"journals folder refused", Make<ev::JournalsFolderChangeFailedEvent>([](auto& e) {
         e.reason = 2, e.folder = L"/mnt/gone/";
       }),
       {{kOwn, Type::kError, 5, 7303, {L"/mnt/gone/"}, ""}}},
      {"journals folder reason without an entry", Make<ev::JournalsFolderChangeFailedEvent>([](auto& e) {
         e.reason = 4;
       }),
       {}},
      {"product state: no entry", Make<ev::ProductStateEvent>(), {}},
      {"rollback error 0: under Updates and, as a task event, under the own source",
       Make<ev::AVBasesRollbackErrorEvent>(),
       {{L"Updates", Type::kError, 9, 6501, {}, ""}, {kOwn, Type::kError, 5, 6501, {}, ""}}},
      // The service's own reasons (no backup bases, backup bases that do not
      // load) are in the run's report and the utility's exit code, not here.
      {"rollback error 1: no entry", Make<ev::AVBasesRollbackErrorEvent>([](auto& e) { e.reason = 1; }), {}},
      {"rollback error 2: no entry", Make<ev::AVBasesRollbackErrorEvent>([](auto& e) { e.reason = 2; }), {}},
      {"rollback error 3: no entry", Make<ev::AVBasesRollbackErrorEvent>([](auto& e) { e.reason = 3; }), {}},
      // Task events.
      {"task internal error", Make<ev::TaskInternalErrorEvent>([](auto& e) { e.code = 402; }),
       {{kOwn, Type::kError, 8, 110, {L"Nightly scan", L"402"}, ""}}},
      {"processing error", Make<ev::ObjectProcessingErrorEvent>([](auto& e) { e.reason = 3; }),
       {{kOwn, Type::kError, 3, 6034, ObjectStrings(), ""}}},
      {"not deleted 13", Make<ev::ObjectNotDeletedEvent>([](auto& e) { e.reason = 13; }),
       {{kOwn, Type::kError, 3, 6015, ObjectStrings(), ""}}},
      {"not deleted 1: no entry", Make<ev::ObjectNotDeletedEvent>([](auto& e) { e.reason = 1; }), {}},
      {"not disinfected 2, empty user", Make<ev::ObjectNotDisinfectedEvent>([](auto& e) {
         // Runs after Make() has set alice, so the name is really empty when the entry is written,
         // and N/A is expected in the user's place.
         e.reason = 2, e.SetUserName(L"");
       }),
       {{kOwn, Type::kError, 3, 63, ObjectStrings(kNA), ""}}},
      {"not quarantined", Make<ev::ObjectNotQuarantinedEvent>([](auto& e) { e.reason = 5; }),
       {{kOwn, Type::kWarning, 3, 80,
         {L"/srv/a.doc", L"5", L"Nightly scan", L"alice", L"host1", L"smbd", L"4321"}, ""}}},
      {"not backed up outside traffic", Make<ev::ObjectNotBackedUpEvent>([](auto& e) { e.reason = 7; }),
       {{kOwn, Type::kWarning, 3, 6020,
         {L"/srv/a.doc", L"7", L"Nightly scan", L"alice", L"host1", kNA, kNA, kNA, kNA, kNA, kNA}, ""}}},
      {"not backed up from mail", Make<ev::ObjectNotBackedUpEvent>([](auto& e) {
         e.reason = 7;
         auto mail = std::make_shared<ev::MailTrafficEventContext>();
         // Protocol 257 is written as SMTP, and the number 0 leaves N/A after mailer. In the case
         // without a context all six traffic strings are N/A, although the object itself has the
         // process smbd with 4321.
         mail->objectName = L"mailer", mail->objectNumber = 0, mail->protocol = 257;
         mail->sender = L"a@example.org", mail->recipients = L"b@example.org";
         e.SetContext(mail);
       }),
       {{kOwn, Type::kWarning, 3, 6020,
         {L"/srv/a.doc", L"7", L"Nightly scan", L"alice", L"host1", L"SMTP", kNA, L"a@example.org", L"b@example.org",
          L"mailer", kNA},
         ""}}},
      {"threat", Make<ev::ThreatDetectedEvent>([](auto& e) {
         e.certainty = 0, e.dangerLevel = 0, e.threatType = 5, e.threatName = L"EICAR";
       }),
       {{kOwn, Type::kInformation, 3, 2106,
         {L"/srv/a.doc", L"EICAR", L"Nightly scan", L"alice", L"host1", L"file", L"smbd", L"4321"}, ""}}},
      {"threat of certainty 4: no entry", Make<ev::ThreatDetectedEvent>([](auto& e) { e.certainty = 4; }), {}},
      {"module not downloaded", Make<ev::ModuleNotDownloadedEvent>([](auto& e) {
         // The reason is not among the strings; only the module and the task name are.
         e.reason = 8, e.moduleName = L"patch1";
       }),
       {{kOwn, Type::kWarning, 0, 6209, {L"patch1", L"Nightly scan"}, ""}}},
      {"bases integrity 0", Make<ev::AVBasesIntegrityCheckFailedEvent>(),
       {{kOwn, Type::kWarning, 5, 6401, {L"Nightly scan"}, ""}}},
      {"bases integrity 1: no entry", Make<ev::AVBasesIntegrityCheckFailedEvent>([](auto& e) { e.reason = 1; }), {}},
      {"update error 15", Make<ev::UpdateErrorEvent>([](auto& e) { e.reason = 15; }),
       {{kOwn, Type::kError, 7, 6716, {L"Nightly scan"}, ""}}},
      {"update error 16: no entry", Make<ev::UpdateErrorEvent>([](auto& e) { e.reason = 16; }), {}},
      // Updates the service refused: the index is older than, or undated
      // after, the one the bases in use came from.
      {"update refused, older", Make<ev::UpdateErrorEvent>([](auto& e) { e.reason = 18; }),
       {{kOwn, Type::kError, 7, 6718, {L"Nightly scan"}, ""}}},
      {"update refused, undated", Make<ev::UpdateErrorEvent>([](auto& e) { e.reason = 19; }),
       {{kOwn, Type::kError, 7, 6719, {L"Nightly scan"}, ""}}},
      // An update key that does not exist: logged as the key that cannot be
      // used (reason 3).
      {"update key missing", Make<ev::UpdateErrorEvent>([](auto& e) { e.reason = 20; }),
       {{kOwn, Type::kError, 7, 6704, {L"Nightly scan"}, ""}}},
      {"update error 21: no entry", Make<ev::UpdateErrorEvent>([](auto& e) { e.reason = 21; }), {}},
      {"module integrity", Make<ev::ModuleIntegrityCheckFailedEvent>([](auto& e) { e.reason = 7; }),
       {{kOwn, Type::kError, 5, 6908, {L"/srv/a.doc", L"Nightly scan"}, ""}}},
      {"task state: no entry", Make<ev::TaskStateEvent>(), {}},
  };
  for (const auto& c : cases) {
    log.Write(*c.event);
    EXPECT_EQ(Describe(NewEntries()), Describe(c.entries)) << c.what;
  }
}

// The event carries a fixed old time while the entry must show the current clock, so the two
// cannot be confused.
TEST_F(EventLogTest, AHostBlockShowsTheTimeOfWritingAndNAForNoHost) {
  EventLogController log(L"SystemAudit");
  ev::HostBlockedEvent blocked;
  blocked.SetTime(1000000000);
  // The clock is read on both sides of the write because the second may change in between. The
  // text must match one of the two readings.
  const std::time_t before = std::time(nullptr);
  log.Write(blocked);
  const std::time_t after = std::time(nullptr);
  const auto entries = NewEntries();
  // Stops the test here if the count is wrong, since the lines below index the first entry.
  ASSERT_EQ(entries.size(), 1u);
  // The controller was created with SystemAudit, yet the entry has a source of its own.
  EXPECT_EQ(entries[0].source, L"Blocking access from computers");
  ASSERT_EQ(entries[0].strings.size(), 2u);
  EXPECT_EQ(entries[0].strings[1], L"N/A");
  auto text = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    wchar_t buffer[128];
    // wcsftime returns the number of characters written without the terminator, which is the
    // length the string needs. If the text did not fit it would return 0 and give an empty string.
    return std::wstring(buffer, std::wcsftime(buffer, 128, L"%c", &tm));
  };
  EXPECT_TRUE(entries[0].strings[0] == text(before) || entries[0].strings[0] == text(after))
      << platform::text::ToUtf8(entries[0].strings[0]);
}

// No controller is involved: the function writes straight under SystemAudit. The first argument is
// shown in hexadecimal, 10 as a, and the second as signed decimal, so -1 stays -1. The address
// appears without the key part.
TEST_F(EventLogTest, ReportFailuresAreErrorsOfTheAuditSource) {
  ReportFailureToEventLog(10, 13, "database or disk is full");
  ReportFailureToEventLog(9, -1, "");
  // Both failures are read in one call, so their order in the log is checked as well.
  EXPECT_EQ(Describe(NewEntries()),
            Describe({{L"SystemAudit", Type::kError, 0, 6070, {L"a", L"13", kSupportAddress}, "database or disk is full"},
                      {L"SystemAudit", Type::kError, 0, 6070, {L"9", L"-1", kSupportAddress}, ""}}));
  EXPECT_EQ(ToEventLogType(4), Type::kInformation);
  EXPECT_EQ(ToEventLogType(0), Type::kSuccess);
}

}  // namespace
}  // namespace event_log_test
