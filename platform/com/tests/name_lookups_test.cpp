// The lookups of names on threads kept for them, against a name service of
// the test's whose answers it holds back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../src/name_lookups.h"
#include "platform/testing/eventually.h"

namespace {

using platform::com::internal::FoundAccount;
using platform::com::internal::Named;
using platform::com::internal::NameLookups;
using platform::testing::Eventually;
using Clock = std::chrono::steady_clock;

// Answers each name with the account of the name's length, once the test
// lets it; records the order the lookups began in.
class NameService {
 public:
  void Hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.insert(name);
  }
  void Release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(name);
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    held_.clear();
    cv_.notify_all();
  }
  std::vector<std::string> started() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  bool Started(const std::string& name) const {
    const auto all = started();
    return std::find(all.begin(), all.end(), name) != all.end();
  }
  FoundAccount Resolve(const std::string& name) {
    std::unique_lock<std::mutex> lock(mu_);
    started_.push_back(name);
    cv_.wait(lock, [&] { return !held_.contains(name); });
    return {Named::kAccount, static_cast<std::uint32_t>(name.size())};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::vector<std::string> started_;
};

// A lookup made on a thread of its own.
struct Call {
  std::atomic<bool> answered{false}, ended{false};
  FoundAccount found;
  std::thread thread;
  ~Call() {
    if (thread.joinable()) thread.join();
  }
};

std::unique_ptr<Call> Begin(NameLookups& lookups, const std::string& name, bool known,
                            Clock::duration wait = std::chrono::seconds(120)) {
  auto call = std::make_unique<Call>();
  Call* c = call.get();
  c->thread = std::thread([&lookups, c, name, known, wait] {
    c->found = lookups.LookUp(name, known, Clock::now() + wait, [c] { c->ended = true; });
    c->answered = true;
  });
  return call;
}

struct Fixture {
  explicit Fixture(std::uint32_t most, std::uint32_t reserved,
                   std::chrono::milliseconds idle = std::chrono::seconds(10))
      : service(std::make_shared<NameService>()),
        lookups(
            most, reserved, [s = service](const std::string& name) { return s->Resolve(name); }, idle) {}
  ~Fixture() { service->ReleaseAll(); }
  std::shared_ptr<NameService> service;
  NameLookups lookups;
};

// A lookup whose turn does not come before its deadline: not run, answered
// kUnknown, and its `ended` has run by the answer.
void ExpectNotRun(Fixture& f, const std::string& name, bool known) {
  bool ended = false;
  const FoundAccount found =
      f.lookups.LookUp(name, known, Clock::now() + std::chrono::milliseconds(200), [&] { ended = true; });
  EXPECT_EQ(found.named, Named::kUnknown) << name;
  EXPECT_TRUE(ended) << name << ": not run, yet its end was not told";
  EXPECT_FALSE(f.service->Started(name)) << name << " was looked up past its deadline";
}

TEST(NameLookups, RunAtMostTheirFigureAtOnceTheLastOnlyForKnownSources) {
  Fixture f(3, 1);
  for (const char* name : {"a", "bb", "kkk", "k4"}) f.service->Hold(name);
  const auto a = Begin(f.lookups, "a", false);
  const auto b = Begin(f.lookups, "bb", false);
  ASSERT_TRUE(Eventually([&] { return f.service->Started("a") && f.service->Started("bb"); }));
  // The others' two are taken: a third of theirs waits and is not run; a
  // known source's still runs, and beyond all three nobody's does.
  ExpectNotRun(f, "c", false);
  const auto k = Begin(f.lookups, "kkk", true);
  ASSERT_TRUE(Eventually([&] { return f.service->Started("kkk"); }));
  ExpectNotRun(f, "k4", true);
  EXPECT_EQ(f.lookups.running(), 3u);
  EXPECT_LE(f.lookups.threads(), 3u);
  f.service->ReleaseAll();
  for (const auto* call : {a.get(), b.get(), k.get()}) {
    ASSERT_TRUE(Eventually([&] { return call->answered.load() && call->ended.load(); }));
  }
  EXPECT_EQ(a->found.uid, 1u);
  EXPECT_EQ(b->found.uid, 2u);
  EXPECT_EQ(k->found.uid, 3u);
  EXPECT_EQ(k->found.named, Named::kAccount);
}

