/*
 * Keeps a tree of named entries and numbered slots in memory and converts it to, or builds it
 * from, one nested VARIANT. ContainerImpl and ArrayImpl are thin handles sharing ownership of the
 * nodes, so two handles onto one node see each other's writes. A write passes through MakeLeaf
 * into an OrdinalValue; a read finds the node, checks its kind and lets ReadLeaf convert the
 * stored VARIANT. GetVariant descends the tree through ToVariant. In the other direction
 * BuildContainer and BuildValue call each other, with a depth count that bounds the recursion.
 */
#include "quenta/serialization/com_variant.h"

#include <limits>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace Quenta::Serialization::ComVariant {

namespace ole = platform::oleaut;
using ole::SafeArray;
using ole::SafeArrayBound;
using ole::SafeArrayDataLock;

// ---- nodes -----------------------------------------------------------------

class Value {
 public:
  // The kind is checked before each static cast from Value to a concrete node, so a node class
  // must report its own kind and no other.
  enum Kind { kOrdinal = 1, kArray = 2, kContainer = 3 };
  virtual ~Value() = default;
  virtual Kind GetKind() const = 0;
  // Builds the VARIANT of this node and everything below it into `out`.
  virtual void ToVariant(Variant* out) const = 0;
};

// A leaf. Besides scalars and text it can hold a whole array whose elements are not VARIANTs, such
// as VT_ARRAY|VT_UI1, which BuildValue keeps as one value.
class OrdinalValue final : public Value {
 public:
  explicit OrdinalValue(Variant v) : value(std::move(v)) {}
  Kind GetKind() const override { return kOrdinal; }
  void ToVariant(Variant* out) const override { *out = value; }
  Variant value;
};

// Slots start out null, which means "never set": reading such a slot or converting the array
// raises kNotFound with its index.
class ArrayValue final : public Value {
 public:
  explicit ArrayValue(std::size_t count) : slots(count) {}
  Kind GetKind() const override { return kArray; }
  void ToVariant(Variant* out) const override;
  std::vector<std::shared_ptr<Value>> slots;
};

// Entries stay in a vector because their order becomes the row order of the VARIANT; lookups are
// therefore linear. Entry values are never null, unlike array slots, since each caller of Put
// passes a node it has just made.
class ContainerValue final : public Value {
 public:
  struct Entry {
    std::wstring name;
    std::shared_ptr<Value> value;
  };
  Kind GetKind() const override { return kContainer; }
  void ToVariant(Variant* out) const override;

  // The first entry with this name, or null.
  const Entry* Find(const wchar_t* name) const {
    // A null name is treated as the empty name, here and in Put, so both address the same entry.
    // The pointer returned points into `entries` and may dangle after the next Put that appends.
    std::wstring_view key = name ? std::wstring_view(name) : std::wstring_view();
    for (const Entry& e : entries) {
      if (e.name == key) return &e;
    }
    return nullptr;
  }
  // Replaces the value of the entry in place, or appends a new entry.
  void Put(const wchar_t* name, std::shared_ptr<Value> value) {
    std::wstring_view key = name ? std::wstring_view(name) : std::wstring_view();
    for (Entry& e : entries) {
      if (e.name == key) {
        // The entry keeps its place: writing a, b, a leaves the order a, b. Handles onto the
        // replaced node keep it alive, but what they write no longer reaches this tree.
        e.value = std::move(value);
        return;
      }
    }
    entries.push_back(Entry{std::wstring(key), std::move(value)});
  }

  std::vector<Entry> entries;
};

namespace {

[[noreturn]] void ThrowInternal(const char* file, std::uint32_t line) { throw InternalError(file, line); }

void ArrayToVariant(const std::vector<std::shared_ptr<Value>>& slots, Variant* out) {
  // All slots are checked before the array is allocated, so the error names the first unset slot
  // of this level.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // The form has no encoding for a slot that was never set.
    if (!slots[i]) throw ArrayElementAccessError(static_cast<std::uint32_t>(i), reason::kNotFound, __FILE__, __LINE__);
  }
  std::unique_ptr<SafeArray> array = SafeArray::CreateVector(ole::VT_VARIANT, static_cast<std::uint32_t>(slots.size()));
  if (!array) ThrowInternal(__FILE__, __LINE__);
  {
    // The inner scope ends the lock before the array is moved into the VARIANT below.
    SafeArrayDataLock lock(array.get());
    if (!lock.ok()) ThrowInternal(__FILE__, __LINE__);
    // Each child writes straight into its element of the locked array; a nested array or container
    // creates and locks an array of its own.
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i]->ToVariant(&lock.variants()[i]);
  }
  *out = Variant::FromArray(std::move(array));
}

}  // namespace

