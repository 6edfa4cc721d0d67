#include "wp/eventfilter.h"

#include <gtest/gtest.h>

#include "wp_test_support.h"

namespace Tarsk::WP {
namespace {

using wptest::TestEvent;

const std::int32_t kAlwaysPassed[] = {8194, 8196, 8201, 8202, 8199, 8200, 8203, 8204,
                                      8205, 8206, 8210, 8227, 8240, 8236, 8243, 8223};

TEST(EventFilters, EachKindAcceptsWhatItShould) {
  const DefaultEventFilter all;
  const EventSeverityFilter warnings(2);
  const EventTypeFilter listed({8193, 4115});
  const EventTypeFilter none({});
  struct Case {
    std::int32_t type, severity;
    bool all, warnings, listed, none;
  } cases[] = {
      {8193, 3, true, false, true, false},   // listed type, information
      {8193, 1, true, true, true, false},    // an error passes the severity filter
      {9000, 2, true, true, false, false},   // a warning of a type nobody lists
      {9000, 3, true, false, false, false},  // information of a type nobody lists
      {4115, 3, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.severity));
    const TestEvent e(c.type, c.severity);
    EXPECT_EQ(all.Accept(e), c.all);
    EXPECT_EQ(warnings.Accept(e), c.warnings);
    EXPECT_EQ(listed.Accept(e), c.listed);
    EXPECT_EQ(none.Accept(e), c.none);
  }
  // The always-passed types go through every filter at any severity.
  for (std::int32_t type : kAlwaysPassed) {
    const TestEvent e(type, 3);
    EXPECT_TRUE(warnings.Accept(e)) << type;
    EXPECT_TRUE(none.Accept(e)) << type;
    EXPECT_TRUE(EventSeverityFilter(0).Accept(e)) << type;
  }
  // A clone is of the same kind and data.
  const auto clone = listed.Clone();
  EXPECT_TRUE(clone->Accept(TestEvent(4115, 3)));
  EXPECT_FALSE(clone->Accept(TestEvent(9000, 1)));
}

TEST(EventFilters, TaskTypesSelectTheirSlot) {
  const std::pair<std::int32_t, std::size_t> cases[] = {{4097, 0}, {8193, 1},  {8194, 1},  {4098, 2},  {4100, 3},
                                                        {4101, 4}, {16387, 5}, {16390, 5}, {16391, 5}, {16389, 6},
                                                        {8195, 6}, {16385, 6}, {0, 6},     {-1, 6}};
  for (const auto& [type, slot] : cases) EXPECT_EQ(EventFilterSet::SlotOf(type), slot) << type;
}

TEST(EventFilters, TheEnvironmentFillsTheSlotsInItsOwnOrder) {
  Rpc::WPEnvironmentInfo env;
  // Wire order: file monitor, on-demand scans, script checking, updates,
  // web traffic, mail traffic; each with its own severity to tell them apart.
  env.fileMonitorEvents.severity = 1;
  env.odsEvents = {3, 1, {9001, 9002}};
  env.scriptCheckerEvents.severity = 2;
  env.updateEvents.severity = 0;
  env.webTrafficEvents = {3, 1, {}};
  env.mailTrafficEvents.severity = 4;
  const EventFilterSet set = FilterSetFromEnvironment(env);

  auto severity = [&](std::size_t slot) {
    auto* f = dynamic_cast<const EventSeverityFilter*>(&set.Slot(slot));
    return f ? f->maxSeverity() : -1;
  };
  EXPECT_EQ(severity(0), 1);
  EXPECT_EQ(severity(2), 2);
  EXPECT_EQ(severity(5), 0);
  EXPECT_EQ(severity(4), 4);
  auto* ods = dynamic_cast<const EventTypeFilter*>(&set.Slot(1));
  ASSERT_NE(ods, nullptr);
  EXPECT_EQ(ods->types(), (std::vector<std::int32_t>{9001, 9002}));
  auto* web = dynamic_cast<const EventTypeFilter*>(&set.Slot(3));
  ASSERT_NE(web, nullptr);
  EXPECT_TRUE(web->types().empty());
  EXPECT_NE(dynamic_cast<const DefaultEventFilter*>(&set.Slot(6)), nullptr);

  // A copy keeps filters of its own.
  EventFilterSet copy = set;
  EventFilterSet other;
  other = copy;
  copy.SetSlot(1, std::make_unique<DefaultEventFilter>());
  EXPECT_FALSE(other.CloneFor(8193)->Accept(TestEvent(9003, 3)));
  EXPECT_TRUE(other.CloneFor(8194)->Accept(TestEvent(9002, 3)));
  EXPECT_TRUE(copy.CloneFor(8193)->Accept(TestEvent(9003, 3)));
}

}  // namespace
}  // namespace Tarsk::WP
