/*
 * Turns conditions and mapped records into SQL texts, runs them through the access layer and
 * copies the rows back into record members. A query collects a condition, free text and an order,
 * builds its select from them, and binds the condition's values once the text is compiled. Records
 * travel by plans that pair each mapped field with a parameter or column index, so names are not
 * looked up for every row. The store database part holds one connection, which must be opened
 * before tables are checked, created or erased from.
 */
#include "quenta/opl/query.h"

#include <atomic>
#include <charconv>
#include <system_error>

#include "quenta/opl/errors.h"

namespace Quenta::opl {
namespace detail {

// ---- texts of numbers and parameter names ----------------------------------

namespace {
constexpr char kTextSource[] = "extlib/quenta/include/quenta/serialization/../text/strconv";
}

std::string ntos(std::uint32_t value) {
  // The largest value, 4294967295, has 10 digits, so the buffer has room to spare.
  char buffer[16];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (r.ec != std::errc()) Quenta::ThrowError(0, 0, "ntos(): conversion failed", kTextSource, 222);
  return std::string(buffer, r.ptr);
}

std::string ntos_h(std::uint64_t value) {
  // 64 bits need at most 16 hexadecimal digits; 255 gives "ff".
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  if (r.ec != std::errc()) Quenta::ThrowError(0, 0, "ntos_h(): conversion failed", kTextSource, 232);
  return std::string(buffer, r.ptr);
}

std::string next_parameter_name(const char* field) {
  // A counter, not a clock: two conditions made at once never share a name.
  static std::atomic<std::uint64_t> counter{0};
  // The increment and the read are one atomic step, so threads get different numbers. If the first
  // call in the process is for "id" it gives "id_1", and the tenth call ends in "_a".
  return std::string(field) + "_" + ntos_h(++counter);
}

// ---- binder and reader -------------------------------------------------------

void command_binder::visit_array(const char* name, unsigned char* data, std::size_t length) {
  // An array whose name is not a parameter of the command is passed over.
  if (command_.has_parameter(name)) command_.parameter(name).bind(data, length);
}

namespace {

// int_t and uint_t wrap their number, so it is unpacked here. For these two types the plain
// overloads win over the template below.
void bind_value(marl::parameter& p, const int_t& v) { p.bind(v.value); }
void bind_value(marl::parameter& p, const uint_t& v) { p.bind(v.value); }
template <class T>
void bind_value(marl::parameter& p, const T& v) {
  p.bind(v);
}

// The type of the record member picks the overload and with it the column reader. A member type
// without a reader here fails to compile. Nulls arrive as 0 or as an empty value.
void read_value(const marl::column& c, char& v) { v = c.as_char(); }
void read_value(const marl::column& c, unsigned char& v) { v = c.as_uchar(); }
void read_value(const marl::column& c, std::int16_t& v) { v = c.as_short(); }
void read_value(const marl::column& c, std::uint16_t& v) { v = c.as_ushort(); }
void read_value(const marl::column& c, int_t& v) { v = c.as_int(); }
void read_value(const marl::column& c, uint_t& v) { v = c.as_uint(); }
void read_value(const marl::column& c, std::int32_t& v) { v = c.as_int(); }
void read_value(const marl::column& c, std::uint32_t& v) { v = c.as_uint(); }
void read_value(const marl::column& c, std::int64_t& v) { v = c.as_int64(); }
void read_value(const marl::column& c, std::uint64_t& v) { v = c.as_uint64(); }
// 0 and null give false; 1 and -1 give true.
void read_value(const marl::column& c, bool& v) { v = c.as_int() != 0; }
void read_value(const marl::column& c, std::string& v) { v = c.as_string(); }
void read_value(const marl::column& c, std::wstring& v) { v = c.as_wstring(); }
void read_value(const marl::column& c, std::vector<char>& v) {
  const auto bytes = c.as_blob();
  v.assign(bytes.begin(), bytes.end());
}
void read_value(const marl::column& c, std::vector<unsigned char>& v) { v = c.as_blob(); }

}  // namespace

// Copies the record's members into the command's parameters. The plan has one entry per field, in
// field order, and a last one for the row id; a negative entry means there is no such parameter.
// With three fields and the plan 0, -1, 1, 2, the first and third fields go to parameters 0 and 1
// and the row id to parameter 2.
void bind_members(marl::basic_command& command, const mapping_core& mapping, void* record,
                  const std::int64_t* rowid) {
  const field_list& fields = mapping.fields();
  const std::vector<int>& plan = command.parameter_plan(&mapping, mapping.column_names());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (plan[i] < 0) continue;
    marl::parameter& p = command.parameter_at(static_cast<std::size_t>(plan[i]));
    with_member(fields[i]->value_index(), fields[i]->member(record), [&p](const auto& v) { bind_value(p, v); });
  }
  // A null `rowid` leaves that parameter as it was.
  if (rowid != nullptr && plan[fields.size()] >= 0) {
    command.parameter_at(static_cast<std::size_t>(plan[fields.size()])).bind(*rowid);
  }
}

void row_reader::read(const marl::basic_recordset& rs, const mapping_core& mapping, void* record,
                      std::int64_t* rowid) {
  const marl::column_list columns = rs.fields();
  const field_list& fields = mapping.fields();
  // The column positions are worked out on the first row and kept while the mapping stays the same
  // object. The recordset is not compared, so one reader must be used on results with the same
  // column order.
  if (planned_for_ != &mapping) {
    columns_.clear();
    for (const auto& f : fields) columns_.push_back(columns.index_of(f->name()));
    rowid_ = columns.index_of("rowid");
    planned_for_ = &mapping;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A field without a column in the result keeps the value the record had before.
    if (columns_[i] < 0) continue;
    // Borrowing is enough, since `columns` holds the owner until the function returns.
    const marl::column c = columns.borrow(static_cast<std::size_t>(columns_[i]));
    with_member(fields[i]->value_index(), fields[i]->member(record), [&c](auto& v) { read_value(c, v); });
  }
  if (rowid_ >= 0 && rowid != nullptr) *rowid = columns.borrow(static_cast<std::size_t>(rowid_)).as_int64();
}

// ---- helpers -------------------------------------------------------------------

std::string paging_text(std::uint32_t count, std::uint32_t offset) {
  // A count of 20 and an offset of 40 give " LIMIT 20 OFFSET 40 ".
  return " LIMIT " + ntos(count) + " OFFSET " + ntos(offset) + " ";
}

namespace {
constexpr char kCursorSource[] = "extlib/quenta/include/quenta/opl/cursor";
constexpr char kQuerySource[] = "extlib/quenta/include/quenta/opl/query";
constexpr std::uint32_t kLineTop = 156;
}  // namespace

void raise_cursor_eof(std::uint32_t line) {
  raise_opl_error<opl_out_of_range_error_type>(static_cast<std::uint32_t>(-1), "eof cursor<R>", kCursorSource, line);
}

void raise_top_eof() {
  raise_opl_error<opl_out_of_range_error_type>(static_cast<std::uint32_t>(-1), "eof query<R,DBTypes>::top",
                                               kQuerySource, kLineTop);
}

// ---- query -----------------------------------------------------------------------

void query_core::add_condition(const expr& e) {
  // Conditions add up: a further one is joined to those before it with and_expr.
  if (condition_) {
    condition_ = std::make_shared<and_expr>(*condition_, e);
  } else {
    condition_ = e.clone();
  }
  // Adding a condition drops the order, so an order has to be set after the last condition.
  order_.clear();
}

std::string query_core::where_clause() const {
  // The parentheses keep an "or" inside either part from binding across the "and": "a or b" with
  // "c" becomes "where (a or b) and (c)".
  if (condition_ && !free_text_.empty()) {
    return "where (" + condition_->to_string() + ") and (" + free_text_ + ")";
  }
  if (condition_) return "where " + condition_->to_string();
  if (!free_text_.empty()) return "where " + free_text_;
  return std::string();
}

std::string query_core::select_text(const std::string& columns) const {
  return "SELECT " + columns + " FROM " + table_->table_name() + " " + where_clause() + " ";
}

// The row id is selected by name because SQLite leaves it out of "*"; row_reader looks for a
// column called "rowid".
std::string query_core::cursor_text() const { return select_text("*,rowid as rowid") + order_; }

std::string query_core::page_text(std::uint32_t offset, std::uint32_t count) const {
  // A larger count is cut to the limit without an error, so a page may hold fewer rows than were
  // asked for.
  if (count > max_page_rows) count = max_page_rows;
  return cursor_text() + " " + paging_text(count, offset);
}

std::string query_core::rowid_text() const { return select_text("rowid") + " " + order_; }

// LIMIT 1 lets SQLite stop after the first row in the given order.
std::string query_core::top_text() const { return select_text("*,rowid as rowid") + order_ + paging_text(1, 0); }

std::string query_core::aggregate_text(const std::string& expression) const { return select_text(expression); }

void query_core::bind_condition(marl::basic_command& command) const {
  // Only the condition has values to bind; free text goes into the select as it stands. The
  // parameters exist once the command has been compiled from a text with this same condition.
  if (!condition_) return;
  command_binder binder(command);
  condition_->bind(binder);
}

// The rows are copied into memory straight from the select; its statement
// is reset (and a private connection closed) before the walk begins.
marl::basic_recordset query_core::snapshot(const std::string& select, std::uint64_t& count) const {
  return with_connection([&](marl::basic_connection& c) {
    marl::basic_command cmd(c, select);
    bind_condition(cmd);
    marl::basic_recordset rs = marl::basic_recordset::snapshot(cmd);
    // Handed out by reference, because the lambda's result is the recordset.
    count = rs.row_count();
    return rs;
  });
}

// The recordset keeps the database handle alive, a private connection's too.
marl::basic_recordset query_core::run(const std::string& select) const {
  return with_connection([&](marl::basic_connection& c) {
    marl::basic_command cmd(c, select);
    bind_condition(cmd);
    return cmd.open_recordset();
  });
}

std::uint32_t query_core::aggregate(const std::string& expression) const {
  auto rs = run(aggregate_text(expression));
  // No row gives 0, and so does a null result, such as a sum over no rows, through as_uint.
  if (rs.eof()) return 0;
  return rs.fields().at(0).as_uint();
}

}  // namespace detail

