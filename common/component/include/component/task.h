// The contract between the worker and a protection component.
//
// A component is a shared library with one C entry point:
//
//   extern "C" int QueryTaskInterface(ADTASK::IScanTask** out);
//
// It hands out a counted task object that the worker drives through the seven
// operations of ADTASK::IScanTask. Every operation answers a component result
// code and never lets an exception out. The component reports back through
// task messages sent to the event sender of the mission record.
#pragma once

#include <cstdint>
#include <string>

namespace CLTASK {
class CProtectionTask;
class CProcessingStatistic;
class CTrustedZoneHolder;
}  // namespace CLTASK
namespace CLSCAN {
class CObjectContext;
}
class cDetectObjectInfo;

namespace ITUNKN {
// Reference counting of every interface that crosses the contract.
class IVUnknown {
 public:
  // Both return the new count; Release deletes the object at 0.
  virtual std::int32_t AddRef() = 0;
  virtual std::int32_t Release() = 0;

 protected:
  virtual ~IVUnknown() = default;
};
}  // namespace ITUNKN

namespace CLEVENTS {
// Task messages.
enum eEventCode : std::uint32_t {
  kTaskRunning = 1,
  kTaskStopped = 3,
  kTaskPaused = 4,
  kTaskResumed = 5,
  kDriverConnectionBroken = 7,
  kQueuedObjectDetectedSure = 104,
  kQueuedObjectDetected = 106,
  kQueuedObjectDisinfect = 118,
  kQueuedObjectQuarantine = 119,
  kQueuedObjectDelete = 125,
  kObjectQueuedForRescan = 129,
  kScriptDenied = 133,
  kScriptAllowed = 134,
  kInfectedObjectAccessed = 138,
};

// Who accessed an infected object (the detail of kInfectedObjectAccessed);
// either text may be missing.
struct CAccessingParty {
  const wchar_t* first = nullptr;
  const wchar_t* second = nullptr;
};

// One task message as the event sender receives it; the code is the record's
// third 32-bit field.
struct CTaskMessage {
  std::uint32_t size = sizeof(CTaskMessage);
  std::uint32_t reserved = 0;
  std::uint32_t code = 0;
  std::uint32_t value = 0;  // the further value (0x5004 for script verdicts)
  const CLSCAN::CObjectContext* object = nullptr;
  const cDetectObjectInfo* detection = nullptr;
  const CAccessingParty* accessing = nullptr;  // kInfectedObjectAccessed only
};
}  // namespace CLEVENTS

namespace EVSEND {
class IEventSender : public virtual ITUNKN::IVUnknown {
 public:
  virtual std::uint32_t SendEvent(const CLEVENTS::CTaskMessage& message) = 0;
};
// Requests of a component to the host (quarantine or back up an object).
struct CRequest {
  std::uint32_t code = 0;  // 1005 quarantine, 1006 back up
  std::uint32_t result = 0;  // set by the host: 1103 done, 1101 failed
  const CLSCAN::CObjectContext* object = nullptr;
};
class IRequestSender : public virtual ITUNKN::IVUnknown {
 public:
  virtual std::uint32_t SendRequest(CRequest& request) = 0;
};
class IRestoreContextSender : public virtual ITUNKN::IVUnknown {
 public:
  virtual std::uint32_t SendRestoreContext(const void* data, std::uint32_t length) = 0;
};
}  // namespace EVSEND

// What ProcessObject answers for an object it could not scan (the system's
// and the engine's codes, as the worker's engine scanner passes them on).
namespace scan_status {
inline constexpr std::int32_t kAccessDenied = 5;
inline constexpr std::int32_t kNoMemory = 8;
inline constexpr std::int32_t kInvalidData = 13;
inline constexpr std::int32_t kReadFault = 30;
inline constexpr std::int32_t kNestingTooDeep = 215;
inline constexpr std::int32_t kTooLarge = 223;
inline constexpr std::int32_t kTimeout = 1460;
}  // namespace scan_status

