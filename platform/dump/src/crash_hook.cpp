// The crash hook. Everything the signal handler touches is set up beforehand:
// the helper's arguments live in a fixed block that SetCrashHelper rewrites
// under a sequence counter, and the handler copies them onto its own stack.
// The handler uses only calls that are safe in a signal handler: no malloc, no
// locks, no stdio.
//
// The crashing thread may be one that acts for another account: the helper
// takes the process's own identity before it runs (so that account may
// neither signal nor trace it), and the handler waits for it at most the
// helper's bound, then kills it and lets the signal end the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/dump.h"
#include "platform/identity.h"

extern char** environ;

namespace platform::dump {

namespace {

constexpr char kFactsMarker[] = "--crash-facts";
constexpr std::size_t kFactCount = 6;
constexpr std::size_t kBlockSize = 16384;
constexpr std::size_t kMaxArguments = 64;
constexpr std::size_t kAltStackSize = 128 * 1024;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
// How long a helper killed at its bound is waited for (it may be stuck in
// the kernel, where even SIGKILL waits).
constexpr std::int64_t kKilledHelperWaitMs = 2000;

// The helper's arguments, each ending with a null character. `sequence` is odd
// while a writer changes the block.
struct HelperBlock {
  std::atomic<std::uint32_t> sequence{0};
  std::uint32_t length = 0;
  std::uint32_t count = 0;
  std::uint32_t bound_ms = 0;
  char bytes[kBlockSize] = {};
};
// Initialised before any code runs, so that the static initialisation of
// another file may already set the helper.
constinit HelperBlock g_helper;
constinit std::mutex g_helper_writer;

// The thread that handles the first crash; others wait for the end.
constinit std::atomic<long> g_crashing_thread{0};

// Decimal text of `value` into `out` (at least 21 bytes).
void FormatUnsigned(std::uint64_t value, char* out) {
  char digits[21];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

void FormatSigned(std::int64_t value, char* out) {
  if (value < 0) {
    *out++ = '-';
    FormatUnsigned(static_cast<std::uint64_t>(-(value + 1)) + 1, out);
  } else {
    FormatUnsigned(static_cast<std::uint64_t>(value), out);
  }
}

std::uint64_t InstructionAddress(const void* context) {
  if (!context) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

// Copies the helper's arguments and bound; false when none are set.
bool CopyHelper(char* bytes, std::uint32_t& length, std::uint32_t& count, std::uint32_t& bound_ms) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::uint32_t before = g_helper.sequence.load(std::memory_order_acquire);
    if (before & 1u) continue;
    length = g_helper.length;
    count = g_helper.count;
    bound_ms = g_helper.bound_ms;
    if (length > kBlockSize || count > kMaxArguments) continue;
    std::memcpy(bytes, g_helper.bytes, length);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_helper.sequence.load(std::memory_order_relaxed) == before) return count > 0;
  }
  return false;
}

// Reaps `child` once it has ended, looking every 10 ms until `deadline`;
// false when it still runs then.
bool ReapBy(long child, std::int64_t deadline) {
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(static_cast<pid_t>(child), &status, WNOHANG | __WALL);
    // ECHILD: reaped already by the kernel (SIGCHLD ignored).
    if (reaped == child || (reaped < 0 && errno != EINTR)) return true;
    // The monotonic clock's reading is clock_gettime, safe in a handler.
    if (clock::MonotonicMs() >= deadline) return false;
    const timespec step{0, 10 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
}

void StartHelperAndWait(int signal, const siginfo_t* info, const void* context, long tid) {
  char block[kBlockSize];
  std::uint32_t length = 0, count = 0, bound_ms = 0;
  if (!CopyHelper(block, length, count, bound_ms)) return;

  char facts[kFactCount][24];
  FormatSigned(::getpid(), facts[0]);
  FormatSigned(tid, facts[1]);
  FormatSigned(signal, facts[2]);
  FormatSigned(info ? info->si_code : 0, facts[3]);
  FormatUnsigned(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0, facts[4]);
  FormatUnsigned(InstructionAddress(context), facts[5]);

  char* argv[kMaxArguments + kFactCount + 2];
  std::size_t argc = 0;
  for (std::uint32_t at = 0; argc < count && at < length; at += static_cast<std::uint32_t>(std::strlen(block + at)) + 1) {
    argv[argc++] = block + at;
  }
  argv[argc++] = const_cast<char*>(kFactsMarker);
  for (auto& fact : facts) argv[argc++] = fact;
  argv[argc] = nullptr;

  // The helper waits on the pipe until it may trace this process.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  // A plain fork without the C library's fork handlers, which are not safe here.
  const long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (child == 0) {
    // The process's identity, never the crashing thread's: a thread acting
    // for an account would hand that account the helper. Without it the
    // helper does not run.
    if (identity::TakeProcessIdentity() != 0) ::syscall(SYS_exit_group, 126);
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // The helper holds the bound itself too (an alarm outlives exec): while
    // it traces the crashed process, that process's threads are stopped and
    // cannot end it.
    struct sigaction alarm_default {};
    alarm_default.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &alarm_default, nullptr);
    ::alarm((bound_ms + 999) / 1000);
    sigset_t none;
    sigemptyset(&none);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(long));
    ::execve(argv[0], argv, environ);
    ::syscall(SYS_exit_group, 127);
  }
  if (child > 0) {
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
  }
  const char go = 1;
  while (::write(ready[1], &go, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  ::close(ready[1]);
  if (child <= 0) return;
  // At most the bound: a helper that has not ended by then is killed, and
  // the process ends as the signal would have ended it.
  if (!ReapBy(child, clock::MonotonicMs() + bound_ms)) {
    ::kill(static_cast<pid_t>(child), SIGKILL);
    ReapBy(child, clock::MonotonicMs() + kKilledHelperWaitMs);
  }
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const long tid = ::syscall(SYS_gettid);
  long expected = 0;
  if (g_crashing_thread.compare_exchange_strong(expected, tid)) {
    StartHelperAndWait(signal, info, context, tid);
  } else if (expected != tid) {
    // Another thread crashed first and ends the process once its helper is done.
    for (;;) ::pause();
  }
  // Let the signal end the process: the default action, raised again; it stays
  // blocked until this handler returns (a fault recurs at once anyway).
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), tid, signal);
  errno = saved_errno;
}

}  // namespace

