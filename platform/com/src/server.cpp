// The object server: classes, sessions with their objects, exported objects,
// and the local transport over the RPC run-time.
#include <unistd.h>

#include <atomic>
#include <new>
#include <set>
#include <stdexcept>

#include "internal.h"
#include "platform/com.h"
#include "platform/text.h"

namespace platform::com {

using internal::Bytes;
using internal::IComObjects;

// One client's session: the objects it holds, each with the number of
// references it was handed.
struct ObjectServer::Session {
  std::mutex mu;
  struct Held {
    Ref object;
    std::uint32_t references = 0;
  };
  std::map<Uuid, Held> objects;
  bool closed = false;
  std::uint32_t account = 0;    // whose share of the process's budget its calls take
  bool privileged = false;      // whether its client holds the product's rights (MemoryBudget)
  internal::MemoryPool memory;  // what its calls in flight hold
  // The session's number (see CallerSession).
  const std::uint64_t number = [] {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }();
};

struct ObjectServer::Impl : std::enable_shared_from_this<ObjectServer::Impl> {
  mutable std::mutex mu;
  std::map<Uuid, ClassFactory> classes;
  std::map<Uuid, Ref> exported;
  std::function<void()> idle;
  std::atomic<std::size_t> objects{0};
  std::wstring endpoint;
  std::unique_ptr<rpc::Server> server;
  // Sessions of the local transport by context id; a call copies its
  // session's pointer so that a rundown during the call releases nothing
  // under it.
  std::map<void*, std::shared_ptr<Session>> local_sessions;
  std::chrono::milliseconds callback_timeout{30000};  // under mu

  // References an object for `session`: the same object keeps its id.
  Uuid Hold(Session& session, const Ref& object) {
    std::lock_guard<std::mutex> lock(session.mu);
    for (auto& [id, held] : session.objects) {
      if (held.object == object) {
        ++held.references;
        return id;
      }
    }
    const Uuid id = Uuid::Create();
    session.objects[id] = Session::Held{object, 1};
    ++objects;
    return id;
  }

  Ref Find(Session& session, const Uuid& id) {
    {
      std::lock_guard<std::mutex> lock(session.mu);
      const auto it = session.objects.find(id);
      if (it != session.objects.end()) return it->second.object;
    }
    std::lock_guard<std::mutex> lock(mu);
    const auto it = exported.find(id);
    return it == exported.end() ? nullptr : it->second;
  }

  void Dropped(std::size_t count) {
    if (count == 0) return;
    if (objects.fetch_sub(count) == count) {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> lock(mu);
        f = idle;
      }
      if (f) f();
    }
  }
};

ObjectServer::ObjectServer() : impl_(std::make_shared<Impl>()) {}

ObjectServer::~ObjectServer() { Stop(); }

void ObjectServer::AddClass(const Uuid& clsid, ClassFactory factory) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->classes[clsid] = std::move(factory);
}

void ObjectServer::RevokeClasses() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->classes.clear();
}

void ObjectServer::OnIdle(std::function<void()> idle) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->idle = std::move(idle);
}

std::size_t ObjectServer::ObjectCount() const { return impl_->objects.load(); }

const std::wstring& ObjectServer::endpoint() const { return impl_->endpoint; }

Uuid ObjectServer::Export(Ref object) {
  const Uuid id = Uuid::Create();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->exported[id] = std::move(object);
  return id;
}

void ObjectServer::Unexport(const Uuid& id) {
  Ref gone;
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto it = impl_->exported.find(id);
  if (it == impl_->exported.end()) return;
  gone = std::move(it->second);
  impl_->exported.erase(it);
}

void ObjectServer::SetCallbackTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->callback_timeout = timeout;
}

std::shared_ptr<ObjectServer::Session> ObjectServer::OpenSession(const rpc::PeerIdentity& client) {
  auto session = std::make_shared<Session>();
  session->account = client.uid;
  session->privileged = rpc::MemoryBudget::Process().IsPrivileged(client);
  session->memory.SetLimit(rpc::MemoryBudget::Process().limits().per_session);
  return session;
}

