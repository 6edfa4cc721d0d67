// A tree container that also remembers the name written with each top-level
// key, so tests can check the names an export document would use.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "quenta/serialization/stldtree.h"

namespace Tarsk::Settings::Testing {

namespace QS = Quenta::Serialization;

// Passes reads, writes and lookups on to an inner binary tree and, on the way, records the tag's
// name for each write or creation made at this level. `Note` fills the id-to-name map before the
// inner call, and `NameOf` and `KeyCount` answer from that map, not from the tree. Nested arrays
// and containers are handed out as the inner tree's own objects, so what is written into them is
// stored but leaves no name here. Writes made through `inner()` bypass the map in the same way.
class NamedContainer final : public QS::IContainer {
 public:
  NamedContainer() : inner_(QS::StlDTree::CreateContainer()) {}

  // Name recorded for `id`, or "" when nothing was written under it.
  std::wstring NameOf(std::uint32_t id) const {
    // An id written with a null or empty name gives the same result as an id that was not written;
    // `KeyCount` tells the two apart.
    auto it = names_.find(id);
    return it == names_.end() ? std::wstring() : it->second;
  }
  // Counts distinct ids: two writes under one id make one key.
  std::size_t KeyCount() const { return names_.size(); }
  QS::IContainer& inner() { return *inner_; }

  bool Contains(const QS::Tag& tag) const override { return inner_->Contains(tag); }

  using IContainer::Write;
  // The comma runs `Note` first, so the name stays recorded even if the inner write throws. A new
  // overload needs the same pair, or its names go missing from the map.
  void Write(const QS::Tag& t, const QS::Bytes& v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, bool v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, const std::wstring& v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, const std::string& v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, std::uint64_t v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, std::int64_t v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, std::uint32_t v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, std::int32_t v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, std::uint16_t v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, std::int16_t v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, char v) override { Note(t), inner_->Write(t, v); }
  void Write(const QS::Tag& t, std::uint8_t v) override { Note(t), inner_->Write(t, v); }
  void WriteVersion(const QS::Tag& t, const QS::Version& v) override { Note(t), inner_->WriteVersion(t, v); }

  void Read(const QS::Tag& t, QS::Bytes& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, bool& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, std::wstring& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, std::string& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, std::uint64_t& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, std::int64_t& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, std::uint32_t& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, std::int32_t& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, std::uint16_t& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, std::int16_t& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, char& v) const override { inner_->Read(t, v); }
  void Read(const QS::Tag& t, std::uint8_t& v) const override { inner_->Read(t, v); }
  void ReadVersion(const QS::Tag& t, QS::Version& v) const override { inner_->ReadVersion(t, v); }

  std::shared_ptr<QS::IArray> CreateArray(const QS::Tag& t, std::uint32_t n) override {
    Note(t);
    return inner_->CreateArray(t, n);
  }
  std::shared_ptr<QS::IArray> GetArray(const QS::Tag& t) override { return inner_->GetArray(t); }
  std::shared_ptr<const QS::IArray> GetArray(const QS::Tag& t) const override {
    // `inner_` points to a non-const tree even inside a const method, so `std::as_const` is what
    // selects the const overload and its pointer-to-const result.
    return std::as_const(*inner_).GetArray(t);
  }
  std::shared_ptr<QS::IContainer> CreateContainer(const QS::Tag& t) override {
    Note(t);
    return inner_->CreateContainer(t);
  }
  std::shared_ptr<QS::IContainer> GetContainer(const QS::Tag& t) override { return inner_->GetContainer(t); }
  std::shared_ptr<const QS::IContainer> GetContainer(const QS::Tag& t) const override {
    return std::as_const(*inner_).GetContainer(t);
  }

 private:
  // The last name wins when an id is written again. A null name is stored as empty text, since a
  // `std::wstring` can't be built from a null pointer.
  void Note(const QS::Tag& t) { names_[t.id] = t.name ? t.name : L""; }

  std::shared_ptr<QS::StlDTree::BinaryContainer> inner_;
  std::map<std::uint32_t, std::wstring> names_;
};

}  // namespace Tarsk::Settings::Testing
