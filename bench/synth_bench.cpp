// The synth ladder alone: 1 to 32 voices stepped together over 128-frame runs of a detuned
// sawtooth-like input, each voice with its own phase of the 8-frame control step, released
// halfway through.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <vector>

#include "dsp/denormals.h"
#include "dsp/simd.h"
#include "dsp/synth.h"

namespace {

constexpr double RATE = 48000.0;
constexpr std::size_t RUN = 128;
// 375 runs of 128 frames make exactly 48000; the counters use the product, so they stay right if
// either changes.
constexpr std::size_t RUNS = 375;  // one second

// Cutoff and resonance rise with the voice number, from 400 and 1.5 at voice 0 to 3190 and 3.98 at
// voice 31, so no two lanes share a setting.
tesk::synth::Profile patch(std::size_t v) {
  tesk::synth::Profile p;
  p.cutoff = 400.0f + 90.0f * float(v);
  p.env_octaves = 3.0f;
  p.resonance = 1.5f + 0.08f * float(v);
  p.drive = 1.4f;
  p.output = 0.8f;
  p.filter_env = {0.01f, 0.4f, 0.3f, 0.3f};
  p.amp_env = {0.005f, 0.5f, 0.7f, 0.3f};
  return p;
}

// Voices: state.range(0); vector forms: state.range(1) (0 the baseline, 1 AVX2 where present).
void BM_SynthLadder(benchmark::State& state) {
  const auto voices = static_cast<std::size_t>(state.range(0));
  const bool was = tesk::simd::use_avx2(state.range(1) != 0);
  const tesk::ScopedFlushDenormals flush;
  std::vector<std::array<float, RUN>> io(voices);
  std::vector<double> phase(voices);
  double seconds = 0.0;
  for (auto _ : state) {
    // Fresh states let every iteration play the whole note from its start. All are built before
    // any lane takes an address, since growing the vector later would leave those pointers
    // dangling.
    std::vector<tesk::synth::State> states;
    states.reserve(voices);
    for (std::size_t v = 0; v < voices; ++v) states.emplace_back(patch(v));
    std::vector<tesk::synth::Lane> lanes(voices);
    // The clock starts after the states are built; the span covers filling the input as well as
    // stepping the ladder.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t r = 0; r < RUNS; ++r) {
      const std::uint64_t frame = r * RUN;
      for (std::size_t v = 0; v < voices; ++v) {
        const double step = (110.0 + 0.7 * double(v)) / RATE;
        for (std::size_t k = 0; k < RUN; ++k) {
          phase[v] += step;
          // One subtraction is enough, as the step stays far below 1 (about 0.0027 at voice 31).
          if (phase[v] >= 1.0) phase[v] -= 1.0;
          io[v][k] = float(0.4 * (2.0 * phase[v] - 1.0));
        }
        tesk::synth::Lane& lane = lanes[v];
        lane.state = &states[v];
        lane.samples = io[v].data();
        // Voice 5 starts at sample 5 and voice 8 at 0 again.
        lane.begin = r == 0 ? v % 8 : 0;  // staggered control steps
        lane.end = RUN;
        lane.onset = double(lane.begin) / RATE;
        // Integer division gives run 187, so release falls at frame 23936, about 0.499 s.
        if (r >= RUNS / 2) lane.released_at = double(RUNS / 2 * RUN) / RATE;
      }
      tesk::synth::run(lanes, frame, RATE);
      benchmark::DoNotOptimize(io.data());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  tesk::simd::use_avx2(was);
  // Ten iterations in 0.5 s give 20, whatever the voice count.
  state.counters["realtime_x"] = double(state.iterations()) * double(RUNS * RUN) / RATE / seconds;
  state.counters["ns_per_voice_frame"] =
      seconds * 1e9 / (double(state.iterations()) * double(RUNS * RUN) * double(voices));
}

BENCHMARK(BM_SynthLadder)
    ->ArgsProduct({{1, 4, 8, 16, 32}, {0, 1}})
    ->ArgNames({"voices", "avx2"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
