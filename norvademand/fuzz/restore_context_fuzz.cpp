// A restore context comes back from the main service as bytes: any bytes
// must decode or be refused, never crash; what decodes encodes back to the
// same point. The input's last four bytes are made its checksum, so that the
// fuzzer reaches the reader behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tarsk/events/scan_restore_point.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  if (bytes.size() >= 4) {
    const std::uint32_t crc = Tarsk::Events::ScanRestore::Checksum(bytes.data(), bytes.size() - 4);
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  Tarsk::Events::ScanRestore::RestorePoint point;
  if (!Tarsk::Events::ScanRestore::DecodeRestorePoint(bytes.data(), bytes.size(), point)) return 0;
  const auto again = Tarsk::Events::ScanRestore::EncodeRestorePoint(point);
  Tarsk::Events::ScanRestore::RestorePoint second;
  if (!Tarsk::Events::ScanRestore::DecodeRestorePoint(again.data(), again.size(), second) || second.position != point.position ||
      second.finishedAfter != point.finishedAfter || second.counters != point.counters || second.bytes != point.bytes)
    std::abort();
  return 0;
}
