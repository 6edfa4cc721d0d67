/*
 * Keeps the task manager's state in one database file: active tasks with their runtime info and
 * restore contexts, last scheduled times, important action completions and the last outcome of
 * each task. TaskManagerPersistentData turns arguments into records and passes them to
 * TaskManagerPersistentDataImpl, which holds the database, one mutex and two in-memory maps. Open
 * has to come first, since database access raises until then; callers see that as false, -1 or a
 * log entry. Action times are answered from memory, which Open fills and updates write through;
 * scheduled times are cached as they are used.
 */
#include "storages/taskmgr_data.h"

#include <ctime>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "quenta/opl/query.h"
#include "quenta/serialization/stldtree.h"
#include "storages/store_common.h"

namespace Tarsk::BL {

namespace {

namespace opl = Quenta::opl;

// Created on first use, so logging does not depend on the order in which static objects are
// initialised.
logging::logger& Log() {
  static logging::logger log = logging::log_manager::default_manager().get_logger("bl");
  return log;
}

// Ids are stored as text. Loading many rows wraps Parse in a try block per row, so a malformed id
// costs that row and not the whole load.
std::string Text(const Quenta::UUID& id) { return Quenta::uuid_to_string(id); }
Quenta::UUID Parse(const std::string& text) { return Quenta::uuid_from_string(text.c_str()); }

}  // namespace

// The runtime id is the key and the persistent id a plain column, so two runs of the same task can
// be stored side by side.
ActiveTaskRecord::ActiveTaskRecord(const Quenta::UUID& runtime_id, const TaskPersistentInfo& info)
    : rtid(Text(runtime_id)),
      ptid(Text(info.PersistentTaskId)),
      category(info.Category),
      type(info.Type),
      name(info.Name),
      alias(info.Alias),
      desc(info.Description) {}

// Fills in the key only, which is all erase_by_key needs to find the row.
ActiveTaskRecord::ActiveTaskRecord(const Quenta::UUID& runtime_id) : rtid(Text(runtime_id)) {}

// The runtime id is not part of the result; LoadActiveTasks takes it from rtid and uses it as the
// map key.
TaskPersistentInfo ActiveTaskRecord::ToPersistentInfo() const {
  return TaskPersistentInfo(Parse(ptid), type, static_cast<TaskCategory>(category), name, alias, desc);
}

// The user and the reason arrive separately from info and are kept only in the row; ToRuntimeInfo
// leaves them out, so LoadActiveTaskRuntimeInfo hands them back through its own parameters.
ActiveTaskRuntimeInfoRecord::ActiveTaskRuntimeInfoRecord(const TaskRuntimeInfo& info, std::wstring user,
                                                         std::int32_t reason)
    : rtid(Text(info.RuntimeTaskId)),
      currentState(info.CurrentState),
      previousState(info.PreviousState),
      completePercent(info.CompletePercent),
      startTime(info.StartTime),
      estimatedFinishTime(info.EstimatedFinishTime),
      stateChangeUser(std::move(user)),
      stateChangeReason(reason) {}

ActiveTaskRuntimeInfoRecord::ActiveTaskRuntimeInfoRecord(const Quenta::UUID& runtime_id) : rtid(Text(runtime_id)) {}

// This table has no column for the first id, so it comes back as an empty UUID whatever the saved
// info held.
TaskRuntimeInfo ActiveTaskRuntimeInfoRecord::ToRuntimeInfo() const {
  return TaskRuntimeInfo(Quenta::UUID{}, Parse(rtid), static_cast<TaskState>(currentState),
                         static_cast<TaskState>(previousState), completePercent, startTime, estimatedFinishTime);
}

ActiveTaskRestoreContextRecord::ActiveTaskRestoreContextRecord(const Quenta::UUID& runtime_id,
                                                               std::vector<unsigned char> context)
    : rtid(Text(runtime_id)), restoreContext(std::move(context)) {}

// Keyed by the persistent id, so each task has one row and saving a newer outcome replaces the
// previous one.
TaskHistoricalInfoRecord::TaskHistoricalInfoRecord(const TaskHistoricalInfo& info)
    : PersistentTaskId(Text(info.PersistentTaskId)),
      LastRuntimeTaskId(Text(info.LastRuntimeTaskId)),
      LastFinalState(info.LastFinalState),
      LastStartTime(info.LastStartTime),
      LastFinishTime(info.LastFinishTime),
      LastCompletedTime(info.LastCompletedTime),
      LastCompletePercent(info.LastCompletePercent) {}

TaskHistoricalInfo TaskHistoricalInfoRecord::ToHistoricalInfo() const {
  return TaskHistoricalInfo(Parse(PersistentTaskId), Parse(LastRuntimeTaskId), static_cast<TaskState>(LastFinalState),
                            LastStartTime, LastFinishTime, LastCompletedTime, LastCompletePercent);
}

// Table and column names, odd spellings included, are the format of the file. After a rename, Open
// would create a new empty table and the old rows would no longer be found. The column names
// passed to ReadOne ("rtid", "ptid", "action") must match the ones declared here.
void Schema::declare(opl::schema<Schema>& s) {
  s.declare_table<ActiveTaskRecord>("ActiveTaskInfo")
      .declare_key(&ActiveTaskRecord::rtid, "rtid")
      .declare_field(&ActiveTaskRecord::ptid, "ptid")
      .declare_field(&ActiveTaskRecord::category, "category")
      .declare_field(&ActiveTaskRecord::type, "type")
      .declare_field(&ActiveTaskRecord::name, "name")
      .declare_field(&ActiveTaskRecord::alias, "alias")
      .declare_field(&ActiveTaskRecord::desc, "desc");
  // Shares the rtid key with ActiveTaskInfo and ActiveTaskRestoreContext, but no link between the
  // tables is declared; RemoveActiveTask keeps them in step by clearing all three.
  s.declare_table<ActiveTaskRuntimeInfoRecord>("ActiveTaskRuntimeInfo")
      .declare_key(&ActiveTaskRuntimeInfoRecord::rtid, "rtid")
      .declare_field(&ActiveTaskRuntimeInfoRecord::currentState, "currentState")
      .declare_field(&ActiveTaskRuntimeInfoRecord::previousState, "previousState")
      .declare_field(&ActiveTaskRuntimeInfoRecord::completePercent, "completePercent")
      .declare_field(&ActiveTaskRuntimeInfoRecord::startTime, "startTime")
      .declare_field(&ActiveTaskRuntimeInfoRecord::estimatedFinishTime, "estimatedFinishTime")
      .declare_field(&ActiveTaskRuntimeInfoRecord::stateChangeUser, "stateChangeUser")
      .declare_field(&ActiveTaskRuntimeInfoRecord::stateChangeReason, "stateChangeReason");
  s.declare_table<ActiveTaskRestoreContextRecord>("ActiveTaskRestoreContext")
      .declare_key(&ActiveTaskRestoreContextRecord::rtid, "rtid")
      .declare_field(&ActiveTaskRestoreContextRecord::restoreContext, "restoreContext");
  // The id is a wide string in this table, unlike the narrow rtid columns, which is why callers
  // pass it through FromUtf8 first.
  s.declare_table<SchedulingHistoryRecord>("SchedulingHistory")
      .declare_key(&SchedulingHistoryRecord::ptid, "ptid")
      .declare_field(&SchedulingHistoryRecord::last_scheduled_time, "last_scheduled_time");
  s.declare_table<ImpotantActionCompletionRecord>("ImpotantActionCompletion")
      .declare_key(&ImpotantActionCompletionRecord::action, "action")
      .declare_field(&ImpotantActionCompletionRecord::completion_time, "completion_time")
      .declare_field(&ImpotantActionCompletionRecord::additional_data, "additional_data");
  s.declare_table<TaskHistoricalInfoRecord>("TaskHistoricalInfo")
      .declare_key(&TaskHistoricalInfoRecord::PersistentTaskId, "PersistentTaskId")
      .declare_field(&TaskHistoricalInfoRecord::LastRuntimeTaskId, "LastRuntimeTaskId")
      .declare_field(&TaskHistoricalInfoRecord::LastFinalState, "LastFinalState")
      .declare_field(&TaskHistoricalInfoRecord::LastStartTime, "LastStartTime")
      .declare_field(&TaskHistoricalInfoRecord::LastFinishTime, "LastFinishTime")
      .declare_field(&TaskHistoricalInfoRecord::LastCompletedTime, "LastCompletedTime")
      .declare_field(&TaskHistoricalInfoRecord::LastCompletePercent, "LastCompletePercent");
}

// Does the locking for the public class. lock_ guards the database and both maps and is not
// recursive, so a method that takes it must not be called by code already holding it; such code
// uses Db(), which does not lock.
class TaskManagerPersistentDataImpl {
 public:
  // A time of -1 means no completion is known. The data pointer is never null, so readers may
  // dereference it unchecked.
  struct ActionEntry {
    std::int64_t time = -1;
    std::shared_ptr<std::vector<unsigned char>> data = std::make_shared<std::vector<unsigned char>>();
  };

