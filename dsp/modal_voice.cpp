#include "dsp/modal_voice.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <tuple>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "dsp/drift.h"
#include "dsp/engine.h"
#include "dsp/fatal.h"
#include "dsp/simd.h"

namespace tesk {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
constexpr float FLOOR = 1e-5f;                           // where a mode's fall ends
constexpr double HALF_Q_DB = -6.020599913279624;         // a resonance of Q 0.5
constexpr double LOWEST_WHEEL = 32.70319566257483;       // Hz
constexpr float KNOCK_FLOOR = 1e-7f;                     // where a knock falls silent for good
// The side signal of a voice without a bowed section, which is silent: never written, never cleared.
alignas(32) constexpr std::array<float, RUN_FRAMES> NO_SIDE{};
constexpr double NAN_BOUND = std::numeric_limits<double>::quiet_NaN();  // no time is below it
#ifdef NDEBUG
std::atomic<bool> checking_plans{false};
#else
std::atomic<bool> checking_plans{true};
#endif

double clamp01(double x) { return x > 0.0 ? (x < 1.0 ? x : 1.0) : 0.0; }  // NaN gives 0
// `clamp01` of a pack of doubles (a NaN gives 0, -0 gives 0), one instruction a side.
template <class S>
struct Unit;
template <>
struct Unit<simd::Sse> {
  static TESK_INLINE simd::D2 of(simd::D2 q) {
    const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
    return {(simd::v2d)_mm_min_pd(_mm_max_pd((__m128d)q.lo, zero), one),
            (simd::v2d)_mm_min_pd(_mm_max_pd((__m128d)q.hi, zero), one)};
  }
};
template <>
struct Unit<simd::Avx> {
  static TESK_INLINE simd::v4d of(simd::v4d q) {
    const simd::v4d zero{}, one{1.0, 1.0, 1.0, 1.0};
    simd::v4d t, u;
    asm("vmaxpd %2, %1, %0" : "=x"(t) : "x"(q), "xm"(zero));
    asm("vminpd %2, %1, %0" : "=x"(u) : "x"(t), "xm"(one));
    return u;
  }
};

// x - floor(x), with the floor spared for the values a phase step gives (the same results).
double frac(double x) {
  if (x >= 0.0) {
    if (x < 1.0) return x;
    if (x < 2.0) return x - 1.0;
  } else if (x >= -1.0) {
    return x + 1.0;
  }
  return x - std::floor(x);
}

// frac's values without its branches, for the spread of values a run's whole phase step takes:
// the floor by truncation, exact below 2^52.
double wrap(double x) {
  if (!(std::fabs(x) < 0x1p52)) [[unlikely]] return frac(x);
  const double t = static_cast<double>(static_cast<std::int64_t>(x));
  return x - (t - static_cast<double>(t > x));
}

std::uint32_t to_u32(double x) {
  if (!(x > 0.0)) return 0;
  return x >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(x);
}

using drift::uniform;

std::uint32_t voice_seed(double onset, double rate, double key, std::uint32_t salt) {
  const std::uint32_t seed = (to_u32(std::trunc(onset * rate)) * 0x9E3779B9u) ^
                             (to_u32(std::trunc(std::clamp(key * 64.0, 0.0, 4294967295.0))) * 0x85EBCA6Bu) ^ salt;
  return seed == 0 ? 1 : seed;
}

// The lowpass of an angle whose sine and cosine are in hand.
biquad::Coefficients lowpass_of(double sinw, double cosw, double q) {
  const double alpha = sinw / (2.0 * q);
  const double a0 = 1.0 + alpha;
  biquad::Coefficients c;
  c.b0 = (1.0 - cosw) * 0.5 / a0;
  c.b1 = (1.0 - cosw) / a0;
  c.b2 = c.b0;
  c.a1 = -2.0 * cosw / a0;
  c.a2 = (1.0 - alpha) / a0;
  return c;
}

biquad::Coefficients lowpass(double cutoff, double q, double rate) {
  const double w0 = TWO_PI * cutoff / rate;
  return lowpass_of(std::sin(w0), std::cos(w0), q);
}

double q_of(double db) { return std::pow(10.0, db / 20.0); }

// A section left ringing into silence must not run on denormals. As branches, rarely taken, the
// tests stay off the chain from one output to the next; the empty statement keeps the compiler
// from turning them into selects.
void flush(biquad::Biquad& section) {
  if (std::fabs(section.y1) < 1e-30) [[unlikely]] {
    asm volatile("");
    section.y1 = 0.0;
  }
  if (std::fabs(section.y2) < 1e-30) [[unlikely]] {
    asm volatile("");
    section.y2 = 0.0;
  }
}

// The octaves of a source's cents, as its pitch mode forms them.
float octaves_of(const Source& source, float cents) { return source.dynamic ? cents * 0.00083333335f : cents / 1200.0f; }

// The pitch ratio, recomputed only when the cents or the pitch mode change.
void update_ratio(Source& source, float cents) {
  if (cents == source.cents_seen && source.dynamic == source.dynamic_cents_seen) return;
  source.ratio = simd::pow2f(octaves_of(source, cents));
  source.cents_seen = cents;
  source.dynamic_cents_seen = source.dynamic;
}

// Whether a table source reads in exact mode, and its increment in table steps.
std::pair<bool, float> table_increment(const Source& source, const waveform::WaveTable& table, float hz) {
  const float steps = table.steps_per_hz;
  if (!source.dynamic) return {source.table_step, hz * steps};
  return {true, source.table_step ? steps * hz : source.ratio * (steps * source.hz)};
}

// Whether a voice's bowed section makes its side signal, which is otherwise silent.
bool bows(const ModalVoice& voice, const SampleInputs& in) {
  return in.bowed != nullptr && voice.family == instrument::BOWED;
}

// One frame of the output lowpass. The last output enters last, so that only one product and
// one difference lie between one frame's output and the next; the order differs from the
// section's own only by double rounding.
float output_lowpass(biquad::Biquad& f, float in) {
  const biquad::Coefficients& c = f.coefficients;
  const double x = in;
  const double y = c.b0 * x + c.b1 * f.x1 + c.b2 * f.x2 - c.a2 * f.y2 - c.a1 * f.y1;
  f.x2 = f.x1;
  f.x1 = x;
  f.y2 = f.y1;
  f.y1 = y;
  flush(f);
  return static_cast<float>(y);
}

bool is_click(const ModalVoice& voice, std::size_t j) {
  return voice.organ && voice.organ->click && voice.organ->state.profile().click &&
         voice.organ->state.profile().click->slot == j;
}

bool is_organ_percussion(const ModalVoice& voice, std::size_t j) {
  return voice.organ && voice.organ->state.profile().percussion && voice.organ->state.profile().percussion->slot == j;
}

// One frame of a drift: every 64 frames each source draws a new target, reached in a straight
// line; the new values into `copy` too.
TESK_INLINE void step_drift(DriftState& d, std::array<float, 11>* copy) {
  if (d.counter == 0) {
    for (std::size_t k = 0; k < 11; ++k) {
      const float draw = uniform(d.noise);
      d.stage1[k] += d.coefficient * (draw - d.stage1[k]);
      d.stage2[k] += d.coefficient * (d.stage1[k] - d.stage2[k]);
      const float target = d.stage2[k] * d.gain;
      d.increment[k] = (target - d.value[k]) / 64.0f;
    }
    d.counter = 63;
  } else {
    --d.counter;
  }
  if (copy == nullptr) {
    for (std::size_t k = 0; k < 11; ++k) d.value[k] += d.increment[k];
    return;
  }
  // The copy from the sums in hand: read back, the values just stored would stall.
  for (std::size_t k = 0; k < 11; ++k) (*copy)[k] = d.value[k] += d.increment[k];
}

// Frames f to f + 3 of four whole lanes side by side, and back.
TESK_INLINE std::array<simd::v4f, 4> four_frames(const std::array<float*, 4>& io, std::size_t f) {
  __m128 a = _mm_loadu_ps(io[0] + f), b = _mm_loadu_ps(io[1] + f), c = _mm_loadu_ps(io[2] + f),
         d = _mm_loadu_ps(io[3] + f);
  _MM_TRANSPOSE4_PS(a, b, c, d);
  return {(simd::v4f)a, (simd::v4f)b, (simd::v4f)c, (simd::v4f)d};
}
TESK_INLINE void put_four_frames(const std::array<simd::v4f, 4>& rows, const std::array<float*, 4>& io, std::size_t f) {
  __m128 a = (__m128)rows[0], b = (__m128)rows[1], c = (__m128)rows[2], d = (__m128)rows[3];
  _MM_TRANSPOSE4_PS(a, b, c, d);
  _mm_storeu_ps(io[0] + f, a);
  _mm_storeu_ps(io[1] + f, b);
  _mm_storeu_ps(io[2] + f, c);
  _mm_storeu_ps(io[3] + f, d);
}

// Four lanes' samples from..to side by side, frame by frame (a missing lane reads 0), and back.
TESK_INLINE void interleave(const std::array<float*, 4>& io, std::size_t from, std::size_t to, simd::v4f* out) {
  std::size_t f = from;
  if (io[0] && io[1] && io[2] && io[3]) {
    for (; f + 4 <= to; f += 4) {
      const std::array<simd::v4f, 4> rows = four_frames(io, f);
      for (std::size_t k = 0; k < 4; ++k) out[f + k] = rows[k];
    }
  }
  for (; f < to; ++f) {
    for (std::size_t l = 0; l < 4; ++l) out[f][l] = io[l] ? io[l][f] : 0.0f;
  }
}
TESK_INLINE void deinterleave(const simd::v4f* in, std::size_t from, std::size_t to, const std::array<float*, 4>& io) {
  std::size_t f = from;
  if (io[0] && io[1] && io[2] && io[3]) {
    for (; f + 4 <= to; f += 4) put_four_frames({in[f], in[f + 1], in[f + 2], in[f + 3]}, io, f);
  }
  for (; f < to; ++f) {
    for (std::size_t l = 0; l < 4; ++l) {
      if (io[l]) io[l][f] = in[f][l];
    }
  }
}

// G packs of four lowpass lanes (`v`: each lane's coefficients and state) through all the frames,
// with the arithmetic of `output_lowpass`: the packs' state stays in registers and their
// dependency chains overlap. The flush is a branch, rarely taken, off the chain from one output to
// the next. The frames come from the lanes' own samples (`io`), four frames of each pack turned
// side by side in registers (`Direct`), or from the packs' frames laid side by side before.
// The state after the last frame goes to `out`: x1, x2, y1, y2 of each lane.
template <class S, std::size_t G, bool Direct>
TESK_INLINE void lowpass_packs(const std::array<std::array<double, 9>, 4>* v, const std::array<float*, 4>* io,
                               simd::v4f* const* samples, std::size_t from, std::size_t to,
                               std::array<std::array<double, 4>, 4>* out) {
  using D = typename S::D;
  using Frame = std::array<simd::v4f, G>;  // one frame of each pack
  struct Pack {
    D b0, b1, b2, a1, a2, x1, x2, y1, y2;
  };
  std::array<Pack, G> q;
  for (std::size_t g = 0; g < G; ++g) {
    D* fields[] = {&q[g].b0, &q[g].b1, &q[g].b2, &q[g].a1, &q[g].a2, &q[g].x1, &q[g].x2, &q[g].y1, &q[g].y2};
    for (std::size_t j = 0; j < 9; ++j) *fields[j] = simd::pack<S>(v[g][0][j], v[g][1][j], v[g][2][j], v[g][3][j]);
  }
  const D tiny = S::splat(1e-30), zero = S::splat(0.0);
  const auto gather = [&](std::size_t f) __attribute__((always_inline)) {
    Frame s;
    for (std::size_t g = 0; g < G; ++g) {
      if constexpr (Direct) {
        s[g] = simd::v4f{io[g][0][f], io[g][1][f], io[g][2][f], io[g][3][f]};
      } else {
        s[g] = samples[g][f];
      }
    }
    return s;
  };
  const auto scatter = [&](const Frame& s, std::size_t f) __attribute__((always_inline)) {
    for (std::size_t g = 0; g < G; ++g) {
      if constexpr (Direct) {
        for (std::size_t l = 0; l < 4; ++l) io[g][l][f] = s[g][l];
      } else {
        samples[g][f] = s[g];
      }
    }
  };
  // After a frame the last output is either above the flush bound or flushed to zero, so only the
  // first frame can find the one before it below the bound.
  std::size_t f = from;
  if (f < to) {
    Frame s = gather(f);
    for (std::size_t g = 0; g < G; ++g) {
      Pack& p = q[g];
      const D x = S::to_double(s[g]);
      const D y = p.b0 * x + p.b1 * p.x1 + p.b2 * p.x2 - p.a2 * p.y2 - p.a1 * p.y1;
      p.x2 = p.x1;
      p.x1 = x;
      const auto low2 = S::abs(p.y1) < tiny, low1 = S::abs(y) < tiny;
      p.y2 = S::select(low2, zero, p.y1);
      p.y1 = S::select(low1, zero, y);
      s[g] = S::to_float(y);
    }
    scatter(s, f);
    ++f;
  }
  // Two frames a step, the second taking the first's values as they are, so that the state moves
  // once a step; a flush in either frame takes the second frame again from the first one's flushed
  // output, and flushes its own.
  using M = decltype(tiny < tiny);
  const auto two = [&](Frame& first, Frame& second) __attribute__((always_inline)) {
    std::array<D, G> x0, x1, ya, yb, kept, last;
    std::array<M, G> low_a, low_b;
    for (std::size_t g = 0; g < G; ++g) {
      const Pack& p = q[g];
      x0[g] = S::to_double(first[g]);
      x1[g] = S::to_double(second[g]);
      ya[g] = p.b0 * x0[g] + p.b1 * p.x1 + p.b2 * p.x2 - p.a2 * p.y2 - p.a1 * p.y1;
      yb[g] = p.b0 * x1[g] + p.b1 * x0[g] + p.b2 * p.x1 - p.a2 * p.y1 - p.a1 * ya[g];
      low_a[g] = S::abs(ya[g]) < tiny;
      low_b[g] = S::abs(yb[g]) < tiny;
      kept[g] = ya[g];
      last[g] = yb[g];
    }
    M any = low_a[0] | low_b[0];
    for (std::size_t g = 1; g < G; ++g) any = any | low_a[g] | low_b[g];
    if (S::any(any)) [[unlikely]] {
      for (std::size_t g = 0; g < G; ++g) {
        const Pack& p = q[g];
        kept[g] = S::select(low_a[g], zero, ya[g]);
        yb[g] = p.b0 * x1[g] + p.b1 * x0[g] + p.b2 * p.x1 - p.a2 * p.y1 - p.a1 * kept[g];
        last[g] = S::select(S::abs(yb[g]) < tiny, zero, yb[g]);
      }
    }
    for (std::size_t g = 0; g < G; ++g) {
      Pack& p = q[g];
      first[g] = S::to_float(ya[g]);
      second[g] = S::to_float(yb[g]);
      p.x2 = x0[g];
      p.x1 = x1[g];
      p.y2 = kept[g];
      p.y1 = last[g];
    }
  };
  if constexpr (Direct) {
    for (; f + 4 <= to; f += 4) {
      std::array<Frame, 4> rows;
      for (std::size_t g = 0; g < G; ++g) {
        const std::array<simd::v4f, 4> pack = four_frames(io[g], f);
        for (std::size_t k = 0; k < 4; ++k) rows[k][g] = pack[k];
      }
      two(rows[0], rows[1]);
      two(rows[2], rows[3]);
      for (std::size_t g = 0; g < G; ++g) put_four_frames({rows[0][g], rows[1][g], rows[2][g], rows[3][g]}, io[g], f);
    }
  }
  for (; f + 2 <= to; f += 2) {
    Frame a = gather(f), b = gather(f + 1);
    two(a, b);
    scatter(a, f);
    scatter(b, f + 1);
  }
  for (; f < to; ++f) {
    Frame s = gather(f);
    std::array<D, G> y;
    std::array<M, G> low;
    for (std::size_t g = 0; g < G; ++g) {
      Pack& p = q[g];
      const D x = S::to_double(s[g]);
      y[g] = p.b0 * x + p.b1 * p.x1 + p.b2 * p.x2 - p.a2 * p.y2 - p.a1 * p.y1;
      p.x2 = p.x1;
      p.x1 = x;
      p.y2 = p.y1;
      p.y1 = y[g];
      low[g] = S::abs(y[g]) < tiny;
      s[g] = S::to_float(y[g]);
    }
    scatter(s, f);
    auto any = low[0];
    for (std::size_t g = 1; g < G; ++g) any = any | low[g];
    if (S::any(any)) [[unlikely]] {
      for (std::size_t g = 0; g < G; ++g) q[g].y1 = S::select(low[g], zero, q[g].y1);
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    S::store(out[g][0].data(), q[g].x1);
    S::store(out[g][1].data(), q[g].x2);
    S::store(out[g][2].data(), q[g].y1);
    S::store(out[g][3].data(), q[g].y2);
  }
}

// Packs of four lowpass lanes, two packs at a time. Where a pack lacks lanes, the two packs'
// samples are laid side by side first, in one small buffer that the next two reuse.
template <class S>
TESK_INLINE void lowpass_lockstep(std::span<const LowpassLane> lanes, std::size_t from, std::size_t to) {
  constexpr std::size_t W = 4;
  std::array<std::array<std::array<double, 9>, W>, 2> v;
  std::array<std::array<float*, W>, 2> io;
  std::array<std::array<simd::v4f, RUN_FRAMES>, 2> samples;
  alignas(32) std::array<std::array<std::array<double, W>, 4>, 2> state;
  for (std::size_t first = 0; first < lanes.size(); first += 2 * W) {
    const std::size_t lanes_here = std::min(2 * W, lanes.size() - first);
    const std::size_t packs = (lanes_here + W - 1) / W;
    const bool whole = lanes_here % W == 0;
    for (std::size_t p = 0; p < packs; ++p) {
      for (std::size_t l = 0; l < W; ++l) {
        const std::size_t i = first + p * W + l;
        if (i >= lanes.size()) {
          io[p][l] = nullptr;
          v[p][l] = {};
          continue;
        }
        const biquad::Biquad& f = *lanes[i].section;
        const biquad::Coefficients& c = f.coefficients;
        io[p][l] = lanes[i].samples;
        v[p][l] = {c.b0, c.b1, c.b2, c.a1, c.a2, f.x1, f.x2, f.y1, f.y2};
      }
      if (!whole) interleave(io[p], from, to, samples[p].data());
    }
    simd::v4f* const rows[2] = {samples[0].data(), samples[1].data()};
    if (whole && packs == 2) {
      lowpass_packs<S, 2, true>(v.data(), io.data(), rows, from, to, state.data());
    } else if (whole) {
      lowpass_packs<S, 1, true>(v.data(), io.data(), rows, from, to, state.data());
    } else if (packs == 2) {
      lowpass_packs<S, 2, false>(v.data(), io.data(), rows, from, to, state.data());
    } else {
      lowpass_packs<S, 1, false>(v.data(), io.data(), rows, from, to, state.data());
    }
    for (std::size_t p = 0; p < packs; ++p) {
      if (!whole) deinterleave(samples[p].data(), from, to, io[p]);
      for (std::size_t l = 0; l < W && first + p * W + l < lanes.size(); ++l) {
        biquad::Biquad& f = *lanes[first + p * W + l].section;
        f.x1 = state[p][0][l];
        f.x2 = state[p][1][l];
        f.y1 = state[p][2][l];
        f.y2 = state[p][3][l];
      }
    }
  }
}

TESK_AVX2 void lowpass_avx2(std::span<const LowpassLane> lanes, std::size_t from, std::size_t to) {
  lowpass_lockstep<simd::Avx>(lanes, from, to);
}

void lowpass_sse(std::span<const LowpassLane> lanes, std::size_t from, std::size_t to) {
  lowpass_lockstep<simd::Sse>(lanes, from, to);
}

void lowpass_single(const LowpassLane& lane, std::size_t from, std::size_t to) {
  // Side by side, every lane asks for the frames before and after the shared ones, mostly none.
  if (from >= to) return;
  biquad::Biquad section = *lane.section;  // in registers: through memory the flush would lengthen the chain
  for (std::size_t k = from; k < to; ++k) lane.samples[k] = output_lowpass(section, lane.samples[k]);
  *lane.section = section;
}

}  // namespace

void run_lowpasses(std::span<const LowpassLane> lanes) {
  simd::side_by_side<VOICES>(lanes, lowpass_single, [](std::span<const LowpassLane> group, std::size_t from, std::size_t to) {
    if (simd::avx2()) {
      lowpass_avx2(group, from, to);
    } else {
      lowpass_sse(group, from, to);
    }
  });
}

namespace {

// The polynomial of `sine_cycles` on reduced phases, a pack of either width.
template <class V>
TESK_INLINE V sine_poly(V y) {
  const V u = y * y;
  V r = SINE_C[3] + u * SINE_C[4];
  r = SINE_C[2] + u * r;
  r = SINE_C[1] + u * r;
  r = SINE_C[0] + u * r;
  return y * r;
}

// The steps of the scalar form eight lanes at a time where AVX2 runs: the reductions four doubles
// to a vector, the polynomial eight floats.
inline TESK_AVX2 __m128 reduce_cycles(__m256d x) {
  const __m256d round = _mm256_set1_pd(0x1.8p52);
  const __m256d d = _mm256_sub_pd(x, _mm256_sub_pd(_mm256_add_pd(x, round), round));
  const __m256d above = _mm256_cmp_pd(d, _mm256_set1_pd(0.25), _CMP_GT_OQ);
  const __m256d below = _mm256_cmp_pd(d, _mm256_set1_pd(-0.25), _CMP_LT_OQ);
  const __m256d low = _mm256_blendv_pd(d, _mm256_sub_pd(_mm256_set1_pd(-0.5), d), below);
  return _mm256_cvtpd_ps(_mm256_blendv_pd(low, _mm256_sub_pd(_mm256_set1_pd(0.5), d), above));
}

// Inlined where AVX2 runs, so that a caller stepping phases keeps its registers across it.
inline TESK_AVX2 __attribute__((always_inline)) void sine_cycles_eights(const double* phase, std::size_t count,
                                                                         float* out) {
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 y =
        _mm256_set_m128(reduce_cycles(_mm256_loadu_pd(phase + k + 4)), reduce_cycles(_mm256_loadu_pd(phase + k)));
    _mm256_storeu_ps(out + k, (__m256)sine_poly((simd::v8f)y));
  }
  for (; k < count; ++k) out[k] = sine_cycles(phase[k]);
}

TESK_AVX2 void sine_cycles_avx2(const double* phase, std::size_t count, float* out) {
  sine_cycles_eights(phase, count, out);
}

void sine_cycles_sse(const double* phase, std::size_t count, float* out) {
  std::size_t k = 0;
#if defined(__SSE2__)
  // The steps of the scalar form four lanes at a time: the same operations give the same values.
  const auto reduce = [](__m128d x) {
    const __m128d round = _mm_set1_pd(0x1.8p52);
    const __m128d d = _mm_sub_pd(x, _mm_sub_pd(_mm_add_pd(x, round), round));
    const __m128d above = _mm_cmpgt_pd(d, _mm_set1_pd(0.25));
    const __m128d below = _mm_cmplt_pd(d, _mm_set1_pd(-0.25));
    const __m128d low = _mm_or_pd(_mm_and_pd(below, _mm_sub_pd(_mm_set1_pd(-0.5), d)), _mm_andnot_pd(below, d));
    return _mm_cvtpd_ps(_mm_or_pd(_mm_and_pd(above, _mm_sub_pd(_mm_set1_pd(0.5), d)), _mm_andnot_pd(above, low)));
  };
  for (; k + 4 <= count; k += 4) {
    const __m128 y = _mm_movelh_ps(reduce(_mm_loadu_pd(phase + k)), reduce(_mm_loadu_pd(phase + k + 2)));
    _mm_storeu_ps(out + k, (__m128)sine_poly((simd::v4f)y));
  }
#endif
  for (; k < count; ++k) out[k] = sine_cycles(phase[k]);
}

}  // namespace

void sine_cycles(const double* phase, std::size_t count, float* out) {
  (simd::avx2() ? sine_cycles_avx2 : sine_cycles_sse)(phase, count, out);
}

std::uint64_t frames(double seconds, double rate) {
  const double x = std::ceil(std::round(seconds * rate * 1024.0) / 1024.0);
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return NEVER;
  return static_cast<std::uint64_t>(x);
}

