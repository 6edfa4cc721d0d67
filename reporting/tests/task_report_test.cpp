// The task report database and the detail files: file formats, reads through
// filter texts and pages, removal of runs, deletion by filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/reporting/report_database.h"
#include "tarsk/reporting/report_error.h"
#include "tarsk/reporting/task_report.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace Tarsk::Rpt;
using rpt_test::Rows;
using rpt_test::Scalar;

using rpt_test::W;

// Each test gets an empty folder of its own, and the report files appear in it only when a writer
// opens them. Row ids therefore start at 1 and follow the order of the AddRun calls, which several
// tests rely on.
class TaskReportFiles : public ::testing::Test {
 protected:
  // Declared before tasks_, whose initializer calls it; members are built in the order of their
  // declaration.
  platform::testing::TempDir dir_{"rpt"};
  std::string tasks_ = dir_.File("Reports/tasks.rpt");

  // A run's detail file lies beside tasks.rpt and bears the run id as its name, which is how the
  // removal of a run finds it.
  std::string DetailPath(const std::string& rtid) const { return dir_.File("Reports/" + rtid); }

  // A run with three settings history rows and `details` detail rows whose
  // evttime counts 1, 2, 3, ...
  void AddRun(const std::string& rtid, std::int32_t state, std::int64_t completion, const std::wstring& name,
              int details = 0) {
    // Opening for writing creates the Reports folder and the file when they are missing, so a test
    // needs no preparation before its first run.
    auto db = OpenReportFile<TaskReportSchema>(W(tasks_));
    TaskRecord r;
    r.rtid = W(rtid);
    r.name = name;
    r.state = state;
    r.completion_time = completion;
    db->insert(r);
    TaskSettings s{-1, W(rtid), {1}};
    db->insert(s);
    TaskStatistics st{-1, W(rtid), {2}};
    db->insert(st);
    // The times 0, 1, 2 rise with the order of insertion, so newest first means 2, 1, 0.
    for (int i = 0; i < 3; ++i) {
      HistTaskSettings h{-1, W(rtid), i, {3}};
      db->insert(h);
    }
    // Without detail rows no detail file is made at all, which leaves the path free for a test
    // that puts a directory there.
    if (details == 0) return;
    auto detail = OpenReportFile<TaskDetailReportShema>(W(DetailPath(rtid)));
    for (int i = 1; i <= details; ++i) {
      TaskDetailRecord d;
      d.evttime = i;
      d.objname = L"object " + std::to_wstring(i);
      detail->insert(d);
    }
  }

  // Returns the run names in the order the query gives them, so one comparison checks selection,
  // sorting and paging together. The defaults read everything from the first row to the end.
  std::vector<std::wstring> Names(const std::wstring& filter, std::int32_t position = 0, std::int32_t count = -1) {
    std::vector<std::wstring> names;
    auto e = QueryTaskRecords(W(tasks_), filter, position, count);
    for (; !e->IsEof(); e->Next()) {
      TaskRecord r;
      e->Read(r);
      names.push_back(r.name);
    }
    return names;
  }
};

