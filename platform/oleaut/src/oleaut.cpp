/*
 * Implements VARIANT and SAFEARRAY as owning C++ values, together with the conversions of
 * VariantChangeType. A Variant holds its type tag, eight raw data bytes and, depending on the tag,
 * a string, an owned array or a borrowed pointer; arrays may hold Variants, so copying and
 * comparing recurse between the two types. ChangeType() follows a variant reference, reads the
 * source as a Number or as text, checks the range and replaces the destination only once the
 * result is complete. Array data is reached under a lock count that Clear() and ChangeType()
 * respect. Injected faults are kept per thread.
 */
#include "platform/oleaut.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <limits>
#include <new>
#include <utility>

namespace platform::oleaut {

namespace {

// Formats the code as eight hexadecimal digits, so kArrayIsLocked reads "COM error 0x8002000D".
std::string HResultText(HResult hr) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "COM error 0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// ---- fault injection -------------------------------------------------------

struct FaultState {
  // Counts down first, while calls still succeed; `count` is touched only when this has reached 0.
  std::uint32_t skip = 0;
  std::uint32_t count = 0;
};
// Indexed by the value of faults::Fault, so a new enumerator needs another slot here. Being
// thread-local, a fault affects only the thread that injected it.
thread_local FaultState g_faults[2];

// Uses up one step of the pending fault and tells whether the current call has to fail. With skip
// 1 and count 2 the first call passes, the next two fail and the fourth passes again.
bool FaultHits(faults::Fault fault) {
  FaultState& f = g_faults[static_cast<int>(fault)];
  if (f.count == 0) return false;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  --f.count;
  return true;
}


// The largest array this layer creates, in bytes (SAFEARRAY sizes are 32-bit).
constexpr std::size_t kMaxArrayBytes = 0x7FFFFFFFu;

}  // namespace

// Doubles as the test for a scalar type: SafeArray::Create() and Variant::FromBits() refuse a type
// whose size is 0. Adding a type here therefore makes it acceptable to both.
std::size_t ScalarSize(VarType vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY: return 8;
    default: return 0;
  }
}

ComError::ComError(HResult hr) : std::runtime_error(HResultText(hr)), hr_(hr) {}

namespace faults {
// Replaces whatever was pending for this fault; counts from earlier calls are not added up.
void InjectFault(Fault fault, std::uint32_t skip, std::uint32_t count) {
  g_faults[static_cast<int>(fault)] = FaultState{skip, count};
}
void ClearFaults() {
  for (auto& f : g_faults) f = FaultState{};
}
}  // namespace faults

// ---- SafeArray -------------------------------------------------------------

