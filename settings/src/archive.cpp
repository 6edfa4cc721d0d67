/*
 * Compares a record's stored version with the supported one: the majors must be equal, while any
 * minor passes and is returned for the caller to choose fields by.
 */
#include "tarsk/settings/archive.h"

namespace Tarsk::Settings {

std::uint16_t CheckRecordVersion(const IContainer& container, const RecordVersion& version) {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  Quenta::Serialization::ReadVersion(container, Quenta::Serialization::kVersionTag, major, minor);
  // Stored major 2 against supported 1 reports lineNewer.
  if (major > version.major) throw Quenta::Serialization::IncompatibleVersionError(version.file, version.lineNewer);
  if (major < version.major) throw Quenta::Serialization::IncompatibleVersionError(version.file, version.lineOlder);
  return minor;
}

}  // namespace Tarsk::Settings
