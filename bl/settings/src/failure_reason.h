// The failure reason that the settings manager's failed events carry.
#pragma once

#include <cstdint>

#include "storages/store_common.h"
#include "tarsk/events/service_events.h"

namespace Tarsk::BL {

// Derived from the store's error; 0 for any other failure, whose code means
// nothing to the reason table.
inline std::int32_t FailureReason(const BasicError& error) {
  return dynamic_cast<const StorageError*>(&error) ? Tarsk::Events::GetErrorReason(error) : 0;
}

}  // namespace Tarsk::BL
