#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "dsp/chain/compressor.h"
#include "dsp/chain/dynamic_eq.h"
#include "dsp/chain/limiter.h"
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

// Arg 0: peak detector, 1: rms.
void BM_ChainCompressor(benchmark::State& state) {
  using namespace tesk::chain;
  const double values[] = {-18, 3, 6, 0.01, 0.15, 0, 60, 0, 20000, 0.12, 0, 1};
  dynamics::Compressor c(KeySource{}, static_cast<dynamics::Detector>(state.range(0)), values, RATE);
  run(state, [&](const std::array<float, 2>& f) { return c.process({f[0], f[1]}, {}); });
}
BENCHMARK(BM_ChainCompressor)->Arg(0)->Arg(1);

// Arg: band count.
void BM_DynamicEq(benchmark::State& state) {
  using namespace tesk::chain;
  const auto bands = static_cast<std::size_t>(state.range(0));
  std::vector<double> values{6, 0, 20000, 0.12, 0};
  for (std::size_t j = 0; j < bands; ++j)
    values.insert(values.end(), {500.0 * static_cast<double>(j + 1), 1, -30, 2, 0.01, 0.15, 6, 0});
  values.push_back(1.0);
  const std::vector<DynamicBand> options(bands, {DynamicShape::Peak, DynamicMode::Compress});
  dynamics::DynamicEq eq(KeySource{}, options, values, RATE);
  run(state, [&](const std::array<float, 2>& f) { return eq.process({f[0], f[1]}, {}); });
}
BENCHMARK(BM_DynamicEq)->Arg(1)->Arg(8);

void BM_Limiter(benchmark::State& state) {
  using namespace tesk::chain;
  const double values[] = {-6, 0.08, 6, 1};
  limiter::Limiter l(values, RATE);
  run(state, [&](const std::array<float, 2>& f) { return l.process({f[0], f[1]}); });
}
BENCHMARK(BM_Limiter);

}  // namespace
