// Reading rows of the SQLite access layer: recordsets over a statement or
// over a snapshot (the rows copied into memory), their column lists, and the
// typed column readers.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "marl_internal.h"

namespace Quenta::marl {

using detail::kCommandSource;
using detail::kLineCast;
using detail::kLineFields;
using detail::kLineMoveNext;
using detail::kLineNotCommand;
using detail::kRecordsetSource;
using detail::raise_at;

// ---- column ----------------------------------------------------------------

namespace {

// Compares prefixes of the lower-cased text, so a length or further words after the type make no
// difference: "VARCHAR(20)" becomes "varchar(20)" and counts as text. A null declared type, as
// SQLite reports for an expression, and a text that matches no prefix both give unknown.
int classify_declared_type(const char* declared) {
  if (declared == nullptr) return storage_class::unknown;
  std::string t(declared);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto starts = [&t](const char* prefix) { return t.rfind(prefix, 0) == 0; };
  for (const char* p : {"char", "character", "varchar", "varying character", "varyingcharacter", "nvarchar",
                        "national varying character", "nationalvaryingcharacter", "text", "clob"}) {
    if (starts(p)) return storage_class::text;
  }
  for (const char* p : {"integer", "int", "timestamp", "boolean"}) {
    if (starts(p)) return storage_class::integer;
  }
  if (starts("float") || starts("numeric")) return storage_class::floating;
  if (starts("blob")) return storage_class::blob;
  return storage_class::unknown;
}

}  // namespace

namespace detail {

// One value of the current row as the readers see it.
struct value {
  int type = SQLITE_NULL;       // storage class
  std::int64_t integer = 0;     // an integer
  const char* bytes = nullptr;  // a text or a blob (in a snapshot also the text of a float)
  std::size_t length = 0;
};

// The rows of a statement copied into memory: per value its storage class and
// its content; texts and blobs in one buffer.
class snapshot {
 public:
  // Names and declared types are copied up front so that they can be read after the statement has
  // been reset or is gone. The flag beside each string keeps a missing name, handed out as null,
  // apart from an empty one.
  explicit snapshot(sqlite3_stmt* st) : columns_(static_cast<std::size_t>(sqlite3_column_count(st))) {
    for (std::size_t i = 0; i < columns_; ++i) {
      const char* name = sqlite3_column_name(st, static_cast<int>(i));
      const char* declared = sqlite3_column_decltype(st, static_cast<int>(i));
      names_.emplace_back(name != nullptr ? name : "", name != nullptr);
      declared_.emplace_back(declared != nullptr ? declared : "", declared != nullptr);
    }
  }

  // Copies the statement's current row.
  void add_row(sqlite3_stmt* st) {
    for (std::size_t i = 0; i < columns_; ++i) {
      const int c = static_cast<int>(i);
      cell v{};
      // Asked before the content is fetched: reading a float as text converts it inside SQLite,
      // and the type reported after a conversion is undefined.
      v.type = sqlite3_column_type(st, c);
      switch (v.type) {
        case SQLITE_INTEGER:
          v.integer = sqlite3_column_int64(st, c);
          break;
        // A float is kept as the text SQLite makes of it, which is also what as_blob returns for
        // it.
        case SQLITE_FLOAT:
        case SQLITE_TEXT:
          append(v, sqlite3_column_text(st, c), sqlite3_column_bytes(st, c));
          break;
        case SQLITE_BLOB:
          append(v, sqlite3_column_blob(st, c), sqlite3_column_bytes(st, c));
          break;
        default:
          break;
      }
      // Nulls get a cell too. Each row must add exactly columns_ cells, or the index computed in
      // get() would land in the wrong row.
      cells_.push_back(v);
    }
    ++rows_;
  }

