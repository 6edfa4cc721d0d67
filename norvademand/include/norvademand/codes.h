// The numbers a scan component reports its work with: the codes of its task
// messages and the detail codes they carry (the message's further value).
// The host turns them into the product's events and reasons.
#pragma once

#include <cstdint>

namespace norvademand::codes {

// Task messages (the message's code).
inline constexpr std::uint32_t kTaskRunning = 1;
inline constexpr std::uint32_t kTaskFinished = 2;  // the scan has gone through all its areas
inline constexpr std::uint32_t kTaskStopped = 3;
inline constexpr std::uint32_t kObjectProcessed = 103;  // detail: kProcessed*
inline constexpr std::uint32_t kDetectedSure = 104;
inline constexpr std::uint32_t kDetectedWarning = 105;
inline constexpr std::uint32_t kDetectedSuspicion = 106;
inline constexpr std::uint32_t kObjectPasswordProtected = 111;
inline constexpr std::uint32_t kObjectCorrupted = 110;
inline constexpr std::uint32_t kProcessingError = 116;  // detail: kError*, kAccessDenied or kUnlisted
inline constexpr std::uint32_t kNotProcessed = 117;     // detail: kSkipped*, kError* or kAccessDenied
inline constexpr std::uint32_t kNotDisinfected = 118;   // detail: kCannotDisinfect
inline constexpr std::uint32_t kNotDeleted = 125;       // detail: kDelete*, kAccessDenied or kUnlisted
inline constexpr std::uint32_t kIntegrityPassed = 136;
inline constexpr std::uint32_t kIntegrityFailed = 137;  // detail: kIntegrity*

// Detail codes.
inline constexpr std::uint32_t kProcessedOk = 500;
inline constexpr std::uint32_t kProcessedBackedUp = 510;
inline constexpr std::uint32_t kProcessedDisinfected = 511;
inline constexpr std::uint32_t kProcessedDeleted = 512;
inline constexpr std::uint32_t kProcessedQuarantined = 513;
inline constexpr std::uint32_t kSkippedTimeLimit = 501;
inline constexpr std::uint32_t kSkippedSizeLimit = 502;
inline constexpr std::uint32_t kSkippedExcluded = 503;
inline constexpr std::uint32_t kSkippedNotSupported = 504;  // FIFOs, sockets, devices
inline constexpr std::uint32_t kSkippedSymbolicLink = 516;  // a root that is a link that loops
inline constexpr std::uint32_t kSkippedRemote = 517;
inline constexpr std::uint32_t kSkippedDepthLimit = 518;    // a folder nested deeper than a walk goes
inline constexpr std::uint32_t kSkippedNestingLimit = 519;  // an archive nested deeper than the engine looks
inline constexpr std::uint32_t kSkippedNotFound = 520;      // a named object that does not exist
inline constexpr std::uint32_t kErrorCorrupted = 700;
inline constexpr std::uint32_t kErrorLocked = 704;
inline constexpr std::uint32_t kErrorReadFailed = 708;
inline constexpr std::uint32_t kErrorCancelled = 710;
// Access denied, for an object not processed, a processing error or an
// object not deleted alike: the host reads it as "access denied" in each.
inline constexpr std::uint32_t kAccessDenied = 709;
// A failure of no kind the host names (the engine failed or ran out of
// memory, a fault of the scan itself): the event says "unknown reason".
inline constexpr std::uint32_t kUnlisted = 0;
inline constexpr std::uint32_t kCannotDisinfect = 602;
inline constexpr std::uint32_t kDeleteLocked = 603;
inline constexpr std::uint32_t kDeleteWriteProtected = 608;
inline constexpr std::uint32_t kDeleteObjectChanged = 621;
inline constexpr std::uint32_t kIntegrityListInvalid = 803;
inline constexpr std::uint32_t kIntegrityUnreadable = 805;
inline constexpr std::uint32_t kIntegrityDigest = 809;
inline constexpr std::uint32_t kIntegritySize = 816;
inline constexpr std::uint32_t kIntegrityMissing = 821;

// Requests to the host, and the results it leaves in them.
inline constexpr std::uint32_t kRequestQuarantine = 1005;
inline constexpr std::uint32_t kRequestBackup = 1006;
inline constexpr std::uint32_t kRequestDone = 1103;
inline constexpr std::uint32_t kRequestFailed = 1101;

}  // namespace norvademand::codes
