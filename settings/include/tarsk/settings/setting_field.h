// The building blocks of every settings record: the settings field that a
// policy can override and lock, and the deep-copied list of entry records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Tarsk::Settings {

// A policy-controllable setting: the administrator's value, the value imposed
// by the active policy and whether the policy enforces it. Consumers use
// Effective(). Only the policy application and the archive readers change
// policyValue and locked.
template <class T>
struct SettingField {
  T value{};
  T policyValue{};
  bool locked = false;

  SettingField() = default;
  // A field with its record's default; the policy part starts empty.
  SettingField(T initial) : value(std::move(initial)) {}  // NOLINT(google-explicit-constructor)

  const T& Effective() const { return locked ? policyValue : value; }

  bool operator==(const SettingField&) const = default;
};

// An ordered list of entry records held by shared pointer. Copies are deep:
// a copy owns new entries copy-constructed from the source's, so two records
// never share an entry. Comparison compares the entries, not the pointers.
template <class E>
class RecordList {
 public:
  using value_type = std::shared_ptr<E>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  RecordList() = default;
  RecordList(std::initializer_list<E> entries) {
    for (const E& e : entries) items_.push_back(std::make_shared<E>(e));
  }
  RecordList(const RecordList& other) : items_(CopyItems(other.items_)) {}
  RecordList(RecordList&&) noexcept = default;
  RecordList& operator=(const RecordList& other) {
    if (this != &other) {
      auto copy = CopyItems(other.items_);
      items_.swap(copy);
    }
    return *this;
  }
  RecordList& operator=(RecordList&&) noexcept = default;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void push_back(value_type item) { items_.push_back(std::move(item)); }
  void push_back(const E& entry) { items_.push_back(std::make_shared<E>(entry)); }
  void swap(RecordList& other) noexcept { items_.swap(other.items_); }
  void reserve(std::size_t n) { items_.reserve(n); }

  const value_type& operator[](std::size_t i) const { return items_[i]; }
  value_type& operator[](std::size_t i) { return items_[i]; }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  friend bool operator==(const RecordList& a, const RecordList& b) {
    if (a.items_.size() != b.items_.size()) return false;
    for (std::size_t i = 0; i < a.items_.size(); ++i) {
      const auto& x = a.items_[i];
      const auto& y = b.items_[i];
      if (!x || !y) {
        if (x != y) return false;
      } else if (!(*x == *y)) {
        return false;
      }
    }
    return true;
  }

 private:
  static std::vector<value_type> CopyItems(const std::vector<value_type>& from) {
    std::vector<value_type> out;
    out.reserve(from.size());
    for (const auto& item : from) out.push_back(item ? std::make_shared<E>(*item) : nullptr);
    return out;
  }

  std::vector<value_type> items_;
};

// Byte sequences held by records: encrypted passwords, module hashes.
using ByteBlock = std::vector<std::uint8_t>;

}  // namespace Tarsk::Settings
