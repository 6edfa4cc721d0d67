// The on-access protection component (norvartp.so): intercepted opens and
// program starts are checked against the task's rules, scanned with the
// worker's engine and answered with a verdict; objects found infected are
// processed again on the component's direct-scan thread, which applies the
// configured action (quarantine, delete, report) and tells the worker.
//
// The pieces here are the component's own; the worker reaches the component
// only through QueryTaskInterface and the ADTASK::IScanTask it hands out, and
// tells it about reloaded bases with NorvartpEngineMessage (entry.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/component_task.h"
#include "component/detect_info.h"
#include "component/records.h"
#include "component/statistics.h"
#include "component/support.h"
#include "component/task.h"
#include "platform/fsfilter/filter.h"
#include "platform/fsfilter/mounts.h"
#include "platform/fsfilter/port.h"

namespace NORVARTP {

// Verdict codes as the interceptor knows them; 4 is the cache flag.
namespace verdict {
inline constexpr std::uint32_t kAllow = 1;
inline constexpr std::uint32_t kDeny = 2;
inline constexpr std::uint32_t kCache = 4;
inline constexpr std::uint32_t kDelete = 8;
inline constexpr std::uint32_t kKillProcess = 16;
inline constexpr std::uint32_t kAllowCached = kAllow | kCache;
}  // namespace verdict
// "cRookG_RC_ALLOW_ACCESS", "... | cRookG_RC_CACHE", or "%#x".
std::string VerdictName(std::uint32_t verdict);

// Engine messages the component handles (class, id).
namespace message {
inline constexpr std::uint32_t kEngineClass = 0xE7491CD3;
inline constexpr std::uint32_t kSettingsChanged = 4096;
inline constexpr std::uint32_t kBasesLoaded = 4098;
}  // namespace message

// Statistics of the on-access task: the component statistics and eight
// counters of its own.
class COASStatistic : public CLTASK::CProcessingStatistic {
 public:
  void Reset() override;
  // The eight counters come along only from another on-access statistic.
  void CopyFrom(const CLTASK::CProcessingStatistic& other) override;
  std::uint32_t ObjectSize() const override { return 200; }

  std::atomic<std::uint32_t> queue_length{0};
  std::atomic<std::uint32_t> objects_per_second{0};
  std::atomic<std::uint32_t> interceptor_threads{0};
  std::atomic<std::uint32_t> requests_in_processing{0};
  std::atomic<std::uint32_t> driver_counter1{0};  // accesses that waited for a verdict
  std::atomic<std::uint32_t> driver_counter2{0};  // answered from the verdict cache
  std::atomic<std::uint32_t> driver_counter3{0};  // allowed without a scan (queue full, deadline)
  std::atomic<std::uint32_t> denied_accesses{0};
};

// The objects-per-second figure of a statistics refresh: `processed` objects
// since the refresh at tick `last` (0: none before), now at tick `now`
// (milliseconds, 32-bit). Takes the processed count only when it computes.
std::uint32_t ObjectsPerSecond(std::atomic<std::uint32_t>& processed, std::uint32_t last, std::uint32_t now);

// The detection record of an on-access scan.
class cInfectedObjectInfo : public cDetectObjectInfo {
 public:
  static constexpr std::int32_t kId = 0xF0500;
  std::int32_t SerialId() const override { return kId; }
  bool IsA(std::int32_t id) const override { return id == kId || cDetectObjectInfo::IsA(id); }
  std::int32_t AssignFrom(const cSerializable& other, bool strict, bool check_only) override;
  std::int32_t AssignTo(cSerializable& other, bool strict) const override;
  std::uint32_t SizeInBytes() const override { return 232; }

  std::uint32_t infected_status = 1;
  EngineString infected_text1;
  EngineString infected_text2;
  std::uint32_t infected_values[4] = {};
  std::vector<std::uint8_t> infected_data;
  std::int32_t infected_tail[3] = {-1, 0, 0};

