// The arguments of a call as a peer sends them (a call's inputs, within what
// a server lets them build, or the outputs a callback returns): decoding any
// bytes must either fail with a DecodeError (CallTooLarge among them) or give
// parameters that encode again, to bytes that decode to the same parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "../src/internal.h"
#include "platform/rpc/wire.h"

namespace {

namespace com = platform::com;
using com::internal::Bytes;

void Check(bool ok) {
  if (!ok) std::abort();
}

// What a received object reference stands for here: a placeholder that
// remembers it, so that it travels back as the same reference.
class Placeholder : public com::Unknown {
 public:
  explicit Placeholder(const com::ObjectRefWire& ref) : ref(ref) {}
  bool Supports(const platform::Uuid&) const override { return false; }
  platform::HResult Invoke(const platform::Uuid&, std::int32_t, std::vector<com::Param>&) override {
    return platform::hresult::kNotImpl;
  }
  com::ObjectRefWire ref;
};

com::Ref Resolve(const com::ObjectRefWire& ref) {
  // A reference to another process's endpoint is refused, as a server with
  // no such peer would.
  if (ref.kind == com::ObjectRefWire::kEndpoint) return nullptr;
  return std::make_shared<Placeholder>(ref);
}


com::ObjectRefWire Export(const com::Ref& object) {
  if (!object) return {};
  return static_cast<const Placeholder&>(*object).ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: inputs (0) or the outputs of a call with that many
  // parameters, all of them empty.
  const std::size_t outputs_of = data[0] % (com::internal::kMaxParams + 1);
  const Bytes bytes(data + 1, data + size);
  std::vector<com::Param> params;
  try {
    if (outputs_of == 0) {
      // What a server lets one call build: a few dozen bytes for each byte
      // it carries. Decoding takes every block from it before making it.
      platform::FixedAllowance allowance(64 * bytes.size() + 64 * 1024);
      params = com::internal::DecodeParams(bytes, Resolve, &allowance);
    } else {
      params.resize(outputs_of);
      com::internal::DecodeOutputs(bytes, params, Resolve);
    }
  } catch (const platform::rpc::DecodeError&) {
    return 0;
  }
  // Whatever was accepted travels on: as the inputs of a call and as the
  // outputs of one, each to the same bytes again after a second trip.
  const std::vector<bool> all_empty(params.size(), true);
  const Bytes in = com::internal::EncodeParams(params, Export);
  const Bytes out = com::internal::EncodeOutputs(all_empty, params, Export);
  std::vector<com::Param> again = com::internal::DecodeParams(in, Resolve);
  Check(again.size() == params.size());
  Check(com::internal::EncodeParams(again, Export) == in);
  std::vector<com::Param> returned(params.size());
  com::internal::DecodeOutputs(out, returned, Resolve);
  Check(com::internal::EncodeOutputs(all_empty, returned, Export) == out);
  return 0;
}
