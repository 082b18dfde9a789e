#include "dsp/chain/limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>

#include <immintrin.h>

#include "dsp/fatal.h"
#include "dsp/simd.h"

namespace tesk::chain::limiter {

namespace {

// Frames of look-ahead: at least 1, saturating.
std::uint64_t lookahead_frames(double seconds, double rate) {
  const double frames = std::ceil(seconds * rate);
  if (!(frames >= 1.0)) return 1;
  if (frames >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

double ceiling_gain(double ceiling_db) { return std::pow(10.0, (ceiling_db - 0.05) / 20.0); }

float push_gain(double push_db) { return push_db == 0.0 ? 1.0f : static_cast<float>(std::pow(10.0, push_db / 20.0)); }

constexpr std::uint32_t CONTROL_PERIOD = 16;


// The largest sum of tap magnitudes, raised by seven single-precision roundings (each estimate
// is four products and six sums deep) and a little more.
double peak_bound(const Kernels& kernels) {
  double largest = 0.0;
  for (const Kernel& k : kernels) {
    double sum = 0.0;
    for (float t : k) sum += std::abs(static_cast<double>(t));
    largest = std::max(largest, sum);
  }
  return largest * (1.0 + 8.0 * std::numeric_limits<float>::epsilon() / 2.0);
}

// Products that flush to zero or round within the subnormal range lose less than this in all.
constexpr double UNDERFLOW_SLACK = 1e-35;

}  // namespace

std::uint64_t latency_frames(double lookahead_seconds, double rate) {
  const std::uint64_t d = lookahead_frames(lookahead_seconds, rate);
  return d > std::numeric_limits<std::uint64_t>::max() - 15 ? std::numeric_limits<std::uint64_t>::max() : d + 15;
}

Kernels kernels() {
  Kernels out{};
  const double phases[] = {0.25, 0.5, 0.75};
  for (std::size_t j = 0; j < 3; ++j) {
    std::array<double, 32> raw{};
    for (std::size_t k = 0; k < 32; ++k) {
      const double x = (static_cast<double>(k) - 15.0 - phases[j]) * std::numbers::pi;
      raw[k] = std::sin(x) / x * (0.5 + 0.5 * std::cos(x / 17.0));
    }
    const double sum = std::accumulate(raw.begin(), raw.end(), 0.0);
    for (std::size_t k = 0; k < 32; ++k) out[j][k] = static_cast<float>(raw[k] / sum);
  }
  return out;
}

namespace {

// Lanes [a0 + a1, a2 + a3, b0 + b1, b2 + b3], as the SSE3 horizontal add.
inline __m128 pair_sums(__m128 a, __m128 b) {
  return _mm_add_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The largest lane magnitude of the window middles and the six sums; a NaN lane loses every
// comparison against the running maximum, which never holds one.
inline float largest(const float* left, const float* right, __m128 sums, __m128 more) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 middles =
      _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(left + 15)),
                   reinterpret_cast<const __m64*>(right + 15));
  __m128 top = _mm_max_ps(_mm_andnot_ps(sign, middles), _mm_setzero_ps());
  top = _mm_max_ps(_mm_andnot_ps(sign, sums), top);
  top = _mm_max_ps(_mm_andnot_ps(sign, more), top);
  top = _mm_max_ps(top, _mm_movehl_ps(top, top));
  top = _mm_max_ps(top, _mm_shuffle_ps(top, top, _MM_SHUFFLE(1, 1, 1, 1)));
  return _mm_cvtss_f32(top);
}

}  // namespace

namespace {

TESK_INLINE float peak_sse2(const float* left, const float* right, Frame newest, const Kernels& kernels) {
  // Per channel and kernel, lanes 0..3 and 4..7 of the eight running sums.
  __m128 low[6], high[6];
  const float* windows[] = {left, right};
  const float newer[] = {newest.left, newest.right};
  for (std::size_t c = 0; c < 2; ++c) {
    __m128 w[8];
    for (std::size_t i = 0; i < 8; ++i) w[i] = _mm_loadu_ps(windows[c] + 4 * i);
    // [w28, w29, w30, newest]
    const __m128 top = _mm_shuffle_ps(_mm_set_ss(newer[c]), w[7], _MM_SHUFFLE(2, 2, 0, 0));
    w[7] = _mm_shuffle_ps(w[7], top, _MM_SHUFFLE(0, 2, 1, 0));
    for (std::size_t j = 0; j < 3; ++j) {
      const float* t = kernels[j].data();
      __m128 lo = _mm_mul_ps(_mm_loadu_ps(t), w[0]);
      __m128 hi = _mm_mul_ps(_mm_loadu_ps(t + 4), w[1]);
      for (std::size_t i = 1; i < 4; ++i) {
        lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(t + 8 * i), w[2 * i]));
        hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadu_ps(t + 8 * i + 4), w[2 * i + 1]));
      }
      low[3 * c + j] = lo;
      high[3 * c + j] = hi;
    }
  }
  const __m128 low_ab = pair_sums(pair_sums(low[0], low[1]), pair_sums(low[2], low[3]));
  const __m128 high_ab = pair_sums(pair_sums(high[0], high[1]), pair_sums(high[2], high[3]));
  const __m128 low_ef = pair_sums(low[4], low[5]);
  const __m128 high_ef = pair_sums(high[4], high[5]);
  return largest(left, right, _mm_add_ps(low_ab, high_ab),
                 _mm_add_ps(pair_sums(low_ef, low_ef), pair_sums(high_ef, high_ef)));
}

