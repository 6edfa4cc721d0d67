// What every task that hosts a component shares: the forwarding of the
// component's events to the task's observer, and the conversion of the
// component's statistics record into the task's statistics counters.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "component/records.h"
#include "component/statistics.h"
#include "component/task.h"
#include "platform/types.h"
#include "tarsk/events/event.h"

namespace Tarsk::WP {

// The side of a hosting task that hears from its component.
class ComponentTaskObserver {
 public:
  virtual ~ComponentTaskObserver() = default;
  // The component's task has gone through all its work.
  virtual void OnTaskCompleted() = 0;
  virtual void OnTaskEvent(const Events::EventPtr& event) = 0;
  // Data from which an interrupted run can resume; pass it to the main
  // service at once.
  virtual void OnSendRestoreContext(const platform::Uuid& runtimeTaskId, const std::vector<std::uint8_t>& data) = 0;
};

// Message 2 completes the task; any other message is converted into an event
// for the task (componentevents.h) and handed on, or dropped when it makes
// none.
void ForwardComponentEvent(const platform::Uuid& runtimeTaskId, const CLEVENTS::CTaskMessage& message,
                           ComponentTaskObserver& observer);

// A component statistics record as 32-bit words, numbered from 0 by their
// position in the record: 2 to 21 the twenty counters, 22 and 23 the start
// time (low word first), 32 to 35 values A, 36 to 41 values B to G; the kinds
// add words from 42 on (the script monitor's denied and allowed counters,
// a traffic monitor's nine counters, the on-demand scan's own values). Other
// words are 0.
using StatisticWords = std::array<std::uint32_t, 64>;
StatisticWords WordsOf(const CLTASK::CProcessingStatistic& statistic);

// Task statistics counters, counter 1 first.
// 28 counters: 18 to 25 the component's figures (words 42 to 48) in the
// order stored reports keep them, 28 its denied accesses (word 49).
std::vector<std::uint32_t> OnAccessStatistics(const StatisticWords& words);   // 28 counters
std::vector<std::uint32_t> OnDemandStatistics(const StatisticWords& words);   // 19 (also the quarantine scan)
std::vector<std::uint32_t> WebMonitorStatistics(const StatisticWords& words); // 17
std::vector<std::uint32_t> MailMonitorStatistics(const StatisticWords& words);// 19
std::vector<std::uint32_t> ScriptCheckerStatistics(const StatisticWords& words); // 4
std::vector<std::uint32_t> IntegrityStatistics(const StatisticWords& words);  // 3

// The last entry of `array` whose identifier is `id`, or null.
template <class T, class Id>
T* FindProperty(const CLTASK::CPArray<T>& array, Id id, Id T::*identifier) {
  for (std::uint32_t i = array.Count(); i > 0; --i)
    if (array[i - 1]->*identifier == id) return array[i - 1];
  return nullptr;
}

}  // namespace Tarsk::WP
