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
  // The plain header of the archive forms is an array where the node is a
  // container; every back-end tells which (the XML form by its children).
  if (QS::GetElementKind(container, QS::kVersionTag) == QS::ElementKind::kArray) {
    QS::ReadVersion(container, QS::kVersionTag, major, minor);
    return;
  }
  auto node = container.GetContainer(QS::kVersionTag);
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
