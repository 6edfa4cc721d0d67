/*
 * Converts security descriptors between their SDDL text and a structure, and decides which rights
 * an account gets from one. Parsing cuts the text into its O:, G:, D: and S: parts and turns each
 * parenthesized entry into a type, flags, a mask and a SID; formatting runs the same tables
 * backwards. The access check maps generic rights to specific ones and walks the entries in order,
 * matching their SIDs against the account's uid and groups. The remaining functions look up system
 * groups by name, test membership and create a group that does not exist yet.
 */
#include "platform/security/descriptor.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/process.h"
#include "platform/text.h"

namespace platform::security {

namespace {

struct Alias {
  const char* name;
  const char* sid;
};
// ParseSid expands these names and SidText shortens them again, so a parsed descriptor holds the
// long SID and comparisons need not know the aliases.
constexpr Alias kAliases[] = {{"SY", sids::kLocalSystem},
                              {"BA", sids::kBuiltinAdministrators},
                              {"WD", sids::kEveryone},
                              {"AU", sids::kAuthenticatedUsers}};

// A two-letter code of the text form and the bits it stands for.
struct Code {
  const char* name;
  std::uint32_t bits;
};
// "WD" is a right here but the Everyone SID in the alias table; the field it stands in decides
// which table is searched.
constexpr Code kRightCodes[] = {
    {"GA", rights::kGenericAll}, {"GR", rights::kGenericRead},  {"GW", rights::kGenericWrite},
    {"GX", rights::kGenericExecute}, {"SD", rights::kDelete},   {"RC", rights::kReadControl},
    {"WD", rights::kWriteDac},   {"WO", rights::kWriteOwner},   {"CC", 0x1},
    {"DC", 0x2},                 {"LC", 0x4},                   {"SW", 0x8},
    {"RP", 0x10},                {"WP", 0x20},                  {"DT", 0x40},
    {"LO", 0x80},                {"CR", 0x100}};

constexpr Code kFlagCodes[] = {{"OI", AccessEntry::kObjectInherit},
                                   {"CI", AccessEntry::kContainerInherit},
                                   {"NP", AccessEntry::kNoPropagate},
                                   {"IO", AccessEntry::kInheritOnly},
                                   {"ID", AccessEntry::kInherited}};

// Returns false so that a parser can report and leave in one statement. A null `error` drops the
// message.
bool Fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

// An unsigned decimal number of at most 32 bits, the whole of `text`.
bool ParseU32(std::string_view text, int base, std::uint32_t& out) {
  // The largest value, 4294967295, has ten digits, so twelve characters leave room for two leading
  // zeros.
  if (text.empty() || text.size() > 12) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return false;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Tested after each digit, so the 64-bit value cannot wrap: before the test it is at most
    // 0xFFFFFFFF * 16 + 15.
    if (value > 0xFFFFFFFFull) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

// A SID in either form, as its "S-1-..." text.
bool ParseSid(std::string_view text, std::string& out, std::string* error) {
  for (const Alias& a : kAliases) {
    if (text == a.name) {
      out = a.sid;
      return true;
    }
  }
  if (text.substr(0, 4) != "S-1-") return Fail(error, "unknown SID \"" + std::string(text) + "\"");
  std::size_t parts = 0;
  std::string_view rest = text.substr(4);
  while (true) {
    const std::size_t dash = rest.find('-');
    std::uint32_t value = 0;
    // The identifier authority may take up to 48 bits; no SID of ours needs more than 32.
    if (!ParseU32(rest.substr(0, dash), 10, value)) return Fail(error, "malformed SID \"" + std::string(text) + "\"");
    ++parts;
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  // The authority counts as a part, so this allows one to fifteen numbers after it. "S-1-5-32-544"
  // has three parts: 5, 32 and 544.
  if (parts < 2 || parts > 16) return Fail(error, "malformed SID \"" + std::string(text) + "\"");
  out = std::string(text);
  return true;
}

std::string SidText(const std::string& sid) {
  for (const Alias& a : kAliases) {
    if (sid == a.sid) return a.name;
  }
  return sid;
}

// A run of two-letter codes of `table`: the union of their bits.
template <std::size_t N>
bool ParseCodes(std::string_view text, const Code (&table)[N], const char* what, std::uint32_t& out,
                std::string* error) {
  // An empty run is valid and yields 0. "OICI" is read as "OI" and "CI" and yields both bits; an
  // odd length cannot be split into codes.
  if (text.size() % 2 != 0) return Fail(error, std::string("malformed ") + what + "s \"" + std::string(text) + "\"");
  out = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view code = text.substr(i, 2);
    const auto* found = std::find_if(std::begin(table), std::end(table), [&](const Code& c) { return code == c.name; });
    if (found == std::end(table)) return Fail(error, std::string("unknown ") + what + " \"" + std::string(code) + "\"");
    out |= found->bits;
  }
  return true;
}

// Rights come in three forms: "0x1F", "31" and "CCDCLCSWRP" (1 + 2 + 4 + 8 + 0x10) all give the
// same mask. A bare "0x" is too short for the first branch and then fails as a decimal number.
bool ParseRights(std::string_view text, std::uint32_t& out, std::string* error) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (ParseU32(text.substr(2), 16, out)) return true;
    return Fail(error, "malformed rights \"" + std::string(text) + "\"");
  }
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    if (ParseU32(text, 10, out)) return true;
    return Fail(error, "malformed rights \"" + std::string(text) + "\"");
  }
  return ParseCodes(text, kRightCodes, "right", out, error);
}

