/*
 * Turns the rules of a scan into filters and roots, and drives one run from the start of its
 * threads to its final state. Run walks the areas in order and queues their items for the scanner
 * threads, while CountAreas goes through the same roots with the same exclusions to get the
 * totals. Object systems and the integrity check bypass the queue and are worked off on the
 * walking thread. The order of areas and roots has to stay the same from run to run, because a
 * restore point is an area index and a position in that order.
 */
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "integrity.h"
#include "ods_scan.h"
#include "quenta/error.h"

namespace norvademand::ods {

// ---- what the scan leaves out ---------------------------------------------------------------

std::string NormalisePath(std::wstring name) {
  std::string path = Narrow(name);
  // Masks and object names both pass through here, so they compare with forward slashes:
  // "\srv\data\" becomes "/srv/data", while a lone "/" keeps its slash.
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An empty mask matches every path, which is how a zone entry without object masks is written.
bool PathMatches(const std::string& mask, const std::string& path) {
  return mask.empty() || component::records::ObjectMaskMatches(mask, path);
}

bool ThreatMatches(const std::string& mask, const std::string& threat) {
  return component::records::ThreatMaskMatches(mask, threat);
}

std::vector<std::string> MaskList(const CMultiString& list) {
  std::vector<std::string> masks;
  for (const std::wstring& m : list.Entries()) masks.push_back(NormalisePath(m));
  return masks;
}

// Builds a fresh set each time and hands it out as const, so that a reader still holding an
// earlier set is not disturbed when another takes its place.
std::shared_ptr<const Filters> FiltersOf(const CLTASK::CProtectionTask& record) {
  auto filters = std::make_shared<Filters>();
  // Rules without a name are left out, since an empty mask would stand for every object.
  for (const CLTASK::CObjectToScan* rule : record.objects)
    if (!rule->process && !rule->object_name.empty()) filters->excludedPaths.push_back(NormalisePath(rule->object_name));
  if (record.trusted && record.trusted->zone) {
    for (const CLTASK::CTrustedZoneObject* zone : *record.trusted->zone) {
      std::vector<std::string> paths = MaskList(zone->masks);
      if (paths.empty()) paths.emplace_back();  // every object
      std::vector<std::string> threats;
      for (const std::wstring& t : zone->verdicts.Entries()) threats.push_back(Narrow(t));
      for (std::string& p : paths) {
        // Without verdicts the paths themselves are left out; with verdicts each path is paired
        // with the whole list, so masks /a and /b with verdict X give (/a, X) and (/b, X). A zone
        // with neither adds nothing, otherwise it would exclude everything.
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

namespace {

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
    // The kind is tested first, so an unwanted mount does not claim the key. A bind mount of a
    // subfolder has another root within the same device and therefore remains a root of its own.
    if (!wanted || !seen.insert({m.device, m.root}).second) continue;
    // The walk keeps to this device: other mounted file systems are roots of their own if their
    // kind is wanted.
    roots.push_back({m.path, true});
  }
  return roots;
}

// The files running programs are made of: what is mapped executable.
std::vector<Root> ProgramRoots() {
  // A set, because many processes map the same libraries; each file becomes one root.
  std::set<std::string> files;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      // A process may end between the directory read and this open; the stream then yields no
      // lines and the process adds nothing.
      std::ifstream maps(std::string("/proc/") + e->d_name + "/maps");
      for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        // The rest of the line is taken whole because a path may contain spaces. Anonymous
        // mappings leave it empty.
        std::getline(fields >> std::ws, path);
        // In "r-xp" index 2 is the execute flag. Names such as [vdso] fail the slash test, and a
        // deleted file can no longer be reached by its name.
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
  // These places are not named by the rule, so one that does not exist on this system is passed
  // over without a report.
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
    // Samba ignores case and blanks in parameter names, so " Path = /srv/x" gives the key "path".
    // A line commented out with ; or # keeps that sign in its key and drops out.
    key.erase(std::remove_if(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); }), key.end());
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "path") continue;
    std::string value = line.substr(eq + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // For a value of blanks both searches return npos; the first erase then clears it and npos + 1
    // wraps to 0 here, leaving it empty for the test below.
    value.erase(value.find_last_not_of(" \t\r") + 1);
    // A % introduces a Samba substitution such as %U, which gives no fixed folder to walk.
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

// Both the scan and the count get their roots here. Types without a case give no roots, so nothing
// is walked for them. The third field marks roots the rule names itself, whose absence is
// reported.
std::vector<Root> RootsOf(const CLTASK::CObjectToScan& rule) {
  namespace of = CLTASK::object_flags;
  std::vector<Root> roots;
  switch (rule.object_type) {
    case CLTASK::NORVA_OT_FILE:
    case CLTASK::NORVA_OT_FOLDER:
    case CLTASK::NORVA_OT_FS_OBJECT:
      if (!rule.object_name.empty()) roots.push_back({NormalisePath(rule.object_name), false, true});
      break;
    case CLTASK::NORVA_OT_DRIVE:
      if (!rule.object_name.empty()) roots.push_back({NormalisePath(rule.object_name), true, true});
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
  // unique drops neighbours only, so it relies on the sort by path above.
  roots.erase(std::unique(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return a.path == b.path; }),
              roots.end());
  return roots;
}

}  // namespace

// ---- the walk of the areas -------------------------------------------------------------------

void Scan::Run() {
  // Passed by reference through all areas, so the time between saves runs on from one area to the
  // next.
  Clock::time_point lastSave = Clock::now();
  std::thread counter;
  std::vector<std::thread> scanners;
  // A walk that fails ends the run as a stop does: what was done is kept
  // for the next start.
  bool failed = false;
  try {
    // The threads start inside the try block: if creating one throws, those already running are
    // still joined below.
    counter = std::thread([this] { CountAreas(); });
    for (unsigned i = 0; i < threads_; ++i) scanners.emplace_back([this] { ScanLoop(); });

    for (const Area& area : areas_) {
      if (resume_ && area.index < resume_->area) continue;
      // The position applies only to the area it lies in. Resuming at area 2, areas 0 and 1 are
      // skipped, area 2 goes on after the position and area 3 is walked whole. An empty position
      // means the area starts over.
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
        options.missingRootReported = root.named;
        auto emit = [&](Item&& item) { return Enqueue(area, std::move(item), lastSave); };
        if (!WalkRoot(root.path, options, resumeAt, emit) || stop_) break;
      }
      if (stop_) break;
    }
  } catch (...) {
    Quenta::LogLostError("on-demand scan");
    failed = true;
  }
  // The queue is closed before the scanners are joined, since they take their items from it. After
  // a normal walk the queued items are still worked off; after a stop or failure they are dropped.
  queue_.Close(/*drop=*/stop_.load() || failed);
  for (std::thread& t : scanners) t.join();
  countStop_ = true;
  // The counter was perhaps never started, if creating its thread threw. Once it is joined, none
  // of the threads started here can change the progress any more.
  if (counter.joinable()) counter.join();

  const bool stopped = stop_ || failed;
  try {
    if (stopped)
      SaveRestorePoint(/*always=*/true);
    else
      MarkFinished();
  } catch (...) {
    Quenta::LogLostError("on-demand scan");
  }
  // The run has ended whatever failed above: the task never stays running.
  setState_(stopped ? ADTASK::kStateStopped : ADTASK::kStateFinished);
  // The state is set before the message goes out, so a host that asks on receiving it sees the
  // final state. A failure to send is caught because an exception leaving a thread's function ends
  // the program.
  try {
    mission_->SendTaskMessage(stopped ? codes::kTaskStopped : codes::kTaskFinished);
  } catch (...) {
    Quenta::LogLostError("on-demand scan");
  }
}

WalkOptions Scan::WalkOptionsOf(const Area& area) {
  WalkOptions options;
  options.recursive = !(area.rule->options.flags & CLTASK::object_flags::kNotRecursive);
  options.mounts = &mounts_;
  options.stop = &stop_;
  const CLTASK::CObjectToScan* rule = area.rule;
  const bool byMask = rule->options.flags & CLTASK::object_flags::kExcludeByMask;
  std::vector<std::string> masks = byMask ? MaskList(rule->options.exclude_masks) : std::vector<std::string>{};
  // The masks are captured by value, as the function outlives this call; the scan itself must
  // outlive the options. The filters are fetched anew for each path, so a trusted zone replaced
  // during the run applies to the paths still to come.
  options.excluded = [this, masks](const std::string& path, bool) {
    for (const std::string& m : masks)
      if (PathMatches(m, path)) return true;
    return CurrentFilters()->PathExcluded(path);
  };
  return options;
}

// The lock covers just the copy of the pointer; the caller's copy keeps its set alive even if
// filters_ is replaced meanwhile.
std::shared_ptr<const Filters> Scan::CurrentFilters() {
  std::lock_guard guard(filtersLock_);
  return filters_;
}

// The objects of an object system (the quarantine), in its order; the
// position of an object is its number in that order.
void Scan::ScanObjectSystem(const Area& area, const std::vector<std::string>* resumeAt, Clock::time_point& lastSave) {
  auto* os = dynamic_cast<AVSTRM::IAVOS*>(area.rule->external_object);
  RefPtr<AVSTRM::IAVObjEnum> enumerator;
  if (!os || os->CreateEnum(enumerator.put()) != 0 || !enumerator) return;
  // The number also advances for objects passed over or not opened, so a position means the same
  // object in the next run as long as the order holds.
  for (std::uint64_t number = 0; !stop_ && enumerator->Next() == 0; ++number) {
    Item item;
    item.kind = ItemKind::kFile;
    char key[24];
    // Twenty digits hold the largest 64-bit number. Without the zeros "10" would sort before "9"
    // and the resume test would go wrong.
    std::snprintf(key, sizeof key, "%020llu", static_cast<unsigned long long>(number));  // sorts as it counts
    item.position = {key};
    if (resumeAt && AtOrBefore(item.position, *resumeAt)) continue;
    RefPtr<AVSTRM::IAVStream> stream;
    if (enumerator->OpenStream(stream.put()) != 0 || !stream) continue;
    std::vector<wchar_t> name(261, L'\0');
    auto length = static_cast<std::uint32_t>(name.size());
    // If the first try with 261 characters returns 17, the buffer is resized to what length then
    // holds and the name is asked for again.
    if (stream->GetName(name.data(), &length) == 17) {
      name.assign(length, L'\0');
      stream->GetName(name.data(), &length);
    }
    item.path = Narrow(name.data());
    std::uint64_t seq;
    {
      // The number is drawn and its entry made under one lock, so whoever holds the lock never
      // sees a number without its entry.
      std::lock_guard guard(progressLock_);
      seq = nextSeq_++;
      inFlight_.emplace(seq, std::make_pair(area.index, item.position));
    }
    Delta delta;
    delta.counters[kFoundCounter] = 1;
    ScanStream(*area.rule, item, *stream, delta);
    stream.reset();  // a stream to be deleted goes now, before its item is finished
    Complete(seq, delta);
    MaybeSave(lastSave);
  }
}

// The check of the product's own files: the rule names their folder; the
// folder of their digest list is named by the rule of object type 16.
void Scan::CheckIntegrity(const Area& area) {
  const auto& objects = mission_->parameters()->objects;
  std::string dataFolder;
  // If several rules have this type the last one counts; with none the folder stays empty.
  for (std::uint32_t i = 0; i < objects.Count(); ++i)
    if (objects[i]->object_type == CLTASK::NORVA_OT_CHECK_INTEGRITY_DATA) dataFolder = Narrow(objects[i]->object_name);
  std::uint64_t seq;
  {
    std::lock_guard guard(progressLock_);
    seq = nextSeq_++;
    // The whole check is one item with an empty position, so a run resumed in this area does the
    // check again from its beginning.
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
  // Files that fail the check still count as processed: 100 checked with 3 errors and 2 failures
  // give 97 processed.
  delta.counters[kProcessed] = outcome.checked - outcome.errors;
  delta.counters[kIntegrityFailures] = outcome.failed;
  delta.counters[kErrors] = outcome.errors;
  Complete(seq, delta);
}

// Counts what the areas hold, for the completion percentage.
void Scan::CountAreas() {
  std::uint64_t items = 0, bytes = 0;
  // The largest files, smallest first (a heap by size).
  const std::size_t earlyCount = 2 * std::size_t{threads_};
  std::vector<std::pair<std::uint32_t, Item>> largest;
  // The reversed comparison puts the smallest kept file at the front of the heap, where it can be
  // replaced first. With 4 threads, 8 files are kept.
  const auto bySize = [](const auto& a, const auto& b) { return a.second.size > b.second.size; };
  for (const Area& area : areas_) {
    if (area.rule->object_type == CLTASK::NORVA_OT_EXTERNAL_OBJOS ||
        area.rule->object_type == CLTASK::NORVA_OT_CHECK_INTEGRITY)
      continue;
    WalkOptions options = WalkOptionsOf(area);
    // The count has its own flag, which Run sets once the scanners are done, as the totals are of
    // no more use then.
    options.stop = &countStop_;
    for (const Root& root : RootsOf(*area.rule)) {
      options.sameDevice = root.sameDevice;
      options.missingRootReported = root.named;
      // No resume position is given: the totals include what a resumed scan passes over.
      const bool all = WalkRoot(root.path, options, nullptr, [&](Item&& item) {
        ++items;
        bytes += item.size;
        if ((items & 255) == 0) countedItems_ = items;
        if (item.kind == ItemKind::kFile && item.size >= kEarlyFileSize &&
            (largest.size() < earlyCount || item.size > largest.front().second.size)) {
          if (largest.size() == earlyCount) {
            std::pop_heap(largest.begin(), largest.end(), bySize);
            largest.pop_back();
          }
          // The item is moved away here, so its size has to be added to the total before.
          largest.emplace_back(area.index, std::move(item));
          std::push_heap(largest.begin(), largest.end(), bySize);
        }
        return !countStop_.load(std::memory_order_relaxed);
      });
      // A count cut short leaves counted_ unset, so its partial sums are not taken for totals.
      if (!all) return;
    }
  }
  if (!stop_) HandOverEarly(largest);
  // Both totals and the flag change under one lock, so a reader holding it sees them together.
  std::lock_guard guard(progressLock_);
  countedItems_ = items;
  countedBytes_ = bytes;
  counted_ = true;
}

}  // namespace norvademand::ods
