// The archive forms of the settings records and the table-driven machinery
// that writes and reads every record.
//
// Two forms of one record share the version header and the tags:
//   full form   - every settings field is an array of three slots at its key:
//                 0 the value, 1 the policy value, 2 the lock (bool);
//   values form - every settings field writes only its value; reading resets
//                 the policy value to the empty value of its type (a default
//                 record for a record-valued field) and clears the lock.
// Plain members are written the same way in both forms. Nested records (list
// entries, record-valued members) are written in the form of the enclosing
// record, so a nested record without settings fields looks the same in both.
//
// A record R takes part by specialising RecordSchema<R>:
//
//   template <> struct RecordSchema<MyRecord> {
//     static constexpr RecordVersion kVersion{1, 0, "settings/app_settings_ser", 100, 106};
//     static constexpr auto kFields = std::tuple{
//         Field(1, L"Enabled", &MyRecord::enabled),
//         Field(2, L"Added", &MyRecord::added, 1),  // read from minor 1 on
//     };
//   };
//
// or, when its serializer lives elsewhere, by specialising ExternalRecordIO<R>
// with static Save(const R&, IContainer&) and Load(R&, const IContainer&).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenta/serialization/container.h"
#include "quenta/serialization/errors.h"
#include "tarsk/settings/setting_field.h"

