// Reads arbitrary bytes as a stored or received section in both forms: every
// failure must be a clear error, never a crash.
#include <cstddef>
#include <cstdint>

#include "quenta/error.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/appsettingsholder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<const Quenta::Serialization::IContainer> container;
  try {
    container = Quenta::Serialization::StlDTree::CreateContainer(data, size);
  } catch (const Quenta::Error&) {
    return 0;
  }
  for (std::int32_t section = 1; section <= 9; ++section) {
    for (bool full : {false, true}) {
      auto holder = Tarsk::Settings::CreateAppSettingsHolder(section);
      try {
        full ? holder->LoadFull(*container) : holder->LoadValues(*container);
        // What was read writes back.
        auto out = Quenta::Serialization::StlDTree::CreateContainer();
        full ? holder->SaveFull(*out) : holder->SaveValues(*out);
      } catch (const Quenta::Error&) {
      }
    }
  }
  return 0;
}