__attribute__((target("avx"))) TESK_INLINE float peak_avx(const float* left, const float* right, Frame newest,
                                                         const Kernels& kernels) {
  __m256 sums[6];
  const float* windows[] = {left, right};
  const float newer[] = {newest.left, newest.right};
  for (std::size_t c = 0; c < 2; ++c) {
    __m256 w[4];
    for (std::size_t i = 0; i < 4; ++i) w[i] = _mm256_loadu_ps(windows[c] + 8 * i);
    w[3] = _mm256_blend_ps(w[3], _mm256_set1_ps(newer[c]), 0x80);
    for (std::size_t j = 0; j < 3; ++j) {
      const float* t = kernels[j].data();
      __m256 s = _mm256_mul_ps(_mm256_loadu_ps(t), w[0]);
      for (std::size_t i = 1; i < 4; ++i) s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(t + 8 * i), w[i]));
      sums[3 * c + j] = s;
    }
  }
  // Within each 128-bit half: the lane pairs, then the pairs of pairs; the halves hold lanes
  // 0..3 and 4..7.
  const __m256 ab = _mm256_hadd_ps(_mm256_hadd_ps(sums[0], sums[1]), _mm256_hadd_ps(sums[2], sums[3]));
  const __m256 ef = _mm256_hadd_ps(sums[4], sums[5]);
  const __m256 efef = _mm256_hadd_ps(ef, ef);
  return largest(left, right, _mm_add_ps(_mm256_castps256_ps128(ab), _mm256_extractf128_ps(ab, 1)),
                 _mm_add_ps(_mm256_castps256_ps128(efef), _mm256_extractf128_ps(efef, 1)));
}

}  // namespace

float true_peak_sse2(const float* left, const float* right, Frame newest, const Kernels& kernels) {
  return peak_sse2(left, right, newest, kernels);
}

__attribute__((target("avx"))) float true_peak_avx(const float* left, const float* right, Frame newest,
                                                   const Kernels& kernels) {
  return peak_avx(left, right, newest, kernels);
}

bool avx_supported() { return __builtin_cpu_supports("avx"); }

PeakFinder peak_finder() { return avx_supported() ? true_peak_avx : true_peak_sse2; }

