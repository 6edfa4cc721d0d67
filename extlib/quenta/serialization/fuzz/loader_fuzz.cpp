// Feeds arbitrary bytes to the binary-form loader. Anything but a valid form
// must end in InvalidDataError; a loaded form must save to a form that loads.
// Loaded again under an allowance of a few bytes per input byte, the form
// either loads to the same tree or ends in DataTooLargeError, never taking
// more than it was allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quenta/serialization/errors.h"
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
  platform::FixedAllowance allowance(size == 0 ? 0 : 1024 + 8 * std::uint64_t{size} * (data[0] % 16));
  try {
    if (qs::StlDTree::ToBinary(*qs::StlDTree::CreateContainer(data, size, &allowance)) != saved) std::abort();
  } catch (const qs::DataTooLargeError&) {
  }
  return 0;
}
