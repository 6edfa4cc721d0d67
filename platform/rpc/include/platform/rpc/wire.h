// The explicit wire encoding of RPC arguments.
//
// Numbers are fixed-width little-endian; a wide text is a 32-bit count of
// UTF-16 units followed by the units; a narrow text and a byte block are a
// 32-bit count followed by the bytes; an array is a 32-bit count followed by
// its elements; a UUID is its four fields in order (Data1, Data2, Data3 and
// the eight bytes of Data4); an optional value is a presence byte (0 or 1)
// and the value when present.
//
// A fixed record lists its members once, in wire order:
//
//   struct Row {
//     std::int32_t id = -1;
//     std::wstring name;
//     static constexpr auto kFields = std::make_tuple(&Row::id, &Row::name);
//   };
//
// and is then encoded member by member. Codec<T> is the one place that knows
// how a type travels; client stubs and server dispatch both use it.
//
// A reader may carry an allowance (a server's call: what its caller may make
// the process hold): every text, byte block and array takes the heap block
// it is about to allocate from it first (HeapBytes, and nothing for a text
// short enough to live inside its string), so that decoding a peer's bytes
// grows memory only within what the call may hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/decode_allowance.h"
#include "platform/types.h"

namespace platform::rpc {

// Raised when encoded data cannot be decoded: the call fails with
// kRpcXBadStubData and nothing is half-applied by the caller.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when what decoding would allocate is beyond its reader's allowance:
// nothing more is allocated, and a server's call fails with kOutOfMemory.
class AllowanceRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;

class Writer {
 public:
  Writer() = default;
  explicit Writer(Bytes& out) : out_(&out) {}

  void PutU8(std::uint8_t v) { buf().push_back(v); }
  void PutU16(std::uint16_t v) { PutLe(v, 2); }
  void PutU32(std::uint32_t v) { PutLe(v, 4); }
  void PutU64(std::uint64_t v) { PutLe(v, 8); }
  void PutBytes(const void* data, std::size_t n);
  // A count that must fit in 32 bits; a larger one raises std::length_error,
  // since it cannot travel.
  void PutCount(std::size_t n);

  Bytes& buf() { return out_ ? *out_ : own_; }
  Bytes Take() { return std::move(buf()); }

 private:
  void PutLe(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) buf().push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes own_;
  Bytes* out_ = nullptr;
};

class Reader {
 public:
  // `allowance` (none: decoding takes what it needs) is what the values read
  // may allocate; it outlives the reader.
  Reader(const std::uint8_t* data, std::size_t size, DecodeAllowance* allowance = nullptr)
      : p_(data), end_(data + size), allowance_(allowance) {}
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}

  std::uint8_t GetU8() { return static_cast<std::uint8_t>(GetLe(1)); }
  std::uint16_t GetU16() { return static_cast<std::uint16_t>(GetLe(2)); }
  std::uint32_t GetU32() { return static_cast<std::uint32_t>(GetLe(4)); }
  std::uint64_t GetU64() { return GetLe(8); }
  // Returns a pointer to the next n bytes and skips them.
  const std::uint8_t* GetBytes(std::size_t n);
  // A count of elements that each take at least min_size bytes (at least one
  // byte is assumed for empty elements): a count that cannot fit in what is
  // left raises DecodeError, so nothing is allocated for a forged count.
  std::size_t GetCount(std::size_t min_size);
  // The same check for a count read otherwise (another width); returns `n`.
  std::size_t CheckCount(std::size_t n, std::size_t min_size) const;
  // Takes `bytes` (a heap block with the heap's share, HeapBytes) from the
  // allowance before a value allocates them; raises AllowanceRefused when it
  // refuses. A reader without an allowance takes nothing.
  void Allot(std::uint64_t bytes);

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  // Raises DecodeError when bytes are left over.
  void ExpectEnd() const;

 private:
  std::uint64_t GetLe(int width);
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  DecodeAllowance* allowance_;
};

// What a string of `n` characters allocates: nothing while they fit inside
// the string itself, else its heap block with the terminator.
template <typename Char>
std::uint64_t StringHeapBytes(std::size_t n) {
  static const std::size_t in_place = std::basic_string<Char>().capacity();
  return n <= in_place ? 0 : HeapBytes((static_cast<std::uint64_t>(n) + 1) * sizeof(Char));
}

// A text of `units` UTF-16 units (little-endian) read from `r`, what it
// allocates taken from the reader's allowance first. For the codecs of texts
// counted in any width.
std::wstring ReadUtf16Text(Reader& r, std::size_t units);

template <typename T, typename = void>
struct Codec;

namespace detail {
template <typename T, bool = std::is_enum_v<T>>
struct Underlying {
  using type = T;
};
template <typename T>
struct Underlying<T, true> {
  using type = std::underlying_type_t<T>;
};

template <typename T, typename = void>
struct HasFields : std::false_type {};
template <typename T>
struct HasFields<T, std::void_t<decltype(T::kFields)>> : std::true_type {};
}  // namespace detail

template <typename T>
void Encode(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
}
template <typename T>
void Decode(Reader& r, T& v) {
  Codec<T>::Decode(r, v);
}