  std::size_t columns() const { return columns_; }
  std::uint64_t rows() const { return rows_; }
  bool at_end() const { return pos_ >= rows_; }
  void next() {
    if (pos_ < rows_) ++pos_;
  }
  const char* name(std::size_t i) const { return names_[i].second ? names_[i].first.c_str() : nullptr; }
  const char* declared(std::size_t i) const { return declared_[i].second ? declared_[i].first.c_str() : nullptr; }
  // Past the last row there is no cell: the value reads as null, as a
  // statement's does when it holds no row.
  value get(std::size_t i) const {
    value v;
    if (at_end()) return v;
    // Cells lie row after row: with 3 columns, column 1 of row 2 (both counted from 0) is cell 2 *
    // 3 + 1 = 7.
    const cell& c = cells_[pos_ * columns_ + i];
    v.type = c.type;
    if (c.type == SQLITE_INTEGER) {
      v.integer = c.integer;
    } else if (c.type != SQLITE_NULL) {
      // Points into the shared buffer, so it holds while the snapshot lives and no further row is
      // added.
      v.bytes = bytes_.data() + c.offset;
      v.length = c.length;
    }
    return v;
  }

 private:
  struct cell {
    int type;
    std::int64_t integer;
    // An offset rather than a pointer, because bytes_ may move its storage as rows are added.
    std::size_t offset;
    std::size_t length;
  };
  void append(cell& v, const void* data, int length) {
    v.offset = bytes_.size();
    v.length = length > 0 ? static_cast<std::size_t>(length) : 0;
    // SQLite returns a null pointer for an empty blob, so nothing is copied then. The cell keeps
    // its type, and an empty value stays distinct from a null.
    if (v.length != 0) bytes_.append(static_cast<const char*>(data), v.length);
  }

  std::size_t columns_;
  std::vector<std::pair<std::string, bool>> names_;     // name, and whether there is one
  std::vector<std::pair<std::string, bool>> declared_;  // declared type, and whether there is one
  std::vector<cell> cells_;
  std::string bytes_;
  std::uint64_t rows_ = 0;
  // Index of the current row. It starts on the first row and stops at rows_, which means past the
  // end.
  std::uint64_t pos_ = 0;
};

}  // namespace detail

const char* column::name() const {
  return snap_ != nullptr ? snap_->name(static_cast<std::size_t>(index_)) : sqlite3_column_name(st_->handle(), index_);
}

const char* column::declared_type() const {
  return snap_ != nullptr ? snap_->declared(static_cast<std::size_t>(index_))
                          : sqlite3_column_decltype(st_->handle(), index_);
}

// Reads the current row at the time of the call, from the snapshot if there is one, otherwise from
// the statement. Over a statement a float or a blob yields just its type here; as_blob fetches
// their bytes itself. The text pointer belongs to SQLite and is valid until the statement is
// stepped or reset.
detail::value column::get() const {
  if (snap_ != nullptr) return snap_->get(static_cast<std::size_t>(index_));
  detail::value v;
  sqlite3_stmt* h = st_->handle();
  v.type = sqlite3_column_type(h, index_);
  if (v.type == SQLITE_INTEGER) {
    v.integer = sqlite3_column_int64(h, index_);
  } else if (v.type == SQLITE_TEXT) {
    v.bytes = reinterpret_cast<const char*>(sqlite3_column_text(h, index_));
    const int n = sqlite3_column_bytes(h, index_);
    v.length = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  return v;
}

bool column::is_null() const { return get().type == SQLITE_NULL; }

// A null has no useful type of its own, so the declared type stands in: a null in a "varchar(20)"
// column reports text. If the declaration is missing or unknown, the null type is returned.
int column::type() const {
  const int t = get().type;
  if (t == 0 || t == SQLITE_NULL) {
    const int declared = classify_declared_type(declared_type());
    if (declared != storage_class::unknown) return declared;
  }
  return t;
}

// Only the storage class of a value that is not null decides: the declared
// type comes in only for a null value, which every reader accepts.
detail::value column::get_integer() const {
  detail::value v = get();
  // A null passes with the defaults of value, so the integer readers give 0 for it instead of
  // raising.
  if (v.type == SQLITE_NULL || v.type == SQLITE_INTEGER) return v;
  raise_marl_cast_error(static_cast<std::uint32_t>(-1), "wrong internal type", kCommandSource, kLineCast);
}

detail::value column::get_text() const {
  detail::value v = get();
  if (v.type == SQLITE_NULL || v.type == SQLITE_TEXT) return v;
  raise_marl_cast_error(static_cast<std::uint32_t>(-1), "wrong internal type", kCommandSource, kLineCast);
}

// Integers are read as SQLite reads them: the 32-bit readers take the low 32
// bits, the narrower ones truncate those.
char column::as_char() const { return static_cast<char>(static_cast<std::int32_t>(get_integer().integer)); }
// 300 is 256 + 44 and reads as 44; -1 reads as 255.
unsigned char column::as_uchar() const {
  return static_cast<unsigned char>(static_cast<std::int32_t>(get_integer().integer));
}
std::int16_t column::as_short() const {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(get_integer().integer));
}
std::uint16_t column::as_ushort() const {
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(get_integer().integer));
}
// The upper half is dropped without an error: 4294967297, which is 2^32 + 1, reads as 1.
std::int32_t column::as_int() const { return static_cast<std::int32_t>(get_integer().integer); }
std::uint32_t column::as_uint() const { return static_cast<std::uint32_t>(get_integer().integer); }
std::int64_t column::as_int64() const { return get_integer().integer; }
std::uint64_t column::as_uint64() const { return static_cast<std::uint64_t>(get_integer().integer); }

