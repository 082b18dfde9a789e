#include "dsp/partials.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "dsp/simd.h"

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

constexpr std::size_t LANES = 8;

// How a control block finds a pluck's decays: evaluated; evaluated and kept with their factors
// per block; or stepped from the kept values by those factors.
enum class Law { Direct, Keep, Step };

// What a control block sets for one player's partials.
struct PlayerControl {
  double dj = 0.0;     // seconds since the player's start
  double ratio = 1.0;  // pitch ratio
  double rise = 1.0;
  double fret_fade = 0.0;
  double since = 0.0;  // seconds since the key up
  double block = 0.0;  // seconds per control block
  bool fret = false;
  bool turn = false;  // the rotations are to be remade
  Law law = Law::Direct;
};

// One player's rotations and gain ramps for the next block, four partials at a time.
template <class S>
TESK_INLINE void control_player(Bank& b, const Profile& p, std::size_t j, const PlayerControl& pc) {
  using D = typename S::D;
  const Bow* bow = std::get_if<Bow>(&p.excitation);
  const double nyquist = 0.45 * b.rate;
  const double players = static_cast<double>(p.players);
  const std::size_t base = j * MAX_PARTIALS;
  const simd::v4f flush = {FLUSH, FLUSH, FLUSH, FLUSH};
  const simd::v4f zero = {0.0f, 0.0f, 0.0f, 0.0f};
  const simd::v4f block = {1.0f / static_cast<float>(CONTROL_FRAMES), 1.0f / static_cast<float>(CONTROL_FRAMES),
                           1.0f / static_cast<float>(CONTROL_FRAMES), 1.0f / static_cast<float>(CONTROL_FRAMES)};
  const auto fabs4 = [](simd::v4f x) {
    const simd::v4i mask = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    return (simd::v4f)((simd::v4i)x & mask);
  };
  // Multiplied by rather than divided by: the quotients move by at most a unit in the last
  // place of a double, below what the single-precision rotations and gains can hold.
  const D per_sample = S::splat(1.0 / b.rate);
  const D scale = S::splat(static_cast<double>(p.level) / players);
  alignas(32) const std::array<double, 4> first = {1.0, 2.0, 3.0, 4.0};
  D k = S::load(first.data()) - S::splat(4.0);
  // The lanes of a group that hold played partials; a whole group is stored at once.
  const auto put = [&](std::array<float, SLOTS>& to, std::size_t at, simd::v4f x, std::size_t valid) {
    if (valid == 4) {
      std::memcpy(&to[at], &x, sizeof x);
    } else {
      for (std::size_t l = 0; l < valid; ++l) to[at + l] = x[l];
    }
  };
  for (std::size_t n = 0; n < b.played; n += 4) {
    const std::size_t valid = std::min<std::size_t>(4, b.played - n);
    k = k + S::splat(4.0);
    const D f = S::load(&b.partial_hz[n]) * S::splat(pc.ratio);
    const D w = S::splat(TWO_PI) * f;
    if (pc.turn) {
      D sine, cosine;
      simd::sincos<S>(w * per_sample, sine, cosine);
      put(b.rot_cos, base + n, S::to_float(cosine), valid);
      put(b.rot_sin, base + n, S::to_float(sine), valid);
    }
    simd::v4f amp4;
    std::memcpy(&amp4, &b.amplitude[n], sizeof amp4);
    const D amp = S::to_double(amp4);
    D a;
    if (bow) {
      const D build = S::splat(bow->attack) * (S::splat(1.0) + S::splat(0.04) * k);
      D o = S::select(build > S::splat(0.0), S::splat(1.0) - simd::exp<S>(S::splat(-pc.dj) / build), S::splat(1.0));
      if (p.body_count > 0) {
        D response = S::splat(0.0);
        for (std::size_t r = 0; r < p.body_count; ++r) {
          const Resonance& res = p.body[r];
          const D hz = S::splat(res.hz);
          const D detuning = S::splat(res.q) * (f / hz - hz / f);
          response = response + S::splat(res.gain) / S::sqrt(S::splat(1.0) + detuning * detuning);
        }
        o = o * response;
      }
      a = o * amp;
    } else {
      D decay;
      if (pc.law == Law::Step) {
        decay = S::load(&b.decay[base + n]) * S::load(&b.decay_step[base + n]);
      } else {
        const D loss = S::splat(p.loss.b1) + S::splat(p.loss.b3) * w * w;
        decay = simd::exp<S>(S::splat(-pc.dj) * loss);
        if (pc.law == Law::Keep) S::store(&b.decay_step[base + n], simd::exp<S>(S::splat(-pc.block) * loss));
      }
      if (pc.law != Law::Direct) S::store(&b.decay[base + n], decay);
      a = decay * S::splat(pc.rise) * amp;
      if (pc.fret) {
        D shape;
        if (pc.law == Law::Step) {
          shape = S::load(&b.slap[base + n]);
        } else {
          // z^2 / (1 + z^2) / (1 + (z / 8)^2) / k^2 as one quotient.
          const D z = f / S::splat(std::max(static_cast<double>(p.fret.hz), 1.0));
          const D z2 = z * z;
          const D z8 = z * S::splat(0.125);
          shape = z2 / ((S::splat(1.0) + z2) * (S::splat(1.0) + z8 * z8) * (k * k));
          if (pc.law == Law::Keep) S::store(&b.slap[base + n], shape);
        }
        a = a + S::splat(p.fret.level) * shape * S::splat(pc.fret_fade);
      }
    }
    if (b.released) {
      D fade;
      if (pc.law == Law::Step) {
        fade = S::load(&b.fade[base + n]) * S::load(&b.fade_step[base + n]);
      } else {
        const D loss = -(S::splat(p.release.b1) + S::splat(p.release.b3) * w * w);
        fade = simd::exp<S>(loss * S::splat(pc.since));
        if (pc.law == Law::Keep) S::store(&b.fade_step[base + n], simd::exp<S>(loss * S::splat(pc.block)));
      }
      if (pc.law != Law::Direct) S::store(&b.fade[base + n], fade);
      a = a * fade;
    }
    a = S::select((f < S::splat(nyquist)) & (amp != S::splat(0.0)), a, S::splat(0.0));
    if (!(pc.dj >= 0.0)) a = S::splat(0.0);
    simd::v4f target = S::to_float(a * scale);
    simd::v4f current, increment;
    std::memcpy(&current, &b.gain[base + n], sizeof current);
    target = fabs4(target) < flush ? zero : target;
    const simd::v4i dead = (target == zero) & (fabs4(current) < flush);
    increment = dead ? zero : (target - current) * block;
    current = dead ? zero : current;
    put(b.gain, base + n, current, valid);
    put(b.step, base + n, increment, valid);
  }
}

