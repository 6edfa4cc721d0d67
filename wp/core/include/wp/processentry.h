// The worker program's entry: process-wide set-up, the working process's
// start-up, service and shutdown, and the report of a top-level failure.
#pragma once

#include "wp/workingprocess.h"

namespace Tarsk::WP {

// Returns the process's exit code: 0 after a shutdown the main service asked
// for, 1 when the worker could not start or failed while serving (the reason
// is logged at level 0 and written to standard error).
int WorkerMain(const WorkerOptions& options = {});

}  // namespace Tarsk::WP
