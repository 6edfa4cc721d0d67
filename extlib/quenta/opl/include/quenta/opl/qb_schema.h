// Row records and schema of the quarantine and backup metadata databases
// ("quarantine.db", "backup.db").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenta/opl/schema.h"

namespace qb {

// One stored object. A new record carries a new identifier (a UUID in braces)
// and the local time of its creation packed as year (bits 63..48), month
// (47..40), day (39..32), hour (31..24), minute (23..16) and second (15..8).
struct object {
  object();

  std::int64_t rowid = -1;
  std::wstring uuid;
  std::wstring path;
  std::wstring name;
  std::wstring virname;
  std::int32_t virtype = 301;
  std::int32_t level = 404;
  std::int64_t time = 0;
  // 64-bit: objects over 4 GiB keep their true size.
  std::uint64_t size = 0;
  std::int32_t status = 100;
  std::int32_t sent = 0;
  std::wstring user;
};

struct attributes {
  std::int64_t rowid = -1;
  std::wstring uuid;
  std::int32_t attrs = 0;
  std::vector<char> rights;
};

// The packed local time of `t` (0 when the local time cannot be had).
std::int64_t pack_local_time(std::int64_t seconds_since_epoch);

// Tables "objects" and "objattrs".
struct schema {
  static void declare(Quenta::opl::schema<schema>& s);
};

}  // namespace qb
