// OLE Automation values: VARIANT, BSTR and SAFEARRAY as value types.
//
// The VT_ numbers, VARIANT_TRUE/VARIANT_FALSE and the HRESULTs are those that
// COM clients know, so stored and exchanged values keep their meaning. The
// types are plain C++ values: copying a Variant copies what it holds (as
// VariantCopy does) and destroying it releases it (as VariantClear does).
//
// A Variant keeps the eight data bytes of its scalar value as they lie in a
// VARIANT on a little-endian machine, so code that moves raw bytes through a
// VT_R8 cell (the row id of a table row) reads back exactly what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::oleaut {

using VarType = std::uint16_t;

inline constexpr VarType VT_EMPTY = 0;
inline constexpr VarType VT_NULL = 1;
inline constexpr VarType VT_I2 = 2;
inline constexpr VarType VT_I4 = 3;
inline constexpr VarType VT_R4 = 4;
inline constexpr VarType VT_R8 = 5;
inline constexpr VarType VT_CY = 6;
inline constexpr VarType VT_DATE = 7;
inline constexpr VarType VT_BSTR = 8;
inline constexpr VarType VT_DISPATCH = 9;
inline constexpr VarType VT_ERROR = 10;
inline constexpr VarType VT_BOOL = 11;
inline constexpr VarType VT_VARIANT = 12;
inline constexpr VarType VT_UNKNOWN = 13;
inline constexpr VarType VT_DECIMAL = 14;
inline constexpr VarType VT_I1 = 16;
inline constexpr VarType VT_UI1 = 17;
inline constexpr VarType VT_UI2 = 18;
inline constexpr VarType VT_UI4 = 19;
inline constexpr VarType VT_I8 = 20;
inline constexpr VarType VT_UI8 = 21;
inline constexpr VarType VT_INT = 22;
inline constexpr VarType VT_UINT = 23;
inline constexpr VarType VT_ARRAY = 0x2000;
inline constexpr VarType VT_BYREF = 0x4000;
inline constexpr VarType VT_TYPEMASK = 0x0FFF;

using VariantBool = std::int16_t;
inline constexpr VariantBool VARIANT_TRUE = -1;
inline constexpr VariantBool VARIANT_FALSE = 0;

// Results of this layer besides those in platform/types.h.
namespace hr {
inline constexpr HResult kArrayIsLocked = static_cast<HResult>(0x8002000Du);  // DISP_E_ARRAYISLOCKED
}

// The error the COM support layer raises for a failed HRESULT.
class ComError : public std::runtime_error {
 public:
  explicit ComError(HResult hr);
  HResult hresult() const { return hr_; }

 private:
  HResult hr_;
};

// Throws ComError when `hr` is a failure.
inline void CheckHResult(HResult hr) {
  if (hresult::Failed(hr)) throw ComError(hr);
}

class SafeArray;

// The bytes of one value of a fixed-size scalar VARTYPE (VT_I1 .. VT_CY,
// VT_BOOL, VT_ERROR); 0 for every other type.
std::size_t ScalarSize(VarType vt);
class Variant;

// One dimension of a SAFEARRAY: element count and lower bound.
struct SafeArrayBound {
  std::uint32_t elements = 0;
  std::int32_t lower_bound = 0;
};

// A SAFEARRAY of one element type and one or more dimensions. Elements are
// stored with the first index varying fastest. Supported element types:
// VT_VARIANT and the fixed-size scalars (VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4,
// VT_UI4, VT_INT, VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL).
class SafeArray {
 public:
  // SafeArrayCreate: null when the element type is not supported, there is no
  // dimension, the total size is too large, or memory cannot be had.
  static std::unique_ptr<SafeArray> Create(VarType element_type, std::span<const SafeArrayBound> bounds);
  static std::unique_ptr<SafeArray> Create(VarType element_type, std::initializer_list<SafeArrayBound> bounds) {
    return Create(element_type, std::span<const SafeArrayBound>(bounds.begin(), bounds.size()));
  }
  // A one-dimensional array with lower bound 0.
  static std::unique_ptr<SafeArray> CreateVector(VarType element_type, std::uint32_t elements) {
    return Create(element_type, {SafeArrayBound{elements, 0}});
  }

  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;
  ~SafeArray();

  // SafeArrayCopy: a deep copy (unlocked), or null when memory cannot be had.
  std::unique_ptr<SafeArray> Copy() const;

