// The library's entry points.
#include "norvartp/oas.h"

// C linkage keeps the symbol unmangled, so it can be looked up by its plain name.
extern "C" __attribute__((visibility("default"))) int QueryTaskInterface(ADTASK::IScanTask** out) {
  return component::framework::QueryTaskInterfaceOf<NORVARTP::COasTask>(out, NORVARTP::OasLog(),
                                                                       "OAS:QueryTaskInterface ");
}

extern "C" __attribute__((visibility("default"))) void NorvartpEngineMessage(std::uint32_t message_class,
                                                                            std::uint32_t id) {
  // Runs under the lock that ~COASData takes to unregister, so no data object goes away mid-call;
  // only settings-changed and bases-loaded engine messages flush the filter's cache.
  NORVARTP::BroadcastEngineMessage(message_class, id);
}