void ArrayValue::ToVariant(Variant* out) const { ArrayToVariant(slots, out); }

// An empty container still becomes a two-dimensional array, 0 x 2, which BuildContainer recognises
// as a container with no entries.
void ContainerValue::ToVariant(Variant* out) const {
  const std::size_t n = entries.size();
  std::unique_ptr<SafeArray> array = SafeArray::Create(
      ole::VT_VARIANT, {SafeArrayBound{static_cast<std::uint32_t>(n), 0}, SafeArrayBound{2, 0}});
  if (!array) ThrowInternal(__FILE__, __LINE__);
  {
    SafeArrayDataLock lock(array.get());
    if (!lock.ok()) ThrowInternal(__FILE__, __LINE__);
    // First index fastest: the n names come first, then the n values.
    for (std::size_t i = 0; i < n; ++i) {
      // With three entries the names fill elements 0 to 2 and the values elements 3 to 5, so entry
      // 1 is the pair at 1 and 4.
      lock.variants()[i] = Variant::Bstr(entries[i].name);
      entries[i].value->ToVariant(&lock.variants()[n + i]);
    }
  }
  *out = Variant::FromArray(std::move(array));
}

// ---- leaves: writing -------------------------------------------------------

namespace {

// The MakeLeaf overloads fix the VARTYPE for each C++ type, and the ReadLeaf overloads ask for the
// same one first. Changing one side alone would send each read through a coercion. The cast keeps
// the bit pattern of a char whether or not char is signed.
Variant MakeLeaf(char v) { return Variant::I1(static_cast<std::int8_t>(v)); }
Variant MakeLeaf(std::uint8_t v) { return Variant::UI1(v); }
Variant MakeLeaf(std::int16_t v) { return Variant::I2(v); }
Variant MakeLeaf(std::uint16_t v) { return Variant::UI2(v); }
Variant MakeLeaf(std::int32_t v) { return Variant::I4(v); }
Variant MakeLeaf(std::uint32_t v) { return Variant::UI4(v); }
Variant MakeLeaf(std::int64_t v) { return Variant::Bstr(std::to_wstring(v)); }
Variant MakeLeaf(std::uint64_t v) { return Variant::Bstr(std::to_wstring(v)); }
Variant MakeLeaf(bool v) { return Variant::Bool(v); }
Variant MakeLeaf(const std::wstring& v) { return Variant::Bstr(v); }
Variant MakeLeaf(const std::string& v) { return Variant::Bstr(platform::text::FromUtf8(v)); }
Variant MakeLeaf(const Bytes& v) { return Variant::Bstr(EncodeBase64(v)); }

std::shared_ptr<Value> Leaf(Variant v) { return std::make_shared<OrdinalValue>(std::move(v)); }

// ---- leaves: reading -------------------------------------------------------
// Each returns false when the VARIANT cannot be read as the type.

template <typename T>
bool ReadScalar(const Variant& v, ole::VarType vt, T& out) {
  // An exact type match skips the coercion; the cast keeps just the low bytes of the data that T
  // has room for.
  if (v.vt() == vt) {
    out = static_cast<T>(v.bits());
    return true;
  }
  Variant changed;
  // `out` is written only after the conversion succeeded, so a failed read leaves it alone.
  if (platform::hresult::Failed(ole::ChangeType(changed, v, 0, vt))) return false;
  out = static_cast<T>(changed.bits());
  return true;
}

bool ReadLeaf(const Variant& v, char& out) { return ReadScalar(v, ole::VT_I1, out); }
bool ReadLeaf(const Variant& v, std::uint8_t& out) { return ReadScalar(v, ole::VT_UI1, out); }
bool ReadLeaf(const Variant& v, std::int16_t& out) { return ReadScalar(v, ole::VT_I2, out); }
bool ReadLeaf(const Variant& v, std::uint16_t& out) { return ReadScalar(v, ole::VT_UI2, out); }
bool ReadLeaf(const Variant& v, std::int32_t& out) { return ReadScalar(v, ole::VT_I4, out); }
bool ReadLeaf(const Variant& v, std::uint32_t& out) { return ReadScalar(v, ole::VT_UI4, out); }

bool ReadLeaf(const Variant& v, bool& out) {
  if (v.vt() == ole::VT_BOOL) {
    // A stored VT_BOOL counts as true for any non-zero value, not only for VARIANT_TRUE, since a
    // client may have put another number there.
    out = v.boolVal() != 0;
    return true;
  }
  Variant changed;
  if (platform::hresult::Failed(ole::ChangeType(changed, v, 0, ole::VT_BOOL))) return false;
  out = changed.boolVal() == ole::VARIANT_TRUE;
  return true;
}

// The VARIANT as text; a null BSTR reads as the empty text.
bool ReadText(const Variant& v, std::wstring& out) {
  if (v.vt() == ole::VT_BSTR) {
    out = v.BstrText();
    return true;
  }
  Variant changed;
  if (platform::hresult::Failed(ole::ChangeType(changed, v, 0, ole::VT_BSTR))) return false;
  out = changed.BstrText();
  return true;
}

bool ReadLeaf(const Variant& v, std::wstring& out) { return ReadText(v, out); }

bool ReadLeaf(const Variant& v, std::string& out) {
  std::wstring text;
  if (!ReadText(v, text)) return false;
  // Text from a client can hold wide characters with no UTF-8 form; that makes the leaf unreadable
  // as this type instead of letting the conversion error escape.
  try {
    out = platform::text::ToUtf8(text);
  } catch (const platform::text::ConversionError&) {
    return false;
  }
  return true;
}

// Decimal text as a wide stream reads it: leading white space skipped, an
// optional sign, digits, and nothing after them. A minus sign is refused for
// an unsigned target instead of wrapping around.
template <typename T>
bool ParseDecimal(const std::wstring& text, T& out) {
  std::size_t p = 0;
  while (p < text.size() && (text[p] == L' ' || (text[p] >= L'\t' && text[p] <= L'\r'))) ++p;
  bool negative = false;
  if (p < text.size() && (text[p] == L'+' || text[p] == L'-')) {
    negative = text[p] == L'-';
    ++p;
  }
  // Refused before any digit is read, so even "-0" fails for an unsigned target.
  if (negative && !std::numeric_limits<T>::is_signed) return false;
  // Catches empty text, blanks alone and a lone sign, which would otherwise read as 0.
  if (p == text.size()) return false;
  // Accumulate the magnitude in 64 unsigned bits, refusing overflow.
  std::uint64_t mag = 0;
  for (; p < text.size(); ++p) {
    wchar_t c = text[p];
    if (c < L'0' || c > L'9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
    // Tests whether mag * 10 + digit would pass the maximum without computing it. With mag at
    // 1844674407370955161 a digit of 5 gives exactly the 64-bit maximum and passes, while a 6 is
    // refused.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    mag = mag * 10 + digit;
  }
  if constexpr (std::numeric_limits<T>::is_signed) {
    // A negative number may be one larger in magnitude: for 64 bits the limit is
    // 9223372036854775807, or 9223372036854775808 after a minus sign.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    if (mag > limit) return false;
    // The negation is done in unsigned arithmetic, because the magnitude of the smallest value
    // does not fit in T and could not be negated there.
    out = negative ? static_cast<T>(0 - mag) : static_cast<T>(mag);
  } else {
    out = static_cast<T>(mag);
  }
  return true;
}

bool ReadLeaf(const Variant& v, std::int64_t& out) {
  std::wstring text;
  return ReadText(v, text) && ParseDecimal(text, out);
}

bool ReadLeaf(const Variant& v, std::uint64_t& out) {
  std::wstring text;
  return ReadText(v, text) && ParseDecimal(text, out);
}

bool ReadLeaf(const Variant& v, Bytes& out) {
  std::wstring text;
  // Byte blocks travel as Base64 text, so a leaf coerced to text can still fail in the decoder.
  if (!ReadText(v, text)) return false;
  return DecodeBase64(text, out);
}

// Digits "." digits, each number within an unsigned short.
bool ParseVersion(const std::wstring& text, Version& out) {
  // The split is at the first dot; in "1.2.3" the minor part is "2.3" and fails on its own dot.
  std::size_t dot = text.find(L'.');
  if (dot == std::wstring::npos) return false;
  auto number = [](std::wstring_view digits, std::uint16_t& value) {
    if (digits.empty()) return false;
    std::uint32_t n = 0;
    for (wchar_t c : digits) {
      if (c < L'0' || c > L'9') return false;
      n = n * 10 + static_cast<std::uint32_t>(c - L'0');
      // Checking after each digit also keeps `n` from overflowing: it is at most 65535 before a
      // step, so the next value is at most 655359. Leading zeros are accepted, and "007" reads as
      // 7.
      if (n > 0xFFFF) return false;
    }
    value = static_cast<std::uint16_t>(n);
    return true;
  };
  // Both numbers are parsed into a local, so a good major with a bad minor leaves `out` untouched.
  Version v;
  std::wstring_view all(text);
  if (!number(all.substr(0, dot), v.major) || !number(all.substr(dot + 1), v.minor)) return false;
  out = v;
  return true;
}

// ---- building a tree from a VARIANT ----------------------------------------

std::shared_ptr<ContainerValue> BuildContainer(SafeArray& array, std::uint32_t depth);

[[noreturn]] void ThrowInvalid(const char* file, std::uint32_t line) { throw InvalidDataError(file, line); }

// Turns one VARIANT into a node. References are followed, VARIANT arrays of one dimension become
// ArrayValue and those of two become ContainerValue, and everything else ends as a leaf. Each
// level of reference, array or container adds one to the depth.
std::shared_ptr<Value> BuildValue(const Variant& v, std::uint32_t depth) {
  // The depth check also ends a chain of references that leads back to itself, which would
  // otherwise recurse until the stack ran out.
  if (depth > kMaxNestingDepth) ThrowInvalid(__FILE__, __LINE__);
  // A reference to a VARIANT stands for the VARIANT it refers to: the tree
  // keeps values, never pointers into the caller's memory.
  if (v.vt() == (ole::VT_BYREF | ole::VT_VARIANT)) {
    if (!v.variant_ref()) ThrowInvalid(__FILE__, __LINE__);
    return BuildValue(*v.variant_ref(), depth + 1);
  }
  if ((v.vt() & ole::VT_ARRAY) && (v.vt() & ole::VT_TYPEMASK) == ole::VT_VARIANT) {
    // Covers both an array held directly and one held by reference, since the test above ignores
    // the VT_BYREF bit.
    SafeArray* array = v.ArrayFollowingRef();
    // The array's own element type decides, whatever the VARIANT claims.
    if (!array || array->element_type() != ole::VT_VARIANT) ThrowInvalid(__FILE__, __LINE__);
    // Two dimensions always mean a container, so a client's plain 2-D array of VARIANT is accepted
    // only if it has the name and value layout.
    if (array->dims() == 2) return BuildContainer(*array, depth + 1);
    if (array->dims() != 1) ThrowInvalid(__FILE__, __LINE__);
    SafeArrayDataLock lock(array);
    if (!lock.ok()) ThrowInvalid(__FILE__, __LINE__);
    auto node = std::make_shared<ArrayValue>(0);
    node->slots.reserve(lock.variants().size());
    // The elements are visited while the lock is held. An empty VARIANT becomes a leaf too, so a
    // built array has no null slots and can be converted back.
    for (const Variant& element : lock.variants()) node->slots.push_back(BuildValue(element, depth + 1));
    return node;
  }
  if (v.vt() & ole::VT_BYREF) {
    // A reference to an array of another element type: keep a copy of it.
    SafeArray* array = v.ArrayFollowingRef();
    if (!array) ThrowInvalid(__FILE__, __LINE__);
    // The leaf needs an array of its own, because the referenced one belongs to the caller and may
    // go away before the container does.
    std::unique_ptr<SafeArray> copy = array->Copy();
    if (!copy) ThrowInvalid(__FILE__, __LINE__);
    return Leaf(Variant::FromArray(std::move(copy)));
  }
  return Leaf(v);
}

std::shared_ptr<ContainerValue> BuildContainer(SafeArray& array, std::uint32_t depth) {
  if (depth > kMaxNestingDepth) ThrowInvalid(__FILE__, __LINE__);
  // The bounds come from the caller and need not start at 0. All four are fetched before use, and
  // one failed call refuses the whole array.
  std::int32_t lb1 = 0, ub1 = 0, lb2 = 0, ub2 = 0;
  if (array.dims() != 2 || array.element_type() != ole::VT_VARIANT ||
      platform::hresult::Failed(array.GetLBound(1, lb1)) ||
      platform::hresult::Failed(array.GetUBound(1, ub1)) || platform::hresult::Failed(array.GetLBound(2, lb2)) ||
      platform::hresult::Failed(array.GetUBound(2, ub2))) {
    ThrowInvalid(__FILE__, __LINE__);
  }
  // The second dimension must have exactly two columns. Widening to 64 bits keeps lb2 + 1 from
  // overflowing when lb2 is the largest 32-bit value; past this check the sum is known to fit in
  // 32 bits.
  if (static_cast<std::int64_t>(ub2) != static_cast<std::int64_t>(lb2) + 1) ThrowInvalid(__FILE__, __LINE__);
  // Bounds of 5 to 7 give n = 3 and so need 6 elements. An upper bound one below the lower gives
  // 0, an empty container.
  const std::int64_t n = static_cast<std::int64_t>(ub1) - lb1 + 1;
  // The bounds must describe the elements the array holds (n rows of two).
  if (n < 0 || static_cast<std::uint64_t>(n) * 2 != array.element_count()) ThrowInvalid(__FILE__, __LINE__);
  SafeArrayDataLock lock(&array);
  if (!lock.ok()) ThrowInvalid(__FILE__, __LINE__);
  auto node = std::make_shared<ContainerValue>();
  node->entries.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // Position maps a pair of indices to an offset in the data, so the loop depends neither on the
    // lower bounds nor on the storage order.
    std::int32_t name_at[] = {static_cast<std::int32_t>(lb1 + i), lb2};
    std::int32_t value_at[] = {static_cast<std::int32_t>(lb1 + i), lb2 + 1};
    std::size_t name_pos = 0, value_pos = 0;
    if (platform::hresult::Failed(array.Position(name_at, name_pos)) ||
        platform::hresult::Failed(array.Position(value_at, value_pos))) {
      ThrowInvalid(__FILE__, __LINE__);
    }
    const Variant& name = lock.variants()[name_pos];
    // The name must be a BSTR held directly; a reference or a number is not coerced. A null BSTR
    // is refused because it is dereferenced below.
    if (name.vt() != ole::VT_BSTR || !name.bstr()) ThrowInvalid(__FILE__, __LINE__);
    // Repeated names are kept as they come; a lookup finds the first.
    node->entries.push_back(ContainerValue::Entry{*name.bstr(), BuildValue(lock.variants()[value_pos], depth)});
  }
  return node;
}

}  // namespace

