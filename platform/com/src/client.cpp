// Sessions of a client with a local object server, the proxies of the
// objects it holds there, and the callback endpoint of its own objects.
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "platform/com.h"
#include "platform/identity.h"
#include "platform/rpc/endpoint_name.h"
#include "platform/rpc/interface.h"
#include "platform/text.h"

namespace platform::com {

using internal::Bytes;
using internal::IComObjects;

namespace internal {

Bytes EncodeParams(const std::vector<Param>& params, const Exporter& exporter) {
  rpc::Writer w;
  w.PutCount(params.size());
  for (const Param& p : params) {
    w.PutU8(p.is_object ? 1 : 0);
    if (p.is_object) {
      EncodeRef(w, exporter(p.object));
    } else {
      EncodeVariant(w, p.value);
    }
  }
  return w.Take();
}

namespace {
Param DecodeParam(rpc::Reader& r, const Resolver& resolver, DecodeAllowance* allowance = nullptr) {
  const std::uint8_t kind = r.GetU8();
  if (kind > 1) throw rpc::DecodeError("bad parameter kind");
  if (kind == 1) {
    ObjectRefWire ref;
    DecodeRef(r, ref, allowance);
    if (ref.kind == ObjectRefWire::kNull) return Param(Ref());
    Ref object = resolver ? resolver(ref) : nullptr;
    if (!object) throw rpc::DecodeError("an object reference that cannot be reached");
    return Param(std::move(object));
  }
  Param p;
  DecodeVariant(r, p.value, allowance);
  return p;
}
}  // namespace

std::vector<Param> DecodeParams(rpc::ByteView bytes, const Resolver& resolver, DecodeAllowance* allowance) {
  rpc::Reader r(bytes.data(), bytes.size());
  const std::size_t n = r.GetCount(2);
  if (n > kMaxParams) throw rpc::DecodeError("too many parameters");
  if (allowance && !allowance->Take(HeapBytes(n * sizeof(Param)))) throw CallTooLarge();
  std::vector<Param> params;
  params.reserve(n);
  for (std::size_t i = 0; i < n; ++i) params.push_back(DecodeParam(r, resolver, allowance));
  r.ExpectEnd();
  return params;
}

Bytes EncodeOutputs(const std::vector<bool>& was_empty, const std::vector<Param>& params, const Exporter& exporter) {
  rpc::Writer w;
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i < was_empty.size() && was_empty[i] && (params[i].is_object || !params[i].value.IsEmpty())) ++count;
  }
  w.PutU32(count);
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!(i < was_empty.size() && was_empty[i] && (params[i].is_object || !params[i].value.IsEmpty()))) continue;
    w.PutU32(static_cast<std::uint32_t>(i));
    const Param& p = params[i];
    w.PutU8(p.is_object ? 1 : 0);
    if (p.is_object) {
      EncodeRef(w, exporter(p.object));
    } else {
      EncodeVariant(w, p.value);
    }
  }
  return w.Take();
}

void DecodeOutputs(const Bytes& bytes, std::vector<Param>& params, const Resolver& resolver) {
  rpc::Reader r(bytes);
  const std::size_t n = r.GetCount(6);
  std::vector<std::pair<std::size_t, Param>> outs;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t index = r.GetU32();
    if (index >= params.size()) throw rpc::DecodeError("output out of range");
    outs.emplace_back(index, DecodeParam(r, resolver));
  }
  r.ExpectEnd();
  for (auto& [index, p] : outs) params[index] = std::move(p);
}

}  // namespace internal

namespace {

// The descriptor this thread's calls carry (DescriptorScope), or -1.
constinit thread_local int tls_descriptor = -1;

HResult FromRpc(const rpc::Exception& e) { return hr::FromStatus(e.status()); }

// A session with a local object server.
class LocalConnection : public Connection {
 public:
  ~LocalConnection() override {
    for (const auto& [callbacks, id] : exported_) callbacks->Unexport(id);
    if (binding_) {
      if (context_) {
        try {
          std::int32_t r = 0;
          r = rpc::Call<IComObjects::Close>(binding_, context_, context_);
          (void)r;
        } catch (const rpc::Exception&) {
        }
      }
      rpc::BindingFree(binding_);
    }
  }