 protected:
  void CopyUpTo(const cInfectedObjectInfo& other);
};

// The accessing user as the interceptor describes it.
struct AccessUser {
  std::uint32_t number = 0;  // the uid
  std::wstring name;         // the account name
  std::wstring second;       // the computer
};

// A rule as the component keeps it, and one object queued for rescan.
class COASObjectContext : public CLSCAN::CObjectContext {
 public:
  COASObjectContext() = default;
  explicit COASObjectContext(const CLTASK::CObjectToScan& rule) : CLSCAN::CObjectContext(rule) {}
  // User and creator copied; lock test and repush count kept; no saved detection.
  COASObjectContext(const COASObjectContext& other);

  struct SavedDetection {
    std::wstring name;
    std::uint32_t detect_type = 0, certainty = 0, value = 0;
  };

  std::unique_ptr<AccessUser> user;
  std::unique_ptr<AccessUser> creator;
  std::uint32_t first_lock_test = 0;  // tick; 0 = not tested
  std::optional<SavedDetection> saved_detection;
  std::uint32_t repush_count = 0;
  platform::fsfilter::FileIdentity identity;  // of the file when it was intercepted
  // Owned here while the context is in processing.
  std::unique_ptr<CObjectProcessingResult> owned_result;
  std::unique_ptr<cInfectedObjectInfo> owned_detection;
};

// ---------------------------------------------------------------------------
// Rules: which rule covers a path, and what a rule lets through.

// The most specific rule for `path` of `type` (file 7 or drive 5): a file
// rule naming it, the folder or drive rule holding it with the longest name,
// then a rule for a class of drives that the path's mount belongs to (kinds
// as platform::fsfilter::ClassifyMount tells them), then "my computer"; an
// excluded area (process flag off) wins a tie. Null when none.
const CLTASK::CObjectToScan* FindAppropriateRule(const CLTASK::CObjectToScanContainer& rules, const std::wstring& path,
                                                 std::uint32_t type,
                                                 const std::vector<platform::fsfilter::Mount>& mounts);
// Whether the rule scans the file: its masks, exclusions and recursion.
bool CheckFileObjectAppropriate(const std::wstring& path, const CLTASK::CObjectToScan& rule);
// Whether the trusted zone excludes the path whatever is found in it.
using component::records::IsGloballyTrustedObject;
// Whether a detection of `threat` in `path` is excluded by the rule or the
// trusted zone.
bool IsExcludedVerdict(const CLTASK::CTrustedZoneHolder* trusted, const CLTASK::CObjectToScan& rule,
                       const std::wstring& path, const std::wstring& threat);
// Whether the rules ask to watch this mount at all.
bool RulesCoverMount(const CLTASK::CObjectToScanContainer& rules, const platform::fsfilter::Mount& mount,
                     const std::vector<platform::fsfilter::Mount>& mounts);
// The folders (and drives) that the rules scan, absolute paths, each once:
// each becomes a mount of its own, so that the filter marks it and nothing
// beside it (platform/fsfilter/areas.h).
std::vector<std::string> AreaFolders(const CLTASK::CObjectToScanContainer& rules);
// The folders, drives and files that the rules exclude (process flag off),
// absolute paths, each once.
std::vector<std::string> ExcludedAreas(const CLTASK::CObjectToScanContainer& rules);

// ---------------------------------------------------------------------------

class COASData;
class COasTask;

// The thread that serves the rescan queue, turns the interception on and
// off and refreshes the statistics.
class CDirectScanThread {
 public:
  explicit CDirectScanThread(COASData& data) : data_(data) {}
  ~CDirectScanThread();  // stops and joins; queued contexts are deleted

  // Starts the thread and waits up to `wait` for it to run; false when it did not.
  bool Start(std::chrono::milliseconds wait = std::chrono::milliseconds(30000));
  void SetStop();
  void Join();
  bool running() const { return running_; }

  // Places a context for rescan: 1 queued, 0 dropped (a duplicate).
  int Place(std::unique_ptr<COASObjectContext> context, std::uint32_t value, bool background);
  std::size_t QueueLength() const;

