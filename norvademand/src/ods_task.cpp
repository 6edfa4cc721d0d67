#include "ods_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "area_walker.h"
#include "integrity.h"
#include "component/component_task.h"
#include "component/detect_info.h"
#include "component/records.h"
#include "file_object.h"
#include "norvademand/avstream.h"
#include "norvademand/codes.h"
#include "platform/text.h"

namespace ods {
namespace codes = component_codes;
using Clock = std::chrono::steady_clock;

namespace {

// What the engine scanner answers for an object it could not scan.
constexpr std::int32_t kStatusAccessDenied = 5;
constexpr std::int32_t kStatusNoMemory = 8;
constexpr std::int32_t kStatusInvalidData = 13;
constexpr std::int32_t kStatusReadFault = 30;
constexpr std::int32_t kStatusTooLarge = 223;
constexpr std::int32_t kStatusTimeout = 1460;

// The statistics counters the scan keeps (the component statistics record's
// twenty counters).
enum Counter : int {
  kProcessed = 0,
  kNotProcessed = 1,
  kInfected = 3,
  kDisinfected = 4,
  kNotDisinfected = 5,
  kDeleted = 6,
  kNotDeleted = 7,
  kSuspicious = 8,
  kBackedUp = 10,
  kQuarantined = 11,
  kNotBackedUp = 12,
  kNotQuarantined = 13,
  kThreats = 14,
  kPasswordProtected = 16,
  kCorrupted = 18,
  kErrors = 19,
};
// Beyond the twenty: objects excluded, objects finished.
constexpr int kExcludedCounter = 20;
// The integrity check's failed checks (the integrity record's second figure).
constexpr int kIntegrityFailures = 2;
constexpr int kFoundCounter = 21;
constexpr int kCounterCount = 22;

std::wstring Wide(const std::string& s) { return platform::text::FromUtf8(s); }
std::string Narrow(const std::wstring& s) { return platform::text::ToUtf8(s); }

std::string NormalisePath(std::wstring name) {
  std::string path = Narrow(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A path mask (the components' one matcher); an empty one stands for every
// object.
bool PathMatches(const std::string& mask, const std::string& path) {
  return mask.empty() || component_records::ObjectMaskMatches(mask, path);
}

bool ThreatMatches(const std::string& mask, const std::string& threat) {
  return component_records::ThreatMaskMatches(mask, threat);
}

std::vector<std::string> MaskList(const CMultiString& list) {
  std::vector<std::string> masks;
  for (const std::wstring& m : list.Entries()) masks.push_back(NormalisePath(m));
  return masks;
}

// What the scan leaves out wherever it looks: excluded areas and the trusted
// zone.
struct Filters {
  std::vector<std::string> excludedPaths;
  std::vector<std::string> zonePaths;  // objects trusted whatever they hold
  struct ThreatRule {
    std::string path;  // empty: everywhere
    std::vector<std::string> threats;
  };
  std::vector<ThreatRule> zoneThreats;

  bool PathExcluded(const std::string& path) const {
    for (const std::string& p : excludedPaths)
      if (PathMatches(p, path)) return true;
    for (const std::string& p : zonePaths)
      if (PathMatches(p, path)) return true;
    return false;
  }
  bool ThreatExcluded(const std::string& path, const std::string& threat) const {
    for (const ThreatRule& rule : zoneThreats) {
      if (!PathMatches(rule.path, path)) continue;
      for (const std::string& t : rule.threats)
        if (ThreatMatches(t, threat)) return true;
    }
    return false;
  }
};

std::shared_ptr<const Filters> FiltersOf(const CLTASK::CProtectionTask& record) {
  auto filters = std::make_shared<Filters>();
  for (const CLTASK::CObjectToScan* rule : record.objects)
    if (!rule->process && !rule->object_name.empty()) filters->excludedPaths.push_back(NormalisePath(rule->object_name));
  if (record.trusted && record.trusted->zone) {
    for (const CLTASK::CTrustedZoneObject* zone : *record.trusted->zone) {
      std::vector<std::string> paths = MaskList(zone->masks);
      if (paths.empty()) paths.emplace_back();  // every object
      std::vector<std::string> threats;
      for (const std::wstring& t : zone->verdicts.Entries()) threats.push_back(Narrow(t));
      for (std::string& p : paths) {
        if (threats.empty()) {
          if (!p.empty()) filters->zonePaths.push_back(p);
        } else {
          filters->zoneThreats.push_back({p, threats});
        }
      }
    }
  }
  return filters;
}

using Mission = component_framework::MissionCopy;

// One area of the scan: a rule and the roots it stands for.
struct Root {
  std::string path;
  bool sameDevice = false;
};
struct Area {
  std::uint32_t index = 0;  // of the rule in the parameter record
  const CLTASK::CObjectToScan* rule = nullptr;
  std::vector<Root> roots;
};

// ---- the roots of an area -----------------------------------------------------------

std::vector<Root> MountRoots(std::uint32_t flags) {
  namespace of = CLTASK::object_flags;
  std::vector<Root> roots;
  std::set<std::pair<dev_t, std::string>> seen;  // a file system shown twice (bind mounts) is walked once
  for (const MountPoint& m : ReadMounts()) {
    const MountKind kind = ClassifyMount(m);
    const bool wanted = (kind == MountKind::kFixed && (flags & of::kFixedDrives)) ||
                        (kind == MountKind::kRemovable && (flags & of::kRemovableDrives)) ||
                        (kind == MountKind::kNetwork && (flags & of::kNetworkDrives));
    if (!wanted || !seen.insert({m.device, m.root}).second) continue;
    roots.push_back({m.path, true});
  }
  return roots;
}

// The files running programs are made of: what is mapped executable.
std::vector<Root> ProgramRoots() {
  std::set<std::string> files;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::ifstream maps(std::string("/proc/") + e->d_name + "/maps");
      for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        if (perms.size() > 2 && perms[2] == 'x' && !path.empty() && path[0] == '/' &&
            path.find(" (deleted)") == std::string::npos)
          files.insert(path);
      }
    }
    ::closedir(proc);
  }
  std::vector<Root> roots;
  for (const std::string& f : files) roots.push_back({f, false});
  return roots;
}

std::vector<Root> StartupRoots() {
  static const char* const kPlaces[] = {"/etc/rc.local",    "/etc/init.d",       "/etc/systemd/system",
                                        "/etc/cron.d",      "/etc/cron.daily",   "/etc/cron.hourly",
                                        "/etc/cron.weekly", "/etc/cron.monthly", "/etc/crontab",
                                        "/var/spool/cron",  "/etc/profile",      "/etc/profile.d",
                                        "/etc/bash.bashrc", "/etc/xdg/autostart"};
  std::vector<Root> roots;
  for (const char* place : kPlaces) roots.push_back({place, false});
  return roots;
}

// Folders shared over the network: Samba shares and NFS exports.
std::vector<Root> SharedRoots() {
  std::vector<Root> roots;
  std::ifstream samba("/etc/samba/smb.conf");
  for (std::string line; std::getline(samba, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    key.erase(std::remove_if(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); }), key.end());
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "path") continue;
    std::string value = line.substr(eq + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    if (!value.empty() && value[0] == '/' && value.find('%') == std::string::npos) roots.push_back({value, false});
  }
  std::ifstream exports("/etc/exports");
  for (std::string line; std::getline(exports, line);) {
    std::istringstream fields(line);
    std::string path;
    if (fields >> path && !path.empty() && path[0] == '/') roots.push_back({path, false});
  }
  return roots;
}

std::vector<Root> RootsOf(const CLTASK::CObjectToScan& rule) {
  namespace of = CLTASK::object_flags;
  std::vector<Root> roots;
  switch (rule.object_type) {
    case CLTASK::NORVA_OT_FILE:
    case CLTASK::NORVA_OT_FOLDER:
    case CLTASK::NORVA_OT_FS_OBJECT:
      if (!rule.object_name.empty()) roots.push_back({NormalisePath(rule.object_name), false});
      break;
    case CLTASK::NORVA_OT_DRIVE:
      if (!rule.object_name.empty()) roots.push_back({NormalisePath(rule.object_name), true});
      break;
    case CLTASK::NORVA_OT_MYCOMPUTER: {
      const std::uint32_t f = rule.options.flags;
      roots = MountRoots(f);
      if (f & of::kMemory) for (Root& r : ProgramRoots()) roots.push_back(std::move(r));
      if (f & of::kStartupObjects) for (Root& r : StartupRoots()) roots.push_back(std::move(r));
      if (f & 0x100u) for (Root& r : SharedRoots()) roots.push_back(std::move(r));
      break;
    }
    case CLTASK::NORVA_OT_FIXED_DRIVES: roots = MountRoots(of::kFixedDrives); break;
    case CLTASK::NORVA_OT_REMOVABLE_DRIVES: roots = MountRoots(of::kRemovableDrives); break;
    case CLTASK::NORVA_OT_REMOTE_DRIVES: roots = MountRoots(of::kNetworkDrives); break;
    case CLTASK::NORVA_OT_MEMORY:
    case CLTASK::NORVA_OT_ACTIVE_THREATS: roots = ProgramRoots(); break;
    case CLTASK::NORVA_OT_STARTUP: roots = StartupRoots(); break;
    case CLTASK::NORVA_OT_SHARED_FOLDERS: roots = SharedRoots(); break;
    default: break;
  }
  // Walk order: by path; a root named twice is walked once.
  std::sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return a.path < b.path; });
  roots.erase(std::unique(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return a.path == b.path; }),
              roots.end());
  return roots;
}

