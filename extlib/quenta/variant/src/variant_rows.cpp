/*
 * Converts typed fields to VARIANT cells and back, matching cells to fields by position alone
 * because the name argument is ignored. The writer appends one cell per visit and the reader walks
 * its cells with a cursor, so both have to visit the fields in the same order, with a row id ahead
 * of them. 64-bit integers travel as raw bits in an R8 cell, and byte vectors as one-dimensional
 * I1 arrays. cells_to_row packs finished cells into one array VARIANT, and row_array finds the
 * array inside such a VARIANT.
 */
#include "quenta/opl/variant_rows.h"

#include "platform/text.h"

namespace Quenta::opl::detail {

namespace ole = platform::oleaut;
using ole::SafeArray;
using ole::SafeArrayDataLock;

namespace {

// Builds an I1 array with one element per byte. The inner block releases the data lock before
// ownership of the array moves into the Variant.
template <class Bytes>
Variant byte_cell(const Bytes& bytes) {
  std::unique_ptr<SafeArray> array = SafeArray::CreateVector(ole::VT_I1, static_cast<std::uint32_t>(bytes.size()));
  // A vector that cannot be carried is a failure of the row, not an empty cell.
  if (!array || bytes.size() > 0xFFFFFFFFu) throw ole::ComError(platform::hresult::kOutOfMemory);
  {
    SafeArrayDataLock lock(array.get());
    if (!lock.ok()) throw ole::ComError(lock.hr());
    for (std::size_t i = 0; i < bytes.size(); ++i) lock.bytes()[i] = static_cast<std::uint8_t>(bytes[i]);
  }
  return Variant::FromArray(std::move(array));
}

// The cell coerced to `vt` (a copy when it already has that type).
Variant coerce(const Variant& cell, ole::VarType vt) {
  if (cell.vt() == vt) return cell;
  Variant out;
  ole::CheckHResult(ole::ChangeType(out, cell, 0, vt));
  return out;
}

// These are the types whose 64 payload bits are taken over unchanged; R8 is in the list because
// the writer uses it as the carrier for integers.
bool is_64bit_type(ole::VarType vt) { return vt == ole::VT_R8 || vt == ole::VT_I8 || vt == ole::VT_UI8; }

// Leaves `member` as it was unless the cell holds a one-dimensional I1 array, directly or through
// a reference; a mismatch is not an error here, unlike a failed coercion.
template <class Bytes>
void read_bytes(const Variant& cell, Bytes& member) {
  const Variant* c = &cell;
  if (c->vt() == (ole::VT_BYREF | ole::VT_VARIANT)) {
    c = c->variant_ref();
    if (!c) return;
  }
  if ((c->vt() & ~ole::VT_BYREF) != (ole::VT_ARRAY | ole::VT_I1)) return;
  SafeArray* array = c->ArrayFollowingRef();
  // The array's own element type is checked as well as the VARTYPE, since a reference can claim
  // one type and point to an array of another.
  if (!array || array->element_type() != ole::VT_I1 || array->dims() != 1) return;
  SafeArrayDataLock lock(array);
  if (!lock.ok()) return;
  Bytes bytes(lock.bytes().size());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<typename Bytes::value_type>(lock.bytes()[i]);
  member = std::move(bytes);
}

}  // namespace

// ---- writer ----------------------------------------------------------------

void variant_row_writer::append_row_id(std::int64_t row_id) {
  // The id's bits are stored, not its numeric value: id 1 becomes an R8 whose bits are 0x1, which
  // is not 1.0. Converting to double instead would round ids beyond 2^53.
  cells_.push_back(Variant::FromBits(ole::VT_R8, static_cast<std::uint64_t>(row_id)));
}

void variant_row_writer::visit(const char*, char& v) { cells_.push_back(Variant::I1(static_cast<std::int8_t>(v))); }
void variant_row_writer::visit(const char*, unsigned char& v) { cells_.push_back(Variant::UI1(v)); }
void variant_row_writer::visit(const char*, std::int16_t& v) { cells_.push_back(Variant::I2(v)); }
void variant_row_writer::visit(const char*, std::uint16_t& v) { cells_.push_back(Variant::UI2(v)); }
void variant_row_writer::visit(const char*, int_t& v) { cells_.push_back(Variant::Int(v.value)); }
void variant_row_writer::visit(const char*, uint_t& v) { cells_.push_back(Variant::UInt(v.value)); }
void variant_row_writer::visit(const char*, std::int32_t& v) { cells_.push_back(Variant::I4(v)); }
void variant_row_writer::visit(const char*, std::uint32_t& v) { cells_.push_back(Variant::UI4(v)); }
void variant_row_writer::visit(const char*, std::int64_t& v) {
  cells_.push_back(Variant::FromBits(ole::VT_R8, static_cast<std::uint64_t>(v)));
}
void variant_row_writer::visit(const char*, std::uint64_t& v) { cells_.push_back(Variant::FromBits(ole::VT_R8, v)); }
// Written as an INT cell of 1 or 0, not as VT_BOOL; the reader goes through INT too.
void variant_row_writer::visit(const char*, bool& v) { cells_.push_back(Variant::Int(v ? 1 : 0)); }
void variant_row_writer::visit(const char*, std::string& v) {
  cells_.push_back(Variant::Bstr(platform::text::FromUtf8(v)));
}
void variant_row_writer::visit(const char*, std::wstring& v) { cells_.push_back(Variant::Bstr(v)); }
void variant_row_writer::visit(const char*, std::vector<char>& v) { cells_.push_back(byte_cell(v)); }
void variant_row_writer::visit(const char*, std::vector<unsigned char>& v) { cells_.push_back(byte_cell(v)); }

// ---- reader ----------------------------------------------------------------

const Variant* variant_row_reader::next() {
  // A row with fewer cells than fields is accepted: the remaining fields get no cell and keep the
  // values they had.
  if (cursor_ >= cells_.size()) return nullptr;
  return &cells_[cursor_++];
}

// Looks at the first cell whatever the cursor says, so it belongs before any visit. If that cell
// is not 64-bit, row_id and the cursor stay put and the first field reads cell 0.
void variant_row_reader::read_row_id(std::int64_t& row_id) {
  std::uint64_t bits = 0;
  if (!cells_.empty() && read_64bit_cell(cells_[0], bits)) {
    row_id = static_cast<std::int64_t>(bits);
    cursor_ = 1;
  }
}

void variant_row_reader::visit(const char*, char& v) {
  if (const Variant* c = next()) v = static_cast<char>(coerce(*c, ole::VT_I1).i1());
}
void variant_row_reader::visit(const char*, unsigned char& v) {
  if (const Variant* c = next()) v = coerce(*c, ole::VT_UI1).ui1();
}
void variant_row_reader::visit(const char*, std::int16_t& v) {
  if (const Variant* c = next()) v = coerce(*c, ole::VT_I2).i2();
}
void variant_row_reader::visit(const char*, std::uint16_t& v) {
  if (const Variant* c = next()) v = coerce(*c, ole::VT_UI2).ui2();
}
void variant_row_reader::visit(const char*, int_t& v) {
  if (const Variant* c = next()) v = coerce(*c, ole::VT_INT).i4();
}
void variant_row_reader::visit(const char*, uint_t& v) {
  if (const Variant* c = next()) v = coerce(*c, ole::VT_UINT).ui4();
}
void variant_row_reader::visit(const char*, std::int32_t& v) {
  if (const Variant* c = next()) v = coerce(*c, ole::VT_I4).i4();
}
void variant_row_reader::visit(const char*, std::uint32_t& v) {
  if (const Variant* c = next()) v = coerce(*c, ole::VT_UI4).ui4();
}
void variant_row_reader::visit(const char*, std::int64_t& v) {
  std::uint64_t bits = 0;
  // A cell of another type is consumed but leaves `v` unchanged; no numeric conversion is tried,
  // as it would misread bits stored in an R8.
  if (const Variant* c = next(); c && read_64bit_cell(*c, bits)) v = static_cast<std::int64_t>(bits);
}
void variant_row_reader::visit(const char*, std::uint64_t& v) {
  std::uint64_t bits = 0;
  if (const Variant* c = next(); c && read_64bit_cell(*c, bits)) v = bits;
}
void variant_row_reader::visit(const char*, bool& v) {
  // Through the int conversion: non-zero is true.
  if (const Variant* c = next()) v = coerce(*c, ole::VT_INT).i4() != 0;
}
void variant_row_reader::visit(const char*, std::wstring& v) {
  if (const Variant* c = next()) v = coerce(*c, ole::VT_BSTR).BstrText();
}
void variant_row_reader::visit(const char*, std::string& v) {
  const Variant* c = next();
  if (!c) return;
  std::wstring text = coerce(*c, ole::VT_BSTR).BstrText();
  try {
    v = platform::text::ToUtf8(text);
  } catch (const platform::text::ConversionError&) {
    // Text that has no UTF-8 form is reported as a type mismatch, so callers see a ComError and
    // not the text library's exception.
    throw ole::ComError(platform::hresult::kDispTypeMismatch);
  }
}
void variant_row_reader::visit(const char*, std::vector<char>& v) {
  if (const Variant* c = next()) read_bytes(*c, v);
}
void variant_row_reader::visit(const char*, std::vector<unsigned char>& v) {
  if (const Variant* c = next()) read_bytes(*c, v);
}

// ---- shared helpers --------------------------------------------------------

bool read_64bit_cell(const Variant& cell, std::uint64_t& bits) {
  const Variant* c = &cell;
  // One level of reference to a VARIANT is followed; a null reference counts as no value.
  if (c->vt() == (ole::VT_BYREF | ole::VT_VARIANT)) {
    c = c->variant_ref();
    if (!c) return false;
  }
  if (!is_64bit_type(c->vt())) return false;
  bits = c->bits();
  return true;
}

// Returns a pointer into `row`, which keeps ownership, or null when `row` is not a one-dimensional
// array of VARIANTs. A reference to an array is followed, a reference to a VARIANT is not.
SafeArray* row_array(const Variant& row) {
  if ((row.vt() & ~ole::VT_BYREF) != (ole::VT_ARRAY | ole::VT_VARIANT)) return nullptr;
  SafeArray* array = row.ArrayFollowingRef();
  if (!array || array->element_type() != ole::VT_VARIANT || array->dims() != 1) return nullptr;
  return array;
}

// Moves the cells into a new array. On false, `cells` and `out` are untouched; on true, the vector
// keeps its size but its elements are moved from.
bool cells_to_row(std::vector<Variant>& cells, Variant& out) {
  std::unique_ptr<SafeArray> array = SafeArray::CreateVector(ole::VT_VARIANT, static_cast<std::uint32_t>(cells.size()));
  if (!array) return false;
  {
    SafeArrayDataLock lock(array.get());
    if (!lock.ok()) return false;
    for (std::size_t i = 0; i < cells.size(); ++i) lock.variants()[i] = std::move(cells[i]);
  }
  out = Variant::FromArray(std::move(array));
  return true;
}

}  // namespace Quenta::opl::detail