namespace {

// Each channel's 31 stored samples and then the piece's own, in a row: every frame's window is read
// from stores made before the first frame, not from the store of the frame before, which the
// window's load would overlap and wait on. The history takes the samples afterwards.
using Row = std::array<std::array<float, 48>, 2>;

TESK_INLINE void in_row(Row& row, const History& history, std::size_t index, const float* samples, std::size_t n) {
  for (std::size_t c = 0; c < 2; ++c) {
    std::memcpy(row[c].data(), history[c].data() + index + 1, 31 * sizeof(float));
    // Zeros past the piece's frames, which the bound's scan loads as whole vectors and takes as they
    // are: they raise no maximum and are no NaN.
    std::memset(row[c].data() + 31, 0, 17 * sizeof(float));
  }
  for (std::size_t j = 0; j < n; ++j) {
    row[0][31 + j] = samples[2 * j];
    row[1][31 + j] = samples[2 * j + 1];
  }
}

TESK_INLINE std::size_t stored(History& history, std::size_t index, const float* samples, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    history[0][index] = history[0][index + 32] = samples[2 * j];
    history[1][index] = history[1][index + 32] = samples[2 * j + 1];
    index = (index + 1) & 31;
  }
  return index;
}

// The largest value whose frame bound, raised by the bound's own roundings (its terms are all
// positive, each rounded at most 22 times), the estimate's (8) with a wide margin, and by the
// underflow slack, stays at or below `ceiling`.
float bound_limit(double ceiling) {
  const double most = (ceiling - UNDERFLOW_SLACK) / (1.0 + 80.0 * std::numeric_limits<float>::epsilon() / 2.0);
  const auto limit = static_cast<float>(most);
  return static_cast<double>(limit) > most ? std::nextafter(limit, -std::numeric_limits<float>::infinity()) : limit;
}

constexpr std::size_t OUTER = 8;  // taps at each end of a kernel bounded by the row's largest sample

// Each central tap's largest magnitude among the kernels into `taps`; returns the sum of the outer
// taps' largest magnitudes.
TESK_INLINE float tap_bounds(const Kernels& kernels, float* taps) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 outer = _mm_setzero_ps();
  for (std::size_t k = 0; k < 32; k += 4) {
    __m128 t = _mm_andnot_ps(sign, _mm_loadu_ps(kernels[0].data() + k));
    t = _mm_max_ps(t, _mm_andnot_ps(sign, _mm_loadu_ps(kernels[1].data() + k)));
    t = _mm_max_ps(t, _mm_andnot_ps(sign, _mm_loadu_ps(kernels[2].data() + k)));
    if (k < OUTER || k >= 32 - OUTER)
      outer = _mm_add_ps(outer, t);
    else
      _mm_store_ps(taps + k, t);
  }
  outer = _mm_add_ps(outer, _mm_movehl_ps(outer, outer));
  return _mm_cvtss_f32(_mm_add_ss(outer, _mm_shuffle_ps(outer, outer, _MM_SHUFFLE(1, 1, 1, 1))));
}

// A bit for each frame of the row whose estimate cannot exceed the ceiling `limit` stands for: its
// window's middle samples lie at or below it, and so does a bound of every interpolated value, the
// sum over the central taps of each tap's largest magnitude among the kernels times the larger
// magnitude of the two channels' samples there, plus the outer taps' largest magnitudes times the
// row's largest sample. Such a frame requires a gain of 1 without its estimate. Where a NaN is
// among the row's samples no frame is taken.
TESK_INLINE std::uint32_t unreduced_sse2(const Row& row, float limit, const Kernels& kernels) {
  const __m128 sign = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps();
  alignas(16) float level[48], taps[32];
  __m128 top = zero, unordered = zero;
  for (std::size_t s = 0; s < 48; s += 4) {
    const __m128 l = _mm_andnot_ps(sign, _mm_load_ps(row[0].data() + s));
    const __m128 r = _mm_andnot_ps(sign, _mm_load_ps(row[1].data() + s));
    const __m128 m = _mm_max_ps(l, r);
    unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(l, r));
    top = _mm_max_ps(top, m);
    _mm_store_ps(level + s, m);
  }
  if (_mm_movemask_ps(unordered) != 0) return 0;
  top = _mm_max_ps(top, _mm_movehl_ps(top, top));
  top = _mm_max_ps(top, _mm_shuffle_ps(top, top, _MM_SHUFFLE(1, 1, 1, 1)));
  const __m128 far = _mm_set1_ps(tap_bounds(kernels, taps) * _mm_cvtss_f32(top));
  __m128 sums[4] = {far, far, far, far};
