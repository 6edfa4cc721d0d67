#include "platform/fsfilter/drv_port.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/fsfilter/port.h"

namespace {

namespace fsf = platform::fsfilter;
using platform::HResult;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t Word(const Bytes& b, std::size_t offset) {
  return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | static_cast<std::uint32_t>(b[offset + 3]) << 24;
}

// An allocator that counts what it hands out, and can refuse.
struct Heap {
  std::set<void*> live;
  std::vector<std::uint32_t> tags;
  bool refuse = false;

  static void* Allocate(void* context, std::size_t size, std::uint32_t tag) {
    auto* heap = static_cast<Heap*>(context);
    heap->tags.push_back(tag);
    if (heap->refuse) return nullptr;
    void* block = std::malloc(size);
    heap->live.insert(block);
    return block;
  }
  static void Free(void* context, void** block) {
    auto* heap = static_cast<Heap*>(context);
    EXPECT_EQ(heap->live.erase(*block), 1u) << "freed what was not allocated";
    std::free(*block);
    *block = nullptr;
  }
};

// A filter of the test's making on the port's socket: answers each message
// with the next frame of `replies` (a frame is the HRESULT word and the data)
// and keeps what it received.
class ScriptedFilter {
 public:
  ScriptedFilter(const std::string& path, std::vector<Bytes> replies) : replies_(std::move(replies)) {
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    thread_ = std::thread([this] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      Bytes buffer(4096);
      for (const Bytes& reply : replies_) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received.emplace_back(buffer.begin(), buffer.begin() + n);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      // Holds the connection until the client closes it.
      while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
      }
      closed = true;
      ::close(fd);
    });
  }
  ~ScriptedFilter() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

  static Bytes Frame(HResult hr, Bytes data = {}) {
    Bytes frame = {static_cast<std::uint8_t>(hr), static_cast<std::uint8_t>(hr >> 8),
                   static_cast<std::uint8_t>(hr >> 16), static_cast<std::uint8_t>(static_cast<std::uint32_t>(hr) >> 24)};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
  }

  std::vector<Bytes> received;
  std::atomic<bool> closed{false};

 private:
  std::vector<Bytes> replies_;
  int listen_ = -1;
  std::thread thread_;
};

class DrvPortTest : public ::testing::Test {
 protected:
  DrvPortTest() { ::setenv("NORVA_RPC_DIR", dir_.str().c_str(), 1); }
  ~DrvPortTest() override { ::unsetenv("NORVA_RPC_DIR"); }

  HResult Connect(std::uint32_t flags = 8, std::uint32_t value_c = 0) {
    return fsf::DrvPortConnect(&connection_, &client_id_, 50, flags, value_c, 3, &Heap::Allocate, &Heap::Free, &heap_);
  }

  platform::testing::TempDir dir_{"drvport"};
  Heap heap_;
  fsf::DrvPortConnection* connection_ = nullptr;
  std::uint32_t client_id_ = 0;
};

TEST_F(DrvPortTest, ConnectRegistersResetReachesTheFilterAndCloseReleasesAll) {
  std::atomic<int> resets{0};
  std::atomic<std::size_t> size{0};
  auto server = fsf::PortServer::Serve(fsf::PortPath(), [&](std::uint32_t code, std::span<const std::uint8_t> message,
                                                           Bytes&) -> HResult {
    if (code != fsf::port_request::kReset) return platform::hresult::kNotImpl;
    ++resets;
    size = message.size();
    return platform::hresult::kOk;
  });
  ASSERT_EQ(Connect(), platform::hresult::kOk);
  ASSERT_NE(connection_, nullptr);
  EXPECT_NE(client_id_, 0u);
  EXPECT_EQ(connection_->client_id, client_id_);
  EXPECT_EQ(heap_.tags, std::vector<std::uint32_t>{fsf::drv_port_tag::kConnection});
  EXPECT_EQ(fsf::DrvPortSendReset(connection_), platform::hresult::kOk);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(fsf::DrvPortClose(&connection_), platform::hresult::kOk);
  EXPECT_EQ(connection_, nullptr);
  EXPECT_TRUE(heap_.live.empty());
  // Closing again, or nothing, does nothing.
  EXPECT_EQ(fsf::DrvPortClose(&connection_), platform::hresult::kOk);
  EXPECT_EQ(fsf::DrvPortClose(nullptr), platform::hresult::kOk);
}

