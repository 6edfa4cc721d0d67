// "appset.cfg" and "policy.cfg": one row per application-settings section
// or policy type, its data the serialized holder. Each storage keeps its
// file's path; every operation opens the file and closes it, unless a hold
// keeps it open (storages/store_connection.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quenta/opl/schema.h"
#include "storages/store_connection.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/policyholder_base.h"

namespace Tarsk::Stg {

struct AppSettings {
  std::int64_t rowid = -1;
  std::int32_t section = 0;
  std::vector<unsigned char> data;  // the holder's values form
};

struct PolicyRecord {
  std::int64_t rowid = -1;
  std::int32_t section = 0;         // the policy type
  std::vector<unsigned char> data;  // the holder's own form
};

struct AppSchema {
  static void declare(Quenta::opl::schema<AppSchema>& s);
};
struct PolicySchema {
  static void declare(Quenta::opl::schema<PolicySchema>& s);
};

class AppSettingsStorage {
 public:
  explicit AppSettingsStorage(std::wstring path) : connection_(std::move(path)) {}

  // True when the file holds the table "settings"; never raises.
  bool IsValid() const;
  // Keeps the file open for every operation until the hold goes.
  Storages::StoreHold Hold();
  // Creates the table when missing (first-run provisioning); with `hide`,
  // makes the file owner only.
  void Create(bool hide);
  // The section's holder, or empty when the file has no row for it.
  Settings::AppSettingsHolderPtr GetSettings(std::int32_t section) const;
  // Replaces the section's row (delete and insert in one transaction), so a
  // section without a row gets one.
  void SetSettings(const Settings::AppSettingsHolderBase& holder);

  const std::wstring& Path() const { return connection_.Path(); }

 private:
  using Connection = Storages::StoreConnection<AppSchema>;
  Connection connection_;
};

class PolicyStorage {
 public:
  // Creates the holder of a policy type; raises for a type it does not know.
  using Factory = std::function<Settings::PolicyHolderPtr(std::int32_t)>;

  // Holders from the settings model's policy factory.
  explicit PolicyStorage(std::wstring path);
  PolicyStorage(std::wstring path, Factory factory) : connection_(std::move(path)), factory_(std::move(factory)) {}

  bool IsValid() const;
  // Keeps the file open for every operation until the hold goes.
  Storages::StoreHold Hold();
  // Creates the file and its table when missing; with `hide`, makes the
  // file owner only.
  void Create(bool hide);
  // The policy's holder, or empty when the file has no row for the type.
  Settings::PolicyHolderPtr GetPolicy(std::int32_t type) const;
  // Replaces the type's row in one transaction.
  void SetPolicy(const Settings::PolicyHolderBase& holder);
  // True when a row was deleted.
  bool RemovePolicy(std::int32_t type);

  const std::wstring& Path() const { return connection_.Path(); }

 private:
  using Connection = Storages::StoreConnection<PolicySchema>;
  Connection connection_;
  Factory factory_;
};

}  // namespace Tarsk::Stg
