// The persistence layer beside raw SQLite doing the same statements on the
// same rows, in the same run.
//
//   Insert/N  N quarantine rows made and inserted in one write transaction
//             peer: the same rows bound and stepped on one prepared statement
//   Page/O    a page of 1,000 rows at offset O of 100,000 in row order, read
//             into records; the layer copies the page into its snapshot first
//   PageByName/O  the same ordered by name without regard to case (as the
//             quarantine list is), where sorting the table takes most of the time
//             peer: the same select on an open connection, read into records
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/text.h"
#include "quenta/opl/qb_schema.h"
#include "quenta/opl/query.h"
#include "ratio_reporter.h"

namespace {

namespace text = platform::text;

// Makes its own directory when constructed and removes it with its contents when destroyed, so the
// database files of two runs never meet. An unset or empty NORVA_TEST_ROOT falls back to /tmp.
struct Folder {
  Folder() {
    const char* root = getenv("NORVA_TEST_ROOT");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/opl-bench-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern names the real directory only
    // after this call.
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path = pattern;
  }
  ~Folder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::wstring file(const char* name) const { return text::FromUtf8(path + "/" + name); }
  std::string path;
};

// Aborts on any code but OK, ROW and DONE, so the same helper serves open, prepare, exec and step
// calls.
void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// A row as the quarantine store makes it: a new identifier, the local time.
qb::object MakeRow(std::int64_t i) {
  qb::object o;
  o.path = L"/srv/share/projects/" + std::to_wstring(i % 97) + L"/";
  // 100003 is prime, so every i below it gives a different number, out of row order: 1 gives 7919,
  // 13 gives 102947 - 100003 = 2944. Sorting by name thus has real work to do and meets no equal
  // names in the 100,000-row table.
  o.name = L"Object " + std::to_wstring((i * 7919) % 100003) + L".exe";
  o.virname = L"EICAR-Test-File";
  o.size = static_cast<std::uint64_t>(1000 + i);
  o.user = L"EXAMPLE\\operator";
  return o;
}

// The raw side creates its tables from the layer's own schema text, so both sides fill the same
// tables. The text is built on the first call and kept.
const std::string& CreateText() {
  static const std::string text = Quenta::opl::schema<qb::schema>::instance().create_text();
  return text;
}

// ---- raw SQLite ---------------------------------------------------------------------------

struct RawDb {
  explicit RawDb(const std::wstring& path) {
    Check(sqlite3_open_v2(text::ToUtf8(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
          db);
    Exec("pragma synchronous = off;");
    // SQLite applies a new page size only while the database is still empty, so this must come
    // before the tables are created; on the filled page file it changes nothing.
    Exec("pragma page_size=4096;");
  }
  // sqlite3_close refuses to close while a statement is not finalized, which is why RawInsert and
  // RawPage finalize theirs before returning.
  ~RawDb() { sqlite3_close(db); }
  void Exec(const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }
  sqlite3* db = nullptr;
};

void BindText(sqlite3_stmt* st, int index, const std::wstring& value) {
  const std::string bytes = text::ToUtf8(value);
  // SQLITE_TRANSIENT makes SQLite take its own copy; bytes is gone when this function returns,
  // before the statement is stepped.
  sqlite3_bind_text64(st, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::wstring ColumnText(sqlite3_stmt* st, int index) {
  // The text is fetched before its length, so that sqlite3_column_bytes counts the UTF-8 form. A
  // null value gives an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
  return p != nullptr ? text::FromUtf8(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, index))))
                      : std::wstring();
}

// Uses the layer's own insert statement, so the bind positions below must follow its column order.
// Compiling the statement and committing are part of the measured work.
void RawInsert(RawDb& raw, std::int64_t rows) {
  raw.Exec("begin immediate transaction;");
  sqlite3_stmt* st = nullptr;
  const std::string& insert = Quenta::opl::record_mapping<qb::object>::instance().insert_statement();
  Check(sqlite3_prepare_v2(raw.db, insert.c_str(), -1, &st, nullptr), raw.db);
  for (std::int64_t i = 0; i < rows; ++i) {
    const qb::object o = MakeRow(i);
    BindText(st, 1, o.uuid);
    BindText(st, 2, o.path);
    BindText(st, 3, o.name);
    BindText(st, 4, o.virname);
    sqlite3_bind_int(st, 5, o.virtype);
    sqlite3_bind_int(st, 6, o.level);
    sqlite3_bind_int64(st, 7, o.time);
    sqlite3_bind_int64(st, 8, static_cast<sqlite3_int64>(o.size));
    sqlite3_bind_int(st, 9, o.status);
    sqlite3_bind_int(st, 10, o.sent);
    BindText(st, 11, o.user);
    Check(sqlite3_step(st), raw.db);
    // A stepped statement must be reset before it takes new values; the old bindings stay, but the
    // next round overwrites all eleven.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  raw.Exec("commit transaction;");
}

// Compiles and runs the select anew on each call. Columns count from 0 where parameters count from
// 1, so uuid is bound at 1 and read at 0; the added rowid comes last, at 11. The sum of the name
// lengths gives the caller a result that depends on the rows.
std::size_t RawPage(RawDb& raw, const std::string& order, std::uint32_t offset, std::uint32_t count) {
  const std::string sql = "SELECT *,rowid as rowid FROM objects " + order + " LIMIT " + std::to_string(count) +
                          " OFFSET " + std::to_string(offset);
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &st, nullptr), raw.db);
  std::size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    qb::object o;
    o.uuid = ColumnText(st, 0);
    o.path = ColumnText(st, 1);
    o.name = ColumnText(st, 2);
    o.virname = ColumnText(st, 3);
    o.virtype = sqlite3_column_int(st, 4);
    o.level = sqlite3_column_int(st, 5);
    o.time = sqlite3_column_int64(st, 6);
    o.size = static_cast<std::uint64_t>(sqlite3_column_int64(st, 7));
    o.status = sqlite3_column_int(st, 8);
    o.sent = sqlite3_column_int(st, 9);
    o.user = ColumnText(st, 10);
    o.rowid = sqlite3_column_int64(st, 11);
    n += o.name.size();
  }
  sqlite3_finalize(st);
  return n;
}

}  // namespace

