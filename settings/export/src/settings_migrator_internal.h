/*
 * Declares the factory through which CreateSettingsMigrator obtains the version-6 migrator.
 */
#pragma once

#include "tarsk/settings/export/settings_migrator.h"

namespace Tarsk::export_detail {

SettingsMigratorPtr CreateSettingsMigratorV6();

}  // namespace Tarsk::export_detail
