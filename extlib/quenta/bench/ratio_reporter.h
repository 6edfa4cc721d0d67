// Benchmarks that run beside a peer doing the same work in the same run
// print, after the usual table, how many times the peer's time ours takes.
//
//   int main(int argc, char** argv) {
//     return quenta_bench::RunWithRatios(argc, argv, {{"BM_Ours/100", "BM_Peer/100", 1.5}});
//   }
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quenta_bench {

struct Ratio {
  std::string ours;  // benchmark names as the table shows them
  std::string peer;
  double target;     // the ratio ours must stay within; 0 for none
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // Real time per iteration in seconds, whatever the run's unit.
      times_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %-44s %8s %8s\n", "ours", "peer", "ratio", "target");
    for (const Ratio& r : ratios_) {
      auto ours = times_.find(r.ours);
      auto peer = times_.find(r.peer);
      if (ours == times_.end() || peer == times_.end() || peer->second <= 0) continue;
      const double ratio = ours->second / peer->second;
      if (r.target <= 0) {
        std::printf("%-44s %-44s %7.2fx %8s\n", r.ours.c_str(), r.peer.c_str(), ratio, "-");
      } else {
        std::printf("%-44s %-44s %7.2fx %7.1fx%s\n", r.ours.c_str(), r.peer.c_str(), ratio, r.target,
                    ratio <= r.target ? "" : "  ABOVE TARGET");
      }
    }
    std::fflush(stdout);
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
};

// Both sides allocate from a heap that keeps what they free: by default the C
// library hands freed memory back to the system and every iteration faults
// it in again, which on a virtual machine costs microseconds per page and
// would measure the machine rather than the code.
inline int RunWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quenta_bench
