// A small object layer in the shape of COM, over the local RPC run-time.
//
// Objects are C++ objects held by shared pointers (the reference count) that
// implement `Unknown`: which interfaces they support, and one entry point
// that runs a method of an interface by number with its arguments, as
// IDispatch::Invoke does. For a dual interface the number is the method's
// dispatch id; for an interface without dispatch ids it is its vtable slot.
// Every parameter is a `Param`: a VARIANT, or an interface pointer.
//
// A server process serves its classes and the objects it hands out on one
// endpoint of the run-time folder (`ObjectServer`). A client opens a session
// on it (`Connection`): every object the session received is held for it
// until the client releases it, and when the client goes away (its
// connection closes) the session is run down and its objects are released.
// An interface pointer that crosses a process boundary travels as a
// reference: an object of the receiver's session, or an object that the
// sender serves on its own callback endpoint. Calls run by a server see their
// caller (`Caller()`): the kernel's identity of a local peer, or the account
// that logged on over a remote connection (platform/com/remote.h).
//
// Class activation goes through the class registrations in the registry file
// (`RegisterClass`, `CreateInstance`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/decode_allowance.h"
#include "platform/oleaut.h"
#include "platform/rpc/runtime.h"
#include "platform/types.h"

namespace platform::com {

using oleaut::Variant;
using oleaut::VariantBool;
// A BSTR parameter: nullopt is the null BSTR.
using Bstr = std::optional<std::wstring>;
using platform::HResult;

namespace hr {
inline constexpr HResult kMemberNotFound = static_cast<HResult>(0x80020003u);      // DISP_E_MEMBERNOTFOUND
inline constexpr HResult kBadParamCount = static_cast<HResult>(0x8002000Eu);       // DISP_E_BADPARAMCOUNT
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154u);  // REGDB_E_CLASSNOTREG
inline constexpr HResult kClassNotAvailable = static_cast<HResult>(0x80040111u);   // CLASS_E_CLASSNOTAVAILABLE
inline constexpr HResult kServerExecFailure = static_cast<HResult>(0x80080005u);   // CO_E_SERVER_EXEC_FAILURE
inline constexpr HResult kDisconnected = static_cast<HResult>(0x80010108u);        // RPC_E_DISCONNECTED
inline constexpr HResult kObjectNotConnected = static_cast<HResult>(0x800401FDu);  // CO_E_OBJNOTCONNECTED
inline constexpr HResult kNoCallActive = static_cast<HResult>(0x80010008u);        // RPC_E_... no call to impersonate
inline constexpr HResult kLogonFailure = static_cast<HResult>(0x8007052Eu);        // HRESULT of ERROR_LOGON_FAILURE
// An RPC status as an HRESULT (HRESULT_FROM_WIN32).
inline HResult FromStatus(Status s) { return hresult::FromWin32(s); }
}  // namespace hr

// IUnknown and IDispatch.
inline constexpr Uuid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Uuid kIidDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class Unknown;
using Ref = std::shared_ptr<Unknown>;

// One argument of a call.
struct Param {
  Param() = default;
  Param(Variant v) : value(std::move(v)) {}                // NOLINT: a VARIANT is a parameter
  Param(Ref o) : object(std::move(o)), is_object(true) {}  // NOLINT
  Variant value;
  Ref object;              // an interface pointer (may be null)
  bool is_object = false;  // the parameter is an interface pointer
};

class Unknown {
 public:
  virtual ~Unknown() = default;
  // QueryInterface: whether this object implements `iid`. Every object
  // implements IUnknown.
  virtual bool Supports(const Uuid& iid) const = 0;
  // Runs method `method` of interface `iid`. `args` holds every declared
  // parameter in order (missing trailing ones are optional); the method
  // writes its outputs into their elements.
  virtual HResult Invoke(const Uuid& iid, std::int32_t method, std::vector<Param>& args) = 0;
};

// ---------------------------------------------------------------------------
// Parameters as C++ values.
//
// Inputs: Bstr, std::int32_t (long), std::uint32_t (unsigned long),
// std::int64_t (hyper), std::uint8_t (byte), VariantBool, Variant, Ref.
// Outputs: pointers to the same types. A scalar input of another VARIANT type
// is coerced as VariantChangeType does; one that cannot be gives
// DISP_E_TYPEMISMATCH.

