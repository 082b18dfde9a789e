/*
 * Times InstrumentEngine rendering stereo frames one by one while a chosen number of voices
 * sounds. Set-up prepares the waveforms, then starts the voices from one shared profile on rising
 * keys; the timed loop renders blocks of 512 frames. Voices are started once, so successive
 * iterations continue the same notes rather than striking them again.
 */
#include <benchmark/benchmark.h>

#include <array>

#include "dsp/engine.h"

namespace {

using namespace tesk;

constexpr double RATE = 48000.0;
constexpr std::size_t BLOCK = 512;
instrument::InstrumentProfile bell(std::size_t modes, std::uint8_t wave) {
  instrument::InstrumentProfile p;
  p.attack = 0.002;
  p.level = 0.3;
  p.release = 0.5;
  p.filter = {6000.0, 1.0};
  p.pan = 0.2f;
  // Each mode sets its own bit in active, so four modes give binary 1111. Ratios rise by 1.37 (1,
  // 2.37, 3.74) while level and decay shrink as 1 / (i + 1), leaving the second mode half of each.
  for (std::size_t i = 0; i < modes; ++i) {
    p.sources[i].ratio = 1.0 + 1.37 * static_cast<double>(i);
    p.sources[i].level = 0.3 / static_cast<double>(i + 1);
    p.sources[i].decay = 40.0 / static_cast<double>(i + 1);
    p.sources[i].wave = wave;
    p.active |= 1u << i;
  }
  return p;
}

void BM_RenderFrameModalVoices(benchmark::State& state) {
  auto made = InstrumentEngine::boxed(RATE);
  // The order matters: the engine is dereferenced only once it is known to exist.
  if (!made || (*made)->prepare_waveforms() != STATUS_SUCCESS) {
    state.SkipWithError("engine set-up failed");
    return;
  }
  InstrumentEngine& engine = **made;
  const auto voices = static_cast<VoiceId>(state.range(0));
  const auto modes = static_cast<std::size_t>(state.range(1));
  const instrument::InstrumentProfile profile = bell(modes, static_cast<std::uint8_t>(state.range(2)));
  for (VoiceId id = 0; id < voices; ++id) {
    VoiceParams params;
    // Keys climb one step per voice, so 32 voices span 36 to 67.
    params.key = 36.0 + static_cast<double>(id);
    params.velocity = 0.7;
    if (engine.start_profile(id, params, profile, 0, 0) != STATUS_SUCCESS) {
      state.SkipWithError("voice start failed");
      return;
    }
  }
  for (auto _ : state) {
    float sum = 0.0f;
    // As the player does: nothing but rendering happens until the end of the block.
    engine.render_horizon = engine.clock() + BLOCK;
    for (std::size_t i = 0; i < BLOCK; ++i) {
      std::array<float, 2> frame{0.0f, 0.0f};
      engine.render_frame(frame);
      sum += frame[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["modes_per_voice"] = static_cast<double>(modes);
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * BLOCK), benchmark::Counter::kIsRate);
}
// Voices, modes per voice (at most eleven), wave (255 the direct sine, 2 the sawtooth table).
BENCHMARK(BM_RenderFrameModalVoices)
    ->ArgsProduct({{1, 8, 32}, {4, 11}, {instrument::DIRECT_SINE, waveform::SAWTOOTH}})
    ->ArgNames({"voices", "modes", "wave"});

}  // namespace
