/*
 * Exercises the variant conversions, ownership rules and array bookkeeping of platform::oleaut
 * through its public interface. A table drives ChangeType over numbers, text and Booleans; the
 * other tests cover in-place and by-reference conversion, raw cells, deep copies, array positions
 * and locking. Values are local to each test, but injected faults are armed through free functions
 * and not tied to one array, so the last test uses them up or clears them before it ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/oleaut.h"

using namespace platform;
using namespace platform::oleaut;

namespace {

// One row of the conversion table. Rows that expect a failure leave `expected` empty, because the
// loop then checks the untouched destination instead.
struct ChangeCase {
  const char* what;
  Variant src;
  VarType target;
  HResult hr;
  Variant expected;  // compared when hr succeeds
};

}  // namespace

TEST(ChangeType, ConvertsBetweenNumbersTextAndBooleans) {
  // Failures keep three causes apart: a source that can't be read as the target is a type
  // mismatch, a number outside the target's range is an overflow, and an array or unknown target
  // is a bad type. An empty variant converts as 0 or as empty text, whereas Null to a number is a
  // mismatch.
  const ChangeCase cases[] = {
      {"text to long", Variant::Bstr(L"42"), VT_I4, hresult::kOk, Variant::I4(42)},
      {"text with spaces and sign", Variant::Bstr(L"  -17 "), VT_I4, hresult::kOk, Variant::I4(-17)},
      {"text letter", Variant::Bstr(L"x"), VT_I4, hresult::kDispTypeMismatch, {}},
      {"text trailing letter", Variant::Bstr(L"12a"), VT_I4, hresult::kDispTypeMismatch, {}},
      {"empty text", Variant::Bstr(L""), VT_I4, hresult::kDispTypeMismatch, {}},
      {"null text", Variant::NullBstr(), VT_I4, hresult::kDispTypeMismatch, {}},
      {"text above range", Variant::Bstr(L"2147483648"), VT_I4, hresult::kDispOverflow, {}},
      {"text at range end", Variant::Bstr(L"-2147483648"), VT_I4, hresult::kOk, Variant::I4(INT32_MIN)},
      {"text fraction rounds to even", Variant::Bstr(L"2.5"), VT_I4, hresult::kOk, Variant::I4(2)},
      {"text exponent", Variant::Bstr(L"1e3"), VT_UI2, hresult::kOk, Variant::UI2(1000)},
      {"huge text", Variant::Bstr(L"99999999999999999999999999"), VT_UI8, hresult::kDispOverflow, {}},
      {"text to unsigned 64", Variant::Bstr(L"18446744073709551615"), VT_UI8, hresult::kOk,
       Variant::UI8(UINT64_MAX)},
      {"negative to unsigned", Variant::I4(-1), VT_UI4, hresult::kDispOverflow, {}},
      {"long to char overflow", Variant::I4(128), VT_I1, hresult::kDispOverflow, {}},
      {"long to char", Variant::I4(-128), VT_I1, hresult::kOk, Variant::I1(-128)},
      {"unsigned long to long overflow", Variant::UI4(0x80000000u), VT_I4, hresult::kDispOverflow, {}},
      {"unsigned long to int", Variant::UI4(7), VT_INT, hresult::kOk, Variant::Int(7)},
      {"double rounds half to even", Variant::R8(3.5), VT_I2, hresult::kOk, Variant::I2(4)},
      {"double nan", Variant::R8(std::nan("")), VT_I4, hresult::kDispOverflow, {}},
      {"bool true to short", Variant::Bool(true), VT_I2, hresult::kOk, Variant::I2(-1)},
      {"bool true to byte", Variant::Bool(true), VT_UI1, hresult::kOk, Variant::UI1(255)},
      {"empty to long", Variant(), VT_I4, hresult::kOk, Variant::I4(0)},
      {"null to long", Variant::Null(), VT_I4, hresult::kDispTypeMismatch, {}},
      {"long to text", Variant::I4(-5), VT_BSTR, hresult::kOk, Variant::Bstr(L"-5")},
      {"unsigned 64 to text", Variant::UI8(UINT64_MAX), VT_BSTR, hresult::kOk,
       Variant::Bstr(L"18446744073709551615")},
      {"double to text", Variant::R8(1.5), VT_BSTR, hresult::kOk, Variant::Bstr(L"1.5")},
      {"bool to text", Variant::Bool(true), VT_BSTR, hresult::kOk, Variant::Bstr(L"-1")},
      {"empty to text", Variant(), VT_BSTR, hresult::kOk, Variant::Bstr(L"")},
      {"null text to text", Variant::NullBstr(), VT_BSTR, hresult::kOk, Variant::NullBstr()},
      {"number to bool", Variant::I4(2), VT_BOOL, hresult::kOk, Variant::Bool(true)},
      {"zero text to bool", Variant::Bstr(L"0"), VT_BOOL, hresult::kOk, Variant::Bool(false)},
      {"word to bool", Variant::Bstr(L"true"), VT_BOOL, hresult::kOk, Variant::Bool(true)},
      {"letters to bool", Variant::Bstr(L"yes"), VT_BOOL, hresult::kDispTypeMismatch, {}},
      {"text to double", Variant::Bstr(L"0.25"), VT_R8, hresult::kOk, Variant::R8(0.25)},
      {"array to long", Variant::FromArray(SafeArray::CreateVector(VT_UI1, 1)), VT_I4, hresult::kDispTypeMismatch,
       {}},
      {"to array type", Variant::I4(1), VT_ARRAY | VT_I4, hresult::kDispBadVarType, {}},
      {"to unknown type", Variant::I4(1), 0x77, hresult::kDispBadVarType, {}},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // No row expects a short of 99, so this start value exposes both a failure that writes and a
    // success that doesn't.
    Variant out = Variant::I2(99);
    const HResult expected_hr = c.hr;
    EXPECT_EQ(ChangeType(out, c.src, 0, c.target), expected_hr);
    if (hresult::Succeeded(expected_hr)) {
      EXPECT_EQ(out, c.expected);
    } else {
      EXPECT_EQ(out, Variant::I2(99)) << "a failed change leaves the destination alone";
    }
  }
}

TEST(ChangeType, AlphaBoolInPlaceAndReferences) {
  Variant v = Variant::Bool(false);
  // Source and destination are the same object, so the old value must be read before the result
  // replaces it. The flag selects the word; with no flags a Boolean becomes number text, as in the
  // table.
  ASSERT_EQ(ChangeType(v, v, VARIANT_ALPHABOOL, VT_BSTR), hresult::kOk);
  EXPECT_EQ(v, Variant::Bstr(L"False"));

  Variant target = Variant::Bstr(L"12");
  // The reference points at `target`, which therefore has to outlive it. The conversion follows
  // the pointer and parses the text found there.
  Variant ref = Variant::RefToVariant(&target);
  Variant out;
  ASSERT_EQ(ChangeType(out, ref, 0, VT_UI1), hresult::kOk);
  EXPECT_EQ(out, Variant::UI1(12));
  EXPECT_EQ(ChangeType(out, Variant::RefToVariant(nullptr), 0, VT_UI1), hresult::kInvalidArg);
}

TEST(Variant, RawBitsCopiesAndClear) {
  // A VT_R8 cell can carry an integer's eight bytes unconverted.
  Variant cell = Variant::FromBits(VT_R8, 5);
  EXPECT_EQ(cell.vt(), VT_R8);
  // Reading back 5, and not the bit pattern of 5.0, shows that no numeric conversion took place.
  EXPECT_EQ(cell.bits(), 5u);
  // Text and array types are refused even with zero bits, so the type alone decides.
  EXPECT_THROW(Variant::FromBits(VT_BSTR, 0), std::invalid_argument);
  EXPECT_THROW(Variant::FromBits(VT_ARRAY | VT_I4, 0), std::invalid_argument);

  auto array = SafeArray::CreateVector(VT_VARIANT, 2);
  array->variants()[0] = Variant::Bstr(L"a");
  // The variant takes over the array, so `array` must not be used after this line.
  Variant original = Variant::FromArray(std::move(array));
  Variant copy = original;
  ASSERT_NE(copy.array(), original.array());  // deep copy
  // A write through the copy that leaves the original's text in place proves that the elements are
  // separate too, not just the array objects.
  copy.array()->variants()[0] = Variant::I4(1);
  EXPECT_EQ(original.array()->variants()[0], Variant::Bstr(L"a"));

  {
    // While this lock lives, Clear fails and the variant keeps its array. The inner scope ends the
    // lock so that the next Clear can succeed.
    SafeArrayDataLock lock(original.array());
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(original.Clear(), hr::kArrayIsLocked);
    EXPECT_EQ(original.vt(), VT_ARRAY | VT_VARIANT);
  }
  EXPECT_EQ(original.Clear(), hresult::kOk);
  EXPECT_TRUE(original.IsEmpty());

  Variant moved = std::move(copy);
  EXPECT_TRUE(copy.IsEmpty());  // NOLINT(bugprone-use-after-move): a moved-from Variant is VT_EMPTY
  EXPECT_EQ(moved.vt(), VT_ARRAY | VT_VARIANT);

  // Null text reads as empty through BstrText, so only bstr() tells the two apart.
  EXPECT_EQ(Variant::NullBstr().bstr(), nullptr);
  EXPECT_EQ(Variant::NullBstr().BstrText(), L"");
}

TEST(SafeArray, BoundsDimensionsAndPositions) {
  // Each bound is a count followed by a lower bound: {2, 5} covers 5 to 6, and the whole array
  // holds 3 * 2 = 6 elements.
  auto a = SafeArray::Create(VT_VARIANT, {SafeArrayBound{3, 0}, SafeArrayBound{2, 5}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dims(), 2u);
  EXPECT_EQ(a->element_type(), VT_VARIANT);
  EXPECT_EQ(a->element_count(), 6u);
  std::int32_t lb = -1, ub = -1;
  EXPECT_EQ(a->GetLBound(2, lb), hresult::kOk);
  EXPECT_EQ(a->GetUBound(2, ub), hresult::kOk);
  EXPECT_EQ(lb, 5);
  EXPECT_EQ(ub, 6);
  // Dimensions are numbered from 1, so 0 and 3 lie just outside this two-dimensional array.
  EXPECT_EQ(a->GetLBound(0, lb), hresult::kDispBadIndex);
  EXPECT_EQ(a->GetUBound(3, ub), hresult::kDispBadIndex);

  // First index varies fastest: [i, j] lies at i + 3 * (j - 5).
  const struct {
    std::int32_t i, j;
    HResult hr;
    std::size_t pos;
  } positions[] = {{0, 5, hresult::kOk, 0}, {2, 5, hresult::kOk, 2}, {0, 6, hresult::kOk, 3},
                   {2, 6, hresult::kOk, 5}, {3, 5, hresult::kDispBadIndex, 0}, {0, 4, hresult::kDispBadIndex, 0},
                   {-1, 5, hresult::kDispBadIndex, 0}};
  for (const auto& p : positions) {
    std::int32_t idx[] = {p.i, p.j};
    // 99 is no valid position among six elements, so a success that sets nothing is caught.
    std::size_t pos = 99;
    EXPECT_EQ(a->Position(idx, pos), p.hr) << p.i << "," << p.j;
    if (p.hr == hresult::kOk) {
      EXPECT_EQ(pos, p.pos);
    }
  }

  // Empty first dimension (an empty keyed container is 0 x 2).
  auto empty = SafeArray::Create(VT_VARIANT, {SafeArrayBound{0, 0}, SafeArrayBound{2, 0}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetUBound(1, ub), hresult::kOk);
  // With no elements the upper bound is one below the lower, 0 + 0 - 1, so a loop from lower to
  // upper runs zero times.
  EXPECT_EQ(ub, -1);

  // A byte array with a non-zero lower bound.
  auto bytes = SafeArray::Create(VT_UI1, {SafeArrayBound{4, 10}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->GetUBound(1, ub), hresult::kOk);
  // 10 + 4 - 1 = 13.
  EXPECT_EQ(ub, 13);
  EXPECT_EQ(bytes->bytes().size(), 4u);
}

// Creation reports refusal by a null result. The limits apply to bounds as well as to size: zero
// elements starting at INT32_MIN would need an upper bound of INT32_MIN - 1.
TEST(SafeArray, RefusesWhatItCannotHold) {
  EXPECT_FALSE(SafeArray::Create(VT_BSTR, {SafeArrayBound{1, 0}}));       // element type not supported
  EXPECT_FALSE(SafeArray::Create(VT_VARIANT, std::span<const SafeArrayBound>()));  // no dimension
  EXPECT_FALSE(SafeArray::Create(VT_UI1, {SafeArrayBound{0xFFFFFFFFu, 0}}));          // too large
  EXPECT_FALSE(SafeArray::Create(VT_UI1, {SafeArrayBound{10, INT32_MAX}}));           // upper bound overflows
  EXPECT_FALSE(SafeArray::Create(VT_VARIANT, {SafeArrayBound{0, INT32_MIN}, SafeArrayBound{2, 0}}));  // upper bound underflows
  // The product is 2^32, which would wrap to 0 in 32 bits, so each dimension passing alone isn't
  // enough.
  EXPECT_FALSE(SafeArray::Create(VT_VARIANT, {SafeArrayBound{0x10000, 0}, SafeArrayBound{0x10000, 0}}));
}

TEST(SafeArray, AccessLocksAndInjectedFaults) {
  auto a = SafeArray::CreateVector(VT_I1, 3);
  std::span<Variant> vars;
  EXPECT_EQ(a->AccessVariants(vars), hresult::kInvalidArg);  // wrong element kind
  std::span<std::uint8_t> bytes;
  ASSERT_EQ(a->AccessBytes(bytes), hresult::kOk);
  EXPECT_EQ(bytes.size(), 3u);
  // A count of exactly one shows that the refused AccessVariants call took no lock.
  EXPECT_EQ(a->lock_count(), 1u);
  EXPECT_EQ(a->UnaccessData(), hresult::kOk);
  EXPECT_EQ(a->UnaccessData(), hresult::kUnexpected);  // not locked

  // The two numbers are the calls to let through and then the calls to fail: the first creation
  // succeeds, the second fails and the third succeeds again.
  faults::InjectFault(faults::Fault::kSafeArrayCreate, 1, 1);
  EXPECT_TRUE(SafeArray::CreateVector(VT_UI1, 1));
  EXPECT_FALSE(SafeArray::CreateVector(VT_UI1, 1));
  EXPECT_TRUE(SafeArray::CreateVector(VT_UI1, 1));

  faults::InjectFault(faults::Fault::kSafeArrayAccess, 0, 1);
  {
    SafeArrayDataLock lock(a.get());
    EXPECT_FALSE(lock.ok());
  }
  // A failed lock adds nothing to the count, and its destructor takes nothing away.
  EXPECT_EQ(a->lock_count(), 0u);
  // Five failures are armed and dropped at once; the lock below would fail if any remained.
  faults::InjectFault(faults::Fault::kSafeArrayAccess, 0, 5);
  faults::ClearFaults();
  // Declared after `a`, so it is released before the array is destroyed.
  SafeArrayDataLock lock(a.get());
  EXPECT_TRUE(lock.ok());
}
