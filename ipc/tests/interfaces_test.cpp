// The worker and callback interfaces between two processes: the peer serves,
// this process calls (and the other way round for the callback rundown).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ipc/script_check.h"
#include "ipc/wp_interfaces.h"
#include "peer_fixtures.h"
#include "peer_test_base.h"

namespace {

using namespace Tarsk::Rpc;
using namespace std::chrono_literals;
namespace st = platform::status;
namespace rpc = platform::rpc;
using ipctest::IdOf;

// Adds nothing to PeerTest; it only groups these tests under their own name.
class InterfacesTest : public ipctest::PeerTest {};

TEST_F(InterfacesTest, WorkerControlCarriesEveryProcedure) {
  StartPeer();
  using I = IRpcWPControl;
  WPProcessInfo info;
  rpc::Call<I::GetProcessInfo>(binding_, info);
  // The peer reports its own process id, so a match with the child's pid shows that the call ran
  // in the other process.
  EXPECT_EQ(info.processId, peer_->pid());
  EXPECT_EQ(rpc::Call<I::ScheduleBasesReload>(binding_), 0);

  // Taken before a task is started, as the empty baseline for the list checked after StartTask.
  std::vector<WPTaskRuntimeInfo> infos;
  EXPECT_EQ(rpc::Call<I::GetTasksRuntimeInfo>(binding_, 0, infos), 0);
  EXPECT_TRUE(infos.empty());

  WPStartTaskRequest start;
  start.persistentTaskId = IdOf(1);
  start.runtimeTaskId = IdOf(2);
  start.taskType = 0x2001;
  // 70000 bytes is more than a 16-bit count can hold (65535), so the blob only survives if its
  // length travels in a wider field. It comes back through GetTaskStatistics below.
  start.settings = RpcBlob(70000, 0x11);
  // Left empty on purpose: the peer gives the context back as the task's result, and the first
  // GetTaskResult below expects no bytes.
  start.context = {};
  start.restoreContext = {9, 8, 7};
  EXPECT_EQ(rpc::Call<I::StartTask>(binding_, start), 0);
  // The same request again is refused with 12, and the list fetched next still holds a single
  // task.
  EXPECT_EQ(rpc::Call<I::StartTask>(binding_, start), 12);
  EXPECT_EQ(rpc::Call<I::GetTasksRuntimeInfo>(binding_, 0, infos), 0);
  // The fixture supplies state, progress and times; the ids and the type are replaced because they
  // come from the request.
  WPTaskRuntimeInfo expected = ipctest::MakeRuntimeInfo(0);
  expected.persistentTaskId = start.persistentTaskId;
  expected.runtimeTaskId = start.runtimeTaskId;
  expected.taskType = start.taskType;
  EXPECT_EQ(infos, std::vector<WPTaskRuntimeInfo>{expected});

  WPTaskRuntimeInfo one;
  EXPECT_EQ(rpc::Call<I::GetTaskRuntimeInfo>(binding_, start.runtimeTaskId, one), 0);
  EXPECT_EQ(one.persistentTaskId, start.persistentTaskId);
  EXPECT_EQ(one.runtimeTaskId, start.runtimeTaskId);
  EXPECT_EQ(one.taskType, start.taskType);
  // Nothing was started under IdOf(99), so it stands for an unknown task here and in the calls
  // below.
  EXPECT_EQ(rpc::Call<I::GetTaskRuntimeInfo>(binding_, IdOf(99), one), kStatusFailed);

  // Every status travels in 16 bits, -1 included.
  struct {
    const char* what;
    // Each procedure is a type given as a template argument, which a loop variable cannot be.
    // Lambdas without captures convert to plain function pointers and so let one loop cover the
    // three.
    std::int16_t (*call)(rpc::BindingHandle, const Uuid&);
  } const by_id[] = {
      {"stop", [](rpc::BindingHandle b, const Uuid& id) { return rpc::Call<I::StopTask>(b, id); }},
      {"suspend", [](rpc::BindingHandle b, const Uuid& id) { return rpc::Call<I::SuspendTask>(b, id); }},
      {"resume", [](rpc::BindingHandle b, const Uuid& id) { return rpc::Call<I::ResumeTask>(b, id); }},
  };
  for (const auto& c : by_id) {
    EXPECT_EQ(c.call(binding_, start.runtimeTaskId), 0) << c.what;
    EXPECT_EQ(c.call(binding_, IdOf(99)), -1) << c.what;
  }

  RpcBlob bytes;
  EXPECT_EQ(rpc::Call<I::GetTaskRestoreContext>(binding_, start.runtimeTaskId, bytes), 0);
  EXPECT_EQ(bytes, start.restoreContext);
  // The peer returns the settings as the statistics, which brings the 70000-byte blob back for
  // comparison.
  EXPECT_EQ(rpc::Call<I::GetTaskStatistics>(binding_, start.runtimeTaskId, bytes), 0);
  EXPECT_EQ(bytes, start.settings);
  EXPECT_EQ(rpc::Call<I::GetTaskResult>(binding_, start.runtimeTaskId, bytes), 0);
  // The buffer held 70000 bytes from the call before, so an empty result also shows that an out
  // parameter is overwritten, not left as it was.
  EXPECT_TRUE(bytes.empty());
  // The reloads replace the stored settings and context; the two reads after them see {1, 2} and
  // {3} in place of the values from StartTask.
  EXPECT_EQ(rpc::Call<I::ReloadTaskSettings>(binding_, start.runtimeTaskId, RpcBlob{1, 2}), 0);
  EXPECT_EQ(rpc::Call<I::ReloadTaskContext>(binding_, start.runtimeTaskId, RpcBlob{3}), 0);
  EXPECT_EQ(rpc::Call<I::ReloadTaskContext>(binding_, IdOf(99), RpcBlob{3}), -1);
  EXPECT_EQ(rpc::Call<I::GetTaskStatistics>(binding_, start.runtimeTaskId, bytes), 0);
  EXPECT_EQ(bytes, (RpcBlob{1, 2}));
  EXPECT_EQ(rpc::Call<I::GetTaskResult>(binding_, start.runtimeTaskId, bytes), 0);
  EXPECT_EQ(bytes, (RpcBlob{3}));

  rpc::Call<I::NotifyStateChange>(binding_, kServiceStarted);
  // Notifications return no status, so the line the peer prints is the evidence that the value
  // arrived.
  EXPECT_EQ(peer_->Line(), "state 2");
  rpc::Call<I::NotifyEnvironment>(binding_, kEnvQuarantineSettings | kEnvReportingSettings);
  // The two flags are combined with "or" and arrive as one number, printed in decimal: 17 is 0x11.
  EXPECT_EQ(peer_->Line(), "environment 17");

  EXPECT_EQ(rpc::Call<I::DisposeTask>(binding_, start.runtimeTaskId), 0);
  // The same id gave 0 before DisposeTask; now the peer no longer knows it and answers as it does
  // for IdOf(99).
  EXPECT_EQ(rpc::Call<I::StopTask>(binding_, start.runtimeTaskId), -1);

  // Shutdown ends the worker; a later call fails with the run-time's code.
  rpc::Call<I::Shutdown>(binding_);
  EXPECT_EQ(peer_->Line(), "shutdown");
  // The process must be gone before the next call, which could otherwise still reach a worker that
  // is shutting down.
  peer_->Wait();
  EXPECT_EQ(FailureOf<I::ScheduleBasesReload>(), st::kRpcServerUnavailable);
}

TEST_F(InterfacesTest, DeadWorkerGivesTheRunTimeCode) {
  StartPeer();
  // A call that succeeds first, so the failure below comes from the kill and not from a peer that
  // was never reachable.
  EXPECT_EQ(rpc::Call<IRpcWPControl::ScheduleBasesReload>(binding_), 0);
  peer_->Kill();
  peer_->Wait();
  const platform::Status s = FailureOf<IRpcWPControl::ScheduleBasesReload>();
  // The connection the call went out on is broken, or nobody listens any more.
  EXPECT_TRUE(s == st::kRpcServerUnavailable || s == st::kRpcCallFailed || s == st::kRpcCallFailedDne) << s;
  // The first failure has used up any broken connection, so this call has to connect anew and only
  // one code is left.
  EXPECT_EQ(FailureOf<IRpcWPControl::ScheduleBasesReload>(), st::kRpcServerUnavailable);
}

TEST_F(InterfacesTest, WorkerConnectionCarriesEveryProcedure) {
  StartPeer();
  using I = IRpcBLConnectWP;
  EXPECT_EQ(rpc::Call<I::Register>(binding_, 321, WorkerEndpoint(321)), 0);
  // The endpoint names 322 while the process id is 321; the peer refuses a pair that does not
  // agree.
  EXPECT_EQ(rpc::Call<I::Register>(binding_, 321, std::wstring(L"norva_tarsk_wp:322")), -1);

  WPEnvironmentInfo env;
  // The status is an ordinary return value, not an exception, so the out record is delivered even
  // with -1.
  EXPECT_EQ(rpc::Call<I::RegisterEx>(binding_, 5, std::wstring(L"x"), env), -1);
  EXPECT_EQ(env, ipctest::MakeEnvironment(5));
  EXPECT_EQ(env.crashDumpFolder.size(), 65535u);
  // Cleared so that the next comparison cannot pass on values left from RegisterEx; the records
  // for 5 and 77 differ only in backupFolder.
  env = {};
  EXPECT_EQ(rpc::Call<I::GetEnvironmentInfo>(binding_, 77, env), 0);
  EXPECT_EQ(env, ipctest::MakeEnvironment(77));
  EXPECT_EQ(rpc::Call<I::GetEnvironmentInfo>(binding_, 0, env), kStatusServiceStopping);
  // env still held the record for 77, so a default record here shows that the out parameter was
  // replaced although the call reported a stopping service.
  EXPECT_EQ(env, WPEnvironmentInfo{});

  rpc::Call<I::ReportUnhealthy>(binding_, 44);
  EXPECT_EQ(peer_->Line(), "unhealthy 44");
  rpc::Call<I::ReceiveEvent>(binding_, 44, 8193, RpcBlob{1, 2, 3, 250});
  // The last two numbers match the blob's length, 4, and the sum of its bytes, 1 + 2 + 3 + 250 =
  // 256, so content is checked as well as size.
  EXPECT_EQ(peer_->Line(), "event 44 8193 4 256");
  rpc::Call<I::SaveRestoreContext>(binding_, 44, IdOf(7), RpcBlob(1000, 1));
  EXPECT_EQ(peer_->Line(), "restore 44 " + platform::text::UuidToString(IdOf(7)) + " 1000");
}

TEST_F(InterfacesTest, CallbackSessionDeliversEventsUntilDisconnected) {
  StartPeer();
  using I = IRpcBLControlCallback;
  rpc::ContextHandle ctx;
  EXPECT_EQ(rpc::Call<I::Connect>(binding_, ctx), 0);
  // The calls below need a live handle, so the test stops here without one.
  ASSERT_TRUE(ctx);
  rpc::Call<I::HandleEvent>(binding_, ctx, 4118, RpcBlob(12, 0));
  EXPECT_EQ(peer_->Line(), "handle 1 4118 12");
  // Disconnect takes ctx as input and overwrites it as output. The copy keeps the old value, to
  // show that the server no longer accepts it.
  const rpc::ContextHandle old = ctx;
  rpc::Call<I::Disconnect>(binding_, ctx, ctx);
  EXPECT_EQ(peer_->Line(), "disconnect");
  EXPECT_FALSE(ctx);
  // A stale handle fails in the run-time, as an exception that FailureOf turns into its status.
  EXPECT_EQ(FailureOf<I::HandleEvent>(old, 4118, RpcBlob(1, 0)), rpc::kContextMismatch);
}

// The controller's rundown runs when the main service goes away without Disconnect.
TEST_F(InterfacesTest, ControllerRunsDownTheSessionOfAServiceThatDied) {
  // The handlers hold references to these locals. Being declared before the server, they are
  // destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0, rundowns = 0;
  rpc::Implementation<IRpcBLControlCallback> impl;
  impl.On<IRpcBLControlCallback::Connect>([&](rpc::ServerContext& out) {
        // The allocation belongs to the session from here on, and the rundown handler deletes it.
        out.user = new std::int32_t(0);
        std::lock_guard lock(mu);
        ++connects;
        return kStatusOk;
      })
      .Rundown([&](void* user) {
        delete static_cast<std::int32_t*>(user);
        std::lock_guard lock(mu);
        ++rundowns;
        cv.notify_all();
      });
  rpc::Server server;
  ASSERT_EQ(server.UseEndpoint(endpoint_), 0);
  ASSERT_EQ(server.RegisterInterface(impl.Table(), 8), 0);
  ASSERT_EQ(server.Listen(8), 0);

  // The roles are swapped: this process listens and the child connects. StartPeer is not used, so
  // binding_ stays null and TearDown has nothing to free.
  platform::testing::ChildProcess service(NORVA_IPC_TEST_PEER, {"connect", platform::text::ToUtf8(endpoint_)});
  ASSERT_EQ(service.Line(), "connected 0");
  {
    // Handlers may run on the server's threads, so the counters are read under the lock. The child
    // prints its line after Connect has returned, so the count is already 1.
    std::lock_guard lock(mu);
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(rundowns, 0);
  }
  // Killing the child leaves it no chance to call Disconnect.
  service.Kill();
  service.Wait();
  std::unique_lock lock(mu);
  // The wait ends as soon as the rundown is counted; 60 seconds is only the limit. The lock is
  // declared last and so is released before the server is destroyed.
  EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return rundowns == 1; }));
}

