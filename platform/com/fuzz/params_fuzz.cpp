// Feeds arbitrary bytes to the decoder of call arguments, as a server takes
// them from any local user or logged-on console. Checks on the way that what
// decoding allocates is taken from its allowance first and stays within a
// bound of the bytes it carries, and that what decodes encodes to bytes that decode
// to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../src/internal.h"

namespace {

namespace com = platform::com;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Counts what the decoder takes, up to a limit like a session's.
class Counting : public com::DecodeAllowance {
 public:
  explicit Counting(std::uint64_t limit) : limit_(limit) {}
  bool Take(std::uint64_t bytes) override {
    if (bytes > limit_ - taken_) return false;
    taken_ += bytes;
    return true;
  }
  std::uint64_t taken() const { return taken_; }

 private:
  std::uint64_t limit_;
  std::uint64_t taken_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  Counting allowance(1u << 20);
  std::vector<com::Param> params;
  try {
    params = com::internal::DecodeParams(bytes, {}, &allowance);
  } catch (const platform::rpc::DecodeError&) {
    return 0;
  }
  // Every level of nesting holds at most one VARIANT per two bytes and a
  // text at most five bytes per byte.
  Check(allowance.taken() <= (com::kMaxDepth + 1) * (sizeof(com::Variant) / 2 + 5) * size);
  // What decoded encodes to bytes that decode to the same (texts may take
  // their canonical form on the first pass).
  auto encode = [](const std::vector<com::Param>& p) {
    return com::internal::EncodeParams(p, [](const com::Ref&) { return com::ObjectRefWire{}; });
  };
  const auto once = encode(params);
  Check(encode(com::internal::DecodeParams(once, {})) == once);
  return 0;
}