  // `timeout` (when not zero) bounds every call of the session, its opening
  // too; a call that runs out gives hr::kDisconnected and runs `on_timeout`.
  // Without it the opening is bounded all the same (kOpenBound), and the
  // calls after it are not. `listened` (when given) tells whether a server
  // is there: one that took the connection, or whose socket file in the
  // run-time folder took none in time; then a failure is that server's
  // answer (hr::kDisconnected: no answer in time), not its absence.
  HResult Open(std::wstring_view endpoint, std::optional<std::uint32_t> server_uid,
               std::chrono::milliseconds timeout = {}, std::function<void()> on_timeout = {},
               bool* listened = nullptr) {
    if (listened) *listened = false;
    const std::wstring text = L"ncalrpc:[" + std::wstring(endpoint) + L"]";
    Status s = rpc::BindingFromStringBinding(text.c_str(), binding_);
    if (s != status::kSuccess) return hr::FromStatus(s);
    const std::chrono::milliseconds opening = timeout.count() > 0 ? timeout : kOpenBound;
    s = rpc::BindingSetCallTimeout(binding_, static_cast<std::uint32_t>(opening.count()));
    if (s != status::kSuccess) return hr::FromStatus(s);
    if (timeout.count() > 0) {
      bounded_ = true;
      on_timeout_ = std::move(on_timeout);
    }
    if (server_uid) {
      s = rpc::BindingRequireServerUid(binding_, *server_uid);
      if (s != status::kSuccess) return hr::FromStatus(s);
      server_uid_ = *server_uid;
    } else {
      // Only a server of root or of this process's own account is one: a
      // name anyone else serves is not there, and is sent nothing.
      rpc::PeerIdentity server;
      s = rpc::QueryServerIdentity(endpoint, server, rpc::ServerAccounts::RootOrSelf(),
                                   static_cast<int>(opening.count()));
      if (s == status::kRpcServerTooBusy) {
        // Its socket is there and took no connection in time: a server
        // that does not answer, never one that is not there.
        if (listened) *listened = true;
        return hr::kDisconnected;
      }
      if (s != status::kSuccess) return hr::FromStatus(s);
      if (listened) *listened = true;
      server_uid_ = server.uid;
      // The session stays with the process that serves the endpoint now.
      rpc::BindingRequireServerUid(binding_, server.uid);
    }
    try {
      const std::int32_t r = rpc::Call<IComObjects::Open>(binding_, context_);
      // A session opened without a bound on its calls has none after.
      if (!bounded_) rpc::BindingSetCallTimeout(binding_, 0);
      return r;
    } catch (const rpc::Exception& e) {
      if (!bounded_) return e.status() == status::kRpcCallCancelled ? hr::kDisconnected : FromRpc(e);
      return TimedOut(e) ? hr::kDisconnected : FromRpc(e);
    }
  }

  HResult CreateInstance(const Uuid& clsid, const Uuid& iid, Ref& out) override {
    Uuid id;
    try {
      const std::int32_t r = rpc::Call<IComObjects::CreateInstance>(binding_, context_, clsid, iid, id);
      if (hresult::Failed(r)) return r;
    } catch (const rpc::Exception& e) {
      return FromRpc(e);
    }
    out = Proxy(id, true);
    return hresult::kOk;
  }

  bool Connected() const override { return !broken_.load() && binding_ != nullptr; }

  // Bounds the session's later calls to `timeout` instead of the bound it
  // was opened with; 0: no bound.
  HResult BoundCalls(std::chrono::milliseconds timeout) {
    if (!bounded_ || timeout.count() < 0) return hresult::kInvalidArg;
    return hr::FromStatus(rpc::BindingSetCallTimeout(binding_, static_cast<std::uint32_t>(timeout.count())));
  }

