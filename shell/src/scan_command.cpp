/*
 * Turns a parsed scan command line into the record an on-demand scan runs with. One block of
 * per-area options is built first and copied into every scan area, so all the areas of a command
 * share the same limits, actions and masks. Each scan object is either an area keyword or a path;
 * paths are made absolute, sorted into file or folder by looking at the disk, and expanded when
 * their last component holds wildcards. Input the command cannot go on with leaves as an
 * execution_error carrying the result code, so a scancmd that exists has at least one area.
 */
#include "shell/scan_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "component/records.h"
#include "platform/fd.h"
#include "platform/text.h"

namespace shell {

using Tarsk::Settings::OdsSettings;
using Tarsk::Settings::RecordList;
using Tarsk::Settings::ScanSettings;
using Tarsk::Settings::SettingField;

namespace {

// These two area types come from what a path turns out to be on disk; the types in area_type_of
// come from keywords.
constexpr std::int32_t kAreaFolder = 3;
constexpr std::int32_t kAreaFile = 4;

// A number of decimal digits; false when it has none or exceeds 32 bits.
bool ReadUnsigned32(const std::wstring& text, std::uint32_t& out) {
  // Without this check an empty text would pass the loop untouched and read as 0.
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot wrap however long the text is. "4294967295" is accepted, "4294967296"
    // fails at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

// /ET: and /ES: values; a number the settings cannot hold ends the command.
std::uint32_t ReadLimit(const std::wstring& text, std::uint64_t unit) {
  std::uint32_t n = 0;
  if (!ReadUnsigned32(text, n)) throw execution_error(-5);
  // Multiplied in 64 bits so that the range check sees the true product. With the unit 1048576,
  // 4095 gives 4293918720 and passes, while 4096 gives 4294967296 and ends the command with -5.
  const std::uint64_t value = static_cast<std::uint64_t>(n) * unit;
  if (value > std::numeric_limits<std::uint32_t>::max()) throw execution_error(-5);
  return static_cast<std::uint32_t>(value);
}

enum class PathKind { missing, file, folder };

// What a name stands for; a name this system cannot spell does not exist.
PathKind KindOf(const std::wstring& path) {
  try {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is a folder. A failure of any kind, a
    // denied lookup included, counts as missing, and whatever exists without being a directory
    // counts as a file.
    if (::stat(platform::text::ToUtf8(path).c_str(), &st) != 0) return PathKind::missing;
    return S_ISDIR(st.st_mode) ? PathKind::folder : PathKind::file;
  } catch (const platform::text::ConversionError&) {
    return PathKind::missing;
  }
}

// Asks getcwd with a buffer that doubles while the answer does not fit. On false, out is left as
// it was.
bool CurrentFolder(std::wstring& out) {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      out = platform::text::FromUtf8(buffer.data());
      return true;
    }
    // ERANGE alone means the buffer was too small; another error would repeat for ever. Sizes run
    // 4096, 8192 and so on, and the last attempt is made with 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

// A list names paths, one a line; these bounds stop a device or a file that
// is no list (/dev/zero, a disk image) from filling the memory.
constexpr std::size_t kMaxListLine = 32768;
// The size is tested after a chunk is appended, so the string can pass this bound by up to one 64
// KiB read before reading stops.
constexpr std::size_t kMaxListSize = 64u << 20;

// The bytes of a list file; false when it cannot be opened or read, or breaks
// the bounds above.
bool ReadListFile(const std::wstring& path, std::string& bytes) {
  // On failure bytes may already hold part of the file, so the caller must not use it unless the
  // result is true.
  std::string name;
  try {
    name = platform::text::ToUtf8(path);
  } catch (const platform::text::ConversionError&) {
    return false;
  }
  const platform::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[65536];
  bool ok = true;
  // Offset in bytes where the current line begins. It outlives each read, so a line split over
  // several chunks is still measured whole.
  std::size_t line_start = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    const std::size_t from = bytes.size();
    bytes.append(buffer, static_cast<std::size_t>(n));
    bool too_long = false;
    // The search starts at the first new byte, since earlier chunks have been searched already.
    // Lengths are counted in bytes, with a CR before the line end included.
    for (std::size_t at = bytes.find('\n', from); at != std::string::npos; at = bytes.find('\n', at + 1)) {
      too_long = too_long || at - line_start > kMaxListLine;
      line_start = at + 1;
    }
    // The unfinished tail is measured too, because a stream without line ends would otherwise not
    // be caught by the line bound. From /dev/zero a full first read leaves a tail of 65536 bytes,
    // over 32768, and reading stops there.
    if (too_long || bytes.size() - line_start > kMaxListLine || bytes.size() > kMaxListSize) {
      ok = false;
      break;
    }
  }
  return ok;
}

// Lines as a text-mode reader gives them: LF and CR LF end a line, a final
// line end adds no empty line, a UTF-8 byte-order mark at the start is dropped.
std::vector<std::wstring> ListLines(std::string_view bytes) {
  std::vector<std::wstring> lines;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    // The CR is removed only in front of an LF. "a\r\nb\r" gives "a" and "b\r", because the last
    // line has no line end.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(platform::text::FromUtf8(line));
  }
  return lines;
}

// The per-area block of the SCAN options.
ScanSettings ScanBlock(const ParsedCommand& parsed) {
  ScanSettings block;

  const std::wstring* f = FindOption(parsed, L"f");
  // a gives 1, e gives 3, and anything else, the default c and a missing option included, gives 2.
  block.ScanType.value = f && IsKeyword(*f, L"a") ? 1 : f && IsKeyword(*f, L"e") ? 3 : 2;

  const std::wstring* e = FindOption(parsed, L"e");
  // The value is a set of letters in any order or case, each switching one kind of object off:
  // "PM" clears ScanPacked and ScanPlainMail and leaves the rest on.
  const std::wstring excluded = e ? LowerAscii(*e) : std::wstring();
  auto kept = [&](wchar_t letter) { return excluded.find(letter) == std::wstring::npos; };
  block.ScanArchived.value = kept(L'a');
  block.ScanSfxArchived.value = kept(L's');
  block.ScanMailBases.value = kept(L'b');
  block.ScanPlainMail.value = kept(L'm');
  block.ScanPacked.value = kept(L'p');
  block.ScanOle.value = kept(L'o');
  // Excluding s therefore clears both archive switches, while excluding a alone leaves
  // ScanSfxArchived on.
  if (!block.ScanSfxArchived.value) block.ScanArchived.value = false;

  block.ScanOnlyNewAndChangedFiles.value = FindOption(parsed, L"newonly") != nullptr;

  if (const std::wstring* et = FindOption(parsed, L"et")) {
    // A limit of 0 is valid input but sets no limit, so the UseTimeLimit and TimeLimit fields keep
    // the record's defaults. The size limit below works the same way.
    if (const std::uint32_t seconds = ReadLimit(*et, 1)) {
      block.UseTimeLimit.value = true;
      block.TimeLimit.value = seconds;
    }
  }
  if (const std::wstring* es = FindOption(parsed, L"es")) {
    if (const std::uint32_t bytes = ReadLimit(*es, 1048576)) {
      block.UseSizeLimit.value = true;
      block.SizeLimit.value = bytes;
    }
  }

  // Actions: 1 disinfect, 2 delete, 3 the recommended one, 4 report only, 5 quarantine.
  int first = 4, second = 4;
  if (const std::wstring* ai = FindOption(parsed, L"ai")) {
    if (IsKeyword(*ai, L"disinfect"))
      first = 1, second = 4;
    else if (IsKeyword(*ai, L"disinfdel"))
      first = 1, second = 2;
    else if (IsKeyword(*ai, L"delete"))
      first = 2, second = 3;
    else if (IsKeyword(*ai, L"auto"))
      first = 3, second = 3;
  }
  block.InfectedFirstAction.value.ActionType = first;
  // A second action of 3 is not written, so delete and auto leave the record's own default in
  // place. disinfdel gives 1 then 2; an unknown word stays at 4 and 4.
  if (second != 3) block.InfectedSecondAction.value.ActionType = second;

  int suspicious = 4;
  if (const std::wstring* as = FindOption(parsed, L"as")) {
    if (IsKeyword(*as, L"quarantine"))
      suspicious = 5;
    else if (IsKeyword(*as, L"delete"))
      suspicious = 2;
    else if (IsKeyword(*as, L"auto"))
      suspicious = 3;
  }
  block.SuspiciousFirstAction.value.ActionType = suspicious;

  if (const std::wstring* em = FindOption(parsed, L"em")) {
    block.UseExcludeMasks.value = true;
    std::size_t from = 0;
    // Splits at each semicolon: "*.iso;*.bak" gives two masks. Empty pieces are kept, so "a;;b"
    // gives three, the middle one empty.
    for (;;) {
      const std::size_t semicolon = em->find(L';', from);
      block.ExcludeMasks.value.push_back(em->substr(from, semicolon - from));
      if (semicolon == std::wstring::npos) break;
      from = semicolon + 1;
    }
  } else {
    block.UseExcludeMasks.value = false;
  }

  const std::wstring* vetch = FindOption(parsed, L"vetch");
  // The switch is cleared by this one value; the option with another value, or no option, leaves
  // it set. The next pair follows the same rule.
  block.UseVUdizovi.value = !(vetch && IsKeyword(*vetch, L"novetch"));
  const std::wstring* larch = FindOption(parsed, L"larch");
  block.UseDAzizo.value = !(larch && IsKeyword(*larch, L"nolarch"));

  // /NOCHECKMSSIGN turns the signature check off; without it the check stays on.
  block.UseMicrosoftSignChecking = SettingField<bool>(FindOption(parsed, L"nocheckmssign") == nullptr);

  // Offline files: 1 scan them, 2 only their resident part, 3 skip them.
  auto& hsm = block.ScanHSMOptions.value;
  const std::wstring* of = FindOption(parsed, L"of");
  hsm.ActionType = of && IsKeyword(*of, L"skip") ? 3 : of && IsKeyword(*of, L"resident") ? 2 : 1;
  // The recall and days options matter only when offline files are scanned; for 2 and 3 they are
  // not read and the fields keep their defaults.
  if (hsm.ActionType == 1) {
    hsm.ScanNoRecall = FindOption(parsed, L"norecall") != nullptr;
    std::uint32_t days = 0;
    const std::wstring* d = FindOption(parsed, L"days");
    // Unlike the time and size limits, an unreadable number does not end the command but counts as
    // no days option. A value of 0 is accepted and does turn ScanRecentlyTouched on.
    if (d && ReadUnsigned32(*d, days)) {
      hsm.ScanRecentlyTouched = true;
      hsm.TouchedInDays = days;
    } else {
      hsm.ScanRecentlyTouched = false;
      hsm.TouchedInDays = 0;
    }
  }
  return block;
}

// The report file of /W:, as a full path; empty for none.
std::wstring ReportFile(const ParsedCommand& parsed) {
  const std::wstring* w = FindOption(parsed, L"w");
  return w ? full_path(*w) : std::wstring();
}

}  // namespace

