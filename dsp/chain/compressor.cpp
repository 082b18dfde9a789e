#include "dsp/chain/compressor.h"

#include <bit>
#include <cmath>

namespace tesk::chain::dynamics {

Compressor::Compressor(KeySource source, Detector detector, std::span<const double> values, double rate)
    // The key is built first and checks that the list reaches its last value.
    : key_(Key::from_values(source, values, KEY, rate)),
      rate_(rate),
      threshold_(smoothed(values[THRESHOLD_DB], 0.02, rate)),
      ratio_(smoothed(values[RATIO], 0.02, rate)),
      knee_(smoothed(values[KNEE_DB], 0.02, rate)),
      attack_(smoothed(values[ATTACK], 0.02, rate)),
      release_(smoothed(values[RELEASE], 0.02, rate)),
      makeup_(smoothed(values[MAKEUP_DB], 0.02, rate)),
      range_(smoothed(values[RANGE_DB], 0.02, rate)),
      attack_coefficient_(follower(values[ATTACK], rate)),
      release_coefficient_(follower(values[RELEASE], rate)),
      rms_coefficient_(std::exp(-1.0 / (0.01 * rate))),
      detector_(detector) {}

void Compressor::control() {
  key_.control(rate_);
  // The mean square decays by a factor so close to 1 that it would stop on a subnormal value.
  if (rms_ < biquad::Biquad::FLUSH_BELOW) rms_ = 0.0;
  const bool moving = attack_.current != attack_.target || release_.current != release_.target;
  attack_.advance(16);
  release_.advance(16);
  if (moving) {
    attack_coefficient_ = follower(attack_.current, rate_);
    release_coefficient_ = follower(release_.current, rate_);
  }
}

Frame Compressor::process(Frame input, const KeyInputs& inputs) {
  if (control_due(countdown_)) control();

  const Frame key = key_.signal(input, inputs);
  double level;
  if (detector_ == Detector::Rms) {
    const double l = key.left, r = key.right;
    const double m = (l * l + r * r) / 2.0;
    rms_ = m + (rms_ - m) * rms_coefficient_;
    level = std::sqrt(rms_);
  } else {
    level = peak(key.left, key.right);
  }
  if (std::bit_cast<std::uint64_t>(level) != level_cache_) {
    level_cache_ = std::bit_cast<std::uint64_t>(level);
    level_db_ = level_db(level);
  }

  threshold_.advance(1);
  ratio_.advance(1);
  knee_.advance(1);
  const double g = knee_gain(level_db_ - threshold_.current, 1.0 / ratio_.current - 1.0, knee_.current);
  range_.advance(1);
  gain_ = follow_gain(gain_, std::fmax(g, -range_.current), attack_coefficient_, release_coefficient_);

  makeup_.advance(1);
  const double total = makeup_.current + gain_;
  if (std::bit_cast<std::uint64_t>(total) != total_cache_) {
    total_cache_ = std::bit_cast<std::uint64_t>(total);
    total_gain_ = static_cast<float>(std::pow(10.0, total / 20.0));
  }
  return {input.left * total_gain_, input.right * total_gain_};
}

void Compressor::set(std::size_t index, double value) {
  util::Smooth* own[] = {&threshold_, &ratio_, &knee_, &attack_, &release_, &makeup_, &range_};
  if (index < KEY)
    own[index]->target = value;
  else
    key_.set(index - KEY, value);
}

void Compressor::reset() {
  key_.reset();
  rms_ = 0.0;
  gain_ = 0.0;
}

}  // namespace tesk::chain::dynamics