// ---- ContainerImpl ---------------------------------------------------------

ContainerImpl::ContainerImpl(std::shared_ptr<ContainerValue> node) : node_(std::move(node)) {}
ContainerImpl::~ContainerImpl() = default;

bool ContainerImpl::Contains(const Tag& tag) const { return node_->Find(tag.name) != nullptr; }

// Never raises: a missing name is reported as kAbsent, so callers can pick between Read, GetArray
// and GetContainer beforehand.
ElementKind ContainerImpl::GetElementKind(const Tag& tag) const {
  const ContainerValue::Entry* e = node_->Find(tag.name);
  if (e == nullptr || !e->value) return ElementKind::kAbsent;
  switch (e->value->GetKind()) {
    case Value::kArray: return ElementKind::kArray;
    case Value::kContainer: return ElementKind::kContainer;
    default: return ElementKind::kValue;
  }
}

// Each Write stores a new leaf and never looks at what was there, so it also replaces an array or
// a container of the same name.
void ContainerImpl::Write(const Tag& tag, const Bytes& value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, bool value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, const std::wstring& value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, const std::string& value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, std::uint64_t value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, std::int64_t value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, std::uint32_t value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, std::int32_t value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, std::uint16_t value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, std::int16_t value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, char value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }
void ContainerImpl::Write(const Tag& tag, std::uint8_t value) { node_->Put(tag.name, Leaf(MakeLeaf(value))); }

