#include "quenta/opl/query.h"

#include <atomic>
#include <charconv>
#include <system_error>

#include "quenta/opl/errors.h"

namespace Quenta::opl {
namespace detail {

// ---- texts of numbers and parameter names ----------------------------------

std::string ntos(std::uint32_t value) {
  char buffer[16];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (r.ec != std::errc()) Quenta::ThrowError(0, 0, "ntos(): conversion failed", __FILE__, __LINE__);
  return std::string(buffer, r.ptr);
}

std::string ntos_h(std::uint64_t value) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  if (r.ec != std::errc()) Quenta::ThrowError(0, 0, "ntos_h(): conversion failed", __FILE__, __LINE__);
  return std::string(buffer, r.ptr);
}

std::string next_parameter_name(const char* field) {
  // A counter, not a clock: two conditions made at once never share a name.
  static std::atomic<std::uint64_t> counter{0};
  return std::string(field) + "_" + ntos_h(++counter);
}

// ---- binder and reader -------------------------------------------------------

void command_binder::visit_array(const char* name, unsigned char* data, std::size_t length) {
  if (command_.has_parameter(name)) command_.parameter(name).bind(data, length);
}

namespace {
template <class F>
void read_column(const marl::column_list& columns, const char* name, F&& assign) {
  if (columns.has_column(name)) assign(columns.get(name));
}
}  // namespace

void row_reader::visit(const char* n, char& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_char(); });
}
void row_reader::visit(const char* n, unsigned char& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_uchar(); });
}
void row_reader::visit(const char* n, std::int16_t& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_short(); });
}
void row_reader::visit(const char* n, std::uint16_t& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_ushort(); });
}
void row_reader::visit(const char* n, int_t& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_int(); });
}
void row_reader::visit(const char* n, uint_t& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_uint(); });
}
void row_reader::visit(const char* n, std::int32_t& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_int(); });
}
void row_reader::visit(const char* n, std::uint32_t& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_uint(); });
}
void row_reader::visit(const char* n, std::int64_t& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_int64(); });
}
void row_reader::visit(const char* n, std::uint64_t& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_uint64(); });
}
void row_reader::visit(const char* n, bool& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_int() != 0; });
}
void row_reader::visit(const char* n, std::string& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_string(); });
}
void row_reader::visit(const char* n, std::wstring& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_wstring(); });
}
void row_reader::visit(const char* n, std::vector<char>& v) {
  read_column(columns_, n, [&v](const marl::column& c) {
    const auto bytes = c.as_blob();
    v.assign(bytes.begin(), bytes.end());
  });
}
void row_reader::visit(const char* n, std::vector<unsigned char>& v) {
  read_column(columns_, n, [&v](const marl::column& c) { v = c.as_blob(); });
}
void row_reader::visit_array(const char* n, unsigned char* data, std::size_t length) {
  read_column(columns_, n, [&](const marl::column& c) {
    const auto bytes = c.as_blob();
    const std::size_t k = bytes.size() < length ? bytes.size() : length;
    for (std::size_t i = 0; i < k; ++i) data[i] = bytes[i];
  });
}

// ---- helpers -------------------------------------------------------------------

bool snapshot_exists(marl::basic_connection& c) {
  auto rs = c.execute("select count(*) from inmem.sqlite_master where type='table' and tbl_name='snapshot'");
  return !rs.eof() && rs.fields().at(0).as_int64() != 0;
}

std::uint64_t snapshot_row_count(marl::basic_connection& c) {
  auto rs = c.execute("select count(*) from inmem.snapshot;");
  return rs.eof() ? 0 : rs.fields().at(0).as_uint64();
}

std::string paging_text(std::uint32_t count, std::uint32_t offset) {
  return " LIMIT " + ntos(count) + " OFFSET " + ntos(offset) + " ";
}

void raise_eof(const char* what) { QUENTA_OPL_RAISE(opl_out_of_range_error_type, -1, what); }

// ---- query -----------------------------------------------------------------------

void query_core::add_condition(const expr& e) {
  if (condition_) {
    condition_ = std::make_shared<and_expr>(*condition_, e);
  } else {
    condition_ = e.clone();
  }
  order_.clear();
}

