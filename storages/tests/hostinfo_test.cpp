/*
 * Tests HostInfoProvider, a cache of host names and addresses that resolves requests in the
 * background and keeps its pairs in a database file. The fixture gives it a fake resolver, a clock
 * that the test moves by hand and a callback that collects signals; Make() joins these, opens the
 * file and starts the provider. A test then pushes a request, waits on a counter or on the
 * collected signals, and reads the result back from the cache. The resolver's tables and counters
 * are shared with the fixture, since the provider takes ownership of the resolver itself. Tests
 * that change the delay or the tables do so before Make().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "storages/hostinfo.h"

using namespace Tarsk::BL;
using namespace std::chrono_literals;

namespace {

using platform::testing::Eventually;

// A resolver over fixed tables: no network. Counts its calls and how many
// run at once.
class FakeResolver : public IHostResolver {
 public:
  struct Shared {
    std::mutex m;
    std::map<std::wstring, std::wstring> forward;  // name -> address
    std::map<std::wstring, std::wstring> reverse;  // address -> name
    // inside goes up in Enter() and down at the end of ResolveAddressText(), so it is the number
    // of forward lookups running now; max_inside keeps its highest value. Atomic, because the test
    // reads them while a lookup may be running.
    std::atomic<int> forward_calls{0}, reverse_calls{0}, inside{0}, max_inside{0};
    std::chrono::milliseconds delay{0};
  };
  explicit FakeResolver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  // The call is counted before the table is searched, so a failed lookup counts too. On a miss
  // address is left untouched.
  bool ResolveAddressText(const std::wstring& name, std::wstring& address) override {
    Enter();
    ++s_->forward_calls;
    std::lock_guard g(s_->m);
    auto it = s_->forward.find(name);
    bool ok = it != s_->forward.end();
    if (ok) address = it->second;
    --s_->inside;
    return ok;
  }
  // Returns 0 on success, -1 for an address that has no text form and -2 for one missing from the
  // table. It does not pass through Enter(), so reverse lookups are neither delayed nor counted in
  // inside.
  int ReverseLookup(const SocketAddress& address, std::wstring& name) override {
    ++s_->reverse_calls;
    std::wstring text;
    if (!SocketAddressToString(address, text)) return -1;
    std::lock_guard g(s_->m);
    auto it = s_->reverse.find(text);
    if (it == s_->reverse.end()) return -2;
    name = it->second;
    return 0;
  }

 private:
  // Runs before the table's mutex is taken, so the delay does not hold the lock and overlapping
  // lookups would show up in inside.
  void Enter() {
    int n = ++s_->inside;
    int m = s_->max_inside.load();
    // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends when n is
    // stored or another thread has stored at least as much: with n=2 and m=1 it writes 2, with n=1
    // and m=2 it writes nothing.
    while (n > m && !s_->max_inside.compare_exchange_weak(m, n)) {
    }
    if (s_->delay.count()) std::this_thread::sleep_for(s_->delay);
  }
  std::shared_ptr<Shared> s_;
};

class HostInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("hostinfo");
    dir_ = folder_->str();
    std::filesystem::create_directories(dir_ + "/Data");
    // The cache file lies in the Data folder made just above; the test that writes this file
    // itself relies on that folder being there.
    path_ = HostInfoCacheFile(platform::text::FromUtf8(dir_));
    shared_ = std::make_shared<FakeResolver::Shared>();
    // The map compares names with their case, so the upper-case spelling needs an entry of its
    // own.
    shared_->forward = {{L"localhost", L"127.0.0.1"}, {L"LOCALHOST", L"127.0.0.1"}, {L"ip6-localhost", L"::1"}};
    shared_->reverse = {{L"127.0.0.1", L"localhost"}, {L"::1", L"ip6-localhost"}, {L"10.0.0.1", L"liar"}};
  }
  void TearDown() override {
    // The provider goes first: its callbacks use the fixture's members and its cache file lies in
    // the folder removed next.
    provider_.reset();
    folder_.reset();
  }

  // 1800 is the age at which an entry becomes stale, in the units of now_. The callbacks capture
  // the fixture, so the provider must not outlive it. A test that calls this a second time resets
  // provider_ first, so that the file is not held by two providers.
  HostInfoProvider& Make() {
    provider_ = std::make_unique<HostInfoProvider>(
        1800,
        [this](const HostInfoResolvedSignal& s) {
          std::lock_guard g(signals_lock_);
          signals_.push_back(s);
        },
        std::make_unique<FakeResolver>(shared_), [this] { return now_.load(); });
    provider_->Open(path_);
    provider_->Start();
    return *provider_;
  }
  // Takes the lock because the signal callback may be adding to the vector while a test polls the
  // count.
  std::size_t SignalCount() {
    std::lock_guard g(signals_lock_);
    return signals_.size();
  }

  std::optional<platform::testing::TempDir> folder_;
  std::string dir_;
  std::wstring path_;
  std::shared_ptr<FakeResolver::Shared> shared_;
  // The provider reads this clock through a callback, possibly from its own threads, while the
  // test advances it.
  std::atomic<std::int64_t> now_{1000000};
  std::mutex signals_lock_;
  std::vector<HostInfoResolvedSignal> signals_;
  // Declared last, so it is destroyed before the members that its callbacks use, even without
  // TearDown().
  std::unique_ptr<HostInfoProvider> provider_;
};

}  // namespace

// Checks that text becomes an address and returns to the same text. Only complete numeric
// addresses are accepted: a name, three octets, an empty text and a trailing space all fail.
TEST(HostAddress, ParseAndFormat) {
  struct Case {
    const wchar_t* text;
    bool ok;
    std::uint32_t length;
    const wchar_t* back;
  } cases[] = {
      {L"10.0.0.1", true, 16, L"10.0.0.1"},
      {L"::1", true, 28, L"::1"},
      {L"fe80:1234:5678:9abc:def0:1234:5678:9abc", true, 28, L"fe80:1234:5678:9abc:def0:1234:5678:9abc"},
      {L"localhost", false, 0, nullptr},
      {L"10.0.0", false, 0, nullptr},
      {L"", false, 0, nullptr},
      {L"1.2.3.4 ", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SocketAddress a;
    ASSERT_EQ(ParseSocketAddress(c.text, a), c.ok) << c.text;
    // A refused text leaves no address to convert back, so the remaining checks are skipped.
    if (!c.ok) continue;
    EXPECT_EQ(a.length, c.length) << c.text;
    std::wstring text;
    ASSERT_TRUE(SocketAddressToString(a, text));
    EXPECT_EQ(text, c.back);
  }
  // A default address has no text form. The unique_ptr only supplies a string to write to, and it
  // lives until the end of the statement.
  EXPECT_FALSE(SocketAddressToString(SocketAddress{}, *std::make_unique<std::wstring>()));
  EXPECT_EQ(MakeUpper(L"host-a.example"), L"HOST-A.EXAMPLE");
}

// Follows one entry past its age limit. Stored at 1000000, it has age 1799 at the second request
// and is still fresh; one unit more makes it 1800, which is stale and causes one new lookup.
TEST_F(HostInfoTest, NameRequestIsResolvedCachedAndNotRepeatedWhileFresh) {
  auto& p = Make();
  p.ResolveHostInfo(L"");  // ignored
  p.ResolveHostInfo(L"localhost");
  ASSERT_TRUE(Eventually([&] { return SignalCount() == 1; }));
  HostInfo info;
  ASSERT_TRUE(p.FindByName(L"localhost", info));
  EXPECT_EQ(info.host_addr, L"127.0.0.1");
  EXPECT_EQ(info.updated_time, now_.load());
  int calls = shared_->forward_calls.load();
  // One call in all also shows that the empty name above did not reach the resolver.
  EXPECT_EQ(calls, 1);

  now_ += 1799;  // still fresh
  p.ResolveHostInfo(L"localhost");
  // A lookup that must not happen cannot be waited for, so the test gives the queue time to make
  // one before it compares the counter.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shared_->forward_calls.load(), calls);

  now_ += 1;  // stale: looked up once more; same address, so no new signal
  p.ResolveHostInfo(L"localhost");
  ASSERT_TRUE(Eventually([&] { return shared_->forward_calls.load() == calls + 1; }));
  // The counter rises at the start of the lookup. The pause leaves time for its result to be
  // handled, so a wrong second signal would be seen below.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(shared_->forward_calls.load(), calls + 1);
  EXPECT_EQ(SignalCount(), 1u);
}

TEST_F(HostInfoTest, AddressRequestIsCheckedBothWays) {
  auto& p = Make();
  p.ResolveHostInfo(L"127.0.0.1");
  ASSERT_TRUE(Eventually([&] { return SignalCount() == 1; }));
  HostInfo info;
  ASSERT_TRUE(p.FindByAddress(L"127.0.0.1", info));
  EXPECT_EQ(info.host_name, L"LOCALHOST");
  {
    std::lock_guard g(signals_lock_);
    EXPECT_EQ(signals_[0].hostName, L"LOCALHOST");
    EXPECT_EQ(signals_[0].hostAddress, L"127.0.0.1");
  }
  // Fresh in the map by address: no further lookup.
  int reverse = shared_->reverse_calls.load();
  p.ResolveHostInfo(L"127.0.0.1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shared_->reverse_calls.load(), reverse);

  // A name that does not lead back to the address is not taken.
  p.ResolveHostInfo(L"10.0.0.1");
  ASSERT_TRUE(Eventually([&] { return shared_->reverse_calls.load() == reverse + 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(p.FindByAddress(L"10.0.0.1", info));
  EXPECT_EQ(SignalCount(), 1u);

  p.ResolveHostInfo(L"::1");
  ASSERT_TRUE(Eventually([&] { return SignalCount() == 2; }));
  ASSERT_TRUE(p.FindByAddress(L"::1", info));
  EXPECT_EQ(info.host_name, L"IP6-LOCALHOST");
}

TEST_F(HostInfoTest, EachQueueDrainsOneItemAtATime) {
  // The delay and the table are set before Make(), while no provider thread exists that could read
  // them. Twenty lookups of 5 ms keep the queue filled long enough for an overlap to show.
  shared_->delay = 5ms;
  for (int i = 0; i < 20; ++i) shared_->forward[L"host" + std::to_wstring(i)] = L"10.1.0." + std::to_wstring(i);
  auto& p = Make();
  for (int i = 0; i < 20; ++i) p.ResolveHostInfo(L"host" + std::to_wstring(i));
  ASSERT_TRUE(Eventually([&] { return SignalCount() == 20; }));
  // A second lookup started during another's delay would have raised this to 2.
  EXPECT_EQ(shared_->max_inside.load(), 1);
  // Handled in the order pushed.
  std::lock_guard g(signals_lock_);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(signals_[i].hostName, L"host" + std::to_wstring(i));
}

TEST_F(HostInfoTest, StopWaitsForTheRunningResolution) {
  shared_->delay = 100ms;
  auto& p = Make();
  p.ResolveHostInfo(L"localhost");
  // Waits until the lookup is inside its 100 ms delay, so that Stop() is called in the middle of
  // it. A Stop() that returned early would leave inside at 1.
  ASSERT_TRUE(Eventually([&] { return shared_->inside.load() == 1; }));
  p.Stop();
  EXPECT_EQ(shared_->inside.load(), 0);
}

TEST_F(HostInfoTest, CachePersistsAcrossReopenAndKeepsOneRowPerPair) {
  {
    auto& p = Make();
    p.UpdateCachedHostInfo(L"alpha", L"10.0.0.5");
    p.UpdateCachedHostInfo(L"alpha", L"10.0.0.6");  // replaces the row of the name
    p.UpdateCachedHostInfo(L"beta", L"10.0.0.7");
    p.UpdateCachedHostInfo(L"gamma", L"10.0.0.7");  // replaces the row of the address
    // Ends the first provider before the file is examined and opened again.
    provider_.reset();
  }
  struct stat st {};
  ASSERT_EQ(::stat(platform::text::ToUtf8(path_).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Quenta::opl::schema_database<HostInfoCacheSchema> db;
  db.open(path_);
  EXPECT_EQ(Quenta::opl::query<HostInfo>(db).count(), 2u);

  auto& p = Make();
  HostInfo info;
  ASSERT_TRUE(p.FindByName(L"alpha", info));
  EXPECT_EQ(info.host_addr, L"10.0.0.6");
  // The clock has not moved since the rows were written, which is also why the request below finds
  // them fresh.
  EXPECT_EQ(info.updated_time, now_.load());
  ASSERT_TRUE(p.FindByAddress(L"10.0.0.7", info));
  EXPECT_EQ(info.host_name, L"gamma");
  // Fresh from the file: a request causes no lookup.
  p.ResolveHostInfo(L"alpha");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shared_->forward_calls.load(), 0);
}

TEST_F(HostInfoTest, AFileThatIsNoDatabaseIsRefusedWithAnError) {
  // An SQLite file starts with a fixed header text, which 4096 equal bytes do not contain. The
  // temporary stream is closed at the end of the statement, so the bytes are on disk before Open()
  // reads them.
  std::ofstream(platform::text::ToUtf8(path_), std::ios::binary) << std::string(4096, '\x5a');
  // This provider has no signal callback and is not started; updating and searching the cache must
  // work all the same.
  HostInfoProvider p(1800, nullptr, std::make_unique<FakeResolver>(shared_), [this] { return now_.load(); });
  EXPECT_THROW(p.Open(path_), Quenta::Error);
  // Without its file the cache still answers from memory.
  p.UpdateCachedHostInfo(L"alpha", L"10.0.0.5");
  HostInfo info;
  EXPECT_TRUE(p.FindByName(L"alpha", info));
}

namespace {

// Every log line, "<level> <logger> <message>", for the test to read.
class LogCapture : public platform::testing::LogCapture {
 public:
  LogCapture() : platform::testing::LogCapture("%p %c %m%n") {}
};

}  // namespace

// Calls the resolving methods directly instead of queuing requests, so each log line must be there
// as soon as the call returns.
TEST_F(HostInfoTest, ResolutionsAreLoggedWithTheirHandlersName) {
  LogCapture capture;
  auto& p = Make();
  struct Case {
    // Returns void because ASSERT_TRUE inside a lambda leaves just that lambda, not the test.
    std::function<void()> run;
    const char* line;
  } cases[] = {
      {[&] { p.ResolveAddressByName(L"nowhere"); },
       "WARN bl HostInfoProvider::ResolveAddressByNameQueueHandler: failed to get host address, host_name=nowhere"},
      {[&] { p.ResolveAddressByName(L"localhost"); },
       "INFO bl HostInfoProvider::ResolveAddressByNameQueueHandler: host address resolved, host_name=localhost, "
       "host_addr=127.0.0.1"},
      {[&] { p.ResolveNameByAddress(SocketAddress{}); },
       "WARN bl HostInfoProvider::ResolveNameByAddressQueueHandler: failed to convert host address"},
      {[&] {
         SocketAddress a;
         ASSERT_TRUE(ParseSocketAddress(L"10.9.9.9", a));
         p.ResolveNameByAddress(a);
       },
       "WARN bl HostInfoProvider::ResolveNameByAddressQueueHandler: failed to get host name, host_addr=10.9.9.9"},
      {[&] {
         SocketAddress a;
         ASSERT_TRUE(ParseSocketAddress(L"::1", a));
         p.ResolveNameByAddress(a);
       },
       "INFO bl HostInfoProvider::ResolveNameByAddressQueueHandler: host name resolved, host_name=ip6-localhost, "
       "host_addr=::1"},
  };
  for (const auto& c : cases) {
    c.run();
    // The added newline makes the match reach the end of the line, so extra text after the message
    // fails the test.
    EXPECT_NE(capture.Text().find(std::string(c.line) + "\n"), std::string::npos) << c.line;
  }
  // A name that does not lead back to its address is dropped without a line.
  SocketAddress liar;
  ASSERT_TRUE(ParseSocketAddress(L"10.0.0.1", liar));
  // Earlier cases have already logged warnings, so only the text added after this point is
  // examined.
  const std::size_t before = capture.Text().size();
  p.ResolveNameByAddress(liar);
  const std::string after = capture.Text().substr(before);
  EXPECT_EQ(after.find("host_name=liar\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("WARN"), std::string::npos) << after;
}

TEST_F(HostInfoTest, CacheFileHoldsTheTableAsDeclaredAndTheFirstRowOfAKeyWins) {
  {
    Quenta::opl::schema_database<HostInfoCacheSchema> db;
    db.open(path_);
    // Each tuple deduces to a wide character pointer, a second one and an int, so literals of
    // different lengths still form one list.
    for (auto [name, addr, time] : {std::tuple{L"dup", L"10.0.0.1", 5}, std::tuple{L"dup", L"10.0.0.2", 6},
                                    std::tuple{L"other", L"10.0.0.1", 7}}) {
      HostInfo row;
      row.host_name = name;
      row.host_addr = addr;
      row.updated_time = time;
      db.insert(row);
    }
    auto rs = db.connection().execute("select sql from sqlite_master where name='HostInfoCache';");
    ASSERT_FALSE(rs.eof());
    // SQLite keeps the statement as given, with its first two words in
    // upper case.
    EXPECT_EQ(rs.fields().at(0).as_string(),
              "CREATE TABLE HostInfoCache (host_name text,host_addr text,updated_time int)");
  }
  auto& p = Make();
  HostInfo info;
  ASSERT_TRUE(p.FindByName(L"dup", info));
  EXPECT_EQ(info.host_addr, L"10.0.0.1");
  EXPECT_EQ(info.updated_time, 5);
  ASSERT_TRUE(p.FindByAddress(L"10.0.0.1", info));
  EXPECT_EQ(info.host_name, L"dup");
  ASSERT_TRUE(p.FindByName(L"other", info));
  EXPECT_EQ(info.updated_time, 7);
}
