// Table rows as VARIANT rows, for the management service's COM clients.
//
// A row is VT_ARRAY|VT_VARIANT over a one-dimensional SAFEARRAY (lower bound
// 0): cell 0 is the record's row id, cells 1..n the columns of the record's
// table mapping in declaration order. A row list is VT_ARRAY|VT_VARIANT whose
// elements are rows. Cells are matched to columns by position only.
//
// Cell types by member type:
//   char VT_I1, unsigned char VT_UI1, short VT_I2, unsigned short VT_UI2,
//   int (int_t) VT_INT, unsigned int (uint_t) VT_UINT, long (std::int32_t)
//   VT_I4, unsigned long (std::uint32_t) VT_UI4, bool VT_INT (1 or 0),
//   64-bit integers and the row id VT_R8 whose eight data bytes are the
//   integer's own bytes (not a floating-point value), strings VT_BSTR, byte
//   vectors VT_ARRAY|VT_I1 (one element per byte).
//
// Reading: a scalar cell of another type is coerced as VariantChangeType
// does, and a failed coercion raises platform::oleaut::ComError. 64-bit
// members and the row id are taken only from a cell whose type is exactly
// VT_R8, VT_I8 or VT_UI8 (also through VT_BYREF|VT_VARIANT); any other cell
// leaves them unchanged, and the row id cell is then read as the first column.
// Byte vectors are taken only from VT_ARRAY|VT_I1 cells. Missing trailing
// cells leave their members unchanged; surplus cells are ignored.
//
// The record type's schema must have been declared (its mapping is found
// through record_mapping<R>::instance()).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/oleaut.h"
#include "quenta/opl/dstypes.h"
#include "quenta/opl/schema.h"

namespace Quenta::opl {

namespace detail {

using platform::oleaut::Variant;

// Base of the converter that writes a record's row id.
class persistent_accessor {};

// Appends one cell per visited member.
class variant_row_writer : public value_extractor {
 public:
  explicit variant_row_writer(std::vector<Variant>& cells) : cells_(cells) {}
  variant_row_writer(const variant_row_writer&) = delete;
  variant_row_writer& operator=(const variant_row_writer&) = delete;

  void visit(const char* name, char& v) override;
  void visit(const char* name, unsigned char& v) override;
  void visit(const char* name, std::int16_t& v) override;
  void visit(const char* name, std::uint16_t& v) override;
  void visit(const char* name, int_t& v) override;
  void visit(const char* name, uint_t& v) override;
  void visit(const char* name, std::int32_t& v) override;
  void visit(const char* name, std::uint32_t& v) override;
  void visit(const char* name, std::int64_t& v) override;
  void visit(const char* name, std::uint64_t& v) override;
  void visit(const char* name, bool& v) override;
  void visit(const char* name, std::string& v) override;
  void visit(const char* name, std::wstring& v) override;
  void visit(const char* name, std::vector<char>& v) override;
  void visit(const char* name, std::vector<unsigned char>& v) override;
  void visit_array(const char*, unsigned char*, std::size_t) override {}

  void append_row_id(std::int64_t row_id);

 private:
  std::vector<Variant>& cells_;
};

// Reads members from the cells under a cursor.
class variant_row_reader : public value_extractor {
 public:
  explicit variant_row_reader(std::span<const Variant> cells) : cells_(cells) {}
  variant_row_reader(const variant_row_reader&) = delete;
  variant_row_reader& operator=(const variant_row_reader&) = delete;

  void visit(const char* name, char& v) override;
  void visit(const char* name, unsigned char& v) override;
  void visit(const char* name, std::int16_t& v) override;
  void visit(const char* name, std::uint16_t& v) override;
  void visit(const char* name, int_t& v) override;
  void visit(const char* name, uint_t& v) override;
  void visit(const char* name, std::int32_t& v) override;
  void visit(const char* name, std::uint32_t& v) override;
  void visit(const char* name, std::int64_t& v) override;
  void visit(const char* name, std::uint64_t& v) override;
  void visit(const char* name, bool& v) override;
  void visit(const char* name, std::string& v) override;
  void visit(const char* name, std::wstring& v) override;
  void visit(const char* name, std::vector<char>& v) override;
  void visit(const char* name, std::vector<unsigned char>& v) override;
  void visit_array(const char*, unsigned char*, std::size_t) override {}

