// A container that records every write it forwards to a tree container, so a
// test can check the exact keys, names, value types, versions and write order
// of a serialized node, and then change the written values in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quenta/serialization/container.h"
#include "quenta/serialization/stldtree.h"

namespace events_test {

namespace qs = Quenta::Serialization;

class RecordingArray;

// One written value, container or array, in write order.
struct Written {
  std::uint32_t id = 0;
  std::wstring name;
  char type = '?';  // c C s S l L q Q a(narrow) w b y, '[' array, '{' container
  std::shared_ptr<class RecordingContainer> child;
  std::shared_ptr<RecordingArray> array;
};

// A leaf the test may change: a keyed value or an array slot.
struct Leaf {
  std::string path;  // key ids from the root, joined with '.', slots as "#n"
  char type = '?';
  std::shared_ptr<qs::IContainer> container;  // set for a keyed value
  qs::Tag tag{0, L""};
  std::wstring tagName;
  std::shared_ptr<qs::IArray> array;  // set for an array slot
  std::uint32_t index = 0;
  bool isVersion = false;      // a slot of a version header
  bool isEventType = false;    // key 1 of the base event data node
  bool isContextKind = false;  // "EventContextType"
};

class RecordingArray final : public qs::IArray {
 public:
  explicit RecordingArray(std::shared_ptr<qs::IArray> inner) : inner_(std::move(inner)) {}

  std::uint32_t Size() const override { return inner_->Size(); }
  void Set(std::uint32_t i, const qs::Bytes& v) override { Note(i, 'y'); inner_->Set(i, v); }
  void Set(std::uint32_t i, bool v) override { Note(i, 'b'); inner_->Set(i, v); }
  void Set(std::uint32_t i, const std::wstring& v) override { Note(i, 'w'); inner_->Set(i, v); }
  void Set(std::uint32_t i, const std::string& v) override { Note(i, 'a'); inner_->Set(i, v); }
  void Set(std::uint32_t i, std::uint64_t v) override { Note(i, 'Q'); inner_->Set(i, v); }
  void Set(std::uint32_t i, std::int64_t v) override { Note(i, 'q'); inner_->Set(i, v); }
  void Set(std::uint32_t i, std::uint32_t v) override { Note(i, 'L'); inner_->Set(i, v); }
  void Set(std::uint32_t i, std::int32_t v) override { Note(i, 'l'); inner_->Set(i, v); }
  void Set(std::uint32_t i, std::uint16_t v) override { Note(i, 'S', v); inner_->Set(i, v); }
  void Set(std::uint32_t i, std::int16_t v) override { Note(i, 's'); inner_->Set(i, v); }
  void Set(std::uint32_t i, char v) override { Note(i, 'c'); inner_->Set(i, v); }
  void Set(std::uint32_t i, std::uint8_t v) override { Note(i, 'C'); inner_->Set(i, v); }

  void Get(std::uint32_t i, qs::Bytes& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, bool& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, std::wstring& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, std::string& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, std::uint64_t& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, std::int64_t& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, std::uint32_t& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, std::int32_t& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, std::uint16_t& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, std::int16_t& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, char& v) const override { inner_->Get(i, v); }
  void Get(std::uint32_t i, std::uint8_t& v) const override { inner_->Get(i, v); }

  std::shared_ptr<qs::IArray> CreateArray(std::uint32_t, std::uint32_t) override { return Unsupported<qs::IArray>(); }
  std::shared_ptr<qs::IArray> GetArray(std::uint32_t i) override { return inner_->GetArray(i); }
  std::shared_ptr<const qs::IArray> GetArray(std::uint32_t i) const override { return inner_->GetArray(i); }
  std::shared_ptr<qs::IContainer> CreateContainer(std::uint32_t) override { return Unsupported<qs::IContainer>(); }
  std::shared_ptr<qs::IContainer> GetContainer(std::uint32_t i) override { return inner_->GetContainer(i); }
  std::shared_ptr<const qs::IContainer> GetContainer(std::uint32_t i) const override {
    return inner_->GetContainer(i);
  }

