/*
 * Provides threads and events that can be waited on, alone or together, inside one process. Both
 * refer to a shared waitable whose signaled flag is changed under one lock; changes that may end a
 * wait are then announced on one condition. WaitForHandles wakes on these, tries its whole set
 * again and takes what it needs in the same locked step. A thread's waitable is signaled when its
 * routine returns, an event's by Set or by its initial state.
 */
#include "tool/system/winapi.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

namespace winapi {

namespace detail {
// The default manual reset suits threads: once ended, they satisfy later waits too.
struct waitable {
  bool manual_reset = true;
  bool signaled = false;
  bool suspended = false;       // threads: held until Resume
  std::uint32_t exit_code = 0;  // threads: the routine's result
};
}  // namespace detail

namespace {

using detail::waitable;

// One lock and one condition for every waitable object: waits on several
// objects at once stay simple, and these objects are few.
std::mutex& Lock() {
  // Never freed, so detached threads still running at exit find it alive.
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& Changed() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}
// Named events of this process. Guarded by Lock().
std::map<std::wstring, std::weak_ptr<waitable>>& Names() {
  static auto* names = new std::map<std::wstring, std::weak_ptr<waitable>>;
  return *names;
}

// A satisfied wait clears an auto-reset object, so one Set releases at most one wait.
void Consume(waitable& w) {
  if (!w.manual_reset) w.signaled = false;
}

// With Lock() held: the result of the wait if it is satisfied now.
std::optional<std::uint32_t> TrySatisfy(const std::vector<HANDLE>& handles, bool wait_all) {
  if (wait_all) {
    // Checks the whole set before taking from it, so a failed try leaves auto-reset events
    // signaled.
    for (const HANDLE& h : handles)
      if (!h->signaled) return std::nullopt;
    for (const HANDLE& h : handles) Consume(*h);
    return WAIT_OBJECT_0;
  }
  // The lowest signaled index wins, and just that object is consumed.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (handles[i]->signaled) {
      Consume(*handles[i]);
      return WAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t WaitForHandles(const std::vector<HANDLE>& handles, bool wait_all, std::uint32_t milliseconds) {
  if (handles.empty() || handles.size() > MAXIMUM_WAIT_OBJECTS) return WAIT_FAILED;
  for (const HANDLE& h : handles)
    if (!h) return WAIT_FAILED;
  std::unique_lock<std::mutex> lock(Lock());
  if (milliseconds == INFINITE) {
    while (true) {
      if (auto r = TrySatisfy(handles, wait_all)) return *r;
      Changed().wait(lock);
    }
  }
  // A fixed deadline keeps wake-ups for other objects from stretching the wait; with 0
  // milliseconds it amounts to a poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    if (auto r = TrySatisfy(handles, wait_all)) return *r;
    if (Changed().wait_until(lock, deadline) == std::cv_status::timeout) {
      // A signal may arrive just as time runs out.
      if (auto r = TrySatisfy(handles, wait_all)) return *r;
      return WAIT_TIMEOUT;
    }
  }
}

// ---- Thread ----

Thread::~Thread() = default;

bool Thread::Start(void* parameter, bool suspended) {
  handle_.reset();
  auto w = std::make_shared<waitable>();
  w->suspended = suspended;
  // With no parameter the routine gets this object, which must then outlive its use there: the
  // destructor doesn't wait.
  if (!parameter) parameter = this;
  try {
    // The thread has its own share of w and a copy of the routine, so the handle may go first.
    std::thread([w, routine = routine_, parameter] {
      {
        std::unique_lock<std::mutex> lock(Lock());
        Changed().wait(lock, [&w] { return !w->suspended; });
      }
      const std::uint32_t code = routine(parameter);
      {
        std::lock_guard<std::mutex> lock(Lock());
        w->exit_code = code;
        w->signaled = true;
      }
      Changed().notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  handle_ = std::move(w);
  return true;
}

void Thread::Resume() {
  if (!handle_) return;
  {
    std::lock_guard<std::mutex> lock(Lock());
    handle_->suspended = false;
  }
  Changed().notify_all();
}

bool Thread::Wait(std::uint32_t milliseconds) {
  // No thread counts as ended, whereas Event::Wait gives false without an event.
  if (!handle_) return true;
  return WaitForHandles({handle_}, false, milliseconds) == WAIT_OBJECT_0;
}

bool Thread::ExitCode(std::uint32_t& code) const {
  if (!handle_) return false;
  std::lock_guard<std::mutex> lock(Lock());
  if (!handle_->signaled) return false;
  code = handle_->exit_code;
  return true;
}

// ---- Event ----

Event::~Event() = default;

bool Event::Open(const std::wstring& name, std::uint32_t /*access*/, bool /*inherit*/) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(Lock());
  auto it = Names().find(name);
  if (it == Names().end()) return false;
  HANDLE h = it->second.lock();
  if (!h) {
    // The last handle is gone and only the name was left.
    Names().erase(it);
    return false;
  }
  handle_ = std::move(h);
  return true;
}

bool Event::Create(bool manual_reset, bool initial_state, const std::wstring& name, const void* /*security*/,
                   int retries, std::uint32_t access, bool inherit) {
  if (retries > 0 && Open(name, access, inherit)) return true;
  {
    std::lock_guard<std::mutex> lock(Lock());
    // Looked up again under the lock that also covers the insertion, so two creators of one name
    // share one event. An existing event keeps its own mode and state.
    if (!name.empty()) {
      auto it = Names().find(name);
      if (it != Names().end()) {
        if (HANDLE existing = it->second.lock()) {
          // The event of that name already exists: this is it.
          handle_ = std::move(existing);
          return true;
        }
      }
    }
    auto w = std::make_shared<waitable>();
    w->manual_reset = manual_reset;
    w->signaled = initial_state;
    if (!name.empty()) Names()[name] = w;
    handle_ = std::move(w);
  }
  return true;
}

void Event::Set() {
  if (!handle_) return;
  {
    std::lock_guard<std::mutex> lock(Lock());
    handle_->signaled = true;
  }
  Changed().notify_all();
}

void Event::Reset() {
  if (!handle_) return;
  std::lock_guard<std::mutex> lock(Lock());
  handle_->signaled = false;
}

bool Event::Wait(std::uint32_t milliseconds) {
  if (!handle_) return false;
  return WaitForHandles({handle_}, false, milliseconds) == WAIT_OBJECT_0;
}

}  // namespace winapi
