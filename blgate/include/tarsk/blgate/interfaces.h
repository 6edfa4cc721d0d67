// The object surface of the management service: its type library, its
// application identity, the two creatable classes and every interface with
// its methods by dispatch id (dual interfaces) or vtable slot (the others).
// Server objects and clients both use these numbers.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace Tarsk::BLGate {

using platform::Uuid;

// COM clients find the library, the application identity and the classes by these values alone, so
// a changed digit cuts existing registrations and consoles off from the server.
inline constexpr Uuid kLibId{0x7CD18F50, 0x168E, 0x4CDA, {0x82, 0x8D, 0xE1, 0x43, 0x4D, 0x19, 0xDB, 0x9F}};
inline constexpr Uuid kAppId{0x1E384C7B, 0x4FD2, 0x4E8F, {0x9A, 0xAB, 0x83, 0x05, 0x83, 0x94, 0xDF, 0x0B}};
inline constexpr Uuid kClsidController{0x2C9458B7, 0x7DD8, 0x4338, {0x86, 0xCC, 0xFA, 0x5F, 0x37, 0xE0, 0xCC, 0xD8}};
inline constexpr Uuid kClsidEventListener{0x629A68D4, 0x2B52, 0x4E0E, {0x83, 0xB1, 0x6B, 0xC5, 0xBA, 0xC8, 0xCC, 0x41}};

inline constexpr wchar_t kAppName[] = L"blgate";
inline constexpr wchar_t kAppExecutable[] = L"blgate.EXE";
inline constexpr wchar_t kServiceName[] = L"norvamgr";

// IPipeData (IUnknown; slots).
struct IPipeData {
  static constexpr Uuid kIid{0x5B60170B, 0x48B9, 0x407F, {0xA8, 0x34, 0x1E, 0xEC, 0xE9, 0x8F, 0x42, 0xB7}};
  // Slots count from 0, and IUnknown's QueryInterface, AddRef and Release take 0 to 2, so the
  // first method here is 3.
  enum : std::int32_t { kPull = 3, kPush = 4 };
};

// IFileTransferChannel (dual).
struct IFileTransferChannel {
  static constexpr Uuid kIid{0x582526B6, 0x085F, 0x4E16, {0xB8, 0x70, 0xCB, 0x12, 0x05, 0xC9, 0xC4, 0xE9}};
  // Dispatch ids, not slots: they start at 1 and have a meaning only together with the IID.
  // kCancel is 1 here but 7 in IFileReadChannel.
  enum : std::int32_t {
    kCancel = 1,
    kReadData = 2,
    kWriteData = 3,
    kReadAcl = 4,
    kWriteAcl = 5,
    kSubmit = 6,
    kReadAttributes = 7,
    kWritAttributes = 8,
  };
};

// IFileReadChannel (derived from IDispatch, no type information; slots).
struct IFileReadChannel {
  static constexpr Uuid kIid{0x38DB6C3E, 0x5D63, 0x4ED2, {0xBC, 0x65, 0xDC, 0x17, 0x7F, 0xD9, 0x02, 0x18}};
  // IDispatch adds four methods in slots 3 to 6 after IUnknown's three, so the interface's own
  // methods start at 7.
  enum : std::int32_t { kCancel = 7, kReadData = 8, kGetSize = 9, kSubmit = 10 };
};

// IQBStorage (dual).
struct IQBStorage {
  static constexpr Uuid kIid{0xB049A10C, 0x43D2, 0x4E90, {0x99, 0xF2, 0x39, 0x17, 0xCE, 0x4A, 0x01, 0x3D}};
  enum : std::int32_t {
    kAdd = 1,
    kRemove = 2,
    kGetRows = 3,
    kClear = 4,
    kRestore = 5,
    kCount = 6,
    kGetRowsByIds = 7,
    kGetAllIds = 8,
    kAddFile = 9,
    kRestoreFile = 10,
    kGetRestorePath = 11,
    kGetPackedFile = 12,
  };
};

// IReportManager (dual).
struct IReportManager {
  static constexpr Uuid kIid{0xB496CE37, 0xB0EC, 0x4619, {0x95, 0x90, 0x13, 0xD5, 0x14, 0x73, 0x71, 0x80}};
  enum : std::int32_t {
    kGetTaskReport = 1,
    kGetDetailTaskReport = 2,
    kGetAuditReport = 3,
    kGetReportInfo = 4,
    kGetSettings = 5,
    kGetStatistics = 6,
  };
};

// IReport (dual).
struct IReport {
  static constexpr Uuid kIid{0x004C9BA4, 0x512E, 0x4EC2, {0x9D, 0xF2, 0xF8, 0xCD, 0xCA, 0xEF, 0xE0, 0x3B}};
  // Names shared with IQBStorage have other numbers here, so a number sent with the wrong IID
  // means another method: 3 is kClear here and kGetRows there.
  enum : std::int32_t { kCount = 1, kGetRows = 2, kClear = 3, kRemove = 4, kGetRowsByIds = 5, kGetAllIds = 6 };
};

