// A container that forwards to a tree container and records every element it
// is given: "<path><name>#<id>:<type>", arrays as "array(<slot types>)".
// It shows the exact ids, names and value types a writer uses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quenta/serialization/container.h"

namespace testing_support {

namespace qs = Quenta::Serialization;

inline const char* TypeName(const qs::Bytes&) { return "bin"; }
inline const char* TypeName(bool) { return "b"; }
inline const char* TypeName(const std::wstring&) { return "ws"; }
inline const char* TypeName(const std::string&) { return "s"; }
inline const char* TypeName(std::uint64_t) { return "u64"; }
inline const char* TypeName(std::int64_t) { return "i64"; }
inline const char* TypeName(std::uint32_t) { return "ul"; }
inline const char* TypeName(std::int32_t) { return "l"; }
inline const char* TypeName(std::uint16_t) { return "us"; }
inline const char* TypeName(std::int16_t) { return "sh"; }
inline const char* TypeName(char) { return "ch"; }
inline const char* TypeName(std::uint8_t) { return "uc"; }

// Copies characters up to the terminating zero and yields an empty string for a null pointer. Each
// wide character is cut down to one char, so only plain ASCII names reach the log unaltered.
inline std::string Narrow(const wchar_t* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}

using Log = std::vector<std::string>;

class RecordingArray;

// Every container made through this one shares its log, so entries from all depths land in one
// list in the order of the calls. Only writes and creations are recorded; reads go straight to the
// inner container.
class RecordingContainer : public qs::IContainer {
 public:
  RecordingContainer(std::shared_ptr<qs::IContainer> inner, std::shared_ptr<Log> log, std::string prefix)
      : inner_(std::move(inner)), log_(std::move(log)), prefix_(std::move(prefix)) {}

  bool Contains(const qs::Tag& t) const override { return inner_->Contains(t); }

  using qs::IContainer::Write;
// One override per value type is needed because TypeName is picked by the static type of v; a
// shared wider overload would log the wrong type. The entry is added before the inner write, so it
// stays in the log even if that write throws.
#define REC_WRITE(T)                              \
  void Write(const qs::Tag& t, T v) override {    \
    Note(t, TypeName(v));                         \
    inner_->Write(t, v);                          \
  }
  REC_WRITE(const qs::Bytes&)
  REC_WRITE(bool)
  REC_WRITE(const std::wstring&)
  REC_WRITE(const std::string&)
  REC_WRITE(std::uint64_t)
  REC_WRITE(std::int64_t)
  REC_WRITE(std::uint32_t)
  REC_WRITE(std::int32_t)
  REC_WRITE(std::uint16_t)
  REC_WRITE(std::int16_t)
  REC_WRITE(char)
  REC_WRITE(std::uint8_t)
#undef REC_WRITE
  void WriteVersion(const qs::Tag& t, const qs::Version& v) override { qs::WriteVersion(*this, t, v.major, v.minor); }

#define REC_READ(T) \
  void Read(const qs::Tag& t, T& v) const override { inner_->Read(t, v); }
  REC_READ(qs::Bytes)
  REC_READ(bool)
  REC_READ(std::wstring)
  REC_READ(std::string)
  REC_READ(std::uint64_t)
  REC_READ(std::int64_t)
  REC_READ(std::uint32_t)
  REC_READ(std::int32_t)
  REC_READ(std::uint16_t)
  REC_READ(std::int16_t)
  REC_READ(char)
  REC_READ(std::uint8_t)
#undef REC_READ
  void ReadVersion(const qs::Tag& t, qs::Version& v) const override { inner_->ReadVersion(t, v); }

  // Defined below RecordingArray, whose complete type it needs. WriteVersion above passes *this
  // on, so a header written that way comes back through the recording methods instead of going
  // straight to inner_.
  std::shared_ptr<qs::IArray> CreateArray(const qs::Tag& t, std::uint32_t count) override;
  std::shared_ptr<qs::IArray> GetArray(const qs::Tag& t) override { return inner_->GetArray(t); }
  std::shared_ptr<const qs::IArray> GetArray(const qs::Tag& t) const override {
    // The cast picks the const overload: inner_ points to a non-const container even inside a
    // const method, so a plain call would take the mutable one.
    return std::const_pointer_cast<const qs::IContainer>(inner_)->GetArray(t);
  }
  std::shared_ptr<qs::IContainer> CreateContainer(const qs::Tag& t) override {
    // Logged before the child exists, so a container's own entry precedes those of its contents.
    // With prefix "Items[0]/" and the tag PersistentInfo, id 1, the entry is
    // "Items[0]/PersistentInfo#1:c" and the child's prefix is "Items[0]/PersistentInfo/".
    Note(t, "c");
    return std::make_shared<RecordingContainer>(inner_->CreateContainer(t), log_,
                                                prefix_ + Narrow(t.name) + "/");
  }
  // Returns the inner container unwrapped, so anything written through it is not recorded.
  std::shared_ptr<qs::IContainer> GetContainer(const qs::Tag& t) override { return inner_->GetContainer(t); }
  std::shared_ptr<const qs::IContainer> GetContainer(const qs::Tag& t) const override {
    return std::const_pointer_cast<const qs::IContainer>(inner_)->GetContainer(t);
  }

