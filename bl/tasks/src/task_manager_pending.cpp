// The task manager's operations that are declared but not built yet: the
// integrity check's verdict from its statistics, and the visits of the real-time protection and script-checking
// task classes (which no task of this build can be: the factory does not
// make them yet). Each raises ProductError 108 ("not supported") naming
// itself, so that nothing reports a success it did not have; an action
// whose handler is among them completes with result 6, and start-up, the
// timers and the signal handlers log the failure and go on.
#include <string>

#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/task_visitors.h"

namespace Tarsk::BL {

namespace {

[[noreturn]] void NotBuilt(const char* operation) {
  throw ProductError(108, std::string(operation) + " is not available in this build", "bl/taskmanager", 0);
}

}  // namespace


namespace detail {

void SCTaskContextAssigner::Visit(SCTask&) { NotBuilt("SCTaskContextAssigner::Visit"); }
void RtpTaskProtectionLevelRetriever::Visit(SCTask&) { NotBuilt("RtpTaskProtectionLevelRetriever::Visit(SCTask)"); }

}  // namespace detail

}  // namespace Tarsk::BL
