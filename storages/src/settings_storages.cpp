/*
 * Stores application settings and policies as database rows, one per section number or policy
 * type, with the content as a binary blob. Writing runs from a holder through an StlDTree
 * container to bytes that replace the old row; reading runs the same way back into a newly made
 * holder. Database work goes through connection_.Use, and failures leave through RaiseStoreError,
 * except in IsValid, which logs them and returns false. Both schemas use the same table and column
 * names, so the two stores need separate database files.
 */
#include "storages/settings_storages.h"

#include "quenta/marl/marl.h"
#include "quenta/opl/query.h"
#include "quenta/serialization/stldtree.h"
#include "storages/store_common.h"
#include "tarsk/settings/policyholder.h"

namespace Tarsk::Stg {

namespace {

namespace opl = Quenta::opl;
namespace qs = Quenta::Serialization;
using Storages::RaiseStoreError;

// Raised errors carry these as their source name; of the two numbers passed with them, the first
// marks a database failure and the second any other failure.
constexpr char kPolicySource[] = "storages/policystg";
constexpr char kAppSource[] = "storages/sstg";

template <class R, class Schema>
bool ReadSection(opl::schema_database<Schema>& db, std::int32_t section, R& record) {
  // The column is looked up by name, so a record type used here must map a field called "section".
  const auto& m = opl::record_mapping<R>::instance();
  return opl::query<R>(db).where(opl::equal<std::int32_t>(m.field("section"), section)).try_top(record);
}

// Erase and insert share one transaction, which serves new and existing sections alike: an insert
// that throws never reaches the commit, so the old row is not lost.
template <class Schema, class R>
void Replace(opl::schema_database<Schema>& db, R& record) {
  Quenta::marl::transaction tx(db.connection());
  db.erase_by_key(record);
  db.insert(record);
  tx.commit();
}

}  // namespace

void AppSchema::declare(opl::schema<AppSchema>& s) {
  s.declare_table<AppSettings>("settings")
      .declare_key(&AppSettings::section, "section")
      .declare_field(&AppSettings::data, "data");
}

void PolicySchema::declare(opl::schema<PolicySchema>& s) {
  s.declare_table<PolicyRecord>("settings")
      .declare_key(&PolicyRecord::section, "section")
      .declare_field(&PolicyRecord::data, "data");
}

bool AppSettingsStorage::IsValid() const {
  try {
    return connection_.Use([](Connection::Database& db) { return db.check(); });
  } catch (const std::exception&) {
    Storages::LogStoreFailure("AppSettingsStorage::IsValid", Path());
    return false;
  }
}

void AppSettingsStorage::Create(bool hide) {
  try {
    connection_.Use([](Connection::Database& db) { db.create_missing_tables(); });
    // Has to follow the table creation, because HideStoreFile does nothing while the file is
    // missing.
    if (hide) Storages::HideStoreFile(Path());
  } catch (...) {
    RaiseStoreError(kAppSource, __LINE__, __LINE__);
  }
}

Storages::StoreHold AppSettingsStorage::Hold() { return connection_.Hold(); }

// Returns null only when the section has no row; a failure raises instead, so callers can tell the
// two apart.
Settings::AppSettingsHolderPtr AppSettingsStorage::GetSettings(std::int32_t section) const {
  try {
    AppSettings record;
    if (!connection_.Use([&](Connection::Database& db) { return ReadSection(db, section, record); })) return nullptr;
    auto container = qs::StlDTree::CreateContainer(record.data);
    auto holder = Settings::CreateAppSettingsHolder(record.section);
    holder->LoadValues(*container);
    return holder;
  } catch (...) {
    RaiseStoreError(kAppSource, 137, 141);
  }
}

void AppSettingsStorage::SetSettings(const Settings::AppSettingsHolderBase& holder) {
  try {
    AppSettings record;
    record.section = holder.GetSectionType();
    auto container = qs::StlDTree::CreateContainer();
    // The blob is complete before the database is touched, so a holder that fails to save leaves
    // the stored row alone.
    holder.SaveValues(*container);
    record.data = qs::StlDTree::ToBinary(*container);
    connection_.Use([&](Connection::Database& db) { Replace(db, record); });
  } catch (...) {
    RaiseStoreError(kAppSource, 155, 159);
  }
}

PolicyStorage::PolicyStorage(std::wstring path)
    : PolicyStorage(std::move(path), [](std::int32_t type) {
        // The factory takes the type as unsigned, so a stored -1 arrives there as 4294967295.
        return Settings::CreatePolicyHolder(static_cast<std::uint32_t>(type));
      }) {}

bool PolicyStorage::IsValid() const {
  try {
    return connection_.Use([](Connection::Database& db) { return db.check(); });
  } catch (const std::exception&) {
    Storages::LogStoreFailure("PolicyStorage::IsValid", Path());
    return false;
  }
}

void PolicyStorage::Create(bool hide) {
  try {
    connection_.Use([](Connection::Database& db) { db.create_missing_tables(); });
    if (hide) Storages::HideStoreFile(Path());
  } catch (...) {
    RaiseStoreError(kPolicySource, 98, 102);
  }
}

Storages::StoreHold PolicyStorage::Hold() { return connection_.Hold(); }

Settings::PolicyHolderPtr PolicyStorage::GetPolicy(std::int32_t type) const {
  try {
    PolicyRecord record;
    if (!connection_.Use([&](Connection::Database& db) { return ReadSection(db, type, record); })) return nullptr;
    auto container = qs::StlDTree::CreateContainer(record.data);
    // Checked only once a row is found: asking for a policy that is not stored gives null even
    // without a factory.
    if (!factory_) throw std::runtime_error("no policy holder factory");
    auto holder = factory_(record.section);
    if (!holder) throw std::runtime_error("no policy holder for type " + std::to_string(record.section));
    holder->Load(*container);
    return holder;
  } catch (...) {
    RaiseStoreError(kPolicySource, 148, 152);
  }
}

void PolicyStorage::SetPolicy(const Settings::PolicyHolderBase& holder) {
  try {
    PolicyRecord record;
    record.section = holder.GetPolicyType();
    auto container = qs::StlDTree::CreateContainer();
    holder.Save(*container);
    record.data = qs::StlDTree::ToBinary(*container);
    connection_.Use([&](Connection::Database& db) { Replace(db, record); });
  } catch (...) {
    RaiseStoreError(kPolicySource, 166, 170);
  }
}

bool PolicyStorage::RemovePolicy(std::int32_t type) {
  try {
    const auto& m = opl::record_mapping<PolicyRecord>::instance();
    return connection_.Use([&](Connection::Database& db) {
      // The erase reports how many rows went, so a type that is not stored gives false rather than
      // an error.
      return db.erase<PolicyRecord>(opl::equal<std::int32_t>(m.field("section"), type)) > 0;
    });
  } catch (...) {
    RaiseStoreError(kPolicySource, 187, 191);
  }
}

}  // namespace Tarsk::Stg
