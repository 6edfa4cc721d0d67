// The access manager: which rights a caller of the control interface holds.
//
// The rights live in one security descriptor of the product's own (owner,
// group and an access list; platform/security/descriptor.h), stored as SDDL
// text in "product.dat" (the rights record with role 1). While none is
// stored, a default is built at every start: every right for root (as
// LocalSystem and as the built-in administrators) and for the members of the
// product's administrators group, the right to read status and statistics
// for the members of the counters group (tool/system/administrators.h), both
// groups created when missing; other users hold no right. The caller of a
// check is always the process the kernel names for the RPC connection (the
// caller the procedure impersonates), never a name a message claims, with
// the groups the kernel names for it; only the counters group is also taken
// from the account database (pmcd runs PCP's account without its
// supplementary groups), and only where the groups the kernel names do not
// decide the check by themselves: once per account in GroupMembership's
// time, never under the lock of the descriptor.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/security/descriptor.h"
#include "storages/appdatastorage.h"
#include "tarsk/bl/group_membership.h"
#include "tool/system/administrators.h"

namespace Tarsk::BL {

// The rights of the control interface.
namespace AccessRights {
inline constexpr std::uint32_t kTaskControl = 0x002;
inline constexpr std::uint32_t kWriteSettings = 0x004;
inline constexpr std::uint32_t kReadSettings = 0x008;
inline constexpr std::uint32_t kManageTasks = 0x010;
inline constexpr std::uint32_t kQuarantine = 0x020;
inline constexpr std::uint32_t kChangeReports = 0x040;
inline constexpr std::uint32_t kReadReports = 0x080;
inline constexpr std::uint32_t kReadStatus = 0x200;
inline constexpr std::uint32_t kReadControl = 0x20000;  // read the descriptor
inline constexpr std::uint32_t kWriteDac = 0x40000;     // replace its access list
// The object's own rights, and what every entry written by the manager grants.
inline constexpr std::uint32_t kSpecificRights = 0x3FE;
inline constexpr std::uint32_t kFullAccess = 0xF03FE;
// What reading grants (generic read): status and statistics, reports,
// settings and the descriptor; every other right changes or runs something.
inline constexpr std::uint32_t kReading = kReadStatus | kReadReports | kReadSettings | kReadControl;
// Every right that changes or runs something: an operator holds one of them.
inline constexpr std::uint32_t kBeyondReading = kFullAccess & ~kReading;
}  // namespace AccessRights

inline constexpr platform::security::GenericMapping kAccessMapping{AccessRights::kReading, 0x203FE, 0x20000,
                                                                   AccessRights::kFullAccess};

// The administrators group (tool/system/administrators.h).
using ::Tarsk::AdministratorsGroupName;
using ::Tarsk::kAdministratorsGroupValue;
using ::Tarsk::kCountersGroup;
using ::Tarsk::kCountersMembershipKept;
using ::Tarsk::kDefaultAdministratorsGroup;

class AccessManager {
 public:
  // Reads the stored descriptor, or builds the default (which is not
  // stored). A store without the rights record raises the store's error;
  // stored text that is no descriptor raises winapi::last_error (1336).
  // `countersMembers` answers whether the account database lists an account
  // in the counters group (empty: the account database itself).
  AccessManager(Storages::AppDataStorage& storage, std::wstring administratorsGroup,
                std::wstring countersGroup = kCountersGroup, GroupMembership::Lookup countersMembers = {});
  AccessManager(const AccessManager&) = delete;
  AccessManager& operator=(const AccessManager&) = delete;

  // The caller this thread impersonates (platform::rpc::ImpersonationScope)
  // holds every right of `mask`, or at least one. Without an impersonated
  // caller, or on any error, false (logged at level 100).
  bool CheckAllRights(std::uint32_t mask);
  bool CheckAnyRight(std::uint32_t mask);
  // The same for a given identity (a process the kernel named).
  bool CheckAllRights(const platform::security::Credentials& who, std::uint32_t mask);
  bool CheckAnyRight(const platform::security::Credentials& who, std::uint32_t mask);

  // Whether `who` administers the product (IsProductAdministrator): root,
  // the administrators group, or an account this access list lets change
  // the list (kWriteDac).
  bool Administers(const platform::security::Credentials& who);

  // The descriptor's SDDL text and its terminating zero; false on failure.
  bool GetUserRights(std::vector<std::uint8_t>& out);
  // Replaces only the access list by the one of the SDDL text in `bytes` (a
  // terminating zero is allowed) and stores the result; owner and group stay.
  // Nothing happens for empty bytes. Text that is no descriptor or holds no
  // access list, and an access list that would take any right from root,
  // raise winapi::last_error (1336) and change nothing.
  void SetUserRights(const std::vector<std::uint8_t>& bytes);

  // The default descriptor for these groups, each made when missing (one
  // that cannot be made has no entry, which is logged).
  static platform::security::SecurityDescriptor DefaultDescriptor(const std::wstring& administratorsGroup,
                                                                  const std::wstring& countersGroup);

 private:
  bool Check(const platform::security::Credentials* who, std::uint32_t mask, bool all);

  std::mutex lock_;
  Storages::AppDataStorage& storage_;
  std::wstring administratorsGroup_;
  std::wstring countersGroup_;
  platform::security::SecurityDescriptor rights_;
  // pmcd takes PCP's account without its supplementary groups: an account
  // the account database lists in the counters group holds that group for
  // a check. No other group is taken from the database.
  GroupMembership countersMembers_;
};

// An access list stored by an earlier version, brought up to today's at the
// package's upgrade (`norvasrv --upgrade-access-list`). Today's default
// gives the counters group's members the right to read status and
// statistics, which the performance counters need; earlier versions'
// default did not name the group. A stored list that is exactly an earlier
// version's default (today's default for these groups without the counters
// group's entry) gets that entry and so becomes today's default; any other
// list is the administrator's and stays as it is.
enum class StoredAccessList {
  kNone,            // none is stored: the default, which names the counters group, holds
  kGrantsCounters,  // the counters group's members read status and statistics by it
  kCountersAdded,   // it was an earlier version's default: the entry was added and stored
  kLacksCounters,   // changed from that default, without the right: kept as it is
};
// A store without the rights record raises the store's error; stored text
// that is no descriptor raises winapi::last_error (1336).
StoredAccessList UpgradeStoredAccessList(Storages::AppDataStorage& storage, const std::wstring& administratorsGroup,
                                         const std::wstring& countersGroup = kCountersGroup);

}  // namespace Tarsk::BL
