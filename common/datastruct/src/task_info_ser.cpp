/*
 * Saves and loads the persistent, runtime and historical records of a task, the TaskInfo that
 * nests them with a schedule, and lists of runtime records and of whole tasks. A Save writes a 1.0
 * version header and then the fields under fixed tags. A Load checks that header before it touches
 * a field. Record loads fill a copy of the target and assign it last, so a read that throws leaves
 * the caller's record as it was; list loads get the same effect by building a new vector.
 */
#include <ctime>

#include "platform/clock.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/datastruct/task_info.h"
#include "tool/error.h"
// After the record headers: the list helpers call their Save and Load.
#include "record_io.h"

namespace Tarsk {
namespace {

namespace qs = Quenta::Serialization;
// Reported by IncompatibleVersionError together with the numbers passed to ReadHeader. Those
// numbers are literals that tell the failing reader apart, so they do not move when this file is
// edited.
constexpr const char kSource[] = "common/datastruct/TaskInfoSer";

// Shares id 1 with kItems without a clash: this tag is used inside the child container made for
// one UUID, kItems directly in a list's container.
constexpr qs::Tag kUuid{1, L"UUID"};
constexpr qs::Tag kItems{1, L"Items"};

namespace persistent {
constexpr qs::Tag kPersistentTaskId{1, L"PersistentTaskId"};
constexpr qs::Tag kType{2, L"Type"};
constexpr qs::Tag kCategory{3, L"Category"};
constexpr qs::Tag kName{4, L"Name"};
constexpr qs::Tag kAlias{5, L"Alias"};
constexpr qs::Tag kDescription{6, L"Description"};
constexpr qs::Tag kCreationTime{7, L"CreationTime"};
}  // namespace persistent

namespace runtime {
// Ids start again at 1 for each record, because each record is saved into a container of its own.
// The namespaces keep constants of the same name apart, such as kPersistentTaskId here and in
// persistent.
constexpr qs::Tag kPersistentTaskId{1, L"PersistentTaskId"};
constexpr qs::Tag kRuntimeTaskId{2, L"RuntimeTaskId"};
constexpr qs::Tag kCurrentState{3, L"CurrentState"};
constexpr qs::Tag kPreviousState{4, L"PreviousState"};
constexpr qs::Tag kCompletePercent{5, L"CompletePercent"};
constexpr qs::Tag kStartTime{6, L"StartTime"};
constexpr qs::Tag kEstimatedFinishTime{7, L"EstimatedFinishTime"};
}  // namespace runtime

namespace historical {
constexpr qs::Tag kPersistentTaskId{1, L"PersistentTaskId"};
constexpr qs::Tag kLastRuntimeTaskId{2, L"LastRuntimeTaskId"};
constexpr qs::Tag kLastFinalState{3, L"LastFinalState"};
constexpr qs::Tag kLastStartTime{4, L"LastStartTime"};
constexpr qs::Tag kLastFinishTime{5, L"LastFinishTime"};
constexpr qs::Tag kLastCompletedTime{6, L"LastCompletedTime"};
constexpr qs::Tag kLastCompletePercent{7, L"LastCompletePercent"};
}  // namespace historical

namespace info {
constexpr qs::Tag kPersistentInfo{1, L"PersistentInfo"};
constexpr qs::Tag kRuntimeInfo{2, L"RuntimeInfo"};
constexpr qs::Tag kHistoricalInfo{3, L"HistoricalInfo"};
constexpr qs::Tag kActualSchedule{4, L"ActualSchedule"};
}  // namespace info

}  // namespace

// A new record is stamped with the current time. Load replaces the stamp with the stored one.
TaskPersistentInfo::TaskPersistentInfo() : CreationTime(platform::clock::UnixSeconds()) {}

TaskPersistentInfo::TaskPersistentInfo(const platform::Uuid& id, TaskType type, TaskCategory category)
    : PersistentTaskId(id), Type(type), Category(category), CreationTime(platform::clock::UnixSeconds()) {}

// With two strings the second is the description, and Alias keeps its default. The overload below
// takes the alias between the two.
TaskPersistentInfo::TaskPersistentInfo(const platform::Uuid& id, TaskType type, TaskCategory category,
                                       std::wstring name, std::wstring description)
    : PersistentTaskId(id),
      Type(type),
      Category(category),
      Name(std::move(name)),
      Description(std::move(description)),
      CreationTime(platform::clock::UnixSeconds()) {}

TaskPersistentInfo::TaskPersistentInfo(const platform::Uuid& id, TaskType type, TaskCategory category,
                                       std::wstring name, std::wstring alias, std::wstring description)
    : PersistentTaskId(id),
      Type(type),
      Category(category),
      Name(std::move(name)),
      Alias(std::move(alias)),
      Description(std::move(description)),
      CreationTime(platform::clock::UnixSeconds()) {}

// The one constructor that takes the creation time from the caller instead of the clock.
TaskPersistentInfo::TaskPersistentInfo(const platform::Uuid& id, TaskType type, TaskCategory category,
                                       std::wstring name, std::wstring alias, std::wstring description,
                                       std::int64_t creationTime)
    : PersistentTaskId(id),
      Type(type),
      Category(category),
      Name(std::move(name)),
      Alias(std::move(alias)),
      Description(std::move(description)),
      CreationTime(creationTime) {}

// Neighbouring parameters share a type, so swapping the two ids, the two states or the two times
// still compiles. The order is persistent before runtime, current before previous, start before
// finish.
TaskRuntimeInfo::TaskRuntimeInfo(const platform::Uuid& persistentId, const platform::Uuid& runtimeId,
                                 TaskState current, TaskState previous, std::uint8_t completePercent,
                                 std::int64_t startTime, std::int64_t estimatedFinishTime)
    : PersistentTaskId(persistentId),
      RuntimeTaskId(runtimeId),
      CurrentState(current),
      PreviousState(previous),
      CompletePercent(completePercent),
      StartTime(startTime),
      EstimatedFinishTime(estimatedFinishTime) {}

// The three times are all 64-bit integers and are told apart by position alone: start, finish,
// completed.
TaskHistoricalInfo::TaskHistoricalInfo(const platform::Uuid& persistentId, const platform::Uuid& lastRuntimeId,
                                       TaskState lastFinal, std::int64_t lastStart, std::int64_t lastFinish,
                                       std::int64_t lastCompleted, std::uint8_t lastCompletePercent)
    : PersistentTaskId(persistentId),
      LastRuntimeTaskId(lastRuntimeId),
      LastFinalState(lastFinal),
      LastStartTime(lastStart),
      LastFinishTime(lastFinish),
      LastCompletedTime(lastCompleted),
      LastCompletePercent(lastCompletePercent) {}

// Puts the UUID in a child container at the tag, under its own inner tag. ReadUuidField walks the
// same two levels, so the two must change together.
void WriteUuidField(qs::IContainer& c, const qs::Tag& tag, const platform::Uuid& id) {
  qs::WriteGuid(*c.CreateContainer(tag), kUuid, id);
}

void ReadUuidField(const qs::IContainer& c, const qs::Tag& tag, platform::Uuid& id) {
  qs::ReadGuid(*c.GetContainer(tag), kUuid, id);
}

void Save(qs::IContainer& c, const TaskPersistentInfo& v) {
  using namespace persistent;
  detail::WriteHeader(c, 1, 0);
  WriteUuidField(c, kPersistentTaskId, v.PersistentTaskId);
  // The braces make the compiler refuse a TaskType that could lose bits in 32. Category is an
  // enumeration and needs the explicit cast.
  c.Write(kType, std::int32_t{v.Type});
  c.Write(kCategory, static_cast<std::int32_t>(v.Category));
  c.Write(kName, v.Name);
  c.Write(kAlias, v.Alias);
  c.Write(kDescription, v.Description);
  c.Write(kCreationTime, v.CreationTime);
}

// The order of the reads does not have to follow Save, since each field is found by its tag; the
// header check has to come first.
void Load(const qs::IContainer& c, TaskPersistentInfo& target) {
  using namespace persistent;
  detail::ReadHeader(c, 1, kSource, 79, 85);
  // Works on a copy: if, say, Description is missing, the id and name already read are dropped
  // with v and target stays whole.
  TaskPersistentInfo v = target;
  ReadUuidField(c, kPersistentTaskId, v.PersistentTaskId);
  // ReadInt32 casts without a range check, so a number that names no known type or category is
  // carried as stored.
  detail::ReadInt32(c, kType, v.Type);
  detail::ReadInt32(c, kCategory, v.Category);
  c.Read(kName, v.Name);
  c.Read(kAlias, v.Alias);
  c.Read(kDescription, v.Description);
  c.Read(kCreationTime, v.CreationTime);
  target = std::move(v);
}

void Save(qs::IContainer& c, const TaskRuntimeInfo& v) {
  using namespace runtime;
  detail::WriteHeader(c, 1, 0);
  WriteUuidField(c, kPersistentTaskId, v.PersistentTaskId);
  WriteUuidField(c, kRuntimeTaskId, v.RuntimeTaskId);
  c.Write(kCurrentState, static_cast<std::int32_t>(v.CurrentState));
  c.Write(kPreviousState, static_cast<std::int32_t>(v.PreviousState));
  // Written in its own type, not widened like the states. The Load below reads into the same type,
  // and a change of width has to be made on both sides.
  c.Write(kCompletePercent, v.CompletePercent);
  c.Write(kStartTime, v.StartTime);
  c.Write(kEstimatedFinishTime, v.EstimatedFinishTime);
}

void Load(const qs::IContainer& c, TaskRuntimeInfo& target) {
  using namespace runtime;
  detail::ReadHeader(c, 1, kSource, 241, 247);
  TaskRuntimeInfo v = target;
  ReadUuidField(c, kPersistentTaskId, v.PersistentTaskId);
  ReadUuidField(c, kRuntimeTaskId, v.RuntimeTaskId);
  detail::ReadInt32(c, kCurrentState, v.CurrentState);
  detail::ReadInt32(c, kPreviousState, v.PreviousState);
  c.Read(kCompletePercent, v.CompletePercent);
  c.Read(kStartTime, v.StartTime);
  c.Read(kEstimatedFinishTime, v.EstimatedFinishTime);
  target = v;
}

// Same scheme as the runtime record, with ids numbered for this record alone: id 2 is the last
// runtime id here.
void Save(qs::IContainer& c, const TaskHistoricalInfo& v) {
  using namespace historical;
  detail::WriteHeader(c, 1, 0);
  WriteUuidField(c, kPersistentTaskId, v.PersistentTaskId);
  WriteUuidField(c, kLastRuntimeTaskId, v.LastRuntimeTaskId);
  c.Write(kLastFinalState, static_cast<std::int32_t>(v.LastFinalState));
  c.Write(kLastStartTime, v.LastStartTime);
  c.Write(kLastFinishTime, v.LastFinishTime);
  c.Write(kLastCompletedTime, v.LastCompletedTime);
  c.Write(kLastCompletePercent, v.LastCompletePercent);
}

void Load(const qs::IContainer& c, TaskHistoricalInfo& target) {
  using namespace historical;
  detail::ReadHeader(c, 1, kSource, 403, 409);
  TaskHistoricalInfo v = target;
  ReadUuidField(c, kPersistentTaskId, v.PersistentTaskId);
  ReadUuidField(c, kLastRuntimeTaskId, v.LastRuntimeTaskId);
  // The state goes through a 32-bit temporary because Save wrote it as one.
  detail::ReadInt32(c, kLastFinalState, v.LastFinalState);
  c.Read(kLastStartTime, v.LastStartTime);
  c.Read(kLastFinishTime, v.LastFinishTime);
  c.Read(kLastCompletedTime, v.LastCompletedTime);
  c.Read(kLastCompletePercent, v.LastCompletePercent);
  target = v;
}

void Save(qs::IContainer& c, const TaskInfo& v) {
  using namespace info;
  detail::WriteHeader(c, 1, 0);
  // The nested Save writes a version header into the child container as well, so each part can
  // change its version without touching the header of TaskInfo.
  Save(*c.CreateContainer(kPersistentInfo), v.PersistentInfo);
  Save(*c.CreateContainer(kRuntimeInfo), v.RuntimeInfo);
  Save(*c.CreateContainer(kHistoricalInfo), v.HistoricalInfo);
  // Makes the child container itself, which is why no CreateContainer appears here. The Load below
  // opens that child directly.
  WriteTaskScheduleField(c, kActualSchedule, v.ActualSchedule);
}

// Each nested Load protects its own part only. The outer copy is what keeps target unchanged when,
// for example, the schedule fails after the other three parts were read.
void Load(const qs::IContainer& c, TaskInfo& target) {
  using namespace info;
  detail::ReadHeader(c, 1, kSource, 496, 502);
  TaskInfo v = target;
  Load(*c.GetContainer(kPersistentInfo), v.PersistentInfo);
  Load(*c.GetContainer(kRuntimeInfo), v.RuntimeInfo);
  Load(*c.GetContainer(kHistoricalInfo), v.HistoricalInfo);
  Load(*c.GetContainer(kActualSchedule), v.ActualSchedule);
  target = std::move(v);
}

// SaveList looks for null elements before it creates the array, so a list with one throws after
// the header is written and leaves no half-filled array.
void Save(qs::IContainer& c, const TaskInfoList& list) {
  detail::WriteHeader(c, 1, 0);
  detail::SaveList(c, kItems, list);
}

void Load(const qs::IContainer& c, TaskInfoList& list) {
  detail::ReadHeader(c, 1, kSource, 565, 571);
  // The elements are new records. Those the caller's list pointed to are not modified, only
  // released by this list.
  list = detail::LoadList<TaskInfo>(c, kItems);
}

// Has the same outer layout as a TaskInfoList: a 1.0 header and the elements under kItems. The
// reader must know which list it expects; the difference shows in the elements.
void Save(qs::IContainer& c, const TaskRuntimeInfoList& list) {
  detail::WriteHeader(c, 1, 0);
  detail::SaveList(c, kItems, list);
}

void Load(const qs::IContainer& c, TaskRuntimeInfoList& list) {
  detail::ReadHeader(c, 1, kSource, 322, 328);
  list = detail::LoadList<TaskRuntimeInfo>(c, kItems);
}

}  // namespace Tarsk
