// A small cache of settings holders by number (section or policy type), most
// recently put first, evicting the least recently put beyond its capacity.
//
// A reader that misses must not cache what it read from a store once a
// writer has replaced that content: it takes Generation(key) before reading
// the store and puts with PutIfCurrent, which refuses once a Put or Remove of
// that key has happened in between. Writers store first and Remove after.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace Tarsk::BL {

template <class Holder>
class HolderCache {
 public:
  using HolderPtr = std::shared_ptr<Holder>;
  // 0 and anything larger stand for no practical limit.
  static constexpr std::uint32_t kNoLimit = 357913941;

  explicit HolderCache(std::uint32_t capacity = 0)
      : capacity_(capacity == 0 || capacity > kNoLimit ? kNoLimit : capacity) {}
  HolderCache(const HolderCache&) = delete;
  HolderCache& operator=(const HolderCache&) = delete;

  // A lookup does not change the order.
  bool Find(std::int32_t key, HolderPtr& holder) const {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    holder = it->second;
    return true;
  }

  bool Put(std::int32_t key, HolderPtr holder) {
    std::lock_guard<std::mutex> lock(lock_);
    ++generations_[key];
    return PutLocked(key, std::move(holder));
  }

  // Puts only when no Put or Remove of the key happened since `generation`
  // was taken; false otherwise (and when there is no room).
  bool PutIfCurrent(std::int32_t key, HolderPtr holder, std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(lock_);
    if (GenerationLocked(key) != generation) return false;
    return PutLocked(key, std::move(holder));
  }

  // True when an entry was dropped.
  bool Remove(std::int32_t key) {
    std::lock_guard<std::mutex> lock(lock_);
    ++generations_[key];
    EraseFromOrder(key);
    return entries_.erase(key) != 0;
  }

  // Makes room for `n` more entries; false when `n` exceeds the capacity.
  bool MakeRoom(std::uint32_t n) {
    std::lock_guard<std::mutex> lock(lock_);
    return MakeRoomLocked(n);
  }

  std::uint64_t Generation(std::int32_t key) const {
    std::lock_guard<std::mutex> lock(lock_);
    return GenerationLocked(key);
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(lock_);
    return entries_.size();
  }

 private:
  std::uint64_t GenerationLocked(std::int32_t key) const {
    const auto it = generations_.find(key);
    return it == generations_.end() ? 0 : it->second;
  }

  void EraseFromOrder(std::int32_t key) {
    for (auto it = order_.begin(); it != order_.end();) it = *it == key ? order_.erase(it) : it + 1;
  }

  bool MakeRoomLocked(std::uint32_t n) {
    if (entries_.size() + n <= capacity_) return true;
    if (n > capacity_) return false;
    const std::size_t keep = capacity_ - n;
    while (order_.size() > keep) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
    return true;
  }

  bool PutLocked(std::int32_t key, HolderPtr holder) {
    if (!MakeRoomLocked(1)) return false;
    EraseFromOrder(key);
    order_.push_front(key);
    entries_[key] = std::move(holder);
    return true;
  }

  mutable std::mutex lock_;
  const std::uint32_t capacity_;
  std::map<std::int32_t, HolderPtr> entries_;
  std::deque<std::int32_t> order_;
  std::map<std::int32_t, std::uint64_t> generations_;
};

}  // namespace Tarsk::BL
