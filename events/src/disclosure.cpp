#include "tarsk/events/disclosure.h"

#include <algorithm>
#include <iterator>

#include "quenta/serialization/stldtree.h"

namespace Tarsk::Events {

namespace {

// Sorted. Beyond the names every event carries, and a task event's task
// type and name (which the task list shows every account with a right), the
// records of these types hold no text: states, levels, days, counts, codes.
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
    8226,  // nothing to update
    8230,  // update modules applied (a result flag)
    8232,  // bases integrity check passed
    8233,  // bases integrity check failed (a reason code)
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
  return copy;
}

}  // namespace Tarsk::Events
