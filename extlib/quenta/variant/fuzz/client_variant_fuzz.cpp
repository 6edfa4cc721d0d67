// Builds an arbitrary VARIANT, as a COM client could pass one, from the input
// bytes and hands it to the VARIANT container and to the row conversion.
// Anything malformed must end in InvalidDataError, a container element error,
// a COM error or a false result; a container that was built must convert back
// to a VARIANT that builds the same container again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quenta/opl/report_schemas.h"
#include "quenta/opl/variant_rows.h"
#include "quenta/serialization/com_variant.h"

namespace {

namespace ole = platform::oleaut;
namespace qs = Quenta::Serialization;
using ole::Variant;

// Cursor over the input bytes. Reading past the end yields zeros instead of failing, so any input,
// even an empty one, describes a complete VARIANT.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t Word() { return Byte() | (Byte() << 8) | (Byte() << 16) | (static_cast<std::uint32_t>(Byte()) << 24); }
  std::uint64_t Long() { return Word() | (static_cast<std::uint64_t>(Word()) << 32); }
  bool Done() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Arrays referred to by VT_BYREF cells live here for the whole run.
std::vector<std::unique_ptr<std::unique_ptr<ole::SafeArray>>>* g_refs;

Variant Build(Input& in, int depth);

// Each dimension gets 0 to 4 elements and a lower bound from -128 to 127, so empty arrays and
// shifted bounds both occur. Null comes back when Create refuses the bounds, and the callers pass
// it on as a null array.
std::unique_ptr<ole::SafeArray> BuildArray(Input& in, int depth, std::uint32_t dims) {
  std::vector<ole::SafeArrayBound> bounds;
  for (std::uint32_t d = 0; d < dims; ++d) {
    bounds.push_back(ole::SafeArrayBound{static_cast<std::uint32_t>(in.Byte() % 5),
                                         static_cast<std::int32_t>(static_cast<std::int8_t>(in.Byte()))});
  }
  // VT_VARIANT fills three of the five places, which makes nested trees more likely than flat byte
  // arrays.
  const ole::VarType types[] = {ole::VT_VARIANT, ole::VT_VARIANT, ole::VT_VARIANT, ole::VT_I1, ole::VT_UI1};
  auto array = ole::SafeArray::Create(types[in.Byte() % 5], bounds);
  if (!array) return nullptr;
  if (array->element_type() == ole::VT_VARIANT) {
    for (Variant& v : array->variants()) v = Build(in, depth + 1);
  } else {
    for (std::uint8_t& b : array->bytes()) b = in.Byte();
  }
  return array;
}

Variant Build(Input& in, int depth) {
  // The limit lies above kMaxNestingDepth (64), so trees too deep for BuildValue can be made and
  // its refusal is reached. Used-up input ends every branch with an empty VARIANT.
  if (depth > 80 || in.Done()) return Variant();
  switch (in.Byte() % 12) {
    case 0: return Variant::I4(static_cast<std::int32_t>(in.Word()));
    case 1: {
      std::wstring text;
      // When the byte is not a multiple of 3 the character falls in 0x30..0x7F, which covers
      // digits and letters; otherwise it is any value below 0x110000, surrogates included.
      for (int n = in.Byte() % 24; n > 0; --n) text.push_back(static_cast<wchar_t>(in.Byte() % 3 ? 0x30 + in.Byte() % 80 : in.Word() % 0x110000));
      return Variant::Bstr(text);
    }
    case 2: return Variant::NullBstr();
    case 3: return Variant::FromArray(BuildArray(in, depth, 1));
    case 4: return Variant::FromArray(BuildArray(in, depth, 2));
    case 5: return Variant::FromArray(BuildArray(in, depth, 1 + in.Byte() % 4));
    case 6: return Variant::Bool(in.Byte() & 1);
    case 7: return Variant::FromBits(ole::VT_R8, in.Long());
    case 8: {
      const ole::VarType scalars[] = {ole::VT_I1, ole::VT_UI1, ole::VT_I2, ole::VT_UI2, ole::VT_UI4, ole::VT_INT,
                                      ole::VT_UINT, ole::VT_I8, ole::VT_UI8, ole::VT_R4, ole::VT_DATE, ole::VT_ERROR};
      return Variant::FromBits(scalars[in.Byte() % 12], in.Long());
    }
    case 9: {
      // The outer unique_ptr keeps the inner one at a fixed address while the vector grows, and
      // the VARIANT points at that inner one. Nested calls add their own entries before this
      // push_back runs, so back() is the array just built.
      g_refs->push_back(std::make_unique<std::unique_ptr<ole::SafeArray>>(BuildArray(in, depth, 1 + in.Byte() % 2)));
      // Claims VT_VARIANT even when BuildArray chose a byte type, which exercises the element type
      // check in BuildValue.
      return Variant::RefToArray(ole::VT_VARIANT, g_refs->back().get());
    }
    case 10: return Variant::Null();
    default: return Variant();
  }
}

template <typename T>
void TryRead(const qs::IContainer& c, const qs::Tag& tag) {
  T value{};
  // An exception of a type not caught here leaves the harness and stops the run as a finding.
  try {
    c.Read(tag, value);
  } catch (const qs::InvalidDataError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Declared before `source`, so the referenced arrays outlive the VARIANT that points at them.
  std::vector<std::unique_ptr<std::unique_ptr<ole::SafeArray>>> refs;
  g_refs = &refs;
  Input in(data, size);
  // Names the reads look for: "", "0".."2" and "__VersionInfo".
  Variant source = Build(in, 0);

  std::shared_ptr<const qs::IContainer> container;
  try {
    container = qs::ComVariant::CreateContainer(source);
  } catch (const qs::InvalidDataError&) {
  }
  if (container) {
    const qs::Tag tags[] = {{0, L""}, {1, L"0"}, {2, L"1"}, {3, L"2"}, {0xFF00, L"__VersionInfo"}};
    for (const qs::Tag& t : tags) {
      TryRead<std::int64_t>(*container, t);
      TryRead<std::uint64_t>(*container, t);
      TryRead<std::int32_t>(*container, t);
      TryRead<bool>(*container, t);
      TryRead<std::string>(*container, t);
      TryRead<qs::Bytes>(*container, t);
      try {
        qs::Version v;
        container->ReadVersion(t, v);
        // The container is const here, which selects the lenient GetArray: an absent name gives an
        // empty array and a single value a one-slot array.
        auto a = container->GetArray(t);
        for (std::uint32_t i = 0; i < a->Size(); ++i) {
          std::wstring w;
          a->Get(i, w);
        }
      } catch (const qs::InvalidDataError&) {
      }
    }
    // Built from a client VARIANT, converted back and built again: the same VARIANT.
    auto copy = std::const_pointer_cast<qs::IContainer>(container);
    Variant first;
    if (dynamic_cast<qs::ComVariant::IGetComVariantSupport&>(*copy).GetVariant(&first) != platform::hresult::kOk)
      std::abort();
    // Not guarded by a try: output of GetVariant that CreateContainer refuses must end the run.
    auto again = std::const_pointer_cast<qs::IContainer>(qs::ComVariant::CreateContainer(first));
    Variant second;
    dynamic_cast<qs::ComVariant::IGetComVariantSupport&>(*again).GetVariant(&second);
    // `second` is compared with `first`, not with `source`, because building resolves references
    // and converting resets lower bounds to 0, so `source` may differ.
    if (!(first == second)) std::abort();
  }

  // Declares the schema once per process, before the row conversions look up its mapping.
  static const auto& schema = Quenta::opl::schema<Tarsk::Rpt::TaskReportSchema>::instance();
  (void)schema;
  try {
    Tarsk::Rpt::TaskRecord record;
    Quenta::opl::variant_to_record(source, record);
    std::vector<Tarsk::Rpt::HistTaskSettings> rows;
    Quenta::opl::variant_to_records(source, rows);
  } catch (const ole::ComError&) {
  }
  return 0;
}
