// The local RPC run-time: endpoints, servers, bindings and calls.
//
// Endpoint "X" is the Unix stream socket $NORVA_RPC_DIR/X (default
// /run/norva). A server registers interfaces (UUID, version, procedure table)
// and listens on one or more endpoints; a client builds a binding from a string
// binding such as "ncalrpc:[norva_tarsk_bl]" and calls procedures by number.
// Every connection carries the caller's uid, gid, groups and pid as the kernel
// reports them; nothing in a message can claim another identity.
//
// Status values are the RPC status numbers of platform/types.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fd.h"
#include "platform/rpc/wire.h"
#include "platform/types.h"

namespace platform::rpc {

// Status numbers used only by the run-time.
inline constexpr Status kNoCallActive = 1725;
inline constexpr Status kUnknownAuthnLevel = 1748;
inline constexpr Status kDuplicateEndpoint = 1740;
inline constexpr Status kContextMismatch = 6;  // a context handle the server does not know

// Authentication levels and services a client can ask for. Over a local socket
// the kernel vouches for the peer, so every level is met; the level travels so
// that a server's security callback can insist on one.
namespace authn {
inline constexpr std::uint32_t kLevelDefault = 0;
inline constexpr std::uint32_t kLevelNone = 1;
inline constexpr std::uint32_t kLevelConnect = 2;
inline constexpr std::uint32_t kLevelCall = 3;
inline constexpr std::uint32_t kLevelPkt = 4;
inline constexpr std::uint32_t kLevelPktIntegrity = 5;
inline constexpr std::uint32_t kLevelPktPrivacy = 6;
inline constexpr std::uint32_t kServiceNone = 0;
inline constexpr std::uint32_t kServiceNegotiate = 9;
inline constexpr std::uint32_t kServiceWinNt = 10;  // NTLM
inline constexpr std::uint32_t kServiceKerberos = 16;
inline constexpr std::uint32_t kServiceDefault = 0xFFFFFFFFu;
}  // namespace authn

// The quality-of-service record a client may pass with its auth info.
struct SecurityQos {
  std::uint32_t version = 1;
  std::uint32_t capabilities = 0;
  std::uint32_t identity_tracking = 1;  // dynamic
  std::uint32_t impersonation_type = 3;  // impersonate
};

// The caller of a connection, from SO_PEERCRED and SO_PEERGROUPS.
struct PeerIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups
  // When the process `pid` started (clock ticks since boot), read as the
  // connection was taken; 0 when unknown. The kernel's pid is the one the
  // process had when it connected: this tells that process from a later one
  // that was given the same pid (see PeerHoldsItsPid).
  std::uint64_t start_time = 0;
};

// True when the process that made the connection of `peer` still runs under
// the pid the kernel reported for it, so that the pid names that very
// process now (and is not a later process's, nor free). False when the start
// time is unknown. A process that ended, and whose pid was given to another
// before its connection was taken, cannot be told apart: a server that
// trusts a pid also checks that the process it knows by that pid lives.
bool PeerHoldsItsPid(const PeerIdentity& peer);

// The start time of process `pid` (clock ticks since boot), 0 when there is
// no such process or it cannot be read.
std::uint64_t ProcessStartTime(std::int32_t pid);

// What a security callback sees of a call.
struct CallAttributes {
  const PeerIdentity* identity = nullptr;
  std::uint32_t authn_level = authn::kLevelNone;
  std::uint32_t authn_service = authn::kServiceNone;
  Uuid interface_id;
  std::uint32_t procnum = 0;
  Uuid object;
  // Bytes the run-time holds from the process's memory budget for this
  // call's request until the call ends (MemoryBudget): the whole request,
  // or 0 for a caller exempt from the per-user limits (root).
  std::uint64_t budgeted = 0;
};

// Returns 0 to let the call run, or the status the caller receives (typically 5).
using SecurityCallback = std::function<Status(const CallAttributes&)>;

// Raised by a failed call on the client, and by a procedure that wants its
// caller to receive a fault status.
class Exception : public std::runtime_error {
 public:
  explicit Exception(Status status);
  Status status() const { return status_; }

 private:
  Status status_;
};

// ---------------------------------------------------------------------------
// Context handles.

