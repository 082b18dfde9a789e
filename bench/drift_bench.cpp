// The drift warm-up a pad's note-on runs on the audio thread: 1540 steps at its default drift rate,
// 20000 at the slowest.
#include <benchmark/benchmark.h>

#include "dsp/drift.h"

namespace {

void BM_DriftWarmUp(benchmark::State& state) {
  const auto blocks = static_cast<std::uint64_t>(state.range(0));
  std::uint32_t noise = 0x2545F491u;
  for (auto _ : state) {
    std::array<float, tesk::drift::LANES> stage1{};
    std::array<float, tesk::drift::LANES> stage2{};
    tesk::drift::warm_up(noise, 0.0026f, stage1, stage2, blocks);
    benchmark::DoNotOptimize(stage2.data());
  }
}
BENCHMARK(BM_DriftWarmUp)->Arg(1540)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