ModalVoice ModalVoice::idle(double rate) {
  ModalVoice voice;
  voice.rate = rate;
  voice.filter.q_db = 0.707;
  voice.filter.q = q_of(static_cast<float>(0.707));
  voice.filter.section = biquad::Biquad(lowpass(1000.0, voice.filter.q, rate));
  voice.state = Finished;
  return voice;
}

std::uint8_t ModalVoice::construct_into(ModalVoice& voice, const VoiceParams& params, std::uint64_t bus,
                                        const instrument::InstrumentProfile& profile, const FamilyPart& family,
                                        double rate, double now, bool defer_warm_up) {
  if (!std::isfinite(params.key)) return status(Error::InvalidParameter);
  for (double value : {params.velocity, params.onset, params.release, params.brightness, params.gain, params.attack}) {
    if (!std::isfinite(value)) return status(Error::InvalidParameter);
  }
  if (now > params.onset) return status(Error::StartInPast);
  const double f = 440.0 * std::exp2((params.key - 69.0) / 12.0);
  if (!std::isfinite(f) || !std::isfinite(static_cast<float>(params.gain))) return status(Error::InvalidParameter);

  // Made anew in place: a built temporary would be cleared and then copied, 8 KB each.
  std::destroy_at(&voice);
  std::construct_at(&voice);
  voice.bus = bus;
  voice.route = 0;
  voice.onset = params.onset;
  voice.onset_frame = frames(params.onset, rate);
  voice.onset_fraction = params.onset * rate - static_cast<double>(voice.onset_frame);
  voice.rate = rate;
  voice.env_attack = profile.attack;
  voice.env_level = profile.level;
  voice.env_release = profile.release;

  voice.filter.q_db = static_cast<float>(profile.filter.q_db);
  voice.filter.q = q_of(voice.filter.q_db);
  voice.filter.section = biquad::Biquad(lowpass(static_cast<float>(profile.filter.cutoff), voice.filter.q, rate));
  voice.pan = instrument::pan_gains(profile.pan);

  voice.volume_target = Target::constant(params.gain);
  voice.state = Sounding;
  voice.admitted_at = now;
  voice.admission_start = profile.admission_start;

  if (profile.tremolo) {
    voice.tremolo = TremoloState{0.0, static_cast<float>(profile.tremolo->rate),
                                 static_cast<float>(profile.tremolo->offset),
                                 static_cast<float>(profile.tremolo->depth), false};
  }
  if (profile.damping > 0.0) {
    Damping damping;
    const biquad::Coefficients c = lowpass(0.45 * rate, q_of(HALF_Q_DB), rate);
    damping.stages = {biquad::Biquad(c), biquad::Biquad(c)};
    damping.damping = profile.damping;
    voice.damping = damping;
  }

  voice.family = profile.family;
  voice.partials = profile.partials.has_value();
  if (profile.synth) voice.synth.emplace(*profile.synth);

  if (profile.knock) {
    KnockState knock;
    knock.level = profile.knock->level;
    knock.decay = static_cast<float>(std::exp(-1.0 / (std::max(double(profile.knock->decay), 0.0001) * rate)));
    knock.lowpass = static_cast<float>(1.0 - std::exp(-TWO_PI * profile.knock->hz / rate));
    knock.highpass = static_cast<float>(1.0 - std::exp(-TWO_PI * 400.0 / rate));
    knock.noise = voice_seed(params.onset, rate, params.key, 0xBB67AE85u);
    voice.knock = knock;
  }

  if (profile.drift) {
    DriftState drift;
    const double c = std::clamp(1.0 - std::exp(-TWO_PI * profile.drift->rate / (rate / 64.0)), 0.000001, 1.0);
    drift.coefficient = static_cast<float>(c);
    const double cw = drift.coefficient;
    const double r = 1.0 - cw;
    const double spread = (1.0 + r * r) * std::pow(cw, 4.0) / std::pow(1.0 - r * r, 3.0) / 3.0;
    drift.gain = static_cast<float>(profile.drift->cents / std::sqrt(spread));
    drift.noise = voice_seed(params.onset, rate, params.key, 0x2545F491u);
    drift.warming = static_cast<std::uint64_t>(std::trunc(std::min(4.0 / cw, 20000.0)));
    if (!defer_warm_up) {
      tesk::drift::warm_up(drift.noise, drift.coefficient, drift.stage1, drift.stage2, drift.warming);
      drift.warmed();
    }
    voice.drift = drift;
  }

  if (profile.sweep) {
    voice.sweep.mode = SweepState::Sweeping;
    voice.sweep.cutoff = profile.sweep->from;
    voice.sweep.duration = profile.sweep->duration;
    voice.sweep.q_db = profile.sweep->q_db;
    voice.sweep.from = profile.sweep->from;
    voice.sweep.to = profile.sweep->to;
  }

  if (const auto* tine = std::get_if<TinePart>(&family)) {
    auto state = rhodes::State::create(tine->profile, params.key, params.velocity, params.onset, rate, now);
    if (!state) return status(state.error());
    voice.tine = std::move(*state);
  } else if (const auto* strings = std::get_if<ice::StringProfile>(&family)) {
    auto state = ice::State::create(*strings, rate);
    if (!state) return status(state.error());
    voice.strings = std::move(*state);
  } else if (const auto* resonator = std::get_if<ResonatorPart>(&family)) {
    resonator_voice::State record;
    record.damper = resonator->damper;
    voice.resonator = record;
  } else if (const auto* drum = std::get_if<DrumPart>(&family)) {
    DrumRecord record;
    record.value = drum->value;
    voice.drum = record;
  }

  if (profile.organ) {
    OrganPart part{organ::State(*profile.organ), std::nullopt, profile.contacts.has_value(),
                   profile.contacts.value_or(organ::Contacts{}), std::nullopt};
    if (profile.organ->click) {
      auto c = biquad::Coefficients::create(biquad::Kind::Highpass, rate, profile.organ->click->cutoff,
                                            profile.organ->click->q, 0.0);
      if (!c) return status(c.error());
      part.click = biquad::Biquad(*c);
    }
    voice.organ = std::move(part);
  }

  for (std::size_t i = 0; i < voice.sources.size(); ++i) {
    const instrument::Source& record = profile.sources[i];
    if (record.trigger == instrument::END_OF_SOURCES) break;
    if (!(profile.active & (1u << i))) continue;
    Source& source = voice.sources[i];
    source.pitch = Target::constant(record.detune);
    source.decay = record.decay;
    source.attack = record.attack;
    source.detune = record.detune;
    source.phase0 = record.phase;
    source.hz = static_cast<float>(record.ratio * f);
    source.level = static_cast<float>(record.level);
    if (source.level != 0.0f) source.fall = std::log(double(FLOOR) / std::fabs(double(source.level)));
    source.tube = record.tube;
    source.wave = record.wave;
    source.starts_at_release = record.trigger == instrument::AT_RELEASE;
    source.end = profile.max_length ? params.onset + 9.0 : INF;
    source.end_frame = profile.max_length ? frames(source.end, rate) : NEVER;
    source.built = true;
    source.enabled = true;
    voice.built_end = i + 1;
  }
  voice.max_length = profile.max_length;

  if (profile.organ && profile.organ->percussion) {
    const organ::Percussion& percussion = *profile.organ->percussion;
    if (percussion.slot > 10) fatal("internal error: organ percussion source out of range");
    Source& source = voice.sources[percussion.slot];
    source.end = params.onset + percussion.stop;
    source.end_frame = frames(source.end, rate);
  }

  if (profile.organ && profile.organ->leakage) {
    voice.leak = *profile.organ->leakage;
    for (std::size_t i = 0; i < voice.sources.size(); ++i) {
      Source& source = voice.sources[i];
      if (!source.built || !(source.hz > 0.0f) || is_click(voice, i)) continue;
      if (auto wheel = organ::Wheels::wheel(source.hz)) source.wheel = static_cast<std::int16_t>(*wheel);
    }
  }
  return STATUS_SUCCESS;
}

VoiceReport ModalVoice::state_report() const {
  VoiceReport report;
  report.bend = bend;
  if (piano) {
    report.activity = piano->activity();
  } else {
    report.activity = static_cast<std::uint64_t>(
        std::count_if(sources.begin(), sources.end(), [](const Source& s) { return s.built; }));
  }
  report.released = state != Sounding;
  report.finished = state == Finished;
  report.source_end = source_end;
  return report;
}

double ModalVoice::envelope_at(double t) const {
  if (frozen_env) return *frozen_env;
  if (ramp && t >= ramp->start) {
    if (t >= ramp->end) return 0.0;
    return static_cast<float>(ramp->level) * static_cast<float>(clamp01((ramp->end - t) / (ramp->end - ramp->start)));
  }
  if (held_env) return *held_env;
  if (env_attack == 0.0) return t >= onset ? static_cast<float>(env_level) : 0.0f;
  const double since = t - onset;
  if (since >= env_attack && env_attack > 0.0) return static_cast<float>(env_level);  // the quotient is at least 1
  return static_cast<float>(env_level) * static_cast<float>(clamp01(since / env_attack));
}

float ModalVoice::envelope_sample(double t) const { return static_cast<float>(envelope_at(t)); }

void ModalVoice::end(double at, double length, double now) {
  if (state == Finished) return;
  drop_plan();
  const double a = std::max(at, onset);
  double level;
  double progress;
  if (ramp_asked && a >= ramp_asked->start) {
    level = ramp_asked->level;
    progress = (ramp_asked->end - a) / (ramp_asked->end - ramp_asked->start);
  } else {
    level = env_level;
    progress = env_attack == 0.0 ? 1.0 : (a - onset) / env_attack;
  }
  const double reached = clamp01(progress) * level;
  for (Source& source : sources) {
    if (source.starts_at_release && std::isinf(source.released_at)) source.released_at = std::max(a - onset, 0.0);
  }
  if (frozen_env) {
    held_env = frozen_env;
    frozen_env.reset();
  }
  ramp_asked = Ramp{a, a + length, reached};
  ramp = Ramp{std::max(a, now), std::max(a + length, now), reached};
  for (Source& source : sources) {
    source.end = a + length + 0.02;
    source.end_frame = frames(source.end, rate);
  }
  finish_at = (!drum && !resonator && !organ && !piano) ? a + length + 0.08 : INF;
}

void ModalVoice::release(double at, double now) {
  if (state != Sounding) return;
  drop_plan();
  state = Released;
  if (tine) {
    const double r = tine->release(at, now, env_release);
    const double e = tine->has_segment() ? tine->ring_end(r, env_release) : r + env_release;
    for (Source& source : sources) {
      source.end = e + 0.1;
      source.end_frame = frames(source.end, rate);
    }
    return;
  }
  released_at = std::max(at, onset);
  if (piano && !piano->release_time) {
    const double when = std::max(at, now);
    if (std::isfinite(when)) piano->release_time = when;
  }
  if (resonator) {
    resonator->release_frame = frames(std::max(at, now), rate);
    finish_at = INF;
  } else if (drum) {
    finish_at = INF;
  } else {
    end(at, env_release, now);
  }
}

void ModalVoice::stop(double now) {
  drop_plan();
  if (drum && !drum->stopped) {
    if (frames(now, rate) < onset_frame) drum->cancelled = true;
    drum->stopped = true;
  }
  if (!tine) {
    if (state != Finished) state = Released;
    released_at = std::min(released_at, std::max(now, onset));
    end(now, 0.008, now);
    return;
  }
  if (tine->stopped() || state == Finished) return;
  state = Released;
  tine->stop(now);
  for (Source& source : sources) {
    source.end = now + 0.008;
    source.end_frame = frames(source.end, rate);
  }
}

void ModalVoice::volume(std::uint64_t frame, double value, double rate_) {
  if (state == Finished) return;
  volume_target.set(frame, value, 0.03, rate_);
}

void ModalVoice::pitch_bend(std::uint64_t frame, double semitones, double rate_) {
  const bool applies = state == Sounding || (state == Released && tine && !tine->stopped());
  if (!applies) return;
  drop_plan();
  bend = std::clamp(semitones, -2.0, 2.0);
  for (std::size_t j = 0; j < sources.size(); ++j) {
    Source& source = sources[j];
    if (!source.built || (tine && j == 4)) continue;
    const double cents = bend * 100.0 + source.detune;
    if ((strings && j == 8) || is_click(*this, j)) {
      source.pitch.set_k(frame, cents, 0.025, rate_);
    } else {
      source.pitch.set(frame, cents, 0.025, rate_);
      source.dynamic = true;
    }
  }
}

float ModalVoice::source_level(const Source& source, double r) const {
  if (!(r >= 0.0)) return 0.0f;
  if (std::isinf(source.decay)) return source.level;
  if (source.frozen) return source.frozen_value;
  if (source.level == 0.0f) return 0.0f;
  const double level = source.level;
  if (source.attack > 0.0 && r < source.attack) return static_cast<float>(level * clamp01(r / source.attack));
  if (r >= source.decay) return std::copysign(FLOOR, source.level);
  const double exponent = (r - source.attack) / (source.decay - source.attack);
  return static_cast<float>(level * std::exp(exponent * source.fall));
}

float ModalVoice::running_level(Source& source, std::uint64_t frame, double r, double rate_) {
  if (!(r >= 0.0) || std::isinf(source.decay) || source.frozen || source.level == 0.0f ||
      (source.attack > 0.0 && r < source.attack) || r >= source.decay) {
    return source_level(source, r);
  }
  return static_cast<float>(fall_gain_at(source, frame, r, rate_));
}

TESK_INLINE double ModalVoice::fall_gain_at(Source& source, std::uint64_t frame, double r, double rate_, const double* law) {
  const double gain = fall_value(source, frame, r, rate_, law);
  source.fall_gain = gain;
  source.fall_next = frame + 1;
  return gain;
}

TESK_INLINE double ModalVoice::fall_value(Source& source, std::uint64_t frame, double r, double rate_, const double* law) {
  double gain;
  if (law == nullptr && !fall_anchored(source, frame)) {  // a law is taken only where anchored
    gain = source.fall_gain * source.fall_step;
  } else {
    const double span = source.decay - source.attack;
    gain = double(source.level) * (law != nullptr ? *law : std::exp((r - source.attack) / span * source.fall));
    if (!(source.fall_step_rate == rate_)) {  // the step keeps while the law and the rate do
      source.fall_step = std::exp(source.fall / (span * rate_));
      source.fall_step_rate = rate_;
    }
  }
  return gain;
}

TESK_INLINE void ModalVoice::decide_mode(Source& source, std::size_t j, std::uint64_t b, double rate_,
                                         bool admitted_in_block) {
  source.table_step = admitted_in_block;
  source.dynamic = (source.pitch.ramped && source.pitch.start <= static_cast<double>(b + 128) / rate_) ||
                   admitted_in_block || (strings && j < 8);
  if (!rendered) source.dynamic_seen = source.dynamic;
}

void ModalVoice::decide_modes(std::uint64_t b, double rate_, std::size_t from) {
  const bool admitted_in_block = admitted_since(b, rate_);
  for (std::size_t j = from; j < built_end; ++j) {
    Source& source = sources[j];
    if (!source.built || !source.enabled) continue;
    decide_mode(source, j, b, rate_, admitted_in_block);
  }
}

void ModalVoice::resume_ramps(std::uint64_t from, std::uint64_t to, double rate_) {
  if (from == 0 || state == Finished) return;
  drop_plan();
  const double tm = static_cast<double>(from - 1) / rate_;
  const double tr = static_cast<double>(to) / rate_;
  const double hold = 192.0 / rate_;
  const double env_stop = ramp ? ramp->end : onset + env_attack;
  if (tm < env_stop && tr > env_stop + hold) frozen_env = static_cast<float>(envelope_at(tm));
  for (Source& source : sources) {
    if (!source.built || source.starts_at_release) continue;
    const double decay_end = onset + source.decay;
    if (onset <= tm && tm < decay_end && tr > decay_end + hold) {
      const float level = source_level(source, tm - onset);
      source.frozen = true;
      source.frozen_value = level;
    }
  }
  if (sweep.mode != SweepState::None) {
    const double sweep_end = onset + sweep.duration;
    if (tm < sweep_end && tr > sweep_end + hold) {
      if (sweep.mode == SweepState::Sweeping) {
        const double p = clamp01((tm - onset) / sweep.duration);
        sweep.held = static_cast<float>(double(sweep.from) * std::pow(double(sweep.to) / double(sweep.from), p));
      }
      sweep.mode = SweepState::Held;
    }
  }
}

std::optional<float> ModalVoice::fold_gain(const ModalVoice& other, double t) const {
  if (!resonator || !other.resonator || resonator->skip || other.resonator->skip) return std::nullopt;
  if (state == Finished || other.state == Finished || resonator->bend != other.resonator->bend) return std::nullopt;
  const float g = envelope_sample(t) * volume_target.current;
  const float h = other.envelope_sample(t) * other.volume_target.current;
  if (!std::isfinite(g) || !(h > 0.0f)) return std::nullopt;
  return g / h;
}

void ModalVoice::advance_drift() { step_drift(*drift, nullptr); }

void ModalVoice::place_phase(Source& source, float hz, bool suppress, double rate_, const waveform::WaveBank* waves) {
  const double w = onset_fraction > 0.0 ? 1.0 - onset_fraction : -onset_fraction;
  source.phase_set = true;
  if (source.wave == instrument::DIRECT_SINE) {
    const double a = suppress ? 0.0 : double(hz) * w / rate_;
    source.phase = source.phase0 == 0.0 ? a : frac(a + source.phase0);
    return;
  }
  if (waves == nullptr) fatal("prepared waveform bank");
  const waveform::WaveTable& table = waves->table(source.wave);
  const double n = static_cast<double>(table.points);
  const double advance = suppress ? 0.0 : double(hz) * w * double(table.steps_per_hz);
  waveform::Oscillator oscillator;
  if (source.phase0 != 0.0) {
    double position = std::fmod(advance + source.phase0 * n, n);
    if (position < 0.0) position += n;
    oscillator.position = position;
  } else {
    oscillator.position = advance;
  }
  source.oscillator = oscillator;
}

void ModalVoice::place_phases(std::uint64_t frame, double rate_, const waveform::WaveBank* waves) {
  const std::uint64_t block = frame / 128 * 128;
  const bool admitted_in_block = admitted_since(block, rate_);
  const double block_end = static_cast<double>(block + 128) / rate_;
  const float half = static_cast<float>(rate_ / 2.0);
  for (std::size_t j = 0; j < sources.size(); ++j) {
    Source& source = sources[j];
    if (!source.built || !source.enabled || source.phase_set || is_click(*this, j)) continue;
    const float cents = source.pitch.value(frame, rate_);
    const float hz = std::clamp(source.hz * std::exp2(cents / 1200.0f), -half, half);
    const bool suppress = (source.pitch.ramped && source.pitch.start <= block_end) ||
                          (strings && source.wave != instrument::DIRECT_SINE) || admitted_in_block;
    place_phase(source, hz, suppress, rate_, waves);
  }
  place_tremolo(rate_);
}

bool ModalVoice::admitted_since(std::uint64_t block, double rate_) const {
  return admission_start && admitted_at >= static_cast<double>(block) / rate_;
}

void ModalVoice::place_tremolo(double rate_) {
  if (!tremolo || tremolo->placed) return;
  const double w = onset_fraction > 0.0 ? 1.0 - onset_fraction : -onset_fraction;
  tremolo->phase = admitted_since(*first_frame / 128 * 128, rate_) ? 0.0 : tremolo->rate * w / rate_;
  tremolo->placed = true;
}

// The frame driver up to the sources: whether the frame renders them.
bool ModalVoice::enter(std::uint64_t frame, const SampleInputs& in, double rate_) {
  drop_plan();  // the frame path decides its sources' modes and ends on its own
  if (frame < onset_frame) return false;
  const double t = static_cast<double>(frame) / rate_;
  if (t >= finish_at) {
    state = Finished;
    return false;
  }
  if (max_length && frame >= sources[0].end_frame) source_end = true;
  if (!first_frame) first_frame = frame;
  const std::uint64_t p = onset_fraction > 0.0 ? 1 : 0;
  if (frame < *first_frame + p) {
    place_phases(frame, rate_, in.waves);
    return false;
  }
  if (drift) advance_drift();
  if (glide.coefficient > 0.0f) glide.current += glide.coefficient * (glide.target - glide.current);
  return true;
}

std::pair<float, float> ModalVoice::sample(std::uint64_t frame, const SampleInputs& in, double rate_) {
  if (state == Finished) return {0.0f, 0.0f};
  const float v = volume_target.value(frame, rate_);
  if (!enter(frame, in, rate_)) return {0.0f, 0.0f};
  const double t = static_cast<double>(frame) / rate_;
  const double e = t - onset;
  const float sources_sum = render_sources(frame, in, rate_);
  sweep_step(e, rate_);
  float side = 0.0f;
  float sum = head_stages(sources_sum, frame, in, rate_, side);
  if (synth) {
    const std::optional<double> since = std::isfinite(released_at) ? std::optional<double>(t - released_at) : std::nullopt;
    sum = synth->sample(static_cast<double>(sum), e, since, rate_);
  }
  const auto out = tail_stages(output_lowpass(filter.section, sum), side, frame, in, rate_, v);
  rendered = true;
  return out;
}

// A frame of a run up to the ladder: its sum and side, or nothing when it does not reach the
// voice stages.
std::optional<std::pair<float, float>> ModalVoice::head_frame(std::uint64_t frame, const SampleInputs& in,
                                                              double rate_) {
  if (!enter(frame, in, rate_)) return std::nullopt;
  float side = 0.0f;
  const float sum = head_stages(render_sources(frame, in, rate_), frame, in, rate_, side);
  rendered = true;
  return std::pair{sum, side};
}

float ModalVoice::render_sources(std::uint64_t frame, const SampleInputs& in, double rate_) {
  const double t = static_cast<double>(frame) / rate_;
  const double e = t - onset;
  const std::uint64_t b = frame / 128 * 128;
  const bool decide = !rendered || frame % 128 == 0;
  const std::uint64_t first = *first_frame;
  const std::uint64_t p = onset_fraction > 0.0 ? 1 : 0;
  const bool admitted_in_first_block = admitted_since(first / 128 * 128, rate_);
  const float half = static_cast<float>(rate_ / 2.0);
  const float step = static_cast<float>(1.0 / rate_);
  std::array<float, 11> outs{};
  float sum = 0.0f;

  if (decide) decide_modes(b, rate_);
  for (std::size_t j = 0; j < sources.size(); ++j) {
    Source& source = sources[j];
    if (!source.built || !source.enabled) continue;
    if (strings && j == 8) {
      source.ended = frame >= source.end_frame;
      const float cents = source.pitch.value_k(b, rate_);
      outs[8] = strings->noise(in.strings_noise, frame, !source.ended, onset_fraction, cents);
      continue;
    }
    if (is_click(*this, j)) {
      source.ended = source.ended || frame >= source.end_frame;
      const float cents = source.pitch.value_k(b, rate_);
      if (!in.click) fatal("prepared Organ click");
      sum += organ->state.click(*in.click, frame, !source.ended, onset_fraction, cents);
      continue;
    }

    std::uint64_t pitch_frame = frame;
    if (source.dynamic_seen && frame / 128 == first / 128) pitch_frame -= (first + p) % 128;
    float cents = source.pitch.value(pitch_frame, rate_);
    if (drift) cents += drift->value[j];
    cents += glide.current;
    if (strings && strings->scope_motion() && j < 8) {
      if (in.scope == nullptr) fatal("prepared tape motion");
      cents += in.scope->at(strings->scope_index(), pitch_frame);
    }
    update_ratio(source, cents);
    const float hz = std::clamp(source.hz * source.ratio, -half, half);
    if (!source.phase_set) {
      place_phase(source, hz, source.dynamic || admitted_in_first_block, rate_, in.waves);
    }
    source.ended = source.ended || frame >= source.end_frame;
    const double r = source.starts_at_release ? e - source.released_at : e;

    float x = 0.0f;
    if (source.wave == instrument::DIRECT_SINE) {
      if (!source.ended) x = running_level(source, frame, r, rate_) * sine_cycles(source.phase);
      const float inc = (!source.dynamic || source.table_step) ? hz * step : source.hz * step * source.ratio;
      source.phase = frac(source.phase + inc);
    } else {
      if (in.waves == nullptr) fatal("prepared waveform bank");
      if (!source.oscillator) fatal("initialized source phase");
      const waveform::WaveTable& table = in.waves->table(source.wave);
      const auto [exact, inc] = table_increment(source, table, hz);
      x = source.oscillator->next_with_increment(table, frame, exact, hz, inc);
      source.phase = source.oscillator->position / static_cast<double>(table.points);
      if (in.wheels != nullptr && source.wheel >= 0) {
        x = (*in.wheels)[source.wheel] + leak * (*in.neighbours)[source.wheel];
      }
      if (!source.ended) x = running_level(source, frame, r, rate_) * x;
    }
    if (source.ended) continue;
    if (source.tube > 0.0f) x = x * (1.0f - source.tube * in.motor);
    if (in.drawbars != nullptr && j < 9 && organ && !is_click(*this, j) && !is_organ_percussion(*this, j)) {
      x = x * (*in.drawbars)[j];
    }
    if (organ && organ->has_contacts) {
      x = x * organ->contacts.gate(j, static_cast<float>(e), static_cast<float>(t - released_at));
    }
    if (strings && source.wave != instrument::DIRECT_SINE) {
      outs[j] = x;
    } else {
      sum += x;
    }
  }
  if (strings) sum = strings->mix(outs, e);
  return sum;
}