  VarType element_type() const { return element_type_; }  // SafeArrayGetVartype
  std::uint32_t dims() const { return static_cast<std::uint32_t>(bounds_.size()); }  // SafeArrayGetDim
  // SafeArrayGetLBound / SafeArrayGetUBound; `dim` counts from 1.
  // DISP_E_BADINDEX for a dimension that does not exist.
  HResult GetLBound(std::uint32_t dim, std::int32_t& out) const;
  HResult GetUBound(std::uint32_t dim, std::int32_t& out) const;
  std::size_t element_count() const { return count_; }
  std::size_t element_size() const { return element_size_; }

  // SafeArrayAccessData / SafeArrayUnaccessData. While data is accessed the
  // array is locked and cannot be destroyed by VariantClear.
  HResult AccessVariants(std::span<Variant>& out);           // VT_VARIANT arrays
  HResult AccessBytes(std::span<std::uint8_t>& out);         // scalar arrays: raw element bytes
  HResult UnaccessData();
  std::uint32_t lock_count() const { return locks_; }

  // Linear position of the element at `indices` (one per dimension, in
  // dimension order); DISP_E_BADINDEX when out of bounds.
  HResult Position(std::span<const std::int32_t> indices, std::size_t& out) const;

  // Direct element views for code that does not need a lock (tests, copies).
  std::span<Variant> variants();
  std::span<const Variant> variants() const;
  std::span<std::uint8_t> bytes();
  std::span<const std::uint8_t> bytes() const;

  friend bool operator==(const SafeArray& a, const SafeArray& b);

 private:
  SafeArray() = default;
  VarType element_type_ = VT_EMPTY;
  std::vector<SafeArrayBound> bounds_;
  std::size_t count_ = 0;
  std::size_t element_size_ = 0;
  std::uint32_t locks_ = 0;
  std::vector<Variant> variants_;             // VT_VARIANT
  std::vector<std::uint8_t> bytes_;           // scalar element types
};

// RAII access to a SAFEARRAY's data; ok() tells whether the lock was taken.
class SafeArrayDataLock {
 public:
  explicit SafeArrayDataLock(SafeArray* array);
  ~SafeArrayDataLock();
  SafeArrayDataLock(const SafeArrayDataLock&) = delete;
  SafeArrayDataLock& operator=(const SafeArrayDataLock&) = delete;
  bool ok() const { return hresult::Succeeded(hr_); }
  HResult hr() const { return hr_; }
  std::span<Variant> variants() const { return variants_; }
  std::span<std::uint8_t> bytes() const { return bytes_; }

 private:
  SafeArray* array_;
  HResult hr_;
  std::span<Variant> variants_;
  std::span<std::uint8_t> bytes_;
};

// A VARIANT. Default-constructed it is VT_EMPTY (VariantInit).
class Variant {
 public:
  Variant() = default;
  Variant(const Variant& other);  // VariantCopy; throws ComError(E_OUTOFMEMORY) when an array cannot be copied
  Variant(Variant&& other) noexcept;  // leaves `other` VT_EMPTY
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  // Scalars.
  static Variant I1(std::int8_t v) { return Scalar(VT_I1, static_cast<std::uint8_t>(v)); }
  static Variant UI1(std::uint8_t v) { return Scalar(VT_UI1, v); }
  static Variant I2(std::int16_t v) { return Scalar(VT_I2, static_cast<std::uint16_t>(v)); }
  static Variant UI2(std::uint16_t v) { return Scalar(VT_UI2, v); }
  static Variant I4(std::int32_t v) { return Scalar(VT_I4, static_cast<std::uint32_t>(v)); }
  static Variant UI4(std::uint32_t v) { return Scalar(VT_UI4, v); }
  static Variant Int(std::int32_t v) { return Scalar(VT_INT, static_cast<std::uint32_t>(v)); }
  static Variant UInt(std::uint32_t v) { return Scalar(VT_UINT, v); }
  static Variant I8(std::int64_t v) { return Scalar(VT_I8, static_cast<std::uint64_t>(v)); }
  static Variant UI8(std::uint64_t v) { return Scalar(VT_UI8, v); }
  static Variant R4(float v);
  static Variant R8(double v);
  static Variant Date(double v);
  static Variant Bool(bool v) { return Scalar(VT_BOOL, static_cast<std::uint16_t>(v ? VARIANT_TRUE : VARIANT_FALSE)); }
  static Variant Error(HResult v) { return Scalar(VT_ERROR, static_cast<std::uint32_t>(v)); }
  static Variant Null();
  // Any scalar VARTYPE with the given eight data bytes, unconverted.
  // std::invalid_argument for VT_BSTR, arrays, references and non-scalar types.
  static Variant FromBits(VarType vt, std::uint64_t bits);

  // Strings (SysAllocString): a text, or a null BSTR.
  static Variant Bstr(std::wstring_view text);
  static Variant NullBstr();