// What a client holds: the server's identifier of the context (nil: none).
struct ContextHandle {
  Uuid id;
  explicit operator bool() const { return !id.IsNil(); }
  static constexpr auto kFields = std::make_tuple(&ContextHandle::id);
};

// Forgets a context on the client side only; the server runs it down when the
// binding's connections close.
void DestroyClientContext(ContextHandle& handle);

// What a procedure sees of the same parameter. As an input, `user` is the
// pointer the server stored when it handed the context out. As an output, a
// procedure sets `user` to a non-null pointer to create a context; the
// run-time runs the interface's rundown on it when the client goes away
// without releasing it.
struct ServerContext {
  Uuid id;
  void* user = nullptr;
};

// Releases a context inside a procedure: no rundown will run for it. The
// handle becomes null, which is what the client receives when the handle is
// also an output. Returns kContextMismatch when the context is unknown.
Status ReleaseContext(ServerContext& handle);

template <>
struct Codec<ServerContext> {
  static constexpr std::size_t kMinSize = 16;
  static void Encode(Writer& w, const ServerContext& v);
  static void Decode(Reader& r, ServerContext& v);
};

// ---------------------------------------------------------------------------
// Server.

// One registered interface: identity, version and dispatch table. Built by
// Implementation<I> (platform/rpc/interface.h).
struct InterfaceTable {
  // Decodes arguments from `in`, runs the procedure, encodes results to `out`.
  using Handler = std::function<void(Reader& in, Writer& out)>;
  Uuid id;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::vector<Handler> procedures;  // index = procedure number; empty: not served
  std::function<void(void* user)> rundown;
};

// What a server grants one client, so that no local user can take what the
// others need. Root's own processes (the service's workers) are held only to
// the frame sizes and time-outs.
struct ServerLimits {
  // The largest request body a bound connection may send; a larger call
  // fails with kRpcOutOfResources and the connection stays.
  std::uint32_t max_request_body = 16u * 1024u * 1024u;
  // Bytes of large requests (over 64 KiB) that one user's connections may be
  // receiving at once; a request beyond it fails with kRpcServerTooBusy.
  // Besides, every request takes its bytes from the process's memory budget
  // (platform/rpc/memory_budget.h: its user's share and the total) from its
  // header until its call has ended; one beyond either fails with
  // kOutOfMemory.
  std::uint64_t max_receiving_bytes_per_user = 64u * 1024u * 1024u;
  // Open connections, overall (also kept below the process's file limit) and
  // per user; a connection beyond either is refused at once with
  // kRpcServerTooBusy.
  std::uint32_t max_connections = 4096;
  std::uint32_t max_connections_per_user = 64;
  // A connection that has not bound within this time is closed.
  std::chrono::milliseconds handshake_timeout{5000};
  // A frame must arrive whole within this time of its first byte.
  std::chrono::milliseconds frame_timeout{10000};
  // No thread waits for a client to read: what it has not taken is queued
  // on its connection, which is read no further meanwhile. A call's output
  // pipe waits while more than max_queued_reply_bytes are queued. A client
  // that takes nothing for reply_timeout loses its connection.
  std::uint32_t max_queued_reply_bytes = 4u * 1024u * 1024u;
  std::chrono::milliseconds reply_timeout{10000};
};

// Where an endpoint's socket lives.
enum class EndpointKind {
  // The socket file <run-time folder>/<endpoint> (mode 0660), in a folder
  // that only its owner may write, so nobody else can put a socket there.
  kFolder,
  // The same socket file with mode 0666: any local user may connect, so its
  // server decides per call from the caller's identity (security callback,
  // the procedures' own checks). For a service whose clients run as
  // ordinary users, and for workers that give up the service's user.
  kFolderAllUsers,
  // A socket without a file, in the abstract namespace, at the endpoint's
  // AbstractAddress (which names the run-time folder's instance, not its
  // path): for a process that may not create files in the run-time folder
  // (a client serving its callback as an ordinary user). Any local process may connect to it and any may take a
  // free name, so its server checks its callers (security callback) and a
  // client reaches it only through a binding that names the server's uid.
  kAbstract,
};