#pragma GCC unroll 16
  for (std::size_t k = OUTER; k < 32 - OUTER; ++k) {
    const __m128 t = _mm_set1_ps(taps[k]);
    for (std::size_t i = 0; i < 4; ++i) sums[i] = _mm_add_ps(sums[i], _mm_mul_ps(t, _mm_loadu_ps(level + k + 4 * i)));
  }
  const __m128 most = _mm_set1_ps(limit);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const __m128 middle = _mm_max_ps(_mm_loadu_ps(level + 15 + 4 * i), _mm_loadu_ps(level + 16 + 4 * i));
    const __m128 under = _mm_and_ps(_mm_cmple_ps(sums[i], most), _mm_cmple_ps(middle, most));
    bits |= static_cast<std::uint32_t>(_mm_movemask_ps(under)) << 4 * i;
  }
  return bits;
}

__attribute__((target("avx"))) TESK_INLINE std::uint32_t unreduced_avx(const Row& row, float limit,
                                                                      const Kernels& kernels) {
  const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
  alignas(32) float level[48], taps[32];
  __m256 top = zero, unordered = zero;
  for (std::size_t s = 0; s < 48; s += 8) {
    const __m256 l = _mm256_andnot_ps(sign, _mm256_load_ps(row[0].data() + s));
    const __m256 r = _mm256_andnot_ps(sign, _mm256_load_ps(row[1].data() + s));
    const __m256 m = _mm256_max_ps(l, r);
    unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(l, r, _CMP_UNORD_Q));
    top = _mm256_max_ps(top, m);
    _mm256_store_ps(level + s, m);
  }
  if (_mm256_movemask_ps(unordered) != 0) return 0;
  __m128 top4 = _mm_max_ps(_mm256_castps256_ps128(top), _mm256_extractf128_ps(top, 1));
  top4 = _mm_max_ps(top4, _mm_movehl_ps(top4, top4));
  top4 = _mm_max_ps(top4, _mm_shuffle_ps(top4, top4, _MM_SHUFFLE(1, 1, 1, 1)));
  const __m256 far = _mm256_set1_ps(tap_bounds(kernels, taps) * _mm_cvtss_f32(top4));
  __m256 low = far, high = far;
#pragma GCC unroll 16
  for (std::size_t k = OUTER; k < 32 - OUTER; ++k) {
    const __m256 t = _mm256_broadcast_ss(taps + k);
    low = _mm256_add_ps(low, _mm256_mul_ps(t, _mm256_loadu_ps(level + k)));
    high = _mm256_add_ps(high, _mm256_mul_ps(t, _mm256_loadu_ps(level + k + 8)));
  }
  const __m256 most = _mm256_set1_ps(limit);
  const __m256 sums[] = {low, high};
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const __m256 middle = _mm256_max_ps(_mm256_loadu_ps(level + 15 + 8 * i), _mm256_loadu_ps(level + 16 + 8 * i));
    const __m256 under = _mm256_and_ps(_mm256_cmp_ps(sums[i], most, _CMP_LE_OQ), _mm256_cmp_ps(middle, most, _CMP_LE_OQ));
    bits |= static_cast<std::uint32_t>(_mm256_movemask_ps(under)) << 8 * i;
  }
  return bits;
}

}  // namespace

