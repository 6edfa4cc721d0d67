// The library's entry point.
#include "norvascm/scrch.h"

extern "C" __attribute__((visibility("default"))) int QueryTaskInterface(ADTASK::IScanTask** out) {
  return component_framework::QueryTaskInterfaceOf<NORVASCM::CScrchTask>(out, NORVASCM::ScrchLog(),
                                                                         "SCRCH:QueryTaskInterface ");
}
