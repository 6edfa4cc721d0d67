/*
 * Turns what a component reports into the forms the host works with: task messages become observer
 * calls, and statistics become flat lists of counters. A message either signals completion or goes
 * through the event converter. Statistics take two steps: WordsOf lays the structure out as
 * numbered 32-bit words, then the function for the kind of task picks and sums words into its
 * counters. The word numbers tie the two steps together, so moving a word in WordsOf means
 * changing the tables that read it.
 */
#include "wp/componentadapters.h"

#include <initializer_list>

#include "norvademand/ods_statistic.h"
#include "wp/componentevents.h"

namespace Tarsk::WP {

void ForwardComponentEvent(const platform::Uuid& runtimeTaskId, const CLEVENTS::CTaskMessage& message,
                           ComponentTaskObserver& observer) {
  // Completion has its own callback, so this code returns before the converter is tried.
  if (message.code == 2) {
    observer.OnTaskCompleted();
    return;
  }
  // The converter returns null for codes that have no event; such messages are dropped here, so
  // the observer never receives a null event.
  if (Events::EventPtr event = ComponentEventConverter(runtimeTaskId, RecordFromMessage(message)))
    observer.OnTaskEvent(event);
}

StatisticWords WordsOf(const CLTASK::CProcessingStatistic& s) {
  // Starts zero-filled, so a word that the statistic's type does not supply reads as 0 in the
  // tables below.
  StatisticWords w{};
  for (int i = 0; i < CLTASK::CProcessingStatistic::kCounters; ++i) w[2 + i] = s.counters[i];
  const auto start = static_cast<std::uint64_t>(s.start_time);
  // 64-bit times take two words, low half first: 0x100000005 gives w[22] = 5 and w[23] = 1.
  w[22] = static_cast<std::uint32_t>(start);
  w[23] = static_cast<std::uint32_t>(start >> 32);
  for (int i = 0; i < 4; ++i) w[32 + i] = s.values_a[i];
  w[36] = s.value_b;
  w[37] = s.value_c;
  w[38] = s.value_d;
  w[39] = s.value_e;
  w[40] = s.value_f;
  w[41] = s.value_g;
  // From word 42 on, the meaning depends on the derived type: w[42] is denied, traffic[0] or
  // scan_counters[0]. The table applied afterwards must therefore suit the type that was passed
  // in.
  if (const auto* script = dynamic_cast<const CSCRCHStatistic*>(&s)) {
    w[42] = script->denied;
    w[43] = script->allowed;
  } else if (const auto* monitor = dynamic_cast<const CTMSStatistic*>(&s)) {
    for (int i = 0; i < CTMSStatistic::kTrafficCounters; ++i) w[42 + i] = monitor->traffic[i];
  } else if (const auto* ods = dynamic_cast<const CODSStatistic*>(&s)) {
    for (int i = 0; i < 3; ++i) w[42 + i] = ods->scan_counters[i];
    w[45] = ods->complete_percent;
    w[46] = static_cast<std::uint32_t>(ods->reserved_before[0]);
    w[47] = static_cast<std::uint32_t>(ods->reserved_before[1]);
    const auto finish = static_cast<std::uint64_t>(ods->estimated_finish_time);
    w[48] = static_cast<std::uint32_t>(finish);
    w[49] = static_cast<std::uint32_t>(finish >> 32);
    w[50] = static_cast<std::uint32_t>(ods->reserved_after[0]);
    w[51] = static_cast<std::uint32_t>(ods->reserved_after[1]);
    for (int i = 0; i < 6; ++i) w[52 + i] = ods->trailing[i];
  }
  return w;
}

namespace {

// One entry per task counter, counter 1 first: the words it is the sum of.
using Conversion = std::initializer_list<std::initializer_list<int>>;

std::vector<std::uint32_t> Convert(const StatisticWords& words, Conversion table) {
  std::vector<std::uint32_t> counters;
  counters.reserve(table.size());
  for (const auto& sources : table) {
    std::uint32_t sum = 0;
    // An entry such as {10, 11} yields w[10] + w[11] as one counter; the unsigned sum wraps on
    // overflow.
    for (int word : sources) sum += words[static_cast<std::size_t>(word)];
    counters.push_back(sum);
  }
  return counters;
}

}  // namespace

std::vector<std::uint32_t> OnAccessStatistics(const StatisticWords& w) {
  return Convert(w, {{2},  {3},  {5},  {10, 11}, {6},  {7},  {8},  {9},  {13}, {15}, {12}, {14}, {18}, {19},
                     {20}, {21}, {16}, {46},     {47}, {48}, {45}, {44}, {44}, {42}, {43}, {33}, {32}, {49}});
}

std::vector<std::uint32_t> OnDemandStatistics(const StatisticWords& w) {
  // The first 17 entries match those of OnAccessStatistics; the last two take values_a[1] and then
  // values_a[0].
  return Convert(w, {{2},  {3},  {5},  {10, 11}, {6},  {7},  {8},  {9},  {13}, {15},
                     {12}, {14}, {18}, {19},     {20}, {21}, {16}, {33}, {32}});
}

std::vector<std::uint32_t> IntegrityStatistics(const StatisticWords& w) { return Convert(w, {{2}, {4}, {21}}); }

std::vector<std::uint32_t> WebMonitorStatistics(const StatisticWords& w) {
  return Convert(w, {{2},  {3},  {5},  {10, 11}, {6},  {7},  {13}, {15}, {18},
                     {20}, {21}, {16}, {42},     {43}, {44}, {46}, {47}});
}

std::vector<std::uint32_t> MailMonitorStatistics(const StatisticWords& w) {
  return Convert(w, {{2},  {3},  {5},  {10, 11}, {6},  {7},  {13}, {15}, {18}, {20},
                     {21}, {16}, {8},  {9},      {12}, {14}, {49}, {48}, {50}});
}

std::vector<std::uint32_t> ScriptCheckerStatistics(const StatisticWords& w) {
  return Convert(w, {{2}, {5}, {10, 11}, {42}});
}

}  // namespace Tarsk::WP