// Joins a relative path to the current folder, then rebuilds it without empty and "." components.
// In /home/u, "./a//b/" becomes "/home/u/a/b". A ".." component stays as written, and the disk is
// not consulted for the path itself. If the current folder cannot be read, the path comes back
// unchanged and may be relative or empty.
std::wstring full_path(const std::wstring& path) {
  std::wstring absolute;
  if (!path.empty() && path.front() == L'/') {
    absolute = path;
  } else {
    if (!CurrentFolder(absolute)) return path;
    absolute += L'/';
    absolute += path;
  }
  std::wstring out;
  std::size_t from = 0;
  // The bound includes size() so that a path ending in a slash still ends cleanly: its last part
  // is empty and is skipped.
  while (from <= absolute.size()) {
    std::size_t slash = absolute.find(L'/', from);
    if (slash == std::wstring::npos) slash = absolute.size();
    const std::wstring_view part(absolute.data() + from, slash - from);
    if (!part.empty() && part != L".") {
      out += L'/';
      out += part;
    }
    from = slash + 1;
  }
  return out.empty() ? std::wstring(L"/") : out;
}

void apply_scan_defaults(ParsedCommand& parsed) {
  if (!IsKeyword(parsed.name, L"scan")) return;
  // These spell out the choices ScanBlock also makes when the options are absent: 2 for f, and
  // report only (4) for both kinds of action.
  parsed.options.emplace(L"f", L"c");
  parsed.options.emplace(L"ai", L"report");
  parsed.options.emplace(L"as", L"report");
}

