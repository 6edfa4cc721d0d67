/*
 * Checks that one thread can take another account's identity and give it back while the rest of
 * the process keeps its own. The tests that need root create files under the identity and compare
 * the owners that stat reports. The others install substitute identity calls, which change nothing
 * and refuse one chosen user id, to bring about failures on the way in and on the way back. The
 * identity belongs to the thread, so each test has to leave it as it found it for the next one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/security.h"
#include "platform/testing/ids.h"
#include "platform/testing/temp_dir.h"

using namespace platform;
using namespace platform::security;

namespace {

// A fresh test folder, writable by anyone so that files can be created under
// a foreign identity.
class SharedDir : public platform::testing::TempDir {
 public:
  // chmod is not subject to the umask, so the folder really gets 0777. A foreign user needs both
  // write and search permission on it to create a file.
  SharedDir() : TempDir("security") { ::chmod(str().c_str(), 0777); }
};

struct Owner {
  std::uint32_t uid, gid;
};

// The stream is a temporary that closes at the end of its statement, before stat looks. When the
// file could not be created, both ids come back as 0xFFFFFFFF, which no test expects. Each call
// needs a new file name, since opening an existing file keeps its owner.
Owner CreateAndStat(const std::string& path) {
  std::ofstream(path) << "x";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0xFFFFFFFFu, 0xFFFFFFFFu};
  return {st.st_uid, st.st_gid};
}

class CredentialScopeAsRoot : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies can count on being root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

}  // namespace

TEST_F(CredentialScopeAsRoot, FilesBelongToTheTargetAndIdentityIsRestored) {
  SharedDir dir;
  const Credentials own = CurrentThreadIdentity();
  std::promise<void> go;
  // Waits for `go`, so that its file is created while the main thread is inside the scope. The
  // lambda owns the future and is `mutable` because waiting and moving need it unshared.
  std::thread other([&, started = go.get_future()]() mutable {
    started.wait();
    Owner p = CreateAndStat(dir.File("other-thread"));
    EXPECT_EQ(p.uid, own.uid);
    EXPECT_EQ(p.gid, own.gid);
  });
  {
    CredentialScope scope(Credentials{12345, 23456, {34567}});
    Owner o = CreateAndStat(dir.File("inside"));
    EXPECT_EQ(o.uid, 12345u);
    EXPECT_EQ(o.gid, 23456u);
    EXPECT_EQ(CurrentThreadIdentity().groups, std::vector<std::uint32_t>{34567});

    // Only this thread carries the identity (the other thread was started
    // before the scope; a thread started inside it would inherit it).
    go.set_value();
    // Joined before the scope closes, so the other thread's file was certainly made while the
    // identity was in force.
    other.join();
  }
  EXPECT_EQ(GetThreadToken(), nullptr);
  EXPECT_EQ(CurrentThreadIdentity(), own);
  Owner after = CreateAndStat(dir.File("after"));
  EXPECT_EQ(after.uid, own.uid);
  EXPECT_EQ(after.gid, own.gid);
}

TEST_F(CredentialScopeAsRoot, NestedScopesRestoreTheOuterIdentity) {
  SharedDir dir;
  const Credentials own = CurrentThreadIdentity();
  {
    CredentialScope outer(Credentials{2001, 2001, {}});
    {
      CredentialScope inner(Credentials{2002, 2002, {}});
      EXPECT_EQ(CreateAndStat(dir.File("inner")).uid, 2002u);
      // Going back means the identity of `outer`, 2001, and not root's. The destructor of `inner`
      // still runs at the end of the block, and the check after it shows that 2001 stays in place.
      inner.Close();
      EXPECT_EQ(CreateAndStat(dir.File("outer")).uid, 2001u);
    }
    EXPECT_EQ(CurrentThreadIdentity().uid, 2001u);
  }
  EXPECT_EQ(CurrentThreadIdentity(), own);
}

TEST_F(CredentialScopeAsRoot, AForeignUserCannotReadARootOnlyFile) {
  SharedDir dir;
  std::string secret = dir.File("secret");
  std::ofstream(secret) << "s";
  ::chmod(secret.c_str(), 0600);
  {
    CredentialScope scope(Credentials{12345, 12345, {}});
    // Mode 0600 gives group and others nothing, so the open fails only if the kernel judges the
    // thread as 12345 and root's power to override file modes is gone as well.
    EXPECT_FALSE(std::ifstream(secret).is_open());
  }
  // Opening the same file after the scope shows that the refusal came from the identity and not
  // from the file.
  EXPECT_TRUE(std::ifstream(secret).is_open());
}

// A thread that acts for an account: what it creates is the account's and
// the kernel names the account as the peer of what it connects to, while its
// real and saved ids stay root's, so that account (a process of its own) may
// neither signal the thread nor read or change the process's limits through
// it. Other threads keep root's identity.
TEST_F(CredentialScopeAsRoot, AThreadActingForAnAccountGivesItNoHoldOnTheProcess) {
  SharedDir dir;
  constexpr std::uint32_t kAccount = 65534;
  const std::string address = dir.File("peer.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed structure and the size less one keep the path terminated.
  std::strncpy(addr.sun_path, address.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::chmod(address.c_str(), 0777);

  // `acting` passes on the thread id once the identity is taken and the connect has been tried.
  // `done` keeps the thread alive until the account has made its attempts, which need a live
  // thread as their target.
  std::promise<pid_t> acting;
  std::promise<void> done;
  std::thread thread([&, finished = done.get_future()]() mutable {
    // Nothing gives this identity back: it ends with the thread, which is why the test uses one of
    // its own.
    const Status taken = ActAsOnThisThread(Credentials{kAccount, kAccount, {kAccount}});
    EXPECT_EQ(taken, status::kSuccess);
    // The value 1 is neither root's id nor the account's, so a getresuid that fails cannot pass
    // the checks.
    uid_t r = 1, e = 1, s = 1;
    ::getresuid(&r, &e, &s);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(e, kAccount);
    EXPECT_EQ(s, 0u);
    const Owner o = CreateAndStat(dir.File("acting"));
    EXPECT_EQ(o.uid, kAccount);
    EXPECT_EQ(o.gid, kAccount);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel records the peer's effective ids at connect, so the identity has to be taken
    // before this call.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // tgkill and prlimit take the kernel's thread id, not a pthread handle.
    acting.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    finished.wait();
    ::close(fd);
  });
  const pid_t tid = acting.get_future().get();
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ucred peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
  EXPECT_EQ(peer.uid, kAccount);
  EXPECT_EQ(peer.gid, kAccount);
  EXPECT_EQ(CreateAndStat(dir.File("other")).uid, 0u) << "another thread";

  // The account, in a process of its own: each attempt's errno (0: it went
  // through).
  const pid_t self = ::getpid();
  const auto errno_of = [](long rc) { return rc == 0 ? 0 : errno; };
  // A signal needs the sender's real or effective id to equal the target's real or saved one;
  // prlimit compares the caller with the target's real, effective and saved ids. Root's real and
  // saved ids therefore refuse all four attempts. SIGWINCH is ignored by default, so it would do
  // no harm if it went through.
  const std::vector<int> errors =
      platform::testing::AttemptsAs(kAccount, kAccount,
                                    {[&] { return errno_of(::syscall(SYS_tgkill, self, tid, 0)); },
                                     [&] { return errno_of(::syscall(SYS_tgkill, self, tid, SIGWINCH)); },
                                     [&] {
                                       rlimit files{};
                                       return errno_of(::prlimit(tid, RLIMIT_NOFILE, nullptr, &files));
                                     },
                                     [&] {
                                       rlimit files{};
                                       return errno_of(::prlimit(self, RLIMIT_NOFILE, nullptr, &files));
                                     }});
  const char* attempts[] = {"signal 0 to the thread", "SIGWINCH to the thread", "the thread's limits",
                            "the process's limits"};
  // ESRCH would only mean that the thread is gone; EPERM shows that it was found and refused.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(errors[i], EPERM) << attempts[i];
  done.set_value();
  thread.join();
  ::close(accepted);
  ::close(listener);
}

namespace {
// Identity calls that only record, failing for one chosen user id.
std::uint32_t g_refused_uid = 0xFFFFFFFEu;
// Returns the error number itself instead of setting errno. The default 0xFFFFFFFE is no test's
// user id, so nothing is refused until a test chooses one.
int FakeFsuid(std::uint32_t uid) { return uid == g_refused_uid ? EPERM : 0; }
int FakeFsgid(std::uint32_t) { return 0; }
int FakeGroups(const std::vector<std::uint32_t>&) { return 0; }
const IdentityCalls kFake{&FakeFsuid, &FakeFsgid, &FakeGroups};

// Declare it before the scope it serves: destructors run in reverse order, so the scope still
// closes through the substitutes.
struct FakeCalls {
  FakeCalls() { SetIdentityCallsForTesting(&kFake); }
  ~FakeCalls() {
    SetIdentityCallsForTesting(nullptr);
    g_refused_uid = 0xFFFFFFFEu;
  }
};
}  // namespace

TEST(CredentialScope, IdentityThatCannotBeTakenIsReported) {
  FakeCalls fake;
  g_refused_uid = 4242;
  try {
    CredentialScope scope(Credentials{4242, 4242, {}});
    ADD_FAILURE() << "scope opened";
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.status(), status::kAccessDenied);
  }
  EXPECT_EQ(GetThreadToken(), nullptr);
}

TEST(CredentialScope, FailureToRestoreFailsTheOperation) {
  const Credentials own = CurrentThreadIdentity();
  {
    FakeCalls fake;
    CredentialScope scope(Credentials{4343, 4343, {}});
    g_refused_uid = own.uid;  // going back is refused
    try {
      // The destructor of `scope` still runs after this throw, with the way back still refused. It
      // must not end the process as in the death test below, since the failure has already been
      // reported.
      scope.Close();
      ADD_FAILURE() << "restore failure ignored";
    } catch (const CredentialError& e) {
      EXPECT_EQ(e.status(), status::kAccessDenied);
    }
    // The thread still records the identity it could not leave.
    ASSERT_NE(GetThreadToken(), nullptr);
    EXPECT_EQ(GetThreadToken()->uid, 4343u);
  }
  // The leftover token is cleared by hand once the substitutes are gone; otherwise later tests on
  // this thread would start as 4343.
  ASSERT_EQ(SetThreadToken(nullptr), status::kSuccess);
  EXPECT_EQ(CurrentThreadIdentity(), own);
}

TEST(CredentialScopeDeathTest, DestructorThatCannotRestoreEndsTheProcess) {
  // The threadsafe style starts the test program afresh for the statement instead of just forking,
  // so threads of earlier tests do no harm. The substitutes and the refused id are set in that
  // child alone and need no cleanup here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetIdentityCallsForTesting(&kFake);
        const Credentials own = CurrentThreadIdentity();
        CredentialScope scope(Credentials{4444, 4444, {}});
        g_refused_uid = own.uid;
      },
      "unable to restore");
}
