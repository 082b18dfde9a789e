#include <benchmark/benchmark.h>

#include <string>

#include "instrument/chain/builder.h"
#include "instrument/chain/controls.h"

namespace {

using namespace tesk::chain;

// A full bus: 24 eq blocks of eight bands, every parameter following the pad (600 parameters).
std::optional<CompiledChain> full_bus() {
  std::string band = R"({"shape": "peak", "frequency": "200 + 800 * x", "q": "0.5 + y", "gain_db": "x * 6 - 3"})";
  std::string bands = band;
  for (int i = 1; i < 8; ++i) bands += ", " + band;
  std::string chain;
  for (int i = 0; i < 24; ++i) chain += std::string(i ? ", " : "") + R"({"type": "eq", "mix": "y", "bands": [)" + bands + "]}";
  const auto value = tesk::json::parse(R"({"chain": [)" + chain + "]}");
  if (!value) return std::nullopt;
  Builder builder({}, {});
  // The bench measures the controls, not the budget.
  if (!builder.section(Field::Attitude, tesk::json::root(*value))) return std::nullopt;
  auto compiled = std::move(builder).finish("bench", UINT32_MAX, "$");
  if (!compiled || !*compiled) return std::nullopt;
  return std::move(**compiled);
}

// One pad move: every parameter re-evaluated, every changed value sent in batches.
void BM_ChainControlsPadMove(benchmark::State& state) {
  const auto chain = full_bus();
  if (!chain) {
    state.SkipWithError("the benchmark chain does not compile");
    return;
  }
  ChainControls controls(*chain, 48000);
  std::size_t batches = 0;
  double x = 0.0;
  for (auto _ : state) {
    x = x < 1.0 ? x + 0.001 : 0.0;
    controls.set_axes(*chain, Field::Attitude, x, 1.0 - x);
    benchmark::DoNotOptimize(controls.take_updates([&](const ParamSet& set) { batches += set.count > 0; }));
  }
  benchmark::DoNotOptimize(batches);
  state.counters["parameters"] = static_cast<double>(chain->parameters().size());
}
BENCHMARK(BM_ChainControlsPadMove);

}  // namespace
