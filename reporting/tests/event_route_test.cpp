// The routing decision of an event under an event store settings block.
#include <gtest/gtest.h>

#include <vector>

#include "tarsk/events/events.h"
#include "tarsk/reporting/event_route.h"

namespace {

using namespace Tarsk::Rpt;
namespace ev = Tarsk::Events;
using Params = EventStoreSettings::EventParams;

// Leaves the choice between threshold and list at its default, so that the threshold decides.
EventStoreSettings Severity(std::int32_t threshold) {
  EventStoreSettings s;
  s.EventSeverity = threshold;
  return s;
}

// Keeps the order of the entries, which matters because the first one of a type wins.
// EventSeverity is not set, as the list decides instead.
EventStoreSettings Custom(std::vector<Params> entries) {
  EventStoreSettings s;
  s.UseCustomEvents = true;
  for (const auto& e : entries) s.CustomEvents.push_back(e);
  return s;
}

// The route is a bit set: 1 for the report, 2 for the event log, 3 for both, 0 for neither. A
// lower severity number is more serious, so threshold 2 lets severities 1 and 2 through.
TEST(EventRoute, SeverityThresholdOrCustomList) {
  ev::InternalErrorEvent error;          // severity 1
  ev::HostBlockedEvent warning;          // severity 2
  ev::ApplicationStartedEvent info;      // severity 3
  struct Case {
    const char* what;
    EventStoreSettings block;
    ev::Event* event;
    std::uint32_t route;
  };
  // The cases point at the local events above, which must outlive the table. List entries for info
  // use its type, 4101; the one for 4160 matches nothing and gives 0.
  const Case cases[] = {
      {"default block routes everything", EventStoreSettings{}, &info, 3},
      {"threshold 1 takes errors", Severity(1), &error, 3},
      {"threshold 1 drops warnings", Severity(1), &warning, 0},
      {"threshold 2 takes warnings", Severity(2), &warning, 3},
      {"threshold 0 drops everything", Severity(0), &error, 0},
      {"empty custom list drops errors", Custom({}), &error, 0},
      {"custom entry: both", Custom({{4101, true, true}}), &info, 3},
      {"custom entry: event log only", Custom({{4101, false, true}}), &info, 2},
      {"custom entry: report only", Custom({{4101, true, false}}), &info, 1},
      {"custom entry: neither", Custom({{4101, false, false}}), &info, 0},
      {"first entry of a type decides", Custom({{4101, false, true}, {4101, true, true}}), &info, 2},
      {"type not listed", Custom({{4160, true, true}}), &info, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetEventRoute(*c.event, c.block), c.route) << c.what;
}

}  // namespace
