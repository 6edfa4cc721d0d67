// Fixed-width types, status codes and the UUID value shared by every module.
//
// Status codes keep the numeric values the rest of the system tests (5 access
// denied, 1722 server unavailable, ...); errno is mapped onto them in one
// place, StatusFromErrno.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace platform {

// A Windows-style status: 0 is success, anything else a failure code.
using Status = std::int32_t;
// A COM-style result: negative is failure.
using HResult = std::int32_t;

namespace status {
inline constexpr Status kSuccess = 0;
inline constexpr Status kInvalidFunction = 1;
inline constexpr Status kFileNotFound = 2;
inline constexpr Status kPathNotFound = 3;
inline constexpr Status kTooManyOpenFiles = 4;
inline constexpr Status kAccessDenied = 5;
inline constexpr Status kInvalidHandle = 6;
inline constexpr Status kNotEnoughMemory = 8;
inline constexpr Status kInvalidAccess = 12;
inline constexpr Status kInvalidData = 13;
inline constexpr Status kOutOfMemory = 14;
inline constexpr Status kNotReady = 21;
inline constexpr Status kWriteFault = 29;
inline constexpr Status kReadFault = 30;
inline constexpr Status kGenFailure = 31;
inline constexpr Status kSharingViolation = 32;
inline constexpr Status kLockViolation = 33;
inline constexpr Status kHandleEof = 38;
inline constexpr Status kHandleDiskFull = 39;
inline constexpr Status kNotSupported = 50;
inline constexpr Status kFileExists = 80;
inline constexpr Status kInvalidParameter = 87;
inline constexpr Status kBrokenPipe = 109;
inline constexpr Status kDiskFull = 112;
inline constexpr Status kInsufficientBuffer = 122;
inline constexpr Status kInvalidName = 123;
inline constexpr Status kDirNotEmpty = 145;
inline constexpr Status kBusy = 170;
inline constexpr Status kAlreadyExists = 183;
inline constexpr Status kFilenameExceedRange = 206;
inline constexpr Status kMoreData = 234;
inline constexpr Status kWaitTimeout = 258;
inline constexpr Status kNoMoreItems = 259;
inline constexpr Status kNotOwner = 288;
inline constexpr Status kOperationAborted = 995;
inline constexpr Status kIoPending = 997;
inline constexpr Status kNoToken = 1008;
inline constexpr Status kBadDb = 1009;             // the registry store is unusable
inline constexpr Status kBadKey = 1010;            // a registry key path is not valid
inline constexpr Status kRegistryCorrupt = 1015;   // a line of the registry store is malformed
inline constexpr Status kDatatypeMismatch = 1629;  // a value read as another type than it holds
inline constexpr Status kBadConfiguration = 1610;
// What a service control manager answers about a service.
inline constexpr Status kServiceRequestTimeout = 1053;
inline constexpr Status kServiceAlreadyRunning = 1056;
inline constexpr Status kServiceDisabled = 1058;
inline constexpr Status kServiceDoesNotExist = 1060;
inline constexpr Status kServiceCannotAcceptCtrl = 1061;
inline constexpr Status kServiceNotActive = 1062;
inline constexpr Status kProcessAborted = 1067;  // the service's process ended while it started
inline constexpr Status kServiceLogonFailed = 1069;
inline constexpr Status kShutdownInProgress = 1115;
inline constexpr Status kCancelled = 1223;
inline constexpr Status kNotFound = 1168;
inline constexpr Status kInvalidSid = 1337;
inline constexpr Status kPrivilegeNotHeld = 1314;
inline constexpr Status kLogonFailure = 1326;
inline constexpr Status kAccountRestriction = 1327;
inline constexpr Status kInvalidAcl = 1336;
inline constexpr Status kAccountExpired = 1793;
inline constexpr Status kPasswordMustChange = 1907;
inline constexpr Status kNoSuchUser = 1317;
inline constexpr Status kTimeout = 1460;

// RPC run-time status numbers.
inline constexpr Status kRpcInvalidStringBinding = 1700;
inline constexpr Status kRpcWrongKindOfBinding = 1701;
inline constexpr Status kRpcInvalidBinding = 1702;
inline constexpr Status kRpcProtseqNotSupported = 1703;
inline constexpr Status kRpcInvalidRpcProtseq = 1704;
inline constexpr Status kRpcInvalidStringUuid = 1705;
inline constexpr Status kRpcInvalidEndpointFormat = 1706;
inline constexpr Status kRpcNoEndpointFound = 1708;
inline constexpr Status kRpcOutOfResources = 1721;
inline constexpr Status kRpcServerUnavailable = 1722;
inline constexpr Status kRpcServerTooBusy = 1723;
inline constexpr Status kRpcUnsupportedTransSyn = 1730;
inline constexpr Status kRpcCallFailed = 1726;
inline constexpr Status kRpcCallFailedDne = 1727;
inline constexpr Status kRpcProtocolError = 1728;
inline constexpr Status kRpcUnknownIf = 1717;
inline constexpr Status kRpcProcnumOutOfRange = 1745;
inline constexpr Status kRpcAlreadyRegistered = 1711;
inline constexpr Status kRpcAlreadyListening = 1713;
inline constexpr Status kRpcNotListening = 1715;
inline constexpr Status kRpcUnknownAuthnService = 1747;
inline constexpr Status kRpcNoContextAvailable = 1765;
inline constexpr Status kRpcInternalError = 1766;
inline constexpr Status kRpcXSsInNullContext = 1775;  // a null context handle passed as an input
inline constexpr Status kRpcNullRefPointer = 1780;
inline constexpr Status kRpcXBadStubData = 1783;
inline constexpr Status kRpcCallCancelled = 1818;
inline constexpr Status kRpcNotCancelled = 1826;
inline constexpr Status kRpcInvalidAuthIdentity = 1749;
inline constexpr Status kRpcNoInterfaces = 1817;
}  // namespace status

