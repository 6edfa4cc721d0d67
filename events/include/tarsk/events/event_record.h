// How event and context classes are described once and get their data
// records, serialized nodes, (de)serialization and visitor dispatch from that
// description.
//
// A class with fields of its own keeps them in a plain "fields" structure that
// both the class and its data record derive from. The data record is declared
// with TARSK_EVENT_RECORD: its parent record (whose node sits at key 1), its
// fields structure, the node version and the keys in write order:
//
//   struct ProductStateFields { std::int32_t state = 0; ... };
//   TARSK_EVENT_RECORD(ProductStateEventData, BLEventData, ProductStateFields, 1, 0,
//                      Field<&ProductStateFields::state, 2>);
//
// Field<member, id, sinceMinor> is one key named by the decimal text of its id;
// its value type follows from the member's type (int32_t long, uint32_t
// unsigned long, uint16_t unsigned short, int64_t, bool, std::wstring,
// std::string, platform::Uuid as the 11-slot array, a 32-bit enumeration
// long). A key added in a later
// minor version is read only when the stored minor reaches it. Placeholder<T,
// id> is a key always written as T{} and read and dropped (it must be there).
//
// The concrete class then derives from EventClass, which supplies GetType,
// GetSeverity, Accept, Serialize, Deserialize, GetData and SetData.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/types.h"
#include "quenta/serialization/container.h"
#include "tarsk/events/event.h"