// ---- which files a rule scans ---------------------------------------------------------------

bool InfectableName(const std::string& path) {
  static const std::set<std::string> kExtensions = {
      "exe", "dll", "sys", "com", "scr", "pif", "cpl", "ocx", "drv", "bat", "cmd", "vbs", "vbe", "js",
      "jse", "wsf", "wsh", "ps1", "msi", "msp", "hta", "lnk", "doc", "docx", "docm", "dot", "dotm", "xls",
      "xlsx", "xlsm", "xlt", "xla", "ppt", "pptx", "pptm", "pps", "rtf", "pdf", "htm", "html", "xml", "svg",
      "zip", "rar", "7z", "gz", "tgz", "bz2", "xz", "tar", "cab", "arj", "lzh", "jar", "apk", "iso", "eml",
      "msg", "mbx", "mbox", "so", "ko", "sh", "py", "pl", "php", "elf", "bin", "class", "swf", "chm", "reg"};
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return kExtensions.count(extension) != 0;
}

bool InfectableContent(int fd) {
  unsigned char head[8] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 2) return false;
  auto starts = [&](const char* magic, std::size_t size) {
    return static_cast<std::size_t>(n) >= size && std::memcmp(head, magic, size) == 0;
  };
  return starts("\x7f" "ELF", 4) || starts("MZ", 2) || starts("#!", 2) || starts("PK\x03\x04", 4) ||
         starts("Rar!", 4) || starts("7z\xbc\xaf", 4) || starts("\x1f\x8b", 2) || starts("BZh", 3) ||
         starts("\xfd" "7zXZ", 5) || starts("\xd0\xcf\x11\xe0", 4) || starts("%PDF", 4) || starts("{\\rtf", 5) ||
         starts("MSCF", 4) || starts("\xca\xfe\xba\xbe", 4) || starts("\xcf\xfa\xed\xfe", 4) || starts("<", 1);
}

