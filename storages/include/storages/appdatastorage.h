// "product.dat": the product's access rights and the key pair that protects
// settings. Keeps the file's path; every call opens the file and closes it,
// unless a hold keeps it open (storages/store_connection.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storages/store_connection.h"

namespace Tarsk::Storages {

struct AppDataStorageSchema {
  static void declare(Quenta::opl::schema<AppDataStorageSchema>& s);
};

class AppDataStorage {
 public:
  // `key_path`: the machine key that wraps the private key; empty for the
  // product's machine key (platform/crypto.h).
  explicit AppDataStorage(std::wstring path, std::string key_path = {});

  // True when the file opens and holds both tables; never raises (a failure
  // is logged). Leaves an empty private file when there was none.
  bool Open();
  // Keeps the file open for every call until the hold goes.
  StoreHold Hold();
  // Creates the missing tables and the empty rights row {role 1}; with
  // `hide`, makes the file owner only. StorageError when a rights row
  // exists already.
  void Create(bool hide);

  // The rights row's data; ProductError -1 when there is no rights row.
  void LoadUsersAccessRights(std::vector<std::uint8_t>& rights);
  // Rewrites the rights row; false when there is none (nothing inserted).
  bool SaveUsersAccessRights(const std::vector<std::uint8_t>& rights);

  // Replaces both keys in one transaction: a failure keeps the old pair.
  // The private key is stored wrapped under the machine key, never in the
  // clear. Creates the tables when the file has none.
  void SaveCryptKeysPairForSettings(const std::vector<std::uint8_t>& private_key,
                                    const std::vector<std::uint8_t>& public_key);
  // Both keys, or ProductError -1 with both vectors untouched (a missing
  // row, a private key that does not unwrap).
  void LoadCryptKeysPairForSettings(std::vector<std::uint8_t>& private_key, std::vector<std::uint8_t>& public_key);
  // Whether a row of the key pair is stored; true when the store cannot be
  // read (what is there is not known).
  bool HasCryptKeysPairForSettings();

  const std::wstring& Path() const { return connection_.Path(); }

 private:
  StoreConnection<AppDataStorageSchema> connection_;
  std::string key_path_;
};

}  // namespace Tarsk::Storages
