// Throughput of the task reports, each beside raw SQLite doing the same work
// in the same run:
//   - detail rows of a run with 100,000 detections, written through the
//     task report controller (AddEvent, staged in memory, flushed to the
//     file) and as prepared inserts into the same table in one transaction;
//   - a paged read of a 1,000,000-row detail file, page after page of 10,000
//     rows, through QueryDetailRecords and as the same SELECT ... LIMIT
//     OFFSET stepped by hand.
// The figure to read is items_per_second (rows per second).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tarsk/events/events.h"
#include "tarsk/reporting/report_database.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/reporting/task_report_controller.h"

namespace {

namespace ev = Tarsk::Events;
using namespace Tarsk::Rpt;

// Both insert benchmarks write this many rows per iteration, so their items_per_second can be
// compared directly.
constexpr int kDetections = 100000;
constexpr int kQueryRows = 1000000;
// Divides kQueryRows evenly into 100 full pages, at offsets 0, 10,000 and so on up to 990,000.
constexpr int kPage = 10000;

// Owns a unique scratch directory and points NORVAHALDEAPPDATA at it, replacing any value already
// set. mkdtemp rewrites the XXXXXX in place, so pattern holds the real name only after the call; a
// failure ends the program.
struct Folder {
  Folder() {
    const char* root = getenv("NORVA_TEST_ROOT");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/rpt-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path = pattern;
    setenv("NORVAHALDEAPPDATA", path.c_str(), 1);
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::filesystem::remove_all(path, ec);
  }
  // Ends with '/', so callers append a file name directly.
  std::wstring Reports() const { return platform::text::FromUtf8(path + "/Reports/"); }
  std::string path;
};

// Built on first use and removed at program exit. Handed out by reference, because destroying a
// copy would delete the directory while others still use it.
Folder& SharedFolder() {
  static Folder folder;
  return folder;
}

// Only the file name varies with i. The values here have to stay equal to those in DetectionRow,
// or the two insert benchmarks would store different data.
std::shared_ptr<ev::ThreatDetectedEvent> Detection(int i) {
  auto e = std::make_shared<ev::ThreatDetectedEvent>(platform::Uuid{}, 7, L"/srv/share/dir/file" + std::to_wstring(i),
                                                     L"EICAR-Test-File", 3, 2, 1);
  e->taskType = 8193;
  e->taskName = L"Scan of shares";
  e->SetUserName(L"alice");
  e->SetHostName(L"fileserver");
  e->processName = L"smbd";
  e->processId = 812;
  return e;
}

// The detail row the converter makes of Detection(i).
TaskDetailRecord DetectionRow(int i) {
  TaskDetailRecord r;
  r.severity = 2;
  r.username = L"alice";
  r.hostname = L"fileserver";
  // A fixed time, the same in each row; it needs 64 bits, hence the int64 bind and column calls
  // for this field.
  r.evttime = 0x07DA0B1E0C223800;
  r.evttype = 8194;
  r.objtype = 7;
  r.objname = L"/srv/share/dir/file" + std::to_wstring(i);
  r.virname = L"EICAR-Test-File";
  r.virtype = 3;
  r.virdanger = 2;
  r.vircertainty = 1;
  r.process_name = L"smbd";
  r.pid = 812;
  return r;
}

// The column order fixes the parameter numbers 1 to 24 used in RawInsert. rowid is not listed, so
// SQLite assigns it.
const char kInsert[] =
    "insert into report (severity,username,hostname,evttime,evttype,objtype,packtype,objname,virname,virtype,"
    "virdanger,vircertainty,errcode,reason,execcmd,subsys,kbid,tm_protocol,tm_direction,mail_sender,"
    "mail_recipients,mail_server,process_name,pid) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";

// SQLITE_TRANSIENT makes SQLite take its own copy, needed because utf8 is gone when this returns.
// An empty text is stored as an empty string, not as NULL.
void BindText(sqlite3_stmt* st, int i, const std::wstring& text) {
  const std::string utf8 = platform::text::ToUtf8(text);
  sqlite3_bind_text(st, i, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
}

// Raw inserts of rows into an opened report file, in one transaction.
void RawInsert(sqlite3* db, int first, int count) {
  // Without the explicit transaction, SQLite would commit after each insert, and the commits would
  // dominate the time.
  sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  for (int i = first; i < first + count; ++i) {
    const TaskDetailRecord r = DetectionRow(i);
    sqlite3_bind_int(st, 1, r.severity);
    BindText(st, 2, r.username);
    BindText(st, 3, r.hostname);
    sqlite3_bind_int64(st, 4, r.evttime);
    sqlite3_bind_int(st, 5, r.evttype);
    sqlite3_bind_int(st, 6, r.objtype);
    BindText(st, 7, r.packtype);
    BindText(st, 8, r.objname);
    BindText(st, 9, r.virname);
    sqlite3_bind_int(st, 10, r.virtype);
    sqlite3_bind_int(st, 11, r.virdanger);
    sqlite3_bind_int(st, 12, r.vircertainty);
    sqlite3_bind_int(st, 13, r.errcode);
    sqlite3_bind_int(st, 14, r.reason);
    BindText(st, 15, r.execcmd);
    sqlite3_bind_int(st, 16, r.subsys);
    BindText(st, 17, r.kbid);
    sqlite3_bind_int(st, 18, r.tm_protocol);
    sqlite3_bind_int(st, 19, r.tm_direction);
    BindText(st, 20, r.mail_sender);
    BindText(st, 21, r.mail_recipients);
    BindText(st, 22, r.mail_server);
    BindText(st, 23, r.process_name);
    sqlite3_bind_int(st, 24, r.pid);
    sqlite3_step(st);
    // A stepped statement must be reset before it can be bound again. Reset keeps the old
    // bindings, so the loop binds all 24 parameters for each row.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
}

// The caller owns the connection and must close it. The synchronous setting belongs to this
// connection, so it has to be issued on each open.
sqlite3* OpenRaw(const std::wstring& path) {
  sqlite3* db = nullptr;
  sqlite3_open(platform::text::ToUtf8(path).c_str(), &db);
  sqlite3_exec(db, "pragma synchronous = normal;", nullptr, nullptr, nullptr);
  return db;
}

void BM_ControllerDetailRows(benchmark::State& state) {
  Folder& folder = SharedFolder();
  // Detections go to the report only: the event log is not what is measured.
  Tarsk::Settings::ReportingSettings settings;
  settings.OdsEventsStoreSettings.value.UseCustomEvents = true;
  // 8194 is the evttype that DetectionRow stores; the flags keep such events in the report and out
  // of the event log.
  settings.OdsEventsStoreSettings.value.CustomEvents.push_back({8194, true, false});
  std::vector<std::shared_ptr<ev::ThreatDetectedEvent>> events;
  // Events are built ahead of the timed loop, so their construction is not measured here, whereas
  // RawInsert builds its rows inside the timed part.
  for (int i = 0; i < kDetections; ++i) events.push_back(Detection(i));
  int run = 0;
  for (auto _ : state) {
    TaskReportController controller(folder.Reports());
    controller.ApplyReportingSettings(settings);
    TaskRecord record;
    // A new rtid for each iteration keeps the runs apart: controller-run-1, -2, -3.
    record.rtid = L"controller-run-" + std::to_wstring(++run);
    record.type = 8193;
    controller.Create(record);
    controller.SetState(3);
    for (auto& e : events) controller.AddEvent(*e);
    // Still inside the timed body, as is the controller's destructor, so work finished at either
    // point counts towards the result.
    controller.SetState(12);
  }
  state.SetItemsProcessed(state.iterations() * kDetections);
}
BENCHMARK(BM_ControllerDetailRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RawSqliteDetailRows(benchmark::State& state) {
  Folder& folder = SharedFolder();
  int run = 0;
  for (auto _ : state) {
    const std::wstring path = folder.Reports() + L"raw-run-" + std::to_wstring(++run);
    // Called for its effect on the file: the report table must exist before the raw connection
    // prepares its insert.
    OpenReportFile<TaskDetailReportShema>(path);
    sqlite3* db = OpenRaw(path);
    RawInsert(db, 0, kDetections);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kDetections);
}
BENCHMARK(BM_RawSqliteDetailRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// The 1,000,000-row detail file both paged reads go through.
const std::wstring& LargeDetailFile() {
  // The static initializer runs once, so whichever paged benchmark comes first fills the file.
  // Both call this before their timed loop, which keeps the filling out of the figures.
  static const std::wstring path = [] {
    const std::wstring p = SharedFolder().Reports() + L"large-run";
    OpenReportFile<TaskDetailReportShema>(p);
    sqlite3* db = OpenRaw(p);
    RawInsert(db, 0, kQueryRows);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

void BM_PagedQuery(benchmark::State& state) {
  const std::wstring& path = LargeDetailFile();
  std::int64_t rows = 0;
  for (auto _ : state) {
    for (int position = 0; position < kQueryRows; position += kPage) {
      // The page is a snapshot copied into an in-memory table when the query runs, so this time
      // includes a copy that the raw loop does not make.
      auto page = QueryDetailRecords(path, L"", position, kPage);
      for (; !page->IsEof(); page->Next()) {
        TaskDetailRecord r;
        page->Read(r);
        benchmark::DoNotOptimize(r.pid);
        // Counts rows actually read, so a short page lowers the reported total.
        ++rows;
      }
    }
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_PagedQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

// Column indexes start at 0, while bind indexes start at 1. SQL NULL arrives as a null pointer and
// becomes an empty string.
std::wstring ColumnText(sqlite3_stmt* st, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return t == nullptr ? std::wstring() : platform::text::FromUtf8(t);
}

void BM_RawSqlitePagedQuery(benchmark::State& state) {
  const std::wstring& path = LargeDetailFile();
  sqlite3* db = OpenRaw(path);
  sqlite3_stmt* st = nullptr;
  // The star yields columns 0 to 23 and the added rowid is column 24; a column added to the table
  // would shift these positions.
  sqlite3_prepare_v2(db, "SELECT *,rowid as rowid FROM report LIMIT ? OFFSET ?", -1, &st, nullptr);
  std::int64_t rows = 0;
  for (auto _ : state) {
    // SQLite steps over the skipped rows for each OFFSET, so later pages cost more: the last one
    // passes 990,000 rows to return 10,000.
    for (int position = 0; position < kQueryRows; position += kPage) {
      sqlite3_bind_int(st, 1, kPage);
      sqlite3_bind_int(st, 2, position);
      while (sqlite3_step(st) == SQLITE_ROW) {
        TaskDetailRecord r;
        r.severity = sqlite3_column_int(st, 0);
        r.username = ColumnText(st, 1);
        r.hostname = ColumnText(st, 2);
        r.evttime = sqlite3_column_int64(st, 3);
        r.evttype = sqlite3_column_int(st, 4);
        r.objtype = sqlite3_column_int(st, 5);
        r.packtype = ColumnText(st, 6);
        r.objname = ColumnText(st, 7);
        r.virname = ColumnText(st, 8);
        r.virtype = sqlite3_column_int(st, 9);
        r.virdanger = sqlite3_column_int(st, 10);
        r.vircertainty = sqlite3_column_int(st, 11);
        r.errcode = sqlite3_column_int(st, 12);
        r.reason = sqlite3_column_int(st, 13);
        r.execcmd = ColumnText(st, 14);
        r.subsys = sqlite3_column_int(st, 15);
        r.kbid = ColumnText(st, 16);
        r.tm_protocol = sqlite3_column_int(st, 17);
        r.tm_direction = sqlite3_column_int(st, 18);
        r.mail_sender = ColumnText(st, 19);
        r.mail_recipients = ColumnText(st, 20);
        r.mail_server = ColumnText(st, 21);
        r.process_name = ColumnText(st, 22);
        r.pid = sqlite3_column_int(st, 23);
        r.rowid = sqlite3_column_int64(st, 24);
        benchmark::DoNotOptimize(r.pid);
        ++rows;
      }
      // Needed before the next page's limit and offset can be bound.
      sqlite3_reset(st);
    }
  }
  // The statement must be finalized first, since sqlite3_close refuses a connection that still has
  // one open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_RawSqlitePagedQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
