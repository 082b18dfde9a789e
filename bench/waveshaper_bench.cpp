/*
 * Times the two-channel waveshaper at 2x and 4x by feeding one fixed sine block frame by frame
 * through a shared template, so that their frame rates can be compared.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "dsp/waveshaper.h"

namespace {

using namespace tesk::waveshaper;

constexpr std::size_t FRAMES = 4096;

std::vector<Stereo> program() {
  std::vector<Stereo> frames(FRAMES);
  for (std::size_t n = 0; n < FRAMES; ++n) {
    const auto x = static_cast<float>(0.9 * std::sin(0.05 * static_cast<double>(n)));
    frames[n] = {x, -0.7f * x};
  }
  return frames;
}

template <class Pair, class Process>
void run(benchmark::State& state, Process process) {
  const auto input = program();
  const Kernel2x kernel;
  const Curve curve = Curve::tape();
  // Made once outside the timed loop, so whatever the pair remembers carries over from one pass of
  // the block to the next.
  Pair pair{};
  for (auto _ : state)
    for (const Stereo& frame : input) benchmark::DoNotOptimize(process(pair, kernel, curve, frame));
  // Each iteration covers the whole block, hence the factor of 4096, and kIsRate divides the total
  // by the elapsed time.
  state.counters["stereo_frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
}

void BM_Shaper2xPair(benchmark::State& state) {
  run<std::array<Shaper2x, 2>>(state, [](auto& pair, const Kernel2x& k, const Curve& c, Stereo x) {
    return Shaper2x::process_pair(pair, k, c, x);
  });
}
BENCHMARK(BM_Shaper2xPair);

void BM_Shaper4xPair(benchmark::State& state) {
  run<std::array<Shaper4x, 2>>(state, [](auto& pair, const Kernel2x& k, const Curve& c, Stereo x) {
    return Shaper4x::process_pair(pair, c, k, x);
  });
}
BENCHMARK(BM_Shaper4xPair);

}  // namespace
