// Small helpers shared by the component's sources.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/text.h"

namespace NORVARTP::helpers {

// A millisecond tick count that wraps at 2^32 and is never 0 (0 means "not
// taken").
inline std::uint32_t Tick() {
  const auto t = static_cast<std::uint32_t>(platform::clock::MonotonicMs());
  return t ? t : 1;
}

// The UTF-8 form of a name for the system calls; empty when it has none.
inline std::string Narrow(const std::wstring& text) {
  return platform::text::ToUtf8(text, platform::text::Unconvertible::kEmptyText);
}

}  // namespace NORVARTP::helpers
