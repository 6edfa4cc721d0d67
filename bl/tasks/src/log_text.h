// What log lines of the task management write: the service's logger, the
// text of an id and the text of an error.
#pragma once

#include <string>

#include "quenta/error.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/system_helpers.h"

namespace Tarsk::BL::detail {

inline logging::logger& Log() { return GetServiceLogger(); }

inline std::wstring IdText(const platform::Uuid& id) { return Quenta::uuid_to_wstring(id); }

// The text of an error: its whole chain for an error of the product, what()
// of any other exception; CurrentErrorText() inside a catch block, also for
// one that is no std::exception.
using Quenta::CurrentErrorText;
using Quenta::ErrorText;

}  // namespace Tarsk::BL::detail
