/*
 * Defines the logger that the worker's code obtains through GetLogger_wp().
 */
#include "wp/logger.h"

NORVA_DEFINE_COMPONENT_LOGGER(wp)