bool Wanted(const CLTASK::CObjectToScan& rule, const std::string& path, int fd) {
  switch (rule.options.scan_type) {
    case CLTASK::SCAN_TYPE_ALL: return true;
    case CLTASK::SCAN_TYPE_BY_MASK: {
      for (const std::wstring& mask : rule.options.include_masks.Entries())
        if (component_records::ObjectMaskMatches(Narrow(mask), path)) return true;
      return false;
    }
    case CLTASK::SCAN_TYPE_ALL_INFECTABLE_EXT: return InfectableName(path);
    default: return InfectableName(path) || InfectableContent(fd);
  }
}

// ---- the queue between the walker and the scanners ------------------------------------------------

struct Job {
  std::uint64_t seq = 0;
  std::uint32_t area = 0;
  Item item;
};

class JobQueue {
 public:
  explicit JobQueue(std::size_t limit) : limit_(limit) {}
  // Waits for room at most `wait`; false when there was none.
  bool Push(Job& job, std::chrono::milliseconds wait) {
    std::unique_lock guard(lock_);
    if (!room_.wait_for(guard, wait, [&] { return jobs_.size() < limit_ || closed_; })) return false;
    if (closed_) return true;  // dropped: the scan is ending
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }
  bool Pop(Job& job) {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    room_.notify_one();
    return true;
  }
  // No more jobs come; with `drop`, the queued ones are dropped too.
  void Close(bool drop) {
    std::lock_guard guard(lock_);
    closed_ = true;
    if (drop) jobs_.clear();
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<Job> jobs_;
  std::size_t limit_;
  bool closed_ = false;
};

// What one item added to the statistics; applied when the item is finished.
struct Delta {
  std::array<std::uint32_t, kCounterCount> counters{};
  std::uint64_t bytes = 0;
  std::string threat;
};

unsigned ScanThreads() {
  if (const char* value = std::getenv("NORVA_ODS_THREADS"); value && *value) {
    const long n = std::strtol(value, nullptr, 10);
    if (n >= 1 && n <= 64) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 16u);
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- one run of the scan --------------------------------------------------------------------

class Scan {
 public:
  Scan(std::unique_ptr<Mission> mission, const std::optional<RestorePoint>& resume,
       std::function<void(std::int32_t)> setState)
      : mission_(std::move(mission)), setState_(std::move(setState)), threads_(ScanThreads()) {
    filters_ = FiltersOf(*mission_->parameters());
    std::uint32_t fingerprint = 0;
    const auto& objects = mission_->parameters()->objects;
    for (std::uint32_t i = 0; i < objects.Count(); ++i) {
      const CLTASK::CObjectToScan& rule = *objects[i];
      const std::string name = Narrow(rule.object_name);
      fingerprint = Fingerprint(fingerprint, &rule.object_type, sizeof rule.object_type);
      fingerprint = Fingerprint(fingerprint, &rule.process, sizeof rule.process);
      fingerprint = Fingerprint(fingerprint, name.data(), name.size());
      if (rule.process && (rule.options.flags & CLTASK::object_flags::kFiles ||
                           rule.object_type == CLTASK::NORVA_OT_EXTERNAL_OBJOS ||
                           rule.object_type == CLTASK::NORVA_OT_CHECK_INTEGRITY))
        areas_.push_back({i, &rule, {}});
    }
    fingerprint_ = fingerprint;
    statistic_.Reset();
    statistic_.start_time = Now();
    if (resume && resume->fingerprint == fingerprint_) {
      resume_ = resume;
      for (std::size_t i = 0; i < resume->counters.size() && i < totals_.size(); ++i) totals_[i] = resume->counters[i];
      bytes_ = resume->bytes;
      for (const auto& done : resume->finishedAfter) finishedAfter_.insert(done);
      point_.area = resume->area;
      point_.position = resume->position;
    }
  }

  void Run() {
    Clock::time_point lastSave = Clock::now();
    std::thread counter([this] { CountAreas(); });
    std::vector<std::thread> scanners;
    for (unsigned i = 0; i < threads_; ++i) scanners.emplace_back([this] { ScanLoop(); });

    for (const Area& area : areas_) {
      if (resume_ && area.index < resume_->area) continue;
      const std::vector<std::string>* resumeAt =
          resume_ && area.index == resume_->area && !resume_->position.empty() ? &resume_->position : nullptr;
      if (area.rule->object_type == CLTASK::NORVA_OT_EXTERNAL_OBJOS) {
        ScanObjectSystem(area, resumeAt, lastSave);
        continue;
      }
      if (area.rule->object_type == CLTASK::NORVA_OT_CHECK_INTEGRITY) {
        CheckIntegrity(area);
        continue;
      }
      WalkOptions options = WalkOptionsOf(area);
      for (const Root& root : RootsOf(*area.rule)) {
        options.sameDevice = root.sameDevice;
        auto emit = [&](Item&& item) { return Enqueue(area, std::move(item), lastSave); };
        if (!WalkRoot(root.path, options, resumeAt, emit) || stop_) break;
      }
      if (stop_) break;
    }
    queue_.Close(/*drop=*/stop_.load());
    for (std::thread& t : scanners) t.join();
    countStop_ = true;
    counter.join();

    if (stop_) {
      SaveRestorePoint(/*always=*/true);
      setState_(ADTASK::kStateStopped);
      mission_->SendTaskMessage(codes::kTaskStopped);
    } else {
      MarkFinished();
      setState_(ADTASK::kStateFinished);
      mission_->SendTaskMessage(codes::kTaskFinished);
    }
  }

  void RequestStop() {
    stop_ = true;
    {
      std::lock_guard guard(pauseLock_);
      paused_ = false;
    }
    resumed_.notify_all();
    queue_.Close(true);
  }

  void SetPaused(bool paused) {
    {
      std::lock_guard guard(pauseLock_);
      paused_ = paused;
    }
    resumed_.notify_all();
    mission_->SendTaskMessage(paused ? 4 : 5);
  }

  void TakeParameters(const CLTASK::CProtectionTask& record) {
    auto filters = FiltersOf(record);
    std::lock_guard guard(filtersLock_);
    filters_ = std::move(filters);
  }

  void FillStatistic(CODSStatistic& out) {
    std::lock_guard guard(progressLock_);
    out.Reset();
    out.CopyFrom(statistic_);
    for (int i = 0; i < CLTASK::CProcessingStatistic::kCounters; ++i) out.counters[i] = totals_[i];
    out.values_a[0] = totals_[kExcludedCounter];
    out.values_a[1] = totals_[kFoundCounter];
    out.start_time = statistic_.start_time;
    out.scan_counters[0] = totals_[kFoundCounter];
    const bool counted = counted_;
    out.scan_counters[1] = counted ? static_cast<std::uint32_t>(countedItems_.load()) : 0;
    out.scan_counters[2] = static_cast<std::uint32_t>(bytes_ >> 20);
    out.reserved_before[0] = out.reserved_before[1] = out.reserved_after[0] = out.reserved_after[1] = -1;
    out.estimated_finish_time = -1;
    // By bytes when the areas have been counted; by objects while the count
    // goes on (never 100 before the end).
    const std::uint64_t totalBytes = countedBytes_;
    std::uint32_t percent = 0;
    if (counted && totalBytes > 0) {
      percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(100, bytes_ * 100 / totalBytes));
      const std::uint64_t thisRun = bytes_ - startBytes_;
      const std::int64_t elapsed = Now() - statistic_.start_time;
      if (thisRun > 0 && bytes_ < totalBytes)
        out.estimated_finish_time =
            Now() + static_cast<std::int64_t>(static_cast<double>(elapsed) * static_cast<double>(totalBytes - bytes_) /
                                              static_cast<double>(thisRun));
      else if (bytes_ >= totalBytes)
        out.estimated_finish_time = Now();
    } else if (countedItems_ > 0) {
      percent = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(99, std::uint64_t{totals_[kFoundCounter]} * 100 / countedItems_.load()));
    }
    out.complete_percent = finished_ ? 100 : percent;
  }