class Server {
 public:
  Server();
  ~Server();  // stops listening and waits for running calls
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the endpoint's socket (see EndpointKind); the socket's mode is
  // set before anyone can connect. A socket file left by a dead server is
  // replaced; the socket and the lock file beside it ("<endpoint>.lock",
  // whose lock the server holds) go with the server; a live server of the
  // endpoint gives
  // kDuplicateEndpoint. An endpoint added while the server listens is served
  // at once.
  Status UseEndpoint(std::wstring_view endpoint, EndpointKind kind = EndpointKind::kFolder);
  // Serves the endpoint on a listening socket this process inherited (from
  // systemd's socket activation) instead of creating one: `fd` must be a
  // listening Unix stream socket bound to the endpoint's path, else
  // kInvalidParameter. The server takes a copy of the descriptor and holds
  // the endpoint's lock like UseEndpoint, but the socket file is its
  // owner's: neither the server nor RemoveStaleEndpoints removes it.
  Status AdoptEndpoint(std::wstring_view endpoint, int fd);
  // Serves an interface. max_calls bounds its concurrent calls; the callback
  // (may be empty) decides on every call before the procedure runs.
  Status RegisterInterface(const InterfaceTable& table, std::uint32_t max_calls,
                           SecurityCallback callback = {});
  // Stops serving an interface; with wait, returns when its calls have ended.
  Status UnregisterInterface(const Uuid& id, bool wait_for_calls = true);
  // Starts accepting on every endpoint, at most max_calls calls at once
  // overall. Does not block.
  Status Listen(std::uint32_t max_calls);
  // Stops accepting and closes every connection; contexts left on them are run
  // down. Does not wait for running calls, so a procedure may call it.
  Status StopListening();
  // Blocks until StopListening was called and the running calls have ended.
  void WaitForStop();
  // Replaces the limits, before Listen (kRpcAlreadyListening while
  // listening). A limit of 0 is refused with kInvalidParameter.
  Status SetLimits(const ServerLimits& limits);
  ServerLimits Limits() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The socket path of an endpoint, or a status when the endpoint name could
// change what path it names ('/', "..", empty) or the path does not fit a
// socket address (kSocketPathMax of platform/rpc/endpoint_name.h, 107 bytes:
// the run-time folder's path, "/" and the name).
Status EndpointPath(std::wstring_view endpoint, std::string& path);
// The address of an endpoint in the abstract namespace (EndpointKind::
// kAbstract): a zero byte, the instance's name (InstanceName), "/" and the
// endpoint's name. Its length does not depend on the run-time folder's path,
// so a name fits however long that path is: up to 83 bytes, 100 for the
// system's folder. A status for a name that is none (see EndpointPath) or
// too long.
Status AbstractAddress(std::wstring_view endpoint, std::string& address);
// What the abstract address of every endpoint of this run-time folder
// begins with.
std::string AbstractAddressStart();
// Both places a client looks for an endpoint: its socket file and its
// abstract address, each empty when the name does not fit there; a status
// when it fits neither or is no endpoint name.
Status EndpointAddresses(std::wstring_view endpoint, std::string& path, std::string& abstract);
// The run-time folder of the installed services (their unit gives it them).
inline constexpr char kSystemRuntimeDirectory[] = "/run/norva";
// The run-time folder: $NORVA_RPC_DIR or kSystemRuntimeDirectory.
std::string RuntimeDirectory();
// The name of the product's instance that uses this run-time folder, for
// names that hold no path (abstract socket addresses, named events):
// "norva" for the system's folder; for any other "norva." and 16 hex digits
// of the SHA-256 of its path (trailing slashes aside), so that instances
// under different folders keep apart.
std::string InstanceName();
// Removes what servers of endpoints beginning with `prefix` left in the
// run-time folder when they died without stopping (a crash, a kill): each
// lock file that no live server holds, and the socket beside it. A server
// removes both itself when it goes. The endpoints cleared go to `removed`.
Status RemoveStaleEndpoints(std::wstring_view prefix, std::vector<std::wstring>* removed = nullptr);

// ---------------------------------------------------------------------------
// The current call, as a procedure sees it.

// Identity and authentication of the call running on this thread, or null.
const CallAttributes* CurrentCall();

// Called by a procedure for a caller that is to wait before it may try
// again: the call's reply leaves no earlier than `delay` from now (at most
// the reply time-out), and nothing more is read from the caller's
// connection meanwhile. No thread waits for it: the connection is left as
// one whose client has not taken its reply. Nothing outside a call.
void DelayReply(std::chrono::milliseconds delay);

// The descriptor the current call carried (see CallWithDescriptor), handed to
// the caller; none outside a call, for a call that carried none, or once
// taken. One the procedure does not take is closed when the call ends. It is
// whatever the client sent: the procedure checks what it is before use.
UniqueFd TakeCallDescriptor();

// "Impersonation": while the scope lives, ImpersonatedCaller() on this thread
// returns the caller's identity. status() is kNoCallActive outside a call.
class ImpersonationScope {
 public:
  ImpersonationScope();
  ~ImpersonationScope();
  ImpersonationScope(const ImpersonationScope&) = delete;
  ImpersonationScope& operator=(const ImpersonationScope&) = delete;
  Status status() const { return status_; }