// What the dispatcher and a checker take from a script passed by descriptor.
TEST(ScriptDescriptor, OnlyASealedFileOfTheAnnouncedWholeUnitsIsTaken) {
  // The explicit length is needed because the text contains zero bytes; without it the string
  // would end after the first "a".
  const std::string script("a\0b\0c\0", 6);  // three UTF-16 units
  const platform::UniqueFd sealed = platform::io::CreateSealedMemory("script", script);
  ASSERT_TRUE(sealed);
  // Size 4 is a whole number of units, so only the comparison with the file's 6 bytes can refuse
  // it, while 5 is wrong on both counts.
  const struct {
    const char* what;
    int descriptor;
    std::uint32_t size;
    bool taken;
  } cases[] = {
      {"the script", sealed.get(), 6, true},
      {"no descriptor", -1, 6, false},
      {"half a unit", sealed.get(), 5, false},
      {"another size than announced", sealed.get(), 4, false},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto view = Tarsk::Rpc::OpenScriptDescriptor(c.descriptor, c.size, why);
    EXPECT_EQ(view.has_value(), c.taken) << c.what;
    if (view) {
      EXPECT_EQ(view->data(), script) << c.what;
    } else {
      EXPECT_FALSE(why.empty()) << c.what;
    }
  }
}

