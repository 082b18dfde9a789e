#include "dsp/partials.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <immintrin.h>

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
// per block; or stepped from the kept values by those factors. While the pitch moves: evaluated
// with the rotations and kept, or both carried from the last ones by what the move adds.
enum class Law { Direct, Keep, Step, Seed, Carry };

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
  // For a carry: the ratio's move since the last turn; the time past one block since the decays
  // were kept, and the move of dj (ratio^2 - 1) since then.
  double moved = 0.0, late = 0.0, stretch = 0.0;
};

// One player's rotations and gain ramps for the next block, four partials at a time. Each law
// runs over all the partials in a pass of its own: a pass's polynomial chains are short enough
// for those of many groups to be in flight at once.
template <class S>
TESK_INLINE void control_player(Bank& b, const Profile& p, std::size_t j, const PlayerControl& pc) {
  using D = typename S::D;
  const Bow* bow = std::get_if<Bow>(&p.excitation);
  const double nyquist = 0.45 * b.rate;
  const double players = static_cast<double>(p.players);
  const std::size_t base = j * MAX_PARTIALS;
  const std::size_t end = (b.played + 3) / 4 * 4;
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
  const auto number = [&](std::size_t n) { return S::load(first.data()) + S::splat(static_cast<double>(n)); };
  const auto amplitude = [&](std::size_t n) {
    simd::v4f amp4;
    std::memcpy(&amp4, &b.amplitude[n], sizeof amp4);
    return S::to_double(amp4);
  };
  // The lanes of a group that hold played partials; a whole group is stored at once.
  const auto put = [&](std::array<float, SLOTS>& to, std::size_t at, simd::v4f x, std::size_t n) {
    const std::size_t valid = std::min<std::size_t>(4, b.played - n);
    if (valid == 4) {
      std::memcpy(&to[at], &x, sizeof x);
    } else {
      for (std::size_t l = 0; l < valid; ++l) to[at + l] = x[l];
    }
  };
  // A group's gain ramps towards the targets its laws give, at frequencies `fn`.
  const bool started = pc.dj >= 0.0;
  const auto settle = [&](std::size_t n, D fn, D an) {
    an = S::select((fn < S::splat(nyquist)) & (amplitude(n) != S::splat(0.0)), an, S::splat(0.0));
    if (!started) an = S::splat(0.0);
    simd::v4f target = S::to_float(an * scale);
    simd::v4f current, increment;
    std::memcpy(&current, &b.gain[base + n], sizeof current);
    target = fabs4(target) < flush ? zero : target;
    const simd::v4i dead = (target == zero) & (fabs4(current) < flush);
    increment = dead ? zero : (target - current) * block;
    current = dead ? zero : current;
    put(b.gain, base + n, current, n);
    put(b.step, base + n, increment, n);
  };
  // A held pluck's laws are all steps, with no polynomial chains to overlap: one pass does them.
  if (!bow && pc.law == Law::Step) {
    for (std::size_t n = 0; n < end; n += 4) {
      const D decay = S::load(&b.decay[base + n]) * S::load(&b.decay_step[base + n]);
      S::store(&b.decay[base + n], decay);
      D an = decay * S::splat(pc.rise) * amplitude(n);
      if (pc.fret) an = an + S::splat(p.fret.level) * S::load(&b.slap[base + n]) * S::splat(pc.fret_fade);
      if (b.released) {
        const D fade = S::load(&b.fade[base + n]) * S::load(&b.fade_step[base + n]);
        S::store(&b.fade[base + n], fade);
        an = an * fade;
      }
      settle(n, S::load(&b.partial_hz[n]) * S::splat(pc.ratio), an);
    }
    return;
  }
  // Each partial's frequency now and the amplitude its laws give it.
  alignas(32) std::array<double, MAX_PARTIALS> f, a;
  for (std::size_t n = 0; n < end; n += 4) S::store(&f[n], S::load(&b.partial_hz[n]) * S::splat(pc.ratio));
  const auto omega = [&](std::size_t n) { return S::splat(TWO_PI) * S::load(&f[n]); };
  if (pc.law == Law::Carry) {
    // The move's turn d is below 2^-10, where these series leave less than 1e-17.
    for (std::size_t n = 0; n < end; n += 4) {
      const D d = S::splat(TWO_PI) * S::load(&b.partial_hz[n]) * per_sample * S::splat(pc.moved);
      const D d2 = d * d;
      const D sd = d - d * d2 * S::splat(1.0 / 6.0);
      const D cd = S::splat(1.0) - d2 * (S::splat(0.5) - d2 * S::splat(1.0 / 24.0));
      const D c = S::load(&b.turn_cos[base + n]), s = S::load(&b.turn_sin[base + n]);
      const D cosine = c * cd - s * sd, sine = s * cd + c * sd;
      S::store(&b.turn_cos[base + n], cosine);
      S::store(&b.turn_sin[base + n], sine);
      put(b.rot_cos, base + n, S::to_float(cosine), n);
      put(b.rot_sin, base + n, S::to_float(sine), n);
    }
  } else if (pc.turn) {
    for (std::size_t n = 0; n < end; n += 4) {
      D sine, cosine;
      simd::sincos<S>(omega(n) * per_sample, sine, cosine);
      if (pc.law == Law::Seed) {
        S::store(&b.turn_cos[base + n], cosine);
        S::store(&b.turn_sin[base + n], sine);
      }
      put(b.rot_cos, base + n, S::to_float(cosine), n);
      put(b.rot_sin, base + n, S::to_float(sine), n);
    }
  }
  if (bow) {
    for (std::size_t n = 0; n < end; n += 4) {
      const D build = S::splat(bow->attack) * (S::splat(1.0) + S::splat(0.04) * number(n));
      const D o = S::select(build > S::splat(0.0), S::splat(1.0) - simd::exp<S>(S::splat(-pc.dj) / build), S::splat(1.0));
      S::store(&a[n], o);
    }
    if (p.body_count > 0) {
      for (std::size_t n = 0; n < end; n += 4) {
        const D fn = S::load(&f[n]);
        D response = S::splat(0.0);
        for (std::size_t r = 0; r < p.body_count; ++r) {
          const Resonance& res = p.body[r];
          const D hz = S::splat(res.hz);
          const D detuning = S::splat(res.q) * (fn / hz - hz / fn);
          response = response + S::splat(res.gain) / S::sqrt(S::splat(1.0) + detuning * detuning);
        }
        S::store(&a[n], S::load(&a[n]) * response);
      }
    }
    for (std::size_t n = 0; n < end; n += 4) S::store(&a[n], S::load(&a[n]) * amplitude(n));
  } else {
    for (std::size_t n = 0; n < end; n += 4) {
      D decay;
      if (pc.law == Law::Step) {
        decay = S::load(&b.decay[base + n]) * S::load(&b.decay_step[base + n]);
      } else if (pc.law == Law::Carry) {
        // e^-(dj (b1 + K ratio^2)) from the kept one: a block at the unbent frequency and what is
        // left, whose exponent r is below 2^-5, where the series leaves less than 1e-19.
        const D w = S::splat(TWO_PI) * S::load(&b.partial_hz[n]);
        const D k = S::splat(p.loss.b3) * w * w;
        const D r = -(S::splat(pc.late) * (S::splat(p.loss.b1) + k) + k * S::splat(pc.stretch));
        D e = S::splat(1.0 / 40320.0);
        for (const double c : {1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0, 1.0 / 6.0, 0.5, 1.0, 1.0})
          e = e * r + S::splat(c);
        decay = S::load(&b.decay[base + n]) * S::load(&b.block_decay[base + n]) * e;
      } else {
        const D w = omega(n);
        const D loss = S::splat(p.loss.b1) + S::splat(p.loss.b3) * w * w;
        decay = simd::exp<S>(S::splat(-pc.dj) * loss);
        if (pc.law == Law::Keep) S::store(&b.decay_step[base + n], simd::exp<S>(S::splat(-pc.block) * loss));
        if (pc.law == Law::Seed) {
          const D w0 = S::splat(TWO_PI) * S::load(&b.partial_hz[n]);
          const D unbent = S::splat(p.loss.b1) + S::splat(p.loss.b3) * w0 * w0;
          S::store(&b.block_decay[base + n], simd::exp<S>(S::splat(-pc.block) * unbent));
        }
      }
      if (pc.law != Law::Direct) S::store(&b.decay[base + n], decay);
      S::store(&a[n], decay * S::splat(pc.rise) * amplitude(n));
    }
    if (pc.fret) {
      for (std::size_t n = 0; n < end; n += 4) {
        D shape;
        if (pc.law == Law::Step) {
          shape = S::load(&b.slap[base + n]);
        } else {
          // z^2 / (1 + z^2) / (1 + (z / 8)^2) / k^2 as one quotient.
          const D k = number(n);
          const D z = S::load(&f[n]) / S::splat(std::max(static_cast<double>(p.fret.hz), 1.0));
          const D z2 = z * z;
          const D z8 = z * S::splat(0.125);
          shape = z2 / ((S::splat(1.0) + z2) * (S::splat(1.0) + z8 * z8) * (k * k));
          if (pc.law == Law::Keep) S::store(&b.slap[base + n], shape);
        }
        S::store(&a[n], S::load(&a[n]) + S::splat(p.fret.level) * shape * S::splat(pc.fret_fade));
      }
    }
  }
  if (b.released) {
    for (std::size_t n = 0; n < end; n += 4) {
      D fade;
      if (pc.law == Law::Step) {
        fade = S::load(&b.fade[base + n]) * S::load(&b.fade_step[base + n]);
      } else {
        const D w = omega(n);
        const D loss = -(S::splat(p.release.b1) + S::splat(p.release.b3) * w * w);
        fade = simd::exp<S>(loss * S::splat(pc.since));
        if (pc.law == Law::Keep) S::store(&b.fade_step[base + n], simd::exp<S>(loss * S::splat(pc.block)));
      }
      if (pc.law != Law::Direct) S::store(&b.fade[base + n], fade);
      S::store(&a[n], S::load(&a[n]) * fade);
    }
  }
  for (std::size_t n = 0; n < end; n += 4) settle(n, S::load(&f[n]), S::load(&a[n]));
}

