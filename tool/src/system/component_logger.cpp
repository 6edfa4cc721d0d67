/*
 * Defines the two component loggers, each fetched on first call.
 */
#include "tool/system/component_logger.h"

NORVA_DEFINE_COMPONENT_LOGGER(blgate)
NORVA_DEFINE_COMPONENT_LOGGER(blctrl)