  explicit TaskManagerPersistentDataImpl(std::wstring path) : path_(std::move(path)) {
    // Indexing creates an empty entry for each known code. No code is added later: SetAction
    // ignores others and GetAction returns false for them.
    for (std::int32_t code : {FullScan, BasesUpdate, CriticalAreasScan, BasesUpdateAttempt}) actions_[code];
  }

  // An empty path, which the default constructor passes, selects taskmgr.dat in the Data folder.
  std::wstring Path() const { return path_.empty() ? Storages::DataFilePath(L"taskmgr.dat") : path_; }

  void OpenFile() {
    std::lock_guard guard(lock_);
    const std::wstring path = Path();
    // Makes the folder and a private file before the database opens it, so a new store never
    // starts with wider permissions.
    Storages::PrepareStoreFile(path);
    db_.open(path);  // creates each missing table
    // Set only after open has returned; if it throws, Db() keeps refusing access.
    open_ = true;
    // Still needed after PrepareStoreFile, which does not change the mode of a file that was there
    // already.
    Storages::HideStoreFile(path);
  }

  // The caller must hold lock_, since the returned database is shared by all threads.
  opl::schema_database<Schema>& Db() {
    if (!open_) Quenta::marl::raise_marl_error(static_cast<std::uint32_t>(-1), "store is not open", __FILE__, __LINE__);
    return db_;
  }

