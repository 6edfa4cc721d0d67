/*
 * Decides whether a caller holds given rights by running its uid and groups through one security
 * descriptor held in memory. That descriptor is read from the store at construction, or built from
 * a default when the store holds no text, and it is replaced only after a new access list has been
 * parsed, tested against root and saved. A check first uses the groups it was given and goes to
 * the account database only when that could alter the answer, then evaluates again with the extra
 * group. The mutex guards the descriptor alone and is released during that lookup. A separate
 * upgrade function works directly on the stored text, without a manager.
 */
#include "tarsk/bl/access_manager.h"

#include <algorithm>
#include <string_view>

#include "platform/registry.h"
#include "platform/rpc/runtime.h"
#include "platform/text.h"
#include "tarsk/bl/system_helpers.h"
#include "tool/error.h"
#include "tool/system/winreg.h"

namespace Tarsk::BL {

namespace {

namespace sec = platform::security;

constexpr char kSource[] = "tool/system/authorization";
// Fixed positions handed to the error in place of __LINE__. Both refusals carry the same status,
// so the number tells text without a usable access list (325) from a list that would lock root out
// (330).
constexpr std::int32_t kTextLine = 325;
constexpr std::int32_t kLockOutLine = 330;

#define ACCESS_LOG(level, method, ...) NORVA_LOG(GetServiceLogger(), level, "AccessManager::" method, __VA_ARGS__)

// Uid 0 with no supplementary groups, so the test in SetUserRights measures what a list gives root
// itself.
const sec::Credentials kRoot{0, 0, {}};
// What the account database says of the counters group: kept per account,
// waited for by the account's other calls at most 5 s, for 4,096 accounts.
constexpr GroupMembership::Limits kCountersMembership{kCountersMembershipKept, std::chrono::seconds(5), 4096};
// A uid no account has (the system calls' "no change").
constexpr std::uint32_t kNoAccount = 0xFFFFFFFF;

// Drops every trailing zero, so text from GetUserRights, which ends in one, can be passed back
// unchanged. Bytes that are all zeros become empty text, which the constructor and the upgrade
// treat as nothing stored.
std::string Text(const std::vector<std::uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

sec::SecurityDescriptor FromText(const std::string& text) {
  sec::SecurityDescriptor d;
  std::string error;
  if (!sec::ParseSddl(text, d, &error)) {
    ACCESS_LOG(logging::levels::error, "FromText", "not a security descriptor: " << error);
    throw winapi::last_error(platform::status::kInvalidAcl, kTextLine, kSource);
  }
  // Generic rights become the interface's own bits here, so later checks, comparisons and the
  // saved text work with one form: GA for an entry turns into 0xf03fe.
  sec::MapGenericEntries(d, kAccessMapping);
  return d;
}

// What `rights` grants `who`: every right of `mask` (`all`) or any.
bool Grants(const sec::SecurityDescriptor& rights, const sec::Credentials& who, std::uint32_t mask, bool all) {
  std::uint32_t granted = 0;
  if (all) return sec::AccessCheck(rights, who, mask, kAccessMapping, granted) && granted == mask;
  // For "any", the check asks for everything the caller can get and intersects that with the mask.
  // With 0x8 granted and a mask of 0xC, the result is 0x8 and the answer yes, while "all" would
  // need 0xC and says no.
  if (!sec::AccessCheck(rights, who, sec::rights::kMaximumAllowed, kAccessMapping, granted)) return false;
  // Maximum-allowed is a request and not a right to intersect with, so with it as the mask any
  // granted right is enough.
  return mask == sec::rights::kMaximumAllowed ? granted != 0 : (granted & mask) != 0;
}

// Whether a deny entry names a group ("S-1-22-2-<gid>"): adding a group to
// a caller may then take a right away; otherwise it can only add rights.
bool DeniesAGroup(const sec::SecurityDescriptor& rights) {
  // Matches any group's deny entry, not just the counters group's, because the gid of that group
  // is not known before the lookup. A needless match costs one lookup and does not change the
  // answer.
  constexpr std::string_view kGroupSid = "S-1-22-2-";
  return std::any_of(rights.dacl.begin(), rights.dacl.end(), [&](const sec::AccessEntry& entry) {
    return entry.type == sec::AccessEntry::kDeny &&
           std::string_view(entry.sid).substr(0, kGroupSid.size()) == kGroupSid;
  });
}

// The primary group counts as well as the supplementary ones.
bool Holds(const sec::Credentials& who, std::uint32_t gid) {
  return who.gid == gid || std::find(who.groups.begin(), who.groups.end(), gid) != who.groups.end();
}

}  // namespace

// countersGroup_ must stay declared before countersMembers_: members are initialised in
// declaration order, and ByName copies the name out of it.
AccessManager::AccessManager(Storages::AppDataStorage& storage, std::wstring administratorsGroup,
                             std::wstring countersGroup, GroupMembership::Lookup countersMembers)
    : storage_(storage),
      administratorsGroup_(std::move(administratorsGroup)),
      countersGroup_(std::move(countersGroup)),
      countersMembers_(countersMembers ? std::move(countersMembers) : GroupMembership::ByName(countersGroup_),
                       kCountersMembership) {
  std::vector<std::uint8_t> stored;
  storage_.LoadUsersAccessRights(stored);
  const std::string text = Text(stored);
  rights_ = text.empty() ? DefaultDescriptor(administratorsGroup_, countersGroup_) : FromText(text);
}

sec::SecurityDescriptor AccessManager::DefaultDescriptor(const std::wstring& administratorsGroup,
                                                         const std::wstring& countersGroup) {
  sec::SecurityDescriptor d;
  d.owner = sec::sids::kLocalSystem;
  d.group = sec::sids::kBuiltinAdministrators;
  d.has_dacl = true;
  d.dacl.push_back({sec::AccessEntry::kAllow, 0, AccessRights::kFullAccess, sec::sids::kBuiltinAdministrators});
  d.dacl.push_back({sec::AccessEntry::kAllow, 0, AccessRights::kFullAccess, sec::sids::kLocalSystem});
  // Each group's entry, the group made when missing; left out when it cannot be.
  const auto grant = [&](const std::wstring& group, std::uint32_t mask, const char* kind) {
    std::uint32_t gid = 0;
    const platform::Status s = sec::CreateLocalGroup(group, gid);
    if (s == platform::status::kSuccess) {
      d.dacl.push_back({sec::AccessEntry::kAllow, 0, mask, sec::GroupSid(gid)});
      return;
    }
    // The name is needed only for the log, so a name that cannot be converted is shown as "?" and
    // the remaining entries are still built.
    std::string name;
    try {
      name = platform::text::ToUtf8(group);
    } catch (const std::exception&) {
      name = "?";
    }
    ACCESS_LOG(logging::levels::error, "DefaultDescriptor",
               "could not creat " << kind << " group '" << name << "': win32 error = " << s);
  };
  grant(administratorsGroup, AccessRights::kFullAccess, "admins");
  // This entry has to stay last: UpgradeStoredAccessList recognises it at the back of the list and
  // removes it to rebuild the earlier default.
  grant(countersGroup, AccessRights::kReadStatus, "counters");
  return d;
}

// A null `who` means the caller this thread impersonates. For example, uid 4242 without groups
// fails the first pass on a list that grants 0x200 to gid 777777; the lookup returns that gid, and
// the second pass grants 0x200.
bool AccessManager::Check(const sec::Credentials* who, std::uint32_t mask, bool all) {
  try {
    sec::Credentials caller;
    if (who) {
      caller = *who;
    } else {
      const platform::rpc::PeerIdentity* peer = platform::rpc::ImpersonatedCaller();
      if (!peer) throw std::runtime_error("the thread impersonates no caller");
      caller = {peer->uid, peer->gid, peer->groups};
    }
    // The account database can add the counters group alone, which changes
    // the answer only when it is no without it or a deny entry may name that
    // group: only then is it asked, outside lock_.
    bool granted = false;
    {
      std::lock_guard guard(lock_);
      granted = Grants(rights_, caller, mask, all);
      if (granted && !DeniesAGroup(rights_)) return true;
    }
    const std::optional<std::uint32_t> counters = countersMembers_.Of(caller.uid);
    // With no new group to add, a second pass would see the same caller, so the first answer
    // stands, even a yes that was held back because of a deny entry.
    if (!counters || Holds(caller, *counters)) return granted;
    caller.groups.push_back(*counters);
    // The list may have been replaced while the lookup ran, so this pass reads rights_ afresh
    // under the lock.
    std::lock_guard guard(lock_);
    return Grants(rights_, caller, mask, all);
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), logging::levels::critical,
              (all ? "AccessManager::CheckAllRights" : "AccessManager::CheckAnyRight"),
              "internal error occured: " << e.what());
    return false;
  }
}