TESK_AVX2 void control_player_avx2(Bank& b, const Profile& p, std::size_t j, const PlayerControl& pc) {
  control_player<simd::Avx>(b, p, j, pc);
}

using Rows = std::array<std::array<float, LANES>, CONTROL_FRAMES>;

// Phasors back onto the unit circle, eight at a time: the single-precision rotation drifts in
// magnitude, and once a block is enough to hold it. Lanes from `valid` on are left as they are.
template <class S>
TESK_INLINE void unit(typename S::F& r, typename S::F& i, int valid) {
  using F = typename S::F;
  const F m2 = r * r + i * i;
  const F len = S::sqrtf(m2);
  auto keep = m2 > S::splatf(0.0f);
  if (valid < 8) keep = keep & S::first(valid);
  r = S::selectf(keep, r / len, r);
  i = S::selectf(keep, i / len, i);
}

// Groups of eight partials side by side over `count` frames, each frame's contributions added to
// its row of `rows` in the order of the groups, so that their chains of rotations overlap. Only
// the last group may hold fewer than `valid` partials; its other lanes are left as they are. Where
// the control block `ends` with these frames, the phasors are put back on the unit circle. FRESH
// rows, those of a player's first groups, start from +0 rather than from what they hold.
template <class S, std::size_t G, bool FRESH>
TESK_INLINE void turn_groups(Bank& b, const std::size_t* at, std::size_t count, Rows& rows, int valid, bool ends) {
  using F = typename S::F;
  F r[G], i[G], g[G], c[G], s[G], st[G];
  for (std::size_t q = 0; q < G; ++q) {
    r[q] = S::loadf(&b.re[at[q]]);
    i[q] = S::loadf(&b.im[at[q]]);
    g[q] = S::loadf(&b.gain[at[q]]);
    c[q] = S::loadf(&b.rot_cos[at[q]]);
    s[q] = S::loadf(&b.rot_sin[at[q]]);
    st[q] = S::loadf(&b.step[at[q]]);
  }
  const auto mask = S::first(valid);
  for (std::size_t k = 0; k < count; ++k) {
    F sum = FRESH ? S::splatf(0.0f) : S::loadf(rows[k].data());
    for (std::size_t q = 0; q < G; ++q) {
      const F next_r = r[q] * c[q] - i[q] * s[q];
      const F next_i = r[q] * s[q] + i[q] * c[q];
      r[q] = next_r;
      i[q] = next_i;
      g[q] = g[q] + st[q];
      if (q + 1 == G && valid < 8) {
        sum = S::selectf(mask, sum + next_i * g[q], sum);
      } else {
        sum = sum + next_i * g[q];
      }
    }
    S::storef(rows[k].data(), sum);
  }
  for (std::size_t q = 0; q < G; ++q) {
    if (q + 1 == G && valid < 8) {
      r[q] = S::selectf(mask, r[q], S::loadf(&b.re[at[q]]));
      i[q] = S::selectf(mask, i[q], S::loadf(&b.im[at[q]]));
      g[q] = S::selectf(mask, g[q], S::loadf(&b.gain[at[q]]));
    }
    if (ends) unit<S>(r[q], i[q], q + 1 == G ? valid : 8);
    S::storef(&b.re[at[q]], r[q]);
    S::storef(&b.im[at[q]], i[q]);
    S::storef(&b.gain[at[q]], g[q]);
  }
}

