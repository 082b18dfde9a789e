#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dsp/biquad.h"
#include "dsp/compressor.h"
#include "dsp/denormals.h"
#include "dsp/engine.h"
#include "instrument/chain/compiled.h"
#include "instrument/compile/compile.h"
#include "instrument/registry.h"

namespace {

using namespace tesk;

constexpr double RATE = 48000.0;
constexpr std::size_t BLOCK = 256;
constexpr std::size_t NOTES = 32;
constexpr std::uint64_t RESTRIKE = 2 * 48000;  // frames between re-strikes
constexpr std::int64_t SECONDS = 12;            // audio rendered per run

// What the player runs after the engine: bus gain, the optional lowpass pair, the bus
// compressor, the trim and the effect chain.
struct Bus {
  double gain = 1.0;
  double trim = 1.0;
  std::optional<std::array<biquad::Biquad, 4>> lowpass;  // left pair, right pair
  std::optional<compressor::Compressor> compressor;
  std::unique_ptr<chain::Chain> chain;

  std::array<float, 2> process(std::array<float, 2> frame) {
    float l = static_cast<float>(frame[0] * gain), r = static_cast<float>(frame[1] * gain);
    if (lowpass) {
      l = static_cast<float>((*lowpass)[1].process((*lowpass)[0].process(l)));
      r = static_cast<float>((*lowpass)[3].process((*lowpass)[2].process(r)));
    }
    if (compressor) {
      const compressor::Frame out = compressor->process({l, r});
      l = out[0];
      r = out[1];
    }
    l = static_cast<float>(l * trim);
    r = static_cast<float>(r * trim);
    if (chain) {
      const chain::Frame out = chain->process({l, r}, {});
      l = out.left;
      r = out.right;
    }
    return {l, r};
  }
};

struct Setup {
  std::optional<compile::CompiledInstrument> instrument;
  std::unique_ptr<InstrumentEngine> engine;
  compile::ControlValues controls;
  Bus bus;
  VoiceId next = 1;
  std::array<VoiceId, NOTES> held{};
};

std::string set_up(std::string_view id, bool whole, Setup& s) {
  const auto text = suite::suite(id);
  if (!text) return "no such suite document";
  auto compiled = compile::compile(*text);
  if (!compiled) return compiled.error().display();
  s.instrument.emplace(std::move(*compiled));
  auto engine = InstrumentEngine::boxed(RATE);
  if (!engine) return "engine";
  s.engine = std::move(*engine);
  if (s.instrument->prepare(*s.engine, {}) != STATUS_SUCCESS) return "prepare";
  s.controls = s.instrument->default_controls();
  if (!whole) return {};
  const compile::BusProfile& profile = s.instrument->bus;
  s.bus.gain = profile.gain;
  s.bus.trim = profile.trim;
  const auto c = profile.lowpass_coefficients(RATE);
  if (!c) return "bus lowpass";
  if (*c) s.bus.lowpass = {biquad::Biquad(**c), biquad::Biquad(**c), biquad::Biquad(**c), biquad::Biquad(**c)};
  auto comp = compressor::Compressor::create(profile.compressor, RATE);
  if (!comp) return "bus compressor";
  s.bus.compressor.emplace(std::move(*comp));
  if (s.instrument->chain) {
    auto prepared = s.instrument->chain->prepare(RATE, s.instrument->chain->default_inputs(), chain::NoFiles{});
    if (!prepared) return prepared.error().display();
    s.bus.chain = std::move(*prepared);
  }
  return {};
}

// As a player does when all 32 keys are re-pressed: each stolen voice stops at once and a new
// one starts on its key, spread over the keyboard.
std::uint8_t strike(Setup& s) {
  InstrumentEngine& engine = *s.engine;
  for (std::size_t n = 0; n < NOTES; ++n) {
    if (s.held[n] != 0) {
      Command finish;
      finish.kind = Command::Kind::Finish;
      finish.id = s.held[n];
      engine.command(finish);
    }
    VoiceParams base;
    base.key = 28.0 + 2.0 * static_cast<double>(n);
    base.velocity = 0.45 + 0.5 * static_cast<double>((n * 7) % 11) / 10.0;
    base.onset = static_cast<double>(engine.clock()) / RATE;
    base.release = 0.7;
    base.brightness = 1.0;
    base.attack = 0.016;
    const VoiceParams params = sound::voice_params(*s.instrument, base);
    const VoiceId id = s.next++;
    const std::uint8_t status = s.instrument->start(engine, id, params, s.controls, 0, 9);
    if (status != STATUS_SUCCESS) return status;
    s.held[n] = id;
  }
  return STATUS_SUCCESS;
}

constexpr std::array<std::string_view, 11> PATCHES = {
    "tesk-clav",  "tesk-bells", "tesk-waves",          "tesk-synth", "tesk-star-saw", "tesk-bass",
    "tesk-strings", "tesk-piano", "tesk-electric-piano", "tesk-organ", "tesk-phase-77"};

// Every suite patch with 32 notes re-struck every 2 s, rendered in 256-frame calls: the engine
// alone (path 0) or with the bus and the effect chain (path 1; the player's own benchmark times
// the whole C interface). Prints frames per second, the
// multiple of real time and the worst block as a share of its duration.
void BM_SuitePatch(benchmark::State& state) {
  const std::string_view id = PATCHES[static_cast<std::size_t>(state.range(0))];
  const bool whole = state.range(1) != 0;
  Setup s;
  if (const std::string error = set_up(id, whole, s); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  InstrumentEngine& engine = *s.engine;
  const ScopedFlushDenormals flush;  // as the C interface renders
  double worst = 0.0;
  double total = 0.0;
  float sink = 0.0f;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    if (engine.clock() % RESTRIKE == 0 && strike(s) != STATUS_SUCCESS) {
      state.SkipWithError("note start failed");
      return;
    }
    engine.render_horizon = engine.clock() + BLOCK;
    for (std::size_t i = 0; i < BLOCK; ++i) {
      std::array<float, 2> frame{0.0f, 0.0f};
      engine.render_frame(frame);
      if (whole) frame = s.bus.process(frame);
      sink += frame[0] + frame[1];
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);
    worst = std::max(worst, seconds);
    total += seconds;
  }
  benchmark::DoNotOptimize(sink);
  const double frames = static_cast<double>(state.iterations() * BLOCK);
  state.SetLabel(std::string(id) + (whole ? " whole path" : " engine"));
  state.counters["frames_per_second"] = frames / total;
  state.counters["x_real_time"] = frames / total / RATE;
  state.counters["worst_block_pct"] = 100.0 * worst / (static_cast<double>(BLOCK) / RATE);
}
BENCHMARK(BM_SuitePatch)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(PATCHES.size()) - 1, 1), {0, 1}})
    ->ArgNames({"patch", "path"})
    ->Iterations(SECONDS * 48000 / static_cast<std::int64_t>(BLOCK))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