 private:
  Status status_;
  const PeerIdentity* previous_;
};
const PeerIdentity* ImpersonatedCaller();

// ---------------------------------------------------------------------------
// Client.

struct BindingImpl;
using BindingHandle = BindingImpl*;

struct StringBindingParts {
  std::wstring object_uuid;
  std::wstring protseq;
  std::wstring network_address;
  std::wstring endpoint;
  std::wstring options;
};

// "uuid@protseq:address[endpoint,options]"; null or empty parts are left out.
Status StringBindingCompose(const wchar_t* object_uuid, const wchar_t* protseq, const wchar_t* network_address,
                            const wchar_t* endpoint, const wchar_t* options, std::wstring& out);
Status StringBindingParse(std::wstring_view binding, StringBindingParts& parts);
// Builds a binding; never contacts the server.
Status BindingFromStringBinding(const wchar_t* binding, BindingHandle& out);
Status BindingCopy(BindingHandle source, BindingHandle& out);
// Frees the binding (closing its connections) and sets the handle to null.
Status BindingFree(BindingHandle& handle);
// Authentication the binding asks for; it travels with every later call (an
// open connection binds again first, keeping the binding's contexts). With
// service kServiceNone the level is kLevelNone, whatever was asked.
Status BindingSetAuthInfo(BindingHandle binding, const wchar_t* server_principal, std::uint32_t level,
                          std::uint32_t service, const void* identity, std::uint32_t authz_service,
                          const SecurityQos* qos);

// Talks only to a server process running as `uid` (checked on every new
// connection with SO_PEERCRED); another server gives kAccessDenied. Such a
// binding also reaches an abstract endpoint (EndpointKind::kAbstract) when the
// run-time folder holds no socket of that name; one the kernel says another
// account holds gives kAccessDenied without being connected to.
Status BindingRequireServerUid(BindingHandle binding, std::uint32_t uid);

// Bounds every later call of the binding (connecting, binding, sending and
// waiting for the reply) to `milliseconds` in all; a call that runs out gets
// kRpcCallCancelled and its connection is closed. 0 (the default): no bound
// but kConnectBoundMs on connecting (a server that does not take the
// connection by then gives kRpcServerTooBusy).
Status BindingSetCallTimeout(BindingHandle binding, std::uint32_t milliseconds);

// The accounts a client takes a server for, by the account the kernel gives
// for the process that serves. Holding a name proves nothing: anyone may
// take a free abstract name, so a name served by any other account is not
// there.
class ServerAccounts {
 public:
  // Root and this process's effective user.
  static ServerAccounts RootOrSelf();
  // `uid` alone.
  static ServerAccounts Only(std::uint32_t uid);
  // Any account: only for a caller that asks who serves a name anyone may
  // take (a controller's callback endpoint) in order to act for that account
  // and for no other.
  static ServerAccounts Any();
  bool Accepts(std::uint32_t uid) const;
  bool AcceptsAny() const { return any_; }

