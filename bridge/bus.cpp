/*
 * Builds the bus of a patch and runs its audio in place. Creation compiles the patch's text,
 * installs the resulting plan in the engine and takes the chain and bus settings from the
 * installed result. The player then reads the latency, sizes the ring with align and calls process
 * for each stretch of engine frames. Filters, compressor, chain and ring carry state between those
 * calls until reset clears it.
 */
#include "bridge/bus.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bridge/catalog.h"
#include "instrument/compile/compile.h"
#include "instrument/compile/instrument.h"
#include "instrument/registry.h"

namespace tesk::player {

std::vector<double> golden_noise(std::uint64_t frames) {
  std::vector<double> noise(frames);
  for (std::uint64_t k = 0; k < frames; ++k) {
    const double x = static_cast<double>(k) * 0.618033988749895;
    // For k = 2, x is about 1.236 and the value kept is about 0.236.
    noise[k] = x - std::floor(x);
  }
  return noise;
}

std::optional<Bus> Bus::create(InstrumentEngine& engine, live::Plans& plans, std::size_t patch, double rate) {
  if (patch >= catalog::PATCH_COUNT) return std::nullopt;
  const catalog::Patch& row = catalog::PATCHES[patch];
  const std::optional<std::string_view> text = suite::suite(row.id);
  if (!text) return std::nullopt;
  auto compiled = compile::compile(*text);
  if (!compiled) return std::nullopt;
  compile::CompiledInstrument& instrument = *compiled;

  // Everything needed from the instrument is read before Plan::create below, which takes it by
  // move.
  const compile::ControlValues values = instrument.default_controls();
  const VoiceParams voice = sound::voice_params(instrument, BASE_VOICE, {});
  if (!instrument.chain.has_value()) return std::nullopt;
  chain::ChainControls chain_controls(*instrument.chain, rate);

  const std::vector<double> noise = golden_noise(instrument.noise_frames(rate));
  auto plan = live::Plan::create(patch, 1, std::move(instrument), rate, noise);
  if (!plan) return std::nullopt;

  // The checks after install read what the callback left here: an Installed outcome is kept,
  // Retired is ignored, and a different one makes the creation fail.
  std::optional<live::Installed> installed;
  bool refused = false;
  plans.install(engine, std::move(*plan), [&](live::Outcome&& outcome) {
    if (auto* done = std::get_if<live::Installed>(&outcome)) {
      installed.emplace(std::move(*done));
    } else if (!std::holds_alternative<live::Retired>(outcome)) {
      refused = true;
    }
  });
  if (refused || !installed || installed->chain == nullptr) return std::nullopt;

  std::optional<std::array<biquad::Biquad, 2>> filters;
  // Two levels of absence: an empty outer result is a failure, an empty inner one means a bus
  // without lowpass, and process then skips the filter step.
  const auto coefficients = installed->bus.lowpass_coefficients(rate);
  if (!coefficients) return std::nullopt;
  if (coefficients->has_value())
    filters.emplace(std::array{biquad::Biquad{**coefficients}, biquad::Biquad{**coefficients}});
  // Nothing reads a patch bus's compressor meter.
  auto compressor = compressor::Compressor::create(installed->bus.compressor, rate, compressor::Metering::Off);
  if (!compressor) return std::nullopt;

  // The values follow the member order of Bus. The catalog defaults land in last_controls, so
  // Player::controls takes an equal first call as no change.
  return Bus{installed->bus.lowpass,
             installed->bus.gain,
             installed->bus.trim,
             installed->bus.compressor,
             filters,
             std::move(chain_controls),
             {},
             0,
             std::move(*compressor),
             std::move(installed->chain),
             installed->engine_bus,
             values,
             voice,
             row.defaults,
             patch};
}

std::uint64_t Bus::latency() const { return compressor.latency() + chain->latency(); }

void Bus::align(std::uint64_t frames) {
  // A count of 0 leaves the ring empty, which process takes as no delay.
  ring.assign(frames, Stereo{0.0f, 0.0f});
  ring_position = 0;
}

void Bus::process(std::span<chain::Frame> frames, float onset) {
  const auto g = static_cast<float>(gain);
  const auto t = static_cast<float>(trim);
  std::array<compressor::Frame, RUN> squeezed;
  // Runs are capped at RUN because squeezed and keys hold that many; 600 frames go as 256, 256 and
  // 88.
  for (std::size_t start = 0; start < frames.size(); start += RUN) {
    const std::span<chain::Frame> run = frames.subspan(start, std::min(RUN, frames.size() - start));
    const std::span<compressor::Frame> head = std::span(squeezed).first(run.size());
    for (std::size_t k = 0; k < run.size(); ++k) head[k] = {run[k].left * g, run[k].right * g};
    if (filters) {
      biquad::Pair pair((*filters)[0], (*filters)[1]);
      for (compressor::Frame& f : head) biquad::store_pair(f.data(), pair.process(biquad::load_pair(f.data())));
      pair.store((*filters)[0], (*filters)[1]);
    }
    compressor.process_frames(head);
    for (std::size_t k = 0; k < run.size(); ++k) run[k] = {head[k][0] * t, head[k][1] * t};
    // keys[0] serves the first frame of each run, so it must be cleared from the second run on or
    // the onset would repeat.
    keys[0].notes = start == 0 ? onset : 0.0f;
    chain->process_frames(run, std::span<const chain::KeyInputs>(keys).first(run.size()));
  }
  keys[0].notes = 0.0f;
  if (ring.empty()) return;
  // The frames trade places with the ring's oldest, a stretch up to the ring's end at a time.
  for (std::size_t i = 0; i < frames.size();) {
    // With a ring of 100 at position 90, 30 frames go as 10 and then 20, leaving the position at
    // 20.
    const std::size_t n = std::min(frames.size() - i, ring.size() - ring_position);
    Stereo* const delayed = ring.data() + ring_position;
    chain::Frame* const f = frames.data() + i;
    for (std::size_t k = 0; k < n; ++k) {
      const chain::Frame out{delayed[k][0], delayed[k][1]};
      delayed[k] = {f[k].left, f[k].right};
      f[k] = out;
    }
    i += n;
    ring_position = ring_position + n == ring.size() ? 0 : ring_position + n;
  }
}

void Bus::reset() {
  compressor.reset();
  if (filters) {
    // Rebuilding from the coefficients drops the filter's memory and keeps its tuning.
    for (biquad::Biquad& f : *filters) f = biquad::Biquad{f.coefficients};
  }
  chain->reset();
  std::fill(ring.begin(), ring.end(), Stereo{0.0f, 0.0f});
  ring_position = 0;
}

}  // namespace tesk::player
