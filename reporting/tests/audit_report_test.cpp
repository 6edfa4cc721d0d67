// The audit report: its file, reads and clearing through filter texts, and
// the controller's routing by section with failures that never reach the
// caller.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/eventlog.h"
#include "platform/text.h"
#include "storages/store_common.h"
#include "tarsk/events/events.h"
#include "tarsk/reporting/audit_report_controller.h"
#include "tarsk/reporting/report_error.h"
#include "test_support.h"
#include "tool/system/local_time.h"

namespace {

namespace ev = Tarsk::Events;
namespace el = platform::eventlog;
using namespace Tarsk::Rpt;
using Tarsk::Settings::ReportingSettings;

class AuditReportTest : public rpt_test::DataFolderTest {
 protected:
  AuditReportTest() : DataFolderTest("audit") {}

  std::wstring Path() const { return Folder() + L"audit.rpt"; }
  std::string Path8() const { return platform::text::ToUtf8(Path()); }

  // First 0 with count -1 asks for every matching row; the tests compare the result in the order
  // the rows come back.
  std::vector<std::int32_t> StoredTypes(const std::wstring& filter = L"") const {
    std::vector<std::int32_t> types;
    for (auto e = AuditReportController::GetRows(Path(), filter, 0, -1); !e->IsEof(); e->Next()) {
      AuditRecord r;
      e->Read(r);
      types.push_back(r.evttype);
    }
    return types;
  }

  std::vector<el::Record> Log() const { return LogRecords(); }

