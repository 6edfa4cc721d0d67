/*
 * Decides which of a task's events go on to the main service. A filter looks at one event and
 * answers yes or no; a set holds one filter per slot, and SlotOf maps a task type to its slot.
 * FilterSetFromEnvironment fills the set from the main service's descriptors, and CloneFor hands
 * out a copy, so replacing a set later leaves filters already handed out unchanged.
 */
#include "wp/eventfilter.h"

#include <algorithm>

namespace Tarsk::WP {

namespace {

// The severity and type filters both pass these event types whatever their own setting says.
constexpr std::int32_t kAlwaysPassed[] = {8194, 8196, 8201, 8202, 8199, 8200, 8203, 8204,
                                          8205, 8206, 8210, 8227, 8240, 8236, 8243, 8223};

}  // namespace

bool IsAlwaysPassed(std::int32_t eventType) {
  return std::find(std::begin(kAlwaysPassed), std::end(kAlwaysPassed), eventType) != std::end(kAlwaysPassed);
}

std::unique_ptr<EventFilter::Impl> DefaultEventFilter::Clone() const { return std::make_unique<DefaultEventFilter>(); }

bool DefaultEventFilter::Accept(const Events::Event&) const { return true; }

std::unique_ptr<EventFilter::Impl> EventSeverityFilter::Clone() const {
  return std::make_unique<EventSeverityFilter>(maxSeverity_);
}

bool EventSeverityFilter::Accept(const Events::Event& event) const {
  // A smaller number is more severe: with maxSeverity_ 2, severity 2 passes and 3 does not, unless
  // its type is always passed.
  return IsAlwaysPassed(event.GetType()) || event.GetSeverity() <= maxSeverity_;
}

std::unique_ptr<EventFilter::Impl> EventTypeFilter::Clone() const { return std::make_unique<EventTypeFilter>(types_); }

bool EventTypeFilter::Accept(const Events::Event& event) const {
  const std::int32_t type = event.GetType();
  // An empty list therefore still passes the always-passed types.
  return IsAlwaysPassed(type) || std::find(types_.begin(), types_.end(), type) != types_.end();
}

EventFilterSet::EventFilterSet() {
  for (auto& slot : slots_) slot = std::make_unique<DefaultEventFilter>();
}

EventFilterSet::EventFilterSet(const EventFilterSet& other) {
  // Clones without a null check: the default constructor and SetSlot put a filter in every slot
  // they touch.
  for (std::size_t i = 0; i < kSlots; ++i) slots_[i] = other.slots_[i]->Clone();
}

EventFilterSet& EventFilterSet::operator=(const EventFilterSet& other) {
  if (this != &other) {
    // Copying first means that a Clone that raises leaves this set as it was.
    EventFilterSet copy(other);
    slots_.swap(copy.slots_);
  }
  return *this;
}

std::size_t EventFilterSet::SlotOf(std::int32_t taskType) {
  switch (taskType) {
    case 4097: return 0;
    case 8193:
    case 8194: return 1;
    case 4098: return 2;
    case 4100: return 3;
    case 4101: return 4;
    case 16387:
    case 16390:
    case 16391: return 5;
    // FilterSetFromEnvironment never sets slot 6, so its sets pass every event of an unlisted task
    // type.
    default: return 6;
  }
}

void EventFilterSet::SetSlot(std::size_t slot, std::unique_ptr<EventFilter::Impl> filter) {
  slots_.at(slot) = filter ? std::move(filter) : std::make_unique<DefaultEventFilter>();
}

std::unique_ptr<EventFilter::Impl> EventFilterSet::CloneFor(std::int32_t taskType) const {
  return slots_[SlotOf(taskType)]->Clone();
}

std::unique_ptr<EventFilter::Impl> FilterFromDescriptor(const Rpc::WPEventFilter& descriptor) {
  // A custom descriptor goes by its type list alone; its severity is ignored.
  if (descriptor.custom) return std::make_unique<EventTypeFilter>(descriptor.eventTypes);
  return std::make_unique<EventSeverityFilter>(descriptor.severity);
}

EventFilterSet FilterSetFromEnvironment(const Rpc::WPEnvironmentInfo& environment) {
  EventFilterSet set;
  set.SetSlot(0, FilterFromDescriptor(environment.fileMonitorEvents));
  set.SetSlot(1, FilterFromDescriptor(environment.odsEvents));
  set.SetSlot(2, FilterFromDescriptor(environment.scriptCheckerEvents));
  set.SetSlot(5, FilterFromDescriptor(environment.updateEvents));
  set.SetSlot(3, FilterFromDescriptor(environment.webTrafficEvents));
  set.SetSlot(4, FilterFromDescriptor(environment.mailTrafficEvents));
  return set;
}

}  // namespace Tarsk::WP