// The length comes from SQLite, not from a terminator, so zero bytes inside the text are kept. A
// null and an empty text both give an empty string.
std::string column::as_string() const {
  const detail::value v = get_text();
  return v.bytes != nullptr ? std::string(v.bytes, v.length) : std::string();
}

std::wstring column::as_wstring() const {
  const detail::value v = get_text();
  return v.bytes != nullptr && v.length != 0 ? from_db_text(std::string_view(v.bytes, v.length)) : std::wstring();
}

// Unlike the other readers this one accepts a value of any type. Over a statement SQLite does the
// conversion; over a snapshot the same bytes are made from the stored cell, so callers need not
// know which source they read.
std::vector<unsigned char> column::as_blob() const {
  if (snap_ == nullptr) {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(st_->handle(), index_));
    // Asked after the blob call, so that the length describes the form that call produced.
    const int bytes = sqlite3_column_bytes(st_->handle(), index_);
    if (data == nullptr || bytes <= 0) return {};
    return std::vector<unsigned char>(data, data + bytes);
  }
  const detail::value v = get();
  if (v.type == SQLITE_INTEGER) {
    // The text SQLite gives for an integer read as bytes.
    char text[24];
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    const auto r = std::to_chars(text, text + sizeof text, v.integer);
    return std::vector<unsigned char>(text, r.ptr);
  }
  if (v.bytes == nullptr || v.length == 0) return {};
  const auto* data = reinterpret_cast<const unsigned char*>(v.bytes);
  return std::vector<unsigned char>(data, data + v.length);
}

// ---- column_list -----------------------------------------------------------

std::size_t column_list::size() const {
  return snap_ != nullptr ? snap_->columns() : static_cast<std::size_t>(sqlite3_column_count(st_->handle()));
}

column column_list::at(std::size_t index) const {
  if (index >= size()) throw std::out_of_range("invalid vector<T> subscript");
  // The column shares ownership of the rows or the statements, so it may outlive this list and the
  // recordset. The marl:: prefix is needed because inside the class the plain name means the
  // member function.
  return marl::column(owner_, st_, snap_, static_cast<int>(index));
}

// Like at(), but without a share in the owner, which spares the reference count for each value
// read. The column must not be used after the list's owner is gone.
column column_list::borrow(std::size_t index) const {
  if (index >= size()) throw std::out_of_range("invalid vector<T> subscript");
  return marl::column(nullptr, st_, snap_, static_cast<int>(index));
}

