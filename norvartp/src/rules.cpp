// Which rule covers a path, and what the rule and the trusted zone let
// through. Paths are POSIX paths and keep their case; threat names are
// compared without case.

#include <algorithm>

#include "helpers.h"
#include "norvartp/oas.h"
#include "platform/text.h"

namespace NORVARTP {
using helpers::Narrow;
using helpers::Tick;
namespace fsf = platform::fsfilter;
namespace {

// "/a/b" gives "/a", "/a" gives "/", and a path with no slash gives an empty string.
std::wstring Parent(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos) return {};
  return slash == 0 ? L"/" : path.substr(0, slash);
}

bool InClass(std::uint32_t type, const fsf::Mount& mount) {
  const fsf::MountKind kind = fsf::ClassifyMount(mount);
  switch (type) {
    // Any mount that is not a pseudo file system belongs to the computer, network mounts included.
    case CLTASK::NORVA_OT_MYCOMPUTER: return kind != fsf::MountKind::kPseudo;
    case CLTASK::NORVA_OT_REMOTE_DRIVES: return kind == fsf::MountKind::kNetwork;
    case CLTASK::NORVA_OT_REMOVABLE_DRIVES: return kind == fsf::MountKind::kRemovable;
    case CLTASK::NORVA_OT_FIXED_DRIVES: return kind == fsf::MountKind::kFixed;
    default: return false;
  }
}

// An empty list matches nothing, which callers rely on: no exclude masks exclude nothing, while no
// include masks let nothing in.
bool MatchesAny(const CMultiString& masks, const std::wstring& path) {
  for (const std::wstring& mask : masks.Entries())
    if (component::records::ObjectMaskMatches(mask, path)) return true;
  return false;
}

}  // namespace

// Ranks each matching rule by how specific it is and returns the highest, or null if none matches.
// The result points to an object of the container, not to a copy.
const CLTASK::CObjectToScan* FindAppropriateRule(const CLTASK::CObjectToScanContainer& rules, const std::wstring& path,
                                                 std::uint32_t type, const std::vector<fsf::Mount>& mounts) {
  const std::string narrow = Narrow(path);
  const fsf::Mount* mount = fsf::MountHolding(mounts, narrow);
  const CLTASK::CObjectToScan* best = nullptr;
  std::size_t best_rank = 0;
  // An excluded area (its process flag off) is a rule too: where it is the
  // most specific, or as specific as an area to scan, the caller scans
  // nothing.
  for (const CLTASK::CObjectToScan* rule : rules) {
    std::size_t rank = 0;
    switch (rule->object_type) {
      case CLTASK::NORVA_OT_FILE:
        // An exact file rule counts just when the caller asks about a file, and then outranks the
        // folder and class rules.
        if (type == CLTASK::NORVA_OT_FILE && rule->object_name == path) rank = 4000000;
        break;
      case CLTASK::NORVA_OT_FOLDER:
      case CLTASK::NORVA_OT_DRIVE:
        // The base keeps folders above the drive classes, and the length lets the deepest folder
        // win: for "/home/a/x", "/home/a" gets 1000007 and "/home" gets 1000005.
        if (fsf::IsInside(narrow, Narrow(rule->object_name))) rank = 1000000 + rule->object_name.size();
        break;
      case CLTASK::NORVA_OT_REMOTE_DRIVES:
      case CLTASK::NORVA_OT_REMOVABLE_DRIVES:
      case CLTASK::NORVA_OT_FIXED_DRIVES:
        // A path that no known mount holds cannot match a class rule, so just file and folder
        // rules can cover it.
        if (mount && InClass(rule->object_type, *mount)) rank = 300;
        break;
      case CLTASK::NORVA_OT_MYCOMPUTER:
        if (mount && InClass(rule->object_type, *mount)) rank = 100;
        break;
      default:
        break;
    }
    // On a tie the earlier rule stays unless the later one is an exclusion. The test for zero
    // keeps an exclusion that does not match from being chosen while nothing has matched yet.
    if (rank > best_rank || (rank != 0 && rank == best_rank && !rule->process)) best = rule, best_rank = rank;
  }
  return best;
}

