// The worker proxy against a worker in another process (the interface peer
// serving the worker-control interface on its own pid's endpoint).
#include "tarsk/bl/wpproxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <tuple>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"
#include "quenta/serialization/stldtree.h"
#include "worker_peer.h"

namespace {

using namespace Tarsk::BL;
using Tarsk::Rpc::WPTaskRuntimeInfo;
namespace rpc = platform::rpc;
namespace st = platform::status;
namespace ser = Quenta::Serialization;
using wpconntest::TaskId;

// Written and read back under the same tag, so a number can be followed through the worker and
// back.
constexpr ser::Tag kCounter{1, L"Counter"};

// Gives the bytes of a container holding just `value`. The tests send a different number each time
// (7 at the start, 8 with new settings, 9 with a new context), so the number read back tells which
// bytes the worker answered with.
std::vector<std::uint8_t> ContainerBytes(std::int32_t value) {
  auto c = ser::StlDTree::CreateContainer();
  c->Write(kCounter, value);
  return ser::StlDTree::ToBinary(*c);
}

// Takes the reference-count callbacks of the worker-process manager.
struct Counter : WPProxyRefCounter, WPProxyForTaskInstanceRefCounter {
  // Releases that name only a pid, as WPProxyWrap makes them, in the order they came.
  std::vector<std::int32_t> workers;
  // Releases that also name a task and its type, as WPProxyForTaskInstanceWrap makes them. Keeping
  // the two lists apart shows which overload a wrapper called.
  std::vector<std::tuple<std::int32_t, platform::Uuid, std::int32_t>> instances;
  void ReleaseWPProxyRef(std::int32_t pid) override { workers.push_back(pid); }
  void ReleaseWPProxyRef(std::int32_t pid, const platform::Uuid& id, std::int32_t type) override {
    instances.emplace_back(pid, id, type);
  }
};

// Runs one worker process per test and reaches it both through the wrapper (proxy_) and through
// the binding that the wrapper shares (impl_).
class WPProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_RPC_DIR", root_.str().c_str(), 1);
    // Started after NORVA_RPC_DIR is set, since a child can inherit only what is in the
    // environment by then.
    worker_ = std::make_unique<platform::testing::ChildProcess>(NORVA_IPC_TEST_PEER,
                                                             std::vector<std::string>{"serve-worker"});
    // The worker's endpoint is named after its pid and exists only once it serves, so no call may
    // be made before this line is read.
    ASSERT_EQ(worker_->Line(), "listening");
    impl_ = WPProxyImpl::Create(worker_->pid());
    proxy_ = std::make_unique<WPProxyWrap>(worker_->pid(), impl_, counter_);
  }

  platform::testing::TempDir root_{"wpproxy"};
  std::unique_ptr<platform::testing::ChildProcess> worker_;
  // Declared before proxy_ and so destroyed after it: the wrapper reports its release to this
  // object when it is destroyed.
  Counter counter_;
  std::shared_ptr<WPProxyImpl> impl_;
  std::unique_ptr<WPProxy> proxy_;
};