  void MarkFinished() {
    std::lock_guard guard(progressLock_);
    finished_ = true;
  }

 private:
  WalkOptions WalkOptionsOf(const Area& area) {
    WalkOptions options;
    options.recursive = !(area.rule->options.flags & CLTASK::object_flags::kNotRecursive);
    options.mounts = &mounts_;
    options.stop = &stop_;
    const CLTASK::CObjectToScan* rule = area.rule;
    const bool byMask = rule->options.flags & CLTASK::object_flags::kExcludeByMask;
    std::vector<std::string> masks = byMask ? MaskList(rule->options.exclude_masks) : std::vector<std::string>{};
    options.excluded = [this, masks](const std::string& path, bool) {
      for (const std::string& m : masks)
        if (PathMatches(m, path)) return true;
      return CurrentFilters()->PathExcluded(path);
    };
    return options;
  }

  std::shared_ptr<const Filters> CurrentFilters() {
    std::lock_guard guard(filtersLock_);
    return filters_;
  }

  // Hands an item to the scanners; saves the restore point now and then
  // while it waits. False when the scan is stopping.
  bool Enqueue(const Area& area, Item&& item, Clock::time_point& lastSave) {
    {
      std::unique_lock guard(pauseLock_);
      resumed_.wait(guard, [&] { return !paused_ || stop_; });
    }
    if (stop_) return false;
    if (!finishedAfter_.empty() && finishedAfter_.count({area.index, item.position})) return true;
    Job job;
    job.area = area.index;
    job.item = std::move(item);
    {
      std::lock_guard guard(progressLock_);
      job.seq = nextSeq_++;
      inFlight_.emplace(job.seq, std::make_pair(job.area, job.item.position));
    }
    while (!queue_.Push(job, std::chrono::milliseconds(500))) {
      if (stop_) return false;
      MaybeSave(lastSave);
    }
    MaybeSave(lastSave);
    return !stop_;
  }

  void MaybeSave(Clock::time_point& lastSave) {
    if (Clock::now() - lastSave < std::chrono::seconds(2)) return;
    lastSave = Clock::now();
    SaveRestorePoint();
  }

  // Periodic saves go out only when the scan got further; the last one, when
  // the scan stops, always.
  void SaveRestorePoint(bool always = false) {
    std::vector<std::uint8_t> data;
    {
      std::lock_guard guard(progressLock_);
      const bool moved = !savedOnce_ || savedSeq_ != doneUpto_ || savedAhead_ != finishedAhead_.size();
      if (!moved && !always) return;
      if (doneUpto_ == 0 && finishedAhead_.empty() && !resume_) return;  // nothing finished yet
      RestorePoint point = point_;
      point.fingerprint = fingerprint_;
      for (const auto& [seq, where] : finishedAhead_) point.finishedAfter.push_back(where);
      point.counters.assign(totals_.begin(), totals_.end());
      point.bytes = bytes_;
      data = EncodeRestorePoint(point);
      savedSeq_ = doneUpto_;
      savedAhead_ = finishedAhead_.size();
      savedOnce_ = true;
    }
    if (mission_->restore_sender()) mission_->restore_sender()->SendRestoreContext(data.data(), static_cast<std::uint32_t>(data.size()));
  }

  // Finishes an item: its statistics count, and the restore point moves on
  // over every item finished without a gap.
  void Complete(std::uint64_t seq, const Delta& delta) {
    std::lock_guard guard(progressLock_);
    for (int i = 0; i < kCounterCount; ++i) totals_[i] += delta.counters[i];
    bytes_ += delta.bytes;
    if (!delta.threat.empty() && threatNames_.insert(delta.threat).second) totals_[kThreats] += 1;
    auto it = inFlight_.find(seq);
    if (it == inFlight_.end()) return;
    finishedAhead_.emplace(seq, std::move(it->second));
    inFlight_.erase(it);
    while (!finishedAhead_.empty() && finishedAhead_.begin()->first == doneUpto_) {
      auto& [area, position] = finishedAhead_.begin()->second;
      point_.area = area;
      point_.position = std::move(position);
      finishedAhead_.erase(finishedAhead_.begin());
      ++doneUpto_;
    }
  }

