// The folders of task settings that the service creates or writes in.
#pragma once

#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::BL {

// Raises ProductError kUnsafeFolderSettingCode, naming the setting, when a
// folder of `holder` that the service writes in (the retranslation folder,
// the bases test's temporary folder) is refused by CheckServiceFolder; with
// `effective` the values a policy imposes are checked, otherwise the own ones.
void CheckTaskFolders(const Settings::TaskSettingsHolderBase& holder, bool effective);

}  // namespace Tarsk::BL
