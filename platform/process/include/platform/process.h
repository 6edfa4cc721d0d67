// Starting and supervising other processes: what stands in for CreateProcess,
// process handles and WaitForSingleObject on them.
//
// A started process is held by a pidfd, so signalling and waiting always
// reach that process, never a later one that got its pid.
//
//   platform::process::Process p;
//   platform::process::SpawnOptions options;
//   options.environment["NORVA_RPC_DIR"] = "/tmp/run";
//   options.output_file = "/tmp/run/out.log";
//   if (platform::process::Spawn("/usr/bin/norvasrv", {"norvasrv", "--foreground"}, options, p) == 0) {
//     p.Signal(SIGTERM);
//     platform::process::ExitStatus status;
//     p.Wait(60000, &status);
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/types.h"

namespace platform::process {

struct ExitStatus {
  bool exited = false;     // ended by exit(): `code` holds its status
  int code = 0;
  bool signalled = false;  // ended by a signal: `signal` holds it
  int signal = 0;
  bool core_dumped = false;
};

// The account a child runs as: its user, group and supplementary groups.
struct Account {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
};

struct SpawnOptions {
  // Changes to this process's environment: a value sets the variable, nullopt
  // removes it.
  std::map<std::string, std::optional<std::string>> environment;
  // The child's working folder; empty: this process's.
  std::string working_folder;
  // Descriptors the child gets as its standard input, output and error; -1
  // keeps this process's own. Standard input is /dev/null when
  // `null_input` is set.
  int input_fd = -1;
  int output_fd = -1;
  int error_fd = -1;
  bool null_input = false;
  // When set, standard output and error are appended to this file (created
  // 0600 when missing), in place of output_fd and error_fd.
  std::string output_file;
  // Runs the child in the idle scheduling class (SCHED_IDLE): it gets a
  // processor only when little else wants one.
  bool idle_priority = false;
  // Starts the child in a session (and process group) of its own, so that
  // what is sent to this process's group (SIGINT from a terminal's Ctrl-C,
  // SIGHUP when the terminal goes) does not reach it.
  bool new_session = false;
  // Starts the child in a process group of its own within this session:
  // what a terminal sends to this process's group does not reach it either,
  // and it shares this session's scheduling group (with automatic process
  // grouping each session is one, which a busy machine may leave without a
  // processor for many seconds). new_session wins when both are set.
  bool new_process_group = false;
  // When set, the child takes this account (groups, group, user) as a whole
  // process before it runs the program; the program is not started when it
  // cannot.
  std::optional<Account> account;
  // When set, runs in the child before it takes `account` and runs the
  // program. It may make only async-signal-safe calls (the child is a fork
  // of this process); a nonzero errno value it returns stops the start.
  std::function<int()> child_setup;
};

// What the system says of a running process.
struct ProcessFacts {
  // The program file it runs; " (deleted)" follows the path when the file
  // was removed or replaced since.
  std::string executable;
  std::uint32_t uid = 0;  // effective user
  bool idle_priority = false;
  // Starts the child in a session (and process group) of its own, so that
  // what is sent to this process's group (SIGINT from a terminal's Ctrl-C,
  // SIGHUP when the terminal goes) does not reach it.
  bool new_session = false;
};

class Process {
 public:
  Process() = default;
  // Closes the process's handle; the process itself goes on (and is reaped
  // when it ends only if someone waits for it).
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  explicit operator bool() const { return pid_ > 0; }
  std::int32_t pid() const { return pid_; }

  // Waits up to `milliseconds` (0xFFFFFFFF: no limit) for the process to end;
  // true once it has ended (it is then reaped, and later calls return true at
  // once with the same status). A process held by Attach is not ours to
  // reap: its end is reported with neither `exited` nor `signalled` set.
  bool Wait(std::uint32_t milliseconds, ExitStatus* status = nullptr);
  // Sends `signal`; kFileNotFound once the process has ended.
  Status Signal(int signal);
  // The facts of this very process (never of a later one that got its pid);
  // kFileNotFound once it has ended.
  Status Query(ProcessFacts& out) const;

 private:
  friend Status Spawn(const std::string&, const std::vector<std::string>&, const SpawnOptions&, Process&,
                      std::string*);
  friend Status Attach(std::int32_t, Process&);
  bool Running() const;
  void Close();

  std::int32_t pid_ = 0;
  UniqueFd pidfd_;
  bool ended_ = false;
  ExitStatus exit_;
};

// Starts `program` (a path; it is not looked up in PATH) with `arguments`
// (argv[0] first). The child has this process's own identity (user, group,
// groups: platform/identity.h), whatever identity the calling thread acts
// with, and then takes `account` when one is given. On failure `out` stays
// empty and `error` tells why; a program that exists but cannot be run is
// such a failure too.
Status Spawn(const std::string& program, const std::vector<std::string>& arguments, const SpawnOptions& options,
             Process& out, std::string* error = nullptr);

// Holds a running process that this one did not start, by its pid. The pid
// is read once: what the handle names from then on is that process only.
// kFileNotFound when no process has that pid.
Status Attach(std::int32_t pid, Process& out);

// The facts of the process that has `pid` now.
Status QueryProcess(std::int32_t pid, ProcessFacts& out);

// This process's id.
std::int32_t CurrentProcessId();

// Ignores SIGPIPE in this process, whatever its starter passed on (a shell,
// a script, Spawn, which gives every signal its default): a write to a
// socket or pipe whose peer has gone then fails with EPIPE, which the
// writer reads as a closed peer, instead of ending the process. Every
// program of the product calls it first thing in main.
void IgnoreBrokenPipes();

}  // namespace platform::process