 private:
  ServerAccounts(bool any, std::vector<std::uint32_t> uids) : any_(any), uids_(std::move(uids)) {}
  bool any_;
  std::vector<std::uint32_t> uids_;
};

// How long a client waits at most for a server to take its connection when
// nothing bounds it more closely (a binding without a call time-out, a
// query without one): every connect of a client has a bound.
inline constexpr int kConnectBoundMs = 10000;

// The process that serves `endpoint` now, as the kernel names it (its pid,
// uid, gid and groups when it set the endpoint up); nothing is called. Fails
// as a call would when nobody serves the endpoint (kRpcServerUnavailable).
// Only the socket of that name in the run-time folder is looked at.
// A server that does not take the connection within `timeout_ms` (0: at
// once; -1: kConnectBoundMs) is there but busy: kRpcServerTooBusy, never
// "unavailable".
Status QueryServerIdentity(std::wstring_view endpoint, PeerIdentity& out, int timeout_ms = -1);
// The same for a caller that names the accounts it takes a server for:
// without a socket file of that name, the abstract endpoint of the name is
// looked at too. A server of an account `accepted` does not hold is not
// there (kRpcServerUnavailable), whichever of the two it serves. The
// account that holds an abstract name is learnt from the kernel without
// connecting to it (ListeningSocketOwners): a holder of another account is
// sent no connection, and keeps nobody waiting.
Status QueryServerIdentity(std::wstring_view endpoint, PeerIdentity& out, const ServerAccounts& accepted,
                           int timeout_ms = -1);

// The listening Unix sockets whose address begins with `start` (an abstract
// one: "\0" and its name), each with the account that created its socket,
// from the kernel's socket diagnostics in one request; nothing is connected
// to. Only someone with the right to change a socket's owner (root) can
// make it another account's. False, with the kernel's reason in `why`, when
// the kernel cannot tell (no socket diagnostics, or no owners in them).
bool ListeningSocketOwners(const std::string& start, std::unordered_map<std::string, std::uint32_t>& owners,
                           std::string& why);

// The endpoints whose names begin with `prefix` that a process serves now:
// sockets in the run-time folder and abstract endpoints (what stands in for
// the endpoint map). Each name once, in no particular order. Nothing is
// called; a name may be gone by the time it is used.
Status ListEndpoints(std::wstring_view prefix, std::vector<std::wstring>& out);

namespace detail {
// Receives the encoded chunks of an output pipe while a call runs.
using ChunkSink = std::function<void(const Bytes& chunk)>;
// Sends one call and waits for its reply. Throws Exception with the status on
// any failure: 1722 nobody listens, 1727 the request did not go out, 1726 the
// connection broke after it did, 1818 the binding's call time-out passed, or
// the fault the server returned.
// With `descriptor` >= 0 the request carries a duplicate of it (the caller
// keeps its own); a server that does not know such requests drops the
// connection, and the call fails with 1726.
Bytes Invoke(BindingHandle binding, const Uuid& interface_id, std::uint16_t major, std::uint16_t minor,
             std::uint32_t procnum, const Bytes& args, const ChunkSink* chunks = nullptr, int descriptor = -1);
// Sends one encoded pipe chunk of the call running on this thread; throws
// Exception when there is no call or the client is gone.
void SendPipeChunk(const Bytes& chunk);
}  // namespace detail

// An output pipe, as the client sees it: `push` receives every chunk the
// server sends during the call, in order; an empty chunk closes the pipe.
template <typename T>
struct Pipe {
  std::function<void(const std::vector<T>& chunk)> push;
};

// The same pipe inside a procedure: Push sends a chunk to the client at once.
// A procedure ends its pipe with a push of no elements.
template <typename T>
struct PipeWriter {
  void Push(const T* data, std::size_t count) const {
    Writer w;
    w.PutCount(count);
    for (std::size_t i = 0; i < count; ++i) Codec<T>::Encode(w, data[i]);
    detail::SendPipeChunk(w.buf());
  }
  void Push(const std::vector<T>& chunk) const { Push(chunk.data(), chunk.size()); }
};

// Pipes carry nothing in the reply itself.
template <typename T>
struct Codec<Pipe<T>> {
  static constexpr std::size_t kMinSize = 0;
  static void Encode(Writer&, const Pipe<T>&) {}
  static void Decode(Reader&, Pipe<T>&) {}
};
template <typename T>
struct Codec<PipeWriter<T>> {
  static constexpr std::size_t kMinSize = 0;
  static void Encode(Writer&, const PipeWriter<T>&) {}
  static void Decode(Reader&, PipeWriter<T>&) {}
};

}  // namespace platform::rpc