namespace detail {
HResult FromParam(const Param& p, Bstr& out);
HResult FromParam(const Param& p, std::int32_t& out);
HResult FromParam(const Param& p, std::uint32_t& out);
HResult FromParam(const Param& p, std::int64_t& out);
HResult FromParam(const Param& p, std::uint8_t& out);
HResult FromParam(const Param& p, VariantBool& out);
HResult FromParam(const Param& p, Variant& out);
HResult FromParam(const Param& p, Ref& out);
Param ToParam(const Bstr& v);
Param ToParam(std::int32_t v);
Param ToParam(std::uint32_t v);
Param ToParam(std::int64_t v);
Param ToParam(std::uint8_t v);
Param ToParam(VariantBool v);
Param ToParam(const Variant& v);
Param ToParam(Variant&& v);
Param ToParam(const Ref& v);

template <typename T>
struct ParamTraits {
  using Value = std::decay_t<T>;
  static constexpr bool kOut = false;
};
template <typename T>
struct ParamTraits<T*> {
  using Value = T;
  static constexpr bool kOut = true;
};
}  // namespace detail

// The methods of one interface of class T, by number: the stub side of an
// interface, declared once per class.
//
//   static const DispatchTable<CController> table = DispatchTable<CController>()
//       .Method(IController::kStartTask, &CController::StartTask) ...;
//   return table.Invoke(*this, method, args);
template <class T>
class DispatchTable {
 public:
  template <typename... A>
  DispatchTable& Method(std::int32_t number, HResult (T::*fn)(A...)) {
    methods_[number] = [fn](T& self, std::vector<Param>& args) -> HResult {
      return Call<A...>(self, fn, args, std::index_sequence_for<A...>{});
    };
    return *this;
  }

  HResult Invoke(T& self, std::int32_t number, std::vector<Param>& args) const {
    const auto it = methods_.find(number);
    if (it == methods_.end()) return hr::kMemberNotFound;
    return it->second(self, args);
  }

 private:
  template <typename... A, std::size_t... I>
  static HResult Call(T& self, HResult (T::*fn)(A...), std::vector<Param>& args, std::index_sequence<I...>) {
    if (args.size() > sizeof...(A)) return hr::kBadParamCount;
    // Missing trailing parameters: optional ones take their default (0).
    args.resize(sizeof...(A));
    std::tuple<typename detail::ParamTraits<A>::Value...> values{};
    HResult bad = hresult::kOk;
    (
        [&] {
          if constexpr (!detail::ParamTraits<A>::kOut) {
            if (bad == hresult::kOk && (!args[I].value.IsEmpty() || args[I].is_object) && !IsMissing(args[I])) {
              if constexpr (kLent<A>) {
                if (args[I].is_object) bad = hresult::kDispTypeMismatch;
              } else {
                bad = detail::FromParam(args[I], std::get<I>(values));
              }
            }
          }
        }(),
        ...);
    if (bad != hresult::kOk) return bad;
    const HResult result = (self.*fn)(Arg<A, I>(args, values)...);
    (
        [&] {
          if constexpr (detail::ParamTraits<A>::kOut) args[I] = detail::ToParam(std::move(std::get<I>(values)));
        }(),
        ...);
    return result;
  }

  // An optional argument left out in the middle (VT_ERROR holding
  // DISP_E_PARAMNOTFOUND, as automation clients pass one) takes its default.
  static bool IsMissing(const Param& p) {
    return !p.is_object && p.value.vt() == oleaut::VT_ERROR && static_cast<std::uint32_t>(p.value.i4()) == 0x80020004u;
  }

  // A VARIANT input is lent to the method as the call holds it, never
  // copied: the call's memory was counted once, for what it decoded to (a
  // method that keeps it makes its own copy).
  template <typename A>
  static constexpr bool kLent =
      !detail::ParamTraits<A>::kOut && std::is_same_v<typename detail::ParamTraits<A>::Value, Variant>;

  template <typename A, std::size_t I, typename Values>
  static decltype(auto) Arg(const std::vector<Param>& args, Values& values) {
    if constexpr (kLent<A>) {
      const Param& p = args[I];
      const Variant& none = std::get<I>(values);
      return static_cast<const Variant&>(p.value.IsEmpty() || IsMissing(p) ? none : p.value);
    } else {
      return Pass<A>(std::get<I>(values));
    }
  }

  template <typename A, typename V>
  static decltype(auto) Pass(V& v) {
    if constexpr (detail::ParamTraits<A>::kOut) {
      return &v;
    } else {
      return static_cast<const V&>(v);
    }
  }

  std::map<std::int32_t, std::function<HResult(T&, std::vector<Param>&)>> methods_;
};

// An optional argument that the caller leaves out before later ones.
inline Variant MissingArgument() { return Variant::Error(static_cast<HResult>(0x80020004u)); }

