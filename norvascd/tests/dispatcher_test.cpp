// The dispatcher object with checkers in this process: choice of the sink,
// the verdict cache, failing open, registration, and its object-layer surface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ipc/script_dispatcher.h"
#include "norvascd/dispatcher.h"
#include "platform/sealed_memory.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "quenta/error.h"

namespace {

namespace com = platform::com;
namespace hresult = platform::hresult;
namespace method = Tarsk::Rpc::scd_method;
using norvascd::CSCDispatcher;
using norvascd::ScriptSink;
using Tarsk::Rpc::ISCDispatcher;
using Tarsk::Rpc::ISCDispatcherControl;
using Tarsk::Rpc::ISCRegistaror;
using Tarsk::Rpc::kScriptAllow;
using Tarsk::Rpc::kScriptDeny;
using Tarsk::Rpc::ScriptRequestInfo;
using HResult = platform::HResult;

std::vector<std::uint16_t> Units(std::u16string_view text) { return {text.begin(), text.end()}; }

ScriptRequestInfo Request(std::u16string_view text) {
  ScriptRequestInfo r;
  r.processName = L"wscript";
  r.processId = 42;
  r.languageName = L"JScript";
  r.url = L"file:///srv/run.js";
  r.script = Units(text);
  return r;
}

// A checker that denies texts beginning with "EVIL", counting what it is asked.
class FakeSink : public ScriptSink {
 public:
  HResult IsReady(std::int16_t& ready) override {
    ++probes;
    ready = ready_answer.load();
    return ready_hr.load();
  }
  HResult CheckScript(const ScriptRequestInfo& request, std::int32_t& result) override {
    ++checks;
    if (raise) raise();
    if (hold) {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    const auto& s = request.script;
    result = s.size() >= 4 && s[0] == u'E' && s[1] == u'V' && s[2] == u'I' && s[3] == u'L' ? kScriptDeny : kScriptAllow;
    return check_hr.load();
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  std::atomic<int> probes{0}, checks{0};
  std::atomic<std::int16_t> ready_answer{-1};
  std::atomic<HResult> ready_hr{hresult::kOk}, check_hr{hresult::kOk};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int waiting = 0;
  std::function<void()> raise;  // set: CheckScript throws what it throws
};

std::int32_t Check(CSCDispatcher& d, std::u16string_view text) {
  const ScriptRequestInfo request = Request(text);
  std::int32_t result = 0;
  EXPECT_EQ(d.CheckScript(&request, &result), hresult::kOk);
  return result;
}

std::int32_t Advise(CSCDispatcher& d, std::shared_ptr<ScriptSink> sink) {
  std::int32_t cookie = 0;
  EXPECT_EQ(d.AdviseSink(std::move(sink), &cookie), hresult::kOk);
  return cookie;
}

// CRC-32 of zlib and PKZIP.
std::uint32_t Crc32(const std::vector<std::uint16_t>& units) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint16_t u : units) {
    for (std::uint8_t byte : {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)}) {
      c ^= byte;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
  }
  return ~c;
}

// `other` with bits of its last four units changed so that its CRC-32 is the
// one of `target` (same length): the CRC is affine in the message bits.
std::vector<std::uint16_t> ForgeCrc(const std::vector<std::uint16_t>& target, std::vector<std::uint16_t> other) {
  const std::size_t tail = other.size() - 4;
  const std::uint32_t base = Crc32(other);
  struct Row {
    std::uint32_t value = 0;
    std::uint64_t flips = 0;
  };
  std::array<Row, 32> basis{};
  for (int j = 0; j < 64; ++j) {
    auto flipped = other;
    flipped[tail + j / 16] ^= static_cast<std::uint16_t>(1u << (j % 16));
    Row row{Crc32(flipped) ^ base, std::uint64_t{1} << j};
    for (int bit = 31; bit >= 0 && row.value; --bit) {
      if (!(row.value >> bit & 1u)) continue;
      if (!basis[bit].value) {
        basis[bit] = row;
        break;
      }
      row.value ^= basis[bit].value;
      row.flips ^= basis[bit].flips;
    }
  }
  std::uint32_t want = Crc32(target) ^ base;
  std::uint64_t flips = 0;
  for (int bit = 31; bit >= 0; --bit) {
    if (!(want >> bit & 1u)) continue;
    want ^= basis[bit].value;
    flips ^= basis[bit].flips;
  }
  for (int j = 0; j < 64; ++j) {
    if (flips >> j & 1u) other[tail + j / 16] ^= static_cast<std::uint16_t>(1u << (j % 16));
  }
  return other;
}

TEST(Dispatcher, WithoutCheckersEverythingRunsAndNullArgumentsAreRefused) {
  CSCDispatcher d;
  std::int16_t ready = 7;
  EXPECT_EQ(d.IsReady(&ready), hresult::kOk);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(Check(d, u"EVIL text"), kScriptAllow);
  const ScriptRequestInfo request = Request(u"x");
  std::int32_t result = 0;
  EXPECT_EQ(d.IsReady(nullptr), hresult::kPointer);
  EXPECT_EQ(d.CheckScript(nullptr, &result), hresult::kPointer);
  EXPECT_EQ(d.CheckScript(&request, nullptr), hresult::kPointer);
  EXPECT_EQ(d.AdviseSink(std::make_shared<FakeSink>(), nullptr), hresult::kPointer);
}

TEST(Dispatcher, AllowedTextsComeFromTheCacheDeniedOnesAreAskedEveryTime) {
  CSCDispatcher d;
  auto sink = std::make_shared<FakeSink>();
  EXPECT_EQ(Advise(d, sink), 1);
  std::int16_t ready = 0;
  d.IsReady(&ready);
  EXPECT_EQ(ready, -1);

  EXPECT_EQ(Check(d, u"print(1)"), kScriptAllow);
  EXPECT_EQ(Check(d, u"print(1)"), kScriptAllow);
  EXPECT_EQ(sink->checks, 1);  // the second from the cache
  EXPECT_GE(sink->probes, 2);  // though readiness was asked each time
  EXPECT_EQ(Check(d, u"EVIL()"), kScriptDeny);
  EXPECT_EQ(Check(d, u"EVIL()"), kScriptDeny);
  EXPECT_EQ(sink->checks, 3);
  // Empty texts are judged and cached like others.
  EXPECT_EQ(Check(d, u""), kScriptAllow);
  EXPECT_EQ(Check(d, u""), kScriptAllow);
  EXPECT_EQ(sink->checks, 4);
  EXPECT_EQ(d.CachedVerdicts(), 2u);

  // Reset forgets the verdicts, not the checker.
  EXPECT_EQ(d.Reset(), hresult::kOk);
  EXPECT_EQ(Check(d, u"print(1)"), kScriptAllow);
  EXPECT_EQ(sink->checks, 5);
  EXPECT_EQ(d.SinkCount(), 1u);
}

TEST(Dispatcher, AnotherTextWithTheSameCrc32DoesNotInheritAnAllow) {
  const std::vector<std::uint16_t> allowed = Units(u"WScript.Echo('hello world');");
  std::vector<std::uint16_t> start = Units(u"EVIL.Run('rm -rf /srv/share')");
  start.resize(allowed.size(), u' ');
  const std::vector<std::uint16_t> forged = ForgeCrc(allowed, start);
  ASSERT_EQ(Crc32(forged), Crc32(allowed));
  ASSERT_NE(forged, allowed);

  CSCDispatcher d;
  auto sink = std::make_shared<FakeSink>();
  Advise(d, sink);
  EXPECT_EQ(Check(d, std::u16string(allowed.begin(), allowed.end())), kScriptAllow);
  EXPECT_EQ(Check(d, std::u16string(forged.begin(), forged.end())), kScriptDeny);
  EXPECT_EQ(sink->checks, 2);
}

// A checker that fails is dropped, and the caller is told the script was not
// checked (the verdict stays allow: the host decides what an unchecked
// script does).
TEST(Dispatcher, DropsCheckersThatFailAndSaysTheScriptWasNotChecked) {
  struct Case {
    const char* name;
    std::int16_t ready;
    HResult ready_hr;
    HResult check_hr;
    bool asked;      // the checker's CheckScript ran
    bool dropped;    // the checker left the registry
    HResult answer;  // CheckScript's own result
  };
  const Case cases[] = {
      {"not ready", 0, hresult::kFalse, hresult::kOk, false, false, hresult::kOk},
      // (an idle checker whose process ended: dropped before one is chosen)
      {"readiness fails", 0, hresult::kFail, hresult::kOk, false, true, hresult::kOk},
      {"check fails", -1, hresult::kOk, static_cast<HResult>(0x800706BA), true, true, static_cast<HResult>(0x800706BA)},
      // It failed on this script only: it stays, and checks the next one.
      {"this script could not be checked", -1, hresult::kOk, Tarsk::Rpc::kScriptNotChecked, true, false,
       Tarsk::Rpc::kScriptNotChecked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSCDispatcher d;
    auto sink = std::make_shared<FakeSink>();
    Advise(d, sink);
    sink->ready_answer = c.ready;
    sink->ready_hr = c.ready_hr;
    sink->check_hr = c.check_hr;
    const ScriptRequestInfo request = Request(u"EVIL()");
    std::int32_t result = 0;
    EXPECT_EQ(d.CheckScript(&request, &result), c.answer);
    EXPECT_EQ(result, kScriptAllow);
    EXPECT_EQ(sink->checks > 0, c.asked);
    EXPECT_EQ(d.SinkCount(), c.dropped ? 0u : 1u);
    EXPECT_EQ(d.CachedVerdicts(), 0u);
    if (!c.dropped && c.asked) {
      sink->check_hr = hresult::kOk;
      EXPECT_EQ(Check(d, u"EVIL()"), kScriptDeny) << "the kept checker judges the next script";
    }
  }
}

// A checker that throws is dropped like one that fails: the caller gets the
// error's result code and the log line says which error it was.
TEST(Dispatcher, ACheckerThatThrowsIsDroppedAndItsErrorLogged) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    HResult answer;
    const char* logged;
  };
  const Case cases[] = {
      {"error of the product", [] { Quenta::ThrowError(7, 0x42, "checker engine gone", "checker.cpp", 12); },
       hresult::kFail, "checker engine gone"},
      {"standard error", [] { throw std::runtime_error("checker broke"); }, hresult::kFail, "checker broke"},
      {"not a standard error", [] { throw 5; }, hresult::kFail, "unknown error"},
      {"cancellation", [] { throw Quenta::Cancelled("checker stopping"); }, hresult::kAbort, "checker stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::testing::LogCapture log;
    CSCDispatcher d;
    auto sink = std::make_shared<FakeSink>();
    Advise(d, sink);
    sink->raise = c.raise;
    const ScriptRequestInfo request = Request(u"EVIL()");
    std::int32_t result = 0;
    EXPECT_EQ(d.CheckScript(&request, &result), c.answer);
    EXPECT_EQ(result, kScriptAllow);
    EXPECT_EQ(d.SinkCount(), 0u);
    const std::string text = log.Text();
    const auto line = text.find("check script exception occured: '");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.substr(line, text.find('\n', line) - line).find(c.logged), std::string::npos) << text;
  }
}