bool ObjectServer::TakeCallMemory(Session& session, std::uint64_t bytes, std::uint64_t budgeted) {
  budgeted = std::min(budgeted, bytes);
  if (!session.memory.Take(budgeted)) return false;
  if (internal::TakeFromBoth(session.memory, session.account, session.privileged, bytes - budgeted)) return true;
  session.memory.Give(budgeted);
  return false;
}

void ObjectServer::ReturnCallMemory(Session& session, std::uint64_t bytes, std::uint64_t budgeted) {
  budgeted = std::min(budgeted, bytes);
  internal::GiveToBoth(session.memory, session.account, session.privileged, bytes - budgeted);
  session.memory.Give(budgeted);
}

HResult ObjectServer::CreateInstance(Session& session, const Uuid& clsid, const Uuid& iid, Uuid& object) {
  SessionScope scope(session.number);
  ClassFactory factory;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const auto it = impl_->classes.find(clsid);
    if (it == impl_->classes.end()) return hr::kClassNotAvailable;
    factory = it->second;
  }
  Ref created;
  HResult r = hresult::kFail;
  try {
    r = factory(created);
  } catch (const std::bad_alloc&) {
    r = hresult::kOutOfMemory;
  } catch (...) {
    r = hresult::kFail;  // what a factory raises is its failure, never the call's
  }
  if (hresult::Failed(r)) return r;
  if (!created) return hresult::kFail;
  if (!created->Supports(iid)) return hresult::kNoInterface;
  object = impl_->Hold(session, created);
  return hresult::kOk;
}

HResult ObjectServer::QueryInterface(Session& session, const Uuid& object, const Uuid& iid) {
  Ref o = impl_->Find(session, object);
  if (!o) return hr::kObjectNotConnected;
  return o->Supports(iid) ? hresult::kOk : hresult::kNoInterface;
}

HResult ObjectServer::Invoke(Session& session, const Uuid& object, const Uuid& iid, std::int32_t method,
                             rpc::ByteView args, Bytes& outs, const Resolver& resolve) {
  Ref o = impl_->Find(session, object);
  if (!o) return hr::kObjectNotConnected;
  if (!o->Supports(iid)) return hresult::kNoInterface;
  // The call holds what its bytes (charged by its transport, and read where
  // they lie) decode to and the working memory of the thread and transport
  // that carry it until it ends.
  internal::CallCharge charge(session.memory, session.account, session.privileged);
  if (!charge.Take(internal::kCallWorkingBytes)) return hresult::kOutOfMemory;
  std::vector<Param> params;
  try {
    params = internal::DecodeParams(args, resolve, &charge);
  } catch (const CallTooLarge&) {
    return hresult::kOutOfMemory;
  } catch (const std::exception&) {
    return hresult::kInvalidArg;
  }
  std::vector<bool> was_empty(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) was_empty[i] = params[i].value.IsEmpty() && !params[i].is_object;
  HResult r = hresult::kFail;
  try {
    SessionScope scope(session.number);
    r = o->Invoke(iid, method, params);
  } catch (const oleaut::ComError& e) {
    r = e.hresult();
  } catch (const std::bad_alloc&) {
    r = hresult::kOutOfMemory;
  } catch (...) {
    r = hresult::kFail;  // what an object raises is its failure, never the call's
  }
  if (hresult::Failed(r)) return r;
  try {
    outs = internal::EncodeOutputs(was_empty, params, [&](const Ref& out) {
      ObjectRefWire ref;
      if (!out) return ref;
      ref.kind = ObjectRefWire::kSession;
      ref.id = impl_->Hold(session, out);
      return ref;
    });
  } catch (const std::exception&) {
    return hresult::kFail;
  }
  return r;
}

