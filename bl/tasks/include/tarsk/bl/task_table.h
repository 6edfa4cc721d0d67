// The task manager's table of live task instances and its reader/writer
// lock: one entry per instance, each holding the instance's controller.
//
//   TaskTable table;
//   table.Add(kInitiatorUser, controller, 3);      // takes the lock itself
//   TaskTable::Lock hold(table);
//   hold.lock_shared();
//   auto it = table.FindByRuntimeId(rtid);         // the caller holds it
//   if (it != table.end()) it->controller->Stop(cause);
//
// Locks: the table's lock is taken before a controller's (task) lock, never
// after, and never while one of the task manager's smaller locks is held.
// Lookups and iteration need the lock held (shared to read, exclusive to
// add or take entries out); Add and Read take it themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <utility>

#include "platform/types.h"
#include "tarsk/bl/task_controller.h"
#include "quenta/threading/rw_mutex.h"

namespace Tarsk::BL {

// One live task instance.
struct TaskTableEntry {
  TaskTableEntry(std::int32_t initiator, TaskControllerPtr controller, std::int32_t recoveryAttempts)
      : initiator(initiator), controller(std::move(controller)), recoveryAttempts(recoveryAttempts) {}

  // Initiator of the action that prepared the instance (the scheduler finds
  // its own instances by it).
  const std::int32_t initiator;
  const TaskControllerPtr controller;
  // Read and written only atomically: the crash handling reads it while the
  // settings cache and the refill timer write it under the shared lock.
  std::atomic<std::int32_t> recoveryAttempts;
};

class TaskTable {
 public:
  using Entries = std::list<TaskTableEntry>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;

  // A hold on the table's lock, built not held (lock_shared or lock).
  class Lock : public Tarsk::rw_mutex::scoped_lock {
   public:
    explicit Lock(TaskTable& table) : scoped_lock(table.lock_) {}
  };

  TaskTable() = default;
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // Appends an instance under the exclusive lock.
  void Add(std::int32_t initiator, TaskControllerPtr controller, std::int32_t recoveryAttempts) {
    Lock hold(*this);
    hold.lock();
    entries_.emplace_back(initiator, std::move(controller), recoveryAttempts);
  }

  // Runs `read` on the controller of the entry that `find` (a lookup below)
  // finds, under the shared lock; false when it finds none.
  template <class Lookup, class Reader>
  bool Read(Lookup&& find, Reader&& read) {
    Lock hold(*this);
    hold.lock_shared();
    auto it = find(*this);
    if (it == end()) return false;
    read(*it->controller);
    return true;
  }

  // ---- With the lock held -------------------------------------------------

  // end() when no instance has the id.
  iterator FindByRuntimeId(const platform::Uuid& runtimeTaskId) {
    return Find([&](const TaskController& c) { return c.GetRuntimeTaskId() == runtimeTaskId; });
  }
  iterator FindByPersistentId(const platform::Uuid& persistentTaskId) {
    return Find([&](const TaskController& c) { return c.GetPersistentTaskId() == persistentTaskId; });
  }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }

  // Exclusive lock: the entry leaves the table for `removed` (whose owner
  // lets it go, outside the lock).
  void MoveOut(iterator it, Entries& removed) { removed.splice(removed.end(), entries_, it); }
  // Exclusive lock: every entry leaves the table for `removed`.
  void MoveAllOut(Entries& removed) { removed.splice(removed.end(), entries_); }

 private:
  template <class Matches>
  iterator Find(Matches&& matches) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (matches(*it->controller)) return it;
    }
    return entries_.end();
  }

  Tarsk::rw_mutex lock_;
  Entries entries_;
};

}  // namespace Tarsk::BL