// Calls method `method` of `iid` on `object` with C++ arguments: inputs by
// value, outputs as pointers (the proxy side of an interface).
template <typename... A>
HResult Invoke(Unknown& object, const Uuid& iid, std::int32_t method, A&&... a) {
  std::vector<Param> args;
  args.reserve(sizeof...(A));
  (
      [&] {
        if constexpr (std::is_pointer_v<std::decay_t<A>>) {
          args.emplace_back();
        } else {
          args.push_back(detail::ToParam(a));
        }
      }(),
      ...);
  const HResult result = object.Invoke(iid, method, args);
  if (hresult::Failed(result)) return result;
  [[maybe_unused]] std::size_t i = 0;
  HResult bad = hresult::kOk;
  (
      [&] {
        if constexpr (std::is_pointer_v<std::decay_t<A>>) {
          if (a != nullptr && i < args.size() && bad == hresult::kOk &&
              (!args[i].value.IsEmpty() || args[i].is_object)) {
            bad = detail::FromParam(args[i], *a);
          }
        }
        ++i;
      }(),
      ...);
  return bad != hresult::kOk ? bad : result;
}

// ---------------------------------------------------------------------------
// The caller of the call running on this thread.

// The identity the server serves the current call for: the kernel's identity
// of a local peer, the logged-on account of a remote one; null outside a call.
const rpc::PeerIdentity* Caller();
// True when the current call came over a remote connection.
bool CallerIsRemote();
// The number of the session (a local client's connection, or a remote
// console's) the current call runs in: each session of the process has its
// own, never given again; 0 outside a call of an object server.
std::uint64_t CallerSession();

// Sets the session for the calls an object server runs on this thread.
class SessionScope {
 public:
  explicit SessionScope(std::uint64_t session);
  ~SessionScope();
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  std::uint64_t previous_;
};

// Sets the caller for the calls a transport runs on this thread.
class CallerScope {
 public:
  CallerScope(const rpc::PeerIdentity* caller, bool remote);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const rpc::PeerIdentity* previous_;
  bool previous_remote_;
};

// While a scope lives, every call this thread makes on an object of a local
// server carries a duplicate of `descriptor` (rpc::CallWithDescriptor); the
// object's method takes it with rpc::TakeCallDescriptor. Calls of any other
// transport carry none.
class DescriptorScope {
 public:
  explicit DescriptorScope(int descriptor);
  ~DescriptorScope();
  DescriptorScope(const DescriptorScope&) = delete;
  DescriptorScope& operator=(const DescriptorScope&) = delete;

 private:
  int previous_;
};

// ---------------------------------------------------------------------------
// Serving objects.

// Creates a new object of a class for the current caller.
using ClassFactory = std::function<HResult(Ref& out)>;

class ObjectServer {
 public:
  ObjectServer();
  // Stops serving; sessions are run down.
  ~ObjectServer();
  ObjectServer(const ObjectServer&) = delete;
  ObjectServer& operator=(const ObjectServer&) = delete;

  // A class that clients may create (CoRegisterClassObject).
  void AddClass(const Uuid& clsid, ClassFactory factory);
  void RevokeClasses();

  // Serves the endpoint (any local user may connect; calls see their caller).
  // With `inherited_fd` (a listening socket of systemd's socket activation,
  // bound to the endpoint's path) the endpoint is served on it, and its
  // socket file is left to its owner (rpc::Server::AdoptEndpoint).
  Status Start(std::wstring_view endpoint, rpc::EndpointKind kind = rpc::EndpointKind::kFolderAllUsers,
               rpc::SecurityCallback admit = {}, int inherited_fd = -1);
  void Stop();
  const std::wstring& endpoint() const;

  // Called whenever a session's last object is released or run down and no
  // object of any session is left (the module's lock count reaching 0).
  void OnIdle(std::function<void()> idle);
  // Objects held by all sessions now.
  std::size_t ObjectCount() const;

  // An object this process serves to its peers without a session: a client's
  // event sink. Returns its id; the object is held until Unexport.
  Uuid Export(Ref object);
  void Unexport(const Uuid& id);

  // A call of this server to an object a local client passed in (its event
  // sink) that has not answered within `timeout` is abandoned with
  // RPC_E_DISCONNECTED, the object is not called again, and the client's
  // session is run down: its later calls get RPC_E_DISCONNECTED. 30 s unless
  // set.
  void SetCallbackTimeout(std::chrono::milliseconds timeout);

  // What the calls in flight may hold in memory (their argument bytes as
  // received, every block decoding them allocates, and 256 KiB a call for
  // the thread and buffers that carry it) comes from the process's memory
  // budget (rpc::MemoryBudget::Process(), shared by every server of the
  // process): a share per session (a local client's context, a remote
  // connection), one per account and the total. A call beyond any of them
  // fails with E_OUTOFMEMORY; its session goes on.

