// Feeds arbitrary bytes to the binary-form loader. Anything but a valid form
// must end in InvalidDataError; a loaded form must save to a form that loads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quenta/serialization/stldtree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qs = Quenta::Serialization;
  std::shared_ptr<const qs::IContainer> loaded;
  try {
    loaded = qs::StlDTree::CreateContainer(data, size);
  } catch (const qs::InvalidDataError&) {
    return 0;
  }
  auto saved = qs::StlDTree::ToBinary(*loaded);
  auto again = qs::StlDTree::ToBinary(*qs::StlDTree::CreateContainer(saved));
  if (again != saved) std::abort();
  return 0;
}
