// The worker's error categories: every failure of the worker's own code is a
// Tarsk::BasicError whose first record names the category, its subsystem and
// the code.
//
//   throw Tarsk::WP::WorkingProcessError(Tarsk::WP::WorkingProcessErrorCode::kBasesLoadFailed,
//                                        "wp\\antivirusservice", 86, "error loading AV database");
#pragma once

#include <cstdint>
#include <string>

#include "tool/error.h"

namespace Tarsk::WP {

enum class WorkingProcessErrorCode : std::uint32_t {
  kTaskNotFound = 1,
  kTaskAlreadyRuns = 2,
  kUnknownTaskType = 3,
  kTransitionNotAllowed = 4,
  kResultNotAvailable = 5,
  kNotSupported = 6,
  kStartFailed = 7,
  kStopFailed = 8,
  kSuspendFailed = 9,
  kResumeFailed = 10,
  kReloadFailed = 11,
  kBasesLoadFailed = 12,
  kBasesReloadFailed = 13,
  kTrafficServiceFailed = 14,
  kEnvironmentFailed = 255,
};

enum class SettingsErrorCode : std::uint32_t {
  kInvalidData = 1,
  kUnknownValue = 2,
  kIncompatibleVersion = 3,
  kOther = 255,
};

// The category and subsystem of each code type.
template <typename Code>
struct ErrorCategory;
template <>
struct ErrorCategory<WorkingProcessErrorCode> {
  static constexpr const char* kName = "WorkingProcessError";
  static constexpr std::uint16_t kSubsystem = 6;
};
template <>
struct ErrorCategory<long> {  // the engine's own result codes
  static constexpr const char* kName = "ScanToolError";
  static constexpr std::uint16_t kSubsystem = 13;
};
template <>
struct ErrorCategory<SettingsErrorCode> {
  static constexpr const char* kName = "SettingsError";
  static constexpr std::uint16_t kSubsystem = 14;
};

// One error class per category; `cause` chains a caught error behind it.
template <typename Code>
class ErrorDeclarator : public BasicError {
 public:
  ErrorDeclarator(Code code, const char* file, std::uint32_t line, const std::string& description = {},
                  const Quenta::Error* cause = nullptr)
      : BasicError(std::make_shared<Quenta::ErrorRecord>(ErrorCategory<Code>::kName, ErrorCategory<Code>::kSubsystem,
                                                         static_cast<std::uint32_t>(code), description, file, line),
                   cause) {}
};

using WorkingProcessError = ErrorDeclarator<WorkingProcessErrorCode>;
using ScanToolError = ErrorDeclarator<long>;
using SettingsError = ErrorDeclarator<SettingsErrorCode>;

}  // namespace Tarsk::WP
