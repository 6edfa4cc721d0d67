// The library's entry point.
#include "norvascm/scrch.h"

// Passes the request to the framework's template for CScrchTask; C linkage and default visibility
// export the symbol under its unmangled name.
extern "C" __attribute__((visibility("default"))) int QueryTaskInterface(ADTASK::IScanTask** out) {
  return component::framework::QueryTaskInterfaceOf<norvascm::CScrchTask>(out, norvascm::ScrchLog(),
                                                                         "SCRCH:QueryTaskInterface ");
}