  // One cycle's work, for the thread and for the tests: the first queued item
  // whose processing completes is removed. False when nothing completed.
  bool ProcessQueueOnce();

 private:
  void Body();
  // True when the item is done (removed), false when it stays queued.
  bool Rescan(COASObjectContext& context);
  bool ProcessByName(COASObjectContext& context);

  COASData& data_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  mutable std::mutex lock_;
  std::condition_variable signal_;
  bool stop_ = false;
  bool pushed_ = false;
  std::deque<std::unique_ptr<COASObjectContext>> queue_;
};

// Lock test of a file: true when another process holds a lease or a write
// lock on it, so that reading it now would not see its final content.
bool IsFileLocked(const std::string& path);

// The task's data: parameters, the filter, the handler of intercepted
// requests, the direct-scan thread and the statistics.
class COASData {
 public:
  COASData();
  ~COASData();
  COASData(const COASData&) = delete;
  COASData& operator=(const COASData&) = delete;

  std::int32_t setup_status() const { return setup_status_; }

  // Takes a new mission record; false when it is refused (no parameter
  // record, not an on-access record, no rules).
  bool LoadParameters(const ADTASK::CTaskMission& mission);
  // Opens the filter (interceptor); false with a log line when it cannot.
  bool CreateInterceptor();
  // Whether this instance holds the filter (the parameter record's
  // `intercept`, taken at each start). One that does not runs without one:
  // pausing and resuming it succeed and change nothing.
  void set_intercepting(bool intercepting) { intercepting_ = intercepting; }
  bool intercepting() const { return intercepting_; }
  std::int32_t PauseInterceptor(bool pause);
  std::int32_t StopInterceptor();
  std::int32_t ResetDriverCache();
  // Working mode, response deadline, watched mounts and trusted processes.
  void ApplySettings();
  bool has_interceptor() const;

  // The handler of one intercepted request (runs on interceptor threads);
  // returns the verdict it gave (the request is answered).
  std::uint32_t ProcessRequest(platform::fsfilter::Filter& filter, platform::fsfilter::Request& request);
  // The access to a file of 4 bytes or less, which is never scanned,
  // answered on the filter's reader (no wait for an interceptor thread);
  // false, unanswered, for every other request.
  bool AnswerUnscannable(platform::fsfilter::Filter& filter, platform::fsfilter::Request& request);
  // A context made from the rule that covers `name`; none when no rule
  // covers it, the trusted zone excludes it or the rule lets it through.
  // `count_skipped`: a file the rule lets through counts as skipped.
  std::unique_ptr<COASObjectContext> PrepareObjectContext(const std::wstring& name, std::uint32_t type,
                                                          bool count_skipped = true);
  void set_task(COasTask* task) { task_ = task; }
  COasTask* task() const { return task_; }

  void RefreshStatistics();
  void HandleEngineMessage(std::uint32_t message_class, std::uint32_t id);

  // The current mission copy (parameters, scanner, senders).
  std::shared_ptr<component::framework::MissionCopy> mission() const;
  COASStatistic& statistics() { return statistics_; }
  // The object counters of the run (counted by the interceptor, the check
  // after a write and the actions; nowhere else).
  CLTASK::ObjectTally& tally() { return tally_; }
  CDirectScanThread* thread() const { return thread_.get(); }
  std::unique_ptr<CDirectScanThread>& thread_slot() { return thread_; }
  std::shared_mutex& rules_lock() { return rules_lock_; }
  platform::fsfilter::Filter* filter() const { return filter_.get(); }
  std::atomic<std::uint32_t>& processed() { return processed_; }
  // Processes whose accesses are never held (the product's own).
  std::vector<pid_t> ProductProcesses() const;
  // The main service that started this worker, 0 when another program did.
  pid_t ServiceProcess() const;

  // Performs the configured action on a detection found by the direct-scan
  // thread and sends its task messages.
  void ApplyAction(COASObjectContext& context, const cDetectObjectInfo& detection, bool opened);

