// The plug-in's one entry point.
#include "component/task.h"
#include "ods_task.h"

extern "C" __attribute__((visibility("default"))) int QueryTaskInterface(ADTASK::IScanTask** out) {
  if (!out) return ADTASK::SCAN_ERR_INVALIDPARAMETER;
  try {
    auto* task = new norvademand::ods::OdsTask();
    task->AddRef();
    *out = task;
    return ADTASK::SCAN_ERR_OK;
  } catch (...) {
    return ADTASK::SCAN_ERR_NOTINITIALIZED;
  }
}
