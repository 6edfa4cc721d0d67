// The counters' call (procedure 83, as the performance-counter agent makes
// it) to the main service, again and again on one binding for a time, as the
// account this program runs as; then one line: the calls made, the seconds
// they took, the calls a second and the service's answer to them (0: the
// values, 9: refused for want of a right). scripts/rights_bench.sh runs it.
//
//   norvaperf_counters_calls SECONDS
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "quenta/error.h"
#include "tarsk/blctrl/blproxy.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::atof(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: norvaperf_counters_calls SECONDS\n");
    return 2;
  }
  const auto length = std::chrono::duration<double>(std::atof(argv[1]));
  try {
    Tarsk::BLProxyForController proxy;
    proxy.CheckedCall();
    const std::vector<std::int32_t> ids = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<Tarsk::PerformanceCounterValue> values;
    // One call first, so that the connection is made before the clock runs.
    const std::uint16_t answer = proxy.GetPerformanceCounters(ids, values);
    std::uint64_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    while (now - start < length) {
      for (int i = 0; i < 100; ++i) {
        if (proxy.GetPerformanceCounters(ids, values) != answer) {
          std::fprintf(stderr, "norvaperf_counters_calls: the service's answer changed from %u\n", answer);
          return 1;
        }
      }
      calls += 100;
      now = std::chrono::steady_clock::now();
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    std::printf("calls=%llu seconds=%.3f rate=%.0f answer=%u\n", static_cast<unsigned long long>(calls), seconds,
                calls / seconds, answer);
    return 0;
  } catch (...) {
    std::fprintf(stderr, "norvaperf_counters_calls: %s\n", Quenta::CurrentErrorText().c_str());
    return 1;
  }
}
