// A stand-in main service for the client's tests: serves every procedure of
// the control interface from the shared declaration on "norva_tarsk_bl" in
// $NORVA_RPC_DIR (socket open to every user, calls only at packet privacy),
// with answers the tests can predict (fake_records.h). A registered
// controller's callback endpoint is opened as the real service must: through
// a binding that names the registering caller's uid; a started task sends
// kTaskStartedEvent to the controllers that subscribed to it.
//
// Prints "listening" once it serves, then reads commands from its input:
//   stats   prints "registered=N unregistered=N rundowns=N controllers=N"
//   quit    ends
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "fake_records.h"
#include "ipc/wp_interfaces.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/datastruct/blocked_host_info.h"
#include "tarsk/datastruct/import_export.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"

using namespace Tarsk::Rpc;
namespace rpc = platform::rpc;
namespace tree = Quenta::Serialization::StlDTree;
using Tarsk::Load;
using Tarsk::Save;

namespace {

// Shared by the lookups below: an id whose first field is kUnknownTask, or an id that has no entry
// in State, is answered with this status and the output is left as it came in.
constexpr std::int16_t kUnknownTaskStatus = 102;

// One registered client. It owns the raw callback binding, so it is held through a unique_ptr and
// must not be copied: two copies would free the same handle twice.
struct Controller {
  std::wstring endpoint;
  std::set<std::int32_t> events;
  // Stays null when the endpoint is not opened or its name does not parse. StartTask and
  // CloseSession test both this and session before they call out.
  rpc::BindingHandle callback = nullptr;
  rpc::ContextHandle session;
  // Frees the binding without a Disconnect call. Code that wants an orderly end must run
  // CloseSession first, as UnregisterController does; a rundown goes straight here.
  ~Controller() {
    if (callback) rpc::BindingFree(callback);
  }
};

// What PrepareTemporaryTaskStart was given, kept so that GetTaskInfoByRuntimeId can send the same
// type, name and alias back.
struct Task {
  std::int32_t type = 0;
  std::wstring name;
  std::wstring alias;
};

// What the handlers remember between calls. Handlers may run at the same time, so the maps, the
// templates and the counters are touched under mu.
struct State {
  std::mutex mu;
  // Keyed by the address of the object the entry owns. The same address travels as the client's
  // context, so a handler gets from the handle to the entry without a search.
  std::map<Controller*, std::unique_ptr<Controller>> controllers;
  // Filled by PrepareTemporaryTaskStart alone, under the runtime id, and not emptied again. A
  // runtime id from PreparePersistentTaskStart is not in here, so StartTask and StopTask answer
  // 102 for it.
  std::map<Uuid, Task> tasks;
  // One map for both kinds of id: PrepareTemporaryTaskStart writes under a runtime id,
  // SetTaskSettings under a persistent one. Both getters look in the same place, so a blob stored
  // through one is found by the other under an equal id.
  std::map<Uuid, RpcBlob> task_settings;
  std::map<std::int32_t, RpcBlob> app_settings;
  std::vector<TaskSettingsTemplateRecord> templates;
  // The counters change under the same lock as the controllers map, so the stats command prints
  // numbers that belong together.
  int registered = 0;
  int unregistered = 0;
  int rundowns = 0;
};

// Turns a record into the bytes the client will decode: Save fills a fresh container, which is
// then flattened. Record needs a Save overload.
template <typename Record>
RpcBlob Serialized(const Record& record) {
  auto container = tree::CreateContainer();
  Save(*container, record);
  return tree::ToBinary(*container);
}

// Builds task information from what the caller knows. The lookups by one id pass an empty Uuid for
// the other, and that empty id goes out in the answer. The state and creation time are fixed, so
// tests can compare them.
Tarsk::TaskInfo InfoOf(const Uuid& ptid, const Uuid& rtid, const Task& task) {
  Tarsk::TaskInfo info;
  info.PersistentInfo = Tarsk::TaskPersistentInfo(ptid, task.type, Tarsk::kTaskCategoryUser, task.name, task.alias,
                                                  L"", 1700000000);
  info.RuntimeInfo.PersistentTaskId = ptid;
  info.RuntimeInfo.RuntimeTaskId = rtid;
  info.RuntimeInfo.CurrentState = Tarsk::kTaskStatePreparedToStart;
  return info;
}

// Opens the controller's callback session, as the main service does.
void OpenSession(Controller& c, std::uint32_t caller_uid) {
  const std::wstring text = L"ncalrpc:[" + c.endpoint + L"]";
  // Without a binding there is no session, and the registration still goes through; such a
  // controller just gets no events.
  if (rpc::BindingFromStringBinding(text.c_str(), c.callback) != 0) return;
  // Set before Connect, because it has to be in force for the first call that reaches the
  // endpoint: a server run by another user must not be taken for the controller.
  rpc::BindingRequireServerUid(c.callback, caller_uid);
  try {
    // RPC failures arrive as exceptions. They are caught here so that a controller whose endpoint
    // does not answer is still registered; the reason goes to stderr, as stdout carries the
    // replies the test reads.
    rpc::Call<IRpcBLControlCallback::Connect>(c.callback, c.session);
  } catch (const rpc::Exception& e) {
    std::fprintf(stderr, "fake service: no callback session on %ls: %d\n", c.endpoint.c_str(), e.status());
  }
}

// Ends the session while the binding is still alive, so it must run before the Controller is
// destroyed. A failure is ignored, since the controller's process may be gone already and there is
// nothing left to undo.
void CloseSession(Controller& c) {
  if (!c.callback || !c.session) return;
  try {
    // The session is passed twice, as the handle to close and as the place where the server's
    // answer to it is written.
    rpc::Call<IRpcBLControlCallback::Disconnect>(c.callback, c.session, c.session);
  } catch (const rpc::Exception&) {
  }
}

// Builds the handler table for the interface. The handlers keep a reference to the State, so it
// must outlive the server that calls them. Handlers without state compute their answer from the
// arguments, which lets a test see that each argument arrived.
rpc::Implementation<IRpcBLControl> Control(State& s) {
  using I = IRpcBLControl;
  rpc::Implementation<I> impl;
  // The user pointer is the one RegisterController stored in the context. It can be null, so
  // callers test it before use.
  auto controller = [](const rpc::ServerContext& ctx) { return static_cast<Controller*>(ctx.user); };
  // The four subscription procedures share this; the ones for a single event pass a list of one.
  // The events are a set, so adding a type twice or removing one that is absent changes nothing
  // and still answers 0.
  auto subscribe = [&s, controller](const rpc::ServerContext& ctx, const std::vector<std::int32_t>& types,
                                    bool add) -> std::int16_t {
    Controller* c = controller(ctx);
    if (!c) return 6;
    std::lock_guard lock(s.mu);
    for (std::int32_t t : types) {
      if (add) c->events.insert(t);
      else c->events.erase(t);
    }
    return 0;
  };

  impl.On<I::RegisterController>([&s](const std::wstring& endpoint, rpc::ServerContext& out) -> std::int16_t {
        auto c = std::make_unique<Controller>();
        c->endpoint = endpoint;
        // An endpoint with another prefix is registered but not called, which lets a test register
        // without serving callbacks. The uid is taken from the call being served, not from
        // anything the client sent. This runs before the lock, so a slow controller does not hold
        // up other calls.
        if (endpoint.rfind(L"norva_tarsk_", 0) == 0) OpenSession(*c, rpc::CurrentCall()->identity->uid);
        std::lock_guard lock(s.mu);
        // The context gets the address before ownership moves into the map. In the next line
        // std::move is only a cast, so c.get() in the index still gives the address.
        out.user = c.get();
        s.controllers[c.get()] = std::move(c);
        ++s.registered;
        return 0;
      })
      .On<I::UnregisterController>([&s, controller](const rpc::ServerContext& in, rpc::ServerContext& out) {
        // The incoming context is const, so a copy is released. The entry is taken out of the map
        // only if the release succeeds.
        rpc::ServerContext held = in;
        std::unique_ptr<Controller> gone;
        if (Controller* c = controller(in); c && rpc::ReleaseContext(held) == 0) {
          std::lock_guard lock(s.mu);
          // Ownership moves to a local, so the object outlives its map entry and the lock.
          // Disconnect can then be called with the lock free, and the binding is freed when gone
          // leaves scope.
          gone = std::move(s.controllers[c]);
          s.controllers.erase(c);
          ++s.unregistered;
        }
        if (gone) CloseSession(*gone);
        // An empty context tells the client's side that the handle is closed.
        out = rpc::ServerContext{};
      })
      .Rundown([&s](void* user) {
        // Runs when a client's connection ends with its context still open. Erasing the entry
        // destroys the Controller and frees its binding, with no Disconnect, and it is counted
        // apart from an orderly unregistration.
        std::lock_guard lock(s.mu);
        s.controllers.erase(static_cast<Controller*>(user));
        ++s.rundowns;
      });

  impl.On<I::SubscribeEvent>([subscribe](const rpc::ServerContext& ctx, std::int32_t type) {
        return subscribe(ctx, {type}, true);
      })
      .On<I::SubscribeMultipleEvents>([subscribe](const rpc::ServerContext& ctx, const ShortList<std::int32_t>& t) {
        return subscribe(ctx, t, true);
      })
      .On<I::UnsubscribeEvent>([subscribe](const rpc::ServerContext& ctx, std::int32_t type) {
        return subscribe(ctx, {type}, false);
      })
      .On<I::UnsubscribeMultipleEvents>([subscribe](const rpc::ServerContext& ctx, const ShortList<std::int32_t>& t) {
        return subscribe(ctx, t, false);
      });

  // Task actions.
  impl.On<I::PreparePersistentTaskStart>([](const Uuid& ptid, Uuid& rtid) -> std::int16_t {
        if (ptid.Data1 == fake::kUnknownTask) return kUnknownTaskStatus;
        // The runtime id is the persistent id with one field replaced, so a test can work out what
        // to expect. Nothing is stored.
        rtid = ptid;
        rtid.Data2 = 0x7777;
        return 0;
      })
      .On<I::PrepareTemporaryTaskStart>([&s](std::int32_t type, const std::wstring& name, const std::wstring& alias,
                                             const RpcBlob& settings, Uuid& rtid) -> std::int16_t {
        if (settings.empty()) return 6;
        std::lock_guard lock(s.mu);
        // The number comes from how many tasks exist: 0x1000 for the first, 0x1001 for the second.
        // Since tasks are not removed, numbers do not repeat. Reading the size and adding the
        // entry must stay under one lock, or two calls could get the same id.
        rtid = fake::IdOf(0x1000 + static_cast<std::uint32_t>(s.tasks.size()));
        s.tasks[rtid] = Task{type, name, alias};
        s.task_settings[rtid] = settings;
        return 0;
      })
      .On<I::StartTask>([&s](const Uuid& rtid) -> std::int16_t {
        // The receivers are collected under the lock and called after it is released. An event
        // handler may call back into this service, for instance to ask for the task's information,
        // and would wait forever if the lock were still held.
        std::vector<std::pair<rpc::BindingHandle, rpc::ContextHandle>> targets;
        {
          std::lock_guard lock(s.mu);
          if (!s.tasks.count(rtid)) return kUnknownTaskStatus;
          for (auto& [key, c] : s.controllers) {
            if (c->callback && c->session && c->events.count(fake::kTaskStartedEvent)) {
              targets.emplace_back(c->callback, c->session);
            }
          }
        }
        for (auto& [binding, session] : targets) {
          try {
            // Sent one after another before StartTask returns, and a failed delivery does not stop
            // the rest or change the status. For a first field of 0x1001 the event's bytes are 01
            // 10 42.
            rpc::Call<IRpcBLControlCallback::HandleEvent>(binding, session, fake::kTaskStartedEvent,
                                                          fake::EventBytes(rtid));
          } catch (const rpc::Exception& e) {
            std::fprintf(stderr, "fake service: event not delivered: %d\n", e.status());
          }
        }
        return 0;
      })
      .On<I::StopTask>([&s](const Uuid& rtid) -> std::int16_t {
        std::lock_guard lock(s.mu);
        return s.tasks.count(rtid) ? 0 : kUnknownTaskStatus;
      })
      .On<I::SuspendTask>([](const Uuid&) -> std::int16_t { return 103; })
      .On<I::ResumeTask>([](const Uuid&) -> std::int16_t { return 103; });

  // Task queries.
  impl.On<I::GetTaskInfoByPersistentId>([](const Uuid& ptid, RpcBlob& out) -> std::int16_t {
        if (ptid.Data1 == fake::kUnknownTask) return kUnknownTaskStatus;
        if (ptid.Data1 == fake::kInfoJunk) {
          // Success with bytes that cannot be decoded: the client has to notice this by itself, as
          // the status does not tell.
          out = {1, 2, 3};
          return 0;
        }
        out = Serialized(InfoOf(ptid, Uuid{}, Task{8193, L"stored", L"alias"}));
        return 0;
      })
      .On<I::GetTaskInfoByRuntimeId>([&s](const Uuid& rtid, RpcBlob& out) -> std::int16_t {
        std::lock_guard lock(s.mu);
        auto it = s.tasks.find(rtid);
        if (it == s.tasks.end()) return kUnknownTaskStatus;
        out = Serialized(InfoOf(Uuid{}, rtid, it->second));
        return 0;
      })
      .On<I::GetTasksInfo>([](const RpcBlob& in, RpcBlob& out) -> std::int16_t {
        Tarsk::TaskFilter filter;
        // The filter is decoded and its type and category are put into both tasks, so a test sees
        // that they survived the trip.
        Load(*tree::CreateContainer(in), filter);
        Tarsk::TaskInfoList list;
        for (std::uint32_t i = 0; i < 2; ++i) {
          list.push_back(std::make_shared<Tarsk::TaskInfo>(
              InfoOf(fake::IdOf(i + 1), Uuid{}, Task{filter.Type, L"task " + std::to_wstring(i), L""})));
          // InfoOf sets the user category, so it is overwritten here with the one asked for.
          list.back()->PersistentInfo.Category = filter.Category;
        }
        out = Serialized(list);
        return 0;
      })
      .On<I::GetTaskRuntimeInfo>([](const Uuid& rtid, RuntimeInfoRecord& out) -> std::int16_t {
        if (rtid.Data1 == fake::kUnknownTask) return kUnknownTaskStatus;
        out = ipctest::MakeRuntimeRecord(RpcTaskFilter{0, 3, 1, 0, 1}, 0);
        out.runtimeTaskId = rtid;
        return 0;
      })
      .On<I::GetRuntimeInfos>([](const RpcTaskFilter& filter, std::int32_t, std::vector<RuntimeInfoRecord>& out)
                                  -> std::int16_t {
        // The category doubles as the number of rows: 3 gives rows 0, 1 and 2, and 0 gives an
        // empty list.
        for (std::int32_t i = 0; i < filter.category; ++i) out.push_back(ipctest::MakeRuntimeRecord(filter, i));
        return 0;
      })
      .On<I::GetRunningTaskStatistics>([](const Uuid& rtid, std::int32_t& kind, RpcBlob& out) -> std::int16_t {
        if (rtid.Data1 == fake::kUnknownTask) return kUnknownTaskStatus;
        kind = 4097;
        auto container = tree::CreateContainer();
        // The id's first field is the one value written, so the answer can be matched to the task
        // asked about.
        container->Write(Quenta::Serialization::Tag{1, L"Scanned"}, std::uint32_t{rtid.Data1});
        out = tree::ToBinary(*container);
        // The special ids change the finished bytes: stray bytes after a valid container, no
        // bytes, or bytes that are no container. The status stays 0 and kind stays 4097 in each
        // case.
        if (rtid.Data1 == fake::kStatisticsTrailer) out.insert(out.end(), {0xEE, 0xEE});
        if (rtid.Data1 == fake::kStatisticsNone) out.clear();
        if (rtid.Data1 == fake::kStatisticsJunk) out = {0xFF, 0x00};
        return 0;
      })
      .On<I::GetTaskLoginByRuntimeTaskId>([](const Uuid&, RpcBlob& out) -> std::int16_t {
        out = {'l', 'o', 'g', 'i', 'n'};
        return 0;
      })
      .On<I::GetTaskSettingsByRuntimeTaskId>([&s](const Uuid& rtid, RpcBlob& out) -> std::int16_t {
        std::lock_guard lock(s.mu);
        auto it = s.task_settings.find(rtid);
        if (it == s.task_settings.end()) return kUnknownTaskStatus;
        out = it->second;
        return 0;
      });

  // Stored tasks: settings by task id, the selector in the first byte.
  impl.On<I::CreatePersistentTask>([](std::int32_t type, std::int32_t category, const std::wstring& name,
                                      const std::wstring& description, Uuid& ptid) -> std::int16_t {
        if (name.empty()) return -1;
        // The id is made from the arguments: type 8193, category 2 and a description of 3
        // characters give IdOf(8198). The task itself is not stored.
        ptid = fake::IdOf(static_cast<std::uint32_t>(type + category + description.size()));
        return 0;
      })
      .On<I::CreatePersistentTaskEx>([](const Uuid& ptid, std::int32_t, std::int32_t, const std::wstring&,
                                        const std::wstring&) -> std::int16_t { return ptid.IsNil() ? -1 : 0; })
      .On<I::SetTaskInfo>([](const Uuid&, const std::wstring&, const std::wstring&) -> std::int16_t { return 0; })
      .On<I::GetTaskSettings>([&s](const Uuid& ptid, std::int32_t selector, RpcBlob& out) -> std::int16_t {
        std::lock_guard lock(s.mu);
        auto it = s.task_settings.find(ptid);
        if (it == s.task_settings.end()) return kUnknownTaskStatus;
        out = it->second;
        // Put in front of the copy, so the stored blob is unchanged. Settings {7, 8} read with
        // selector 2 come back as {2, 7, 8}.
        out.insert(out.begin(), static_cast<std::uint8_t>(selector));
        return 0;
      })
      .On<I::SetTaskSettings>([&s](const Uuid& ptid, std::int32_t, const RpcBlob& in) -> std::int16_t {
        // Refused before the lock is taken, so an empty blob does not replace settings stored
        // earlier.
        if (in.empty()) return 6;
        std::lock_guard lock(s.mu);
        s.task_settings[ptid] = in;
        return 0;
      })
      .On<I::GetTaskSchedule>([](const Uuid&, RpcBlob& out) -> std::int16_t {
        out = {'s'};
        return 0;
      })
      .On<I::SetTaskSchedule>([](const Uuid&, const RpcBlob& in) -> std::int16_t { return in.empty() ? 6 : 0; })
      .On<I::GetTaskRunAsInfo>([](const Uuid&, RpcBlob& out) -> std::int16_t {
        out = {'r'};
        return 0;
      })
      .On<I::SetTaskRunAsInfo>([](const Uuid&, const RpcBlob& in) -> std::int16_t { return in.empty() ? 6 : 0; })
      .On<I::RemoveTask>([](const Uuid& ptid) -> std::int16_t { return ptid == fake::IdOf(1) ? 110 : 0; });

  // Application settings and policies, by section.
  impl.On<I::GetAppSettings>([&s](std::int32_t section, RpcBlob& out) -> std::int16_t {
        std::lock_guard lock(s.mu);
        auto it = s.app_settings.find(section);
        // A section that was not set before is an error, while one set to an empty blob is found
        // and returned empty with status 0.
        if (it == s.app_settings.end()) return 504;
        out = it->second;
        return 0;
      })
      .On<I::SetAppSettings>([&s](std::int32_t section, const RpcBlob& in) -> std::int16_t {
        std::lock_guard lock(s.mu);
        s.app_settings[section] = in;
        return 0;
      })
      .On<I::GetPolicy>([](std::int32_t section, RpcBlob& out) -> std::int16_t {
        if (section > 9) return 501;
        out = {static_cast<std::uint8_t>(section)};
        return 0;
      })
      .On<I::SetPolicy>([](std::int32_t, const RpcBlob&) -> std::int16_t { return 0; })
      .On<I::RemovePolicy>([](std::int32_t section) -> std::int16_t { return section > 9 ? 501 : 0; });

  // Status and information.
  impl.On<I::GetProductAggregatedStatus>([](RpcBlob& out) -> std::int16_t {
        out = {'p', 's'};
        return 0;
      })
      .On<I::GetStatistics>([](std::int32_t kind, RpcBlob& out) -> std::int16_t {
        if (kind < 1 || kind > 4) return 6;
        out = {static_cast<std::uint8_t>(kind)};
        return 0;
      })
      .On<I::GetSystemInfo>([](RpcBlob& out) -> std::int16_t {
        out = {'s', 'i'};
        return 0;
      })
      .On<I::GetProductInfo>([](RpcBlob& out) -> std::int16_t {
        out = {'p', 'i'};
        return 0;
      })
      .On<I::GetRtpState>([](std::int32_t& out) -> std::int16_t {
        out = 3;
        return 0;
      })
      .On<I::Reserved38>([]() -> std::int16_t { return 4; });

  // Quarantine and backup.
  impl.On<I::GetAllQBIds>([](const QBObjectQuery& query, const rpc::PipeWriter<std::int64_t>& pipe) -> std::int16_t {
        // "<count>/<chunk>": that many ids (1, 2, ...) in chunks of that size.
        const std::wstring text = QueryCondition(query);
        // With no slash the whole text is the count and the chunk size is 128.
        const std::size_t slash = text.find(L'/');
        const std::int64_t count = std::stoll(text.substr(0, slash));
        const std::size_t chunk = slash == std::wstring::npos ? 128 : std::stoul(text.substr(slash + 1));
        // The total goes first, as a chunk of its own. "5/2" pushes {5}, then {1, 2}, {3, 4}, {5},
        // then an empty chunk.
        pipe.Push(std::vector<std::int64_t>{count});
        std::vector<std::int64_t> ids;
        for (std::int64_t id = 1; id <= count; ++id) {
          ids.push_back(id);
          // The second condition sends the last, shorter chunk; without it the ids left over would
          // be lost.
          if (ids.size() == chunk || id == count) {
            pipe.Push(ids);
            ids.clear();
          }
        }
        // The empty chunk marks the end and is sent for a count of 0 as well, where it follows {0}
        // directly.
        pipe.Push(nullptr, 0);
        return 0;
      })
      .On<I::GetAllQBIds2>([](const QBObjectQuery& query, std::vector<std::int64_t>& out) -> std::int16_t {
        // The condition's UTF-16 units as they arrived, up to the first zero.
        for (std::uint16_t unit : query.condition) {
          if (unit == 0) break;
          out.push_back(unit);
        }
        // The units are filled in for a wrong kind too, so the status alone tells a refusal.
        return static_cast<std::int16_t>(query.kind == kQuarantineKind ? 0 : 9);
      })
      .On<I::GetQBRowsByIds>([](const QBIdList& list, std::vector<QBObjectRow>& out) -> std::int16_t {
        for (std::int64_t id : list.ids) {
          // Ids of zero or less are passed over, so the answer can have fewer rows than ids: {5,
          // 0, -1} gives one row.
          if (id > 0) out.push_back(ipctest::MakeObjectRow(id));
        }
        return 0;
      })
      .On<I::AddQBObject>([](const QBObjectArg& arg, std::int64_t& id) -> std::int16_t {
        id = 77;  // also on a refusal, which the client must not hand on
        return arg.path.empty() ? 9 : 0;
      })
      .On<I::AddQBObject2>([](const QBNewObject& obj, std::int64_t& id) -> std::int16_t {
        // Packs the sizes into one number, so a lost field shows. Attributes 32, 3 bytes of access
        // data and paths of 4 and 5 characters give 9003032. The parts stay readable while the
        // attributes and the data size are below 1000.
        id = obj.attributes + static_cast<std::int64_t>(obj.accessData.size()) * 1000 +
             static_cast<std::int64_t>(obj.contentPath.size() + obj.homePath.size()) * 1000000;
        return 0;
      })
      .On<I::GetQBRows>([](const QBRowsQuery& q, std::vector<QBObjectRow>& out) -> std::int16_t {
        if (q.condition == L"bad") return 414;
        // Rows are numbered from the position asked for: first 5 and count 3 give objects 5, 6 and
        // 7.
        for (std::int32_t i = 0; i < q.count; ++i) out.push_back(ipctest::MakeObjectRow(q.first + i));
        return 0;
      })
      .On<I::ClearQB>([](const QBFilter& f) -> std::int16_t { return f.kind == kQuarantineKind ? 0 : 9; })
      .On<I::SizeOfQB>([](const QBFilter& f, std::int32_t& out) -> std::int16_t {
        out = 55;
        return f.condition == L"refuse" ? 9 : 0;
      })
      .On<I::RemoveQBObjects>([](const QBIdList& list, QBFailedObject& failed) -> std::int16_t {
        for (std::int64_t id : list.ids) {
          // Stops at the first match and names the object that failed. An id list without 13
          // succeeds and leaves failed untouched.
          if (id == 13) {
            failed = QBFailedObject{13, L"object 13 is locked"};
            return 312;
          }
        }
        return 0;
      })
      .On<I::RestoreQBObject>([](const QBObjectArg& arg, std::int32_t, std::int32_t, std::wstring& text)
                                  -> std::int16_t {
        if (arg.id == 0) {
          // The text is filled only on the refusal and holds the path, so a test can check that
          // both came through together.
          text = L"the store declined: " + arg.path;
          return -1;
        }
        return 0;
      })
      .On<I::GetQBObjectAttrs>([](std::int32_t, std::int64_t id, QBObjectAttrs& out) -> std::int16_t {
        out = QBObjectAttrs{static_cast<std::int32_t>(id), L"{0B7E}", L"/q/", RpcBlob{1, 2}, L"/home/a/x"};
        return 0;
      })
      .On<I::GetQBPackedFile>([](std::int32_t, std::int64_t id, std::wstring& path) -> std::int16_t {
        // Set even when id 0 is refused, so a client that hands on output without looking at the
        // status is caught.
        path = L"/tmp/pack/" + std::to_wstring(id) + L".cab";
        return id == 0 ? 322 : 0;
      })
      .On<I::ReportQBObjectRestored>([](std::int32_t, std::int32_t value, const std::wstring&) -> std::int16_t {
        // The value sent becomes the status, so a test can choose which result the client has to
        // deal with.
        return static_cast<std::int16_t>(value);
      });

  // Reports: rows by position, counts from the filter's length.
  impl.On<I::GetTaskReportCount>([](const std::wstring& filter, std::int32_t& out) -> std::int16_t {
        // A filter of 3 characters counts 3 here, 103 in the detail report and 203 in the audit
        // report, so a call that reached the wrong procedure shows in the number.
        out = static_cast<std::int32_t>(filter.size());
        return 0;
      })
      .On<I::GetTaskReportRows>([](const std::wstring&, std::int32_t first, std::int32_t count,
                                   std::vector<TaskReportRow>& out) -> std::int16_t {
        for (std::int32_t i = 0; i < count; ++i) out.push_back(fake::ReportRow(first + i));
        return 0;
      })
      .On<I::GetTaskReportIds>([](const std::wstring&, std::vector<std::int64_t>& out) -> std::int16_t {
        // Out of order on purpose of the answer: a client that sorted the ids would return a
        // different list.
        out = {3, 1, 2};
        return 0;
      })
      .On<I::GetTaskReportRowsByIds>([](const std::vector<std::int64_t>& ids, std::vector<TaskReportRow>& out)
                                         -> std::int16_t {
        for (std::int64_t id : ids) out.push_back(fake::ReportRow(id));
        return 0;
      })
      .On<I::DeleteTaskReports>([](const std::vector<std::int64_t>& ids, QBFailedObject& failed) -> std::int16_t {
        for (std::int64_t id : ids) {
          if (id == 13) {
            // Reports the first id that could not be deleted together with a name for it; the ids
            // after it are not looked at.
            failed = QBFailedObject{13, L"Scan 13"};
            return 402;
          }
        }
        return 0;
      })
      .On<I::GetReportTaskSettingsWithHistory>([](const Uuid& rtid, RpcBlob& settings,
                                                  std::vector<TaskSettingsHistoryRow>& rows) -> std::int16_t {
        settings = {9, 8, 7};
        rows = {ipctest::MakeHistoryRow(rtid, 1), ipctest::MakeHistoryRow(rtid, 2)};
        return 0;
      })
      .On<I::GetReportTaskSettings>([](const Uuid&, RpcBlob& out) -> std::int16_t {
        out = {5, 5};
        return 0;
      })
      .On<I::GetReportTaskSettingsHistory>([](const Uuid& rtid, std::vector<TaskSettingsHistoryRow>& rows)
                                               -> std::int16_t {
        rows = {ipctest::MakeHistoryRow(rtid, 3)};
        return 0;
      })
      .On<I::GetDetailReportCount>([](const Uuid&, const std::wstring& filter, std::int32_t& out) -> std::int16_t {
        out = static_cast<std::int32_t>(filter.size()) + 100;
        return 0;
      })
      .On<I::GetDetailReportRows>([](const Uuid&, const std::wstring&, std::int32_t first, std::int32_t count,
                                     std::vector<DetailReportRow>& out) -> std::int16_t {
        for (std::int32_t i = 0; i < count; ++i) out.push_back(ipctest::MakeDetailRow(first + i));
        return 0;
      })
      .On<I::GetAuditReportCount>([](const std::wstring& filter, std::int32_t& out) -> std::int16_t {
        out = static_cast<std::int32_t>(filter.size()) + 200;
        return 0;
      })
      .On<I::GetAuditReportRows>([](const std::wstring&, std::int32_t first, std::int32_t count,
                                    std::vector<AuditReportRow>& out) -> std::int16_t {
        for (std::int32_t i = 0; i < count; ++i) out.push_back(ipctest::MakeAuditRow(first + i));
        return 0;
      })
      .On<I::ClearAuditReport>([](const std::wstring& filter) -> std::int16_t { return filter == L"(" ? -1 : 0; });

  // Templates.
  impl.On<I::SetTaskSettingsTemplate>([&s](const TaskSettingsTemplateRecord& t) -> std::int16_t {
        std::lock_guard lock(s.mu);
        s.templates.push_back(t);
        return 0;
      })
      .On<I::RemoveTaskSettingsTemplate>([&s](std::int32_t type, const std::wstring& name) -> std::int16_t {
        std::lock_guard lock(s.mu);
        // Type and name must both match. Setting a template adds it without looking for an equal
        // one, so this may remove several; -1 means that none matched.
        const auto n = std::erase_if(s.templates, [&](const auto& t) { return t.taskType == type && t.name == name; });
        return n ? 0 : -1;
      })
      .On<I::GetTaskSettingsTemplates>([&s](std::int32_t type, std::vector<TaskSettingsTemplateRecord>& out)
                                           -> std::int16_t {
        std::lock_guard lock(s.mu);
        for (const auto& t : s.templates) {
          if (t.taskType == type) out.push_back(t);
        }
        return 0;
      });

  // Host blocking: a decodable host, bytes that are no host, none, another host.
  impl.On<I::GetAllBlockedHostsInfo>([](std::vector<RpcBlob>& out) -> std::int16_t {
        // The second valid host stands after the two entries that cannot be decoded, so a client
        // that gave up at the first bad one would miss host-b.
        out = {Serialized(Tarsk::BlockedHostInfo(L"host-a", 10, 20)), RpcBlob{1, 2, 3}, RpcBlob{},
               Serialized(Tarsk::BlockedHostInfo(L"host-b", 30, 40))};
        return 0;
      })
      .On<I::BlockHostTillTime>([](const std::wstring& host, PackedDateTime) -> std::int16_t {
        return host.empty() ? 601 : 0;
      })
      .On<I::BlockHostForPeriod>([](const std::wstring& host, std::uint32_t minutes) -> std::int16_t {
        return host.empty() || minutes == 0 ? 602 : 0;
      })
      .On<I::UnblockHost>([](const std::wstring& host) -> std::int16_t { return host.empty() ? 603 : 0; })
      .On<I::UnblockAllBlockedHosts>([]() -> std::int16_t { return 0; });

  // Rights, processes, keys, counters.
  impl.On<I::GetUserRights>([](RpcBlob& rights, std::uint16_t& flags) -> std::int16_t {
        rights = {'O', ':', 'B', 'A'};
        flags = 0x11;
        return 0;
      })
      .On<I::SetUserRights>([](const RpcBlob& in) -> std::int16_t { return in.empty() ? 6 : 0; })
      .On<I::GetProcessSnapshot>([](RpcBlob& out) -> std::int16_t {
        out = {'p', 'r'};
        return 0;
      })
      .On<I::GetPublicCryptoKeyForSettings>([](RpcBlob& out) -> std::int16_t {
        out = {'p', 'u', 'b'};
        return 0;
      })
      .On<I::GetPrivateCryptoKeyForSettingsProtected>([](RpcBlob& out) -> std::int16_t {
        out = {'p', 'r', 'v'};
        return 0;
      })
      .On<I::GetPerformanceCounters>([](const std::vector<std::int32_t>& ids,
                                        std::vector<PerformanceCounterValue>& out) -> std::int16_t {
        for (std::int32_t id : ids) {
          // The value lies above 32 bits, so a client that cut it short would show: id 5 gives
          // 4294967301. The cast to unsigned keeps a negative id from being sign-extended: -1
          // gives 0x1FFFFFFFF. Id 0 gets no entry.
          if (id != 0) out.push_back({id, -1, L"", 0x100000000ull + static_cast<std::uint32_t>(id)});
        }
        return 0;
      });

  // Export and import: the options' builder option picks what comes back.
  impl.On<I::ExportSettings>([](const RpcBlob& in, RpcBlob& document, RpcBlob& results) -> std::int16_t {
        Tarsk::Settings::ImportExportOptions options;
        Load(*tree::CreateContainer(in), options);
        Tarsk::Settings::ImportExportResults r;
        // The number of tasks in the decoded options comes back in this field, which shows that
        // the options arrived whole.
        r.UserPermissionsResult = static_cast<std::int16_t>(options.Tasks.size());
        // 0 returns document and results, 1 the document alone, 2 the results alone, and 3 a
        // document with results that cannot be decoded. Other values fail with 505 and leave both
        // outputs untouched.
        switch (options.BuilderOption) {
          case 0: document = {'<', 'x', '/', '>'}; results = Serialized(r); break;
          case 1: document = {'<', 'x', '/', '>'}; break;
          case 2: results = Serialized(r); break;
          case 3: document = {'<', 'x', '/', '>'}; results = {0xFF}; break;
          default: return 505;
        }
        return 0;
      })
      .On<I::ImportSettings>([](const RpcBlob& in, const RpcBlob& document, RpcBlob& results) -> std::int16_t {
        Tarsk::Settings::ImportExportOptions options;
        Load(*tree::CreateContainer(in), options);
        if (options.BuilderOption == 1) return 0;  // no results
        Tarsk::Settings::ImportExportResults r;
        // The document's length comes back in the results, so a test can tell that its bytes
        // arrived.
        r.UserPermissionsResult = static_cast<std::int16_t>(document.size());
        results = Serialized(r);
        return 0;
      });
  return impl;
}

// As the main service: only calls at packet privacy with an authentication service.
platform::Status Security(const rpc::CallAttributes& call) {
  // Both conditions must hold: a call at packet privacy with another authentication service is
  // refused, and so is one of these services at a different level.
  const bool service = call.authn_service == rpc::authn::kServiceWinNt ||
                       call.authn_service == rpc::authn::kServiceKerberos;
  return call.authn_level == rpc::authn::kLevelPktPrivacy && service ? 0 : platform::status::kAccessDenied;
}

}  // namespace