void ContainerImpl::WriteVersion(const Tag& tag, const Version& version) {
  // ParseVersion reads this form back; both parts are plain decimal without padding, so 1 and 10
  // become "1.10".
  node_->Put(tag.name, Leaf(Variant::Bstr(std::to_wstring(version.major) + L"." + std::to_wstring(version.minor))));
}

template <typename T>
void ContainerImpl::ReadValue(const Tag& tag, T& value) const {
  // Common path of the Read overloads. A missing name raises kNotFound; a nested array or
  // container, or a leaf that cannot be converted, raises kInvalidType.
  const ContainerValue::Entry* e = node_->Find(tag.name);
  if (!e) throw ContainerElementAccessError(tag, reason::kNotFound, __FILE__, __LINE__);
  if (e->value->GetKind() != Value::kOrdinal) throw ContainerElementAccessError(tag, reason::kInvalidType, __FILE__, __LINE__);
  // Reading into a local keeps the caller's variable unchanged when the conversion fails.
  T read{};
  if (!ReadLeaf(static_cast<const OrdinalValue&>(*e->value).value, read)) {
    throw ContainerElementAccessError(tag, reason::kInvalidType, __FILE__, __LINE__);
  }
  value = std::move(read);
}

void ContainerImpl::Read(const Tag& tag, Bytes& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, bool& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, std::wstring& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, std::string& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, std::uint64_t& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, std::int64_t& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, std::uint32_t& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, std::int32_t& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, std::uint16_t& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, std::int16_t& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, char& value) const { ReadValue(tag, value); }
void ContainerImpl::Read(const Tag& tag, std::uint8_t& value) const { ReadValue(tag, value); }

