// The application-settings sections of the main service, by the numbers under
// which they are stored, sent over the control interface, exported and
// imported. A value read from outside may be any 32-bit number; code that
// acts on a section checks it against these.
#pragma once

#include <cstdint>

namespace Tarsk {

enum AppSettingsSection : std::int32_t {
  kBLSettingsSection = 1,
  kQuarantineSettingsSection = 2,
  kBackupSettingsSection = 3,
  kReportingSettingsSection = 4,
  kHostBlockingSettingsSection = 5,
  kTrustedZoneSettingsSection = 6,
  kNotificationSettingsSection = 7,
  kPredefinedTasksSettingsSection = 8,
  kHSMSettingsSection = 9,
};

}  // namespace Tarsk