  void ScanLoop() {
    Job job;
    while (queue_.Pop(job)) {
      {
        std::unique_lock guard(pauseLock_);
        resumed_.wait(guard, [&] { return !paused_ || stop_; });
      }
      if (stop_) continue;  // dropped: scanned when the scan resumes
      Delta delta;
      Process(job, delta);
      Complete(job.seq, delta);
    }
  }

  const CLTASK::CObjectToScan& RuleOf(std::uint32_t index) const { return *mission_->parameters()->objects[index]; }

  // A context that names an object the scan did not open.
  static std::unique_ptr<CLSCAN::CObjectContext> NameContext(const std::string& path) {
    auto context = std::make_unique<CLSCAN::CObjectContext>();
    context->object_name = Wide(path);
    context->object_type = CLTASK::NORVA_OT_FILE;
    return context;
  }

  void Report(std::uint32_t code, std::uint32_t reason, const std::string& path, Delta& delta) {
    delta.counters[code == codes::kProcessingError ? kErrors : kNotProcessed] += 1;
    const auto context = NameContext(path);
    mission_->SendTaskMessage(code, context.get(), nullptr, reason);
  }

  void Process(Job& job, Delta& delta) {
    Item& item = job.item;
    delta.counters[kFoundCounter] = 1;
    if (item.kind == ItemKind::kExcluded) {
      delta.counters[kExcludedCounter] = 1;
      return;
    }
    if (item.kind == ItemKind::kSkipped) {
      Report(item.reason >= 700 ? codes::kProcessingError : codes::kNotProcessed, item.reason, item.path, delta);
      return;
    }
    int fd = ::openat(item.parent->fd(), item.name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM)  // the access time may be kept only by the owner
      fd = ::openat(item.parent->fd(), item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return;  // gone since the walk saw it
      Report(codes::kNotProcessed,
             err == ELOOP                    ? codes::kSkippedSymbolicLink
             : err == EACCES || err == EPERM ? codes::kSkippedAccessDenied
                                             : codes::kErrorReadFailed,
             item.path, delta);
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      Report(codes::kNotProcessed, codes::kSkippedNotSupported, item.path, delta);
      return;
    }
    const CLTASK::CObjectToScan& rule = RuleOf(job.area);
    if (!Wanted(rule, item.path, fd)) {
      ::close(fd);
      return;
    }
    const std::wstring wide = Wide(item.path);
    auto* object = new FileObject(fd, wide);  // owns the descriptor from here on
    CObjectProcessingResult result;
    cDetectObjectInfo detection;
    CLSCAN::CObjectContext context(rule);
    context.object_name = wide;
    context.object_type = CLTASK::NORVA_OT_FILE;
    context.processing_result = &result;
    context.detection = &detection;
    context.SetExternalObject(object);
    object->Release();

    const std::int32_t r = mission_->scanner() ? mission_->scanner()->ProcessObject(fd, wide.c_str(), context) : 9;
    if (r != 0) {
      switch (r) {
        case kStatusTooLarge: Report(codes::kNotProcessed, codes::kSkippedSizeLimit, item.path, delta); break;
        case kStatusTimeout: Report(codes::kNotProcessed, codes::kSkippedTimeLimit, item.path, delta); break;
        case kStatusAccessDenied: Report(codes::kNotProcessed, codes::kSkippedAccessDenied, item.path, delta); break;
        case kStatusInvalidData: Report(codes::kProcessingError, codes::kErrorCorrupted, item.path, delta); break;
        case kStatusNoMemory: Report(codes::kProcessingError, codes::kErrorInternal, item.path, delta); break;
        case kStatusReadFault: Report(codes::kProcessingError, codes::kErrorReadFailed, item.path, delta); break;
        default: Report(codes::kProcessingError, codes::kErrorInternal, item.path, delta); break;
      }
      return;
    }
    delta.counters[kProcessed] += 1;
    delta.bytes += static_cast<std::uint64_t>(st.st_size);
    if (!result.detected) return;
    OnDetection(rule, item, st, context, detection, delta);
  }

  void OnDetection(const CLTASK::CObjectToScan& rule, const Item& item, const struct stat& scanned,
                   CLSCAN::CObjectContext& context, cDetectObjectInfo& detection, Delta& delta) {
    const std::string threat = Narrow(detection.detection_name.str());
    if ((rule.options.flags & CLTASK::object_flags::kExcludeByVerdict)) {
      for (const std::wstring& mask : rule.options.exclude_verdicts.Entries())
        if (ThreatMatches(Narrow(mask), threat)) return;
    }
    if (CurrentFilters()->ThreatExcluded(item.path, threat)) return;
    // The engine's heuristic findings are suspicions, not infections.
    const bool heuristic = threat.rfind("Heuristics.", 0) == 0;
    if (heuristic && threat.find(".Encrypted") != std::string::npos) {
      delta.counters[kPasswordProtected] += 1;
      mission_->SendTaskMessage(codes::kObjectPasswordProtected, &context, &detection, 0);
      return;
    }
    if (heuristic && threat.find(".Broken") != std::string::npos) {
      delta.counters[kCorrupted] += 1;
      mission_->SendTaskMessage(codes::kObjectCorrupted, &context, &detection, 0);
      return;
    }
    detection.certainty = heuristic ? 3 : 1;
    detection.detect_value3 = heuristic ? 403 : 401;  // danger level
    delta.counters[heuristic ? kSuspicious : kInfected] += 1;
    delta.threat = threat;
    mission_->SendTaskMessage(heuristic ? codes::kDetectedSuspicion : codes::kDetectedSure, &context, &detection, 0);

    const CLTASK::CActionOnDetectCertainty* entry = context.FindAction(detection);
    if (!entry) return;
    if (Act(entry->first_action, !heuristic, item, scanned, context, delta)) return;
    Act(entry->second_action, !heuristic, item, scanned, context, delta);
  }