TESK_AVX2 void control_player_avx2(Bank& b, const Profile& p, std::size_t j, const PlayerControl& pc) {
  control_player<simd::Avx>(b, p, j, pc);
}

// Eight partials over `count` frames, each frame's contributions added to its row of `local`
// (eight lane sums); lanes from `valid` on are left as they are.
template <class S>
TESK_INLINE void turn_partials(float* re, float* im, float* gain, const float* c, const float* s, const float* step,
                               std::size_t count, std::array<float, LANES>* local, int valid) {
  using F = typename S::F;
  // Partials at rest (gain and step 0) add nothing; their phasors wait, silent, until a ramp
  // lifts them above the flush level again.
  bool rest = true;
  for (int l = 0; l < valid && rest; ++l) rest = gain[l] == 0.0f && step[l] == 0.0f;
  if (rest) return;
  F r = S::loadf(re), i = S::loadf(im), g = S::loadf(gain);
  const F cc = S::loadf(c), ss = S::loadf(s), st = S::loadf(step);
  const auto mask = S::first(valid);
  for (std::size_t k = 0; k < count; ++k) {
    const F next_r = r * cc - i * ss;
    const F next_i = r * ss + i * cc;
    r = next_r;
    i = next_i;
    g = g + st;
    const F before = S::loadf(local[k].data());
    F sum = before + next_i * g;
    if (valid < 8) sum = S::selectf(mask, sum, before);
    S::storef(local[k].data(), sum);
  }
  if (valid < 8) {
    r = S::selectf(mask, r, S::loadf(re));
    i = S::selectf(mask, i, S::loadf(im));
    g = S::selectf(mask, g, S::loadf(gain));
  }
  S::storef(re, r);
  S::storef(im, i);
  S::storef(gain, g);
}

