// Reading the files a user or another program may have written: a settings file of many keys
// and a registry file of many keys or of deep ones. Each should take time in proportion to its
// text; the complexity line that Google Benchmark fits says whether it does.
//
// BM_ParseSettings: N distinct keys. BM_ParseRegistryMany: N keys of three names under one root.
// BM_ParseRegistryDeep: one key N names deep (at most 512), with a value.
#include <benchmark/benchmark.h>

#include <string>

#include "framework/settings_file.h"
#include "platform/registry.h"

namespace {

void BM_ParseSettings(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "Key" + std::to_string(i) + "=1\n";
  for (auto _ : state) {
    quenlo::PropertyBag bag;
    benchmark::DoNotOptimize(quenlo::ParseSettings(text, "bench.settings", bag));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseSettings)->RangeMultiplier(4)->Range(256, 65536)->Complexity();

void BM_ParseRegistryMany(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) {
    text += "[CLSID\\{" + std::to_string(i) + "}\\InprocServer32]\n@=\"/usr/lib/x.so\"\n";
  }
  for (auto _ : state) {
    quenlo::MemoryRegistry r;
    benchmark::DoNotOptimize(r.Parse(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseRegistryMany)->RangeMultiplier(4)->Range(256, 65536)->Complexity();

void BM_ParseRegistryDeep(benchmark::State& state) {
  std::string key = "k";
  for (int64_t i = 1; i < state.range(0); ++i) key += "\\k";
  const std::string text = "[" + key + "]\n@=\"v\"\n";
  for (auto _ : state) {
    quenlo::MemoryRegistry r;
    benchmark::DoNotOptimize(r.Parse(text));
    benchmark::DoNotOptimize(r.Serialize());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseRegistryDeep)->RangeMultiplier(2)->Range(16, 512)->Complexity();

}  // namespace

BENCHMARK_MAIN();
