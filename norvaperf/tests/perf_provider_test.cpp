/*
 * Checks the performance counter provider without a running service. A scripted link stands in for
 * the service, and a temporary folder holds the registry values and the configuration file that
 * opening the provider needs. A typical test opens the provider, sets the link's state, collects
 * into a prefilled buffer and checks status, byte count, object count and cursor against the bytes
 * written. The remaining tests drive the notice timer, the entry points and the reader of
 * collected objects directly. Collections depend on a successful open, so the fixture's tests call
 * Initialize first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "norvaperf/perf_provider.h"
#include "platform/registry.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "tool/error.h"

namespace {

namespace pl = platform::perflib;
namespace reg = platform::registry;

// Plays the service's side of the link. The provider owns the link through a unique_ptr, so the
// answers sit in a State that the test keeps and can change between two collections.
struct FakeCounters : Tarsk::CounterLink {
  struct State {
    bool authFails = false;
    bool down = false;
    std::uint16_t status = 0;
    std::map<std::int32_t, std::uint64_t> values;
    int calls = 0;
    std::function<void()> raise;  // set: the call throws what it throws
  };
  explicit FakeCounters(State& s) : s_(s) {}
  void Authenticate() override {
    if (s_.authFails) Tarsk::ThrowRpcError(1722, __FILE__, __LINE__);
  }
  std::uint16_t GetPerformanceCounters(const std::vector<std::int32_t>& ids,
                                       std::vector<Tarsk::PerformanceCounterValue>& values) override {
    ++s_.calls;
    // The checks run in a fixed order: down wins over raise, and raise wins over status. A test
    // that switches from one failure to another must therefore clear the earlier one.
    if (s_.down) Tarsk::ThrowRpcError(1722, __FILE__, __LINE__);
    if (s_.raise) s_.raise();
    if (s_.status) return s_.status;
    for (std::int32_t id : ids) {
      // Ids without a value are left out of the answer instead of being sent as 0, which is how a
      // test makes the service omit a counter. Asking count first also keeps operator[] from
      // inserting the id.
      if (!s_.values.count(id)) continue;
      Tarsk::PerformanceCounterValue v;
      v.counterId = id;
      v.value = s_.values[id];
      values.push_back(v);
    }
    // Goes out with each successful answer, so the tests that compare the eight values also check
    // that an unknown id is ignored.
    Tarsk::PerformanceCounterValue stray;  // not one of the object's counters
    stray.counterId = 99;
    stray.value = 5;
    values.push_back(stray);
    return 0;
  }
  State& s_;
};

// The last part but one of this path is the drivername written to the ini file; a name without
// such a key fails the open with 2.
const std::wstring kKey = std::wstring(reg::kLocalMachine) +
                          L"\\SYSTEM\\CurrentControlSet\\Services\\norvaperf\\Performance";

// provider_ is built together with the fixture, before SetUp has written the registry and the ini
// file. Opening is therefore left to each test, which can change either of them first.
class PerfProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable and an empty one are both saved as an empty string, and TearDown unsets
    // the variable in both cases.
    saved_ = std::getenv("NORVA_CONFIG_DIR") ? std::getenv("NORVA_CONFIG_DIR") : "";
    ::setenv("NORVA_CONFIG_DIR", config_.str().c_str(), 1);
    Ini("[info]\r\ndrivername = norvaperf\r\n");
    // The four values span 1000 to 1017: one name and help pair for the object, then eight pairs
    // for the counters, names even and helps odd.
    ASSERT_TRUE(reg::Registry(config_.path()).SetValue(kKey, L"First Counter", reg::Value::Dword(1000)));
    ASSERT_TRUE(reg::Registry(config_.path()).SetValue(kKey, L"First Help", reg::Value::Dword(1001)));
    ASSERT_TRUE(reg::Registry(config_.path()).SetValue(kKey, L"Last Counter", reg::Value::Dword(1016)));
    ASSERT_TRUE(reg::Registry(config_.path()).SetValue(kKey, L"Last Help", reg::Value::Dword(1017)));
  }
  void TearDown() override {
    if (saved_.empty()) {
      ::unsetenv("NORVA_CONFIG_DIR");
    } else {
      ::setenv("NORVA_CONFIG_DIR", saved_.c_str(), 1);
    }
  }
  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the text is on disk before a following Initialize reads it.
  void Ini(const std::string& text) { std::ofstream(module_.path() / "norvaperfmon.ini") << text; }
  // No library exists at this path. Initialize takes the folder from it to find the ini file.
  std::string Module() const { return (module_.path() / "norvaperf.so").string(); }
  std::uint32_t Initialize() { return provider_.Initialize(Module()); }

  struct Collected {
    std::uint32_t status = 0, bytes = 0, objects = 0;
    std::size_t moved = 0;
    std::vector<std::uint8_t> area;
  };
  Collected Collect(const wchar_t* name, std::uint32_t size = 4096) {
    Collected c;
    // The fill byte shows how far a collection wrote, and the odd object count of 77 shows whether
    // the provider set the count even when it has no data.
    c.area.assign(size, 0xAB);
    void* cursor = c.area.data();
    c.bytes = size;
    c.objects = 77;
    c.status = provider_.DoCollect(name, &cursor, &c.bytes, &c.objects);
    c.moved = static_cast<std::size_t>(static_cast<std::uint8_t*>(cursor) - c.area.data());
    return c;
  }

  platform::testing::TempDir config_{"perfcfg"};
  platform::testing::TempDir module_{"perfmod"};
  std::string saved_;
  // Declared before provider_, as is notices_: the link refers to s_ and the callback appends to
  // notices_, so both must be built before the provider and outlive it.
  FakeCounters::State s_;
  std::vector<std::string> notices_;  // what the administrator was told
  Tarsk::TarskPerfProvider provider_{std::make_unique<FakeCounters>(s_),
                                     [this](const std::string& text) { notices_.push_back(text); }};
};

TEST_F(PerfProvider, WritesTheObjectWithTitleIndexesFromTheRegistry) {
  ASSERT_EQ(Initialize(), 0u);
  // From k = 1 the values need more than 32 bits, for example 0x30000000D for k = 3, so a value
  // cut to 32 bits or put in the wrong slot would show.
  for (std::int32_t k = 0; k < 8; ++k) s_.values[k] = 0x100000000ull * k + 10 + k;
  const Collected c = Collect(L"Global");
  ASSERT_EQ(c.status, 0u);
  EXPECT_EQ(c.objects, 1u);
  // 64 bytes of header, 8 definitions of 40 bytes and a counter block of 68 make 452, which is
  // padded to 456, a multiple of 8.
  EXPECT_EQ(c.bytes, 456u);
  EXPECT_EQ(c.moved, 456u);

  pl::PERF_OBJECT_TYPE h;
  std::memcpy(&h, c.area.data(), sizeof h);
  EXPECT_EQ(h.TotalByteLength, 456u);
  EXPECT_EQ(h.DefinitionLength, 64u + 40u * 8);
  EXPECT_EQ(h.HeaderLength, 64u);
  EXPECT_EQ(h.ObjectNameTitleIndex, 1000u);
  EXPECT_EQ(h.ObjectHelpTitleIndex, 1001u);
  EXPECT_EQ(h.DetailLevel, 100u);
  EXPECT_EQ(h.NumCounters, 8u);
  EXPECT_EQ(h.DefaultCounter, 0);
  EXPECT_EQ(h.NumInstances, -1);
  EXPECT_EQ(h.PerfTime, 0);
  for (std::uint32_t k = 0; k < 8; ++k) {
    pl::PERF_COUNTER_DEFINITION d;
    std::memcpy(&d, c.area.data() + 64 + 40 * k, sizeof d);
    EXPECT_EQ(d.ByteLength, 40u);
    // For k = 7 this gives 1016 and, on the next line, 1017, the last indexes that SetUp
    // registered.
    EXPECT_EQ(d.CounterNameTitleIndex, 1002u + 2 * k);
    EXPECT_EQ(d.CounterHelpTitleIndex, 1003u + 2 * k);
    EXPECT_EQ(d.DetailLevel, 100u);
    EXPECT_EQ(d.CounterType, pl::kCounterLargeRawCount);
    EXPECT_EQ(d.CounterSize, 8u);
    // Offsets count from the start of the counter block, whose first 4 bytes are its length. The
    // last value starts at 60 and ends at 68, the block's length.
    EXPECT_EQ(d.CounterOffset, 4u + 8 * k);
  }
  std::uint32_t blockLength = 0;
  // The block follows the definitions: 64 + 8 * 40 = 384.
  std::memcpy(&blockLength, c.area.data() + 384, 4);
  EXPECT_EQ(blockLength, 68u);
  EXPECT_EQ(std::vector<std::uint8_t>(c.area.begin() + 452, c.area.begin() + 456), std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(c.area[456], 0xAB);  // nothing written beyond the object

  // Reading the object back with ReadObjects checks that writer and reader agree on the layout.
  const auto objects = pl::ReadObjects(c.area.data(), c.bytes, c.objects);
  ASSERT_EQ(objects.size(), 1u);
  std::vector<std::uint64_t> expected;
  for (std::int32_t k = 0; k < 8; ++k) expected.push_back(s_.values[k]);
  EXPECT_EQ(objects[0], expected);
}

TEST_F(PerfProvider, QueryKindsSelectTheObjectOrNothing) {
  ASSERT_EQ(Initialize(), 0u);
  struct Case {
    const wchar_t* name;
    std::uint32_t objects;
  };
  // Null and empty ask for the same as Global, whose case does not matter. Otherwise the name is a
  // list of numbers and must hold 1000, the object's name index; its help index 1001 does not
  // select it. Digits count up to the first other character, so "1000x" matches, while "-1000" and
  // a number too large to hold do not.
  const Case cases[] = {{nullptr, 1},       {L"", 1},        {L"gLoBaL", 1}, {L"1000 ", 1},       {L"7 1000", 1},
                        {L"0 x -5", 0},     {L"1001", 0},    {L"Costly", 0}, {L"FOREIGN", 0},     {L"costly", 0},
                        {L"  1000  ", 1},   {L"-1000", 0},   {L"1000x", 1},  {L"99999999999999999999", 0}};
  for (const Case& c : cases) {
    const Collected got = Collect(c.name);
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.objects, c.objects) << (c.name ? platform::text::ToUtf8(c.name) : "null");
    EXPECT_EQ(got.bytes, c.objects * 456u);
    EXPECT_EQ(got.moved, c.objects * 456u);
  }
}

TEST_F(PerfProvider, ShortBuffersAndAServiceThatFailsLeaveNoData) {
  ASSERT_EQ(Initialize(), 0u);
  s_.values = {{0, 1}, {1, 2}};
  // One byte less than the object needs. Nothing is handed over: both counts become 0 and the
  // cursor stays, so a caller can retry with a larger buffer.
  Collected c = Collect(L"Global", 455);
  EXPECT_EQ(c.status, pl::kErrorMoreData);
  EXPECT_EQ(c.bytes, 0u);
  EXPECT_EQ(c.objects, 0u);
  EXPECT_EQ(c.moved, 0u);
  c = Collect(L"Global", 456);
  EXPECT_EQ(c.status, 0u);
  EXPECT_EQ(c.bytes, 456u);

  // Values the service did not return keep their last value.
  s_.values = {{1, 20}};
  // Id 0 keeps the 1 of the earlier collection, id 1 takes the new 20, and ids 2 to 7, never
  // answered so far, read 0.
  c = Collect(L"Global");
  EXPECT_EQ(pl::ReadObjects(c.area.data(), c.bytes, c.objects).at(0),
            (std::vector<std::uint64_t>{1, 20, 0, 0, 0, 0, 0, 0}));

  // The first round has the service answer with a status, the second has the call throw. Both look
  // the same to the caller: success with no objects.
  for (int failure = 0; failure < 2; ++failure) {
    s_.status = failure == 0 ? 9 : 0;
    s_.down = failure == 1;
    c = Collect(L"Global");
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(c.objects, 0u);
    EXPECT_EQ(c.bytes, 0u);
  }
}

// Whatever the service's call raises, the collection gives no data and the
// log line says which error it was.
TEST_F(PerfProvider, AnyErrorOfTheServiceGivesNoDataAndIsLoggedWithItsText) {
  ASSERT_EQ(Initialize(), 0u);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { Quenta::ThrowError(9, 0x21, "counters locked", "counters.cpp", 4); }, "counters locked"},
      {[] { throw std::runtime_error("link broke"); }, "link broke"},
      {[] { throw 7; }, "unknown error"},
  };
  for (const auto& [raise, logged] : cases) {
    SCOPED_TRACE(logged);
    const platform::testing::LogCapture log;
    s_.raise = raise;
    const Collected c = Collect(L"Global");
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(c.objects, 0u);
    EXPECT_EQ(c.bytes, 0u);
    const std::string text = log.Text();
    // The error's text is searched for from this position on, so it has to follow the prefix and
    // not merely appear somewhere in the log.
    const auto line = text.find("failed due to error: ");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find(logged, line), std::string::npos) << text;
  }
}

// The service refusing the counters to the agent's account (9): the
// administrator is told at the first refusal, then not again for ten
// minutes, and at once again after values were served; the notice names
// the account, the right and the group whose members hold it. The service's
// other failures tell nothing.
TEST_F(PerfProvider, TheAdministratorIsToldOfARefusalOnceInAWhile) {
  ASSERT_EQ(Initialize(), 0u);
  s_.status = 9;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Collect(L"Global").objects, 0u);
  ASSERT_EQ(notices_.size(), 1u);
  for (const std::string& part :
       {"(uid " + std::to_string(::geteuid()) + ")", std::string("read status and statistics (0x200)"),
        std::string("group norva-counters")}) {
    EXPECT_NE(notices_[0].find(part), std::string::npos) << part << " in " << notices_[0];
  }
  s_.status = 0;
  EXPECT_EQ(Collect(L"Global").objects, 1u);
  s_.status = 9;
  Collect(L"Global");
  EXPECT_EQ(notices_.size(), 2u);
  // Serving values once makes the next refusal due at once. Without this step the failures below
  // could stay silent just because the ten minutes were still running.
  s_.status = 0;
  Collect(L"Global");
  for (const std::uint16_t failure : {5, 0xFFFF}) {
    s_.status = failure;
    Collect(L"Global");
  }
  s_.status = 0;
  s_.down = true;
  Collect(L"Global");
  EXPECT_EQ(notices_.size(), 2u);
}

TEST(RefusalNotices, AtTheFirstRefusalThenOnceAnInterval) {
  using namespace std::chrono_literals;
  Tarsk::RefusalNotices notices(600s);
  const auto t0 = Tarsk::RefusalNotices::Clock::time_point{} + 1h;
  // Times are passed in, so nothing waits. The interval runs from the last notice, not the last
  // refusal, and its end counts: 599 is too early, 600 is due. Served values at 701 bring a notice
  // early and restart the interval, so the next one falls at 701 + 600 = 1301.
  struct Step {
    int at;       // seconds after t0
    bool served;  // values were served just before
    bool due;
  } steps[] = {{0, false, true},    {1, false, false}, {599, false, false}, {600, false, true},
               {700, false, false}, {701, true, true}, {702, false, false}, {1301, false, true}};
  for (const auto& step : steps) {
    if (step.served) notices.Served();
    EXPECT_EQ(notices.Due(t0 + std::chrono::seconds(step.at)), step.due) << "at " << step.at << " s";
  }
}

TEST_F(PerfProvider, ConfigurationAndRegistryErrorsFailTheOpen) {
  struct Case {
    std::string ini;
    std::uint32_t status;
  };
  // Status 3 stands for a drivername that is absent, empty, in another section or not acceptable
  // as a name, such as one starting with a digit or holding a path. Section and key match in any
  // case. A well-formed name without a registry key gives 2.
  const Case cases[] = {
      {"", 3},
      {"[info]\ndrivername=\n", 3},
      {"[info]\ndrivername=0perf\n", 3},
      {"[other]\ndrivername=norvaperf\n", 3},
      {"[info]\ndrivername=../norvaperf\n", 3},
      {"[INFO]\nDriverName=norvaperf\n", 0},
      {"[info]\ndrivername=missing\n", 2},
  };
  for (const Case& c : cases) {
    FakeCounters::State s;
    Tarsk::TarskPerfProvider provider(std::make_unique<FakeCounters>(s));
    Ini(c.ini);
    EXPECT_EQ(provider.Initialize(Module()), c.status) << c.ini;
  }
  std::filesystem::remove(module_.path() / "norvaperfmon.ini");
  FakeCounters::State s;
  EXPECT_EQ(Tarsk::TarskPerfProvider(std::make_unique<FakeCounters>(s)).Initialize(Module()), 3u);
  // A bare file name has no folder in which to look for the ini file, so this fails like a missing
  // file.
  EXPECT_EQ(Tarsk::TarskPerfProvider(std::make_unique<FakeCounters>(s)).Initialize("norvaperf.so"), 3u);
  // Puts a valid file back, so that the refused authentication is the one cause left. The link
  // throws 1722, but the open reports 1287.
  Ini("[info]\ndrivername=norvaperf\n");
  s.authFails = true;
  EXPECT_EQ(Tarsk::TarskPerfProvider(std::make_unique<FakeCounters>(s)).Initialize(Module()), 1287u);
}

TEST_F(PerfProvider, TitleIndexValuesMissingReadZeroAndLongOnesFail) {
  ASSERT_TRUE(reg::Registry(config_.path()).DeleteValue(kKey, L"Last Help"));
  ASSERT_EQ(Initialize(), 0u);
  // Five bytes are more than a title index of four can take, which fails the open with 87, whereas
  // the deleted value above did not.
  ASSERT_TRUE(reg::Registry(config_.path()).SetValue(kKey, L"First Help", reg::Value::Binary({1, 0, 0, 0, 0})));
  FakeCounters::State s;
  Tarsk::TarskPerfProvider provider(std::make_unique<FakeCounters>(s));
  EXPECT_EQ(provider.Initialize(Module()), 87u);
}

TEST(PerfEntryPoints, CollectWithoutAProviderGivesNothing) {
  std::vector<std::uint8_t> area(512);
  void* cursor = area.data();
  std::uint32_t bytes = 512, objects = 3;
  EXPECT_EQ(Tarsk::CollectPerformanceData(L"Global", &cursor, &bytes, &objects), 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(objects, 0u);
  EXPECT_EQ(cursor, area.data());
  // A null cursor is rejected with 87 even though no provider is open, so the arguments are
  // checked first.
  EXPECT_EQ(Tarsk::CollectPerformanceData(L"Global", nullptr, &bytes, &objects), 87u);
  EXPECT_EQ(Tarsk::ClosePerformanceData(), 0u);
}

TEST(PerfReadObjects, StopsAtWhatDoesNotLieInsideTheArea) {
  FakeCounters::State s;
  FakeCounters link(s);
  Tarsk::PerfObjectProduct object(link, nullptr);
  s.values = {{0, 5}, {7, 9}};
  // Fetches the values from the link; Write then lays out what the object holds, here twice in a
  // row.
  ASSERT_TRUE(object.UpdateCounters());
  std::vector<std::uint8_t> area(object.Size() * 2);
  object.Write(area.data());
  object.Write(area.data() + object.Size());
  EXPECT_EQ(pl::ReadObjects(area.data(), area.size(), 2).size(), 2u);
  EXPECT_EQ(pl::ReadObjects(area.data(), area.size(), 5).size(), 2u);
  // One byte short, the second object no longer fits and is dropped whole, while the first is
  // still returned.
  EXPECT_EQ(pl::ReadObjects(area.data(), area.size() - 1, 2).size(), 1u);
  EXPECT_TRUE(pl::ReadObjects(area.data(), 63, 1).empty());
  EXPECT_TRUE(pl::ReadObjects(area.data(), 455, 1).empty());
  // A counter offset pointing past the object ends that object's values.
  std::uint32_t far = 100000;
  // Byte 36 of a definition is its CounterOffset, and this is the definition with k = 3. The three
  // values before it survive, and the 9 of id 7 is no longer reached.
  std::memcpy(area.data() + 64 + 40 * 3 + 36, &far, 4);
  EXPECT_EQ(pl::ReadObjects(area.data(), object.Size(), 1).at(0), (std::vector<std::uint64_t>{5, 0, 0}));
}

}  // namespace