namespace {

// Which rule of the level law a source is under at r; the rule only grows with r.
int level_rule(const Source& source, double r) {
  if (!(r >= 0.0)) return 0;
  if (std::isinf(source.decay) || source.frozen) return 1;
  if (source.level == 0.0f) return 0;
  if (source.attack > 0.0 && r < source.attack) return 2;
  return r >= source.decay ? 4 : 3;
}

// Whether `level_rule` still gives `rule` at r, given that it gave it at a time no later than r.
bool rule_holds(const Source& source, int rule, double r) {
  switch (rule) {
    case 2:
      return r < source.attack;
    case 3:
      return !(r >= source.decay);
    case 0:
      return level_rule(source, r) == 0;
    default:
      return true;
  }
}

// A knock over frames from..to of its sums, until its level falls below the floor for good.
void knock_frames(KnockState& state, float* sum, std::size_t from, std::size_t to) {
  KnockState k = state;  // a copy, so that the sums' stores do not send its state through memory
  for (std::size_t j = from; j < to && k.level >= KNOCK_FLOOR; ++j) {
    const float white = uniform(k.noise);
    k.stage1 += (white - k.stage1) * k.lowpass;
    k.stage2 += (k.stage1 - k.stage2) * k.highpass;
    sum[j] += k.level * (k.stage1 - k.stage2);
    k.level = k.level * k.decay;
  }
  state = k;
}

typedef unsigned v4u __attribute__((vector_size(16)));
typedef unsigned v8u __attribute__((vector_size(32)));

TESK_INLINE int lane_signs(simd::v4i m) { return _mm_movemask_ps((__m128)m); }
TESK_INLINE int lane_signs(simd::v8i m) {  // only where AVX2 runs
  int signs;
  asm("vmovmskps %1, %0" : "=r"(signs) : "x"(m));
  return signs;
}

// W knocks (F, U and I their float, unsigned and mask packs) through frames from..to side by
// side, each lane with `knock_frames`' arithmetic: the draws' conversion to float by halves of
// 16 bits is exact until its one rounding, as the whole number's. A lane whose level has fallen
// below the floor stops; the lanes' sums are added after, each over the frames it stepped.
template <class F, class U, class I, std::size_t W>
TESK_INLINE void knocks_together(std::span<const KnockLane> lanes, std::size_t from, std::size_t to) {
  F stage1{}, stage2{}, level{}, lowpass{}, highpass{}, decay{};
  U noise{};
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    const KnockState& k = *lanes[l].knock;
    stage1[l] = k.stage1;
    stage2[l] = k.stage2;
    level[l] = k.level;
    lowpass[l] = k.lowpass;
    highpass[l] = k.highpass;
    decay[l] = k.decay;
    noise[l] = k.noise;
  }
  const F floor = F{} + KNOCK_FLOOR;
  alignas(32) std::array<F, RUN_FRAMES> adds;
  std::array<std::size_t, W> stop;
  stop.fill(to);
  int was = (1 << lanes.size()) - 1;
  for (std::size_t f = from; f < to; ++f) {
    const I on = level >= floor;
    const int now = lane_signs(on);
    if (now != was) {
      for (std::size_t l = 0; l < W; ++l) {
        if ((was >> l & 1) && !(now >> l & 1)) stop[l] = f;
      }
      was = now;
      if (now == 0) break;
    }
    U next = noise ^ (noise << 13);
    next = next ^ (next >> 17);
    next = next ^ (next << 5);
    const F high = __builtin_convertvector((I)(next >> 16), F), low = __builtin_convertvector((I)(next & 0xffffu), F);
    const F white = (high * 65536.0f + low) * 2.3283064e-10f * 2.0f - 1.0f;
    const F s1 = stage1 + (white - stage1) * lowpass;
    const F s2 = stage2 + (s1 - stage2) * highpass;
    adds[f] = level * (s1 - s2);
    noise = (U)simd::blend(on, (I)next, (I)noise);
    stage1 = simd::blend(on, s1, stage1);
    stage2 = simd::blend(on, s2, stage2);
    level = simd::blend(on, level * decay, level);
  }
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    KnockState& k = *lanes[l].knock;
    k.stage1 = stage1[l];
    k.stage2 = stage2[l];
    k.level = level[l];
    k.noise = noise[l];
    float* const sum = lanes[l].sum;
    for (std::size_t f = from; f < stop[l]; ++f) sum[f] += adds[f][l];
  }
}

TESK_AVX2 void knocks_avx2(std::span<const KnockLane> lanes, std::size_t from, std::size_t to) {
  knocks_together<simd::v8f, v8u, simd::v8i, 8>(lanes, from, to);
}

// The largest m in 1..n for which holds(m - 1) is true, given holds(0) and a prefix property.
template <class Holds>
std::size_t prefix(std::size_t n, Holds holds) {
  std::size_t lo = 1, hi = n;  // holds(lo - 1) is true
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (holds(mid - 1)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

}  // namespace

void ModalVoice::render(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate_, float* left,
                        float* right) {
  Head head;
  for (std::size_t k = 0; k < count;) {
    const std::size_t n = std::min(count - k, RUN_FRAMES);
    render_head(frame + k, n, in, rate_, head);
    if (synth && head.begin < head.end) {
      const synth::Lane lane = synth_lane(head);
      synth::run({&lane, 1}, frame + k, rate_);
    }
    render_lowpass(frame + k, head, rate_);
    render_tail(frame + k, n, in, rate_, head, left + k, right + k);
    k += n;
  }
}

void ModalVoice::render_head(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate_,
                             Head& head, bool defer_knock) {
  head_from(frame, count, in, rate_, head, defer_knock, nullptr);
}

// Whether a steady run left waves to be added (defined with the kept waves).
static bool holds_waves(const MovingWaves& w);

bool ModalVoice::head_from(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate_, Head& head,
                           bool defer_knock, MovingWaves* keep) {
  if (count > RUN_FRAMES) fatal("internal error: run longer than its head");
  head.begin = head.end = head.valued = 0;
  head.knock_from = head.knock_to = 0;
  // Only a knock with no stage after it that adds to the sums may wait for the owner.
  const bool defer = defer_knock && knock && !(in.partials != nullptr && partials) &&
                     !(in.bowed != nullptr && family == instrument::BOWED);
  const auto step_knock = [&] {  // the frames waiting, before any frame of its own
    if (head.knock_to > head.knock_from) knock_frames(*knock, head.sum.data(), head.knock_from, head.knock_to);
    head.knock_from = head.knock_to = 0;
  };
  bool any = false;
  const auto reached = [&](std::size_t from, std::size_t to) {
    if (!any) head.begin = from;
    any = true;
    head.end = to;
  };
  std::size_t k = 0;
  while (k < count && state != Finished) {
    const std::size_t n = (in.wheels == nullptr) ? steady_frames(frame + k, count - k, rate_) : 0;
    if (n > 0) {
      MovingWaves* const kept = n == count ? keep : nullptr;
      render_steady(frame + k, n, in, rate_, head.sum.data() + k, kept);
      if (kept != nullptr && holds_waves(*kept)) return true;
      // A knock's level only falls, so one that has gone quiet stays quiet over the frames waiting.
      const bool waits = defer && knock->level >= KNOCK_FLOOR;
      if (!waits) step_knock();
      head_run(frame + k, n, in, rate_, head.sum.data() + k, head.side.data() + k, !waits);
      if (waits) {
        if (head.knock_to == head.knock_from) head.knock_from = k;
        head.knock_to = k + n;
      }
      reached(k, k + n);
      k += n;
      head.valued = k;
      continue;
    }
    if (defer) step_knock();
    head.valued = k + 1;
    if (const auto out = head_frame(frame + k, in, rate_)) {
      head.sum[k] = out->first;
      head.side[k] = out->second;
      reached(k, k + 1);
    }
    ++k;
  }
  return false;
}

void ModalVoice::finish_head(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate_,
                             Head& head) {
  head_run(frame, count, in, rate_, head.sum.data(), head.side.data(), true);
  head.begin = 0;
  head.end = head.valued = count;
}

bool ModalVoice::pairs_heads(const SampleInputs& in) const {
  // Only a moving pitch keeps waves to read beside another voice's.
  const bool moving = drift.has_value() || glide.coefficient > 0.0f;
  return moving && !knock && in.wheels == nullptr && !(in.partials != nullptr && partials) &&
         !(in.bowed != nullptr && family == instrument::BOWED);
}

void run_knocks(std::span<const KnockLane> lanes) {
  const auto alone = [](const KnockLane& lane, std::size_t from, std::size_t to) {
    knock_frames(*lane.knock, lane.sum, from, to);
  };
  if (simd::avx2()) {
    simd::side_by_side<8>(lanes, alone, knocks_avx2);
  } else {
    simd::side_by_side<4>(lanes, alone, [](std::span<const KnockLane> group, std::size_t from, std::size_t to) {
      knocks_together<simd::v4f, v4u, simd::v4i, 4>(group, from, to);
    });
  }
}

synth::Lane ModalVoice::synth_lane(Head& head) {
  if (!synth) fatal("internal error: ladder of a voice without one");
  return synth::Lane{&*synth, head.sum.data(), head.begin, head.end, onset, released_at};
}

bool ModalVoice::lowpass_still(std::uint64_t frame, const Head& head, double rate_) const {
  if (head.begin >= head.end) return true;
  switch (sweep.mode) {
    case SweepState::None:
      return true;
    case SweepState::Held:
      return sweep.held == sweep.cutoff;
    case SweepState::Sweeping:
      return static_cast<double>(frame + head.begin) / rate_ - onset >= sweep.duration && sweep.to == sweep.cutoff;
  }
  return false;
}

namespace {

// The law's ratio per frame, the same at every run of a note's sweep: taken at its first run.
double per_frame_of(SweepState& sweep, double ratio, double rate) {
  if (!(sweep.per_frame_rate == rate)) {
    sweep.per_frame = std::pow(ratio, 1.0 / (sweep.duration * rate));
    sweep.per_frame_rate = rate;
  }
  return sweep.per_frame;
}

// A voice's sweeping output lowpass through the frames of a run. Within a run its law is a product
// by a constant ratio per frame, anchored on the law at the run's first frame; the coefficients
// come from the sine and the versine of the cutoff's angle, turned by each frame's small step and
// taken exactly at the run's first change.
struct SweepRun {
  SweepState* sweep = nullptr;
  OutputFilter* filter = nullptr;
  float* samples = nullptr;
  std::uint64_t frame = 0;
  double onset = 0.0, rate = 0.0, duration = 0.0, ratio = 1.0, per_frame = 1.0, angle_per_hz = 0.0;
  biquad::Biquad section;
  double law = 0.0, sine = 0.0, versine = 0.0, angle = 0.0;
  double half_per_q = 0.0;  // a product in place of a second division per frame
  bool law_anchored = false, turned = false, inside = false;
  std::size_t begin = 0, end = 0;

  SweepRun() = default;
  SweepRun(ModalVoice& voice, std::uint64_t frame_, Head& head, double rate_)
      : sweep(&voice.sweep),
        filter(&voice.filter),
        samples(head.sum.data()),
        frame(frame_),
        onset(voice.onset),
        rate(rate_),
        duration(voice.sweep.duration),
        ratio(double(voice.sweep.to) / double(voice.sweep.from)),
        per_frame(per_frame_of(voice.sweep, ratio, rate_)),
        angle_per_hz(TWO_PI / rate_),
        section(voice.filter.section),
        half_per_q(0.5 / voice.filter.q),
        begin(head.begin),
        end(head.end) {
    // The time since the onset only grows: when the run's last frame lies inside the sweep, so
    // does every frame after the one that anchors the law, even in a note's first run.
    inside = sweep->mode == SweepState::Sweeping && since(end - 1) < duration;
  }

  double since(std::size_t k) const { return static_cast<double>(frame + k) / rate - onset; }
  // Whether every frame left takes the law's product and a small turn, as `sweep_lockstep` steps them.
  bool turning() const { return inside && law_anchored && turned; }

  // One frame. The turn's three quotients share one vector division, so that the divider is not
  // the bound.
  template <class S>
  TESK_INLINE float step(std::size_t k, float in) {
    alignas(32) constexpr std::array<double, 4> DIVISORS{6.0, 20.0, 12.0, 1.0};
    float cutoff = sweep->held;
    if (inside && law_anchored) {
      law = law * per_frame;
      cutoff = static_cast<float>(law);
    } else if (sweep->mode == SweepState::Sweeping) {
      const double e = since(k);
      if (e >= duration) {
        cutoff = sweep->to;
      } else if (!(e > 0.0)) {
        cutoff = sweep->from;
      } else {
        law = law_anchored ? law * per_frame : double(sweep->from) * std::pow(ratio, clamp01(e / duration));
        law_anchored = true;
        cutoff = static_cast<float>(law);
      }
    }
    if (!(cutoff == sweep->cutoff)) {
      if (sweep->q_db != filter->q_db) {
        filter->q_db = sweep->q_db;
        filter->q = q_of(static_cast<float>(sweep->q_db));
        half_per_q = 0.5 / filter->q;
      }
      const double w = angle_per_hz * double(cutoff);
      const double turn = w - angle;
      if (!turned || !(std::fabs(turn) < 1e-3)) {
        const double w0 = TWO_PI * double(cutoff) / rate;
        const double sin0 = std::sin(w0);
        section.coefficients = lowpass_of(sin0, std::cos(w0), filter->q);
        sine = w0 == w ? sin0 : std::sin(w);  // the angles differ only by rounding, and mostly not at all
        const double half = std::sin(0.5 * w);
        versine = 2.0 * half * half;
        turned = true;
      } else {
        const double s2 = turn * turn;
        const typename S::D quotients = S::splat(s2) / S::load(DIVISORS.data());
        const double turn_sin = turn * (1.0 - S::lane(quotients, 0) * (1.0 - S::lane(quotients, 1)));
        const double turn_versine = 0.5 * s2 * (1.0 - S::lane(quotients, 2));
        const double turn_cos = 1.0 - turn_versine;
        const double cosine = 1.0 - versine;
        const double next_sine = sine * turn_cos + cosine * turn_sin;
        versine = versine * turn_cos + turn_versine + sine * turn_sin;
        sine = next_sine;
        const double alpha = sine * half_per_q;
        const double inv = 1.0 / (1.0 + alpha);
        biquad::Coefficients& c = section.coefficients;
        c.b0 = versine * 0.5 * inv;
        c.b1 = versine * inv;
        c.b2 = c.b0;
        c.a1 = -2.0 * (1.0 - versine) * inv;
        c.a2 = (1.0 - alpha) * inv;
      }
      angle = w;
      sweep->cutoff = cutoff;
    }
    return output_lowpass(section, in);
  }
};

template <class S>
TESK_INLINE void sweep_frames(SweepRun& run, std::size_t from, std::size_t to) {
  SweepRun copy = run;  // in registers: the run's own would go through memory every frame
  for (std::size_t k = from; k < to; ++k) copy.samples[k] = copy.step<S>(k, copy.samples[k]);
  run = copy;
}

TESK_AVX2 void sweep_frames_avx2(SweepRun& run, std::size_t from, std::size_t to) { sweep_frames<simd::Avx>(run, from, to); }

void sweep_frames_any(SweepRun& run, std::size_t from, std::size_t to) {
  // Side by side, every run asks for the frames before and after the shared ones, mostly none.
  if (from >= to) return;
  if (simd::avx2()) {
    sweep_frames_avx2(run, from, to);
  } else {
    sweep_frames<simd::Sse>(run, from, to);
  }
}

// A run's frames up to its first turn, in place: a run's first frame or two, too few to be worth
// copying the run into registers and back. The frame of the first turn.
template <class S>
TESK_INLINE std::size_t sweep_to_turn(SweepRun& run) {
  std::size_t k = run.begin;
  for (; k < run.end && !run.turning(); ++k) run.samples[k] = run.step<S>(k, run.samples[k]);
  return k;
}

TESK_AVX2 std::size_t sweep_to_turn_avx2(SweepRun& run) { return sweep_to_turn<simd::Avx>(run); }

// A run whose frames from `begin` on turn, for `simd::side_by_side`.
struct TurningLane {
  SweepRun* run = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Whether a lane of `m` is set among the lanes `present`: where AVX2 runs, one test of their signs
// rather than a mask taken out to be tested.
template <class S, class M>
TESK_INLINE bool any_present(M m, M present) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    bool none;
    asm("vtestpd %2, %1" : "=@ccz"(none) : "x"(m), "x"(present));
    return !none;
  } else {
    return S::any(m & present);
  }
}

// Four turning runs side by side, with `SweepRun::step`'s arithmetic lane by lane: one voice's
// frames wait on the long chain of each frame's steps, which four lanes share.
template <class S>
TESK_INLINE void sweep_lockstep(std::span<const TurningLane> lanes, std::size_t from, std::size_t to) {
  using D = typename S::D;
  constexpr std::size_t W = 4;
  constexpr std::size_t FIELDS = 15;
  std::array<SweepRun*, W> runs{};
  std::array<float*, W> io{};
  // Lanes by field; a missing lane's are zero, a still cutoff. Only those are cleared: the whole
  // block cleared first would be a string store a call.
  std::array<std::array<double, FIELDS>, W> v;
  // The state as named packs, never by address, so that the loop keeps it in registers.
  D law, per_frame, cutoff, angle, sine, versine, half_per_q, b0, b1, a1, a2, x1, x2, y1, y2;
  const auto load = [&] {
    for (std::size_t l = 0; l < W; ++l) {
      if (runs[l] == nullptr) {
        v[l].fill(0.0);
        continue;
      }
      const SweepRun& r = *runs[l];
      const biquad::Biquad& s = r.section;
      const biquad::Coefficients& c = s.coefficients;
      v[l] = {r.law, r.per_frame, double(r.sweep->cutoff), r.angle, r.sine, r.versine, r.half_per_q,
              c.b0,  c.b1,        c.a1,                    c.a2,    s.x1,   s.x2,      s.y1,
              s.y2};
    }
    const auto field = [&](std::size_t j) { return simd::pack<S>(v[0][j], v[1][j], v[2][j], v[3][j]); };
    law = field(0), per_frame = field(1), cutoff = field(2), angle = field(3), sine = field(4);
    versine = field(5), half_per_q = field(6), b0 = field(7), b1 = field(8), a1 = field(9), a2 = field(10);
    x1 = field(11), x2 = field(12), y1 = field(13), y2 = field(14);
  };
  const auto keep = [&] {
    // Each pack stored once as a column, which the lanes read their fields from.
    alignas(32) std::array<std::array<double, W>, FIELDS> f;
    const D packs[FIELDS] = {law, per_frame, cutoff, angle, sine, versine, half_per_q, b0,
                             b1,  a1,        a2,     x1,    x2,   y1,      y2};
    for (std::size_t j = 0; j < FIELDS; ++j) S::store(f[j].data(), packs[j]);
    for (std::size_t l = 0; l < W; ++l) {
      if (runs[l] == nullptr) continue;
      SweepRun& r = *runs[l];
      biquad::Biquad& s = r.section;
      r.law = f[0][l];
      r.sweep->cutoff = static_cast<float>(f[2][l]);
      r.angle = f[3][l];
      r.sine = f[4][l];
      r.versine = f[5][l];
      s.coefficients = {f[7][l], f[8][l], f[7][l], f[9][l], f[10][l]};
      s.x1 = f[11][l];
      s.x2 = f[12][l];
      s.y1 = f[13][l];
      s.y2 = f[14][l];
    }
  };
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    runs[l] = lanes[l].run;
    io[l] = lanes[l].run->samples;
  }
  load();
  // In three passes, so that each frame's long chain of steps does not hold back the next frame:
  // the cutoffs and their turns, the turned coefficients, then the section.
  std::array<D, RUN_FRAMES> turns;
  std::array<decltype(law < law), RUN_FRAMES> moved;
  const D one = S::splat(1.0), half = S::splat(0.5), minus_two = S::splat(-2.0), six = S::splat(6.0),
          twenty = S::splat(20.0), small = S::splat(1e-3), tiny = S::splat(1e-30),
          zero = S::splat(0.0), angle_per_hz = S::splat(runs[0]->angle_per_hz);
  // Missing lanes count as moving, so that a part pack takes the paths of a full one; what they
  // make is never kept.
  const D missing = simd::pack<S>(runs[0] ? 0.0 : 1.0, runs[1] ? 0.0 : 1.0, runs[2] ? 0.0 : 1.0, runs[3] ? 0.0 : 1.0);
  const auto absent = missing == one, present = ~absent;
  auto large = zero < zero;  // lanes with a turn too large for the series
  // A sweep's cutoff mostly moves on every frame: first as if it did, taking each frame's cutoff
  // and angle with no selects, and again with them where a lane stayed on some frame.
  const D law0 = law, cutoff0 = cutoff, angle0 = angle;
  const auto cutoffs = [&]<bool EVERY>() __attribute__((always_inline)) {
    auto stayed = zero < zero, near = ~stayed;
#pragma GCC unroll 4
    for (std::size_t f = from; f < to; ++f) {
      law = law * per_frame;
      const D next_cutoff = S::to_double(S::to_float(law));
      const auto same = next_cutoff == cutoff;
      const D w = angle_per_hz * next_cutoff;
      const D turn = w - angle;
      turns[f] = turn;
      if constexpr (EVERY) {
        stayed = stayed | same;
        near = near & (S::abs(turn) < small);
        cutoff = next_cutoff;
        angle = w;
      } else {
        const auto changed = ~same;
        large = large | (changed & ~(S::abs(turn) < small));
        cutoff = S::select(changed, next_cutoff, cutoff);
        angle = S::select(changed, w, angle);
        moved[f] = changed;
      }
    }
    if constexpr (EVERY) {
      large = ~near;
      return !S::any(stayed & ~absent);
    }
    return false;
  };
  const bool every = cutoffs.template operator()<true>();  // every lane moved on every frame
  if (!every) {
    law = law0, cutoff = cutoff0, angle = angle0, large = zero < zero;
    cutoffs.template operator()<false>();
  }
  // A large turn takes the exact coefficients: rare enough to send the runs one by one. Their own
  // state has not moved.
  if (!S::all(~large)) [[unlikely]] {
    for (SweepRun* run : runs) {
      if (run != nullptr) sweep_frames_any(*run, from, to);
    }
    return;
  }
  // The turns' chain of sines and versines first, then the coefficients, which no frame waits on
  // from the frame before and whose divisions then run side by side.
  std::array<D, RUN_FRAMES> versines;  // the sines take the turns' room
  const auto turn_frames = [&]<bool EVERY>() __attribute__((always_inline)) {
#pragma GCC unroll 4
    for (std::size_t f = from; f < to; ++f) {
      const D turn = turns[f];
      const D s2 = turn * turn;
      // A twelfth of s2 is half its sixth to the bit: a changed cutoff turns far above the
      // subnormals, a still one not at all.
      const D sixth = s2 / six;
      const D turn_sin = turn * (one - sixth * (one - s2 / twenty));
      const D turn_versine = half * s2 * (one - sixth * half);
      const D turn_cos = one - turn_versine;
      const D cosine = one - versine;
      const D next_sine = sine * turn_cos + cosine * turn_sin;
      const D next_versine = versine * turn_cos + turn_versine + sine * turn_sin;
      turns[f] = next_sine;
      versines[f] = next_versine;
      if constexpr (EVERY) {
        sine = next_sine, versine = next_versine;
      } else {
        // Lanes whose cutoff stays keep their turn and coefficients.
        sine = S::select(moved[f], next_sine, sine);
        versine = S::select(moved[f], next_versine, versine);
      }
    }
  };
  if (every) {
    turn_frames.template operator()<true>();
  } else {
    turn_frames.template operator()<false>();
  }
  // The section as `output_lowpass` steps it, each frame's coefficients made as it takes them: no
  // frame waits on them from the frame before, so their division runs beside the section's chain.
  // Its second feed-forward coefficient is the first. After a frame the last output is above the
  // flush bound or flushed to zero, so only the first frame can find the one before it below the
  // bound.
  const auto sections = [&]<bool EVERY>() __attribute__((always_inline)) {
    const auto coefficients = [&](std::size_t f) __attribute__((always_inline)) {
      const D next_sine = turns[f], next_versine = versines[f];
      const D alpha = next_sine * half_per_q;
      const D inv = one / (one + alpha);
      // Halving is exact: the first feed-forward coefficient is half the second to the bit.
      const D next_b1 = next_versine * inv, next_b0 = next_b1 * half;
      const D next_a1 = minus_two * (one - next_versine) * inv, next_a2 = (one - alpha) * inv;
      if constexpr (EVERY) {
        b0 = next_b0, b1 = next_b1, a1 = next_a1, a2 = next_a2;
      } else {
        const auto changed = moved[f];
        b0 = S::select(changed, next_b0, b0);
        b1 = S::select(changed, next_b1, b1);
        a1 = S::select(changed, next_a1, a1);
        a2 = S::select(changed, next_a2, a2);
      }
    };
    const auto first_frame = [&](simd::v4f& s) __attribute__((always_inline)) {
      coefficients(from);
      const D x = S::to_double(s);
      const D y = b0 * x + b1 * x1 + b0 * x2 - a2 * y2 - a1 * y1;
      x2 = x1;
      x1 = x;
      const auto low2 = S::abs(y1) < tiny, low1 = S::abs(y) < tiny;
      y2 = S::select(low2, zero, y1);
      y1 = S::select(low1, zero, y);
      s = S::to_float(y);
    };
    const auto frame = [&](simd::v4f& s, std::size_t f) __attribute__((always_inline)) {
      coefficients(f);
      const D x = S::to_double(s);
      const D y = b0 * x + b1 * x1 + b0 * x2 - a2 * y2 - a1 * y1;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      const auto low = S::abs(y) < tiny;
      if (any_present<S>(low, present)) [[unlikely]] y1 = S::select(low, zero, y1);
      s = S::to_float(y);
    };
    if (io[0] && io[1] && io[2] && io[3]) {
      // Four whole lanes: their frames turned side by side four at a time in registers.
      const auto at = [&](std::size_t f) __attribute__((always_inline)) {
        return simd::v4f{io[0][f], io[1][f], io[2][f], io[3][f]};
      };
      const auto put = [&](const simd::v4f& s, std::size_t f) __attribute__((always_inline)) {
        for (std::size_t l = 0; l < W; ++l) io[l][f] = s[l];
      };
      simd::v4f s = at(from);
      first_frame(s);
      put(s, from);
      std::size_t f = from + 1;
      for (; f + 4 <= to; f += 4) {
        std::array<simd::v4f, 4> rows = four_frames(io, f);
        for (std::size_t k = 0; k < 4; ++k) frame(rows[k], f + k);
        put_four_frames(rows, io, f);
      }
      for (; f < to; ++f) {
        s = at(f);
        frame(s, f);
        put(s, f);
      }
      keep();
      return;
    }
    std::array<simd::v4f, RUN_FRAMES> samples;
    interleave(io, from, to, samples.data());
    first_frame(samples[from]);
    for (std::size_t f = from + 1; f < to; ++f) frame(samples[f], f);
    keep();
    deinterleave(samples.data(), from, to, io);
  };
  if (every) {
    sections.template operator()<true>();
  } else {
    sections.template operator()<false>();
  }
}