// The two forms differ only in the estimate they inline, which must be compiled for the form's
// processor.
std::size_t estimates_sse2(History& history, std::size_t index, const float* samples, std::size_t n, double ceiling,
                           const Kernels& kernels, double* required) {
  alignas(32) Row row;
  in_row(row, history, index, samples, n);
  const std::uint32_t unreduced = unreduced_sse2(row, bound_limit(ceiling), kernels);
  for (std::size_t j = 0; j < n; ++j) {
    if ((unreduced >> j & 1) != 0) {
      required[j] = 1.0;
      continue;
    }
    const Frame x{samples[2 * j], samples[2 * j + 1]};
    const double peak = peak_sse2(row[0].data() + j, row[1].data() + j, x, kernels);
    required[j] = ceiling < peak ? ceiling / peak : 1.0;
  }
  return stored(history, index, samples, n);
}

__attribute__((target("avx"))) std::size_t estimates_avx(History& history, std::size_t index, const float* samples,
                                                         std::size_t n, double ceiling, const Kernels& kernels,
                                                         double* required) {
  alignas(32) Row row;
  in_row(row, history, index, samples, n);
  const std::uint32_t unreduced = unreduced_avx(row, bound_limit(ceiling), kernels);
  for (std::size_t j = 0; j < n; ++j) {
    if ((unreduced >> j & 1) != 0) {
      required[j] = 1.0;
      continue;
    }
    const Frame x{samples[2 * j], samples[2 * j + 1]};
    const double peak = peak_avx(row[0].data() + j, row[1].data() + j, x, kernels);
    required[j] = ceiling < peak ? ceiling / peak : 1.0;
  }
  return stored(history, index, samples, n);
}

Estimator estimator() { return avx_supported() ? estimates_avx : estimates_sse2; }

MinWindow::MinWindow(std::size_t span) : values_(span + 1, 1.0), stamps_(span + 1, 0), span_(span) {}

Limiter Limiter::with_lookahead(std::span<const double> values, double rate, double lookahead_seconds) {
  if (values.size() < 2) fatal("internal error: index out of range");
  const std::uint64_t d = lookahead_frames(lookahead_seconds, rate);
  if (d > std::numeric_limits<std::size_t>::max() / 2) fatal("internal error: look-ahead too long");
  return Limiter(static_cast<std::size_t>(d), rate, values[CEILING_DB], values[RELEASE],
                 values.size() > PUSH_DB ? values[PUSH_DB] : 0.0);
}

Limiter::Limiter(std::size_t lookahead, double rate, double ceiling, double release, double push)
    : lookahead_(lookahead),
      window_(lookahead + 1),
      average_(lookahead, 1.0),
      delay_(lookahead + 15, Frame{0.0f, 0.0f}),
      rate_(rate),
      ceiling_gain_(limiter::ceiling_gain(ceiling)),
      release_coefficient_(dynamics::follower(release, rate)),
      kernels_(kernels()),
      estimates_(estimator()),
      peak_bound_(peak_bound(kernels_)),
      average_sum_(static_cast<double>(lookahead)),
      push_gain_(limiter::push_gain(push)) {
  const double c = 1.0 - std::exp(-1.0 / (0.02 * rate));
  recent_.fill(QUIET);
  ceiling_ = {ceiling, ceiling, c};
  release_ = {release, release, c};
  push_ = {push, push, c};
}

void Limiter::control() {
  // A settled value does not advance.
  if (ceiling_.current == ceiling_.target && release_.current == release_.target && push_.current == push_.target) {
    gliding_ = false;
    return;
  }
  for (util::Smooth* s : {&ceiling_, &release_, &push_}) s->advance(16);
  ceiling_gain_ = limiter::ceiling_gain(ceiling_.current);
  release_coefficient_ = dynamics::follower(release_.current, rate_);
  push_gain_ = limiter::push_gain(push_.current);
}

void Limiter::restore_history(std::size_t piece) {
  // The 31 samples before the piece's, each where its frame would have stored it; the slot of the
  // oldest one stored is read by no window.
  const std::size_t size = delay_.size();
  std::size_t from = (delay_index_ + 2 * size - 31 - piece) % size;
  for (std::size_t k = 31; k > 0; --k) {
    const Frame f = delay_[from];
    from = from + 1 == size ? 0 : from + 1;
    const std::size_t at = (history_index_ + 32 - k) & 31;
    history_[0][at] = history_[0][at + 32] = f.left;
    history_[1][at] = history_[1][at + 32] = f.right;
  }
  history_current_ = true;
}