// Whether the first `valid` partials from `at` are at rest: gain and step both zero, of either sign.
TESK_INLINE bool resting(const Bank& b, std::size_t at, int valid) {
  const __m128i magnitude = _mm_set1_epi32(0x7fffffff);
  const __m128i lanes = _mm_set1_epi32(valid), low = _mm_setr_epi32(0, 1, 2, 3), high = _mm_setr_epi32(4, 5, 6, 7);
  const auto bits = [&](std::size_t from, __m128i lane) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.gain[from]));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.step[from]));
    return _mm_and_si128(_mm_and_si128(_mm_or_si128(g, s), magnitude), _mm_cmplt_epi32(lane, lanes));
  };
  const __m128i any = _mm_or_si128(bits(at, low), bits(at + 4, high));
  return _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xffff;
}

// `m` groups of up to G.
template <class S, std::size_t G, bool FRESH>
TESK_INLINE void turn_some(Bank& b, const std::size_t* at, std::size_t m, std::size_t count, Rows& rows, int valid,
                           bool ends) {
  if (m == G) {
    turn_groups<S, G, FRESH>(b, at, count, rows, valid, ends);
  } else if (m == 3) {
    turn_groups<S, 3, FRESH>(b, at, count, rows, valid, ends);
  } else if (m == 2) {
    turn_groups<S, 2, FRESH>(b, at, count, rows, valid, ends);
  } else {
    turn_groups<S, 1, FRESH>(b, at, count, rows, valid, ends);
  }
}