// Phasors back onto the unit circle, eight at a time.
template <class S>
TESK_INLINE void unit(float* re, float* im, int valid) {
  using F = typename S::F;
  const F r = S::loadf(re), i = S::loadf(im);
  const F m2 = r * r + i * i;
  const F len = S::sqrtf(m2);
  auto keep = m2 > S::splatf(0.0f);
  if (valid < 8) keep = keep & S::first(valid);
  S::storef(re, S::selectf(keep, r / len, r));
  S::storef(im, S::selectf(keep, i / len, i));
}

template <class S>
TESK_INLINE void advance_players(Bank& b, std::size_t players, std::size_t count,
                                 std::array<std::array<float, LANES>, CONTROL_FRAMES>& sums) {
  std::array<std::array<float, LANES>, CONTROL_FRAMES> local;
  for (std::size_t j = 0; j < players; ++j) {
    for (std::size_t k = 0; k < count; ++k) local[k].fill(0.0f);
    const std::size_t base = j * MAX_PARTIALS;
    for (std::size_t n = 0; n < b.played; n += LANES) {
      const std::size_t i = base + n;
      turn_partials<S>(&b.re[i], &b.im[i], &b.gain[i], &b.rot_cos[i], &b.rot_sin[i], &b.step[i], count, local.data(),
                       static_cast<int>(std::min(LANES, b.played - n)));
    }
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t l = 0; l < LANES; ++l) sums[k][l] += local[k][l];
    }
  }
}

TESK_AVX2 void advance_players_avx2(Bank& b, std::size_t players, std::size_t count,
                                    std::array<std::array<float, LANES>, CONTROL_FRAMES>& sums) {
  advance_players<simd::Avx>(b, players, count, sums);
}

template <class S>
TESK_INLINE void unit_players(Bank& b, std::size_t players) {
  for (std::size_t j = 0; j < players; ++j) {
    for (std::size_t n = 0; n < b.played; n += LANES) {
      const std::size_t i = j * MAX_PARTIALS + n;
      unit<S>(&b.re[i], &b.im[i], static_cast<int>(std::min(LANES, b.played - n)));
    }
  }
}

