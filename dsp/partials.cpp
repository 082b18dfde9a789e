#include "dsp/partials.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tesk::partials {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
// Gains below this are inaudible; flushing them keeps decaying partials out of denormals.
constexpr float FLUSH = 1e-30f;

bool finite_non_negative(float x) { return std::isfinite(x) && x >= 0.0f; }
bool fraction(float x) { return x >= 0.0f && x <= 0.5f; }

std::uint32_t xorshift(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Saturating conversion: NaN and negatives give 0, values past the range its top.
std::uint64_t saturate_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::uint32_t seed(double onset, double rate, double f0) {
  const auto frame = static_cast<std::uint32_t>(saturate_u64(onset * rate));
  const auto pitch = static_cast<std::uint32_t>(std::min(saturate_u64(16.0 * f0), std::uint64_t{4294967295u}));
  const std::uint32_t s = (frame * 0x9E3779B9u) ^ (pitch * 0x85EBCA6Bu) ^ 0x6A09E667u;
  return s == 0 ? 1 : s;
}

double sinc(double y) { return std::abs(y) < 1e-9 ? 1.0 : std::sin(y) / y; }

// Moves a ramp towards its target over one control block, flushing what has died away.
void ramp_to(float target, float& current, float& increment) {
  if (std::abs(target) < FLUSH) target = 0.0f;
  if (target == 0.0f && std::abs(current) < FLUSH) {
    current = 0.0f;
    increment = 0.0f;
    return;
  }
  increment = (target - current) * (1.0f / static_cast<float>(CONTROL_FRAMES));
}

// One frame of one partial: rotates its phasor, ramps its gain and returns gain x imaginary part.
inline float turn(float& re, float& im, float& gain, float c, float s, float step) {
  const float r = re * c - im * s;
  const float m = re * s + im * c;
  re = r;
  im = m;
  gain += step;
  return m * gain;
}

// Advances `count` partials into the running sums; eight sums instead of one let the partials
// be advanced eight at a time.
constexpr std::size_t LANES = 8;
void advance(float* __restrict re, float* __restrict im, float* __restrict gain, const float* __restrict c,
             const float* __restrict s, const float* __restrict step, std::size_t count,
             std::array<float, LANES>& sums) {
  float lanes[LANES] = {};
  const std::size_t whole = count / LANES * LANES;
  for (std::size_t i = 0; i < whole; i += LANES) {
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      const std::size_t n = i + lane;
      lanes[lane] += turn(re[n], im[n], gain[n], c[n], s[n], step[n]);
    }
  }
  for (std::size_t n = whole; n < count; ++n) lanes[n - whole] += turn(re[n], im[n], gain[n], c[n], s[n], step[n]);
  for (std::size_t lane = 0; lane < LANES; ++lane) sums[lane] += lanes[lane];
}

}  // namespace

bool Profile::valid() const {
  if (!fraction(position)) return false;
  if (const Bow* bow = std::get_if<Bow>(&excitation)) {
    if (!finite_non_negative(bow->attack)) return false;
  } else if (!fraction(std::get<Pluck>(excitation).width)) {
    return false;
  }
  if (partials < 1 || partials > MAX_PARTIALS) return false;
  if (players < 1 || players > MAX_PLAYERS) return false;
  if (body_count > MAX_BODY) return false;
  for (float x : {level, stiffness, detune, stagger, loss.b1, loss.b3, release.b1, release.b3, vibrato.rate,
                  vibrato.depth, vibrato.delay, noise.level, noise.hz, glide.cents, glide.time, onset, fret.level,
                  fret.hz}) {
    if (!finite_non_negative(x)) return false;
  }
  if (pickup && !fraction(*pickup)) return false;
  for (std::size_t i = 0; i < body_count; ++i) {
    const Resonance& r = body[i];
    if (!(std::isfinite(r.hz) && r.hz > 0.0f && std::isfinite(r.q) && r.q > 0.0f && finite_non_negative(r.gain)))
      return false;
  }
  return true;
}

Bank::Bank(double sample_rate) : rate(sample_rate) { rot_cos.fill(1.0f); }

