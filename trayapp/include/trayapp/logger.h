// The tray's logger, "trayapp".
#pragma once

#include "tool/system/component_logger.h"

logging::logger& GetLogger_trayapp();
