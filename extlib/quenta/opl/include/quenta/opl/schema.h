// Table mappings and schemas.
//
// A table mapping binds one record type to one table: its name, its ordered
// field descriptors, an index of them by column name and the create, insert,
// update and delete texts, built once from the descriptors. A schema groups
// the mappings of one database file.
//
// Declaring a schema: the schema tag S has a static `declare` that receives
// the schema object and declares every table in order:
//
//   struct MySchema {
//     static void declare(Quenta::opl::schema<MySchema>& s) {
//       s.declare_table<Row>("rows").declare_key(&Row::id, "id").declare_field(&Row::data, "data");
//     }
//   };
//   const auto& s = Quenta::opl::schema<MySchema>::instance();
//
// The texts of a table are built when its declarer goes out of scope. A
// column declared twice, a missing column name and a table without columns
// are refused with opl_invalid_argument_error.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quenta/opl/dsfields.h"
#include "quenta/opl/dstypes.h"
#include "quenta/opl/errors.h"

namespace Quenta::opl {

using field_ptr = std::shared_ptr<field_base>;
using field_list = std::vector<field_ptr>;

class table_base {
 public:
  virtual const char* table_name() const = 0;
  virtual const field_list& fields() const = 0;
  virtual std::string create_statement(const std::string& prefix) const = 0;
  virtual const std::string& create_statement() const = 0;
  virtual std::string insert_statement(const std::string& prefix) const = 0;
  virtual const std::string& insert_statement() const = 0;
  virtual const std::string& update_statement() const = 0;
  virtual const std::string& delete_statement() const = 0;
  virtual ~table_base() = default;

  // The descriptor of a column: "rowid" in any letter case gives the row
  // identifier; other names are matched exactly. Null: "wrong field name";
  // unknown: "not found".
  virtual const field_base& field(const char* name) const = 0;
};

// Tag of the SQLite flavour of schemas and queries.
struct SQLiteSchemaHelper {};

namespace detail {

// Working state of a text build: parameter list, column-name list,
// assignment list, column-definition list.
struct sql_parts {
  std::string parameters;
  std::string columns;
  std::string assignments;
  std::string definitions;
  void add_column(const field_base& f);
};

struct where_builder {
  std::string text;
  void add_key(const field_base& f);
};

// Everything of a mapping that does not depend on the record type.
class mapping_core : public table_base {
 public:
  explicit mapping_core(const char* table_name);

  const char* table_name() const override { return name_; }
  const field_list& fields() const override { return fields_; }
  std::string create_statement(const std::string& prefix) const override;
  const std::string& create_statement() const override { return create_; }
  std::string insert_statement(const std::string& prefix) const override;
  const std::string& insert_statement() const override { return insert_; }
  const std::string& update_statement() const override { return update_; }
  const std::string& delete_statement() const override { return delete_; }
  const field_base& field(const char* name) const override;
  // The column names in field order, then "rowid".
  const std::vector<std::string_view>& column_names() const { return names_; }

  // Adds a clone of the descriptor. Refuses a null or repeated column name.
  void add_field(const field_base& descriptor);
  // Builds the four texts once; later calls change nothing. Refuses a table
  // without columns.
  void build_statements();
  bool built() const { return !create_.empty(); }

  // Calls accept(visitor) on every descriptor in order.
  void visit_fields(link& visitor) const;

 private:
  rawid_field rowid_;
  std::map<std::string, field_ptr> index_;
  field_list fields_;
  std::vector<std::string_view> names_;
  std::string create_, insert_, update_, delete_;
  const char* name_;
};

[[noreturn]] void raise_wrong_mapping_name();

}  // namespace detail

// The one mapping of record type R in this process.
template <class R>
class record_mapping : public detail::mapping_core {
 public:
  // The first call constructs the mapping with `name`; later calls return it
  // and ignore their argument. A first call with a null name raises "wrong
  // mapping name" and constructs nothing.
  static record_mapping& instance(const char* name = nullptr) {
    record_mapping* p = ptr().load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    std::lock_guard<std::mutex> lock(mutex());
    p = ptr().load(std::memory_order_relaxed);
    if (p == nullptr) {
      if (name == nullptr) detail::raise_wrong_mapping_name();
      static std::unique_ptr<record_mapping> owner;
      owner.reset(new record_mapping(name));
      p = owner.get();
      ptr().store(p, std::memory_order_release);
    }
    return *p;
  }