  // Deletes the record's row and inserts the record, in one transaction.
  template <class R>
  void Replace(R& record) {
    // Held until after the commit: the connection is shared, so another thread's statements could
    // otherwise end up inside this transaction.
    std::lock_guard guard(lock_);
    auto& db = Db();
    Quenta::marl::transaction tx(db.connection());
    db.erase_by_key(record);
    db.insert(record);
    tx.commit();
  }

  // Returns false when no row has the key. K has to fit the type of the column: std::string for
  // rtid, std::wstring for the ptid of SchedulingHistory, std::int32_t for action.
  template <class R, class K>
  bool ReadOne(const char* key_column, const K& key, R& record) {
    std::lock_guard guard(lock_);
    const auto& m = opl::record_mapping<R>::instance();
    return opl::query<R>(Db()).where(opl::equal<K>(m.field(key_column), key)).try_top(record);
  }

  // Every row of the table; a row whose columns cannot be read (a value of
  // another type) is logged under `op` and skipped.
  template <class R>
  std::vector<R> ReadAll(const char* op) {
    std::lock_guard guard(lock_);
    std::vector<R> rows;
    auto c = opl::query<R>(Db()).cursor();
    // An upper bound, since unreadable rows are skipped: with 10 rows and 1 bad one, the result
    // has 9.
    rows.reserve(c.count());
    // The step to the next row sits in the loop header so that the continue after a bad row still
    // advances the cursor.
    for (; !c.eof(); c.move_next()) {
      // A new record for each row, so a fetch that fails halfway leaves nothing behind for the
      // next one.
      R r;
      try {
        c.fetch(r);
      } catch (const std::exception& e) {
        NORVA_LOG(Log(), 200, op, "skipped unreadable row, error: " << Quenta::ErrorText(e));
        continue;
      }
      rows.push_back(std::move(r));
    }
    return rows;
  }

