#pragma once

#include <cstdint>
#include <cmath>
#include <cstddef>
#include <expected>
#include <span>

#include <emmintrin.h>

#include "dsp/error.h"

namespace tesk::biquad {

enum class Kind : std::uint8_t {
  Lowpass = 0,
  Highpass = 1,
  Bandpass = 2,
  LowShelf = 3,
  HighShelf = 4,
  Peaking = 5,
};

// Second-order section coefficients, normalised by a0:
// (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct Coefficients {
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

  // Web Audio formulas: parameters behave as single precision, lowpass and highpass take Q in
  // dB, bandpass and peaking take it linear, shelves ignore it.
  static std::expected<Coefficients, Error> create(Kind kind, double rate, double frequency, double q,
                                                   double gain_db);
  // Cookbook formulas with Q linear for every kind, frequency clamped to 1..0.49 rate, Q >= 0.01.
  static std::expected<Coefficients, Error> rbj(Kind kind, double rate, double frequency, double q,
                                                double gain_db);
  // Web Audio shelving and peaking on a normalised frequency; other kinds are refused.
  static std::expected<Coefficients, Error> web_audio_eq(Kind kind, double rate, double frequency, double q,
                                                         double gain_db);
  // The Web Audio lowpass without checks or limit cases.
  static Coefficients lowpass(double frequency, double rate, double q_db);

  double magnitude(double frequency, double rate) const;

  friend bool operator==(const Coefficients&, const Coefficients&) = default;
};

// Direct form I section in double precision.
struct Biquad {
  Coefficients coefficients;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

  Biquad() = default;
  explicit Biquad(const Coefficients& c) : coefficients(c) {}

  double process(double x) {
    const Coefficients& c = coefficients;
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }

  // The history keeps the output as rounded to single precision.
  float process_automated(float x) {
    const Coefficients& c = coefficients;
    const double wide = static_cast<double>(x);
    const float y = static_cast<float>(c.b0 * wide + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2);
    x2 = x1;
    x1 = wide;
    y2 = y1;
    y1 = static_cast<double>(y);
    return y;
  }

  void idle() {
    if (x1 == 0.0 && x2 == 0.0 && y1 == 0.0 && y2 == 0.0) return;
    process(0.0);
  }

  bool faint() const { return x1 == 0.0 && x2 == 0.0 && std::abs(y1) < 1e-60 && std::abs(y2) < 1e-60; }

  // Output memories this small can no longer reach a single-precision sample. Clearing them keeps
  // a section that rings into silence from running on subnormal numbers, where it would otherwise
  // settle into a cycle that never reaches zero. Owners call it at their control rate.
  static constexpr double FLUSH_BELOW = 1e-200;
  void flush() {
    if (std::abs(y1) < FLUSH_BELOW) y1 = 0.0;
    if (std::abs(y2) < FLUSH_BELOW) y2 = 0.0;
  }

  // Estimated frames until the impulse response falls below 2^-15, at most `maximum`.
  double tail_frames(double maximum) const;
};

// A left and a right section stepped together in the two lanes of one vector: the same operations
// in the same order as `Biquad::process` on each, so the same bits. Loaded from the two sections,
// stepped over a run of frames and stored back.
struct Pair {
  __m128d b0, b1, b2, a1, a2;
  __m128d x1, x2, y1, y2;

  Pair() = default;
  Pair(const Biquad& left, const Biquad& right)
      : b0(_mm_set_pd(right.coefficients.b0, left.coefficients.b0)),
        b1(_mm_set_pd(right.coefficients.b1, left.coefficients.b1)),
        b2(_mm_set_pd(right.coefficients.b2, left.coefficients.b2)),
        a1(_mm_set_pd(right.coefficients.a1, left.coefficients.a1)),
        a2(_mm_set_pd(right.coefficients.a2, left.coefficients.a2)),
        x1(_mm_set_pd(right.x1, left.x1)),
        x2(_mm_set_pd(right.x2, left.x2)),
        y1(_mm_set_pd(right.y1, left.y1)),
        y2(_mm_set_pd(right.y2, left.y2)) {}

  void store(Biquad& left, Biquad& right) const {
    _mm_storel_pd(&left.x1, x1);
    _mm_storeh_pd(&right.x1, x1);
    _mm_storel_pd(&left.x2, x2);
    _mm_storeh_pd(&right.x2, x2);
    _mm_storel_pd(&left.y1, y1);
    _mm_storeh_pd(&right.y1, y1);
    _mm_storel_pd(&left.y2, y2);
    _mm_storeh_pd(&right.y2, y2);
  }

  __m128d process(__m128d x) {
    __m128d y = _mm_add_pd(_mm_mul_pd(b0, x), _mm_mul_pd(b1, x1));
    y = _mm_add_pd(y, _mm_mul_pd(b2, x2));
    y = _mm_sub_pd(y, _mm_mul_pd(a1, y1));
    y = _mm_sub_pd(y, _mm_mul_pd(a2, y2));
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }

  // A single-precision stereo signal through the pair, the memories double.
  __m128 process(__m128 x) { return _mm_cvtpd_ps(process(_mm_cvtps_pd(x))); }
};

// Stereo frames of two floats (left, right; `frames` of them from `samples`), in place, through
// pairs in series, each rounding its output to single precision: as section after section on
// every frame. Section k works on frame t - k at step t, so the sections' recursions overlap
// instead of waiting for one another.
void cascade(std::span<Pair> pairs, float* samples, std::size_t frames);
// As `cascade`, each section's memories flushed as `Biquad::flush` does just before it takes
// frame `first_flush` and every `period`-th frame after, as an owner flushing all sections at
// those frames would; `first_flush` below `period`, `period` at least the number of pairs.
void cascade(std::span<Pair> pairs, float* samples, std::size_t frames, std::size_t first_flush, std::size_t period);

// A frame of two floats, left then right, in the low lanes, and back.
inline __m128 load_pair(const float* frame) {
  return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(frame));
}
inline void store_pair(float* frame, __m128 x) { _mm_storel_pi(reinterpret_cast<__m64*>(frame), x); }

}  // namespace tesk::biquad
