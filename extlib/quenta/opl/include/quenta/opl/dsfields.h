// Field descriptors: one column of a mapped record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "quenta/opl/dstypes.h"
#include "quenta/opl/errors.h"

namespace Quenta::opl {

class field_base {
 public:
  virtual const char* sql_type() const = 0;
  virtual const char* name() const = 0;
  virtual bool is_primary_key() const = 0;
  // Hands the column's member of the visitor's record to the visitor.
  virtual void accept(link& visitor) const = 0;
  // The member's type as its position in value_types, and the member of a
  // record of the mapping's type: binders and readers reach members by these
  // without a visitor.
  virtual std::size_t value_index() const = 0;
  virtual void* member(void* record) const = 0;
  virtual std::unique_ptr<field_base> clone() const = 0;
  virtual ~field_base() = default;
};

namespace detail {
[[noreturn]] void raise_unknown_field_type(const char* name);
}

// The descriptor of member `T R::*`. A descriptor made by a declaration has
// an empty type word; its clone carries the word the factory gives for T.
template <class R, class T, class Factory = SQLiteHelperDetail::SQLiteTypesFactory>
class typed_field : public field_base {
  static_assert(is_value_type<T>, "not a mapped member type");

 public:
  typed_field(T R::*member, const char* name, bool primary_key)
      : name_(name), member_(member), primary_key_(primary_key) {}

  const char* sql_type() const override { return type_.c_str(); }
  const char* name() const override { return name_; }
  bool is_primary_key() const override { return primary_key_; }

  void accept(link& visitor) const override {
    // A visitor bound to another record type is a programming error: bad_cast.
    auto& bound = dynamic_cast<typed_link<R>&>(visitor);
    if (bound.record == nullptr) return;
    T& member = bound.record->*member_;
    if (auto* handler = dynamic_cast<typed_value<T>*>(&visitor)) {
      handler->visit(name_, member);
      return;
    }
    if (dynamic_cast<typed_array*>(&visitor) != nullptr) return;
    detail::raise_unknown_field_type(name_);
  }

  std::size_t value_index() const override { return value_index_of<T>; }
  void* member(void* record) const override { return &(static_cast<R*>(record)->*member_); }

  std::unique_ptr<field_base> clone() const override {
    auto copy = std::make_unique<typed_field>(member_, name_, primary_key_);
    copy->type_ = Factory::template type_name<T>();
    return copy;
  }

 private:
  const char* name_;
  T R::*member_;
  bool primary_key_;
  std::string type_;
};

namespace detail {

// The implicit row identifier column. It is reached by name only; it never
// appears in a column list and cannot be visited.
class rawid_field : public field_base {
 public:
  const char* sql_type() const override { return "int"; }
  const char* name() const override { return "rowid"; }
  bool is_primary_key() const override { return true; }
  void accept(link& visitor) const override;
  std::size_t value_index() const override { return value_index_of<std::int64_t>; }
  // The row identifier is the first member of every record.
  void* member(void* record) const override { return record; }
  std::unique_ptr<field_base> clone() const override { return std::make_unique<rawid_field>(); }
};

}  // namespace detail
}  // namespace Quenta::opl
