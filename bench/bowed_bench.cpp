#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <vector>

#include "dsp/bowed.h"
#include "dsp/denormals.h"

namespace {

using namespace tesk::bowed;

constexpr double RATE = 48000.0;
constexpr std::size_t FRAMES = 4096;

// A section of `players` players at `hz`; a width gives three bow contacts.
void BM_BowedSection(benchmark::State& state) {
  Profile p;
  p.players = static_cast<std::uint64_t>(state.range(0));
  p.position = 0.1f;
  p.pressure = 0.6f;
  p.speed = 0.3f;
  p.attack = 0.08f;
  p.bite = 1.5f;
  p.settle = 0.5f;
  p.release = 0.2f;
  p.vibrato_rate = 5.0f;
  p.vibrato_depth = 12.0f;
  p.detune = 6.0f;
  p.stagger = 0.02f;
  p.noise = 0.2f;
  p.brightness = 12.0f;
  p.loss = 0.03f;
  p.body = 0.9f;
  p.level = 1.0f;
  p.width = static_cast<float>(state.range(2)) / 100.0f;
  Section s(RATE);
  s.start(p, static_cast<double>(state.range(1)), 0.0);
  // In blocks, as the engine renders, with subnormals flushed as the C interface does.
  const tesk::ScopedFlushDenormals flush;
  constexpr std::size_t BLOCK = 256;
  std::array<float, BLOCK> mono{}, side{};
  std::uint64_t frame = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < FRAMES; n += BLOCK, frame += BLOCK) {
      s.render(frame, RATE, BLOCK, mono.data(), side.data());
      benchmark::DoNotOptimize(mono.data());
    }
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
  state.counters["render_cost"] = s.render_cost();
}
// Three players as the suite's strings bow them.
Profile trio() {
  Profile p;
  p.players = 3;
  p.position = 0.155f;
  p.pressure = 0.5f;
  p.speed = 0.6f;
  p.attack = 0.2f;
  p.bite = 1.5f;
  p.release = 0.15f;
  p.brightness = 19.0f;
  p.loss = 0.02f;
  p.body = 1.0f;
  p.level = 0.35f;
  return p;
}

// Starting a note on a section that has played: what a re-strike costs at the block it falls in.
void BM_BowedStart(benchmark::State& state) {
  const Profile p = trio();
  Section s(RATE);
  double onset = 0.0;
  for (auto _ : state) {
    s.start(p, 220.0, onset);
    onset += 1.0 / RATE;
    benchmark::DoNotOptimize(s.players[0].bridge_ring.data());
  }
}
BENCHMARK(BM_BowedStart);

// `sections` notes of three players each, as the engine renders a chord: in 128-frame runs,
// rendered one section after another (0) or noted and rendered side by side (1).
void BM_BowedChord(benchmark::State& state) {
  const auto sections = static_cast<std::size_t>(state.range(0));
  const bool together = state.range(1) != 0;
  Profile p = trio();
  p.settle = 0.3f;
  p.vibrato_rate = 5.2f;
  p.vibrato_depth = 15.0f;
  p.vibrato_delay = 0.12f;
  p.detune = 1.0f;
  p.stagger = 0.017f;
  p.noise = 0.1f;
  Pool pool(sections, RATE);
  for (std::size_t s = 0; s < sections; ++s) pool[s].start(p, 82.4 * std::exp2(static_cast<double>(s) / 12.0), 0.0);
  const tesk::ScopedFlushDenormals flush;
  constexpr std::size_t RUN = 128;
  std::vector<std::array<float, RUN>> mono(sections), side(sections);
  std::uint64_t frame = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < FRAMES; n += RUN, frame += RUN) {
      for (std::size_t s = 0; s < sections; ++s) {
        if (together) pool[s].defer();
        pool[s].render(frame, RATE, RUN, mono[s].data(), side[s].data());
      }
      if (together) pool.render_deferred();
      benchmark::DoNotOptimize(mono.data());
    }
  }
  state.counters["section_frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * FRAMES * sections), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BowedChord)->ArgsProduct({{4, 32}, {0, 1}})->ArgNames({"sections", "together"});

// Arguments: players, note in Hz, bow width in hundredths. The last is the heaviest section:
// four players, three contacts and four times oversampling.
BENCHMARK(BM_BowedSection)
    ->Args({1, 220, 0})
    ->Args({3, 110, 0})
    ->Args({3, 440, 0})
    ->Args({4, 220, 10})
    ->Args({4, 1760, 10});

}  // namespace