  // Carries out one action; false when it failed and the second action is due.
  bool Act(std::uint32_t action, bool sure, const Item& item, const struct stat& scanned,
           CLSCAN::CObjectContext& context, Delta& delta) {
    switch (action) {
      case CLTASK::ACT_INFACT_DISINF:
        // The engine finds; it does not repair.
        delta.counters[kNotDisinfected] += 1;
        mission_->SendTaskMessage(codes::kNotDisinfected, &context, context.detection, codes::kCannotDisinfect);
        return false;
      case CLTASK::ACT_INFACT_DELETE: return Delete(item, scanned, context, delta);
      case CLTASK::ACT_INFACT_QUARANTINE: return Quarantine(item, scanned, context, delta);
      case CLTASK::ACT_INFACT_RECOMENDED:
        return sure ? Delete(item, scanned, context, delta) : Quarantine(item, scanned, context, delta);
      default: return true;  // skip, ask, report only, postpone: nothing to do here
    }
  }

  bool Request(std::uint32_t code, CLSCAN::CObjectContext& context) {
    if (!mission_->request_sender()) return false;
    EVSEND::CRequest request;
    request.code = code;
    request.object = &context;
    mission_->request_sender()->SendRequest(request);
    return request.result == codes::kRequestDone;
  }

  // Removes the scanned file from its folder; 0, or the reason it stayed.
  std::uint32_t RemoveOriginal(const Item& item, const struct stat& scanned) {
    struct stat now {};
    if (::fstatat(item.parent->fd(), item.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != scanned.st_dev || now.st_ino != scanned.st_ino)
      return codes::kDeleteObjectChanged;  // the name holds something else now
    if (::unlinkat(item.parent->fd(), item.name.c_str(), 0) == 0) return 0;
    switch (errno) {
      case EACCES: case EPERM: return codes::kDeleteAccessDenied;
      case EROFS: return codes::kDeleteWriteProtected;
      case EBUSY: case ETXTBSY: return codes::kDeleteLocked;
      default: return codes::kDeleteInternal;
    }
  }

  // Deletes the object after a copy of it went into the backup: without that
  // copy the object stays.
  bool Delete(const Item& item, const struct stat& scanned, CLSCAN::CObjectContext& context, Delta& delta) {
    if (!Request(codes::kRequestBackup, context)) {
      delta.counters[kNotBackedUp] += 1;
      delta.counters[kNotDeleted] += 1;
      mission_->SendTaskMessage(codes::kNotDeleted, &context, context.detection, codes::kDeleteInternal);
      return false;
    }
    delta.counters[kBackedUp] += 1;
    if (const std::uint32_t reason = RemoveOriginal(item, scanned)) {
      delta.counters[kNotDeleted] += 1;
      mission_->SendTaskMessage(codes::kNotDeleted, &context, context.detection, reason);
      return false;
    }
    delta.counters[kDeleted] += 1;
    mission_->SendTaskMessage(codes::kObjectProcessed, &context, context.detection, codes::kProcessedDeleted);
    return true;
  }

  bool Quarantine(const Item& item, const struct stat& scanned, CLSCAN::CObjectContext& context, Delta& delta) {
    if (!Request(codes::kRequestQuarantine, context)) {
      delta.counters[kNotQuarantined] += 1;
      return false;
    }
    delta.counters[kQuarantined] += 1;
    if (const std::uint32_t reason = RemoveOriginal(item, scanned)) {
      delta.counters[kNotDeleted] += 1;
      mission_->SendTaskMessage(codes::kNotDeleted, &context, context.detection, reason);
    }
    return true;
  }

  // The objects of an object system (the quarantine), in its order; the
  // position of an object is its number in that order.
  void ScanObjectSystem(const Area& area, const std::vector<std::string>* resumeAt, Clock::time_point& lastSave) {
    auto* os = dynamic_cast<AVSTRM::IAVOS*>(area.rule->external_object);
    AVSTRM::IAVObjEnum* enumerator = nullptr;
    if (!os || os->CreateEnum(&enumerator) != 0 || !enumerator) return;
    for (std::uint64_t number = 0; !stop_ && enumerator->Next() == 0; ++number) {
      Item item;
      item.kind = ItemKind::kFile;
      char key[24];
      std::snprintf(key, sizeof key, "%020llu", static_cast<unsigned long long>(number));  // sorts as it counts
      item.position = {key};
      if (resumeAt && AtOrBefore(item.position, *resumeAt)) continue;
      AVSTRM::IAVStream* stream = nullptr;
      if (enumerator->OpenStream(&stream) != 0 || !stream) continue;
      std::vector<wchar_t> name(261, L'\0');
      auto length = static_cast<std::uint32_t>(name.size());
      if (stream->GetName(name.data(), &length) == 17) {
        name.assign(length, L'\0');
        stream->GetName(name.data(), &length);
      }
      item.path = Narrow(name.data());
      std::uint64_t seq;
      {
        std::lock_guard guard(progressLock_);
        seq = nextSeq_++;
        inFlight_.emplace(seq, std::make_pair(area.index, item.position));
      }
      Delta delta;
      delta.counters[kFoundCounter] = 1;
      ScanStream(*area.rule, item, *stream, delta);
      stream->Release();
      Complete(seq, delta);
      MaybeSave(lastSave);
    }
    enumerator->Release();
  }

  // The check of the product's own files: the rule names their folder; the
  // folder of their digest list is named by the rule of object type 16.
  void CheckIntegrity(const Area& area) {
    const auto& objects = mission_->parameters()->objects;
    std::string dataFolder;
    for (std::uint32_t i = 0; i < objects.Count(); ++i)
      if (objects[i]->object_type == CLTASK::NORVA_OT_CHECK_INTEGRITY_DATA) dataFolder = Narrow(objects[i]->object_name);
    std::uint64_t seq;
    {
      std::lock_guard guard(progressLock_);
      seq = nextSeq_++;
      inFlight_.emplace(seq, std::make_pair(area.index, std::vector<std::string>{}));
    }
    const norvademand::IntegrityOutcome outcome = norvademand::CheckProductIntegrity(
        Narrow(area.rule->object_name), dataFolder,
        [this](std::uint32_t code, const std::string& object, std::uint32_t detail) {
          const auto context = NameContext(object);
          mission_->SendTaskMessage(code, context.get(), nullptr, detail);
        },
        stop_);
    Delta delta;
    delta.counters[kFoundCounter] = outcome.checked;
    delta.counters[kProcessed] = outcome.checked - outcome.errors;
    delta.counters[kIntegrityFailures] = outcome.failed;
    delta.counters[kErrors] = outcome.errors;
    Complete(seq, delta);
  }

  // A stored object's content goes into an anonymous memory file for the
  // engine; a finding the rule says to delete removes it from the store.
  void ScanStream(const CLTASK::CObjectToScan& rule, const Item& item, AVSTRM::IAVStream& stream, Delta& delta) {
    const int fd = ::memfd_create("norva-object", MFD_CLOEXEC);
    if (fd < 0) {
      Report(codes::kProcessingError, codes::kErrorInternal, item.path, delta);
      return;
    }
    std::vector<unsigned char> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      std::uint32_t got = 0;
      if (stream.Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got) != 0) {
        ::close(fd);
        Report(codes::kProcessingError, codes::kErrorReadFailed, item.path, delta);
        return;
      }
      if (got == 0) break;
      if (::write(fd, buffer.data(), got) != static_cast<ssize_t>(got)) {
        ::close(fd);
        Report(codes::kProcessingError, codes::kErrorInternal, item.path, delta);
        return;
      }
      total += got;
    }
    const std::wstring wide = Wide(item.path);
    CObjectProcessingResult result;
    cDetectObjectInfo detection;
    CLSCAN::CObjectContext context(rule);
    context.object_name = wide;
    context.processing_result = &result;
    context.detection = &detection;
    context.SetExternalObject(&stream);  // the host finds the stored row through it
    const std::int32_t r = mission_->scanner() ? mission_->scanner()->ProcessObject(fd, wide.c_str(), context) : 9;
    ::close(fd);
    if (r != 0) {
      Report(codes::kProcessingError, codes::kErrorReadFailed, item.path, delta);
      return;
    }
    delta.counters[kProcessed] += 1;
    delta.bytes += total;
    if (!result.detected) {
      // A stored object the bases no longer find: its row says so.
      mission_->SendTaskMessage(codes::kObjectProcessed, &context, nullptr, codes::kProcessedOk);
      return;
    }
    const std::string threat = Narrow(detection.detection_name.str());
    const bool heuristic = threat.rfind("Heuristics.", 0) == 0;
    detection.certainty = heuristic ? 3 : 1;
    detection.detect_value3 = heuristic ? 403 : 401;
    delta.counters[heuristic ? kSuspicious : kInfected] += 1;
    delta.threat = threat;
    mission_->SendTaskMessage(heuristic ? codes::kDetectedSuspicion : codes::kDetectedSure, &context, &detection, 0);
    const CLTASK::CActionOnDetectCertainty* entry = context.FindAction(detection);
    if (entry && (entry->first_action == CLTASK::ACT_INFACT_DELETE ||
                  (entry->first_action != CLTASK::ACT_INFACT_SKIP && entry->second_action == CLTASK::ACT_INFACT_DELETE))) {
      // As in the folders: without a copy in the backup the object stays.
      if (!Request(codes::kRequestBackup, context)) {
        delta.counters[kNotBackedUp] += 1;
        delta.counters[kNotDeleted] += 1;
        mission_->SendTaskMessage(codes::kNotDeleted, &context, context.detection, codes::kDeleteInternal);
        return;
      }
      delta.counters[kBackedUp] += 1;
      stream.SetDeleteOnClose(1);
      delta.counters[kDeleted] += 1;
    }
  }

  // Counts what the areas hold, for the completion percentage.
  void CountAreas() {
    std::uint64_t items = 0, bytes = 0;
    for (const Area& area : areas_) {
      if (area.rule->object_type == CLTASK::NORVA_OT_EXTERNAL_OBJOS ||
          area.rule->object_type == CLTASK::NORVA_OT_CHECK_INTEGRITY)
        continue;
      WalkOptions options = WalkOptionsOf(area);
      options.stop = &countStop_;
      for (const Root& root : RootsOf(*area.rule)) {
        options.sameDevice = root.sameDevice;
        const bool all = WalkRoot(root.path, options, nullptr, [&](Item&& item) {
          ++items;
          bytes += item.size;
          if ((items & 255) == 0) countedItems_ = items;
          return !countStop_.load(std::memory_order_relaxed);
        });
        if (!all) return;
      }
    }
    std::lock_guard guard(progressLock_);
    countedItems_ = items;
    countedBytes_ = bytes;
    counted_ = true;
  }

  std::unique_ptr<Mission> mission_;
  std::function<void(std::int32_t)> setState_;
  unsigned threads_;
  std::vector<Area> areas_;
  MountTable mounts_{ReadMounts()};
  std::uint32_t fingerprint_ = 0;
  std::optional<RestorePoint> resume_;
  std::set<std::pair<std::uint32_t, std::vector<std::string>>> finishedAfter_;

  std::mutex filtersLock_;
  std::shared_ptr<const Filters> filters_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> countStop_{false};
  std::mutex pauseLock_;
  std::condition_variable resumed_;
  bool paused_ = false;

  JobQueue queue_{256};

  std::mutex progressLock_;  // everything below
  std::uint64_t nextSeq_ = 0;
  std::uint64_t doneUpto_ = 0;
  std::uint64_t savedSeq_ = 0;
  std::size_t savedAhead_ = 0;
  bool savedOnce_ = false;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::vector<std::string>>> inFlight_;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::vector<std::string>>> finishedAhead_;
  RestorePoint point_;
  std::array<std::uint32_t, kCounterCount> totals_{};
  std::set<std::string> threatNames_;
  std::uint64_t bytes_ = 0;
  std::uint64_t startBytes_ = 0;
  CODSStatistic statistic_;
  std::atomic<std::uint64_t> countedItems_{0};
  std::uint64_t countedBytes_ = 0;
  bool counted_ = false;
  bool finished_ = false;

  friend class OdsTask;
};