TEST(Dispatcher, ACheckerThatDiesDuringARequestIsDroppedAndTheScriptIsNotChecked) {
  CSCDispatcher d;
  auto dying = std::make_shared<FakeSink>();
  auto other = std::make_shared<FakeSink>();
  const std::int32_t cookie = Advise(d, dying);
  Advise(d, other);
  // Ready when asked as the chosen sink, then its check fails.
  dying->check_hr = static_cast<HResult>(0x800706BE);
  const ScriptRequestInfo request = Request(u"EVIL()");
  std::int32_t result = 0;
  EXPECT_EQ(d.CheckScript(&request, &result), static_cast<HResult>(0x800706BE));
  EXPECT_EQ(dying->checks, 1);
  EXPECT_EQ(d.SinkCount(), 1u);
  // Its cookie is gone; the other checker now answers.
  EXPECT_EQ(d.UnAdviseSink(cookie), hresult::kOk);
  EXPECT_EQ(Check(d, u"EVIL()"), kScriptDeny);
  EXPECT_EQ(other->checks, 1);
}

// A checker repeats its registration to learn whether the dispatcher still
// has it: the same checker gets its cookie back, and a dispatcher that lost
// it (a new process) hands out a new one.
TEST(Dispatcher, ARepeatedRegistrationKeepsOneRecordAndItsCookie) {
  CSCDispatcher d;
  std::int32_t first = 0, again = 0, other = 0;
  ASSERT_EQ(d.AdviseSink(std::make_shared<FakeSink>(), &first, L"norva_scr:1:1#0"), hresult::kOk);
  ASSERT_EQ(d.AdviseSink(std::make_shared<FakeSink>(), &again, L"norva_scr:1:1#0"), hresult::kOk);
  ASSERT_EQ(d.AdviseSink(std::make_shared<FakeSink>(), &other, L"norva_scr:1:1#1000"), hresult::kOk);
  EXPECT_EQ(again, first);
  EXPECT_NE(other, first);
  EXPECT_EQ(d.SinkCount(), 2u);
  EXPECT_EQ(d.UnAdviseSink(first), hresult::kOk);
  ASSERT_EQ(d.AdviseSink(std::make_shared<FakeSink>(), &again, L"norva_scr:1:1#0"), hresult::kOk);
  EXPECT_NE(again, first) << "a checker the dispatcher no longer has is a new registration";
  EXPECT_EQ(d.SinkCount(), 2u);
}