HResult ObjectServer::Release(Session& session, const Uuid& object) {
  Ref gone;
  {
    std::lock_guard<std::mutex> lock(session.mu);
    const auto it = session.objects.find(object);
    if (it == session.objects.end()) return hr::kObjectNotConnected;
    if (--it->second.references > 0) return hresult::kOk;
    gone = std::move(it->second.object);
    session.objects.erase(it);
  }
  gone.reset();  // the object's final release, outside the session's lock
  impl_->Dropped(1);
  return hresult::kOk;
}

void ObjectServer::CloseSession(Session& session) {
  std::map<Uuid, Session::Held> gone;
  {
    std::lock_guard<std::mutex> lock(session.mu);
    session.closed = true;
    gone.swap(session.objects);
  }
  const std::size_t n = gone.size();
  gone.clear();
  impl_->Dropped(n);
}

bool ObjectServer::SessionHoldsObjects(Session& session) {
  std::lock_guard<std::mutex> lock(session.mu);
  return !session.objects.empty();
}

// ---------------------------------------------------------------------------
// The local transport.

Status ObjectServer::Start(std::wstring_view endpoint, rpc::EndpointKind kind, rpc::SecurityCallback admit,
                           int inherited_fd) {
  Stop();
  std::weak_ptr<Impl> weak = impl_;
  ObjectServer* self = this;
  auto server = std::make_unique<rpc::Server>();
  Status s = inherited_fd >= 0 ? server->AdoptEndpoint(endpoint, inherited_fd) : server->UseEndpoint(endpoint, kind);
  if (s != status::kSuccess) return s;

  // Sessions by the pointer the run-time keeps as the context's value.
  auto session_of = [weak](const rpc::ServerContext& ctx) -> std::shared_ptr<Session> {
    auto impl = weak.lock();
    if (!impl) return nullptr;
    std::lock_guard<std::mutex> lock(impl->mu);
    const auto it = impl->local_sessions.find(ctx.user);
    return it == impl->local_sessions.end() ? nullptr : it->second;
  };
  // The objects a session's call passes in, as proxies.
  auto resolver_of = [weak, self](const std::shared_ptr<Session>& session) -> Resolver {
    std::weak_ptr<Session> weak_session = session;
    return [weak, self, weak_session](const ObjectRefWire& ref) -> Ref {
      if (ref.kind != ObjectRefWire::kEndpoint) return nullptr;
      // A peer may name only an endpoint that a process of its own uid
      // serves: no client makes the server call into a third process.
      const rpc::PeerIdentity* peer = Caller();
      if (!peer || ref.uid != peer->uid) return nullptr;
      auto impl = weak.lock();
      if (!impl) return nullptr;
      std::chrono::milliseconds timeout;
      {
        std::lock_guard<std::mutex> lock(impl->mu);
        timeout = impl->callback_timeout;
      }
      // A call the object has not answered in time is abandoned, and the
      // session that passed it in is run down: its client is disconnected.
      return internal::ResolveEndpointRef(ref, timeout, [weak, self, weak_session] {
        auto impl = weak.lock();
        auto session = weak_session.lock();
        if (!impl || !session) return;
        {
          std::lock_guard<std::mutex> lock(impl->mu);
          impl->local_sessions.erase(session.get());
        }
        self->CloseSession(*session);
      });
    };
  };
  // Every call runs with its caller set for the objects.
  auto with_caller = [](auto&& body) {
    const rpc::CallAttributes* call = rpc::CurrentCall();
    CallerScope scope(call ? call->identity : nullptr, false);
    return body();
  };

  rpc::Implementation<IComObjects> table;
  table.On<IComObjects::Open>([weak, self](rpc::ServerContext& out) -> std::int32_t {
    auto impl = weak.lock();
    const rpc::CallAttributes* call = rpc::CurrentCall();
    if (!impl || !call || !call->identity) return hresult::kUnexpected;
    auto session = self->OpenSession(*call->identity);
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->local_sessions[session.get()] = session;
    out.user = session.get();
    return hresult::kOk;
  });
  table.On<IComObjects::Close>([weak, self, session_of](const rpc::ServerContext& in, rpc::ServerContext& out) {
    out = in;
    auto session = session_of(in);
    if (!session) return static_cast<std::int32_t>(hr::kDisconnected);
    rpc::ReleaseContext(out);
    if (auto impl = weak.lock()) {
      std::lock_guard<std::mutex> lock(impl->mu);
      impl->local_sessions.erase(session.get());
    }
    self->CloseSession(*session);
    return static_cast<std::int32_t>(hresult::kOk);
  });
  table.On<IComObjects::CreateInstance>([self, session_of, with_caller](const rpc::ServerContext& ctx,
                                                                        const Uuid& clsid, const Uuid& iid,
                                                                        Uuid& object) {
    auto session = session_of(ctx);
    if (!session) return static_cast<std::int32_t>(hr::kDisconnected);
    return with_caller([&] { return static_cast<std::int32_t>(self->CreateInstance(*session, clsid, iid, object)); });
  });
  table.On<IComObjects::QueryInterface>(
      [self, session_of](const rpc::ServerContext& ctx, const Uuid& object, const Uuid& iid) {
        auto session = session_of(ctx);
        if (!session) return static_cast<std::int32_t>(hr::kDisconnected);
        return static_cast<std::int32_t>(self->QueryInterface(*session, object, iid));
      });
  table.On<IComObjects::Invoke>([self, session_of, resolver_of, with_caller](
                                    const rpc::ServerContext& ctx, const Uuid& object, const Uuid& iid,
                                    const std::int32_t& method, const rpc::ByteView& args, Bytes& outs) {
    auto session = session_of(ctx);
    if (!session) return static_cast<std::int32_t>(hr::kDisconnected);
    // The received frame stays held while the call runs: it counts in the
    // session's share, and in the process's budget unless the run-time
    // holds it there already.
    const rpc::CallAttributes* call = rpc::CurrentCall();
    const std::uint64_t budgeted = call ? call->budgeted : 0;
    if (!self->TakeCallMemory(*session, args.size(), budgeted)) {
      return static_cast<std::int32_t>(hresult::kOutOfMemory);
    }
    struct GiveBack {
      ObjectServer& server;
      Session& session;
      std::uint64_t bytes;
      std::uint64_t budgeted;
      ~GiveBack() { server.ReturnCallMemory(session, bytes, budgeted); }
    } give_back{*self, *session, args.size(), budgeted};
    return with_caller([&] {
      return static_cast<std::int32_t>(self->Invoke(*session, object, iid, method, args, outs, resolver_of(session)));
    });
  });
  table.On<IComObjects::Release>([self, session_of](const rpc::ServerContext& ctx, const Uuid& object) {
    auto session = session_of(ctx);
    if (!session) return static_cast<std::int32_t>(hr::kDisconnected);
    return static_cast<std::int32_t>(self->Release(*session, object));
  });
  table.Rundown([weak, self](void* user) {
    auto impl = weak.lock();
    if (!impl) return;
    std::shared_ptr<Session> session;
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      const auto it = impl->local_sessions.find(user);
      if (it == impl->local_sessions.end()) return;
      session = std::move(it->second);
      impl->local_sessions.erase(it);
    }
    self->CloseSession(*session);
  });

  constexpr std::uint32_t kMaxCalls = 1234;
  s = server->RegisterInterface(table.Table(), kMaxCalls, std::move(admit));
  if (s != status::kSuccess) return s;
  s = server->Listen(kMaxCalls);
  if (s != status::kSuccess) return s;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->endpoint = std::wstring(endpoint);
  impl_->server = std::move(server);
  return status::kSuccess;
}

void ObjectServer::Stop() {
  std::unique_ptr<rpc::Server> server;
  std::map<void*, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    server = std::move(impl_->server);
  }
  if (server) {
    server->StopListening();
    server->WaitForStop();
    server.reset();  // runs down what clients still hold
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    sessions.swap(impl_->local_sessions);
  }
  for (auto& [user, session] : sessions) CloseSession(*session);
}

}  // namespace platform::com
