// One run of the on-demand scan, shared by the files that make it up:
// ods_walk.cpp walks the areas (and counts them for the completion
// percentage), ods_queue.cpp hands the items to the scanner threads and
// finishes them, ods_actions.cpp scans an item and carries out the rule's
// actions on what the engine finds, ods_restore.cpp keeps and sends the
// restore point; ods_task.cpp holds the task object that starts and controls
// a run.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "area_walker.h"
#include "component/component_task.h"
#include "component/detect_info.h"
#include "component/records.h"
#include "component/ref_ptr.h"
#include "norvademand/avstream.h"
#include "norvademand/codes.h"
#include "norvademand/ods_statistic.h"
#include "platform/text.h"
#include "tarsk/events/scan_restore_point.h"

namespace norvademand::ods {
using namespace Tarsk::Events::ScanRestore;
namespace codes = norvademand::codes;
using Clock = std::chrono::steady_clock;
using component::framework::AdoptRef;
using component::framework::RefPtr;

// The statistics counters the scan keeps (the component statistics record's
// twenty counters).
using namespace CLTASK::counter;
// Beyond the twenty: objects excluded, objects finished.
constexpr int kExcludedCounter = 20;
// The integrity check's failed checks (the integrity record's second figure).
constexpr int kIntegrityFailures = 2;
constexpr int kFoundCounter = 21;
constexpr int kCounterCount = 22;

inline std::wstring Wide(const std::string& s) { return platform::text::FromUtf8(s); }
inline std::string Narrow(const std::wstring& s) { return platform::text::ToUtf8(s); }

std::string NormalisePath(std::wstring name);
// A path mask (the components' one matcher); an empty one stands for every
// object.
bool PathMatches(const std::string& mask, const std::string& path);
bool ThreatMatches(const std::string& mask, const std::string& threat);
std::vector<std::string> MaskList(const CMultiString& list);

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

std::shared_ptr<const Filters> FiltersOf(const CLTASK::CProtectionTask& record);

using Mission = component::framework::MissionCopy;

// One area of the scan: a rule and the roots it stands for.
struct Root {
  std::string path;
  bool sameDevice = false;
  bool named = false;  // by the rule itself: missing, it is reported
};
struct Area {
  std::uint32_t index = 0;  // of the rule in the parameter record
  const CLTASK::CObjectToScan* rule = nullptr;
  std::vector<Root> roots;
};

// Files from this size on count among the largest, which the scan starts
// before the walk reaches them.
inline constexpr std::uint64_t kEarlyFileSize = 1024 * 1024;

// ---- the queue between the walker and the scanners ------------------------------------------------

struct Job {
  std::uint64_t seq = 0;
  std::uint32_t area = 0;
  bool early = false;  // one of the largest files, handed over by the count before the walk reached it
  Item item;
};

class JobQueue {
 public:
  // `earlyLimit`: how many early jobs are scanned at once while the walk
  // goes on (large files together raise the peak memory).
  JobQueue(std::size_t limit, std::size_t earlyLimit) : limit_(limit), earlyLimit_(earlyLimit) {}
  // Waits for room at most `wait`; false when there was none. A full queue
  // lets the walker wait until the scanners have taken half of it, so that
  // it wakes once per half a queue rather than once per item.
  bool Push(Job& job, std::chrono::milliseconds wait);
  // A job taken before the walked ones; EarlyDone when its scan is over.
  void PushEarly(Job&& job);
  void EarlyDone();
  bool Pop(Job& job);
  // No more jobs come; with `drop`, the queued ones are dropped too.
  void Close(bool drop);

 private:
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<Job> jobs_;
  std::deque<Job> early_;
  std::size_t limit_;
  std::size_t earlyLimit_;
  std::size_t earlyActive_ = 0;
  std::size_t idle_ = 0;  // scanners waiting for a job
  bool full_ = false;     // the walker waits for room
  bool closed_ = false;
};

// What one item added to the statistics; applied when the item is finished.
struct Delta {
  std::uint32_t area = 0;  // of the item
  std::array<std::uint32_t, kCounterCount> counters{};
  std::uint64_t bytes = 0;
  std::string threat;
};

// ---- one run of the scan --------------------------------------------------------------------

class Scan {
 public:
  Scan(std::unique_ptr<Mission> mission, const std::optional<RestorePoint>& resume,
       std::function<void(std::int32_t)> setState);

  void Run();
  void RequestStop();
  void SetPaused(bool paused);
  void TakeParameters(const CLTASK::CProtectionTask& record);
  void FillStatistic(CODSStatistic& out);
  void MarkFinished();

 private:
  // Walking (ods_walk.cpp).
  WalkOptions WalkOptionsOf(const Area& area);
  std::shared_ptr<const Filters> CurrentFilters();
  void ScanObjectSystem(const Area& area, const std::vector<std::string>* resumeAt, Clock::time_point& lastSave);
  void CheckIntegrity(const Area& area);
  void CountAreas();