  // A proxy of object `id` of this session (released when it goes when
  // `counted`) or of an object exported by the server (not counted).
  Ref Proxy(const Uuid& id, bool counted) {
    std::weak_ptr<Connection> weak = shared_from_this();
    auto self = std::static_pointer_cast<LocalConnection>(shared_from_this());
    return std::make_shared<internal::RemoteObject>(
        [self, id](const Uuid& iid, std::int32_t method, std::vector<Param>& args) {
          return self->Invoke(id, iid, method, args);
        },
        [self, id](const Uuid& iid) { return self->Query(id, iid); },
        counted ? internal::RemoteObject::ReleaseFn([self, id] { self->Release(id); })
                : internal::RemoteObject::ReleaseFn());
  }

  HResult Invoke(const Uuid& id, const Uuid& iid, std::int32_t method, std::vector<Param>& args) {
    // An object whose call was abandoned is not called again.
    if (bounded_ && broken_.load()) return hr::kDisconnected;
    Bytes in, outs;
    try {
      in = internal::EncodeParams(args, [this](const Ref& object) { return ExportForServer(object); });
    } catch (const std::exception&) {
      return hresult::kInvalidArg;
    }
    std::int32_t r = hresult::kFail;
    try {
      r = tls_descriptor >= 0 ? rpc::CallWithDescriptor<IComObjects::Invoke>(binding_, tls_descriptor, context_, id,
                                                                             iid, method, in, outs)
                              : rpc::Call<IComObjects::Invoke>(binding_, context_, id, iid, method, in, outs);
    } catch (const rpc::Exception& e) {
      MarkBroken(e.status());
      return TimedOut(e) ? hr::kDisconnected : FromRpc(e);
    }
    if (hresult::Failed(r)) return r;
    try {
      internal::DecodeOutputs(outs, args, [this](const ObjectRefWire& ref) -> Ref {
        if (ref.kind == ObjectRefWire::kSession) return Proxy(ref.id, true);
        if (ref.kind == ObjectRefWire::kEndpoint && (ref.uid == server_uid_ || ref.uid == 0)) {
          return internal::ResolveEndpointRef(ref);
        }
        return nullptr;
      });
    } catch (const std::exception&) {
      return hresult::kUnexpected;
    }
    return r;
  }

  HResult Query(const Uuid& id, const Uuid& iid) {
    try {
      return rpc::Call<IComObjects::QueryInterface>(binding_, context_, id, iid);
    } catch (const rpc::Exception& e) {
      return TimedOut(e) ? hr::kDisconnected : FromRpc(e);
    }
  }

  void Release(const Uuid& id) {
    if (broken_.load()) return;
    try {
      std::int32_t r = rpc::Call<IComObjects::Release>(binding_, context_, id);
      (void)r;
    } catch (const rpc::Exception&) {
    }
  }

 private:
  // Whether the call ran out of the session's time: then the session is
  // abandoned and its owner told, once.
  bool TimedOut(const rpc::Exception& e) {
    if (e.status() != status::kRpcCallCancelled || !bounded_) return false;
    broken_ = true;
    std::function<void()> told;
    {
      std::lock_guard<std::mutex> lock(mu_);
      told.swap(on_timeout_);
    }
    if (told) told();
    return true;
  }

  void MarkBroken(Status s) {
    // The session is gone with its connection: the server ran it down.
    if (s == 1722 || s == 1726 || s == 1727 || s == rpc::kContextMismatch) broken_ = true;
  }

  ObjectRefWire ExportForServer(const Ref& object) {
    ObjectRefWire ref;
    if (!object) return ref;
    ObjectServer& callbacks = internal::CallbackServer(server_uid_, ref);
    ref.id = callbacks.Export(object);
    std::lock_guard<std::mutex> lock(mu_);
    exported_.emplace_back(&callbacks, ref.id);
    return ref;
  }

