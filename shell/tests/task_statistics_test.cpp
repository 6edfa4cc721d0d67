// The statistics of a running task as TASK /STATISTICS prints them, by task
// type, from the records the service writes.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "captured_console.h"
#include "fake_service_client.h"
#include "platform/resources/format.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "shell/executor.h"
#include "shell/messages.h"
#include "shell/task_statistics.h"

namespace task_statistics_test {
namespace {

using namespace shell;
namespace qs = Quenta::Serialization;
namespace st = Tarsk::Statistics;
using shelltest::FakeServiceClient;
using shelltest::ScanStatisticsBytes;
using Captured = shelltest::CapturedConsole;

// Serializes a record the way the printer expects to receive it: the WriteStatistics overload for
// the record's type fills a fresh container, which is then flattened to binary. The bytes carry
// whichever record type the caller passes, so a test can deliberately pair them with an entry of
// another type.
template <typename Record>
std::vector<std::uint8_t> Bytes(const Record& record) {
  auto c = qs::StlDTree::CreateContainer();
  st::WriteStatistics(record, *c);
  return qs::StlDTree::ToBinary(*c);
}

// Each counter of the block holds `base` plus its place (1 to 12).
st::TrafficScanCounters Traffic(std::uint32_t base) {
  st::TrafficScanCounters t;
  // The order of these pointers fixes the expected numbers in the web and mail cases. With a base
  // of 200, Processed becomes 201, Infected 203 and ThreatsDetected 212. Reordering them changes
  // those expectations, and the loop bound must match the array's length.
  std::uint32_t* fields[] = {&t.Processed,      &t.NotProcessed,   &t.Infected,          &t.Suspicious,
                             &t.Disinfected,    &t.NotDisinfected, &t.Quarantined,       &t.NotQuarantined,
                             &t.PasswordProtected, &t.Corrupted,   &t.ProcessingErrors,  &t.ThreatsDetected};
  for (std::uint32_t i = 0; i < 12; ++i) *fields[i] = base + i + 1;
  return t;
}

// Expected lines come from the same message table and formatter as the shell, so the tests pin
// which message appears, its number and its position, but not its wording.
std::wstring Line(std::uint32_t id, std::int64_t value) {
  return platform::resources::FormatText(LoadMessage(id), {value}) + L"\n";
}

// 2024-05-06 07:08:09 packed.
constexpr std::int64_t kPackedStart = (2024ll << 48) | (5ll << 40) | (6ll << 32) | (7ll << 24) | (8ll << 16) | (9ll << 8);

// State 3 matters to the executor test: it lets the request go through to the service, while the
// states listed there are refused. The estimated finish time is left alone, and only the module
// update case sets it.
TaskEntry Entry(std::int32_t type, std::uint8_t percent = 100) {
  TaskEntry e;
  e.name = L"job";
  e.type = type;
  e.state = 3;
  e.complete_percent = percent;
  e.start_time = kPackedStart;
  return e;
}

std::wstring StartLine(const TaskEntry& e) {
  return platform::resources::FormatText(LoadMessage(148), {e.name, PackedTimeText(e.start_time)}) + L"\n";
}

std::wstring ProgressLine(const TaskEntry& e) {
  return platform::resources::FormatText(LoadMessage(145), {e.name, std::int64_t{e.complete_percent}}) + L"\n";
}

// Also checks that printing succeeds and leaves the error stream empty, so callers compare only
// the output text. The capture must exist before the print call.
std::wstring Printed(const TaskEntry& e, const std::vector<std::uint8_t>& bytes) {
  Captured cap;
  EXPECT_EQ(print_statistics_of(e, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(cap.err(), L"");
  return cap.out();
}

TEST(TaskStatistics, PrintersWriteTheirLinesInOrderByTaskType) {
  // Scan: start, progress, blank, the sixteen counters (never message 165).
  {
    const TaskEntry e = Entry(8193);
    std::wstring expected = StartLine(e) + ProgressLine(e) + L"\n";
    // The first element is spelled as a pair so the list's element type can be deduced; the bare
    // braces after it could not supply it. Value 14 is missing here although the record below
    // contains it, which proves that field is not printed.
    for (auto [m, v] : {std::pair{151, 17}, {152, 3}, {153, 4}, {154, 6}, {155, 10}, {156, 8}, {157, 2}, {158, 12},
                        {159, 16}, {160, 5}, {161, 9}, {162, 11}, {163, 7}, {164, 13}, {166, 15}, {167, 1}})
      expected += Line(static_cast<std::uint32_t>(m), v);
    // Each field number is paired with an equal value, so a number in the output names the field
    // it came from, and two swapped counters would break the comparison.
    EXPECT_EQ(Printed(e, ScanStatisticsBytes({{1, 1},  {2, 2},   {3, 3},   {4, 4},   {5, 5},   {6, 6},
                                              {7, 7},  {8, 8},   {9, 9},   {10, 10}, {11, 11}, {12, 12},
                                              {13, 13}, {14, 14}, {15, 15}, {16, 16}, {17, 17}})),
              expected);
    // The expected text uses the same formatter as the printer, so a percentage lost in both would
    // still compare equal. This literal check rules that out.
    EXPECT_NE(expected.find(L"100%"), std::wstring::npos);
  }
  // Script checking: the start line alone, then its four counters.
  {
    const TaskEntry e = Entry(4098);
    EXPECT_EQ(Printed(e, Bytes(st::SCTaskStatistics{1, 2, 3, 4})),
              StartLine(e) + Line(179, 4) + Line(152, 2) + Line(153, 3) + Line(167, 1));
  }
  // Web traffic: the block's counters and the record's own, mixed.
  {
    const TaskEntry e = Entry(4100);
    st::WebTrafficStatistics web;
    // The block takes 201 to 212 while the record's own counters are 2 to 4, so a line fed from
    // the wrong part shows up at once.
    web.Scan = Traffic(200);
    web.PhishingDetected = 2;
    web.ResourcesProcessed = 3;
    web.TrafficThreatsBlocked = 4;
    std::wstring expected = StartLine(e);
    for (auto [m, v] : {std::pair{151, 212}, {286, 2}, {152, 203}, {153, 204}, {287, 4}, {154, 206}, {155, 208},
                        {157, 202}, {159, 211}, {160, 205}, {161, 207}, {164, 209}, {166, 210}, {167, 201}, {288, 3}})
      expected += Line(static_cast<std::uint32_t>(m), v);
    EXPECT_EQ(Printed(e, Bytes(web)), expected);
  }
  // Mail traffic.
  {
    const TaskEntry e = Entry(4101);
    st::MailTrafficStatistics mail;
    mail.Scan = Traffic(200);
    // These four stay outside the block's 201 to 212 for the same reason. For example, message 156
    // must show 103, the NotDeleted value.
    mail.Deleted = 102;
    mail.NotDeleted = 103;
    mail.BackedUp = 104;
    mail.NotBackedUp = 105;
    std::wstring expected = StartLine(e);
    for (auto [m, v] : {std::pair{151, 212}, {152, 203}, {153, 204}, {154, 206}, {155, 208}, {156, 103}, {157, 202},
                        {158, 105}, {159, 211}, {160, 205}, {161, 207}, {162, 104}, {163, 102}, {164, 209},
                        {166, 210}, {167, 201}})
      expected += Line(static_cast<std::uint32_t>(m), v);
    EXPECT_EQ(Printed(e, Bytes(mail)), expected);
  }
  // Module update: the estimate after the start, and the nested transfer record.
  {
    TaskEntry e = Entry(16386, 7);
    // One unit at bit 24 is one hour, so the estimate is 08:08:09 on the same day and differs from
    // the start time.
    e.estimated_finish_time = kPackedStart + (1ll << 24);
    st::ModuleUpdateStatistics module;
    module.Transfer.BytesDownloaded = 4096;
    EXPECT_EQ(Printed(e, Bytes(module)),
              StartLine(e) +
                  platform::resources::FormatText(LoadMessage(175), {e.name, PackedTimeText(e.estimated_finish_time)}) +
                  L"\n" + ProgressLine(e) + L"\n" + Line(180, 4096));
  }
  // Any other type: start and progress only.
  {
    // Zero percent shows that the progress line is still printed when nothing is complete, here
    // with no blank line or counters after it.
    const TaskEntry e = Entry(8195, 0);
    EXPECT_EQ(Printed(e, Bytes(st::IntegrityCheckStatistics{})), StartLine(e) + ProgressLine(e));
  }
}

TEST(TaskStatistics, UnreadableRecordsEndThePrinterWithUnexpectedError) {
  auto versioned = [](std::uint16_t major) {
    auto c = qs::StlDTree::CreateContainer();
    st::WriteStatistics(st::ScanTaskStatistics{}, *c);
    // Writes the version under its tag after the record itself, so the major number under test is
    // the one the reader meets.
    qs::WriteVersion(*c, qs::kVersionTag, major, 1);
    return qs::StlDTree::ToBinary(*c);
  };
  // Majors on both sides of 1, a well-formed record of another task type, and three bytes that are
  // no container at all. Each must give the same code and message.
  const std::vector<std::vector<std::uint8_t>> records = {versioned(2), versioned(0), Bytes(st::SCTaskStatistics{}),
                                                          {1, 2, 3}};
  for (const auto& bytes : records) {
    Captured cap;
    EXPECT_EQ(print_statistics_of(Entry(8193), bytes.data(), bytes.size()), -99);
    EXPECT_EQ(cap.err(), LoadMessage(125) + L"\n");
  }
}

TEST(TaskStatistics, GetStatisticsAsksOnlyForRunningTasks) {
  auto fake = std::make_unique<FakeServiceClient>();
  // The executor takes ownership of the fake, so this reference is taken before the move. It stays
  // valid while the executor lives, and lets the test change replies and count calls.
  FakeServiceClient& f = *fake;
  shell_executor executor(std::make_unique<ServiceProcessors>(), std::move(fake));
  for (std::int32_t state : {0, 4, 5, 11, 12}) {
    TaskEntry e = Entry(8193);
    e.state = state;
    Captured cap;
    EXPECT_EQ(executor.get_statistics(e), -6);
    EXPECT_EQ(cap.out(), platform::resources::FormatText(LoadMessage(142), {e.name}) + L"\n");
  }
  // The refusals above must come from the entry's state alone, without a call to the service.
  EXPECT_EQ(f.Count("GetRunningTaskStatistics"), 0);
  f.statistics_status = 9;
  {
    Captured cap;
    EXPECT_EQ(executor.get_statistics(Entry(8193)), -3);
    EXPECT_EQ(cap.err(), LoadMessage(124) + L"\n");
  }
  // Status 102 counts as success with nothing to show: the result is 0 and both streams stay
  // empty, unlike status 9, which reports an error.
  f.statistics_status = 102;
  {
    Captured cap;
    EXPECT_EQ(executor.get_statistics(Entry(8193)), 0);
    EXPECT_EQ(cap.out() + cap.err(), L"");
  }
  f.statistics_status = 0;
  f.statistics = ScanStatisticsBytes({{17, 3}});
  Captured cap;
  // Type 8194 goes through the scan printer too: field 17 with value 3 appears as message 151.
  // Only that line is searched for, so the rest of the output is left open.
  EXPECT_EQ(executor.get_statistics(Entry(8194)), 0);
  EXPECT_NE(cap.out().find(Line(151, 3)), std::wstring::npos);
}

}  // namespace
}  // namespace task_statistics_test