TESK_AVX2 void sweep_lockstep_avx2(std::span<const TurningLane> lanes, std::size_t from, std::size_t to) {
  sweep_lockstep<simd::Avx>(lanes, from, to);
}

}  // namespace

void run_sweeps(std::span<const SweepLane> lanes, std::uint64_t frame, double rate) {
  if (lanes.size() > VOICES) fatal("internal error: more sweeps than voices");
  // Only the runs used are made: cleared first, all of them would be a store of kilobytes a run.
  union Runs {
    Runs() {}
    std::array<SweepRun, VOICES> at;
  } runs;
  std::array<TurningLane, VOICES> turning;
  std::size_t turns = 0;
  const bool avx2 = simd::avx2();
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    SweepRun& run = *std::construct_at(&runs.at[i], *lanes[i].voice, frame, *lanes[i].head, rate);
    // Up to the first turn, alone; a run not wholly inside the sweep never turns, so it goes alone
    // in one call.
    if (!run.inside) {
      sweep_frames_any(run, run.begin, run.end);
      continue;
    }
    const std::size_t k = avx2 ? sweep_to_turn_avx2(run) : sweep_to_turn<simd::Sse>(run);
    if (k < run.end) turning[turns++] = {&run, k, run.end};
  }
  simd::side_by_side<4>(
      std::span<const TurningLane>(turning.data(), turns),
      [](const TurningLane& lane, std::size_t from, std::size_t to) { sweep_frames_any(*lane.run, from, to); },
      [](std::span<const TurningLane> group, std::size_t from, std::size_t to) {
        if (group.size() == 1) {  // alone, the scalar steps are the faster
          sweep_frames_any(*group[0].run, from, to);
        } else if (simd::avx2()) {
          sweep_lockstep_avx2(group, from, to);
        } else {
          sweep_lockstep<simd::Sse>(group, from, to);
        }
      });
  for (std::size_t i = 0; i < lanes.size(); ++i) runs.at[i].filter->section = runs.at[i].section;
}

void ModalVoice::render_lowpass(std::uint64_t frame, Head& head, double rate_) {
  if (lowpass_still(frame, head, rate_)) {
    lowpass_single({&filter.section, head.sum.data(), head.begin, head.end}, head.begin, head.end);
    return;
  }
  SweepRun run(*this, frame, head, rate_);
  sweep_frames_any(run, run.begin, run.end);
  filter.section = run.section;
}

namespace {

// The settled envelope, volume and pan over a run's frames; a volume at rest as one value.
struct PanRun {
  const float* low = nullptr;
  const float* side = nullptr;
  const float* volume = nullptr;  // or none, for `still`
  float still = 0.0f;
  float envelope = 0.0f;
  float left = 1.0f;
  float right = 1.0f;
  const float* envelopes = nullptr;  // or none, for `envelope`
  std::array<float*, 2> mix{};          // or none: the channels the frames are also added to
};

// With `Moving`, the envelope of each frame from `envelopes`; with `Mix`, each frame also added
// to `mix` while in registers, eight frames a pack, rather than read back in a pass of its own;
// without `Store`, only added there.
template <bool Still, bool Moving = false, bool Mix = false, bool Store = true>
TESK_INLINE void pan_frames(const PanRun& run, std::size_t from, std::size_t to, float* left, float* right) {
  const PanRun r = run;  // a copy, which the stores cannot alias
  std::size_t k = from;
  if constexpr (Mix) {
    // Packs by memcpy alone: no function takes or returns one, whatever the vector form.
    using simd::v8f;
    constexpr std::size_t P = sizeof(v8f);
    v8f v, e;
    for (std::size_t j = 0; j < 8; ++j) v[j] = r.still, e[j] = r.envelope;
    for (; k + 8 <= to; k += 8) {
      v8f low, side, mix_left, mix_right;
      if constexpr (!Still) std::memcpy(&v, r.volume + k, P);
      if constexpr (Moving) std::memcpy(&e, r.envelopes + k, P);
      std::memcpy(&low, r.low + k, P);
      std::memcpy(&side, r.side + k, P);
      const v8f l = (r.left * low + side) * e * v, rr = (low * r.right - side) * e * v;
      if constexpr (Store) {
        std::memcpy(left + k, &l, P);
        std::memcpy(right + k, &rr, P);
      }
      std::memcpy(&mix_left, r.mix[0] + k, P);
      std::memcpy(&mix_right, r.mix[1] + k, P);
      mix_left += l;
      mix_right += rr;
      std::memcpy(r.mix[0] + k, &mix_left, P);
      std::memcpy(r.mix[1] + k, &mix_right, P);
    }
  }
  for (; k < to; ++k) {
    const float v = Still ? r.still : r.volume[k];
    const float e = Moving ? r.envelopes[k] : r.envelope;
    const float l = (r.left * r.low[k] + r.side[k]) * e * v, rr = (r.low[k] * r.right - r.side[k]) * e * v;
    if constexpr (Store) {
      left[k] = l;
      right[k] = rr;
    }
    if constexpr (Mix) {
      r.mix[0][k] += l;
      r.mix[1][k] += rr;
    }
  }
}

template <bool Still, bool Moving = false, bool Mix = false, bool Store = true>
TESK_AVX2 void pan_frames_avx2(const PanRun& run, std::size_t from, std::size_t to, float* left, float* right) {
  pan_frames<Still, Moving, Mix, Store>(run, from, to, left, right);
}

// A settled or moving envelope's pan over a run, by the vector form in use, with or without the mix.
template <bool Moving>
void pan_run(const PanRun& run, bool still, std::size_t from, std::size_t to, float* left, float* right) {
  using Pan = void (*)(const PanRun&, std::size_t, std::size_t, float*, float*);
  static constexpr Pan PANS[2][2][2] = {
      {{pan_frames<false, Moving, false>, pan_frames<false, Moving, true>},
       {pan_frames<true, Moving, false>, pan_frames<true, Moving, true>}},
      {{pan_frames_avx2<false, Moving, false>, pan_frames_avx2<false, Moving, true>},
       {pan_frames_avx2<true, Moving, false>, pan_frames_avx2<true, Moving, true>}}};
  PANS[simd::avx2()][still][run.mix[0] != nullptr](run, from, to, left, right);
}

// A voice's envelope through a run's frames, four frames a pack, each lane as `envelope_at` finds
// it: every rule's value is taken and the frame's own chosen, and a float product is the double
// product of its two floats rounded once. A frozen envelope is settled, so never here.
struct EnvelopeRun {
  bool ramped = false, held = false, rising = false;
  double ramp_start = 0.0, ramp_end = 0.0, ramp_span = 0.0, ramp_level = 0.0;
  double held_level = 0.0, onset = 0.0, attack = 0.0, level = 0.0;

  explicit EnvelopeRun(const ModalVoice& v)
      : ramped(v.ramp.has_value()),
        held(v.held_env.has_value()),
        rising(v.env_attack != 0.0),
        ramp_start(ramped ? v.ramp->start : 0.0),
        ramp_end(ramped ? v.ramp->end : 0.0),
        ramp_span(ramp_end - ramp_start),
        ramp_level(ramped ? static_cast<float>(v.ramp->level) : 0.0f),
        held_level(held ? *v.held_env : 0.0f),
        onset(v.onset),
        attack(v.env_attack),
        level(static_cast<float>(v.env_level)) {}

  // The product's float, kept as a double.
  template <class S>
  static TESK_INLINE typename S::D times_float(typename S::D level, typename S::D x) {
    return level * S::to_double(S::to_float(x));
  }

  template <class S>
  TESK_INLINE void frames(std::uint64_t frame, std::size_t from, std::size_t to, double rate, float* out) const {
    using D = typename S::D;
    const D steps = simd::pack<S>(0.0, 1.0, 2.0, 3.0), zero = S::splat(0.0), lvl = S::splat(level);
    for (std::size_t k = from; k < to; k += 4) {
      const D t = (S::splat(static_cast<double>(frame + k)) + steps) / S::splat(rate);
      D m;
      if (held) {
        m = S::splat(held_level);
      } else if (!rising) {
        m = S::select(t >= S::splat(onset), lvl, zero);
      } else {
        // Past the attack the quotient is at least 1, which gives the level.
        m = times_float<S>(lvl, Unit<S>::of((t - S::splat(onset)) / S::splat(attack)));
      }
      if (ramped) {
        const D fall = times_float<S>(S::splat(ramp_level), Unit<S>::of((S::splat(ramp_end) - t) / S::splat(ramp_span)));
        m = S::select(t >= S::splat(ramp_start), S::select(t >= S::splat(ramp_end), zero, fall), m);
      }
      const simd::v4f f = S::to_float(m);
      std::memcpy(out + k, &f, sizeof f);
    }
  }
};

TESK_AVX2 void envelope_frames_avx2(const EnvelopeRun& run, std::uint64_t frame, std::size_t from, std::size_t to,
                                    double rate, float* out) {
  run.frames<simd::Avx>(frame, from, to, rate, out);
}

}  // namespace

void ModalVoice::render_tail(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate_,
                             const Head& head, float* left, float* right, std::array<float*, 2> mix, bool defer) {
  tail_left.end = 0;
  // Silence where no frame reaches the stages; the stages write every frame between.
  const std::size_t from = std::min(head.begin, head.end), to = std::max(from, head.end);
  std::fill(left, left + from, 0.0f);
  std::fill(right, right + from, 0.0f);
  std::fill(left + to, left + count, 0.0f);
  std::fill(right + to, right + count, 0.0f);
  const auto mix_frames = [&](std::size_t a, std::size_t b) {
    if (mix[0] == nullptr || a >= b) return;  // most often none: the stages write the whole run
    simd::add_floats(mix[0] + a, left + a, b - a);
    simd::add_floats(mix[1] + a, right + a, b - a);
  };
  std::array<float, RUN_FRAMES> v;
  const bool still = !volume_target.moving && !volume_target.restart;
  const auto fill_volumes = [&] {
    if (still) std::fill(v.begin(), v.begin() + head.valued, volume_target.current);
  };
  if (still) {
    if (head.valued > 0) volume_target.last_frame = frame + head.valued - 1;
  } else {
    for (std::size_t k = 0; k < head.valued; ++k) v[k] = volume_target.value(frame + k, rate_);
  }
  if (head.begin >= head.end) {
    mix_frames(0, count);
    return;
  }
  const float* side = bows(*this, in) ? head.side.data() : NO_SIDE.data();
  if (damping || strings || tremolo) {
    fill_volumes();
    for (std::size_t k = head.begin; k < head.end; ++k) {
      std::tie(left[k], right[k]) = tail_stages(head.sum[k], side[k], frame + k, in, rate_, v[k]);
    }
    mix_frames(0, count);
    return;
  }
  const auto time = [rate_](std::uint64_t f) { return static_cast<double>(f) / rate_; };
  const bool settled = envelope_settled(time(frame + head.begin), time(frame + head.end - 1));
  const float env = envelope_sample(time(frame + head.begin));
  if (settled) {
    const PanRun run{head.sum.data(), side, v.data(), volume_target.current, env, pan.first, pan.second, nullptr, mix};
    mix_frames(0, from);
    if (defer && still && mix[0] != nullptr) {
      tail_left = {run.low, run.side, run.still, run.envelope, run.left, run.right, head.begin, head.end};
      using Pan = void (*)(const PanRun&, std::size_t, std::size_t, float*, float*);
      static constexpr Pan MIXES[2] = {pan_frames<true, false, true, false>, pan_frames_avx2<true, false, true, false>};
      MIXES[simd::avx2()](run, head.begin, head.end, left, right);
    } else {
      pan_run<false>(run, still, head.begin, head.end, left, right);
    }
    mix_frames(to, count);
    return;
  }
  alignas(32) std::array<float, RUN_FRAMES + 3> envelopes;  // whole packs past the run's end
  const EnvelopeRun rule(*this);
  const PanRun run{head.sum.data(), side, v.data(), volume_target.current, env, pan.first, pan.second,
                   envelopes.data(), mix};
  if (simd::avx2()) {
    envelope_frames_avx2(rule, frame, head.begin, head.end, rate_, envelopes.data());
  } else {
    rule.frames<simd::Sse>(frame, head.begin, head.end, rate_, envelopes.data());
  }
  mix_frames(0, from);
  pan_run<true>(run, still, head.begin, head.end, left, right);
  mix_frames(to, count);
}

bool ModalVoice::finish_tail(float* left, float* right) {
  const TailLeft t = tail_left;
  if (t.begin >= t.end) return false;
  const PanRun run{t.low, t.side, nullptr, t.volume, t.envelope, t.left, t.right, nullptr, {}};
  pan_run<false>(run, true, t.begin, t.end, left, right);
  tail_left.end = 0;
  return true;
}

// Sources of one level, attack and decay sit side by side and share their exponent: its
// exponential is taken once (the same argument gives the same value; ±0 both give 1).
TESK_INLINE void ModalVoice::take_laws(const double* exponent, const std::uint8_t* anchored, std::size_t anchors) {
  run_law_taken = 0;
  if (anchors == 0) return;
  double law = std::exp(exponent[0]);
  run_law[anchored[0]] = law;
  run_law_taken = 1u << anchored[0];
  for (std::size_t i = 1; i < anchors; ++i) {
    if (exponent[i] != exponent[i - 1]) law = std::exp(exponent[i]);
    run_law[anchored[i]] = law;
    run_law_taken |= 1u << anchored[i];
  }
}

bool ModalVoice::check_plans(bool on) { return checking_plans.exchange(on, std::memory_order_relaxed); }

// How many frames from `frame` on the sources keep one pitch, one level rule and one ended
// state, within one 128-frame block; 0 when the frame needs the full per-frame path.
std::size_t ModalVoice::steady_frames(std::uint64_t frame, std::size_t count, double rate_) {
  if (plan.next == frame) {
    if (const std::size_t n = steady_kept(frame, count, rate_); n > 0) {
      if (checking_plans.load(std::memory_order_relaxed)) check_kept(frame, count, rate_, n);
      kept_run = frame;
      return n;
    }
  }
  kept_run = NEVER;
  return steady_decided(frame, count, rate_);
}

// A plan is kept only from a block's first run over the whole block, whose decisions then hold
// for the next block's first run but for the time: the modes, as no admission is that recent
// and every pitch ramp set has started; the sources sounding and ended, as no end falls within
// the run; and the level rules, which only grow with the time, where each holds at the run's
// last frame.
std::size_t ModalVoice::steady_kept(std::uint64_t frame, std::size_t count, double rate_) {
  const std::size_t n = std::min(count, RUN_FRAMES);
  if (state == Finished || std::isfinite(finish_at) || !(rate_ == plan.rate) || frame + n > plan.end) return 0;
  const double e_first = static_cast<double>(frame) / rate_ - onset;
  const double e_last = static_cast<double>(frame + n - 1) / rate_ - onset;
  for (std::size_t i = 0; i < plan.count; ++i) {
    const std::size_t j = plan.order[i];
    const double r = e_last - plan.offset[i];
    if (!(r < plan.below[i]) && !rule_holds(sources[j], run_rules[j], r)) return 0;
    run_start[j] = e_first - plan.offset[i];
  }
  std::array<double, 11> exponent;
  for (std::size_t i = 0; i < plan.anchors; ++i) {
    exponent[i] = ((e_first - plan.anchor_offset[i]) - plan.attack[i]) / plan.span[i] * plan.fall[i];
  }
  take_laws(exponent.data(), plan.anchored.data(), plan.anchors);
  run_rules_frame = frame;
  plan.next = n == RUN_FRAMES ? frame + n : NEVER;
  return n;
}

// The run decided again in full, which must give what the plan gave.
void ModalVoice::check_kept(std::uint64_t frame, std::size_t count, double rate_, std::size_t kept) {
  const auto rules = run_rules;
  const auto start = run_start;
  const auto law = run_law;
  const unsigned taken = run_law_taken;
  const SteadyPlan was = plan;
  std::array<std::array<bool, 2>, 11> modes;
  for (std::size_t j = 0; j < sources.size(); ++j) modes[j] = {sources[j].dynamic, sources[j].table_step};
  const std::size_t n = steady_decided(frame, count, rate_);
  const auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
  bool equal = n == kept && run_rules_frame == frame && taken == run_law_taken && plan.next == was.next &&
               plan.end == was.end && plan.count == was.count && plan.anchors == was.anchors;
  for (std::size_t i = 0; equal && i < was.count; ++i) {
    const std::size_t j = was.order[i];
    equal = plan.order[i] == j && rules[j] == run_rules[j] && same(start[j], run_start[j]) &&
            modes[j][0] == sources[j].dynamic && modes[j][1] == sources[j].table_step &&
            (!(taken >> j & 1u) || same(law[j], run_law[j]));
  }
  if (!equal) fatal("internal error: a steady run's kept plan differs from its decisions");
}

std::size_t ModalVoice::steady_decided(std::uint64_t frame, std::size_t count, double rate_) {
  plan.next = NEVER;
  if (state == Finished || !rendered || !first_frame || frame < onset_frame) return 0;
  if (frame < *first_frame + (onset_fraction > 0.0 ? 1 : 0)) return 0;
  if (strings || organ || tine) return 0;
  const auto time = [rate_](std::uint64_t f) { return static_cast<double>(f) / rate_; };
  if (time(frame) >= finish_at) return 0;
  run_rules_frame = NEVER;
  std::size_t n = std::min<std::size_t>(count, RUN_FRAMES - frame % RUN_FRAMES);
  if (std::isfinite(finish_at)) n = prefix(n, [&](std::size_t k) { return time(frame + k) < finish_at; });
  // A block's first run decides the sources' modes as it passes over them; one that returns early
  // decides the rest first.
  const bool deciding = frame % RUN_FRAMES == 0;
  const bool admitted = deciding && admitted_since(frame, rate_);
  const auto stop = [&](std::size_t j) {
    if (deciding) decide_modes(frame, rate_, j + 1);
    return std::size_t{0};
  };
  // The run's first and last times after the onset, shared by the sources while the run keeps its
  // length.
  const double first_time = time(frame);
  double last_time = time(frame + n - 1);
  const double start = onset;
  const double e_first = first_time - start;
  double e_last = last_time - start;
  std::size_t last_n = n;
  // The decays anchored on the law at the first frame: their exponents' parts, for the quotients
  // and then the exponentials to be taken together after the loop.
  std::array<double, 11> since, span, fall;
  std::array<std::uint8_t, 11> anchored;
  std::size_t anchors = 0;
  // Whether the run's decisions may be kept, and the sources that may still end.
  bool keeps = deciding && !admitted && std::isinf(finish_at);
  std::uint64_t end = NEVER;
  std::size_t sounding = 0;
  for (std::size_t j = 0; j < built_end; ++j) {
    Source& source = sources[j];
    if (!source.built || !source.enabled) continue;
    if (deciding) {  // `decide_mode` for a voice that has rendered, with no strings
      source.table_step = admitted;
      source.dynamic = admitted || (source.pitch.ramped && source.pitch.start <= time(frame + RUN_FRAMES));
      keeps = keeps && (source.dynamic || !source.pitch.ramped);
    }
    if (!source.phase_set || source.pitch.moving || source.pitch.restart) return stop(j);
    if (source.wave != instrument::DIRECT_SINE && !source.oscillator) return stop(j);
    if (!source.ended && frame < source.end_frame) {
      n = std::min<std::uint64_t>(n, source.end_frame - frame);
      end = std::min(end, source.end_frame);
    }
    if (n != last_n) {
      last_time = time(frame + n - 1);
      e_last = last_time - start;
      last_n = n;
    }
    const auto r_of = [&](double e) { return source.starts_at_release ? e - source.released_at : e; };
    const auto r_at = [&](double t) { return r_of(t - start); };
    const double r0 = r_of(e_first);
    const int rule = level_rule(source, r0);
    run_rules[j] = static_cast<std::int8_t>(rule);
    run_start[j] = r0;
    plan.order[sounding] = static_cast<std::uint8_t>(j);
    plan.below[sounding] = rule == 3 ? source.decay : rule == 2 ? source.attack : rule == 0 ? NAN_BOUND : INF;
    plan.offset[sounding++] = source.starts_at_release ? source.released_at : 0.0;  // e - 0 is e, -0 too
    if (rule == 3 && !source.ended && frame < source.end_frame && fall_anchored(source, frame)) {
      plan.anchor_offset[anchors] = source.starts_at_release ? source.released_at : 0.0;
      since[anchors] = r0 - source.attack;
      span[anchors] = source.decay - source.attack;
      fall[anchors] = source.fall;
      anchored[anchors++] = static_cast<std::uint8_t>(j);
    }
    if (!rule_holds(source, rule, r_of(e_last))) {
      n = prefix(n, [&](std::size_t k) { return level_rule(source, r_at(time(frame + k))) == rule; });
    }
  }
  std::array<double, 11> exponent;
  for (std::size_t i = 0; i < anchors; ++i) exponent[i] = since[i] / span[i] * fall[i];
  if (keeps && n == RUN_FRAMES) {
    plan.next = frame + n;
    plan.end = end;
    plan.rate = rate_;
    plan.count = sounding;
    plan.anchors = anchors;
    for (std::size_t i = 0; i < anchors; ++i) {
      plan.anchored[i] = anchored[i];
      plan.attack[i] = sources[anchored[i]].attack;
      plan.span[i] = span[i];
      plan.fall[i] = fall[i];
    }
  }
  take_laws(exponent.data(), anchored.data(), anchors);
  run_rules_frame = frame;
  return n;
}

