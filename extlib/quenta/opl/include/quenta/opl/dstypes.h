// Typed values and visitors of the object persistence layer.
//
// A mapped record is a plain structure whose first member is
// `std::int64_t rowid` (the implicit column "rowid", -1 while the row is not
// stored), followed by members of the types listed in `value_types`. Generic
// code reaches the members through visitors: a visitor derives from
// `typed_link<R>` (the record it reads or writes) and from `typed_value<T>`
// for every member type it handles; deriving from `typed_array` too declares
// that fields of other types are skipped instead of refused.
//
// Integer widths: the product's `long` and `unsigned long` are 32-bit and map
// onto std::int32_t and std::uint32_t; its `int` and `unsigned int` are 32-bit
// too but are kinds of their own (another visitor interface, another variant
// cell type), so they are the tag types `int_t` and `uint_t`. 64-bit values
// are std::int64_t and std::uint64_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quenta::opl {

// A 32-bit member of the kind `int`: reads and assigns like the plain integer.
struct int_t {
  std::int32_t value = 0;
  constexpr int_t() = default;
  constexpr int_t(std::int32_t v) : value(v) {}  // NOLINT: implicit on purpose
  constexpr operator std::int32_t() const { return value; }
};

// A 32-bit member of the kind `unsigned int`.
struct uint_t {
  std::uint32_t value = 0;
  constexpr uint_t() = default;
  constexpr uint_t(std::uint32_t v) : value(v) {}  // NOLINT: implicit on purpose
  constexpr operator std::uint32_t() const { return value; }
};

// Root of every visitor. Virtual base, so a visitor may combine several
// interfaces that each derive from it.
class link {
 public:
  virtual ~link() = default;
};

template <class R>
class typed_link : public virtual link {
 public:
  explicit typed_link(R* r) : record(r) {}
  R* record;
};

template <class T>
class typed_value {
 public:
  virtual void visit(const char* name, T& member) = 0;
  virtual ~typed_value() = default;
};

class typed_array {
 public:
  virtual void visit_array(const char* name, unsigned char* data, std::size_t length) = 0;
  virtual ~typed_array() = default;
};

// Every member type a mapped record may have, in interface order.
using value_types =
    std::tuple<char, unsigned char, std::int16_t, std::uint16_t, int_t, uint_t, std::int32_t, std::uint32_t,
               std::int64_t, std::uint64_t, bool, std::string, std::wstring, std::vector<char>, std::vector<unsigned char>>;

template <class T, class Tuple>
struct is_one_of;
template <class T, class... Ts>
struct is_one_of<T, std::tuple<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

template <class T>
inline constexpr bool is_value_type = is_one_of<T, value_types>::value;

// The position of T in value_types.
template <class T, class Tuple>
struct index_of;
template <class T, class... Ts>
struct index_of<T, std::tuple<T, Ts...>> : std::integral_constant<std::size_t, 0> {};
template <class T, class U, class... Ts>
struct index_of<T, std::tuple<U, Ts...>>
    : std::integral_constant<std::size_t, 1 + index_of<T, std::tuple<Ts...>>::value> {};
template <class T>
inline constexpr std::size_t value_index_of = index_of<T, value_types>::value;

namespace detail {
template <class F, std::size_t... I>
void with_member_of(std::size_t index, void* member, F& f, std::index_sequence<I...>) {
  (void)((index == I ? (f(*static_cast<std::tuple_element_t<I, value_types>*>(member)), true) : false) || ...);
}
}  // namespace detail

// Calls `f` with the member at `member` as the type at `index` of
// value_types: generic code that knows a member's type by its index reaches
// it without a visitor.
template <class F>
void with_member(std::size_t index, void* member, F&& f) {
  detail::with_member_of(index, member, f, std::make_index_sequence<std::tuple_size_v<value_types>>());
}

namespace SQLiteHelperDetail {

// SQL type words of the member types.
struct SQLiteTypesFactory {
  template <class T>
  static std::string type_name() {
    static_assert(is_value_type<T>, "not a mapped member type");
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>) {
      return "text";
    } else if constexpr (std::is_same_v<T, std::vector<char>> || std::is_same_v<T, std::vector<unsigned char>>) {
      return "blob";
    } else {
      return "int";
    }
  }
};

}  // namespace SQLiteHelperDetail

namespace detail {

// A visitor that handles every member type. Generic readers and writers
// derive from it.
class value_extractor : public virtual link,
                        public typed_value<char>,
                        public typed_value<unsigned char>,
                        public typed_value<std::int16_t>,
                        public typed_value<std::uint16_t>,
                        public typed_value<int_t>,
                        public typed_value<uint_t>,
                        public typed_value<std::int32_t>,
                        public typed_value<std::uint32_t>,
                        public typed_value<std::int64_t>,
                        public typed_value<std::uint64_t>,
                        public typed_value<bool>,
                        public typed_value<std::string>,
                        public typed_value<std::wstring>,
                        public typed_value<std::vector<char>>,
                        public typed_value<std::vector<unsigned char>>,
                        public typed_array {};

}  // namespace detail
}  // namespace Quenta::opl
