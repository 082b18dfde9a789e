#include "dsp/biquad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

#include <immintrin.h>

#include "dsp/fatal.h"
#include "dsp/simd.h"

namespace tesk::biquad {
namespace {

constexpr double PI = std::numbers::pi;

constexpr Coefficients ZERO{};
constexpr Coefficients PASS{1.0, 0.0, 0.0, 0.0, 0.0};
constexpr Coefficients gain_only(double a) { return {a * a, 0.0, 0.0, 0.0, 0.0}; }

bool finite32(double v) { return std::isfinite(v) && std::isfinite(static_cast<float>(v)); }
double narrowed(double v) { return static_cast<double>(static_cast<float>(v)); }

bool valid_rate(double rate) { return std::isfinite(rate) && rate > 0.0; }

Coefficients normalise(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// `alpha` is the kind's bandwidth term; `shelf` is 2·sqrt(A)·alpha of the shelving kinds.
Coefficients formula(Kind kind, double w, double alpha, double a, double shelf) {
  const double cw = std::cos(w);
  switch (kind) {
    case Kind::Lowpass:
      return normalise((1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
    case Kind::Highpass:
      return normalise((1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
    case Kind::Bandpass:
      return normalise(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
    case Kind::LowShelf:
      return normalise(a * ((a + 1.0) - (a - 1.0) * cw + shelf), 2.0 * a * ((a - 1.0) - (a + 1.0) * cw),
                       a * ((a + 1.0) - (a - 1.0) * cw - shelf), (a + 1.0) + (a - 1.0) * cw + shelf,
                       -2.0 * ((a - 1.0) + (a + 1.0) * cw), (a + 1.0) + (a - 1.0) * cw - shelf);
    case Kind::HighShelf:
      return normalise(a * ((a + 1.0) + (a - 1.0) * cw + shelf), -2.0 * a * ((a - 1.0) + (a + 1.0) * cw),
                       a * ((a + 1.0) + (a - 1.0) * cw - shelf), (a + 1.0) - (a - 1.0) * cw + shelf,
                       2.0 * ((a - 1.0) - (a + 1.0) * cw), (a + 1.0) - (a - 1.0) * cw - shelf);
    case Kind::Peaking:
      return normalise(1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cw, 1.0 - alpha / a);
  }
  return ZERO;
}

bool known(Kind kind) { return static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(Kind::Peaking); }

bool shelving(Kind kind) { return kind == Kind::LowShelf || kind == Kind::HighShelf; }

// Slope-1 shelves of the Web Audio design: 2·sqrt(A)·alpha_S = sqrt(2)·sqrt(A)·sin w.
double web_shelf(double w, double a) { return std::numbers::sqrt2 * std::sqrt(a) * std::sin(w); }

std::expected<Coefficients, Error> checked(const Coefficients& c) {
  if (!std::isfinite(c.b0) || !std::isfinite(c.b1) || !std::isfinite(c.b2) || !std::isfinite(c.a1) ||
      !std::isfinite(c.a2))
    return std::unexpected(Error::InvalidParameter);
  return c;
}

}  // namespace

std::expected<Coefficients, Error> Coefficients::create(Kind kind, double rate, double frequency, double q,
                                                        double gain_db) {
  if (!valid_rate(rate)) return std::unexpected(Error::InvalidSampleRate);
  if (!known(kind) || !finite32(frequency) || !finite32(q) || !finite32(gain_db))
    return std::unexpected(Error::InvalidParameter);
  const double nyquist = rate / 2.0;
  const double f = std::clamp(narrowed(frequency), 0.0, nyquist);
  q = narrowed(q);
  const double a = std::pow(10.0, narrowed(gain_db) / 40.0);

  const bool at_zero = f == 0.0;
  const bool at_nyquist = f == nyquist;
  Coefficients c;
  switch (kind) {
    case Kind::Lowpass:
      c = at_zero ? ZERO : at_nyquist ? PASS : lowpass(f, rate, q);
      break;
    case Kind::Highpass:
      if (at_zero) {
        c = PASS;
      } else if (at_nyquist) {
        c = ZERO;
      } else {
        const double w = 2.0 * PI * f / rate;
        c = formula(kind, w, std::sin(w) / (2.0 * std::pow(10.0, q / 20.0)), a, 0.0);
      }
      break;
    case Kind::Bandpass:
    case Kind::Peaking: {
      if (at_zero || at_nyquist) {
        c = kind == Kind::Bandpass ? ZERO : PASS;
      } else if (q <= 0x1p-150) {
        c = kind == Kind::Bandpass ? PASS : gain_only(a);
      } else {
        const double w = 2.0 * PI * f / rate;
        c = formula(kind, w, std::sin(w) / (2.0 * q), a, 0.0);
      }
      break;
    }
    case Kind::LowShelf:
    case Kind::HighShelf: {
      const bool low = kind == Kind::LowShelf;
      if (at_zero) {
        c = low ? PASS : gain_only(a);
      } else if (at_nyquist) {
        c = low ? gain_only(a) : PASS;
      } else {
        const double w = 2.0 * PI * f / rate;
        c = formula(kind, w, 0.0, a, web_shelf(w, a));
      }
      break;
    }
  }
  return checked(c);
}

Coefficients Coefficients::lowpass(double frequency, double rate, double q_db) {
  const double w = 2.0 * PI * narrowed(frequency) / rate;
  const double alpha = std::sin(w) / (2.0 * std::pow(10.0, narrowed(q_db) / 20.0));
  return formula(Kind::Lowpass, w, alpha, 1.0, 0.0);
}

std::expected<Coefficients, Error> Coefficients::rbj(Kind kind, double rate, double frequency, double q,
                                                     double gain_db) {
  if (!valid_rate(rate)) return std::unexpected(Error::InvalidSampleRate);
  if (!known(kind) || !std::isfinite(frequency) || !std::isfinite(q) || !std::isfinite(gain_db))
    return std::unexpected(Error::InvalidParameter);
  // min after max: defined even for rates too low for the range to exist.
  const double f = std::min(std::max(frequency, 1.0), 0.49 * rate);
  q = std::max(q, 0.01);
  const double a = std::pow(10.0, gain_db / 40.0);
  const double w = 2.0 * PI * f / rate;
  const double alpha = std::sin(w) / (2.0 * q);
  return checked(formula(kind, w, alpha, a, 2.0 * std::sqrt(a) * alpha));
}

std::expected<Coefficients, Error> Coefficients::web_audio_eq(Kind kind, double rate, double frequency, double q,
                                                              double gain_db) {
  if (!valid_rate(rate)) return std::unexpected(Error::InvalidSampleRate);
  if (!(shelving(kind) || kind == Kind::Peaking) || !finite32(frequency) || !finite32(q) || !finite32(gain_db))
    return std::unexpected(Error::InvalidParameter);
  const float a32 = std::exp((static_cast<float>(gain_db) / 40.0f) * std::numbers::ln10_v<float>);
  if (a32 == 0.0f || !std::isfinite(a32)) return std::unexpected(Error::InvalidParameter);
  const double a = a32;
  const double d = std::clamp(narrowed(frequency) / (rate / 2.0), 0.0, 1.0);
  if (d == 0.0) return kind == Kind::HighShelf ? gain_only(a) : PASS;
  if (d == 1.0) return kind == Kind::LowShelf ? gain_only(a) : PASS;
  const double w = PI * d;
  if (kind == Kind::Peaking) {
    const double qq = std::max(narrowed(q), 0.0);
    if (qq == 0.0) return gain_only(a);
    return checked(formula(kind, w, std::sin(w) / (2.0 * qq), a, 0.0));
  }
  return checked(formula(kind, w, 0.0, a, web_shelf(w, a)));
}

double Coefficients::magnitude(double frequency, double rate) const {
  const double w = 2.0 * PI * frequency / rate;
  const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2.0 * w), s2 = std::sin(2.0 * w);
  const double num = std::hypot(b0 + b1 * c1 + b2 * c2, -(b1 * s1 + b2 * s2));
  const double den = std::hypot(1.0 + a1 * c1 + a2 * c2, -(a1 * s1 + a2 * s2));
  return num / den;
}

namespace {

constexpr std::size_t MOST_SECTIONS = 16;

// Step t of the wavefront for sections first..last; carry[k] holds section k's last output,
// widened, waiting for section k + 1. From the last section down, so each reads its
// predecessor's output of the step before.
// Output memories below `Biquad::FLUSH_BELOW` in magnitude made +0, as `Biquad::flush` does.
inline __attribute__((always_inline)) __m128d flushed(__m128d y) {
  const __m128d small = _mm_cmplt_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), y), _mm_set1_pd(Biquad::FLUSH_BELOW));
  return _mm_andnot_pd(small, y);
}

// When the sections' memories are flushed: each section just before it takes a frame of phase 0,
// the phases counting the frames modulo `period`; never without Flushing. `phase` is that of the
// frame the first section takes at the next step.
template <bool Flushing>
struct Flushes {
  std::size_t phase = 0, period = 1;
  std::size_t step() {
    const std::size_t p = phase;
    phase = phase + 1 == period ? 0 : phase + 1;
    return p;
  }
};

template <std::size_t Count>
inline __attribute__((always_inline)) void wavefront_step(Pair* pairs, __m128d* carry, float* samples, std::size_t t,
                                                          std::size_t first, std::size_t last, std::size_t due = Count) {
  for (std::size_t k = last + 1; k-- > first;) {
    if (k == due) {
      pairs[k].y1 = flushed(pairs[k].y1);
      pairs[k].y2 = flushed(pairs[k].y2);
    }
    const __m128d x = k == 0 ? _mm_cvtps_pd(load_pair(samples + 2 * t)) : carry[k - 1];
    const __m128 y = _mm_cvtpd_ps(pairs[k].process(x));
    if (k + 1 == Count)
      store_pair(samples + 2 * (t - k), y);
    else
      carry[k] = _mm_cvtps_pd(y);
  }
}

// Section K's share of a step where every section works.
template <std::size_t Count, std::size_t K>
inline __attribute__((always_inline)) void section_step(Pair* pairs, __m128d* carry, float* samples, std::size_t t,
                                                        std::size_t due) {
  if (K == due) {
    pairs[K].y1 = flushed(pairs[K].y1);
    pairs[K].y2 = flushed(pairs[K].y2);
  }
  const __m128d x = K == 0 ? _mm_cvtps_pd(load_pair(samples + 2 * t)) : carry[K == 0 ? 0 : K - 1];
  const __m128 y = _mm_cvtpd_ps(pairs[K].process(x));
  if constexpr (K + 1 == Count)
    store_pair(samples + 2 * (t - K), y);
  else
    carry[K] = _mm_cvtps_pd(y);
}

// A section's memories, held apart from its coefficients.
struct Memories {
  __m128d x1, x2, y1, y2;
};

// One step of the sections in the lanes of `c` and `s` (each with the members of a `Pair`), in the
// order of `Biquad::process` on each lane: the output, with the memories moved on.
template <class C, class S, class V>
TESK_INLINE V stepped(const C& c, S& s, V x) {
  const V y = (((c.b0 * x + c.b1 * s.x1) + c.b2 * s.x2) - c.a1 * s.y1) - c.a2 * s.y2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

// Section K's share of a step where every section works, with its memories and the carries in
// locals.
template <std::size_t Count, std::size_t K>
inline __attribute__((always_inline)) void held_step(const Pair* pairs, Memories* m, __m128d* carry, float* samples,
                                                     std::size_t t, std::size_t due) {
  const Pair& p = pairs[K];
  Memories& s = m[K];
  if (K == due) {
    s.y1 = flushed(s.y1);
    s.y2 = flushed(s.y2);
  }
  const __m128d x = K == 0 ? _mm_cvtps_pd(load_pair(samples + 2 * t)) : carry[K == 0 ? 0 : K - 1];
  const __m128d y = stepped(p, s, x);
  const __m128 out = _mm_cvtpd_ps(y);
  if constexpr (K + 1 == Count)
    store_pair(samples + 2 * (t - K), out);
  else
    carry[K] = _mm_cvtps_pd(out);
}

// Up to this many sections, the memories of the steps where every section works fit the
// registers; through memory, each step's stores would lie on the next step's chain. With more,
// the spills cost more than that.
constexpr std::size_t HELD_SECTIONS = 3;

// With the count known the steps where every section works unroll. The samples never overlap
// the sections, so the sections' state need not be reloaded after each store of a sample.
// The section whose flush falls on the next step, if any, Count for none; called once a step. Section
// k takes the frame k before the first section's, so its frame has phase 0 when the first's has k.
template <std::size_t Count, bool Flushing>
inline __attribute__((always_inline)) std::size_t due(Flushes<Flushing>& flushes) {
  if constexpr (!Flushing) {
    return Count;
  } else {
    const std::size_t phase = flushes.step();
    return phase < Count ? phase : Count;
  }
}

template <std::size_t Count, bool Flushing>
void cascade_of(Pair* __restrict pairs, float* __restrict samples, std::size_t frames, Flushes<Flushing> flushes) {
  __m128d carry[Count] = {};
  const std::size_t steps = frames + Count - 1;
  std::size_t t = 0;
  for (; t < steps && (t + 1 < Count || t >= frames); ++t)
    wavefront_step<Count>(pairs, carry, samples, t, t + 1 > frames ? t + 1 - frames : 0, std::min(t, Count - 1),
                          due<Count>(flushes));
  if constexpr (Count <= HELD_SECTIONS) {
    if (t < frames) {
      Memories m[Count];
      for (std::size_t k = 0; k < Count; ++k) m[k] = {pairs[k].x1, pairs[k].x2, pairs[k].y1, pairs[k].y2};
      for (; t < frames; ++t) {
        const std::size_t d = due<Count>(flushes);
        [&]<std::size_t... K>(std::index_sequence<K...>) {
          (held_step<Count, Count - 1 - K>(pairs, m, carry, samples, t, d), ...);
        }(std::make_index_sequence<Count>());
      }
      for (std::size_t k = 0; k < Count; ++k) {
        pairs[k].x1 = m[k].x1;
        pairs[k].x2 = m[k].x2;
        pairs[k].y1 = m[k].y1;
        pairs[k].y2 = m[k].y2;
      }
    }
  }
  for (; t < frames; ++t) {
    const std::size_t d = due<Count>(flushes);
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (section_step<Count, Count - 1 - K>(pairs, carry, samples, t, d), ...);
    }(std::make_index_sequence<Count>());
  }
  for (; t < steps; ++t) wavefront_step<Count>(pairs, carry, samples, t, t + 1 - frames, Count - 1, due<Count>(flushes));
}

template <bool Flushing, std::size_t... Counts>
void cascade_by_count(std::size_t count, Pair* pairs, float* samples, std::size_t frames, Flushes<Flushing> flushes,
                      std::index_sequence<Counts...>) {
  using Run = void (*)(Pair*, float*, std::size_t, Flushes<Flushing>);
  static constexpr Run RUNS[] = {cascade_of<Counts + 1, Flushing>...};
  RUNS[count - 1](pairs, samples, frames, flushes);
}

// The AVX form packs two neighbouring sections in one register, left and right of each. Section k
// takes frame t - k SKEW at step t and reads its predecessor's rounded output from a small ring,
// SKEW steps after it was made: the upper section of a register then waits on the lower one only
// across SKEW steps, so the rounding, the ring and the widening stay off each step's own chain.
constexpr std::size_t SKEW = 3;
constexpr std::size_t RING = 8;  // frames of a section's output kept, more than SKEW
static_assert(SKEW % RING != 0);
// Two sections packed wait on the same latency as apart, with half the operations.
constexpr std::size_t LEAST_PACKED = 2, MOST_PACKED = 8;
constexpr std::size_t LONGEST_PACKED_PERIOD = 64;
// Below this the steps where only some sections work, one at a time, outweigh the packed ones.
constexpr std::size_t LEAST_PACKED_FRAMES = 48;

using Ring = float[RING][2];

// Section K's share of a step of the skewed cascade, if it has a frame at step t; bit K of `due`
// flushes it first.
template <std::size_t Count, std::size_t K>
TESK_INLINE void skewed_section(Pair* pairs, Ring* rings, float* samples, std::size_t frames, std::size_t t,
                                std::uint32_t due) {
  if (t < K * SKEW || t - K * SKEW >= frames) return;
  const std::size_t f = t - K * SKEW;
  if ((due >> K & 1) != 0) {
    pairs[K].y1 = flushed(pairs[K].y1);
    pairs[K].y2 = flushed(pairs[K].y2);
  }
  const __m128 y = pairs[K].process(load_pair(K == 0 ? samples + 2 * f : rings[K == 0 ? 0 : K - 1][f % RING]));
  store_pair(K + 1 == Count ? samples + 2 * f : rings[K][f % RING], y);
}

// One step of the skewed cascade, section by section, each known to its step.
template <std::size_t Count>
TESK_INLINE void skewed_step(Pair* pairs, Ring* rings, float* samples, std::size_t frames, std::size_t t,
                             std::uint32_t due) {
  [&]<std::size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
    (skewed_section<Count, K>(pairs, rings, samples, frames, t, due), ...);
  }(std::make_index_sequence<Count>());
}

TESK_AVX2 TESK_INLINE __m256d joined(__m128d low, __m128d high) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1);
}

// Two neighbouring sections: the lower in lanes 0 and 1, the upper in lanes 2 and 3.
struct Packed {
  __m256d b0, b1, b2, a1, a2, x1, x2, y1, y2;
};

// The ring slot of frame t - Back: known without t where `Phase`, the slot of frame t, is (below
// RING).
template <std::size_t Phase, std::size_t Back>
TESK_INLINE std::size_t slot(std::size_t t) {
  if constexpr (Phase < RING)
    return (Phase + RING * (Back / RING + 1) - Back) % RING;
  else
    return (t - Back) % RING;
}

// Register Q's share of a step where every section works.
template <std::size_t Count, std::size_t Q, std::size_t Phase>
TESK_AVX2 TESK_INLINE void packed_step(Packed* packed, Ring* rings, float* samples, std::size_t t) {
  constexpr std::size_t low = 2 * Q, high = 2 * Q + 1;
  Packed& s = packed[Q];
  const std::size_t low_frame = t - low * SKEW, high_frame = t - high * SKEW;
  const std::size_t low_slot = slot<Phase, low * SKEW>(t), high_slot = slot<Phase, high * SKEW>(t);
  const float* from = low == 0 ? samples + 2 * low_frame : rings[low == 0 ? 0 : low - 1][low_slot];
  __m128 in = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(from)));
  if constexpr (high < Count) in = _mm_loadh_pi(in, reinterpret_cast<const __m64*>(rings[low][high_slot]));
  const __m128 out = _mm256_cvtpd_ps(stepped(s, s, _mm256_cvtps_pd(in)));
  store_pair(low + 1 == Count ? samples + 2 * low_frame : rings[low][low_slot], out);
  if constexpr (high < Count)
    _mm_storeh_pi(reinterpret_cast<__m64*>(high + 1 == Count ? samples + 2 * high_frame : rings[high][high_slot]),
                  out);
}

