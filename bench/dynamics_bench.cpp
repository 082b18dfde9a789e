/*
 * Times the compressors, the dynamic equaliser and the limiter on one stereo test signal. A
 * benchmark builds its processor, then hands a lambda to run, which calls it frame by frame, or to
 * runs, which passes it spans of a working copy. Both report frames per second over the same 4096
 * frames, so the two ways of calling can be compared. The lambdas capture the processor by
 * reference, so its state carries on across iterations.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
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
    // The envelope restarts every 1024 frames, giving four strikes in the block; each falls from 1
    // to about 0.006, or -44 dB, before the next.
    const double envelope = std::exp(-static_cast<double>(n % 1024) / 200.0);
    const float x = static_cast<float>(envelope * std::sin(0.07 * static_cast<double>(n)));
    frames[n] = {x, 0.8f * x};
  }
  return frames;
}

// process must return a value, because the result goes straight to DoNotOptimize; a void callable
// would not compile.
template <class Process>
void run(benchmark::State& state, Process&& process) {
  const auto input = program();
  for (auto _ : state) {
    for (const auto& frame : input) benchmark::DoNotOptimize(process(frame));
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
}

// The same program in runs of `length` frames, as a bus hands them over.
template <class Frame, class Process>
void runs(benchmark::State& state, std::size_t length, Process&& process) {
  std::vector<Frame> input;
  // Converts to the processor's own frame type before timing starts.
  for (const auto& f : program()) input.push_back({f[0], f[1]});
  std::vector<Frame> frames(FRAMES);
  for (auto _ : state) {
    // Each pass starts from a fresh copy, so that processed frames are not fed back in; the copy
    // is part of the measured time.
    frames = input;
    // length must divide FRAMES, since subspan may not reach past the end: 4096 frames at 64 make
    // 64 runs.
    for (std::size_t n = 0; n < FRAMES; n += length) process(std::span(frames).subspan(n, length));
    benchmark::DoNotOptimize(frames.data());
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
}

// Runs as a bus hands them over.
constexpr std::size_t RUN = 64;

// Arg: 1 frame at a time, or runs.
void BM_BusCompressor(benchmark::State& state) {
  auto c = *tesk::compressor::Compressor::create(tesk::compressor::SUITE, RATE);
  if (state.range(0) == 1) {
    run(state, [&](const std::array<float, 2>& f) { return c.process(f); });
    return;
  }
  runs<tesk::compressor::Frame>(state, RUN, [&](std::span<tesk::compressor::Frame> frames) { c.process_frames(frames); });
}
BENCHMARK(BM_BusCompressor)->Arg(1)->Arg(RUN)->ArgName("run");

// Arg 0: peak detector, 1: rms; arg 1: 1 frame at a time, or runs.
void BM_ChainCompressor(benchmark::State& state) {
  using namespace tesk::chain;
  const double values[] = {-18, 3, 6, 0.01, 0.15, 0, 60, 0, 20000, 0.12, 0, 1};
  dynamics::Compressor c(KeySource{}, static_cast<dynamics::Detector>(state.range(0)), values, RATE);
  if (state.range(1) == 1) {
    run(state, [&](const std::array<float, 2>& f) { return c.process({f[0], f[1]}, {}); });
    return;
  }
  // One default key input for each frame of a run, matching the length of the spans handed over.
  const std::vector<KeyInputs> keys(RUN);
  runs<Frame>(state, RUN, [&](std::span<Frame> frames) { c.process_frames(frames, keys); });
}
BENCHMARK(BM_ChainCompressor)->ArgsProduct({{0, 1}, {1, RUN}})->ArgNames({"rms", "run"});

// Arg: band count.
void BM_DynamicEq(benchmark::State& state) {
  using namespace tesk::chain;
  const auto bands = static_cast<std::size_t>(state.range(0));
  // The flat list holds five leading values, eight per band and one trailing value, so eight bands
  // give 5 + 64 + 1 = 70.
  std::vector<double> values{6, 0, 20000, 0.12, 0};
  for (std::size_t j = 0; j < bands; ++j)
    values.insert(values.end(), {500.0 * static_cast<double>(j + 1), 1, -30, 2, 0.01, 0.15, 6, 0});
  values.push_back(1.0);
  const std::vector<DynamicBand> options(bands, {DynamicShape::Peak, DynamicMode::Compress});
  dynamics::DynamicEq eq(KeySource{}, options, values, RATE);
  run(state, [&](const std::array<float, 2>& f) { return eq.process({f[0], f[1]}, {}); });
}
BENCHMARK(BM_DynamicEq)->Arg(1)->Arg(8);

// Arg: 1 frame at a time, or runs.
void BM_Limiter(benchmark::State& state) {
  using namespace tesk::chain;
  const double values[] = {-6, 0.08, 6, 1};
  limiter::Limiter l(values, RATE);
  if (state.range(0) == 1) {
    run(state, [&](const std::array<float, 2>& f) { return l.process({f[0], f[1]}); });
    return;
  }
  runs<Frame>(state, RUN, [&](std::span<Frame> frames) { l.process_frames(frames); });
}
BENCHMARK(BM_Limiter)->Arg(1)->Arg(RUN)->ArgName("run");

}  // namespace