// Integers and enumerations: their own width, little-endian.
template <typename T>
struct Codec<T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>>> {
  using U = std::make_unsigned_t<typename detail::Underlying<T>::type>;
  static_assert(sizeof(U) <= 8);
  static constexpr std::size_t kMinSize = sizeof(U);
  static void Encode(Writer& w, const T& v) {
    const U u = static_cast<U>(v);
    if constexpr (sizeof(U) == 1) w.PutU8(u);
    if constexpr (sizeof(U) == 2) w.PutU16(u);
    if constexpr (sizeof(U) == 4) w.PutU32(u);
    if constexpr (sizeof(U) == 8) w.PutU64(u);
  }
  static void Decode(Reader& r, T& v) {
    U u{};
    if constexpr (sizeof(U) == 1) u = r.GetU8();
    if constexpr (sizeof(U) == 2) u = r.GetU16();
    if constexpr (sizeof(U) == 4) u = r.GetU32();
    if constexpr (sizeof(U) == 8) u = static_cast<U>(r.GetU64());
    v = static_cast<T>(u);
  }
};

template <>
struct Codec<bool> {
  static constexpr std::size_t kMinSize = 1;
  static void Encode(Writer& w, const bool& v) { w.PutU8(v ? 1 : 0); }
  static void Decode(Reader& r, bool& v);
};

template <>
struct Codec<double> {
  static constexpr std::size_t kMinSize = 8;
  static void Encode(Writer& w, const double& v);
  static void Decode(Reader& r, double& v);
};

template <>
struct Codec<std::wstring> {
  static constexpr std::size_t kMinSize = 4;
  static void Encode(Writer& w, const std::wstring& v);
  static void Decode(Reader& r, std::wstring& v);
};

template <>
struct Codec<std::string> {
  static constexpr std::size_t kMinSize = 4;
  static void Encode(Writer& w, const std::string& v);
  static void Decode(Reader& r, std::string& v);
};

template <>
struct Codec<Bytes> {
  static constexpr std::size_t kMinSize = 4;
  static void Encode(Writer& w, const Bytes& v);
  static void Decode(Reader& r, Bytes& v);
};

// A byte block read in place: it travels as Bytes do, and decodes to the
// bytes where they lie in what is being read (in a server's procedure, the
// request, which stays until the procedure returns), with no copy.
using ByteView = std::span<const std::uint8_t>;
template <>
struct Codec<ByteView> {
  static constexpr std::size_t kMinSize = 4;
  static void Encode(Writer& w, const ByteView& v);
  static void Decode(Reader& r, ByteView& v);
};

template <>
struct Codec<Uuid> {
  static constexpr std::size_t kMinSize = 16;
  static void Encode(Writer& w, const Uuid& v);
  static void Decode(Reader& r, Uuid& v);
};

// `count` elements of T read from `r` into `v` (any vector type), once they
// fit in what is left and their array is allotted. For the codecs of arrays
// counted in any width.
template <typename T, typename Vector>
void ReadElements(Reader& r, std::size_t count, Vector& v) {
  r.CheckCount(count, Codec<T>::kMinSize);
  r.Allot(HeapBytes(static_cast<std::uint64_t>(count) * sizeof(T)));
  Vector out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.emplace_back();
    Codec<T>::Decode(r, out.back());
  }
  v = std::move(out);
}

template <typename T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static constexpr std::size_t kMinSize = 4;
  static void Encode(Writer& w, const std::vector<T>& v) {
    w.PutCount(v.size());
    for (const auto& e : v) Codec<T>::Encode(w, e);
  }
  static void Decode(Reader& r, std::vector<T>& v) { ReadElements<T>(r, r.GetU32(), v); }
};

template <typename T, std::size_t N>
struct Codec<std::array<T, N>> {
  static constexpr std::size_t kMinSize = N * Codec<T>::kMinSize;
  static void Encode(Writer& w, const std::array<T, N>& v) {
    for (const auto& e : v) Codec<T>::Encode(w, e);
  }
  static void Decode(Reader& r, std::array<T, N>& v) {
    for (auto& e : v) Codec<T>::Decode(r, e);
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t kMinSize = 1;
  static void Encode(Writer& w, const std::optional<T>& v) {
    w.PutU8(v ? 1 : 0);
    if (v) Codec<T>::Encode(w, *v);
  }
  static void Decode(Reader& r, std::optional<T>& v) {
    bool present = false;
    Codec<bool>::Decode(r, present);
    if (!present) {
      v.reset();
      return;
    }
    T value{};
    Codec<T>::Decode(r, value);
    v = std::move(value);
  }
};

// Fixed records: every member listed in T::kFields, in order.
template <typename T>
struct Codec<T, std::enable_if_t<detail::HasFields<T>::value>> {
  static constexpr std::size_t kMinSize = std::apply(
      [](auto... m) {
        return (std::size_t{0} + ... +
                Codec<std::remove_cvref_t<decltype(std::declval<T&>().*m)>>::kMinSize);
      },
      T::kFields);
  static void Encode(Writer& w, const T& v) {
    std::apply([&](auto... m) { (Codec<std::remove_cvref_t<decltype(v.*m)>>::Encode(w, v.*m), ...); },
               T::kFields);
  }
  static void Decode(Reader& r, T& v) {
    std::apply([&](auto... m) { (Codec<std::remove_cvref_t<decltype(v.*m)>>::Decode(r, v.*m), ...); },
               T::kFields);
  }
};

}  // namespace platform::rpc