// How a source's level runs over the frames of a steady run: a constant, a decay product from
// `gain` by `ratio` per frame, or the attack ramp level · r / attack.
struct LevelRun {
  enum Kind : std::uint8_t { Constant, Product, Attack };
  Kind kind = Constant;
  double gain = 0.0;
  double ratio = 1.0;
  double level = 0.0;    // the attack's
  double offset = 0.0;   // r = frame / rate - offset, in the written order of its two differences
  double offset2 = 0.0;
  double inv_rate = 0.0;
  double inv_attack = 0.0;
};

namespace {

// The levels of four frames from `k` on, in single precision.
template <class S>
TESK_INLINE simd::v4f attack_levels(const LevelRun& run, std::uint64_t frame, std::size_t k) {
  using D = typename S::D;
  D frames;
  if (frame + k + 3 < std::uint64_t{1} << 53) [[likely]] {
    // Whole numbers below 2^53: each frame's double is the first one's plus its offset, exactly.
    frames = S::splat(static_cast<double>(frame + k)) + simd::pack<S>(0.0, 1.0, 2.0, 3.0);
  } else {
    const auto f = [&](std::size_t j) { return static_cast<double>(frame + k + j); };
    frames = simd::pack<S>(f(0), f(1), f(2), f(3));
  }
  const D r = (frames * S::splat(run.inv_rate) - S::splat(run.offset)) - S::splat(run.offset2);
  return S::to_float(S::splat(run.level) * Unit<S>::of(r * S::splat(run.inv_attack)));
}

// Up to four floats into a pack (the rest 0), and out of it.
TESK_INLINE simd::v4f take(const float* in, std::size_t n) {
  simd::v4f x{};
  if (n == 4) {
    std::memcpy(&x, in, sizeof x);
  } else {
    for (std::size_t j = 0; j < n; ++j) x[j] = in[j];
  }
  return x;
}

TESK_INLINE void put(float* out, simd::v4f x, std::size_t n) {
  if (n == 4) {
    std::memcpy(out, &x, sizeof x);
  } else {
    for (std::size_t j = 0; j < n; ++j) out[j] = x[j];
  }
}

TESK_INLINE void add_to(float* out, simd::v4f x, std::size_t n) {
  if (n == 4) {
    simd::v4f o;
    std::memcpy(&o, out, sizeof o);
    o = o + x;
    std::memcpy(out, &o, sizeof o);
    return;
  }
  for (std::size_t j = 0; j < n; ++j) out[j] += x[j];
}

// The cosine and sine of a direct sine's phase at a run's first frame.
struct Anchor {
  double cos, sin;
};

// The direct sines of a steady run, gathered: their phases side by side (four to a pack, the
// lanes past the last at 0) and the sources they belong to.
struct SinePhases {
  alignas(32) std::array<double, 12> phase;
  alignas(32) std::array<double, 12> step;  // the run's whole phase step
  alignas(32) std::array<double, 12> cos;   // the anchors, found together
  alignas(32) std::array<double, 12> sin;
  std::array<Source*, 11> source;
  std::size_t count = 0;

  Anchor anchor(std::size_t slot) const { return {cos[slot], sin[slot]}; }

  // The lanes past the last, up to the end of its pack; cleared once the phases are in, rather
  // than the whole arrays before.
  void pad() {
    for (std::size_t i = count; i % 4 != 0; ++i) phase[i] = step[i] = 0.0;
  }
};

// The anchors of P packs of phases, in their slots; the packs' chains side by side.
template <class S, std::size_t P>
TESK_INLINE void anchor_packs(SinePhases& sines) {
  using D = typename S::D;
  const D round = S::splat(0x1.8p52);  // adding and taking it away rounds to the nearest, as `nearbyint`
  for (std::size_t q = 0; q < P; ++q) {
    const D p = S::load(sines.phase.data() + 4 * q);
    D sine, cosine;
    simd::sincos<S>(S::splat(2.0 * std::numbers::pi) * (p - ((p + round) - round)), sine, cosine);
    S::store(sines.cos.data() + 4 * q, cosine);
    S::store(sines.sin.data() + 4 * q, sine);
  }
}

template <class S>
TESK_INLINE void anchors(SinePhases& sines) {
  if (sines.count > 8) {
    anchor_packs<S, 3>(sines);
  } else if (sines.count > 4) {
    anchor_packs<S, 2>(sines);
  } else if (sines.count > 0) {
    anchor_packs<S, 1>(sines);
  }
}

TESK_AVX2 void anchors_avx2(SinePhases& sines) { anchors<simd::Avx>(sines); }

// The phases moved on by their steps, four at a time, with `wrap`'s values: the floor by
// truncation to 32-bit integers, and a pack with a lane beyond their range by `wrap` itself.
template <class S>
TESK_INLINE void step_phases(SinePhases& sines) {
  using D = typename S::D;
  const D one = S::splat(1.0), zero = S::splat(0.0), limit = S::splat(0x1p31);
  for (std::size_t i = 0; i < sines.count; i += 4) {
    const D x = S::load(sines.phase.data() + i) + S::load(sines.step.data() + i);
    if (!S::all(S::abs(x) < limit)) [[unlikely]] {
      S::store(sines.phase.data() + i, x);
      for (std::size_t l = i; l < i + 4; ++l) sines.phase[l] = wrap(sines.phase[l]);
      continue;
    }
    const D t = S::from_int(S::truncate(x));
    S::store(sines.phase.data() + i, x - (t - S::select(t > x, one, zero)));
  }
}

TESK_AVX2 void step_phases_avx2(SinePhases& sines) { step_phases<simd::Avx>(sines); }

void find_anchors(SinePhases& sines, bool wide) {
  if (wide) {
    anchors_avx2(sines);
  } else {
    anchors<simd::Sse>(sines);
  }
}

// The phases moved on over a run and given back to their sources.
void step_sources(SinePhases& sines, bool wide) {
  if (sines.count == 0) return;
  if (wide) {
    step_phases_avx2(sines);
  } else {
    step_phases<simd::Sse>(sines);
  }
  for (std::size_t i = 0; i < sines.count; ++i) sines.source[i]->phase = sines.phase[i];
}

// A direct sine added to `out` over `count` frames: its phasor, scaled by the level (a constant
// or a decay product), turns in double precision as two packs of four frames, eight frames at a
// time, so that the two turns overlap; with an attack the unit phasor's sine is scaled by the
// attack's levels.
template <class S, LevelRun::Kind K, bool Moving>
TESK_INLINE void add_sine(const Source& source, Anchor anchor, const LevelRun& level, std::uint64_t frame,
                          float motion, std::size_t count, float* out) {
  using D = typename S::D;
  const double g = K == LevelRun::Attack ? 1.0 : level.gain;
  const D a_re = S::splat(g * anchor.cos), a_im = S::splat(g * anchor.sin);
  const D tc0 = S::load(source.turn_cos.data()), ts0 = S::load(source.turn_sin.data());
  const D tc1 = S::load(source.turn_cos.data() + 4), ts1 = S::load(source.turn_sin.data() + 4);
  D re0 = a_re * tc0 - a_im * ts0, im0 = a_re * ts0 + a_im * tc0;
  D re1 = a_re * tc1 - a_im * ts1, im1 = a_re * ts1 + a_im * tc1;
  const D c8 = S::splat(source.turn_cos[8]), s8 = S::splat(source.turn_sin[8]);
  const simd::v4f move = {motion, motion, motion, motion};
  const auto add = [&](D im, std::size_t k, std::size_t n) {
    simd::v4f x = S::to_float(im);
    if constexpr (K == LevelRun::Attack) x = attack_levels<S>(level, frame, k) * x;
    if constexpr (Moving) x = x * move;
    add_to(out + k, x, n);
  };
  // Whole turns of eight frames, then the last eight frames or fewer, with no turn after them
  // that nothing would read.
  std::size_t k = 0;
  for (; k + 8 < count; k += 8) {
    add(im0, k, 4);
    add(im1, k + 4, 4);
    const D a0 = re0 * c8, b0 = im0 * s8, c0 = re0 * s8, d0 = im0 * c8;
    const D a1 = re1 * c8, b1 = im1 * s8, c1 = re1 * s8, d1 = im1 * c8;
    re0 = a0 - b0;
    im0 = c0 + d0;
    re1 = a1 - b1;
    im1 = c1 + d1;
  }
  if (k < count) add(im0, k, std::min<std::size_t>(4, count - k));
  if (k + 4 < count) add(im1, k + 4, count - k - 4);
}

// Two direct sines with constant or decaying levels and no motion added to `out`, the first and
// then the second as `add_sine` adds each: one pass over the sums, two phasors turning side by
// side. With `Fresh`, added to zeros instead, `out` neither read nor cleared first. With `Whole`,
// the count is a whole run's, which leaves the last frames no tests.
template <class S, bool Fresh = false, bool Whole = false>
TESK_INLINE void add_sine_pair(const Source& a, Anchor anchor_a, const LevelRun& level_a, const Source& b,
                               Anchor anchor_b, const LevelRun& level_b, std::size_t frames, float* out) {
  using D = typename S::D;
  const std::size_t count = Whole ? RUN_FRAMES : frames;
  struct Phasor {
    D re0, im0, re1, im1, c8, s8;
  };
  const auto start = [](const Source& source, Anchor anchor, const LevelRun& level) {
    const D a_re = S::splat(level.gain * anchor.cos), a_im = S::splat(level.gain * anchor.sin);
    const D tc0 = S::load(source.turn_cos.data()), ts0 = S::load(source.turn_sin.data());
    const D tc1 = S::load(source.turn_cos.data() + 4), ts1 = S::load(source.turn_sin.data() + 4);
    return Phasor{a_re * tc0 - a_im * ts0, a_re * ts0 + a_im * tc0, a_re * tc1 - a_im * ts1,
                  a_re * ts1 + a_im * tc1, S::splat(source.turn_cos[8]), S::splat(source.turn_sin[8])};
  };
  const auto turn = [](Phasor& q) {
    const D a0 = q.re0 * q.c8, b0 = q.im0 * q.s8, c0 = q.re0 * q.s8, d0 = q.im0 * q.c8;
    const D a1 = q.re1 * q.c8, b1 = q.im1 * q.s8, c1 = q.re1 * q.s8, d1 = q.im1 * q.c8;
    q.re0 = a0 - b0;
    q.im0 = c0 + d0;
    q.re1 = a1 - b1;
    q.im1 = c1 + d1;
  };
  Phasor x = start(a, anchor_a, level_a), y = start(b, anchor_b, level_b);
  const auto add = [&](D first, D second, std::size_t k, std::size_t n) {
    const simd::v4f sums = Fresh ? simd::v4f{} : take(out + k, n);
    put(out + k, (sums + S::to_float(first)) + S::to_float(second), n);
  };
  std::size_t k = 0;
  for (; k + 8 < count; k += 8) {
    add(x.im0, y.im0, k, 4);
    add(x.im1, y.im1, k + 4, 4);
    turn(x);
    turn(y);
  }
  if (k < count) add(x.im0, y.im0, k, std::min<std::size_t>(4, count - k));
  if (k + 4 < count) add(x.im1, y.im1, k + 4, count - k - 4);
}

template <bool Fresh = false, bool Whole = false>
TESK_AVX2 void add_sine_pair_avx2(const Source& a, Anchor anchor_a, const LevelRun& level_a, const Source& b,
                                  Anchor anchor_b, const LevelRun& level_b, std::size_t count, float* out) {
  add_sine_pair<simd::Avx, Fresh, Whole>(a, anchor_a, level_a, b, anchor_b, level_b, count, out);
}

// A table source's wave values added to `out`, scaled by its levels.
template <class S, LevelRun::Kind K, bool Moving>
TESK_INLINE void add_wave(const float* wave, const LevelRun& level, std::uint64_t frame, float motion,
                          std::size_t count, float* out) {
  using D = typename S::D;
  const simd::v4f move = {motion, motion, motion, motion};
  const double g1 = level.gain * level.ratio, g2 = g1 * level.ratio, g3 = g2 * level.ratio;
  D gains = simd::pack<S>(level.gain, g1, g2, g3);
  const D ratio4 = S::splat(level.ratio * level.ratio * (level.ratio * level.ratio));
  const float constant = static_cast<float>(level.gain);
  const simd::v4f flat = {constant, constant, constant, constant};
  const auto add = [&](std::size_t k, std::size_t n) {
    simd::v4f lv = flat;
    if constexpr (K == LevelRun::Product) {
      lv = S::to_float(gains);
      gains = gains * ratio4;
    } else if constexpr (K == LevelRun::Attack) {
      lv = attack_levels<S>(level, frame, k);
    }
    const simd::v4f w = take(wave + k, n);
    simd::v4f x = lv * w;
    if constexpr (Moving) x = x * move;
    add_to(out + k, x, n);
  };
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) add(k, 4);
  if (k < count) add(k, count - k);
}

// Two table sources with constant or decaying levels and no motion added to `out`, the first and
// then the second as `add_wave` adds each, in one pass over the sums; with `Fresh`, to zeros, as
// `add_sine_pair`.
template <class S, LevelRun::Kind A, LevelRun::Kind B, bool Fresh = false>
TESK_INLINE void add_wave_pair(const float* wave_a, const LevelRun& level_a, const float* wave_b,
                               const LevelRun& level_b, std::size_t count, float* out) {
  using D = typename S::D;
  struct Levels {
    D gains, ratio4;
    simd::v4f flat;
  };
  const auto start = [](const LevelRun& level) {
    const double g1 = level.gain * level.ratio, g2 = g1 * level.ratio, g3 = g2 * level.ratio;
    const float constant = static_cast<float>(level.gain);
    return Levels{simd::pack<S>(level.gain, g1, g2, g3),
                  S::splat(level.ratio * level.ratio * (level.ratio * level.ratio)),
                  simd::v4f{constant, constant, constant, constant}};
  };
  Levels a = start(level_a), b = start(level_b);
  const auto next = [](Levels& l, auto kind) {
    if constexpr (decltype(kind)::value != LevelRun::Product) {
      return l.flat;
    } else {
      const simd::v4f lv = S::to_float(l.gains);
      l.gains = l.gains * l.ratio4;
      return lv;
    }
  };
  const auto add = [&](std::size_t k, std::size_t n) {
    const simd::v4f x = next(a, std::integral_constant<LevelRun::Kind, A>{}) * take(wave_a + k, n);
    const simd::v4f y = next(b, std::integral_constant<LevelRun::Kind, B>{}) * take(wave_b + k, n);
    const simd::v4f sums = Fresh ? simd::v4f{} : take(out + k, n);
    put(out + k, (sums + x) + y, n);
  };
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) add(k, 4);
  if (k < count) add(k, count - k);
}

using SineAdder = void (*)(const Source&, Anchor, const LevelRun&, std::uint64_t, float, std::size_t, float*);
using WaveAdder = void (*)(const float*, const LevelRun&, std::uint64_t, float, std::size_t, float*);
using WavePairAdder = void (*)(const float*, const LevelRun&, const float*, const LevelRun&, std::size_t, float*);

template <LevelRun::Kind K, bool M>
TESK_AVX2 void add_sine_avx2(const Source& source, Anchor anchor, const LevelRun& level, std::uint64_t frame,
                             float motion, std::size_t count, float* out) {
  add_sine<simd::Avx, K, M>(source, anchor, level, frame, motion, count, out);
}
template <LevelRun::Kind K, bool M>
void add_sine_sse(const Source& source, Anchor anchor, const LevelRun& level, std::uint64_t frame, float motion,
                  std::size_t count, float* out) {
  add_sine<simd::Sse, K, M>(source, anchor, level, frame, motion, count, out);
}
template <LevelRun::Kind K, bool M>
TESK_AVX2 void add_wave_avx2(const float* wave, const LevelRun& level, std::uint64_t frame, float motion,
                             std::size_t count, float* out) {
  add_wave<simd::Avx, K, M>(wave, level, frame, motion, count, out);
}
template <LevelRun::Kind K, bool M>
void add_wave_sse(const float* wave, const LevelRun& level, std::uint64_t frame, float motion, std::size_t count,
                  float* out) {
  add_wave<simd::Sse, K, M>(wave, level, frame, motion, count, out);
}

template <LevelRun::Kind A, LevelRun::Kind B, bool Fresh = false>
TESK_AVX2 void add_wave_pair_avx2(const float* wave_a, const LevelRun& level_a, const float* wave_b,
                                  const LevelRun& level_b, std::size_t count, float* out) {
  add_wave_pair<simd::Avx, A, B, Fresh>(wave_a, level_a, wave_b, level_b, count, out);
}
template <LevelRun::Kind A, LevelRun::Kind B, bool Fresh = false>
void add_wave_pair_sse(const float* wave_a, const LevelRun& level_a, const float* wave_b, const LevelRun& level_b,
                       std::size_t count, float* out) {
  add_wave_pair<simd::Sse, A, B, Fresh>(wave_a, level_a, wave_b, level_b, count, out);
}

// The adders by [AVX2][level kind][moving], and the pairs by [fresh][AVX2][first's kind][second's kind].
template <bool Fresh>
constexpr WavePairAdder PAIRS_OF[2][2][2] = {
    {{add_wave_pair_sse<LevelRun::Constant, LevelRun::Constant, Fresh>,
      add_wave_pair_sse<LevelRun::Constant, LevelRun::Product, Fresh>},
     {add_wave_pair_sse<LevelRun::Product, LevelRun::Constant, Fresh>,
      add_wave_pair_sse<LevelRun::Product, LevelRun::Product, Fresh>}},
    {{add_wave_pair_avx2<LevelRun::Constant, LevelRun::Constant, Fresh>,
      add_wave_pair_avx2<LevelRun::Constant, LevelRun::Product, Fresh>},
     {add_wave_pair_avx2<LevelRun::Product, LevelRun::Constant, Fresh>,
      add_wave_pair_avx2<LevelRun::Product, LevelRun::Product, Fresh>}}};
constexpr const auto& WAVE_PAIRS = PAIRS_OF<false>;
constexpr const auto& FRESH_WAVE_PAIRS = PAIRS_OF<true>;
constexpr SineAdder SINE_ADDERS[2][3][2] = {
    {{add_sine_sse<LevelRun::Constant, false>, add_sine_sse<LevelRun::Constant, true>},
     {add_sine_sse<LevelRun::Product, false>, add_sine_sse<LevelRun::Product, true>},
     {add_sine_sse<LevelRun::Attack, false>, add_sine_sse<LevelRun::Attack, true>}},
    {{add_sine_avx2<LevelRun::Constant, false>, add_sine_avx2<LevelRun::Constant, true>},
     {add_sine_avx2<LevelRun::Product, false>, add_sine_avx2<LevelRun::Product, true>},
     {add_sine_avx2<LevelRun::Attack, false>, add_sine_avx2<LevelRun::Attack, true>}}};
constexpr WaveAdder WAVE_ADDERS[2][3][2] = {
    {{add_wave_sse<LevelRun::Constant, false>, add_wave_sse<LevelRun::Constant, true>},
     {add_wave_sse<LevelRun::Product, false>, add_wave_sse<LevelRun::Product, true>},
     {add_wave_sse<LevelRun::Attack, false>, add_wave_sse<LevelRun::Attack, true>}},
    {{add_wave_avx2<LevelRun::Constant, false>, add_wave_avx2<LevelRun::Constant, true>},
     {add_wave_avx2<LevelRun::Product, false>, add_wave_avx2<LevelRun::Product, true>},
     {add_wave_avx2<LevelRun::Attack, false>, add_wave_avx2<LevelRun::Attack, true>}}};

// x to the n by squaring.
double power(double x, std::size_t n) {
  double result = 1.0;
  for (; n != 0; n >>= 1) {
    if (n & 1) result *= x;
    x *= x;
  }
  return result;
}

// The turn of a direct sine over 0..8 frames, remade when its increment or decay ratio changes.
void prepare_turn(Source& source, float inc, double ratio) {
  if (inc == source.turn_inc && ratio == source.turn_ratio) return;
  double scale = 1.0;
  for (std::size_t j = 0; j < source.turn_cos.size(); ++j) {
    const double cycles = static_cast<double>(j) * static_cast<double>(inc);
    const double angle = 2.0 * std::numbers::pi * (cycles - std::nearbyint(cycles));
    source.turn_cos[j] = scale * std::cos(angle);
    source.turn_sin[j] = scale * std::sin(angle);
    scale *= ratio;
  }
  source.turn_inc = inc;
  source.turn_ratio = ratio;
}

// What the pitch of a moving source is made of, frame by frame: its pitch in cents, the drift
// (one value a frame, or none) and the glide; its frequency, and the bound on the result.
struct PitchRun {
  const float* drift = nullptr;
  const float* glides = nullptr;
  float pitch = 0.0f;
  float hz = 0.0f;
  float half = 0.0f;
  bool dynamic = false;
  float per_hz = 0.0f;  // the increment per hertz, for `inc`
};

// The drift and the glide of a run's last frames, past the last whole pack of eight from `k`,
// each pack filled up with the last frame's values. Out of line: inlined, its indices would take
// registers the pitch kernel's passes need, for a case few runs meet.
[[gnu::noinline]] void last_pitch_frames(const float* drift, const float* glides, std::size_t k, std::size_t count,
                                         float* d, float* g) {
  for (std::size_t l = 0; l < 8; ++l) {
    const std::size_t f = std::min(k + l, count - 1);
    d[l] = drift != nullptr ? drift[f] : 0.0f;
    g[l] = glides[f];
  }
}

using DriftLines = std::array<std::array<float, RUN_FRAMES>, 11>;

// A draw's states for the eleven lanes in lane order, the stream left after the last; the
// twelfth only pads the last pack.
TESK_INLINE std::array<std::uint32_t, 12> draw_states(DriftState& d) {
  std::array<std::uint32_t, 12> states{};
  std::uint32_t x = d.noise;
  for (std::size_t l = 0; l < 11; ++l) states[l] = x = drift::xorshift(x);
  d.noise = x;
  return states;
}

// `step_drift`'s draw for the `n` lanes from `from` on, held in a pack (of four or eight) of
// values and increments: the stages and increments as it makes them lane by lane, the increments
// into the pack too.
template <class F, class U>
TESK_INLINE void draw_pack(DriftState& d, const std::array<std::uint32_t, 12>& states, std::size_t from,
                           std::size_t n, const F& value, F& increment) {
  const auto load = [n](const float* in) {
    F x{};
    if (n == sizeof(F) / 4) {
      std::memcpy(&x, in, sizeof x);
    } else {
      for (std::size_t j = 0; j < n; ++j) x[j] = in[j];
    }
    return x;
  };
  const auto store = [n](float* out, F x) {
    if (n == sizeof(F) / 4) {
      std::memcpy(out, &x, sizeof x);
    } else {
      for (std::size_t j = 0; j < n; ++j) out[j] = x[j];
    }
  };
  U x;
  std::memcpy(&x, states.data() + from, sizeof x);
  const F draw = drift::draws<F, U>(x), coefficient = F{} + d.coefficient;
  const F s1 = load(d.stage1.data() + from), s2 = load(d.stage2.data() + from);
  const F t1 = s1 + coefficient * (draw - s1);
  const F t2 = s2 + coefficient * (t1 - s2);
  increment = (t2 * d.gain - value) / 64.0f;
  store(d.stage1.data() + from, t1);
  store(d.stage2.data() + from, t2);
  store(d.increment.data() + from, increment);
}

typedef std::uint32_t FourStates __attribute__((vector_size(16)));
typedef std::uint32_t EightStates __attribute__((vector_size(32)));

