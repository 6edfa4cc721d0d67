// The statistics records in their serialized form (golden layouts of the
// binary container form, read back with a decoder of its own), the version
// rules of the readers, the holders and their factory, and the integrators.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/testing/binary_form_decoder.h"
#include "quenta/serialization/stldtree.h"
#include "tool/error.h"
#include "tarsk/statistics/task_statistics_holder.h"
#include "tarsk/statistics/task_statistics_integrator.h"

namespace Tarsk::Statistics {
namespace {

namespace QS = Quenta::Serialization;
using platform::testing::BinaryFormDecoder;

// Counter n holds 100 + n, so that every key shows which counter it carries.
const ObjectCounters kObjects{101, 102, 103, 104, 105, 106, 107, 108, 109,
                              110, 111, 112, 113, 114, 115, 116, 117};
const TrafficScanCounters kTrafficBlock{101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112};

const OasTaskStatistics kOas{kObjects, {118, 119, 120, 121, 122, 123, 124, 125}, {126, 127}, 128};
const SCTaskStatistics kScript{101, 102, 103, 104};
const WebTrafficStatistics kWeb{kTrafficBlock, 113, 114, 115, 116, 117};
const MailTrafficStatistics kMail{kTrafficBlock, 113, 114, 115, 116, 117, 118, 119};
const ScanTaskStatistics kScan{kObjects, {118, 119}};
const IntegrityCheckStatistics kIntegrity{101, 102, 103};
const TransferStatistics kTransfer{4096};
const ModuleUpdateStatistics kModule{{4096}, 102, 103, 104, 0, true, false, 108};

// The layout lines of counters `first`..`last` holding 100 + key (from
// `value` on when given), indented by `depth`.
std::string Counters(std::uint32_t first, std::uint32_t last, int depth = 0, std::uint32_t value = 0) {
  std::string out;
  for (std::uint32_t key = first; key <= last; ++key) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + std::to_string(key) + " ulong " +
           std::to_string(value ? value + key - first : 100 + key) + "\n";
  }
  return out;
}

std::string Version(std::uint16_t major, std::uint16_t minor, int depth = 0) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  return indent + "65280 array 2\n" + indent + "  - ushort " + std::to_string(major) + "\n" + indent +
         "  - ushort " + std::to_string(minor) + "\n";
}

std::vector<std::uint8_t> Bytes(const TaskStatisticsHolderBase& holder) {
  auto container = QS::StlDTree::CreateContainer();
  holder.Serialize(*container);
  return QS::StlDTree::ToBinary(*container);
}

template <std::int32_t N>
TaskStatisticsHolderPtr Holder(const typename TaskStatisticsHolder<N>::Record& record) {
  return std::make_shared<TaskStatisticsHolder<N>>(record);
}

// ---- Serialized forms ---------------------------------------------------------------