  // The arguments follow the order service, quarantine, backup, host blocking. In these tests a
  // threshold of 4 stores the section's events of severity 2 and 3, and 0 stores none.
  static ReportingSettings Threshold(int bl, int quarantine, int backup, int hb) {
    ReportingSettings s;
    s.BLEventsStoreSettings.value.EventSeverity = bl;
    s.QuarantineEventsStoreSettings.value.EventSeverity = quarantine;
    s.BackupEventsStoreSettings.value.EventSeverity = backup;
    s.HBEventsStoreSettings.value.EventSeverity = hb;
    return s;
  }
};

TEST_F(AuditReportTest, TheFileHoldsTheSchemaTextAndMissingFilesReadEmpty) {
  // Asked before any controller exists, so the file is missing: count 0, an iterator already at
  // its end, nothing cleared, and no file created by asking.
  EXPECT_EQ(AuditReportController::Count(Path(), L""), 0);
  EXPECT_TRUE(AuditReportController::GetRows(Path(), L"", 0, 10)->IsEof());
  EXPECT_EQ(AuditReportController::Clear(Path(), L""), 0);
  EXPECT_FALSE(std::filesystem::exists(Path8()));

  AuditReportController controller(Folder());
  // The text is compared whole, so a renamed, reordered or retyped column fails here even if every
  // query would still work.
  EXPECT_EQ(rpt_test::Scalar(Path8(), "select sql from sqlite_master where name='report'"),
            "CREATE TABLE report (severity int,username text,host text,block_till int,evttime int,evttype int,"
            "section int,srctype int,objname text,task_state int,task_name text,task_state_prev int,"
            "storage_operation int,errcode int,reason int,kbid text,btrace text,wstring text)");
  EXPECT_EQ(rpt_test::Scalar(Path8(), "pragma page_size"), "4096");
  EXPECT_EQ(rpt_test::Scalar(Path8(), "pragma journal_mode"), "wal");
}

TEST_F(AuditReportTest, EventsAreRoutedByTheirSectionsBlock) {
  AuditReportController controller(Folder());
  ev::ApplicationStartedEvent started;           // service, severity 3
  ev::QbackupObjectEventImpl<4129> quarantined;  // quarantine, 3
  ev::QbackupObjectEventImpl<4141> deleted;      // backup, 3
  ev::HostBlockedEvent blocked;                  // host blocking, 2
  blocked.blockedUntil = 1300000000;
  blocked.SetHostName(L"10.0.0.7");
  ev::ThreatDetectedEvent threat;                // in the service section, but no audit row
  ev::ProductStateEvent state;                   // the same
  auto all = [&] {
    for (ev::Event* e : std::initializer_list<ev::Event*>{&started, &quarantined, &deleted, &blocked, &threat, &state}) {
      controller.AddEvent(*e);
    }
  };

  all();  // before any settings: nothing
  EXPECT_TRUE(StoredTypes().empty());
  EXPECT_TRUE(Log().empty());

  // The quarantine event follows the quarantine block only.
  controller.ApplyReportingSettings(Threshold(0, 4, 0, 0));
  // All six events are passed in, yet only 4129 is stored: 4141 comes from the same template, but
  // its type puts it in the backup section, whose threshold is 0.
  all();
  EXPECT_EQ(StoredTypes(), (std::vector<std::int32_t>{4129}));

  // A backup block locked by a policy: the policy's value decides.
  ReportingSettings locked = Threshold(0, 0, 4, 4);
  // The block's own value of 4 would admit 4141, but the locked policy value of 0 keeps it out.
  // Host blocking at 4 adds 4160, so the pass leaves one new row.
  locked.BackupEventsStoreSettings.locked = true;
  locked.BackupEventsStoreSettings.policyValue.EventSeverity = 0;
  controller.ApplyReportingSettings(locked);
  all();
  EXPECT_EQ(StoredTypes(), (std::vector<std::int32_t>{4129, 4160}));
  // The values are swapped, so 4141 is stored now only if the policy's 4 is used instead of the
  // block's 0.
  locked.BackupEventsStoreSettings.value.EventSeverity = 0;
  locked.BackupEventsStoreSettings.policyValue.EventSeverity = 4;
  controller.ApplyReportingSettings(locked);
  controller.AddEvent(deleted);
  EXPECT_EQ(StoredTypes(), (std::vector<std::int32_t>{4129, 4160, 4141}));

  // The host-blocked row and its event-log entry.
  auto rows = AuditReportController::GetRows(Path(), L"(evttype == i'4160')", 0, 1);
  AuditRecord r;
  rows->Read(r);
  EXPECT_EQ(r.srctype, 9);
  EXPECT_EQ(r.block_till, 1300000000);
  EXPECT_EQ(r.host, L"10.0.0.7");
  const auto log = Log();
  // The blocked event was added three times, but the passes without settings and with host
  // blocking at 0 left no entry; only the pass that stored the row did.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, L"Blocking access from computers");
  EXPECT_EQ(log[0].event_id, 6780u);
  EXPECT_EQ(log[0].category, 10);
  EXPECT_EQ(log[0].type, el::Type::kWarning);
  ASSERT_EQ(log[0].strings.size(), 2u);
  EXPECT_EQ(log[0].strings[1], L"10.0.0.7");

  // A custom list of the service block: only to the event log.
  ReportingSettings custom = Threshold(0, 0, 0, 0);
  custom.BLEventsStoreSettings.value.UseCustomEvents = true;
  // Every threshold is 0, so the custom list alone lets the started event through. The row count
  // stays at 3 while event 6741 appears in the log.
  custom.BLEventsStoreSettings.value.CustomEvents.push_back({4101, false, true});
  controller.ApplyReportingSettings(custom);
  controller.AddEvent(started);
  EXPECT_EQ(StoredTypes().size(), 3u);
  EXPECT_EQ(Log().back().event_id, 6741u);
}

TEST_F(AuditReportTest, AFailingDatabaseLosesTheEventWithOneEntryEachAndNoError) {
  // A short time-out keeps the lock case quick, as each of its three events has to wait it out.
  SetReportBusyTimeout(std::chrono::milliseconds(50));
  AuditReportController controller(Folder());
  controller.ApplyReportingSettings(Threshold(0, 4, 0, 0));
  ev::QbackupObjectEventImpl<4129> quarantined;
  controller.AddEvent(quarantined);

  struct Case {
    const char* what;
    std::function<void()> damage, repair;
    std::wstring subcode;
  };
  // Declared outside the cases because the damage step takes the lock and the repair step, a
  // separate lambda, releases it.
  std::unique_ptr<rpt_test::WriteLockHolder> lock;
  const Case cases[] = {
      {"another writer keeps the lock past the busy time-out",
       [&] { lock = std::make_unique<rpt_test::WriteLockHolder>(Path8()); },
       [&] { lock.reset(); },
       L"5"},
      {"the table is gone", [&] { rpt_test::Exec(Path8(), "drop table report"); },
       [&] {
         AuditReportController repaired(Folder());  // opening creates the table again
       },
       L"1"},
  };
  for (const auto& c : cases) {
    const std::size_t before = Log().size();
    c.damage();
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(controller.AddEvent(quarantined)) << c.what;
    c.repair();
    const auto log = Log();
    ASSERT_EQ(log.size(), before + 3) << c.what;
    for (std::size_t i = before; i < log.size(); ++i) {
      EXPECT_EQ(log[i].event_id, 6070u) << c.what;
      EXPECT_EQ(log[i].source, L"SystemAudit") << c.what;
      ASSERT_EQ(log[i].strings.size(), 3u);
      EXPECT_EQ(log[i].strings[0], L"a") << c.what;
      // The subcode is SQLite's result code as text: 5 for a busy database, 1 for a general error
      // such as a missing table.
      EXPECT_EQ(log[i].strings[1], c.subcode) << c.what;
      EXPECT_FALSE(log[i].data.empty()) << c.what;
    }
    // Still usable afterwards.
    const std::int32_t stored = AuditReportController::Count(Path(), L"");
    controller.AddEvent(quarantined);
    EXPECT_EQ(AuditReportController::Count(Path(), L""), stored + 1) << c.what;
  }
}

// A file that cannot grow, in a child process whose files may not pass 64
// KiB: the audit report's log file soon cannot take another commit (SQLite
// reports a disk I/O error, 10). Every event is either stored or lost with
// its own 6070 entry.
TEST_F(AuditReportTest, AFileThatCannotGrowLosesEventsOnlyWithAnEntryEach) {
  constexpr int kEvents = 60;
  {
    // Creates the database before the size limit applies. The scope closes the controller again
    // before the fork, because an open SQLite connection must not be carried into a child process.
    AuditReportController controller(Folder());
  }
  ReportFailureToEventLog(9, -1, "the log exists before the limit");
  const std::size_t before = Log().size();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going past the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets
    // the write fail with an error instead, and that error is what the test needs.
    signal(SIGXFSZ, SIG_IGN);
    // Both the soft and the hard limit are 65536 bytes. An ordinary process cannot raise a lowered
    // hard limit again, so the change is confined to the child.
    const rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    AuditReportController controller(Folder());
    controller.ApplyReportingSettings(Threshold(0, 4, 0, 0));
    for (int i = 0; i < kEvents; ++i) {
      ev::QbackupObjectEventImpl<4129> quarantined(L"alice", L"/srv/object" + std::to_wstring(i));
      controller.AddEvent(quarantined);
    }
    // Leaves without running destructors or returning to the test runner, so the child does not go
    // on with the rest of this test.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const auto log = Log();
  // Without at least one new entry the limit was never reached, and the sum below would prove
  // nothing.
  ASSERT_GT(log.size(), before) << "the limit stopped nothing";
  for (std::size_t i = before; i < log.size(); ++i) {
    EXPECT_EQ(log[i].event_id, 6070u);
    EXPECT_EQ(log[i].strings, (std::vector<std::wstring>{L"a", L"10", kSupportAddress}));
  }
  const std::size_t stored = static_cast<std::size_t>(AuditReportController::Count(Path(), L""));
  EXPECT_GT(stored, 0u);
  // No event may vanish silently or be counted twice: if 40 of the 60 were stored, there must be
  // exactly 20 new entries.
  EXPECT_EQ(stored + (log.size() - before), static_cast<std::size_t>(kEvents));
}

TEST_F(AuditReportTest, ReadsAndClearingThroughFilterTexts) {
  AuditReportController controller(Folder());
  controller.ApplyReportingSettings(Threshold(4, 4, 4, 4));
  const std::int64_t times[] = {1000000000, 1100000000, 1200000000, 1300000000};
  // Alice and alice differ only in case, so they compare equal when sorted and show how ties are
  // ordered.
  const wchar_t* const names[] = {L"bob", L"Alice", L"carol", L"alice"};
  for (int i = 0; i < 4; ++i) {
    ev::AuditReportClearedEvent e(names[i]);
    e.SetTime(times[i]);
    controller.AddEvent(e);
  }
  ev::ApplicationShutDownEvent down;
  controller.AddEvent(down);

  auto users = [&](const std::wstring& filter, std::int32_t first, std::int32_t count) {
    std::vector<std::wstring> out;
    for (auto e = AuditReportController::GetRows(Path(), filter, first, count); !e->IsEof(); e->Next()) {
      AuditRecord r;
      e->Read(r);
      out.push_back(r.username);
    }
    return out;
  };
  // Without regard to case, ties by row id in the same direction.
  EXPECT_EQ(users(L"(evttype == i'4118'){username,d}", 0, -1),
            (std::vector<std::wstring>{L"carol", L"bob", L"alice", L"Alice"}));
  // Ascending order is Alice, alice, bob, carol, with the second row added before the fourth.
  // Skipping one and taking two gives alice and bob.
  EXPECT_EQ(users(L"(evttype == i'4118'){username,a}", 1, 2), (std::vector<std::wstring>{L"alice", L"bob"}));
  EXPECT_TRUE(users(L"", 0, 0).empty());
  // Only bob and carol contain an o. The sort suffix is accepted by a count, where it changes
  // nothing.
  EXPECT_EQ(AuditReportController::Count(Path(), L"(username like s'%o%'){username,d}"), 2);

  // A bad filter deletes nothing and reads nothing; it is the client's
  // mistake, not a failure of the report, so the event log stays as it was.
  const std::size_t logged = Log().size();
  // In turn: no parentheses, a missing value, text after the closed condition, an empty condition,
  // and an unknown sort column.
  for (const wchar_t* bad : {L"evttype == i'4118'", L"(evttype == )", L"(evttype == i'4118') or 1", L"()",
                             L"(evttype == i'4118'){nosuch,d}"}) {
    try {
      AuditReportController::Clear(Path(), bad);
      ADD_FAILURE() << platform::text::ToUtf8(bad);
    } catch (const ReportError& e) {
      EXPECT_EQ(e.Code(), 402);
    }
    // The unary plus turns each lambda into a plain function pointer; without it the two have
    // different types and the braced list cannot be deduced.
    for (auto read : {+[](const std::wstring& path, const wchar_t* f) { AuditReportController::Count(path, f); },
                      +[](const std::wstring& path, const wchar_t* f) { AuditReportController::GetRows(path, f, 0, 1); }}) {
      try {
        read(Path(), bad);
        ADD_FAILURE() << "read " << platform::text::ToUtf8(bad);
      } catch (const ReportError& e) {
        EXPECT_EQ(e.Code(), 402);
      }
    }
  }
  EXPECT_EQ(AuditReportController::Count(Path(), L""), 5);
  EXPECT_EQ(Log().size(), logged);
  try {
    AuditReportController::Count(Path(), L"(nosuch == i'1')");
    ADD_FAILURE() << "unknown column";
  } catch (const ReportError& e) {
    EXPECT_EQ(e.Code(), 402);
  }

  // The clean-up filter deletes what is older than a packed time; what
  // follows the condition is ignored.
  const auto cutoff = Tarsk::LocalTimeToPacked(times[2]);
  // The comparison is strict: the rows of 1000000000 and 1100000000 go, while the one at
  // 1200000000 equals the cutoff and stays.
  EXPECT_EQ(AuditReportController::Clear(Path(), L"(evttime < i'" + std::to_wstring(cutoff) + L"'){}"), 2);
  EXPECT_EQ(users(L"(evttype == i'4118')", 0, -1), (std::vector<std::wstring>{L"carol", L"alice"}));
  EXPECT_EQ(AuditReportController::Clear(Path(), L""), 3);
  EXPECT_EQ(AuditReportController::Count(Path(), L""), 0);
}

TEST_F(AuditReportTest, SectionsOfEventTypes) {
  struct Case {
    std::int32_t type;
    AuditSection section;
  };
  // 4127 and 4128 are neighbours in different sections, and 4100 and 8224 belong to none, so a
  // shifted or too wide range would show.
  for (const Case& c : {Case{4101, AuditSection::kService}, Case{8210, AuditSection::kService},
                        Case{4183, AuditSection::kService}, Case{4127, AuditSection::kBackup},
                        Case{4146, AuditSection::kBackup}, Case{4128, AuditSection::kQuarantine},
                        Case{4138, AuditSection::kQuarantine}, Case{4165, AuditSection::kHostBlocking},
                        Case{4100, AuditSection::kNone}, Case{8224, AuditSection::kNone}}) {
    EXPECT_EQ(GetAuditSection(c.type), c.section) << c.type;
  }
}

}  // namespace