// A drift's lanes held in packs from frame to frame: three packs of four lanes, the last with
// three.
struct FourLanes {
  std::array<simd::v4f, 3> value, increment;
  std::array<bool, 3> read;
  explicit FourLanes(unsigned wanted) : read{(wanted & 15u) != 0, (wanted >> 4 & 15u) != 0, (wanted >> 8) != 0} {}
  TESK_INLINE void hold(const DriftState& d) {
    for (std::size_t i = 0; i < 3; ++i) {
      value[i] = take(d.value.data() + 4 * i, i < 2 ? 4 : 3);
      increment[i] = take(d.increment.data() + 4 * i, i < 2 ? 4 : 3);
    }
  }
  TESK_INLINE void give(DriftState& d) const {
    for (std::size_t i = 0; i < 3; ++i) put(d.value.data() + 4 * i, value[i], i < 2 ? 4 : 3);
  }
  // Four frames from `k` on, turned into the lines of the packs read. A pack no source reads is
  // left as it stands: its lanes belong to sources the note never built.
  TESK_INLINE void four(std::size_t k, DriftLines& out) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!read[i]) continue;
      const simd::v4f a = value[i] + increment[i], b = a + increment[i], c = b + increment[i];
      value[i] = c + increment[i];
      __m128 r0 = (__m128)a, r1 = (__m128)b, r2 = (__m128)c, r3 = (__m128)value[i];
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(out[4 * i].data() + k, r0);
      _mm_storeu_ps(out[4 * i + 1].data() + k, r1);
      _mm_storeu_ps(out[4 * i + 2].data() + k, r2);
      if (i < 2) _mm_storeu_ps(out[4 * i + 3].data() + k, r3);
    }
  }
  // A draw's increments, in the packs.
  TESK_INLINE void draw(DriftState& d) {
    const std::array<std::uint32_t, 12> states = draw_states(d);
    for (std::size_t i = 0; i < 3; ++i)
      if (read[i]) draw_pack<simd::v4f, FourStates>(d, states, 4 * i, i < 2 ? 4 : 3, value[i], increment[i]);
  }
  TESK_INLINE void one(std::size_t k, DriftLines& out) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!read[i]) continue;
      value[i] = value[i] + increment[i];
      for (std::size_t l = 0; l < (i < 2 ? 4u : 3u); ++l) out[4 * i + l][k] = value[i][l];
    }
  }
};

// The same with the first eight lanes in one AVX2 pack, whose lines are turned in each half, and
// the last three in a pack of four, stepped only where one of them is read (`LAST`); lines 5 to 7
// only where one of them is read (`HIGH`), as a voice of five sources reads none of them.
template <bool HIGH, bool LAST>
struct EightLanes {
  simd::v8f value8, increment8;
  FourLanes last;
  bool read8;
  explicit EightLanes(unsigned wanted) : last(wanted & ~0xffu), read8((wanted & 0xffu) != 0) {}
  inline TESK_AVX2 void hold(const DriftState& d) {
    std::memcpy(&value8, d.value.data(), sizeof value8);
    std::memcpy(&increment8, d.increment.data(), sizeof increment8);
    if (!LAST) return;
    last.value[2] = take(d.value.data() + 8, 3);
    last.increment[2] = take(d.increment.data() + 8, 3);
  }
  inline TESK_AVX2 void give(DriftState& d) const {
    std::memcpy(d.value.data(), &value8, sizeof value8);
    if (LAST) put(d.value.data() + 8, last.value[2], 3);
  }
  inline TESK_AVX2 void four(std::size_t k, DriftLines& out) {
    const simd::v8f a = value8 + increment8, b = a + increment8, c = b + increment8;
    value8 = c + increment8;
    if (read8) {
      const std::array<simd::v8f, 4> x = turned(a, b, c, value8);
      for (std::size_t l = 0; l < 4; ++l) lines(out, k, l, (__m256)x[l]);
    }
    if (LAST) last_four(k, out);
  }
  // Eight frames from `k` on: the first four frames' lines and the last four's, turned as in
  // `four`, joined half by half into whole lines of eight.
  inline TESK_AVX2 void eight(std::size_t k, DriftLines& out) {
    const simd::v8f a = value8 + increment8, b = a + increment8, c = b + increment8, d = c + increment8;
    const simd::v8f e = d + increment8, f = e + increment8, g = f + increment8;
    value8 = g + increment8;
    if (read8) {
      const std::array<simd::v8f, 4> x = turned(a, b, c, d), y = turned(e, f, g, value8);
      for (std::size_t l = 0; l < 4; ++l) {
        const __m256 first = (__m256)x[l], second = (__m256)y[l];
        _mm256_storeu_ps(out[l].data() + k, _mm256_permute2f128_ps(first, second, 0x20));
        if (HIGH || l == 0) _mm256_storeu_ps(out[l + 4].data() + k, _mm256_permute2f128_ps(first, second, 0x31));
      }
    }
    if (!LAST) return;
    last_four(k, out);
    last_four(k + 4, out);
  }
  // Four frames' lines l and l + 4 in the halves of the l-th pack.
  static inline TESK_AVX2 std::array<simd::v8f, 4> turned(simd::v8f a, simd::v8f b, simd::v8f c, simd::v8f d) {
    const __m256 t0 = _mm256_unpacklo_ps((__m256)a, (__m256)b), t1 = _mm256_unpackhi_ps((__m256)a, (__m256)b);
    const __m256 t2 = _mm256_unpacklo_ps((__m256)c, (__m256)d), t3 = _mm256_unpackhi_ps((__m256)c, (__m256)d);
    return {(simd::v8f)_mm256_shuffle_ps(t0, t2, 0x44), (simd::v8f)_mm256_shuffle_ps(t0, t2, 0xee),
            (simd::v8f)_mm256_shuffle_ps(t1, t3, 0x44), (simd::v8f)_mm256_shuffle_ps(t1, t3, 0xee)};
  }
  // The last three lanes' four frames from `k` on.
  inline TESK_AVX2 void last_four(std::size_t k, DriftLines& out) {
    const simd::v4f x = last.value[2] + last.increment[2], y = x + last.increment[2], z = y + last.increment[2];
    last.value[2] = z + last.increment[2];
    __m128 r0 = (__m128)x, r1 = (__m128)y, r2 = (__m128)z, r3 = (__m128)last.value[2];
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(out[8].data() + k, r0);
    _mm_storeu_ps(out[9].data() + k, r1);
    _mm_storeu_ps(out[10].data() + k, r2);
  }
  // Lines l and l + 4 of four frames from `k` on, one in each half.
  static inline TESK_AVX2 void lines(DriftLines& out, std::size_t k, std::size_t l, __m256 x) {
    _mm_storeu_ps(out[l].data() + k, _mm256_castps256_ps128(x));
    if (HIGH || l == 0) _mm_storeu_ps(out[l + 4].data() + k, _mm256_extractf128_ps(x, 1));
  }
  inline TESK_AVX2 void draw(DriftState& d) {
    const std::array<std::uint32_t, 12> states = draw_states(d);
    draw_pack<simd::v8f, EightStates>(d, states, 0, 8, value8, increment8);
    if (LAST) draw_pack<simd::v4f, FourStates>(d, states, 8, 3, last.value[2], last.increment[2]);
  }
  inline TESK_AVX2 void one(std::size_t k, DriftLines& out) {
    value8 = value8 + increment8;
    for (std::size_t l = 0; l < 8; ++l) out[l][k] = value8[l];
    if (!LAST) return;
    last.value[2] = last.value[2] + last.increment[2];
    for (std::size_t l = 0; l < 3; ++l) out[8 + l][k] = last.value[2][l];
  }
};

// A drift's values over `count` frames as the frame driver steps them, one line a source for the
// sources in `wanted`. Between the draws every 64 frames the values step by their increments, held
// in registers from frame to frame (through memory each frame would wait on the last frame's
// stores), four frames at a time turned into the sources' lines.
template <class Lanes>
TESK_INLINE void drift_frames(DriftState& d, std::size_t count, unsigned wanted, DriftLines& out) {
  Lanes lanes(wanted);
  lanes.hold(d);
  for (std::size_t k = 0; k < count;) {
    // The frame of a draw steps by its new increments as the 63 after it do: the 64 frames take
    // whole packs of four together.
    unsigned ahead = d.counter;
    if (ahead == 0) {
      // The draw's arithmetic a pack of lanes at a time, on the values in registers.
      lanes.draw(d);
      ahead = 64;
    }
    const std::size_t steps = std::min<std::size_t>(ahead, count - k);
    d.counter = ahead - static_cast<unsigned>(steps);
    const std::size_t end = k + steps;
    if constexpr (requires { lanes.eight(k, out); }) {
      for (; k + 8 <= end; k += 8) lanes.eight(k, out);
    }
    for (; k + 4 <= end; k += 4) lanes.four(k, out);
    for (; k < end; ++k) lanes.one(k, out);
  }
  lanes.give(d);
}

__attribute__((flatten)) TESK_AVX2 void drift_run_avx2(DriftState& d, std::size_t count, unsigned wanted,
                                                       DriftLines& out) {
  const bool high = (wanted & 0xe0u) != 0, last = (wanted & 0x700u) != 0;
  if (last) {
    drift_frames<EightLanes<true, true>>(d, count, wanted, out);
  } else if (high) {
    drift_frames<EightLanes<true, false>>(d, count, wanted, out);
  } else {
    drift_frames<EightLanes<false, false>>(d, count, wanted, out);
  }
}

void drift_run(DriftState& d, std::size_t count, unsigned wanted, DriftLines& out) {
  if (simd::avx2()) return drift_run_avx2(d, count, wanted, out);
  drift_frames<FourLanes>(d, count, wanted, out);
}

// What the pitch kernel takes of each pack set beyond lane arithmetic: eight floats clamped as
// max(lo, min(hi, x)), their least and most lane by lane and over the lanes, and the power's table
// entries.
// The AVX2 members are plain inline functions, as an always-inlined AVX2 function cannot be
// inlined into the kernel before the kernel is inlined into its AVX2 caller.
template <class S>
struct PitchPacks;

template <>
struct PitchPacks<simd::Sse> {
  using F = simd::F2;
  using D = simd::D2;
  static TESK_INLINE simd::v4f clamp4(simd::v4f x, simd::v4f lo, simd::v4f hi) {
    return (simd::v4f)_mm_max_ps((__m128)lo, _mm_min_ps((__m128)hi, (__m128)x));
  }
  static TESK_INLINE F clamp(F x, F lo, F hi) { return {clamp4(x.lo, lo.lo, hi.lo), clamp4(x.hi, lo.hi, hi.hi)}; }
  static TESK_INLINE F least(F a, F b) {
    return {(simd::v4f)_mm_min_ps((__m128)a.lo, (__m128)b.lo), (simd::v4f)_mm_min_ps((__m128)a.hi, (__m128)b.hi)};
  }
  static TESK_INLINE F most(F a, F b) {
    return {(simd::v4f)_mm_max_ps((__m128)a.lo, (__m128)b.lo), (simd::v4f)_mm_max_ps((__m128)a.hi, (__m128)b.hi)};
  }
  static TESK_INLINE D scale(D shifted) { return simd::pow2_scale<simd::Sse>(shifted); }
  static TESK_INLINE bool any(simd::I2 m) { return _mm_movemask_ps((__m128)(m.lo | m.hi)) != 0; }
  // The least and the most of the lanes; a NaN lane may be passed over.
  static TESK_INLINE float lowest(F x) {
    const __m128 a = _mm_min_ps((__m128)x.lo, (__m128)x.hi), b = _mm_min_ps(a, _mm_movehl_ps(a, a));
    return _mm_cvtss_f32(_mm_min_ss(b, _mm_shuffle_ps(b, b, 1)));
  }
  static TESK_INLINE float highest(F x) {
    const __m128 a = _mm_max_ps((__m128)x.lo, (__m128)x.hi), b = _mm_max_ps(a, _mm_movehl_ps(a, a));
    return _mm_cvtss_f32(_mm_max_ss(b, _mm_shuffle_ps(b, b, 1)));
  }
};

template <>
struct PitchPacks<simd::Avx> {
  using F = simd::v8f;
  using D = simd::v4d;
  static inline TESK_AVX2 F clamp(F x, F lo, F hi) {
    return (F)_mm256_max_ps((__m256)lo, _mm256_min_ps((__m256)hi, (__m256)x));
  }
  static inline TESK_AVX2 F least(F a, F b) { return (F)_mm256_min_ps((__m256)a, (__m256)b); }
  static inline TESK_AVX2 F most(F a, F b) { return (F)_mm256_max_ps((__m256)a, (__m256)b); }
  static inline TESK_AVX2 D scale(D shifted) {
    const auto* table = reinterpret_cast<const long long*>(simd::POW2_FRACTIONS.data());
    const __m256i b = (__m256i)shifted, i = _mm256_and_si256(b, _mm256_set1_epi64x(31));
    // A slowly moving pitch keeps its lanes on one entry: one load then, rather than a gather.
    const __m256i first = _mm256_permute4x64_epi64(i, 0);
    const __m256i entries = _mm256_movemask_pd((__m256d)_mm256_cmpeq_epi64(i, first)) == 15
                                ? _mm256_set1_epi64x(table[_mm256_cvtsi256_si32(i)])
                                : _mm256_i64gather_epi64(table, i, 8);
    return (D)_mm256_add_epi64(entries, _mm256_slli_epi64(b, 47));
  }
  static inline TESK_AVX2 bool any(simd::v8i m) { return _mm256_movemask_ps((__m256)m) != 0; }
  static inline TESK_AVX2 float lowest(F x) {
    const __m128 a = _mm_min_ps(_mm256_castps256_ps128((__m256)x), _mm256_extractf128_ps((__m256)x, 1));
    const __m128 b = _mm_min_ps(a, _mm_movehl_ps(a, a));
    return _mm_cvtss_f32(_mm_min_ss(b, _mm_shuffle_ps(b, b, 1)));
  }
  static inline TESK_AVX2 float highest(F x) {
    const __m128 a = _mm_max_ps(_mm256_castps256_ps128((__m256)x), _mm256_extractf128_ps((__m256)x, 1));
    const __m128 b = _mm_max_ps(a, _mm_movehl_ps(a, a));
    return _mm_cvtss_f32(_mm_max_ss(b, _mm_shuffle_ps(b, b, 1)));
  }
};

// The octaves, pitch ratios and clamped frequencies of `count` frames, as `update_ratio` and the
// frame path form each, and where `inc` is given the frequencies times `per_hz`; whether any
// frequency was clamped. Eight frames at a time, so the outputs have room for `count` rounded up
// to eight. The octaves come first, with their range: where all of a run's round to one multiple
// of 1/32, the power's table entry is the run's, found once. The ratios and the frequencies take
// passes of their own, as one pass's long chain of dependent steps a pack would leave too few
// packs in flight. Without `hz`, only the octaves and the ratios, for a caller that makes the
// frequencies itself.
template <class S>
TESK_INLINE bool pitch_run(const PitchRun& run, std::size_t count, float* octaves, float* ratio, float* hz,
                           float* inc) {
  // A copy, which the stores below cannot alias, so that its fields stay in registers.
  const PitchRun in = run;
  using P = PitchPacks<S>;
  using F = typename S::F;
  using I = typename S::I;
  using D = typename S::D;
  const F pitch = S::splatf(in.pitch), per_cent = S::splatf(in.dynamic ? 0.00083333335f : 1200.0f);
  F least = S::splatf(std::numeric_limits<float>::infinity()), most = -least;
  const auto cents = [&](const float* d, const float* g, float* o_out) {
    F c = pitch;
    if (in.drift != nullptr) c = c + S::loadf(d);
    c = c + S::loadf(g);
    const F o = in.dynamic ? c * per_cent : c / per_cent;
    S::storef(o_out, o);
    least = P::least(least, o);
    most = P::most(most, o);
  };
  std::size_t k = 0;
#pragma GCC unroll 4
  for (; k + 8 <= count; k += 8) cents(in.drift != nullptr ? in.drift + k : nullptr, in.glides + k, octaves + k);
  if (k < count) {
    std::array<float, 8> d, g;
    last_pitch_frames(in.drift, in.glides, k, count, d.data(), g.data());
    cents(d.data(), g.data(), octaves + k);
  }
  // The power clamps its argument to [-151, 129] first, in single precision, where it is exact;
  // a run whose octaves all lie there needs no clamp. Rounding to multiples of 1/32 keeps the
  // order, so the least and the most tell whether all of them take one entry. A NaN octave comes
  // only from a glide and lasts to the run's end, the last pack repeating the last frame, so each
  // lane's last values are NaN and the least and the most come out NaN: such a run takes the
  // clamps, and the NaN comes out of every path as the same NaN.
  constexpr double SHIFT = simd::POW2_SHIFT;
  const float lowest = P::lowest(least), highest = P::highest(most);
  const bool inside = lowest >= -151.0f && highest <= 129.0f;
  const double low = double(lowest) + SHIFT;
  const bool one_entry = inside && low == double(highest) + SHIFT;

  const F lo = S::splatf(-in.half), hi = S::splatf(in.half), base = S::splatf(in.hz), per_hz = S::splatf(in.per_hz);
  const simd::v4f top4 = {129.0f, 129.0f, 129.0f, 129.0f}, bottom4 = {-151.0f, -151.0f, -151.0f, -151.0f};
  I clamped{};
  // Four frames at a time, converted whole; as far as the packs of the passes before and after.
  const std::size_t packed = (count + 7) / 8 * 8;
  const auto powers = [&](std::size_t k, auto power, auto bound) {
    simd::v4f x;
    std::memcpy(&x, octaves + k, sizeof x);
    if constexpr (bound) x = PitchPacks<simd::Sse>::clamp4(x, bottom4, top4);
    const simd::v4f q = S::to_float(power(S::to_double(x)));
    std::memcpy(ratio + k, &q, sizeof q);
  };
  if (one_entry && low == SHIFT) {
    // Octaves within 1/64 of 0 (a unison's detune) round to 0, whose entry is 1: each remainder
    // is its octaves, and the product by the entry is the polynomial's value itself.
    const auto power = [](D x) __attribute__((always_inline)) { return simd::pow2_remainder<S>(x); };
#pragma GCC unroll 4
    for (k = 0; k < packed; k += 8) {
      powers(k, power, std::false_type{});
      powers(k + 4, power, std::false_type{});
    }
  } else if (one_entry) {
    // Every lane's sum is `low`, so its entry is too, and the multiple of 1/32 each lane rounds to
    // is low - SHIFT: the remainders take one subtraction.
    const D entry = S::splat(simd::pow2_scale<simd::One>(low)), whole = S::splat(low - SHIFT);
    const auto power = [&](D x) __attribute__((always_inline)) { return simd::pow2_remainder<S>(x - whole) * entry; };
    // Two packs a step, as `packed` is a multiple of eight: the loop's own steps are half as many.
    for (k = 0; k < packed; k += 8) {
      powers(k, power, std::false_type{});
      powers(k + 4, power, std::false_type{});
    }
  } else {
    const auto scale = [](D shifted) __attribute__((always_inline)) { return P::scale(shifted); };
    const auto power = [&](D x) __attribute__((always_inline)) { return simd::pow2_of_clamped<S>(x, scale); };
    for (k = 0; k < packed; k += 8) {
      powers(k, power, std::true_type{});
      powers(k + 4, power, std::true_type{});
    }
  }
  if (hz == nullptr) return false;
  for (k = 0; k < count; k += 8) {
    const F u = base * S::loadf(ratio + k);
    const F h = P::clamp(u, lo, hi);  // std::clamp's values, as lo < hi: a NaN stays NaN
    S::storef(hz + k, h);
    if (inc != nullptr) S::storef(inc + k, h * per_hz);
    clamped = clamped | (h != u);
  }
  return P::any(clamped);
}

// Flattened, so that the packs' AVX2 members are inlined once the kernel is.
__attribute__((flatten)) TESK_AVX2 bool pitch_run_avx2(const PitchRun& in, std::size_t count, float* octaves,
                                                       float* ratio, float* hz, float* inc) {
  return pitch_run<simd::Avx>(in, count, octaves, ratio, hz, inc);
}

// A whole run, as most are, in a form of its own whose loops know their length, with no frames
// left over to peel, nor the room their packs would take.
__attribute__((flatten)) TESK_AVX2 bool whole_pitch_run_avx2(const PitchRun& in, float* octaves, float* ratio,
                                                             float* hz, float* inc) {
  return pitch_run<simd::Avx>(in, RUN_FRAMES, octaves, ratio, hz, inc);
}

}  // namespace

// How the level of a source that has not ended runs over `count` frames from `frame` on; false
// when its frames add nothing (ended, or not started).
TESK_INLINE double ModalVoice::time_of_run(std::uint64_t frame, double rate_) {
  if (frame != run_frame || !(rate_ == run_rate) || !(onset == run_onset)) {
    run_time = static_cast<double>(frame) / rate_ - onset;
    run_frame = frame;
    run_rate = rate_;
    run_onset = onset;
  }
  return run_time;
}

TESK_INLINE void ModalVoice::product_run(Source& source, std::uint64_t frame, std::size_t count, double rate_,
                                         double r0, const double* law, LevelRun& level) {
  // The product's first value, anchored when due; where it ends is noted once, for the run.
  level.kind = LevelRun::Product;
  const double gain = fall_value(source, frame, r0, rate_, law);
  level.gain = gain;
  level.ratio = source.fall_step;
  if (count - 1 != source.fall_span_frames || !(level.ratio == source.fall_span_step)) {
    source.fall_span = power(level.ratio, count - 1);
    source.fall_span_step = level.ratio;
    source.fall_span_frames = count - 1;
  }
  source.fall_gain = gain * source.fall_span;
  source.fall_next = frame + count;
}

TESK_INLINE bool ModalVoice::level_run(Source& source, std::size_t j, std::uint64_t frame, std::size_t count,
                                       double rate_, LevelRun& level) {
  if (source.ended) return false;
  const bool measured = frame == run_rules_frame;
  double r0;
  if (measured) {
    r0 = run_start[j];
  } else {
    const double e0 = time_of_run(frame, rate_);
    r0 = source.starts_at_release ? e0 - source.released_at : e0;
  }
  const int rule = measured ? run_rules[j] : level_rule(source, r0);
  if (rule == 3) {
    product_run(source, frame, count, rate_, r0, measured && (run_law_taken >> j & 1u) ? &run_law[j] : nullptr, level);
  } else if (rule == 2) {
    level.kind = LevelRun::Attack;
    level.gain = 0.0;
    level.ratio = 1.0;
    level.level = source.level;
    level.offset = onset;
    level.offset2 = source.starts_at_release ? source.released_at : 0.0;
    level.inv_rate = 1.0 / rate_;
    level.inv_attack = 1.0 / source.attack;
  } else {
    level.gain = source_level(source, r0);
    level.ratio = 1.0;
  }
  return rule != 0;
}

// The waves of moving sources, kept until the table reads of the sources beside them are made
// side by side, and what scales each into the sums, in source order.
// `render_moving` sets each field before any pass reads it, the table's only for a reader: made
// with first values, a voice's six would cost every run their stores.
struct MovingWave {
  bool adds;
  LevelRun level;
  float motion;
  Source* reader;  // a table source, whose phase follows its reader
  Source* sine;    // a direct sine whose phase is still to step by `inc`
  const waveform::WaveTable* table;
  bool exact;
  bool on_law;  // its frequencies are the power law's of `octaves`
  bool ahead;   // its reads' levels found with its frequencies
  alignas(32) std::array<float, RUN_FRAMES> wave, hz, inc, octaves;  // whole packs stored on one line
  waveform::Oscillator::Levels levels;
};

struct MovingWaves {
  static constexpr std::size_t ROOM = 6;
  bool wide = simd::avx2();  // the form its runs take, chosen once for all of them
  std::size_t used = 0;
  std::size_t readers = 0;  // the table reads step side by side, up to four
  // Whether a wave, one that reads a table or not, must wait for the kept ones' sums.
  bool full(bool reads) const { return used == ROOM || (reads && readers == 4); }
  // A wave begins only where `render_moving` takes it, which sets what is read of it: first
  // values for all six would cost every run their level flags' stores.
  MovingWave& take() { return *::new (static_cast<void*>(room + used++ * sizeof(MovingWave))) MovingWave; }
  MovingWave& wave(std::size_t i) { return *std::launder(reinterpret_cast<MovingWave*>(room + i * sizeof(MovingWave))); }
  const MovingWave& wave(std::size_t i) const {
    return *std::launder(reinterpret_cast<const MovingWave*>(room + i * sizeof(MovingWave)));
  }

 private:
  alignas(MovingWave) std::byte room[ROOM * sizeof(MovingWave)];
};

static bool holds_waves(const MovingWaves& w) { return w.used > 0; }

