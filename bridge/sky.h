#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge/constellation_voices.h"

namespace tesk::sky {

inline constexpr std::size_t LIGHT_VALUES = 13;  // a light's values 0..12, without spins and class
inline constexpr std::size_t FRAME_LEN = constellation_voices::VOICES * LIGHT_VALUES;

// The light model of the editor's sky: one light-voice bank with checked input and a
// compact single-precision frame. Times are the caller's animation clock.
class Sky {
 public:
  // A velocity <= 0 is a note-off. Notes above 127 and non-finite values are ignored.
  void on(std::uint32_t note, float velocity, double time, double rotation);
  void off(std::uint32_t note, double time);
  void write_frame(std::span<float, FRAME_LEN> out) const;

 private:
  constellation_voices::VoiceBank bank_;
};

}  // namespace tesk::sky
