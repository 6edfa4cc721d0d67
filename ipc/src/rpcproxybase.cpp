/*
 * Owns one binding handle for a client proxy: the constructors obtain it by copying a given
 * handle, from a binding string, or from the parts of such a string, and the destructor frees it.
 * A failing status is passed to ThrowRpcError with this source's name and a number that tells the
 * call sites apart. CheckedCall is the step that prepares the held binding for use.
 */
#include "ipc/rpcproxybase.h"

#include <cstdlib>
#include <new>
#include <string>

namespace Tarsk {
namespace {
constexpr char kSource[] = "ipc/rpcproxybase";
}  // namespace

RpcProxyBase::RpcProxyBase(platform::rpc::BindingHandle binding) {
  FreeBinding();
  // The new handle stays in a local until the call has succeeded, so `binding_` never takes a
  // value from a failed copy.
  platform::rpc::BindingHandle copy = nullptr;
  if (const platform::Status s = platform::rpc::BindingCopy(binding, copy)) ThrowRpcError(s, kSource, 12);
  binding_ = copy;
}

RpcProxyBase::RpcProxyBase(const wchar_t* string_binding) {
  FreeBinding();
  platform::rpc::BindingHandle b = nullptr;
  if (const platform::Status s = platform::rpc::BindingFromStringBinding(string_binding, b))
    ThrowRpcError(s, kSource, 20);
  binding_ = b;
}

RpcProxyBase::RpcProxyBase(const wchar_t* obj_uuid, const wchar_t* protseq, const wchar_t* network_addr,
                           const wchar_t* endpoint, const wchar_t* options) {
  FreeBinding();
  std::wstring composed;
  if (const platform::Status s =
          platform::rpc::StringBindingCompose(obj_uuid, protseq, network_addr, endpoint, options, composed))
    ThrowRpcError(s, kSource, 43);
  platform::rpc::BindingHandle b = nullptr;
  // The composed string is a local value: nothing is left behind on failure.
  if (const platform::Status s = platform::rpc::BindingFromStringBinding(composed.c_str(), b))
    ThrowRpcError(s, kSource, 47);
  binding_ = b;
}

RpcProxyBase::~RpcProxyBase() { FreeBinding(); }

// Clearing the member makes a second call do nothing instead of freeing the same handle twice.
void RpcProxyBase::FreeBinding() {
  if (binding_) platform::rpc::BindingFree(binding_);
  binding_ = nullptr;
}

std::int32_t RpcProxyBase::CheckedCall() {
  if (const platform::Status s = PrepareBinding(binding_)) ThrowRpcError(s, kSource, 59);
  return 0;
}

}  // namespace Tarsk

void* midl_user_allocate(std::size_t size) {
  // malloc(0) may return null without having failed. Asking for one byte instead means that null
  // is a real failure here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}

void midl_user_free(void* block) { std::free(block); }
