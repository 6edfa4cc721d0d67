// Process dumps and the crash hook: what stands in for MiniDumpWriteDump and an
// unhandled-exception filter.
//
// WriteCore writes an ELF core file of another process, the form that gdb and
// readelf read: it stops every thread of the process with ptrace while it reads
// their registers and the memory (/proc/<pid>/mem), then lets them go on.
//
// The crash hook catches the fatal signals of this process. Its handler runs
// on an alternate signal stack, allocates nothing and takes no lock: it starts
// the helper program set with SetCrashHelper, passing the facts of the crash
// on the command line, waits for it, and lets the signal end the process. The
// helper (a process of its own, free to allocate, log and write files) reads
// the facts with ParseCrashFacts and typically calls WriteCore on its parent.
// The helper runs with the process's own identity, whatever account the
// crashing thread acted for, and the wait for it is bounded: a helper that
// has not ended within its bound is killed, and the process ends all the same.
//
//   // in the crashing program, early:
//   platform::dump::InstallCrashHook();
//   platform::dump::SetCrashHelper({"/proc/self/exe", "--crash-helper"});
//   // in the helper:
//   platform::dump::CrashFacts facts;
//   if (platform::dump::ParseCrashFacts(argc, argv, facts)) WriteCore(facts.pid, fd, &facts, &error);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::dump {

// What the hook learned of a crash.
struct CrashFacts {
  std::int32_t pid = 0;                    // the crashed process
  std::int32_t tid = 0;                    // the thread that received the signal
  std::int32_t signal = 0;                 // its number
  std::int32_t code = 0;                   // si_code
  std::uint64_t fault_address = 0;         // si_addr: the address the fault was about
  std::uint64_t instruction_address = 0;   // where the thread was executing

  friend bool operator==(const CrashFacts&, const CrashFacts&) = default;
};

// Writes an ELF core of process `pid` into `fd`, a regular file open for
// writing (its content is replaced). Registers of every thread, the process's
// identity, its auxiliary vector and the list of mapped files go into notes;
// memory goes into one load segment per mapping, as the kernel writes its own
// cores: anonymous and written memory in full, of mapped files only the first
// page of an image (read-only parts come from the files themselves). Pages the
// process marked MADV_DONTDUMP, and pages that cannot be read, are left out
// (they read as zeros; the file holds holes there). With `crash`, its thread's
// notes come first and carry the signal. Fails with kAccessDenied when the
// process cannot be traced, kInvalidParameter for an fd that is no regular
// file, or the status of a failed read or write; `error` gets the reason.
Status WriteCore(std::int32_t pid, int fd, const CrashFacts* crash = nullptr, std::string* error = nullptr);

// A folder a dump may go into: a folder owned by root or by this process's
// user that no other user may write to, so nobody can plant or swap a file
// there. kAccessDenied (or the status of the failed look) with the reason.
Status CheckDumpFolder(const std::string& folder, std::string* error = nullptr);

// WriteCore into a new file `name` (no '/') of `folder`: the folder must pass
// CheckDumpFolder, the file is created exclusively (an existing file or a
// symbolic link of that name is an error), mode 0600, and removed again when
// the dump fails.
Status WriteCoreFile(std::int32_t pid, const std::string& folder, const std::string& name,
                     const CrashFacts* crash = nullptr, std::string* error = nullptr);

// Installs the handler of SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGSYS
// and gives the calling thread an alternate signal stack. Until a helper is
// set the handler only lets the signal end the process. Returns false when a
// handler could not be installed.
bool InstallCrashHook();

// How long the hook waits for its helper (the time the service gives itself
// to stop: a core of a large process is written well within it), and the
// most a caller may set.
inline constexpr std::chrono::milliseconds kCrashHelperBound{60000};
inline constexpr std::chrono::milliseconds kCrashHelperBoundLimit{3600000};

// The helper the hook starts: `arguments` (the program first; "/proc/self/exe"
// starts this program again), followed by the crash facts. An empty list
// starts nothing. The hook waits for it at most `bound`, then kills it; the
// helper is also ended by an alarm at the bound (rounded up to seconds), so
// that it cannot hold the threads of the crashed process stopped for longer.
// May be called at any time, from any thread (the hook reads the arguments
// without a lock). kInvalidParameter when the arguments are too long for the
// hook's fixed buffer (16 KiB, 64 arguments) or hold a null character, or
// the bound is not above 0 or beyond kCrashHelperBoundLimit.
Status SetCrashHelper(const std::vector<std::string>& arguments, std::chrono::milliseconds bound = kCrashHelperBound);

// Gives the calling thread an alternate signal stack of its own, so that a
// stack overflow on it still reaches the hook. Threads without one run the
// handler on their own stack.
bool PrepareThread();

// The helper side: finds the facts the hook appended to `argv`. `index`
// receives the position of the first argument of the facts. False when argv
// holds no facts or they do not parse.
bool ParseCrashFacts(int argc, const char* const* argv, CrashFacts& facts, int* index = nullptr);

// Memory for key and password material: whole pages kept out of every dump
// (MADV_DONTDUMP, so also out of the kernel's own cores) and zeroed before
// they are given back.
class ExcludedBuffer {
 public:
  explicit ExcludedBuffer(std::size_t size);
  ~ExcludedBuffer();
  ExcludedBuffer(const ExcludedBuffer&) = delete;
  ExcludedBuffer& operator=(const ExcludedBuffer&) = delete;

  // Null when the pages could not be had.
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace platform::dump
