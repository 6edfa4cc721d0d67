/*
 * Stores one users' access rights blob and one settings key pair in a two-table database, reached
 * through a shared store connection. Each operation passes its database work to the connection as
 * a lambda, which runs on the held connection or on one opened just for it. Create must run before
 * rights are saved or loaded, whereas saving a key pair makes missing tables itself. Rights
 * operations report failures as store errors, key saving and loading as ProductError -1, and the
 * two yes/no probes log them and return a value.
 */
#include "storages/appdatastorage.h"

#include "platform/crypto.h"
#include "platform/logging.h"
#include "quenta/marl/marl.h"
#include "quenta/opl/query.h"
#include "storages/store_common.h"

namespace Tarsk::Storages {

namespace {

namespace opl = Quenta::opl;
constexpr char kSource[] = "storages/appdatastorage";
// These numbers are stored in the rows as look-up keys, so changing one makes the rows already
// written unfindable.
constexpr std::int32_t kProductRole = 1;
constexpr std::int32_t kPrivateKey = 1;
constexpr std::int32_t kPublicKey = 2;

struct UsersAccessRights {
  std::int64_t rowid = -1;
  std::int32_t role = 0;
  std::vector<unsigned char> data;
};

// Up to two rows, told apart by key_type: for 1 key_data is the output of Protect, for 2 the
// public key's bytes as given.
struct CryptKeyData {
  std::int64_t rowid = -1;
  std::int32_t key_type = 0;
  std::vector<unsigned char> key_data;
};

using Database = opl::schema_database<AppDataStorageSchema>;

logging::logger& Log() {
  static logging::logger log = logging::log_manager::default_manager().get_logger("storage");
  return log;
}

// Reads the row whose `column` equals `value`; a missing row is an error here, while TryTop
// answers false. `column` must be a name declared in the schema.
template <class R>
void Top(Database& db, const char* column, std::int32_t value, R& record) {
  const auto& m = opl::record_mapping<R>::instance();
  opl::query<R>(db).where(opl::equal<std::int32_t>(m.field(column), value)).top(record);
}

// Whether a row with `value` in `column` is there (read into `record`).
template <class R>
bool TryTop(Database& db, const char* column, std::int32_t value, R& record) {
  const auto& m = opl::record_mapping<R>::instance();
  return opl::query<R>(db).where(opl::equal<std::int32_t>(m.field(column), value)).try_top(record);
}

// Logs a failed key-pair operation and raises ProductError -1.
[[noreturn]] void RaiseKeyError(const char* op, std::uint32_t line) {
  try {
    // Rethrows the error being handled to sort it by type, so this may only be called inside a
    // catch block. An error not derived from std::exception leaves here unchanged and unlogged.
    throw;
  } catch (const Quenta::marl::marl_error& e) {
    NORVA_LOG_TEXT(Log(), 200,
                   "AppDataStorage::" << op << "CryptKeysPairForSettings: "
                                      << "failed because of "
                                      << "database error: " << static_cast<std::int32_t>(e.code()) << ", "
                                      << Quenta::ErrorText(e));
    throw ProductError(-1, e.what(), kSource, line);
  } catch (const std::exception& e) {
    NORVA_LOG_TEXT(Log(), 200,
                   "AppDataStorage::" << op << "CryptKeysPairForSettings: "
                                      << "failed because of "
                                      << "unknown error: " << Quenta::ErrorText(e));
    throw ProductError(-1, e.what(), kSource, line);
  }
}

}  // namespace

void AppDataStorageSchema::declare(opl::schema<AppDataStorageSchema>& s) {
  s.declare_table<UsersAccessRights>("rights")
      .declare_key(&UsersAccessRights::role, "role")
      .declare_field(&UsersAccessRights::data, "data");
  s.declare_table<CryptKeyData>("crypt_keys")
      .declare_key(&CryptKeyData::key_type, "key_type")
      .declare_field(&CryptKeyData::key_data, "key_data");
}

AppDataStorage::AppDataStorage(std::wstring path, std::string key_path)
    : connection_(std::move(path)), key_path_(std::move(key_path)) {}

StoreHold AppDataStorage::Hold() { return connection_.Hold(); }

// Only checks the schema and creates no tables; an error while opening or checking gives false,
// just as a failed check does.
bool AppDataStorage::Open() {
  try {
    return connection_.Use([](Database& db) { return db.check(); });
  } catch (const std::exception& e) {
    NORVA_LOG_TEXT(Log(), 300,
                   "AppDataStorage::"
                       << "Open: "
                       << "failed to open data storage " << Path() << ", error: " << Quenta::ErrorText(e));
    return false;
  }
}

void AppDataStorage::Create(bool hide) {
  try {
    connection_.Use([](Database& db) {
      db.create_missing_tables();
      // Inserts the product's row with empty data, because SaveUsersAccessRights only updates and
      // needs a row to exist.
      UsersAccessRights rights;
      rights.role = kProductRole;
      db.insert(rights);
    });
    if (hide) HideStoreFile(Path());
  } catch (...) {
    RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

void AppDataStorage::LoadUsersAccessRights(std::vector<std::uint8_t>& rights) {
  try {
    UsersAccessRights row;
    // Reads into a local row first, so `rights` keeps its old content when the read fails.
    connection_.Use([&](Database& db) { Top(db, "role", kProductRole, row); });
    rights.swap(row.data);
  } catch (...) {
    RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

bool AppDataStorage::SaveUsersAccessRights(const std::vector<std::uint8_t>& rights) {
  try {
    UsersAccessRights row;
    row.role = kProductRole;
    row.data = rights;
    return connection_.Use([&](Database& db) { return db.update_by_key(row); });
  } catch (...) {
    RaiseStoreError(kSource, __LINE__, __LINE__);
  }
}

void AppDataStorage::SaveCryptKeysPairForSettings(const std::vector<std::uint8_t>& private_key,
                                                  const std::vector<std::uint8_t>& public_key) {
  try {
    CryptKeyData a;
    a.key_type = kPrivateKey;
    // Protection comes before any database work, so a failure here leaves the stored pair as it
    // was. Loading must use the same key path, or again none, to undo it.
    a.key_data = key_path_.empty() ? platform::crypto::Protect(private_key)
                                   : platform::crypto::Protect(private_key, key_path_);
    CryptKeyData b;
    b.key_type = kPublicKey;
    b.key_data = public_key;
    connection_.Use([&](Database& db) {
      db.create_missing_tables();
      // Both replacements share one transaction: a failure after the first insert cannot leave a
      // new private key beside an old public one.
      Quenta::marl::transaction tx(db.connection());
      db.erase_by_key(a);
      db.insert(a);
      db.erase_by_key(b);
      db.insert(b);
      tx.commit();
    });
  } catch (...) {
    RaiseKeyError("Save", __LINE__);
  }
}

void AppDataStorage::LoadCryptKeysPairForSettings(std::vector<std::uint8_t>& private_key,
                                                  std::vector<std::uint8_t>& public_key) {
  try {
    CryptKeyData a;
    CryptKeyData b;
    connection_.Use([&](Database& db) {
      Top(db, "key_type", kPrivateKey, a);
      Top(db, "key_type", kPublicKey, b);
    });
    std::vector<std::uint8_t> plain =
        key_path_.empty() ? platform::crypto::Unprotect(a.key_data) : platform::crypto::Unprotect(a.key_data, key_path_);
    // Wipes the caller's old private key before the swap, which would otherwise move those bytes
    // into `plain` to be freed unwiped. By now both rows are read and the key is unprotected, so a
    // failure changes neither output.
    platform::crypto::Cleanse(private_key);
    private_key.swap(plain);
    public_key.swap(b.key_data);
  } catch (...) {
    RaiseKeyError("Load", __LINE__);
  }
}

bool AppDataStorage::HasCryptKeysPairForSettings() {
  try {
    CryptKeyData row;
    return connection_.Use([&](Database& db) {
      // Either row is enough: a store with only the public key (type 2) fails the first look-up
      // and still gives true.
      return TryTop(db, "key_type", kPrivateKey, row) || TryTop(db, "key_type", kPublicKey, row);
    });
  } catch (const std::exception& e) {
    NORVA_LOG_TEXT(Log(), 300, "AppDataStorage::HasCryptKeysPairForSettings: " << Quenta::ErrorText(e));
    // A failed read counts as keys present, so false means that both look-ups ran and found
    // nothing.
    return true;
  }
}

}  // namespace Tarsk::Storages