// Every record's keys, types, nesting and versions, as the worker writes
// them and the clients read them.
TEST(TaskStatisticsRecords, GoldenLayouts) {
  struct Case {
    const char* name;
    TaskStatisticsHolderPtr holder;
    std::string layout;
  };
  const Case cases[] = {
      {"protection 4097", Holder<4097>(kOas),
       Counters(1, 17) + "18 container\n" + Counters(1, 8, 1, 118) + Version(1, 0, 1) +
           "19 ulong 126\n20 ulong 127\n21 ulong 128\n" + Version(1, 2)},
      {"script 4098", Holder<4098>(kScript), Counters(1, 4) + Version(1, 0)},
      {"web traffic 4100", Holder<4100>(kWeb),
       "1 container\n" + Counters(1, 12, 1) + Version(1, 0, 1) + Counters(2, 6, 0, 113) + Version(1, 0)},
      {"mail traffic 4101", Holder<4101>(kMail),
       "1 container\n" + Counters(1, 12, 1) + Version(1, 0, 1) + Counters(2, 8, 0, 113) + Version(1, 0)},
      {"scan 8193", Holder<8193>(kScan), Counters(1, 19) + Version(1, 1)},
      {"quarantine scan 8194", Holder<8194>(kScan), Counters(1, 19) + Version(1, 1)},
      {"integrity 8195", Holder<8195>(kIntegrity), Counters(1, 3) + Version(1, 0)},
      {"bases update 16385", Holder<16385>(kTransfer), "1 ulong 4096\n" + Version(1, 0)},
      {"module update 16386", Holder<16386>(kModule),
       "1 container\n  1 ulong 4096\n" + Version(1, 0, 1) + Counters(2, 4, 0, 102) + "5 ulong 0\n6 bool true\n7 bool false\n8 ulong 108\n" + Version(1, 1)},
      {"rollback 16388", Holder<16388>({}), Version(1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BinaryFormDecoder::Decode(Bytes(*c.holder)), c.layout);
  }
}

// Every holder the factory makes reads back what it wrote, with its type.
TEST(TaskStatisticsRecords, HoldersRoundTrip) {
  const std::vector<TaskStatisticsHolderPtr> written = {
      Holder<4097>(kOas),         Holder<4098>(kScript),      Holder<4100>(kWeb),     Holder<4101>(kMail),
      Holder<8193>(kScan),        Holder<8194>(kScan),        Holder<8195>(kIntegrity), Holder<16385>(kTransfer),
      Holder<16386>(kModule),     Holder<16387>(kTransfer),   Holder<16388>({}),      Holder<16390>(kTransfer),
      Holder<16391>(kModule),
  };
  for (const auto& holder : written) {
    SCOPED_TRACE(holder->GetType());
    auto read = CreateTaskStatisticsHolder(holder->GetType());
    ASSERT_EQ(read->GetType(), holder->GetType());
    if (holder->GetType() != 16388) {
      EXPECT_NE(Bytes(*read), Bytes(*holder));  // a new holder is zeroed
    }
    read->Deserialize(*QS::StlDTree::CreateContainer(Bytes(*holder)));
    EXPECT_EQ(Bytes(*read), Bytes(*holder));
    auto clone = read->Clone();
    EXPECT_EQ(clone->GetType(), holder->GetType());
    EXPECT_EQ(Bytes(*clone), Bytes(*holder));
  }
}

// An older minor version lacks the keys it did not have yet; another major
// version, a missing key and a key of the wrong kind are refused, and the
// holder keeps its record.
TEST(TaskStatisticsRecords, ReadingRules) {
  auto scan10 = QS::StlDTree::CreateContainer();
  QS::WriteVersion(*scan10, QS::kVersionTag, 1, 0);
  for (std::uint32_t key = 1; key <= 17; ++key) {
    const std::wstring name = std::to_wstring(key);
    scan10->Write(QS::Tag{key, name.c_str()}, key);
  }
  TaskStatisticsHolder<8193> scan(kScan);
  scan.Deserialize(*scan10);
  EXPECT_EQ(scan.GetRecord().Objects.ThreatsDetected, 17u);
  EXPECT_EQ(scan.GetRecord().Scan, ScanFigures{});

  // The same keys under 1.1 miss 18 and 19.
  QS::WriteVersion(*scan10, QS::kVersionTag, 1, 1);
  TaskStatisticsHolder<8193> kept(kScan);
  EXPECT_THROW(kept.Deserialize(*scan10), QS::ContainerElementAccessError);
  EXPECT_EQ(kept.GetRecord(), kScan);

  for (std::uint16_t major : {0, 2}) {
    SCOPED_TRACE(major);
    QS::WriteVersion(*scan10, QS::kVersionTag, major, 0);
    EXPECT_THROW(kept.Deserialize(*scan10), QS::IncompatibleVersionError);
    auto rollback = QS::StlDTree::CreateContainer();
    QS::WriteVersion(*rollback, QS::kVersionTag, major, 0);
    EXPECT_THROW(TaskStatisticsHolder<16388>().Deserialize(*rollback), QS::IncompatibleVersionError);
  }
  EXPECT_EQ(kept.GetRecord(), kScan);

  // The protection record's key 18 is a nested container, not a counter.
  auto oas = QS::StlDTree::CreateContainer();
  TaskStatisticsHolder<4097>(kOas).Serialize(*oas);
  oas->Write(QS::Tag{18, L"18"}, std::uint32_t{5});
  TaskStatisticsHolder<4097> oasHolder;
  EXPECT_THROW(oasHolder.Deserialize(*oas), QS::ContainerElementAccessError);
  EXPECT_EQ(oasHolder.GetRecord(), OasTaskStatistics{});

  // A protection record as reports stored it before the denied accesses
  // (1.1, no key 21) reads whole, with 0 denied; under 1.2 key 21 is needed.
  auto oas11 = QS::StlDTree::CreateContainer();
  QS::WriteVersion(*oas11, QS::kVersionTag, 1, 1);
  for (std::uint32_t key = 1; key <= 20; ++key) {
    const std::wstring name = std::to_wstring(key);
    if (key != 18) oas11->Write(QS::Tag{key, name.c_str()}, 100 + key + (key > 18 ? 7 : 0));
  }
  auto figures = oas11->CreateContainer(QS::Tag{18, L"18"});
  QS::WriteVersion(*figures, QS::kVersionTag, 1, 0);
  for (std::uint32_t key = 1; key <= 8; ++key) {
    const std::wstring name = std::to_wstring(key);
    figures->Write(QS::Tag{key, name.c_str()}, 117 + key);
  }
  TaskStatisticsHolder<4097> stored;
  stored.Deserialize(*oas11);
  OasTaskStatistics expected = kOas;
  expected.AccessesDenied = 0;
  EXPECT_EQ(stored.GetRecord(), expected);
  QS::WriteVersion(*oas11, QS::kVersionTag, 1, 2);
  EXPECT_THROW(stored.Deserialize(*oas11), QS::ContainerElementAccessError);

  // The module record 1.0 has no recall candidates; the rollback record
  // reads any container of major version 1.
  auto module = QS::StlDTree::CreateContainer();
  TaskStatisticsHolder<16386>(kModule).Serialize(*module);
  QS::WriteVersion(*module, QS::kVersionTag, 1, 0);
  TaskStatisticsHolder<16386> moduleHolder;
  moduleHolder.Deserialize(*module);
  EXPECT_EQ(moduleHolder.GetRecord().RecallCandidates, 0u);
  EXPECT_EQ(moduleHolder.GetRecord().NeededCfPatches, 102u);
  TaskStatisticsHolder<16388>().Deserialize(*module);
}

std::int32_t ErrorCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const ProductError& e) {
    return static_cast<std::int32_t>(e.code());
  }
  return 0;
}

