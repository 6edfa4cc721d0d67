// The server's frames: binds that open or join an association, and calls
// run against the registered interfaces, with the call's attributes, context
// handles and pipe chunks.

#include <sys/socket.h>

#include <algorithm>
#include <new>

#include "platform/clock.h"
#include "server_internal.h"

namespace platform::rpc {

namespace server_internal {

constinit thread_local CallState* tls_call = nullptr;
constinit thread_local const PeerIdentity* tls_impersonated = nullptr;

Bytes StatusBody(Status s) {
  Writer w;
  Encode(w, ResponseHead{s});
  return w.Take();
}

}  // namespace server_internal

using namespace server_internal;

void Server::Impl::Publish(InterfaceMap map) {
  interface_maps.push_back(std::make_unique<InterfaceMap>(std::move(map)));
  interfaces.store(interface_maps.back().get());
}

Admission Server::Impl::AdmitFrame(Connection& c, const FrameHeader& h) {
  return AdmitInbound(
      h, c.bound, limits.max_request_body, [&](std::uint32_t bytes) { return Reserve(c, bytes); }, c.skipped_status);
}

bool Server::Impl::HandleFrames(Connection& c, bool& handled) {
  FrameView frame;
  while (c.queued() == 0 && !c.failed) {
    switch (c.in.Next([&](const FrameHeader& h) { return AdmitFrame(c, h); }, frame)) {
      case FrameAssembler::Step::kNeedMore: {
        // A descriptor comes with the first bytes of its frame: once those
        // are used, one that no frame under way awaits was sent astray.
        const FrameHeader* under_way = c.in.current();
        if (c.descriptor && !(c.in.mid_frame() && (!under_way || under_way->type == FrameType::kRequestWithDescriptor)))
          return false;
        return true;
      }
      case FrameAssembler::Step::kBroken:
        return false;
      case FrameAssembler::Step::kSkipped:
        handled = true;
        c.read_deadline = 0;
        if (frame.header.type == FrameType::kRequestWithDescriptor) c.descriptor.reset();
        Send(c, FrameType::kResponse, frame.header.call_id, StatusBody(c.skipped_status));
        break;
      case FrameAssembler::Step::kFrame:
        handled = true;
        if (c.bound) c.read_deadline = 0;
        if (!Handle(c, frame)) return false;
        break;
    }
  }
  return !c.failed;
}

bool Server::Impl::Handle(Connection& c, const FrameView& frame) {
  if (frame.header.type == FrameType::kBind) {
    // A bound connection may bind again to carry new auth info for its
    // association; its contexts stay where they are.
    BindBody bind;
    try {
      bind = ParseBind(frame.body, frame.header.length);
    } catch (const DecodeError&) {
      return false;
    }
    const Status s = Bind(c, bind);
    Send(c, FrameType::kBindAck, frame.header.call_id, StatusBody(s));
    if (s == platform::status::kSuccess) c.read_deadline = 0;
    return s == platform::status::kSuccess;
  }
  EndReceiving(c);
  // The request's bytes stay held until its call has ended.
  struct GiveBack {
    BudgetCharge& charge;
    ~GiveBack() { charge.Release(); }
  } give_back{c.request_charge};
  UniqueFd descriptor;
  if (frame.header.type == FrameType::kRequestWithDescriptor) {
    if (!c.descriptor) return false;  // a request that says it carries one, without it
    descriptor = std::move(c.descriptor);
  }
  std::size_t args = 0;
  RequestHead head;
  try {
    head = ParseRequest(frame.body, frame.header.length, args);
  } catch (const DecodeError&) {
    return false;
  }
  if (!active_calls.Enter(max_calls)) {
    Send(c, FrameType::kResponse, frame.header.call_id, StatusBody(platform::status::kRpcServerTooBusy));
    return true;
  }
  EnsureSpareWorker(*c.shard);
  Bytes reply = Execute(c, frame, head, args, std::move(descriptor));
  // The call is over before its reply leaves, so that a client's next
  // call never finds it still counted.
  active_calls.Leave();
  Send(c, FrameType::kResponse, frame.header.call_id, reply);
  NoteReleased(frame.header.length);
  return !stopping;
}

Status Server::Impl::Bind(Connection& c, const BindBody& bind) {
  if (bind.version != kProtocolVersion || bind.association.IsNil()) return platform::status::kRpcProtocolError;
  if (bind.authn_level > authn::kLevelPktPrivacy) return kUnknownAuthnLevel;
  // Without an authentication service nothing is authenticated, whatever
  // level the client names.
  const std::uint32_t level = bind.authn_service == authn::kServiceNone ? authn::kLevelNone : bind.authn_level;
  if (c.bound) {
    // Another association would move the connection's contexts elsewhere.
    if (bind.association != c.association->id) return platform::status::kRpcProtocolError;
    c.authn_level = level;
    c.authn_service = bind.authn_service;
    return platform::status::kSuccess;
  }
  c.authn_level = level;
  c.authn_service = bind.authn_service;
  std::lock_guard lock(assoc_mu);
  auto& slot = associations[bind.association];
  auto a = slot.lock();
  if (a) {
    // Only the process that opened an association may join it. That
    // process may have changed its user since (a worker taking its run-as
    // account): by its start time it is still the same process, and it
    // holds the association's connections anyway.
    const bool known = a->start_time != 0 && c.peer.start_time != 0;
    const bool same_process = a->pid == c.peer.pid && (!known || a->start_time == c.peer.start_time);
    if (!same_process || (a->uid != c.peer.uid && !known)) return platform::status::kAccessDenied;
  } else {
    a = std::make_shared<Association>();
    a->id = bind.association;
    a->uid = c.peer.uid;
    a->pid = c.peer.pid;
    a->start_time = c.peer.start_time;
    a->post = [this](std::function<void()> task) { rundowns.Post(std::move(task)); };
    slot = a;
  }
  // Forget entries whose association has ended.
  for (auto it = associations.begin(); it != associations.end();) {
    it = it->second.expired() && it->first != bind.association ? associations.erase(it) : std::next(it);
  }
  c.association = std::move(a);
  c.bound = true;
  return platform::status::kSuccess;
}

Bytes Server::Impl::Execute(Connection& c, const FrameView& frame, const RequestHead& head, std::size_t args,
                            UniqueFd descriptor) {
  Status st = platform::status::kSuccess;
  Writer out;
  ResponseHead ok{0};
  Encode(out, ok);
  Registered* reg = nullptr;
  if (const InterfaceMap* map = interfaces.load()) {
    auto it = map->find(head.interface_id);
    if (it != map->end()) reg = it->second;
  }
  bool counted = false;
  if (!reg || reg->table.major != head.major || reg->table.minor < head.minor) {
    st = platform::status::kRpcUnknownIf;
  } else if (head.procnum >= reg->table.procedures.size() || !reg->table.procedures[head.procnum]) {
    st = platform::status::kRpcProcnumOutOfRange;
  } else if (!reg->active.Enter(reg->max_calls)) {
    st = platform::status::kRpcServerTooBusy;
  } else if (!reg->registered.load()) {
    // Unregistered since the lookup; UnregisterInterface either saw this
    // call counted and waits for it, or the call sees the flag.
    reg->active.Leave();
    st = platform::status::kRpcUnknownIf;
  } else {
    counted = true;
  }
  if (st == platform::status::kSuccess) {
    CallState state;
    state.attributes.identity = &c.peer;
    state.decoded.account = c.peer.uid;
    if (!c.privileged) c.privileged = MemoryBudget::Process().IsPrivileged(c.peer);
    state.decoded.privileged = *c.privileged;
    state.attributes.authn_level = c.authn_level;
    state.attributes.authn_service = c.authn_service;
    state.attributes.interface_id = head.interface_id;
    state.attributes.procnum = head.procnum;
    state.attributes.object = head.object;
    state.attributes.budgeted = c.request_charge.bytes();
    state.association = c.association.get();
    state.connection = &c;
    state.server = this;
    state.call_id = frame.header.call_id;
    state.rundown = &reg->table.rundown;
    state.descriptor = std::move(descriptor);
    try {
      if (reg->callback) st = reg->callback(state.attributes);
      if (st == platform::status::kSuccess) {
        tls_call = &state;
        // What the arguments decode to (texts, arrays, byte blocks) is the
        // call's, as the request's bytes are: taken before it is allocated,
        // whoever the caller is and before the procedure checks anything.
        Reader in(frame.body + args, frame.header.length - args, &state.decoded);
        reg->table.procedures[head.procnum](in, out);
      }
    } catch (const Exception& e) {
      st = e.status() == 0 ? platform::status::kRpcCallFailed : e.status();
    } catch (const DecodeError&) {
      st = platform::status::kRpcXBadStubData;
    } catch (const AllowanceRefused&) {
      st = platform::status::kOutOfMemory;
    } catch (const std::bad_alloc&) {
      st = platform::status::kRpcOutOfResources;
    } catch (...) {
      st = platform::status::kRpcCallFailed;
    }
    tls_call = nullptr;
    tls_impersonated = nullptr;
  }
  if (counted) reg->active.Leave();
  if (st == platform::status::kSuccess && out.buf().size() > kMaxFrameBody) {
    st = platform::status::kRpcOutOfResources;  // a reply that cannot travel
  }
  if (st != platform::status::kSuccess) return StatusBody(st);
  NoteReleased(out.buf().capacity());
  return out.Take();
}

const CallAttributes* CurrentCall() { return tls_call ? &tls_call->attributes : nullptr; }

UniqueFd TakeCallDescriptor() { return tls_call ? std::move(tls_call->descriptor) : UniqueFd(); }

DecodeAllowance* CallAllowance() { return tls_call ? &tls_call->decoded : nullptr; }

void DelayReply(std::chrono::milliseconds delay) {
  if (!tls_call || !tls_call->connection || !tls_call->server || delay.count() <= 0) return;
  const auto bound = std::min<std::int64_t>(delay.count(), tls_call->server->limits.reply_timeout.count());
  tls_call->connection->reply_held_until = clock::MonotonicMs() + bound;
}

ImpersonationScope::ImpersonationScope() : previous_(tls_impersonated) {
  if (!tls_call) {
    status_ = kNoCallActive;
    return;
  }
  tls_impersonated = tls_call->attributes.identity;
  status_ = platform::status::kSuccess;
}

ImpersonationScope::~ImpersonationScope() { tls_impersonated = previous_; }

const PeerIdentity* ImpersonatedCaller() { return tls_impersonated; }

void Codec<ServerContext>::Encode(Writer& w, const ServerContext& v) {
  Uuid id = v.id;
  if (v.user && tls_call && tls_call->association) {
    std::lock_guard lock(tls_call->association->mu);
    auto& contexts = tls_call->association->contexts;
    if (id.IsNil()) {
      id = Uuid::Create();
      contexts[id] = ContextEntry{v.user, tls_call->attributes.interface_id, *tls_call->rundown};
    } else if (auto it = contexts.find(id); it != contexts.end()) {
      // The procedure may give an existing context a new value: later calls
      // and the rundown see that one, never the value it replaced.
      it->second.user = v.user;
    } else {
      id = Uuid{};  // released during the call: the client gets a null handle
    }
  }
  if (!v.user) id = Uuid{};
  Codec<Uuid>::Encode(w, id);
}

void Codec<ServerContext>::Decode(Reader& r, ServerContext& v) {
  Uuid id;
  Codec<Uuid>::Decode(r, id);
  v = ServerContext{};
  if (id.IsNil()) return;
  if (!tls_call || !tls_call->association) throw Exception(kContextMismatch);
  std::lock_guard lock(tls_call->association->mu);
  auto& contexts = tls_call->association->contexts;
  auto it = contexts.find(id);
  // A context only serves the client and the interface it was made for.
  if (it == contexts.end() || it->second.interface_id != tls_call->attributes.interface_id) {
    throw Exception(kContextMismatch);
  }
  v.id = id;
  v.user = it->second.user;
}

Status ReleaseContext(ServerContext& handle) {
  if (!tls_call || !tls_call->association) return kNoCallActive;
  if (handle.id.IsNil()) {
    handle.user = nullptr;
    return platform::status::kSuccess;
  }
  std::lock_guard lock(tls_call->association->mu);
  if (tls_call->association->contexts.erase(handle.id) == 0) return kContextMismatch;
  handle = ServerContext{};
  return platform::status::kSuccess;
}

void detail::SendPipeChunk(const Bytes& chunk) {
  if (!tls_call || !tls_call->connection) throw Exception(kNoCallActive);
  if (chunk.size() > kMaxFrameBody) throw Exception(platform::status::kRpcOutOfResources);
  Connection& c = *tls_call->connection;
  if (!tls_call->server->SendChunk(c, tls_call->call_id, chunk)) {
    ::shutdown(c.fd.get(), SHUT_RDWR);
    throw Exception(platform::status::kRpcCallFailed);
  }
}

}  // namespace platform::rpc