bool CheckFileObjectAppropriate(const std::wstring& path, const CLTASK::CObjectToScan& rule) {
  const CLTASK::ObjectOptions& o = rule.options;
  // Either flag limits the area to direct children: under "/data", "/data/a" passes and
  // "/data/sub/a" does not.
  if ((rule.object_type == CLTASK::NORVA_OT_FOLDER || rule.object_type == CLTASK::NORVA_OT_DRIVE) &&
      (o.flags & (CLTASK::object_flags::kNotRecursive | CLTASK::object_flags::kFirstLevelFilesOnly)) &&
      Parent(path) != rule.object_name)
    return false;
  // Exclude masks are tested before include masks, so a path that matches both is left out.
  if ((o.flags & CLTASK::object_flags::kExcludeByMask) && MatchesAny(o.exclude_masks, path)) return false;
  if (o.scan_type == CLTASK::SCAN_TYPE_BY_MASK && !MatchesAny(o.include_masks, path)) return false;
  return true;
}

bool IsExcludedVerdict(const CLTASK::CTrustedZoneHolder* trusted, const CLTASK::CObjectToScan& rule,
                       const std::wstring& path, const std::wstring& threat) {
  // Only the threat name is put in upper case here; list entries are compared as they stand, first
  // for equality and then as masks. Empty entries are skipped.
  const std::wstring upper = component::records::UpperCase(threat);
  auto named = [&](const CMultiString& verdicts) {
    for (const std::wstring& v : verdicts.Entries())
      if (!v.empty() && (v == upper || component::records::ThreatMaskMatches(v, upper))) return true;
    return false;
  };
  // The rule's own list applies whatever the path is, but just when its flag is set.
  if ((rule.options.flags & CLTASK::object_flags::kExcludeByVerdict) && named(rule.options.exclude_verdicts))
    return true;
  // A zone entry needs at least one verdict to count. With no masks it applies to all paths; with
  // masks, both the path and the threat name must match.
  if (trusted && trusted->zone)
    for (const CLTASK::CTrustedZoneObject* zone : *trusted->zone)
      if (zone->verdicts.Count() && (zone->masks.Count() == 0 || MatchesAny(zone->masks, path)) && named(zone->verdicts))
        return true;
  return false;
}

bool RulesCoverMount(const CLTASK::CObjectToScanContainer& rules, const fsf::Mount& mount,
                     const std::vector<fsf::Mount>& mounts) {
  if (fsf::IsPseudoFileSystem(mount.fs_type)) return false;
  for (const CLTASK::CObjectToScan* rule : rules) {
    // Exclusions are skipped rather than subtracted, so a mount counts as covered even if an
    // excluded area lies on it.
    if (!rule->process) continue;
    switch (rule->object_type) {
      case CLTASK::NORVA_OT_FILE:
      case CLTASK::NORVA_OT_FOLDER:
      case CLTASK::NORVA_OT_DRIVE: {
        const std::string name = Narrow(rule->object_name);
        if (name.empty() || name[0] != '/') break;
        // The area can contain the mount point: a folder rule for "/mnt" covers a mount at
        // "/mnt/usb".
        if (rule->object_type != CLTASK::NORVA_OT_FILE && fsf::IsInside(mount.mount_point, name)) return true;
        // The area can also lie on the mount, as "/mnt/usb/docs" does. The innermost holder is
        // compared by id, and this is the one way a file rule can cover a mount.
        const fsf::Mount* holder = fsf::MountHolding(mounts, name);
        if (holder && holder->id == mount.id) return true;
        break;
      }
      default:
        if (InClass(rule->object_type, mount)) return true;
    }
  }
  return false;
}

namespace {

// Collects absolute paths in rule order, from either the areas to scan or the excluded ones. Drive
// class rules have no path and are left out.
std::vector<std::string> Paths(const CLTASK::CObjectToScanContainer& rules, bool process, bool files) {
  std::vector<std::string> out;
  for (const CLTASK::CObjectToScan* rule : rules) {
    if (static_cast<bool>(rule->process) != process) continue;
    if (rule->object_type != CLTASK::NORVA_OT_FOLDER && rule->object_type != CLTASK::NORVA_OT_DRIVE &&
        !(files && rule->object_type == CLTASK::NORVA_OT_FILE))
      continue;
    // Trailing slashes are cut before the duplicate test, so "/data/" and "/data" become one
    // entry, while the root keeps its slash.
    std::string name = Narrow(rule->object_name);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.empty() || name[0] != '/') continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

// Single files marked for scanning are not listed here, whereas ExcludedAreas does include
// excluded files.
std::vector<std::string> AreaFolders(const CLTASK::CObjectToScanContainer& rules) { return Paths(rules, true, false); }

std::vector<std::string> ExcludedAreas(const CLTASK::CObjectToScanContainer& rules) {
  return Paths(rules, false, true);
}

}  // namespace NORVARTP