bool AccessManager::CheckAllRights(std::uint32_t mask) { return Check(nullptr, mask, true); }
bool AccessManager::CheckAnyRight(std::uint32_t mask) { return Check(nullptr, mask, false); }
bool AccessManager::CheckAllRights(const sec::Credentials& who, std::uint32_t mask) { return Check(&who, mask, true); }
bool AccessManager::CheckAnyRight(const sec::Credentials& who, std::uint32_t mask) { return Check(&who, mask, false); }

bool AccessManager::Administers(const sec::Credentials& who) {
  // The callback takes lock_ through CheckAllRights, so this must not be called with lock_ held.
  // The zeros fill the identity's fields that Credentials does not carry.
  return IsProductAdministrator(platform::rpc::PeerIdentity{who.uid, who.gid, 0, who.groups, 0},
                                [&] { return CheckAllRights(who, AccessRights::kWriteDac); });
}

bool AccessManager::GetUserRights(std::vector<std::uint8_t>& out) {
  try {
    std::lock_guard guard(lock_);
    const std::string text = sec::FormatSddl(rights_);
    out.assign(text.begin(), text.end());
    out.push_back(0);
    return true;
  } catch (const std::exception& e) {
    ACCESS_LOG(logging::levels::error, "GetUserRights", "couldnt get user rights: " << e.what());
    return false;
  }
}

