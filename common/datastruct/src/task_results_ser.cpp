/*
 * Saves and loads the results of the two download task types and wraps each in a holder that is
 * used through TaskResultHolderBase. Create picks the holder from the task type; its Save and Load
 * forward to the free functions here. Append merges another holder of the same type into this one
 * and throws before changing anything if the types differ.
 */
#include "tarsk/datastruct/task_results.h"

#include <algorithm>
#include "tool/error.h"
// After the record headers: the list helpers call their Save and Load.
#include "record_io.h"

namespace Tarsk {
namespace {

namespace qs = Quenta::Serialization;
constexpr const char kSource[] = "common/datastruct/task_results_ser";

// The stored names are bare digits, and ids count per record, so id 1 here and in
// kAvailableEntries do not meet.
constexpr qs::Tag kBasesDownloaded{1, L"1"};
constexpr qs::Tag kIndexDate{2, L"2"};  // from version 1.1
constexpr qs::Tag kAvailableEntries{1, L"1"};
constexpr qs::Tag kDownloadedPatches{2, L"2"};

// The product error of an unknown or mismatched task type.
constexpr std::int16_t kUnknownTaskType = 101;

}  // namespace

void Save(qs::IContainer& c, const DownloadBasesResult& r) {
  // Minor 1 announces IndexDate. Load reads that field only when the stored minor says it is
  // there.
  detail::WriteHeader(c, 1, 1);
  c.Write(kBasesDownloaded, r.BasesDownloaded);
  c.Write(kIndexDate, r.IndexDate);
}

void Load(const qs::IContainer& c, DownloadBasesResult& target) {
  const std::uint16_t minor = detail::ReadHeader(c, 1, kSource, 55, 61);
  DownloadBasesResult r = target;
  c.Read(kBasesDownloaded, r.BasesDownloaded);
  // A 1.0 record carries no date. Without this reset the target's earlier date would be paired
  // with the newly loaded flag.
  r.IndexDate = 0;
  if (minor >= 1) c.Read(kIndexDate, r.IndexDate);
  target = r;
}

void Save(qs::IContainer& c, const DownloadComponentsResult& r) {
  // Major 2 also keeps the two results apart: loading this data as a DownloadBasesResult, which
  // takes major 1, is refused.
  detail::WriteHeader(c, 2, 0);
  Save(c, kAvailableEntries, r.AvailableEntries);
  Save(c, kDownloadedPatches, r.DownloadedPatches);
}

void Load(const qs::IContainer& c, DownloadComponentsResult& target) {
  detail::ReadHeader(c, 2, kSource, 116, 122);
  // Starts from an empty record instead of a copy of target, since both of its lists are loaded
  // below.
  DownloadComponentsResult r;
  Load(c, kAvailableEntries, r.AvailableEntries);
  Load(c, kDownloadedPatches, r.DownloadedPatches);
  target = std::move(r);
}

// The result is an empty holder of the matching type, ready for Load or Append; a type without a
// holder throws.
std::shared_ptr<TaskResultHolderBase> TaskResultHolderBase::Create(TaskType type) {
  switch (type) {
    case kDownloadBasesTaskType:
      return std::make_shared<TaskResultHolder<kDownloadBasesTaskType>>();
    case kDownloadComponentsTaskType:
      return std::make_shared<TaskResultHolder<kDownloadComponentsTaskType>>();
    default:
      throw ProductError(kUnknownTaskType, "common/datastruct/taskresultholder", 26);
  }
}

namespace {
// Has to run before the static_casts in Append, which are valid only when the other holder has the
// same type.
void CheckSameType(const TaskResultHolderBase& self, const TaskResultHolderBase& other) {
  if (other.GetType() != self.GetType()) throw ProductError(kUnknownTaskType, "common/datastruct/TaskResultHolder", 75);
}
}  // namespace

void TaskResultHolder<kDownloadBasesTaskType>::Save(qs::IContainer& c) const { Tarsk::Save(c, result_); }
void TaskResultHolder<kDownloadBasesTaskType>::Load(const qs::IContainer& c) { Tarsk::Load(c, result_); }
void TaskResultHolder<kDownloadBasesTaskType>::Append(const TaskResultHolderBase& other) {
  CheckSameType(*this, other);
  const DownloadBasesResult theirs = static_cast<const TaskResultHolder<kDownloadBasesTaskType>&>(other).result_;
  DownloadBasesResult merged = result_;
  if (theirs.BasesDownloaded && result_.BasesDownloaded) {
    // Bases from two indexes are only as new as the older of them; an
    // undated one leaves the whole undated.
    merged.IndexDate =
        result_.IndexDate == 0 || theirs.IndexDate == 0 ? 0 : std::min(result_.IndexDate, theirs.IndexDate);
  } else if (theirs.BasesDownloaded) {
    // Only the other side has bases, so its date wins even over a later one here: a date without
    // bases describes nothing that was merged.
    merged.IndexDate = theirs.IndexDate;
  } else if (!result_.BasesDownloaded) {
    // Neither side has bases, so the later date is kept. When only this side has them, no branch
    // runs and its own date stays.
    merged.IndexDate = std::max(result_.IndexDate, theirs.IndexDate);
  }
  // Set after the branches, which need the flags as they were before the merge.
  merged.BasesDownloaded = result_.BasesDownloaded || theirs.BasesDownloaded;
  result_ = merged;
}

void TaskResultHolder<kDownloadComponentsTaskType>::Save(qs::IContainer& c) const { Tarsk::Save(c, result_); }
void TaskResultHolder<kDownloadComponentsTaskType>::Load(const qs::IContainer& c) { Tarsk::Load(c, result_); }
void TaskResultHolder<kDownloadComponentsTaskType>::Append(const TaskResultHolderBase& other) {
  CheckSameType(*this, other);
  // The entries are shared pointers, so the merged lists point to the same patches as the other
  // holder. Order is kept and duplicates are not removed.
  const auto& theirs = static_cast<const TaskResultHolder<kDownloadComponentsTaskType>&>(other).result_;
  // Copy first so that appending a holder to itself is well defined.
  PatchInfoList available = result_.AvailableEntries;
  PatchInfoList downloaded = result_.DownloadedPatches;
  available.insert(available.end(), theirs.AvailableEntries.begin(), theirs.AvailableEntries.end());
  downloaded.insert(downloaded.end(), theirs.DownloadedPatches.begin(), theirs.DownloadedPatches.end());
  // Both lists are complete by now, so a failed allocation above leaves the result unchanged.
  result_.AvailableEntries = std::move(available);
  result_.DownloadedPatches = std::move(downloaded);
}

}  // namespace Tarsk
