#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "dsp/biquad.h"
#include "dsp/chain/kind.h"
#include "dsp/chain/util.h"

namespace tesk::chain {

// The control cadence: true on the first frame and every 16th after, when the block's control
// update runs before the frame.
inline bool control_due(std::uint32_t& countdown) {
  const bool due = countdown == 0;
  if (due) countdown = 16;
  --countdown;
  return due;
}

namespace dynamics {

// Notes and beat are levels, not audio.
constexpr bool is_level(const KeySource& source) {
  return source.tag == KeySource::Tag::Notes || source.tag == KeySource::Tag::Beat;
}

// Turns the block's key source into a stereo key signal: audio through an optional high-pass
// and low-pass, or a level held with a decay, scaled by the key gain.
struct Key {
  // Parameter order, as every owner lists them.
  static constexpr std::size_t HIGHPASS = 0, LOWPASS = 1, DECAY = 2, GAIN_DB = 3, COUNT = 4;

  KeySource source;
  std::array<biquad::Biquad, 2> highpass;  // left, right
  std::array<biquad::Biquad, 2> lowpass;
  util::Smooth highpass_hz, lowpass_hz, decay, gain_db;
  double envelope = 0.0;
  double decay_coefficient = 0.0;
  std::uint64_t gain_cache = ~std::uint64_t{0};  // bits of the dB value last converted
  float gain = 1.0f;

  Key() = default;
  Key(KeySource source, double rate, double key_highpass, double key_lowpass, double key_decay,
      double key_gain_db);
  // From the four key values at `first` of an owner's value list, which must hold them.
  static Key from_values(KeySource source, std::span<const double> values, std::size_t first, double rate);

  // The key's share of its owner's control tick.
  void control(double rate);
  Frame signal(Frame input, const KeyInputs& inputs);
  // Whether `signal` is the input times `gain` and changes nothing else: the input as key, no
  // filter, the gain settled and converted.
  bool plain() const;
  // Sets the target of parameter `index`.
  void set(std::size_t index, double value);
  // Clears the filter states and the envelope.
  void reset();
};

// A parameter smoother sitting on `value`, with time constant `seconds`.
inline util::Smooth smoothed(double value, double seconds, double rate) {
  return {value, value, smoothing_coefficient(seconds, rate)};
}

// One section step on a single-precision signal; the memory stays double.
inline float step(biquad::Biquad& section, float x) {
  return static_cast<float>(section.process(static_cast<double>(x)));
}

inline void clear(biquad::Biquad& section) { section.x1 = section.x2 = section.y1 = section.y2 = 0.0; }

// The C library's fmax, bit for bit, without its call, which in a loop would spill the loop's
// recursions: ordered values give the larger, the second when they are equal; beside a quiet NaN
// the other value; otherwise the first NaN, made quiet.
inline double larger(double x, double y) {
  const bool x_nan = std::isnan(x), y_nan = std::isnan(y);
  if (!x_nan && !y_nan) return x > y ? x : y;
  constexpr std::uint64_t QUIET = std::uint64_t{1} << 51;
  const auto quiet = [](double v) { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) | QUIET); };
  const auto signaling = [](double v) { return (std::bit_cast<std::uint64_t>(v) & QUIET) == 0; };
  if (x_nan && y_nan) return quiet(x);
  if (y_nan) return signaling(y) ? quiet(y) : x;
  return signaling(x) ? quiet(x) : y;
}

// Follower coefficient for a time constant, never dividing by zero.
inline double follower(double seconds, double rate) { return std::exp(-1.0 / (std::fmax(seconds, 0.00001) * rate)); }

// Level in dB, floored at -240 dB; NaN reads as the floor.
inline double level_db(double level) { return 20.0 * std::log10(std::fmax(level, 1e-12)); }

// The larger magnitude of a pair, the left one when the right one is NaN.
inline float peak(float left, float right) {
  const float l = std::abs(left), r = std::abs(right);
  return (std::isnan(r) || l > r) ? l : r;
}

// Soft-knee gain change in dB for `over` dB past the threshold: 0 below the knee, a quadratic
// across it (width knee, centred on the threshold) and slope × over beyond it.
inline double knee_gain(double over, double slope, double knee) {
  if (2.0 * over <= -knee) return 0.0;
  if (knee > 0.0 && 2.0 * std::abs(over) <= knee) {
    const double x = over + knee / 2.0;
    return slope * (x * x) / (2.0 * knee);
  }
  return slope * over;
}

// One step of a gain state in dB towards a target no higher than 0, snapping onto 0.
inline double follow_gain(double state, double target, double attack, double release) {
  const double c = state > target ? attack : release;
  state = target + (state - target) * c;
  if (target == 0.0 && state > -1e-9) state = 0.0;
  return state;
}

}  // namespace dynamics
}  // namespace tesk::chain
