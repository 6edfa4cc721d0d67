// Feeds arbitrary bytes as the access data a client hands in with the
// object file it prepared for a store (a stream header, then a security
// stream), which the store checks before it keeps the file. Checks that a
// security stream that decodes encodes to one that decodes to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/filestream.h"

namespace {

namespace fs = platform::filestream;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const fs::SecurityInfo& a, const fs::SecurityInfo& b) {
  return a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.accessAcl == b.accessAcl &&
         a.defaultAcl == b.defaultAcl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < fs::kHeaderSize) return 0;
  const fs::StreamHeader header = fs::DecodeHeader(data);
  unsigned char again[fs::kHeaderSize];
  fs::EncodeHeader(header, again);
  Check(fs::DecodeHeader(again).size == header.size && fs::DecodeHeader(again).id == header.id);
  fs::SecurityInfo info;
  if (!fs::DecodeSecurity(data + fs::kHeaderSize, size - fs::kHeaderSize, info)) return 0;
  const auto encoded = fs::EncodeSecurity(info);
  fs::SecurityInfo back;
  Check(fs::DecodeSecurity(encoded.data(), encoded.size(), back) && Same(info, back));
  return 0;
}