bool ParseFlags(std::string_view text, std::uint8_t& out, std::string* error) {
  std::uint32_t bits = 0;
  if (!ParseCodes(text, kFlagCodes, "entry flag", bits, error)) return false;
  out = static_cast<std::uint8_t>(bits);
  return true;
}

// "type;flags;rights;object;inherited object;sid" without its parentheses.
bool ParseEntry(std::string_view text, AccessEntry& entry, std::string* error) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Runs one step past the last character so that the final field is closed too. "A;;GR;;;WD"
  // gives "A", "", "GR", "", "", "WD": empty fields count towards the six.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';') {
      fields.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 6) return Fail(error, "an entry needs six fields: (" + std::string(text) + ")");
  if (fields[0] == "A") {
    entry.type = AccessEntry::kAllow;
  } else if (fields[0] == "D") {
    entry.type = AccessEntry::kDeny;
  } else {
    return Fail(error, "unsupported entry type \"" + std::string(fields[0]) + "\"");
  }
  if (!fields[3].empty() || !fields[4].empty()) return Fail(error, "object entries are not supported");
  // Stops at the first bad field, so `error` describes that one. The entry may then be half
  // filled, and ParseSddl discards it.
  return ParseFlags(fields[1], entry.flags, error) && ParseRights(fields[2], entry.mask, error) &&
         ParseSid(fields[5], entry.sid, error);
}

// Where the next part ("O:", "G:", "D:", "S:") begins, from `from` on.
std::size_t NextPart(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i + 1 < text.size(); ++i) {
    if (text[i + 1] == ':' && (text[i] == 'O' || text[i] == 'G' || text[i] == 'D' || text[i] == 'S')) return i;
  }
  return text.size();
}

char Hex(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

std::string HexMask(std::uint32_t mask) {
  std::string digits;
  // The lowest digit comes out first, so each is put in front of the others: 0x1F gives "f", then
  // "1f". The body runs at least once, which makes a mask of 0 come out as "0x0".
  do {
    digits.insert(digits.begin(), Hex(mask));
    mask >>= 4;
  } while (mask);
  return "0x" + digits;
}

// The name becomes an argument of groupadd, where a leading '-' would be read as an option.
bool ValidGroupName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

}  // namespace

std::string UserSid(std::uint32_t uid) { return "S-1-22-1-" + std::to_string(uid); }
std::string GroupSid(std::uint32_t gid) { return "S-1-22-2-" + std::to_string(gid); }

// A SID of another form matches nobody, so an allow entry for it grants nothing and a deny entry
// takes nothing away. The number must fill the rest of the text: "S-1-22-1-1000" matches uid 1000,
// "S-1-22-1-1000-5" matches no uid.
bool SidMatches(std::string_view sid, const Credentials& who) {
  if (sid == sids::kEveryone || sid == sids::kAuthenticatedUsers) return true;
  if (sid == sids::kLocalSystem || sid == sids::kBuiltinAdministrators) return who.uid == 0;
  std::uint32_t id = 0;
  if (sid.substr(0, 9) == "S-1-22-1-") return ParseU32(sid.substr(9), 10, id) && id == who.uid;
  if (sid.substr(0, 9) == "S-1-22-2-") {
    if (!ParseU32(sid.substr(9), 10, id)) return false;
    return who.gid == id || std::find(who.groups.begin(), who.groups.end(), id) != who.groups.end();
  }
  return false;
}

// Generic bits are replaced by the rights `mapping` gives for them and the other bits pass
// through. Mapping a mask again changes nothing as long as the mapping holds no generic bits
// itself, so AccessCheck can also take entries that MapGenericEntries has been over.
std::uint32_t MapGenericMask(std::uint32_t mask, const GenericMapping& mapping) {
  std::uint32_t out = mask & ~(rights::kGenericAll | rights::kGenericExecute | rights::kGenericWrite |
                               rights::kGenericRead);
  if (mask & rights::kGenericRead) out |= mapping.read;
  if (mask & rights::kGenericWrite) out |= mapping.write;
  if (mask & rights::kGenericExecute) out |= mapping.execute;
  if (mask & rights::kGenericAll) out |= mapping.all;
  return out;
}

