#include "norvasnmp/value_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace snmp = platform::snmp;
using Tarsk::Snmp::AnswerBindings;
using Tarsk::Snmp::EndOfView;
using Tarsk::Snmp::ViewPrefix;

// Makes a full name from a suffix below the view prefix; {1, 1, 1, 0} names the table's first
// value.
snmp::Oid Under(std::initializer_list<std::uint32_t> suffix) {
  snmp::Oid name = ViewPrefix();
  name.insert(name.end(), suffix);
  return name;
}

// Answers each id with id + 100, except the ids in `failing`.
struct FakeSource {
  // Ids in the order they were requested. A failing id is recorded too, because the push comes
  // before the failure check.
  std::vector<std::int32_t> asked;
  std::vector<std::int32_t> failing;
  Tarsk::Snmp::ValueSource Source() {
    // The lambda captures this, so the FakeSource must outlive the source it hands out.
    return [this](snmp::Value& value, std::int32_t id) {
      asked.push_back(id);
      for (std::int32_t f : failing) {
        if (f == id) return false;
      }
      // Both number fields are filled but the type is not, so the types the tests expect have to
      // come from AnswerBindings.
      value.number = static_cast<std::uint32_t>(id + 100);
      value.integer = id + 100;
      return true;
    };
  }
};

// Status and index start at -1, so an expected 0 proves that AnswerBindings wrote them.
struct Answered {
  std::int32_t status = -1;
  std::int32_t index = -1;
  snmp::VarBindList list;
};

// Pairs each name with an empty value, then lets AnswerBindings change the list in place, names
// included for GETNEXT.
Answered Ask(std::uint8_t type, std::vector<snmp::Oid> names, FakeSource& source) {
  Answered a;
  for (auto& n : names) a.list.push_back({n, {}});
  AnswerBindings(type, a.list, a.status, a.index, source.Source());
  return a;
}

TEST(SnmpValueTable, IsOrderedWithIdsByPositionAndViewUnderEnterprise) {
  const auto& table = Tarsk::Snmp::ValueTable();
  EXPECT_EQ(ViewPrefix(), (snmp::Oid{1, 3, 6, 1, 4, 1, Tarsk::Snmp::kEnterpriseNumber, 1193}));
  EXPECT_EQ(EndOfView().back(), 1194u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Ids equal positions, which is what lets the GETNEXT test look up a type with
    // ValueTable()[c.id].
    EXPECT_EQ(table[i].id, static_cast<std::int32_t>(i));
    // Strictly less, so a duplicate name fails as well as a misplaced one.
    if (i > 0) {
      EXPECT_LT(snmp::CompareOids(FullName(table[i - 1]), FullName(table[i])), 0) << i;
    }
  }
}

TEST(SnmpValueTable, GetNextMovesToTheFollowingValueOrEndsTheView) {
  struct Case {
    snmp::Oid asked;
    snmp::Oid answered;
    std::int32_t id;  // -1: end of view, value untouched
  };
  const Case cases[] = {
      {ViewPrefix(), Under({1, 1, 1, 0}), 0},
      {{1, 3}, Under({1, 1, 1, 0}), 0},
      {Under({1, 1, 1}), Under({1, 1, 1, 0}), 0},
      {Under({1, 1, 1, 0}), Under({1, 1, 2, 0}), 1},
      {Under({1, 3, 12, 0}), Under({1, 4, 1, 0}), 17},
      {Under({1, 5, 1, 0}), Under({1, 7, 1, 0}), 21},
      {Under({1, 6}), Under({1, 7, 1, 0}), 21},
      {Under({1, 8, 4, 0}), EndOfView(), -1},
      {Under({1, 9}), EndOfView(), -1},
      {Under({2}), EndOfView(), -1},
      {{1, 3, 6, 1, 4, 1, Tarsk::Snmp::kEnterpriseNumber, 1194}, EndOfView(), -1},
  };
  for (const Case& c : cases) {
    FakeSource source;
    const Answered a = Ask(snmp::pdu::kGetNext, {c.asked}, source);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(a.list[0].name, c.answered);
    // Past the last value only the name changes, to EndOfView. The status stays 0 and the source
    // is not called.
    if (c.id < 0) {
      EXPECT_TRUE(source.asked.empty());
      EXPECT_EQ(a.list[0].value.type, snmp::asn::kNull);
    } else {
      EXPECT_EQ(source.asked, std::vector<std::int32_t>{c.id});
      EXPECT_EQ(a.list[0].value.type, Tarsk::Snmp::ValueTable()[c.id].type);
    }
  }
}

