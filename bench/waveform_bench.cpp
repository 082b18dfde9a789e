#include <benchmark/benchmark.h>

#include <cstdint>

#include "dsp/waveform.h"

namespace {

constexpr std::uint64_t FRAMES = 4096;

// One oscillator reading a sawtooth table; arguments: exact mode, frequency in Hz.
void BM_Oscillator(benchmark::State& state) {
  const bool exact = state.range(0) != 0;
  const auto hz = static_cast<float>(state.range(1));
  const auto table = *tesk::waveform::WaveTable::create(tesk::waveform::SAWTOOTH, 48000);
  tesk::waveform::Oscillator osc;
  std::uint64_t frame = 0;
  for (auto _ : state)
    for (std::uint64_t i = 0; i < FRAMES; ++i) benchmark::DoNotOptimize(osc.next(table, frame++, exact, hz));
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Oscillator)
    ->ArgNames({"exact", "hz"})
    ->Args({0, 440})
    ->Args({1, 440})
    ->Args({0, 5})  // below 0.3 steps per frame: the precise reader
    ->Args({0, 8000});

}  // namespace
