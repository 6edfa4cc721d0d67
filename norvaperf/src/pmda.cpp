// norvaperf's entry for pmcd: loaded as a DSO PMDA with the line
//   norvaperf <domain> dso norvaperf_init <folder>/norvaperf.so
// in pmcd.conf, beside its "norvaperfmon.ini".
#include "norvaperf/perf_provider.h"
#include "platform/perflib/perflib.h"
#include "quenta/error.h"

extern "C" __attribute__((visibility("default"))) void norvaperf_init(void* dispatch) {
  // pmcd is C: an exception must not reach it. Without its set-up the
  // agent answers nothing; the error is logged.
  try {
    platform::perflib::InitPmda(dispatch, "norvaperf DSO", Tarsk::ProviderEntryPoints(),
                                Tarsk::PerfObjectProduct::kCounters);
  } catch (...) {
    Quenta::LogLostError("norvaperf_init");
  }
}
