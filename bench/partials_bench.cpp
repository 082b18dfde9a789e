#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/denormals.h"
#include "dsp/partials.h"

namespace {

using namespace tesk::partials;

constexpr double RATE = 48000.0;
constexpr std::size_t FRAMES = 4096;

void frames_per_second(benchmark::State& state) {
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
}

// The largest bank: four players of 128 partials on a low E, with noise.
Profile largest(Excitation excitation) {
  Profile p;
  p.excitation = excitation;
  p.position = 0.18f;
  p.partials = MAX_PARTIALS;
  p.players = MAX_PLAYERS;
  p.level = 0.5f;
  p.detune = 8.0f;
  p.vibrato = {5.0f, 8.0f, 0.2f};
  p.noise = {0.05f, 1200.0f};
  p.loss = {20.0f, 1e-8f};
  return p;
}

// A young note is restarted every second so that timing covers its attack and early decay.
void young(benchmark::State& state, Excitation excitation) {
  const Profile profile = largest(excitation);
  Bank bank(RATE);
  bank.start(profile, 41.2, 0.0);
  if (bank.played != MAX_PARTIALS) state.SkipWithError("the bank does not play every partial");
  std::size_t frame = 0, onset = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < FRAMES; ++n, ++frame) benchmark::DoNotOptimize(bank.sample(frame / RATE));
    if (frame - onset >= static_cast<std::size_t>(RATE)) {
      onset = frame;
      bank.start(profile, 41.2, onset / RATE);
    }
  }
  frames_per_second(state);
}

// A pluck rendered for 6 s has decayed through the range where unflushed gains would turn
// denormal; it must run at least as fast as a young one.
void BM_PartialsLargestPluckedDecayed(benchmark::State& state) {
  Bank bank(RATE);
  bank.start(largest(Pluck{0.02f}), 41.2, 0.0);
  std::size_t frame = 0;
  for (; frame < static_cast<std::size_t>(6.0 * RATE); ++frame) bank.sample(frame / RATE);
  for (auto _ : state)
    for (std::size_t n = 0; n < FRAMES; ++n, ++frame) benchmark::DoNotOptimize(bank.sample(frame / RATE));
  frames_per_second(state);
}

// One plucked player of 96 partials with a pitch glide, a fret slap and finger noise, held 2 s
// and struck again, rendered in 256-frame blocks with subnormals flushed as the engine renders.
void BM_PartialsHeldPluck(benchmark::State& state) {
  Profile p;
  p.excitation = Pluck{0.05f};
  p.position = 0.19f;
  p.partials = 96;
  p.players = 1;
  p.level = 0.35f;
  p.stiffness = 0.00006f;
  p.loss = {4.6f, 6e-7f};
  p.release = {14.0f, 1e-7f};
  p.pickup = 0.17f;
  p.noise = {0.02f, 2500.0f};
  p.fret = {0.05f, 1500.0f};
  p.glide = {4.0f, 0.03f};
  p.onset = 0.002f;
  const tesk::ScopedFlushDenormals flush;
  constexpr std::size_t BLOCK = 256;
  std::array<float, BLOCK> out{};
  Bank bank(RATE);
  std::uint64_t frame = 0, onset = 0;
  bank.start(p, static_cast<double>(state.range(0)), 0.0);
  for (auto _ : state) {
    for (std::size_t n = 0; n < FRAMES; n += BLOCK, frame += BLOCK) {
      if (frame - onset >= static_cast<std::uint64_t>(2.0 * RATE)) {
        onset = frame;
        bank.start(p, static_cast<double>(state.range(0)), static_cast<double>(onset) / RATE);
      }
      bank.render(frame, RATE, BLOCK, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  frames_per_second(state);
  state.counters["played"] = static_cast<double>(bank.played);
}
BENCHMARK(BM_PartialsHeldPluck)->Arg(82)->Arg(247);

void BM_PartialsLargestBowed(benchmark::State& state) { young(state, Bow{0.1f}); }
void BM_PartialsLargestPlucked(benchmark::State& state) { young(state, Pluck{0.02f}); }
BENCHMARK(BM_PartialsLargestBowed);
BENCHMARK(BM_PartialsLargestPlucked);
BENCHMARK(BM_PartialsLargestPluckedDecayed);

}  // namespace
