/*
 * Turns the stored statistics of a task into text on the console. print_statistics_of unpacks the
 * bytes into a container and picks a printer by the task's type; the printer reads a typed record
 * from the container, writes the opening lines and then one line per counter. The wording comes
 * from message numbers, mostly held in tables that pair a number with a counter. Failures travel
 * back as -99, and print_statistics_of alone prints the message for that code.
 */
#include "shell/task_statistics.h"

#include <ctime>
#include <iostream>

#include "platform/resources/format.h"
#include "quenta/serialization/stldtree.h"
#include "shell/application.h"
#include "shell/console.h"
#include "shell/messages.h"
#include "shell/return_codes.h"

namespace shell {
namespace {

namespace qs = Quenta::Serialization;
namespace st = Tarsk::Statistics;

// The alarm flag alone decides the colour, so a counter of 0 in an alarm row is still passed with
// kErrorColor.
void Line(std::wostream& os, std::uint32_t message, std::uint32_t value, bool alarm) {
  PrintFormatted(message, static_cast<std::int32_t>(value), os,
                 alarm ? std::optional<std::uint8_t>(kErrorColor) : std::nullopt);
}

// One row of output. The member pointer reaches only a std::uint32_t held directly in Record; a
// counter inside a nested structure needs that structure passed as the record, as the traffic
// printers do with r.Scan.
template <typename Record>
struct CounterLine {
  std::uint32_t message;
  std::uint32_t Record::*counter;
  bool alarm;
};

template <typename Record, std::size_t N>
void Lines(std::wostream& os, const Record& record, const CounterLine<Record> (&lines)[N]) {
  for (const auto& l : lines) Line(os, l.message, record.*(l.counter), l.alarm);
}

using Objects = st::ObjectCounters;
// Row order is the order on screen. The numbers are not contiguous (there is no 165), so a message
// cannot be worked out from a row's position.
constexpr CounterLine<Objects> kScanLines[] = {
    {151, &Objects::ThreatsDetected, true},   {152, &Objects::Infected, true},
    {153, &Objects::Suspicious, true},        {154, &Objects::NotDisinfected, false},
    {155, &Objects::NotQuarantined, false},   {156, &Objects::NotDeleted, false},
    {157, &Objects::NotProcessed, false},     {158, &Objects::NotBackedUp, false},
    {159, &Objects::ProcessingErrors, false}, {160, &Objects::Disinfected, false},
    {161, &Objects::Quarantined, false},      {162, &Objects::BackedUp, false},
    {163, &Objects::Deleted, false},          {164, &Objects::PasswordProtected, false},
    {166, &Objects::Corrupted, false},        {167, &Objects::Processed, false}};

using Traffic = st::TrafficScanCounters;
// Kept apart from kTrafficDetections so that the web printer can put its phishing line between the
// two.
constexpr CounterLine<Traffic> kTrafficThreats[] = {{151, &Traffic::ThreatsDetected, true}};
constexpr CounterLine<Traffic> kTrafficDetections[] = {{152, &Traffic::Infected, true},
                                                       {153, &Traffic::Suspicious, true}};

// Each printer calls this before its first output, so an exception while reading leaves no
// half-printed block.
template <typename Record>
Record Read(const qs::IContainer& container) {
  Record record;
  st::ReadStatistics(record, container);
  return record;
}

void StartLine(const TaskEntry& entry, std::wostream& os) {
  os << shell::console::restore_text_color
     << platform::resources::FormatText(LoadMessage(148), {entry.name, PackedTimeText(entry.start_time)})
     << std::endl;
}

// Runs a printer's body and turns a std::exception into -99 with a log entry. It prints nothing
// for the user, and lines written before the exception stay on the screen.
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

void out_scan_counters(const st::ObjectCounters& counters, std::wostream& os) { Lines(os, counters, kScanLines); }

void out_update_counters(const st::TransferStatistics& statistics, std::wostream& os) {
  Line(os, 180, statistics.BytesDownloaded, false);
}

// Unpacks a time stored as bit fields: seconds from bit 8, minutes from 16, hours from 24, day
// from 32, month from 40 and a 16-bit year from 48; the lowest byte is ignored. For example
// 0x07E8030F0E1E0500 gives 2024 (0x07E8), month 3, day 15, 14:30:05.
std::wstring PackedTimeText(std::int64_t packed) {
  const auto bits = static_cast<std::uint64_t>(packed);
  std::tm tm{};
  tm.tm_sec = static_cast<int>((bits >> 8) & 0xFF);
  tm.tm_min = static_cast<int>((bits >> 16) & 0xFF);
  tm.tm_hour = static_cast<int>((bits >> 24) & 0xFF);
  const int day = static_cast<int>((bits >> 32) & 0xFF);
  const int month = static_cast<int>((bits >> 40) & 0xFF);
  const int year = static_cast<int>((bits >> 48) & 0xFFFF);
  // Day 0 becomes 1, because mktime would read it as the last day of the previous month.
  tm.tm_mday = day == 0 ? 1 : day;
  // tm_mon counts from 0, so March (3) is stored as 2; a missing month (0) becomes January instead
  // of -1.
  tm.tm_mon = month == 0 ? 0 : month - 1;
  // tm_year counts from 1900, so 2024 is stored as 124, and earlier years are raised to 1900.
  tm.tm_year = year < 1900 ? 0 : year - 1900;
  tm.tm_isdst = -1;
  // Let the C library settle the weekday and daylight saving.
  std::tm settled = tm;
  // mktime also normalises, turning 31 April into 1 May. It works on a copy, so when it returns -1
  // the unpacked fields are formatted as they are.
  if (std::mktime(&settled) != static_cast<std::time_t>(-1)) tm = settled;
  return FormatLocalTime(GetUserLocale(), tm);
}

void out_start_stat_block(const TaskEntry& entry, std::wostream& os) {
  StartLine(entry, os);
  // Packed times can be compared directly because the year is in the highest bits and smaller
  // units follow in order. An estimate of 0 is not later than a real start, so its line is left
  // out.
  if (entry.estimated_finish_time > entry.start_time) {
    os << platform::resources::FormatText(LoadMessage(175), {entry.name, PackedTimeText(entry.estimated_finish_time)})
       << std::endl;
  }
  os << platform::resources::FormatText(LoadMessage(145), {entry.name, std::int64_t{entry.complete_percent}})
     << std::endl;
}

std::int16_t out_ods_statistics(const TaskEntry& entry, const qs::IContainer& statistics) {
  return Guarded("out_ods_statistics", [&] {
    const auto record = Read<st::ScanTaskStatistics>(statistics);
    out_start_stat_block(entry, std::wcout);
    std::wcout << std::endl;
    out_scan_counters(record.Objects, std::wcout);
  });
}

// Writes the start line only, without the estimated finish and percentage that out_ods_statistics
// shows.
std::int16_t out_oas_statistics(const TaskEntry& entry, const qs::IContainer& statistics) {
  return Guarded("out_oas_statistics", [&] {
    const auto record = Read<st::OasTaskStatistics>(statistics);
    StartLine(entry, std::wcout);
    out_scan_counters(record.Objects, std::wcout);
  });
}

std::int16_t out_sc_statistics(const TaskEntry& entry, const qs::IContainer& statistics) {
  return Guarded("out_sc_statistics", [&] {
    using Sc = st::SCTaskStatistics;
    static constexpr CounterLine<Sc> kLines[] = {{179, &Sc::ScriptsBlocked, true},
                                                 {152, &Sc::Infected, true},
                                                 {153, &Sc::Suspicious, true},
                                                 {167, &Sc::Processed, false}};
    const auto record = Read<Sc>(statistics);
    StartLine(entry, std::wcout);
    Lines(std::wcout, record, kLines);
  });
}

// The mail flag selects the record type to read, so it must match what the container holds.
std::int16_t out_tms_statistics_impl(const TaskEntry& entry, const qs::IContainer& statistics, bool mail) {
  return Guarded("out_tms_statistics_impl", [&] {
    std::wostream& os = std::wcout;
    if (mail) {
      using Mail = st::MailTrafficStatistics;
      const auto r = Read<Mail>(statistics);
      StartLine(entry, os);
      // The mail lines follow the same number order as kScanLines, 151 to 167. They are printed in
      // pieces because 156, 158, 162 and 163 are counters of the mail record itself, which a table
      // over r.Scan cannot point to.
      Lines(os, r.Scan, kTrafficThreats);
      Lines(os, r.Scan, kTrafficDetections);
      static constexpr CounterLine<Traffic> kScan1[] = {{154, &Traffic::NotDisinfected, false},
                                                        {155, &Traffic::NotQuarantined, false}};
      Lines(os, r.Scan, kScan1);
      Line(os, 156, r.NotDeleted, false);
      Line(os, 157, r.Scan.NotProcessed, false);
      Line(os, 158, r.NotBackedUp, false);
      static constexpr CounterLine<Traffic> kScan2[] = {{159, &Traffic::ProcessingErrors, false},
                                                        {160, &Traffic::Disinfected, false},
                                                        {161, &Traffic::Quarantined, false}};
      Lines(os, r.Scan, kScan2);
      Line(os, 162, r.BackedUp, false);
      Line(os, 163, r.Deleted, false);
      static constexpr CounterLine<Traffic> kScan3[] = {{164, &Traffic::PasswordProtected, false},
                                                        {166, &Traffic::Corrupted, false},
                                                        {167, &Traffic::Processed, false}};
      Lines(os, r.Scan, kScan3);
      // Leaves only the lambda; Guarded then returns 0.
      return;
    }
    const auto r = Read<st::WebTrafficStatistics>(statistics);
    StartLine(entry, os);
    Lines(os, r.Scan, kTrafficThreats);
    Line(os, 286, r.PhishingDetected, true);
    Lines(os, r.Scan, kTrafficDetections);
    Line(os, 287, r.TrafficThreatsBlocked, true);
    // Has no rows for 156, 158, 162 and 163, which only the mail branch prints.
    static constexpr CounterLine<Traffic> kScan[] = {
        {154, &Traffic::NotDisinfected, false}, {155, &Traffic::NotQuarantined, false},
        {157, &Traffic::NotProcessed, false},   {159, &Traffic::ProcessingErrors, false},
        {160, &Traffic::Disinfected, false},    {161, &Traffic::Quarantined, false},
        {164, &Traffic::PasswordProtected, false}, {166, &Traffic::Corrupted, false},
        {167, &Traffic::Processed, false}};
    Lines(os, r.Scan, kScan);
    Line(os, 288, r.ResourcesProcessed, false);
  });
}

std::int16_t out_upd_statistics(const TaskEntry& entry, const qs::IContainer& statistics, bool module) {
  return Guarded("out_upd_statistics", [&] {
    // Held by value: the module record that contains Transfer is a temporary and is gone after
    // this statement.
    const st::TransferStatistics transfer = module ? Read<st::ModuleUpdateStatistics>(statistics).Transfer
                                                   : Read<st::TransferStatistics>(statistics);
    out_start_stat_block(entry, std::wcout);
    std::wcout << std::endl;
    out_update_counters(transfer, std::wcout);
  });
}

// Needs no container, so it serves types that have no counters printed here.
std::int16_t out_default_statistics(const TaskEntry& entry) {
  return Guarded("out_default_statistics", [&] { out_start_stat_block(entry, std::wcout); });
}

std::int16_t print_statistics_of(const TaskEntry& entry, const std::uint8_t* bytes, std::size_t size) {
  std::int16_t result = 0;
  try {
    // Done before the type is looked at, so bytes that make this throw give -99 even for a type
    // that would reach the default printer. The container stays alive until the printer returns,
    // as printers only borrow it.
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
      // Same printer as 16385 and 16387, but here the transfer counters are wrapped in a module
      // update record, hence the true.
      case 16386: result = out_upd_statistics(entry, *container, true); break;
      default: result = out_default_statistics(entry); break;
    }
  } catch (const std::exception& e) {
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::error, "get_statistics() exception caught:" << e.what());
    result = -99;
  }
  // Covers both a printer's own -99 and the catch above, so the message is printed once either
  // way.
  if (result == -99) PrintReturnCodeMessage(-99);
  return result;
}

}  // namespace shell