bool ParseSddl(std::string_view text, SecurityDescriptor& out, std::string* error) {
  // Built aside and moved out at the end, so `out` stays as it was when parsing fails.
  SecurityDescriptor d;
  bool seen[4] = {false, false, false, false};
  std::size_t at = NextPart(text, 0);
  // Text without a part makes NextPart return its length, which is not 0. For empty text that
  // length is 0 as well, hence the separate test.
  if (text.empty() || at != 0) return Fail(error, "the text does not begin with a part (O:, G:, D: or S:)");
  while (at < text.size()) {
    const char kind = text[at];
    // The search starts after the two characters of the marker. In "O:SYD:(A;;GA;;;WD)" the part
    // at 0 ends at 4, so its body is "SY", and the next round starts at "D:".
    const std::size_t end = NextPart(text, at + 2);
    const std::string_view body = text.substr(at + 2, end - at - 2);
    const int slot = kind == 'O' ? 0 : kind == 'G' ? 1 : kind == 'D' ? 2 : 3;
    if (seen[slot]) return Fail(error, std::string("the part ") + kind + ": appears twice");
    seen[slot] = true;
    if (kind == 'O' || kind == 'G') {
      if (!ParseSid(body, kind == 'O' ? d.owner : d.group, error)) return false;
    } else if (kind == 'S') {
      // Kept as raw text and not checked; FormatSddl writes it back as it came.
      d.sacl = std::string(body);
    } else {
      // Without a parenthesis the whole body is taken as flags.
      const std::size_t open = std::min(body.find('('), body.size());
      const std::string_view flags = body.substr(0, open);
      if (flags == "NO_ACCESS_CONTROL") {
        if (open != body.size()) return Fail(error, "NO_ACCESS_CONTROL with entries");
        // No list is not the same as an empty one: without a list AccessCheck grants what is
        // asked, while a bare "D:" leaves only the rights an owner has by itself.
        d.has_dacl = false;
      } else {
        if (!flags.empty() && flags != "P" && flags != "AI" && flags != "AR" && flags != "PAI" && flags != "PAR" &&
            flags != "PAIAR" && flags != "AIAR") {
          return Fail(error, "unknown access list flags \"" + std::string(flags) + "\"");
        }
        d.has_dacl = true;
        d.dacl_flags = std::string(flags);
        std::size_t i = open;
        while (i < body.size()) {
          if (body[i] != '(') return Fail(error, "an entry must be written in parentheses");
          const std::size_t close = body.find(')', i);
          if (close == std::string_view::npos) return Fail(error, "an entry is not closed");
          AccessEntry entry;
          if (!ParseEntry(body.substr(i + 1, close - i - 1), entry, error)) return false;
          d.dacl.push_back(std::move(entry));
          i = close + 1;
        }
      }
    }
    at = end;
  }
  out = std::move(d);
  return true;
}

// Writes the parts in a fixed order and the rights in hex whichever way they were read: "31" comes
// back as "0x1f", which parses to the same mask. An empty S: part is left out.
std::string FormatSddl(const SecurityDescriptor& d) {
  std::string s;
  if (!d.owner.empty()) s += "O:" + SidText(d.owner);
  if (!d.group.empty()) s += "G:" + SidText(d.group);
  if (d.has_dacl) {
    s += "D:" + d.dacl_flags;
    for (const AccessEntry& e : d.dacl) {
      s += e.type == AccessEntry::kAllow ? "(A;" : "(D;";
      for (const Code& f : kFlagCodes) {
        if (e.flags & f.bits) s += f.name;
      }
      s += ";" + HexMask(e.mask) + ";;;" + SidText(e.sid) + ")";
    }
  } else {
    s += "D:NO_ACCESS_CONTROL";
  }
  if (!d.sacl.empty()) s += "S:" + d.sacl;
  return s;
}

void MapGenericEntries(SecurityDescriptor& descriptor, const GenericMapping& mapping) {
  for (AccessEntry& e : descriptor.dacl) e.mask = MapGenericMask(e.mask, mapping);
}