  // VT_ARRAY | element type, owning `array`. Null `array` gives VT_EMPTY.
  static Variant FromArray(std::unique_ptr<SafeArray> array);
  // VT_BYREF | VT_VARIANT referring to `target` (not owned).
  static Variant RefToVariant(Variant* target);
  // VT_BYREF | VT_ARRAY | element type referring to an array pointer (not owned).
  static Variant RefToArray(VarType element_type, std::unique_ptr<SafeArray>* target);

  VarType vt() const { return vt_; }
  bool IsEmpty() const { return vt_ == VT_EMPTY; }

  // VariantClear: releases what the variant holds and makes it VT_EMPTY.
  // DISP_E_ARRAYISLOCKED (and nothing changed) when it holds a locked array.
  HResult Clear();

  // The eight data bytes of a scalar (0 for other types).
  std::uint64_t bits() const { return bits_; }
  std::int8_t i1() const { return static_cast<std::int8_t>(bits_); }
  std::uint8_t ui1() const { return static_cast<std::uint8_t>(bits_); }
  std::int16_t i2() const { return static_cast<std::int16_t>(bits_); }
  std::uint16_t ui2() const { return static_cast<std::uint16_t>(bits_); }
  std::int32_t i4() const { return static_cast<std::int32_t>(bits_); }
  std::uint32_t ui4() const { return static_cast<std::uint32_t>(bits_); }
  std::int64_t i8() const { return static_cast<std::int64_t>(bits_); }
  std::uint64_t ui8() const { return bits_; }
  float r4() const;
  double r8() const;
  VariantBool boolVal() const { return static_cast<VariantBool>(bits_); }

  // VT_BSTR: the text, or null for a null BSTR (and for other types).
  const std::wstring* bstr() const { return vt_ == VT_BSTR && str_ ? &*str_ : nullptr; }
  // VT_BSTR text with a null BSTR read as empty.
  std::wstring BstrText() const { return str_ ? *str_ : std::wstring(); }

  // VT_ARRAY (without VT_BYREF): the array, or null.
  SafeArray* array() const { return (vt_ & VT_ARRAY) && !(vt_ & VT_BYREF) ? array_.get() : nullptr; }
  // Releases the owned array to the caller; the variant becomes VT_EMPTY.
  std::unique_ptr<SafeArray> DetachArray();
  // VT_BYREF | VT_VARIANT: the referenced variant, or null.
  Variant* variant_ref() const { return vt_ == (VT_BYREF | VT_VARIANT) ? static_cast<Variant*>(ref_) : nullptr; }
  // VT_BYREF | VT_ARRAY | x: the referenced array pointer, or null.
  std::unique_ptr<SafeArray>* array_ref() const {
    return (vt_ & VT_BYREF) && (vt_ & VT_ARRAY) ? static_cast<std::unique_ptr<SafeArray>*>(ref_) : nullptr;
  }
  // The array a VT_ARRAY variant stands for, following VT_BYREF; null when none.
  SafeArray* ArrayFollowingRef() const;

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  static Variant Scalar(VarType vt, std::uint64_t bits) {
    Variant v;
    v.vt_ = vt;
    v.bits_ = bits;
    return v;
  }
  void Release() noexcept;

  VarType vt_ = VT_EMPTY;
  std::uint64_t bits_ = 0;
  std::optional<std::wstring> str_;
  std::unique_ptr<SafeArray> array_;
  void* ref_ = nullptr;
};

// VariantChangeType: `dest` receives `src` converted to `vt`. `dest` may be
// `src` itself. Only the conversions between the empty, numeric, boolean and
// string types are supported; others give DISP_E_TYPEMISMATCH (or
// DISP_E_BADVARTYPE for an array or reference target). Numbers out of the
// target's range give DISP_E_OVERFLOW; non-numeric text DISP_E_TYPEMISMATCH.
// On failure `dest` is unchanged. `flags` takes VARIANT_ALPHABOOL.
inline constexpr std::uint16_t VARIANT_ALPHABOOL = 0x2;
HResult ChangeType(Variant& dest, const Variant& src, std::uint16_t flags, VarType vt);

// Fault injection for tests of the callers' failure paths: after `skip`
// further calls of the operation on this thread have succeeded, the next
// `count` calls fail (SafeArray::Create returns null, data access returns
// E_UNEXPECTED). ClearFaults() removes every pending fault.
namespace faults {
enum class Fault { kSafeArrayCreate, kSafeArrayAccess };
void InjectFault(Fault fault, std::uint32_t skip, std::uint32_t count);
void ClearFaults();
}  // namespace faults

}  // namespace platform::oleaut
