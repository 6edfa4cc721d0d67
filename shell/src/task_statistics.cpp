#include "shell/task_statistics.h"

#include <ctime>
#include <iostream>

#include "platform/resources/format.h"
#include "quenta/serialization/errors.h"
#include "quenta/serialization/stldtree.h"
#include "shell/application.h"
#include "shell/console.h"
#include "shell/messages.h"
#include "shell/return_codes.h"

namespace shell {
namespace {

namespace qs = Quenta::Serialization;

constexpr char kStatisticsSource[] = "statistics/task_statistics_ser";

qs::Tag Key(std::uint32_t n) {
  static const wchar_t* const kNames[] = {L"0",  L"1",  L"2",  L"3",  L"4",  L"5",  L"6",  L"7",  L"8",  L"9", L"10",
                                          L"11", L"12", L"13", L"14", L"15", L"16", L"17", L"18", L"19", L"20"};
  return qs::Tag{n, kNames[n < std::size(kNames) ? n : 0]};
}

std::uint32_t Counter(const qs::IContainer& c, std::uint32_t n) {
  std::uint32_t value = 0;
  c.Read(Key(n), value);
  return value;
}

// Major version 1 or IncompatibleVersionError with the line of the case;
// the minor version.
std::uint16_t CheckMajor(const qs::IContainer& c, std::uint32_t line_zero, std::uint32_t line_above) {
  std::uint16_t major = 0, minor = 0;
  qs::ReadVersion(c, qs::kVersionTag, major, minor);
  if (major == 0) throw qs::IncompatibleVersionError(kStatisticsSource, line_zero);
  if (major > 1) throw qs::IncompatibleVersionError(kStatisticsSource, line_above);
  return minor;
}

struct CounterLine {
  std::uint32_t message;
  std::uint32_t key;
  bool alarm;
};

void Line(std::wostream& os, std::uint32_t message, std::int64_t value, bool alarm) {
  PrintFormatted(message, value, os, alarm ? std::optional<std::uint8_t>(kErrorColor) : std::nullopt);
}

template <typename Read>
void Lines(std::wostream& os, std::initializer_list<CounterLine> lines, Read read) {
  for (const CounterLine& l : lines) Line(os, l.message, static_cast<std::int32_t>(read(l.key)), l.alarm);
}

constexpr std::initializer_list<CounterLine> kScanLines = {
    {151, 17, true}, {152, 3, true}, {153, 4, true}, {154, 6, false},  {155, 10, false}, {156, 8, false},
    {157, 2, false}, {158, 12, false}, {159, 16, false}, {160, 5, false}, {161, 9, false}, {162, 11, false},
    {163, 7, false}, {164, 13, false}, {166, 15, false}, {167, 1, false}};

void StartLine(const TaskEntry& entry, std::wostream& os) {
  os << console::restore_text_color
     << platform::resources::FormatText(LoadMessage(148), {entry.name, PackedTimeText(entry.start_time)})
     << std::endl;
}

template <typename Body>
std::int16_t Guarded(const char* printer, Body body) {
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::detail, printer << "() exception caught:" << e.what());
    return -99;
  }
}

}  // namespace

TaskStatistics ReadTaskStatistics(const qs::IContainer& container) {
  const std::uint16_t minor = CheckMajor(container, 459, 453);
  TaskStatistics s;
  for (std::uint32_t key = 1; key <= 17; ++key) s.counters[key - 1] = Counter(container, key);
  if (minor >= 1) {
    s.counters[17] = Counter(container, 18);
    s.counters[18] = Counter(container, 19);
  }
  return s;
}

UpdateStatistics ReadUpdateStatistics(const qs::IContainer& container) {
  CheckMajor(container, 1027, 1021);
  return UpdateStatistics{Counter(container, 1)};
}

void out_scan_counters(const TaskStatistics& statistics, std::wostream& os) {
  Lines(os, kScanLines, [&](std::uint32_t key) { return statistics.counter(static_cast<int>(key)); });
}

void out_update_counters(const UpdateStatistics& statistics, std::wostream& os) {
  Line(os, 180, static_cast<std::int32_t>(statistics.downloaded), false);
}

std::wstring PackedTimeText(std::int64_t packed) {
  const auto bits = static_cast<std::uint64_t>(packed);
  std::tm tm{};
  tm.tm_sec = static_cast<int>((bits >> 8) & 0xFF);
  tm.tm_min = static_cast<int>((bits >> 16) & 0xFF);
  tm.tm_hour = static_cast<int>((bits >> 24) & 0xFF);
  const int day = static_cast<int>((bits >> 32) & 0xFF);
  const int month = static_cast<int>((bits >> 40) & 0xFF);
  const int year = static_cast<int>((bits >> 48) & 0xFFFF);
  tm.tm_mday = day == 0 ? 1 : day;
  tm.tm_mon = month == 0 ? 0 : month - 1;
  tm.tm_year = year < 1900 ? 0 : year - 1900;
  tm.tm_isdst = -1;
  // Let the C library settle the weekday and daylight saving.
  std::tm settled = tm;
  if (std::mktime(&settled) != static_cast<std::time_t>(-1)) tm = settled;
  return FormatLocalTime(GetUserLocale(), tm);
}

