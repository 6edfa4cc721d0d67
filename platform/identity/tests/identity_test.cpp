#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/identity.h"
#include "platform/io.h"
#include "platform/security.h"
#include "platform/testing/files.h"
#include "platform/testing/ids.h"

namespace identity = platform::identity;
namespace security = platform::security;

namespace {

constexpr std::uint32_t kNobody = 65534;

using platform::testing::IdLinesOf;

// The calling thread's ids, as /proc/thread-self/status names them.
std::string IdLines() {
  return platform::testing::IdLines(platform::testing::ReadWholeFile("/proc/thread-self/status"));
}

// Forks on the calling thread; the child runs `body` and ends with its exit
// code, writing what `body` leaves in its text to the pipe. Returns the text
// and sets `code`.
std::string InChild(const std::function<int(std::string&)>& body, int& code) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    std::string text;
    const int rc = body(text);
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? rc : 120);
  }
  ::close(fds[1]);
  std::string text;
  platform::io::ReadToEnd(fds[0], text);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return text;
}

class ProcessIdentityAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a thread takes another account";
  }
};

// On a thread that acts for an account, whichever way, the process's
// identity is still root's and its groups, while the thread's is the
// account's; a child made on that thread takes the process's identity back
// whole before it runs anything.
TEST_F(ProcessIdentityAsRoot, AnActingThreadStillAnswersTheProcessAndItsChildTakesItBack) {
  const std::vector<std::uint32_t> groups = identity::ProcessGroups();
  ASSERT_EQ(IdLines(), IdLinesOf(0, 0, groups)) << "the test starts as root with the groups it was given";
  EXPECT_TRUE(identity::ThreadActsAsProcess());
  const security::Credentials account{kNobody, kNobody, {kNobody}};
  const struct {
    const char* way;
    std::function<void()> take;
    std::uint32_t euid;
  } cases[] = {
      {"effective and file-system ids", [&] { ASSERT_EQ(security::ActAsOnThisThread(account), 0); }, kNobody},
      {"a credential scope (file-system ids)",
       [&] { ASSERT_EQ(security::SetThreadToken(std::make_shared<const security::Credentials>(account)), 0); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    std::thread([&] {
      c.take();
      EXPECT_EQ(::geteuid(), c.euid);
      EXPECT_EQ(static_cast<std::uint32_t>(::syscall(SYS_setfsuid, -1)), kNobody);
      EXPECT_EQ(identity::ProcessUid(), 0u);
      EXPECT_EQ(identity::ProcessGid(), 0u);
      EXPECT_EQ(identity::ProcessGroups(), groups);
      EXPECT_FALSE(identity::ThreadActsAsProcess());

      int code = -1;
      const std::string after = InChild(
          [](std::string& text) {
            const int taken = identity::TakeProcessIdentity();
            text = IdLines();
            return taken;
          },
          code);
      EXPECT_EQ(code, 0);
      EXPECT_EQ(after, IdLinesOf(0, 0, groups));
    }).join();
    EXPECT_TRUE(identity::ThreadActsAsProcess()) << "other threads were never touched";
  }
}

// A change of the whole process becomes its identity, groups too; a child
// of it then takes that identity without any right to set groups (it keeps
// the ones it has, which are the process's).
TEST_F(ProcessIdentityAsRoot, AChangeOfTheWholeProcessIsItsIdentityFromThenOn) {
  int code = -1;
  const std::string seen = InChild(
      [](std::string& text) {
        if (security::TakeAccount({kNobody, kNobody, {kNobody}}) != 0) return 2;
        std::ostringstream out;
        out << identity::ProcessUid() << ' ' << identity::ProcessGid();
        for (const std::uint32_t g : identity::ProcessGroups()) out << ' ' << g;
        out << (identity::ThreadActsAsProcess() ? " whole" : " split") << "\n";
        int grandchild = -1;
        out << InChild(
            [](std::string& inner) {
              const int taken = identity::TakeProcessIdentity();
              inner = IdLines();
              return taken;
            },
            grandchild);
        out << "taken " << grandchild << "\n";
        text = out.str();
        return 0;
      },
      code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, "65534 65534 65534 whole\n" + IdLinesOf(kNobody, kNobody, {kNobody}) + "taken 0\n");
}

}  // namespace
