// The worker's logger, "wp": levels 0 top-level failure, 200 error, 300
// warning, 400 notable step, 500 detail.
#pragma once

#include "tool/system/component_logger.h"

logging::logger& GetLogger_wp();
