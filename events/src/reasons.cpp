// Reason codes derived from errors and from storage error codes.
#include <algorithm>

#include "tarsk/events/object_events.h"
#include "tarsk/events/qbackup_events.h"
#include "tarsk/events/service_events.h"

namespace Tarsk::Events {

std::int32_t GetErrorReason(const Quenta::Error& error) {
  switch (error.code()) {  // 0 when the error has no record
    case 1: case 2: case 5: case 6: case 7: case 15: case 17: case 18: case 19: case 20: case 25:
      return 1;
    case 8:
      return 2;
    case 10:
      return 3;
    case 11: case 24: case 26:
      return 4;
    case 13:
      return 5;
    case 14:
      return 6;
    case 22:
      return 7;
    default:
      return 0;
  }
}

// Clamps before narrowing, because the cast alone would wrap: 70000 days give 65535 here instead
// of 4464, and -3 gives 0.
std::uint16_t SaturateDays(std::int64_t days) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(days, 0, 65535));
}

InternalErrorFields InternalErrorFields::FromError(const Quenta::Error& error) {
  InternalErrorFields fields;
  // An error without a record keeps the default subsystem and code of the fields; the description
  // and code chain are filled in either case.
  if (const Quenta::ErrorRecord* record = error.record()) {
    fields.subsystem = record->subsystem();
    fields.code = record->code();
  }
  fields.description = error.GetFullDescription();
  fields.codeChain = error.GetCodeChain();
  return fields;
}

namespace {

// Storage error codes are 16-bit numbers.
std::int32_t AsStorageCode(std::int32_t code) { return static_cast<std::int16_t>(code); }

}  // namespace

std::int32_t GetQbObjectReason(std::int32_t storageErrorCode) {
  // Only the low 16 bits count, so 65842, which is 65536 + 306, is looked up as 306 and gives 2.
  const std::int32_t code = AsStorageCode(storageErrorCode);
  if ((code >= 301 && code <= 305) || (code >= 311 && code <= 315)) return 1;
  switch (code) {
    case 306: return 2;
    case 307: return 3;
    case 308: return 4;
    case 309: return 5;
    case 310: return 6;
    case 316: return 7;
    case 317: return 8;
    case 318: return 9;
    case 319: return 10;
    case 320: return 11;
    case 321: return 12;
    case 322: return 14;
    // The results do not follow the order of the codes here: 322 gives 14 and 324 gives 13, while
    // 323 has no case and gives 0.
    case 324: return 13;
    default: return 0;
  }
}

// Not interchangeable with GetQbObjectReason: here 319 gives 8 instead of 10, 318 and 321 share 9,
// and 317, 320, 322 and 324 give 0.
std::int32_t GetQbStorageReason(std::int32_t storageErrorCode) {
  const std::int32_t code = AsStorageCode(storageErrorCode);
  if ((code >= 301 && code <= 305) || (code >= 311 && code <= 315)) return 1;
  switch (code) {
    case 306: return 2;
    case 307: return 3;
    case 308: return 4;
    case 309: return 5;
    case 310: return 6;
    case 316: return 7;
    case 318: return 9;
    case 319: return 8;
    case 321: return 9;
    default: return 0;
  }
}

// Code 325 has a reason only here and in ObjectNotStoredReason; the two tables above give 0 for
// it.
std::int32_t GetQbErrorReason(std::int32_t storageErrorCode) {
  return AsStorageCode(storageErrorCode) == 325 ? 1 : 0;
}

namespace {

std::int32_t ObjectNotStoredReason(std::int32_t storageErrorCode, std::int32_t fullStoreReason) {
  const std::int32_t code = AsStorageCode(storageErrorCode);
  // Stopping at 319 keeps the table's results at 10 or below, so 11 and 12 stay free for
  // fullStoreReason. Codes 320 to 324 therefore give 0 here, although the table knows most of
  // them.
  if (code >= 301 && code <= 319) return GetQbObjectReason(code);
  return code == 325 ? fullStoreReason : 0;
}

}  // namespace

std::int32_t GetObjectNotQuarantinedReason(std::int32_t storageErrorCode) {
  return ObjectNotStoredReason(storageErrorCode, 12);
}

std::int32_t GetObjectNotBackedUpReason(std::int32_t storageErrorCode) {
  return ObjectNotStoredReason(storageErrorCode, 11);
}

}  // namespace Tarsk::Events