TEST_F(WPProxyTest, OperationsReachTheWorkerAndMapItsStatuses) {
  WPProxy& p = *proxy_;
  EXPECT_EQ(p.GetProcessId(), worker_->pid());
  EXPECT_EQ(impl_->GetProcessInfo(), worker_->pid());
  EXPECT_TRUE(p.ScheduleBasesReload());

  // No task yet: count 0 and the caller's vector left alone.
  std::vector<WPTaskRuntimeInfo> infos(2);
  EXPECT_EQ(p.GetTasksRuntimeInfo(infos), 0);
  EXPECT_EQ(infos.size(), 2u);

  const auto ptid = TaskId(1), rtid = TaskId(2), other = TaskId(3);
  // This task has no settings, restore context or other bytes, so it serves the "nothing there"
  // cases below; `other` serves those with data.
  EXPECT_TRUE(p.StartTask(ptid, rtid, 0x2001, {}, {}, {}));
  // The same runtime id again is refused and adds nothing, which is why two tasks are counted
  // below and not three.
  EXPECT_FALSE(p.StartTask(ptid, rtid, 0x2001, {}, {}, {})) << "a refusing worker gives false";
  EXPECT_TRUE(p.StartTask(ptid, other, 0x1001, ContainerBytes(7), {1}, {4, 5, 6}));
  EXPECT_EQ(p.GetTasksRuntimeInfo(infos), 2);
  ASSERT_EQ(infos.size(), 2u);
  // The vector already held two blank entries, so its size alone proves little; the ids show that
  // they were replaced. A set is used because the order of the tasks does not matter.
  std::set<platform::Uuid> ids{infos[0].runtimeTaskId, infos[1].runtimeTaskId};
  EXPECT_EQ(ids, (std::set<platform::Uuid>{rtid, other}));

  WPTaskRuntimeInfo info;
  EXPECT_TRUE(p.GetTaskRuntimeInfo(other, info));
  EXPECT_EQ(info.persistentTaskId, ptid);
  EXPECT_EQ(info.taskType, 0x1001);
  WPTaskRuntimeInfo untouched = info;
  EXPECT_FALSE(p.GetTaskRuntimeInfo(TaskId(99), info));
  EXPECT_EQ(info, untouched);

  // A stopped task is still known to the worker: rtid goes away only with DisposeTask at the end
  // of the test.
  for (auto op : {&WPProxy::SuspendTask, &WPProxy::ResumeTask, &WPProxy::StopTask}) {
    EXPECT_TRUE((p.*op)(rtid));
    EXPECT_FALSE((p.*op)(TaskId(99)));
  }

  // Statistics (the peer answers with the task's settings bytes): none gives
  // false and leaves the container; bytes of a container give it.
  ContainerPtr stats = ser::StlDTree::CreateContainer(ContainerBytes(1));
  // Keeps the same container, so the comparison shows that a failed query did not swap it for
  // another. It holds 1, so the 7 read later can only have come from the worker.
  const ContainerPtr before = stats;
  EXPECT_FALSE(p.GetTaskStatistics(rtid, stats));
  EXPECT_EQ(stats, before);
  EXPECT_FALSE(p.GetTaskStatistics(TaskId(99), stats));
  EXPECT_TRUE(p.GetTaskStatistics(other, stats));
  std::int32_t value = 0;
  stats->Read(kCounter, value);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(p.ReloadTaskSettings(other, ContainerBytes(8)));
  EXPECT_TRUE(p.GetTaskStatistics(other, stats));
  stats->Read(kCounter, value);
  EXPECT_EQ(value, 8);
  EXPECT_FALSE(p.ReloadTaskSettings(TaskId(99), {}));

  // Restore contexts: appended; an empty one is -1, an unknown task the worker's status.
  std::vector<std::uint8_t> restore{9};
  // The bytes are the last argument of StartTask, {4, 5, 6}, added behind the 9 already there. The
  // two failing calls after it add nothing, so the size stays 4.
  EXPECT_EQ(p.GetTaskRestoreContext(other, restore), 0);
  EXPECT_EQ(restore, (std::vector<std::uint8_t>{9, 4, 5, 6}));
  EXPECT_EQ(p.GetTaskRestoreContext(rtid, restore), -1);
  EXPECT_EQ(p.GetTaskRestoreContext(TaskId(99), restore), -1);
  EXPECT_EQ(restore.size(), 4u);

  // The task result (the peer answers with the context bytes).
  ContainerPtr result;
  EXPECT_FALSE(p.GetTaskResult(rtid, result));
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(p.ReloadTaskContext(other, ContainerBytes(9)));
  EXPECT_TRUE(p.GetTaskResult(other, result));
  ASSERT_NE(result, nullptr);
  result->Read(kCounter, value);
  EXPECT_EQ(value, 9);

  p.NotifyStateChange(Tarsk::Rpc::kServiceStarting);
  // The notifications return nothing to check; the line the worker prints shows that the value
  // arrived.
  EXPECT_EQ(worker_->Line(), "state 1");
  p.NotifyEnvironment(Tarsk::Rpc::kEnvCrashDumpSettings);
  EXPECT_EQ(worker_->Line(), "environment 4");

  EXPECT_TRUE(p.DisposeTask(rtid));
  EXPECT_FALSE(p.DisposeTask(rtid));
  EXPECT_EQ(p.GetTasksRuntimeInfo(infos), 1);

  impl_->Shutdown();
  EXPECT_EQ(worker_->Line(), "shutdown");
}

// A call to a worker that has died must throw, also where the method has a bool or no result, so
// that a dead worker is not mistaken for one that refused.
TEST_F(WPProxyTest, EndedWorkerRaisesRpcErrorWithTheRunTimeCode) {
  EXPECT_TRUE(proxy_->ScheduleBasesReload());
  worker_->Kill();
  // Without this wait the next call might still find the process alive.
  worker_->Wait();
  // Runs `op` and gives the code of the RpcError it throws. When nothing is thrown the test is
  // marked as failed and 0 is returned, which matches none of the expected codes.
  auto code_of = [&](auto op) -> std::uint32_t {
    try {
      op();
    } catch (const Tarsk::RpcError& e) {
      EXPECT_STREQ(e.record()->file(), "bl/wpmanager");
      return e.code();
    }
    ADD_FAILURE() << "no RpcError";
    return 0;
  };
  // The first call may still use the connection opened before the kill, and how far it gets
  // decides which of the three codes comes back. Later calls find no server, so just one code is
  // right for them.
  const std::uint32_t first = code_of([&] { proxy_->StopTask(TaskId(1)); });
  EXPECT_TRUE(first == st::kRpcServerUnavailable || first == st::kRpcCallFailed || first == st::kRpcCallFailedDne)
      << first;
  EXPECT_EQ(code_of([&] { proxy_->NotifyStateChange(2); }), static_cast<std::uint32_t>(st::kRpcServerUnavailable));
  ContainerPtr stats;
  EXPECT_EQ(code_of([&] { proxy_->GetTaskStatistics(TaskId(1), stats); }),
            static_cast<std::uint32_t>(st::kRpcServerUnavailable));
  // The pid is asked of the worker here, so this fails too, whereas GetProcessId answers without a
  // call.
  EXPECT_EQ(code_of([&] { impl_->GetProcessInfo(); }), static_cast<std::uint32_t>(st::kRpcServerUnavailable));
}

