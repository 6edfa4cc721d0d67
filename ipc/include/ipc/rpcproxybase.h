// Base of every client-side proxy of a local RPC interface.
//
// A proxy owns one binding from construction to destruction. The derived
// proxy puts its authentication on the binding in PrepareBinding, which
// CheckedCall runs; every failing status becomes a Tarsk::RpcError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/rpc/interface.h"
#include "platform/rpc/runtime.h"
#include "platform/types.h"
#include "tool/error.h"

namespace Tarsk {

class RpcProxyBase {
 public:
  // Copies an existing binding.
  explicit RpcProxyBase(platform::rpc::BindingHandle binding);
  // Binds from a string binding such as L"ncalrpc:[norva_tarsk_bl]".
  explicit RpcProxyBase(const wchar_t* string_binding);
  // Composes the string binding from its parts (each may be null) and binds.
  RpcProxyBase(const wchar_t* obj_uuid, const wchar_t* protseq, const wchar_t* network_addr,
               const wchar_t* endpoint, const wchar_t* options);
  virtual ~RpcProxyBase();

  RpcProxyBase(const RpcProxyBase&) = delete;
  RpcProxyBase& operator=(const RpcProxyBase&) = delete;

  // Frees the binding, if one is held.
  void FreeBinding();
  // Runs PrepareBinding on the held binding; a failure throws RpcError. Returns 0.
  std::int32_t CheckedCall();

  platform::rpc::BindingHandle binding() const { return binding_; }

 protected:
  // Puts the derived proxy's authentication on the binding.
  virtual platform::Status PrepareBinding(platform::rpc::BindingHandle binding) = 0;

  // Calls a procedure on the held binding; a failed call throws RpcError with
  // the status, the caller's source file and line.
  template <typename Proc, typename... Args>
  typename Proc::ResultType Invoke(const char* file, std::uint32_t line, Args&&... args) {
    try {
      return platform::rpc::Call<Proc>(binding_, std::forward<Args>(args)...);
    } catch (const platform::rpc::Exception& e) {
      ThrowRpcError(e.status(), file, line);
    }
  }

 private:
  platform::rpc::BindingHandle binding_ = nullptr;
};

}  // namespace Tarsk

// The allocator pair for blocks that cross the RPC boundary: a failed
// allocation throws std::bad_alloc and never returns null.
void* midl_user_allocate(std::size_t size);
void midl_user_free(void* block);
