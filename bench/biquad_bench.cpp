/*
 * Times biquad sections on a fixed block of pseudo-random noise: sample by sample through process
 * and process_automated, and in stereo runs through a cascade. Each benchmark builds its filters
 * and input before the timed loop, so only filtering, plus a buffer copy in the cascade, is
 * measured. Filter state carries over from one iteration to the next.
 */
#include <benchmark/benchmark.h>

#include <cstddef>
#include <span>
#include <vector>

#include "dsp/biquad.h"

namespace {

constexpr std::size_t FRAMES = 4096;

std::vector<float> noise() {
  std::vector<float> x(FRAMES);
  // Xorshift needs a nonzero seed, since zero would stay zero. A fixed seed gives each benchmark
  // the same signal.
  std::uint32_t s = 1;
  for (float& v : x) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // Maps the 32-bit range onto -1 to 1: the first value, 270369, becomes about -0.99987.
    v = static_cast<float>(s) * 0x1p-32f * 2.0f - 1.0f;
  }
  return x;
}

void frames_per_second(benchmark::State& state, std::size_t per_iteration) {
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * per_iteration), benchmark::Counter::kIsRate);
}

// A section run on single-precision samples, the way the bus and effect filters use it.
void BM_BiquadProcess(benchmark::State& state) {
  const auto input = noise();
  tesk::biquad::Biquad b(*tesk::biquad::Coefficients::create(tesk::biquad::Kind::Peaking, 48000, 1000, 2, 6));
  for (auto _ : state)
    for (float x : input) benchmark::DoNotOptimize(static_cast<float>(b.process(x)));
  frames_per_second(state, FRAMES);
}
BENCHMARK(BM_BiquadProcess);

void BM_BiquadProcessAutomated(benchmark::State& state) {
  const auto input = noise();
  tesk::biquad::Biquad b(*tesk::biquad::Coefficients::rbj(tesk::biquad::Kind::Lowpass, 48000, 3000, 0.7, 0));
  for (auto _ : state)
    for (float x : input) benchmark::DoNotOptimize(b.process_automated(x));
  frames_per_second(state, FRAMES);
}
BENCHMARK(BM_BiquadProcessAutomated);

// Stereo frames through a cascade of sections in runs of 16, as an equaliser between control
// ticks.
void BM_BiquadCascade(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto input = noise();
  std::vector<tesk::biquad::Pair> pairs;
  for (std::size_t k = 0; k < count; ++k) {
    const tesk::biquad::Biquad b(
        *tesk::biquad::Coefficients::rbj(tesk::biquad::Kind::Peaking, 48000, 300.0 * (k + 1), 1.0, 3.0));
    pairs.emplace_back(b, b);
  }
  std::vector<float> samples(input.size());
  constexpr std::size_t RUN = 16;
  for (auto _ : state) {
    // Restores the noise, so that no pass filters the output of the one before.
    samples = input;
    // n counts stereo frames, hence the offset 2 * n: 4096 floats are 2048 frames, or 128 runs.
    for (std::size_t n = 0; n + RUN <= samples.size() / 2; n += RUN) {
      tesk::biquad::cascade(pairs, samples.data() + 2 * n, RUN);
    }
    benchmark::DoNotOptimize(samples.data());
  }
  frames_per_second(state, FRAMES / 2);
}
BENCHMARK(BM_BiquadCascade)->Arg(2)->Arg(3)->Arg(4)->Arg(8)->ArgName("sections");

}  // namespace
