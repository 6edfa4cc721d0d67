// Feeds arbitrary bytes to the parsers of what the filter sends a port
// client: the check of a received message, the parameter list of a message
// and the walk of tagged records. Checks that whatever they hand back lies
// inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/fsfilter/drv_port.h"

namespace {

namespace fsf = platform::fsfilter;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  if (part.empty()) return;
  Check(part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (size <= fsf::kDrvPortReceiveSize) {
    std::uint32_t length = 0;
    if (fsf::DrvPortCheckMessage(input, &length) >= 0)
      Check(length >= 8 && length <= fsf::kDrvPortMessageLimit &&
            (16 + length <= size || size == fsf::kDrvPortReceiveSize));
  }
  // The first byte picks the parameter and the leading type.
  const std::uint32_t id = size ? data[0] % 8 : 0;
  std::span<const std::uint8_t> parameter;
  if (fsf::DrvPortFindParameter(input, id, &parameter) == 0) Inside(parameter, input);
  const std::uint32_t types[] = {2, 3};
  std::vector<fsf::DrvPortRecord> records;
  std::size_t offset = 0;
  for (int groups = 0; groups <= static_cast<int>(size); ++groups) {
    const std::size_t before = offset;
    if (fsf::DrvPortNextRecords(input, &offset, 1 + id % 2, types, &records) != 0) break;
    Check(offset > before && offset <= size && !records.empty());
    for (const auto& r : records) Inside(r.data, input);
  }
  return 0;
}
