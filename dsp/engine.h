#pragma once

#include <cstdint>

namespace tesk {

// The caller-chosen id of a sounding voice.
using VoiceId = std::uint32_t;

// The start values of a voice.
struct VoiceParams {
  double key = 60.0;       // MIDI key, fractions allowed
  double velocity = 0.0;   // 0..1
  double onset = 0.0;      // seconds on the engine clock
  double release = 0.0;    // seconds
  double brightness = 0.0;
  double gain = 1.0;       // the voice's starting volume, linear
  double attack = 0.0;     // seconds
};

}  // namespace tesk
