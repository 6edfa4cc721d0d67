// The plug-in's one entry point.
#include "component/task.h"
#include "ods_task.h"
#include "quenta/error.h"

extern "C" __attribute__((visibility("default"))) int QueryTaskInterface(ADTASK::IScanTask** out) {
  if (!out) return ADTASK::SCAN_ERR_INVALIDPARAMETER;
  try {
    auto* task = new norvademand::ods::OdsTask();
    // The count starts at zero, so this gives the caller its one reference, to be given back
    // through Release.
    task->AddRef();
    *out = task;
    return ADTASK::SCAN_ERR_OK;
  } catch (...) {
    // No exception may cross the C interface; *out is left untouched.
    Quenta::LogLostError("QueryTaskInterface");
    return ADTASK::SCAN_ERR_NOTINITIALIZED;
  }
}
