// Reads of report rows through a filter text: the parts shared by the task
// report, the detail files and the audit report.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "quenta/opl/query.h"
#include "tarsk/qb/filter.h"
#include "tarsk/reporting/enumerator.h"
#include "tarsk/reporting/report_database.h"

namespace Tarsk::Rpt::detail {

// A filter text that the report layer refuses: a client's mistake, not a
// failure of a report file.
class InvalidFilter : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a filter of the report layer: an empty text is no filter; a text
// that does not parse whole ("invalid filter syntax"), names a column the
// table lacks or is too long raises InvalidFilter, so that an unreadable
// filter never selects every row.
Tarsk::QB::ParsedFilter ParseReportFilter(const Quenta::opl::table_base& table, const std::wstring& filter);

// A query over the table of R in the file at `path`, with the filter's
// condition and ordering (ParseReportFilter).
template <class R>
Quenta::opl::query<R> FilteredQuery(const std::wstring& path, const std::wstring& filter) {
  DeclareReportSchemas();
  Quenta::opl::query<R> q(path);
  Tarsk::QB::ApplyParsedFilter(q, ParseReportFilter(q.table(), filter));
  return q;
}

// At most `count` rows from `position` on; a negative count reads every row
// from the position on, a negative position counts as 0.
template <class R>
EnumeratorPtr<R> ReadPage(const Quenta::opl::query<R>& q, std::int32_t position, std::int32_t count) {
  const auto offset = static_cast<std::uint32_t>(position < 0 ? 0 : position);
  if (count >= 0) return std::make_shared<EnumeratorImpl<R>>(q.cursor(offset, static_cast<std::uint32_t>(count)));
  std::uint64_t n = 0;
  auto rs = q.snapshot(
      q.cursor_text() + " " + Quenta::opl::detail::paging_text(std::numeric_limits<std::uint32_t>::max(), offset), n);
  return std::make_shared<EnumeratorImpl<R>>(Quenta::opl::cursor<R>(std::move(rs), n));
}

// The rows of a query, all of them.
template <class R>
EnumeratorPtr<R> ReadAll(const Quenta::opl::query<R>& q) {
  return std::make_shared<EnumeratorImpl<R>>(q.cursor());
}

template <class R>
EnumeratorPtr<R> EmptyEnumerator() {
  return std::make_shared<EnumeratorImpl<R>>();
}

inline std::int32_t ToCount(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(n > kMax ? kMax : n);
}

// The condition of a filter used to delete rows. An empty text gives null
// (every row); a text that does not parse whole, or has no condition,
// raises InvalidFilter "invalid filter syntax": an unreadable filter never
// deletes every row. An ordering is allowed and has no effect.
std::unique_ptr<Quenta::opl::expr> DeleteCondition(const Quenta::opl::table_base& table, const std::wstring& filter);

}  // namespace Tarsk::Rpt::detail
