/*
 * Collects the field descriptors of a table and generates the SQL texts for creating, inserting,
 * updating and deleting its rows. Fields enter through add_field, which refuses bad or repeated
 * names; finish_schema then has each table build its texts, and from that moment its columns are
 * fixed. A repeated declaration is compared with the existing one instead of extending it. Lookups
 * by name and walks over the fields share the descriptors stored by add_field. Names go into the
 * SQL unquoted, so they have to be valid identifiers.
 */
#include "quenta/opl/schema.h"

#include <strings.h>

#include <string>

namespace Quenta::opl {
namespace detail {

namespace {
// The sources and lines of the errors of field and mapping lookups.
constexpr char kSchemaSource[] = "extlib/quenta/include/quenta/opl/schema";
constexpr char kTypesSource[] = "extlib/quenta/include/quenta/opl/dstypes";
// These numbers are passed along with the source names above, so errors keep reporting them
// however the code moves.
constexpr std::uint32_t kLineWrongFieldName = 168;
constexpr std::uint32_t kLineNotFound = 173;
constexpr std::uint32_t kLineWrongMappingName = 102;
constexpr std::uint32_t kLineUnknownType = 121;
}  // namespace

// The name is appended to a std::string, so it must not be null.
void raise_unknown_field_type(const char* name) {
  raise_opl_error<opl_unexpected_filed_type>(kUnknownFieldTypeCode,
                                             std::string("unknown type for field") + " '" + name + "'",
                                             kTypesSource, kLineUnknownType);
}

void raise_wrong_mapping_name() {
  raise_opl_error<opl_invalid_argument_error_type>(static_cast<std::uint32_t>(-1), "wrong mapping name",
                                                   kSchemaSource, kLineWrongMappingName);
}

// A walk by visit_fields does not get here: it visits the declared fields, and add_field refuses
// the name rowid.
void rawid_field::accept(link&) const { QUENTA_OPL_RAISE(opl_runtime_error_type, -1, "not implemented"); }

namespace {
void append_separated(std::string& list, const std::string& item) {
  if (!list.empty()) list += ",";
  list += item;
}
}  // namespace

// Extends all four lists together, so the n-th column and the n-th parameter belong to the same
// field. A key column k of SQL type text adds "k text primary key", "k", ":k" and "k=:k".
void sql_parts::add_column(const field_base& f) {
  const std::string name = f.name();
  std::string definition = name + " " + f.sql_type();
  if (f.is_primary_key()) definition += " primary key";
  append_separated(definitions, definition);
  append_separated(columns, name);
  append_separated(parameters, ":" + name);
  append_separated(assignments, name + "=:" + name);
}

void where_builder::add_key(const field_base& f) {
  if (!text.empty()) text += " and ";
  const std::string name = f.name();
  text += name + "=:" + name;
}

mapping_core::mapping_core(const char* table_name) : name_(table_name) {
  if (table_name == nullptr) raise_wrong_mapping_name();
}

void mapping_core::add_field(const field_base& descriptor) {
  const char* name = descriptor.name();
  if (name == nullptr || *name == '\0') QUENTA_OPL_RAISE(opl_invalid_argument_error_type, -1, "wrong field name");
  if (built()) {
    QUENTA_OPL_RAISE(opl_invalid_argument_error_type, -1,
                     std::string("table '") + name_ + "' is already declared with other columns");
  }
  // rowid is reserved in any letter case because field() answers that name before it searches the
  // index; a declared column so named could not be looked up.
  if (index_.count(name) != 0 || strcasecmp(name, "rowid") == 0) {
    QUENTA_OPL_RAISE(opl_invalid_argument_error_type, -1,
                     std::string("duplicate field name '") + name + "' in table '" + name_ + "'");
  }
  // The mapping keeps a clone, so the caller's descriptor may be a temporary. The index finds it
  // by name, and the vector keeps the declaration order that the SQL texts follow.
  field_ptr copy(descriptor.clone());
  index_.emplace(name, copy);
  fields_.push_back(std::move(copy));
}

// Does nothing once the texts exist, so several schemas may finish the same table.
void mapping_core::build_statements() {
  if (built()) return;
  if (fields_.empty()) {
    QUENTA_OPL_RAISE(opl_invalid_argument_error_type, -1,
                     std::string("table '") + name_ + "' has no columns");
  }
  const std::string table = name_;
  sql_parts parts;
  where_builder keys;
  for (const auto& f : fields_) {
    parts.add_column(*f);
    if (f->is_primary_key()) keys.add_key(*f);
  }
  // For a table keyed by "key" with a field "value" the update reads "update keyed set
  // key=:key,value=:value where key=:key;". Both places take the same parameter, so an update
  // cannot change the key itself. Without a key the row is found by rowid.
  const std::string where = keys.text.empty() ? std::string("rowid=:rowid;") : keys.text + ";";
  // Cleared first because an exception before create_ is set leaves the table unbuilt, and the
  // next call would append the names a second time.
  names_.clear();
  for (const auto& f : fields_) names_.emplace_back(f->name());
  names_.emplace_back("rowid");
  insert_ = "insert into " + table + " (" + parts.columns + ") values(" + parts.parameters + ");";
  update_ = "update " + table + " set " + parts.assignments + " where " + where;
  delete_ = "delete from " + table + " where " + where;
  create_ = "create table " + table + " (" + parts.definitions + ");";  // last: marks the texts built
}

// The prefix names the database to create the table in, as in "create table prefix.items (...);".
// The text is composed from the fields on every call and does not need build_statements.
std::string mapping_core::create_statement(const std::string& prefix) const {
  sql_parts parts;
  for (const auto& f : fields_) parts.add_column(*f);
  return "create table " + prefix + "." + name_ + " (" + parts.definitions + ");";
}

std::string mapping_core::insert_statement(const std::string& prefix) const {
  sql_parts parts;
  for (const auto& f : fields_) parts.add_column(*f);
  return "insert into " + prefix + "." + name_ + " (" + parts.columns + ") values(" + parts.parameters + ");";
}

// Null is refused as a wrong name, while an empty or undeclared name ends in "not found". The
// returned reference belongs to the mapping.
const field_base& mapping_core::field(const char* name) const {
  if (name == nullptr) {
    raise_opl_error<opl_invalid_argument_error_type>(static_cast<std::uint32_t>(-1), "wrong field name",
                                                     kSchemaSource, kLineWrongFieldName);
  }
  if (strcasecmp(name, "rowid") == 0) return rowid_;
  auto it = index_.find(name);
  if (it == index_.end()) {
    raise_opl_error<opl_runtime_error_type>(static_cast<std::uint32_t>(-1), "not found", kSchemaSource,
                                            kLineNotFound);
  }
  return *it->second;
}

void mapping_core::visit_fields(link& visitor) const {
  for (const auto& f : fields_) f->accept(visitor);
}

// Position matters as well as name, key flag and SQL type, so the same columns in another order
// are refused. The range check comes first, which also refuses additional columns.
void check_same_field(const mapping_core& m, std::size_t index, const field_base& f) {
  const auto& fields = m.fields();
  if (index < fields.size() && f.name() != nullptr && std::string(fields[index]->name()) == f.name() &&
      fields[index]->is_primary_key() == f.is_primary_key() &&
      std::string(fields[index]->sql_type()) == f.clone()->sql_type()) {
    return;
  }
  QUENTA_OPL_RAISE(opl_invalid_argument_error_type, -1,
                   std::string("table '") + m.table_name() + "' is already declared with other columns");
}

void check_table_name(const mapping_core& m, const char* name) {
  if (name != nullptr && std::string(m.table_name()) == name) return;
  QUENTA_OPL_RAISE(opl_invalid_argument_error_type, -1,
                   std::string("the record is already mapped to table '") + m.table_name() + "'");
}

// For items and keyed this gives "select count(*)==2 as cnt from sqlite_master where type='table'
// and tbl_name in ('items','keyed');", so cnt is 1 when both exist and 0 when either is missing.
std::string exists_query(const std::vector<table_base*>& tables) {
  std::string names;
  for (const table_base* t : tables) append_separated(names, std::string("'") + t->table_name() + "'");
  return "select count(*)==" + std::to_string(tables.size()) +
         " as cnt from sqlite_master where type='table' and tbl_name in (" + names + ");";
}

std::string create_text(const std::vector<table_base*>& tables) {
  std::string text;
  for (const table_base* t : tables) text += t->create_statement();
  return text;
}

// Comparing the counts catches a repeated declaration that stops early: 12 columns for a table of
// 13 may each match by position and still differ as a whole.
void finish_schema(const std::vector<table_base*>& tables, const std::vector<std::size_t>& counts) {
  for (table_base* t : tables) static_cast<mapping_core*>(t)->build_statements();
  for (std::size_t i = 0; i < tables.size() && i < counts.size(); ++i) {
    if (counts[i] != tables[i]->fields().size()) {
      QUENTA_OPL_RAISE(opl_invalid_argument_error_type, -1,
                       std::string("table '") + tables[i]->table_name() + "' is already declared with other columns");
    }
  }
}

}  // namespace detail
}  // namespace Quenta::opl
