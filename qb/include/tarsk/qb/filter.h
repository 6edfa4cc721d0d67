// Filter texts: an optional condition in parentheses followed by an
// optional ordering in braces, applied to a query over one table.
//
//   (virname like s'%Trojan%' or status == i'104'){time,d}
//
// Condition: comparisons "field op value" joined by "and"/"or" (and binds
// tighter) and grouped by parentheses; operators ">=", "<=", "!=", "==",
// "like", ">", "<"; values i'..' (64-bit integer) or s'..' (text), where a
// backslash escapes the next character. Ordering: {field,direction}, a
// direction beginning with "d" sorts descending. Keywords and type letters
// ignore letter case; field names are the table's columns (or "rowid").
// An empty ordering "{}" orders nothing. A part that does not parse is not
// applied (ParsedFilter::complete tells a caller that refuses such texts);
// values are always bound parameters, never written into the SQL text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quenta/opl/query.h"

namespace Tarsk::QB {

struct ParsedFilter {
  std::unique_ptr<Quenta::opl::expr> condition;  // null: none
  bool hasOrdering = false;
  std::vector<std::wstring> orderTokens;         // field, direction as parsed
  // The whole text was understood: it is blank, or a condition and an
  // ordering (either may be missing) that both parsed, with nothing else
  // but white space.
  bool complete = false;
};

namespace detail {
// Parses `filter` against `table`; the condition is built here (so its
// field look-ups and stack errors raise before anything changes).
ParsedFilter ParseCondition(const Quenta::opl::table_base& table, const std::wstring& filter);
// The ordering's field and direction; raises "corrupt stack: could not read
// a field name" or the table's "not found".
const Quenta::opl::field_base& OrderingField(const Quenta::opl::table_base& table, const ParsedFilter& parsed,
                                             bool& descending);
}  // namespace detail

// Applies a parsed filter to `query`: the condition is ANDed with the
// query's own, then the ordering replaces any previous one. Raises the query
// layer's errors (Quenta::opl::opl_error): one in the ordering keeps the
// applied condition.
template <class R, class DB>
void ApplyParsedFilter(Quenta::opl::query<R, DB>& query, const ParsedFilter& parsed) {
  if (parsed.condition) query = query.where(*parsed.condition);
  if (parsed.hasOrdering && !parsed.orderTokens.empty()) {
    bool descending = false;
    const auto& field = detail::OrderingField(query.table(), parsed, descending);
    query = query.order_by(field, descending);
  }
}

// Parses `filter` and applies it when the whole text was understood (a blank
// text changes nothing); returns false, the query unchanged, otherwise. For
// callers to which an unreadable condition must not mean "every row".
template <class R, class DB>
bool ApplyWholeFilter(Quenta::opl::query<R, DB>& query, const std::wstring& filter) {
  if (filter.empty()) return true;
  const ParsedFilter parsed = detail::ParseCondition(query.table(), filter);
  if (!parsed.complete) return false;
  ApplyParsedFilter(query, parsed);
  return true;
}

// Parses `filter` and applies what parsed (ApplyParsedFilter). A failure in
// the condition leaves the query unchanged.
template <class R, class DB>
void ApplyFilter(Quenta::opl::query<R, DB>& query, const std::wstring& filter) {
  if (filter.empty()) return;
  ApplyParsedFilter(query, detail::ParseCondition(query.table(), filter));
}

}  // namespace Tarsk::QB
