#include <benchmark/benchmark.h>

#include <cmath>
#include <span>
#include <vector>

#include "dsp/chain/chain.h"

namespace {

using namespace tesk::chain;

constexpr double RATE = 48000.0;
constexpr int BLOCK = 1024;

// A typical bus ending: a three-band equaliser, a width block with mono bass and a trim.
ChainSpec typical() {
  const Kind eq = kinds::Eq{{EqBand{EqShape::Highpass, 24}, EqBand{EqShape::Peak, 12}, EqBand{EqShape::HighShelf, 12}}};
  return {{{eq, {40, 0.7071067811865476, 0, 900, 1.2, -3, 8000, 0.7071067811865476, 2.5, 1}, Field::Attitude},
           {kinds::Width{}, {1.2, 160, 1}, Field::Attitude},
           {kinds::Gain{}, {-3, 0, 1}, Field::Attitude}},
          1};
}

void run(benchmark::State& state, const ChainSpec& spec) {
  auto chain = Chain::prepare(spec, RATE);
  if (!chain) {
    state.SkipWithError(chain.error().message().c_str());
    return;
  }
  std::vector<Frame> input(BLOCK);
  for (int i = 0; i < BLOCK; ++i)
    input[i] = {static_cast<float>(0.5 * std::sin(i * 0.031)), static_cast<float>(0.5 * std::sin(i * 0.047 + 1))};
  const KeyInputs keys{};
  // Arg: 1 frame at a time, or runs of that many frames, as a bus hands them over (a patch bus
  // hands over whole 256-frame blocks).
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::vector<KeyInputs> run_keys(length);
  std::vector<Frame> frames(BLOCK);
  for (auto _ : state) {
    if (length == 1) {
      for (const Frame& f : input) benchmark::DoNotOptimize(chain->process(f, keys));
      continue;
    }
    frames = input;
    for (std::size_t n = 0; n < frames.size(); n += length)
      chain->process_frames(std::span(frames).subspan(n, length), run_keys);
    benchmark::DoNotOptimize(frames.data());
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * BLOCK, benchmark::Counter::kIsRate);
}

void BM_ChainEqWidthGain(benchmark::State& state) { run(state, typical()); }
void BM_ChainEmpty(benchmark::State& state) { run(state, {}); }

BENCHMARK(BM_ChainEqWidthGain)->Arg(1)->Arg(64)->Arg(256)->ArgName("run");
BENCHMARK(BM_ChainEmpty)->Arg(1)->Arg(64)->ArgName("run");

}  // namespace