namespace Tarsk::Events {

namespace detail {

namespace qs = Quenta::Serialization;

// The source named by the version errors of the node readers.
inline constexpr const char kNodeSource[] = "events/event_data_ser";

// {id, decimal text of id}; ids up to 31.
qs::Tag NumberTag(std::uint32_t id);

// The fields structure of a record without fields of its own.
template <typename Record>
struct NoFields {
  bool operator==(const NoFields&) const = default;
};

template <typename T>
inline constexpr bool kIsNoFields = false;
template <typename R>
inline constexpr bool kIsNoFields<NoFields<R>> = true;

// Ids of own keys start at 2 (key 1 is the parent's node); NumberTag names up to 31.
template <auto Member, std::uint32_t Id, std::uint16_t SinceMinor = 0>
struct Field {};

template <typename T, std::uint32_t Id>
struct Placeholder {};

template <typename Record, typename Parent, typename Own, std::uint16_t Major, std::uint16_t Minor,
          typename... Items>
struct NodeLayout {
  using RecordType = Record;
  using ParentRecord = Parent;  // void: no key 1
  using OwnFields = Own;
  static constexpr std::uint16_t kMajor = Major;
  static constexpr std::uint16_t kMinor = Minor;
};

template <typename T>
inline constexpr bool kIsWireType =
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, char> || std::is_same_v<T, bool> ||
    std::is_same_v<T, std::wstring> || std::is_same_v<T, std::string>;

inline void WriteValue(qs::IContainer& c, const qs::Tag& tag, const platform::Uuid& value) {
  qs::WriteGuid(c, tag, value);
}
inline void ReadValue(const qs::IContainer& c, const qs::Tag& tag, platform::Uuid& value) {
  qs::ReadGuid(c, tag, value);
}
// A 32-bit enumeration (a task state) travels as a long.
template <typename T>
void WriteValue(qs::IContainer& c, const qs::Tag& tag, const T& value) {
  if constexpr (std::is_enum_v<T>) {
    static_assert(std::is_same_v<std::underlying_type_t<T>, std::int32_t>, "enumerations travel as a long");
    c.Write(tag, static_cast<std::int32_t>(value));
  } else {
    static_assert(kIsWireType<T>, "no container value type for this field");
    c.Write(tag, value);
  }
}
template <typename T>
void ReadValue(const qs::IContainer& c, const qs::Tag& tag, T& value) {
  if constexpr (std::is_enum_v<T>) {
    static_assert(std::is_same_v<std::underlying_type_t<T>, std::int32_t>, "enumerations travel as a long");
    std::int32_t number = 0;
    c.Read(tag, number);
    value = static_cast<T>(number);
  } else {
    static_assert(kIsWireType<T>, "no container value type for this field");
    c.Read(tag, value);
  }
}

template <typename Item>
struct ItemIo;

template <auto Member, std::uint32_t Id, std::uint16_t SinceMinor>
struct ItemIo<Field<Member, Id, SinceMinor>> {
  static_assert(Id >= 2 && Id < 32, "field keys are 2 to 31");
  template <typename R>
  static void Write(const R& record, qs::IContainer& c) {
    WriteValue(c, NumberTag(Id), record.*Member);
  }
  template <typename R>
  static void Read(R& record, const qs::IContainer& c, std::uint16_t minor) {
    if (minor >= SinceMinor) ReadValue(c, NumberTag(Id), record.*Member);
  }
};

template <typename T, std::uint32_t Id>
struct ItemIo<Placeholder<T, Id>> {
  static_assert(Id >= 2 && Id < 32, "field keys are 2 to 31");
  template <typename R>
  static void Write(const R&, qs::IContainer& c) {
    WriteValue(c, NumberTag(Id), T{});
  }
  template <typename R>
  static void Read(R&, const qs::IContainer& c, std::uint16_t) {
    T dropped{};
    ReadValue(c, NumberTag(Id), dropped);
  }
};

template <typename Layout>
struct NodeIo;

template <typename Record, typename Parent, typename Own, std::uint16_t Major, std::uint16_t Minor,
          typename... Items>
struct NodeIo<NodeLayout<Record, Parent, Own, Major, Minor, Items...>> {
  static void Write(const Record& r, qs::IContainer& c);
  static void Read(Record& r, const qs::IContainer& c);
};

// Writes the node of record type R (r may be a derived record).
template <typename R>
void WriteNode(const R& r, qs::IContainer& c) {
  if constexpr (std::is_same_v<R, EventData>) {
    WriteEventData(r, c);
  } else {
    static_assert(std::is_same_v<typename R::Node::RecordType, R>, "a record must declare its own node");
    NodeIo<typename R::Node>::Write(r, c);
  }
}

template <typename R>
void ReadNode(R& r, const qs::IContainer& c) {
  if constexpr (std::is_same_v<R, EventData>) {
    ReadEventData(r, c);
  } else {
    static_assert(std::is_same_v<typename R::Node::RecordType, R>, "a record must declare its own node");
    NodeIo<typename R::Node>::Read(r, c);
  }
}

template <typename Record, typename Parent, typename Own, std::uint16_t Major, std::uint16_t Minor,
          typename... Items>
void NodeIo<NodeLayout<Record, Parent, Own, Major, Minor, Items...>>::Write(const Record& r, qs::IContainer& c) {
  qs::WriteVersion(c, qs::kVersionTag, Major, Minor);
  if constexpr (!std::is_void_v<Parent>) {
    auto child = c.CreateContainer(NumberTag(1));
    WriteNode<Parent>(r, *child);
  }
  (ItemIo<Items>::Write(r, c), ...);
}

template <typename Record, typename Parent, typename Own, std::uint16_t Major, std::uint16_t Minor,
          typename... Items>
void NodeIo<NodeLayout<Record, Parent, Own, Major, Minor, Items...>>::Read(Record& r, const qs::IContainer& c) {
  [[maybe_unused]] const std::uint16_t minor = qs::CheckVersion(c, Major, kNodeSource, __LINE__);
  if constexpr (!std::is_void_v<Parent>) {
    auto child = c.GetContainer(NumberTag(1));
    ReadNode<Parent>(r, *child);
  }
  (ItemIo<Items>::Read(r, c, minor), ...);
}

// Copies the fields of every level of record type R between an object and a
// record. The Event level goes through Event::GetData / Event::SetData, so the
// type check comes before any field is assigned.
template <typename R, typename Object>
void CopyToRecord(const Object& object, R& r) {
  if constexpr (std::is_same_v<R, EventData>) {
    object.Event::GetData(r);
  } else {
    using Layout = typename R::Node;
    if constexpr (!std::is_void_v<typename Layout::ParentRecord>) {
      CopyToRecord<typename Layout::ParentRecord>(object, r);
    }
    if constexpr (!kIsNoFields<typename Layout::OwnFields>) {
      static_cast<typename Layout::OwnFields&>(r) = static_cast<const typename Layout::OwnFields&>(object);
    }
  }
}

template <typename R, typename Object>
void CopyFromRecord(Object& object, const R& r) {
  if constexpr (std::is_same_v<R, EventData>) {
    object.Event::SetData(r);
  } else {
    using Layout = typename R::Node;
    if constexpr (!std::is_void_v<typename Layout::ParentRecord>) {
      CopyFromRecord<typename Layout::ParentRecord>(object, r);
    }
    if constexpr (!kIsNoFields<typename Layout::OwnFields>) {
      static_cast<typename Layout::OwnFields&>(object) = static_cast<const typename Layout::OwnFields&>(r);
    }
  }
}

// The GetData / SetData pair of an intermediate class for its own record,
// beside those of its parent for theirs. Like every such pair, SetData checks
// the stored type before it assigns anything.
#define TARSK_EVENT_RECORD_ACCESS(Parent, Record)                                                          \
 public:                                                                                                    \
  using Parent::GetData;                                                                                    \
  using Parent::SetData;                                                                                    \
  void GetData(Record& data) const { ::Tarsk::Events::detail::CopyToRecord<Record>(*this, data); }         \
  void SetData(const Record& data) { ::Tarsk::Events::detail::CopyFromRecord<Record>(*this, data); }

// Visitor dispatch: the visitor's EventVisitor<Self> when it implements it,
// else the Accept of the fallback class (none: false).
template <typename Self, typename Fallback>
bool DispatchEvent(Self& self, EventVisitorBase& visitor) {
  if (auto* v = dynamic_cast<EventVisitor<Self>*>(&visitor)) {
    v->Visit(self);
    return true;
  }
  if constexpr (std::is_void_v<Fallback>) {
    return false;
  } else {
    return self.Fallback::Accept(visitor);
  }
}

}  // namespace detail

using detail::Field;
using detail::Placeholder;

#define TARSK_EVENT_RECORD(Name, ParentRecord, OwnFields, Major, Minor, ...)                                    \
  struct Name : ParentRecord, OwnFields {                                                                      \
    using Node = ::Tarsk::Events::detail::NodeLayout<Name, ParentRecord, OwnFields, Major, Minor __VA_OPT__(, ) \
                                                       __VA_ARGS__>;                                           \
    bool operator==(const Name&) const = default;                                                             \
  }

// A concrete event class: Self derives from EventClass<...> and from its own
// fields structure (if any). Record is the data record it serializes.
template <typename Self, typename Base, typename Record, std::int32_t Type, std::int32_t Severity = 3,
          typename Fallback = void>
class EventClass : public Base {
 public:
  using RecordType = Record;
  static constexpr std::int32_t kType = Type;

  using Base::Base;

  std::int32_t GetType() const override { return Type; }
  std::int32_t GetSeverity() const override { return Severity; }
  bool Accept(EventVisitorBase& visitor) override {
    return detail::DispatchEvent<Self, Fallback>(static_cast<Self&>(*this), visitor);
  }
  void GetData(Record& record) const { detail::CopyToRecord<Record>(static_cast<const Self&>(*this), record); }
  void SetData(const Record& record) { detail::CopyFromRecord<Record>(static_cast<Self&>(*this), record); }
  void Serialize(Quenta::Serialization::IContainer& container) const override {
    Record record;
    GetData(record);
    detail::WriteNode<Record>(record, container);
  }
  void Deserialize(const Quenta::Serialization::IContainer& container) override {
    Record record;
    detail::ReadNode<Record>(record, container);
    SetData(record);
  }
};

// The BLEvent node: version 1.0, the base event data node at key 1.
TARSK_EVENT_RECORD(BLEventData, EventData, detail::NoFields<BLEventData>, 1, 0);

void WriteBLEventData(const BLEventData& data, Quenta::Serialization::IContainer& container);
void ReadBLEventData(BLEventData& data, const Quenta::Serialization::IContainer& container);

}  // namespace Tarsk::Events
