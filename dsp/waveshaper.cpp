/*
 * Shapes audio through sampled transfer curves at two or four times the sample rate. Up2x stages
 * raise the rate, Curve::process shapes each raised sample, and Down2x stages filter the results
 * and bring the rate back down. The stages share one read-only Kernel2x, while the histories and
 * pending values belong to one channel and advance with each call, so samples must arrive in time
 * order.
 */
#include "dsp/waveshaper.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "dsp/fatal.h"

namespace tesk::waveshaper {
namespace {

// Builds a curve from a function of the input; the built-in curves are finite by construction.
template <class F>
Curve built_in(std::size_t n, F point, const char* finite_message) {
  Curve c;
  c.points.resize(n);
  for (std::size_t i = 0; i < n; ++i) c.points[i] = static_cast<float>(point(static_cast<double>(i)));
  if (!std::all_of(c.points.begin(), c.points.end(), [](float v) { return std::isfinite(v); }))
    fatal(finite_message);
  return c;
}

WideTable widen(const Taps& up, const Taps& down) {
  WideTable table;
  for (std::size_t which = 0; which < 2; ++which) {
    const Taps& k = which == 0 ? up : down;
    for (std::size_t m = 0; m < TAPS / 4; ++m)
      for (std::size_t j = 0; j < 4; ++j) table[which][4 * m + j] = static_cast<double>(k[4 * m + 3 - j]);
  }
  return table;
}

// Built once for the process, from the first kernels constructed.
const WideTable& shared_wide(const Taps& up, const Taps& down) {
  // The arguments count only on the first call. Later kernels can share the table because the
  // Kernel2x constructor computes the same taps each time.
  static const WideTable table = widen(up, down);
  return table;
}

// Compares windows rather than buffers, so histories at different positions match when their last
// 128 samples do. Comparing bits lets identical NaNs match and keeps 0.0 apart from -0.0.
bool same_window(const History& a, const History& b) {
  const float* wa = a.window();
  const float* wb = b.window();
  for (std::size_t i = 0; i < TAPS; ++i)
    if (std::bit_cast<std::uint32_t>(wa[i]) != std::bit_cast<std::uint32_t>(wb[i])) return false;
  return true;
}

bool same_down(const Down2x& a, const Down2x& b) {
  return same_window(a.even, b.even) && same_window(a.odd, b.odd) &&
         std::bit_cast<std::uint32_t>(a.pending) == std::bit_cast<std::uint32_t>(b.pending);
}

}  // namespace

std::expected<Curve, Error> Curve::create(std::span<const float> points) {
  // An empty curve would make n - 1 wrap around in process.
  if (points.size() < 2 || !std::all_of(points.begin(), points.end(), [](float v) { return std::isfinite(v); }))
    return std::unexpected(Error::InvalidParameter);
  return Curve{std::vector<float>(points.begin(), points.end())};
}

Curve Curve::output_guard() {
  return built_in(
      8193,
      [](double i) {
        const double x = i / 4096.0 - 1.0;
        if (std::abs(x) <= 0.7) return x;
        // Meets the straight part at 0.7 with equal value and slope, then bends toward 0.89. The
        // table ends at about 0.8745, which is also the output for louder input.
        return std::copysign(0.7 + 0.19 * std::tanh((std::abs(x) - 0.7) / 0.19), x);
      },
      "finite output guard curve");
}

Curve Curve::tape() {
  return built_in(
      2048,
      [](double i) {
        const double x = 2.0 * i / 2047.0 - 1.0;
        // The divisor is tanh(1.35), so the ends land on -1 and 1.
        return std::tanh(1.35 * x) / 0.874053287886007;
      },
      "finite tape curve");
}

Curve Curve::rhodes() {
  return built_in(
      2049,
      [](double i) {
        const double x = 2.0 * i / 2048.0 - 1.0;
        // The divisor is tanh(1.8), but the squared term lifts both sides, so the ends are about
        // -0.965 and 1.022.
        return std::tanh(1.8 * (x + 0.14 * x * x)) / 0.9468060128462683;
      },
      "finite Rhodes curve");
}

float Curve::process(float x) const {
  const std::size_t n = points.size();
  const auto last = static_cast<float>(n - 1);
  float p = (x + 1.0f) * (0.5f * last);
  // Written as comparisons so that a NaN passes through.
  if (p < 0.0f) p = 0.0f;
  if (p > last) p = last;
  // A NaN must not be converted to an integer, so it takes index 0 and comes back through the
  // factor below. With five points, x = 0.25 gives p = 2.5, halfway between points 2 and 3.
  const std::size_t i0 = std::min(p >= 0.0f ? static_cast<std::size_t>(p) : std::size_t{0}, n - 1);
  const std::size_t i1 = std::min(i0 + 1, n - 1);
  return points[i0] + (points[i1] - points[i0]) * (p - static_cast<float>(i0));
}

float History::convolve(const Taps& kernel) const {
  // Tap m meets the sample pushed m pushes before the newest: window[127 - m].
  const float* w = window();
  // The product of two floats is exact in a double, so only the additions round. Both branches of
  // convolve_wide repeat this grouping and final order to give the same bits; change them
  // together.
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t g = 0; g < TAPS / 4; ++g)
    for (std::size_t r = 0; r < 4; ++r) {
      const std::size_t m = 4 * g + r;
      acc[r] += static_cast<double>(kernel[m]) * static_cast<double>(w[TAPS - 1 - m]);
    }
  return static_cast<float>((acc[1] + acc[0]) + (acc[3] + acc[2]));
}