// Works on a copy and publishes it last, so a throw at any step leaves the list in force as it
// was.
void AccessManager::SetUserRights(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  const sec::SecurityDescriptor given = FromText(Text(bytes));
  if (!given.has_dacl) {
    // Without one every local user would hold every right.
    ACCESS_LOG(logging::levels::error, "SetUserRights", "the text holds no access list");
    throw winapi::last_error(platform::status::kInvalidAcl, kTextLine, kSource);
  }
  std::lock_guard guard(lock_);
  sec::SecurityDescriptor changed = rights_;
  changed.has_dacl = true;
  // The list's flags, such as P for protected, belong to the list and are replaced along with its
  // entries.
  changed.dacl_flags = given.dacl_flags;
  changed.dacl = given.dacl;
  std::uint32_t granted = 0;
  // Root must get all of 0xf03fe. A list giving SY only 0x3fe is refused since 0xf0000 is missing,
  // whereas a deny entry placed after a full grant takes nothing away and passes.
  if (!sec::AccessCheck(changed, kRoot, AccessRights::kFullAccess, kAccessMapping, granted)) {
    ACCESS_LOG(logging::levels::error, "SetUserRights",
               "refused: the access list would take rights from root, who must keep every right");
    throw winapi::last_error(platform::status::kInvalidAcl, kLockOutLine, kSource);
  }
  const std::string text = sec::FormatSddl(changed);
  if (!storage_.SaveUsersAccessRights(std::vector<std::uint8_t>(text.begin(), text.end()))) {
    throw ProductError(-1, "the store holds no rights record", kSource, __LINE__);
  }
  // Only after the save, so memory never grants by a list the store did not accept.
  rights_ = std::move(changed);
}

StoredAccessList UpgradeStoredAccessList(Storages::AppDataStorage& storage, const std::wstring& administratorsGroup,
                                         const std::wstring& countersGroup) {
  std::vector<std::uint8_t> stored;
  storage.LoadUsersAccessRights(stored);
  const std::string text = Text(stored);
  if (text.empty()) return StoredAccessList::kNone;
  const sec::SecurityDescriptor list = FromText(text);
  // Whether a member of the group with no other identity reads status.
  std::uint32_t gid = 0;
  // The probe has a uid that matches no account's entry and just this one group, so a yes comes
  // from the group's entry or from one for everyone. LookupGroup does not create the group.
  if (sec::LookupGroup(countersGroup, gid) == platform::status::kSuccess &&
      Grants(list, sec::Credentials{kNoAccount, gid, {gid}}, AccessRights::kReadStatus, true)) {
    return StoredAccessList::kGrantsCounters;
  }
  // Today's default makes the groups when missing; without the counters
  // group's entry (it could not be made) there is none to add.
  const sec::SecurityDescriptor today = AccessManager::DefaultDescriptor(administratorsGroup, countersGroup);
  // Looked up again because building the default may have just created the group. If its entry
  // could not be made, the last entry names someone else and must not be popped.
  if (sec::LookupGroup(countersGroup, gid) != platform::status::kSuccess || today.dacl.empty() ||
      today.dacl.back().sid != sec::GroupSid(gid)) {
    return StoredAccessList::kLacksCounters;
  }
  sec::SecurityDescriptor earlier = today;
  earlier.dacl.pop_back();
  // Any difference keeps the stored list: an added account, a narrowed mask or the protected flag
  // is enough.
  if (list != earlier) return StoredAccessList::kLacksCounters;
  const std::string upgraded = sec::FormatSddl(today);
  if (!storage.SaveUsersAccessRights(std::vector<std::uint8_t>(upgraded.begin(), upgraded.end()))) {
    throw ProductError(-1, "the store holds no rights record", kSource, __LINE__);
  }
  ACCESS_LOG(logging::levels::notice, "UpgradeStoredAccessList",
             "an earlier version's default access list now gives the counters group its entry: " << upgraded);
  return StoredAccessList::kCountersAdded;
}

}  // namespace Tarsk::BL
