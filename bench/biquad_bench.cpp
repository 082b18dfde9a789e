#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "dsp/biquad.h"

namespace {

constexpr std::size_t FRAMES = 4096;

std::vector<float> noise() {
  std::vector<float> x(FRAMES);
  std::uint32_t s = 1;
  for (float& v : x) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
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

}  // namespace
