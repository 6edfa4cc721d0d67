// Test support: the number of threads of a process, as the tests that bound
// what a server may be made to start count them.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace platform::testing {

// The threads of process `pid` (0: this one); -1 when it cannot be read.
inline int ThreadCount(pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace platform::testing