std::unique_ptr<SafeArray> SafeArray::Create(VarType element_type, std::span<const SafeArrayBound> bounds) {
  // The fault is consumed before the arguments are looked at, so a call with bad arguments also
  // counts towards skip and count.
  if (FaultHits(faults::Fault::kSafeArrayCreate)) return nullptr;
  if (bounds.empty()) return nullptr;
  // An element of a VT_VARIANT array counts as 16 bytes for the size limit and for element_size(),
  // independent of sizeof(Variant).
  std::size_t element_size = element_type == VT_VARIANT ? 16 : ScalarSize(element_type);
  if (element_size == 0) return nullptr;
  std::size_t count = 1;
  for (const SafeArrayBound& b : bounds) {
    // Both bounds must be representable: an empty dimension starting at the
    // lowest index would report an upper bound that wraps to the highest.
    std::int64_t upper = static_cast<std::int64_t>(b.lower_bound) + b.elements - 1;
    if (upper > std::numeric_limits<std::int32_t>::max() || upper < std::numeric_limits<std::int32_t>::min()) {
      return nullptr;
    }
    // Dividing the limit instead of multiplying the counts keeps the test free of overflow. For
    // 16-byte elements 134,217,727 are accepted and one more is refused. An empty dimension is
    // left out to avoid dividing by zero; it makes the total count 0.
    if (b.elements != 0 && count > kMaxArrayBytes / element_size / b.elements) return nullptr;
    count *= b.elements;
  }
  try {
    std::unique_ptr<SafeArray> a(new SafeArray());
    a->element_type_ = element_type;
    a->bounds_.assign(bounds.begin(), bounds.end());
    a->count_ = count;
    a->element_size_ = element_size;
    if (element_type == VT_VARIANT) {
      a->variants_.resize(count);
    } else {
      a->bytes_.assign(count * element_size, 0);
    }
    return a;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

SafeArray::~SafeArray() = default;

// Builds the copy directly, not through Create(), so a pending creation fault does not affect it.
// Copying variants_ copies nested arrays through the Variant copy constructor, whose ComError is
// turned into null here. The lock count is not carried over.
std::unique_ptr<SafeArray> SafeArray::Copy() const {
  try {
    std::unique_ptr<SafeArray> a(new SafeArray());
    a->element_type_ = element_type_;
    a->bounds_ = bounds_;
    a->count_ = count_;
    a->element_size_ = element_size_;
    a->variants_ = variants_;
    a->bytes_ = bytes_;
    return a;
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const ComError&) {
    return nullptr;
  }
}

HResult SafeArray::GetLBound(std::uint32_t dim, std::int32_t& out) const {
  if (dim < 1 || dim > bounds_.size()) return hresult::kDispBadIndex;
  out = bounds_[dim - 1].lower_bound;
  return hresult::kOk;
}

// An empty dimension reports one less than its lower bound, for example -1 for a lower bound of 0.
// The sum is formed in 64 bits; Create() has made sure that the result fits 32.
HResult SafeArray::GetUBound(std::uint32_t dim, std::int32_t& out) const {
  if (dim < 1 || dim > bounds_.size()) return hresult::kDispBadIndex;
  const SafeArrayBound& b = bounds_[dim - 1];
  out = static_cast<std::int32_t>(static_cast<std::int64_t>(b.lower_bound) + b.elements - 1);
  return hresult::kOk;
}

// The type test comes before the fault test, so a call on the wrong kind of array does not use up
// an injected fault. Every success must be matched by one UnaccessData().
HResult SafeArray::AccessVariants(std::span<Variant>& out) {
  if (element_type_ != VT_VARIANT) return hresult::kInvalidArg;
  if (FaultHits(faults::Fault::kSafeArrayAccess)) return hresult::kUnexpected;
  ++locks_;
  out = std::span<Variant>(variants_);
  return hresult::kOk;
}

HResult SafeArray::AccessBytes(std::span<std::uint8_t>& out) {
  if (element_type_ == VT_VARIANT) return hresult::kInvalidArg;
  if (FaultHits(faults::Fault::kSafeArrayAccess)) return hresult::kUnexpected;
  ++locks_;
  out = std::span<std::uint8_t>(bytes_);
  return hresult::kOk;
}

// Refusing at zero keeps the unsigned counter from wrapping to a huge value, which would make the
// array look locked for good.
HResult SafeArray::UnaccessData() {
  if (locks_ == 0) return hresult::kUnexpected;
  --locks_;
  return hresult::kOk;
}

// Adds up offset times stride, where the stride is the product of the sizes of the earlier
// dimensions. With dimensions of 2 and 3 elements and lower bounds 0, the indices {1, 2} give 1 *
// 1 + 2 * 2 = 5, the last of six positions.
HResult SafeArray::Position(std::span<const std::int32_t> indices, std::size_t& out) const {
  if (indices.size() != bounds_.size()) return hresult::kDispBadIndex;
  std::size_t pos = 0;
  std::size_t stride = 1;
  for (std::size_t d = 0; d < bounds_.size(); ++d) {
    // Widened to 64 bits because the distance between an index and a negative lower bound may not
    // fit 32.
    std::int64_t offset = static_cast<std::int64_t>(indices[d]) - bounds_[d].lower_bound;
    if (offset < 0 || offset >= static_cast<std::int64_t>(bounds_[d].elements)) return hresult::kDispBadIndex;
    pos += static_cast<std::size_t>(offset) * stride;
    stride *= bounds_[d].elements;
  }
  out = pos;
  return hresult::kOk;
}

std::span<Variant> SafeArray::variants() { return variants_; }
std::span<const Variant> SafeArray::variants() const { return variants_; }
std::span<std::uint8_t> SafeArray::bytes() { return bytes_; }
std::span<const std::uint8_t> SafeArray::bytes() const { return bytes_; }

// Shape includes the lower bounds: two arrays with equal elements but different starting indices
// are unequal. Locks play no part in the comparison.
bool operator==(const SafeArray& a, const SafeArray& b) {
  if (a.element_type_ != b.element_type_ || a.bounds_.size() != b.bounds_.size()) return false;
  for (std::size_t i = 0; i < a.bounds_.size(); ++i) {
    if (a.bounds_[i].elements != b.bounds_[i].elements || a.bounds_[i].lower_bound != b.bounds_[i].lower_bound)
      return false;
  }
  return a.variants_ == b.variants_ && a.bytes_ == b.bytes_;
}

// Starts out as a failure, so a null array leaves ok() false and both spans empty. Otherwise the
// element type decides which of the two spans is filled.
SafeArrayDataLock::SafeArrayDataLock(SafeArray* array) : array_(array), hr_(hresult::kPointer) {
  if (!array_) return;
  if (array_->element_type() == VT_VARIANT) {
    hr_ = array_->AccessVariants(variants_);
  } else {
    hr_ = array_->AccessBytes(bytes_);
  }
}

// Gives back only a lock that was really taken. The array must outlive this object, since its
// counter is changed here.
SafeArrayDataLock::~SafeArrayDataLock() {
  if (ok()) array_->UnaccessData();
}

// ---- Variant ---------------------------------------------------------------

Variant::Variant(const Variant& other) : vt_(other.vt_), bits_(other.bits_), str_(other.str_), ref_(other.ref_) {
  // The initialisers have copied everything except the array, which needs a deep copy. A reference
  // is copied as a pointer, so both variants then refer to the same target.
  if (other.array_) {
    array_ = other.array_->Copy();
    if (!array_) {
      vt_ = VT_EMPTY;
      throw ComError(hresult::kOutOfMemory);
    }
  }
}

Variant::Variant(Variant&& other) noexcept
    : vt_(other.vt_), bits_(other.bits_), str_(std::move(other.str_)), array_(std::move(other.array_)),
      ref_(other.ref_) {
  // The moved-from variant must equal a new one. The string needs an explicit reset, because a
  // moved-from std::optional still counts as holding a value; the array pointer is already null
  // after its move.
  other.vt_ = VT_EMPTY;
  other.bits_ = 0;
  other.str_.reset();
  other.ref_ = nullptr;
}

Variant& Variant::operator=(const Variant& other) {
  // The copy is completed before this object is touched, so a ComError from copying an array
  // leaves the old value in place.
  if (this != &other) {
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    Release();
    vt_ = other.vt_;
    bits_ = other.bits_;
    str_ = std::move(other.str_);
    array_ = std::move(other.array_);
    ref_ = other.ref_;
    other.vt_ = VT_EMPTY;
    other.bits_ = 0;
    other.str_.reset();
    other.ref_ = nullptr;
  }
  return *this;
}

Variant::~Variant() { Release(); }

// Drops the value without looking at the lock count. Clear() makes that test before it calls this;
// the destructor and move assignment come here directly.
void Variant::Release() noexcept {
  vt_ = VT_EMPTY;
  bits_ = 0;
  str_.reset();
  array_.reset();
  ref_ = nullptr;
}

HResult Variant::Clear() {
  if (array_ && array_->lock_count() > 0) return hr::kArrayIsLocked;
  Release();
  return hresult::kOk;
}

// Floating-point values are stored by bit pattern, not converted: R4 fills the low four bytes and
// leaves the upper four zero, while R8 and Date use all eight.
Variant Variant::R4(float v) { return Scalar(VT_R4, std::bit_cast<std::uint32_t>(v)); }
Variant Variant::R8(double v) { return Scalar(VT_R8, std::bit_cast<std::uint64_t>(v)); }
Variant Variant::Date(double v) { return Scalar(VT_DATE, std::bit_cast<std::uint64_t>(v)); }
float Variant::r4() const { return std::bit_cast<float>(static_cast<std::uint32_t>(bits_)); }
double Variant::r8() const { return std::bit_cast<double>(bits_); }

Variant Variant::Null() {
  Variant v;
  v.vt_ = VT_NULL;
  return v;
}

// All eight bytes are kept even for a narrower type. The typed getters cut off the excess, but
// operator== compares the whole, so a caller wanting equality with, say, I2() must pass the upper
// bytes as zero.
Variant Variant::FromBits(VarType vt, std::uint64_t bits) {
  if (ScalarSize(vt) == 0) throw std::invalid_argument("Variant::FromBits: not a scalar VARTYPE");
  return Scalar(vt, bits);
}

Variant Variant::Bstr(std::wstring_view text) {
  Variant v;
  v.vt_ = VT_BSTR;
  v.str_.emplace(text);
  return v;
}

// The tag says string but str_ stays unset. That is what keeps a null BSTR distinct from an empty
// one in bstr() and in operator==, although BstrText() reads both as empty.
Variant Variant::NullBstr() {
  Variant v;
  v.vt_ = VT_BSTR;
  return v;
}

Variant Variant::FromArray(std::unique_ptr<SafeArray> array) {
  Variant v;
  if (!array) return v;
  v.vt_ = static_cast<VarType>(VT_ARRAY | array->element_type());
  v.array_ = std::move(array);
  return v;
}

// Stores only the address. The target has to stay alive and in place for as long as this variant,
// or a copy of it, is used.
Variant Variant::RefToVariant(Variant* target) {
  Variant v;
  v.vt_ = VT_BYREF | VT_VARIANT;
  v.ref_ = target;
  return v;
}

// The mask strips array and reference flags from `element_type`, so passing a full array tag such
// as VT_ARRAY | VT_I4 gives the same result as passing VT_I4.
Variant Variant::RefToArray(VarType element_type, std::unique_ptr<SafeArray>* target) {
  Variant v;
  v.vt_ = static_cast<VarType>(VT_BYREF | VT_ARRAY | (element_type & VT_TYPEMASK));
  v.ref_ = target;
  return v;
}

// Works only for an array the variant owns. For a reference to an array it returns null and leaves
// the variant as it was.
std::unique_ptr<SafeArray> Variant::DetachArray() {
  if (!array()) return nullptr;
  std::unique_ptr<SafeArray> a = std::move(array_);
  Release();
  return a;
}

// Returns a borrowed pointer in both cases. A reference of type VT_BYREF | VT_VARIANT is not
// followed, as its tag lacks VT_ARRAY.
SafeArray* Variant::ArrayFollowingRef() const {
  if (!(vt_ & VT_ARRAY)) return nullptr;
  if (vt_ & VT_BYREF) {
    std::unique_ptr<SafeArray>* ref = array_ref();
    return ref ? ref->get() : nullptr;
  }
  return array_.get();
}

// Compares representation, not numeric value: I2(1) and I4(1) differ, and so do R8(0.0) and
// R8(-0.0), while a NaN equals one with the same bits. References are equal when they hold the
// same address.
bool operator==(const Variant& a, const Variant& b) {
  if (a.vt_ != b.vt_ || a.bits_ != b.bits_ || a.str_ != b.str_ || a.ref_ != b.ref_) return false;
  if (!a.array_ || !b.array_) return !a.array_ && !b.array_;
  return *a.array_ == *b.array_;
}

// ---- VariantChangeType -----------------------------------------------------

namespace {

// The common form between source and target types. `kind` selects which of s, u and r is valid;
// the others keep their defaults. Separate signed and unsigned members hold the full range of
// VT_I8 and VT_UI8 without loss.
struct Number {
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  long double r = 0;
  // Set when the source was a boolean or the text True or False, since NumberToInt() lets such a
  // -1 into unsigned targets.
  bool from_bool = false;
};

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

// Numeric text: optional white space, sign, digits with an optional decimal
// point, optional exponent, optional white space.
HResult ParseNumber(std::wstring_view text, Number& out) {
  std::size_t i = 0, n = text.size();
  while (i < n && IsSpace(text[i])) ++i;
  while (n > i && IsSpace(text[n - 1])) --n;
  std::wstring_view t = text.substr(i, n - i);
  if (t.empty()) return hresult::kDispTypeMismatch;
  std::size_t p = 0;
  bool negative = false;
  if (t[p] == L'+' || t[p] == L'-') {
    negative = t[p] == L'-';
    ++p;
  }
  // Digits are counted on both sides of the point, so "5." and ".5" are numbers while "." and "+"
  // are not.
  std::size_t int_digits = 0, frac_digits = 0;
  unsigned __int128 mag = 0;
  bool mag_overflow = false;
  while (p < t.size() && t[p] >= L'0' && t[p] <= L'9') {
    mag = mag * 10 + static_cast<unsigned>(t[p] - L'0');
    // The cap stops a long run of digits from wrapping 128 bits. 2^70 lies above every 64-bit
    // value, and one more step of times ten still fits; the flag sends the text to strtold()
    // instead.
    if (mag > (static_cast<unsigned __int128>(1) << 70)) mag_overflow = true, mag = static_cast<unsigned __int128>(1) << 70;
    ++p;
    ++int_digits;
  }
  bool real = false;
  if (p < t.size() && t[p] == L'.') {
    real = true;
    ++p;
    while (p < t.size() && t[p] >= L'0' && t[p] <= L'9') ++p, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return hresult::kDispTypeMismatch;
  if (p < t.size() && (t[p] == L'e' || t[p] == L'E')) {
    real = true;
    ++p;
    if (p < t.size() && (t[p] == L'+' || t[p] == L'-')) ++p;
    std::size_t exp_digits = 0;
    while (p < t.size() && t[p] >= L'0' && t[p] <= L'9') ++p, ++exp_digits;
    if (exp_digits == 0) return hresult::kDispTypeMismatch;
  }
  if (p != t.size()) return hresult::kDispTypeMismatch;
  // Whole numbers stay exact where 64 bits can hold them: "-5" becomes signed, "5" unsigned.
  // Larger magnitudes turn into reals, so they can still be converted to VT_R8.
  if (!real && !mag_overflow) {
    if (negative) {
      // A negative magnitude may reach 2^63, one more than the positive maximum, so
      // "-9223372036854775808" is still exact. Negating in 128 bits avoids overflow for that
      // value.
      if (mag > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.kind = Number::kReal;
        out.r = -static_cast<long double>(mag);
      } else {
        out.kind = Number::kSigned;
        out.s = static_cast<std::int64_t>(-static_cast<__int128>(mag));
      }
    } else if (mag > std::numeric_limits<std::uint64_t>::max()) {
      out.kind = Number::kReal;
      out.r = static_cast<long double>(mag);
    } else {
      out.kind = Number::kUnsigned;
      out.u = static_cast<std::uint64_t>(mag);
    }
    return hresult::kOk;
  }
  // By now every character has been recognised as a sign, digit, point or exponent letter, so
  // narrowing to char loses nothing.
  std::string narrow;
  for (wchar_t c : t) narrow.push_back(static_cast<char>(c));
  out.kind = Number::kReal;
  out.r = std::strtold(narrow.c_str(), nullptr);
  return hresult::kOk;
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// Reads any numeric source, with VT_EMPTY as 0. Types without a numeric reading, VT_CY and
// VT_ERROR among them, end in a type mismatch.
HResult ToNumber(const Variant& v, Number& out) {
  switch (v.vt()) {
    case VT_EMPTY: out.kind = Number::kSigned; out.s = 0; return hresult::kOk;
    case VT_I1: out.kind = Number::kSigned; out.s = v.i1(); return hresult::kOk;
    case VT_I2: out.kind = Number::kSigned; out.s = v.i2(); return hresult::kOk;
    case VT_I4:
    case VT_INT: out.kind = Number::kSigned; out.s = v.i4(); return hresult::kOk;
    case VT_I8: out.kind = Number::kSigned; out.s = v.i8(); return hresult::kOk;
    case VT_UI1: out.kind = Number::kUnsigned; out.u = v.ui1(); return hresult::kOk;
    case VT_UI2: out.kind = Number::kUnsigned; out.u = v.ui2(); return hresult::kOk;
    case VT_UI4:
    case VT_UINT: out.kind = Number::kUnsigned; out.u = v.ui4(); return hresult::kOk;
    case VT_UI8: out.kind = Number::kUnsigned; out.u = v.ui8(); return hresult::kOk;
    case VT_R4: out.kind = Number::kReal; out.r = v.r4(); return hresult::kOk;
    case VT_R8:
    case VT_DATE: out.kind = Number::kReal; out.r = v.r8(); return hresult::kOk;
    case VT_BOOL:
      out.kind = Number::kSigned;
      // Any non-zero boolean is normalised to -1, so a VT_BOOL with raw value 1 converts like
      // VARIANT_TRUE.
      out.s = v.boolVal() ? -1 : 0;
      out.from_bool = true;
      return hresult::kOk;
    case VT_BSTR: {
      // The words are compared without trimming, so " True" falls through to ParseNumber() and is
      // a type mismatch. A null BSTR arrives as empty text and fails there as well.
      std::wstring text = v.BstrText();
      if (EqualsIgnoreCase(text, L"True")) {
        out.kind = Number::kSigned, out.s = -1, out.from_bool = true;
        return hresult::kOk;
      }
      if (EqualsIgnoreCase(text, L"False")) {
        out.kind = Number::kSigned, out.s = 0, out.from_bool = true;
        return hresult::kOk;
      }
      return ParseNumber(text, out);
    }
    default: return hresult::kDispTypeMismatch;
  }
}

// Only the limits that match is_signed are meaningful: smin and smax for signed targets, umax for
// unsigned ones. The unused ones are 0.
struct IntRange {
  bool is_signed;
  std::int64_t smin, smax;
  std::uint64_t umax;
  unsigned bits;
};

bool IntTarget(VarType vt, IntRange& r) {
  switch (vt) {
    case VT_I1: r = {true, INT8_MIN, INT8_MAX, 0, 8}; return true;
    case VT_I2: r = {true, INT16_MIN, INT16_MAX, 0, 16}; return true;
    case VT_I4:
    case VT_INT: r = {true, INT32_MIN, INT32_MAX, 0, 32}; return true;
    case VT_I8: r = {true, INT64_MIN, INT64_MAX, 0, 64}; return true;
    case VT_UI1: r = {false, 0, 0, UINT8_MAX, 8}; return true;
    case VT_UI2: r = {false, 0, 0, UINT16_MAX, 16}; return true;
    case VT_UI4:
    case VT_UINT: r = {false, 0, 0, UINT32_MAX, 32}; return true;
    case VT_UI8: r = {false, 0, 0, UINT64_MAX, 64}; return true;
    default: return false;
  }
}

// The integer value of `n` within `r`, as raw bits of the target width.
HResult NumberToInt(const Number& n, const IntRange& r, std::uint64_t& bits) {
  // Cuts the sign extension down to the target's width, so -1 as VT_I2 yields 0xFFFF, the same
  // bits as Variant::I2(-1), and the two compare equal.
  std::uint64_t mask = r.bits == 64 ? ~0ull : ((1ull << r.bits) - 1);
  if (n.kind == Number::kReal) {
    if (std::isnan(n.r) || std::isinf(n.r)) return hresult::kDispOverflow;
    // Rounding precedes the range test. In the default rounding mode 2.5 becomes 2 and 3.5 becomes
    // 4; for VT_UI1, 255.4 is accepted as 255 but 255.5 rounds to 256 and overflows.
    long double rounded = std::nearbyint(n.r);  // round half to even
    if (r.is_signed) {
      if (rounded < static_cast<long double>(r.smin) || rounded > static_cast<long double>(r.smax))
        return hresult::kDispOverflow;
      bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(rounded)) & mask;
    } else {
      if (rounded < 0 || rounded > static_cast<long double>(r.umax)) return hresult::kDispOverflow;
      bits = static_cast<std::uint64_t>(rounded) & mask;
    }
    return hresult::kOk;
  }
  if (n.kind == Number::kSigned) {
    // The origin of a -1 matters for unsigned targets. To VT_UI1, the text "True" gives 255, while
    // the text "-1" gives an overflow.
    if (r.is_signed) {
      if (n.s < r.smin || n.s > r.smax) return hresult::kDispOverflow;
    } else if (n.s < 0) {
      // A boolean true (-1) becomes all bits set in an unsigned target.
      if (!n.from_bool) return hresult::kDispOverflow;
    } else if (static_cast<std::uint64_t>(n.s) > r.umax) {
      return hresult::kDispOverflow;
    }
    bits = static_cast<std::uint64_t>(n.s) & mask;
    return hresult::kOk;
  }
  if (r.is_signed ? n.u > static_cast<std::uint64_t>(r.smax) : n.u > r.umax) return hresult::kDispOverflow;
  bits = n.u & mask;
  return hresult::kOk;
}

long double NumberToReal(const Number& n) {
  switch (n.kind) {
    case Number::kSigned: return static_cast<long double>(n.s);
    case Number::kUnsigned: return static_cast<long double>(n.u);
    default: return n.r;
  }
}

// %G drops trailing zeros and switches to an exponent for large or small values: 0.5 gives "0.5"
// and 1e20 gives "1E+20".
std::wstring FormatReal(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*G", digits, v);
  std::wstring out;
  for (const char* c = buf; *c; ++c) out.push_back(static_cast<wchar_t>(*c));
  return out;
}

HResult ToText(const Variant& v, std::uint16_t flags, std::wstring& out) {
  switch (v.vt()) {
    case VT_EMPTY: out.clear(); return hresult::kOk;
    case VT_I1: out = std::to_wstring(v.i1()); return hresult::kOk;
    case VT_I2: out = std::to_wstring(v.i2()); return hresult::kOk;
    case VT_I4:
    case VT_INT: out = std::to_wstring(v.i4()); return hresult::kOk;
    case VT_I8: out = std::to_wstring(v.i8()); return hresult::kOk;
    case VT_UI1: out = std::to_wstring(v.ui1()); return hresult::kOk;
    case VT_UI2: out = std::to_wstring(v.ui2()); return hresult::kOk;
    case VT_UI4:
    case VT_UINT: out = std::to_wstring(v.ui4()); return hresult::kOk;
    case VT_UI8: out = std::to_wstring(v.ui8()); return hresult::kOk;
    // Seven digits suit a float: 0.1f prints as "0.1", where fifteen would expose its binary
    // error.
    case VT_R4: out = FormatReal(v.r4(), 7); return hresult::kOk;
    case VT_R8: out = FormatReal(v.r8(), 15); return hresult::kOk;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) {
        out = v.boolVal() ? L"True" : L"False";
      } else {
        out = v.boolVal() ? L"-1" : L"0";
      }
      return hresult::kOk;
    case VT_BSTR: out = v.BstrText(); return hresult::kOk;
    default: return hresult::kDispTypeMismatch;
  }
}

HResult Convert(const Variant& src, std::uint16_t flags, VarType vt, Variant& result) {
  if (vt & (VT_ARRAY | VT_BYREF)) return hresult::kDispBadVarType;
  if (src.vt() & VT_ARRAY) return hresult::kDispTypeMismatch;
  // VT_NULL does not count as zero or as empty text. Testing it before the VT_EMPTY target means
  // that conversion is refused as well.
  if (src.vt() == VT_NULL) return vt == VT_NULL ? (result = Variant::Null(), hresult::kOk) : hresult::kDispTypeMismatch;
  if (vt == VT_EMPTY) {
    result = Variant();
    return hresult::kOk;
  }
  IntRange range;
  if (IntTarget(vt, range)) {
    Number n;
    HResult hr = ToNumber(src, n);
    if (hresult::Failed(hr)) return hr;
    std::uint64_t bits = 0;
    hr = NumberToInt(n, range, bits);
    if (hresult::Failed(hr)) return hr;
    result = Variant::FromBits(vt, bits);
    return hresult::kOk;
  }
  switch (vt) {
    case VT_R4:
    case VT_R8:
    case VT_DATE: {
      Number n;
      HResult hr = ToNumber(src, n);
      if (hresult::Failed(hr)) return hr;
      long double r = NumberToReal(n);
      if (vt == VT_R4) {
        // Only finite values can overflow; infinities and NaN pass through. The text "1e39" is too
        // large for VT_R4 but fits VT_R8.
        if (std::isfinite(r) && std::fabs(r) > FLT_MAX) return hresult::kDispOverflow;
        result = Variant::R4(static_cast<float>(r));
      } else {
        if (std::isfinite(r) && std::fabs(r) > DBL_MAX) return hresult::kDispOverflow;
        result = vt == VT_R8 ? Variant::R8(static_cast<double>(r)) : Variant::Date(static_cast<double>(r));
      }
      return hresult::kOk;
    }
    case VT_BOOL: {
      Number n;
      HResult hr = ToNumber(src, n);
      if (hresult::Failed(hr)) return hr;
      // Anything other than zero is true, without rounding first, so 0.5 becomes true although it
      // would convert to the integer 0.
      bool value = n.kind == Number::kSigned ? n.s != 0 : n.kind == Number::kUnsigned ? n.u != 0 : n.r != 0;
      result = Variant::Bool(value);
      return hresult::kOk;
    }
    case VT_BSTR: {
      std::wstring text;
      HResult hr = ToText(src, flags, text);
      if (hresult::Failed(hr)) return hr;
      result = Variant::Bstr(text);
      return hresult::kOk;
    }
    // These are known types without a conversion here and give a type mismatch, while an unknown
    // number is reported as a bad type. ChangeType() handles equal source and target types itself,
    // so VT_CY to VT_CY still works.
    case VT_NULL:
    case VT_CY:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DECIMAL: return hresult::kDispTypeMismatch;
    default: return hresult::kDispBadVarType;
  }
}

}  // namespace

HResult ChangeType(Variant& dest, const Variant& src, std::uint16_t flags, VarType vt) {
  const Variant* from = &src;
  // Follows one level of reference, so the referenced value is what gets converted. A null
  // reference is an invalid argument.
  if (from->vt() == (VT_BYREF | VT_VARIANT)) {
    from = from->variant_ref();
    if (!from) return hresult::kInvalidArg;
  }
  try {
    // The result is built apart from `dest`, which allows `dest` and `src` to be the same object
    // and leaves `dest` untouched on failure.
    Variant result;
    if (from->vt() == vt) {
      result = *from;
    } else {
      HResult hr = Convert(*from, flags, vt, result);
      if (hresult::Failed(hr)) return hr;
    }
    // Assignment would release the old array even while someone holds its data, so a locked one is
    // refused first, as Clear() does.
    if (dest.array() && dest.array()->lock_count() > 0) return hr::kArrayIsLocked;
    dest = std::move(result);
    return hresult::kOk;
  } catch (const std::bad_alloc&) {
    return hresult::kOutOfMemory;
  } catch (const ComError& e) {
    return e.hresult();
  }
}

}  // namespace platform::oleaut
