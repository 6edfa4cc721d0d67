#include "wp/taskfactory.h"

namespace Tarsk::WP {

// Every kind of task the worker runs adds its creator here, under its type
// number (4097 real-time file protection, 8193 on-demand scan, 16389 bases
// test, ...). Types without a creator are refused with status 101, among
// them the main service's own update types 16385, 16386 and 16388, which
// never reach a worker.
void RegisterProductTasks(TaskFactory&) {}

}  // namespace Tarsk::WP
