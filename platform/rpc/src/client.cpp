// Client side of the run-time: string bindings, bindings and calls.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/fd.h"
#include "platform/identity.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/runtime.h"
#include "platform/text.h"
#include "socket_io.h"

namespace platform::rpc {

struct BindingImpl {
  StringBindingParts parts;
  Uuid object;
  std::mutex mu;
  std::uint32_t authn_level = authn::kLevelNone;
  std::uint32_t authn_service = authn::kServiceNone;
  Uuid association = Uuid::Create();
  struct Idle {
    UniqueFd fd;
    std::uint64_t generation;  // of the auth info the connection was bound with
  };
  std::vector<Idle> idle;
  std::uint64_t generation = 0;  // changes with the auth info; older connections bind again
  std::optional<std::uint32_t> server_uid;  // when set, the server must run as this user
  // Where the endpoint is looked for, once a call has needed it: its socket
  // file (empty when the name does not fit the run-time folder) and its
  // abstract address (empty when it does not fit there).
  bool resolved = false;
  std::string path, abstract;
  std::uint32_t call_timeout_ms = 0;  // 0: calls wait as long as the server takes
  std::atomic<std::uint32_t> next_call{1};

  void CloseIdle() { idle.clear(); }
};

namespace {

constexpr std::wstring_view kProtseq = L"ncalrpc";

// Characters that would end a part early are written with a backslash.
constexpr std::wstring_view kHeadSpecials = L"\\@:[],";
constexpr std::wstring_view kAddressSpecials = L"\\[";
constexpr std::wstring_view kEndpointSpecials = L"\\,]";

void AppendEscaped(std::wstring& out, std::wstring_view part, std::wstring_view specials) {
  for (wchar_t c : part) {
    if (specials.find(c) != std::wstring_view::npos) out += L'\\';
    out += c;
  }
}

// Reads up to (not including) an unescaped character of `stops`.
std::wstring ReadPart(std::wstring_view s, std::size_t& i, std::wstring_view stops) {
  std::wstring out;
  while (i < s.size() && stops.find(s[i]) == std::wstring_view::npos) {
    if (s[i] == L'\\' && i + 1 < s.size()) ++i;
    out += s[i++];
  }
  return out;
}

Status ValidateEndpoint(const std::wstring& endpoint) {
  if (endpoint.empty()) return platform::status::kSuccess;  // a call reports it
  std::string path, abstract;
  return EndpointAddresses(endpoint, path, abstract);
}

// The end of one call of a binding with a call time-out; without one every
// step waits as long as it takes.
class Deadline {
 public:
  explicit Deadline(std::uint32_t timeout_ms)
      : limited_(timeout_ms != 0), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}
  bool limited() const { return limited_; }
  std::chrono::steady_clock::time_point end() const { return end_; }
  // What is left for the next step (at least 0), or -1 without a bound.
  int Left() const {
    if (!limited_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
  // Bounds the waits of the reader and of sends on `fd` to what is left.
  // Without a bound, sends wait as long as the server takes to read: the
  // connection keeps no time-out from its connect (kConnectBoundMs) or from
  // an earlier call with a bound (a session's opening).
  void Apply(int fd, io::FrameReader& reader) const {
    timeval tv{0, 0};
    if (limited_) {
      reader.SetDeadline(end_);
      const int left = std::max(Left(), 1);
      tv = timeval{left / 1000, (left % 1000) * 1000};
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // The status of a step that failed with errno `err`: a call that ran out of
  // time is cancelled, whatever step it was in.
  Status Failed(int err, Status otherwise) const {
    const bool late = err == ETIMEDOUT || err == EAGAIN || err == EWOULDBLOCK;
    return limited_ && late ? platform::status::kRpcCallCancelled : otherwise;
  }

 private:
  bool limited_;
  std::chrono::steady_clock::time_point end_;
};

// Sends the binding's current auth info on `fd` (a new connection, or one
// bound with older auth info) and waits for the server's answer. Throws on
// failure; the caller's owner then closes the connection.
void BindConnection(BindingImpl& b, int fd, std::uint64_t& generation, const Deadline& deadline) {
  BindBody bind;
  std::optional<std::uint32_t> server_uid;
  {
    std::lock_guard lock(b.mu);
    bind.association = b.association;
    bind.authn_level = b.authn_level;
    bind.authn_service = b.authn_service;
    generation = b.generation;
    server_uid = b.server_uid;
  }
  if (server_uid) {
    // The kernel names the process that listens; a socket put there by
    // another user is never talked to.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != *server_uid) {
      throw Exception(platform::status::kAccessDenied);
    }
  }
  Writer w;
  Encode(w, bind);
  Frame ack;
  io::FrameReader reader(fd);
  deadline.Apply(fd, reader);
  // A server that refuses the connection answers before it reads the bind
  // and closes: its answer may be waiting even when the bind could not go out.
  errno = 0;
  const bool sent = io::SendFrame(fd, FrameType::kBind, 0, w.buf());
  const int sendError = errno;
  if (!reader.Read(ack, sent) || ack.header.type != FrameType::kBindAck || !reader.drained()) {
    const int err = sent ? errno : sendError;
    throw Exception(deadline.Failed(err, platform::status::kRpcServerUnavailable));
  }
  ResponseHead head;
  try {
    Reader r(ack.body);
    Decode(r, head);
  } catch (const DecodeError&) {
    head.status = platform::status::kRpcProtocolError;
  }
  if (head.status != platform::status::kSuccess) throw Exception(head.status);
}

// Connects to the abstract `address` when the kernel says that an account
// `accepts` takes listens on it: the fd, or -ENOENT when nobody listens (or
// the name has no abstract address), -EACCES when another account does
// (sent no connection, so it keeps nobody waiting), or what connecting gave.
// When the kernel cannot tell, the connection is made and the peer's account
// checked on it.
template <typename Accepts>
int ConnectAbstract(const std::string& address, int timeout_ms, const Accepts& accepts) {
  if (address.empty()) return -ENOENT;
  std::unordered_map<std::string, std::uint32_t> owners;
  std::string why;
  if (ListeningSocketOwners(address, owners, why)) {
    const auto owner = owners.find(address);
    if (owner == owners.end()) return -ENOENT;
    if (!accepts(owner->second)) return -EACCES;
  }
  return io::Connect(address, timeout_ms);
}

UniqueFd OpenConnection(BindingImpl& b, std::uint64_t& generation, const Deadline& deadline) {
  std::string path, abstract;
  std::optional<std::uint32_t> pinned;
  {
    std::lock_guard lock(b.mu);
    path = b.path;
    abstract = b.abstract;
    pinned = b.server_uid;
  }
  // A call without a time-out still waits for the connection a bounded time.
  const int bound = deadline.limited() ? deadline.Left() : kConnectBoundMs;
  // A name too long for a socket file of the run-time folder has none.
  int fd = path.empty() ? -ENOENT : io::Connect(path, bound);
  // No socket file: an abstract endpoint of the same name, but only for a
  // binding that names its server's uid, since anyone may take a free
  // abstract name.
  if (fd == -ENOENT && pinned) {
    fd = ConnectAbstract(abstract, deadline.limited() ? deadline.Left() : kConnectBoundMs,
                         [&](std::uint32_t uid) { return uid == *pinned; });
  }
  if (fd < 0) {
    const int err = -fd;
    if (err == EACCES || err == EPERM) throw Exception(platform::status::kAccessDenied);
    // A server that took no connection in time is there, but busy.
    const bool late = err == ETIMEDOUT || err == EAGAIN;
    if (late && !deadline.limited()) throw Exception(platform::status::kRpcServerTooBusy);
    throw Exception(deadline.Failed(err, platform::status::kRpcServerUnavailable));
  }
  UniqueFd connection(fd);
  BindConnection(b, fd, generation, deadline);
  return connection;
}

}  // namespace

Status StringBindingCompose(const wchar_t* object_uuid, const wchar_t* protseq, const wchar_t* network_address,
                            const wchar_t* endpoint, const wchar_t* options, std::wstring& out) {
  std::wstring s;
  if (object_uuid && *object_uuid) {
    AppendEscaped(s, object_uuid, kHeadSpecials);
    s += L'@';
  }
  if (protseq && *protseq) {
    AppendEscaped(s, protseq, kHeadSpecials);
    s += L':';
  }
  if (network_address && *network_address) AppendEscaped(s, network_address, kAddressSpecials);
  const bool has_endpoint = endpoint && *endpoint;
  const bool has_options = options && *options;
  if (has_endpoint || has_options) {
    s += L'[';
    if (has_endpoint) AppendEscaped(s, endpoint, kEndpointSpecials);
    if (has_options) {
      s += L',';
      AppendEscaped(s, options, kEndpointSpecials);
    }
    s += L']';
  }
  out = std::move(s);
  return platform::status::kSuccess;
}

Status StringBindingParse(std::wstring_view s, StringBindingParts& parts) {
  StringBindingParts p;
  std::size_t i = 0;
  std::wstring first = ReadPart(s, i, L"@:");
  if (i < s.size() && s[i] == L'@') {
    p.object_uuid = std::move(first);
    ++i;
    p.protseq = ReadPart(s, i, L":");
  } else {
    p.protseq = std::move(first);
  }
  if (i >= s.size() || s[i] != L':') return platform::status::kRpcInvalidStringBinding;
  ++i;
  p.network_address = ReadPart(s, i, L"[");
  if (i < s.size()) {
    ++i;  // '['
    p.endpoint = ReadPart(s, i, L",]");
    if (i < s.size() && s[i] == L',') {
      ++i;
      p.options = ReadPart(s, i, L"]");
    }
    if (i >= s.size() || s[i] != L']' || i + 1 != s.size()) return platform::status::kRpcInvalidStringBinding;
  }
  if (p.protseq.empty()) return platform::status::kRpcInvalidStringBinding;
  parts = std::move(p);
  return platform::status::kSuccess;
}

Status BindingFromStringBinding(const wchar_t* binding, BindingHandle& out) {
  out = nullptr;
  if (!binding) return platform::status::kRpcInvalidStringBinding;
  StringBindingParts parts;
  if (const Status s = StringBindingParse(binding, parts)) return s;
  if (parts.protseq != kProtseq) return platform::status::kRpcProtseqNotSupported;
  Uuid object;
  if (!parts.object_uuid.empty() && !text::UuidFromString(std::wstring_view(parts.object_uuid), object)) {
    return platform::status::kRpcInvalidStringUuid;
  }
  if (const Status s = ValidateEndpoint(parts.endpoint)) return s;
  auto b = new (std::nothrow) BindingImpl;
  if (!b) return platform::status::kOutOfMemory;
  b->parts = std::move(parts);
  b->object = object;
  out = b;
  return platform::status::kSuccess;
}

Status BindingCopy(BindingHandle source, BindingHandle& out) {
  out = nullptr;
  if (!source) return platform::status::kRpcInvalidBinding;
  auto b = new (std::nothrow) BindingImpl;
  if (!b) return platform::status::kOutOfMemory;
  std::lock_guard lock(source->mu);
  b->parts = source->parts;
  b->object = source->object;
  b->authn_level = source->authn_level;
  b->authn_service = source->authn_service;
  b->server_uid = source->server_uid;
  b->call_timeout_ms = source->call_timeout_ms;
  out = b;
  return platform::status::kSuccess;
}

Status BindingFree(BindingHandle& handle) {
  if (!handle) return platform::status::kRpcInvalidBinding;
  delete handle;
  handle = nullptr;
  return platform::status::kSuccess;
}

Status BindingSetAuthInfo(BindingHandle binding, const wchar_t* /*server_principal*/, std::uint32_t level,
                          std::uint32_t service, const void* identity, std::uint32_t /*authz_service*/,
                          const SecurityQos* /*qos*/) {
  if (!binding) return platform::status::kRpcInvalidBinding;
  if (level > authn::kLevelPktPrivacy) return kUnknownAuthnLevel;
  if (level == authn::kLevelDefault) level = authn::kLevelPktPrivacy;
  if (service == authn::kServiceDefault) service = authn::kServiceWinNt;
  if (service != authn::kServiceNone && service != authn::kServiceNegotiate && service != authn::kServiceWinNt &&
      service != authn::kServiceKerberos) {
    return platform::status::kRpcUnknownAuthnService;
  }
  // The kernel names the caller; a connection cannot speak for someone else.
  if (identity) return platform::status::kRpcInvalidAuthIdentity;
  // No authentication service turns authentication off.
  if (service == authn::kServiceNone) level = authn::kLevelNone;
  std::lock_guard lock(binding->mu);
  binding->authn_level = level;
  binding->authn_service = service;
  // Open connections stay: each binds again with the new level before its
  // next call, so the contexts of the binding survive the change.
  ++binding->generation;
  return platform::status::kSuccess;
}

Status BindingRequireServerUid(BindingHandle binding, std::uint32_t uid) {
  if (!binding) return platform::status::kRpcInvalidBinding;
  std::lock_guard lock(binding->mu);
  binding->server_uid = uid;
  ++binding->generation;
  binding->CloseIdle();
  return platform::status::kSuccess;
}

Status BindingSetCallTimeout(BindingHandle binding, std::uint32_t milliseconds) {
  if (!binding) return platform::status::kRpcInvalidBinding;
  std::lock_guard lock(binding->mu);
  binding->call_timeout_ms = milliseconds;
  return platform::status::kSuccess;
}

ServerAccounts ServerAccounts::RootOrSelf() { return ServerAccounts(false, {0, identity::ProcessUid()}); }
ServerAccounts ServerAccounts::Only(std::uint32_t uid) { return ServerAccounts(false, {uid}); }
ServerAccounts ServerAccounts::Any() { return ServerAccounts(true, {}); }

bool ServerAccounts::Accepts(std::uint32_t uid) const {
  return any_ || std::find(uids_.begin(), uids_.end(), uid) != uids_.end();
}

namespace {

// `accepted`: without a socket file, the abstract endpoint of the name when
// an account it takes holds it.
Status QueryServer(std::wstring_view endpoint, PeerIdentity& out, int timeout_ms, const ServerAccounts* accepted) {
  std::string path, abstract;
  if (const Status s = EndpointAddresses(endpoint, path, abstract)) return s;
  const int bound = timeout_ms >= 0 ? timeout_ms : kConnectBoundMs;
  int fd = path.empty() ? -ENOENT : io::Connect(path, bound);
  if (fd == -ENOENT && accepted) {
    // A caller that takes any account (the service's walk, which has the
    // names' owners from its own listing of the kernel's sockets) is told
    // nothing by the kernel's list that it needs: a list for each of tens of
    // thousands of names would make its walk quadratic.
    fd = accepted->AcceptsAny() ? (abstract.empty() ? -ENOENT : io::Connect(abstract, bound))
                                : ConnectAbstract(abstract, bound, [accepted](std::uint32_t uid) { return accepted->Accepts(uid); });
    // Held by an account the caller does not take: not there.
    if (fd == -EACCES) return platform::status::kRpcServerUnavailable;
  }
  if (fd < 0) {
    const int err = -fd;
    if (err == EACCES || err == EPERM) return platform::status::kAccessDenied;
    // A listener that took no connection in time is there: a server that
    // does not answer now, which is not a server that is not there.
    if (err == ETIMEDOUT || err == EAGAIN) return platform::status::kRpcServerTooBusy;
    return platform::status::kRpcServerUnavailable;
  }
  const UniqueFd connection(fd);
  PeerIdentity who;
  if (!io::ReadPeer(fd, who)) return platform::status::kRpcServerUnavailable;
  out = std::move(who);
  return platform::status::kSuccess;
}

}  // namespace

Status QueryServerIdentity(std::wstring_view endpoint, PeerIdentity& out, int timeout_ms) {
  return QueryServer(endpoint, out, timeout_ms, nullptr);
}

Status QueryServerIdentity(std::wstring_view endpoint, PeerIdentity& out, const ServerAccounts& accepted,
                           int timeout_ms) {
  PeerIdentity who;
  if (const Status s = QueryServer(endpoint, who, timeout_ms, &accepted)) return s;
  if (!accepted.Accepts(who.uid)) return platform::status::kRpcServerUnavailable;
  out = std::move(who);
  return platform::status::kSuccess;
}

namespace detail {

Bytes Invoke(BindingHandle b, const Uuid& interface_id, std::uint16_t major, std::uint16_t minor, std::uint32_t procnum,
             const Bytes& args, const ChunkSink* chunks, int descriptor) {
  if (!b) throw Exception(platform::status::kRpcInvalidBinding);
  if (b->parts.endpoint.empty()) throw Exception(platform::status::kRpcNoEndpointFound);
  {
    std::lock_guard lock(b->mu);
    if (!b->resolved) {
      if (const Status s = EndpointAddresses(b->parts.endpoint, b->path, b->abstract)) throw Exception(s);
      b->resolved = true;
    }
  }

  Writer w;
  Encode(w, RequestHead{interface_id, major, minor, procnum, b->object});
  const Bytes& head = w.buf();
  if (head.size() + args.size() > kMaxFrameBody) throw Exception(platform::status::kRpcOutOfResources);
  const std::uint32_t call_id = b->next_call.fetch_add(1);
  std::uint32_t timeout_ms = 0;
  {
    std::lock_guard lock(b->mu);
    timeout_ms = b->call_timeout_ms;
  }
  const Deadline deadline(timeout_ms);

  for (;;) {
    // Every way out of an attempt but the return to the idle list closes
    // the connection.
    UniqueFd connection;
    std::uint64_t generation = 0;
    bool stale = false;
    {
      std::lock_guard lock(b->mu);
      generation = b->generation;
      if (!b->idle.empty()) {
        // A connection the server has closed since fails the send below
        // (the server never sends unasked), and the call moves to a new one.
        BindingImpl::Idle& i = b->idle.back();
        connection = std::move(i.fd);
        stale = i.generation != b->generation;
        b->idle.pop_back();
      }
    }
    if (stale) {
      try {
        BindConnection(*b, connection.get(), generation, deadline);
      } catch (const Exception&) {
        connection.reset();  // a new connection is tried below
      }
    }
    const bool reused = static_cast<bool>(connection);
    if (!reused) connection = OpenConnection(*b, generation, deadline);
    const int fd = connection.get();
    io::FrameReader reader(fd);
    deadline.Apply(fd, reader);
    errno = 0;
    const FrameType kind = descriptor >= 0 ? FrameType::kRequestWithDescriptor : FrameType::kRequest;
    if (!io::SendFrame(fd, kind, call_id, head, &args, descriptor)) {
      const int err = errno;
      connection.reset();
      const Status failed = deadline.Failed(err, platform::status::kRpcCallFailedDne);
      // The server dropped an idle connection: try the next, then a new one.
      if (reused && failed != platform::status::kRpcCallCancelled) continue;
      throw Exception(failed);
    }
    Frame reply;
    for (;;) {
      errno = 0;
      if (!reader.Read(reply)) {
        // A reply that comes after the time-out must not be read as the
        // answer to a later call: the connection goes with this one.
        const int err = errno;
        throw Exception(deadline.Failed(err, platform::status::kRpcCallFailed));
      }
      if (reply.header.call_id != call_id ||
          (reply.header.type != FrameType::kResponse && (reply.header.type != FrameType::kPipeChunk || !chunks))) {
        throw Exception(platform::status::kRpcProtocolError);
      }
      if (reply.header.type == FrameType::kResponse) break;
      // The rest of the call is still on the connection: a chunk that cannot
      // be taken ends the connection with the call.
      try {
        (*chunks)(reply.body);
      } catch (const DecodeError&) {
        throw Exception(platform::status::kRpcXBadStubData);
      }
    }
    if (reader.drained()) {
      std::lock_guard lock(b->mu);
      b->idle.push_back({std::move(connection), generation});
    } else {
      connection.reset();  // more than the reply arrived: the connection is not in step
    }
    Reader r(reply.body);
    ResponseHead status;
    try {
      Decode(r, status);
    } catch (const DecodeError&) {
      throw Exception(platform::status::kRpcProtocolError);
    }
    if (status.status != platform::status::kSuccess) throw Exception(status.status);
    reply.body.erase(reply.body.begin(), reply.body.begin() + 4);
    return std::move(reply.body);
  }
}

}  // namespace detail
}  // namespace platform::rpc
