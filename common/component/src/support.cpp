/*
 * Supplies what components share: trace lines for the start and end of a call, a shared or
 * exclusive engine lock with a guard that gives back what it still holds, and process-wide use of
 * the Fenn library. Calls into that library go through the g_fenn table under g_fenn_lock, and
 * SetFennCalls can put another table in place. FennBinding counts its users, so the library is
 * started once for them and ended by the last Release.
 */
#include "component/support.h"

#include <cstdio>
#include <fstream>

#include "component/task.h"
#include "platform/fenn.h"
#include "quenta/error.h"

namespace component::support {

logging::logger ComponentLogger(const char* name) {
  return logging::log_manager::default_manager().get_logger(name);
}

// result is read again in the destructor, so the variable it points to must outlive this object.
// The argument's text may be null, which Beginning treats as no argument.
TraceScope::TraceScope(const logging::logger& log, int level, const char* prefix, const char* name,
                       const wchar_t* argument, const std::int32_t* result, bool translate)
    : log_(log),
      level_(level),
      prefix_(prefix),
      name_(name),
      argument_(argument ? argument : L""),
      has_argument_(argument != nullptr),
      result_(result),
      translate_(translate) {
  if (logging::log_manager::enabled_ && log_.enabled(level_)) log_.stream(level_) << Beginning() << " started";
}

TraceScope::~TraceScope() {
  if (!logging::log_manager::enabled_ || !log_.enabled(level_)) return;
  const std::int32_t result = result_ ? *result_ : 0;
  std::string text;
  if (translate_) {
    text = ADTASK::ScanResultName(result);
  } else {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(result));
    text = hex;
  }
  log_.stream(level_) << Beginning() << " finished. Error=" << text;
}

std::string TraceScope::Beginning() const {
  std::string text;
  if (prefix_) {
    text += prefix_;
    text += ' ';
  }
  text += name_ ? name_ : "";
  if (has_argument_) {
    text += " \"";
    for (wchar_t c : argument_) text += c < 0x80 ? static_cast<char>(c) : '?';
    text += '"';
  }
  return text;
}

std::int32_t EngineLock::Enter(bool exclusive) {
  if (exclusive) mutex_.lock();
  else mutex_.lock_shared();
  return 0;
}

std::int32_t EngineLock::Leave(bool exclusive) {
  if (exclusive) mutex_.unlock();
  else mutex_.unlock_shared();
  return 0;
}

// Gives back each entry still held. Leave lowers the count even if the lock reports an error, so
// the loop ends.
EngineLockGuard::~EngineLockGuard() {
  while (entries_ > 0) Leave();
}

std::int32_t EngineLockGuard::Enter(bool exclusive) {
  const std::int32_t rc = lock_.Enter(exclusive);
  if (rc == 0) {
    // One mode is kept for all entries, so nested entries must use the same one.
    exclusive_ = exclusive;
    ++entries_;
  }
  return rc;
}

std::int32_t EngineLockGuard::Leave() {
  if (entries_ == 0) return kNothingHeld;
  const std::int32_t rc = lock_.Leave(exclusive_);
  --entries_;
  return rc;
}

namespace {
// The library's Fenn_Done finishes one successful Fenn_Init; the handle only
// tells the binding that it holds one.
void PlatformDone(std::uintptr_t) { Fenn_Done(); }
const FennCalls kPlatform{Fenn_Init, PlatformDone, Fenn_SetCheck, Fenn_Remove};

std::mutex g_fenn_lock;
const FennCalls* g_fenn = &kPlatform;
std::uintptr_t g_fenn_handle = 0;
int g_fenn_users = 0;
}  // namespace

const FennCalls* SetFennCalls(const FennCalls* calls) {
  std::lock_guard guard(g_fenn_lock);
  const FennCalls* previous = g_fenn;
  g_fenn = calls ? calls : &kPlatform;
  return previous;
}

bool FennBinding::Acquire() {
  std::lock_guard guard(g_fenn_lock);
  // Starts the library only if no handle is held, so a start that failed is tried again by the
  // next caller.
  if (!g_fenn_handle) g_fenn_handle = g_fenn->init();
  // The user is counted even when the start failed, so each Acquire needs its Release whatever it
  // returned.
  ++g_fenn_users;
  return g_fenn_handle != 0;
}

void FennBinding::Release() {
  std::lock_guard guard(g_fenn_lock);
  if (g_fenn_users == 0) return;
  if (--g_fenn_users == 0 && g_fenn_handle) {
    g_fenn->done(g_fenn_handle);
    g_fenn_handle = 0;
  }
}

int FennBinding::users() {
  std::lock_guard guard(g_fenn_lock);
  return g_fenn_users;
}

CheckRegistration::CheckRegistration(const logging::logger& log, const char* text) : log_(log), text_(text) {
  {
    // The lock covers the call alone and is dropped before the log is written.
    std::lock_guard guard(g_fenn_lock);
    registered_ = g_fenn->set_check() != 0;
  }
  if (logging::log_manager::enabled_ && log_.enabled(500))
    log_.stream(500) << text_ << " registration. Result=" << (registered_ ? 1 : 0);
}

CheckRegistration::~CheckRegistration() {
  // Fenn_Remove balances a Fenn_SetCheck that succeeded, never one that failed.
  if (registered_) {
    std::lock_guard guard(g_fenn_lock);
    g_fenn->remove();
  }
  if (logging::log_manager::enabled_ && log_.enabled(500)) log_.stream(500) << text_ << " unregistration.";
}

std::int32_t SessionOfProcess(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  long long session = 0;
  // 0xFFFFFFFF is the kernel's mark for a process with no session. It, a negative number and an
  // unreadable file, as when the process has ended, all give 0.
  if (!(in >> session) || session < 0 || session == 0xFFFFFFFFLL) return 0;
  return static_cast<std::int32_t>(session);
}

void LogException(const logging::logger& log, const char* source, int line) {
  if (logging::log_manager::enabled_ && log.enabled(200))
    log.stream(200) << "Exception on line " << source << ":" << line << ", error: " << Quenta::CurrentErrorText();
}

}  // namespace component::support
