// Reads arbitrary bytes as a policy received from the administration server
// (or reloaded from the policy store), for every policy type: every failure
// must be a clear error, never a crash, and what was read writes back and
// reads again to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quenta/error.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/policyholder.h"

namespace {

constexpr std::uint32_t kPolicyTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 18};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace QS = Quenta::Serialization;
  std::shared_ptr<const QS::IContainer> container;
  try {
    container = QS::StlDTree::CreateContainer(data, size);
  } catch (const Quenta::Error&) {
    return 0;
  }
  for (std::uint32_t type : kPolicyTypes) {
    auto holder = Tarsk::Settings::CreatePolicyHolder(type);
    try {
      holder->Load(*container);
    } catch (const Quenta::Error&) {
      continue;
    }
    auto out = QS::StlDTree::CreateContainer();
    holder->Save(*out);
    auto again = Tarsk::Settings::CreatePolicyHolder(type);
    again->Load(*QS::StlDTree::CreateContainer(QS::StlDTree::ToBinary(*out)));
    auto first = QS::StlDTree::ToBinary(*out);
    auto second = QS::StlDTree::CreateContainer();
    again->Save(*second);
    if (first != QS::StlDTree::ToBinary(*second)) std::abort();
  }
  return 0;
}