namespace {

// ---- bulk insert -------------------------------------------------------------------------

void BM_Insert(benchmark::State& state) {
  Folder folder;
  const std::wstring path = folder.file("insert.db");
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from a new file; removing the old one, opening and creating the tables
    // happen with the clock stopped.
    std::filesystem::remove(folder.path + "/insert.db");
    {
      Quenta::opl::schema_database<qb::schema> db;
      db.open(path);
      state.ResumeTiming();
      Quenta::marl::transaction guard(db.connection());
      for (std::int64_t i = 0; i < state.range(0); ++i) {
        qb::object o = MakeRow(i);
        db.insert(o);
      }
      guard.commit();
      // The clock stops after the commit but before the scope ends, so closing the database is not
      // counted. It runs again before the loop asks for the next iteration.
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RawInsert(benchmark::State& state) {
  Folder folder;
  const std::wstring path = folder.file("insert.db");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(folder.path + "/insert.db");
    {
      RawDb raw(path);
      raw.Exec(CreateText().c_str());
      state.ResumeTiming();
      // Only this call is timed: rows are made inside it, as they are in the timed part of
      // BM_Insert.
      RawInsert(raw, state.range(0));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- a page of a large table ---------------------------------------------------------------

constexpr std::int64_t kTableRows = 100000;
// The largest offset used, 50000, leaves more than 1,000 rows behind it, so every page is full and
// the item counts hold.
constexpr std::uint32_t kPageRows = 1000;

struct PageFile {
  PageFile() : path(folder.file("page.db")) {
    RawDb raw(path);
    raw.Exec(CreateText().c_str());
    RawInsert(raw, kTableRows);
  }
  // Must stay declared before path, whose initializer calls folder.file.
  Folder folder;
  std::wstring path;
};

// The table is built on the first call and shared by the page benchmarks. They call this before
// their timing loop starts, so filling it is not measured.
PageFile& Pages() {
  static PageFile file;
  return file;
}

// The query is built once by the caller, while each iteration opens a new cursor and so reads the
// page again.
void ReadPages(benchmark::State& state, const Quenta::opl::query<qb::object>& q) {
  for (auto _ : state) {
    std::size_t n = 0;
    for (auto c = q.cursor(static_cast<std::uint32_t>(state.range(0)), kPageRows); !c.eof(); c.move_next()) {
      qb::object o;
      c.fetch(o);
      n += o.name.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kPageRows);
}

void BM_Page(benchmark::State& state) { ReadPages(state, Quenta::opl::query<qb::object>(Pages().path)); }

void BM_PageByName(benchmark::State& state) {
  const auto& m = Quenta::opl::record_mapping<qb::object>::instance();
  ReadPages(state, Quenta::opl::query<qb::object>(Pages().path).order_by(m.field("name"), false));
}

void RawPages(benchmark::State& state, const std::string& order) {
  // Opened outside the loop, so the peer's times include compiling the select but not opening the
  // file.
  RawDb raw(Pages().path);
  for (auto _ : state)
    benchmark::DoNotOptimize(RawPage(raw, order, static_cast<std::uint32_t>(state.range(0)), kPageRows));
  state.SetItemsProcessed(state.iterations() * kPageRows);
}

void BM_RawPage(benchmark::State& state) { RawPages(state, ""); }
// The order text is spliced between the table name and LIMIT, hence the trailing space; an empty
// one leaves the plain table scan.
void BM_RawPageByName(benchmark::State& state) { RawPages(state, "order by name collate nocase asc , rowid asc "); }

// Each Arg becomes part of the benchmark's name, as in BM_Insert/1000, and main pairs the two
// sides by these names.
BENCHMARK(BM_Insert)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInsert)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Page)->Arg(0)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPage)->Arg(0)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageByName)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPageByName)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

// A pair prints only when both names were run, so a changed Arg or a filter drops its line
// silently. A ratio above its target marks the line but leaves the exit code 0.
int main(int argc, char** argv) {
  return quenta_bench::RunWithRatios(argc, argv,
                                     {
                                         {"BM_Insert/1000", "BM_RawInsert/1000", 1.5},
                                         {"BM_Insert/10000", "BM_RawInsert/10000", 1.5},
                                         {"BM_Insert/100000", "BM_RawInsert/100000", 1.5},
                                         {"BM_Page/0", "BM_RawPage/0", 2},
                                         {"BM_Page/50000", "BM_RawPage/50000", 2},
                                         {"BM_PageByName/0", "BM_RawPageByName/0", 2},
                                     });
}
