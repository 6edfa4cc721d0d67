// A store's database connection: opened by each operation, or held open for
// a run of operations.
//
// A store keeps its file's path: each operation opens the database, works and
// closes it. A run of reads that would open the file again and again (the
// service's start) holds the store open instead: while a StoreHold of the
// store lives, every operation of the store, on any thread, works on the one
// connection the hold opened, one operation at a time under the store's lock,
// so that a transaction of one operation never takes in another's
// statements. When the hold goes, the connection is closed and each operation
// opens the file itself again. Between operations a held connection holds no
// lock on the file: other processes read and write it as before.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "quenta/opl/query.h"
#include "storages/store_common.h"

namespace Tarsk::Storages {

// What a hold holds open.
class HeldStore {
 public:
  virtual void ReleaseHold() = 0;

 protected:
  ~HeldStore() = default;
};

// Holds a store's connection open until it goes (or Release). The store
// must outlive it. Moves; an empty hold holds nothing.
class StoreHold {
 public:
  StoreHold() = default;
  explicit StoreHold(HeldStore* store) : store_(store) {}
  StoreHold(StoreHold&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
  StoreHold& operator=(StoreHold&& other) noexcept {
    if (this != &other) {
      Release();
      store_ = std::exchange(other.store_, nullptr);
    }
    return *this;
  }
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;
  ~StoreHold() { Release(); }

  // True while it holds a connection open.
  bool Holds() const { return store_ != nullptr; }
  // Closes the connection; operations open their own from now on.
  void Release() {
    if (HeldStore* store = std::exchange(store_, nullptr)) store->ReleaseHold();
  }

 private:
  HeldStore* store_ = nullptr;
};

// The connection of one store file with the schema `Schema`.
template <class Schema>
class StoreConnection final : public HeldStore {
 public:
  using Database = Quenta::opl::schema_database<Schema>;

  explicit StoreConnection(std::wstring path) : path_(std::move(path)) {}
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;
  ~StoreConnection() { ReleaseHold(); }

  const std::wstring& Path() const { return path_; }

  // `work(db)` on the held connection, or on a connection of its own to the
  // file (made private first; no table is created), closed when `work`
  // returns. Errors of the open and of `work` pass.
  template <class F>
  decltype(auto) Use(F&& work) const {
    std::unique_lock guard(lock_);
    if (held_) return work(*held_);
    guard.unlock();
    Database db;
    Open(db);
    return work(db);
  }

  // Opens the connection that the operations share until the hold goes. A
  // store already held, or a file that does not open (logged), gives an
  // empty hold: each operation then opens the file itself, and meets the
  // failure there as it would without a hold.
  StoreHold Hold() {
    std::lock_guard guard(lock_);
    if (held_) return StoreHold();
    try {
      auto db = std::make_unique<Database>();
      Open(*db);
      held_ = std::move(db);
    } catch (const std::exception&) {
      LogStoreFailure("StoreConnection::Hold", path_);
      return StoreHold();
    }
    return StoreHold(this);
  }

  void ReleaseHold() override {
    std::lock_guard guard(lock_);
    held_.reset();
  }

 private:
  void Open(Database& db) const {
    PrepareStoreFile(path_);
    db.open(path_, true);
  }

  const std::wstring path_;
  mutable std::mutex lock_;
  std::unique_ptr<Database> held_;  // while a hold lives
};

}  // namespace Tarsk::Storages
