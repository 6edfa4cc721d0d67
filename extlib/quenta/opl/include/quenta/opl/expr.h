// Typed conditions of queries. A condition names a column through its
// mapping's field descriptor and carries its value, which is always bound
// as a parameter, never written into the SQL text:
//
//   const auto& m = Quenta::opl::record_mapping<Row>::instance();
//   Quenta::opl::and_expr both(Quenta::opl::equal(m.field("rtid"), rtid),
//                              Quenta::opl::great(m.field("time"), since));
//
// Each condition gets its own parameter name: the column name, "_" and a
// process-wide counter in hexadecimal, so one statement may hold several
// conditions on the same column.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "quenta/opl/dsfields.h"
#include "quenta/opl/dstypes.h"

namespace Quenta::opl {

class expr {
 public:
  virtual std::string to_string() const = 0;
  virtual std::unique_ptr<expr> clone() const = 0;
  // Hands the condition's values to a binder (a visitor implementing
  // typed_value of the value types).
  virtual void bind(link&) const {}
  virtual ~expr() = default;
};

using expr_ptr = std::shared_ptr<const expr>;

namespace detail {
// Decimal and lower-case hexadecimal texts of numbers.
std::string ntos(std::uint32_t value);
std::string ntos_h(std::uint64_t value);
// "<field>_<counter in hexadecimal>", unique within the process.
std::string next_parameter_name(const char* field);
}  // namespace detail

template <class T>
class oper : public expr {
  static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                    std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>,
                "conditions take 32-bit or 64-bit integers, narrow or wide strings");

 public:
  oper(const field_base& field, T value, const char* op)
      : field_(&field), value_(std::move(value)), op_(op), parameter_(detail::next_parameter_name(field.name())) {}

  std::string to_string() const override { return std::string(field_->name()) + op_ + ":" + parameter_; }

  void bind(link& binder) const override {
    auto& handler = dynamic_cast<typed_value<T>&>(binder);
    T copy = value_;
    handler.visit(parameter_.c_str(), copy);
  }

  const field_base& field() const { return *field_; }
  const T& value() const { return value_; }
  const std::string& parameter_name() const { return parameter_; }

 private:
  const field_base* field_;
  T value_;
  const char* op_;
  std::string parameter_;
};

#define QUENTA_OPL_CONDITION(kind, text)                                                        \
  template <class T>                                                                            \
  class kind : public oper<T> {                                                                 \
   public:                                                                                      \
    kind(const field_base& field, T value) : oper<T>(field, std::move(value), text) {}         \
    std::unique_ptr<expr> clone() const override { return std::make_unique<kind>(*this); }     \
  };                                                                                            \
  kind(const field_base&, const char*)->kind<std::string>;                                      \
  kind(const field_base&, const wchar_t*)->kind<std::wstring>;                                  \
  kind(const field_base&, int)->kind<std::int32_t>;                                             \
  kind(const field_base&, long)->kind<std::int64_t>;                                            \
  kind(const field_base&, long long)->kind<std::int64_t>;

QUENTA_OPL_CONDITION(equal, "=")
QUENTA_OPL_CONDITION(not_equal, "!=")
QUENTA_OPL_CONDITION(great, ">")
QUENTA_OPL_CONDITION(great_eq, ">=")
QUENTA_OPL_CONDITION(less, "<")
QUENTA_OPL_CONDITION(less_eq, "<=")
QUENTA_OPL_CONDITION(like, " like ")

#undef QUENTA_OPL_CONDITION

// "(" left ") " op " (" right ")"; binds the left, then the right side.
class binary_expr : public expr {
 public:
  std::string to_string() const override {
    std::string text = "(";
    text += left_->to_string();
    text += ") ";
    text += op_;
    text += " (";
    text += right_->to_string();
    text += ")";
    return text;
  }
  void bind(link& binder) const override {
    left_->bind(binder);
    right_->bind(binder);
  }

 protected:
  binary_expr(const char* op, const expr& left, const expr& right)
      : op_(op), left_(left.clone()), right_(right.clone()) {}

 private:
  const char* op_;
  expr_ptr left_;
  expr_ptr right_;
};

class and_expr : public binary_expr {
 public:
  and_expr(const expr& left, const expr& right) : binary_expr("and", left, right) {}
  std::unique_ptr<expr> clone() const override { return std::make_unique<and_expr>(*this); }
};

class or_expr : public binary_expr {
 public:
  or_expr(const expr& left, const expr& right) : binary_expr("or", left, right) {}
  std::unique_ptr<expr> clone() const override { return std::make_unique<or_expr>(*this); }
};

}  // namespace Quenta::opl
