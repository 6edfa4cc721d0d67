// Errors of the quarantine and backup stores and their storage error codes.
#pragma once

#include <cstdint>
#include <string>

#include "tool/error.h"

namespace Quenta::marl {
class marl_error;
}

namespace Tarsk::QB {

// 1 quarantine, 2 backup.
enum StorageKind : std::int32_t { kQuarantine = 1, kBackup = 2 };

// Storage error codes.
namespace codes {
inline constexpr std::int16_t kGeneric = 300;
// 301..316: database errors (MapDatabaseError).
inline constexpr std::int16_t kNoObject = 317;
inline constexpr std::int16_t kAccessDenied = 318;
inline constexpr std::int16_t kCannotMake = 319;       // cannot make the file, or the disk is full
inline constexpr std::int16_t kTargetExists = 320;
inline constexpr std::int16_t kObjectInUse = 321;
inline constexpr std::int16_t kRestoreInUse = 322;
inline constexpr std::int16_t kInvalidTarget = 324;
inline constexpr std::int16_t kNotFound = 325;
}  // namespace codes

// "Tarsk::QB::Error", subsystem 8, the storage error code, an optional
// description, the raising source and line.
class Error : public Tarsk::BasicError {
 public:
  Error(std::int16_t code, const char* file, std::uint32_t line);
  Error(std::int16_t code, const std::string& description, const char* file, std::uint32_t line);
  std::int16_t Code() const { return code_; }

 private:
  std::int16_t code_;
};

// The storage error code of a failed SQLite call, from its result code.
std::int16_t MapDatabaseError(const Quenta::marl::marl_error& error);
std::int16_t MapDatabaseResult(std::uint32_t sqliteResultCode);

}  // namespace Tarsk::QB

#define TARSK_QB_RAISE(code, text) throw ::Tarsk::QB::Error((code), (text), "qb/qb", __LINE__)
