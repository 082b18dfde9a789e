#include "dsp/compressor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/fatal.h"

namespace tesk::compressor {

namespace {

constexpr float HALF_PI = std::numbers::pi_v<float> / 2.0f;
constexpr float SHORTEST_TIME = 0.001f;  // attack and release floor, s

bool within(float x, float lo, float hi) { return x >= lo && x <= hi; }

float db(float x) { return 20.0f * std::log10(x); }

float subnormal_to_zero(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? 0.0f : x; }

// Release length in frames per 5 dB, relative to rate × release: slow near the target.
float release_shape(float distance_db) {
  const float d = std::isfinite(distance_db) ? std::clamp(distance_db, -12.0f, 0.0f) : -1.0f;
  const float t = (d + 12.0f) / 4.0f;
  return 0.09f + 0.005988747f * t + 0.05040951f * t * t + 0.0126554165f * t * t * t +
         0.0009463206f * t * t * t * t;
}

}  // namespace

bool Parameters::valid() const {
  return within(threshold_db, -100.0f, 0.0f) && within(knee_db, 0.0f, 40.0f) && within(ratio, 1.0f, 20.0f) &&
         within(attack, 0.0f, 1.0f) && within(release, 0.0f, 1.0f);
}

std::optional<Parameters> preset(std::string_view name) {
  for (const Preset& p : PRESETS)
    if (p.name == name) return p.parameters;
  return std::nullopt;
}

float Curve::soft(float x) const { return b + (1.0f - std::exp(-r * (x - b))) / r; }

float Curve::operator()(float x) const {
  if (x < b) return x;
  if (x < e) return soft(x);
  return std::pow(10.0f, ((db(x) - knee_top_db) / ratio + knee_top_out_db) * 0.05f);
}

float Curve::full_scale() const {
  if (e > 1.0f) return b > 1.0f ? 1.0f : soft(1.0f);
  return std::pow(10.0f, ((0.0f - knee_top_db) / ratio + knee_top_out_db) * 0.05f);
}

Curve Curve::create(const Parameters& p) {
  Curve c;
  c.threshold_db = p.threshold_db;
  c.b = std::pow(10.0f, p.threshold_db * 0.05f);
  c.knee_db = p.knee_db;
  c.ratio = p.ratio;
  c.knee_top_db = p.threshold_db + p.knee_db;
  c.e = std::pow(10.0f, c.knee_top_db * 0.05f);

  // Geometric bisection on the soft segment's slope (dB per dB) just above the knee top.
  const float wanted = 1.0f / p.ratio;
  const float above = 1.001f * c.e;
  const float span = db(above) - c.knee_top_db;
  float low = 0.1f, high = 10000.0f;
  c.r = 5.0f;
  for (int i = 0; i < 15; ++i) {
    const float slope = (db(c.soft(above)) - db(c.soft(c.e))) / span;
    if (slope < wanted)
      high = c.r;
    else
      low = c.r;
    c.r = std::sqrt(low * high);
  }
  c.knee_top_out_db = db(c.soft(c.e));
  return c;
}

std::expected<Compressor, Error> Compressor::create(const Parameters& parameters, double rate) {
  if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0 || !parameters.valid())
    return std::unexpected(Error::InvalidParameter);
  Compressor c;
  c.rate_ = static_cast<float>(rate);
  c.lookahead_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(0.006f * c.rate_)), RING - 1);
  c.write_ = c.lookahead_;
  c.meter_coefficient_ = 1.0f - std::exp(-1.0f / (0.325f * c.rate_));
  c.install(parameters);
  c.staged_ = parameters;
  return c;
}

void Compressor::install(const Parameters& parameters) {
  curve_ = Curve::create(parameters);
  makeup_ = std::pow(1.0f / curve_.full_scale(), 0.6f);
  parameters_ = parameters;
}

void Compressor::reset() {
  left_.fill(0.0f);
  right_.fill(0.0f);
  read_ = 0;
  write_ = lookahead_;
  frame_ = 0;
  target_ = 0.0f;
  gain_ = 1.0f;
  warped_target_ = 0.0f;
  coefficient_ = 0.0f;
  held_distance_ = -1.0f;
  meter_ = 1.0f;
  published_meter_ = 0.0f;
  pending_ = 0;
}

