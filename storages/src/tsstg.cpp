/*
 * Stores each task as four rows, in the info, settings, schedule and runas tables, tied together
 * by the task id written as text. Info has real columns, while the other three hold one binary
 * blob made by serializing a value into a container. Database work goes through connection_.Use,
 * which lends the shared connection to a lambda and hands back its result. Values to be written
 * are serialized before Use is entered, so a failure there touches no row. Calls that change
 * several rows wrap them in a transaction, and errors are passed on from the catch blocks by
 * RaiseStoreError.
 */
#include "storages/tsstg.h"

#include <ctime>

#include "platform/logging.h"
#include "quenta/marl/marl.h"
#include "quenta/opl/query.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/util/uuid_helpers.h"
#include "storages/store_common.h"

namespace Tarsk::Stg {

namespace {

namespace opl = Quenta::opl;
namespace qs = Quenta::Serialization;
using Database = opl::schema_database<TaskSchema>;
constexpr char kSource[] = "storages/tsstg";

// The logger is fetched on first use and then kept, so the log manager is not touched during
// static initialization.
logging::logger& Log() {
  static logging::logger log = logging::log_manager::default_manager().get_logger("storage");
  return log;
}

// Both the stored keys and the look-ups use this text form, and they are compared as strings. A
// change of format would make existing rows unfindable.
std::wstring Text(const platform::Uuid& id) { return Quenta::uuid_to_wstring(id); }

// Works for any row type with a mapped "tuid" field. Returns false when no row has the id; other
// failures come out as exceptions.
template <class R>
bool ReadRow(const Database& db, const platform::Uuid& id, R& row) {
  const auto& m = opl::record_mapping<R>::instance();
  return opl::query<R>(db).where(opl::equal<std::wstring>(m.field("tuid"), Text(id))).try_top(row);
}

template <class T>
std::vector<unsigned char> Serialize(const T& value) {
  auto c = qs::StlDTree::CreateContainer();
  Save(*c, value);
  return qs::StlDTree::ToBinary(*c);
}

// Settings are saved through the holder's own SaveValues member, where Serialize relies on a free
// Save function for the value's type.
std::vector<unsigned char> SerializeSettings(const Settings::TaskSettingsHolderBase& settings) {
  auto c = qs::StlDTree::CreateContainer();
  settings.SaveValues(*c);
  return qs::StlDTree::ToBinary(*c);
}

// Builds a row for the tables that consist of an id and a blob. RemoveTask leaves data empty,
// because erasing by key needs the id alone.
template <class R>
R Row(const platform::Uuid& id, std::vector<unsigned char> data = {}) {
  R r;
  r.tuid = Text(id);
  r.data = std::move(data);
  return r;
}

}  // namespace

// A default-built row already has a fresh id and the current time. Code that means an existing
// task must overwrite tuid, as RemoveTask does, or fill the whole row from the store.
TaskInfo::TaskInfo() : tuid(Text(Quenta::new_uuid())), creationdate(static_cast<std::int64_t>(std::time(nullptr))) {}

// The key comes from id, and info.PersistentTaskId is not looked at. In SetTaskInfo the id
// argument therefore decides which row is changed.
TaskInfo::TaskInfo(const platform::Uuid& id, const TaskPersistentInfo& info)
    : tuid(Text(id)),
      category(info.Category),
      type(info.Type),
      name(info.Name),
      desc(info.Description),
      alias(info.Alias),
      creationdate(info.CreationTime) {}

TaskPersistentInfo TaskInfo::ToPersistentInfo() const {
  // The arguments are positional and alias goes before desc, the reverse of the column order in
  // declare. Keep this in mind when adding a field.
  return TaskPersistentInfo(Quenta::uuid_from_wstring(tuid), type, static_cast<TaskCategory>(category), name, alias,
                            desc, creationdate);
}

// Nothing declared here links the four tables to each other. That a task's rows appear and vanish
// together is up to AddTask, RemoveTask and SetTaskRunAsInfo. ReadRow finds rows by the column
// name "tuid", so that name must stay the same in all four.
void TaskSchema::declare(opl::schema<TaskSchema>& s) {
  s.declare_table<TaskInfo>("info")
      .declare_key(&TaskInfo::tuid, "tuid")
      .declare_field(&TaskInfo::category, "category")
      .declare_field(&TaskInfo::type, "type")
      .declare_field(&TaskInfo::name, "name")
      .declare_field(&TaskInfo::desc, "desc")
      .declare_field(&TaskInfo::alias, "alias")
      .declare_field(&TaskInfo::creationdate, "creationdate");
  s.declare_table<TaskSettings>("settings")
      .declare_key(&TaskSettings::tuid, "tuid")
      .declare_field(&TaskSettings::data, "data");
  s.declare_table<TaskSchedule>("schedule")
      .declare_key(&TaskSchedule::tuid, "tuid")
      .declare_field(&TaskSchedule::data, "data");
  s.declare_table<TaskRunAsInfo>("runas")
      .declare_key(&TaskRunAsInfo::tuid, "tuid")
      .declare_field(&TaskRunAsInfo::data, "data");
}

bool TaskStorage::IsValid() const {
  try {
    return connection_.Use([](Database& db) { return db.check(); });
  } catch (const std::exception&) {
    Storages::LogStoreFailure("TaskStorage::IsValid", Path());
    return false;
  }
}

void TaskStorage::Create(bool hide) {
  try {
    // Only absent tables are added, so this can also complete a store that has some of them.
    connection_.Use([](Database& db) { db.create_missing_tables(); });
    if (hide) Storages::HideStoreFile(Path());
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

Storages::StoreHold TaskStorage::Hold() { return connection_.Hold(); }

void TaskStorage::AddTask(const TaskPersistentInfo& info, const Settings::TaskSettingsHolderBase& settings,
                          const Settings::TaskSchedule& schedule, const Tarsk::TaskRunAsInfo& runas) {
  try {
    const platform::Uuid& id = info.PersistentTaskId;
    TaskInfo a(id, info);
    // TaskSettings, TaskSchedule and TaskRunAsInfo without a qualifier are the row types of this
    // namespace. The values they are made from are Settings::TaskSchedule and
    // Tarsk::TaskRunAsInfo.
    auto b = Row<TaskSettings>(id, SerializeSettings(settings));
    auto c = Row<TaskSchedule>(id, Serialize(schedule));
    auto d = Row<TaskRunAsInfo>(id, Serialize(runas));
    connection_.Use([&](Database& db) {
      // All four inserts share one transaction. If the third one throws, commit is never reached
      // and the task is not left with only its info and settings.
      Quenta::marl::transaction tx(db.connection());
      db.insert(a);
      db.insert(b);
      db.insert(c);
      db.insert(d);
      tx.commit();
    });
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__, true);
  }
}

bool TaskStorage::GetTaskInfo(const platform::Uuid& id, TaskPersistentInfo& info) const {
  try {
    return connection_.Use([&](Database& db) {
      TaskInfo row;
      if (!ReadRow(db, id, row)) return false;
      info = row.ToPersistentInfo();
      return true;
    });
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

bool TaskStorage::SetTaskInfo(const platform::Uuid& id, const TaskPersistentInfo& info) {
  try {
    TaskInfo row(id, info);
    // This only updates and never inserts, so the caller gets update_by_key's result and a task
    // has to be created by AddTask first.
    return connection_.Use([&](Database& db) { return db.update_by_key(row); });
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

// A missing row is an error here, kTaskNotFoundError, whereas the other getters return false.
// There is no holder to give back without settings.
Settings::TaskSettingsHolderPtr TaskStorage::GetTaskSettings(const platform::Uuid& id, TaskType type) const {
  try {
    return connection_.Use([&](Database& db) {
      // Type 0 means the caller does not know the type, so it is read from the info row. If that
      // row says 3, a holder for type 3 is created. Any other value is used as given and the info
      // table is not read. The parameter is a copy, so assigning to it does not reach the caller.
      if (type == 0) {
        TaskInfo info;
        if (!ReadRow(db, id, info)) throw ProductError(kTaskNotFoundError, kSource, __LINE__);
        type = info.type;
      }
      TaskSettings row;
      if (!ReadRow(db, id, row)) throw ProductError(kTaskNotFoundError, kSource, __LINE__);
      auto holder = Settings::CreateTaskSettingsHolder(type);
      // The holder must be created for the right type first, because it interprets the blob's
      // values itself.
      holder->LoadValues(*qs::StlDTree::CreateContainer(row.data));
      return holder;
    });
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__, true);
  }
}

bool TaskStorage::SetTaskSettings(const platform::Uuid& id, const Settings::TaskSettingsHolderBase& settings) {
  try {
    auto row = Row<TaskSettings>(id, SerializeSettings(settings));
    return connection_.Use([&](Database& db) { return db.update_by_key(row); });
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

bool TaskStorage::GetTaskSchedule(const platform::Uuid& id, Settings::TaskSchedule& schedule) const {
  try {
    return connection_.Use([&](Database& db) {
      TaskSchedule row;
      // On false the caller's schedule has not been touched.
      if (!ReadRow(db, id, row)) return false;
      Load(*qs::StlDTree::CreateContainer(row.data), schedule);
      return true;
    });
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

bool TaskStorage::SetTaskSchedule(const platform::Uuid& id, const Settings::TaskSchedule& schedule) {
  try {
    auto row = Row<TaskSchedule>(id, Serialize(schedule));
    return connection_.Use([&](Database& db) { return db.update_by_key(row); });
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

bool TaskStorage::GetTaskRunAsInfo(const platform::Uuid& id, Tarsk::TaskRunAsInfo& runas) const {
  try {
    return connection_.Use([&](Database& db) {
      TaskRunAsInfo row;
      if (!ReadRow(db, id, row)) return false;
      Load(*qs::StlDTree::CreateContainer(row.data), runas);
      return true;
    });
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

// Replaces the run-as row, or adds it if the task has none. The result is true whenever the call
// returns, because an unknown task is reported by an exception.
bool TaskStorage::SetTaskRunAsInfo(const platform::Uuid& id, const Tarsk::TaskRunAsInfo& runas) {
  try {
    auto row = Row<TaskRunAsInfo>(id, Serialize(runas));
    return connection_.Use([&](Database& db) {
      Quenta::marl::transaction tx(db.connection());
      // No orphan run-as rows: the task must exist (checked under the write
      // lock, so it cannot go in between).
      TaskInfo info;
      if (!ReadRow(db, id, info)) throw ProductError(kTaskNotFoundError, kSource, __LINE__);
      // Erasing first makes room for the insert under the same key. The result is ignored since
      // having no earlier row is fine, and the shared transaction keeps the gap between the two
      // steps from being committed.
      db.erase_by_key(row);
      db.insert(row);
      tx.commit();
      return true;
    });
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__, true);
  }
}

// Returns true if at least one of the four tables held a row for the id, so leftovers of an
// incomplete task count too.
bool TaskStorage::RemoveTask(const platform::Uuid& id) {
  try {
    TaskInfo a;
    a.tuid = Text(id);
    auto b = Row<TaskSettings>(id);
    auto c = Row<TaskSchedule>(id);
    auto d = Row<TaskRunAsInfo>(id);
    return connection_.Use([&](Database& db) {
      Quenta::marl::transaction tx(db.connection());
      bool any = db.erase_by_key(a);
      // The erase stands to the left of || on purpose. With "any || erase", a deleted info row
      // would make any true and the settings row would be skipped.
      any = db.erase_by_key(b) || any;
      any = db.erase_by_key(c) || any;
      any = db.erase_by_key(d) || any;
      tx.commit();
      return any;
    });
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

std::unique_ptr<std::vector<TaskPersistentInfo>> TaskStorage::FindTasks(const PredicateBase& predicate) const {
  try {
    // Every readable row first: the predicate is the caller's, and runs
    // outside the store's lock.
    std::vector<TaskPersistentInfo> rows =
        connection_.Use([](Database& db) {
          if (!db.check()) Quenta::marl::raise_marl_error(1, "no such table: info", __FILE__, __LINE__);
          std::vector<TaskPersistentInfo> read;
          auto cursor = opl::query<TaskInfo>(db).cursor();
          read.reserve(cursor.count());
          for (; !cursor.eof(); cursor.move_next()) {
            // Declared outside the inner try so that the handler can still name the row.
            TaskInfo row;
            try {
              cursor.fetch(row);
              // The conversion is inside the try as well, so a row that reads well but cannot be
              // converted is logged and skipped, and the loop goes on with the next.
              read.push_back(row.ToPersistentInfo());
            } catch (const std::exception& e) {
              NORVA_LOG_TEXT(Log(), 200,
                             "TaskStorage::"
                                 << "FindTasks: "
                                 << "skipped row " << row.rowid << " with tuid '" << row.tuid
                                 << "', error: " << Quenta::ErrorText(e));
            }
          }
          return read;
        });
    auto result = std::make_unique<std::vector<TaskPersistentInfo>>();
    result->reserve(rows.size());
    for (TaskPersistentInfo& info : rows) {
      // The predicate sees the entry before it is moved into the result. No match gives an empty
      // vector, not a null pointer.
      if (predicate(info)) result->push_back(std::move(info));
    }
    return result;
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

}  // namespace Tarsk::Stg