template <std::size_t Count, std::size_t Phase, std::size_t... Q>
TESK_AVX2 TESK_INLINE void packed_steps(Packed* packed, Ring* rings, float* samples, std::size_t t,
                                        std::index_sequence<Q...>) {
  (packed_step<Count, Q, Phase>(packed, rings, samples, t), ...);
}

// Output memories below `Biquad::FLUSH_BELOW` made +0 in the lanes of `lanes`.
TESK_AVX2 TESK_INLINE __m256d flushed_in(__m256d y, __m256d lanes) {
  const __m256d small =
      _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), y), _mm256_set1_pd(Biquad::FLUSH_BELOW), _CMP_LT_OS);
  return _mm256_andnot_pd(_mm256_and_pd(small, lanes), y);
}

// A step where every section works, the sections of `bits` flushed first, a bit each.
template <std::size_t Count, std::size_t Phase>
TESK_AVX2 TESK_INLINE void whole_step(Packed* packed, Ring* rings, float* samples, std::size_t t, std::uint32_t bits,
                                      const __m256d* halves) {
  constexpr std::size_t P = (Count + 1) / 2;
  if (bits != 0) {
    // Only the registers holding a section due: with no lane chosen a flush changes nothing.
    for (std::size_t p = 0; p < P; ++p) {
      const std::uint32_t chosen = (bits >> 2 * p) & 3;
      if (chosen == 0) continue;
      packed[p].y1 = flushed_in(packed[p].y1, halves[chosen]);
      packed[p].y2 = flushed_in(packed[p].y2, halves[chosen]);
    }
  }
  packed_steps<Count, Phase>(packed, rings, samples, t, std::make_index_sequence<P>());
}

