/*
 * Tests the DrvPort functions byte by byte over real sockets in a temporary directory. The other
 * end is PortServer itself, a ScriptedFilter that answers from a fixed list, or a FakeFilter whose
 * answers the test sets as it goes. Both fakes record what they receive on a thread of their own,
 * so tests compare exact packets. Allocations go through Heap, which shows which tags were asked
 * for and whether a block was left behind.
 */
#include "platform/fsfilter/drv_port.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "platform/fsfilter/port.h"

namespace {

namespace fsf = platform::fsfilter;
using platform::HResult;
using Bytes = std::vector<std::uint8_t>;

// Reads a little-endian word: EF BE AD DE gives 0xDEADBEEF. The top byte is widened first, since
// shifting it by 24 as an int could overflow.
std::uint32_t Word(const Bytes& b, std::size_t offset) {
  return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | static_cast<std::uint32_t>(b[offset + 3]) << 24;
}

// An allocator that counts what it hands out, and can refuse.
struct Heap {
  // Blocks handed out and not yet given back; an empty set means that nothing leaked.
  std::set<void*> live;
  std::vector<std::uint32_t> tags;
  bool refuse = false;

  static void* Allocate(void* context, std::size_t size, std::uint32_t tag) {
    auto* heap = static_cast<Heap*>(context);
    // Recorded before the refusal, so an empty list proves that the allocator was not asked at
    // all.
    heap->tags.push_back(tag);
    if (heap->refuse) return nullptr;
    void* block = std::malloc(size);
    heap->live.insert(block);
    return block;
  }
  static void Free(void* context, void** block) {
    auto* heap = static_cast<Heap*>(context);
    // erase returns 0 for a block freed twice or one that came from elsewhere.
    EXPECT_EQ(heap->live.erase(*block), 1u) << "freed what was not allocated";
    std::free(*block);
    *block = nullptr;
  }
};

// A listening socket at `path`, as the filter's port.
int Listen(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Once this returns a client can connect, even if the filter's thread has not reached accept
  // yet.
  EXPECT_EQ(::listen(fd, 1), 0);
  return fd;
}

// A filter of the test's making on the port's socket: answers each message
// with the next frame of `replies` (a frame is the HRESULT word and the data)
// and keeps what it received.
class ScriptedFilter {
 public:
  // Listens before starting the thread, so the port is there when the constructor returns.
  ScriptedFilter(const std::string& path, std::vector<Bytes> replies) : replies_(std::move(replies)) {
    listen_ = Listen(path);
    thread_ = std::thread([this] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      Bytes buffer(4096);
      for (const Bytes& reply : replies_) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        // Stored before the reply goes out, so a client that has its answer finds its request
        // recorded.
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
  // The shutdown wakes a thread still waiting in accept. With a client connected, the join lasts
  // until that client closes, so the test has to close its connection before the filter leaves
  // scope.
  ~ScriptedFilter() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

  // The HRESULT goes in little-endian: 0x80070005 becomes 05 00 07 80.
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

// Points the runtime directory at a temporary one, so each test has a port path of its own. `dir_`
// is a member and therefore exists before the constructor's body uses it.
class DrvPortTest : public ::testing::Test {
 protected:
  DrvPortTest() { ::setenv("NORVA_RPC_DIR", dir_.str().c_str(), 1); }
  ~DrvPortTest() override { ::unsetenv("NORVA_RPC_DIR"); }

  // `client_id_` goes in as the wanted id and comes back as the given one. The 50 and the 3 are
  // the values that the registration test looks for in the packet.
  HResult Connect(std::uint32_t flags = 8, std::uint32_t value_c = 0) {
    return fsf::DrvPortConnect(&connection_, &client_id_, 50, flags, value_c, 3, &Heap::Allocate, &Heap::Free, &heap_);
  }

  platform::testing::TempDir dir_{"drvport"};
  Heap heap_;
  fsf::DrvPortConnection* connection_ = nullptr;
  std::uint32_t client_id_ = 0;
};

// Runs against the real PortServer, covering connect, one request and close in turn.
TEST_F(DrvPortTest, ConnectRegistersResetReachesTheFilterAndCloseReleasesAll) {
  // Atomic because the handler runs on the server's thread.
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
  // The wanted id was 0, so the server had to choose one.
  EXPECT_NE(client_id_, 0u);
  EXPECT_EQ(connection_->client_id, client_id_);
  // A connection costs a single block.
  EXPECT_EQ(heap_.tags, std::vector<std::uint32_t>{fsf::drv_port_tag::kConnection});
  EXPECT_EQ(fsf::DrvPortSendReset(connection_), platform::hresult::kOk);
  EXPECT_EQ(resets, 1);
  // A reset is the bare 16-byte header.
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(fsf::DrvPortClose(&connection_), platform::hresult::kOk);
  EXPECT_EQ(connection_, nullptr);
  EXPECT_TRUE(heap_.live.empty());
  // Closing again, or nothing, does nothing.
  EXPECT_EQ(fsf::DrvPortClose(&connection_), platform::hresult::kOk);
  EXPECT_EQ(fsf::DrvPortClose(nullptr), platform::hresult::kOk);
}

// The filter refuses the first registration, accepts the second and answers the reset, so three
// requests are expected in that order.
TEST_F(DrvPortTest, TheRegistrationCarriesTheValuesAndFallsBackToTheOlderCode) {
  // The id takes bytes 12 to 15, low byte first: 34 12 00 00 is 0x1234.
  const Bytes id_reply = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0};
  ScriptedFilter filter(fsf::PortPath(),
                        {ScriptedFilter::Frame(platform::hresult::kNotImpl), ScriptedFilter::Frame(0, id_reply),
                         ScriptedFilter::Frame(0)});
  // The wanted id, sent as the first field and replaced by the filter's 0x1234.
  client_id_ = 7;
  // Flags 2 | 8 make the 10 expected below. Bit 1 is set because a value C of 9 goes with it.
  ASSERT_EQ(Connect(2 | 8, 9), platform::hresult::kOk);
  EXPECT_EQ(client_id_, 0x1234u);
  EXPECT_EQ(fsf::DrvPortSendReset(connection_), platform::hresult::kOk);
  fsf::DrvPortClose(&connection_);
  ASSERT_EQ(filter.received.size(), 3u);
  // Both tries carry the same 48 bytes except for the code, 102 first and then 2.
  for (std::size_t i = 0; i < 2; ++i) {
    const Bytes& m = filter.received[i];
    ASSERT_EQ(m.size(), 48u);
    EXPECT_EQ(Word(m, 0), 1u);
    EXPECT_EQ(Word(m, 4), i == 0 ? 102u : 2u);
    const std::uint32_t fields[] = {7, 50, 10, 9, 3};
    for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(Word(m, 16 + 4 * f), fields[f]) << "field " << f;
    // The header and five words end at 16 + 20 = 36, and the other 12 bytes are zero.
    EXPECT_EQ(Bytes(m.begin() + 36, m.end()), Bytes(12, 0));
  }
  EXPECT_EQ(filter.received[2], (Bytes{1, 0, 0, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(heap_.live.empty());
}

// Goes through the ways a connect can fail and checks after each that the pointer is null and the
// heap empty.
TEST_F(DrvPortTest, FailuresLeaveNothingOpenOrAllocated) {
  // No filter.
  EXPECT_EQ(Connect(), static_cast<HResult>(0x80070002u));
  EXPECT_EQ(connection_, nullptr);
  EXPECT_TRUE(heap_.live.empty());
  // Both registrations refused: the second's failure.
  {
    // The two failures differ, so the result shows which of them is returned.
    ScriptedFilter filter(fsf::PortPath(), {ScriptedFilter::Frame(platform::hresult::kNotImpl),
                                            ScriptedFilter::Frame(platform::hresult::kAccessDenied)});
    EXPECT_EQ(Connect(), platform::hresult::kAccessDenied);
    EXPECT_EQ(connection_, nullptr);
    EXPECT_TRUE(heap_.live.empty());
  }
  ::unlink(fsf::PortPath().c_str());
  // A registration reply that is not 16 bytes.
  {
    // A ScriptedFilter leaves its socket file behind, hence the unlink before this second bind.
    // The 12 bytes make a frame of 16 with the HRESULT, so the test also shows that the size is
    // counted without that word.
    ScriptedFilter filter(fsf::PortPath(), {ScriptedFilter::Frame(0, Bytes(12, 0))});
    EXPECT_EQ(Connect(), platform::hresult::kUnexpected);
    EXPECT_EQ(connection_, nullptr);
    EXPECT_TRUE(heap_.live.empty());
  }
}

// A live server is listening, so a refusal here cannot come from a missing port.
TEST_F(DrvPortTest, BadArgumentsAreRefusedBeforeAnythingIsOpened) {
  auto server = fsf::PortServer::Serve(fsf::PortPath(), nullptr);
  struct Case {
    const char* what;
    std::uint32_t flags, value_c;
  };
  // Flag bit 1 and value C belong together: either one without the other is refused.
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
  // Heap notes a tag on every call, so none here means that the checks come before the first
  // allocation.
  EXPECT_TRUE(heap_.tags.empty());
  // With good arguments again, the allocator's refusal is now the one thing that can fail.
  heap_.refuse = true;
  EXPECT_EQ(Connect(), platform::hresult::kOutOfMemory);
  EXPECT_EQ(connection_, nullptr);
  EXPECT_EQ(fsf::DrvPortSendReset(nullptr), platform::hresult::kInvalidArg);
  // A connection that was not opened gives an error other than the one for a null pointer.
  fsf::DrvPortConnection closed;
  EXPECT_EQ(fsf::DrvPortSendReset(&closed), platform::hresult::kNoInterface);
}

// ---------------------------------------------------------------------------
// The requests and the filter's messages, against a filter of the test's
// making: it answers registration, answers every other request with what
// `answer` says (an HRESULT frame) and keeps what it received; Push sends the
// client a message of its own.
class FakeFilter {
 public:
  using Answer = std::function<Bytes(const Bytes& request)>;
  // Takes a single connection and answers it until it closes; a test that needs a second
  // connection makes a new filter.
  explicit FakeFilter(const std::string& path) {
    listen_ = Listen(path);
    thread_ = std::thread([this] {
      // Written before `connected_` is set. Push waits for that promise, so it does not read the
      // descriptor too early.
      fd_ = ::accept(listen_, nullptr, nullptr);
      connected_.set_value();
      if (fd_ < 0) return;
      Bytes buffer(128 * 1024);
      for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        const Bytes request(buffer.begin(), buffer.begin() + n);
        Bytes frame;
        {
          // Held while `answer_` runs, so OnRequest cannot swap the callback in mid-call. The
          // callback must not call Received or Clear, which take the same lock.
          std::lock_guard guard(lock_);
          received_.push_back(request);
          if (Word(request, 0) == 0) continue;  // a reply to a message: never answered
          const std::uint32_t code = Word(request, 4);
          if (code == 102) {
            frame = ScriptedFilter::Frame(0, Bytes(16, 0));
            // 4 bytes of HRESULT, then offset 12 of the data: the client becomes number 42, which
            // SetUp checks.
            frame[4 + 12] = 42;
          } else {
            // With no callback set, a request succeeds without data.
            frame = answer_ ? answer_(request) : ScriptedFilter::Frame(0);
          }
        }
        ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
      }
    });
  }
  // The thread may be blocked in accept or in recv, so both sockets are shut down. They are closed
  // after the join, once it no longer uses them.
  ~FakeFilter() {
    ::shutdown(listen_, SHUT_RDWR);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_);
  }
  void OnRequest(Answer answer) {
    std::lock_guard guard(lock_);
    answer_ = std::move(answer);
  }
  // Requests after the registration.
  std::vector<Bytes> Received() {
    // Skips the registration at index 0, so it has to have arrived first; SetUp's connect sees to
    // that.
    std::lock_guard guard(lock_);
    return std::vector<Bytes>(received_.begin() + 1, received_.end());
  }
  void Clear() {
    // Keeps the registration, because Received counts on it being there.
    std::lock_guard guard(lock_);
    received_.resize(1);
  }
  // Sends from the test's thread, outside any request.
  void Push(const Bytes& message) {
    connected_future_.wait();
    ASSERT_EQ(::send(fd_, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  }

 private:
  std::mutex lock_;
  Answer answer_;
  std::vector<Bytes> received_;
  int listen_ = -1;
  int fd_ = -1;
  std::promise<void> connected_;
  // Taken from `connected_`, so it has to be declared below it.
  std::shared_future<void> connected_future_ = connected_.get_future().share();
  std::thread thread_;
};

// Little-endian words, then raw bytes.
Bytes Words(std::initializer_list<std::uint32_t> words, const Bytes& tail = {}) {
  // {1, 7} becomes 01 00 00 00 07 00 00 00.
  Bytes b;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Utf16(const std::string& ascii) {
  // Two bytes for each ASCII character and two for the terminator, so "ab" takes 6 bytes.
  Bytes b;
  for (char c : ascii) b.push_back(static_cast<std::uint8_t>(c)), b.push_back(0);
  b.push_back(0), b.push_back(0);
  return b;
}

// Starts each test with a registered connection, and on the way out checks that the test released
// all it was given.
class DrvPortRequestTest : public DrvPortTest {
 protected:
  void SetUp() override {
    filter_ = std::make_unique<FakeFilter>(fsf::PortPath());
    // Connects through the entry for messages, which allows the time limits that the message tests
    // use.
    ASSERT_EQ(fsf::DrvPortConnectForMessages(&connection_, &client_id_, 50, 0, 3, &Heap::Allocate, &Heap::Free, &heap_),
              platform::hresult::kOk);
    ASSERT_EQ(client_id_, 42u);
    // Drops the tags of the connect, leaving those of the request under test.
    heap_.tags.clear();
  }
  void TearDown() override {
    // The close comes first because the connection holds blocks of its own.
    fsf::DrvPortClose(&connection_);
    EXPECT_TRUE(heap_.live.empty()) << "memory left behind";
  }
  std::unique_ptr<FakeFilter> filter_;
};

// Each form's builder, by a code of that form: the exact bytes sent, the
// reply taken, the allocator tag of a message whose size depends on what it
// carries.
TEST_F(DrvPortRequestTest, EachFormSendsItsExactBytes) {
  // Shared by the rows below, which pass addresses of these into the calls.
  std::uint8_t reply[256] = {};
  std::uint32_t got = 0, word = 0;
  const std::uint32_t zero = 0, seven = 7;
  const Bytes entry_data = {0xAA, 0xBB};
  const fsf::DrvPortEntry entries[] = {{0x55, 2, entry_data}};
  const std::array<std::uint32_t, 8> values = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint32_t three[] = {10, 11, 12};
  // Fifteen words take 60 bytes, and the name follows there.
  Bytes parameterised = Words({1, 3, 0, 0, 6, 42, 0, 1, 2, 3, 4, 5, 6, 7, 8}, {'n', 'a', 'm', 'e'});
  // 60 + 32 = 92: the name has a field of 32 bytes, filled up with zeros.
  parameterised.resize(92, 0);
  parameterised = Words({}, parameterised);
  // The entry's part: five words with the entry's 0x55 and 2 among them, then its two bytes.
  const Bytes tail = Words({1, 2, 0x55, 2, 0}, entry_data);
  parameterised.insert(parameterised.end(), tail.begin(), tail.end());
  struct Case {
    const char* what;
    std::function<HResult()> call;
    Bytes sent;
    Bytes answer;                      // the filter's reply data
    std::optional<std::uint32_t> tag;  // the message's block
  };
  const std::uint32_t two_values[] = {1, 2};
  const std::uint8_t byte = 0xAA;
  // Big enough to need a block from the allocator; the small data row expects none.
  const Bytes large(5000, 0x42);
  const Bytes record(64, 0x11);
  Bytes marked = record;
  // Bytes 52 to 55 are expected as the word 3 in place of the caller's 0x11 bytes, so the call has
  // to write its mark over the record it sends.
  marked[52] = 3, marked[53] = marked[54] = marked[55] = 0;
  // Each row gives a call, the packet it must send, the data sent back and the tag of the block it
  // may allocate. The switch row for 112 expects 111 on the wire, so the code sent may be the
  // other one of the pair. The 64-bit value 0x1122334455667788 goes out as two words, low one
  // first: 0x55667788, then 0x11223344. Code 72 puts the string's length before it, 6 for "ab"
  // with its terminator.
  const Case cases[] = {
      {"header", [&] { return fsf::DrvPortSend(connection_, 7); }, Words({1, 7, 0, 0}), {}, {}},
      {"pair, on", [&] { return fsf::DrvPortSendSwitch(connection_, 112, true); }, Words({1, 111, 0, 0}), {}, {}},
      {"pair, off", [&] { return fsf::DrvPortSendSwitch(connection_, 18, false); }, Words({1, 18, 0, 0}), {}, {}},
      {"one value", [&] { return fsf::DrvPortSendValue(connection_, 9, 5); }, Words({1, 9, 0, 0, 5}), {}, {}},
      {"two values", [&] { return fsf::DrvPortSendValues(connection_, 76, 1, 2); }, Words({1, 76, 0, 0, 1, 2}), {}, {}},
      {"word back",
       [&] { return fsf::DrvPortQueryWord(connection_, 31, nullptr, &word); },
       Words({1, 31, 0, 0}),
       Words({0x1234}),
       {}},
      {"value and word back",
       [&] { return fsf::DrvPortQueryWord(connection_, 4, &seven, &word); },
       Words({1, 4, 0, 0, 7}),
       Words({9}),
       {}},
      {"three values, caller's buffer",
       [&] { return fsf::DrvPortQuery(connection_, 15, three, reply, sizeof reply, &got); },
       Words({1, 15, 0, 0, 10, 11, 12}),
       Bytes(100, 1),
       {}},
      {"fixed 16-byte reply",
       [&] { return fsf::DrvPortQuery(connection_, 70, {}, reply, 16, &got); },
       Words({1, 70, 0, 0}),
       Bytes(16, 2),
       {}},
      {"string", [&] { return fsf::DrvPortSendString(connection_, 36, u"ab", 0, reply, 40, &got); },
       Words({1, 36, 0, 0}, Utf16("ab")), Bytes(40, 3), 3004 + 7},
      {"string after its length",
       [&] { return fsf::DrvPortSendString(connection_, 72, u"ab", 0, nullptr, 0, &got); },
       Words({1, 72, 0, 0, 6}, Utf16("ab")),
       {},
       3004 + 7},
      {"string after a value",
       [&] { return fsf::DrvPortSendString(connection_, 38, u"x", 0x1122334455667788ull, nullptr, 0, &got); },
       Words({1, 38, 0, 0, 0x55667788, 0x11223344}, Utf16("x")),
       {},
       3004 + 7},
      {"ANSI string", [&] { return fsf::DrvPortSendAnsi(connection_, 93, "ab", reply, 8, &got); },
       Words({1, 93, 0, 0}, {'a', 'b', 0}), Bytes(8, 4), 3004 + 7},
      {"path with a second string",
       [&] { return fsf::DrvPortSendPath(connection_, 205, u"\\a", u"b"); },
       Cat(Words({1, 205, 0, 0, 0, 0, 0, 0, 0}, Utf16("\\a")), Utf16("b")),
       {},
       3004 + 12},
      {"object, no reply",
       [&] { return fsf::DrvPortObjectRequest(connection_, 9, 7, {}, nullptr, 0, nullptr); },
       Words({1, 6, 0, 0, 9, 7}),
       {},
       {}},
      {"object, 4 bytes back",
       [&] { return fsf::DrvPortObjectRequest(connection_, 9, 13, {}, reply, 4, &got); },
       Words({1, 6, 0, 0, 9, 13}),
       Words({5}),
       {}},
      {"counted strings",
       [&] {
         // Each string follows its length in bytes, terminator included: "a" counts as 4. The
         // plain value 5 comes before both.
         const std::u16string_view strings[] = {u"a", u"b"};
         const std::uint32_t value = 5;
         return fsf::DrvPortSendStrings(connection_, 59, {&value, 1}, strings, 0, {}, reply, 4, &got);
       },
       Cat(Words({1, 59, 0, 0, 5, 4}, Utf16("a")), Words({4}, Utf16("b"))), Words({1}), 3004 + 8},
      {"small data block",
       [&] {
         // The two values come first and the byte follows them directly, with no length sent.
         return fsf::DrvPortSendData(connection_, 91, two_values, {&byte, 1}, nullptr, 0, &got);
       },
       Words({1, 91, 0, 0, 1, 2}, {0xAA}),
       {},
       {}},
      {"large data block",
       [&] { return fsf::DrvPortSendData(connection_, 74, {}, large, nullptr, 0, &got); },
       Words({1, 74, 0, 0}, large),
       {},
       3004 + 9},
      {"record with its mark",
       [&] { return fsf::DrvPortSendData(connection_, 56, {}, record, reply, 4, &got); },
       Words({1, 56, 0, 0}, marked),
       Words({0}),
       {}},
      {"reply size and data length first",
       [&] {
         // On the wire come the reply size 10, the values 1 and 2, the data length 1, and then the
         // byte.
         return fsf::DrvPortSendData(connection_, 73, two_values, {&byte, 1}, reply, 10, &got);
       },
       Words({1, 73, 0, 0, 10, 1, 2, 1}, {0xAA}),
       Bytes(10, 5),
       {}},
      {"transaction", [&] { return fsf::DrvPortTransact(connection_, 202, 9, u"\\x", {}, reply, 16, &got); },
       Words({1, 202, 0, 0, 0, 0, 0, 0, 9}, Utf16("\\x")), Bytes(3, 6), 3004 + 13},
      {"parameterised, argument 0",
       [&] { return fsf::DrvPortSendParameterised(connection_, &zero, values, "name", entries, &word); }, parameterised,
       Words({77}), 3004 + 11},
  };
  // Each round clears the filter's log and the tags, so both show this row alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    filter_->Clear();
    heap_.tags.clear();
    // Holds a reference to the row, which is good until the next round sets another callback.
    filter_->OnRequest([&](const Bytes&) { return ScriptedFilter::Frame(0, c.answer); });
    EXPECT_EQ(c.call(), platform::hresult::kOk);
    const auto received = filter_->Received();
    // One call must make exactly one packet; ASSERT stops here because the next line indexes it.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], c.sent);
    // Compares the whole list, so an extra block fails the row as surely as a missing one.
    EXPECT_EQ(heap_.tags, c.tag ? std::vector<std::uint32_t>{*c.tag} : std::vector<std::uint32_t>{});
  }
  EXPECT_EQ(word, 77u);  // the last answer
  // Code 6 is the one that the object rows above send. Code 16 has no form, and the next test sees
  // it refused.
  EXPECT_EQ(fsf::DrvPortFormOf(6), fsf::DrvPortForm::kObject);
  EXPECT_EQ(fsf::DrvPortFormOf(16), fsf::DrvPortForm::kNone);
}

// What a request refuses before sending, and replies of a size other than
// the form's.
TEST_F(DrvPortRequestTest, BadArgumentsAndRepliesOfTheWrongSizeAreRefused) {
  std::uint8_t reply[64] = {};
  std::uint32_t got = 0, word = 0;
  // Given by address, since a null pointer stands for "no value" in these calls.
  const std::uint32_t zero = 0, all = 0xFFFFFFFF, one = 1;
  const std::uint32_t two[] = {1, 2};
  struct Case {
    const char* what;
    std::function<HResult()> call;
    Bytes answer;  // the reply data (with HRESULT 0), or nothing sent when empty and refused
    HResult expected;
  };
  // Code 9 exists but takes one value, so the plain send refuses it. Code 15 wants three values
  // and gets two. A name of 32 letters fills its 32-byte field and leaves no room for the
  // terminator. The string with a 0 inside is built with its length, 3, because a plain literal
  // would end at the 0.
  const Case refused[] = {
      {"a code of another form", [&] { return fsf::DrvPortSend(connection_, 9); }, {}, platform::hresult::kInvalidArg},
      {"no such code", [&] { return fsf::DrvPortSend(connection_, 16); }, {}, platform::hresult::kInvalidArg},
      {"zero value refused",
       [&] { return fsf::DrvPortSendValue(connection_, 63, 0); },
       {},
       platform::hresult::kInvalidArg},
      {"71 refuses 0",
       [&] { return fsf::DrvPortQueryWord(connection_, 71, &zero, &word); },
       {},
       platform::hresult::kInvalidArg},
      {"71 refuses all ones",
       [&] { return fsf::DrvPortQueryWord(connection_, 71, &all, &word); },
       {},
       platform::hresult::kInvalidArg},
      {"too few values",
       [&] { return fsf::DrvPortQuery(connection_, 15, two, reply, 64, &got); },
       {},
       platform::hresult::kInvalidArg},
      {"a pair that is none",
       [&] { return fsf::DrvPortSendSwitch(connection_, 19, true); },
       {},
       platform::hresult::kInvalidArg},
      {"a name too long",
       [&] { return fsf::DrvPortSendParameterised(connection_, nullptr, {}, std::string(32, 'n'), {}, &word); },
       {},
       platform::hresult::kInvalidArg},
      {"a string with a 0 inside",
       [&] { return fsf::DrvPortSendString(connection_, 110, std::u16string(u"a\0b", 3), 0, nullptr, 0, nullptr); },
       {},
       platform::hresult::kInvalidArg},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    filter_->Clear();
    EXPECT_EQ(c.call(), c.expected);
    // The refusal must come from the client itself, not from the filter's answer.
    EXPECT_TRUE(filter_->Received().empty()) << "sent all the same";
  }
  // In these rows the filter reports success, so the length of the data alone, or a count inside
  // it, makes the call fail.
  const Case wrong_size[] = {
      {"a word of 3 bytes", [&] { return fsf::DrvPortQueryWord(connection_, 1, nullptr, &word); }, Bytes(3, 0),
       platform::hresult::kUnexpected},
      {"58 short of 48",
       [&] {
         // 47 bytes come where this code wants 48, although the buffer could hold 64.
         return fsf::DrvPortQuery(connection_, 58, {&one, 1}, reply, 64, &got);
       },
       Bytes(47, 0), platform::hresult::kUnexpected},
      {"28 not filling the buffer",
       [&] {
         // Here the caller's buffer sets the size: 7 bytes for a buffer of 8 is an error.
         return fsf::DrvPortQuery(connection_, 28, {&one, 1}, reply, 8, &got);
       },
       Bytes(7, 0), platform::hresult::kUnexpected},
      {"701 empty", [&] { return fsf::DrvPortQuery(connection_, 701, {}, reply, 24, &got); }, Bytes{},
       platform::hresult::kUnexpected},
      {"36 short of 40", [&] { return fsf::DrvPortSendString(connection_, 36, u"a", 0, reply, 40, &got); },
       Bytes(39, 0), platform::hresult::kUnexpected},
      {"object 6 short of 16", [&] { return fsf::DrvPortObjectRequest(connection_, 1, 6, {}, reply, 16, &got); },
       Bytes(15, 0), platform::hresult::kUnexpected},
      {"longer than the buffer",
       [&] {
         // 9 bytes for a buffer of 8 has an error of its own, so a caller can tell a small buffer
         // from a bad reply.
         return fsf::DrvPortQuery(connection_, 33, {&one, 1}, reply, 8, &got);
       },
       Bytes(9, 0), fsf::kDrvPortInsufficientBuffer},
      {"204 whose reply header counts otherwise",
       [&] { return fsf::DrvPortTransact(connection_, 204, 0, u"a", u"b", reply, 64, &got); },
       Words({0, 0, 0, 5, 0}, Bytes(4, 0)), platform::hresult::kFail},
      {"request 3 short answer", [&] { return fsf::DrvPortSendParameterised(connection_, &one, {}, "n", {}, &word); },
       Bytes(2, 0), platform::hresult::kUnexpected},
  };
  for (const Case& c : wrong_size) {
    SCOPED_TRACE(c.what);
    // The log is not cleared in this loop, since the rows look at the result and not at what was
    // sent.
    filter_->OnRequest([&](const Bytes&) { return ScriptedFilter::Frame(0, c.answer); });
    EXPECT_EQ(c.call(), c.expected);
  }
  // The filter's own failure comes back unchanged; the feature test maps it.
  filter_->OnRequest([](const Bytes&) { return ScriptedFilter::Frame(platform::hresult::kAccessDenied); });
  EXPECT_EQ(fsf::DrvPortSend(connection_, 7), platform::hresult::kAccessDenied);
  // The same refusal that the plain send hands through comes out of the feature test as
  // kUnexpected.
  EXPECT_EQ(fsf::DrvPortHasFeature(connection_), platform::hresult::kUnexpected);
  // 0x80000 has bit 19 set and counts as having the feature. 0x7FFFF below has all the lower bits
  // set but not that one, and fails.
  filter_->OnRequest([](const Bytes&) { return ScriptedFilter::Frame(0, Words({0x80000})); });
  EXPECT_EQ(fsf::DrvPortHasFeature(connection_), platform::hresult::kOk);
  filter_->OnRequest([](const Bytes&) { return ScriptedFilter::Frame(0, Words({0x7FFFF})); });
  EXPECT_EQ(fsf::DrvPortHasFeature(connection_), platform::hresult::kFail);
  // No connection, a closed one.
  EXPECT_EQ(fsf::DrvPortSend(nullptr, 7), platform::hresult::kInvalidArg);
  fsf::DrvPortConnection closed;
  EXPECT_EQ(fsf::DrvPortSendValue(&closed, 11, 1), platform::hresult::kNoInterface);
}

// Size first: the size, then a buffer of that size from the allocator; 35
// asks again while its data outgrows the buffer; 49 takes its size from 48.
TEST_F(DrvPortRequestTest, SizeFirstRequestsAskForTheSizeThenTheData) {
  void* data = nullptr;
  std::uint32_t size = 0;
  // The counter lives in the stored callback and so lasts from call to call: the first answer is
  // the size 5, later ones are the data.
  filter_->OnRequest([n = 0](const Bytes&) mutable {
    return ++n == 1 ? ScriptedFilter::Frame(0, Words({5})) : ScriptedFilter::Frame(0, {1, 2, 3, 4, 5});
  });
  ASSERT_EQ(fsf::DrvPortQuerySized(connection_, 13, 9, &data, &size), platform::hresult::kOk);
  EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size), (Bytes{1, 2, 3, 4, 5}));
  // The two requests are identical; the filter tells size from data by their order.
  EXPECT_EQ(filter_->Received(), (std::vector<Bytes>{Words({1, 13, 0, 0, 9}), Words({1, 13, 0, 0, 9})}));
  // One block, taken once the size is known.
  EXPECT_EQ(heap_.tags, std::vector<std::uint32_t>{3004 + 6});
  // Releasing also clears the caller's pointer.
  fsf::DrvPortRelease(connection_, &data);
  EXPECT_EQ(data, nullptr);

  // 35: the data grew twice between the size and the data.
  filter_->Clear();
  // Round one: size 1, then 4 bytes, too many. Round two: size 3, then 4 bytes, again too many.
  // Round three: size 5, then 5 bytes, which fit.
  filter_->OnRequest([n = 0](const Bytes&) mutable {
    ++n;
    if (n % 2 == 1) return ScriptedFilter::Frame(0, Words({static_cast<std::uint32_t>(n)}));  // sizes 1, 3, 5
    return ScriptedFilter::Frame(0, Bytes(n < 6 ? 4 : 5, 7));  // 4 bytes (too many) twice, then 5
  });
  ASSERT_EQ(fsf::DrvPortQuerySized(connection_, 35, 1, &data, &size), platform::hresult::kOk);
  EXPECT_EQ(size, 5u);
  // Three rounds of two requests each.
  EXPECT_EQ(filter_->Received().size(), 6u);
  fsf::DrvPortRelease(connection_, &data);

  // No data: a size of 0, or an empty second reply.
  for (const Bytes& second : {Bytes{}, Bytes{1}}) {
    // `second` only picks the case: empty gives the size 4 followed by no data, and {1} gives the
    // size 0.
    filter_->OnRequest([&, n = 0](const Bytes&) mutable {
      return ++n == 1 ? ScriptedFilter::Frame(0, Words({second.empty() ? 4u : 0u})) : ScriptedFilter::Frame(0);
    });
    // Both cases are a failure even though the filter reported success. The pointer must be null
    // after it, as there is nothing to release.
    EXPECT_EQ(fsf::DrvPortQuerySized(connection_, 14, 1, &data, &size), platform::hresult::kFail);
    EXPECT_EQ(data, nullptr);
  }
  // 49 after a failed 48.
  filter_->OnRequest([](const Bytes&) { return ScriptedFilter::Frame(platform::hresult::kAccessDenied); });
  // The caller gets an error that says the size is missing, not the filter's own refusal.
  EXPECT_EQ(fsf::DrvPortQuerySized(connection_, 49, 0, &data, &size), fsf::kDrvPortNoSizeAnswer);
}

// The walk sends the path's folders from the second on, stops them at the
// first failure, and always ends with the whole path.
TEST_F(DrvPortRequestTest, APathIsWalkedFolderByFolder) {
  // The path starts at byte 36, after the header and five words. Takes the low byte of each unit,
  // which is enough for the ASCII paths used here.
  const auto path_of = [](const Bytes& request) {
    std::string path;
    for (std::size_t i = 36; i + 1 < request.size() && request[i]; i += 2) path += static_cast<char>(request[i]);
    return path;
  };
  struct Case {
    const char* path;
    std::optional<std::string> fails;  // the request the filter refuses
    std::vector<std::string> sent;
    HResult result;
  };
  // With no refusal, \a\b\c\d sends \a\b, \a\b\c and then the whole. When \a\b is refused, \a\b\c
  // is skipped, the whole path still goes out, and its success is the result. For \a\b the refused
  // request is the whole path itself, so the failure is returned. A path of one part sends nothing
  // and succeeds.
  const Case cases[] = {
      {"\\a\\b\\c\\d", std::nullopt, {"\\a\\b", "\\a\\b\\c", "\\a\\b\\c\\d"}, platform::hresult::kOk},
      {"\\a\\b\\c\\d", "\\a\\b", {"\\a\\b", "\\a\\b\\c\\d"}, platform::hresult::kOk},
      {"\\a\\b", "\\a\\b", {"\\a\\b"}, platform::hresult::kAccessDenied},
      {"\\a", std::nullopt, {}, platform::hresult::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    filter_->Clear();
    // Refuses just the path named in `fails` and accepts the others.
    filter_->OnRequest([&](const Bytes& request) {
      return ScriptedFilter::Frame(c.fails && path_of(request) == *c.fails ? platform::hresult::kAccessDenied : 0);
    });
    std::u16string wide;
    for (const char* p = c.path; *p; ++p) wide += static_cast<char16_t>(*p);
    EXPECT_EQ(fsf::DrvPortWalkPath(connection_, wide), c.result);
    std::vector<std::string> sent;
    for (const Bytes& r : filter_->Received()) {
      // Every step of the walk uses code 200, the last one included.
      EXPECT_EQ(Word(r, 4), 200u);
      sent.push_back(path_of(r));
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// A message longer than one read comes whole: its rest through request 5;
// the answer carries the message's identifier.
TEST_F(DrvPortRequestTest, ALongMessageIsCompletedAndAnswered) {
  constexpr std::uint32_t kLength = 1500;  // the filter's message, counted from its identifier
  // Two zero words, the two identifier words for the answer, then at offset 16 the word 0x77 and
  // the length, which counts from offset 16.
  Bytes message = Words({0, 0, 0xDEADBEEF, 0x01020304, 0x77, kLength});
  // Fills the message to 16 + 1500 = 1516 bytes. Each byte holds its own index, so parts joined at
  // the wrong place would show.
  for (std::uint32_t i = message.size(); i < 16 + kLength; ++i) message.push_back(static_cast<std::uint8_t>(i));
  filter_->OnRequest([&](const Bytes& request) {
    if (Word(request, 4) != 5) return ScriptedFilter::Frame(platform::hresult::kNotImpl);
    // The offset asked for also counts from byte 16 of the message, hence the 16 added below.
    const std::uint32_t offset = Word(request, 20);
    return ScriptedFilter::Frame(0, Bytes(message.begin() + 16 + offset, message.end()));
  });
  filter_->Push(message);
  void* copy = nullptr;
  void* body = nullptr;
  fsf::DrvPortConnection* from = nullptr;
  ASSERT_EQ(fsf::DrvPortGetMessage(connection_, &copy, &from, &body, 5000, nullptr), platform::hresult::kOk);
  EXPECT_EQ(from, connection_);
  // The body starts after the 16 bytes that hold the identifier.
  EXPECT_EQ(body, static_cast<std::uint8_t*>(copy) + 16);
  EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(copy), static_cast<std::uint8_t*>(copy) + message.size()), message);
  // The first read brought 16 + 1068 = 1084 bytes, so one request for the remaining 432 is enough.
  // It names the message by its 0x77.
  EXPECT_EQ(filter_->Received(), std::vector<Bytes>{Words({1, 5, 0, 0, 0x77, 1068})});
  // One block to receive into and one for the copy that the caller gets.
  EXPECT_EQ(heap_.tags, (std::vector<std::uint32_t>{fsf::drv_port_tag::kReceive, fsf::drv_port_tag::kMessageCopy}));

  std::array<std::uint8_t, 16> data{};
  data.fill(9);
  filter_->Clear();
  // The copy is still needed here, because the answer takes its identifier from it; it is released
  // afterwards.
  ASSERT_EQ(fsf::DrvPortReplyMessage(connection_, copy, data), platform::hresult::kOk);
  fsf::DrvPortRelease(connection_, &copy);
  // The filter does not answer a reply, so the call can return before the filter's thread has
  // recorded it.
  ASSERT_TRUE(platform::testing::Eventually([&] { return filter_->Received().size() == 1; }, std::chrono::seconds(60)));
  // The identifier comes back unchanged at offset 8, followed by the 16 data bytes.
  EXPECT_EQ(filter_->Received()[0], Words({0, 0, 0xDEADBEEF, 0x01020304}, Bytes(16, 9)));
}

// A message that cannot be taken is answered at once with zeros; waits end
// at the time limit only when the stop flag says so; a connection without
// timed waits takes no time limit.
TEST_F(DrvPortRequestTest, MalformedMessagesTimeoutsAndTheStopFlag) {
  void* copy = nullptr;
  void* body = nullptr;
  struct Case {
    const char* what;
    Bytes message;
  };
  // The length has to cover its own two words, so 4 is too small. 1 << 20 is over the limit, and
  // the last row promises 100 bytes but brings 8. The identifiers 5, 6 and 7 differ so that each
  // answer can be matched to its message.
  const Case cases[] = {
      {"length below its own header", Words({0, 0, 5, 0, 1, 4})},
      {"length beyond the limit", Words({0, 0, 6, 0, 1, 1u << 20})},
      {"shorter than it says", Words({0, 0, 7, 0, 1, 100})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    filter_->Clear();
    filter_->Push(c.message);
    EXPECT_EQ(fsf::DrvPortGetMessage(connection_, &copy, nullptr, &body, 5000, nullptr),
              platform::hresult::kUnexpected);
    // A message that was turned down leaves the caller nothing to release.
    EXPECT_EQ(copy, nullptr);
    ASSERT_TRUE(platform::testing::Eventually([&] { return filter_->Received().size() == 1; }, std::chrono::seconds(60)));
    // Although the call fails, the filter gets an answer with the message's identifier and 16 zero
    // bytes.
    EXPECT_EQ(filter_->Received()[0], Words({0, 0, Word(c.message, 8), 0}, Bytes(16, 0)));
  }

  // Nothing comes: the wait is repeated until the stop flag is set.
  std::atomic<bool> stop{false};
  // The flag is set after about 50 ms while one wait lasts 5 ms, so several waits run out before
  // the call returns.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  EXPECT_EQ(fsf::DrvPortGetMessage(connection_, &copy, nullptr, &body, 5, &stop), fsf::kDrvPortPending);
  stopper.join();
  // Running out of time does not count as a wait error.
  EXPECT_EQ(fsf::DrvPortLastWaitError(connection_), 0);

  // Without timed waits only "no limit" is taken.
  fsf::DrvPortConnection* synchronous = nullptr;
  std::uint32_t id = 0;
  // The FakeFilter has already used up its one connection, so a new one is made; the old socket
  // file has to go before the new bind. `connection_` stays as it is until TearDown.
  filter_.reset();
  ::unlink(fsf::PortPath().c_str());
  filter_ = std::make_unique<FakeFilter>(fsf::PortPath());
  // The plain connect gives a connection without timed waits.
  ASSERT_EQ(fsf::DrvPortConnect(&synchronous, &id, 50, 8, 0, 3, &Heap::Allocate, &Heap::Free, &heap_),
            platform::hresult::kOk);
  // A limit of 100 ms is refused even before a message is there; -1 is accepted below.
  EXPECT_EQ(fsf::DrvPortGetMessage(synchronous, &copy, nullptr, &body, 100, nullptr), platform::hresult::kInvalidArg);
  // A length of 8 covers just the message's own two words and is accepted, where 4 was refused
  // above.
  filter_->Push(Words({0, 0, 1, 0, 2, 8}));
  EXPECT_EQ(fsf::DrvPortGetMessage(synchronous, &copy, nullptr, &body, -1, nullptr), platform::hresult::kOk);
  fsf::DrvPortRelease(synchronous, &copy);
  fsf::DrvPortClose(&synchronous);
}

// Follows one scratch buffer through its life: missing, made, made again, fetched, released,
// refused, and left for the close.
TEST_F(DrvPortRequestTest, TheScratchBufferAndTheAccessors) {
  void* buffer = nullptr;
  std::uint32_t size = 0;
  EXPECT_EQ(fsf::DrvPortClientId(connection_), 42u);
  // Before one is made, fetching and releasing both report kPointer.
  EXPECT_EQ(fsf::DrvPortGetScratch(connection_, 0, &buffer, &size), platform::hresult::kPointer);
  EXPECT_EQ(fsf::DrvPortReleaseScratch(connection_, 0), platform::hresult::kPointer);
  ASSERT_EQ(fsf::DrvPortCreateScratch(connection_, 64), platform::hresult::kOk);
  // A second one is refused while the first exists, and the first is kept, as the size of 64 below
  // shows.
  EXPECT_EQ(fsf::DrvPortCreateScratch(connection_, 64), platform::hresult::kOutOfMemory);
  // Only number 0 is supported; 1 gives kNotImpl even though a buffer is there.
  EXPECT_EQ(fsf::DrvPortGetScratch(connection_, 1, &buffer, &size), platform::hresult::kNotImpl);
  EXPECT_EQ(fsf::DrvPortGetScratch(connection_, 0, &buffer, &size), platform::hresult::kOk);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(fsf::DrvPortReleaseScratch(connection_, 1), platform::hresult::kNotImpl);
  EXPECT_EQ(fsf::DrvPortReleaseScratch(connection_, 0), platform::hresult::kOk);
  heap_.refuse = true;
  // A refusing allocator gives kFail here, while kOutOfMemory above meant that a buffer already
  // exists.
  EXPECT_EQ(fsf::DrvPortCreateScratch(connection_, 64), platform::hresult::kFail);
  heap_.refuse = false;
  // One left at the close is released with the connection.
  ASSERT_EQ(fsf::DrvPortCreateScratch(connection_, 8), platform::hresult::kOk);
}

// The parsers of what the filter sends: a parameter list and tagged records.
TEST(DrvPortParsers, ParameterListsAndTaggedRecords) {
  // The parameter list begins at offset 56 of the message.
  Bytes message(56, 0);
  // The count 2, then an entry with its data length 3, its number 7, a zero word and the three
  // bytes.
  const Bytes entries = Words({2}, Words({3, 7, 0}, {'a', 'b', 'c'}));
  message.insert(message.end(), entries.begin(), entries.end());
  // For number 9 the leading word is 0 and the data is the 4 bytes of the last word. This entry
  // starts at 56 + 4 + 12 + 3 = 75, so nothing may rely on alignment.
  const Bytes fixed = Words({0, 9, 1, 0x11223344});
  message.insert(message.end(), fixed.begin(), fixed.end());
  std::span<const std::uint8_t> data;
  EXPECT_EQ(fsf::DrvPortFindParameter(message, 7, &data), platform::hresult::kOk);
  EXPECT_EQ(Bytes(data.begin(), data.end()), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(fsf::DrvPortFindParameter(message, 9, &data), platform::hresult::kOk);
  EXPECT_EQ(Bytes(data.begin(), data.end()), Words({0x11223344}));
  // A number that is not in the list gives kFail, unlike the kUnexpected for a list that does not
  // hold together.
  EXPECT_EQ(fsf::DrvPortFindParameter(message, 8, &data), platform::hresult::kFail);
  Bytes lying = message;
  // Byte 60 is the low byte of the first entry's length, which turns from 3 into 200. Looking for
  // 9 has to step over that entry and so meets the error.
  lying[60] = 200;  // the first entry runs past the end
  EXPECT_EQ(fsf::DrvPortFindParameter(lying, 9, &data), platform::hresult::kUnexpected);

  // Groups led by type 1: {1, 2}, {1, 3 (not wanted), 2}.
  Bytes buffer;
  for (const auto& [type, payload] :
       std::vector<std::pair<std::uint32_t, Bytes>>{{1, {0xA}}, {2, {0xB, 0xC}}, {1, {}}, {3, {0xD}}, {2, {}}}) {
    // A record is its type, its payload length and the payload, with no padding between records.
    const Bytes head = Words({type, static_cast<std::uint32_t>(payload.size())}, payload);
    buffer.insert(buffer.end(), head.begin(), head.end());
  }
  const std::uint32_t wanted[] = {2};
  std::vector<fsf::DrvPortRecord> group;
  // Moved on by each call, so the next one starts where the last group ended.
  std::size_t offset = 0;
  // Takes the leading record of type 1 and the wanted type 2, and stops at the next record of type
  // 1.
  ASSERT_EQ(fsf::DrvPortNextRecords(buffer, &offset, 1, wanted, &group), platform::hresult::kOk);
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[1].type, 2u);
  EXPECT_EQ(Bytes(group[1].data.begin(), group[1].data.end()), (Bytes{0xB, 0xC}));
  ASSERT_EQ(fsf::DrvPortNextRecords(buffer, &offset, 1, wanted, &group), platform::hresult::kOk);
  ASSERT_EQ(group.size(), 2u);  // type 3 is not collected
  // The end of the buffer is kFalse, not a failure, which lets a caller loop until it comes.
  EXPECT_EQ(fsf::DrvPortNextRecords(buffer, &offset, 1, wanted, &group), platform::hresult::kFalse);
  // The first record takes 8 + 1 = 9 bytes, so 10 leaves a single byte of the next record's head.
  Bytes cut(buffer.begin(), buffer.begin() + 10);
  offset = 0;
  EXPECT_EQ(fsf::DrvPortNextRecords(cut, &offset, 1, wanted, &group), platform::hresult::kUnexpected);
}

}  // namespace