  struct Slot {
    std::uint32_t index;
    char type;
    std::uint16_t u16;
  };
  const std::vector<Slot>& slots() const { return slots_; }
  const std::shared_ptr<qs::IArray>& inner() const { return inner_; }

 private:
  template <typename T>
  std::shared_ptr<T> Unsupported() {
    slots_.push_back({~0u, '!', 0});
    return nullptr;
  }
  void Note(std::uint32_t i, char type, std::uint16_t u16 = 0) { slots_.push_back({i, type, u16}); }

  std::shared_ptr<qs::IArray> inner_;
  std::vector<Slot> slots_;
};

class RecordingContainer final : public qs::IContainer {
 public:
  explicit RecordingContainer(std::shared_ptr<qs::IContainer> inner) : inner_(std::move(inner)) {}

  bool Contains(const qs::Tag& tag) const override { return inner_->Contains(tag); }

  using qs::IContainer::Write;
  void Write(const qs::Tag& t, const qs::Bytes& v) override { Note(t, 'y'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, bool v) override { Note(t, 'b'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, const std::wstring& v) override { Note(t, 'w'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, const std::string& v) override { Note(t, 'a'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, std::uint64_t v) override { Note(t, 'Q'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, std::int64_t v) override { Note(t, 'q'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, std::uint32_t v) override { Note(t, 'L'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, std::int32_t v) override { Note(t, 'l'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, std::uint16_t v) override { Note(t, 'S'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, std::int16_t v) override { Note(t, 's'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, char v) override { Note(t, 'c'); inner_->Write(t, v); }
  void Write(const qs::Tag& t, std::uint8_t v) override { Note(t, 'C'); inner_->Write(t, v); }
  // Serializers go through the WriteVersion helper (an array of two unsigned
  // shorts); a direct call shows up as "!version".
  void WriteVersion(const qs::Tag& t, const qs::Version& v) override {
    Note(t, '!');
    inner_->WriteVersion(t, v);
  }

  void Read(const qs::Tag& t, qs::Bytes& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, bool& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, std::wstring& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, std::string& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, std::uint64_t& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, std::int64_t& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, std::uint32_t& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, std::int32_t& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, std::uint16_t& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, std::int16_t& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, char& v) const override { inner_->Read(t, v); }
  void Read(const qs::Tag& t, std::uint8_t& v) const override { inner_->Read(t, v); }
  void ReadVersion(const qs::Tag& t, qs::Version& v) const override { inner_->ReadVersion(t, v); }

  std::shared_ptr<qs::IArray> CreateArray(const qs::Tag& t, std::uint32_t count) override;
  std::shared_ptr<qs::IArray> GetArray(const qs::Tag& t) override { return inner_->GetArray(t); }
  std::shared_ptr<const qs::IArray> GetArray(const qs::Tag& t) const override { return inner_->GetArray(t); }
  std::shared_ptr<qs::IContainer> CreateContainer(const qs::Tag& t) override;
  std::shared_ptr<qs::IContainer> GetContainer(const qs::Tag& t) override { return inner_->GetContainer(t); }
  std::shared_ptr<const qs::IContainer> GetContainer(const qs::Tag& t) const override {
    return inner_->GetContainer(t);
  }

  // The written tree in a compact form: "{V1.0 1{...} 2:l 3:w}". A key shows
  // as its id, followed by its name in quotes when the name is not the
  // decimal text of the id; the version header {0xFF00, "__VersionInfo"}
  // shows as V<major>.<minor>; arrays list their slot types in brackets.
  std::string Render() const;

  // Every value and array slot, in write order.
  std::vector<Leaf> Leaves() const;

 private:
  void Note(const qs::Tag& t, char type);
  void CollectLeaves(const std::string& prefix, std::vector<Leaf>& out) const;

  std::shared_ptr<qs::IContainer> inner_;
  std::vector<Written> written_;
};

}  // namespace events_test
