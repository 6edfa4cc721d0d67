// What the object server, its clients and the remote transport share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/com.h"
#include "platform/rpc/interface.h"
#include "platform/rpc/memory_budget.h"

namespace platform::com::internal {

using Bytes = std::vector<std::uint8_t>;

// The object interface every object server serves.
struct IComObjects {
  static constexpr Uuid kId{0x3f6b2a10, 0x5c4e, 0x4d7a, {0x9b, 0x21, 0x0e, 0x5a, 0x7c, 0x33, 0x41, 0x98}};
  static constexpr std::uint16_t kMajor = 1, kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 6;
  using Open = rpc::Procedure<IComObjects, 0, std::int32_t, rpc::In<>, rpc::Out<rpc::ContextHandle>>;
  using Close = rpc::Procedure<IComObjects, 1, std::int32_t, rpc::In<rpc::ContextHandle>, rpc::Out<rpc::ContextHandle>>;
  using CreateInstance =
      rpc::Procedure<IComObjects, 2, std::int32_t, rpc::In<rpc::ContextHandle, Uuid, Uuid>, rpc::Out<Uuid>>;
  using QueryInterface =
      rpc::Procedure<IComObjects, 3, std::int32_t, rpc::In<rpc::ContextHandle, Uuid, Uuid>, rpc::Out<>>;
  using Invoke = rpc::Procedure<IComObjects, 4, std::int32_t,
                                rpc::In<rpc::ContextHandle, Uuid, Uuid, std::int32_t, rpc::ByteView>, rpc::Out<Bytes>>;
  using Release = rpc::Procedure<IComObjects, 5, std::int32_t, rpc::In<rpc::ContextHandle, Uuid>, rpc::Out<>>;
};

using platform::HeapBytes;

// What a call holds besides its bytes and what they decode to: the stack of
// the thread that runs it (the transport reads into 64 KiB there) and the
// allocator's working space in that thread.
inline constexpr std::uint64_t kCallWorkingBytes = 256u * 1024u;

// Bytes held at once, up to a limit.
class MemoryPool {
 public:
  void SetLimit(std::uint64_t limit) {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = limit;
  }
  bool Take(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes > limit_ - std::min(used_, limit_)) return false;
    used_ += bytes;
    return true;
  }
  void Give(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    used_ -= std::min(bytes, used_);
  }

 private:
  std::mutex mu_;
  std::uint64_t limit_ = 0;
  std::uint64_t used_ = 0;
};

// Takes `bytes` from a session's pool and, for its account (and standing:
// MemoryBudget::IsPrivileged), from the process's budget, or from neither.
inline bool TakeFromBoth(MemoryPool& session, std::uint32_t account, bool privileged, std::uint64_t bytes) {
  if (!session.Take(bytes)) return false;
  if (rpc::MemoryBudget::Process().Take(account, bytes, privileged)) return true;
  session.Give(bytes);
  return false;
}
inline void GiveToBoth(MemoryPool& session, std::uint32_t account, bool privileged, std::uint64_t bytes) {
  rpc::MemoryBudget::Process().Give(account, bytes, privileged);
  session.Give(bytes);
}

// What one call holds, taken from its session's pool and its account's
// share of the process's budget; all given back when the call ends.
class CallCharge : public DecodeAllowance {
 public:
  CallCharge(MemoryPool& session, std::uint32_t account, bool privileged)
      : session_(session), account_(account), privileged_(privileged) {}
  ~CallCharge() override { GiveToBoth(session_, account_, privileged_, taken_); }
  CallCharge(const CallCharge&) = delete;
  CallCharge& operator=(const CallCharge&) = delete;
  bool Take(std::uint64_t bytes) override {
    if (!TakeFromBoth(session_, account_, privileged_, bytes)) return false;
    taken_ += bytes;
    return true;
  }

 private:
  MemoryPool& session_;
  const std::uint32_t account_;
  const bool privileged_;
  std::uint64_t taken_ = 0;
};

// Turns a local object into the reference a peer receives.
using Exporter = std::function<ObjectRefWire(const Ref& object)>;
// Turns a received reference into an object (a proxy), or null.
using Resolver = ObjectServer::Resolver;

// Inputs: u32 count, then per parameter u8 kind (0 VARIANT, 1 interface
// pointer) and its value. Raises std::invalid_argument when a value cannot
// travel.
Bytes EncodeParams(const std::vector<Param>& params, const Exporter& exporter);
// Raises rpc::DecodeError on malformed bytes (CallTooLarge when `allowance`
// refuses what they need). At most kMaxParams parameters.
std::vector<Param> DecodeParams(rpc::ByteView bytes, const Resolver& resolver, DecodeAllowance* allowance = nullptr);
inline constexpr std::size_t kMaxParams = 64;

// Outputs: the parameters that went in empty and came back set, each with
// its index.
Bytes EncodeOutputs(const std::vector<bool>& was_empty, const std::vector<Param>& params, const Exporter& exporter);
// Writes the returned outputs into `params`; raises rpc::DecodeError.
void DecodeOutputs(const Bytes& bytes, std::vector<Param>& params, const Resolver& resolver);

// A proxy of an object served elsewhere: every call goes to `invoke`.
class RemoteObject : public Unknown {
 public:
  using InvokeFn = std::function<HResult(const Uuid& iid, std::int32_t method, std::vector<Param>& args)>;
  using QueryFn = std::function<HResult(const Uuid& iid)>;
  using ReleaseFn = std::function<void()>;
  RemoteObject(InvokeFn invoke, QueryFn query, ReleaseFn release)
      : invoke_(std::move(invoke)), query_(std::move(query)), release_(std::move(release)) {}
  ~RemoteObject() override {
    if (release_) release_();
  }
  bool Supports(const Uuid& iid) const override { return hresult::Succeeded(query_(iid)); }
  HResult Invoke(const Uuid& iid, std::int32_t method, std::vector<Param>& args) override {
    return invoke_(iid, method, args);
  }

 private:
  InvokeFn invoke_;
  QueryFn query_;
  ReleaseFn release_;
};

// The ObjectServer of this process that serves the objects a client passes
// to its servers (its event sinks); started on first use on an abstract
// endpoint that admits root and `peer_uid`'s processes.
ObjectServer& CallbackServer(std::uint32_t peer_uid, ObjectRefWire& endpoint_ref);

// A proxy of an object that another process exports on its endpoint. With a
// `timeout`, a call (and the session's opening) that has not answered by then
// is abandoned: it gives hr::kDisconnected, and `on_timeout` runs.
Ref ResolveEndpointRef(const ObjectRefWire& ref, std::chrono::milliseconds timeout = {},
                       std::function<void()> on_timeout = {});

// A session with the server of `endpoint`, as ConnectLocal opens it;
// `listened` tells whether a server took the connection, so that its
// refusal is never read as the absence of a server. `timeout` (when not
// zero) bounds finding the server and every call of the session.
HResult OpenSession(std::wstring_view endpoint, std::shared_ptr<Connection>& out, bool& listened,
                    std::chrono::milliseconds timeout = {});
// Bounds the later calls of a session OpenSession opened with a timeout.
HResult BoundCalls(Connection& session, std::chrono::milliseconds timeout);

}  // namespace platform::com::internal
