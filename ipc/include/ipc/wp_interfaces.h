// The RPC interfaces between the main service, its worker processes and its
// controllers, with the fixed records they carry:
//
//   IRpcBLConnectWP 2.0        served by the main service on "norva_tarsk_bl", called by workers
//   IRpcWPControl 2.0          served by each worker on "norva_tarsk_wp:<pid>", called by the service
//   IRpcBLControlCallback 8.0  served by each controller on its own endpoint, called by the service
//
// Every process that speaks one of them includes this header: client calls and
// server dispatch both come from these declarations (platform/rpc/interface.h).
//
// On the wire (platform/rpc/wire.h, ipc/wire_types.h) every record travels
// member by member in the order listed: numbers fixed-width little-endian in
// their declared width, UUIDs as their four fields, counted wide texts as a
// u16 count and UTF-16 units, byte blocks as a u32 size and the bytes. Padding
// of the original in-memory layouts carries nothing and is not sent.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "ipc/wire_types.h"
#include "platform/rpc/interface.h"
#include "platform/types.h"

namespace Tarsk::Rpc {

namespace rpc = platform::rpc;
using platform::Uuid;

// ---------------------------------------------------------------------------
// Endpoints and limits.

inline constexpr wchar_t kServiceEndpoint[] = L"norva_tarsk_bl";
inline constexpr wchar_t kWorkerEndpointPrefix[] = L"norva_tarsk_wp:";
inline constexpr wchar_t kShellCallbackPrefix[] = L"norva_tarsk_shell:";
inline constexpr wchar_t kGateCallbackPrefix[] = L"norva_tarsk_blgate:";
inline constexpr wchar_t kTrayCallbackPrefix[] = L"norva_tarsk_trayapp:";
inline constexpr wchar_t kSnmpCallbackPrefix[] = L"norva_tarsk_snmp:";
// Concurrent calls the main service accepts per interface and overall.
inline constexpr std::uint32_t kServiceMaxCalls = 1234;

// "norva_tarsk_wp:" followed by the process id in decimal.
std::wstring WorkerEndpoint(std::int32_t pid);

// Statuses shared by the three interfaces: 0 success, -1 (0xFFFF) failure.
inline constexpr std::int16_t kStatusOk = 0;
inline constexpr std::int16_t kStatusFailed = -1;
// IRpcBLConnectWP_GetEnvironmentInfo while the service stops.
inline constexpr std::int16_t kStatusServiceStopping = 11;

// IRpcWPControl_NotifyStateChange: the service's state.
inline constexpr std::int32_t kServiceStarting = 1;
inline constexpr std::int32_t kServiceStarted = 2;

// IRpcWPControl_NotifyEnvironment: the parts of the environment that changed.
inline constexpr std::int32_t kEnvQuarantineSettings = 1;
inline constexpr std::int32_t kEnvBackupSettings = 2;
inline constexpr std::int32_t kEnvCrashDumpSettings = 4;
inline constexpr std::int32_t kEnvLoggingConfiguration = 8;
inline constexpr std::int32_t kEnvReportingSettings = 16;

// ---------------------------------------------------------------------------
// Fixed records.

// The events of one component that a worker passes on:
//   i32 severity; u16 custom flag; u16 count; count x i32 event type.
// With the custom flag set the severity is 3 and the list names the event
// types written anywhere; else the list is empty and the severity is the
// lowest one passed on.
struct WPEventFilter {
  std::int32_t severity = 0;
  std::uint16_t custom = 0;
  ShortList<std::int32_t> eventTypes;
  static constexpr auto kFields =
      std::make_tuple(&WPEventFilter::severity, &WPEventFilter::custom, &WPEventFilter::eventTypes);
  friend bool operator==(const WPEventFilter&, const WPEventFilter&) = default;
};

// What a worker needs of the service to run (output of IRpcBLConnectWP 2 and 3):
//   text  current anti-virus bases folder
//   text  component data folder
//   text  quarantine store folder
//   text  backup store folder
//   u16   crash dumps enabled (0 or 1)
//   text  crash dump folder
//   text  logging configuration text
//   6 x   event filter: file monitor, on-demand scan, script checking, update,
//         web traffic monitor, mail traffic monitor
//   bytes the settings-protection private key in its protected form (empty: none)
//   text  temporary anti-virus bases folder
// (text: u16 count and UTF-16 units; bytes: u32 size and the bytes.)
struct WPEnvironmentInfo {
  ShortText basesFolder;
  ShortText dataFolder;
  ShortText quarantineFolder;
  ShortText backupFolder;
  std::uint16_t crashDumpEnabled = 0;
  ShortText crashDumpFolder;
  ShortText loggingConfiguration;
  WPEventFilter fileMonitorEvents;
  WPEventFilter odsEvents;
  WPEventFilter scriptCheckerEvents;
  WPEventFilter updateEvents;
  WPEventFilter webTrafficEvents;
  WPEventFilter mailTrafficEvents;
  RpcBlob settingsKey;
  ShortText tempBasesFolder;
  static constexpr auto kFields = std::make_tuple(
      &WPEnvironmentInfo::basesFolder, &WPEnvironmentInfo::dataFolder, &WPEnvironmentInfo::quarantineFolder,
      &WPEnvironmentInfo::backupFolder, &WPEnvironmentInfo::crashDumpEnabled, &WPEnvironmentInfo::crashDumpFolder,
      &WPEnvironmentInfo::loggingConfiguration, &WPEnvironmentInfo::fileMonitorEvents,
      &WPEnvironmentInfo::odsEvents, &WPEnvironmentInfo::scriptCheckerEvents, &WPEnvironmentInfo::updateEvents,
      &WPEnvironmentInfo::webTrafficEvents, &WPEnvironmentInfo::mailTrafficEvents, &WPEnvironmentInfo::settingsKey,
      &WPEnvironmentInfo::tempBasesFolder);
  friend bool operator==(const WPEnvironmentInfo&, const WPEnvironmentInfo&) = default;
};

// The start of one task instance in a worker (input of IRpcWPControl 6):
//   uuid persistent task id; uuid runtime task id; i32 task type;
//   bytes settings (container binary form); bytes context (may be empty);
//   bytes restore context (empty for a fresh start).
struct WPStartTaskRequest {
  Uuid persistentTaskId;
  Uuid runtimeTaskId;
  std::int32_t taskType = 0;
  RpcBlob settings;
  RpcBlob context;
  RpcBlob restoreContext;
  static constexpr auto kFields =
      std::make_tuple(&WPStartTaskRequest::persistentTaskId, &WPStartTaskRequest::runtimeTaskId,
                      &WPStartTaskRequest::taskType, &WPStartTaskRequest::settings, &WPStartTaskRequest::context,
                      &WPStartTaskRequest::restoreContext);
  friend bool operator==(const WPStartTaskRequest&, const WPStartTaskRequest&) = default;
};

// A task instance as its worker reports it (output of IRpcWPControl 2 and 3):
//   uuid persistent task id; uuid runtime task id; i32 task type;
//   i32 current state; i32 previous state; u8 complete percent (0-100);
//   i64 estimated finish time; i64 stamp the worker adds when it copies the
//   record out (not used by the service).
struct WPTaskRuntimeInfo {
  Uuid persistentTaskId;
  Uuid runtimeTaskId;
  std::int32_t taskType = 0;
  std::int32_t state = 0;
  std::int32_t previousState = 0;
  std::uint8_t completePercent = 0;
  std::int64_t estimatedFinishTime = 0;
  std::int64_t stamp = 0;
  static constexpr auto kFields =
      std::make_tuple(&WPTaskRuntimeInfo::persistentTaskId, &WPTaskRuntimeInfo::runtimeTaskId,
                      &WPTaskRuntimeInfo::taskType, &WPTaskRuntimeInfo::state, &WPTaskRuntimeInfo::previousState,
                      &WPTaskRuntimeInfo::completePercent, &WPTaskRuntimeInfo::estimatedFinishTime,
                      &WPTaskRuntimeInfo::stamp);
  friend bool operator==(const WPTaskRuntimeInfo&, const WPTaskRuntimeInfo&) = default;
};

// i32 process id (output of IRpcWPControl 0).
struct WPProcessInfo {
  std::int32_t processId = 0;
  static constexpr auto kFields = std::make_tuple(&WPProcessInfo::processId);
  friend bool operator==(const WPProcessInfo&, const WPProcessInfo&) = default;
};

// ---------------------------------------------------------------------------
// Interfaces. The first argument of every IRpcBLConnectWP procedure is the
// calling worker's process id.

struct IRpcBLConnectWP {
  static constexpr Uuid kId{0x00d1dad6, 0xf51f, 0x4fc3, {0xa2, 0x36, 0x2a, 0x5e, 0x34, 0x6c, 0x99, 0x0a}};
  static constexpr std::uint16_t kMajor = 2, kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 6;