// `due` holds the flush bits of the round's steps, null without flushing.
template <std::size_t Count, std::size_t... U>
TESK_AVX2 TESK_INLINE void ring_round(Packed* packed, Ring* rings, float* samples, std::size_t t,
                                      const std::uint32_t* due, const __m256d* halves, std::index_sequence<U...>) {
  (whole_step<Count, U>(packed, rings, samples, t + U, due != nullptr ? due[U] : 0, halves), ...);
}

TESK_AVX2 TESK_INLINE __m128d half(__m256d v, bool upper) {
  return upper ? _mm256_extractf128_pd(v, 1) : _mm256_castpd256_pd128(v);
}

template <std::size_t Count, bool Flushing>
TESK_AVX2 void packed_of(Pair* __restrict pairs, float* __restrict samples, std::size_t frames, std::size_t phase,
                         std::size_t period) {
  constexpr std::size_t P = (Count + 1) / 2;
  constexpr std::size_t FIRST = (Count - 1) * SKEW;  // the first step where every section works
  alignas(16) Ring rings[Count];
  // The sections due for a flush by the phase of section 0's frame, a bit each; `at` is the phase
  // of step t's. Past the period the phases start again, so that a round reads its steps' in a row.
  std::array<std::uint32_t, LONGEST_PACKED_PERIOD + RING> due{};
  std::size_t at = 0;
  const auto next = [&] {
    if constexpr (!Flushing) return std::uint32_t{0};
    const std::uint32_t bits = due[at];
    at = at + 1 == period ? 0 : at + 1;
    return bits;
  };
  if constexpr (Flushing) {
    for (std::size_t k = 0; k < Count; ++k) due[k * SKEW % period] |= 1u << k;
    for (std::size_t i = period; i < period + RING; ++i) due[i] = due[i % period];
    at = phase;
  }
  std::size_t t = 0;
  for (; t < FIRST; ++t) skewed_step<Count>(pairs, rings, samples, frames, t, next());
  if (t < frames) {
    // An odd count's last register has a silent upper half: no coefficients, no input.
    const Pair none{};
    Packed packed[P];
    for (std::size_t p = 0; p < P; ++p) {
      const Pair& lo = pairs[2 * p];
      const Pair& hi = 2 * p + 1 < Count ? pairs[2 * p + 1] : none;
      packed[p] = {joined(lo.b0, hi.b0), joined(lo.b1, hi.b1), joined(lo.b2, hi.b2), joined(lo.a1, hi.a1),
                   joined(lo.a2, hi.a2), joined(lo.x1, hi.x1), joined(lo.x2, hi.x2), joined(lo.y1, hi.y1),
                   joined(lo.y2, hi.y2)};
    }
    const __m256d halves[] = {_mm256_setzero_pd(), _mm256_castsi256_pd(_mm256_setr_epi64x(-1, -1, 0, 0)),
                              _mm256_castsi256_pd(_mm256_setr_epi64x(0, 0, -1, -1)),
                              _mm256_castsi256_pd(_mm256_set1_epi64x(-1))};
    for (; t < frames && t % RING != 0; ++t) whole_step<Count, RING>(packed, rings, samples, t, next(), halves);
    // A round of steps from a frame in the ring's first slot, whose slots are then all known.
    for (; t + RING <= frames; t += RING) {
      // The slots' addresses are taken from the rings' base each round: held from before the
      // loop they outnumber the registers and are each reloaded from the stack.
      Ring* base = rings;
      asm("" : "+r"(base));
      if constexpr (Flushing) {
        ring_round<Count>(packed, base, samples, t, due.data() + at, halves, std::make_index_sequence<RING>());
        for (at += RING; at >= period;) at -= period;
      } else {
        ring_round<Count>(packed, base, samples, t, nullptr, halves, std::make_index_sequence<RING>());
      }
    }
    for (; t < frames; ++t) whole_step<Count, RING>(packed, rings, samples, t, next(), halves);
    for (std::size_t k = 0; k < Count; ++k) {
      const Packed& s = packed[k / 2];
      pairs[k].x1 = half(s.x1, k % 2 != 0);
      pairs[k].x2 = half(s.x2, k % 2 != 0);
      pairs[k].y1 = half(s.y1, k % 2 != 0);
      pairs[k].y2 = half(s.y2, k % 2 != 0);
    }
  }
  for (; t < frames + FIRST; ++t) skewed_step<Count>(pairs, rings, samples, frames, t, next());
}