bool PrepareThread() {
  thread_local bool prepared = false;
  if (prepared) return true;
  void* stack = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = kAltStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(stack, kAltStackSize);
    return false;
  }
  // The stack stays for the life of the thread (and is not freed at its end:
  // a few pages per thread, against a handler running on freed memory).
  prepared = true;
  return true;
}

bool InstallCrashHook() {
  PrepareThread();
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Another fatal signal while the handler runs ends the process at once.
  for (const int s : kFatalSignals) sigaddset(&action.sa_mask, s);
  bool ok = true;
  for (const int s : kFatalSignals) ok = ::sigaction(s, &action, nullptr) == 0 && ok;
  return ok;
}

Status SetCrashHelper(const std::vector<std::string>& arguments, std::chrono::milliseconds bound) {
  std::size_t length = 0;
  for (const auto& a : arguments) {
    if (a.find('\0') != std::string::npos) return status::kInvalidParameter;
    length += a.size() + 1;
  }
  if (length > kBlockSize || arguments.size() > kMaxArguments || bound.count() <= 0 || bound > kCrashHelperBoundLimit) {
    return status::kInvalidParameter;
  }
  std::lock_guard guard(g_helper_writer);
  g_helper.sequence.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_thread_fence(std::memory_order_release);
  std::size_t at = 0;
  for (const auto& a : arguments) {
    std::memcpy(g_helper.bytes + at, a.c_str(), a.size() + 1);
    at += a.size() + 1;
  }
  g_helper.length = static_cast<std::uint32_t>(length);
  g_helper.count = static_cast<std::uint32_t>(arguments.size());
  g_helper.bound_ms = static_cast<std::uint32_t>(bound.count());
  g_helper.sequence.fetch_add(1, std::memory_order_release);
  return status::kSuccess;
}

bool ParseCrashFacts(int argc, const char* const* argv, CrashFacts& facts, int* index) {
  for (int i = 0; i < argc; ++i) {
    if (!argv[i] || std::strcmp(argv[i], kFactsMarker) != 0) continue;
    if (argc - i - 1 < static_cast<int>(kFactCount)) return false;
    // Every fact is a whole decimal number, in the order the hook writes them.
    std::array<long long, kFactCount> values{};
    for (std::size_t f = 0; f < kFactCount; ++f) {
      const char* text = argv[i + 1 + static_cast<int>(f)];
      if (!text || !*text) return false;
      errno = 0;
      char* end = nullptr;
      values[f] = f >= 4 ? static_cast<long long>(std::strtoull(text, &end, 10)) : std::strtoll(text, &end, 10);
      if (*end != '\0' || errno == ERANGE) return false;
    }
    CrashFacts f;
    f.pid = static_cast<std::int32_t>(values[0]);
    f.tid = static_cast<std::int32_t>(values[1]);
    f.signal = static_cast<std::int32_t>(values[2]);
    f.code = static_cast<std::int32_t>(values[3]);
    f.fault_address = static_cast<std::uint64_t>(values[4]);
    f.instruction_address = static_cast<std::uint64_t>(values[5]);
    if (f.pid <= 0 || f.tid <= 0 || f.signal <= 0) return false;
    facts = f;
    if (index) *index = i;
    return true;
  }
  return false;
}

ExcludedBuffer::ExcludedBuffer(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = (std::max<std::size_t>(size, 1) + page - 1) / page * page;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  ::madvise(p, mapped, MADV_DONTDUMP);
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
  mapped_ = mapped;
}

ExcludedBuffer::~ExcludedBuffer() {
  if (!data_) return;
  ::explicit_bzero(data_, mapped_);
  ::munmap(data_, mapped_);
}

}  // namespace platform::dump
