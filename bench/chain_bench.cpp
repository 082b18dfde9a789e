#include <benchmark/benchmark.h>

#include <cmath>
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
  for (auto _ : state) {
    for (const Frame& f : input) benchmark::DoNotOptimize(chain->process(f, keys));
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * BLOCK, benchmark::Counter::kIsRate);
}

void BM_ChainEqWidthGain(benchmark::State& state) { run(state, typical()); }
void BM_ChainEmpty(benchmark::State& state) { run(state, {}); }

BENCHMARK(BM_ChainEqWidthGain);
BENCHMARK(BM_ChainEmpty);

}  // namespace