template <bool Flushing, std::size_t... Counts>
void packed_by_count(std::size_t count, Pair* pairs, float* samples, std::size_t frames, std::size_t phase,
                     std::size_t period, std::index_sequence<Counts...>) {
  using Run = void (*)(Pair*, float*, std::size_t, std::size_t, std::size_t);
  static constexpr Run RUNS[] = {packed_of<Counts + LEAST_PACKED, Flushing>...};
  RUNS[count - LEAST_PACKED](pairs, samples, frames, phase, period);
}

bool packs(std::size_t count, std::size_t frames) {
  return count >= LEAST_PACKED && count <= MOST_PACKED && frames >= LEAST_PACKED_FRAMES && simd::avx2();
}

}  // namespace

void cascade(std::span<Pair> pairs, float* samples, std::size_t frames) {
  const std::size_t count = pairs.size();
  if (count == 0 || frames == 0) return;
  if (count > MOST_SECTIONS) fatal("internal error: cascade of more than 16 sections");
  if (packs(count, frames)) {
    packed_by_count<false>(count, pairs.data(), samples, frames, 0, 1,
                           std::make_index_sequence<MOST_PACKED - LEAST_PACKED + 1>());
    return;
  }
  cascade_by_count(count, pairs.data(), samples, frames, Flushes<false>{}, std::make_index_sequence<MOST_SECTIONS>());
}