TEST(SnmpValueTable, AWalkVisitsEveryValueOnceInOrder) {
  FakeSource source;
  snmp::Oid name = ViewPrefix();
  std::vector<std::int32_t> expected;
  // Each answer's name is the next question. The bound of 40 exceeds the 29 values, so a walk that
  // stops advancing ends in a failed check instead of looping forever.
  for (int step = 0; step < 40; ++step) {
    Answered a = Ask(snmp::pdu::kGetNext, {name}, source);
    ASSERT_EQ(a.status, 0);
    name = a.list[0].name;
    if (name == EndOfView()) break;
    expected.push_back(step);
  }
  EXPECT_EQ(name, EndOfView());
  EXPECT_EQ(source.asked, expected);
  EXPECT_EQ(source.asked.size(), 29u);
}

TEST(SnmpValueTable, GetAndSetAnswersWithStatusAndIndexOfTheFirstFailure) {
  struct Case {
    std::uint8_t type;
    std::vector<snmp::Oid> names;
    // The index counts bindings from 1, and is 0 on success. An unknown name gives 2 even for SET,
    // so the name is checked before the refusal to write, which gives 4.
    std::int32_t status, index;
    // Processing stops at the first failure: with an unknown second name, only id 0 is fetched and
    // the third name is never reached. SET fetches nothing.
    std::vector<std::int32_t> asked;
  };
  const Case cases[] = {
      {snmp::pdu::kGet, {Under({1, 7, 2, 0})}, 0, 0, {22}},
      {snmp::pdu::kGet, {Under({1, 1, 1})}, 2, 1, {}},             // not a leaf
      {snmp::pdu::kGet, {Under({1, 1, 1, 0, 0})}, 2, 1, {}},
      {snmp::pdu::kGet, {ViewPrefix()}, 2, 1, {}},
      {snmp::pdu::kGet, {{1, 3, 6, 1, 2, 1, 1, 1, 0}}, 2, 1, {}},  // outside the view
      {snmp::pdu::kGet, {Under({1, 1, 1, 0}), Under({1, 6, 1, 0}), Under({1, 7, 1, 0})}, 2, 2, {0}},
      {snmp::pdu::kGet, {Under({1, 7, 4, 0})}, 5, 1, {24}},        // the value cannot be fetched
      {snmp::pdu::kSet, {Under({1, 1, 1, 0})}, 4, 1, {}},
      {snmp::pdu::kSet, {Under({1, 1, 1, 5})}, 2, 1, {}},
      {0xA2, {Under({1, 1, 1, 0})}, 5, 1, {}},                     // neither GET nor SET
  };
  for (const Case& c : cases) {
    FakeSource source;
    source.failing = {24};
    const Answered a = Ask(c.type, c.names, source);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.index, c.index);
    EXPECT_EQ(source.asked, c.asked);
    // Unlike GETNEXT, these requests leave the names as asked, on failure too.
    for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(a.list[i].name, c.names[i]);
  }
  // The answered binding before the failing one keeps its value; the one after is untouched.
  FakeSource source;
  const Answered a = Ask(snmp::pdu::kGet, {Under({1, 1, 1, 0}), Under({1, 6, 1, 0}), Under({1, 7, 1, 0})}, source);
  // Id 0 plus the fake source's 100.
  EXPECT_EQ(a.list[0].value.number, 100u);
  EXPECT_EQ(a.list[0].value.type, snmp::asn::kGauge32);
  EXPECT_EQ(a.list[2].value.type, snmp::asn::kNull);
}

}  // namespace
