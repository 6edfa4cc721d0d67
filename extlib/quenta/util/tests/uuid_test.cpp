/*
 * Checks the text conversion, nil test, creation and ordering of UUIDs, running the narrow and
 * wide parsers against each other and against hand-built values.
 */
#include <gtest/gtest.h>

#include <map>

#include "quenta/error.h"
#include "quenta/util/uuid_helpers.h"

using namespace Quenta;

TEST(UuidHelpers, TextCases) {
  UUID one = uuid_from_wstring(L"00000000-0000-0000-0000-000000000001");
  UUID expected{};
  // The last byte of Data4 is the last pair of hex digits in the text, so "...01" must set this
  // byte alone.
  expected.Data4[7] = 1;
  EXPECT_EQ(one, expected);
  EXPECT_EQ(uuid_to_string(UUID{}), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(uuid_from_string("65E81704-0526-4E1A-8317-69EE1D1BA108"),
            uuid_from_wstring(L"65e81704-0526-4e1a-8317-69ee1d1ba108"));

  struct Bad {
    const char* text;
    std::uint32_t code;
  } bad[] = {{"", 0}, {nullptr, 0}, {"not-a-uuid", 1705}, {"00000000-0000-0000-0000-00000000000g", 1705}};
  for (const auto& b : bad) {
    try {
      uuid_from_string(b.text);
      // Reached only when the parser returned instead of raising.
      ADD_FAILURE() << (b.text ? b.text : "null") << " accepted";
    } catch (const Quenta::Error& e) {
      EXPECT_EQ(e.code(), b.code) << (b.text ? b.text : "null");
    }
  }
  EXPECT_THROW(uuid_from_wstring(L""), Quenta::Error);
}

TEST(UuidHelpers, NilNewAndOrder) {
  EXPECT_TRUE(uuid_is_nil(UUID{}));
  // Qualified: the global new_uuid() gives the braced text instead.
  UUID a = Quenta::new_uuid(), b = Quenta::new_uuid();
  EXPECT_FALSE(uuid_is_nil(a));
  EXPECT_NE(a, b);
  EXPECT_EQ(uuid_from_string(uuid_to_string(a).c_str()), a);
  UUID low{}, high{};
  high.Data1 = 1;
  EXPECT_TRUE(uuid_less(low, high));
  EXPECT_FALSE(uuid_less(high, low));
  EXPECT_FALSE(uuid_less(low, low));
  // The higher key is listed first, so finding 1 at begin() shows that the comparator, not
  // insertion, sets the order.
  std::map<UUID, int, uuid_less_t> m{{high, 2}, {low, 1}};
  EXPECT_EQ(m.begin()->second, 1);
}
