// Arbitrary bytes as a received event: a 32-bit type identifier and the
// binary form of its container. Reading may fail with an error, never crash;
// an event that was read writes a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quenta/error.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/events.h"

namespace st = Quenta::Serialization::StlDTree;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Most inputs aim at a known type: 4097 + low bits for service events,
  // 8193 + low bits for task events; the rest take the raw number.
  std::int32_t type;
  switch (data[0] % 3) {
    case 0: type = 4097 + data[1] % 128; break;
    case 1: type = 8193 + data[1] % 64; break;
    default: type = 8448; break;
  }
  data += 2;
  size -= 2;
  Tarsk::Events::EventPtr event;
  try {
    auto container = st::CreateContainer(data, size);
    event = Tarsk::Events::CreateEvent(type, *container);
  } catch (const Quenta::Error&) {
    return 0;
  }
  if (!event) return 0;
  auto written = st::CreateContainer();
  event->Serialize(*written);
  const std::vector<std::uint8_t> bytes = st::ToBinary(*written);
  Tarsk::Events::EventPtr again = Tarsk::Events::CreateEvent(type, *st::CreateContainer(bytes));
  if (!again) std::abort();
  auto rewritten = st::CreateContainer();
  again->Serialize(*rewritten);
  if (st::ToBinary(*rewritten) != bytes) std::abort();
  return 0;
}
