// Thread, event and critical-section wrappers, and waiting on several of them.
//
// Waitable objects are shared between their wrapper and the waits on them: a
// handle stays valid while anyone holds it. Named events are shared by name
// within this process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winapi {

namespace detail {
struct waitable;
}

// A waitable object (a thread or an event); null when there is none.
using HANDLE = std::shared_ptr<detail::waitable>;

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr std::size_t MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr std::uint32_t EVENT_ALL_ACCESS = 0x1F0003;
inline constexpr std::uint32_t CREATE_SUSPENDED = 4;

// Waits until any (or all) of `handles` is signalled. Returns WAIT_OBJECT_0 +
// the index of the signalled handle (WAIT_OBJECT_0 when all are), WAIT_TIMEOUT,
// or WAIT_FAILED for an empty list, a null handle or more than
// MAXIMUM_WAIT_OBJECTS handles. A satisfied wait resets auto-reset events.
std::uint32_t WaitForHandles(const std::vector<HANDLE>& handles, bool wait_all, std::uint32_t milliseconds);

class Thread {
 public:
  using start_routine = std::uint32_t (*)(void*);

  explicit Thread(start_routine routine) : routine_(routine) {}
  // Closes the handle; the thread is neither stopped nor waited for.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the routine on a new thread with `parameter` (null: this object),
  // held until Resume when `suspended`. Closes a handle held from an earlier
  // start first. True when the thread was created.
  bool Start(void* parameter = nullptr, bool suspended = false);
  // Lets a suspended thread run.
  void Resume();
  // True when no thread is held or the thread has ended within `milliseconds`.
  bool Wait(std::uint32_t milliseconds = INFINITE);
  // The routine's result once the thread has ended.
  bool ExitCode(std::uint32_t& code) const;
  HANDLE handle() const { return handle_; }

 private:
  start_routine routine_;
  HANDLE handle_;
};

class Event {
 public:
  Event() = default;
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Opens the event of that name; on success replaces a held handle.
  bool Open(const std::wstring& name, std::uint32_t access = EVENT_ALL_ACCESS, bool inherit = false);
  // Opens (when retries > 0) or creates the event; an empty name makes an
  // unnamed event, an existing name gives that event. True when an event is
  // held afterwards.
  bool Create(bool manual_reset, bool initial_state, const std::wstring& name = std::wstring(),
              const void* security = nullptr, int retries = 0, std::uint32_t access = EVENT_ALL_ACCESS,
              bool inherit = false);
  void Set();
  void Reset();
  // True when the event is signalled within `milliseconds`.
  bool Wait(std::uint32_t milliseconds = INFINITE);
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// A recursive lock: the owner may enter it again and leaves it as often.
class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace winapi
