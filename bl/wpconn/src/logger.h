// The service's logger ("bl"), as the worker-connection code writes to it.
#pragma once

#include "platform/logging.h"

namespace Tarsk::BL::detail {

inline const logging::logger& ServiceLog() {
  static const logging::logger log = logging::log_manager::default_manager().get_logger("bl");
  return log;
}

}  // namespace Tarsk::BL::detail