TEST(WPProxyWrappers, EachWrapperReleasesExactlyItsOwnReference) {
  Counter counter;
  auto impl = std::make_shared<WPProxyImpl>(4242);  // never contacted
  std::weak_ptr<WPProxyImpl> watch = impl;
  auto a = std::make_unique<WPProxyForTaskInstanceWrap>(4242, impl, counter, TaskId(1), 0x1001);
  auto b = std::make_unique<WPProxyForTaskInstanceWrap>(4242, impl, counter, TaskId(2), 0x2001);
  auto w = std::make_unique<WPProxyWrap>(4242, impl, counter);
  // From here on the wrappers alone keep the binding alive, so `watch` tells when the last of them
  // has let go.
  impl.reset();

  b.reset();
  ASSERT_EQ(counter.instances.size(), 1u);
  EXPECT_EQ(counter.instances[0], std::make_tuple(4242, TaskId(2), 0x2001));
  EXPECT_TRUE(counter.workers.empty());
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(a->GetProcessId(), 4242);

  // This wrapper reports by pid alone, so the instance list must not grow.
  w.reset();
  EXPECT_EQ(counter.workers, std::vector<std::int32_t>{4242});
  EXPECT_EQ(counter.instances.size(), 1u);
  EXPECT_FALSE(watch.expired());
  a.reset();
  EXPECT_EQ(counter.instances.size(), 2u);
  EXPECT_TRUE(watch.expired()) << "the last wrapper takes the binding with it";
}

// The worker sees the service's authentication on every call.
TEST(WPProxyAuthentication, CallsCarryPacketPrivacyWithNtlm) {
  platform::testing::TempDir root("wpproxy-auth");
  ::setenv("NORVA_RPC_DIR", root.str().c_str(), 1);
  // Guards `seen`, as the server may run the check on a thread other than the test's.
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  rpc::Implementation<Tarsk::Rpc::IRpcWPControl> impl;
  impl.On<Tarsk::Rpc::IRpcWPControl::ScheduleBasesReload>([] { return std::int16_t{0}; });
  // Declared after the mutex, the list and the implementation, and so destroyed before them,
  // because its check and its table refer to them.
  rpc::Server server;
  // The test plays the worker itself: it serves on its own pid's endpoint, where a proxy made for
  // that pid will look.
  ASSERT_EQ(server.UseEndpoint(Tarsk::Rpc::WorkerEndpoint(::getpid())), 0);
  ASSERT_EQ(server.RegisterInterface(impl.Table(), 4,
                                     [&](const rpc::CallAttributes& a) {
                                       std::lock_guard lock(mu);
                                       seen.emplace_back(a.authn_level, a.authn_service);
                                       return a.authn_level == rpc::authn::kLevelPktPrivacy &&
                                                      a.authn_service == rpc::authn::kServiceWinNt
                                                  ? 0
                                                  : st::kAccessDenied;
                                     }),
            0);
  ASSERT_EQ(server.Listen(4), 0);

  Counter counter;
  WPProxyWrap proxy(::getpid(), WPProxyImpl::Create(::getpid()), counter);
  EXPECT_TRUE(proxy.ScheduleBasesReload());
  // A binding without the service's authentication is refused by the same worker.
  WPProxyImpl bare(::getpid());
  try {
    bare.Call<Tarsk::Rpc::IRpcWPControl::ScheduleBasesReload>(__LINE__);
    ADD_FAILURE() << "served without authentication";
  } catch (const Tarsk::RpcError& e) {
    // The status returned by the check reaches the caller as the error's code. WPProxyImpl::Create
    // is thus what puts the authentication on a binding; the constructor alone does not.
    EXPECT_EQ(e.code(), static_cast<std::uint32_t>(st::kAccessDenied));
  }
  std::lock_guard lock(mu);
  // The refused call was checked as well, so there are two entries, the proxy's first.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt));
}

}  // namespace
