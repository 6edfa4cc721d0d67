// The per-component loggers: one logging::logger per component, looked up by
// name on first use (safe against concurrent first use) and kept to process exit.
#pragma once

#include "platform/logging.h"
#include "tool/system/once.h"

// The management service's logger, "blgate".
logging::logger& GetLogger_blgate();
// The service-control client's logger, "blctrl".
logging::logger& GetLogger_blctrl();

// Defines `logging::logger& GetLogger_<component>()` for the logger named
// "<component>". Use once, at namespace scope, in one source file.
#define NORVA_DEFINE_COMPONENT_LOGGER(component)                                           \
  logging::logger& GetLogger_##component() {                                               \
    static OnceFlag norva_logger_flag_{0};                                                 \
    static logging::logger norva_logger_;                                                  \
    CallOnceNamed(                                                                         \
        [] { norva_logger_ = logging::log_manager::default_manager().get_logger(#component); }, \
        norva_logger_flag_);                                                               \
    return norva_logger_;                                                                  \
  }