// ---- the task object ----------------------------------------------------------------------

OdsTask::~OdsTask() {
  std::shared_ptr<Scan> scan;
  {
    std::lock_guard guard(lock_);
    scan = scan_;
  }
  if (scan) scan->RequestStop();
  Join();
}

std::int32_t OdsTask::Release() {
  const std::int32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

void OdsTask::Join() {
  std::thread runner;
  {
    std::lock_guard guard(lock_);
    runner = std::move(runner_);
  }
  if (runner.joinable()) runner.join();
}

std::int32_t OdsTask::Start(ADTASK::CTaskMission* mission, int wait, const void* restoreData,
                            std::uint32_t restoreLength) {
  try {
    if (state_ == ADTASK::kStateRunning) return ADTASK::SCAN_ERR_ALREADYSTARTED;
    if (!mission || !mission->task) return ADTASK::SCAN_ERR_INVALIDPARAMETER;
    if (!mission->scanner || mission->scanner->CheckEngine() != 0) return ADTASK::SCAN_ERR_ENGINE_NOT_READY;
    Join();  // a run that ended before
    std::optional<RestorePoint> resume;
    if (restoreData && restoreLength) {
      RestorePoint point;
      if (DecodeRestorePoint(restoreData, restoreLength, point)) resume = std::move(point);
    }
    auto copy = std::make_unique<Mission>(*mission, mission->task->Clone());
    auto scan = std::make_shared<Scan>(std::move(copy), resume, [this](std::int32_t s) { state_ = s; });
    scan->startBytes_ = scan->bytes_;
    {
      std::lock_guard guard(lock_);
      scan_ = scan;
      state_ = ADTASK::kStateRunning;
      scan->mission_->SendTaskMessage(codes::kTaskRunning);
      runner_ = std::thread([scan] { scan->Run(); });
    }
    if (wait) {
      Join();
      return state_ == ADTASK::kStateStopped ? ADTASK::SCAN_ERR_STOPPED : ADTASK::SCAN_ERR_FINISHED;
    }
    return ADTASK::SCAN_ERR_OK;
  } catch (...) {
    return ADTASK::SCAN_ERR_NOTSTARTED;
  }
}

std::int32_t OdsTask::Restart(ADTASK::CTaskMission* mission) {
  try {
    if (!mission || !mission->task) return ADTASK::SCAN_ERR_NOTSTARTED;
    std::lock_guard guard(lock_);
    if (scan_) scan_->TakeParameters(*mission->task);
    return ADTASK::SCAN_ERR_OK;
  } catch (...) {
    return ADTASK::SCAN_ERR_NOTSTARTED;
  }
}

std::int32_t OdsTask::Stop(int wait) {
  try {
    const std::int32_t state = state_;
    if (state == ADTASK::kStateStopped || state == ADTASK::kStateFinished) {
      if (wait) Join();
      return ADTASK::SCAN_ERR_OK;
    }
    if (state != ADTASK::kStateRunning) return ADTASK::SCAN_ERR_NOTSTARTED;
    std::shared_ptr<Scan> scan;
    {
      std::lock_guard guard(lock_);
      scan = scan_;
    }
    if (scan) scan->RequestStop();
    if (!wait) return ADTASK::SCAN_ERR_STOP_PENDING;
    Join();
    return ADTASK::SCAN_ERR_OK;
  } catch (...) {
    return ADTASK::SCAN_ERR_FAIL;
  }
}

std::int32_t OdsTask::Pause(int) {
  std::lock_guard guard(lock_);
  if (state_ != ADTASK::kStateRunning || !scan_) return ADTASK::SCAN_ERR_NOTSTARTED;
  scan_->SetPaused(true);
  return ADTASK::SCAN_ERR_OK;
}

std::int32_t OdsTask::Resume(int) {
  std::lock_guard guard(lock_);
  if (state_ != ADTASK::kStateRunning || !scan_) return ADTASK::SCAN_ERR_NOTSTARTED;
  scan_->SetPaused(false);
  return ADTASK::SCAN_ERR_OK;
}

std::int32_t OdsTask::GetStatistic(CLTASK::CProcessingStatistic* statistics) {
  try {
    if (!statistics) return ADTASK::SCAN_ERR_INVALIDPARAMETER;
    std::shared_ptr<Scan> scan;
    {
      std::lock_guard guard(lock_);
      scan = scan_;
    }
    if (!scan) return ADTASK::SCAN_ERR_NOTINITIALIZED;
    CODSStatistic snapshot;
    scan->FillStatistic(snapshot);
    statistics->CopyFrom(snapshot);
    return ADTASK::SCAN_ERR_OK;
  } catch (...) {
    return ADTASK::SCAN_ERR_FAIL;
  }
}

}  // namespace ods
