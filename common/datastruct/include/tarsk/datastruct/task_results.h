// Results that the download task instances hand back when they complete, and
// the polymorphic holders that carry them.
#pragma once

#include <cstdint>
#include <memory>

#include "quenta/serialization/container.h"
#include "tarsk/datastruct/patch_info.h"
#include "tarsk/datastruct/task_types.h"

namespace Tarsk {

inline constexpr TaskType kDownloadBasesTaskType = 16390;
inline constexpr TaskType kDownloadComponentsTaskType = 16391;

struct DownloadBasesResult {
  bool BasesDownloaded = false;  // new bases arrived: the bases update goes on to test them
  // The release date of the index the run downloaded from (seconds since
  // 1970 UTC); 0 when the index tells none.
  std::int64_t IndexDate = 0;
  friend bool operator==(const DownloadBasesResult&, const DownloadBasesResult&) = default;
};

struct DownloadComponentsResult {
  PatchInfoList AvailableEntries;   // replace the stored available entries
  PatchInfoList DownloadedPatches;  // patches to install (kind 2) and to recall (kind 3)
  friend bool operator==(const DownloadComponentsResult& a, const DownloadComponentsResult& b) {
    return Equal(a.AvailableEntries, b.AvailableEntries) && Equal(a.DownloadedPatches, b.DownloadedPatches);
  }
};

// Each Load reads into a copy and assigns only when the whole record was read.
void Save(Quenta::Serialization::IContainer& container, const DownloadBasesResult& result);
void Load(const Quenta::Serialization::IContainer& container, DownloadBasesResult& result);
void Save(Quenta::Serialization::IContainer& container, const DownloadComponentsResult& result);
void Load(const Quenta::Serialization::IContainer& container, DownloadComponentsResult& result);

class TaskResultHolderBase {
 public:
  virtual ~TaskResultHolderBase() = default;
  virtual TaskType GetType() const = 0;
  virtual void Save(Quenta::Serialization::IContainer& container) const = 0;
  virtual void Load(const Quenta::Serialization::IContainer& container) = 0;
  // Adds the result of another instance of the same task type; another type
  // raises ProductError 101 and changes nothing.
  virtual void Append(const TaskResultHolderBase& other) = 0;

  // A new, empty holder for 16390 or 16391; ProductError 101 otherwise.
  static std::shared_ptr<TaskResultHolderBase> Create(TaskType type);
};

template <TaskType Type>
class TaskResultHolder;

template <>
class TaskResultHolder<kDownloadBasesTaskType> final : public TaskResultHolderBase {
 public:
  TaskType GetType() const override { return kDownloadBasesTaskType; }
  void Save(Quenta::Serialization::IContainer& container) const override;
  void Load(const Quenta::Serialization::IContainer& container) override;
  // BasesDownloaded becomes this or the other's. IndexDate becomes that of
  // the index the downloaded bases came from: of the one that downloaded
  // bases, the earlier of two that both did (0 when either is undated), the
  // later of two that did not.
  void Append(const TaskResultHolderBase& other) override;

  DownloadBasesResult& Result() { return result_; }
  const DownloadBasesResult& Result() const { return result_; }

 private:
  DownloadBasesResult result_;
};

template <>
class TaskResultHolder<kDownloadComponentsTaskType> final : public TaskResultHolderBase {
 public:
  TaskType GetType() const override { return kDownloadComponentsTaskType; }
  void Save(Quenta::Serialization::IContainer& container) const override;
  void Load(const Quenta::Serialization::IContainer& container) override;
  // Appends the other's entries to both lists in order; the entries are shared.
  void Append(const TaskResultHolderBase& other) override;

  DownloadComponentsResult& Result() { return result_; }
  const DownloadComponentsResult& Result() const { return result_; }

 private:
  DownloadComponentsResult result_;
};

}  // namespace Tarsk
