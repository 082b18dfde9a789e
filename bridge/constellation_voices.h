#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bridge/held_notes.h"

namespace tesk::constellation_voices {

inline constexpr std::size_t VOICES = 16;
inline constexpr std::size_t STRIDE = 17;                      // values per light in a frame
inline constexpr std::size_t FRAME_LEN = VOICES * STRIDE + 3;  // then held count, next voice, note count

// One light, in frame order. Times are in the caller's clock.
struct Light {
  double x = 0.0, y = 1.0, z = 0.0;  // unit direction, y up
  double start = -10.0;
  double release = -10.0;  // far in the future while the note is down
  double level = 0.0;
  double width = 0.5;  // angular
  double swirl = 0.5;  // signed
  double attack = 0.1;
  double release_span = 2.0;
  double ring_speed = 1.5707963267948966;
  double ring_width = 0.26;
  double ring_tint = 0.0;
  std::array<double, 3> spin{};
  std::uint32_t latitude_class = 7;  // 0 at the poles .. 7 at the equator
};

// Start values of a note: time, rotation of the viewer about the vertical axis, three spins.
using Params = std::array<double, 5>;

// Up to 16 lights for played notes, reused round robin (the oldest light goes first,
// held or not); a generation per light keeps a late note-off from touching its successor.
class VoiceBank {
 public:
  std::uint32_t note_on(const Params& params, double key, double velocity);
  // The voice the released note had, or nothing when the key was not held.
  std::optional<std::uint32_t> note_off(double key, double time);
  bool has(double key) const { return held_.holds(key); }
  std::size_t held() const { return held_.size(); }
  void reset();
  void reset_spins();
  void write_frame(std::span<double, FRAME_LEN> frame) const;

 private:
  held_notes::HeldNotes held_;
  std::array<Light, VOICES> lights_{};
  std::array<std::uint64_t, VOICES> generations_{};
  std::uint64_t serial_ = 0;
  std::uint32_t next_voice_ = 0;
  double note_count_ = 0.0;
};

}  // namespace tesk::constellation_voices
