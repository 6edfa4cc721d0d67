/*
 * Opens a session with a local object server, creates one object there and sends its methods
 * argument bytes unchecked. Invoke relies on the binding, context and object id that the
 * constructor stored; the free functions build such bytes.
 */
#include "platform/com/testing/raw_client.h"

#include "../src/internal.h"
#include "platform/oleaut.h"

namespace platform::com::testing {

using Objects = internal::IComObjects;

RawObjectClient::RawObjectClient(const std::wstring& endpoint, const Uuid& clsid, const Uuid& iid) : iid_(iid) {
  const std::wstring text = L"ncalrpc:[" + endpoint + L"]";
  try {
    // Each step uses what the one before filled in, so the chain stops at the first failure.
    ok_ = rpc::BindingFromStringBinding(text.c_str(), binding_) == 0 &&
          rpc::Call<Objects::Open>(binding_, context_) == hresult::kOk &&
          rpc::Call<Objects::CreateInstance>(binding_, context_, clsid, iid, object_) == hresult::kOk;
  } catch (const rpc::Exception&) {
    ok_ = false;
  }
}

RawObjectClient::~RawObjectClient() { rpc::BindingFree(binding_); }

HResult RawObjectClient::Invoke(std::int32_t method, const std::vector<std::uint8_t>& args) {
  std::vector<std::uint8_t> outs;
  try {
    return rpc::Call<Objects::Invoke>(binding_, context_, object_, iid_, method, args, outs);
  } catch (const rpc::Exception& e) {
    return hresult::FromWin32(e.status());
  }
}

std::vector<std::uint8_t> NestedArrays(std::size_t bytes) {
  constexpr std::size_t kChain = kMaxDepth * 11;  // type, dimension count and bounds a level
  rpc::Writer w;
  w.PutU32(1);
  w.PutU8(0);
  const auto array = [&w](std::uint32_t elements) {
    w.PutU16(oleaut::VT_ARRAY | oleaut::VT_VARIANT);
    w.PutU8(1);
    w.PutU32(elements);
    w.PutU32(0);
  };
  // Rounds down: fewer bytes than one chain takes give an outer array of no elements.
  const auto chains = static_cast<std::uint32_t>(bytes / kChain);
  array(chains);
  for (std::uint32_t c = 0; c < chains; ++c) {
    // Each level announces one element, the next array; the deepest announces none, so the bytes
    // after it begin the outer array's next element.
    for (int level = 1; level <= kMaxDepth; ++level) array(level < kMaxDepth ? 1 : 0);
  }
  return w.Take();
}

std::vector<std::uint8_t> Arguments(const std::vector<Param>& params) {
  return internal::EncodeParams(params, [](const Ref&) { return ObjectRefWire{}; });
}

}  // namespace platform::com::testing
