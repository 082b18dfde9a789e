#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/simd.h"
#include "dsp/waveform.h"

namespace {

constexpr std::uint64_t FRAMES = 4096;
constexpr std::size_t RUN = 128;
constexpr std::size_t VOICES = 32;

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

// Oscillators a semitone apart from 110 Hz, each rendering 128-frame runs in turn as voices do, so
// that the tables are read across many levels at once. Arguments: wave kind, AVX2 allowed.
struct Voices {
  tesk::waveform::WaveTable table;
  std::array<tesk::waveform::Oscillator, VOICES> oscillators{};
  std::array<float, VOICES> hz{};
  std::vector<float> out = std::vector<float>(RUN);

  explicit Voices(std::uint8_t kind) : table(*tesk::waveform::WaveTable::create(kind, 48000)) {
    for (std::size_t v = 0; v < VOICES; ++v) hz[v] = 110.0f * std::exp2(static_cast<float>(v) / 12.0f);
  }
};

void BM_OscillatorRuns(benchmark::State& state) {
  Voices voices(static_cast<std::uint8_t>(state.range(0)));
  const bool was = tesk::simd::use_avx2(state.range(1) != 0);
  std::uint64_t frame = 0;
  for (auto _ : state) {
    for (std::size_t v = 0; v < VOICES; ++v) {
      const float hz = voices.hz[v];
      voices.oscillators[v].run(voices.table, frame, RUN, false, hz, hz * voices.table.steps_per_hz,
                                voices.out.data());
      benchmark::DoNotOptimize(voices.out.data());
    }
    frame += RUN;
  }
  tesk::simd::use_avx2(was);
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * RUN * VOICES), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OscillatorRuns)
    ->ArgNames({"kind", "avx2"})
    ->Args({tesk::waveform::SINE, 0})
    ->Args({tesk::waveform::SAWTOOTH, 0})
    ->Args({tesk::waveform::SINE, 1})
    ->Args({tesk::waveform::SAWTOOTH, 1});

// One oscillator at a steady frequency, so that the levels it reads stay in the first cache and
// the reads alone are timed. Arguments: wave kind, frequency in Hz, AVX2 allowed.
void BM_OscillatorSteady(benchmark::State& state) {
  const auto table = *tesk::waveform::WaveTable::create(static_cast<std::uint8_t>(state.range(0)), 48000);
  const auto hz = static_cast<float>(state.range(1));
  const bool was = tesk::simd::use_avx2(state.range(2) != 0);
  tesk::waveform::Oscillator osc;
  std::vector<float> out(RUN);
  std::uint64_t frame = 0;
  for (auto _ : state) {
    osc.run(table, frame, RUN, false, hz, hz * table.steps_per_hz, out.data());
    benchmark::DoNotOptimize(out.data());
    frame += RUN;
  }
  tesk::simd::use_avx2(was);
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * RUN), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OscillatorSteady)
    ->ArgNames({"kind", "hz", "avx2"})
    ->Args({tesk::waveform::SINE, 440, 0})
    ->Args({tesk::waveform::SAWTOOTH, 440, 0})
    ->Args({tesk::waveform::SINE, 440, 1})
    ->Args({tesk::waveform::SAWTOOTH, 440, 1});

