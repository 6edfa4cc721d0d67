// The strong mode of real-time file protection: while the task manager's
// strong-mode flag is on, the settings it hands out for the protection task
// (4097) have every scan area set to protection level 1 and every access
// scanned. The holder is the copy loaded for one request; the stored
// settings never change.
#pragma once

#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::BL {

// Changes the holder's record in place: ScanByAccessType 3 and, in every
// area, the level-1 scan type, limits, actions and advanced actions; the
// level's compound-object switches are switched on (never off); scanning
// only new and changed files goes off, with the level's modes for
// self-extracting archives, packed files and OLE objects; everything else
// in the area stays. ProductError 101 for a holder of another record, which
// is then left as it was.
void ApplyOasStrongModeSettings(Settings::TaskSettingsHolderBase& holder);

}  // namespace Tarsk::BL
