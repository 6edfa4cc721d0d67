// Saving and loading a record-sized tree: GetBinary reserves the exact size
// and writes without reallocation; loading allocates per element only.
#include <benchmark/benchmark.h>

#include "quenta/serialization/stldtree.h"

namespace {

namespace qs = Quenta::Serialization;
namespace tree = Quenta::Serialization::StlDTree;

std::shared_ptr<tree::BinaryContainer> Sample(std::uint32_t entries) {
  auto c = tree::CreateContainer();
  qs::WriteVersion(*c, qs::kVersionTag, 1, 0);
  auto items = c->CreateArray(qs::Tag{1, L"Items"}, entries);
  for (std::uint32_t i = 0; i < entries; ++i) {
    auto e = items->CreateContainer(i);
    qs::WriteVersion(*e, qs::kVersionTag, 1, 0);
    e->Write(qs::Tag{1, L"Name"}, std::wstring(L"On-demand scan of the shared folders"));
    e->Write(qs::Tag{2, L"Type"}, std::int32_t{8193});
    e->Write(qs::Tag{3, L"Time"}, std::int64_t{1700000000});
    e->Write(qs::Tag{4, L"Data"}, qs::Bytes(64, 0xAB));
    qs::WriteGuid(*e, qs::Tag{5, L"Id"}, platform::Uuid::Create());
  }
  return c;
}

void BM_GetBinary(benchmark::State& state) {
  auto c = Sample(static_cast<std::uint32_t>(state.range(0)));
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) {
    c->GetBinary(bytes, false);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_GetBinary)->Arg(1)->Arg(100)->Arg(10000);

void BM_Load(benchmark::State& state) {
  auto bytes = tree::ToBinary(*Sample(static_cast<std::uint32_t>(state.range(0))));
  for (auto _ : state) {
    auto loaded = tree::CreateContainer(bytes);
    benchmark::DoNotOptimize(loaded.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Load)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