void cascade(std::span<Pair> pairs, float* samples, std::size_t frames, std::size_t first_flush, std::size_t period) {
  const std::size_t count = pairs.size();
  if (count == 0 || frames == 0) return;
  if (count > MOST_SECTIONS) fatal("internal error: cascade of more than 16 sections");
  if (period < count || first_flush >= period) fatal("internal error: cascade flushes out of range");
  if (packs(count, frames) && period <= LONGEST_PACKED_PERIOD) {
    packed_by_count<true>(count, pairs.data(), samples, frames, (period - first_flush) % period, period,
                          std::make_index_sequence<MOST_PACKED - LEAST_PACKED + 1>());
    return;
  }
  cascade_by_count(count, pairs.data(), samples, frames, Flushes<true>{(period - first_flush) % period, period},
                   std::make_index_sequence<MOST_SECTIONS>());
}

double Biquad::tail_frames(double maximum) const {
  constexpr double FLOOR = 0x1p-15;
  const Coefficients& k = coefficients;
  const auto numerator = [&](auto p) { return k.b0 * p * p + k.b1 * p + k.b2; };
  const double d = k.a1 * k.a1 - 4.0 * k.a2;
  double estimate;
  if (d < 0.0) {
    const std::complex<double> p(-k.a1 / 2.0, std::sqrt(-d) / 2.0);
    const double r = std::abs(p);
    if (r >= 1.0) return maximum;
    const double c = std::abs(numerator(p)) / p.imag();
    estimate = c == 0.0 ? 0.0 : std::log(FLOOR / c) / std::log(r) + 1.0;
  } else if (d > 0.0) {
    const double root = std::sqrt(d);
    const double first = (-k.a1 + root) / 2.0, second = (-k.a1 - root) / 2.0;
    const double p = std::abs(first) > std::abs(second) ? first : second;
    if (std::abs(p) >= 1.0) return maximum;
    const double q = k.a2 / p;
    const double k1 = numerator(p) / (q - p);
    const double k2 = numerator(q) / (q - p);
    const double c = std::abs(k1) + std::abs(k2);
    estimate = c == 0.0 ? 0.0 : std::log(FLOOR / c) / std::log(std::abs(p)) + 1.0;
  } else {
    estimate = k.a1 == 0.0 ? 2.0 : maximum;
  }
  if (!std::isfinite(estimate)) return maximum;
  return std::min(maximum, std::max(estimate, 0.0));
}

}  // namespace tesk::biquad