void ContainerImpl::ReadVersion(const Tag& tag, Version& version) const {
  std::wstring text;
  // Raises by itself for a missing or nested entry, so only the format of the text is left to
  // check here.
  ReadValue(tag, text);
  Version parsed;
  if (!ParseVersion(text, parsed)) throw ContainerElementAccessError(tag, reason::kInvalidType, __FILE__, __LINE__);
  version = parsed;
}

std::shared_ptr<IArray> ContainerImpl::CreateArray(const Tag& tag, std::uint32_t count) {
  auto node = std::make_shared<ArrayValue>(count);
  // The node is shared between the tree and the returned handle, so slots filled later through the
  // handle appear in this container. An earlier entry of that name is replaced, not extended.
  node_->Put(tag.name, node);
  return std::make_shared<ArrayImpl>(std::move(node));
}

std::shared_ptr<IArray> ContainerImpl::GetArray(const Tag& tag) {
  const ContainerValue::Entry* e = node_->Find(tag.name);
  if (!e) throw ContainerElementAccessError(tag, reason::kNotFound, __FILE__, __LINE__);
  // The non-const lookup is strict: its caller may write through the handle, and writes into a
  // substitute array would be lost.
  if (e->value->GetKind() != Value::kArray) throw ContainerElementAccessError(tag, reason::kInvalidType, __FILE__, __LINE__);
  return std::make_shared<ArrayImpl>(std::static_pointer_cast<ArrayValue>(e->value));
}

