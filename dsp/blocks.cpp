/*
 * Evaluates staged exponential levels and renders faded noise bursts for playback at variable
 * pitch. A burst is rendered once: PreparedBurst::create checks the rate, NoiseBurst::prepare
 * checks the description and fills the samples, and BurstPlayer::next then reads them one value
 * per call. The player carries its read position and step between calls, so each voice needs its
 * own. Stages::level_at checks nothing itself and relies on what Stages::valid accepts.
 */
#include "dsp/blocks.h"

#include <algorithm>
#include <cmath>

namespace tesk::blocks {

namespace {

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// Saturating conversion of a sample count: negative and NaN give 0.
std::uint64_t saturate_count(double x) {
  if (!(x > 0.0)) return 0;
  // The bound is tested before the cast, as converting a double beyond the integer's range is
  // undefined; the literal rounds to 2^64.
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

bool fade_valid(const Fade& fade) {
  if (!std::isfinite(fade.value)) return false;
  // A power of 0 is a flat gain, but a decay time of 0 would divide by zero in the exponent.
  return fade.kind == Fade::Kind::Power ? fade.value >= 0.0 : fade.value > 0.0;
}

}  // namespace

bool Stages::valid() const {
  if (count < 1 || count > 4) return false;
  if (!(std::isfinite(from) && from > 0.0f)) return false;
  for (unsigned k = 0; k < count; ++k) {
    if (!(std::isfinite(to[k]) && to[k] > 0.0f)) return false;
    if (!positive_finite(over[k])) return false;
    if (!std::isfinite(end[k])) return false;
    // Ends must rise strictly, since level_at takes the first stage whose end lies after t.
    if (k == 0 ? !(end[0] > 0.0) : !(end[k] > end[k - 1])) return false;
  }
  return true;
}

float Stages::level_at(double t) const {
  if (t < end[0]) {
    const double p = std::clamp(t / over[0], 0.0, 1.0);
    // Interpolates by ratio, hence the positive levels: from 1 to 0.25 over 2 s, t = 1 gives p =
    // 0.5 and level 0.5.
    return static_cast<float>(double(from) * std::pow(double(to[0]) / double(from), p));
  }
  for (unsigned k = 1; k < count; ++k) {
    if (t < end[k]) {
      const double exponent = (t - end[k - 1]) / over[k];
      return static_cast<float>(double(to[k - 1]) * std::pow(double(to[k]) / double(to[k - 1]), exponent));
    }
  }
  return to[count == 0 ? 0 : count - 1];
}

std::uint64_t NoiseBurst::frames(double rate) const {
  const double n = seconds * rate;
  return saturate_count(round == Round::Floor ? std::floor(n) : std::ceil(n));
}

std::expected<std::vector<float>, Error> NoiseBurst::prepare(std::span<const double> host, double rate) const {
  if (!(std::isfinite(seconds) && seconds > 0.0 && seconds <= 1.0)) return std::unexpected(Error::InvalidParameter);
  if (!fade_valid(fade)) return std::unexpected(Error::InvalidParameter);
  const std::uint64_t n = frames(rate);
  if (random.kind == Random::Kind::Host) {
    if (host.size() != n) return std::unexpected(Error::InvalidParameter);
    for (double u : host) {
      if (!(std::isfinite(u) && u >= 0.0 && u < 1.0)) return std::unexpected(Error::InvalidParameter);
    }
  }
  std::vector<float> samples(n);
  const double count = static_cast<double>(n);
  std::uint32_t state = static_cast<std::uint32_t>(random.seed);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double index = static_cast<double>(i);
    // The power fade stops short of zero: 4 samples with power 1 get gains 1, 0.75, 0.5, 0.25.
    const double gain = fade.kind == Fade::Kind::Power ? std::pow(1.0 - index / count, fade.value)
                                                       : std::exp(-index / (fade.value * rate));
    double noise;
    if (random.kind == Random::Kind::Seed) {
      state = state * 1664525u + 1013904223u;
      // Read as signed and scaled by 2^-31, the state spans -1 up to but excluding 1, the range
      // host values are mapped to below.
      noise = static_cast<double>(static_cast<std::int32_t>(state)) * 0x1p-31;
    } else {
      noise = 2.0 * host[i] - 1.0;
    }
    samples[i] = static_cast<float>(noise * gain);
  }
  return samples;
}

bool operator==(const NoiseBurst& a, const NoiseBurst& b) {
  if (a.seconds != b.seconds || a.round != b.round) return false;
  if (a.fade.kind != b.fade.kind || a.fade.value != b.fade.value) return false;
  if (a.random.kind != b.random.kind) return false;
  // The seed is ignored for host noise, which never reads it.
  return a.random.kind == Random::Kind::Host || a.random.seed == b.random.seed;
}

std::expected<PreparedBurst, Error> PreparedBurst::create(const NoiseBurst& burst, std::span<const double> host,
                                                          double rate) {
  if (!(std::isfinite(rate) && rate >= 1.0 && rate <= 384000.0)) return std::unexpected(Error::InvalidSampleRate);
  auto samples = burst.prepare(host, rate);
  if (!samples) return std::unexpected(samples.error());
  return PreparedBurst{burst, std::move(*samples), rate};
}

float BurstPlayer::next(std::span<const float> samples, std::uint64_t frame, bool gated, double fraction,
                        double cents) {
  // Detune is taken only at the start and on frames divisible by 128; 1200 cents give a step of 2.
  if (!started || frame % 128 == 0) step = std::exp2(cents / 1200.0);
  if (!started) {
    // An onset 0.25 into a frame is already 0.75 frames old at the next one, so reading starts at
    // 0.75 steps.
    position = (fraction > 0.0 ? 1.0 - fraction : -fraction) * step;
    started = true;
  }
  const double n = static_cast<double>(samples.size());
  // A closed gate returns before the position advances, so reading resumes where it paused.
  if (!gated || !(position < n)) return 0.0f;
  // Onset fractions outside their range must not read before the first sample.
  const double at = std::max(position, 0.0);
  const std::size_t i = static_cast<std::size_t>(at);
  const double f = at - static_cast<double>(i);
  const std::size_t last = samples.size() - 1;
  double value;
  if (i == last && i > 0) {
    // Past the last sample the final slope continues: 0.5 then 0.3 with f = 0.5 gives 0.2. A
    // single sample has no slope and is held by the other branch.
    value = double(samples[i]) + f * (double(samples[i]) - double(samples[i - 1]));
  } else {
    value = double(samples[i]) * (1.0 - f) + double(samples[std::min(i + 1, last)]) * f;
  }
  position += step;
  return static_cast<float>(value);
}

}  // namespace tesk::blocks