namespace {

// A kept wave's term in the sums: its levels as `add_wave` runs them (a constant as a product whose
// ratio is 1, which gives the same values), times the motion where there is one. Set field by
// field where it is made, the attack's only for an attack: cleared first, a run's six would cost
// a string store.
struct Term {
  const float* wave;
  bool attack;
  bool moved;
  bool shared;  // an attack on the batch's frame times, `r0`
  bool plain;   // an attack whose ramp lies in (0, 1] on every frame, and with no time of release
  double gain, ratio;
  double level, offset, offset2, inv_rate, inv_attack;
  float motion;
};

// The packs of frames of a batch's terms held from chunk to chunk: each product's gains and the
// frames' times.
template <class S>
struct TermState {
  using D = typename S::D;
  std::array<D, 6> gains, ratio4;
  D at, inv_rate, offset;
};

// Two packs of four floats as one of eight.
template <class S>
TESK_INLINE typename S::F joined(simd::v4f lo, simd::v4f hi) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    // One insertion: a shuffle of the two would clear the first's upper half first.
    simd::v8f x;
    asm("vinsertf128 $1, %2, %t1, %0" : "=x"(x) : "x"(lo), "xm"(hi));
    return x;
  } else {
    return {lo, hi};
  }
}

// P packs of four frames from `k` on (`n` frames in each) take every term before they are stored;
// only a batch holding an attack (`TIMED`) takes the frames' times. Written without lambdas, which
// the sanitizing builds would leave out of line, where the AVX2 forms cannot build.
template <class S, std::size_t P, bool TIMED>
TESK_INLINE void term_chunk(const Term* terms, std::size_t used, TermState<S>& st, std::size_t k, std::size_t n,
                            float* out) {
  using D = typename S::D;
  using F = typename S::F;
  // Whole chunks hold their sums eight frames to a pack, which leaves registers to the terms.
  std::array<simd::v4f, P> o;
  std::array<F, P / 2> wide;
  std::array<D, P> f, r0;
  const D four = S::splat(4.0);
  for (std::size_t p = 0; p < P; ++p) {
    if constexpr (P % 2 == 0) {
      if (p % 2 == 0) wide[p / 2] = S::loadf(out + k + 4 * p);
    } else {
      o[p] = take(out + k + 4 * p, n);
    }
    if constexpr (TIMED) {
      f[p] = st.at;
      st.at = st.at + four;
      r0[p] = f[p] * st.inv_rate - st.offset;
    }
  }
  for (std::size_t i = 0; i < used; ++i) {
    const Term& t = terms[i];
    const simd::v4f move = {t.motion, t.motion, t.motion, t.motion};
    std::array<simd::v4f, P> lv;
    if (TIMED && t.attack) {
      const D off2 = S::splat(t.offset2), inv_attack = S::splat(t.inv_attack), level = S::splat(t.level);
      if (t.plain) {
        // Taking away +0 and clamping values within (0, 1] change nothing.
        for (std::size_t p = 0; p < P; ++p) {
          const D r = t.shared ? r0[p] : f[p] * S::splat(t.inv_rate) - S::splat(t.offset);
          lv[p] = S::to_float(level * (r * inv_attack));
        }
      } else {
        for (std::size_t p = 0; p < P; ++p) {
          const D r = (t.shared ? r0[p] : f[p] * S::splat(t.inv_rate) - S::splat(t.offset)) - off2;
          lv[p] = S::to_float(level * Unit<S>::of(r * inv_attack));
        }
      }
    } else {
      D g = st.gains[i];
      for (std::size_t p = 0; p < P; ++p) {
        lv[p] = S::to_float(g);
        g = g * st.ratio4[i];
      }
      st.gains[i] = g;
    }
    if constexpr (P % 2 == 0) {
      for (std::size_t p = 0; p < P / 2; ++p) {
        F x = joined<S>(lv[2 * p], lv[2 * p + 1]) * S::loadf(t.wave + k + 8 * p);
        if (t.moved) x = x * S::splatf(t.motion);
        wide[p] = wide[p] + x;
      }
    } else {
      for (std::size_t p = 0; p < P; ++p) {
        simd::v4f x = lv[p] * take(t.wave + k + 4 * p, n);
        if (t.moved) x = x * move;
        o[p] = o[p] + x;
      }
    }
  }
  if constexpr (P % 2 == 0) {
    for (std::size_t p = 0; p < P / 2; ++p) S::storef(out + k + 8 * p, wide[p]);
  } else {
    for (std::size_t p = 0; p < P; ++p) put(out + k + 4 * p, o[p], n);
  }
}

// The terms of a batch's waves added to `out` in one pass, in their order: packs of four frames
// take every term before they are stored, a chunk of eight packs at a time so that each term's
// state stays in registers through the chunk and its fields are read once a chunk. The frames'
// times come from one count stepped by four, exact while the frames stay below 2^53; the attacks
// sharing the batch's rate and onset take the first steps of their times together.
template <class S, bool TIMED>
TESK_INLINE void add_terms(const Term* terms, std::size_t used, const Term* times, std::uint64_t frame,
                           std::size_t count, float* out) {
  TermState<S> st;
  for (std::size_t i = 0; i < used; ++i) {
    const Term& t = terms[i];
    const double g1 = t.gain * t.ratio, g2 = g1 * t.ratio, g3 = g2 * t.ratio;
    st.gains[i] = simd::pack<S>(t.gain, g1, g2, g3);
    st.ratio4[i] = S::splat(t.ratio * t.ratio * (t.ratio * t.ratio));
  }
  if constexpr (TIMED) {
    st.inv_rate = S::splat(times->inv_rate);
    st.offset = S::splat(times->offset);
    const double first = static_cast<double>(frame);
    st.at = simd::pack<S>(first, first + 1.0, first + 2.0, first + 3.0);
  }
  std::size_t k = 0;
  for (; k + 32 <= count; k += 32) term_chunk<S, 8, TIMED>(terms, used, st, k, 4, out);
  for (; k + 16 <= count; k += 16) term_chunk<S, 4, TIMED>(terms, used, st, k, 4, out);
  for (; k + 4 <= count; k += 4) term_chunk<S, 1, TIMED>(terms, used, st, k, 4, out);
  if (k < count) term_chunk<S, 1, TIMED>(terms, used, st, k, count - k, out);
}

// An attack among the terms gives the frames' times (`times`, the first attack).
template <class S>
TESK_INLINE void add_terms(const Term* terms, std::size_t used, const Term* times, std::uint64_t frame,
                           std::size_t count, float* out) {
  if (times != nullptr) {
    add_terms<S, true>(terms, used, times, frame, count, out);
  } else {
    add_terms<S, false>(terms, used, times, frame, count, out);
  }
}

__attribute__((flatten)) TESK_AVX2 void add_terms_avx2(const Term* terms, std::size_t used, const Term* times,
                                                       std::uint64_t frame, std::size_t count, float* out) {
  add_terms<simd::Avx>(terms, used, times, frame, count, out);
}

// The table reads of the kept waves, added to `runs` from `reads` on; their number then.
std::size_t moving_reads(MovingWaves& w, waveform::Oscillator::Varying* runs, std::size_t reads) {
  for (std::size_t i = 0; i < w.used; ++i) {
    MovingWave& m = w.wave(i);
    if (m.reader == nullptr) continue;
    ::new (runs + reads++) waveform::Oscillator::Varying{
        &*m.reader->oscillator, m.table,        m.exact, m.hz.data(), m.inc.data(), m.reader->hz,
        m.on_law ? m.octaves.data() : nullptr, m.wave.data(), m.ahead ? &m.levels : nullptr};
  }
  return reads;
}

// Room for a batch's reads, each made where it is set: made first, all eight would be a string
// store a run.
struct MovingReads {
  alignas(waveform::Oscillator::Varying) std::byte place[8 * sizeof(waveform::Oscillator::Varying)];
  waveform::Oscillator::Varying* runs() { return std::launder(reinterpret_cast<waveform::Oscillator::Varying*>(place)); }
};

// One chunk's phases of the kept direct sines, each frame's made as the frame path steps it.
template <std::size_t N>
TESK_INLINE void phase_chunk(const std::array<MovingWave*, N>& m, std::array<double, N>& phase,
                             std::array<std::array<double, RUN_FRAMES>, N>& phases, std::size_t from,
                             std::size_t to) {
#pragma GCC unroll 2
  for (std::size_t k = from; k < to; ++k)
    for (std::size_t i = 0; i < N; ++i) {
      phases[i][k] = phase[i];
      // A sum in [+0, 1), as most are, is its own frac: one test of its bits, below 1's.
      const double x = phase[i] + m[i]->inc[k];
      phase[i] = std::bit_cast<std::uint64_t>(x) < 0x3ff0000000000000 ? x : frac(x);
    }
}

constexpr std::size_t SINE_CHUNK = 16;

// The phases of the kept direct sines from their sources' on, the sources' phases stepped past
// them, and the sines of those that add; in chunks, each chunk's sines taken while the next
// chunk's phases step: the phase's chain of dependent additions leaves room for the sines'
// arithmetic beside it. Two sines step side by side, so that each chain has the other's beside it.
template <std::size_t N>
void step_sines(std::array<MovingWave*, N> m, std::size_t count, bool wide) {
  const auto sines = wide ? sine_cycles_avx2 : sine_cycles_sse;
  alignas(16) std::array<std::array<double, RUN_FRAMES>, N> phases;
  std::array<double, N> phase;
  for (std::size_t i = 0; i < N; ++i) phase[i] = m[i]->sine->phase;
  for (std::size_t from = 0; from < count; from += SINE_CHUNK) {
    phase_chunk<N>(m, phase, phases, from, std::min(from + SINE_CHUNK, count));
    if (from > 0)
      for (std::size_t i = 0; i < N; ++i)
        if (m[i]->adds) sines(phases[i].data() + from - SINE_CHUNK, SINE_CHUNK, m[i]->wave.data() + from - SINE_CHUNK);
  }
  const std::size_t last = (count - 1) / SINE_CHUNK * SINE_CHUNK;
  for (std::size_t i = 0; i < N; ++i) {
    m[i]->sine->phase = phase[i];
    m[i]->sine = nullptr;
    if (m[i]->adds) sines(phases[i].data() + last, count - last, m[i]->wave.data() + last);
  }
}

// The same for two sines where AVX2 runs, their phases in one pack. A whole chunk whose phases
// start in [+0, 1) and whose increments all lie in [+0, 1) keeps every sum below 2, where frac
// is the sum itself below 1 and the sum less 1 from there: its frames step both phases with one
// addition and one test, the increments made doubles a pack at a time first. Any other chunk
// steps as above.
TESK_AVX2 void step_sine_pair_avx2(std::array<MovingWave*, 2> m, std::size_t count) {
  // Chunks twice the single sines', so that each chunk's tests and sines' set-up serve more frames.
  constexpr std::size_t CHUNK = 2 * SINE_CHUNK, PACKS = CHUNK / 8;
  alignas(32) std::array<std::array<double, RUN_FRAMES>, 2> phases;
  alignas(32) std::array<double, 2 * CHUNK> steps;  // the two sines' increments, frame by frame
  const __m128d one = _mm_set1_pd(1.0);
  const __m256i below_one = _mm256_set1_epi32(0x3f7fffff);
  __m128d phase = _mm_set_pd(m[1]->sine->phase, m[0]->sine->phase);
  const float *inc_a = m[0]->inc.data(), *inc_b = m[1]->inc.data();
  for (std::size_t from = 0; from < count; from += CHUNK) {
    const std::size_t to = std::min(from + CHUNK, count);
    const std::uint64_t bits_a = std::bit_cast<std::uint64_t>(_mm_cvtsd_f64(phase));
    const std::uint64_t bits_b = std::bit_cast<std::uint64_t>(_mm_cvtsd_f64(_mm_unpackhi_pd(phase, phase)));
    bool plain = to - from == CHUNK && std::max(bits_a, bits_b) < 0x3ff0000000000000;
    if (plain) {
      __m256i a[PACKS], b[PACKS];
      __m256i most = _mm256_setzero_si256();
      for (std::size_t h = 0; h < PACKS; ++h) {
        a[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inc_a + from + 8 * h));
        b[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inc_b + from + 8 * h));
        most = _mm256_max_epu32(most, _mm256_max_epu32(a[h], b[h]));
      }
      // Bits below 1's as unsigned: in [+0, 1), not NaN.
      plain = _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_min_epu32(most, below_one), most)) == -1;
      if (plain) {
        for (std::size_t h = 0; h < PACKS; ++h) {
          const __m256 x = _mm256_castsi256_ps(a[h]), y = _mm256_castsi256_ps(b[h]);
          const __m256 lo = _mm256_unpacklo_ps(x, y), hi = _mm256_unpackhi_ps(x, y);  // frames 0 1 4 5, 2 3 6 7
          double* out = steps.data() + 16 * h;
          _mm256_store_pd(out, _mm256_cvtps_pd(_mm256_castps256_ps128(lo)));
          _mm256_store_pd(out + 4, _mm256_cvtps_pd(_mm256_castps256_ps128(hi)));
          _mm256_store_pd(out + 8, _mm256_cvtps_pd(_mm256_extractf128_ps(lo, 1)));
          _mm256_store_pd(out + 12, _mm256_cvtps_pd(_mm256_extractf128_ps(hi, 1)));
        }
      }
    }
    if (plain) {
      // A whole chunk, counted from its start and written out: no remainder to peel, no loop steps.
      double *const out_a = phases[0].data() + from, *const out_b = phases[1].data() + from;
      const auto frame = [&](std::size_t k) __attribute__((always_inline)) {
        _mm_storel_pd(out_a + k, phase);
        _mm_storeh_pd(out_b + k, phase);
        __m128d x = _mm_add_pd(phase, _mm_load_pd(steps.data() + 2 * k));
        const __m128d wrapped = _mm_cmpge_pd(x, one);
        if (_mm_movemask_pd(wrapped) != 0) [[unlikely]] x = _mm_sub_pd(x, _mm_and_pd(wrapped, one));
        phase = x;
      };
      // Two frames at a time: an increment of at least +0 never lowers a sum, so where the second
      // stays below 1 the first does, and neither wraps.
#pragma GCC unroll 16
      for (std::size_t k = 0; k < CHUNK; k += 2) {
        const __m128d x1 = _mm_add_pd(phase, _mm_load_pd(steps.data() + 2 * k));
        const __m128d x2 = _mm_add_pd(x1, _mm_load_pd(steps.data() + 2 * k + 2));
        if (_mm_movemask_pd(_mm_cmpge_pd(x2, one)) != 0) [[unlikely]] {
          frame(k);
          frame(k + 1);
          continue;
        }
        _mm_storel_pd(out_a + k, phase);
        _mm_storeh_pd(out_b + k, phase);
        _mm_storel_pd(out_a + k + 1, x1);
        _mm_storeh_pd(out_b + k + 1, x1);
        phase = x2;
      }
    } else {
      std::array<double, 2> pair{_mm_cvtsd_f64(phase), _mm_cvtsd_f64(_mm_unpackhi_pd(phase, phase))};
      phase_chunk<2>(m, pair, phases, from, to);
      phase = _mm_set_pd(pair[1], pair[0]);
    }
    if (from > 0)
      for (std::size_t i = 0; i < 2; ++i)
        if (m[i]->adds) sine_cycles_eights(phases[i].data() + from - CHUNK, CHUNK, m[i]->wave.data() + from - CHUNK);
  }
  const std::size_t last = (count - 1) / CHUNK * CHUNK;
  m[0]->sine->phase = _mm_cvtsd_f64(phase);
  m[1]->sine->phase = _mm_cvtsd_f64(_mm_unpackhi_pd(phase, phase));
  for (std::size_t i = 0; i < 2; ++i) {
    m[i]->sine = nullptr;
    if (m[i]->adds) sine_cycles_avx2(phases[i].data() + last, count - last, m[i]->wave.data() + last);
  }
}

// The kept sines of two voices still to step, in pairs while both have one, then each alone.
void step_sines(MovingWaves* a, MovingWaves* b, std::size_t count) {
  const auto next = [](MovingWaves* w, std::size_t& i) -> MovingWave* {
    if (w == nullptr) return nullptr;
    for (; i < w->used; ++i)
      if (w->wave(i).sine != nullptr) return &w->wave(i++);
    return nullptr;
  };
  std::size_t i = 0, j = 0;
  const bool wide = a->wide;
  MovingWave *x = next(a, i), *y = next(b, j);
  for (; x != nullptr && y != nullptr; x = next(a, i), y = next(b, j)) {
    if (wide) {
      step_sine_pair_avx2({x, y}, count);
    } else {
      step_sines<2>({x, y}, count, wide);
    }
  }
  for (; x != nullptr; x = next(a, i)) step_sines<1>({x}, count, wide);
  for (; y != nullptr; y = next(b, j)) step_sines<1>({y}, count, wide);
}

// The sums of the kept waves, once read.
void add_read(MovingWaves& w, std::uint64_t frame, std::size_t count, float* out);

// The table reads of the kept waves, then their sums.
void add_moving(MovingWaves& w, std::uint64_t frame, std::size_t count, float* out) {
  MovingReads room;
  waveform::Oscillator::Varying* const runs = room.runs();
  waveform::Oscillator::run_varying(std::span(runs, moving_reads(w, runs, 0)), frame, count);
  add_read(w, frame, count, out);
}

// Two voices' kept waves over the same frames: their table reads side by side, then each one's
// sums.
void add_moving_pair(MovingWaves& a, float* out_a, MovingWaves& b, float* out_b, std::uint64_t frame,
                     std::size_t count) {
  MovingReads room;
  waveform::Oscillator::Varying* const runs = room.runs();
  const std::size_t reads = moving_reads(b, runs, moving_reads(a, runs, 0));
  waveform::Oscillator::run_varying(std::span(runs, reads), frame, count);
  step_sines(&a, &b, count);
  add_read(a, frame, count, out_a);
  add_read(b, frame, count, out_b);
}

void add_read(MovingWaves& w, std::uint64_t frame, std::size_t count, float* out) {
  std::array<Term, 6> terms;
  std::size_t used = 0;
  const Term* times = nullptr;
  step_sines(&w, nullptr, count);
  // Frame counts past 2^53 (never reached at any rate) would round: each wave's own pass then.
  const bool separate = frame + count > (std::uint64_t{1} << 53);
  for (std::size_t i = 0; i < w.used; ++i) {
    const MovingWave& m = w.wave(i);
    if (m.reader != nullptr)
      m.reader->phase = m.reader->oscillator->position / static_cast<double>(m.table->points);
    if (!m.adds) continue;
    if (separate) {
      WAVE_ADDERS[w.wide][m.level.kind][m.motion != 1.0f](m.wave.data(), m.level, frame, m.motion, count, out);
      continue;
    }
    const LevelRun& l = m.level;
    Term& t = terms[used++];
    t.wave = m.wave.data();
    t.moved = m.motion != 1.0f;
    t.motion = m.motion;
    t.attack = l.kind == LevelRun::Attack;
    t.gain = l.gain;
    t.ratio = l.kind == LevelRun::Product ? l.ratio : 1.0;
    t.level = l.level;
    t.offset = l.offset;
    t.offset2 = l.offset2;
    t.inv_rate = l.inv_rate;
    t.inv_attack = l.inv_attack;
    if (!t.attack) continue;
    if (times == nullptr) times = &t;
    t.shared = t.inv_rate == times->inv_rate && t.offset == times->offset;
    // Each step of the ramp keeps the order of the frames, so the first and last frames' ramps
    // bound every other's.
    const auto ramp = [&t](std::uint64_t f) { return (static_cast<double>(f) * t.inv_rate - t.offset) * t.inv_attack; };
    const double first = ramp(frame), last = ramp(frame + count - 1);
    t.plain = std::bit_cast<std::uint64_t>(t.offset2) == 0 && first > 0.0 && first <= 1.0 && last > 0.0 && last <= 1.0;
  }
  w.used = w.readers = 0;
  if (used == 0) return;
  if (w.wide) {
    add_terms_avx2(terms.data(), used, times, frame, count, out);
  } else {
    add_terms<simd::Sse>(terms.data(), used, times, frame, count, out);
  }
}

}  // namespace

// A source of a steady run whose pitch moves every frame: its phase steps as the frame path steps
// it, or its table reader is set to step beside the others; its levels wait to scale its wave
// into the sums.
void ModalVoice::render_moving(Source& source, std::size_t j, float pitch, std::uint64_t frame, std::size_t count,
                               const SampleInputs& in, double rate_,
                               const std::array<std::array<float, RUN_FRAMES>, 11>* drifts, const float* glides,
                               MovingWaves& waves) {
  MovingWave& m = waves.take();
  const float half = static_cast<float>(rate_ / 2.0);
  const float step = static_cast<float>(1.0 / rate_);
  source.ended = source.ended || frame >= source.end_frame;
  m.motion = source.tube > 0.0f ? 1.0f - source.tube * in.motor : 1.0f;
  m.level = LevelRun{};
  m.adds = level_run(source, j, frame, count, rate_, m.level);
  m.reader = nullptr;
  m.sine = nullptr;
  const bool sine = source.wave == instrument::DIRECT_SINE;
  if (!sine && in.waves == nullptr) fatal("prepared waveform bank");
  const waveform::WaveTable* table = sine ? nullptr : &in.waves->table(source.wave);
  // The pitch ratio of every frame as `update_ratio` forms it, the octaves it is the power of and
  // the clamped frequencies; the increments too where the pitch mode makes them from those alone.
  std::array<float, RUN_FRAMES> ratio;
  std::array<float, RUN_FRAMES>& hz = m.hz;
  float* const inc = m.inc.data();
  const bool scaled = !source.dynamic || source.table_step;
  const PitchRun run{drifts != nullptr ? (*drifts)[j].data() : nullptr, glides, pitch, source.hz, half,
                     source.dynamic, sine ? step : table->steps_per_hz};
  float* const scaled_inc = scaled ? inc : nullptr;
  // A table read at plain increments takes its frequencies with its levels, in one pass.
  const bool ahead = !sine && !source.dynamic && !source.table_step;
  float* const hz_run = ahead ? nullptr : hz.data();
  bool clamped =
      !waves.wide            ? pitch_run<simd::Sse>(run, count, m.octaves.data(), ratio.data(), hz_run, scaled_inc)
      : count == RUN_FRAMES ? whole_pitch_run_avx2(run, m.octaves.data(), ratio.data(), hz_run, scaled_inc)
                            : pitch_run_avx2(run, count, m.octaves.data(), ratio.data(), hz_run, scaled_inc);
  if (ahead)
    clamped = source.oscillator->frequencies(*table, source.hz, half, ratio.data(), m.octaves.data(), count,
                                             hz.data(), inc, m.levels);
  m.ahead = ahead;
  float last = pitch;
  if (drifts != nullptr) last += (*drifts)[j][count - 1];
  source.cents_seen = last + glides[count - 1];
  source.ratio = ratio[count - 1];
  source.dynamic_cents_seen = source.dynamic;
  if (!scaled) {
    const float unit = sine ? source.hz * step : table->steps_per_hz * source.hz;
    for (std::size_t k = 0; k < count; ++k) inc[k] = sine ? unit * ratio[k] : ratio[k] * unit;
  }
  if (sine) {
    // Its phase steps with the kept waves' reads, beside another voice's sine where there is one.
    m.sine = &source;
    return;
  }
  m.reader = &source;
  ++waves.readers;
  m.table = table;
  m.exact = source.dynamic || source.table_step;
  m.on_law = !clamped;
}

void ModalVoice::render_heads(ModalVoice& a, const SampleInputs& in_a, Head& head_a, ModalVoice& b,
                              const SampleInputs& in_b, Head& head_b, std::uint64_t frame, std::size_t count,
                              double rate_) {
  MovingWaves wa, wb;
  const bool kept_a = a.head_from(frame, count, in_a, rate_, head_a, true, &wa);
  const bool kept_b = b.head_from(frame, count, in_b, rate_, head_b, true, &wb);
  if (kept_a && kept_b) {
    add_moving_pair(wa, head_a.sum.data(), wb, head_b.sum.data(), frame, count);
  } else if (kept_a) {
    add_moving(wa, frame, count, head_a.sum.data());
  } else if (kept_b) {
    add_moving(wb, frame, count, head_b.sum.data());
  }
  if (kept_a) a.finish_head(frame, count, in_a, rate_, head_a);
  if (kept_b) b.finish_head(frame, count, in_b, rate_, head_b);
}

