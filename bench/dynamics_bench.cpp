#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "dsp/compressor.h"

namespace {

constexpr double RATE = 48000.0;
constexpr std::size_t FRAMES = 4096;

// A decaying, re-struck tone: levels that cross the thresholds, so the gain keeps moving.
std::vector<std::array<float, 2>> program() {
  std::vector<std::array<float, 2>> frames(FRAMES);
  for (std::size_t n = 0; n < FRAMES; ++n) {
    const double envelope = std::exp(-static_cast<double>(n % 1024) / 200.0);
    const float x = static_cast<float>(envelope * std::sin(0.07 * static_cast<double>(n)));
    frames[n] = {x, 0.8f * x};
  }
  return frames;
}

template <class Process>
void run(benchmark::State& state, Process&& process) {
  const auto input = program();
  for (auto _ : state) {
    for (const auto& frame : input) benchmark::DoNotOptimize(process(frame));
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
}

void BM_BusCompressor(benchmark::State& state) {
  auto c = *tesk::compressor::Compressor::create(tesk::compressor::SUITE, RATE);
  run(state, [&](const std::array<float, 2>& f) { return c.process(f); });
}
BENCHMARK(BM_BusCompressor);

}  // namespace