// The scan engine's scanner for one task (the mission record's second field).
class IEngineScanner : public virtual ITUNKN::IVUnknown {
 public:
  // 0 when the engine can be used.
  virtual std::int32_t CheckEngine() = 0;
  // Scans the object open on `fd` (named `name`); the verdict goes into the
  // context's detection information and processing result.
  virtual std::int32_t ProcessObject(int fd, const wchar_t* name, CLSCAN::CObjectContext& context) = 0;
  // Adds what the engine itself counts to `statistics` (the components count
  // their objects themselves; the worker's scanner adds nothing).
  virtual std::int32_t RefreshStatistics(CLTASK::CProcessingStatistic& statistics) = 0;
  // Takes the trusted lists of the parameter record (may be null).
  virtual std::int32_t TakeTrustedLists(const CLTASK::CTrustedZoneHolder* trusted) = 0;
};

namespace ADTASK {

// The worker's mission record: five pointers, valid while the task runs.
struct CTaskMission {
  CLTASK::CProtectionTask* task = nullptr;
  IEngineScanner* scanner = nullptr;
  EVSEND::IEventSender* event_sender = nullptr;
  EVSEND::IRequestSender* request_sender = nullptr;
  EVSEND::IRestoreContextSender* restore_sender = nullptr;
};

// Component result codes.
enum ScanResult : std::int32_t {
  SCAN_ERR_OK = 0,
  SCAN_ERR_FAIL = 1,
  SCAN_ERR_INVALIDPARAMETER = 2,
  SCAN_ERR_NOTINITIALIZED = 3,
  SCAN_ERR_TASK_EMPTY = 4,
  SCAN_ERR_NOTSTARTED = 5,
  SCAN_ERR_ALREADYSTARTED = 6,
  SCAN_ERR_FINISHED = 7,
  SCAN_ERR_STOPPED = 8,
  SCAN_ERR_ENGINE_NOT_READY = 9,
  SCAN_ERR_NOTCOMPLETED = 10,
  SCAN_ERR_CANNOT_BE_DEINITIALIZED = 11,
  SCAN_ERR_STOP_PENDING = 12,
  SCAN_ERR_WORKING_THREAD_FINISHED = 13,
  SCAN_ERR_BRENN_NOTINITIALIZED = 14,
  SCAN_ERR_BRENN_INTERNAL = 15,
  SCAN_ERR_ENGINE_NOTUPDATED = 16,
  SCAN_ERR_NOT_ENOUGH_SIZE = 17,
  SCAN_ERR_MORE_THAN_ONE_NOT_ALLOWED = 18,
};

// The name of a result code ("SCAN_ERR_OK"), or its value as "%#x".
std::string ScanResultName(std::int32_t code);

// Task states.
enum TaskState : std::int32_t {
  kStateSetupFailed = 0,
  kStateReady = 1,
  kStateDestroying = 2,
  kStateRunning = 3,
  kStateStopped = 4,
  kStateFinished = 5,
};

class IScanTask : public virtual ITUNKN::IVUnknown {
 public:
  // A task that can resume an interrupted run (the on-demand scan) takes the
  // restore context it last handed to the restore-context sender; the
  // protection components are given none (null, 0) and ignore it.
  virtual std::int32_t Start(CTaskMission* mission, int wait, const void* restore_data,
                             std::uint32_t restore_length) = 0;
  virtual std::int32_t Restart(CTaskMission* mission) = 0;
  virtual std::int32_t Stop(int wait) = 0;
  virtual std::int32_t Pause(int reserved) = 0;
  virtual std::int32_t Resume(int reserved) = 0;
  virtual std::int32_t GetStatistic(CLTASK::CProcessingStatistic* statistics) = 0;
  virtual std::int32_t GetState() = 0;
};

}  // namespace ADTASK

// The entry point every component exports.
extern "C" {
typedef int (*QueryTaskInterfaceFunction)(ADTASK::IScanTask** out);
}
inline constexpr char kQueryTaskInterfaceName[] = "QueryTaskInterface";
