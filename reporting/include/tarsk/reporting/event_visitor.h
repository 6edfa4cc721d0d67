// An event visitor over a fixed list of event classes that hands every
// visited event to one overload set of the derived class:
//
//   class Printer : public VisitorOf<Printer, ApplicationStartedEvent, HostBlockedEvent> {
//    public:
//     template <class E> void Handle(E& e) { ... }
//   };
//   event.Accept(printer);  // false for a class outside the list
#pragma once

#include <utility>

#include "tarsk/events/event.h"

namespace Tarsk::Rpt {

namespace detail {
template <class Derived, class E>
class VisitOne : public Tarsk::Events::EventVisitor<E> {
 public:
  void Visit(E& event) override { static_cast<Derived&>(*this).Handle(event); }
};
}  // namespace detail

template <class Derived, class... Events>
class VisitorOf : public Tarsk::Events::EventVisitorBase, public detail::VisitOne<Derived, Events>... {};

// Runs a converter (a VisitorOf with Converted()) over a copy of `row` and
// keeps the copy only when the event's class was one it converts.
template <class Converter, class Row>
bool ConvertEvent(Tarsk::Events::Event& event, Row& row) {
  Row filled = row;
  Converter converter(filled);
  event.Accept(converter);
  if (!converter.Converted()) return false;
  row = std::move(filled);
  return true;
}

}  // namespace Tarsk::Rpt