  // Queueing (ods_queue.cpp).
  bool Enqueue(const Area& area, Item&& item, Clock::time_point& lastSave);
  void Complete(std::uint64_t seq, const Delta& delta);
  void CompleteEarly(const Job& job, const Delta& delta);
  void AddLocked(const Delta& delta);
  void FinishLocked(std::uint64_t seq);
  void HandOverEarly(std::vector<std::pair<std::uint32_t, Item>>& largest);
  void ScanLoop();

  // Scanning and actions (ods_actions.cpp).
  const CLTASK::CObjectToScan& RuleOf(std::uint32_t index) const { return *mission_->parameters()->objects[index]; }
  static std::unique_ptr<CLSCAN::CObjectContext> NameContext(const std::string& path);
  void Report(std::uint32_t code, std::uint32_t reason, const std::string& path, Delta& delta);
  void Process(Job& job, Delta& delta);
  void OnDetection(const CLTASK::CObjectToScan& rule, const Item& item, const struct stat& scanned,
                   CLSCAN::CObjectContext& context, cDetectObjectInfo& detection, Delta& delta);
  static std::uint32_t Effective(std::uint32_t action, bool sure);
  bool Act(std::uint32_t action, const Item& item, const struct stat& scanned, CLSCAN::CObjectContext& context,
           Delta& delta);
  bool Request(std::uint32_t code, CLSCAN::CObjectContext& context);
  std::uint32_t RemoveOriginal(const Item& item, const struct stat& scanned);
  bool Delete(const Item& item, const struct stat& scanned, CLSCAN::CObjectContext& context, Delta& delta);
  bool Quarantine(const Item& item, const struct stat& scanned, CLSCAN::CObjectContext& context, Delta& delta);
  void ScanStream(const CLTASK::CObjectToScan& rule, const Item& item, AVSTRM::IAVStream& stream, Delta& delta);

  // The restore point (ods_restore.cpp).
  void ResumeFrom(const RestorePoint& resume);
  void MaybeSave(Clock::time_point& lastSave);
  void SaveRestorePoint(bool always = false);
  bool StoredBefore(std::uint32_t action, const Item& item, const struct stat& scanned, const Delta& delta) const;
  const StoredObject* FoundBefore(const Item& item, const struct stat& scanned, const Delta& delta) const;
  void MarkStored(std::uint32_t action, const Item& item, const struct stat& scanned,
                  const CLSCAN::CObjectContext& context, const Delta& delta);
  void ReportDeletedAgain(const StoredObject& object);

  std::unique_ptr<Mission> mission_;
  std::function<void(std::int32_t)> setState_;
  unsigned threads_;
  std::vector<Area> areas_;
  MountTable mounts_{ReadMounts()};
  std::uint32_t fingerprint_ = 0;
  std::optional<RestorePoint> resume_;
  std::set<std::pair<std::uint32_t, std::vector<std::string>>> finishedAfter_;
  std::map<std::pair<std::uint32_t, std::vector<std::string>>, StoredObject> storedBefore_;  // by the resumed run

  std::mutex filtersLock_;
  std::shared_ptr<const Filters> filters_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> countStop_{false};
  std::mutex pauseLock_;
  std::condition_variable resumed_;
  bool paused_ = false;
  std::atomic<bool> pausedFlag_{false};  // paused_, read without the lock on the per-item path
  void WaitWhilePaused();

  JobQueue queue_{256, std::max(1u, threads_ / 2)};

  std::mutex saveLock_;      // one restore point goes out at a time
  std::mutex progressLock_;  // everything below
  std::uint64_t nextSeq_ = 0;
  std::uint64_t doneUpto_ = 0;
  std::uint64_t savedSeq_ = 0;
  std::size_t savedAhead_ = 0;
  bool savedOnce_ = false;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::vector<std::string>>> inFlight_;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::vector<std::string>>> finishedAhead_;
  // The largest files the count found, handed to the scanners before the
  // walk reached them, by area and position: the walk skips them; one the
  // walk passes before it is finished gets its place in the sequence then.
  struct EarlyState {
    bool finished = false;
    bool sequenced = false;
    std::uint64_t seq = 0;
  };
  std::map<std::pair<std::uint32_t, std::vector<std::string>>, EarlyState> early_;
  std::pair<std::uint32_t, std::vector<std::string>> walked_;  // the walk's last item
  bool walkedAny_ = false;
  // Objects in a store whose item is not finished yet.
  std::map<std::pair<std::uint32_t, std::vector<std::string>>, StoredObject> stored_;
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
  std::int64_t finishTime_ = -1;

  friend class OdsTask;
};

}  // namespace norvademand::ods
