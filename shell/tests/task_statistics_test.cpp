// The statistics of a running task as TASK /STATISTICS prints them, by task
// type, and the records' version checks.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "captured_console.h"
#include "fake_service_client.h"
#include "platform/resources/format.h"
#include "platform/text.h"
#include "quenta/serialization/errors.h"
#include "quenta/serialization/stldtree.h"
#include "shell/executor.h"
#include "shell/messages.h"
#include "shell/task_statistics.h"

namespace {

using namespace shell;
namespace qs = Quenta::Serialization;
using shelltest::FakeServiceClient;
using shelltest::ScanStatisticsBytes;

const wchar_t* Name(std::uint32_t n) {
  static const wchar_t* const kNames[] = {L"0",  L"1",  L"2",  L"3",  L"4",  L"5",  L"6",  L"7",  L"8",  L"9",
                                          L"10", L"11", L"12", L"13", L"14", L"15", L"16", L"17", L"18", L"19"};
  return kNames[n];
}

// Counter n holds 100 + n (nested ones 200 + n).
std::shared_ptr<qs::IContainer> Numbered(std::uint32_t count, std::uint16_t major = 1) {
  auto c = qs::StlDTree::CreateContainer();
  qs::WriteVersion(*c, qs::kVersionTag, major, 1);
  for (std::uint32_t k = 1; k <= count; ++k) c->Write(qs::Tag{k, Name(k)}, std::uint32_t{100 + k});
  return c;
}

std::vector<std::uint8_t> Bytes(const qs::IContainer& c) { return qs::StlDTree::ToBinary(c); }

std::wstring Line(std::uint32_t id, std::int64_t value) {
  return platform::resources::FormatText(LoadMessage(id), {value}) + L"\n";
}

using Captured = shelltest::CapturedConsole;

// 2024-05-06 07:08:09 packed.
constexpr std::int64_t kPackedStart = (2024ll << 48) | (5ll << 40) | (6ll << 32) | (7ll << 24) | (8ll << 16) | (9ll << 8);

TaskEntry Entry(std::int32_t type, std::uint8_t percent = 100) {
  TaskEntry e;
  e.name = L"job";
  e.type = type;
  e.state = 3;
  e.complete_percent = percent;
  e.start_time = kPackedStart;
  return e;
}

std::wstring StartLines(const TaskEntry& e) {
  return platform::resources::FormatText(LoadMessage(148), {e.name, PackedTimeText(e.start_time)}) + L"\n";
}

std::wstring ProgressLine(const TaskEntry& e) {
  return platform::resources::FormatText(LoadMessage(145), {e.name, std::int64_t{e.complete_percent}}) + L"\n";
}

TEST(TaskStatistics, PrintersWriteTheirLinesInOrderByTaskType) {
  // Scan: start, progress, blank, the sixteen counters (never message 165).
  {
    const TaskEntry e = Entry(8193);
    auto c = Numbered(19);
    const auto b = Bytes(*c);
    Captured cap;
    ASSERT_EQ(print_statistics_of(e, b.data(), b.size()), 0);
    std::wstring expected = StartLines(e) + ProgressLine(e) + L"\n";
    for (auto [m, k] : {std::pair{151, 17}, {152, 3}, {153, 4}, {154, 6}, {155, 10}, {156, 8}, {157, 2}, {158, 12},
                        {159, 16}, {160, 5}, {161, 9}, {162, 11}, {163, 7}, {164, 13}, {166, 15}, {167, 1}})
      expected += Line(static_cast<std::uint32_t>(m), 100 + k);
    EXPECT_EQ(cap.out(), expected);
    EXPECT_NE(expected.find(L"100%"), std::wstring::npos);
  }
  // Script checking: start line only, then its four counters.
  {
    const TaskEntry e = Entry(4098);
    auto c = Numbered(4);
    const auto b = Bytes(*c);
    Captured cap;
    ASSERT_EQ(print_statistics_of(e, b.data(), b.size()), 0);
    EXPECT_EQ(cap.out(), StartLines(e) + Line(179, 104) + Line(152, 102) + Line(153, 103) + Line(167, 101));
  }
  // Mail traffic: nested counters and the record's own, mixed.
  {
    const TaskEntry e = Entry(4101);
    auto c = Numbered(8);
    auto nested = c->CreateContainer(qs::Tag{1, L"1"});
    for (std::uint32_t k = 1; k <= 12; ++k) nested->Write(qs::Tag{k, Name(k)}, std::uint32_t{200 + k});
    const auto b = Bytes(*c);
    Captured cap;
    ASSERT_EQ(print_statistics_of(e, b.data(), b.size()), 0);
    std::wstring expected = StartLines(e);
    for (auto [m, v] : {std::pair{151, 212}, {152, 203}, {153, 204}, {154, 206}, {155, 208}, {156, 103}, {157, 202},
                        {158, 105}, {159, 211}, {160, 205}, {161, 207}, {162, 104}, {163, 102}, {164, 209},
                        {166, 210}, {167, 201}})
      expected += Line(static_cast<std::uint32_t>(m), v);
    EXPECT_EQ(cap.out(), expected);
  }
  // Module update: the nested update record's bytes.
  {
    TaskEntry e = Entry(16386, 7);
    e.estimated_finish_time = kPackedStart + (1ll << 24);
    auto c = Numbered(8);
    auto nested = c->CreateContainer(qs::Tag{1, L"1"});
    qs::WriteVersion(*nested, qs::kVersionTag, 1, 0);
    nested->Write(qs::Tag{1, L"1"}, std::uint32_t{4096});
    const auto b = Bytes(*c);
    Captured cap;
    ASSERT_EQ(print_statistics_of(e, b.data(), b.size()), 0);
    EXPECT_EQ(cap.out(), StartLines(e) +
                             platform::resources::FormatText(LoadMessage(175),
                                                             {e.name, PackedTimeText(e.estimated_finish_time)}) +
                             L"\n" + ProgressLine(e) + L"\n" + Line(180, 4096));
  }
  // Any other type: start and progress only.
  {
    const TaskEntry e = Entry(8195, 0);
    auto c = Numbered(1);
    const auto b = Bytes(*c);
    Captured cap;
    ASSERT_EQ(print_statistics_of(e, b.data(), b.size()), 0);
    EXPECT_EQ(cap.out(), StartLines(e) + ProgressLine(e));
  }
}

TEST(TaskStatistics, UnreadableRecordsEndThePrinterWithUnexpectedError) {
  const std::vector<std::uint8_t> garbage = {1, 2, 3};
  auto v2 = Numbered(19, 2);
  auto v0 = Numbered(19, 0);
  auto short_record = Numbered(5);
  for (const auto& bytes : {Bytes(*v2), Bytes(*v0), Bytes(*short_record), garbage}) {
    Captured cap;
    EXPECT_EQ(print_statistics_of(Entry(8193), bytes.data(), bytes.size()), -99);
    EXPECT_EQ(cap.err(), LoadMessage(125) + L"\n");
  }
  EXPECT_THROW(ReadTaskStatistics(*v2), qs::IncompatibleVersionError);
  EXPECT_THROW(ReadUpdateStatistics(*v0), qs::IncompatibleVersionError);
  // Minor 0: the two late counters are not read.
  auto minor0 = qs::StlDTree::CreateContainer();
  qs::WriteVersion(*minor0, qs::kVersionTag, 1, 0);
  for (std::uint32_t k = 1; k <= 17; ++k) minor0->Write(qs::Tag{k, Name(k)}, std::uint32_t{k});
  EXPECT_EQ(ReadTaskStatistics(*minor0).counter(17), 17);
  EXPECT_EQ(ReadTaskStatistics(*minor0).counter(19), 0);
}

TEST(TaskStatistics, GetStatisticsAsksOnlyForRunningTasks) {
  auto fake = std::make_unique<FakeServiceClient>();
  FakeServiceClient& f = *fake;
  shell_executor executor(std::make_unique<ServiceProcessors>(), std::move(fake));
  for (std::int32_t state : {0, 4, 5, 11, 12}) {
    TaskEntry e = Entry(8193);
    e.state = state;
    Captured cap;
    EXPECT_EQ(executor.get_statistics(e), -6);
    EXPECT_EQ(cap.out(), platform::resources::FormatText(LoadMessage(142), {e.name}) + L"\n");
  }
  EXPECT_EQ(f.Count("GetRunningTaskStatistics"), 0);
  f.statistics_status = 9;
  {
    Captured cap;
    EXPECT_EQ(executor.get_statistics(Entry(8193)), -3);
    EXPECT_EQ(cap.err(), LoadMessage(124) + L"\n");
  }
  f.statistics_status = 102;
  {
    Captured cap;
    EXPECT_EQ(executor.get_statistics(Entry(8193)), 0);
    EXPECT_EQ(cap.out() + cap.err(), L"");
  }
  f.statistics_status = 0;
  f.statistics = ScanStatisticsBytes({{17, 3}});
  Captured cap;
  EXPECT_EQ(executor.get_statistics(Entry(8194)), 0);
  EXPECT_NE(cap.out().find(Line(151, 3)), std::wstring::npos);
}

}  // namespace