TESK_AVX2 void unit_players_avx2(Bank& b, std::size_t players) { unit_players<simd::Avx>(b, players); }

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
  partial_hz.fill(0.0);
  for (std::size_t i = 0; i < p.partials; ++i) {
    const double k = static_cast<double>(i + 1);
    partial_hz[i] = f0 * k * std::sqrt(1.0 + b * k * k);
  }
  turned.fill(std::numeric_limits<double>::quiet_NaN());
  hold.fill(Hold{});
  played = 1;
  while (played < p.partials && partial_hz[played] < limit) ++played;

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
  const double block = static_cast<double>(CONTROL_FRAMES) / rate;
  const bool wide = simd::avx2();

  for (std::size_t j = 0; j < p.players; ++j) {
    const Player& pl = player[j];
    PlayerControl pc;
    pc.dj = d - pl.delay;
    const double dj = pc.dj;
    const double build_in = p.vibrato.delay > 0.0f ? std::clamp(dj / p.vibrato.delay, 0.0, 1.0) : 1.0;
    const double vibrato =
        std::sin(TWO_PI * (pl.vibrato_phase + pl.vibrato_rate * dj)) * build_in * pl.vibrato_depth;
    const double glide = p.glide.time > 0.0f && dj > 0.0 ? p.glide.cents * std::exp(-dj / p.glide.time) : 0.0;
    pc.ratio = std::exp2((pl.offset + vibrato + glide + 100.0 * bend) / 1200.0);
    if (p.onset > 0.0f) {
      const double y = std::clamp(dj / p.onset, 0.0, 1.0);
      pc.rise = (3.0 - 2.0 * y) * y * y;
    }
    pc.fret_fade = std::exp(-dj / 0.015);
    // Once faded below every single-precision level the slap adds nothing that can be heard.
    pc.fret = p.fret.level > 0.0f && dj >= 0.0 && p.fret.level * pc.fret_fade > 1e-45;
    pc.since = since;
    pc.turn = !(pc.ratio == turned[j]);  // the same ratio gives the same rotations
    turned[j] = pc.ratio;
    pc.block = block;
    // While the pitch holds, a pluck's decays (each e^(-rate x time) at a rate fixed by its
    // frequency) step by one factor per block, as long as the blocks follow each other; they are
    // evaluated anew every HELD_BLOCKS blocks, which keeps them within 1e-11 of the formula.
    Hold& h = hold[j];
    if (!bow && !pc.turn && dj >= 0.0) {
      const auto next = [block](double now_value, double then_value) {
        return std::abs(now_value - then_value - block) <= 1e-14 * std::max(std::abs(now_value), 1.0);
      };
      const bool steps = h.on && h.blocks < HELD_BLOCKS && h.released == released && next(dj, h.dj) &&
                         (!released || next(since, h.since));
      pc.law = steps ? Law::Step : Law::Keep;
      h = Hold{true, released, steps ? h.blocks + 1 : 0, dj, since};
    } else {
      h.on = false;
    }
    if (wide) {
      control_player_avx2(*this, p, j, pc);
    } else {
      control_player<simd::Sse>(*this, p, j, pc);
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
  float out = 0.0f;
  advance_block(1, &out);
  if (--countdown == 0) renormalise();
  return out;
}

void Bank::render(std::uint64_t frame, double engine_rate, std::size_t count, float* out) {
  if (!profile) return;
  for (std::size_t k = 0; k < count;) {
    if (countdown == 0) {
      control(static_cast<double>(frame + k) / engine_rate);
      countdown = CONTROL_FRAMES;
    }
    const std::size_t m = std::min<std::size_t>(countdown, count - k);
    advance_block(m, out + k);
    countdown -= static_cast<std::uint32_t>(m);
    if (countdown == 0) renormalise();
    k += m;
  }
}

// Up to a block of frames of every partial, eight partials at a time with eight lane sums per
// frame in the order of the partials; each frame's sum and noise are added to `out`.
void Bank::advance_block(std::size_t count, float* out) {
  std::array<std::array<float, LANES>, CONTROL_FRAMES> sums{};
  const std::size_t players = profile->players;
  if (simd::avx2()) {
    advance_players_avx2(*this, players, count, sums);
  } else {
    advance_players<simd::Sse>(*this, players, count, sums);
  }
  const auto c = static_cast<float>(std::min(TWO_PI * profile->noise.hz / rate, 1.0));
  for (std::size_t k = 0; k < count; ++k) {
    const std::array<float, LANES>& l = sums[k];
    out[k] += (((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]))) + frame_noise(c);
  }
}

// The single-precision rotation drifts in magnitude; once a block is enough to hold it.
void Bank::renormalise() {
  if (simd::avx2()) {
    unit_players_avx2(*this, profile->players);
  } else {
    unit_players<simd::Sse>(*this, profile->players);
  }
}

float Bank::frame_noise(float c) {
  noise_gain += noise_step;
  if (!(noise_gain > 0.0f)) return 0.0f;
  random = xorshift(random);
  const float white = static_cast<float>(random) * 0x1p-32f * 2.0f - 1.0f;
  lp1 += c * (white - lp1);
  lp2 += c * (lp1 - lp2);
  return noise_gain * (lp1 - lp2);
}

std::uint16_t Bank::render_cost() const {
  if (!profile) return 1;
  const std::size_t voices = profile->players * played;
  return static_cast<std::uint16_t>((voices + 3) / 4 + 2);
}

Pool::Pool(std::size_t count, double rate) : banks(count, Bank(rate)) {}

}  // namespace tesk::partials