void Bank::start(const Profile& p, double frequency, double start) {
  profile = p;
  f0 = frequency;
  onset = start;
  released = false;
  release_time = 0.0;
  lp1 = lp2 = noise_gain = noise_step = 0.0f;
  bend = 0.0f;
  countdown = 0;
  random = seed(onset, rate, f0);
  const auto draw = [this] {
    random = xorshift(random);
    return static_cast<double>(random) * 0x1p-32;
  };

  const double limit = std::min(0.45 * rate, 16000.0) / 1.1;
  const double b = p.stiffness;
  played = 1;
  while (played < p.partials) {
    const double k = static_cast<double>(played + 1);
    if (!(k * f0 * std::sqrt(1.0 + b * k * k) < limit)) break;
    ++played;
  }

  const Bow* bow = std::get_if<Bow>(&p.excitation);
  std::array<double, MAX_PARTIALS> shape{};
  double peak = 0.0;
  for (std::size_t i = 0; i < p.partials; ++i) {
    const double k = static_cast<double>(i + 1);
    const double x = k * std::numbers::pi;
    double a = bow ? std::sin(x * p.position) / k
                   : sinc(x * std::get<Pluck>(p.excitation).width) * std::sin(x * p.position) / (k * k);
    if (p.pickup) a *= k * std::sin(x * *p.pickup);
    shape[i] = a;
    if (std::abs(a) > peak) peak = std::abs(a);  // NaN never wins
  }
  amplitude.fill(0.0f);
  if (peak > 0.0) {
    for (std::size_t i = 0; i < p.partials; ++i) amplitude[i] = static_cast<float>(shape[i] / peak);
  }

  const bool section = p.players > 1;
  for (std::size_t j = 0; j < MAX_PLAYERS; ++j) {
    Player& pl = player[j];
    if (j >= p.players) {
      pl = Player{};
      continue;
    }
    const double u1 = draw(), u2 = draw(), u3 = draw(), u4 = draw(), u5 = draw();
    pl.offset = section ? static_cast<float>((2.0 * u1 - 1.0) * p.detune) : 0.0f;
    pl.delay = section ? static_cast<float>(u2 * p.stagger) : 0.0f;
    pl.vibrato_rate = section ? static_cast<float>((0.85 + 0.3 * u3) * p.vibrato.rate) : p.vibrato.rate;
    pl.vibrato_depth = section ? static_cast<float>((0.7 + 0.6 * u4) * p.vibrato.depth) : p.vibrato.depth;
    pl.vibrato_phase = static_cast<float>(u5);
    for (std::size_t k = 0; k < p.partials; ++k) {
      const std::size_t i = j * MAX_PARTIALS + k;
      if (bow) {
        const double phase = TWO_PI * draw();
        re[i] = static_cast<float>(std::cos(phase));
        im[i] = static_cast<float>(std::sin(phase));
      } else {
        re[i] = 1.0f;
        im[i] = 0.0f;
      }
      gain[i] = 0.0f;
      step[i] = 0.0f;
    }
  }
}

void Bank::release(double time) {
  if (released || !std::isfinite(time)) return;
  released = true;
  release_time = time;
}