int main() {
  // Declared before the server, so it is destroyed after it; the handlers hold a reference to it.
  State state;
  rpc::Server server;
  // From here each step runs only while s is 0, so the first failure is the status printed below.
  platform::Status s = server.UseEndpoint(kServiceEndpoint);
  std::string socket;
  if (s == 0) s = rpc::EndpointPath(kServiceEndpoint, socket);
  // The socket file has to exist, so this follows UseEndpoint. chmod is not narrowed by the umask,
  // and it comes before Listen so that the mode is right when calls are accepted.
  if (s == 0 && ::chmod(socket.c_str(), 0666) != 0) s = platform::status::kAccessDenied;
  const rpc::Implementation<IRpcBLControl> impl = Control(state);
  if (s == 0) s = server.RegisterInterface(impl.Table(), kServiceMaxCalls, Security);
  if (s == 0) s = server.Listen(kServiceMaxCalls);
  if (s != 0) {
    std::printf("status %d\n", s);
    std::fflush(stdout);
    return 1;
  }
  std::printf("listening\n");
  // Output to a pipe is buffered in blocks. Without the flush the test would wait for a line that
  // is still in this process.
  std::fflush(stdout);
  std::string command;
  // Ends at "quit" and also at end of input, so the service does not outlive a test that closes
  // the pipe or dies. Unknown commands are ignored.
  while (std::getline(std::cin, command)) {
    if (command == "stats") {
      // Handlers change these values on other threads. After three registrations, one
      // unregistration and one rundown, controllers is 1.
      std::lock_guard lock(state.mu);
      std::printf("registered=%d unregistered=%d rundowns=%d controllers=%zu\n", state.registered,
                  state.unregistered, state.rundowns, state.controllers.size());
      std::fflush(stdout);
    } else if (command == "quit") {
      break;
    }
  }
  // Stop first, then wait, so that the server has finished before main returns and the state goes
  // away.
  server.StopListening();
  server.WaitForStop();
  return 0;
}
