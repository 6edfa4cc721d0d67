// The other process of the interface tests.
//   peer serve <endpoint>      serves the worker-control, worker-connection and
//                              callback interfaces and part of the control
//                              interface; prints "listening", then one line
//                              per call that has no result; ends on Shutdown
//   peer serve-worker          the same on the worker endpoint of its own pid
//   peer connect <endpoint>    as the main service: opens a callback session,
//                              prints "connected <status>", then waits to be killed
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>

#include "ipc/control_interface.h"
#include "ipc/wp_interfaces.h"
#include "peer_fixtures.h"
#include "platform/text.h"

using namespace Tarsk::Rpc;
using platform::rpc::ServerContext;

namespace {

// Keeps a line and its flush together when handlers print from different threads.
std::mutex g_out_mu;
// The flush matters when output goes to a pipe: the reader waits for lines such as "listening",
// and a process that is killed would lose whatever was still buffered.
void Say(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Adds up the byte values, so that one number in a printed line stands for a blob's contents: 1,
// 2, 3 gives 6. The order of the bytes does not change it.
std::size_t Sum(const RpcBlob& b) {
  std::size_t s = 0;
  for (auto c : b) s += c;
  return s;
}

// The worker side: started tasks by runtime id.
struct Worker {
  // Guards `tasks`. The methods below lock it themselves and it is not recursive, so a handler
  // that already holds it must not call them.
  std::mutex mu;
  // Ordered by runtime id, so listings follow the ids and not the order in which tasks were
  // started.
  std::map<Uuid, WPStartTaskRequest> tasks;

  // The whole answer for stop, suspend and resume: they report whether the task exists and change
  // nothing.
  std::int16_t Known(const Uuid& rtid) {
    std::lock_guard lock(mu);
    return tasks.count(rtid) ? kStatusOk : kStatusFailed;
  }
  // The member pointer picks which blob of the stored request to copy out, so one method serves
  // several procedures. An unknown id leaves `out` alone.
  std::int16_t Take(const Uuid& rtid, RpcBlob WPStartTaskRequest::*field, RpcBlob& out) {
    std::lock_guard lock(mu);
    auto it = tasks.find(rtid);
    if (it == tasks.end()) return kStatusFailed;
    out = it->second.*field;
    return kStatusOk;
  }
  // The counterpart of Take. A blob stored here is what a later Take of the same field returns,
  // which lets a caller see that a reload arrived.
  std::int16_t Put(const Uuid& rtid, RpcBlob WPStartTaskRequest::*field, const RpcBlob& in) {
    std::lock_guard lock(mu);
    auto it = tasks.find(rtid);
    if (it == tasks.end()) return kStatusFailed;
    it->second.*field = in;
    return kStatusOk;
  }
};

// The handlers hold `w` and `server` by reference, so both must outlive the served interface.
// Serve keeps them as locals until the server has stopped.
platform::rpc::Implementation<IRpcWPControl> WorkerControl(Worker& w, platform::rpc::Server& server) {
  using I = IRpcWPControl;
  platform::rpc::Implementation<I> impl;
  impl.On<I::GetProcessInfo>([](WPProcessInfo& info) { info.processId = ::getpid(); })
      .On<I::ScheduleBasesReload>([] { return kStatusOk; })
      .On<I::GetTasksRuntimeInfo>([&w](std::int32_t, std::vector<WPTaskRuntimeInfo>& out) {
        std::lock_guard lock(w.mu);
        std::int32_t i = 0;
        for (const auto& [rtid, task] : w.tasks) {
          // The record comes from the fixture for its position in the map, then the ids and the
          // type are replaced by those of the stored task.
          out.push_back(ipctest::MakeRuntimeInfo(i++));
          out.back().persistentTaskId = task.persistentTaskId;
          out.back().runtimeTaskId = rtid;
          out.back().taskType = task.taskType;
        }
        return kStatusOk;
      })
      .On<I::GetTaskRuntimeInfo>([&w](const Uuid& rtid, WPTaskRuntimeInfo& out) {
        std::lock_guard lock(w.mu);
        auto it = w.tasks.find(rtid);
        if (it == w.tasks.end()) return kStatusFailed;
        // Always the fixture's record 0, whatever the task's place in the map; only the three
        // fields below depend on the task.
        out = ipctest::MakeRuntimeInfo(0);
        out.persistentTaskId = it->second.persistentTaskId;
        out.runtimeTaskId = rtid;
        out.taskType = it->second.taskType;
        return kStatusOk;
      })
      .On<I::NotifyStateChange>([](std::int32_t s) { Say("state " + std::to_string(s)); })
      .On<I::NotifyEnvironment>([](std::int32_t s) { Say("environment " + std::to_string(s)); })
      .On<I::StartTask>([&w](const WPStartTaskRequest& r) {
        std::lock_guard lock(w.mu);
        // `emplace` does not replace an entry: a second start with the same runtime id answers 12
        // and keeps the first request.
        return w.tasks.emplace(r.runtimeTaskId, r).second ? kStatusOk : std::int16_t{12};
      })
      .On<I::StopTask>([&w](const Uuid& id) { return w.Known(id); })
      .On<I::SuspendTask>([&w](const Uuid& id) { return w.Known(id); })
      .On<I::ResumeTask>([&w](const Uuid& id) { return w.Known(id); })
      .On<I::DisposeTask>([&w](const Uuid& id) {
        std::lock_guard lock(w.mu);
        // `erase` returns 1 or 0, so disposing of the same task twice fails the second time.
        return w.tasks.erase(id) ? kStatusOk : kStatusFailed;
      })
      .On<I::ReloadTaskSettings>(
          [&w](const Uuid& id, const RpcBlob& b) { return w.Put(id, &WPStartTaskRequest::settings, b); })
      .On<I::ReloadTaskContext>(
          [&w](const Uuid& id, const RpcBlob& b) { return w.Put(id, &WPStartTaskRequest::context, b); })
      .On<I::GetTaskStatistics>(
          [&w](const Uuid& id, RpcBlob& b) { return w.Take(id, &WPStartTaskRequest::settings, b); })
      .On<I::GetTaskRestoreContext>(
          [&w](const Uuid& id, RpcBlob& b) { return w.Take(id, &WPStartTaskRequest::restoreContext, b); })
      .On<I::GetTaskResult>(
          [&w](const Uuid& id, RpcBlob& b) { return w.Take(id, &WPStartTaskRequest::context, b); })
      .On<I::Shutdown>([&server] {
        Say("shutdown");
        // Stop once the reply is out: stopping closes every connection.
        std::thread([&server] {
          // The wait runs on its own detached thread because the reply can leave only after this
          // handler has returned.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          server.StopListening();
        }).detach();
      });
  return impl;
}

platform::rpc::Implementation<IRpcBLConnectWP> Connection() {
  using I = IRpcBLConnectWP;
  platform::rpc::Implementation<I> impl;
  // Accepts a worker only under the name WorkerEndpoint makes from its pid. RegisterEx captures
  // this by value, since the local is gone once Connection returns.
  auto reg = [](std::int32_t pid, const std::wstring& endpoint) {
    return endpoint == WorkerEndpoint(pid) ? kStatusOk : kStatusFailed;
  };
  impl.On<I::ReportUnhealthy>([](std::int32_t pid) { Say("unhealthy " + std::to_string(pid)); })
      .On<I::Register>(reg)
      .On<I::RegisterEx>([reg](std::int32_t pid, const std::wstring& endpoint, WPEnvironmentInfo& env) {
        // The environment is filled in before the endpoint is judged, so a refused registration
        // carries it too.
        env = ipctest::MakeEnvironment(pid);
        return reg(pid, endpoint);
      })
      .On<I::GetEnvironmentInfo>([](std::int32_t pid, WPEnvironmentInfo& env) {
        // Pid 0 lets a caller get the stopping status on demand; `env` is left as it came.
        if (pid == 0) return kStatusServiceStopping;
        env = ipctest::MakeEnvironment(pid);
        return kStatusOk;
      })
      .On<I::ReceiveEvent>([](std::int32_t pid, std::int32_t type, const RpcBlob& b) {
        // Pid, type, size and byte sum: a blob of 1, 2, 3 sent by pid 5 with type 7 prints "event
        // 5 7 3 6".
        Say("event " + std::to_string(pid) + " " + std::to_string(type) + " " + std::to_string(b.size()) + " " +
            std::to_string(Sum(b)));
      })
      .On<I::SaveRestoreContext>([](std::int32_t pid, const Uuid& rtid, const RpcBlob& b) {
        Say("restore " + std::to_string(pid) + " " + platform::text::UuidToString(rtid) + " " +
            std::to_string(b.size()));
      });
  return impl;
}

platform::rpc::Implementation<IRpcBLControlCallback> Callback() {
  using I = IRpcBLControlCallback;
  platform::rpc::Implementation<I> impl;
  impl.On<I::Connect>([](ServerContext& out) {
        // The cell exists only to give the session a pointer of its own. It is freed in Disconnect
        // or, for a client that goes away without it, in the rundown below.
        out.user = new std::int32_t(0);
        return kStatusOk;
      })
      .On<I::Disconnect>([](const ServerContext& in, ServerContext& out) {
        // The release works on a copy because `in` is const. The pointer is read out first, as the
        // handle is changed by the release.
        ServerContext h = in;
        auto* cell = static_cast<std::int32_t*>(h.user);
        // The cell is deleted only once the release has reported success; otherwise the context
        // would still point to it.
        if (platform::rpc::ReleaseContext(h) == 0) delete cell;
        out = h;
        Say("disconnect");
      })
      .On<I::HandleEvent>([](const ServerContext& ctx, std::int32_t type, const RpcBlob& b) {
        // Prints 1 when the context came with its pointer and 0 when it did not, then the type and
        // the blob's size.
        Say("handle " + std::to_string(ctx.user != nullptr) + " " + std::to_string(type) + " " +
            std::to_string(b.size()));
      })
      .Rundown([](void* user) { delete static_cast<std::int32_t*>(user); });
  return impl;
}

// A few control procedures of every shape family; the rest stay unserved.
platform::rpc::Implementation<IRpcBLControl> Control() {
  using I = IRpcBLControl;
  platform::rpc::Implementation<I> impl;
  impl.On<I::RegisterController>([](const std::wstring& endpoint, ServerContext& out) {
        // The context owns this string; UnregisterController takes it back and deletes it.
        out.user = new std::wstring(endpoint);
        return kStatusOk;
      })
      .On<I::UnregisterController>([](const ServerContext& in, ServerContext& out) {
        ServerContext h = in;
        auto* endpoint = static_cast<std::wstring*>(h.user);
        // Same order as in Disconnect: release, then delete, then send back what the release left
        // of the handle.
        if (platform::rpc::ReleaseContext(h) == 0) delete endpoint;
        out = h;
      })
      .On<I::SubscribeMultipleEvents>([](const ServerContext& ctx, const ShortList<std::int32_t>& types) {
        // A status of its own, so that a missing context cannot be taken for the sum of an empty
        // list, which is 0.
        if (!ctx.user) return std::int16_t{6};
        std::int32_t sum = 0;
        for (auto t : types) sum += t;
        // The result has 16 bits, so the sum is exact only up to 32767; the test's 12290 stays
        // below that.
        return static_cast<std::int16_t>(sum);
      })
      .On<I::GetRuntimeInfos>([](const RpcTaskFilter& f, std::int32_t, std::vector<RuntimeInfoRecord>& out) {
        for (std::int32_t i = 0; i < 3; ++i) out.push_back(ipctest::MakeRuntimeRecord(f, i));
        return kStatusOk;
      })
      .On<I::Reserved38>([] { return std::int16_t{4}; })
      .On<I::GetAllQBIds>([](const QBObjectQuery& q, const platform::rpc::PipeWriter<std::int64_t>& pipe) {
        // The condition must start with a decimal number: std::stoll throws on an empty or other
        // text.
        const std::int64_t n = std::stoll(QueryCondition(q));
        // The count goes first, in a chunk of its own, before the ids.
        pipe.Push(std::vector<std::int64_t>{n});
        std::vector<std::int64_t> chunk;
        for (std::int64_t id = 1; id <= n; ++id) {
          chunk.push_back(id);
          // Sends a full chunk of 128 or whatever is left at the last id: 300 ids go as 128, 128
          // and 44, and 256 as two full chunks with no empty one between. With 0 the loop does not
          // run.
          if (chunk.size() == 128 || id == n) {
            pipe.Push(chunk);
            chunk.clear();
          }
        }
        // The empty chunk marks the end of the stream, and is sent even when there were no ids.
        pipe.Push(nullptr, 0);
        return static_cast<std::int16_t>(q.kind);
      })
      .On<I::GetQBRowsByIds>([](const QBIdList& list, std::vector<QBObjectRow>& rows) {
        // Ids of 0 and below are passed over without an error, so the reply can have fewer rows
        // than the list has ids.
        for (auto id : list.ids)
          if (id > 0) rows.push_back(ipctest::MakeObjectRow(id));
        return static_cast<std::int16_t>(list.kind);
      })
      .On<I::GetReportTaskSettingsWithHistory>(
          [](const Uuid& rtid, RpcBlob& settings, std::vector<TaskSettingsHistoryRow>& rows) {
            settings = RpcBlob{1, 2, 3};
            rows = {ipctest::MakeHistoryRow(rtid, 1), ipctest::MakeHistoryRow(rtid, 2)};
            return kStatusOk;
          })
      .On<I::GetDetailReportRows>([](const Uuid&, const std::wstring&, std::int32_t first, std::int32_t count,
                                     std::vector<DetailReportRow>& rows) {
        // Rows from `first` up to but not including `first + count`: 4 and 2 give 4 and 5. A count
        // of 0 gives none.
        for (std::int32_t i = first; i < first + count; ++i) rows.push_back(ipctest::MakeDetailRow(i));
        return kStatusOk;
      })
      .On<I::GetAuditReportRows>(
          [](const std::wstring&, std::int32_t first, std::int32_t count, std::vector<AuditReportRow>& rows) {
            for (std::int32_t i = first; i < first + count; ++i) rows.push_back(ipctest::MakeAuditRow(i));
            return kStatusOk;
          })
      .On<I::GetUserRights>([](RpcBlob& text, std::uint16_t& flags) {
        const std::string descriptor = "O:BAG:BAD:(A;;0x2;;;BA)";
        text.assign(descriptor.begin(), descriptor.end());
        flags = 0x11;
        return kStatusOk;
      })
      .On<I::GetPerformanceCounters>(
          [](const std::vector<std::int32_t>& ids, std::vector<PerformanceCounterValue>& out) {
            // Unknown ids are left out, not answered with an error, so callers must match entries
            // by id and not by position.
            for (auto id : ids)
              if (id >= 0 && id <= 7) out.push_back(PerformanceCounterValue{id, -1, L"", 0x100000000ull + id});
            return kStatusOk;
          });
  return impl;
}

int Serve(const std::wstring& endpoint) {
  // Declared before the server, so it is destroyed after it: the handlers refer to it.
  Worker worker;
  platform::rpc::Server server;
  // Each step runs only if the ones before it gave 0, so `s` ends up as the first failure and that
  // is the status printed.
  platform::Status s = server.UseEndpoint(endpoint);
  if (s == 0) s = server.RegisterInterface(WorkerControl(worker, server).Table(), 64);
  if (s == 0) s = server.RegisterInterface(Connection().Table(), 64);
  if (s == 0) s = server.RegisterInterface(Callback().Table(), 64);
  if (s == 0) s = server.RegisterInterface(Control().Table(), 64);
  if (s == 0) s = server.Listen(64);
  if (s != 0) {
    Say("status " + std::to_string(s));
    return 1;
  }
  // Printed only after Listen has succeeded, so a reader that waits for this line can connect at
  // once.
  Say("listening");
  // Blocks until StopListening is called, which the Shutdown handler does.
  server.WaitForStop();
  return 0;
}

int Connect(const std::wstring& endpoint) {
  platform::rpc::BindingHandle b = nullptr;
  const std::wstring text = L"ncalrpc:[" + endpoint + L"]";
  // Ends with 3 and prints nothing, unlike a failed call, which prints its status and goes on to
  // wait.
  if (platform::rpc::BindingFromStringBinding(text.c_str(), b) != 0) return 3;
  try {
    platform::rpc::ContextHandle h;
    const std::int16_t r = platform::rpc::Call<IRpcBLControlCallback::Connect>(b, h);
    Say("connected " + std::to_string(r));
  } catch (const platform::rpc::Exception& e) {
    Say("status " + std::to_string(e.status()));
  }
  // The session is left open on purpose of the wait: neither the context nor the binding is
  // released, so it ends with the process. `pause` returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // The endpoint depends on this process's own pid, so it cannot be given as an argument; whoever
  // started the process can work it out from the pid.
  if (argc == 2 && std::string(argv[1]) == "serve-worker") return Serve(WorkerEndpoint(::getpid()));
  // 2 stands for wrong usage, here and for an unknown word below; 1 comes from a server that could
  // not start.
  if (argc < 3) return 2;
  const std::string what = argv[1];
  const std::wstring endpoint = platform::text::FromUtf8(argv[2]);
  if (what == "serve") return Serve(endpoint);
  if (what == "connect") return Connect(endpoint);
  return 2;
}