std::int64_t id_cursor::fetch() const {
  // Past the end a column reads as null, which would come back as id 0, so the end is reported as
  // an error instead.
  if (rs_.eof()) detail::raise_cursor_eof(detail::kLineRowidFetch);
  return rs_.fields().get("rowid").as_int64();
}

namespace detail {

// ---- store database ----------------------------------------------------------

void database_core::open(const std::wstring& path, bool no_create, const std::vector<table_base*>& tables) {
  auto c = std::make_unique<marl::basic_connection>(path, marl::sync_off);
  // SQLite applies a new page size to a database that is still empty, so this comes before any
  // table is created.
  c->execute("pragma page_size=4096;");
  connection_ = std::move(c);
  path_ = path;
  // Runs after connection_ is set, because the tables are created through connection().
  if (!no_create) create_missing_tables(tables);
}

marl::basic_connection& database_core::connection() const {
  if (!connection_) marl::raise_marl_error(static_cast<std::uint32_t>(-1), "database is not open", __FILE__, __LINE__);
  return *connection_;
}

bool database_core::check(marl::basic_connection& c, const std::vector<table_base*>& tables) {
  c.execute("pragma page_size=4096;");
  auto rs = c.execute(exists_query(tables));
  // No row, or a first value other than 1, means the tables are not all in place.
  if (rs.eof()) return false;
  return rs.fields().at(0).as_int() == 1;
}

bool database_core::check(const std::vector<table_base*>& tables) { return check(connection(), tables); }

bool database_core::check(const std::wstring& path, const std::vector<table_base*>& tables) {
  // A connection of its own, closed on return; the one held by this object is not touched.
  marl::basic_connection c(path, marl::sync_off);
  return check(c, tables);
}

void database_core::create_missing_tables(const std::vector<table_base*>& tables) {
  auto& c = connection();
  // The usual case, with all tables present, ends here without starting a transaction.
  if (check(c, tables)) return;
  // Create only the tables that are missing, inside one write transaction:
  // a file that lost one table is repaired, and two processes creating the
  // same new file do not both try to create its tables.
  marl::transaction guard(c);
  for (const table_base* t : tables) {
    marl::basic_command exists(c, "select count(*) from sqlite_master where type='table' and tbl_name=:name;");
    exists.parameter("name").bind(std::string(t->table_name()));
    auto rs = exists.open_recordset();
    // Looked up again for each table inside the transaction, since another process may have
    // created it after the check above.
    if (!rs.eof() && rs.fields().at(0).as_int() != 0) continue;
    marl::basic_command(c, t->create_statement()).execute();
  }
  // Reached when each missing table has been created; an exception before it leaves the work
  // uncommitted.
  guard.commit();
}

std::int64_t database_core::erase(const table_base& table, const expr* condition) {
  // A null condition matches every row, so the whole table is emptied.
  const std::string where = condition != nullptr ? "where " + condition->to_string() : std::string("where 1");
  marl::basic_command cmd(connection(), "delete from " + std::string(table.table_name()) + " " + where + ";");
  if (condition != nullptr) {
    // The text carries parameter names, not values, so they must be bound before the command runs.
    command_binder binder(cmd);
    condition->bind(binder);
  }
  return cmd.execute();
}

bool database_core::run_by_key(const std::string& text, const std::function<void(marl::basic_command&)>& bind) {
  marl::basic_command cmd(connection(), text);
  // The caller's function sets the key's parameters on the compiled command, before it is
  // executed.
  bind(cmd);
  return cmd.execute() != 0;
}

}  // namespace detail
}  // namespace Quenta::opl
