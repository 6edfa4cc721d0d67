// A schema used by the query and concurrency tests: every member type, and
// a table keyed by a text column.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenta/opl/schema.h"

namespace opl_test {

// The rowid member is not among the declared columns below, because add_field refuses that name;
// SQLite supplies the value.
struct Item {
  std::int64_t rowid = -1;
  std::wstring name;
  std::int32_t number = 0;
  std::int64_t big = 0;
  std::string tag;
  bool flag = false;
  char c = 0;
  unsigned char uc = 0;
  std::int16_t s = 0;
  std::uint16_t us = 0;
  std::uint32_t u = 0;
  std::uint64_t ubig = 0;
  std::vector<char> raw;
  std::vector<unsigned char> data;
};

// Its text key makes the generated update and delete select by key, where those of Item select by
// rowid.
struct Keyed {
  std::int64_t rowid = -1;
  std::wstring key;
  std::int32_t value = 0;
};

struct ItemSchema {
  static void declare(Quenta::opl::schema<ItemSchema>& s) {
    s.declare_table<Item>("items")
        .declare_field(&Item::name, "name")
        .declare_field(&Item::number, "number")
        .declare_field(&Item::big, "big")
        .declare_field(&Item::tag, "tag")
        .declare_field(&Item::flag, "flag")
        .declare_field(&Item::c, "c")
        .declare_field(&Item::uc, "uc")
        .declare_field(&Item::s, "s")
        .declare_field(&Item::us, "us")
        .declare_field(&Item::u, "u")
        .declare_field(&Item::ubig, "ubig")
        .declare_field(&Item::raw, "raw")
        .declare_field(&Item::data, "data");
    s.declare_table<Keyed>("keyed").declare_key(&Keyed::key, "key").declare_field(&Keyed::value, "value");
  }
};

// The first call is made for its effect: it runs the declarations that fill the mapping returned
// next. The concurrency tests call this before they fork, so the child processes start with the
// mapping already made.
inline const Quenta::opl::table_base& ItemMapping() {
  Quenta::opl::schema<ItemSchema>::instance();
  return Quenta::opl::record_mapping<Item>::instance();
}

}  // namespace opl_test
