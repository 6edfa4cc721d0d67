#include "tarsk/events/disclosure.h"

#include <algorithm>
#include <iterator>

#include "quenta/serialization/stldtree.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"

namespace Tarsk::Events {

namespace {

// Sorted. Beyond the names every event carries, its context, and a task
// event's task type and name (which the task list shows every account with a
// right), the records of these types hold no text: states, levels, days,
// counts, codes; or their copy leaves out the one text they hold.
constexpr std::int32_t kStateOnly[] = {
    4097,  // product state
    4101,  // application started
    4102,  // application shut down
    4105,  // full scan not performed for a long time (days)
    4106,  // full scan performed
    4107,  // real-time protection level changed
    4110,  // bases out of date (days)
    4111,  // bases obsolete (days)
    4112,  // bases attached (their records and date)
    4120,  // bases out of date (days)
    4121,  // bases obsolete (days)
    4866,  // critical areas not scanned for a long time (days)
    4867,  // critical areas scanned
    4868,  // alert state changed
    8193,  // task state changed
    8210,  // a task's internal error (its subsystem and code; the text removed)
    8226,  // nothing to update
    8230,  // update modules applied (a result flag)
    8232,  // bases integrity check passed
    8233,  // bases integrity check failed (a reason code)
    8236,  // update error (its reason and whether the index did not verify; the object it names removed)
    8237,  // rollback failed (a reason code)
    8238,  // rollback completed
    8239,  // bases corrupted
    8241,  // a restart needed to complete the update
};
static_assert(std::is_sorted(std::begin(kStateOnly), std::end(kStateOnly)));

}  // namespace

bool TellsOnlyStates(std::int32_t type) {
  return std::binary_search(std::begin(kStateOnly), std::end(kStateOnly), type);
}

EventPtr WithoutNames(const Event& event) {
  if (!TellsOnlyStates(event.GetType())) return nullptr;
  auto container = Quenta::Serialization::StlDTree::CreateContainer();
  event.Serialize(*container);
  EventPtr copy = CreateEvent(event.GetType(), *container);
  if (!copy) return nullptr;
  copy->SetUserName({});
  copy->SetHostName({});
  // The context names where the event came from (a URL, a sender, the
  // recipients).
  copy->SetContext(nullptr);
  // The few types whose records name something keep only their codes.
  if (auto* update = dynamic_cast<UpdateErrorEvent*>(copy.get())) update->object.clear();
  if (auto* internal = dynamic_cast<TaskInternalErrorEvent*>(copy.get())) {
    internal->description.clear();
    internal->codeChain.clear();
  }
  return copy;
}

}  // namespace Tarsk::Events