  // The result is -1 both for a missing row and for a stored time of -1, and InitImportantAction
  // treats the two alike. Without a row, data is left as it was.
  std::int64_t ReadImportantAction(std::int32_t code, std::vector<unsigned char>& data) {
    ImpotantActionCompletionRecord r;
    if (!ReadOne("action", code, r)) return -1;
    data.swap(r.additional_data);
    return r.completion_time;
  }

  void StoreImportantAction(std::int32_t code, std::int64_t time, const std::vector<unsigned char>& data) {
    ImpotantActionCompletionRecord r(code, time, data);
    Replace(r);
  }

  void SetAction(std::int32_t code, std::int64_t time, const std::vector<unsigned char>& data) {
    std::lock_guard guard(lock_);
    auto it = actions_.find(code);
    if (it == actions_.end()) return;
    it->second.time = time;
    // Installs a new vector instead of changing the old one, so an entry that GetAction copied
    // earlier can be read without the lock.
    it->second.data = std::make_shared<std::vector<unsigned char>>(data);
  }

  bool GetAction(std::int32_t code, ActionEntry& entry) {
    std::lock_guard guard(lock_);
    auto it = actions_.find(code);
    if (it == actions_.end()) return false;
    // Copies the time and the shared pointer but not the bytes, which keeps the time under the
    // lock short.
    entry = it->second;
    return true;
  }

  // A stored time wins over the default. On a first open with default 1000, memory and table both
  // get 1000; an open at 2000 then reads 1000 and keeps it. With default -1 the row holds -1,
  // which counts as missing, so the next open simply writes it again.
  void InitImportantAction(std::int32_t code, std::int64_t default_time) {
    std::vector<unsigned char> data;
    const std::int64_t stored = ReadImportantAction(code, data);
    if (stored == -1) {
      SetAction(code, default_time, data);
      StoreImportantAction(code, default_time, data);
    } else {
      SetAction(code, stored, data);
    }
  }

  // Public because TaskManagerPersistentData locks it directly when it erases rows or uses
  // scheduled_.
  std::mutex lock_;
  // Last scheduled time by persistent task id. It holds only ids that were updated or read
  // successfully, so a missing entry means the table must be asked.
  std::map<Quenta::UUID, std::int64_t, Quenta::uuid_less_t> scheduled_;

