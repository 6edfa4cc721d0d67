#include "tarsk/bl/access_manager.h"

#include <algorithm>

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
constexpr std::int32_t kTextLine = 325;
constexpr std::int32_t kLockOutLine = 330;

#define ACCESS_LOG(level, method, ...) NORVA_LOG(GetServiceLogger(), level, "AccessManager::" method, __VA_ARGS__)

const sec::Credentials kRoot{0, 0, {}};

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
  sec::MapGenericEntries(d, kAccessMapping);
  return d;
}

}  // namespace

AccessManager::AccessManager(Storages::AppDataStorage& storage, std::wstring administratorsGroup,
                             std::wstring countersGroup)
    : storage_(storage),
      administratorsGroup_(std::move(administratorsGroup)),
      countersGroup_(std::move(countersGroup)) {
  std::vector<std::uint8_t> stored;
  storage_.LoadUsersAccessRights(stored);
  const std::string text = Text(stored);
  rights_ = text.empty() ? DefaultDescriptor() : FromText(text);
}

sec::SecurityDescriptor AccessManager::DefaultDescriptor() {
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
    std::string name;
    try {
      name = platform::text::ToUtf8(group);
    } catch (const std::exception&) {
      name = "?";
    }
    ACCESS_LOG(logging::levels::error, "DefaultDescriptor",
               "could not creat " << kind << " group '" << name << "': win32 error = " << s);
  };
  grant(administratorsGroup_, AccessRights::kFullAccess, "admins");
  grant(countersGroup_, AccessRights::kReadStatus, "counters");
  return d;
}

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
    WithCountersMembership(caller);
    std::lock_guard guard(lock_);
    std::uint32_t granted = 0;
    if (all) return sec::AccessCheck(rights_, caller, mask, kAccessMapping, granted) && granted == mask;
    const bool any = sec::AccessCheck(rights_, caller, sec::rights::kMaximumAllowed, kAccessMapping, granted);
    if (!any) return false;
    return mask == sec::rights::kMaximumAllowed ? granted != 0 : (granted & mask) != 0;
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), logging::levels::critical,
              (all ? "AccessManager::CheckAllRights" : "AccessManager::CheckAnyRight"),
              "internal error occured: " << e.what());
    return false;
  }
}

void AccessManager::WithCountersMembership(sec::Credentials& who) const {
  std::uint32_t gid = 0;
  if (sec::LookupGroup(countersGroup_, gid) != platform::status::kSuccess) return;
  if (who.gid == gid || std::find(who.groups.begin(), who.groups.end(), gid) != who.groups.end()) return;
  std::wstring name;
  sec::Credentials account;
  if (sec::LookupAccountName(who.uid, name) != platform::status::kSuccess ||
      sec::LookupAccount(name, account) != platform::status::kSuccess || account.uid != who.uid) {
    return;
  }
  if (std::find(account.groups.begin(), account.groups.end(), gid) != account.groups.end()) who.groups.push_back(gid);
}

bool AccessManager::CheckAllRights(std::uint32_t mask) { return Check(nullptr, mask, true); }
bool AccessManager::CheckAnyRight(std::uint32_t mask) { return Check(nullptr, mask, false); }
bool AccessManager::CheckAllRights(const sec::Credentials& who, std::uint32_t mask) { return Check(&who, mask, true); }
bool AccessManager::CheckAnyRight(const sec::Credentials& who, std::uint32_t mask) { return Check(&who, mask, false); }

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
  changed.dacl_flags = given.dacl_flags;
  changed.dacl = given.dacl;
  std::uint32_t granted = 0;
  if (!sec::AccessCheck(changed, kRoot, AccessRights::kFullAccess, kAccessMapping, granted)) {
    ACCESS_LOG(logging::levels::error, "SetUserRights",
               "refused: the access list would take rights from root, who must keep every right");
    throw winapi::last_error(platform::status::kInvalidAcl, kLockOutLine, kSource);
  }
  const std::string text = sec::FormatSddl(changed);
  if (!storage_.SaveUsersAccessRights(std::vector<std::uint8_t>(text.begin(), text.end()))) {
    throw ProductError(-1, "the store holds no rights record", kSource, __LINE__);
  }
  rights_ = std::move(changed);
}

}  // namespace Tarsk::BL
