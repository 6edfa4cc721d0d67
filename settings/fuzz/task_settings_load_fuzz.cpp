// Reads arbitrary bytes as stored or received task settings in both forms,
// as a worker package and as the real-time protection context a worker
// receives: every failure must be a clear error, never a crash.
#include <cstddef>
#include <cstdint>

#include "quenta/error.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace {

constexpr Tarsk::TaskType kTaskTypes[] = {4097, 4098, 4100, 4101, 8193, 8194, 8195, 16385, 16386, 16387, 16388, 16389};

template <class P>
void LoadPackage(const Quenta::Serialization::IContainer& container) {
  P package;
  try {
    Tarsk::Settings::LoadTaskPackage(package, container);
    Tarsk::Settings::CreateTaskPackage(package);
  } catch (const Quenta::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<const Quenta::Serialization::IContainer> container;
  try {
    container = Quenta::Serialization::StlDTree::CreateContainer(data, size);
  } catch (const Quenta::Error&) {
    return 0;
  }
  for (Tarsk::TaskType type : kTaskTypes) {
    for (bool full : {false, true}) {
      auto holder = Tarsk::Settings::CreateTaskSettingsHolder(type);
      try {
        full ? holder->LoadFull(*container) : holder->LoadValues(*container);
        // What was read writes back.
        auto out = Quenta::Serialization::StlDTree::CreateContainer();
        full ? holder->SaveFull(*out) : holder->SaveValues(*out);
      } catch (const Quenta::Error&) {
      }
    }
  }
  using namespace Tarsk::Settings;
  LoadPackage<OasTaskPackage>(*container);
  LoadPackage<OdsTaskPackage>(*container);
  LoadPackage<SCTaskPackage>(*container);
  LoadPackage<WebTrafficMonitorTaskPackage>(*container);
  LoadPackage<MailTrafficMonitorTaskPackage>(*container);
  LoadPackage<UpdateComponentsTaskPackage>(*container);
  try {
    Tarsk::BL::OasTaskContext context;
    Tarsk::BL::ReadOasTaskContext(context, *container);
    Tarsk::BL::WriteOasTaskContext(context);
  } catch (const Quenta::Error&) {
  }
  return 0;
}
