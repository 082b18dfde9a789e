#pragma once

// One patch's bus: the fixed processing between the engine and the patch's effect chain, the chain
// itself, the latency alignment, and the patch's control state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/chain/chain.h"
#include "dsp/compressor.h"
#include "dsp/engine.h"
#include "instrument/chain/controls.h"
#include "instrument/compile/controls.h"
#include "instrument/live.h"

namespace tesk::player {

using Stereo = std::array<float, 2>;

// The start values every bus derives its note values from.
inline constexpr VoiceParams BASE_VOICE{60.0, 0.7, 0.0, 0.7, 1.0, 1.0, 0.016};

// Host random values for a bus's noise burst: the fractional parts of k times the golden ratio.
std::vector<double> golden_noise(std::uint64_t frames);

struct Bus {
  std::optional<double> lowpass;  // Hz
  double gain = 1.0;
  double trim = 1.0;
  compressor::Parameters compressor_settings;
  std::optional<std::array<biquad::Biquad, 2>> filters;  // left, right
  chain::ChainControls chain_controls;
  std::vector<Stereo> ring;  // latency alignment
  std::size_t ring_position = 0;
  compressor::Compressor compressor;
  std::unique_ptr<chain::Chain> chain;
  std::size_t engine_bus = 0;
  compile::ControlValues values;
  VoiceParams voice;  // the last four are the bus part of every note
  std::array<float, 5> last_controls{};
  std::size_t patch = 0;
  // The chain's key records of one run: no tracks, no beat, notes only on a call's first frame.
  static constexpr std::size_t RUN = 256;
  std::array<chain::KeyInputs, RUN> keys{};

  // The bus of one patch with its plan installed in slot `patch`, generation 1; absent on any
  // failure.
  static std::optional<Bus> create(InstrumentEngine& engine, live::Plans& plans, std::size_t patch, double rate);

  // Compressor look-ahead plus chain latency, in frames.
  std::uint64_t latency() const;
  // Silence of `frames` frames, so that this bus delays its output to the player's latency.
  void align(std::uint64_t frames);

  // Engine frames, in place, through gain, lowpass, compressor, trim, chain and latency ring;
  // `onset` is the notes level of the first frame, the others have none.
  void process(std::span<chain::Frame> frames, float onset);
  // Clears the compressor, filters, chain and latency ring.
  void reset();
};

}  // namespace tesk::player