// The checkers registered with a dispatcher are kept in a file that a stop
// leaves. The next dispatcher on that file has not heard from them yet: its
// IsReady (and a check) waits, bounded, for one to register again, and then
// answers ready. One that never comes back is waited for once, and then
// forgotten. With no checker named (checking off, or they all left) nobody
// waits. The file is taken only as a regular file of this user.
TEST(Dispatcher, ADispatcherStartedAfterOneWithCheckersWaitsForThemBounded) {
  const platform::testing::TempDir dir{"scdcheckers"};
  const std::string file = dir.File("norvascd.checkers");
  const auto ready_within = [](CSCDispatcher& d, std::chrono::milliseconds& took) {
    std::int16_t ready = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.IsReady(&ready), hresult::kOk);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return ready;
  };
  std::chrono::milliseconds took{};
  constexpr std::chrono::seconds kWait{3};
  {
    auto first = std::make_shared<CSCDispatcher>();
    first->RememberCheckers(file, kWait);
    EXPECT_EQ(ready_within(*first, took), 0);
    EXPECT_LT(took, std::chrono::seconds(1)) << "no checker was named: nobody waits";
    std::int32_t cookie = 0;
    ASSERT_EQ(first->AdviseSink(std::make_shared<FakeSink>(), &cookie, L"norva_scm:1:1#0"), hresult::kOk);
    EXPECT_EQ(first->Stop(), hresult::kOk);
  }
  {
    // Started again while checking is on: the checker registers a moment later.
    auto second = std::make_shared<CSCDispatcher>();
    second->RememberCheckers(file, std::chrono::seconds(60));
    std::promise<void> asking;
    auto registering = std::async(std::launch::async, [&] {
      asking.get_future().wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::int32_t cookie = 0;
      return second->AdviseSink(std::make_shared<FakeSink>(), &cookie, L"norva_scm:1:1#0");
    });
    asking.set_value();
    EXPECT_EQ(ready_within(*second, took), -1) << "answered before the checker came back";
    EXPECT_EQ(registering.get(), hresult::kOk);
    std::int32_t verdict = kScriptAllow;
    const auto evil = Request(u"EVIL");
    EXPECT_EQ(second->CheckScript(&evil, &verdict), hresult::kOk);
    EXPECT_EQ(verdict, kScriptDeny);
    second->Stop();
  }
  {
    // The checker does not come back: one wait, bounded, then none.
    auto third = std::make_shared<CSCDispatcher>();
    third->RememberCheckers(file, kWait);
    EXPECT_EQ(ready_within(*third, took), 0);
    EXPECT_GE(took, kWait - std::chrono::milliseconds(100));
    EXPECT_LT(took, kWait + std::chrono::seconds(10));
    EXPECT_EQ(ready_within(*third, took), 0);
    EXPECT_LT(took, std::chrono::seconds(1));
  }
  {
    auto fourth = std::make_shared<CSCDispatcher>();
    fourth->RememberCheckers(file, std::chrono::seconds(60));
    EXPECT_EQ(ready_within(*fourth, took), 0);
    EXPECT_LT(took, std::chrono::seconds(1)) << "a checker waited for in vain is forgotten";
    // A checker that leaves (checking turned off) is not waited for either.
    std::int32_t cookie = 0;
    ASSERT_EQ(fourth->AdviseSink(std::make_shared<FakeSink>(), &cookie, L"norva_scm:1:1#0"), hresult::kOk);
    EXPECT_EQ(fourth->UnAdviseSink(cookie), hresult::kOk);
  }
  {
    auto fifth = std::make_shared<CSCDispatcher>();
    fifth->RememberCheckers(file, std::chrono::seconds(60));
    EXPECT_EQ(ready_within(*fifth, took), 0);
    EXPECT_LT(took, std::chrono::seconds(1)) << "the checker left: nobody waits";
  }
  // A link or a file of another kind in its place names nobody.
  ASSERT_EQ(::symlink("/etc/passwd", file.c_str()), 0);
  auto linked = std::make_shared<CSCDispatcher>();
  linked->RememberCheckers(file, std::chrono::seconds(60));
  EXPECT_EQ(ready_within(*linked, took), 0);
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(Dispatcher, TheLeastBusyCheckerIsChosenFirstRegisteredAmongEquals) {
  CSCDispatcher d;
  auto first = std::make_shared<FakeSink>();
  auto second = std::make_shared<FakeSink>();
  Advise(d, first);
  Advise(d, second);
  EXPECT_EQ(Check(d, u"EVIL 1"), kScriptDeny);
  EXPECT_EQ(first->checks, 1);
  EXPECT_EQ(second->checks, 0);

  first->hold = true;
  auto busy = std::async(std::launch::async, [&] { return Check(d, u"EVIL 2"); });
  {
    std::unique_lock lock(first->mu);
    ASSERT_TRUE(first->cv.wait_for(lock, std::chrono::seconds(60), [&] { return first->waiting == 1; }));
  }
  EXPECT_EQ(Check(d, u"EVIL 3"), kScriptDeny);
  EXPECT_EQ(second->checks, 1);
  first->Release();
  EXPECT_EQ(busy.get(), kScriptDeny);
  EXPECT_EQ(first->checks, 2);
}