// A script's text as its checker builds it: UTF-8, each unit that forms no
// character as U+FFFD; its length, told before it is built, is what the
// dispatcher charges; it comes out in pieces of a bounded size whose
// boundaries split no character.
TEST(ScriptText, BecomesUtf8WithReplacementsInPiecesOfTheLengthTold) {
  using Tarsk::Rpc::kScriptUtf8Piece;
  // A long text whose characters straddle the piece boundaries: three bytes
  // each, then a pair of surrogates (four) at every 1000th place.
  std::vector<std::uint16_t> long_text;
  std::string long_utf8;
  // A thousand characters take 999 * 3 + 4 = 3001 bytes. The four-byte ones shift the alignment of
  // those that follow, so the boundaries do not meet every character at the same offset.
  for (std::size_t i = 0; long_utf8.size() < 3 * kScriptUtf8Piece; ++i) {
    if (i % 1000 == 999) {
      // The pair encodes U+1F600, one character of four bytes in UTF-8 though it takes two units
      // here.
      long_text.insert(long_text.end(), {0xD83D, 0xDE00});
      long_utf8 += "\xF0\x9F\x98\x80";
    } else {
      long_text.push_back(0x4E2D);
      long_utf8 += "\xE4\xB8\xAD";
    }
  }
  const struct {
    const char* name;
    std::vector<std::uint16_t> units;
    // In the case with a lone high surrogate the literal is split before "a", because a hex escape
    // takes in all hex digits that follow and would swallow the letter.
    std::string utf8;
  } cases[] = {
      {"nothing", {}, ""},
      {"one, two and three bytes", {u'a', 0x00E9, 0x20AC}, "a\xC3\xA9\xE2\x82\xAC"},
      {"a pair of surrogates", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"a high surrogate without its low one",
       {0xD83D, u'a'},
       "\xEF\xBF\xBD"
       "a"},
      {"a low surrogate alone", {0xDE00}, "\xEF\xBF\xBD"},
      {"a high surrogate at the end", {u'a', 0xD83D}, "a\xEF\xBF\xBD"},
      {"two low surrogates after a high one", {0xD83D, 0xDE00, 0xDE00}, "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"characters across the pieces", long_text, long_utf8},
  };
  for (const auto& c : cases) {
    // The length is computed without building the text, so it must count replacements too, at
    // three bytes each.
    EXPECT_EQ(Tarsk::Rpc::ScriptUtf8Bytes(c.units), c.utf8.size()) << c.name;
    std::string pieces;
    std::size_t largest = 0;
    EXPECT_TRUE(Tarsk::Rpc::ScriptToUtf8(c.units, [&](std::string_view piece) {
      largest = std::max(largest, piece.size());
      pieces.append(piece);
      // Returning true asks for the next piece.
      return true;
    })) << c.name;
    EXPECT_EQ(pieces, c.utf8) << c.name;
    EXPECT_LE(largest, kScriptUtf8Piece) << c.name;
    EXPECT_EQ(Tarsk::Rpc::ScriptToUtf8(c.units), c.utf8) << c.name;
  }
  // A writer that fails stops the text.
  int calls = 0;
  // The writer accepts the first piece and fails on the second. The text fills at least three
  // pieces, so a count of exactly 2 shows that nothing is sent after a failure.
  EXPECT_FALSE(Tarsk::Rpc::ScriptToUtf8(long_text, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
