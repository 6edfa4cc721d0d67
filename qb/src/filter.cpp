/*
 * Turns the text of a filter, a condition in parentheses and then an ordering in braces, into
 * query expressions; both parts may be absent. Parser pushes the parts of the condition on a stack
 * in postfix order, and PopExpression takes them off the end to build the expression tree.
 * ParseCondition parses the condition first and then the ordering, with a second stack, from where
 * the condition stopped; OrderingField later reads the ordering's tokens. A mismatch in the text
 * shows in return values, while a stack that cannot be read raises an error.
 */
#include "tarsk/qb/filter.h"

#include <cwchar>

#include "platform/text.h"
#include "quenta/opl/errors.h"

namespace Tarsk::QB::detail {
namespace opl = Quenta::opl;

namespace {

// Errors of the filter builder name the builder as their source.
constexpr const char kSource[] = "extlib/quenta/include/quenta/opl/builder";
// At most about 400 comparisons in one filter.
constexpr std::size_t kMaxTokens = 2048;

[[noreturn]] void Corrupt(const char* text, std::uint32_t line) {
  opl::raise_opl_error<opl::opl_runtime_error_type>(0, text, kSource, line);
}

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r'; }
bool IsIdent(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}
wchar_t Lower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != 0; ++i)
    if (i >= text.size() || Lower(text[i]) != prefix[i]) return false;
  return true;
}

// The recursive-descent parser; each step returns whether it matched and
// where it stopped (where it began when it did not match).
class Parser {
 public:
  Parser(const std::wstring& text, std::vector<std::wstring>& stack) : t_(text), stack_(stack) {}

  std::size_t SkipSpace(std::size_t p) const {
    while (p < t_.size() && IsSpace(t_[p])) ++p;
    return p;
  }

  // Matches without regard to case, but `word` itself must be lower case. `end` is written only on
  // a match, so a caller may pass its own position as `end`, as Ordering does with k.
  bool Keyword(std::size_t p, const wchar_t* word, std::size_t& end) const {
    p = SkipSpace(p);
    std::size_t i = 0;
    for (; word[i] != 0; ++i)
      if (p + i >= t_.size() || Lower(t_[p + i]) != word[i]) return false;
    end = p + i;
    return true;
  }

  bool Identifier(std::size_t p, std::wstring& out, std::size_t& end) const {
    p = SkipSpace(p);
    std::size_t q = p;
    while (q < t_.size() && IsIdent(t_[q])) ++q;
    if (q == p) return false;
    out = t_.substr(p, q - p);
    end = q;
    return true;
  }

  // "and" binds tighter than "or", since each operand here is a whole AndExpr: a or b and c is
  // pushed as a, b, c, and, or. Pushing a joint after its right operand makes chains group to the
  // left.
  bool Expr(std::size_t p, std::size_t& end) {
    std::size_t e;
    if (!AndExpr(p, e)) {
      end = p;
      return false;
    }
    std::size_t k;
    while (!Full() && Keyword(e, L"or", k)) {
      std::size_t e2;
      // Without an operand behind the word the joint is pushed all the same. (a == i'1' or ) gives
      // a, 1, i, ==, or; PopExpression then finds no left operand and raises an error.
      e = AndExpr(k, e2) ? e2 : k;
      stack_.push_back(L"or");
    }
    end = e;
    return true;
  }

  bool AndExpr(std::size_t p, std::size_t& end) {
    std::size_t e;
    if (!Term(p, e)) {
      end = p;
      return false;
    }
    std::size_t k;
    while (!Full() && Keyword(e, L"and", k)) {
      std::size_t e2;
      e = Term(k, e2) ? e2 : k;
      stack_.push_back(L"and");
    }
    end = e;
    return true;
  }

  // A failed Comparison may leave a field name on the stack. The text at p then starts with an
  // identifier, so the parenthesis cannot match either and the whole term fails.
  bool Term(std::size_t p, std::size_t& end) {
    if (Comparison(p, end)) return true;
    std::size_t k, e, c;
    end = p;
    // Deeper nesting than any real filter would exhaust the stack: no match.
    if (depth_ >= kMaxNesting || !Keyword(p, L"(", k)) return false;
    ++depth_;
    const bool inner = Expr(k, e);
    --depth_;
    if (inner && Keyword(e, L")", c)) {
      end = c;
      return true;
    }
    return false;
  }

