// The detail file of a running task: while a controller writes it, it keeps
// a shared advisory lock (flock) on the file, and removal takes the lock
// exclusively first. A file in use therefore cannot be removed, as a file
// held open cannot be deleted on the system the reports were designed for.
#pragma once

#include <string>

#include "platform/fd.h"

namespace Tarsk::Rpt::detail {

class DetailFileHold {
 public:
  // Waits for a removal in progress; holds nothing when the file cannot be
  // opened.
  explicit DetailFileHold(const std::wstring& path);
  DetailFileHold(const DetailFileHold&) = delete;
  DetailFileHold& operator=(const DetailFileHold&) = delete;

 private:
  platform::UniqueFd fd_;
};

// Deletes the detail file and SQLite's side files ("-wal", "-shm"). A
// missing file is success. Raises Tarsk::Win32Error: 32 (sharing violation)
// while a controller holds the file, the system's code when it refuses.
void DeleteDetailFile(const std::wstring& path);

}  // namespace Tarsk::Rpt::detail
