// Test support: the peak of a process's resident memory (VmHWM), as the
// tests that bound what a server may be made to hold measure it.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace platform::testing {

// The peak resident memory of process `pid` (0: this one) since it started
// or its peak was last reset, in bytes; -1 when it cannot be read.
inline long long PeakResident(pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Resets the peak of process `pid` (0: this one) to what it holds now; false
// when it cannot be reset (another user's process without root).
inline bool ResetPeakResident(pid_t pid = 0) {
  std::ofstream clear(pid == 0 ? std::string("/proc/self/clear_refs") : "/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace platform::testing