// IEventSink (IUnknown; implemented by the console; slots).
struct IEventSink {
  static constexpr Uuid kIid{0xCD11DB4F, 0x5924, 0x488F, {0x90, 0x23, 0xE9, 0x4A, 0xB7, 0x2B, 0xAD, 0x76}};
  // The gateway calls this from the sink's own delivery thread and drops a sink that has not
  // answered within SinkDelivery::kDeadline (30 seconds), so a handler should return quickly.
  enum : std::int32_t { kHandleEvent = 3 };
};

// IEventListener (dual).
struct IEventListener {
  static constexpr Uuid kIid{0x9AF837F4, 0x16EB, 0x4BED, {0x91, 0x80, 0xB2, 0xB0, 0xAE, 0x1D, 0x59, 0x12}};
  enum : std::int32_t {
    kAddSink = 1,
    kRemoveSink = 2,
    kSubscribeEvent = 3,
    kSubscribeMultipleEvents = 4,
    kUnsubscribeEvent = 5,
    kUnsubscribeMultipleEvents = 6,
  };
};

// IController (dual); dispatch ids 45 to 47 are reserved.
struct IController {
  static constexpr Uuid kIid{0xE033D80A, 0xBF8E, 0x4C50, {0x97, 0x3F, 0x93, 0x15, 0xC2, 0x11, 0xEC, 0xF9}};
  enum : std::int32_t {
    kStartMainService = 1,
    kIsMainServiceRunning = 2,
    kShutdownMainService = 3,
    kPreparePersistentTaskStart = 4,
    kPrepareTemporaryTaskStart = 5,
    kStartTask = 6,
    kSuspendTask = 7,
    kResumeTask = 8,
    kStopTask = 9,
    kGetTaskInfoByPersistentId = 10,
    kGetTaskInfoByRuntimeId = 11,
    kGetTasksInfo = 12,
    kGetTaskRuntimeInfo = 13,
    kGetTasksRuntimeInfo = 14,
    kGetRunningTaskStatistics = 15,
    kCreatePersistentTask = 16,
    kSetPersistentTaskInfo = 17,
    kGetPersistentTaskSettings = 18,
    kSetPersistentTaskSettings = 19,
    kGetPersistentTaskSchedule = 20,
    kSetPersistentTaskSchedule = 21,
    kGetPersistentTaskRunAsInfo = 22,
    kSetPersistentTaskRunAsInfo = 23,
    kRemovePersistentTask = 24,
    kGetAppSettings = 25,
    kSetAppSettings = 26,
    kGetAppStatistics = 27,
    kGetSystemInfo = 28,
    kGetProductInfo = 29,
    kGetQBStorage = 30,
    kGetReportManager = 31,
    kGetAllTaskSettingsTemplate = 32,
    kSaveTaskSettingsTemplate = 33,
    kGetAllBlockedHostsInfo = 34,
    kBlockHostTillTime = 35,
    kBlockHostForPeriod = 36,
    kUnblockHost = 37,
    kUnblockAllBlockedHosts = 38,
    kGetUserRights = 39,
    kSetUserRights = 40,
    kGetProcessSnapshot = 41,
    kGetProductAggregatedStatus = 42,
    kGetPublicCryptoKeyForSettings = 43,
    kGetRtpState = 44,
    // Ids 51 to 53 belong to the derived IController2, so a method added here cannot take 51: on
    // that interface the number is already kGetPolicy.
    kRemoveTaskSettingsTemplate = 48,
    kExportSettings = 49,
    kImportSettings = 50,
  };
};

// IController2 (dual, derived from IController).
struct IController2 {
  static constexpr Uuid kIid{0xEA78F296, 0xFACE, 0x412E, {0x8B, 0x6D, 0xEC, 0x9C, 0x80, 0x1C, 0x21, 0xC6}};
  // Continues IController's ids because the derived interface inherits them: here 6 is still
  // kStartTask, and 51 is the first method of its own.
  enum : std::int32_t { kGetPolicy = 51, kGetTaskLoginByRuntimeTaskId = 52, kGetTaskSettingsByRuntimeTaskId = 53 };
};

// The HRESULTs of the service's objects besides the standard ones.
inline constexpr platform::HResult kFacilityItf = static_cast<platform::HResult>(0x80040000u);
// These four codes lie in the range FromServiceStatus fills: statuses 0xFFFF, 0x1E, 6 and 0x6F
// give the same values, so the HRESULT alone does not tell which side produced it.
inline constexpr platform::HResult kNoData = static_cast<platform::HResult>(0x8004FFFFu);
inline constexpr platform::HResult kRpcFailed = static_cast<platform::HResult>(0x8004001Eu);
inline constexpr platform::HResult kBadBytes = static_cast<platform::HResult>(0x80040006u);
inline constexpr platform::HResult kBadTemporarySettings = static_cast<platform::HResult>(0x8004006Fu);
// A service status s as the objects return it.
constexpr platform::HResult FromServiceStatus(std::uint32_t s) {
  // 0x80040000 sets the failure bit and FACILITY_ITF, leaving the low 16 bits for the status: 0x1F
  // becomes 0x8004001F. Higher bits are cut, so 0x10005 and 5 both give 0x80040005. Status 0 still
  // gives a failure, 0x80040000, so success has to be told apart before the call.
  return static_cast<platform::HResult>(0x80040000u | (s & 0xFFFFu));
}

}  // namespace Tarsk::BLGate
