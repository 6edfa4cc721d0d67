/*
 * Keeps named settings templates in a table, where a row is found by type and name together. Each
 * storage call opens its own Database on path_ through OpenDb, does its work and drops it, so no
 * connection is shared between calls. Failures leave the storage calls through RaiseStoreError,
 * except in IsValid, which logs a std::exception and answers false.
 */
#include "storages/templstg.h"

#include "quenta/marl/marl.h"
#include "storages/store_common.h"

namespace Tarsk::Stg {

namespace {

namespace opl = Quenta::opl;
using Database = opl::schema_database<SettingsTemplateSchema>;
constexpr char kSource[] = "storages/templstg";

// The flag reaches open() inverted: create=true is passed as false. PrepareStoreFile has to run
// before the file is opened.
void OpenDb(Database& db, const std::wstring& path, bool create) {
  Storages::PrepareStoreFile(path);
  db.open(path, !create);
}

opl::and_expr Match(std::int32_t type, const std::wstring& name) {
  const auto& m = opl::record_mapping<SettingsTemplate>::instance();
  return opl::and_expr(opl::equal<std::int32_t>(m.field("type"), type), opl::equal<std::wstring>(m.field("name"), name));
}

void CopyTo(const SettingsTemplate& row, Settings::TaskSettingsTemplate& t) {
  t.type = row.type;
  t.name = row.name;
  t.description = row.descr;
  t.settings = row.data;
}

}  // namespace

// No column is declared as a key, so the table itself does not stop two rows with the same type
// and name. SaveTemplate's look-up does that.
void SettingsTemplateSchema::declare(opl::schema<SettingsTemplateSchema>& s) {
  s.declare_table<SettingsTemplate>("template")
      .declare_field(&SettingsTemplate::name, "name")
      .declare_field(&SettingsTemplate::type, "type")
      .declare_field(&SettingsTemplate::descr, "descr")
      .declare_field(&SettingsTemplate::data, "data");
}

void TemplateEnumarator::Get(Settings::TaskSettingsTemplate& record) const {
  SettingsTemplate row;
  cursor_.fetch(row);
  CopyTo(row, record);
}

// The cursor starts on the first row, so callers use Get first and MoveNext afterwards. With two
// rows the first call returns true and the second false; a loop that begins with MoveNext would
// skip a row.
bool TemplateEnumarator::MoveNext() {
  if (!cursor_.eof()) cursor_.move_next();
  return !cursor_.eof();
}

bool TemplateStorage::IsValid() const {
  try {
    Storages::PrepareStoreFile(path_);
    return Database::check(path_);
  } catch (const std::exception&) {
    Storages::LogStoreFailure("TemplateStorage::IsValid", path_);
    return false;
  }
}

void TemplateStorage::Create(bool hide) {
  try {
    Database db;
    OpenDb(db, path_, true);
    if (hide) Storages::HideStoreFile(path_);
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

void TemplateStorage::SaveTemplate(const Settings::TaskSettingsTemplate& templ) {
  try {
    Database db;
    OpenDb(db, path_, false);
    // The write lock is taken before the look-up: another save of the same
    // new name waits here and then finds this one's row.
    Quenta::marl::transaction tx(db.connection());
    SettingsTemplate row;
    row.type = templ.type;
    row.name = templ.name;
    if (opl::query<SettingsTemplate>(db).where(Match(templ.type, templ.name)).try_top(row)) {
      row.descr = templ.description;
      row.data = templ.settings;
      // Updates the row that try_top has just filled, with only description and data replaced.
      db.update_by_key(row);
    } else {
      row.descr = templ.description;
      row.data = templ.settings;
      db.insert(row);
    }
    tx.commit();
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

void TemplateStorage::LoadTemplate(std::int32_t type, const std::wstring& name,
                                   Settings::TaskSettingsTemplate& templ) {
  try {
    Database db;
    OpenDb(db, path_, false);
    SettingsTemplate row;
    // Unlike try_top, top() throws when nothing matches, so templ is still untouched when the
    // template does not exist.
    opl::query<SettingsTemplate>(db).where(Match(type, name)).top(row);
    CopyTo(row, templ);
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

void TemplateStorage::RemoveTemplate(std::int32_t type, const std::wstring& name) {
  try {
    Database db;
    OpenDb(db, path_, false);
    db.erase<SettingsTemplate>(Match(type, name));
  } catch (...) {
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

std::unique_ptr<TemplateEnumarator> TemplateStorage::EnumerateTemplates(std::int32_t type) {
  try {
    Database db;
    OpenDb(db, path_, false);
    // The table must exist: the snapshot of a failed select would be empty.
    if (!db.check()) Quenta::marl::raise_marl_error(1, "no such table: template", __FILE__, __LINE__);
    const auto& m = opl::record_mapping<SettingsTemplate>::instance();
    auto q = opl::query<SettingsTemplate>(db).where(opl::equal<std::int32_t>(m.field("type"), type));
    // db ends with this function, so the enumerator lives on the cursor's snapshot alone.
    return std::make_unique<TemplateEnumarator>(q.cursor());
  } catch (...) {
    // This must throw, since no return value follows.
    Storages::RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

}  // namespace Tarsk::Stg