TEST_F(DrvPortTest, TheRegistrationCarriesTheValuesAndFallsBackToTheOlderCode) {
  const Bytes id_reply = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0};
  ScriptedFilter filter(fsf::PortPath(),
                        {ScriptedFilter::Frame(platform::hresult::kNotImpl), ScriptedFilter::Frame(0, id_reply),
                         ScriptedFilter::Frame(0)});
  client_id_ = 7;
  ASSERT_EQ(Connect(2 | 8, 9), platform::hresult::kOk);
  EXPECT_EQ(client_id_, 0x1234u);
  EXPECT_EQ(fsf::DrvPortSendReset(connection_), platform::hresult::kOk);
  fsf::DrvPortClose(&connection_);
  ASSERT_EQ(filter.received.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Bytes& m = filter.received[i];
    ASSERT_EQ(m.size(), 48u);
    EXPECT_EQ(Word(m, 0), 1u);
    EXPECT_EQ(Word(m, 4), i == 0 ? 102u : 2u);
    const std::uint32_t fields[] = {7, 50, 10, 9, 3};
    for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(Word(m, 16 + 4 * f), fields[f]) << "field " << f;
    EXPECT_EQ(Bytes(m.begin() + 36, m.end()), Bytes(12, 0));
  }
  EXPECT_EQ(filter.received[2], (Bytes{1, 0, 0, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(heap_.live.empty());
}

TEST_F(DrvPortTest, FailuresLeaveNothingOpenOrAllocated) {
  // No filter.
  EXPECT_EQ(Connect(), static_cast<HResult>(0x80070002u));
  EXPECT_EQ(connection_, nullptr);
  EXPECT_TRUE(heap_.live.empty());
  // Both registrations refused: the second's failure.
  {
    ScriptedFilter filter(fsf::PortPath(), {ScriptedFilter::Frame(platform::hresult::kNotImpl),
                                            ScriptedFilter::Frame(platform::hresult::kAccessDenied)});
    EXPECT_EQ(Connect(), platform::hresult::kAccessDenied);
    EXPECT_EQ(connection_, nullptr);
    EXPECT_TRUE(heap_.live.empty());
  }
  ::unlink(fsf::PortPath().c_str());
  // A registration reply that is not 16 bytes.
  {
    ScriptedFilter filter(fsf::PortPath(), {ScriptedFilter::Frame(0, Bytes(12, 0))});
    EXPECT_EQ(Connect(), platform::hresult::kUnexpected);
    EXPECT_EQ(connection_, nullptr);
    EXPECT_TRUE(heap_.live.empty());
  }
}

TEST_F(DrvPortTest, BadArgumentsAreRefusedBeforeAnythingIsOpened) {
  auto server = fsf::PortServer::Serve(fsf::PortPath(), nullptr);
  struct Case {
    const char* what;
    std::uint32_t flags, value_c;
  };
  for (const Case& c : {Case{"flag bit 1 without value C", 2, 0}, Case{"value C without flag bit 1", 8, 5}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Connect(c.flags, c.value_c), platform::hresult::kInvalidArg);
  }
  EXPECT_EQ(fsf::DrvPortConnect(nullptr, &client_id_, 50, 8, 0, 3, &Heap::Allocate, &Heap::Free, &heap_),
            platform::hresult::kInvalidArg);
  EXPECT_EQ(fsf::DrvPortConnect(&connection_, &client_id_, 50, 8, 0, 3, nullptr, &Heap::Free, &heap_),
            platform::hresult::kInvalidArg);
  EXPECT_EQ(fsf::DrvPortConnect(&connection_, &client_id_, 50, 8, 0, 3, &Heap::Allocate, nullptr, &heap_),
            platform::hresult::kInvalidArg);
  EXPECT_TRUE(heap_.tags.empty());
  heap_.refuse = true;
  EXPECT_EQ(Connect(), platform::hresult::kOutOfMemory);
  EXPECT_EQ(connection_, nullptr);
  EXPECT_EQ(fsf::DrvPortSendReset(nullptr), platform::hresult::kInvalidArg);
  fsf::DrvPortConnection closed;
  EXPECT_EQ(fsf::DrvPortSendReset(&closed), platform::hresult::kNoInterface);
}

}  // namespace