TEST(TaskStatisticsRecords, FactoriesAndAssign) {
  for (std::int32_t type : {0, 4099, 8196, 16389, 16392}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ErrorCode([&] { CreateTaskStatisticsHolder(type); }), 101);
    EXPECT_EQ(ErrorCode([&] { CreateTaskStatisticsIntegrator(type); }), 101);
  }

  // The same layout is not the same type.
  TaskStatisticsHolder<8193> scan(kScan);
  TaskStatisticsHolder<8194> quarantine;
  EXPECT_EQ(ErrorCode([&] { scan.Assign(quarantine); }), 101);
  EXPECT_EQ(scan.GetRecord(), kScan);
  TaskStatisticsHolder<8193> other;
  other.Assign(scan);
  EXPECT_EQ(other.GetRecord(), kScan);
}

// ---- Integration ---------------------------------------------------------------------

template <std::int32_t N>
typename TaskStatisticsHolder<N>::Record Integrated(const std::vector<typename TaskStatisticsHolder<N>::Record>& in) {
  auto integrator = CreateTaskStatisticsIntegrator(N);
  for (const auto& record : in) integrator->Add(TaskStatisticsHolder<N>(record));
  TaskStatisticsHolder<N> into(typename TaskStatisticsHolder<N>::Record{});
  integrator->IntegrateInto(into);
  auto got = integrator->GetIntegrated();
  EXPECT_EQ(got->GetType(), N);
  EXPECT_EQ(std::static_pointer_cast<TaskStatisticsHolder<N>>(got)->GetRecord(), into.GetRecord());
  return into.GetRecord();
}

TEST(TaskStatisticsIntegration, ProtectionRecord) {
  OasTaskStatistics a, b;
  a.Objects.Processed = 10;
  b.Objects.Processed = 5;
  a.ComponentFigures = {1, 2, 3, 4, 3, 3, 7, 8};
  b.ComponentFigures = {1, 2, 3, 4, 4, 4, 7, 9};
  a.Scan = {1, 2};
  b.Scan = {3, 4};
  a.AccessesDenied = 4;
  b.AccessesDenied = 1;
  const OasTaskStatistics both = Integrated<4097>({a, b});
  EXPECT_EQ(both.AccessesDenied, 5u);
  EXPECT_EQ(both.Objects.Processed, 15u);
  // Counters 18-21 and 24 summed, 22 and 25 averaged (7/2 = 3, 17/2 = 8),
  // 23 the largest.
  EXPECT_EQ(both.ComponentFigures, (std::array<std::uint32_t, 8>{2, 4, 6, 8, 3, 4, 14, 8}));
  EXPECT_EQ(both.Scan, (ScanFigures{4, 6}));

  // One record integrates to itself; none to zeros (no division by zero).
  EXPECT_EQ(Integrated<4097>({a}), a);
  EXPECT_EQ(Integrated<4097>({}), OasTaskStatistics{});

  // Sums wrap; averages of large figures do not.
  a.Objects.Processed = b.Objects.Processed = 0x80000001u;
  a.ComponentFigures[4] = b.ComponentFigures[4] = 0xF0000000u;
  const OasTaskStatistics large = Integrated<4097>({a, b});
  EXPECT_EQ(large.Objects.Processed, 2u);
  EXPECT_EQ(large.ComponentFigures[4], 0xF0000000u);
}