std::shared_ptr<const IArray> ContainerImpl::GetArray(const Tag& tag) const {
  const ContainerValue::Entry* e = node_->Find(tag.name);
  if (!e) return std::make_shared<ArrayImpl>(std::make_shared<ArrayValue>(0));
  if (e->value->GetKind() == Value::kArray) {
    return std::make_shared<ArrayImpl>(std::static_pointer_cast<ArrayValue>(e->value));
  }
  auto single = std::make_shared<ArrayValue>(1);
  // The wrapper array is temporary, but its slot shares the stored node, so a container found this
  // way is the live one and not a copy.
  single->slots[0] = e->value;
  return std::make_shared<ArrayImpl>(std::move(single));
}

std::shared_ptr<IContainer> ContainerImpl::CreateContainer(const Tag& tag) {
  auto node = std::make_shared<ContainerValue>();
  // As in CreateArray, the empty node is stored first and then filled through the handle returned.
  node_->Put(tag.name, node);
  return std::make_shared<ContainerImpl>(std::move(node));
}

std::shared_ptr<IContainer> ContainerImpl::GetContainer(const Tag& tag) {
  const ContainerValue::Entry* e = node_->Find(tag.name);
  if (!e) throw ContainerElementAccessError(tag, reason::kNotFound, __FILE__, __LINE__);
  if (e->value->GetKind() != Value::kContainer) {
    throw ContainerElementAccessError(tag, reason::kInvalidType, __FILE__, __LINE__);
  }
  return std::make_shared<ContainerImpl>(std::static_pointer_cast<ContainerValue>(e->value));
}

std::shared_ptr<const IContainer> ContainerImpl::GetContainer(const Tag& tag) const {
  const ContainerValue::Entry* e = node_->Find(tag.name);
  if (!e) return std::make_shared<ContainerImpl>(std::make_shared<ContainerValue>());
  // Only absence is forgiven here. An entry of another kind still raises, because there is no
  // container form for a single value or an array.
  if (e->value->GetKind() != Value::kContainer) {
    throw ContainerElementAccessError(tag, reason::kInvalidType, __FILE__, __LINE__);
  }
  return std::make_shared<ContainerImpl>(std::static_pointer_cast<ContainerValue>(e->value));
}

platform::HResult ContainerImpl::GetVariant(Variant* out) {
  if (!out) return platform::hresult::kPointer;
  // The whole tree is converted into a local first, so an error on the way, such as an unset slot,
  // leaves `out` as it was.
  Variant result;
  node_->ToVariant(&result);
  // A failure to clear `out` is the COM support layer's error, as for any
  // other platform call here; `out` keeps what it held.
  platform::oleaut::CheckHResult(out->Clear());
  *out = std::move(result);
  return platform::hresult::kOk;
}

// ---- ArrayImpl -------------------------------------------------------------

ArrayImpl::ArrayImpl(std::shared_ptr<ArrayValue> node) : node_(std::move(node)) {}
ArrayImpl::~ArrayImpl() = default;