namespace Tarsk::Settings {

using Quenta::Serialization::IArray;
using Quenta::Serialization::IContainer;
using Quenta::Serialization::Tag;

enum class Form { kFull, kValues };

// Version written by a record's writer, and where its reader reports a major
// version it does not accept: `lineNewer` for a stored major above `major`,
// `lineOlder` for one below it (0 included).
struct RecordVersion {
  std::uint16_t major;
  std::uint16_t minor;
  const char* file;
  std::uint32_t lineNewer;
  std::uint32_t lineOlder;
};

// One member of a record: its tag, the member and the minor version from
// which a reader reads it.
template <class R, class M>
struct FieldSpec {
  Tag tag;
  M R::*member;
  std::uint16_t sinceMinor;
};

template <class R, class M>
constexpr FieldSpec<R, M> Field(std::uint32_t id, const wchar_t* name, M R::*member, std::uint16_t sinceMinor = 0) {
  return FieldSpec<R, M>{Tag{id, name}, member, sinceMinor};
}

template <class R>
struct RecordSchema;

template <class R>
struct ExternalRecordIO {
  static constexpr bool kDefined = false;
};

template <class R>
concept SchemaRecord = requires {
  RecordSchema<R>::kVersion;
  RecordSchema<R>::kFields;
};

template <class R>
concept ExternalRecord = requires(const R& cr, R& r, IContainer& c, const IContainer& cc) {
  ExternalRecordIO<R>::Save(cr, c);
  ExternalRecordIO<R>::Load(r, cc);
};

template <class R>
concept AnyRecord = SchemaRecord<R> || ExternalRecord<R>;

namespace detail {

template <class T>
struct IsSettingField : std::false_type {};
template <class T>
struct IsSettingField<SettingField<T>> : std::true_type {};

template <class T>
struct IsRecordList : std::false_type {};
template <class E>
struct IsRecordList<RecordList<E>> : std::true_type {};

template <class T>
struct IsScalarList : std::false_type {};
template <class T>
struct IsScalarList<std::vector<T>> : std::bool_constant<!std::is_same_v<T, std::uint8_t>> {};

// The value types a container stores directly.
template <class T>
inline constexpr bool kDirect =
    std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t> ||
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::wstring> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, ByteBlock>;

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

template <AnyRecord R>
void SaveRecord(const R& record, IContainer& container, Form form);
template <AnyRecord R>
void LoadRecord(R& record, const IContainer& container, Form form);

// ---- one plain value at a key or in a slot ------------------------------

template <class T>
void WriteValue(IContainer& container, const Tag& tag, const T& value, Form form);
template <class T>
void ReadValue(const IContainer& container, const Tag& tag, T& value, Form form);
template <class T>
void SetItem(IArray& array, std::uint32_t index, const T& value, Form form);
template <class T>
void GetItem(const IArray& array, std::uint32_t index, T& value, Form form);

namespace detail {

template <class T>
void FillArray(IArray& array, const T& list, Form form) {
  std::uint32_t i = 0;
  for (const auto& item : list) {
    if constexpr (IsRecordList<T>::value) {
      using E = typename T::value_type::element_type;
      auto child = array.CreateContainer(i);
      if (item) {
        SaveRecord(*item, *child, form);
      } else {
        SaveRecord(E{}, *child, form);
      }
    } else {
      SetItem(array, i, item, form);
    }
    ++i;
  }
}

// Builds the list aside; the caller swaps it in once every item was read.
template <class T>
T ReadArray(const IArray& array, Form form) {
  T out;
  const std::uint32_t n = array.Size();
  if constexpr (IsRecordList<T>::value) {
    using E = typename T::value_type::element_type;
    for (std::uint32_t i = 0; i < n; ++i) {
      auto entry = std::make_shared<E>();
      LoadRecord(*entry, *array.GetContainer(i), form);
      out.push_back(std::move(entry));
    }
  } else {
    for (std::uint32_t i = 0; i < n; ++i) {
      typename T::value_type item{};
      GetItem(array, i, item, form);
      out.push_back(std::move(item));
    }
  }
  return out;
}

template <class T>
std::uint32_t ListSize(const T& list) {
  return static_cast<std::uint32_t>(list.size());
}

}  // namespace detail

template <class T>
void WriteValue(IContainer& container, const Tag& tag, const T& value, Form form) {
  if constexpr (detail::kDirect<T>) {
    container.Write(tag, value);
  } else if constexpr (std::is_enum_v<T>) {
    container.Write(tag, static_cast<std::int32_t>(value));
  } else if constexpr (detail::IsRecordList<T>::value || detail::IsScalarList<T>::value) {
    auto array = container.CreateArray(tag, detail::ListSize(value));
    detail::FillArray(*array, value, form);
  } else if constexpr (AnyRecord<T>) {
    SaveRecord(value, *container.CreateContainer(tag), form);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no archive form for this member type");
  }
}

template <class T>
void ReadValue(const IContainer& container, const Tag& tag, T& value, Form form) {
  if constexpr (detail::kDirect<T>) {
    container.Read(tag, value);
  } else if constexpr (std::is_enum_v<T>) {
    std::int32_t raw = 0;
    container.Read(tag, raw);
    value = static_cast<T>(raw);
  } else if constexpr (detail::IsRecordList<T>::value || detail::IsScalarList<T>::value) {
    T fresh = detail::ReadArray<T>(*container.GetArray(tag), form);
    value.swap(fresh);
  } else if constexpr (AnyRecord<T>) {
    T copy = value;
    LoadRecord(copy, *container.GetContainer(tag), form);
    value = std::move(copy);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no archive form for this member type");
  }
}

template <class T>
void SetItem(IArray& array, std::uint32_t index, const T& value, Form form) {
  if constexpr (detail::kDirect<T>) {
    array.Set(index, value);
  } else if constexpr (std::is_enum_v<T>) {
    array.Set(index, static_cast<std::int32_t>(value));
  } else if constexpr (detail::IsRecordList<T>::value || detail::IsScalarList<T>::value) {
    auto nested = array.CreateArray(index, detail::ListSize(value));
    detail::FillArray(*nested, value, form);
  } else if constexpr (AnyRecord<T>) {
    SaveRecord(value, *array.CreateContainer(index), form);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no archive form for this member type");
  }
}

template <class T>
void GetItem(const IArray& array, std::uint32_t index, T& value, Form form) {
  if constexpr (detail::kDirect<T>) {
    array.Get(index, value);
  } else if constexpr (std::is_enum_v<T>) {
    std::int32_t raw = 0;
    array.Get(index, raw);
    value = static_cast<T>(raw);
  } else if constexpr (detail::IsRecordList<T>::value || detail::IsScalarList<T>::value) {
    T fresh = detail::ReadArray<T>(*array.GetArray(index), form);
    value.swap(fresh);
  } else if constexpr (AnyRecord<T>) {
    T copy = value;
    LoadRecord(copy, *array.GetContainer(index), form);
    value = std::move(copy);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no archive form for this member type");
  }
}

// ---- one settings field ---------------------------------------------------

// Full form: an array of three slots {value, policy value, lock}.
template <class T>
void SaveField(IContainer& container, const Tag& tag, const SettingField<T>& field, Form nested = Form::kFull) {
  auto array = container.CreateArray(tag, 3);
  SetItem(*array, 0, field.value, nested);
  SetItem(*array, 1, field.policyValue, nested);
  array->Set(2, field.locked);
}

template <class T>
void LoadField(const IContainer& container, const Tag& tag, SettingField<T>& field, Form nested = Form::kFull) {
  auto array = container.GetArray(tag);
  SettingField<T> read = field;
  GetItem(*array, 0, read.value, nested);
  GetItem(*array, 1, read.policyValue, nested);
  array->Get(2, read.locked);
  field = std::move(read);
}

// Values form: the value alone.
template <class T>
void SaveValue(IContainer& container, const Tag& tag, const SettingField<T>& field, Form nested = Form::kValues) {
  WriteValue(container, tag, field.value, nested);
}

// Reads the value, then drops whatever a policy had imposed.
template <class T>
void LoadValue(const IContainer& container, const Tag& tag, SettingField<T>& field, Form nested = Form::kValues) {
  T read = field.value;
  ReadValue(container, tag, read, nested);
  field.value = std::move(read);
  field.policyValue = T{};
  field.locked = false;
}

// ---- whole records ----------------------------------------------------------

// Reads the version header and refuses any major other than the record's,
// before anything of the record is read. Returns the stored minor.
std::uint16_t CheckRecordVersion(const IContainer& container, const RecordVersion& version);

namespace detail {

template <class R, class M>
void SaveMember(const R& record, IContainer& container, const FieldSpec<R, M>& spec, Form form) {
  const M& member = record.*(spec.member);
  if constexpr (IsSettingField<M>::value) {
    if (form == Form::kFull) {
      SaveField(container, spec.tag, member, form);
    } else {
      SaveValue(container, spec.tag, member, form);
    }
  } else {
    WriteValue(container, spec.tag, member, form);
  }
}

template <class R, class M>
void LoadMember(R& record, const IContainer& container, const FieldSpec<R, M>& spec, Form form) {
  M& member = record.*(spec.member);
  if constexpr (IsSettingField<M>::value) {
    if (form == Form::kFull) {
      LoadField(container, spec.tag, member, form);
    } else {
      LoadValue(container, spec.tag, member, form);
    }
  } else {
    ReadValue(container, spec.tag, member, form);
  }
}

}  // namespace detail

template <AnyRecord R>
void SaveRecord(const R& record, IContainer& container, Form form) {
  if constexpr (SchemaRecord<R>) {
    using Schema = RecordSchema<R>;
    Quenta::Serialization::WriteVersion(container, Quenta::Serialization::kVersionTag, Schema::kVersion.major,
                                        Schema::kVersion.minor);
    std::apply([&](const auto&... spec) { (detail::SaveMember(record, container, spec, form), ...); },
               Schema::kFields);
  } else {
    ExternalRecordIO<R>::Save(record, container);
  }
}

template <AnyRecord R>
void LoadRecord(R& record, const IContainer& container, Form form) {
  if constexpr (SchemaRecord<R>) {
    using Schema = RecordSchema<R>;
    const std::uint16_t minor = CheckRecordVersion(container, Schema::kVersion);
    std::apply(
        [&](const auto&... spec) {
          ((minor >= spec.sinceMinor ? detail::LoadMember(record, container, spec, form) : void()), ...);
        },
        Schema::kFields);
  } else {
    ExternalRecordIO<R>::Load(record, container);
  }
}

// The four record functions every holder calls. The record is written into
// the container given, not into a child of it.
template <AnyRecord R>
void SaveFull(const R& record, IContainer& container) {
  SaveRecord(record, container, Form::kFull);
}
template <AnyRecord R>
void LoadFull(R& record, const IContainer& container) {
  LoadRecord(record, container, Form::kFull);
}
template <AnyRecord R>
void SaveValues(const R& record, IContainer& container) {
  SaveRecord(record, container, Form::kValues);
}
template <AnyRecord R>
void LoadValues(R& record, const IContainer& container) {
  LoadRecord(record, container, Form::kValues);
}

}  // namespace Tarsk::Settings