  // The worker's scan engine no longer answers; the service ends the worker.
  using ReportUnhealthy = rpc::Procedure<IRpcBLConnectWP, 0, void, rpc::In<std::int32_t>>;
  // 0 registered, -1 refused. The endpoint is only logged.
  using Register = rpc::Procedure<IRpcBLConnectWP, 1, std::int16_t, rpc::In<std::int32_t, std::wstring>>;
  using RegisterEx = rpc::Procedure<IRpcBLConnectWP, 2, std::int16_t, rpc::In<std::int32_t, std::wstring>,
                                    rpc::Out<WPEnvironmentInfo>>;
  // 0 filled, 11 the service stops, -1 refused.
  using GetEnvironmentInfo =
      rpc::Procedure<IRpcBLConnectWP, 3, std::int16_t, rpc::In<std::int32_t>, rpc::Out<WPEnvironmentInfo>>;
  // Event type identifier and the serialized event.
  using ReceiveEvent = rpc::Procedure<IRpcBLConnectWP, 4, void, rpc::In<std::int32_t, std::int32_t, RpcBlob>>;
  // Runtime task id and the restore context of that instance.
  using SaveRestoreContext = rpc::Procedure<IRpcBLConnectWP, 5, void, rpc::In<std::int32_t, Uuid, RpcBlob>>;
};

struct IRpcWPControl {
  static constexpr Uuid kId{0x2bf5a9c9, 0x56d3, 0x4a3a, {0xaf, 0xe0, 0x7b, 0x86, 0x8f, 0x18, 0x81, 0x4c}};
  static constexpr std::uint16_t kMajor = 2, kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 17;