  rpc::BindingHandle binding_ = nullptr;
  rpc::ContextHandle context_;
  std::uint32_t server_uid_ = 0;
  std::atomic<bool> broken_{false};
  std::mutex mu_;
  bool bounded_ = false;              // its calls have a time-out (set before the session opens)
  std::function<void()> on_timeout_;  // under mu_ once the session is open
  // This session's objects on the callback endpoint, with the server that
  // holds each (callback servers live as long as the process).
  std::vector<std::pair<ObjectServer*, Uuid>> exported_;
};

struct CallbackState {
  std::mutex mu;
  // By where each serves: the endpoint in the run-time folder of its start.
  // One of an earlier folder stays for the objects it still holds.
  std::map<std::string, std::unique_ptr<ObjectServer>> servers;
  std::set<std::uint32_t> peers;
};

CallbackState& Callbacks() {
  static auto* state = new CallbackState;
  return *state;
}

HResult OpenLocal(std::wstring_view endpoint, std::optional<std::uint32_t> server_uid, bool* listened,
                  std::shared_ptr<Connection>& out, std::chrono::milliseconds timeout = {}) {
  auto connection = std::make_shared<LocalConnection>();
  const HResult r = connection->Open(endpoint, server_uid, timeout, {}, listened);
  if (hresult::Failed(r)) return r;
  out = std::move(connection);
  return hresult::kOk;
}

}  // namespace

DescriptorScope::DescriptorScope(int descriptor) : previous_(tls_descriptor) { tls_descriptor = descriptor; }
DescriptorScope::~DescriptorScope() { tls_descriptor = previous_; }

namespace internal {

ObjectServer& CallbackServer(std::uint32_t peer_uid, ObjectRefWire& ref) {
  CallbackState& state = Callbacks();
  std::lock_guard<std::mutex> lock(state.mu);
  state.peers.insert(peer_uid);
  // An abstract name nobody can take before this process binds it: the
  // pid and the process's random part.
  std::wstring endpoint;
  if (rpc::UnpredictableEndpointName(L"norva_com_cb:", endpoint) != status::kSuccess) {
    throw std::runtime_error("no callback endpoint");
  }
  // A peer finds the endpoint at the address of the run-time folder it is
  // given now; when that folder has changed since the endpoint was made,
  // the objects are served anew there.
  std::string address;
  if (rpc::AbstractAddress(endpoint, address) != status::kSuccess) throw std::runtime_error("no callback endpoint");
  std::unique_ptr<ObjectServer>& served = state.servers[address];
  if (!served) {
    auto server = std::make_unique<ObjectServer>();
    const Status s = server->Start(endpoint, rpc::EndpointKind::kAbstract, [](const rpc::CallAttributes& call) {
      if (!call.identity) return status::kAccessDenied;
      if (call.identity->uid == 0) return status::kSuccess;
      CallbackState& st = Callbacks();
      std::lock_guard<std::mutex> l(st.mu);
      return st.peers.count(call.identity->uid) ? status::kSuccess : status::kAccessDenied;
    });
    if (s != status::kSuccess) throw std::runtime_error("callback endpoint cannot be served");
    served = std::move(server);
  }
  ref.kind = ObjectRefWire::kEndpoint;
  ref.endpoint = endpoint;
  ref.uid = identity::ProcessUid();
  return *served;
}

Ref ResolveEndpointRef(const ObjectRefWire& ref, std::chrono::milliseconds timeout, std::function<void()> on_timeout) {
  auto connection = std::make_shared<LocalConnection>();
  if (hresult::Failed(connection->Open(ref.endpoint, ref.uid, timeout, std::move(on_timeout)))) return nullptr;
  return connection->Proxy(ref.id, false);
}

HResult OpenSession(std::wstring_view endpoint, std::shared_ptr<Connection>& out, bool& listened,
                    std::chrono::milliseconds timeout) {
  return OpenLocal(endpoint, std::nullopt, &listened, out, timeout);
}

HResult BoundCalls(Connection& session, std::chrono::milliseconds timeout) {
  return static_cast<LocalConnection&>(session).BoundCalls(timeout);
}

}  // namespace internal

HResult ConnectLocal(std::wstring_view endpoint, std::shared_ptr<Connection>& out,
                     std::optional<std::uint32_t> server_uid) {
  return OpenLocal(endpoint, server_uid, nullptr, out);
}

std::wstring ServerEndpoint(std::wstring_view program_path) {
  const std::size_t slash = program_path.find_last_of(L'/');
  return L"com." + std::wstring(slash == std::wstring_view::npos ? program_path : program_path.substr(slash + 1));
}

}  // namespace platform::com
