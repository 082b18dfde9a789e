// The drift warm-up a pad's note-on runs on the audio thread: 1540 steps at its default drift rate,
// 20000 at the slowest.
#include <benchmark/benchmark.h>

#include <vector>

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

// The warm-ups of a restrike's new pad voices, 1540 steps each, run together, settling every lane
// or only those of a five-source pad.
void BM_DriftWarmUpTogether(benchmark::State& state) {
  const auto voices = static_cast<std::size_t>(state.range(0));
  const auto lanes = static_cast<std::uint32_t>((1u << state.range(1)) - 1);
  std::vector<std::uint32_t> noise(voices);
  std::vector<std::array<float, tesk::drift::LANES>> stage1(voices), stage2(voices);
  std::vector<tesk::drift::Warming> warmings(voices);
  for (auto _ : state) {
    for (std::size_t v = 0; v < voices; ++v) {
      noise[v] = 0x2545F491u + static_cast<std::uint32_t>(v);
      stage1[v] = {};
      stage2[v] = {};
      warmings[v] = {&noise[v], 0.0026f, &stage1[v], &stage2[v], 1540, lanes};
    }
    tesk::drift::warm_up_together(warmings);
    benchmark::DoNotOptimize(stage2.data());
  }
  state.counters["voices_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * voices), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DriftWarmUpTogether)
    ->ArgsProduct({{1, 8, 16, 24, 32}, {11, 5}})
    ->ArgNames({"voices", "lanes"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