  // Pushes four tokens on a match: size >= i'10' leaves size, 10, i, >= in this order, which
  // PopExpression reads backwards.
  bool Comparison(std::size_t p, std::size_t& end) {
    std::wstring field;
    std::size_t e;
    end = p;
    if (!Identifier(p, field, e)) return false;
    stack_.push_back(field);
    // Longer operators stand before their prefixes: with > ahead of >=, the text >= would match >
    // and Value would fail on the = left over.
    static const wchar_t* const kOperators[] = {L">=", L"<=", L"!=", L"==", L"like", L">", L"<"};
    const wchar_t* op = nullptr;
    std::size_t k = 0;
    for (const wchar_t* candidate : kOperators) {
      if (Keyword(e, candidate, k)) {
        op = candidate;
        break;
      }
    }
    if (op == nullptr) return false;
    std::size_t v;
    if (!Value(k, v)) return false;
    stack_.push_back(op);
    end = v;
    return true;
  }

  bool Value(std::size_t p, std::size_t& end) {
    std::size_t k;
    wchar_t type;
    if (Keyword(p, L"i", k)) {
      type = L'i';
    } else if (Keyword(p, L"s", k)) {
      type = L's';
    } else {
      return false;
    }
    std::size_t q;
    if (!Keyword(k, L"'", q)) return false;
    std::size_t j = q;
    bool closed = false;
    while (j < t_.size()) {
      if (t_[j] == L'\\') {
        // Steps over the escaped character too, so the inner quote of s'it\'s' does not close the
        // value. A backslash at the very end puts j one past the size, hence the clamp after the
        // loop.
        j += 2;
        continue;
      }
      if (t_[j] == L'\'') {
        closed = true;
        break;
      }
      ++j;
    }
    if (j > t_.size()) j = t_.size();
    std::wstring body = t_.substr(q, j - q);
    if (type == L'i') {
      bool any = false;
      for (wchar_t c : body) any = any || !IsSpace(c);
      // An integer needs a character other than space, while a text value may be empty.
      if (!any) return false;
    }
    stack_.push_back(body);
    if (!closed) return false;
    stack_.push_back(std::wstring(1, type));
    end = j + 1;
    return true;
  }

  // On a match, `end` is where the ordering stopped.
  bool Ordering(std::size_t p, std::size_t& end) {
    // {name,desc} pushes name and desc. Either identifier may be left out, so {,} matches without
    // pushing a token.
    std::size_t k;
    if (!Keyword(p, L"{", k)) return false;
    // "{}": no ordering.
    if (Keyword(k, L"}", end)) return true;
    std::wstring id;
    std::size_t e;
    if (Identifier(k, id, e)) {
      stack_.push_back(id);
      k = e;
    }
    if (!Keyword(k, L",", k)) return false;
    if (Identifier(k, id, e)) {
      stack_.push_back(id);
      k = e;
    }
    return Keyword(k, L"}", end);
  }

 private:
  // More tokens than a filter may have: the parse goes no further, so that a
  // text of any length is refused at the cost of the tokens it may have.
  bool Full() const { return stack_.size() > kMaxTokens; }

  static constexpr int kMaxNesting = 64;
  const std::wstring& t_;
  std::vector<std::wstring>& stack_;
  int depth_ = 0;
};

// Keeps the character behind each escaping backslash; a single backslash at the end gives nothing.
std::wstring Unescape(const std::wstring& body) {
  std::wstring out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == L'\\' && i + 1 < body.size()) ++i;
    else if (body[i] == L'\\') continue;
    out.push_back(body[i]);
  }
  return out;
}

std::wstring PopToken(std::vector<std::wstring>& stack) {
  std::wstring t = std::move(stack.back());
  stack.pop_back();
  return t;
}

const opl::field_base& Lookup(const opl::table_base& table, const std::wstring& name) {
  return table.field(platform::text::ToUtf8(name).c_str());
}

template <template <class> class Op>
std::unique_ptr<opl::expr> Make(const opl::field_base& f, bool integer, const std::wstring& value) {
  // wcstoll stops at the first character that does not belong to the number and clamps on
  // overflow: 12x gives 12, and a value without a leading number gives 0.
  if (integer) return std::make_unique<Op<std::int64_t>>(f, static_cast<std::int64_t>(std::wcstoll(value.c_str(), nullptr, 10)));
  return std::make_unique<Op<std::wstring>>(f, value);
}

