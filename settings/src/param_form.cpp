#include "tarsk/settings/param_form.h"

namespace Tarsk::Settings {

namespace QS = Quenta::Serialization;

void SaveParamVersion(IContainer& container, std::uint16_t major, std::uint16_t minor) {
  auto node = container.CreateContainer(QS::kVersionTag);
  auto array = node->CreateArray(kParamValueTag, 2);
  array->Set(0, major);
  array->Set(1, minor);
  node->Write(kParamMandatoryTag, false);
}

void LoadParamVersion(const IContainer& container, std::uint16_t& major, std::uint16_t& minor) {
  std::shared_ptr<const IContainer> node;
  try {
    node = container.GetContainer(QS::kVersionTag);
  } catch (const QS::ContainerElementAccessError& e) {
    // Not a node: the plain header of the archive forms, or nothing at all
    // (which then raises the element error of that read).
    if (e.reason() != QS::reason::kInvalidType) throw;
    QS::ReadVersion(container, QS::kVersionTag, major, minor);
    return;
  }
  auto array = node->GetArray(kParamValueTag);
  std::uint16_t readMajor = 0;
  std::uint16_t readMinor = 0;
  array->Get(0, readMajor);
  array->Get(1, readMinor);
  major = readMajor;
  minor = readMinor;
}

std::uint16_t CheckParamVersion(const IContainer& container, const RecordVersion& version) {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  LoadParamVersion(container, major, minor);
  if (major > version.major) throw QS::IncompatibleVersionError(version.file, version.lineNewer);
  if (major < version.major) throw QS::IncompatibleVersionError(version.file, version.lineOlder);
  return minor;
}

}  // namespace Tarsk::Settings