// The same voices with a vibrato: the frequency moves every frame, given as octaves from the
// voice's base, in blocked or exact mode; every run goes up and back down the same sweep, worked
// out beforehand. A creeping sweep, as a slow drift moves a pitch, keeps its single-precision
// frequency for a few frames at a time. Oscillators run together go four at a call, as a voice's
// moving table sources go, or eight, as two voices' go. Arguments: exact mode, AVX2 allowed,
// creeping, oscillators a call (0 for one at a time).
void BM_OscillatorVarying(benchmark::State& state) {
  Voices voices(tesk::waveform::SQUARE);
  const bool exact = state.range(0) != 0;
  const bool was = tesk::simd::use_avx2(state.range(1) != 0);
  const float depth = state.range(2) != 0 ? 3e-7f : 0.02f;
  std::vector<float> octaves(RUN);
  std::vector<std::vector<float>> hz(VOICES, std::vector<float>(RUN)), increment = hz;
  for (std::size_t k = 0; k < RUN; ++k) octaves[k] = depth * std::sin(static_cast<float>(k) * 0.049f);
  for (std::size_t v = 0; v < VOICES; ++v)
    for (std::size_t k = 0; k < RUN; ++k) {
      hz[v][k] = voices.hz[v] * std::exp2(octaves[k]);
      increment[v][k] = hz[v][k] * voices.table.steps_per_hz;
    }
  const auto together = static_cast<std::size_t>(state.range(3));
  std::vector<float> outs(8 * RUN);
  std::uint64_t frame = 0;
  for (auto _ : state) {
    if (together != 0) {
      for (std::size_t v = 0; v < VOICES; v += together) {
        std::array<tesk::waveform::Oscillator::Varying, 8> runs;
        for (std::size_t l = 0; l < together; ++l)
          runs[l] = {&voices.oscillators[v + l], &voices.table, exact, hz[v + l].data(), increment[v + l].data(),
                     voices.hz[v + l], octaves.data(), outs.data() + l * RUN};
        tesk::waveform::Oscillator::run_varying(std::span(runs.data(), together), frame, RUN);
        benchmark::DoNotOptimize(outs.data());
      }
    } else {
      for (std::size_t v = 0; v < VOICES; ++v) {
        voices.oscillators[v].run_varying(voices.table, frame, RUN, exact, hz[v].data(), increment[v].data(),
                                          voices.hz[v], octaves.data(), voices.out.data());
        benchmark::DoNotOptimize(voices.out.data());
      }
    }
    frame += RUN;
  }
  tesk::simd::use_avx2(was);
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * RUN * VOICES), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OscillatorVarying)
    ->ArgNames({"exact", "avx2", "creep", "together"})
    ->Args({0, 0, 0, 0})
    ->Args({1, 0, 0, 0})
    ->Args({0, 1, 0, 0})
    ->Args({1, 1, 0, 0})
    ->Args({0, 1, 1, 0})
    ->Args({0, 0, 1, 4})
    ->Args({0, 1, 0, 4})
    ->Args({0, 1, 1, 4})
    ->Args({0, 0, 1, 8})
    ->Args({0, 1, 0, 8})
    ->Args({0, 1, 1, 8});

// Voices of sawtooths a few cents apart, as a stack of detuned oscillators sounds, each voice's
// runs read one after another or together. Arguments: together, AVX2 allowed, sawtooths a voice.
void BM_OscillatorStacks(benchmark::State& state) {
  const auto stack = static_cast<std::size_t>(state.range(2));
  Voices voices(tesk::waveform::SAWTOOTH);
  const bool together = state.range(0) != 0;
  const bool was = tesk::simd::use_avx2(state.range(1) != 0);
  std::vector<tesk::waveform::Oscillator> oscillators(VOICES * stack);
  std::vector<float> out(stack * RUN);
  std::vector<tesk::waveform::SteadyRun> runs;
  for (std::size_t v = 0; v < VOICES; ++v)
    for (std::size_t s = 0; s < stack; ++s) {
      const float hz = voices.hz[v] * std::exp2((static_cast<float>(s) - 3.0f) * 12.0f / 1200.0f);
      runs.push_back({&oscillators[v * stack + s], &voices.table, false, hz, hz * voices.table.steps_per_hz,
                      out.data() + s * RUN});
    }
  std::uint64_t frame = 0;
  for (auto _ : state) {
    for (std::size_t v = 0; v < VOICES; ++v) {
      const std::span<const tesk::waveform::SteadyRun> voice(runs.data() + v * stack, stack);
      if (together) {
        tesk::waveform::Oscillator::run_together(voice, frame, RUN);
      } else {
        for (const auto& r : voice) r.oscillator->run(*r.table, frame, RUN, r.exact, r.hz, r.increment, r.out);
      }
      benchmark::DoNotOptimize(out.data());
    }
    frame += RUN;
  }
  tesk::simd::use_avx2(was);
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * RUN * VOICES * stack), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OscillatorStacks)
    ->ArgNames({"together", "avx2", "stack"})
    ->Args({0, 0, 7})
    ->Args({1, 0, 7})
    ->Args({0, 1, 7})
    ->Args({1, 1, 7})
    ->Args({1, 1, 2})
    ->Args({1, 1, 3});

}  // namespace
