// norvaperf's entry for pmcd: loaded as a DSO PMDA with the line
//   norvaperf <domain> dso norvaperf_init <folder>/norvaperf.so
// in pmcd.conf, beside its "norvaperfmon.ini".
#include "norvaperf/perf_provider.h"
#include "platform/perflib/perflib.h"

extern "C" __attribute__((visibility("default"))) void norvaperf_init(void* dispatch) {
  platform::perflib::InitPmda(dispatch, "norvaperf DSO", Tarsk::ProviderEntryPoints(), Tarsk::PerfObjectProduct::kCounters);
}
