// Test support: a helper program run in its own process, its standard input
// written and its standard output read line by line, killed and reaped when
// the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace platform::testing {

// The next line a descriptor gives (a pipe from a program started with its
// output there), without its end, read a byte at a time so that nothing after
// it is taken; "" at the end of the output or once `limit` has passed.
std::string ReadLine(int fd, std::chrono::milliseconds limit = std::chrono::seconds(60));

class ChildProcess {
 public:
  // Runs `program` with `args` (argv[0] is the program) and the current
  // environment. pid() is -1 when it could not be started.
  ChildProcess(const std::string& program, std::vector<std::string> args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its output without the line end; empty at the end of
  // the output.
  std::string Line();
  // Writes `line` and a line end to its input; false when it is gone.
  bool WriteLine(const std::string& line);
  void Kill();
  // Waits for it to end; returns the wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  platform::UniqueFd in_;
};

}  // namespace platform::testing
