// Wire types of the product's RPC interfaces beyond those of the run-time.
//
// The worker interfaces count their wide texts and some arrays with an
// unsigned 16-bit number, where the run-time's own texts and arrays carry a
// 32-bit count. CountedBy<Count, T> is a text or vector whose count travels
// in the width Count:
//
//   ShortText      u16 count of UTF-16 units, then the units (little-endian)
//   ShortList<E>   u16 count of elements, then the elements
//
// A value longer than the count can hold cannot travel: encoding it raises
// std::length_error (a client call then fails with 87 before it leaves). A
// count larger than the data that follows fails the decoding.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/rpc/wire.h"

namespace Tarsk::Rpc {

template <typename Count, typename T>
struct CountedBy : T {
  using T::T;
  CountedBy() = default;
  CountedBy(const T& v) : T(v) {}             // NOLINT(google-explicit-constructor)
  CountedBy(T&& v) : T(std::move(v)) {}       // NOLINT(google-explicit-constructor)
  static constexpr std::size_t kMaxCount = std::numeric_limits<Count>::max();
};

using ShortText = CountedBy<std::uint16_t, std::wstring>;
template <typename E>
using ShortList = CountedBy<std::uint16_t, std::vector<E>>;

// The byte block of the interfaces: a 32-bit size followed by the bytes. A
// null block and an empty one are the same thing on this wire; no procedure
// treats them apart.
using RpcBlob = platform::rpc::Bytes;

namespace detail {
// The UTF-16 units of `text`, refused when there are more than `max`.
std::u16string TextUnits(const std::wstring& text, std::size_t max);
}  // namespace detail

}  // namespace Tarsk::Rpc

namespace platform::rpc {

template <typename Count>
struct Codec<Tarsk::Rpc::CountedBy<Count, std::wstring>> {
  using Value = Tarsk::Rpc::CountedBy<Count, std::wstring>;
  static constexpr std::size_t kMinSize = sizeof(Count);
  static void Encode(Writer& w, const Value& v) {
    const std::u16string units = Tarsk::Rpc::detail::TextUnits(v, Value::kMaxCount);
    Codec<Count>::Encode(w, static_cast<Count>(units.size()));
    for (char16_t c : units) w.PutU16(static_cast<std::uint16_t>(c));
  }
  static void Decode(Reader& r, Value& v) {
    Count n{};
    Codec<Count>::Decode(r, n);
    v = Value(ReadUtf16Text(r, n));
  }
};

template <typename Count, typename E>
struct Codec<Tarsk::Rpc::CountedBy<Count, std::vector<E>>> {
  using Value = Tarsk::Rpc::CountedBy<Count, std::vector<E>>;
  static constexpr std::size_t kMinSize = sizeof(Count);
  static void Encode(Writer& w, const Value& v) {
    if (v.size() > Value::kMaxCount) throw std::length_error("too many elements for their count");
    Codec<Count>::Encode(w, static_cast<Count>(v.size()));
    for (const E& e : v) Codec<E>::Encode(w, e);
  }
  static void Decode(Reader& r, Value& v) {
    Count n{};
    Codec<Count>::Decode(r, n);
    ReadElements<E>(r, n, v);
  }
};

}  // namespace platform::rpc