bool AccessCheck(const SecurityDescriptor& d, const Credentials& who, std::uint32_t desired,
                 const GenericMapping& mapping, std::uint32_t& granted) {
  granted = 0;
  const bool maximum = (desired & rights::kMaximumAllowed) != 0;
  const std::uint32_t wanted = MapGenericMask(desired & ~rights::kMaximumAllowed, mapping);
  // A request for no rights at all is refused, not granted as trivially met.
  if (!maximum && wanted == 0) return false;
  const std::uint32_t everything = mapping.all | rights::kStandardRequired;
  if (!d.has_dacl) {
    granted = maximum ? (everything | wanted) : wanted;
    return true;
  }
  std::uint32_t allowed = 0;
  std::uint32_t denied = 0;
  // Added before the entries are read, so a later deny entry cannot take these two rights from the
  // owner.
  if (!d.owner.empty() && SidMatches(d.owner, who)) allowed |= rights::kReadControl | rights::kWriteDac;
  for (const AccessEntry& e : d.dacl) {
    // An inherit-only entry is there for child objects and says nothing about this one.
    if ((e.flags & AccessEntry::kInheritOnly) || !SidMatches(e.sid, who)) continue;
    const std::uint32_t mask = MapGenericMask(e.mask, mapping);
    // For each bit the first matching entry that names it decides. With 0x3 wanted, allow 0x3
    // followed by deny 0x2 grants 0x3, because the deny finds the bit already allowed; in the
    // other order the deny refuses the request at once. When the maximum is asked for there is no
    // early end, as the rest of the list may still add rights.
    if (e.type == AccessEntry::kAllow) {
      allowed |= mask & ~denied;
    } else {
      denied |= mask & ~allowed;
      if (!maximum && (mask & wanted & ~allowed)) return false;
    }
  }
  if (maximum) {
    // Go by the return value: `granted` holds what was collected even when a right asked for by
    // name is lacking.
    granted = allowed;
    return allowed != 0 && (allowed & wanted) == wanted;
  }
  if ((allowed & wanted) != wanted) return false;
  // Only what was asked for is reported, even if the entries allow more.
  granted = wanted;
  return true;
}

Status LookupGroup(std::wstring_view name, std::uint32_t& gid) {
  std::string narrow;
  try {
    narrow = text::ToUtf8(name);
  } catch (const text::ConversionError&) {
    return status::kInvalidParameter;
  }
  if (!ValidGroupName(narrow)) return status::kInvalidParameter;
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  // ERANGE means the buffer is too small for the entry. It doubles from 16 KiB up to 4 MiB; if
  // that is still too little, ERANGE is returned as an error.
  while ((rc = ::getgrnam_r(narrow.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return StatusFromErrno(rc);
  // A result of 0 without an entry means the group does not exist. CreateLocalGroup depends on
  // this being told apart from a failed lookup.
  if (!found) return status::kNoSuchUser;
  gid = entry.gr_gid;
  return status::kSuccess;
}

Status LookupGroupMember(std::wstring_view name, std::uint32_t uid, std::uint32_t& gid, bool& member) {
  std::uint32_t group = 0;
  if (const Status s = LookupGroup(name, group); s != status::kSuccess) return s;
  std::wstring user;
  Credentials account;
  if (const Status s = LookupAccountName(uid, user); s != status::kSuccess) return s;
  if (const Status s = LookupAccount(user, account); s != status::kSuccess) return s;
  // Two entries of one name: the one of `uid` is not the one the name finds.
  if (account.uid != uid) return status::kNoSuchUser;
  // The outputs are written only here, after all lookups succeeded, so on an error the caller's
  // values stay as they were.
  gid = group;
  member =
      account.gid == group || std::find(account.groups.begin(), account.groups.end(), group) != account.groups.end();
  return status::kSuccess;
}

Status CreateLocalGroup(std::wstring_view name, std::uint32_t& gid) {
  const Status known = LookupGroup(name, gid);
  // Only a missing group goes on from here: an existing one is success, and an invalid name or
  // failed lookup is returned as it is. The name has thus passed ValidGroupName before it reaches
  // groupadd.
  if (known != status::kNoSuchUser) return known;
  // Root's act, not one for a thread that acts for another account.
  if (::geteuid() != 0) return status::kAccessDenied;
  const std::string narrow = text::ToUtf8(name);
  for (const char* tool : {"/usr/sbin/groupadd", "/sbin/groupadd"}) {
    // Only the first tool present is tried. If it cannot be started the loop ends as well, and the
    // lookup below gives the answer.
    if (::access(tool, X_OK) != 0) continue;
    process::SpawnOptions options;
    options.null_input = true;
    process::Process p;
    if (process::Spawn(tool, {"groupadd", "--system", narrow}, options, p) != status::kSuccess) break;
    process::ExitStatus exit;
    p.Wait(60000, &exit);
    break;
  }
  // Another process may have made it meanwhile: what counts is that it exists now.
  return LookupGroup(name, gid) == status::kSuccess ? status::kSuccess : status::kGenFailure;
}

}  // namespace platform::security
