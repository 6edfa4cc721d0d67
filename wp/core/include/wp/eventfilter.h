// Which events a task may send at all: one filter per kind of task, set by
// the main service through the worker's environment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipc/wp_interfaces.h"
#include "tarsk/events/event.h"

namespace Tarsk::WP {

namespace EventFilter {

class Impl {
 public:
  virtual ~Impl() = default;
  // A new filter of the same kind and data.
  virtual std::unique_ptr<Impl> Clone() const = 0;
  virtual bool Accept(const Events::Event& event) const = 0;
};

}  // namespace EventFilter

// Events that every filter lets through: detections, objects left
// unprocessed, the object-processing events, task internal errors, the
// patch-available events, update errors and objects deleted from quarantine.
bool IsAlwaysPassed(std::int32_t eventType);

// Lets every event through.
class DefaultEventFilter : public EventFilter::Impl {
 public:
  std::unique_ptr<EventFilter::Impl> Clone() const override;
  bool Accept(const Events::Event& event) const override;
};

// An always-passed event, or one whose severity number is at most the maximum
// (1 error, 2 warning, 3 information: a maximum of 2 keeps errors and warnings).
class EventSeverityFilter : public EventFilter::Impl {
 public:
  explicit EventSeverityFilter(std::int32_t maxSeverity) : maxSeverity_(maxSeverity) {}
  std::unique_ptr<EventFilter::Impl> Clone() const override;
  bool Accept(const Events::Event& event) const override;
  std::int32_t maxSeverity() const { return maxSeverity_; }

 private:
  std::int32_t maxSeverity_;
};

// An always-passed event, or one of the listed types.
class EventTypeFilter : public EventFilter::Impl {
 public:
  explicit EventTypeFilter(std::vector<std::int32_t> types) : types_(std::move(types)) {}
  std::unique_ptr<EventFilter::Impl> Clone() const override;
  bool Accept(const Events::Event& event) const override;
  const std::vector<std::int32_t>& types() const { return types_; }

 private:
  std::vector<std::int32_t> types_;
};

// Seven filters, one per kind of task:
//   0 real-time file protection (4097)   1 on-demand and quarantine scans (8193, 8194)
//   2 script checking (4098)             3 web traffic (4100)
//   4 mail traffic (4101)                5 update tasks (16387, 16390, 16391)
//   6 every other type
// A new set lets everything through; copies clone every filter.
class EventFilterSet {
 public:
  static constexpr std::size_t kSlots = 7;

  EventFilterSet();
  EventFilterSet(const EventFilterSet& other);
  EventFilterSet& operator=(const EventFilterSet& other);
  EventFilterSet(EventFilterSet&&) noexcept = default;
  EventFilterSet& operator=(EventFilterSet&&) noexcept = default;

  static std::size_t SlotOf(std::int32_t taskType);
  const EventFilter::Impl& Slot(std::size_t slot) const { return *slots_.at(slot); }
  void SetSlot(std::size_t slot, std::unique_ptr<EventFilter::Impl> filter);
  // A clone of the filter for tasks of `taskType`.
  std::unique_ptr<EventFilter::Impl> CloneFor(std::int32_t taskType) const;

 private:
  std::array<std::unique_ptr<EventFilter::Impl>, kSlots> slots_;
};

// The filter a descriptor of the environment stands for: with the custom
// flag a type filter over exactly its list, otherwise a severity filter.
std::unique_ptr<EventFilter::Impl> FilterFromDescriptor(const Rpc::WPEventFilter& descriptor);
// The set of an environment; its six descriptors fill slots 0, 1, 2, 5, 3 and
// 4, and slot 6 lets everything through.
EventFilterSet FilterSetFromEnvironment(const Rpc::WPEnvironmentInfo& environment);

}  // namespace Tarsk::WP