std::uint8_t Compressor::configure(const Parameters& parameters) {
  if (!parameters.valid()) return status(Error::InvalidParameter);
  install(parameters);
  reset();
  return STATUS_SUCCESS;
}

std::uint8_t Compressor::set_parameters(const Parameters& parameters) {
  if (!parameters.valid()) return status(Error::InvalidParameter);
  staged_ = parameters;
  pending_ = 1;
  return STATUS_SUCCESS;
}

void Compressor::block_coefficient() {
  if (!std::isfinite(target_)) target_ = 1.0f;
  warped_target_ = std::asin(target_) / HALF_PI;
  const float distance =
      warped_target_ == 0.0f ? (gain_ >= 0.0f ? 1.0f : -1.0f) : db(gain_ / warped_target_);
  if (gain_ < warped_target_) {
    // Rising: 5 dB per S frames, S growing as the gain nears its target.
    held_distance_ = -1.0f;
    const float frames = rate_ * std::max(parameters_.release, SHORTEST_TIME) * release_shape(distance);
    coefficient_ = std::pow(10.0f, 0.05f * 5.0f / frames);
  } else {
    // Falling: within 0.25 dB of the largest distance of this attack after the attack time.
    held_distance_ = std::max(held_distance_, std::isfinite(distance) ? distance : 1.0f);
    const float z = std::max(held_distance_, 0.5f);
    const float q = std::max(parameters_.attack, SHORTEST_TIME) * rate_;
    coefficient_ = 1.0f - std::pow(0.25f / z, 1.0f / q);
  }
}

Frame Compressor::process(Frame input) {
  if (frame_ % 128 == 0 && pending_ != 0) {
    pending_ = 0;
    if (staged_.threshold_db != parameters_.threshold_db || staged_.knee_db != parameters_.knee_db ||
        staged_.ratio != parameters_.ratio)
      install(staged_);
    parameters_ = staged_;
  }
  if (frame_ % 32 == 0) block_coefficient();
  if (write_ >= RING || read_ >= RING) fatal("internal error: index out of range");
  left_[write_] = input[0];
  right_[write_] = input[1];

  const float l = std::abs(input[0]), r = std::abs(input[1]);
  const float peak = (std::isnan(r) || l > r) ? l : r;
  const float wanted = peak <= 0.0001f ? 1.0f : curve_(peak) / peak;
  if (wanted <= target_) {
    target_ = wanted;
  } else {
    const float reduction = -db(wanted);
    const float k = std::pow(10.0f, std::max(reduction, 2.0f) / (0.0025f * rate_) * 0.05f) - 1.0f;
    target_ = std::min(target_ + (wanted - target_) * k, 1.0f);
    if (!std::isfinite(target_)) target_ = 1.0f;
  }

  if (coefficient_ < 1.0f)
    gain_ = gain_ + coefficient_ * (warped_target_ - gain_);
  else
    gain_ = std::min(gain_ * coefficient_, 1.0f);
  if (std::bit_cast<std::uint32_t>(gain_) != sine_of_) {
    sine_of_ = std::bit_cast<std::uint32_t>(gain_);
    sine_ = std::sin(gain_ * HALF_PI);
    sine_db_ = db(sine_);
  }
  meter_ = sine_db_ < meter_ ? sine_db_ : meter_ + (sine_db_ - meter_) * meter_coefficient_;

  const Frame delayed{left_[read_], right_[read_]};
  read_ = (read_ + 1) % RING;
  write_ = (write_ + 1) % RING;
  ++frame_;
  if (frame_ % 32 == 0) {
    target_ = subnormal_to_zero(target_);
    gain_ = subnormal_to_zero(gain_);
  }
  if (frame_ % 128 == 0) published_meter_ = meter_;

  return {subnormal_to_zero(delayed[0] * sine_ * makeup_), subnormal_to_zero(delayed[1] * sine_ * makeup_)};
}

}  // namespace tesk::compressor
