/*
 * Applies a level in dB and a pan to stereo frames, gliding both towards targets that `set` moves.
 * Each frame first steps the glides in `smooth`, which turns dB into a factor only when the
 * smoothed value has changed, and is then scaled by that cached factor. Once nothing glides,
 * `process_frames` drops the smoothing and scales the remaining frames by constants.
 */
#include "dsp/chain/gain.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "dsp/fatal.h"

namespace tesk::chain::chorus {
namespace {

constexpr double GAIN_SMOOTHING = 0.02;  // seconds
constexpr double PAN_SMOOTHING = 0.03;   // seconds
// Matches no dB value, so the first frame converts.
constexpr std::uint64_t NO_VALUE = ~std::uint64_t{0};

// Current and target start equal, so a new block begins at its given level instead of gliding to
// it.
util::Smooth smoother(double value, double time, double rate) {
  return {value, value, smoothing_coefficient(time, rate)};
}

}  // namespace

Gain::Gain(std::span<const double> values, double rate) : cached_gain_db_(std::bit_cast<double>(NO_VALUE)) {
  if (values.size() < 2) fatal("internal error: gain built with too few values");
  gain_db_ = smoother(values[0], GAIN_SMOOTHING, rate);
  pan_ = smoother(values[1], PAN_SMOOTHING, rate);
}

void Gain::smooth() {
  gain_db_.advance(1);
  // Bits are compared, so the NaN pattern the cache starts with forces the first conversion, and a
  // held value costs no further `pow`. A level of -6 dB gives about 0.501.
  if (std::bit_cast<std::uint64_t>(gain_db_.current) != std::bit_cast<std::uint64_t>(cached_gain_db_)) {
    cached_gain_db_ = gain_db_.current;
    linear_gain_ = std::pow(10.0, cached_gain_db_ / 20.0);
  }
  pan_.advance(1);
}

Frame Gain::process(Frame frame) {
  smooth();
  const double pan = pan_.current;
  if (pan == 0.0) {
    const auto g = static_cast<float>(linear_gain_);
    return {frame.left * g, frame.right * g};
  }
  // A pan of 0.5 scales left by sqrt(0.5), about 0.707, and leaves right at 1. Outside -1 to 1 a
  // root would be NaN.
  const double left = pan > 0.0 ? std::sqrt(1.0 - pan) : 1.0;
  const double right = pan < 0.0 ? std::sqrt(1.0 + pan) : 1.0;
  return {static_cast<float>(linear_gain_ * static_cast<double>(frame.left) * left),
          static_cast<float>(linear_gain_ * static_cast<double>(frame.right) * right)};
}

void Gain::process_frames(std::span<Frame> frames) {
  std::size_t i = 0;
  // Frame by frame while the gain or the pan glides or the gain waits for its conversion.
  while (i < frames.size() && (gain_db_.current != gain_db_.target || pan_.current != pan_.target ||
                               std::bit_cast<std::uint64_t>(gain_db_.current) !=
                                   std::bit_cast<std::uint64_t>(cached_gain_db_))) {
    frames[i] = process(frames[i]);
    ++i;
  }
  // Settled: each frame's arithmetic as `process` does it, with nothing left to smooth.
  const std::span<Frame> rest = frames.subspan(i);
  const double pan = pan_.current;
  if (pan == 0.0) {
    const auto g = static_cast<float>(linear_gain_);
    for (Frame& f : rest) f = {f.left * g, f.right * g};
    return;
  }
  const double left = pan > 0.0 ? std::sqrt(1.0 - pan) : 1.0;
  const double right = pan < 0.0 ? std::sqrt(1.0 + pan) : 1.0;
  for (Frame& f : rest)
    f = {static_cast<float>(linear_gain_ * static_cast<double>(f.left) * left),
         static_cast<float>(linear_gain_ * static_cast<double>(f.right) * right)};
}

// Moves targets only, without clamping; other indices, such as the mix at 2, are ignored.
void Gain::set(std::size_t param, double value) {
  if (param == 0) gain_db_.target = value;
  if (param == 1) pan_.target = value;
}

// One call steps the glides by one frame, without audio.
void Gain::idle() { smooth(); }

}  // namespace tesk::chain::chorus