float Limiter::older_level() const {
  // The newest pieces until they cover the 31 stored samples a window of the next frame starts with.
  float level = 0.0f;
  std::uint32_t covered = 0;
  for (std::size_t k = recent_index_; covered < 31;) {
    k = k == 0 ? recent_.size() - 1 : k - 1;
    level = std::max(level, recent_[k].level);
    covered += recent_[k].frames;
  }
  return level;
}

void Limiter::piece(std::span<Frame> frames) {
  const std::size_t n = frames.size();
  if (n > CONTROL_PERIOD) fatal("internal error: limiter piece longer than a control period");
  // Two frames to a vector, with the largest magnitude among them; a NaN counts as unbounded.
  // In the same pass the frames trade places with the delay line's oldest, a stretch up to the
  // line's end at a time, as the line is longer than a piece: a reduced piece scales them after.
  alignas(16) float in[2 * CONTROL_PERIOD];  // left and right of each frame
  const __m128 push = _mm_set1_ps(push_gain_), sign = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps();
  const bool pushed = push_gain_ != 1.0f;
  // The magnitudes' sum is a NaN exactly where one of them is: none is negative, so no infinities
  // of opposite signs meet. One addition in place of a comparison and its merge.
  __m128 top = zero, total = zero;
  const auto taken = [&](__m128 x) __attribute__((always_inline)) {
    if (pushed) x = _mm_mul_ps(x, push);
    const __m128 a = _mm_andnot_ps(sign, x);
    total = _mm_add_ps(total, a);
    top = _mm_max_ps(top, a);
    return x;
  };
  const std::size_t size = delay_.size();
  float* const line = &delay_[0].left;
  float* const io = &frames[0].left;
  for (std::size_t j = 0; j < n;) {
    const std::size_t m = std::min(n - j, size - delay_index_);
    float* const oldest = line + 2 * delay_index_;
    std::size_t k = 0;
    for (; k + 2 <= m; k += 2) {
      const std::size_t f = j + k;
      const __m128 x = taken(_mm_loadu_ps(io + 2 * f));
      _mm_storeu_ps(in + 2 * f, x);
      const __m128 delayed = _mm_loadu_ps(oldest + 2 * k);
      _mm_storeu_ps(oldest + 2 * k, x);
      _mm_storeu_ps(io + 2 * f, delayed);
    }
    if (k < m) {
      const std::size_t f = j + k;
      const __m128 x = taken(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(io + 2 * f)));
      _mm_storel_pi(reinterpret_cast<__m64*>(in + 2 * f), x);
      const __m128 delayed = _mm_loadl_pi(zero, reinterpret_cast<const __m64*>(oldest + 2 * k));
      _mm_storel_pi(reinterpret_cast<__m64*>(oldest + 2 * k), x);
      _mm_storel_pi(reinterpret_cast<__m64*>(io + 2 * f), delayed);
    }
    j += m;
    delay_index_ = delay_index_ + m == size ? 0 : delay_index_ + m;
  }
  top = _mm_max_ps(top, _mm_movehl_ps(top, top));
  top = _mm_max_ps(top, _mm_shuffle_ps(top, top, _MM_SHUFFLE(1, 1, 1, 1)));
  const float level =
      _mm_movemask_ps(_mm_cmpunord_ps(total, total)) != 0 ? std::numeric_limits<float>::infinity() : _mm_cvtss_f32(top);

  // The largest magnitude any window of the piece holds bounds every estimate.
  const bool estimate = static_cast<double>(std::max(level, older_)) * peak_bound_ + UNDERFLOW_SLACK > ceiling_gain_;
  recent_[recent_index_] = {level, static_cast<std::uint32_t>(n)};
  recent_index_ = (recent_index_ + 1) % recent_.size();
  // The piece joins the bound at once; what has left the window leaves it once the pieces since
  // the last exact bound cover a window.
  older_ = std::max(older_, level);
  since_ += static_cast<std::uint32_t>(n);
  if (since_ >= 31) {
    older_ = older_level();
    since_ = 0;
  }
  // Set and read only where some frame may require less than 1; elsewhere each requires exactly 1.
  std::array<double, CONTROL_PERIOD> required;
  bool unreduced = !estimate;
  // Each frame's window starts one past the write position; the newest sample is stored only
  // after it has been read.
  if (estimate) {
    if (!history_current_) restore_history(n);
    history_index_ = estimates_(history_, history_index_, in, n, ceiling_gain_, kernels_, required.data());
    // Estimates that all require 1 step the gains as none would.
    unreduced = std::all_of(required.begin(), required.begin() + static_cast<std::ptrdiff_t>(n),
                            [](double r) { return r == 1.0; });
  } else if (size >= 31 + CONTROL_PERIOD) {
    // No window is read, and the samples wait in the delay line until one is.
    history_index_ = (history_index_ + n) & 31;
    history_current_ = false;
  } else {
    // No window is read: the samples go in a stretch up to the history's end at a time.
    for (std::size_t j = 0; j < n;) {
      const std::size_t i = history_index_, m = std::min(n - j, 32 - i);
      for (std::size_t k = 0; k < m; ++k) {
        history_[0][i + k] = history_[0][i + k + 32] = in[2 * (j + k)];
        history_[1][i + k] = history_[1][i + k + 32] = in[2 * (j + k) + 1];
      }
      j += m;
      history_index_ = (i + m) & 31;
    }
  }

  const auto d = static_cast<double>(lookahead_);
  alignas(16) std::array<float, CONTROL_PERIOD + 1> gains;
  bool reduced = false;
  if (unreduced && unity_frames_ > lookahead_ && average_sum_ == d) {
    // Every gain in the window and the average is 1 and stays so, and so does the sum.
    window_.restart(1.0, frame_ + n - 1);
    frame_ += n;
    ones_ += n;
    average_index_ += n;
    while (average_index_ >= lookahead_) average_index_ -= lookahead_;
    output_gain_ = 1.0;
  } else {
    // The recursions in locals, which the average's stores cannot alias; each frame's sum is
    // divided afterwards, off their chains, two at a time.
    alignas(16) std::array<double, CONTROL_PERIOD + 1> sums;
    double gain = gain_, sum = average_sum_;
    std::uint64_t frame = frame_, unity = unity_frames_, ones = ones_;
    std::size_t index = average_index_;
    double* const average = average_.data();
    const double release = release_coefficient_;
    // Without estimates every frame requires a gain of exactly 1, known in advance. Released,
    // the ones already span the minimum window, so every frame restarts it and only the last
    // restart is kept.
    const auto run = [&]<bool Estimated, bool Released>() __attribute__((always_inline)) {
      for (std::size_t j = 0; j < n; ++j) {
        const bool one = !Estimated || required[j] == 1.0;
        if (one && unity > lookahead_ && sum == d) {
          if constexpr (!Released) window_.restart(1.0, frame);
          ++frame;
          ++ones;
          if (++index == lookahead_) index = 0;
          sums[j] = d;  // a gain of 1
        } else {
          ones = one ? ones + 1 : 0;
          if constexpr (Released) {
            // A minimum of 1, which no gain exceeds: the gain only recovers.
            gain = 1.0 + (gain - 1.0) * release;
          } else {
            double m = 1.0;
            if (ones > lookahead_)
              window_.restart(1.0, frame);
            else
              m = window_.push(Estimated ? required[j] : 1.0, frame);
            gain = m < gain ? m : m + (gain - m) * release;
          }
          if (gain > 0.999999999999) gain = 1.0;
          ++frame;
          unity = one && gain == 1.0 ? unity + 1 : 0;

          sum = sum + gain - average[index];
          average[index] = gain;
          if (++index == lookahead_) {
            index = 0;
            sum = std::accumulate(average_.begin(), average_.end(), 0.0);
          }
          sums[j] = sum;
        }
      }
      if constexpr (Released) window_.restart(1.0, frame - 1);
    };
    if (!unreduced)
      run.template operator()<true, false>();
    else if (ones > lookahead_)
      run.template operator()<false, true>();
    else
      run.template operator()<false, false>();
    gain_ = gain;
    average_sum_ = sum;
    frame_ = frame;
    unity_frames_ = unity;
    ones_ = ones;
    average_index_ = index;
    output_gain_ = sums[n - 1] == d ? 1.0 : std::min(sums[n - 1] / d, 1.0);
    // min(sum / d, 1) in single precision: a sum equal to d gives 1 as it is, and a NaN quotient
    // the 1 it leaves unreduced.
    sums[n] = d;
    const __m128d divisor = _mm_set1_pd(d), one = _mm_set1_pd(1.0);
    int below = 0;
    for (std::size_t j = 0; j < n; j += 2) {
      const __m128d g = _mm_min_pd(_mm_div_pd(_mm_load_pd(&sums[j]), divisor), one);
      below |= _mm_movemask_pd(_mm_cmplt_pd(g, one));
      _mm_storel_pi(reinterpret_cast<__m64*>(&gains[j]), _mm_cvtpd_ps(g));
    }
    reduced = below != 0;
  }

  if (!reduced) return;
  // Each frame whose gain is not 1 leaves scaled by it.
  const __m128 one = _mm_set1_ps(1.0f);
  const auto scaled = [&](__m128 x, __m128 g) __attribute__((always_inline)) {
    const __m128 g2 = _mm_unpacklo_ps(g, g), keep = _mm_cmpeq_ps(g2, one);
    return _mm_or_ps(_mm_and_ps(keep, x), _mm_andnot_ps(keep, _mm_mul_ps(x, g2)));
  };
  std::size_t f = 0;
  for (; f + 2 <= n; f += 2)
    _mm_storeu_ps(io + 2 * f, scaled(_mm_loadu_ps(io + 2 * f),
                                     _mm_loadl_pi(zero, reinterpret_cast<const __m64*>(&gains[f]))));
  if (f < n)
    _mm_storel_pi(reinterpret_cast<__m64*>(io + 2 * f),
                  scaled(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(io + 2 * f)), _mm_load_ss(&gains[f])));
}

