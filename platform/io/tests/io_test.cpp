#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "platform/io.h"

using platform::UniqueFd;
namespace io = platform::io;

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A connected pair of stream sockets whose send buffer is small, so that a
// large write is cut into many short ones.
void SocketPair(UniqueFd& a, UniqueFd& b) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  a.reset(fds[0]);
  b.reset(fds[1]);
  const int small = 4096;
  ::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(b.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + i / 977);
  return s;
}

}  // namespace

TEST(UniqueFd, ClosesOnceWhateverPathTheDescriptorTakes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd r(fds[0]);
    UniqueFd w(fds[1]);
    UniqueFd moved(std::move(r));
    EXPECT_FALSE(r);
    EXPECT_EQ(moved.get(), fds[0]);
    w = std::move(moved);  // closes the write end, takes the read end
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_TRUE(IsOpen(fds[0]));
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wself-move"
#endif
    w = std::move(w);  // self-move keeps it
#ifdef __clang__
#pragma clang diagnostic pop
#endif
    EXPECT_TRUE(IsOpen(fds[0]));
  }
  EXPECT_FALSE(IsOpen(fds[0]));

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd kept(fds[0]);
  const int raw = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_EQ(kept.Close(), 0);  // holding none is success
  EXPECT_TRUE(IsOpen(raw));
  UniqueFd again(raw);
  again.reset(raw);  // the same descriptor is not closed under the owner
  EXPECT_TRUE(IsOpen(raw));
  EXPECT_EQ(again.Close(), 0);
  EXPECT_FALSE(IsOpen(raw));
  UniqueFd w(fds[1]);
  const int bad = ::dup(w.get());
  ::close(bad);
  UniqueFd stale(bad);
  EXPECT_EQ(stale.Close(), EBADF);
}

TEST(Io, ShortAndInterruptedTransfersComeOutWhole) {
  UniqueFd a, b;
  SocketPair(a, b);
  const std::string data = Pattern(1 << 20);

  // Signals with a handler that does not restart system calls interrupt the
  // writer while the reader is slow.
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    written = io::WriteAll(a.get(), data);
    done = true;
    a.reset();  // the reader sees the end of the stream
  });
  const pthread_t target = writer.native_handle();
  std::thread poker([&] {
    while (!done) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::yield();
    }
  });
  // Reads in pieces that the socket hands out shorter still, until a short
  // count says the stream ended.
  std::string got;
  char piece[1000];
  for (;;) {
    const ssize_t n = io::ReadAll(b.get(), piece, sizeof piece);
    ASSERT_GE(n, 0);
    got.append(piece, static_cast<std::size_t>(n));
    if (n < static_cast<ssize_t>(sizeof piece)) break;
  }
  writer.join();
  poker.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(io::ReadAll(b.get(), piece, sizeof piece), 0);

  EXPECT_FALSE(io::WriteAll(-1, "x", 1));  // failures keep errno
  EXPECT_EQ(errno, EBADF);
}

TEST(Io, PositionedTransfersAndWholeFiles) {
  char name[] = "/tmp/norva-io-test.XXXXXX";
  UniqueFd f(::mkstemp(name));
  ASSERT_TRUE(f);
  ::unlink(name);
  const std::string data = Pattern(200000);
  ASSERT_TRUE(io::WriteAll(f.get(), data));
  ASSERT_TRUE(io::WriteAllAt(f.get(), "XY", 2, 10));
  std::string expected = data;
  expected.replace(10, 2, "XY");

  char at[4];
  EXPECT_EQ(io::ReadAllAt(f.get(), at, 4, 9), 4);
  EXPECT_EQ(std::string(at, 4), expected.substr(9, 4));
  EXPECT_EQ(io::ReadAllAt(f.get(), at, 4, static_cast<off_t>(data.size() - 1)), 1);  // the end comes first

  ASSERT_EQ(::lseek(f.get(), 0, SEEK_SET), 0);
  std::string all = "old content";
  ASSERT_TRUE(io::ReadToEnd(f.get(), all));
  EXPECT_EQ(all, expected);

  ASSERT_EQ(::lseek(f.get(), 0, SEEK_SET), 0);
  EXPECT_FALSE(io::ReadToEnd(f.get(), all, data.size() - 1));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_TRUE(all.empty());
  ASSERT_EQ(::lseek(f.get(), 0, SEEK_SET), 0);
  EXPECT_TRUE(io::ReadToEnd(f.get(), all, data.size()));  // exactly the limit is taken

  UniqueFd none;
  EXPECT_FALSE(io::ReadToEnd(none.get(), all));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(io::ReadAll(none.get(), at, 1), -1);
  EXPECT_EQ(errno, EBADF);
}
