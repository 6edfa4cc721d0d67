/*
 * Runs a PortServer and its clients against each other over a Unix socket in a temporary
 * directory. Requests travel from PortClient, or from hand-made bytes, through the server to the
 * fixture's handler, which counts resets and sends back a fixed reply. The tests then compare the
 * returned status with those counters to tell a request that was handled from one refused earlier.
 * Each test starts its own server, and where a child process is needed it is forked first.
 */
#include "platform/fsfilter/port.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/testing/forked_child.h"
#include "platform/testing/temp_dir.h"
#include "platform/fsfilter/filter.h"

namespace {

namespace fsf = platform::fsfilter;
using platform::HResult;

class PortTest : public ::testing::Test {
 protected:
  // The handler captures the fixture, so the server must be gone before the fixture is. Tests keep
  // it in a local variable, which ends with the test body.
  std::unique_ptr<fsf::PortServer> Serve() {
    return fsf::PortServer::Serve(path_, [this](std::uint32_t code, std::span<const std::uint8_t> message,
                                                std::vector<std::uint8_t>& reply) -> HResult {
      // Leaves before the counters are touched, so resets_ counts reset requests and nothing else.
      if (code != fsf::port_request::kReset) return platform::hresult::kNotImpl;
      ++resets_;
      last_size_ = message.size();
      reply = {7, 8};
      return platform::hresult::kOk;
    });
  }

  // Sends raw bytes on a fresh connection and returns the reply frame.
  std::vector<std::uint8_t> Raw(const std::vector<std::uint8_t>& bytes) {
    // SOCK_SEQPACKET keeps message boundaries: one send is one frame, and one recv yields one
    // whole reply if it fits the buffer.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    std::vector<std::uint8_t> reply(256);
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    // A closed connection (0) and an error (-1) both become an empty vector, which status_of below
    // turns into 0.
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return reply;
  }

  // Must stay above path_, whose initializer calls it; members are initialized in order of
  // declaration.
  platform::testing::TempDir dir_{"port"};
  std::string path_ = dir_.File("StromComm");
  // Atomic because the handler runs on the server's threads while the test body reads the
  // counters.
  std::atomic<int> resets_{0};
  std::atomic<std::size_t> last_size_{0};
};

TEST_F(PortTest, RegisterThenResetReachesTheHandler) {
  auto server = Serve();
  std::unique_ptr<fsf::PortClient> a, b;
  ASSERT_EQ(fsf::PortClient::Connect(path_, a), platform::hresult::kOk);
  ASSERT_EQ(fsf::PortClient::Connect(path_, b), platform::hresult::kOk);
  EXPECT_NE(a->client_id(), 0u);
  EXPECT_NE(a->client_id(), b->client_id());

  std::vector<std::uint8_t> reply;
  EXPECT_EQ(a->Send(fsf::PortMessage(fsf::port_request::kReset), &reply), platform::hresult::kOk);
  EXPECT_EQ(resets_, 1);
  // A message built from a code alone reaches the handler as 16 bytes.
  EXPECT_EQ(last_size_, 16u);
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(a->Send(fsf::PortMessage(4)), platform::hresult::kNotImpl);
}

TEST_F(PortTest, MalformedMessagesGetInvalidArgument) {
  auto server = Serve();
  auto status_of = [](const std::vector<std::uint8_t>& frame) {
    // Puts the first four bytes together with the lowest first: 0x57, 0x00, 0x07, 0x80 become
    // 0x80070057.
    return frame.size() >= 4 ? static_cast<HResult>(frame[0] | frame[1] << 8 | frame[2] << 16 | frame[3] << 24) : 0;
  };
  std::vector<std::uint8_t> wrong_first_word = fsf::PortMessage(fsf::port_request::kReset);
  // The length and the code stay right, so the first word is the sole ground for refusal.
  wrong_first_word[0] = 2;
  const std::vector<std::uint8_t> cases[] = {
      {1, 0, 0, 0, 80, 0, 0, 0},                      // shorter than the header
      wrong_first_word,                               // not a request
      fsf::PortMessage(fsf::port_request::kRegister),  // registration without its fields
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(Raw(c)), platform::hresult::kInvalidArg);
  EXPECT_EQ(resets_, 0);
}

TEST_F(PortTest, NoServerStaleSocketAndSecondServer) {
  std::unique_ptr<fsf::PortClient> client;
  // This is the HRESULT form of Win32 error 2, file not found: nothing exists at the path yet.
  EXPECT_EQ(fsf::PortClient::Connect(path_, client), static_cast<HResult>(0x80070002u));
  EXPECT_EQ(client, nullptr);
  {
    auto first = Serve();
    try {
      auto second = Serve();
      ADD_FAILURE() << "a served port was taken over";
    } catch (const fsf::FilterError& e) {
      EXPECT_EQ(e.status(), platform::status::kAlreadyExists);
    }
    // The refused server took nothing from the one that serves.
    EXPECT_EQ(fsf::PortClient::Connect(path_, client), platform::hresult::kOk);
    client.reset();
  }
  // A socket file left behind by a server that ended without removing it.
  const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  // Binding needs a free path, so this also shows that the first server removed its socket file
  // when the block ended.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  // The path exists again, as it did for the refused second server, but nobody listens on it now,
  // so serving must succeed.
  auto server = Serve();
  EXPECT_EQ(fsf::PortClient::Connect(path_, client), platform::hresult::kOk);
}

TEST_F(PortTest, OtherUsersAreTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The client is a child forked before the server's threads start, let go
  // once it serves.
  platform::testing::ForkedChild child([&] {
    // The group goes first, since after setuid the process may no longer change it. Exit code 2
    // keeps a failed switch of user apart from 0, refused, and 1, served.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    std::unique_ptr<fsf::PortClient> client;
    const HResult hr = fsf::PortClient::Connect(path_, client);
    return hr < 0 ? 0 : 1;
  });
  ASSERT_TRUE(child.forked()) << child.why();
  auto server = Serve();
  ::chmod(dir_.str().c_str(), 0755);
  ::chmod(path_.c_str(), 0666);  // the socket mode alone must not be what keeps them out
  // Released only once the server runs and the modes are open; an earlier connect could fail for
  // want of a socket or of permission, and the test would pass for the wrong reason.
  child.Start();
  EXPECT_EQ(child.Wait(), 0) << "a client of another user was served";
  EXPECT_EQ(resets_, 0);
}

}  // namespace