  // The transports' entry points (shared by the local and the remote one).
  struct Session;
  // Bytes a transport holds for a call of `session` (a received frame), taken
  // from the session's share and from its account's share and the total,
  // save `budgeted` of them that the transport holds from the budget
  // already: false when any is spent. Given back with ReturnCallMemory (with
  // the same figures) once the call is answered.
  bool TakeCallMemory(Session& session, std::uint64_t bytes, std::uint64_t budgeted = 0);
  void ReturnCallMemory(Session& session, std::uint64_t bytes, std::uint64_t budgeted = 0);
  // A session of `client` (as the kernel or its logon names it): its calls
  // take from its uid's share, and from the part of the total kept for the
  // product's rights when it holds them (rpc::MemoryBudget::IsPrivileged).
  std::shared_ptr<Session> OpenSession(const rpc::PeerIdentity& client);
  HResult CreateInstance(Session& session, const Uuid& clsid, const Uuid& iid, Uuid& object);
  HResult QueryInterface(Session& session, const Uuid& object, const Uuid& iid);
  // `args` are the encoded inputs; `outs` receives the encoded outputs.
  // `resolve` turns a reference the peer sent into a proxy.
  using Resolver = std::function<Ref(const struct ObjectRefWire& ref)>;
  HResult Invoke(Session& session, const Uuid& object, const Uuid& iid, std::int32_t method, rpc::ByteView args,
                 std::vector<std::uint8_t>& outs, const Resolver& resolve);
  HResult Release(Session& session, const Uuid& object);
  void CloseSession(Session& session);
  // Whether `session` holds an object now.
  bool SessionHoldsObjects(Session& session);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// How an interface pointer travels.
struct ObjectRefWire {
  enum Kind : std::uint8_t {
    kNull = 0,
    kSession = 1,     // an object the receiving client holds in its session with the sender
    kEndpoint = 2,    // an object served (exported) by the sender on its own endpoint
    kConnection = 3,  // an object exported by the sender of a remote connection, reached over it
  };
  Kind kind = kNull;
  Uuid id;
  std::wstring endpoint;  // kEndpoint
  std::uint32_t uid = 0;  // kEndpoint: the uid its server runs as
};

// What one decoding may still allocate: every allocation is taken before it
// is made, and one that Take refuses ends the decoding with CallTooLarge.
using platform::DecodeAllowance;
class CallTooLarge : public rpc::DecodeError {
 public:
  CallTooLarge() : rpc::DecodeError("the call needs more memory than it is allowed") {}
};

// The encoded form of call arguments. Decoding is bounded: a VARIANT nests at
// most kMaxDepth arrays deep, no array is believed longer than its elements'
// smallest encoding fits in the bytes left (two bytes a VARIANT, the scalar's
// size), and every block it allocates (each array object, its bounds and its
// elements, each text and its copies, with the heap's own share) is taken
// from `allowance` first (when given).
// Decode raises rpc::DecodeError on malformed input; Encode raises
// std::invalid_argument for a value that cannot travel (a reference VARIANT).
inline constexpr int kMaxDepth = 8;
void EncodeVariant(rpc::Writer& w, const Variant& v);
void DecodeVariant(rpc::Reader& r, Variant& v, DecodeAllowance* allowance = nullptr);
void EncodeRef(rpc::Writer& w, const ObjectRefWire& ref);
void DecodeRef(rpc::Reader& r, ObjectRefWire& ref, DecodeAllowance* allowance = nullptr);

// ---------------------------------------------------------------------------
// Using objects.

// A client's session with one object server.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  // Creates an object of class `clsid` in the server and asks for `iid`.
  virtual HResult CreateInstance(const Uuid& clsid, const Uuid& iid, Ref& out) = 0;
  // Whether the server side still answers.
  virtual bool Connected() const = 0;
};

// Opens a session with the object server of a local endpoint. With
// `server_uid`, only a server running as that uid is talked to (an endpoint
// served in the abstract namespace too). Without it, only a server that runs
// as root or as this process's own account, as the kernel names it: a name
// served by anyone else is not there (RPC_S_SERVER_UNAVAILABLE), whoever
// holds it, and is not connected to. The session opens within kOpenBound or
// gives RPC_E_DISCONNECTED; its later calls are not bounded.
HResult ConnectLocal(std::wstring_view endpoint, std::shared_ptr<Connection>& out,
                     std::optional<std::uint32_t> server_uid = std::nullopt);

// The endpoint the objects of a program are served on: "com." followed by
// the program file's name.
std::wstring ServerEndpoint(std::wstring_view program_path);

