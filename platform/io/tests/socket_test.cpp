/*
 * Checks two socket helpers against real kernel objects. The path tests give each case a private
 * temporary folder, put a socket or FIFO at one fixed name in it and compare the state the probe
 * reports. The descriptor test takes one TCP socket from bound to listening, then tries other
 * kinds of descriptor.
 */
#include "platform/io/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fd.h"

using platform::UniqueFd;
namespace io = platform::io;

namespace {

class SocketPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char folder[] = "/tmp/norva-socket.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/endpoint";
  }
  // The order matters: rmdir removes only an empty folder. The unlink result is ignored because a
  // test may leave no file behind.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  // A Unix socket of `type` bound at the path, listening with `backlog` or
  // (backlog < 0) not at all.
  UniqueFd Bind(int type, int backlog) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path stays terminated.
    // The path is 33 characters, well within sun_path.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (backlog >= 0) {
      EXPECT_EQ(::listen(fd.get(), backlog), 0);
    }
    return fd;
  }
  std::string folder_, path_;
};

// Only a socket whose connection is refused is stale; one that is served,
// even with a full backlog, or that is of another type, is live; a file of
// another kind is no socket.
TEST_F(SocketPath, OnlyARefusedSocketIsStale) {
  EXPECT_EQ(io::ProbeSocketPath(path_, SOCK_STREAM), io::SocketPathState::kAbsent);
  {
    UniqueFd listener = Bind(SOCK_STREAM, 4);
    EXPECT_EQ(io::ProbeSocketPath(path_, SOCK_STREAM), io::SocketPathState::kLive);
  }
  EXPECT_EQ(io::ProbeSocketPath(path_, SOCK_STREAM), io::SocketPathState::kStale) << "its listener is closed";
  // Closing a Unix socket leaves its file in place, and bind fails with EADDRINUSE on an existing
  // name, so each case clears the path for the next.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  {
    UniqueFd bound = Bind(SOCK_STREAM, -1);
    EXPECT_EQ(io::ProbeSocketPath(path_, SOCK_STREAM), io::SocketPathState::kStale) << "bound, never listening";
  }
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  {
    // A backlog of 0 holds one connection; the probes after it find it full.
    UniqueFd listener = Bind(SOCK_STREAM, 0);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(io::ProbeSocketPath(path_, SOCK_STREAM), io::SocketPathState::kLive) << "probe " << i;
    }
  }
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  {
    UniqueFd listener = Bind(SOCK_SEQPACKET, 4);
    EXPECT_EQ(io::ProbeSocketPath(path_, SOCK_SEQPACKET), io::SocketPathState::kLive);
    // The SOCK_STREAM argument differs from the listener's type here; a mismatch must not be taken
    // for a refused connection.
    EXPECT_EQ(io::ProbeSocketPath(path_, SOCK_STREAM), io::SocketPathState::kLive) << "another type is kept";
  }
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(io::ProbeSocketPath(path_, SOCK_STREAM), io::SocketPathState::kNotSocket);
}

TEST(ListeningSocket, OnlyAListeningStreamSocketOfTheDomainsAsked) {
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left 0, so the kernel picks a free port and parallel runs do not collide.
  ASSERT_EQ(::bind(tcp.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  EXPECT_FALSE(io::IsListeningStreamSocket(tcp.get(), {AF_INET})) << "bound, not listening";
  ASSERT_EQ(::listen(tcp.get(), 4), 0);
  // Matching one of the listed domains is enough: this IPv4 socket passes although AF_INET6 is
  // listed too.
  EXPECT_TRUE(io::IsListeningStreamSocket(tcp.get(), {AF_INET, AF_INET6}));
  EXPECT_FALSE(io::IsListeningStreamSocket(tcp.get(), {AF_UNIX})) << "another domain";
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(io::IsListeningStreamSocket(udp.get(), {AF_INET}));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(io::IsListeningStreamSocket(pipe_fds[0], {AF_INET, AF_UNIX})) << "not a socket";
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // An invalid descriptor gives plain false.
  EXPECT_FALSE(io::IsListeningStreamSocket(-1, {AF_UNIX}));
}

}  // namespace