void Bank::control(double now) {
  if (!profile) return;
  const Profile& p = *profile;
  const Bow* bow = std::get_if<Bow>(&p.excitation);
  const double d = now - onset;
  const double since = released ? std::max(now - release_time, 0.0) : 0.0;
  const double b = p.stiffness;
  const double nyquist = 0.45 * rate;
  const double players = static_cast<double>(p.players);

  for (std::size_t j = 0; j < p.players; ++j) {
    const Player& pl = player[j];
    const double dj = d - pl.delay;
    const double build_in = p.vibrato.delay > 0.0f ? std::clamp(dj / p.vibrato.delay, 0.0, 1.0) : 1.0;
    const double vibrato =
        std::sin(TWO_PI * (pl.vibrato_phase + pl.vibrato_rate * dj)) * build_in * pl.vibrato_depth;
    const double glide = p.glide.time > 0.0f && dj > 0.0 ? p.glide.cents * std::exp(-dj / p.glide.time) : 0.0;
    const double ratio = std::exp2((pl.offset + vibrato + glide + 100.0 * bend) / 1200.0);
    double rise = 1.0;
    if (p.onset > 0.0f) {
      const double y = std::clamp(dj / p.onset, 0.0, 1.0);
      rise = (3.0 - 2.0 * y) * y * y;
    }
    const bool fret = p.fret.level > 0.0f && dj >= 0.0;
    const double fret_fade = std::exp(-dj / 0.015);

    for (std::size_t n = 0; n < played; ++n) {
      const std::size_t i = j * MAX_PARTIALS + n;
      const double k = static_cast<double>(n + 1);
      const double f = f0 * k * std::sqrt(1.0 + b * k * k) * ratio;
      const double w = TWO_PI * f;
      rot_cos[i] = static_cast<float>(std::cos(w / rate));
      rot_sin[i] = static_cast<float>(std::sin(w / rate));
      double a = 0.0;
      if (dj >= 0.0 && f < nyquist && amplitude[n] != 0.0f) {
        if (bow) {
          const double build = bow->attack * (1.0 + 0.04 * k);
          double o = build > 0.0 ? 1.0 - std::exp(-dj / build) : 1.0;
          if (p.body_count > 0) {
            double response = 0.0;
            for (std::size_t r = 0; r < p.body_count; ++r) {
              const Resonance& res = p.body[r];
              const double detuning = res.q * (f / res.hz - res.hz / f);
              response += res.gain / std::sqrt(1.0 + detuning * detuning);
            }
            o *= response;
          }
          a = o * amplitude[n];
        } else {
          a = std::exp(-dj * (p.loss.b1 + p.loss.b3 * w * w)) * rise * amplitude[n];
          if (fret) {
            const double z = f / std::max(static_cast<double>(p.fret.hz), 1.0);
            const double z2 = z * z;
            a += p.fret.level * (z2 / (1.0 + z2)) * (1.0 / (1.0 + (z / 8.0) * (z / 8.0))) / (k * k) * fret_fade;
          }
        }
        if (released) a *= std::exp(-(p.release.b1 + p.release.b3 * w * w) * since);
      }
      ramp_to(static_cast<float>(a * p.level / players), gain[i], step[i]);
    }
  }

  double noise = 0.0;
  if (d >= 0.0) {
    if (bow) {
      const double held = released ? std::exp(-since / 0.05) : 1.0;
      noise = p.noise.level * (1.0 + 3.0 * std::exp(-d / std::max(static_cast<double>(bow->attack), 0.005))) * held;
    } else {
      noise = p.noise.level * std::exp(-d / 0.012);
    }
  }
  ramp_to(static_cast<float>(noise), noise_gain, noise_step);
}

float Bank::sample(double now) {
  if (!profile) return 0.0f;
  if (countdown == 0) {
    control(now);
    countdown = CONTROL_FRAMES;
  }
  --countdown;

  std::array<float, LANES> lanes{};
  const std::size_t players = profile->players;
  for (std::size_t j = 0; j < players; ++j) {
    const std::size_t i = j * MAX_PARTIALS;
    advance(&re[i], &im[i], &gain[i], &rot_cos[i], &rot_sin[i], &step[i], played, lanes);
  }
  float out = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  if (countdown == 0) {
    // The single-precision rotation drifts in magnitude; once a block is enough to hold it.
    for (std::size_t j = 0; j < players; ++j) {
      const std::size_t base = j * MAX_PARTIALS;
      for (std::size_t i = base; i < base + played; ++i) {
        const float m2 = re[i] * re[i] + im[i] * im[i];
        if (m2 > 0.0f) {
          const float len = std::sqrt(m2);
          re[i] /= len;
          im[i] /= len;
        }
      }
    }
  }

  noise_gain += noise_step;
  if (noise_gain > 0.0f) {
    random = xorshift(random);
    const float white = static_cast<float>(random) * 0x1p-32f * 2.0f - 1.0f;
    const auto c = static_cast<float>(std::min(TWO_PI * profile->noise.hz / rate, 1.0));
    lp1 += c * (white - lp1);
    lp2 += c * (lp1 - lp2);
    out += noise_gain * (lp1 - lp2);
  }
  return out;
}

std::uint16_t Bank::render_cost() const {
  if (!profile) return 1;
  const std::size_t voices = profile->players * played;
  return static_cast<std::uint16_t>((voices + 3) / 4 + 2);
}

Pool::Pool(std::size_t count, double rate) : banks(count, Bank(rate)) {}

}  // namespace tesk::partials