// Bytes of memory a file holds.
std::uint64_t Allocated(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~std::uint64_t{0};
}

// A checker that builds what a checker on its own endpoint builds for a
// script by descriptor: its UTF-8 text.
class TextBuildingSink : public FakeSink {
 public:
  std::uint64_t DescriptorCheckBytes(std::span<const std::uint16_t> units) const override {
    return Tarsk::Rpc::ScriptUtf8Bytes(units);
  }
};

// Scripts passed by descriptor: every page must have been written by their
// sender (a sparse file is refused without a page of it allocated), and each
// check is charged what its checker builds, the script's UTF-8 text (half its
// size in ASCII, one and a half times it for characters from U+0800), to the
// account that asked and to the total; a check beyond either, or beyond the
// account's number of checks, is refused as busy at once, its checker kept,
// until others end.
TEST(Dispatcher, LargeScriptsAreChargedWhatTheirCheckerBuildsPerAccountAndInAll) {
  constexpr std::uint32_t kMiB = 1u << 20;
  CSCDispatcher d({.checks_per_user = 2, .bytes_per_user = 3 * kMiB, .bytes_total = 5 * kMiB});
  auto sink = std::make_shared<TextBuildingSink>();
  Advise(d, sink);
  const HResult busy = platform::hresult::FromWin32(platform::status::kRpcServerTooBusy);
  // A sealed file of `size` bytes of `mark` units, every one written.
  auto script = [](char16_t mark, std::uint32_t size) {
    std::u16string units(size / sizeof(char16_t), mark);
    return platform::io::CreateSealedMemory(
        "script", std::string_view(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t)));
  };
  auto check = [&](int fd, std::uint32_t size, std::uint32_t uid) {
    const ScriptRequestInfo request = Request(u"");
    std::int32_t result = 0;
    return d.CheckScriptDescriptor(&request, fd, size, uid, &result);
  };

  // 256 MiB announced, none of it written.
  const platform::UniqueFd sparse(::memfd_create("sparse", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(sparse);
  ASSERT_EQ(::ftruncate(sparse.get(), Tarsk::Rpc::kMaxScriptDescriptorBytes), 0);
  ASSERT_EQ(::fcntl(sparse.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(check(sparse.get(), Tarsk::Rpc::kMaxScriptDescriptorBytes, 65534), hresult::kInvalidArg);
  EXPECT_EQ(Allocated(sparse.get()), 0u) << "the dispatcher's reads allocated the sender's pages";
  EXPECT_EQ(sink->checks, 0);

  sink->hold = true;
  std::vector<std::future<HResult>> stray;  // checks that were held when they should not have been
  struct ReleaseAtEnd {
    FakeSink& sink;
    ~ReleaseAtEnd() { sink.Release(); }
  } release_at_end{*sink};
  struct Script {
    platform::UniqueFd fd;
    std::uint32_t size;
  };
  // 2 MiB of ASCII builds 1 MiB; 2 MiB from U+0800 build 3 MiB.
  Script ascii[] = {{script(u'a', 2 * kMiB), 2 * kMiB},
                    {script(u'b', 2 * kMiB), 2 * kMiB},
                    {script(u'c', 2 * kMiB), 2 * kMiB},
                    {script(u'd', 2 * kMiB), 2 * kMiB}};
  Script cjk = {script(u'\u4E2D', 2 * kMiB), 2 * kMiB};
  Script larger_cjk = {script(u'\u4E2E', 2 * kMiB + kMiB / 4), 2 * kMiB + kMiB / 4};
  auto held = [&](const Script& s, std::uint32_t uid, int waiting) {
    auto call = std::async(std::launch::async, [&, uid] { return check(s.fd.get(), s.size, uid); });
    std::unique_lock lock(sink->mu);
    EXPECT_TRUE(sink->cv.wait_for(lock, std::chrono::seconds(30), [&] { return sink->waiting == waiting; }));
    return call;
  };
  // Refused at once, never waiting for the held checks.
  auto refused_now = [&](const Script& s, std::uint32_t uid) {
    auto call = std::async(std::launch::async, [&, uid] { return check(s.fd.get(), s.size, uid); });
    if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      stray.push_back(std::move(call));
      return false;
    }
    return call.get() == busy;
  };
  EXPECT_TRUE(refused_now(larger_cjk, 1001)) << "2.25 MiB of units build 3.4 MiB, beyond an account's 3 MiB";
  std::vector<std::future<HResult>> checks;
  checks.push_back(held(ascii[0], 1001, 1));
  checks.push_back(held(ascii[1], 1001, 2));  // 4 MiB of units, 2 MiB built
  EXPECT_TRUE(refused_now(ascii[2], 1001)) << "a third check of one account";
  checks.push_back(held(cjk, 1002, 3));  // 5 MiB built in all
  EXPECT_TRUE(refused_now(ascii[3], 1003)) << "6 MiB built in all, beyond 5 MiB";
  EXPECT_EQ(d.SinkCount(), 1u) << "refused checks keep their checker";
  sink->Release();
  for (auto& c : checks) EXPECT_EQ(c.get(), hresult::kOk);
  // What the ended checks held is free again.
  EXPECT_EQ(check(ascii[3].fd.get(), ascii[3].size, 1003), hresult::kOk);
  EXPECT_EQ(check(ascii[2].fd.get(), ascii[2].size, 1001), hresult::kOk);
  EXPECT_EQ(check(larger_cjk.fd.get(), larger_cjk.size, 1004), busy) << "still beyond an account's share";
  EXPECT_EQ(sink->checks, 5);

  // A checker on an endpoint of its own is charged the text it builds; one
  // reached through the object layer the copies that carry the units there.
  const std::vector<std::uint16_t> mixed{u'a', 0x00E9, 0x4E2D, 0xD83D, 0xDE00, 0xD800};
  EXPECT_EQ(norvascd::EndpointSink(L"norva_scm:1:1", 0)->DescriptorCheckBytes(mixed), 1u + 2 + 3 + 4 + 3);
  EXPECT_EQ(norvascd::ObjectSink(nullptr)->DescriptorCheckBytes(mixed), 4 * mixed.size() * sizeof(std::uint16_t));
}

TEST(Dispatcher, CookiesAreNeverReusedAndStopDropsEveryChecker) {
  CSCDispatcher d;
  auto sink = std::make_shared<FakeSink>();
  EXPECT_EQ(Advise(d, sink), 1);
  EXPECT_EQ(Advise(d, sink), 2);
  EXPECT_EQ(d.UnAdviseSink(2), hresult::kOk);
  EXPECT_EQ(d.UnAdviseSink(2), hresult::kOk);   // twice
  EXPECT_EQ(d.UnAdviseSink(77), hresult::kOk);  // never given out
  EXPECT_EQ(d.SinkCount(), 1u);
  EXPECT_EQ(Advise(d, sink), 3);
  EXPECT_EQ(d.Stop(), hresult::kOk);
  std::int16_t ready = -1;
  d.IsReady(&ready);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(Check(d, u"EVIL()"), kScriptAllow);
  EXPECT_EQ(Advise(d, sink), 4);
  EXPECT_EQ(Check(d, u"EVIL()"), kScriptDeny);
}

// A checker object of the object layer: ISCDispatcher by slot, or (when
// `is_checker` is false) an object that is no checker.
class CheckerObject : public com::Unknown {
 public:
  explicit CheckerObject(bool is_checker) : is_checker_(is_checker) {}
  bool Supports(const platform::Uuid& iid) const override {
    return iid == com::kIidUnknown || (is_checker_ && iid == ISCDispatcher::kId);
  }
  HResult Invoke(const platform::Uuid& iid, std::int32_t m, std::vector<com::Param>& args) override {
    if (iid != ISCDispatcher::kId) return hresult::kNoInterface;
    if (m == method::kIsReady) {
      args.resize(1);
      args[0] = com::Param(com::Variant::Bool(true));
      return hresult::kOk;
    }
    ScriptRequestInfo request;
    if (m != method::kCheckScript || args.size() != 2 ||
        !Tarsk::Rpc::ScriptRequestFromVariant(args[0].value, request)) {
      return hresult::kInvalidArg;
    }
    ++checks;
    args[1] = com::Param(com::Variant::I4(request.url == L"evil" ? kScriptDeny : kScriptAllow));
    return hresult::kOk;
  }
  std::atomic<int> checks{0};

 private:
  bool is_checker_;
};

HResult CheckOverObjects(com::Unknown& d, const ScriptRequestInfo& request, std::int32_t& verdict) {
  std::vector<com::Param> args;
  args.emplace_back(Tarsk::Rpc::ScriptRequestToVariant(request));
  args.emplace_back();
  const HResult r = d.Invoke(ISCDispatcher::kId, method::kCheckScript, args);
  verdict = args.size() == 2 ? args[1].value.i4() : 0;
  return r;
}

TEST(DispatcherObject, CheckersAndScriptHostsMeetThroughTheObject) {
  auto d = std::make_shared<CSCDispatcher>();
  for (const auto& iid : {ISCDispatcher::kId, ISCRegistaror::kId, ISCDispatcherControl::kId, com::kIidUnknown}) {
    EXPECT_TRUE(d->Supports(iid));
  }
  EXPECT_FALSE(d->Supports(com::kIidDispatch));

  auto checker = std::make_shared<CheckerObject>(true);
  std::int32_t cookie = 0;
  EXPECT_EQ(com::Invoke(*d, ISCRegistaror::kId, method::kAdviseSink, com::Ref(checker), &cookie), hresult::kOk);
  EXPECT_EQ(cookie, 1);
  com::VariantBool ready = 0;
  EXPECT_EQ(com::Invoke(*d, ISCDispatcher::kId, method::kIsReady, &ready), hresult::kOk);
  EXPECT_EQ(ready, -1);

  ScriptRequestInfo request = Request(u"x");
  request.url = L"evil";
  std::int32_t verdict = 0;
  EXPECT_EQ(CheckOverObjects(*d, request, verdict), hresult::kOk);
  EXPECT_EQ(verdict, kScriptDeny);
  request.url = L"fine";
  EXPECT_EQ(CheckOverObjects(*d, request, verdict), hresult::kOk);
  EXPECT_EQ(verdict, kScriptAllow);
  EXPECT_EQ(checker->checks, 2);

  // A request that is no request.
  std::vector<com::Param> args{com::Param(com::Variant::Bstr(L"print(1)")), com::Param()};
  EXPECT_EQ(d->Invoke(ISCDispatcher::kId, method::kCheckScript, args), hresult::kInvalidArg);
  args = {com::Param(com::Variant::FromArray(platform::oleaut::SafeArray::CreateVector(platform::oleaut::VT_UI1, 3))),
          com::Param()};
  EXPECT_EQ(d->Invoke(ISCDispatcher::kId, method::kCheckScript, args), hresult::kInvalidArg);

  EXPECT_EQ(com::Invoke(*d, ISCRegistaror::kId, method::kUnAdviseSink, std::int32_t{1}), hresult::kOk);
  EXPECT_EQ(d->SinkCount(), 0u);

  // A null sink is refused; an object that is no checker is taken, and the
  // first check that chooses it drops it and says the script was not checked.
  EXPECT_EQ(com::Invoke(*d, ISCRegistaror::kId, method::kAdviseSink, com::Ref(), &cookie), hresult::kPointer);
  EXPECT_EQ(com::Invoke(*d, ISCRegistaror::kId, method::kAdviseSink, com::Ref(std::make_shared<CheckerObject>(false)),
                        &cookie),
            hresult::kOk);
  EXPECT_EQ(d->SinkCount(), 1u);
  request.url = L"evil";
  EXPECT_EQ(CheckOverObjects(*d, request, verdict), hresult::kPointer);
  EXPECT_EQ(d->SinkCount(), 0u);
}

TEST(DispatcherObject, OnlyTheServiceUserRegistersAndOnlyTheProcessItselfStops) {
  auto d = std::make_shared<CSCDispatcher>();
  auto checker = std::make_shared<CheckerObject>(true);
  std::int32_t cookie = 0;
  ASSERT_EQ(com::Invoke(*d, ISCRegistaror::kId, method::kAdviseSink, com::Ref(checker), &cookie), hresult::kOk);

  platform::rpc::PeerIdentity stranger;
  stranger.uid = ::geteuid() == 0 ? 65534 : 0;
  if (::geteuid() != 0) stranger.uid = ::geteuid() + 1;
  {
    com::CallerScope as(&stranger, false);
    com::VariantBool ready = 0;
    EXPECT_EQ(com::Invoke(*d, ISCDispatcher::kId, method::kIsReady, &ready), hresult::kOk);
    EXPECT_EQ(ready, -1);
    EXPECT_EQ(com::Invoke(*d, ISCRegistaror::kId, method::kAdviseSink, com::Ref(checker), &cookie),
              hresult::kAccessDenied);
    EXPECT_EQ(com::Invoke(*d, ISCRegistaror::kId, method::kUnAdviseSink, std::int32_t{1}), hresult::kAccessDenied);
    EXPECT_EQ(com::Invoke(*d, ISCDispatcherControl::kId, method::kReset), hresult::kAccessDenied);
    EXPECT_EQ(com::Invoke(*d, Tarsk::Rpc::kISCControlId, method::kStop), hresult::kAccessDenied);
  }
  platform::rpc::PeerIdentity self;
  self.uid = ::geteuid();
  {
    com::CallerScope as(&self, false);
    EXPECT_EQ(com::Invoke(*d, ISCDispatcherControl::kId, method::kReset), hresult::kOk);
    EXPECT_EQ(com::Invoke(*d, Tarsk::Rpc::kISCControlId, method::kStop), hresult::kAccessDenied);
    com::CallerScope remote(&self, true);
    EXPECT_EQ(com::Invoke(*d, ISCDispatcherControl::kId, method::kReset), hresult::kAccessDenied);
  }
  EXPECT_EQ(d->SinkCount(), 1u);
  EXPECT_EQ(com::Invoke(*d, Tarsk::Rpc::kISCControlId, method::kStop), hresult::kOk);
  EXPECT_EQ(d->SinkCount(), 0u);
}

TEST(ScriptRequest, TravelsWithItsUnitsUnchanged) {
  ScriptRequestInfo request = Request(u"a");
  request.script = {0xD800, u'x', 0xDFFF, 0, 0xFFFF};  // unpaired surrogates, a NUL
  request.userName = L"ädmin";
  ScriptRequestInfo back;
  ASSERT_TRUE(Tarsk::Rpc::ScriptRequestFromVariant(Tarsk::Rpc::ScriptRequestToVariant(request), back));
  EXPECT_EQ(back.script, request.script);
  EXPECT_EQ(back.userName, request.userName);
  EXPECT_EQ(back.languageName, L"JScript");
  EXPECT_EQ(back.processId, 42u);
  EXPECT_FALSE(Tarsk::Rpc::ScriptRequestFromVariant(com::Variant::I4(1), back));
}

}  // namespace