// Each performance counter id reads the counter of the protection record
// that holds the figure its name states.
TEST(TaskStatisticsRecords, PerformanceCountersByName) {
  const struct {
    std::int32_t id;
    const char* figure;
    std::uint32_t counter;  // of the record; kOas holds 100 + counter
  } cases[] = {
      {0, "requests waiting", 124},       {1, "objects per second", 125},    {2, "interceptor threads", 122},
      {3, "requests being handled", 121}, {4, "filter queue figure 1", 118}, {5, "filter queue figure 2", 119},
      {6, "filter queue figure 3", 120},  {7, "accesses denied", 128},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(IsPerformanceCounter(c.id));
    EXPECT_EQ(PerformanceCounter(kOas, c.id), c.counter) << c.id << " " << c.figure;
  }
  for (std::int32_t id : {-1, 8, 9}) {
    EXPECT_FALSE(IsPerformanceCounter(id));
    EXPECT_EQ(PerformanceCounter(kOas, id), 0u) << id;
  }
}

TEST(TaskStatisticsIntegration, OtherRecords) {
  EXPECT_EQ(Integrated<8193>({kScan, kScan}).Objects.ThreatsDetected, 234u);
  EXPECT_EQ(Integrated<8193>({kScan, kScan}).Scan, (ScanFigures{236, 238}));
  EXPECT_EQ(Integrated<4098>({kScript, kScript}), (SCTaskStatistics{202, 204, 206, 208}));
  EXPECT_EQ(Integrated<4100>({kWeb, kWeb}).Scan.Quarantined, 214u);
  EXPECT_EQ(Integrated<4100>({kWeb, kWeb}).MonitorFigure2, 234u);
  EXPECT_EQ(Integrated<4101>({kMail, kMail}).MonitorFigure3, 238u);
  EXPECT_EQ(Integrated<8195>({kIntegrity, kIntegrity}), (IntegrityCheckStatistics{202, 204, 206}));
  EXPECT_EQ(Integrated<16390>({kTransfer, kTransfer, kTransfer}).BytesDownloaded, 3u * 4096);
  EXPECT_EQ(Integrated<8193>({}), ScanTaskStatistics{});

  ModuleUpdateStatistics off;
  off.DownloadedPatches = 2;
  const ModuleUpdateStatistics module = Integrated<16386>({off, kModule});
  EXPECT_TRUE(module.DownloadRequested);  // false or true
  EXPECT_FALSE(module.UnusedFlag);
  EXPECT_EQ(module.DownloadedPatches, 106u);
  EXPECT_EQ(module.RecallCandidates, 108u);
  EXPECT_EQ(module.Transfer.BytesDownloaded, 4096u);
}

// A holder of another type is refused and changes nothing.
TEST(TaskStatisticsIntegration, RefusesOtherTypes) {
  auto integrator = CreateTaskStatisticsIntegrator(8193);
  integrator->Add(TaskStatisticsHolder<8193>(kScan));
  EXPECT_EQ(ErrorCode([&] { integrator->Add(TaskStatisticsHolder<8194>(kScan)); }), 101);
  TaskStatisticsHolder<8194> into;
  EXPECT_EQ(ErrorCode([&] { integrator->IntegrateInto(into); }), 101);
  EXPECT_EQ(into.GetRecord(), ScanTaskStatistics{});
  TaskStatisticsHolder<8193> scan;
  integrator->IntegrateInto(scan);
  EXPECT_EQ(scan.GetRecord(), kScan);  // the refused record was not kept
}

}  // namespace
}  // namespace Tarsk::Statistics