Frame Limiter::process(Frame input) {
  process_frames({&input, 1});
  return input;
}

void Limiter::process_frames(std::span<Frame> frames) {
  std::size_t i = 0;
  while (i < frames.size()) {
    if (countdown_ == 0) {
      if (gliding_) control();
      countdown_ = CONTROL_PERIOD;
    }
    const std::size_t n = std::min<std::size_t>(countdown_, frames.size() - i);
    countdown_ -= static_cast<std::uint32_t>(n);
    piece(frames.subspan(i, n));
    i += n;
  }
}

void Limiter::set(std::size_t index, double value) {
  switch (index) {
    case CEILING_DB: ceiling_.target = value; break;
    case RELEASE: release_.target = value; break;
    case PUSH_DB: push_.target = value; break;
    default: return;  // not a limiter parameter
  }
  gliding_ = true;
}

void Limiter::reset() {
  window_.clear();
  for (auto& h : history_) h.fill(0.0f);
  history_index_ = 0;
  history_current_ = true;
  unity_frames_ = 0;
  ones_ = 0;
  recent_.fill(QUIET);
  recent_index_ = 0;
  older_ = 0.0f;
  since_ = 0;
  gain_ = 1.0;
  std::fill(average_.begin(), average_.end(), 1.0);
  average_index_ = 0;
  average_sum_ = static_cast<double>(lookahead_);
  std::fill(delay_.begin(), delay_.end(), Frame{0.0f, 0.0f});
  delay_index_ = 0;
  output_gain_ = 1.0;
}

}  // namespace tesk::chain::limiter
