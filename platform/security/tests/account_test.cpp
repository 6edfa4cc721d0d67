/*
 * Checks account lookup, the lasting move of a process to another account and the narrowing of
 * capabilities, all against the running kernel and user database. Tests that change ids or
 * capabilities do so in a forked child, which leaves the test runner as it was and reports the
 * failed check by its exit code. Several results are read from /proc, independently of the
 * library. Some tests need root and one needs its absence, so no single run covers them all.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/security.h"
#include "platform/text.h"

using namespace platform;
using namespace platform::security;

namespace {

// Runs `body` in a child process, so what it changes of the process stays
// there; the child's answer is its exit code (0: every check held).
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of buffers that the child inherited from the
  // runner.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child ended by a signal, apart from the codes 1 to 9 that the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A line of the calling thread's /proc status ("CapPrm", "Uid", ...)
// without its name.
std::string StatusLine(const std::string& name) {
  std::ifstream in("/proc/thread-self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The extra 2 skips the colon and the tab behind the name.
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  }
  return {};
}

// The kernel prints these sets in hex. A missing line gives an empty string, on which stoull
// throws.
std::uint64_t CapLine(const std::string& name) { return std::stoull(StatusLine(name), nullptr, 16); }

}  // namespace

TEST(Account, LookupNamesTheUserAndItsGroups) {
  Credentials root;
  ASSERT_EQ(LookupAccount(L"root", root), status::kSuccess);
  EXPECT_EQ(root.uid, 0u);
  EXPECT_EQ(root.gid, 0u);
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end());
  Credentials none;
  // The last name is six characters long with a zero in the middle. Cut at the zero it would be
  // "root", so it must be rejected as a whole.
  for (const std::wstring& name : {std::wstring(L"no-such-user-here"), std::wstring(), std::wstring(L"root\0x", 6)}) {
    EXPECT_EQ(LookupAccount(name, none), status::kNoSuchUser) << name.size();
  }
}

TEST(Account, ProcessIdsAreTheKernels) {
  ProcessIds ids;
  ASSERT_EQ(GetProcessIds(ids), status::kSuccess);
  EXPECT_EQ(ids.ruid, ::getuid());
  EXPECT_EQ(ids.euid, ::geteuid());
  EXPECT_EQ(ids.rgid, ::getgid());
  EXPECT_EQ(ids.egid, ::getegid());
}

TEST(Account, TakingAnAccountFromRootIsForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Credentials nobody;
  ASSERT_EQ(LookupAccount(L"nobody", nobody), status::kSuccess);
  EXPECT_EQ(InChild([&] {
              // Asked before and after the change, so an answer that is the same every time cannot
              // pass.
              if (RunsAs(nobody)) return 6;
              if (TakeAccount(nobody) != status::kSuccess) return 1;
              if (!RunsAs(nobody)) return 7;
              ProcessIds ids;
              // The saved ids matter because a saved uid of 0 would let the process become root
              // again.
              if (GetProcessIds(ids) != status::kSuccess || ids.suid != nobody.uid || ids.sgid != nobody.gid) return 2;
              // No way back, and nothing left to try with.
              if (::setuid(0) == 0 || ::seteuid(0) == 0) return 3;
              if (CapLine("CapPrm") != 0 || CapLine("CapEff") != 0) return 4;
              // Taking another account is now refused.
              Credentials root;
              return TakeAccount(root) == status::kAccessDenied ? 0 : 5;
            }),
            0);
}

TEST(Account, TakingAnotherAccountWithoutRootIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs as root";
  Credentials root;
  EXPECT_EQ(InChild([&] { return TakeAccount(root) == status::kAccessDenied ? 0 : 1; }), 0);
}

TEST(Privileges, RestrictingKeepsOnlyWhatIsAskedForInTheThreadAndThoseItStarts) {
  const PrivilegeMask keep = Capability(cap::kDacReadSearch) | Capability(cap::kSysAdmin);
  // The two sets differ both ways: CAP_KILL is asked for as effective but not kept, and kSysAdmin
  // is kept but not made effective.
  const PrivilegeMask effective = Capability(cap::kDacReadSearch) | Capability(CAP_KILL);
  PrivilegeState before;
  // The expected values below are derived from this state, so the test holds with and without
  // root.
  ASSERT_EQ(GetPrivilegeState(before), status::kSuccess);
  EXPECT_EQ(InChild([&] {
              // A thread that runs already keeps what it had: the check sees it.
              std::mutex mu;
              std::condition_variable cv;
              bool go = false;
              std::thread early([&] {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return go; });
              });
              if (RestrictCapabilities(keep, effective) != status::kSuccess) return 1;
              // The early thread holds too much only if the runner had something beyond `keep`;
              // otherwise the check must succeed even while that thread lives.
              const bool more = (before.permitted & ~keep) != 0;
              const Status seen = CheckCapabilities(keep);
              {
                std::lock_guard lock(mu);
                go = true;
              }
              cv.notify_all();
              early.join();
              if (seen != (more ? status::kAccessDenied : status::kSuccess)) return 2;
              // The same check passes now that the early thread has ended.
              if (CheckCapabilities(keep) != status::kSuccess) return 3;
              if (CapLine("CapPrm") != (before.permitted & keep)) return 4;
              // What was not kept cannot be made effective, even when asked for.
              if (CapLine("CapEff") != (before.permitted & keep & effective)) return 5;
              if (CapLine("CapInh") != 0) return 6;
              // Dropping from the bounding set takes CAP_SETPCAP, so without it no change is
              // expected.
              if ((before.permitted & Capability(CAP_SETPCAP)) && (CapLine("CapBnd") & ~keep) != 0) return 7;
              bool all = true;
              // `all` starts as true and must come back false, since CAP_KILL is no longer
              // permitted.
              AdjustPrivileges(Capability(CAP_KILL), true, nullptr, &all);
              if (all && !(keep & Capability(CAP_KILL))) return 8;
              // Starts with all bits set, so a value the thread never wrote cannot pass for the
              // expected one.
              std::uint64_t child_prm = ~0ull;
              std::thread([&] { child_prm = CapLine("CapPrm"); }).join();
              return child_prm == (before.permitted & keep) ? 0 : 9;
            }),
            0);
}

TEST(Privileges, ARestartedProgramHasOnlyWhatIsKeptInEveryThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: there is nothing to keep otherwise";
  const PrivilegeMask keep = Capability(cap::kDacReadSearch) | Capability(cap::kFowner);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    // Threads that run already do not matter: the new image has none of them.
    std::thread([] { ::pause(); }).detach();
    // Returns only on failure. Otherwise cat takes the place of this process and prints its own
    // status into the pipe.
    const Status s = RestartWithCapabilities(keep, {"/bin/cat", "/proc/self/status"});
    ::_exit(100 + s);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading ends when all write ends are closed, which is why the parent has closed its own. It
  // comes before waitpid because a child facing a full pipe would never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto field = [&](const std::string& name) {
    const auto at = out.find(name + ":");
    // A missing field gives all ones, which equals none of the expected values.
    return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + name.size() + 1), nullptr, 16);
  };
  EXPECT_EQ(field("CapPrm"), keep);
  EXPECT_EQ(field("CapBnd"), keep);
  EXPECT_EQ(field("CapInh"), 0u);
}

namespace {

TEST(Account, NameOfAUser) {
  std::wstring name;
  ASSERT_EQ(LookupAccountName(0, name), status::kSuccess);
  EXPECT_EQ(name, L"root");
  EXPECT_EQ(LookupAccountName(0xFFFFFFF0u, name), status::kNoSuchUser);

  // Events name an account with its host: "HOST\user".
  char host[256] = {};
  // The last byte stays zero, so the name is terminated even if it was cut short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string shortHost(host);
  // "host.domain" becomes "host". Without a dot find returns npos, and the minimum keeps the whole
  // name.
  shortHost.resize(std::min(shortHost.find('.'), shortHost.size()));
  ASSERT_EQ(LookupQualifiedAccountName(0, name), status::kSuccess);
  EXPECT_EQ(name, platform::text::FromUtf8(shortHost) + L"\\root");
  EXPECT_EQ(LookupQualifiedAccountName(0xFFFFFFF0u, name), status::kNoSuchUser);
}

}  // namespace