// SQLite keeps a create statement as it was given, but for its first two
// words, which it writes in capitals.
TEST_F(TaskReportFiles, NewFilesHoldTheSchemaTextsWithWalAndFourKilobytePages) {
  PrepareReportFile(W(tasks_));
  // The returned handle is dropped at once; only the file it created matters here.
  OpenReportFile<TaskDetailReportShema>(W(DetailPath("run")));
  const std::vector<std::vector<std::string>> task_tables = {
      {"report",
       "CREATE TABLE report (rtid text primary key,ptid text,status int,start_time int,completion_time int,name "
       "text,type int,state int,category int,run_as_user text,severity int)"},
      {"statistics", "CREATE TABLE statistics (rtid text primary key,data blob)"},
      {"settings", "CREATE TABLE settings (rtid text primary key,data blob)"},
      {"hsettings", "CREATE TABLE hsettings (rtid text,time int,data blob)"},
  };
  // Ordering by rowid lists the tables as they were created. The type condition leaves out the
  // automatic indexes that SQLite adds for the text primary keys.
  const std::string tables = "select name, sql from sqlite_master where type='table' order by rowid";
  EXPECT_EQ(Rows(tasks_, tables), task_tables);
  EXPECT_EQ(Rows(DetailPath("run"), tables),
            (std::vector<std::vector<std::string>>{
                {"report",
                 "CREATE TABLE report (severity int,username text,hostname text,evttime int,evttype int,objtype "
                 "int,packtype text,objname text,virname text,virtype int,virdanger int,vircertainty int,errcode "
                 "int,reason int,execcmd text,subsys int,kbid text,tm_protocol int,tm_direction int,mail_sender "
                 "text,mail_recipients text,mail_server text,process_name text,pid int)"}}));
  // Page size and WAL mode are kept in the file itself, so another connection can read them back.
  for (const auto& path : {tasks_, DetailPath("run")}) {
    EXPECT_EQ(Scalar(path, "pragma page_size"), "4096") << path;
    EXPECT_EQ(Scalar(path, "pragma journal_mode"), "wal") << path;
    // The file must be readable and writable by its owner and closed to group and others. The mask
    // drops bits beyond the permissions proper.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  // A second open changes nothing.
  AddRun("a", 3, kNotCompleted, L"kept");
  // Preparing a file that already holds a run must keep both the tables and the row.
  PrepareReportFile(W(tasks_));
  EXPECT_EQ(Rows(tasks_, tables), task_tables);
  EXPECT_EQ(CountTaskRecords(W(tasks_), L""), 1);
}

TEST_F(TaskReportFiles, ReadsOfMissingFilesAreEmptyAndCreateNothing) {
  const std::wstring missing = W(DetailPath("none"));
  EXPECT_TRUE(QueryTaskRecords(W(tasks_), L"", 0, -1)->IsEof());
  EXPECT_EQ(CountTaskRecords(W(tasks_), L""), 0);
  // The list starts with an id in it, so finding it empty shows that the call clears what the
  // caller passed in.
  std::vector<std::int64_t> ids{7};
  GetTaskRecordIds(W(tasks_), L"", ids);
  EXPECT_TRUE(ids.empty());
  TaskRecord r;
  EXPECT_FALSE(GetRecordByRowid(W(tasks_), 1, r));
  EXPECT_TRUE(QueryDetailRecords(missing, L"", 0, 10)->IsEof());
  EXPECT_EQ(CountDetailRecords(missing, L""), 0);
  EXPECT_EQ(DeleteDetailRecords(missing, L"(evttime < i'5')"), 0);
  EXPECT_EQ(QuerySettingsHistory(W(tasks_), L"a")->Count(), 0);
  // Not even the folder may appear: the reads and the deletion above all treat a missing file as
  // an empty one.
  EXPECT_FALSE(fs::exists(dir_.path() / "Reports"));
}

TEST_F(TaskReportFiles, FiltersSelectSortAndPage) {
  // The runs get row ids 1 to 4. Their names mix upper and lower case so that a sort by bytes,
  // which puts Beta and Delta before alpha, would differ from the expected one.
  AddRun("a", 12, 100, L"Beta");
  AddRun("b", 3, kNotCompleted, L"alpha");
  AddRun("c", 5, 300, L"gamma");
  AddRun("d", 11, 200, L"Delta");
  const std::wstring open = L"(state != i'5' and state != i'11' and state != i'12')";

  struct Case {
    const char* what;
    std::wstring filter;
    std::int32_t position, count;
    std::vector<std::wstring> names;
  };
  // For the page case, the ascending order is alpha, Beta, Delta, gamma; skipping one and taking
  // two leaves Beta and Delta.
  const Case cases[] = {
      {"everything in row order", L"", 0, -1, {L"Beta", L"alpha", L"gamma", L"Delta"}},
      {"condition", L"(completion_time < i'250')", 0, -1, {L"Beta", L"Delta"}},
      {"runs still open", open, 0, -1, {L"alpha"}},
      {"sort without case, descending", L"{name,d}", 0, -1, {L"gamma", L"Delta", L"Beta", L"alpha"}},
      {"condition and ascending sort", L"(state > i'4'){name,a}", 0, -1, {L"Beta", L"Delta", L"gamma"}},
      {"empty sort clause sorts nothing", L"(state > i'4'){}", 0, -1, {L"Beta", L"gamma", L"Delta"}},
      {"a page", L"{name,a}", 1, 2, {L"Beta", L"Delta"}},
      {"a negative count reads to the end", L"{name,a}", 2, -1, {L"Delta", L"gamma"}},
      {"count 0", L"", 0, 0, {}},
      {"text match", L"(name like s'%ta')", 0, -1, {L"Beta", L"Delta"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(c.filter, c.position, c.count), c.names) << c.what;
    // The count knows the filter but not the page, so it is compared only where the case reads all
    // rows from the start.
    if (c.position == 0 && c.count < 0) {
      EXPECT_EQ(CountTaskRecords(W(tasks_), c.filter), static_cast<std::int32_t>(c.names.size())) << c.what;
    }
  }

  std::vector<std::int64_t> ids;
  GetTaskRecordIds(W(tasks_), L"{completion_time,d}", ids);
  // The unfinished run, row 2, comes first because kNotCompleted sorts above the real times; 300,
  // 200 and 100 follow as rows 3, 4 and 1.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 4, 1}));
  TaskRecord r;
  ASSERT_TRUE(GetRecordByRowid(W(tasks_), 3, r));
  EXPECT_EQ(r.name, L"gamma");
  EXPECT_EQ(r.rowid, 3);
  EXPECT_FALSE(GetRecordByRowid(W(tasks_), 9, r));

  // A column the table lacks, or a text that does not parse to its end, is
  // an error of every read: never "every row".
  for (const wchar_t* bad : {L"(nosuch == i'1')", L"state = 5", L"(state > i'4') or 1", L"(state > i'4'"}) {
    SCOPED_TRACE(platform::text::ToUtf8(bad));
    // Takes any read as a callable and demands a ReportError with code 402, so a read that returns
    // normally fails the test too.
    auto refused = [](auto read) {
      try {
        read();
        ADD_FAILURE() << "no error";
      } catch (const ReportError& e) {
        EXPECT_EQ(e.Code(), 402);
      }
    };
    refused([&] { CountTaskRecords(W(tasks_), bad); });
    // The result is never read, so the error has to come from the query call itself and not from
    // the first Read.
    refused([&] { QueryTaskRecords(W(tasks_), bad, 0, 10); });
    refused([&] { GetTaskRecordIds(W(tasks_), bad, ids); });
  }
}

TEST_F(TaskReportFiles, RemovingARunTakesItsRowsHistoryAndDetailFile) {
  AddRun("a", 12, 100, L"first", 3);
  AddRun("b", 12, 100, L"second", 2);
  RemoveTaskReport(W(tasks_), L"a");
  for (const char* table : {"report", "settings", "statistics", "hsettings"}) {
    // Grouping folds the three history rows of a run into one, so the same single row is expected
    // from each of the four tables.
    EXPECT_EQ(Rows(tasks_, std::string("select rtid from ") + table + " group by rtid"),
              (std::vector<std::vector<std::string>>{{"b"}}))
        << table;
  }
  EXPECT_FALSE(fs::exists(DetailPath("a")));
  EXPECT_TRUE(fs::exists(DetailPath("b")));

  // Without a detail file, by row id.
  fs::remove(DetailPath("b"));
  // Run b keeps row id 2 although row 1 has been removed. Asking again for the same id returns
  // false and does not throw.
  EXPECT_TRUE(RemoveTaskReportByRowid(W(tasks_), 2));
  EXPECT_FALSE(RemoveTaskReportByRowid(W(tasks_), 2));
  EXPECT_EQ(CountTaskRecords(W(tasks_), L""), 0);
}

TEST_F(TaskReportFiles, ADetailFileThatCannotBeRemovedKeepsTheRun) {
  AddRun("a", 12, 100, L"first");
  // The inner directory makes the path impossible to delete as a file, which stands in for a
  // detail file that is held.
  fs::create_directories(DetailPath("a") + "/inside");
  try {
    RemoveTaskReport(W(tasks_), L"a");
    ADD_FAILURE() << "removed";
  } catch (const ReportError& e) {
    EXPECT_EQ(e.Code(), 401);
    EXPECT_NE(std::string(e.what()).find("report is locked"), std::string::npos) << e.what();
  }
  // The run row and its three history rows are all still there: a failed removal takes nothing, so
  // it can be tried again later.
  EXPECT_EQ(CountTaskRecords(W(tasks_), L""), 1);
  EXPECT_EQ(Scalar(tasks_, "select count(*) from hsettings"), "3");
}

TEST_F(TaskReportFiles, RunIdsNameFilesInTheReportsFolderOnly) {
  AddRun("a", 12, 100, L"first");
  // The run id becomes part of a file path, so an empty id, the dot names and ids with a separator
  // are refused. Code 402 marks a bad argument, where 401 would mean a report that is locked.
  for (const wchar_t* rtid : {L"", L".", L"..", L"../a", L"x/y"}) {
    try {
      RemoveTaskReport(W(tasks_), rtid);
      ADD_FAILURE() << "accepted " << platform::text::ToUtf8(rtid);
    } catch (const ReportError& e) {
      EXPECT_EQ(e.Code(), 402);
    }
  }
  EXPECT_EQ(CountTaskRecords(W(tasks_), L""), 1);
}

TEST_F(TaskReportFiles, DetailRowsAreDeletedByTheFilterCondition) {
  AddRun("a", 3, kNotCompleted, L"first", 6);
  const std::wstring detail = W(DetailPath("a"));
  // Of the times 1 to 6, the condition matches 1 and 2, which leaves 3 to 6. An empty sort clause
  // after the condition is accepted.
  EXPECT_EQ(DeleteDetailRecords(detail, L"(evttime < i'3'){}"), 2);
  EXPECT_EQ(CountDetailRecords(detail, L""), 4);
  EXPECT_EQ(CountDetailRecords(detail, L"(evttime >= i'5')"), 2);

  // An unreadable filter deletes nothing.
  for (const wchar_t* bad : {L"evttime < i'9'", L"(evttime <)", L"{evttime,d}"}) {
    try {
      DeleteDetailRecords(detail, bad);
      ADD_FAILURE() << "accepted " << platform::text::ToUtf8(bad);
    } catch (const ReportError& e) {
      EXPECT_EQ(e.Code(), 402);
      EXPECT_NE(std::string(e.what()).find("invalid filter syntax"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(CountDetailRecords(detail, L""), 4);

  // Descending, the remaining times are 6, 5, 4, 3. Skipping one and taking two gives 5 and 4, so
  // object 5 is read first.
  auto page = QueryDetailRecords(detail, L"{evttime,d}", 1, 2);
  EXPECT_EQ(page->Count(), 2);
  TaskDetailRecord d;
  page->Read(d);
  EXPECT_EQ(d.objname, L"object 5");
  // An empty filter, unlike a lone sort clause, does mean every row, and the four that are left
  // go.
  EXPECT_EQ(DeleteDetailRecords(detail, L""), 4);
  EXPECT_EQ(CountDetailRecords(detail, L""), 0);
}

TEST_F(TaskReportFiles, SettingsHistoryIsNewestFirst) {
  AddRun("a", 3, kNotCompleted, L"first");
  // The second run has history rows with the same times, so a query that ignored the run id would
  // return six rows.
  AddRun("b", 3, kNotCompleted, L"second");
  auto e = QuerySettingsHistory(W(tasks_), L"a");
  ASSERT_EQ(e->Count(), 3);
  std::vector<std::int64_t> times;
  for (; !e->IsEof(); e->Next()) {
    HistTaskSettings h;
    e->Read(h);
    EXPECT_EQ(h.rtid, L"a");
    times.push_back(h.time);
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{2, 1, 0}));

  // The stored settings of a run; none for a run the report does not know.
  std::vector<unsigned char> data{9};
  ASSERT_TRUE(GetTaskSettingsData(W(tasks_), L"b", data));
  EXPECT_EQ(data, std::vector<unsigned char>{1});
  data = {9};
  EXPECT_FALSE(GetTaskSettingsData(W(tasks_), L"c", data));
  EXPECT_FALSE(GetTaskSettingsData(W(dir_.File("Reports/missing.rpt")), L"a", data));
  EXPECT_EQ(data, std::vector<unsigned char>{9});
}

TEST_F(TaskReportFiles, AWriterWaitsForAnotherOnlyUntilTheBusyTimeOut) {
  AddRun("a", 12, 100, L"first");
  // The timeout belongs to the report layer and not to one file, so it is shortened to keep the
  // wait brief and set to ten seconds again once the lock is gone.
  SetReportBusyTimeout(std::chrono::milliseconds(200));
  {
    rpt_test::WriteLockHolder lock(tasks_);
    try {
      RemoveTaskReport(W(tasks_), L"a");
      ADD_FAILURE() << "removed under another writer's lock";
    } catch (const ReportError& e) {
      // A busy database gives 402; 401 is kept for a report that is in use or whose detail file
      // cannot be removed.
      EXPECT_EQ(e.Code(), 402);
    }
  }
  SetReportBusyTimeout(std::chrono::milliseconds(10000));
  EXPECT_EQ(CountTaskRecords(W(tasks_), L""), 1);
  // The refused attempt left the run complete, so the same call succeeds once the other writer has
  // let go.
  RemoveTaskReport(W(tasks_), L"a");
  EXPECT_EQ(CountTaskRecords(W(tasks_), L""), 0);
}

// Each read by row or by run must work as the first report operation of a
// process (the control server's reads may come before anything else of the
// report layer). Each case runs in a process of its own, started anew from
// this binary: the file is made by the parent and named in the environment.
TEST(TaskReportFirstUse, EachReadWorksAsTheProcesssFirstReportOperation) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  // The threadsafe style starts the binary again and runs this test from its beginning. The
  // variable survives into that process and tells it to use the parent's file and not to build
  // one.
  constexpr char kFileVariable[] = "NORVA_TEST_FIRST_USE_TASKS";
  // Only the parent fills this, so the folder has one owner, and a child neither creates nor
  // removes it.
  std::optional<platform::testing::TempDir> dir;
  std::string tasks;
  if (const char* given = std::getenv(kFileVariable)) {
    tasks = given;  // the child: nothing of the report layer has run
  } else {
    dir.emplace("rptfirst");
    tasks = dir->File("tasks.rpt");
    // The handle ends with this branch, so the file is written and closed before a child reads it.
    auto db = OpenReportFile<TaskReportSchema>(W(tasks));
    TaskRecord r;
    r.rtid = L"a";
    db->insert(r);
    TaskSettings settings{-1, L"a", {7}};
    db->insert(settings);
    HistTaskSettings history{-1, L"a", 1, {7}};
    db->insert(history);
    ::setenv(kFileVariable, tasks.c_str(), 1);
  }
  // Each read also checks the value it gets, because a missing file or row gives an empty result
  // without an error.
  const struct {
    const char* what;
    std::function<bool()> read;
  } cases[] = {
      {"GetRecordByRowid",
       [&] {
         TaskRecord r;
         return GetRecordByRowid(W(tasks), 1, r) && r.rtid == L"a";
       }},
      {"GetTaskSettingsData",
       [&] {
         std::vector<unsigned char> data;
         return GetTaskSettingsData(W(tasks), L"a", data) && data == std::vector<unsigned char>{7};
       }},
      {"QuerySettingsHistory", [&] { return QuerySettingsHistory(W(tasks), L"a")->Count() == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Google Test numbers the death tests as they are reached, so the three on this line stay
    // distinct. A child skips the cases that are not its own, which makes its read the first
    // report operation in that process.
    EXPECT_EXIT(
        {
          bool ok = false;
          try {
            // A false result and an exception both end in exit code 1. The child leaves through
            // _Exit, so no destructors or exit handlers run in it.
            ok = c.read();
          } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
          }
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // Left set, the variable would make a repeated run in this process take itself for a child and
  // look for a file that has been deleted.
  if (dir) ::unsetenv(kFileVariable);
}

}  // namespace
