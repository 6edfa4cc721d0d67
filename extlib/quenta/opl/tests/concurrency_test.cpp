// Several processes writing one database file at once, as the main service
// and the workers do on the quarantine and backup databases.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "items.h"
#include "quenta/opl/query.h"
#include "test_util.h"

namespace {

using namespace Quenta::opl;
using opl_test::Item;
using opl_test::ItemSchema;

// Runs `work` in `n` child processes; each gets its index. Returns the exit
// codes, or fails the test (killing the children) when they do not all end
// within `limit`.
std::vector<int> RunProcesses(int n, const std::function<int(int)>& work, std::chrono::seconds limit) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      int rc = 3;
      try {
        rc = work(i);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", i, e.what());
        rc = 2;
      }
      _exit(rc);
    }
    if (pid < 0) ADD_FAILURE() << "fork failed";
    pids.push_back(pid);
  }
  std::vector<int> codes(pids.size(), -1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  while (done < pids.size()) {
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (codes[i] != -1 || pids[i] <= 0) continue;
      int status = 0;
      if (waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ++done;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      for (std::size_t i = 0; i < pids.size(); ++i) {
        if (codes[i] == -1 && pids[i] > 0) {
          kill(pids[i], SIGKILL);
          waitpid(pids[i], nullptr, 0);
        }
      }
      ADD_FAILURE() << "the writers did not finish: deadlock or livelock";
      return codes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return codes;
}

TEST(Concurrency, TwoProcessesWriteOneFileAtOnce) {
  opl_test::TempDir dir;
  const std::wstring path = dir.file("shared.db");
  opl_test::ItemMapping();
  constexpr int kRows = 150;

  // Both processes create the file and its tables at the same moment, then
  // mix read-then-write transactions with single writes.
  const auto codes = RunProcesses(
      2,
      [&](int who) {
        schema_database<ItemSchema> db;
        db.open(path);
        const auto& m = opl_test::ItemMapping();
        for (int i = 0; i < kRows; ++i) {
          Item it;
          it.number = who * 100000 + i;
          it.name = L"writer " + std::to_wstring(who);
          if (i % 3 == 0) {
            db.insert(it);  // a write without a transaction
            continue;
          }
          Quenta::marl::transaction guard(db.connection());
          const auto mine = query<Item>(db).where(equal(m.field("name"), it.name)).count();
          if (mine != static_cast<std::uint32_t>(i)) return 4;
          Quenta::marl::basic_command read(db.connection(), "select count(*) from items;");
          read.open_recordset();
          db.insert(it);
          guard.commit();
        }
        return 0;
      },
      std::chrono::seconds(120));
  for (int c : codes) EXPECT_EQ(c, 0);

  schema_database<ItemSchema> db;
  db.open(path);
  EXPECT_EQ(query<Item>(db).count(), 2u * kRows);
  std::set<std::int32_t> numbers;
  for (auto c = query<Item>(db).cursor(); !c.eof(); c.move_next()) {
    Item it;
    c.fetch(it);
    numbers.insert(it.number);
  }
  EXPECT_EQ(numbers.size(), 2u * kRows);
}

TEST(Concurrency, ReadersWalkWhileAnotherProcessWrites) {
  opl_test::TempDir dir;
  const std::wstring path = dir.file("walk.db");
  opl_test::ItemMapping();
  {
    schema_database<ItemSchema> db;
    db.open(path);
    for (int i = 0; i < 50; ++i) {
      Item it;
      it.number = i;
      db.insert(it);
    }
  }
  const auto codes = RunProcesses(
      2,
      [&](int who) {
        schema_database<ItemSchema> db;
        db.open(path);
        for (int round = 0; round < 40; ++round) {
          if (who == 0) {
            // Walk slowly: the snapshot holds no lock on the file.
            auto c = query<Item>(db).cursor();
            std::uint64_t n = 0;
            for (; !c.eof(); c.move_next()) ++n;
            if (n != c.count() || n < 50) return 5;
          } else {
            Quenta::marl::transaction guard(db.connection());
            Item it;
            it.number = 1000 + round;
            db.insert(it);
            guard.commit();
          }
        }
        return 0;
      },
      std::chrono::seconds(120));
  for (int c : codes) EXPECT_EQ(c, 0);
}

}  // namespace
