// Costs of the persistence layer's common paths: a row written in its own
// write transaction, and a page of rows read through a snapshot.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "quenta/opl/qb_schema.h"
#include "quenta/opl/query.h"

namespace {

struct Folder {
  Folder() {
    const char* root = getenv("NORVA_TEST_ROOT");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/opl-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::wstring file(const char* name) const {
    const std::string p = path + "/" + name;
    return std::wstring(p.begin(), p.end());
  }
  std::string path;
};

void BM_InsertInTransaction(benchmark::State& state) {
  Folder folder;
  Quenta::opl::schema_database<qb::schema> db;
  db.open(folder.file("insert.db"));
  for (auto _ : state) {
    qb::object o;
    o.name = L"eicar.com";
    Quenta::marl::transaction guard(db.connection());
    db.insert(o);
    guard.commit();
  }
}
BENCHMARK(BM_InsertInTransaction);

void BM_ReadPage(benchmark::State& state) {
  Folder folder;
  Quenta::opl::schema_database<qb::schema> db;
  db.open(folder.file("read.db"));
  {
    Quenta::marl::transaction guard(db.connection());
    for (int i = 0; i < 5000; ++i) {
      qb::object o;
      o.name = L"object " + std::to_wstring(i);
      db.insert(o);
    }
    guard.commit();
  }
  const auto& m = Quenta::opl::record_mapping<qb::object>::instance();
  const auto q = Quenta::opl::query<qb::object>(db).order_by(m.field("name"), false);
  for (auto _ : state) {
    std::size_t n = 0;
    for (auto c = q.cursor(1000, static_cast<std::uint32_t>(state.range(0))); !c.eof(); c.move_next()) {
      qb::object o;
      c.fetch(o);
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadPage)->Arg(50)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