 private:
  std::wstring path_;
  opl::schema_database<Schema> db_;
  bool open_ = false;
  std::map<std::int32_t, ActionEntry> actions_;
};

TaskManagerPersistentData::TaskManagerPersistentData() : TaskManagerPersistentData(std::wstring()) {}

TaskManagerPersistentData::TaskManagerPersistentData(std::wstring path)
    : impl_(std::make_shared<TaskManagerPersistentDataImpl>(std::move(path))) {}

// Returns false only when the file cannot be opened. Trouble with the action times is logged and
// still gives true.
bool TaskManagerPersistentData::Open() {
  try {
    impl_->OpenFile();
  } catch (const std::exception& e) {
    NORVA_LOG(Log(), 200, "TaskManagerPersistentData::Open",
              "failed to open " << impl_->Path() << ", error: " << Quenta::ErrorText(e));
    return false;
  }
  try {
    // One clock reading serves both defaults, so in a new store the full scan and the bases update
    // count as done at the same moment, while the two actions below start at -1, as never done.
    const std::int64_t now = platform::clock::UnixSeconds();
    impl_->InitImportantAction(FullScan, now);
    impl_->InitImportantAction(BasesUpdate, now);
    impl_->InitImportantAction(CriticalAreasScan, -1);
    impl_->InitImportantAction(BasesUpdateAttempt, -1);
  } catch (const std::exception& e) {
    // The store is usable; the action times stay as far as they were read.
    NORVA_LOG(Log(), 200, "TaskManagerPersistentData::Open",
              "failed to initialise important actions, error: " << Quenta::ErrorText(e));
  }
  return true;
}

// True means the transaction was committed. A failure is reported only through the result and is
// not logged here.
bool TaskManagerPersistentData::SaveActiveTaskInfo(const Quenta::UUID& runtime_id, const TaskPersistentInfo& info) {
  try {
    ActiveTaskRecord r(runtime_id, info);
    impl_->Replace(r);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TaskManagerPersistentData::RemoveActiveTask(const Quenta::UUID& runtime_id) {
  try {
    // Locks and erases directly, because the three deletions must share one transaction; otherwise
    // a failure between them could leave runtime info or a restore context without its task.
    std::lock_guard guard(impl_->lock_);
    auto& db = impl_->Db();
    ActiveTaskRecord a(runtime_id);
    ActiveTaskRuntimeInfoRecord b(runtime_id);
    ActiveTaskRestoreContextRecord c(runtime_id, {});
    Quenta::marl::transaction tx(db.connection());
    db.erase_by_key(a);
    db.erase_by_key(b);
    db.erase_by_key(c);
    tx.commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TaskManagerPersistentData::SaveActiveTaskRuntimeInfo(const TaskRuntimeInfo& info, const std::wstring& user,
                                                          std::int32_t reason) {
  try {
    ActiveTaskRuntimeInfoRecord r(info, user, reason);
    impl_->Replace(r);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TaskManagerPersistentData::SaveActiveTaskRestoreContext(const Quenta::UUID& runtime_id,
                                                             const std::vector<unsigned char>& context) {
  try {
    ActiveTaskRestoreContextRecord r(runtime_id, context);
    impl_->Replace(r);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Builds a separate map and swaps it in at the end, so a failed load leaves tasks unchanged and a
// successful one replaces its former content instead of adding to it.
bool TaskManagerPersistentData::LoadActiveTasks(ActiveTaskMap& tasks) {
  try {
    ActiveTaskMap loaded;
    for (const auto& row : impl_->ReadAll<ActiveTaskRecord>("TaskManagerPersistentData::LoadActiveTasks")) {
      try {
        loaded[Parse(row.rtid)] = row.ToPersistentInfo();
      } catch (const std::exception& e) {
        NORVA_LOG(Log(), 200, "TaskManagerPersistentData::LoadActiveTasks",
                  "skipped row " << row.rowid << " with rtid '" << row.rtid << "', error: " << Quenta::ErrorText(e));
      }
    }
    tasks.swap(loaded);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TaskManagerPersistentData::LoadActiveTaskRuntimeInfo(const Quenta::UUID& runtime_id, TaskRuntimeInfo& info,
                                                          std::wstring& user, std::int32_t& reason) {
  try {
    ActiveTaskRuntimeInfoRecord r;
    if (!impl_->ReadOne("rtid", Text(runtime_id), r)) return false;
    // Converted before any output is assigned: Parse may throw on a bad id, and info, user and
    // reason then keep their values.
    TaskRuntimeInfo read = r.ToRuntimeInfo();
    info = read;
    user = r.stateChangeUser;
    reason = r.stateChangeReason;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TaskManagerPersistentData::LoadActiveTaskRestoreContext(const Quenta::UUID& runtime_id,
                                                             std::vector<unsigned char>& context) {
  try {
    ActiveTaskRestoreContextRecord r;
    // A task without a stored context and a failed read both return false, with context unchanged.
    if (!impl_->ReadOne("rtid", Text(runtime_id), r)) return false;
    context.swap(r.restoreContext);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Memory is updated first, so if the write fails, which is only logged, GetLastScheduledTime still
// returns the new time for as long as this object lives.
void TaskManagerPersistentData::UpdateLastScheduledTime(const Quenta::UUID& persistent_id, std::int64_t time) {
  try {
    {
      std::lock_guard guard(impl_->lock_);
      impl_->scheduled_[persistent_id] = time;
    }
    SchedulingHistoryRecord r(platform::text::FromUtf8(Text(persistent_id)), time);
    impl_->Replace(r);
  } catch (const std::exception&) {
    Storages::LogStoreFailure("TaskManagerPersistentData::UpdateLastScheduledTime", impl_->Path(), 200);
  }
}

// Asks memory first and the table only on a miss, then remembers what it read. A missing row is
// not remembered, so the next call queries again; the result is -1 then, as it is on failure.
std::int64_t TaskManagerPersistentData::GetLastScheduledTime(const Quenta::UUID& persistent_id) {
  try {
    {
      std::lock_guard guard(impl_->lock_);
      auto it = impl_->scheduled_.find(persistent_id);
      if (it != impl_->scheduled_.end()) return it->second;
    }
    SchedulingHistoryRecord r;
    if (!impl_->ReadOne("ptid", platform::text::FromUtf8(Text(persistent_id)), r)) return -1;
    // ReadOne has released the lock by now, so it can be taken again for the cache.
    std::lock_guard guard(impl_->lock_);
    impl_->scheduled_[persistent_id] = r.last_scheduled_time;
    return r.last_scheduled_time;
  } catch (const std::exception&) {
    return -1;
  }
}

// The row goes first and the cached time second. If the erase throws, the cache entry stays too,
// and both still give the old time.
void TaskManagerPersistentData::RemoveSchedulingHistory(const Quenta::UUID& persistent_id) {
  try {
    {
      std::lock_guard guard(impl_->lock_);
      // The -1 is only a filler, since the row is found by ptid alone.
      SchedulingHistoryRecord r(platform::text::FromUtf8(Text(persistent_id)), -1);
      impl_->Db().erase_by_key(r);
    }
    std::lock_guard guard(impl_->lock_);
    impl_->scheduled_.erase(persistent_id);
  } catch (const std::exception&) {
    Storages::LogStoreFailure("TaskManagerPersistentData::RemoveSchedulingHistory", impl_->Path(), 200);
  }
}

bool TaskManagerPersistentData::SaveTaskHistoricalInfo(const TaskHistoricalInfo& info) {
  try {
    TaskHistoricalInfoRecord r(info);
    impl_->Replace(r);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Succeeds or fails through its result only. The record needs just PersistentTaskId, the table's
// key.
bool TaskManagerPersistentData::RemoveTaskHistoricalInfo(const Quenta::UUID& persistent_id) {
  try {
    std::lock_guard guard(impl_->lock_);
    auto& db = impl_->Db();
    TaskHistoricalInfoRecord r;
    r.PersistentTaskId = Text(persistent_id);
    Quenta::marl::transaction tx(db.connection());
    db.erase_by_key(r);
    tx.commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Works like LoadActiveTasks: rows that cannot be converted are logged and skipped, and infos
// changes only when the whole pass succeeds.
bool TaskManagerPersistentData::LoadTaskHistoricalInfo(HistoricalInfoMap& infos) {
  try {
    HistoricalInfoMap loaded;
    for (const auto& row : impl_->ReadAll<TaskHistoricalInfoRecord>("TaskManagerPersistentData::LoadTaskHistoricalInfo")) {
      try {
        loaded[Parse(row.PersistentTaskId)] = row.ToHistoricalInfo();
      } catch (const std::exception& e) {
        NORVA_LOG(Log(), 200, "TaskManagerPersistentData::LoadTaskHistoricalInfo",
                  "skipped row " << row.rowid << " of task '" << row.PersistentTaskId
                                 << "', error: " << Quenta::ErrorText(e));
      }
    }
    infos.swap(loaded);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TaskManagerPersistentData::UpdateImportantActionCompletion(std::int32_t action, std::int64_t time,
                                                                const std::vector<unsigned char>& data) {
  try {
    // Memory comes first here as well, so a failed write still lets the getters return the new
    // time until the object is gone; the next Open reads whatever the table holds.
    impl_->SetAction(action, time, data);
    impl_->StoreImportantAction(action, time, data);
  } catch (const std::exception&) {
    Storages::LogStoreFailure("TaskManagerPersistentData::UpdateImportantActionCompletion", impl_->Path(), 200);
  }
}

// Answers from memory without touching the database. For a code without an entry it returns -1 and
// leaves data alone.
std::int64_t TaskManagerPersistentData::GetImportantActionCompletion(std::int32_t action,
                                                                     std::vector<unsigned char>& data) {
  try {
    TaskManagerPersistentDataImpl::ActionEntry entry;
    if (!impl_->GetAction(action, entry)) return -1;
    // The bytes are copied after GetAction has released the lock; the shared pointer in entry
    // keeps them alive even if an update replaces them meanwhile.
    data = *entry.data;
    return entry.time;
  } catch (const std::exception&) {
    return -1;
  }
}

std::int64_t TaskManagerPersistentData::GetImportantActionCompletionTime(std::int32_t action) {
  TaskManagerPersistentDataImpl::ActionEntry entry;
  return impl_->GetAction(action, entry) ? entry.time : -1;
}

// Passes empty data, which also replaces any bytes stored with the action before.
void TaskManagerPersistentData::UpdateLastFullScanTime(std::int64_t time) {
  UpdateImportantActionCompletion(FullScan, time, {});
}
void TaskManagerPersistentData::UpdateLastBasesUpdateTime(std::int64_t time) {
  UpdateImportantActionCompletion(BasesUpdate, time, {});
}
void TaskManagerPersistentData::UpdateLastCriticalAreasScanTime(std::int64_t time) {
  UpdateImportantActionCompletion(CriticalAreasScan, time, {});
}

// Stores the task's runtime info as a blob beside the time. If it cannot be serialized, the time
// is still recorded, with empty data, because the time of the attempt matters even without the
// details.
void TaskManagerPersistentData::UpdateLastBasesUpdateAttemptTime(std::int64_t time, const TaskRuntimeInfo& info) {
  std::vector<unsigned char> data;
  try {
    auto c = Quenta::Serialization::StlDTree::CreateContainer();
    Save(*c, info);
    data = Quenta::Serialization::StlDTree::ToBinary(*c);
  } catch (const Quenta::Error& e) {
    data.clear();
    NORVA_LOG_TEXT(Log(), 200,
                   "TaskManagerPersistentData::"
                       << "Update"
                       << "LastBasesUpdateAttemptTime: "
                       << "failed to "
                       << "serialize "
                       << "task "
                       << "runtime info"
                       << ", error: " << Quenta::ErrorText(e));
  }
  UpdateImportantActionCompletion(BasesUpdateAttempt, time, data);
}

std::int64_t TaskManagerPersistentData::GetLastBasesUpdateTime() {
  return GetImportantActionCompletionTime(BasesUpdate);
}
std::int64_t TaskManagerPersistentData::GetLastCriticalAreasScanTime() {
  return GetImportantActionCompletionTime(CriticalAreasScan);
}

// The returned time does not depend on the blob: if that cannot be deserialized, the error is
// logged and the time is still returned.
std::int64_t TaskManagerPersistentData::GetLastBasesUpdateAttemptTime(TaskRuntimeInfo& info) {
  std::vector<unsigned char> data;
  const std::int64_t t = GetImportantActionCompletion(BasesUpdateAttempt, data);
  // A negative time means no attempt is known, so there is nothing to decode and info stays as the
  // caller passed it.
  if (t >= 0) {
    try {
      Load(*Quenta::Serialization::StlDTree::CreateContainer(data), info);
    } catch (const Quenta::Error& e) {
      NORVA_LOG_TEXT(Log(), 200,
                     "TaskManagerPersistentData::"
                         << "Get"
                         << "LastBasesUpdateAttemptTime: "
                         << "failed to "
                         << "deserialize "
                         << "task "
                         << "runtime info"
                         << ", error: " << Quenta::ErrorText(e));
    }
  }
  return t;
}

}  // namespace Tarsk::BL