TEST(NameLookups, KnownSourcesLookupsGoFirstAndTheOthersWaitTheirTurns) {
  Fixture f(1, 0);
  f.service->Hold("first");
  const auto first = Begin(f.lookups, "first", false);
  ASSERT_TRUE(Eventually([&] { return f.service->Started("first"); }));
  std::vector<std::unique_ptr<Call>> others;
  for (const char* name : {"o1", "o2", "o3"}) {
    others.push_back(Begin(f.lookups, name, false));
    ASSERT_TRUE(Eventually([&] { return f.lookups.waiting() == others.size(); }));
  }
  const auto known = Begin(f.lookups, "known", true);
  ASSERT_TRUE(Eventually([&] { return f.lookups.waiting() == 4; }));
  f.service->Release("first");
  for (const auto& call : others) ASSERT_TRUE(Eventually([&] { return call->answered.load(); }));
  ASSERT_TRUE(Eventually([&] { return known->answered.load(); }));
  EXPECT_EQ(f.service->started(), (std::vector<std::string>{"first", "known", "o1", "o2", "o3"}));
  for (const auto& call : others) EXPECT_EQ(call->found.named, Named::kAccount);
  // One thread served them all, none other was started for them.
  EXPECT_EQ(f.lookups.threads(), 1u);
}

TEST(NameLookups, OneGivenUpOnHoldsItsThreadUntilItReturnsAndTellsItsEndThen) {
  Fixture f(1, 0);
  // A logon that gives up on its lookup once it runs (on a busy machine its
  // turn may come after the deadline: then it was not run, and told so).
  std::string hung;
  auto ended = std::make_shared<std::atomic<bool>>(true);
  for (int attempt = 0; *ended; ++attempt) {
    ASSERT_LT(attempt, 50) << "no lookup began within its 300 ms";
    hung = "hung" + std::to_string(attempt);
    f.service->Hold(hung);
    ended = std::make_shared<std::atomic<bool>>(false);
    const FoundAccount found =
        f.lookups.LookUp(hung, false, Clock::now() + std::chrono::milliseconds(300), [ended] { *ended = true; });
    EXPECT_EQ(found.named, Named::kUnknown);
  }
  // Its end is told once the name service returns, not before.
  ASSERT_TRUE(Eventually([&] { return f.service->Started(hung); }));
  EXPECT_EQ(f.lookups.running(), 1u);
  ExpectNotRun(f, "next", false);
  EXPECT_FALSE(ended->load()) << "its end was told while the name service still held it";
  f.service->Release(hung);
  ASSERT_TRUE(Eventually([&] { return ended->load(); }));
  const auto after = Begin(f.lookups, "after", false);
  ASSERT_TRUE(Eventually([&] { return after->answered.load(); }));
  EXPECT_EQ(after->found.uid, 5u);
}

TEST(NameLookups, StoppingAnswersThoseWaitingAndItsThreadsEnd) {
  Fixture f(2, 0, std::chrono::milliseconds(100));
  // Idle threads end on their own.
  const auto quick = Begin(f.lookups, "quick", false);
  ASSERT_TRUE(Eventually([&] { return quick->answered.load(); }));
  ASSERT_TRUE(Eventually([&] { return f.lookups.threads() == 0; })) << f.lookups.threads() << " threads kept";

  f.service->Hold("x");
  f.service->Hold("y");
  const auto x = Begin(f.lookups, "x", false);
  const auto y = Begin(f.lookups, "y", false);
  ASSERT_TRUE(Eventually([&] { return f.service->Started("x") && f.service->Started("y"); }));
  const auto waiting = Begin(f.lookups, "z", true);
  ASSERT_TRUE(Eventually([&] { return f.lookups.waiting() == 1; }));
  f.lookups.Stop();
  ASSERT_TRUE(Eventually([&] { return waiting->answered.load() && waiting->ended.load(); }));
  EXPECT_EQ(waiting->found.named, Named::kUnknown);
  EXPECT_FALSE(f.service->Started("z"));
  // After the stop nothing is looked up.
  ExpectNotRun(f, "late", true);
  f.service->ReleaseAll();
  ASSERT_TRUE(Eventually([&] { return x->ended.load() && y->ended.load(); }));
  ASSERT_TRUE(Eventually([&] { return f.lookups.threads() == 0; })) << f.lookups.threads() << " threads kept";
}

}  // namespace