// Returns 0 when the text is no keyword, which make_scan_area takes as the sign to treat it as a
// path. Keywords win over names on disk, so a folder called memory in the current folder has to be
// given as ./memory.
std::int32_t area_type_of(const std::wstring& text) {
  static constexpr struct {
    const wchar_t* name;
    std::int32_t type;
  } kAreas[] = {{L"mycomp", 1}, {L"fixdrives", 5}, {L"remdrives", 6}, {L"startup", 8}, {L"memory", 9}, {L"shared", 10}};
  for (const auto& area : kAreas) {
    if (IsKeyword(text, area.name)) return area.type;
  }
  return 0;
}

std::shared_ptr<OdsSettings::ScanArea> make_scan_area(const std::wstring& text, const ScanSettings& block) {
  auto area = std::make_shared<OdsSettings::ScanArea>();
  area->ScanSettings = block;
  if (const std::int32_t type = area_type_of(text)) {
    area->AreaType = type;
    return area;
  }
  const std::wstring p = full_path(text);
  // Reached only for an empty text while the current folder cannot be read.
  if (p.empty()) return nullptr;
  // A name that does not exist counts as a folder, unless it holds wildcards.
  const PathKind kind = KindOf(p);
  area->AreaType = kind == PathKind::file || (kind == PathKind::missing && p.find_first_of(L"*?") != std::wstring::npos)
                       ? kAreaFile
                       : kAreaFolder;
  area->AreaName = p;
  return area;
}

