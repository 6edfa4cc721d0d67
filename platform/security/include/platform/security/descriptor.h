// Security descriptors of private objects and the access check over them:
// what stands in for private object security, SDDL texts and AccessCheck.
//
// A descriptor has an owner, a group and an access list (DACL) of allow and
// deny entries, each a 32-bit mask for one SID. Its text form is SDDL:
//
//   O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)(A;;0x288;;;S-1-22-2-1001)
//
// SIDs name Unix identities: "S-1-22-1-<uid>" a user, "S-1-22-2-<gid>" a
// group (its members by primary or supplementary group), "S-1-5-18" (SY,
// LocalSystem) and "S-1-5-32-544" (BA, the built-in administrators) root,
// "S-1-1-0" (WD, everyone) and "S-1-5-11" (AU, authenticated users) every
// caller. Only allow (A) and deny (D) entries are taken; a system access list
// (S:) is kept as text and plays no part in checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security.h"
#include "platform/types.h"

namespace platform::security {

namespace rights {
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kStandardRequired = 0xF0000;
inline constexpr std::uint32_t kMaximumAllowed = 0x02000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
}  // namespace rights

namespace sids {
inline constexpr char kLocalSystem[] = "S-1-5-18";
inline constexpr char kBuiltinAdministrators[] = "S-1-5-32-544";
inline constexpr char kEveryone[] = "S-1-1-0";
inline constexpr char kAuthenticatedUsers[] = "S-1-5-11";
}  // namespace sids

// "S-1-22-1-<uid>" and "S-1-22-2-<gid>".
std::string UserSid(std::uint32_t uid);
std::string GroupSid(std::uint32_t gid);
// True when the SID names `who` (see above).
bool SidMatches(std::string_view sid, const Credentials& who);

struct GenericMapping {
  std::uint32_t read = 0;
  std::uint32_t write = 0;
  std::uint32_t execute = 0;
  std::uint32_t all = 0;
};
// Replaces the generic bits of `mask` by what they map to.
std::uint32_t MapGenericMask(std::uint32_t mask, const GenericMapping& mapping);

struct AccessEntry {
  enum Type : std::uint8_t { kAllow = 0, kDeny = 1 };
  // Inheritance flags, kept as written (an inherit-only entry is skipped by checks).
  static constexpr std::uint8_t kObjectInherit = 0x1, kContainerInherit = 0x2, kNoPropagate = 0x4,
                                kInheritOnly = 0x8, kInherited = 0x10;
  Type type = kAllow;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;  // "S-1-..." form
  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

struct SecurityDescriptor {
  std::string owner;  // "S-1-..." form; empty when the text has none
  std::string group;
  // Without an access list (absent, or "D:NO_ACCESS_CONTROL") every access is granted.
  bool has_dacl = false;
  std::string dacl_flags;  // "P", "AI", "AR" as written
  std::vector<AccessEntry> dacl;
  std::string sacl;  // the "S:" part's text, without "S:"
  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// Reads an SDDL text. False, with the reason in `error`, for anything it does
// not understand (an unknown SID alias or entry type, a malformed number).
bool ParseSddl(std::string_view text, SecurityDescriptor& out, std::string* error = nullptr);
// The SDDL text: owner, group, access list and system access list, masks in
// hexadecimal, well-known SIDs by their aliases.
std::string FormatSddl(const SecurityDescriptor& descriptor);
// Maps the generic bits of every entry's mask.
void MapGenericEntries(SecurityDescriptor& descriptor, const GenericMapping& mapping);

// AccessCheck: the rights of `desired` (generic bits mapped first) that `who`
// holds. With kMaximumAllowed in `desired`, `granted` gets every right the
// access list allows `who` and the result is true when that is anything;
// otherwise the result is true only when every desired right is granted, and
// `granted` is then the mapped desired mask. Entries apply in order: a deny
// entry refuses what it names unless an earlier allow entry granted it. The
// owner always holds kReadControl and kWriteDac. Nothing desired: false.
bool AccessCheck(const SecurityDescriptor& descriptor, const Credentials& who, std::uint32_t desired,
                 const GenericMapping& mapping, std::uint32_t& granted);

// A local group: its gid by name (kNoSuchUser when there is none), or created
// as a system group when missing (kSuccess when it exists afterwards;
// kAccessDenied when this process may not create groups). The name must be
// a valid group name (letters, digits, '_', '-', '.', not first '-').
Status LookupGroup(std::wstring_view name, std::uint32_t& gid);
Status CreateLocalGroup(std::wstring_view name, std::uint32_t& gid);
// Whether the account database lists user `uid` in the group `name`, as its
// primary group or as a member (whatever groups a process of the user
// holds): kSuccess with the group's `gid` and `member`; kNoSuchUser when
// there is no such group or user, or another status of the lookup.
Status LookupGroupMember(std::wstring_view name, std::uint32_t uid, std::uint32_t& gid, bool& member);

}  // namespace platform::security