 private:
  void Note(const qs::Tag& t, const std::string& type) {
    log_->push_back(prefix_ + Narrow(t.name) + "#" + std::to_string(t.id) + ":" + type);
  }

  std::shared_ptr<qs::IContainer> inner_;
  std::shared_ptr<Log> log_;
  // Either empty, for the root, or ending in "/", so that a name can be appended directly.
  std::string prefix_;
};

// An array takes a single log entry, which is rewritten in place whenever a slot gets a type.
class RecordingArray : public qs::IArray {
 public:
  // types_ is sized through the member inner_, since the parameter has been moved from by then.
  // This relies on inner_ being declared before types_.
  RecordingArray(std::shared_ptr<qs::IArray> inner, std::shared_ptr<Log> log, std::size_t entry, std::string head,
                 std::string prefix)
      : inner_(std::move(inner)),
        log_(std::move(log)),
        entry_(entry),
        head_(std::move(head)),
        prefix_(std::move(prefix)),
        types_(inner_->Size(), "-") {
    // Replaces the bare head in the log at once, so slots never set show up as "-": two untouched
    // slots give "array(- -)", and a count of zero gives "array()".
    Update();
  }

  std::uint32_t Size() const override { return inner_->Size(); }
  using qs::IArray::Set;
// The inner array goes first, so a Set that it refuses by throwing leaves the logged type as it
// was. Setting a slot again replaces its type.
#define REC_SET(T)                                 \
  void Set(std::uint32_t i, T v) override {        \
    inner_->Set(i, v);                             \
    types_.at(i) = TypeName(v);                    \
    Update();                                      \
  }
  REC_SET(const qs::Bytes&)
  REC_SET(bool)
  REC_SET(const std::wstring&)
  REC_SET(const std::string&)
  REC_SET(std::uint64_t)
  REC_SET(std::int64_t)
  REC_SET(std::uint32_t)
  REC_SET(std::int32_t)
  REC_SET(std::uint16_t)
  REC_SET(std::int16_t)
  REC_SET(char)
  REC_SET(std::uint8_t)
#undef REC_SET
#define REC_GET(T) \
  void Get(std::uint32_t i, T& v) const override { inner_->Get(i, v); }
  REC_GET(qs::Bytes)
  REC_GET(bool)
  REC_GET(std::wstring)
  REC_GET(std::string)
  REC_GET(std::uint64_t)
  REC_GET(std::int64_t)
  REC_GET(std::uint32_t)
  REC_GET(std::int32_t)
  REC_GET(std::uint16_t)
  REC_GET(std::int16_t)
  REC_GET(char)
  REC_GET(std::uint8_t)
#undef REC_GET
  std::shared_ptr<qs::IArray> CreateArray(std::uint32_t i, std::uint32_t count) override {
    // The nested array is returned unwrapped, so its parent shows just "array" for this slot and
    // the nested slot types are not logged.
    types_.at(i) = "array";
    Update();
    return inner_->CreateArray(i, count);
  }
  std::shared_ptr<qs::IArray> GetArray(std::uint32_t i) override { return inner_->GetArray(i); }
  std::shared_ptr<const qs::IArray> GetArray(std::uint32_t i) const override {
    return std::const_pointer_cast<const qs::IArray>(inner_)->GetArray(i);
  }
  std::shared_ptr<qs::IContainer> CreateContainer(std::uint32_t i) override {
    types_.at(i) = "c";
    Update();
    // An array's prefix has no trailing slash, which lets the index follow the name: "Items" and
    // slot 0 give "Items[0]/".
    return std::make_shared<RecordingContainer>(inner_->CreateContainer(i), log_,
                                                prefix_ + "[" + std::to_string(i) + "]/");
  }
  std::shared_ptr<qs::IContainer> GetContainer(std::uint32_t i) override { return inner_->GetContainer(i); }
  std::shared_ptr<const qs::IContainer> GetContainer(std::uint32_t i) const override {
    return std::const_pointer_cast<const qs::IArray>(inner_)->GetContainer(i);
  }

 private:
  void Update() {
    std::string text = head_ + "array(";
    for (std::size_t i = 0; i < types_.size(); ++i) text += (i ? " " : "") + types_[i];
    (*log_)[entry_] = text + ")";
  }

  std::shared_ptr<qs::IArray> inner_;
  std::shared_ptr<Log> log_;
  // An index rather than a pointer or reference, because the log keeps growing and may reallocate.
  // It stays valid as long as entries are only appended.
  std::size_t entry_;
  std::string head_;
  std::string prefix_;
  std::vector<std::string> types_;
};

inline std::shared_ptr<qs::IArray> RecordingContainer::CreateArray(const qs::Tag& t, std::uint32_t count) {
  std::string head = prefix_ + Narrow(t.name) + "#" + std::to_string(t.id) + ":";
  // Reserves the array's place before any element is created, so the entry precedes those of
  // containers in its slots. The index handed over is that of this entry.
  log_->push_back(head);
  return std::make_shared<RecordingArray>(inner_->CreateArray(t, count), log_, log_->size() - 1, head,
                                          prefix_ + Narrow(t.name));
}

}  // namespace testing_support