// Lists the folder and returns the full paths that match the last component, sorted. The result is
// empty when there is nothing to expand: no wildcard in the last component, one in an earlier
// component, an object that literally bears this name, or a folder that cannot be opened.
std::vector<std::wstring> expand_wildcards(const std::wstring& path) {
  std::vector<std::wstring> matches;
  const std::size_t slash = path.find_last_of(L'/');
  if (slash == std::wstring::npos) return matches;
  const std::wstring folder = path.substr(0, slash);
  const std::wstring mask = path.substr(slash + 1);
  if (mask.find_first_of(L"*?") == std::wstring::npos || folder.find_first_of(L"*?") != std::wstring::npos ||
      KindOf(path) != PathKind::missing)
    return matches;
  std::string narrow_folder, narrow_mask;
  try {
    narrow_folder = platform::text::ToUtf8(folder.empty() ? std::wstring(L"/") : folder);
    narrow_mask = platform::text::ToUtf8(mask);
  } catch (const platform::text::ConversionError&) {
    return matches;
  }
  DIR* dir = ::opendir(narrow_folder.c_str());
  if (dir == nullptr) return matches;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (component::records::ObjectMaskMatches(narrow_mask, name)) names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting the UTF-8 names makes the order of the areas repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    try {
      matches.push_back(folder + L'/' + platform::text::FromUtf8(name));
    } catch (const platform::text::ConversionError&) {
      // A name this system cannot spell is left out, as a scan of its folder would report it.
    }
  }
  return matches;
}

namespace {

// One scan object's areas: a name with wildcards in its last component
// stands for what it matches; with no match it stays as typed, and the scan
// reports it as an object that does not exist.
void AddScanAreas(const std::wstring& text, const ScanSettings& block, RecordList<OdsSettings::ScanArea>& areas) {
  auto area = make_scan_area(text, block);
  if (!area) return;
  // An unmatched wildcard name carries the file type, so this test lets it through. An existing
  // file passes too, but expand_wildcards returns nothing for it.
  if (area->AreaType == kAreaFile) {
    const std::vector<std::wstring> matches = expand_wildcards(area->AreaName);
    if (!matches.empty()) {
      for (const std::wstring& match : matches) {
        auto one = std::make_shared<OdsSettings::ScanArea>(*area);
        one->AreaName = match;
        one->AreaType = KindOf(match) == PathKind::folder ? kAreaFolder : kAreaFile;
        areas.push_back(std::move(one));
      }
      return;
    }
  }
  areas.push_back(std::move(area));
}

}  // namespace

RecordList<OdsSettings::ScanArea> collect_scan_areas(const ParsedCommand& parsed, const ScanSettings& block) {
  RecordList<OdsSettings::ScanArea> areas;
  // Arguments are taken last to first, so for arguments A and B the areas are B, A, and then the
  // lines of the list file in their own order.
  for (auto it = parsed.arguments.rbegin(); it != parsed.arguments.rend(); ++it) AddScanAreas(*it, block, areas);
  if (const std::wstring* l = FindOption(parsed, L"l")) {
    const std::wstring list = full_path(*l);
    if (!list.empty()) {
      std::string bytes;
      if (!ReadListFile(list, bytes)) throw execution_error(-4);
      for (const std::wstring& line : ListLines(bytes)) AddScanAreas(line, block, areas);
    }
  }
  return areas;
}

// Can throw execution_error: -5 for a limit that does not fit, -4 for a list that cannot be read
// or when no area results.
scancmd::scancmd(const ParsedCommand& parsed) {
  const ScanSettings block = ScanBlock(parsed);
  settings_.ScanScope = SettingField<RecordList<OdsSettings::ScanArea>>(collect_scan_areas(parsed, block));
  report_file_ = ReportFile(parsed);
  if (const std::wstring* alias = FindOption(parsed, L"alias")) alias_ = *alias;
  if (settings_.ScanScope.value.empty()) throw execution_error(-4);
  if (FindOption(parsed, L"ansi")) report_encoding_ = 2;

  const std::wstring* level = FindOption(parsed, L"analyzerlevel");
  // A missing or unknown level means 2. Level 0 is what switches the analyzer off in the line
  // after this.
  settings_.HeuristicAnalyzerLevel.value = !level                    ? 2
                                           : IsKeyword(*level, L"0") ? 0
                                           : IsKeyword(*level, L"1") ? 1
                                           : IsKeyword(*level, L"3") ? 3
                                                                     : 2;
  settings_.UseHeuristicAnalyzer.value = settings_.HeuristicAnalyzerLevel.Effective() != 0;
}

// Takes only the report options: ScanCritical runs a stored task, which has its own areas and
// settings.
fullscancmd::fullscancmd(const ParsedCommand& parsed) {
  report_file_ = ReportFile(parsed);
  if (FindOption(parsed, L"ansi")) report_encoding_ = 2;
}

}  // namespace shell
