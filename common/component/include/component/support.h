// Small pieces every component library carries: its logger, trace scopes
// around operations, a guard for the engine's lock objects, the use-counted
// binding to the driver-synchronisation calls (platform/fenn) with a
// per-check registration, and the session of a process.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/logging.h"

namespace component::support {

// The component's logger by name, looked up once and kept.
logging::logger ComponentLogger(const char* name);

// Writes "<prefix> <name> "<argument>" started" when constructed and
// "... finished. Error=<result>" when destroyed, at `level` (400 or 500). The
// result is read from `result` (0 when null) and printed as a component
// result name when `translate` is set, else as "%#x".
class TraceScope {
 public:
  TraceScope(const logging::logger& log, int level, const char* prefix, const char* name,
             const wchar_t* argument = nullptr, const std::int32_t* result = nullptr, bool translate = true);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::string Beginning() const;
  logging::logger log_;
  int level_;
  const char* prefix_;
  const char* name_;
  std::wstring argument_;
  bool has_argument_;
  const std::int32_t* result_;
  bool translate_;
};

// An engine lock object: exclusive for writers, shared for readers.
class EngineLock {
 public:
  // 0 on success.
  std::int32_t Enter(bool exclusive);
  std::int32_t Leave(bool exclusive);

 private:
  std::shared_mutex mutex_;
};

// Leaves the lock as often as it entered it.
class EngineLockGuard {
 public:
  static constexpr std::int32_t kNothingHeld = static_cast<std::int32_t>(0x8000004Bu);
  explicit EngineLockGuard(EngineLock& lock) : lock_(lock) {}
  ~EngineLockGuard();
  EngineLockGuard(const EngineLockGuard&) = delete;
  EngineLockGuard& operator=(const EngineLockGuard&) = delete;

  std::int32_t Enter(bool exclusive);
  std::int32_t Leave();

 private:
  EngineLock& lock_;
  bool exclusive_ = false;
  int entries_ = 0;
};

// The driver-synchronisation calls a component makes: by default those of
// platform/fenn (Fenn_Init, Fenn_Done, Fenn_SetCheck, Fenn_Remove).
struct FennCalls {
  std::uintptr_t (*init)();
  void (*done)(std::uintptr_t handle);
  int (*set_check)();
  void (*remove)();
};
// Installs other calls (tests; null: platform/fenn's again); returns the
// previous set.
const FennCalls* SetFennCalls(const FennCalls* calls);

// The process-wide, use-counted binding.
class FennBinding {
 public:
  // Initialises on first use; true when the binding holds a usable handle.
  static bool Acquire();
  // Finishes it when the last user releases it.
  static void Release();
  static int users();
};

// Registers the calling thread for one check: "<text> registration.
// Result=1|0" when constructed, "<text> unregistration." when destroyed (both
// at 500). The check runs also when the registration failed; the scope then
// removes nothing, so a check that an outer scope of the thread set stays set.
class CheckRegistration {
 public:
  CheckRegistration(const logging::logger& log, const char* text);
  ~CheckRegistration();
  CheckRegistration(const CheckRegistration&) = delete;
  CheckRegistration& operator=(const CheckRegistration&) = delete;
  bool registered() const { return registered_; }

 private:
  logging::logger log_;
  const char* text_;
  bool registered_;
};

// The login session of a process (0 when it cannot be told).
std::int32_t SessionOfProcess(std::uint32_t pid);

// Logs "Exception on line <source>:<line>, error: <text>" at 200, with the
// text of the exception being handled (only inside catch blocks).
void LogException(const logging::logger& log, const char* source, int line);

}  // namespace component::support