 private:
  std::uint32_t Decide(platform::fsfilter::Filter& filter, platform::fsfilter::Request& request);
  // Checks a file closed after a write, before anyone opens it again: a
  // clean one is remembered, so that its next open waits for no scan.
  void CheckWritten(platform::fsfilter::Filter& filter, platform::fsfilter::Request& notice);
  // Scans the request's file under `context`; the engine's status.
  std::int32_t Scan(platform::fsfilter::Request& request, const std::wstring& name, COASObjectContext& context,
                    IEngineScanner& scanner);
  COasTask* task_ = nullptr;
  std::uint32_t yield_seconds_ = 5;
  void FillAccessInfo(pid_t pid, COASObjectContext& context);
  bool IsTrustedProcess(pid_t pid);
  std::uint32_t EventsForMode(std::uint32_t access_mode) const;

  std::int32_t setup_status_ = ADTASK::SCAN_ERR_BRENN_INTERNAL;
  mutable std::mutex mission_lock_;
  std::shared_ptr<component::framework::MissionCopy> mission_;
  std::shared_mutex rules_lock_;
  COASStatistic statistics_;
  std::unique_ptr<CDirectScanThread> thread_;
  std::unique_ptr<platform::fsfilter::Filter> filter_;
  std::unique_ptr<platform::fsfilter::PortServer> port_;
  mutable std::mutex filter_lock_;
  std::atomic<bool> intercepting_{true};
  std::atomic<std::uint32_t> processed_{0};
  CLTASK::ObjectTally tally_;
  std::uint32_t last_refresh_tick_ = 0;
  std::vector<platform::fsfilter::Mount> mounts_;
  bool fenn_acquired_ = false;
};

// The task object the worker drives.
class COasTask : public ADTASK::IScanTask {
 public:
  COasTask();

  std::int32_t AddRef() override;
  std::int32_t Release() override;
  std::int32_t Start(ADTASK::CTaskMission* mission, int wait, const void* restore_data,
                     std::uint32_t restore_length) override;
  std::int32_t Restart(ADTASK::CTaskMission* mission) override;
  std::int32_t Stop(int wait) override;
  std::int32_t Pause(int reserved) override;
  std::int32_t Resume(int reserved) override;
  std::int32_t GetStatistic(CLTASK::CProcessingStatistic* statistics) override;
  std::int32_t GetState() override;

  std::int32_t setup_status() const { return data_->setup_status(); }
  // Stores the state (4 and 5 wake the waiters); returns the previous one.
  std::int32_t SetState(std::int32_t state);
  COASData& data() { return *data_; }

 private:
  ~COasTask() override;
  void WaitStopped();

  std::unique_ptr<COASData> data_;
  std::atomic<std::int32_t> ref_{0};
  std::atomic<std::int32_t> state_;
  component::support::EngineLock start_lock_;
  std::mutex stop_lock_;
  std::condition_variable stopped_;
};

// The hash of a program image of the given kind, as trusted processes carry
// it: kind 1 the MD5 digest of the file (16 bytes), kind 2 that digest folded
// to 8 bytes (byte i XOR byte i + 8); empty for another kind or a file that
// cannot be read. Digests are kept per file identity (device, inode, size,
// modification and change times): a program is read again only once it
// changed.
std::vector<std::uint8_t> ImageHash(const std::string& file, std::uint32_t kind);

// Hands an engine message to the data object of every task of this process.
void BroadcastEngineMessage(std::uint32_t message_class, std::uint32_t id);

// The component's loggers.
const logging::logger& OasLog();
const logging::logger& CoreLog();

}  // namespace NORVARTP

extern "C" {
// Engine messages for every on-access task of this process (class, id): the
// worker calls it with (0xE7491CD3, 4098) after it reloaded the bases and
// with (0xE7491CD3, 4096) after the engine's settings changed.
void NorvartpEngineMessage(std::uint32_t message_class, std::uint32_t id);
}