// Every player's sounding partials over `count` frames, summed into the first `count` rows of
// `sums`, which need hold nothing before.
template <class S, std::size_t G>
TESK_INLINE void advance_players(Bank& b, std::size_t players, std::size_t count, bool ends, Rows& sums) {
  using F = typename S::F;
  Rows local;
  std::array<std::size_t, MAX_PARTIALS / LANES> active;
  for (std::size_t j = 0; j < players; ++j) {
    // The first player's rows are the sums themselves; the others' are added to them. A row
    // summed from +0 is never -0, so adding it to +0 changes nothing.
    Rows& rows = j == 0 ? sums : local;
    const std::size_t base = j * MAX_PARTIALS;
    // Partials at rest (gain and step 0) add nothing; their phasors wait, silent, until a ramp
    // lifts them above the flush level again.
    std::size_t used = 0;
    int tail = 8;
    for (std::size_t n = 0; n < b.played; n += LANES) {
      const int valid = static_cast<int>(std::min(LANES, b.played - n));
      if (resting(b, base + n, valid)) {
        if (ends) {
          F r = S::loadf(&b.re[base + n]), i = S::loadf(&b.im[base + n]);
          unit<S>(r, i, valid);
          S::storef(&b.re[base + n], r);
          S::storef(&b.im[base + n], i);
        }
        continue;
      }
      active[used++] = base + n;
      tail = valid;
    }
    if (used == 0) {
      if (j == 0) {
        for (std::size_t k = 0; k < count; ++k) sums[k].fill(0.0f);
      }
      continue;
    }
    for (std::size_t q = 0; q < used; q += G) {
      const std::size_t m = std::min(G, used - q);
      const int valid = q + m == used ? tail : 8;
      if (q == 0) {
        turn_some<S, G, true>(b, &active[q], m, count, rows, valid, ends);
      } else {
        turn_some<S, G, false>(b, &active[q], m, count, rows, valid, ends);
      }
    }
    if (j > 0) {
      for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t l = 0; l < LANES; ++l) sums[k][l] += local[k][l];
      }
    }
  }
}