// Counts unset slots too, so an index below Size() can still raise kNotFound on Get.
std::uint32_t ArrayImpl::Size() const { return static_cast<std::uint32_t>(node_->slots.size()); }

template <typename T>
void ArrayImpl::SetValue(std::uint32_t index, const T& value) {
  // Arrays do not grow: the count given to CreateArray is final, and an index equal to it is
  // already out of range.
  if (index >= node_->slots.size()) throw ArrayElementAccessError(index, reason::kNotFound, __FILE__, __LINE__);
  node_->slots[index] = Leaf(MakeLeaf(value));
}

template <typename T>
void ArrayImpl::GetValue(std::uint32_t index, T& value) const {
  // An index out of range and a slot that was never set are reported alike, as kNotFound.
  if (index >= node_->slots.size() || !node_->slots[index]) {
    throw ArrayElementAccessError(index, reason::kNotFound, __FILE__, __LINE__);
  }
  const Value& slot = *node_->slots[index];
  T read{};
  // The kind is tested first because the cast is valid only for a leaf; `||` skips ReadLeaf for
  // nested nodes.
  if (slot.GetKind() != Value::kOrdinal || !ReadLeaf(static_cast<const OrdinalValue&>(slot).value, read)) {
    throw ArrayElementAccessError(index, reason::kInvalidType, __FILE__, __LINE__);
  }
  value = std::move(read);
}

void ArrayImpl::Set(std::uint32_t i, const Bytes& v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, bool v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, const std::wstring& v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, const std::string& v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, std::uint64_t v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, std::int64_t v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, std::uint32_t v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, std::int32_t v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, std::uint16_t v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, std::int16_t v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, char v) { SetValue(i, v); }
void ArrayImpl::Set(std::uint32_t i, std::uint8_t v) { SetValue(i, v); }

void ArrayImpl::Get(std::uint32_t i, Bytes& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, bool& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, std::wstring& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, std::string& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, std::uint64_t& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, std::int64_t& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, std::uint32_t& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, std::int32_t& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, std::uint16_t& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, std::int16_t& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, char& v) const { GetValue(i, v); }
void ArrayImpl::Get(std::uint32_t i, std::uint8_t& v) const { GetValue(i, v); }

std::shared_ptr<IArray> ArrayImpl::CreateArray(std::uint32_t index, std::uint32_t count) {
  if (index >= node_->slots.size()) throw ArrayElementAccessError(index, reason::kNotFound, __FILE__, __LINE__);
  auto node = std::make_shared<ArrayValue>(count);
  // Replaces whatever the slot held; the new array starts with `count` unset slots, and each of
  // them must be set before the tree can be converted.
  node_->slots[index] = node;
  return std::make_shared<ArrayImpl>(std::move(node));
}

std::shared_ptr<IArray> ArrayImpl::GetArray(std::uint32_t index) {
  if (index >= node_->slots.size() || !node_->slots[index]) {
    throw ArrayElementAccessError(index, reason::kNotFound, __FILE__, __LINE__);
  }
  if (node_->slots[index]->GetKind() != Value::kArray) {
    throw ArrayElementAccessError(index, reason::kInvalidType, __FILE__, __LINE__);
  }
  return std::make_shared<ArrayImpl>(std::static_pointer_cast<ArrayValue>(node_->slots[index]));
}

std::shared_ptr<const IArray> ArrayImpl::GetArray(std::uint32_t index) const {
  // Less lenient than the lookup by name: a missing slot raises here instead of giving an empty
  // array. Only the wrapping of a single value or container is the same.
  if (index >= node_->slots.size() || !node_->slots[index]) {
    throw ArrayElementAccessError(index, reason::kNotFound, __FILE__, __LINE__);
  }
  const std::shared_ptr<Value>& slot = node_->slots[index];
  if (slot->GetKind() == Value::kArray) return std::make_shared<ArrayImpl>(std::static_pointer_cast<ArrayValue>(slot));
  auto single = std::make_shared<ArrayValue>(1);
  single->slots[0] = slot;
  return std::make_shared<ArrayImpl>(std::move(single));
}

std::shared_ptr<IContainer> ArrayImpl::CreateContainer(std::uint32_t index) {
  if (index >= node_->slots.size()) throw ArrayElementAccessError(index, reason::kNotFound, __FILE__, __LINE__);
  auto node = std::make_shared<ContainerValue>();
  // The slot shares the node with the handle, so an array of records is filled by creating a
  // container per index and writing through it.
  node_->slots[index] = node;
  return std::make_shared<ContainerImpl>(std::move(node));
}