  using GetProcessInfo = rpc::Procedure<IRpcWPControl, 0, void, rpc::In<>, rpc::Out<WPProcessInfo>>;
  using ScheduleBasesReload = rpc::Procedure<IRpcWPControl, 1, std::int16_t>;
  // In: the count the caller expects (0); out: the worker's task instances.
  using GetTasksRuntimeInfo = rpc::Procedure<IRpcWPControl, 2, std::int16_t, rpc::In<std::int32_t>,
                                             rpc::Out<std::vector<WPTaskRuntimeInfo>>>;
  using GetTaskRuntimeInfo =
      rpc::Procedure<IRpcWPControl, 3, std::int16_t, rpc::In<Uuid>, rpc::Out<WPTaskRuntimeInfo>>;
  // kServiceStarting or kServiceStarted.
  using NotifyStateChange = rpc::Procedure<IRpcWPControl, 4, void, rpc::In<std::int32_t>>;
  // A set of kEnv* bits.
  using NotifyEnvironment = rpc::Procedure<IRpcWPControl, 5, void, rpc::In<std::int32_t>>;
  using StartTask = rpc::Procedure<IRpcWPControl, 6, std::int16_t, rpc::In<WPStartTaskRequest>>;
  using StopTask = rpc::Procedure<IRpcWPControl, 7, std::int16_t, rpc::In<Uuid>>;
  using SuspendTask = rpc::Procedure<IRpcWPControl, 8, std::int16_t, rpc::In<Uuid>>;
  using ResumeTask = rpc::Procedure<IRpcWPControl, 9, std::int16_t, rpc::In<Uuid>>;
  using DisposeTask = rpc::Procedure<IRpcWPControl, 10, std::int16_t, rpc::In<Uuid>>;
  using ReloadTaskSettings = rpc::Procedure<IRpcWPControl, 11, std::int16_t, rpc::In<Uuid, RpcBlob>>;
  using ReloadTaskContext = rpc::Procedure<IRpcWPControl, 12, std::int16_t, rpc::In<Uuid, RpcBlob>>;
  using GetTaskStatistics = rpc::Procedure<IRpcWPControl, 13, std::int16_t, rpc::In<Uuid>, rpc::Out<RpcBlob>>;
  using GetTaskRestoreContext = rpc::Procedure<IRpcWPControl, 14, std::int16_t, rpc::In<Uuid>, rpc::Out<RpcBlob>>;
  using GetTaskResult = rpc::Procedure<IRpcWPControl, 15, std::int16_t, rpc::In<Uuid>, rpc::Out<RpcBlob>>;
  // The worker stops listening and ends.
  using Shutdown = rpc::Procedure<IRpcWPControl, 16, void>;
};

struct IRpcBLControlCallback {
  static constexpr Uuid kId{0xd866a1d0, 0xe615, 0x4457, {0x96, 0x99, 0x3a, 0x53, 0xef, 0xb2, 0x75, 0xe3}};
  static constexpr std::uint16_t kMajor = 8, kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 3;

  // 0 when the controller accepted the session, -1 otherwise.
  using Connect = rpc::Procedure<IRpcBLControlCallback, 0, std::int16_t, rpc::In<>, rpc::Out<rpc::ContextHandle>>;
  // The controller frees its context; the handle comes back null.
  using Disconnect =
      rpc::Procedure<IRpcBLControlCallback, 1, void, rpc::In<rpc::ContextHandle>, rpc::Out<rpc::ContextHandle>>;
  // Context, event type identifier and the serialized event (never empty).
  using HandleEvent =
      rpc::Procedure<IRpcBLControlCallback, 2, void, rpc::In<rpc::ContextHandle, std::int32_t, RpcBlob>>;
};

}  // namespace Tarsk::Rpc