TESK_AVX2 void advance_players_avx2(Bank& b, std::size_t players, std::size_t count, bool ends, Rows& sums) {
  advance_players<simd::Avx, 3>(b, players, count, ends, sums);
}

// Each of eight frames' rows summed as the single-frame sum does, lanes paired and the pairs
// paired, plus its noise, added to `out`; the frames of whole runs of eight, returned as a count.
TESK_AVX2 std::size_t lane_sums_avx2(const Rows& sums, std::size_t count, const float* noise, float* out) {
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    __m256 r[8];
    for (std::size_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(sums[k + i].data());
    const __m256 front = _mm256_hadd_ps(_mm256_hadd_ps(r[0], r[1]), _mm256_hadd_ps(r[2], r[3]));
    const __m256 back = _mm256_hadd_ps(_mm256_hadd_ps(r[4], r[5]), _mm256_hadd_ps(r[6], r[7]));
    // Each holds four frames' sums of lanes 0-3 in its low half and of lanes 4-7 in its high one.
    const __m256 low = _mm256_permute2f128_ps(front, back, 0x20), high = _mm256_permute2f128_ps(front, back, 0x31);
    const __m256 frame = _mm256_add_ps(_mm256_add_ps(low, high), _mm256_loadu_ps(noise + k));
    _mm256_storeu_ps(out + k, _mm256_add_ps(_mm256_loadu_ps(out + k), frame));
  }
  return k;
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
  partial_hz.fill(0.0);
  for (std::size_t i = 0; i < p.partials; ++i) {
    const double k = static_cast<double>(i + 1);
    partial_hz[i] = f0 * k * std::sqrt(1.0 + b * k * k);
  }
  turned.fill(std::numeric_limits<double>::quiet_NaN());
  hold.fill(Hold{});
  carry.fill(Carry{});
  played = 1;
  while (played < p.partials && partial_hz[played] < limit) ++played;

  const Bow* bow = std::get_if<Bow>(&p.excitation);
  const Shape wanted = {(bow ? 1u : 0u) | (p.pickup ? 2u : 0u), std::bit_cast<std::uint32_t>(p.position),
                        bow ? 0u : std::bit_cast<std::uint32_t>(std::get<Pluck>(p.excitation).width),
                        p.pickup ? std::bit_cast<std::uint32_t>(*p.pickup) : 0u, p.partials};
  if (shaped != wanted) {
    shaped = wanted;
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
    // Without depth the sine could only add a zero, and a zero's sign cannot move the ratio.
    const double vibrato = pl.vibrato_depth == 0.0f
                               ? 0.0
                               : std::sin(TWO_PI * (pl.vibrato_phase + pl.vibrato_rate * dj)) * build_in *
                                     pl.vibrato_depth;
    const double glide = p.glide.time > 0.0f && dj > 0.0 ? p.glide.cents * std::exp(-dj / p.glide.time) : 0.0;
    pc.ratio = std::exp2((pl.offset + vibrato + glide + 100.0 * bend) / 1200.0);
    if (p.onset > 0.0f) {
      const double y = std::clamp(dj / p.onset, 0.0, 1.0);
      pc.rise = (3.0 - 2.0 * y) * y * y;
    }
    // Once faded below every single-precision level the slap adds nothing that can be heard.
    if (p.fret.level > 0.0f && dj >= 0.0) {
      pc.fret_fade = std::exp(-dj / 0.015);
      pc.fret = p.fret.level * pc.fret_fade > 1e-45;
    }
    pc.since = since;
    const double was = turned[j];
    if (std::abs(pc.ratio - turned[j]) <= PITCH_HOLD * turned[j]) pc.ratio = turned[j];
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
    // While the pitch moves, a pluck's rotations and held decays are carried from the last ones
    // as long as the move is small; they are evaluated anew every CARRIED_TURNS turns, which keeps
    // them within 1e-12 of the formulas.
    Carry& c = carry[j];
    if (!bow && pc.turn && dj >= 0.0) {
      const double top = TWO_PI * partial_hz[played - 1];  // the fastest played partial
      const double k = p.loss.b3 * top * top;
      pc.moved = pc.ratio - was;
      pc.late = dj - c.dj - block;
      pc.stretch = dj * ((pc.ratio - 1.0) * (pc.ratio + 1.0)) - c.dj * ((c.ratio - 1.0) * (c.ratio + 1.0));
      const bool carries = c.turns && c.decays && c.carried < CARRIED_TURNS &&
                           std::abs(pc.moved) * top / rate <= 0x1p-10 &&
                           std::abs(pc.late) * (p.loss.b1 + k) + k * std::abs(pc.stretch) <= 0x1p-5;
      pc.law = carries ? Law::Carry : Law::Seed;
      c.turns = true;
      c.carried = carries ? c.carried + 1 : 0;
    } else if (pc.turn) {
      c.turns = false;
    }
    c.decays = !bow && dj >= 0.0;
    c.ratio = pc.ratio;
    c.dj = dj;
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
  advance_block(1, &out, countdown == 1);
  --countdown;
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
    advance_block(m, out + k, m == countdown);
    countdown -= static_cast<std::uint32_t>(m);
    k += m;
  }
}