namespace hresult {
inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kNotImpl = static_cast<HResult>(0x80004001u);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003u);
inline constexpr HResult kAbort = static_cast<HResult>(0x80004004u);
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kUnexpected = static_cast<HResult>(0x8000FFFFu);
inline constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005u);
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000Eu);
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057u);
inline constexpr HResult kDispBadVarType = static_cast<HResult>(0x80020008u);
inline constexpr HResult kDispTypeMismatch = static_cast<HResult>(0x80020005u);
inline constexpr HResult kDispOverflow = static_cast<HResult>(0x8002000Au);
inline constexpr HResult kDispBadIndex = static_cast<HResult>(0x8002000Bu);

constexpr bool Succeeded(HResult hr) { return hr >= 0; }
constexpr bool Failed(HResult hr) { return hr < 0; }
// A process's exit status for `hr`: 0 for success, else the low byte the
// system keeps of it, or 1 when that byte is 0 (never a failure as 0).
constexpr int ExitStatus(HResult hr) {
  if (hr >= 0) return 0;
  const int low = static_cast<int>(static_cast<std::uint32_t>(hr) & 0xFFu);
  return low != 0 ? low : 1;
}
// HRESULT_FROM_WIN32: a Win32 status in the FACILITY_WIN32 space.
constexpr HResult FromWin32(Status s) {
  return s <= 0 ? s : static_cast<HResult>((static_cast<std::uint32_t>(s) & 0xFFFFu) | 0x80070000u);
}
}  // namespace hresult

// The one place where errno values become the status codes callers test.
Status StatusFromErrno(int err);

// A UUID in the Windows field layout: Data1, Data2, Data3 and the eight bytes
// of Data4. Text forms are in platform/text.h.
struct Uuid {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  bool IsNil() const { return *this == Uuid{}; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

  // A fresh random (version 4) UUID.
  static Uuid Create();
};

}  // namespace platform
