// The parameter form: how policies travel between the administration server
// and the service and how the policy store keeps them.
//
// Every field is a node of its own under the field's key:
//   policy field  - "VRPRSS_Val" is an array of two slots {value, keep-current}
//                   and "VRPRSS_Mnd" the enforced flag; when read, the lock
//                   attributes "VRPRSS_ValLck", "VRPRSS_ValLckPolicy" and
//                   "VRPRSS_ValLckGroup" are taken as well (never written);
//   plain member  - "VRPRSS_Val" is the value itself and "VRPRSS_Mnd" false;
//   nested policy record - "VRPRSS_Val" is a container holding the record and
//                   "VRPRSS_Mnd" false.
// Every record, nested ones included, starts with its version node: a
// parameter node at "__VersionInfo" whose "VRPRSS_Val" is {major, minor}.
//
// Policy records (and the two nested policy records) describe themselves by
// specialising ParamSchema<R> with kVersion and kFields, like RecordSchema of
// the archive forms, and set kPolicyRecord when they are nested policy
// records. Settings records nested in a policy value are written with their
// archive element table (RecordSchema), every member as a plain node.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include "quenta/serialization/container.h"
#include "quenta/serialization/errors.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/policy_field.h"

namespace Tarsk::Settings {

inline constexpr Tag kParamValueTag{0, L"VRPRSS_Val"};
inline constexpr Tag kParamMandatoryTag{1, L"VRPRSS_Mnd"};
inline constexpr Tag kParamValueLockedTag{2, L"VRPRSS_ValLck"};
inline constexpr Tag kParamLockPolicyTag{3, L"VRPRSS_ValLckPolicy"};
inline constexpr Tag kParamLockGroupTag{4, L"VRPRSS_ValLckGroup"};

template <class R>
struct ParamSchema;

template <class R>
concept ParamSchemaRecord = requires {
  ParamSchema<R>::kVersion;
  ParamSchema<R>::kFields;
};

template <class R>
concept ParamRecord = ParamSchemaRecord<R> || SchemaRecord<R>;

namespace detail {

template <class T>
struct IsPolicyField : std::false_type {};
template <class T>
struct IsPolicyField<PolicyField<T>> : std::true_type {};

template <class R>
constexpr bool IsNestedPolicyRecord() {
  if constexpr (ParamSchemaRecord<R>) {
    if constexpr (requires { ParamSchema<R>::kPolicyRecord; }) {
      return ParamSchema<R>::kPolicyRecord;
    }
  }
  return false;
}

template <class R>
constexpr const RecordVersion& ParamVersionOf() {
  if constexpr (ParamSchemaRecord<R>) {
    return ParamSchema<R>::kVersion;
  } else {
    return RecordSchema<R>::kVersion;
  }
}

template <class R>
constexpr const auto& ParamFieldsOf() {
  if constexpr (ParamSchemaRecord<R>) {
    return ParamSchema<R>::kFields;
  } else {
    return RecordSchema<R>::kFields;
  }
}

}  // namespace detail

// ---- version node -----------------------------------------------------------

void SaveParamVersion(IContainer& container, std::uint16_t major, std::uint16_t minor);
// Reads the version node. A plain version header (the array of the archive
// forms) is accepted as well.
void LoadParamVersion(const IContainer& container, std::uint16_t& major, std::uint16_t& minor);
// Reads the version node and refuses any major other than the record's
// before anything of the record is read. Returns the stored minor.
std::uint16_t CheckParamVersion(const IContainer& container, const RecordVersion& version);

template <ParamRecord R>
void SaveParamRecord(const R& record, IContainer& container);
template <ParamRecord R>
void LoadParamRecord(R& record, const IContainer& container);

// ---- values at a key or in a slot -------------------------------------------

template <class T>
void WriteParamValue(IContainer& container, const Tag& tag, const T& value);
template <class T>
void ReadParamValue(const IContainer& container, const Tag& tag, T& value);
template <class T>
void SetParamItem(IArray& array, std::uint32_t index, const T& value);
template <class T>
void GetParamItem(const IArray& array, std::uint32_t index, T& value);

namespace detail {

template <class T>
void FillParamArray(IArray& array, const T& list) {
  std::uint32_t i = 0;
  for (const auto& item : list) {
    if constexpr (IsRecordList<T>::value) {
      using E = typename T::value_type::element_type;
      auto child = array.CreateContainer(i);
      if (item) {
        SaveParamRecord(*item, *child);
      } else {
        SaveParamRecord(E{}, *child);
      }
    } else {
      SetParamItem(array, i, item);
    }
    ++i;
  }
}

// Builds the list aside; the caller swaps it in once every entry was read.
template <class T>
T ReadParamArray(const IArray& array) {
  T out;
  const std::uint32_t n = array.Size();
  for (std::uint32_t i = 0; i < n; ++i) {
    if constexpr (IsRecordList<T>::value) {
      using E = typename T::value_type::element_type;
      auto entry = std::make_shared<E>();
      LoadParamRecord(*entry, *array.GetContainer(i));
      out.push_back(std::move(entry));
    } else {
      typename T::value_type item{};
      GetParamItem(array, i, item);
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace detail

template <class T>
void WriteParamValue(IContainer& container, const Tag& tag, const T& value) {
  if constexpr (detail::kDirect<T>) {
    container.Write(tag, value);
  } else if constexpr (std::is_enum_v<T>) {
    container.Write(tag, static_cast<std::int32_t>(value));
  } else if constexpr (detail::IsRecordList<T>::value || detail::IsScalarList<T>::value) {
    auto array = container.CreateArray(tag, static_cast<std::uint32_t>(value.size()));
    detail::FillParamArray(*array, value);
  } else if constexpr (ParamRecord<T>) {
    SaveParamRecord(value, *container.CreateContainer(tag));
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no parameter form for this value type");
  }
}

template <class T>
void ReadParamValue(const IContainer& container, const Tag& tag, T& value) {
  if constexpr (detail::kDirect<T>) {
    container.Read(tag, value);
  } else if constexpr (std::is_enum_v<T>) {
    std::int32_t raw = 0;
    container.Read(tag, raw);
    value = static_cast<T>(raw);
  } else if constexpr (detail::IsRecordList<T>::value || detail::IsScalarList<T>::value) {
    T fresh = detail::ReadParamArray<T>(*container.GetArray(tag));
    value.swap(fresh);
  } else if constexpr (ParamRecord<T>) {
    T copy = value;
    LoadParamRecord(copy, *container.GetContainer(tag));
    value = std::move(copy);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no parameter form for this value type");
  }
}

template <class T>
void SetParamItem(IArray& array, std::uint32_t index, const T& value) {
  if constexpr (detail::kDirect<T>) {
    array.Set(index, value);
  } else if constexpr (std::is_enum_v<T>) {
    array.Set(index, static_cast<std::int32_t>(value));
  } else if constexpr (detail::IsRecordList<T>::value || detail::IsScalarList<T>::value) {
    auto nested = array.CreateArray(index, static_cast<std::uint32_t>(value.size()));
    detail::FillParamArray(*nested, value);
  } else if constexpr (ParamRecord<T>) {
    SaveParamRecord(value, *array.CreateContainer(index));
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no parameter form for this value type");
  }
}

template <class T>
void GetParamItem(const IArray& array, std::uint32_t index, T& value) {
  if constexpr (detail::kDirect<T>) {
    array.Get(index, value);
  } else if constexpr (std::is_enum_v<T>) {
    std::int32_t raw = 0;
    array.Get(index, raw);
    value = static_cast<T>(raw);
  } else if constexpr (detail::IsRecordList<T>::value || detail::IsScalarList<T>::value) {
    T fresh = detail::ReadParamArray<T>(*array.GetArray(index));
    value.swap(fresh);
  } else if constexpr (ParamRecord<T>) {
    T copy = value;
    LoadParamRecord(copy, *array.GetContainer(index));
    value = std::move(copy);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no parameter form for this value type");
  }
}

// ---- the three node kinds ---------------------------------------------------

template <class T>
void SavePolicyField(IContainer& container, const Tag& tag, const PolicyField<T>& field) {
  auto node = container.CreateContainer(tag);
  auto array = node->CreateArray(kParamValueTag, 2);
  SetParamItem(*array, 0, field.Value);
  array->Set(1, field.KeepCurrent);
  node->Write(kParamMandatoryTag, field.Mandatory);
}

namespace detail {

// An optional lock attribute: absent or unreadable gives the empty value.
template <class T>
T ReadLockAttribute(const IContainer& node, const Tag& tag) {
  T value{};
  try {
    node.Read(tag, value);
  } catch (const std::exception&) {
    value = T{};
  }
  return value;
}

}  // namespace detail

// The value and keep-current are required. "VRPRSS_Mnd" is optional: absent
// means not enforced, but one of another type is refused (the element error
// passes out) rather than silently leaving the field unenforced.
template <class T>
void LoadPolicyField(const IContainer& container, const Tag& tag, PolicyField<T>& field) {
  auto node = container.GetContainer(tag);
  auto array = node->GetArray(kParamValueTag);
  PolicyField<T> read = field;
  GetParamItem(*array, 0, read.Value);
  array->Get(1, read.KeepCurrent);
  read.Mandatory = false;
  if (node->Contains(kParamMandatoryTag)) node->Read(kParamMandatoryTag, read.Mandatory);
  read.ValueLocked = detail::ReadLockAttribute<bool>(*node, kParamValueLockedTag);
  read.LockPolicy = detail::ReadLockAttribute<std::wstring>(*node, kParamLockPolicyTag);
  read.LockGroup = detail::ReadLockAttribute<std::wstring>(*node, kParamLockGroupTag);
  field = std::move(read);
}

template <class T>
void SaveParamValue(IContainer& container, const Tag& tag, const T& value) {
  auto node = container.CreateContainer(tag);
  WriteParamValue(*node, kParamValueTag, value);
  node->Write(kParamMandatoryTag, false);
}

template <class T>
void LoadParamValue(const IContainer& container, const Tag& tag, T& value) {
  auto node = container.GetContainer(tag);
  ReadParamValue(*node, kParamValueTag, value);
}

template <ParamRecord R>
void SaveNestedPolicyRecord(IContainer& container, const Tag& tag, const R& record) {
  auto node = container.CreateContainer(tag);
  node->Write(kParamMandatoryTag, false);
  SaveParamRecord(record, *node->CreateContainer(kParamValueTag));
}

template <ParamRecord R>
void LoadNestedPolicyRecord(const IContainer& container, const Tag& tag, R& record) {
  auto node = container.GetContainer(tag);
  LoadParamRecord(record, *node->GetContainer(kParamValueTag));
}

// ---- whole records ----------------------------------------------------------

namespace detail {

template <class R, class M>
void SaveParamMember(const R& record, IContainer& container, const FieldSpec<R, M>& spec) {
  const M& member = record.*(spec.member);
  if constexpr (IsPolicyField<M>::value) {
    SavePolicyField(container, spec.tag, member);
  } else if constexpr (IsSettingField<M>::value) {
    // A settings field inside a policy value travels as its value alone.
    SaveParamValue(container, spec.tag, member.value);
  } else if constexpr (IsNestedPolicyRecord<M>()) {
    SaveNestedPolicyRecord(container, spec.tag, member);
  } else {
    SaveParamValue(container, spec.tag, member);
  }
}

template <class R, class M>
void LoadParamMember(R& record, const IContainer& container, const FieldSpec<R, M>& spec) {
  M& member = record.*(spec.member);
  if constexpr (IsPolicyField<M>::value) {
    LoadPolicyField(container, spec.tag, member);
  } else if constexpr (IsSettingField<M>::value) {
    auto value = member.value;
    LoadParamValue(container, spec.tag, value);
    member.value = std::move(value);
    member.policyValue = decltype(value){};
    member.locked = false;
  } else if constexpr (IsNestedPolicyRecord<M>()) {
    LoadNestedPolicyRecord(container, spec.tag, member);
  } else {
    LoadParamValue(container, spec.tag, member);
  }
}

}  // namespace detail

template <ParamRecord R>
void SaveParamRecord(const R& record, IContainer& container) {
  const RecordVersion& version = detail::ParamVersionOf<R>();
  SaveParamVersion(container, version.major, version.minor);
  std::apply([&](const auto&... spec) { (detail::SaveParamMember(record, container, spec), ...); },
             detail::ParamFieldsOf<R>());
}

// Fields whose minor gate the stored minor does not reach keep their value.
template <ParamRecord R>
void LoadParamRecord(R& record, const IContainer& container) {
  const std::uint16_t minor = CheckParamVersion(container, detail::ParamVersionOf<R>());
  std::apply(
      [&](const auto&... spec) {
        ((minor >= spec.sinceMinor ? detail::LoadParamMember(record, container, spec) : void()), ...);
      },
      detail::ParamFieldsOf<R>());
}

}  // namespace Tarsk::Settings
