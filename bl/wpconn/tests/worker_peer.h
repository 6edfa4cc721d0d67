// What the worker-connection tests and their worker peer share.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace wpconntest {

// The runtime task id numbered n.
inline platform::Uuid TaskId(std::uint32_t n) {
  return platform::Uuid{n, 0xabcd, 0x4ef0, {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88}};
}

}  // namespace wpconntest
