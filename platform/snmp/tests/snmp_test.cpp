/*
 * Checks the parts of the SNMP interface that need no master: the order of object identifiers and
 * the trap event.
 */
#include "platform/snmp/snmp.h"

#include <gtest/gtest.h>

namespace {

using platform::snmp::CompareOids;
using platform::snmp::Oid;

TEST(SnmpOids, CompareArcByArcWithPrefixesFirst) {
  struct Case {
    Oid a, b;
    int sign;
  };
  // 10 against 9 would fail if arcs were compared as text, 4294967295 against 1 if they were
  // signed.
  const Case cases[] = {
      {{1, 3, 6}, {1, 3, 6}, 0},        {{1, 3, 6}, {1, 3, 6, 1}, -1}, {{1, 3, 7}, {1, 3, 6, 1}, 1},
      {{1, 3, 6, 10}, {1, 3, 6, 9}, 1}, {{}, {0}, -1},                 {{4294967295u}, {1}, 1},
  };
  for (const Case& c : cases) {
    const int r = CompareOids(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    EXPECT_EQ((CompareOids(c.b, c.a) > 0) - (CompareOids(c.b, c.a) < 0), -c.sign);
  }
}

TEST(SnmpTrapEvent, StaysSetUntilReset) {
  platform::snmp::TrapEvent event;
  ASSERT_GE(event.fd(), 0);
  EXPECT_FALSE(event.IsSet());
  event.Set();
  event.Set();
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.IsSet());
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  // Resetting an unset event must return, not block.
  event.Reset();
  EXPECT_FALSE(event.IsSet());
}

}  // namespace