  static void visit_fields(link& visitor) { instance().mapping_core::visit_fields(visitor); }

 private:
  explicit record_mapping(const char* name) : mapping_core(name) {}
  static std::atomic<record_mapping*>& ptr() {
    static std::atomic<record_mapping*> p{nullptr};
    return p;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
};

namespace detail {
// Refuses a declaration of column `index` of an already declared table that
// differs from the first one.
void check_same_field(const mapping_core& m, std::size_t index, const field_base& f);
// Refuses a table name other than the one the record type is mapped to.
void check_table_name(const mapping_core& m, const char* name);
}  // namespace detail

// Declares the columns of one table; builds its texts when it goes out of
// scope (unless the declaration failed). A record type may be declared by
// several schemas, with the same table name and columns.
template <class R>
class table_declarer {
 public:
  // `counts`, when given, receives at `slot` the number of columns this
  // declaration listed.
  explicit table_declarer(record_mapping<R>& m, std::vector<std::size_t>* counts = nullptr, std::size_t slot = 0)
      : mapping_(&m), exceptions_(std::uncaught_exceptions()), counts_(counts), slot_(slot) {}
  table_declarer(table_declarer&& other) noexcept
      : mapping_(other.mapping_),
        exceptions_(other.exceptions_),
        failed_(other.failed_),
        next_(other.next_),
        counts_(other.counts_),
        slot_(other.slot_) {
    other.mapping_ = nullptr;
  }
  table_declarer(const table_declarer&) = delete;
  table_declarer& operator=(const table_declarer&) = delete;
  table_declarer& operator=(table_declarer&&) = delete;

  ~table_declarer() {
    if (mapping_ == nullptr || failed_ || std::uncaught_exceptions() > exceptions_) return;
    if (counts_ != nullptr) (*counts_)[slot_] = next_;
    if (mapping_->fields().empty()) return;  // refused by the schema
    mapping_->build_statements();
  }

  template <class T>
  table_declarer& declare_field(T R::*member, const char* name) {
    return add(typed_field<R, T>(member, name, false));
  }
  template <class T>
  table_declarer& declare_key(T R::*member, const char* name) {
    return add(typed_field<R, T>(member, name, true));
  }

 private:
  table_declarer& add(const field_base& f) {
    try {
      if (mapping_->built()) {
        // A record type shared by two schemas: the declarations must match.
        detail::check_same_field(*mapping_, next_, f);
      } else {
        mapping_->add_field(f);
      }
      ++next_;
    } catch (...) {
      failed_ = true;
      throw;
    }
    return *this;
  }
  record_mapping<R>* mapping_;
  int exceptions_;
  bool failed_ = false;
  std::size_t next_ = 0;
  std::vector<std::size_t>* counts_;
  std::size_t slot_;
};

namespace detail {
std::string exists_query(const std::vector<table_base*>& tables);
std::string create_text(const std::vector<table_base*>& tables);
// Refuses tables without columns and builds the texts of every table; then
// refuses a table of a record type declared before by another schema when
// this schema listed fewer of its columns (`counts`, by table).
void finish_schema(const std::vector<table_base*>& tables, const std::vector<std::size_t>& counts);
}  // namespace detail

template <class S, class Helper = SQLiteSchemaHelper>
class schema {
 public:
  template <class R>
  using mapping = record_mapping<R>;

  // The schema object, declared on first use.
  static const schema& instance() {
    static const schema s;
    return s;
  }

  const std::vector<table_base*>& tables() const { return tables_; }

  // Counts whether every table exists: one row, column cnt, 1 or 0.
  std::string exists_query() const { return detail::exists_query(tables_); }
  // The create texts of every table, in declaration order.
  std::string create_text() const { return detail::create_text(tables_); }

  template <class R>
  table_declarer<R> declare_table(const char* name) {
    auto& m = record_mapping<R>::instance(name);
    detail::check_table_name(m, name);
    tables_.push_back(&m);
    counts_.push_back(0);
    return table_declarer<R>(m, &counts_, counts_.size() - 1);
  }

 private:
  schema() {
    S::declare(*this);
    detail::finish_schema(tables_, counts_);
    counts_.clear();
  }
  std::vector<table_base*> tables_;
  std::vector<std::size_t> counts_;  // columns listed by each declaration
};

}  // namespace Quenta::opl
