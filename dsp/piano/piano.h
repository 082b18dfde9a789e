#pragma once

// The sampled piano family as the engine and the voice reach it. The sampled voice model is not
// built yet: its profiles are refused.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "dsp/error.h"
#include "dsp/piano/resources.h"

namespace tesk {
class ModalVoice;
}

namespace tesk::piano {

struct Layer {
  double gain = 0.0;
  std::uint8_t layer = 0;
};

struct SampledProfile {
  std::array<Layer, 2> layers{};
  std::size_t layer_count = 0;
  double attack = 0.0;
  double level = 0.0;
  double release = 0.0;
  double cutoff = 0.0;
  double q = 0.0;

  bool valid() const;
};

// The per-voice sampled state, held inline in the voice.
class State {
 public:
  static std::expected<State, Error> pending_profile(const SampledProfile& profile, double rate, double onset);
  static std::expected<State, Error> with_profile(resources::Bank& resources, std::uint64_t clock,
                                                  const SampledProfile& profile, double rate, double onset);

  std::uint8_t retain(resources::Bank& resources);
  void release(resources::Bank& resources);
  std::uint8_t bend(double semitones);
  std::expected<std::pair<float, float>, Error> sample(resources::Bank& resources, const ModalVoice& voice);
  bool ended() const { return false; }
  bool holds_samples() const { return false; }
  // The number of recordings the state plays.
  unsigned activity() const { return 0; }

  // Set once by the voice's release.
  std::optional<double> release_time;
  double bend_value = 0.0;
};

}  // namespace tesk::piano
