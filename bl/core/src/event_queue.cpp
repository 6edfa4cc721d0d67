#include "tarsk/bl/event_queue.h"

namespace Tarsk::BL {

bool EventQueue::Start(Handler handler, void* context, std::uint32_t flags) {
  // The wait stays armed for every push: the execute-once flag is never passed on.
  const std::uint32_t pool_flags = flags & ~Quenta::threading::kExecuteOnlyOnce;
  return queue_.Start([handler, context](Tarsk::Events::EventPtr& event) { handler(context, event); }, pool_flags);
}

}  // namespace Tarsk::BL
