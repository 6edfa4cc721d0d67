// Filter texts come from clients: any text must parse or fail with the query
// layer's error, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"
#include "quenta/error.h"
#include "quenta/opl/qb_schema.h"
#include "quenta/opl/query.h"
#include "tarsk/qb/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring filter =
      platform::text::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  static const auto& schema = Quenta::opl::schema<qb::schema>::instance();  // declares the tables
  (void)schema;
  Quenta::opl::query<qb::object> q(std::wstring(L"unused.db"));
  try {
    Tarsk::QB::ApplyFilter(q, filter);
    (void)q.cursor_text();
  } catch (const Quenta::Error&) {
  }
  return 0;
}