// The frames of `steady_frames`, source after source into the frame sums in source order. A direct
// sine's phasor turns four frames at a time; a table source reads four frames at a time; levels
// run as constants, decay products or attack ramps.
void ModalVoice::render_steady(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate_,
                               float* out, MovingWaves* keep) {
  if (replays(frame, count, in)) {
    if (checking_plans.load(std::memory_order_relaxed)) {
      check_replay(frame, count, in, rate_, out);
    } else {
      replay_steady(frame, count, rate_, out);
    }
    return;
  }
  const float half = static_cast<float>(rate_ / 2.0);
  const float step = static_cast<float>(1.0 / rate_);
  const std::uint64_t first = *first_frame;
  const std::uint64_t p = onset_fraction > 0.0 ? 1 : 0;
  const std::uint64_t last = frame + count - 1;
  const auto frames_in_run = static_cast<double>(count);
  const bool wide = simd::avx2();
  std::fill(out, out + count, 0.0f);

  // A drift or a glide moves the pitch every frame: their values per frame, as the frame driver
  // steps them.
  const bool drifting = drift.has_value(), gliding = glide.coefficient > 0.0f;
  alignas(32) std::array<std::array<float, RUN_FRAMES>, 11> drifts;  // by source
  alignas(32) std::array<float, RUN_FRAMES> glides;
  if (drifting) {
    unsigned sounding = 0;
    for (std::size_t j = 0; j < sources.size(); ++j) {
      if (sources[j].built && sources[j].enabled) sounding |= 1u << j;
    }
    drift_run(*drift, count, sounding, drifts);
  }
  if (drifting || gliding) {
    for (std::size_t k = 0; k < count; ++k) {
      if (gliding) glide.current += glide.coefficient * (glide.target - glide.current);
      glides[k] = glide.current;
    }
  }

  SinePhases sines;
  std::array<std::uint8_t, 11> sine_slot{};
  // The calls are noted for the next run where this one's plan is kept for it.
  SteadyCalls& noted = calls;
  noted.next = NEVER;
  bool noting = !(drifting || gliding) && count == RUN_FRAMES && plan.next == frame + count;
  if (noting) noted.sources = noted.sines = noted.reads = noted.count = noted.adds = 0;
  const auto note_call = [&](SteadyCalls::Kind kind, std::size_t a, std::size_t b) {
    if (noting) noted.call[noted.count++] = {kind, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
  };

  // A plain sine or table source waits for the next source's sum: when that is a plain source of
  // the same kind, both are added in one pass. Its level stays where it was made, the next
  // source's made in the other of two.
  struct Waiting {
    const Source* source = nullptr;
    std::size_t j = 0;
    const LevelRun* level = nullptr;
    const float* wave = nullptr;  // a table source's
  } waiting;
  // Each source's level is set where it is made: clearing both on every run would cost a string
  // store.
  alignas(LevelRun) std::byte level_bytes[2 * sizeof(LevelRun)];
  LevelRun* const levels = std::launder(reinterpret_cast<LevelRun*>(level_bytes));
  std::size_t free_level = 0;
  // Made only where the pitch moves and the caller keeps none: a steady run would pay for its
  // fields' first values.
  static_assert(std::is_trivially_destructible_v<MovingWaves>);
  alignas(MovingWaves) std::array<unsigned char, sizeof(MovingWaves)> moving_place;
  MovingWaves* moving_waves = keep;
  const auto add_waiting = [&] {
    if (waiting.source == nullptr) return;
    note_call(waiting.wave != nullptr ? SteadyCalls::Wave : SteadyCalls::Sine, waiting.j, waiting.j);
    if (waiting.wave != nullptr) {
      WAVE_ADDERS[wide][waiting.level->kind][0](waiting.wave, *waiting.level, frame, 1.0f, count, out);
    } else {
      SINE_ADDERS[wide][waiting.level->kind][0](*waiting.source, sines.anchor(sine_slot[waiting.j]), *waiting.level,
                                                frame, 1.0f,
                                                count, out);
    }
    waiting.source = nullptr;
  };
  // Found once a run rather than for each source.
  const std::uint64_t early_frame = last / 128 == first / 128 ? last - (first + p) % 128 : last;
  const auto pitch_of = [&](Source& source) {
    return source.pitch.value(source.dynamic_seen ? early_frame : last, rate_);
  };
  const auto steady_hz = [&](Source& source) {
    float cents = pitch_of(source);
    cents += glide.current;
    update_ratio(source, cents);
    return std::clamp(source.hz * source.ratio, -half, half);
  };
  // At a steady pitch the direct sines are anchored together, and the table sources' runs are read
  // together, side by side where they can be, before the sums take them in source order.
  const bool moving_pitch = drifting || gliding;
  std::array<std::array<float, RUN_FRAMES>, 11> waves;
  std::array<waveform::SteadyRun, 11> runs;
  std::array<const waveform::WaveTable*, 11> tables;  // by source, found once
  std::size_t reads = 0;
  if (moving_pitch && moving_waves == nullptr) moving_waves = new (moving_place.data()) MovingWaves;
  if (!moving_pitch) {
    for (std::size_t j = 0; j < built_end; ++j) {
      Source& source = sources[j];
      if (!source.built || !source.enabled) continue;
      if (noting) noted.source[noted.sources++] = static_cast<std::uint8_t>(j);
      if (source.wave == instrument::DIRECT_SINE) {
        sine_slot[j] = static_cast<std::uint8_t>(sines.count);
        if (noting) noted.sine[sines.count] = static_cast<std::uint8_t>(j);
        sines.source[sines.count] = &source;
        sines.phase[sines.count++] = source.phase;
        continue;
      }
      const float hz = steady_hz(source);
      if (in.waves == nullptr) fatal("prepared waveform bank");
      const waveform::WaveTable& table = in.waves->table(source.wave);
      tables[j] = &table;
      const auto [exact, table_inc] = table_increment(source, table, hz);
      if (noting) {
        const std::size_t i = noted.reads++;
        noted.read[i] = static_cast<std::uint8_t>(j);
        noted.table[i] = &table;
        noted.exact[i] = exact;
        noted.hz[i] = hz;
        noted.table_inc[i] = table_inc;
      }
      runs[reads++] = {&*source.oscillator, &table, exact, hz, table_inc, waves[j].data()};
    }
    sines.pad();
    find_anchors(sines, wide);
    if (reads > 0) waveform::Oscillator::run_together({runs.data(), reads}, frame, count);
  }
  for (std::size_t j = 0; j < built_end; ++j) {
    Source& source = sources[j];
    if (!source.built || !source.enabled) continue;
    if (moving_pitch) {
      MovingWaves& moving = *moving_waves;
      if (moving.full(source.wave != instrument::DIRECT_SINE)) add_moving(moving, frame, count, out);
      render_moving(source, j, pitch_of(source), frame, count, in, rate_, drifting ? &drifts : nullptr, glides.data(),
                    moving);
      continue;
    }
    const bool sine = source.wave == instrument::DIRECT_SINE;
    const float hz = sine ? steady_hz(source) : 0.0f;
    if (!source.ended && frame >= source.end_frame) source.ended = true;
    const float motion = source.tube > 0.0f ? 1.0f - source.tube * in.motor : 1.0f;
    LevelRun& level = levels[free_level];
    level.kind = LevelRun::Constant;
    const bool silent = !level_run(source, j, frame, count, rate_, level);
    if (noting && !silent) {
      noting = !(source.tube > 0.0f);
      noted.adds |= 1u << j;
      if (level.kind == LevelRun::Constant) noted.constant[j] = level.gain;
    }

    if (sine) {
      const float inc = (!source.dynamic || source.table_step) ? hz * step : source.hz * step * source.ratio;
      if (noting) noted.slot[j] = sine_slot[j];
      if (!silent) {
        prepare_turn(source, inc, level.kind == LevelRun::Product ? level.ratio : 1.0);
        if (level.kind == LevelRun::Attack || motion != 1.0f) {
          add_waiting();
          note_call(SteadyCalls::Sine, j, j);
          SINE_ADDERS[wide][level.kind][motion != 1.0f](source, sines.anchor(sine_slot[j]), level, frame, motion,
                                                        count, out);
        } else if (waiting.source == nullptr || waiting.wave != nullptr) {
          add_waiting();
          waiting = {&source, j, &level, nullptr};
          free_level ^= 1;
        } else {
          const Waiting& w = waiting;
          note_call(SteadyCalls::SinePair, w.j, j);
          if (wide) {
            add_sine_pair_avx2(*w.source, sines.anchor(sine_slot[w.j]), *w.level, source,
                               sines.anchor(sine_slot[j]), level, count, out);
          } else {
            add_sine_pair<simd::Sse>(*w.source, sines.anchor(sine_slot[w.j]), *w.level, source,
                                     sines.anchor(sine_slot[j]), level, count, out);
          }
          waiting.source = nullptr;
        }
      }
      sines.step[sine_slot[j]] = frames_in_run * static_cast<double>(inc);
      if (noting) noted.step[sine_slot[j]] = sines.step[sine_slot[j]];
      continue;
    }
    source.phase = source.oscillator->position / static_cast<double>(tables[j]->points);
    if (silent) continue;
    const bool plain = level.kind != LevelRun::Attack && motion == 1.0f;
    if (plain && waiting.source != nullptr && waiting.wave != nullptr) {
      note_call(SteadyCalls::WavePair, waiting.j, j);
      WAVE_PAIRS[wide][waiting.level->kind][level.kind](waiting.wave, *waiting.level, waves[j].data(), level, count,
                                                        out);
      waiting.source = nullptr;
      continue;
    }
    add_waiting();
    if (plain) {
      waiting = {&source, j, &level, waves[j].data()};
      free_level ^= 1;
      continue;
    }
    note_call(SteadyCalls::Wave, j, j);
    WAVE_ADDERS[wide][level.kind][motion != 1.0f](waves[j].data(), level, frame, motion, count, out);
  }
  if (keep == nullptr && moving_waves != nullptr && moving_waves->used > 0) {
    add_moving(*moving_waves, frame, count, out);
  }
  add_waiting();
  step_sources(sines, wide);
  if (max_length && last >= sources[0].end_frame) source_end = true;
  if (noting) {
    noted.sines = sines.count;
    noted.waves = in.waves;
    noted.next = frame + count;
  }
}

// The calls keep while the plan does: the pitches, which only the writers that drop the plan
// set, stay at rest where they were, and with no motion the frequencies, increments and turns
// stay as they were.
bool ModalVoice::replays(std::uint64_t frame, std::size_t count, const SampleInputs& in) const {
  return calls.next == frame && kept_run == frame && count == RUN_FRAMES && in.waves == calls.waves && !drift &&
         !(glide.coefficient > 0.0f);
}

// `render_steady` for a run `replays` allows: each step the walk takes that changes anything,
// in its order, and its adder calls as noted.
void ModalVoice::replay_steady(std::uint64_t frame, std::size_t count, double rate_, float* out) {
  const bool wide = simd::avx2();
  const std::uint64_t last = frame + count - 1;
  // Each source's pitch is read at the last frame, as the walk reads it; the sines are gathered
  // in source order and the levels made. The turns stay as the run before left them: their
  // increments and the decays' ratios are those they were made for.
  // The anchors come first: their chain runs beside the levels' steps rather than holding up
  // the first adder after them.
  SinePhases sines;
  sines.count = calls.sines;
  for (std::size_t slot = 0; slot < calls.sines; ++slot) {
    Source& source = sources[calls.sine[slot]];
    sines.source[slot] = &source;
    sines.phase[slot] = source.phase;
    sines.step[slot] = calls.step[slot];
  }
  sines.pad();
  find_anchors(sines, wide);
  alignas(LevelRun) std::byte level_bytes[11 * sizeof(LevelRun)];  // set where made, as the walk's
  LevelRun* const levels = std::launder(reinterpret_cast<LevelRun*>(level_bytes));
  for (std::size_t i = 0; i < calls.sources; ++i) {
    const std::size_t j = calls.source[i];
    Source& source = sources[j];
    source.pitch.last_frame = last;
    if (!(calls.adds >> j & 1u)) continue;
    // `level_run` as the walk's runs take it, whose rules hold while the plan does: a decay's
    // law taken for the run, or a level that keeps its value.
    LevelRun& level = levels[j];
    const int rule = run_rules[j];
    if (rule == 3 && (run_law_taken >> j & 1u)) {
      product_run(source, frame, count, rate_, run_start[j], &run_law[j], level);
    } else if (rule == 1 || rule == 4) {
      level.kind = LevelRun::Constant;
      level.gain = calls.constant[j];
      level.ratio = 1.0;
    } else {
      level.kind = LevelRun::Constant;
      level_run(source, j, frame, count, rate_, level);
    }
  }
  std::array<std::array<float, RUN_FRAMES>, 11> waves;
  if (calls.reads > 0) {
    std::array<waveform::SteadyRun, 11> runs;
    for (std::size_t i = 0; i < calls.reads; ++i) {
      const std::size_t j = calls.read[i];
      runs[i] = {&*sources[j].oscillator, calls.table[i], calls.exact[i], calls.hz[i], calls.table_inc[i],
                 waves[j].data()};
    }
    waveform::Oscillator::run_together({runs.data(), calls.reads}, frame, count);
    for (std::size_t i = 0; i < calls.reads; ++i) {
      Source& source = sources[calls.read[i]];
      source.phase = source.oscillator->position / static_cast<double>(calls.table[i]->points);
    }
  }
  // A first call that pairs sines or tables adds them to zeros of its own, which spares clearing the sums.
  std::size_t c = 0;
  if (calls.count > 0 && calls.call[0].kind == SteadyCalls::SinePair) {
    const SteadyCalls::Call call = calls.call[0];
    const Anchor anchor_a = sines.anchor(calls.slot[call.a]), anchor_b = sines.anchor(calls.slot[call.b]);
    if (wide) {
      add_sine_pair_avx2<true, true>(sources[call.a], anchor_a, levels[call.a], sources[call.b], anchor_b,
                                     levels[call.b], count, out);
    } else {
      add_sine_pair<simd::Sse, true, true>(sources[call.a], anchor_a, levels[call.a], sources[call.b], anchor_b,
                                           levels[call.b], count, out);
    }
    c = 1;
  } else if (calls.count > 0 && calls.call[0].kind == SteadyCalls::WavePair) {
    const SteadyCalls::Call call = calls.call[0];
    FRESH_WAVE_PAIRS[wide][levels[call.a].kind][levels[call.b].kind](waves[call.a].data(), levels[call.a],
                                                                     waves[call.b].data(), levels[call.b], count, out);
    c = 1;
  } else {
    std::fill(out, out + count, 0.0f);
  }
  for (; c < calls.count; ++c) {
    const SteadyCalls::Call call = calls.call[c];
    const Source& a = sources[call.a];
    const LevelRun& level_a = levels[call.a];
    switch (call.kind) {
      case SteadyCalls::SinePair: {
        const Source& b = sources[call.b];
        const Anchor anchor_a = sines.anchor(calls.slot[call.a]), anchor_b = sines.anchor(calls.slot[call.b]);
        if (wide) {
          add_sine_pair_avx2<false, true>(a, anchor_a, level_a, b, anchor_b, levels[call.b], count, out);
        } else {
          add_sine_pair<simd::Sse, false, true>(a, anchor_a, level_a, b, anchor_b, levels[call.b], count, out);
        }
        break;
      }
      case SteadyCalls::Sine:
        SINE_ADDERS[wide][level_a.kind][0](a, sines.anchor(calls.slot[call.a]), level_a, frame, 1.0f, count, out);
        break;
      case SteadyCalls::WavePair:
        WAVE_PAIRS[wide][level_a.kind][levels[call.b].kind](waves[call.a].data(), level_a, waves[call.b].data(),
                                                            levels[call.b], count, out);
        break;
      case SteadyCalls::Wave:
        WAVE_ADDERS[wide][level_a.kind][0](waves[call.a].data(), level_a, frame, 1.0f, count, out);
        break;
    }
  }
  step_sources(sines, wide);
  if (max_length && last >= sources[0].end_frame) source_end = true;
  calls.next = frame + count;
}

void ModalVoice::check_replay(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate_,
                              float* out) {
  ModalVoice walked = *this;
  walked.calls.next = NEVER;
  alignas(32) std::array<float, RUN_FRAMES> walked_out;
  walked.render_steady(frame, count, in, rate_, walked_out.data());
  replay_steady(frame, count, rate_, out);
  const auto same = [](auto a, auto b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  bool equal = std::memcmp(out, walked_out.data(), count * sizeof(float)) == 0 && source_end == walked.source_end &&
               calls.next == walked.calls.next;
  for (std::size_t j = 0; equal && j < sources.size(); ++j) {
    const Source& x = sources[j];
    const Source& y = walked.sources[j];
    equal = same(x.phase, y.phase) && same(x.fall_gain, y.fall_gain) && x.fall_next == y.fall_next &&
            same(x.fall_span, y.fall_span) && same(x.turn_inc, y.turn_inc) && same(x.turn_ratio, y.turn_ratio) &&
            same(x.ratio, y.ratio) && x.ended == y.ended && x.pitch.last_frame == y.pitch.last_frame &&
            x.oscillator.has_value() == y.oscillator.has_value() &&
            (!x.oscillator || (same(x.oscillator->position, y.oscillator->position) &&
                               x.oscillator->block_start == y.oscillator->block_start &&
                               same(x.oscillator->block_base, y.oscillator->block_base)));
  }
  if (!equal) fatal("internal error: a steady run made from its kept calls differs from the walk");
}

// Whether the output envelope keeps one value from t0 to t1.
bool ModalVoice::envelope_settled(double t0, double t1) const {
  if (frozen_env) return true;
  if (ramp && t1 >= ramp->start) return t0 >= ramp->end;
  if (held_env) return true;
  if (env_attack == 0.0) return t0 >= onset;
  return env_attack > 0.0 && t0 - onset >= env_attack;
}

void ModalVoice::sweep_step(double e, double rate_) {
  if (sweep.mode == SweepState::None) return;
  float cutoff = sweep.held;
  if (sweep.mode == SweepState::Sweeping) {
    cutoff = e >= sweep.duration ? sweep.to
                                 : static_cast<float>(double(sweep.from) *
                                                      std::pow(double(sweep.to) / double(sweep.from),
                                                               clamp01(e / sweep.duration)));
  }
  if (!(cutoff == sweep.cutoff)) {
    if (sweep.q_db != filter.q_db) {
      filter.q_db = sweep.q_db;
      filter.q = q_of(static_cast<float>(sweep.q_db));
    }
    filter.section.coefficients = lowpass(cutoff, filter.q, rate_);
    sweep.cutoff = cutoff;
  }
}

// The stages between the sources and the ladder: knock, partials bank and bowed section.
float ModalVoice::head_stages(float sum, std::uint64_t frame, const SampleInputs& in, double rate_, float& side) {
  if (knock && knock->level >= KNOCK_FLOOR) {
    KnockState& k = *knock;
    const float white = uniform(k.noise);
    k.stage1 += (white - k.stage1) * k.lowpass;
    k.stage2 += (k.stage1 - k.stage2) * k.highpass;
    sum += k.level * (k.stage1 - k.stage2);
    k.level = k.level * k.decay;
  }
  const double t = static_cast<double>(frame) / rate_;
  const bool released = std::isfinite(released_at);
  if (in.partials != nullptr && partials) {
    if (released) in.partials->release(released_at);
    in.partials->bend = static_cast<float>(bend);
    if (in.partials->active()) sum += in.partials->sample(t);
  }
  if (in.bowed != nullptr && family == instrument::BOWED) {
    if (released) in.bowed->release(released_at);
    in.bowed->bend = static_cast<float>(bend);
    const bowed::Frame section = in.bowed->sample(t);
    sum += section.mono;
    side = section.side;
  }
  return sum;
}

// `head_stages` over a run of frames, stage after stage.
void ModalVoice::head_run(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate_, float* sum,
                          float* side, bool with_knock) {
  if (bows(*this, in)) std::fill(side, side + count, 0.0f);
  if (with_knock && knock && knock->level >= KNOCK_FLOOR) knock_frames(*knock, sum, 0, count);  // else quiet for good
  const bool released = std::isfinite(released_at);
  if (in.partials != nullptr && partials) {
    if (released) in.partials->release(released_at);
    in.partials->bend = static_cast<float>(bend);
    in.partials->render(frame, rate_, count, sum);
  }
  if (bows(*this, in)) {
    if (released) in.bowed->release(released_at);
    in.bowed->bend = static_cast<float>(bend);
    in.bowed->render(frame, rate_, count, sum, side);
  }
}

// The stages after the output lowpass: damping, strings body, tremolo, envelope and pan.
std::pair<float, float> ModalVoice::tail_stages(float low, float side, std::uint64_t frame, const SampleInputs& in,
                                                double rate_, float v) {
  const double t = static_cast<double>(frame) / rate_;
  const double e = t - onset;
  if (damping) {
    if (damping->counter == 0) {
      const double cutoff = std::min(std::numbers::sqrt2 / (TWO_PI * std::sqrt(std::max(e, 0.0001) * damping->damping * 1e-6)),
                                     0.45 * rate_);
      const biquad::Coefficients c = lowpass(static_cast<float>(cutoff), q_of(HALF_Q_DB), rate_);
      for (biquad::Biquad& stage : damping->stages) stage.coefficients = c;
      damping->counter = 31;
    } else {
      --damping->counter;
    }
    for (biquad::Biquad& stage : damping->stages) {
      low = static_cast<float>(stage.process(static_cast<double>(low)));
      flush(stage);
    }
  }

  if (strings) {
    if (in.strings == nullptr) fatal("prepared Ice bank");
    low = strings->process(*in.strings, low, e);
  }

  if (tremolo) {
    place_tremolo(rate_);
    TremoloState& tr = *tremolo;
    low = low * static_cast<float>(double(tr.depth) * double(sine_cycles(tr.phase)) + double(tr.offset));
    tr.phase = frac(tr.phase + tr.rate * static_cast<float>(1.0 / rate_));
  }

  const float m = envelope_sample(t);
  const float left = (pan.first * low + side) * m * v;
  const float right = (low * pan.second - side) * m * v;
  return {left, right};
}

std::optional<std::pair<float, float>> ModalVoice::sample_tine(std::uint64_t frame, double rate_,
                                                               const rhodes::Tables& tables, rhodes::Delay& delay,
                                                               const scope::Read& scope, std::span<const float> burst) {
  const double t = static_cast<double>(frame) / rate_;
  if (t >= finish_at) {
    state = Finished;
    return std::nullopt;
  }
  if (state == Finished) return std::nullopt;
  if (!tine) fatal("tine voice");
  const float v = volume_target.value(frame, rate_);
  const std::pair<float, float> out = tables.render(*tine, frame, delay, v, scope, burst);
  if (tine->sound_ended()) {
    for (Source& source : sources) {
      if (source.end_frame > frame) {
        source.end_frame = frame;
        source.end = t;
      }
    }
    if (tine->has_segment() && !tine->stopped()) source_end = true;
  } else if (tine->has_segment() && !tine->stopped()) {
    if (t >= tine->ring_end(tine->release_start(), tine->release_length()) + 0.15) source_end = true;
  }
  return out;
}

std::optional<std::pair<float, float>> ModalVoice::sample_resonator(std::uint64_t frame, bool sustain,
                                                                    std::uint64_t until, double rate_,
                                                                    resonator_voice::Slot& slot) {
  const double t = static_cast<double>(frame) / rate_;
  if (t >= finish_at) {
    state = Finished;
    return std::nullopt;
  }
  if (state == Finished || !resonator) return std::nullopt;
  if (frame < onset_frame) return std::make_pair(0.0f, 0.0f);
  resonator_voice::State& r = *resonator;
  const std::uint64_t end_frame = sources[0].end_frame;
  if (!r.skip && frame >= end_frame) {
    slot.stop();
    r.skip = true;
    r.stopped = true;
  }
  const bool release_due = !r.dampers_down && r.release_frame && !sustain && !r.has_successor;
  if (release_due && frame >= *r.release_frame) {
    slot.release(r.damper);
    r.dampers_down = true;
  }
  if (frame % 32 == 0) {
    const float semitones = sources[0].pitch.value(frame, rate_) / 100.0f;
    if (semitones != r.bend) {
      slot.bend(semitones);
      r.bend = semitones;
    }
  }
  if (!slot.holds(frame)) {
    std::uint64_t stop = std::min(until, frame / 32 * 32 + 32);
    if (!r.skip) stop = std::min(stop, end_frame);
    if (!r.dampers_down && r.release_frame && !sustain && !r.has_successor && *r.release_frame > frame) {
      stop = std::min(stop, *r.release_frame);
    }
    if (r.has_successor || (frame % 32 == 0 && r.restruck)) stop = frame + 1;
    const std::uint64_t count = std::min<std::uint64_t>(std::max<std::uint64_t>(stop > frame ? stop - frame : 0, 1),
                                                        std::min<std::size_t>(32, slot.room()));
    slot.render(frame, static_cast<std::size_t>(count));
  }
  const std::pair<float, float> pair = slot.take();
  if ((ramp && t >= ramp->end) || !slot.is_active()) source_end = true;
  const float m = envelope_sample(t);
  const float v = volume_target.value(frame, rate_);
  return std::make_pair(pair.first * m * v, pair.second * m * v);
}

}  // namespace tesk