  // Takes the row id from cell 0 when it is a 64-bit cell and moves the
  // cursor past it; otherwise leaves `row_id` and the cursor alone.
  void read_row_id(std::int64_t& row_id);

 private:
  const Variant* next();
  std::span<const Variant> cells_;
  std::size_t cursor_ = 0;
};

// True when `cell` (following VT_BYREF|VT_VARIANT) is a 64-bit cell; `bits`
// receives its eight data bytes.
bool read_64bit_cell(const Variant& cell, std::uint64_t& bits);

// The one-dimensional VT_VARIANT array a row or row list stands for
// (following VT_BYREF), or null when the VARIANT has another shape.
platform::oleaut::SafeArray* row_array(const Variant& row);

// Moves `cells` into a new row VARIANT. False (and `out` unchanged) when the
// array cannot be created or locked.
bool cells_to_row(std::vector<Variant>& cells, Variant& out);

// Record to cells.
template <class R>
class build_variant : public typed_link<R>, public variant_row_writer {
 public:
  build_variant(const R& record, std::vector<Variant>& cells)
      : typed_link<R>(const_cast<R*>(&record)), variant_row_writer(cells) {
    append_row_id(record.rowid);
  }
};

// Cells to record.
template <class R>
class extract_val : public typed_link<R>, public persistent_accessor, public variant_row_reader {
 public:
  extract_val(std::span<const Variant> cells, R& record) : typed_link<R>(&record), variant_row_reader(cells) {
    read_row_id(record.rowid);
  }
};

}  // namespace detail

// Builds one row. False when a member cannot be converted or an array cannot
// be created or locked; `out` is unchanged then.
template <class R>
bool record_to_variant(const R& record, platform::oleaut::Variant& out) {
  try {
    std::vector<platform::oleaut::Variant> cells;
    detail::build_variant<R> visitor(record, cells);
    record_mapping<R>::visit_fields(visitor);
    return detail::cells_to_row(cells, out);
  } catch (const platform::oleaut::ComError&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// Builds a row list, one row per record in order. A row that cannot be
// built stays VT_EMPTY, the others are kept, and its position in `records`
// goes to `failed_rows` (when given) for the caller to report. False when the
// list's array cannot be built; `out` is unchanged then.
template <class R>
bool records_to_variant(const std::vector<R>& records, platform::oleaut::Variant& out,
                        std::vector<std::size_t>* failed_rows = nullptr) {
  try {
    std::vector<platform::oleaut::Variant> rows(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!record_to_variant(records[i], rows[i]) && failed_rows) failed_rows->push_back(i);
    }
    return detail::cells_to_row(rows, out);
  } catch (const std::exception&) {
    return false;
  }
}

// Reads one row into `record`. False when `row` is not a one-dimensional
// array of VARIANT or its data cannot be locked. A failed coercion raises
// platform::oleaut::ComError; `record` is changed only when the whole row was
// read.
template <class R>
bool variant_to_record(const platform::oleaut::Variant& row, R& record) {
  platform::oleaut::SafeArray* array = detail::row_array(row);
  if (array == nullptr) return false;
  platform::oleaut::SafeArrayDataLock lock(array);
  if (!lock.ok()) return false;
  R work = record;
  {
    detail::extract_val<R> visitor(std::span<const platform::oleaut::Variant>(lock.variants()), work);
    record_mapping<R>::visit_fields(visitor);
  }
  record = std::move(work);
  return true;
}

// Reads a row list: each row into a freshly defaulted record, appended when
// the row is an array of VARIANT (other elements are skipped). False when
// `rows` has another shape or cannot be locked; `records` is replaced only
// when the whole list was read.
template <class R>
bool variant_to_records(const platform::oleaut::Variant& rows, std::vector<R>& records) {
  platform::oleaut::SafeArray* array = detail::row_array(rows);
  if (array == nullptr) return false;
  platform::oleaut::SafeArrayDataLock lock(array);
  if (!lock.ok()) return false;
  std::vector<R> read;
  read.reserve(lock.variants().size());
  for (const platform::oleaut::Variant& element : lock.variants()) {
    R record{};
    if (variant_to_record(element, record)) read.push_back(std::move(record));
  }
  records = std::move(read);
  return true;
}

}  // namespace Quenta::opl