float History::convolve_wide(const std::array<double, TAPS>& wide) const {
  // Group g of the table holds taps 4g+3, 4g+2, 4g+1, 4g, which meet window[124 - 4g] .. [127 - 4g]
  // in order: the lanes accumulate exactly the partial sums of `convolve`.
  const float* w = window();
#ifdef __SSE2__
  __m128d high = _mm_setzero_pd();  // taps ≡ 3, 2
  __m128d low = _mm_setzero_pd();   // taps ≡ 1, 0
  for (std::size_t g = 0; g < TAPS / 4; ++g) {
    const float* s = w + TAPS - 4 - 4 * g;
    const __m128 samples = _mm_loadu_ps(s);
    high = _mm_add_pd(high, _mm_mul_pd(_mm_loadu_pd(&wide[4 * g]), _mm_cvtps_pd(samples)));
    // The conversion reads only the lower two floats, so the upper two are moved down first.
    low = _mm_add_pd(low, _mm_mul_pd(_mm_loadu_pd(&wide[4 * g + 2]), _mm_cvtps_pd(_mm_movehl_ps(samples, samples))));
  }
  const double l = _mm_cvtsd_f64(low) + _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
  const double h = _mm_cvtsd_f64(high) + _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
  return static_cast<float>(l + h);
#else
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t g = 0; g < TAPS / 4; ++g)
    for (std::size_t j = 0; j < 4; ++j) acc[j] += wide[4 * g + j] * static_cast<double>(w[TAPS - 4 - 4 * g + j]);
  return static_cast<float>((acc[2] + acc[3]) + (acc[0] + acc[1]));
#endif
}

Kernel2x::Kernel2x() {
  constexpr double PI = std::numbers::pi;
  for (std::size_t n = 0; n < TAPS; ++n) {
    // The half step keeps t - 64 away from zero: n = 63 gives -0.5 and a sinc of about 0.637. It
    // also centres the kernel between taps 63 and 64.
    const double t = static_cast<double>(n) + 0.5;
    const double s = std::sin(PI * (t - 64.0)) / (PI * (t - 64.0));
    const double w = 0.42 - 0.5 * std::cos(2.0 * PI * t / 128.0) + 0.08 * std::cos(4.0 * PI * t / 128.0);
    up[n] = static_cast<float>(s * w);
    down[n] = static_cast<float>(0.5 * s * w);
  }
  wide = &shared_wide(up, down);
}

bool Shaper2x::same_state(const Shaper2x& a, const Shaper2x& b) {
  return same_window(a.up.history, b.up.history) && same_down(a.down, b.down);
}

float Shaper4x::process(const Curve& curve, const Kernel2x& kernel, float x) {
  const Stereo outer = outer_up.process(kernel, x);
  Stereo shaped;
  // Both outer samples pass through the same inner histories, so index 0 must go first. The inner
  // lag of 128 samples at the doubled rate is 64 input samples, which with the outer 128 makes
  // 192.
  for (std::size_t i = 0; i < 2; ++i) {
    const Stereo inner = inner_up.process(kernel, outer[i]);
    shaped[i] = inner_down.process(kernel, curve.process(inner[0]), curve.process(inner[1]));
  }
  return outer_down.process(kernel, shaped[0], shaped[1]);
}

bool Shaper4x::same_state(const Shaper4x& a, const Shaper4x& b) {
  return same_window(a.outer_up.history, b.outer_up.history) &&
         same_window(a.inner_up.history, b.inner_up.history) && same_down(a.outer_down, b.outer_down) &&
         same_down(a.inner_down, b.inner_down);
}

}  // namespace tesk::waveshaper
