// Reading a registry file whose one key holds many values: the parse alone,
// and a value read through a Registry (the file parsed once, then kept).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry.h"

namespace {

namespace reg = platform::registry;

std::string StoreText(int values) {
  std::string text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
  for (int i = 0; i < values; ++i) text += "\"value" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
  return text;
}

void BM_ParseOneKey(benchmark::State& state) {
  const std::string text = StoreText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    reg::Document doc;
    benchmark::DoNotOptimize(reg::Document::Parse(text, doc));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseOneKey)->RangeMultiplier(4)->Range(2500, 40000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ReadValueOfUnchangedFile(benchmark::State& state) {
  char pattern[] = "/tmp/registry-bench-XXXXXX";
  const std::filesystem::path folder = mkdtemp(pattern);
  const std::filesystem::path file = folder / "registry.txt";
  std::ofstream(file) << StoreText(static_cast<int>(state.range(0)));
  // A file changed within the last seconds is always read again.
  sleep(3);
  reg::Registry registry(folder);
  std::uint32_t v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(registry.GetDword(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench", L"value7", v));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReadValueOfUnchangedFile)->Arg(40000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