void out_start_stat_block(const TaskEntry& entry, std::wostream& os) {
  StartLine(entry, os);
  if (entry.estimated_finish_time > entry.start_time) {
    os << platform::resources::FormatText(LoadMessage(175), {entry.name, PackedTimeText(entry.estimated_finish_time)})
       << std::endl;
  }
  os << platform::resources::FormatText(LoadMessage(145), {entry.name, std::int64_t{entry.complete_percent}})
     << std::endl;
}

std::int16_t out_ods_statistics(const TaskEntry& entry, const qs::IContainer& statistics) {
  return Guarded("out_ods_statistics", [&] {
    const TaskStatistics s = ReadTaskStatistics(statistics);
    out_start_stat_block(entry, std::wcout);
    std::wcout << std::endl;
    out_scan_counters(s, std::wcout);
  });
}

std::int16_t out_oas_statistics(const TaskEntry& entry, const qs::IContainer& statistics) {
  return Guarded("out_oas_statistics", [&] {
    CheckMajor(statistics, 459, 453);
    StartLine(entry, std::wcout);
    Lines(std::wcout, kScanLines, [&](std::uint32_t key) { return Counter(statistics, key); });
  });
}

std::int16_t out_sc_statistics(const TaskEntry& entry, const qs::IContainer& statistics) {
  return Guarded("out_sc_statistics", [&] {
    CheckMajor(statistics, 459, 453);
    StartLine(entry, std::wcout);
    Lines(std::wcout, {{179, 4, true}, {152, 2, true}, {153, 3, true}, {167, 1, false}},
          [&](std::uint32_t key) { return Counter(statistics, key); });
  });
}

std::int16_t out_tms_statistics_impl(const TaskEntry& entry, const qs::IContainer& statistics, bool mail) {
  return Guarded("out_tms_statistics_impl", [&] {
    CheckMajor(statistics, 459, 453);
    const auto nested = statistics.GetContainer(Key(1));
    auto n = [&](std::uint32_t key) { return Counter(*nested, key); };
    auto outer = [&](std::uint32_t key) { return Counter(statistics, key); };
    std::wostream& os = std::wcout;
    StartLine(entry, os);
    // Each line: message, counter, whether it is of the nested block, colour.
    struct Row {
      std::uint32_t message, key;
      bool inner, alarm;
    };
    static constexpr Row kWeb[] = {{151, 12, true, true},  {286, 2, false, true},  {152, 3, true, true},
                                   {153, 4, true, true},   {287, 4, false, true},  {154, 6, true, false},
                                   {155, 8, true, false},  {157, 2, true, false},  {159, 11, true, false},
                                   {160, 5, true, false},  {161, 7, true, false},  {164, 9, true, false},
                                   {166, 10, true, false}, {167, 1, true, false},  {288, 3, false, false}};
    static constexpr Row kMail[] = {{151, 12, true, true},  {152, 3, true, true},   {153, 4, true, true},
                                    {154, 6, true, false},  {155, 8, true, false},  {156, 3, false, false},
                                    {157, 2, true, false},  {158, 5, false, false}, {159, 11, true, false},
                                    {160, 5, true, false},  {161, 7, true, false},  {162, 4, false, false},
                                    {163, 2, false, false}, {164, 9, true, false},  {166, 10, true, false},
                                    {167, 1, true, false}};
    auto print = [&](const auto& rows) {
      for (const Row& r : rows)
        Line(os, r.message, static_cast<std::int32_t>(r.inner ? n(r.key) : outer(r.key)), r.alarm);
    };
    if (mail) {
      print(kMail);
    } else {
      print(kWeb);
    }
  });
}

std::int16_t out_upd_statistics(const TaskEntry& entry, const qs::IContainer& statistics, bool module) {
  return Guarded("out_upd_statistics", [&] {
    UpdateStatistics s;
    if (module) {
      CheckMajor(statistics, 1027, 1021);
      s = ReadUpdateStatistics(*statistics.GetContainer(Key(1)));
    } else {
      s = ReadUpdateStatistics(statistics);
    }
    out_start_stat_block(entry, std::wcout);
    std::wcout << std::endl;
    out_update_counters(s, std::wcout);
  });
}

std::int16_t out_default_statistics(const TaskEntry& entry) {
  return Guarded("out_default_statistics", [&] { out_start_stat_block(entry, std::wcout); });
}

std::int16_t print_statistics_of(const TaskEntry& entry, const std::uint8_t* bytes, std::size_t size) {
  std::int16_t result = 0;
  try {
    const auto container = qs::StlDTree::CreateContainer(bytes, size);
    switch (entry.type) {
      case 4097: result = out_oas_statistics(entry, *container); break;
      case 4098: result = out_sc_statistics(entry, *container); break;
      case 4100: result = out_tms_statistics_impl(entry, *container, false); break;
      case 4101: result = out_tms_statistics_impl(entry, *container, true); break;
      case 8193:
      case 8194: result = out_ods_statistics(entry, *container); break;
      case 16385:
      case 16387: result = out_upd_statistics(entry, *container, false); break;
      case 16386: result = out_upd_statistics(entry, *container, true); break;
      default: result = out_default_statistics(entry); break;
    }
  } catch (const std::exception& e) {
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::error, "get_statistics() exception caught:" << e.what());
    result = -99;
  }
  if (result == -99) PrintReturnCodeMessage(-99);
  return result;
}

}  // namespace shell