std::shared_ptr<IContainer> ArrayImpl::GetContainer(std::uint32_t index) {
  if (index >= node_->slots.size() || !node_->slots[index]) {
    throw ArrayElementAccessError(index, reason::kNotFound, __FILE__, __LINE__);
  }
  if (node_->slots[index]->GetKind() != Value::kContainer) {
    throw ArrayElementAccessError(index, reason::kInvalidType, __FILE__, __LINE__);
  }
  return std::make_shared<ContainerImpl>(std::static_pointer_cast<ContainerValue>(node_->slots[index]));
}

std::shared_ptr<const IContainer> ArrayImpl::GetContainer(std::uint32_t index) const {
  // The cast picks the non-const overload, which only reads the slot; without it the call would
  // resolve to this function again and recurse without end.
  return const_cast<ArrayImpl*>(this)->GetContainer(index);
}

// ---- factories and Base64 --------------------------------------------------

std::shared_ptr<VariantContainer> CreateContainer() {
  return std::make_shared<ContainerImpl>(std::make_shared<ContainerValue>());
}

std::shared_ptr<const IContainer> CreateContainer(const Variant& source) {
  // The outermost VARIANT must hold its array directly and in two dimensions. References are
  // followed only below this level, and a one-dimensional array is refused because the result has
  // to be a container.
  if (source.vt() != (ole::VT_ARRAY | ole::VT_VARIANT) || !source.array() || source.array()->dims() != 2) {
    ThrowInvalid(__FILE__, __LINE__);
  }
  // The root starts at depth 0 and its values are built at the same depth; a container directly
  // inside it is built at depth 1.
  return std::make_shared<ContainerImpl>(BuildContainer(*source.array(), 0));
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a character, or -1 for anything outside the alphabet. That includes
// white space, so text broken into lines does not decode.
int Base64Digit(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}
}  // namespace

std::wstring EncodeBase64(const Bytes& bytes) {
  std::wstring out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, which is cut into four 6-bit digits from the top. The
    // bytes 4D 61 6E give the digits 19, 22, 5 and 46, or "TWFu".
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(static_cast<wchar_t>(kAlphabet[(n >> s) & 63]));
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte fills two digits, the second padded with four zero bits: 4D becomes "TQ==".
  if (rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    out.push_back(static_cast<wchar_t>(kAlphabet[(n >> 18) & 63]));
    out.push_back(static_cast<wchar_t>(kAlphabet[(n >> 12) & 63]));
    out += L"==";
  } else if (rest == 2) {
    // Two leftover bytes fill three digits, the last padded with two zero bits: 4D 61 becomes
    // "TWE=".
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(static_cast<wchar_t>(kAlphabet[(n >> 18) & 63]));
    out.push_back(static_cast<wchar_t>(kAlphabet[(n >> 12) & 63]));
    out.push_back(static_cast<wchar_t>(kAlphabet[(n >> 6) & 63]));
    out += L"=";
  }
  return out;
}

bool DecodeBase64(std::wstring_view text, Bytes& out) {
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  // Counts the digits gathered in `acc` since the last full group of four.
  int pending = 0;
  int padding = 0;
  for (wchar_t c : text) {
    if (c == L'=') {
      if (++padding > 2) return false;
      continue;
    }
    int d = Base64Digit(c);
    // Once a "=" was seen no digit may follow, so two encoded blocks joined together, like
    // "TQ==TQ==", are refused.
    if (d < 0 || padding > 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    if (++pending == 4) {
      // Four digits hold 24 bits, taken out as three bytes from the top; the casts drop the higher
      // bits.
      bytes.push_back(static_cast<std::uint8_t>(acc >> 16));
      bytes.push_back(static_cast<std::uint8_t>(acc >> 8));
      bytes.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      pending = 0;
    }
  }
  switch (pending) {
    case 0: break;
    // A single digit carries 6 bits, too few for a byte.
    case 1: return false;
    case 2:
      if (padding != 2) return false;
      // Two digits hold 12 bits, of which the top 8 are the byte: "TQ==" gives 0x4D0 in `acc` and
      // 4D after the shift.
      bytes.push_back(static_cast<std::uint8_t>(acc >> 4));
      break;
    case 3:
      if (padding != 1) return false;
      // Three digits hold 18 bits: the first byte sits above the low 10, the second above the low
      // 2.
      bytes.push_back(static_cast<std::uint8_t>(acc >> 10));
      bytes.push_back(static_cast<std::uint8_t>(acc >> 2));
      break;
  }
  // Bytes are handed over only at the end, so every refusal above leaves `out` as it was.
  out = std::move(bytes);
  return true;
}

}  // namespace Quenta::Serialization::ComVariant