// ---------------------------------------------------------------------------
// Class registrations in the registry file (HKEY_CLASSES_ROOT).

struct ClassRegistration {
  Uuid clsid;
  std::wstring description;                  // "Controller Class"
  std::wstring prog_id;                      // "NORVASRV.Controller.1"
  std::wstring version_independent_prog_id;  // "NORVASRV.Controller"
  std::wstring local_server;                 // the server program's full path
  Uuid app_id;
  Uuid type_lib;
};

// Writes HKCR\<ProgID>, HKCR\<VersionIndependentProgID> and
// HKCR\CLSID\{clsid} (deleted and written anew).
Status RegisterClass(const ClassRegistration& reg);
Status UnregisterClass(const ClassRegistration& reg);
// The server program registered for `clsid`; kClassNotRegistered when none.
HResult LookupLocalServer(const Uuid& clsid, std::wstring& program);
// The class id a ProgID names (CLSIDFromProgID).
HResult ClassFromProgId(std::wstring_view prog_id, Uuid& clsid);

// CoCreateInstance for a local server: the class's program from the
// registry, then a session with the endpoint it serves. When nothing serves
// it, the registered program is started (one caller at a time, through a
// lock file beside the endpoint in the run-time folder, so that only who may
// write that folder starts servers; only a program whose file and folders
// belong to root or to the caller and nobody else may change) and waited
// for, at most 20 s. kServerExecFailure when it still is not served. A
// server that took the connection is there: whatever it answers (a refusal
// of its limits, RPC_S_SERVER_TOO_BUSY 0x800706bb, or of its memory,
// E_OUTOFMEMORY as HRESULT_FROM_WIN32(14)) comes back as it is, and never as
// one of the codes that say no server is there. Only a server of root or of
// the caller's own account is one (ConnectLocal): a name served by anyone
// else is not, and the registered program is started.
// Finding the server, opening the session and creating the object that
// take longer than `bounds.open` give RPC_E_DISCONNECTED (0x80010108), a
// server that is there but does not answer (so does a socket file of the
// endpoint in the run-time folder that takes no connection in time); with
// `bounds.calls`, every later call of the session is bounded so, and one
// that runs out gives the same (0: later calls wait as long as they take).
// Every session open has a bound: kOpenBound when the caller names none.
inline constexpr std::chrono::milliseconds kOpenBound{20000};
struct SessionBounds {
  std::chrono::milliseconds open{kOpenBound};
  std::chrono::milliseconds calls{};
};
HResult CreateInstance(const Uuid& clsid, const Uuid& iid, Ref& out, std::shared_ptr<Connection>* connection = nullptr,
                       const SessionBounds& bounds = {});
// Whether CreateInstance's result `created` says that no server is there for
// the class: not registered, or nothing serves it and it could not be
// started.
bool NoServerThere(HResult created);

// A local server's command-line switch: the first "-" or "/" whose following
// text, to the end of the command line, is "RegServer", "UnregServer" or
// "Service" (letter case ignored); kRun when there is none.
enum class ServerSwitch { kRun, kRegServer, kUnregServer, kService };
ServerSwitch ParseServerSwitch(std::wstring_view command_line);

// A local server program's start: its switch (from its arguments joined by
// spaces) and its own full path (what its LocalServer32 names).
struct ServerStart {
  ServerSwitch which = ServerSwitch::kRun;
  std::wstring module_path;
};
ServerStart ReadServerStart(int argc, const char* const* argv);

// What a local server program does for its switch: unregisters (exit code
// 0), registers as a plain local server or as a service (exit code: the
// registration's result), or runs in the mode the registration of its AppID
// key names ("LocalService" present: as a service). A program whose AppID is
// not registered does not run (exit code status::kFileNotFound), after
// not_registered (when given) said so. When the registry file cannot be read
// (a malformed line, no right to read it) no switch does anything: refuse
// (when given) is told the reader's message, which names the file and the
// line, and the exit code is that failure's (hresult::ExitStatus of its
// status; 247 for a malformed line). A registration that fails is told to
// refuse too, with its code.
struct ServerSteps {
  std::function<HResult(bool service)> register_server;
  std::function<HResult()> unregister_server;
  std::function<int(bool service_mode)> run;
  std::function<void()> not_registered = {};
  std::function<void(const std::string& why)> refuse = {};
};
int ServerMain(ServerSwitch which, const std::wstring& app_id_key, const ServerSteps& steps);

// "{XXXXXXXX-...}" as the registry writes class ids.
std::wstring BracedUuid(const Uuid& id);

}  // namespace platform::com