// Up to a block of frames of every partial, eight partials at a time with eight lane sums per
// frame in the order of the partials; each frame's sum and noise are added to `out`.
void Bank::advance_block(std::size_t count, float* out, bool ends) {
  // The noise first: its chain of filter states overlaps the partials' work that follows.
  alignas(16) std::array<float, CONTROL_FRAMES> noise;
  noise_block(count, static_cast<float>(std::min(TWO_PI * profile->noise.hz / rate, 1.0)), noise.data());
  Rows sums;
  const std::size_t players = profile->players;
  if (simd::avx2()) {
    advance_players_avx2(*this, players, count, ends, sums);
  } else {
    advance_players<simd::Sse, 2>(*this, players, count, ends, sums);
  }
  std::size_t k = simd::avx2() ? lane_sums_avx2(sums, count, noise.data(), out) : 0;
  for (; k + 4 <= count; k += 4) {
    // Four frames at once: with the rows turned into columns, lane l of every frame is added at
    // once, in the order of the single-frame sum below.
    const auto columns = [&](std::size_t at, __m128& s) {
      __m128 a = _mm_loadu_ps(&sums[k][at]), b = _mm_loadu_ps(&sums[k + 1][at]);
      __m128 c = _mm_loadu_ps(&sums[k + 2][at]), d = _mm_loadu_ps(&sums[k + 3][at]);
      _MM_TRANSPOSE4_PS(a, b, c, d);
      s = _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
    };
    __m128 low, high;
    columns(0, low);
    columns(4, high);
    const __m128 frame = _mm_add_ps(_mm_add_ps(low, high), _mm_load_ps(&noise[k]));
    _mm_storeu_ps(&out[k], _mm_add_ps(_mm_loadu_ps(&out[k]), frame));
  }
  for (; k < count; ++k) {
    const std::array<float, LANES>& l = sums[k];
    out[k] += (((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]))) + noise[k];
  }
}

// White noise through two one-pole lowpasses at `c`, their difference a band, under its gain
// ramp; the states are held in registers over the run.
void Bank::noise_block(std::size_t count, float c, float* to) {
  if (noise_gain == 0.0f && noise_step == 0.0f) {
    noise_gain += noise_step;
    std::fill_n(to, count, 0.0f);
    return;
  }
  float g = noise_gain, a = lp1, b = lp2;
  std::uint32_t x = random;
  for (std::size_t k = 0; k < count; ++k) {
    g += noise_step;
    if (!(g > 0.0f)) {
      to[k] = 0.0f;
      continue;
    }
    x = xorshift(x);
    const float white = static_cast<float>(x) * 0x1p-32f * 2.0f - 1.0f;
    a += c * (white - a);
    b += c * (a - b);
    to[k] = g * (a - b);
  }
  noise_gain = g;
  lp1 = a;
  lp2 = b;
  random = x;
}

std::uint16_t Bank::render_cost() const {
  if (!profile) return 1;
  const std::size_t voices = profile->players * played;
  return static_cast<std::uint16_t>((voices + 3) / 4 + 2);
}

Pool::Pool(std::size_t count, double rate) : banks(count, Bank(rate)) {}

}  // namespace tesk::partials