// Reads from the end, so the right operand of a joint comes off before the left one. The emptiness
// tests must stay ahead of each PopToken, which takes the last element without checking.
std::unique_ptr<opl::expr> PopExpression(const opl::table_base& table, std::vector<std::wstring>& stack) {
  if (stack.empty()) Corrupt("corrupt stack: could not read a boolean function", __LINE__);
  const std::wstring token = PopToken(stack);
  const bool isOr = StartsWithNoCase(token, L"or");
  if (isOr || StartsWithNoCase(token, L"and")) {
    auto right = PopExpression(table, stack);
    auto left = PopExpression(table, stack);
    if (!left || !right) return nullptr;
    if (isOr) return std::make_unique<opl::or_expr>(*left, *right);
    return std::make_unique<opl::and_expr>(*left, *right);
  }
  if (stack.empty()) Corrupt("corrupt stack: could not read a type of the right operand", __LINE__);
  const std::wstring type = PopToken(stack);
  if (stack.empty()) Corrupt("corrupt stack: could not read a value of the right operand", __LINE__);
  const std::wstring body = PopToken(stack);
  if (stack.empty()) Corrupt("corrupt stack: could not read a value of the left operand", __LINE__);
  const std::wstring name = PopToken(stack);
  const opl::field_base& f = Lookup(table, name);
  const std::wstring value = Unescape(body);
  const bool integer = StartsWithNoCase(type, L"i");
  if (token == L">=") return Make<opl::great_eq>(f, integer, value);
  if (token == L"<=") return Make<opl::less_eq>(f, integer, value);
  if (token == L"==") return Make<opl::equal>(f, integer, value);
  if (token == L"!=") return Make<opl::not_equal>(f, integer, value);
  if (token == L"like") return std::make_unique<opl::like<std::wstring>>(f, value);
  if (token == L">") return Make<opl::great>(f, integer, value);
  if (token == L"<") return Make<opl::less>(f, integer, value);
  return nullptr;
}

}  // namespace

// An empty filter is complete with neither condition nor ordering. () is closed but builds no
// condition, so it is not complete.
ParsedFilter ParseCondition(const opl::table_base& table, const std::wstring& filter) {
  ParsedFilter result;
  std::vector<std::wstring> stack;
  Parser parser(filter, stack);
  const std::size_t first = parser.SkipSpace(0);
  const bool startsWithParen = first < filter.size() && filter[first] == L'(';
  bool present = false;
  std::size_t orderingFrom = 0;
  if (startsWithParen) {
    std::size_t stop;
    parser.Expr(first + 1, stop);
    std::size_t close;
    if (parser.Keyword(stop, L")", close)) {
      present = true;
      orderingFrom = close;
    } else {
      // Expr sets `stop` to first + 1 or more, so this cannot fall below zero. `complete` stays
      // false on this branch whatever Ordering finds.
      orderingFrom = stop - 1;
    }
  }
  // Each comparison and joint nests the built expression one level deeper.
  if (stack.size() > kMaxTokens) Corrupt("filter too long", __LINE__);
  if (present && !stack.empty()) result.condition = PopExpression(table, stack);
  // A condition is whole when it was closed, built and used every token.
  const bool conditionWhole = !startsWithParen || (present && result.condition && stack.empty());
  std::vector<std::wstring> order;
  Parser orderParser(filter, order);
  std::size_t end = startsWithParen ? orderingFrom : first;
  result.hasOrdering = orderParser.Ordering(orderingFrom, end);
  result.orderTokens = std::move(order);
  // When Ordering does not match, `end` is still where the condition stopped, so leftover text
  // other than space makes the filter incomplete, as in (size > i'1') x.
  result.complete = conditionWhole && parser.SkipSpace(end) == filter.size();
  return result;
}

// Works on a copy, so `parsed` can be used again. Needs at least one token, and {} matches with
// none. From name, desc it takes desc first; a direction starting with d or D sorts descending,
// and a single token raises an error.
const opl::field_base& OrderingField(const opl::table_base& table, const ParsedFilter& parsed, bool& descending) {
  std::vector<std::wstring> stack = parsed.orderTokens;
  const std::wstring direction = PopToken(stack);
  if (stack.empty()) Corrupt("corrupt stack: could not read a field name", __LINE__);
  const std::wstring name = PopToken(stack);
  descending = !direction.empty() && Lower(direction[0]) == L'd';
  return Lookup(table, name);
}

}  // namespace Tarsk::QB::detail
