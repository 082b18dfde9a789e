#include "dsp/synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tesk::synth {

namespace {

constexpr double kFall = -4.6;  // each envelope segment reaches 1 % of its distance after its time

bool finite_at_least_zero(float x) { return std::isfinite(x) && x >= 0.0f; }

bool envelope_valid(const Envelope& env) {
  return finite_at_least_zero(env.attack) && finite_at_least_zero(env.decay) && finite_at_least_zero(env.release) &&
         env.sustain >= 0.0f && env.sustain <= 1.0f;
}

// A rational approximation of tanh and of tanh(y) / y.
double saturate(double y) { return y * y < 9.0 ? y * (y * y + 27.0) / (9.0 * y * y + 27.0) : (y > 0.0 ? 1.0 : -1.0); }
double slope(double w) { return w * w < 9.0 ? (w * w + 27.0) / (9.0 * w * w + 27.0) : 1.0 / std::fabs(w); }

float geometric(float value, float target, double p) {
  const double v = std::max(double(value), 1e-6);
  const double t = std::max(double(target), 1e-6);
  return static_cast<float>(v * std::pow(t / v, p));
}

}  // namespace

bool Profile::valid() const {
  return std::isfinite(cutoff) && cutoff > 0.0f && std::isfinite(env_octaves) && resonance >= 0.0f &&
         resonance <= 4.5f && std::isfinite(drive) && drive > 0.0f && finite_at_least_zero(output) &&
         envelope_valid(filter_env) && envelope_valid(amp_env) && finite_at_least_zero(glide);
}

std::array<double, 4> ladder_g(const std::array<double, 4>& slopes, double g) {
  std::array<double, 4> gains{};
  for (std::size_t k = 0; k < 4; ++k) gains[k] = g * slopes[k] / (1.0 + g * slopes[k]);
  return gains;
}

State::State(const Profile& profile) : profile_(profile) {}

void State::set_live(const LiveUpdate& update) {
  for (std::size_t k = 0; k < 5; ++k) {
    if (update.mask & (1u << k)) live_targets_[k] = update.values[k];
  }
  live_mask_ |= update.mask & 0x1f;
}

void State::glide(double dt) {
  const double p = 1.0 - std::exp(-dt / 0.02);
  if (live_mask_ & Cutoff) profile_.cutoff = geometric(profile_.cutoff, live_targets_[0], p);
  if (live_mask_ & EnvOctaves) {
    profile_.env_octaves = static_cast<float>(profile_.env_octaves + (live_targets_[1] - profile_.env_octaves) * p);
  }
  if (live_mask_ & Resonance) {
    const float target = std::clamp(live_targets_[2], 0.0f, 4.5f);
    profile_.resonance = static_cast<float>(profile_.resonance + (target - profile_.resonance) * p);
  }
  if (live_mask_ & Drive) profile_.drive = geometric(profile_.drive, live_targets_[3], p);
  if (live_mask_ & Output) {
    profile_.output = static_cast<float>(profile_.output + (live_targets_[4] - profile_.output) * p);
  }
}

double State::envelope(const Envelope& env, double at) const {
  if (at < env.attack) return at / env.attack;
  return env.sustain + (1.0 - env.sustain) * std::exp((at - env.attack) * kFall / std::max(double(env.decay), 1e-4));
}

void State::control(double elapsed, std::optional<double> released, double rate) {
  const double dt = 8.0 / rate;
  if (live_mask_ != 0) glide(dt);
  double filter_level;
  double amp_level;
  const double since_release = released ? *released + dt : -1.0;
  if (since_release >= 0.0) {
    if (!latched_) {
      const double key_up = elapsed - *released;
      latched_filter_ = envelope(profile_.filter_env, key_up);
      latched_amp_ = envelope(profile_.amp_env, key_up);
      latched_ = true;
    }
    filter_level = latched_filter_ * std::exp(since_release * kFall / std::max(double(profile_.filter_env.release), 1e-4));
    amp_level = latched_amp_ * std::exp(since_release * kFall / std::max(double(profile_.amp_env.release), 1e-4));
  } else {
    filter_level = envelope(profile_.filter_env, elapsed + dt);
    amp_level = envelope(profile_.amp_env, elapsed + dt);
  }
  const double cutoff = std::clamp(double(profile_.cutoff) * std::exp2(filter_level * profile_.env_octaves), 5.0,
                                   0.45 * (2.0 * rate));
  g_ = std::tan(std::numbers::pi * cutoff / (2.0 * rate));
  amp_step_ = (amp_level - amp_) / 8.0;
}

double State::half_step(double x) {
  const double g = g_;
  const double k = profile_.resonance;
  const double d = profile_.drive;
  const std::array<double, 4> G = ladder_g(slopes_, g);
  const std::array<double, 4>& s = stages_;
  const std::array<double, 4>& m = slopes_;
  const double estimate =
      ((G[1] * s[0] / (1.0 + g * m[0]) + s[1] / (1.0 + g * m[1])) * G[2] + s[2] / (1.0 + g * m[2])) * G[3] +
      s[3] / (1.0 + g * m[3]);
  const double u = d * (x - k * estimate) / (1.0 + k * G[0] * G[1] * G[2] * G[3]);
  double input = saturate(u) / d;
  for (std::size_t i = 0; i < 4; ++i) {
    const double y = stages_[i] + G[i] * (input - stages_[i]);
    stages_[i] = 2.0 * y - stages_[i];
    if (std::fabs(stages_[i]) < 1e-30) stages_[i] = 0.0;  // a silent ladder must not run on denormals
    slopes_[i] = slope(d * (input - y));
    input = y;
  }
  return input;
}

float State::sample(double x, double elapsed, std::optional<double> released, double rate) {
  if (countdown_ == 0) {
    control(elapsed, released, rate);
    countdown_ = 7;
  } else {
    --countdown_;
  }
  amp_ += amp_step_;
  const double first = half_step(x);
  const double second = half_step(x);
  return static_cast<float>(amp_ * ((second + first) * 0.5 * profile_.output));
}

}  // namespace tesk::synth