// Returns the first column whose name matches without regard to case, or -1. Columns without a
// name are skipped.
int column_list::index_of(std::string_view name) const {
  const std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i) {
    const char* c = snap_ != nullptr ? snap_->name(i) : sqlite3_column_name(st_->handle(), static_cast<int>(i));
    if (c == nullptr) continue;
    const std::string_view cv(c);
    // Lengths are compared first: the name sought need not end in a zero byte, and "id" must not
    // match "id2".
    if (cv.size() == name.size() && strncasecmp(cv.data(), name.data(), name.size()) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool column_list::has_column(std::string_view name) const { return index_of(name) >= 0; }

column column_list::column(std::string_view name) const {
  const int i = index_of(name);
  if (i < 0) MARL_RAISE(-1, "no column '" + std::string(name) + "'");
  return marl::column(owner_, st_, snap_, i);
}

// ---- recordset -------------------------------------------------------------

struct basic_recordset::state {
  // Keeps the statement list, and with it `current`, alive. The destructor body runs before this
  // member is destroyed, so the reset there still has a statement to work on.
  basic_command command;
  detail::statement* current = nullptr;
  std::shared_ptr<detail::snapshot> rows;  // a snapshot's copy
  // A recordset that has not been opened counts as being at its end.
  bool eof = true;
  ~state() {
    if (current != nullptr) current->reset();  // releases the read lock
  }
};

basic_recordset::basic_recordset() : state_(std::make_shared<state>()) {}

basic_recordset::basic_recordset(const basic_command& command) : state_(std::make_shared<state>()) {
  state_->command = command;
}

namespace {
// Runs every statement of the list after the first once.
void run_others(const detail::statement_list& list) {
  // Each statement gets a single step, enough to carry out a write; a row it may return is
  // dropped. The resets clear an earlier run and release the locks.
  for (std::size_t i = 1; i < list.size(); ++i) {
    list[i]->reset();
    list[i]->step();
    list[i]->reset();
  }
}
}  // namespace

// Steps the first statement to its end while copying, resets it, then runs the remaining
// statements. The result holds the rows and no command, so it needs no open() and keeps no lock on
// the database.
basic_recordset basic_recordset::snapshot(const basic_command& command) {
  if (!command.compiled()) raise_at(kRecordsetSource, kLineNotCommand, -1, "command should be opened");
  const auto& list = *command.list_;
  detail::statement* first = list.front();
  auto rows = std::make_shared<detail::snapshot>(first->handle());
  first->reset();
  try {
    while (first->step() == SQLITE_ROW) rows->add_row(first->handle());
  } catch (...) {
    // Without this reset a failed read would leave the statement active, and its read lock held,
    // after the exception.
    first->reset();
    throw;
  }
  first->reset();
  run_others(list);
  basic_recordset rs;
  // Must come before the next line, which moves `rows` away.
  rs.state_->eof = rows->at_end();
  rs.state_->rows = std::move(rows);
  return rs;
}

void basic_recordset::open() {
  state& s = *state_;
  if (s.rows) return;
  if (!s.command.compiled()) raise_at(kRecordsetSource, kLineNotCommand, -1, "command should be opened");
  // A second open() keeps the current position instead of running the command again.
  if (s.current != nullptr) return;
  const auto& list = *s.command.list_;
  detail::statement* first = list.front();
  // The statement is shared by the copies of the command, so an earlier run may have left it in
  // the middle of its rows.
  first->reset();
  const bool at_end = first->step() == SQLITE_DONE;
  // Set after the step: if that raises, the recordset remains unopened.
  s.current = first;
  s.eof = at_end;
  // With no row to read, the lock is released at once instead of when the recordset goes.
  if (s.eof) first->reset();
  run_others(list);
}

void basic_recordset::move_next() {
  state& s = *state_;
  if (s.rows) {
    s.rows->next();
    s.eof = s.rows->at_end();
    return;
  }
  if (s.current == nullptr) raise_at(kRecordsetSource, kLineMoveNext, -1, "recordset should be opened");
  // Stepping a statement that has been reset would start it again from its first row.
  if (s.eof) return;
  if (s.current->step() == SQLITE_DONE) {
    s.eof = true;
    s.current->reset();
  }
}

bool basic_recordset::eof() const { return state_->eof; }

bool basic_recordset::is_open() const { return state_->current != nullptr || state_->rows != nullptr; }

column_list basic_recordset::fields() const {
  // The list shares the snapshot itself; the one returned below shares the command's statements.
  // Either way its columns follow the recordset: after move_next() they read the new row.
  if (state_->rows) return column_list(state_->rows, nullptr, state_->rows.get());
  if (state_->current == nullptr) raise_at(kRecordsetSource, kLineFields, -1, "recordset should be opened");
  return column_list(state_->command.list_, state_->current, nullptr);
}

// Known for a snapshot alone. Over a statement the result is 0, even when rows are there.
std::uint64_t basic_recordset::row_count() const { return state_->rows ? state_->rows->rows() : 0; }

}  // namespace Quenta::marl
