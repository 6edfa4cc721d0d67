// The "qb" logger of the quarantine and backup code.
#pragma once

#include "platform/logging.h"

namespace Tarsk::QB::detail {
const logging::logger& Log();
}

#define QB_LOG(level, where, ...) NORVA_LOG(::Tarsk::QB::detail::Log(), level, where, __VA_ARGS__)