std::string query_core::where_clause() const {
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

std::string query_core::cursor_text() const { return select_text("*,rowid as rowid") + order_; }

std::string query_core::page_text(std::uint32_t offset, std::uint32_t count) const {
  if (count > max_page_rows) count = max_page_rows;
  return cursor_text() + " " + paging_text(count, offset);
}

std::string query_core::rowid_text() const { return select_text("rowid") + " " + order_; }

std::string query_core::top_text() const { return select_text("*,rowid as rowid") + order_ + paging_text(1, 0); }

std::string query_core::aggregate_text(const std::string& expression) const { return select_text(expression); }

void query_core::bind_condition(marl::basic_command& command) const {
  if (!condition_) return;
  command_binder binder(command);
  condition_->bind(binder);
}

marl::basic_recordset query_core::snapshot(const std::string& select, std::uint64_t& count) const {
  marl::basic_connection c(path_, marl::sync_off);
  c.execute("attach ':memory:' as inmem;");
  marl::basic_command make(c, "create table inmem.snapshot as " + select);
  bind_condition(make);
  make.execute();
  if (!snapshot_exists(c)) {
    count = 0;
    return marl::basic_recordset();
  }
  count = snapshot_row_count(c);
  // The recordset keeps the private connection, and so the snapshot, alive.
  return c.execute("select * from inmem.snapshot;");
}

marl::basic_recordset query_core::run(const std::string& select) const {
  marl::basic_connection c(path_, marl::sync_off);
  marl::basic_command cmd(c, select);
  bind_condition(cmd);
  return cmd.open_recordset();
}

std::uint32_t query_core::aggregate(const std::string& expression) const {
  auto rs = run(aggregate_text(expression));
  if (rs.eof()) return 0;
  return rs.fields().at(0).as_uint();
}

}  // namespace detail

std::int64_t id_cursor::fetch() const {
  if (rs_.eof()) detail::raise_eof("eof cursor<R>");
  return rs_.fields().get("rowid").as_int64();
}

namespace detail {

// ---- store database ----------------------------------------------------------

void database_core::open(const std::wstring& path, bool no_create, const std::vector<table_base*>& tables) {
  auto c = std::make_unique<marl::basic_connection>(path, marl::sync_off);
  c->execute("pragma page_size=4096;");
  connection_ = std::move(c);
  path_ = path;
  if (!no_create) create_missing_tables(tables);
}

marl::basic_connection& database_core::connection() {
  if (!connection_) marl::raise_marl_error(static_cast<std::uint32_t>(-1), "database is not open", __FILE__, __LINE__);
  return *connection_;
}

bool database_core::check(marl::basic_connection& c, const std::vector<table_base*>& tables) {
  c.execute("pragma page_size=4096;");
  auto rs = c.execute(exists_query(tables));
  if (rs.eof()) return false;
  return rs.fields().at(0).as_int() == 1;
}

bool database_core::check(const std::vector<table_base*>& tables) { return check(connection(), tables); }

bool database_core::check(const std::wstring& path, const std::vector<table_base*>& tables) {
  marl::basic_connection c(path, marl::sync_off);
  return check(c, tables);
}

void database_core::create_missing_tables(const std::vector<table_base*>& tables) {
  auto& c = connection();
  if (check(c, tables)) return;
  // Create only the tables that are missing, inside one write transaction:
  // a file that lost one table is repaired, and two processes creating the
  // same new file do not both try to create its tables.
  marl::transaction guard(c);
  for (const table_base* t : tables) {
    marl::basic_command exists(c, "select count(*) from sqlite_master where type='table' and tbl_name=:name;");
    exists.parameter("name").bind(std::string(t->table_name()));
    auto rs = exists.open_recordset();
    if (!rs.eof() && rs.fields().at(0).as_int() != 0) continue;
    marl::basic_command(c, t->create_statement()).execute();
  }
  guard.commit();
}

std::int64_t database_core::erase(const table_base& table, const expr* condition) {
  const std::string where = condition != nullptr ? "where " + condition->to_string() : std::string("where 1");
  marl::basic_command cmd(connection(), "delete from " + std::string(table.table_name()) + " " + where + ";");
  if (condition != nullptr) {
    command_binder binder(cmd);
    condition->bind(binder);
  }
  return cmd.execute();
}

bool database_core::run_by_key(const std::string& text, const std::function<void(marl::basic_command&)>& bind) {
  marl::basic_command cmd(connection(), text);
  bind(cmd);
  return cmd.execute() != 0;
}

}  // namespace detail
}  // namespace Quenta::opl
