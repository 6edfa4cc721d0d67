// Test support: what the kernel says of a process's identity, and what an
// account may do to others from a process of its own.
//
//   EXPECT_EQ(IdLines(ReadWholeFile("/proc/" + pid + "/status")), IdLinesOf(0, 0, {}));
//   const auto errors = AttemptsAs(65534, 65534, {[&] { return ::kill(pid, 0) == 0 ? 0 : errno; }});
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::testing {

// The Uid, Gid and Groups lines of a /proc/<pid>/status text (real,
// effective, saved and file-system ids; the groups), tabs as spaces and no
// space at a line's end, each line ending with '\n'.
std::string IdLines(const std::string& status);

// Those lines of a process whose ids are all `uid` and `gid`, with `groups`.
std::string IdLinesOf(std::uint32_t uid, std::uint32_t gid, const std::vector<std::uint32_t>& groups);

// Runs `attempts` in a child process forked from the calling thread that
// has taken `uid` and `gid` whole, without groups (raw calls: only the
// child); each returns 0 when it went through or the errno it failed with,
// and that comes back in order. -1 for each when the child could not be
// made or could not take the account. The child runs only the attempts
// (async-signal-safe calls: other threads may hold locks at the fork).
std::vector<int> AttemptsAs(std::uint32_t uid, std::uint32_t gid, const std::vector<std::function<int()>>& attempts);

}  // namespace platform::testing
