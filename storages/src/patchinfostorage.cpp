/*
 * Stores records of patch runs and a list of available patches in two tables of one database file.
 * Each operation opens its own database object on path_ and lets it go on return, so calls share
 * nothing but the path. Records cross between the public types and the row structs through ToRow
 * and FromRow. Methods that change the store hand exceptions to RaiseStoreError, whereas the list
 * readers answer a failure with a null pointer and Open answers it with false.
 */
#include "storages/patchinfostorage.h"

#include "platform/logging.h"
#include "quenta/marl/marl.h"
#include "quenta/opl/query.h"
#include "quenta/util/uuid_helpers.h"
#include "storages/store_common.h"

namespace Tarsk::Storages {

// Row form of PatchingInfo, with the identifier held as text. ToRow does not set rowid, so it
// stays -1 in a row built from a PatchingInfo.
struct _PatchingInfo {
  std::int64_t rowid = -1;
  std::wstring rtid = Quenta::uuid_to_wstring(Quenta::UUID{});
  std::int64_t stime = 0;
  std::int64_t ftime = 0;
  std::uint32_t stage = 0;
  bool reboot = false;
  std::uint32_t err_code = 0;
  std::uint32_t ierr_code = 0;
  std::wstring patch;
  std::wstring antipatch;
};

struct _PatchInfo {
  std::int64_t rowid = -1;
  std::wstring uid;
  std::int32_t type = 0;
  std::wstring file_name;
  std::wstring display_name;
  std::wstring more_info_url;
  std::int64_t install_date = 0;
};

// update_by_key and erase_by_key rely on the keys named here. A new field has to be added to the
// row struct, to this declaration and to both conversions; if ToRow misses it, the struct's
// default is what gets written.
struct PatchInfoStorageSchema {
  static void declare(Quenta::opl::schema<PatchInfoStorageSchema>& s) {
    s.declare_table<_PatchingInfo>("patches")
        .declare_key(&_PatchingInfo::rtid, "rtid")
        .declare_field(&_PatchingInfo::stime, "stime")
        .declare_field(&_PatchingInfo::ftime, "ftime")
        .declare_field(&_PatchingInfo::stage, "stage")
        .declare_field(&_PatchingInfo::reboot, "reboot")
        .declare_field(&_PatchingInfo::err_code, "err_code")
        .declare_field(&_PatchingInfo::ierr_code, "ierr_code")
        .declare_field(&_PatchingInfo::patch, "patch")
        .declare_field(&_PatchingInfo::antipatch, "antipatch");
    s.declare_table<_PatchInfo>("available")
        .declare_key(&_PatchInfo::uid, "uid")
        .declare_field(&_PatchInfo::type, "type")
        .declare_field(&_PatchInfo::file_name, "file_name")
        .declare_field(&_PatchInfo::display_name, "display_name")
        .declare_field(&_PatchInfo::more_info_url, "more_info_url")
        .declare_field(&_PatchInfo::install_date, "install_date");
  }
};

namespace {

namespace opl = Quenta::opl;
constexpr char kSource[] = "storages/patchinfostorage";
using Database = opl::schema_database<PatchInfoStorageSchema>;

logging::logger& Log() {
  static logging::logger log = logging::log_manager::default_manager().get_logger("storage");
  return log;
}

// The flag is inverted on the way: Create passes true and open receives false, while the other
// callers pass false and open receives true.
void OpenDb(Database& db, const std::wstring& path, bool create) {
  PrepareStoreFile(path);
  db.open(path, !create);
}

_PatchingInfo ToRow(const PatchingInfo& info) {
  _PatchingInfo r;
  r.rtid = Quenta::uuid_to_wstring(info.rtid);
  r.stime = info.stime;
  r.ftime = info.ftime;
  r.stage = info.stage;
  r.reboot = info.reboot;
  r.err_code = info.err_code;
  r.ierr_code = info.ierr_code;
  r.patch = info.patch;
  r.antipatch = info.antipatch;
  return r;
}

// The identifier is parsed from text here, which is why GetPatchingInfoList calls this inside the
// try block of each row.
PatchingInfo FromRow(const _PatchingInfo& r) {
  PatchingInfo info;
  info.rtid = Quenta::uuid_from_wstring(r.rtid);
  info.stime = r.stime;
  info.ftime = r.ftime;
  info.stage = r.stage;
  info.reboot = r.reboot;
  info.err_code = r.err_code;
  info.ierr_code = r.ierr_code;
  info.patch = r.patch;
  info.antipatch = r.antipatch;
  return info;
}

_PatchInfo ToRow(const PatchInfo& p) {
  _PatchInfo r;
  r.uid = p.uid;
  r.type = p.type;
  r.file_name = p.file_name;
  r.display_name = p.display_name;
  r.more_info_url = p.more_info_url;
  r.install_date = p.install_date;
  return r;
}

PatchInfo FromRow(const _PatchInfo& r) {
  PatchInfo p(r.uid);
  p.type = r.type;
  p.file_name = r.file_name;
  p.display_name = r.display_name;
  p.more_info_url = r.more_info_url;
  p.install_date = r.install_date;
  return p;
}

}  // namespace

PatchInfoStorage::PatchInfoStorage(std::wstring path) : path_(std::move(path)) {}

// Checks the file and keeps no connection. False means either that the check did not pass or that
// an exception was caught, and just the second case is logged. Hiding is applied whatever the
// check returned.
bool PatchInfoStorage::Open(bool hide) {
  try {
    PrepareStoreFile(path_);
    const bool complete = Database::check(path_);
    if (hide) HideStoreFile(path_);
    return complete;
  } catch (const std::exception& e) {
    NORVA_LOG_TEXT(Log(), 300,
                   "PatchInfoStorage::"
                       << "Open: "
                       << "failed to open data storage " << path_ << ", error: " << Quenta::ErrorText(e));
    return false;
  }
}

// The database object is opened for its effect on the file and closed when the block ends.
void PatchInfoStorage::Create(bool hide) {
  try {
    Database db;
    OpenDb(db, path_, true);
    if (hide) HideStoreFile(path_);
  } catch (...) {
    RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

// Null means the store could not be read, while an empty list means it held no readable rows.
// Callers must test the pointer before using it.
std::unique_ptr<std::vector<PatchingInfo>> PatchInfoStorage::GetPatchingInfoList() {
  try {
    auto list = std::make_unique<std::vector<PatchingInfo>>();
    Database db;
    OpenDb(db, path_, false);
    auto c = opl::query<_PatchingInfo>(db).cursor();
    // The row count is an upper bound, as rows that fail are left out.
    list->reserve(c.count());
    for (; !c.eof(); c.move_next()) {
      // A new row for each pass keeps values of the previous record out of this one and out of the
      // log line below.
      _PatchingInfo row;
      try {
        c.fetch(row);
        list->push_back(FromRow(row));
      } catch (const std::exception& e) {
        NORVA_LOG_TEXT(Log(), 200,
                       "PatchInfoStorage::"
                           << "GetPatchingInfoList: "
                           << "skipped row " << row.rowid << " with rtid '" << row.rtid
                           << "', error: " << Quenta::ErrorText(e));
      }
    }
    return list;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Writes all fields of the run whose rtid matches. It never inserts: for an unknown run it logs a
// warning and returns normally, so the caller is not told.
void PatchInfoStorage::UpdatePatchingInfo(const PatchingInfo& info) {
  try {
    Database db;
    OpenDb(db, path_, false);
    auto row = ToRow(info);
    if (!db.update_by_key(row)) {
      NORVA_LOG_TEXT(Log(), 300,
                     "PatchInfoStorage::" << "UpdatePatchingInfo: " << "no row for run " << row.rtid
                                          << ", nothing written");
    }
  } catch (...) {
    RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

// Just the rtid of the argument matters; its other fields need not match what is stored.
void PatchInfoStorage::RemovePatchingInfo(const PatchingInfo& info) {
  try {
    Database db;
    OpenDb(db, path_, false);
    const auto& m = opl::record_mapping<_PatchingInfo>::instance();
    _PatchingInfo row;
    opl::query<_PatchingInfo>(db)
        .where(opl::equal<std::wstring>(m.field("rtid"), Quenta::uuid_to_wstring(info.rtid)))
        .top(row);
    db.erase_by_key(row);
  } catch (...) {
    RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

void PatchInfoStorage::ClearAvailablePatches() {
  try {
    Database db;
    OpenDb(db, path_, false);
    // With no condition given, this empties the available table; the patches table is not touched.
    db.erase<_PatchInfo>();
  } catch (...) {
    RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

// Adds to the rows already there. To replace the whole list, use SetAvailablePatches.
void PatchInfoStorage::AddAvailablePatch(const PatchInfo& info) {
  try {
    Database db;
    OpenDb(db, path_, false);
    auto row = ToRow(info);
    db.insert(row);
  } catch (...) {
    RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

// Replaces the whole list. Null entries are skipped, so three pointers with one null give two
// rows, and an empty list leaves the table empty.
void PatchInfoStorage::SetAvailablePatches(const PatchInfoList& list) {
  try {
    Database db;
    OpenDb(db, path_, false);
    // Puts the erase and the inserts under one commit. If an insert throws, commit is not reached
    // and the new list is not made permanent in part.
    Quenta::marl::transaction tx(db.connection());
    db.erase<_PatchInfo>();
    for (const auto& p : list) {
      if (!p) continue;
      auto row = ToRow(*p);
      db.insert(row);
    }
    tx.commit();
  } catch (...) {
    RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

// Follows the same contract as GetPatchingInfoList: null for a store that could not be read, and
// unreadable rows logged and skipped.
std::unique_ptr<std::vector<PatchInfo>> PatchInfoStorage::GetAvailablePatches() {
  try {
    auto list = std::make_unique<std::vector<PatchInfo>>();
    Database db;
    OpenDb(db, path_, false);
    auto c = opl::query<_PatchInfo>(db).cursor();
    list->reserve(c.count());
    for (; !c.eof(); c.move_next()) {
      _PatchInfo row;
      try {
        c.fetch(row);
      } catch (const std::exception& e) {
        NORVA_LOG_TEXT(Log(), 200,
                       "PatchInfoStorage::"
                           << "GetAvailablePatches: "
                           << "skipped row " << row.rowid << " with uid '" << row.uid
                           << "', error: " << Quenta::ErrorText(e));
        continue;
      }
      // Stands outside the row's try block, since this conversion parses nothing. An exception
      // here ends the whole read with null instead of skipping one row.
      list->push_back(FromRow(row));
    }
    return list;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace Tarsk::Storages
