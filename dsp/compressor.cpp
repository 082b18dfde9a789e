#include "dsp/compressor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cfloat>
#include <cstring>
#include <numbers>

#include "dsp/fatal.h"
#include "dsp/simd.h"

namespace tesk::compressor {

namespace {

constexpr float HALF_PI = std::numbers::pi_v<float> / 2.0f;
constexpr float SHORTEST_TIME = 0.001f;  // attack and release floor, s

bool within(float x, float lo, float hi) { return x >= lo && x <= hi; }

float db(float x) { return 20.0f * std::log10(x); }

float subnormal_to_zero(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? 0.0f : x; }

// Release length in frames per 5 dB, relative to rate × release: slow near the target.
float release_shape(float distance_db) {
  const float d = std::isfinite(distance_db) ? std::clamp(distance_db, -12.0f, 0.0f) : -1.0f;
  const float t = (d + 12.0f) / 4.0f;
  return 0.09f + 0.005988747f * t + 0.05040951f * t * t + 0.0126554165f * t * t * t +
         0.0009463206f * t * t * t * t;
}

}  // namespace

namespace {

using simd::v4f;
using simd::v4i;

constexpr std::size_t BLOCK = 32;  // frames per gain coefficient
constexpr double LN10 = 2.302585092994046;
constexpr double LOG10_E = 0.4342944819032518;
// Above this detector gain the reduction it asks for is under 2 dB, with a margin far beyond
// rounding, so its release factor is the 2 dB one.
constexpr float SHALLOW = 0.7944f;

// The single-precision functions, evaluated in double precision and rounded once.
template <class S>
TESK_INLINE v4f exp_f(v4f x) {
  return S::to_float(simd::exp<S>(S::to_double(x)));
}
template <class S>
TESK_INLINE v4f exp10_f(v4f x) {
  return S::to_float(simd::exp<S>(S::to_double(x) * S::splat(LN10)));
}
template <class S>
TESK_INLINE v4f db_f(v4f x) {
  return 20.0f * S::to_float(simd::log<S>(S::to_double(x)) * S::splat(LOG10_E));
}
template <class S>
TESK_INLINE v4f sin_f(v4f x) {
  typename S::D sine, cosine;
  simd::sincos<S>(S::to_double(x), sine, cosine);
  return S::to_float(sine);
}

TESK_INLINE v4f splat(float x) { return v4f{x, x, x, x}; }
TESK_INLINE bool all(v4i m) { return _mm_movemask_ps(reinterpret_cast<__m128>(m)) == 0xF; }
TESK_INLINE bool none(v4i m) { return _mm_movemask_ps(reinterpret_cast<__m128>(m)) == 0; }

// The detector's target gain for each peak: y(p) / p, 1 at and below 0.0001.
template <class S>
TESK_INLINE v4f wanted_gain(const Curve& c, v4f p) {
  const v4i unity = (p <= 0.0001f) | (p < c.b);
  const v4i knee = p < c.e;
  // Only the segments some lane is on.
  if (all(unity)) return splat(1.0f);
  v4f y;
  if (all(knee | unity)) {
    y = c.b + (1.0f - exp_f<S>(-(c.r * (p - c.b)))) / c.r;
  } else {
    y = exp10_f<S>(((db_f<S>(p) - c.knee_top_db) / c.ratio + c.knee_top_out_db) * 0.05f);
    if (!none(knee & ~unity)) y = simd::blend(knee, c.b + (1.0f - exp_f<S>(-(c.r * (p - c.b)))) / c.r, y);
  }
  return simd::blend(unity, splat(1.0f), y / p);
}

// The detector's rise factor towards a larger target gain t.
template <class S>
TESK_INLINE v4f rise_factor(v4f t, float rate) {
  const v4f reduction = -db_f<S>(t);
  const v4f at_least = simd::blend(reduction < 2.0f, splat(2.0f), reduction);  // as std::max(reduction, 2)
  return exp10_f<S>(at_least / (0.0025f * rate) * 0.05f) - 1.0f;
}

// The detector's target gain and rise factor for each peak; the rise factor of a group whose
// gains all ask for 2 dB or less is `floor`, which it would compute.
template <class S>
TESK_INLINE void detector(const Curve& c, float rate, float floor, const float* peaks, float* wanted, float* rise,
                          std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    v4f p;
    std::memcpy(&p, peaks + i, sizeof p);
    const v4f t = wanted_gain<S>(c, p);
    const v4f k = all(t >= SHALLOW) ? splat(floor) : rise_factor<S>(t, rate);
    std::memcpy(wanted + i, &t, sizeof t);
    std::memcpy(rise + i, &k, sizeof k);
  }
}

// The applied gain sin(g π/2), and its dB value where the meter wants it.
template <class S, bool Db>
TESK_INLINE void sines(const float* gains, float* sine, float* sine_db, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    v4f g;
    std::memcpy(&g, gains + i, sizeof g);
    const v4f s = sin_f<S>(g * HALF_PI);
    std::memcpy(sine + i, &s, sizeof s);
    if constexpr (Db) {
      const v4f d = db_f<S>(s);
      std::memcpy(sine_db + i, &d, sizeof d);
    }
  }
}

TESK_AVX2 void detector_avx2(const Curve& c, float rate, float floor, const float* peaks, float* wanted, float* rise,
                             std::size_t n) {
  detector<simd::Avx>(c, rate, floor, peaks, wanted, rise, n);
}
TESK_AVX2 void sines_avx2(const float* gains, float* sine, float* sine_db, std::size_t n) {
  sines<simd::Avx, true>(gains, sine, sine_db, n);
}
TESK_AVX2 void bare_sines_avx2(const float* gains, float* sine, std::size_t n) {
  sines<simd::Avx, false>(gains, sine, nullptr, n);
}

// Four lanes at a time, `n` a multiple of four.
void run_detector(const Curve& c, float rate, float floor, const float* peaks, float* wanted, float* rise,
                  std::size_t n) {
  if (simd::avx2())
    detector_avx2(c, rate, floor, peaks, wanted, rise, n);
  else
    detector<simd::Sse>(c, rate, floor, peaks, wanted, rise, n);
}
// `sine_db` null: the sines alone.
void run_sines(const float* gains, float* sine, float* sine_db, std::size_t n) {
  if (sine_db == nullptr) {
    if (simd::avx2())
      bare_sines_avx2(gains, sine, n);
    else
      sines<simd::Sse, false>(gains, sine, nullptr, n);
  } else if (simd::avx2()) {
    sines_avx2(gains, sine, sine_db, n);
  } else {
    sines<simd::Sse, true>(gains, sine, sine_db, n);
  }
}

// The left and the right samples of four frames.
TESK_INLINE void channels(const float* frames, __m128& left, __m128& right) {
  const __m128 a = _mm_loadu_ps(frames), b = _mm_loadu_ps(frames + 4);
  left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

// The frames of the ring from `read` times their gains and the makeup, subnormal products made +0
// as `subnormal_to_zero` does, two frames to a vector. `sine` null: every gain is `gain`.
void apply(const float* left, const float* right, std::size_t read, const float* sine, float gain, float makeup,
           float* out, std::size_t n) {
  constexpr std::size_t RING = Compressor::RING;
  const __m128 m = _mm_set1_ps(makeup), sign = _mm_set1_ps(-0.0f), smallest = _mm_set1_ps(FLT_MIN);
  const auto flushed = [&](__m128 x) {
    const __m128 a = _mm_andnot_ps(sign, x);
    return _mm_andnot_ps(_mm_and_ps(_mm_cmplt_ps(a, smallest), _mm_cmpneq_ps(x, _mm_setzero_ps())), x);
  };
  std::size_t j = 0;
  for (; j + 4 <= n && read + 4 <= RING; j += 4, read = read + 4 == RING ? 0 : read + 4) {
    const __m128 l = _mm_loadu_ps(left + read), r = _mm_loadu_ps(right + read);
    const __m128 s = sine != nullptr ? _mm_loadu_ps(sine + j) : _mm_set1_ps(gain);
    _mm_storeu_ps(out + 2 * j, flushed(_mm_mul_ps(_mm_mul_ps(_mm_unpacklo_ps(l, r), _mm_unpacklo_ps(s, s)), m)));
    _mm_storeu_ps(out + 2 * j + 4, flushed(_mm_mul_ps(_mm_mul_ps(_mm_unpackhi_ps(l, r), _mm_unpackhi_ps(s, s)), m)));
  }
  for (; j < n; ++j, read = read + 1 == RING ? 0 : read + 1) {
    const __m128 x = _mm_setr_ps(left[read], right[read], 0.0f, 0.0f);
    const __m128 y = flushed(_mm_mul_ps(_mm_mul_ps(x, _mm_set1_ps(sine != nullptr ? sine[j] : gain)), m));
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * j), y);
  }
}

}  // namespace

bool Parameters::valid() const {
  return within(threshold_db, -100.0f, 0.0f) && within(knee_db, 0.0f, 40.0f) && within(ratio, 1.0f, 20.0f) &&
         within(attack, 0.0f, 1.0f) && within(release, 0.0f, 1.0f);
}

std::optional<Parameters> preset(std::string_view name) {
  for (const Preset& p : PRESETS)
    if (p.name == name) return p.parameters;
  return std::nullopt;
}

float Curve::soft(float x) const { return b + (1.0f - std::exp(-r * (x - b))) / r; }

float Curve::operator()(float x) const {
  if (x < b) return x;
  if (x < e) return soft(x);
  return std::pow(10.0f, ((db(x) - knee_top_db) / ratio + knee_top_out_db) * 0.05f);
}

float Curve::full_scale() const {
  if (e > 1.0f) return b > 1.0f ? 1.0f : soft(1.0f);
  return std::pow(10.0f, ((0.0f - knee_top_db) / ratio + knee_top_out_db) * 0.05f);
}

Curve Curve::create(const Parameters& p) {
  Curve c;
  c.threshold_db = p.threshold_db;
  c.b = std::pow(10.0f, p.threshold_db * 0.05f);
  c.knee_db = p.knee_db;
  c.ratio = p.ratio;
  c.knee_top_db = p.threshold_db + p.knee_db;
  c.e = std::pow(10.0f, c.knee_top_db * 0.05f);

  // Geometric bisection on the soft segment's slope (dB per dB) just above the knee top.
  const float wanted = 1.0f / p.ratio;
  const float above = 1.001f * c.e;
  const float span = db(above) - c.knee_top_db;
  float low = 0.1f, high = 10000.0f;
  c.r = 5.0f;
  for (int i = 0; i < 15; ++i) {
    const float slope = (db(c.soft(above)) - db(c.soft(c.e))) / span;
    if (slope < wanted)
      high = c.r;
    else
      low = c.r;
    c.r = std::sqrt(low * high);
  }
  c.knee_top_out_db = db(c.soft(c.e));
  return c;
}

std::expected<Compressor, Error> Compressor::create(const Parameters& parameters, double rate, Metering metering) {
  if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0 || !parameters.valid())
    return std::unexpected(Error::InvalidParameter);
  Compressor c;
  c.metered_ = metering == Metering::Kept;
  c.rate_ = static_cast<float>(rate);
  c.lookahead_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(0.006f * c.rate_)), RING - 1);
  c.write_ = c.lookahead_;
  c.meter_coefficient_ = 1.0f - std::exp(-1.0f / (0.325f * c.rate_));
  // A gain of 1 asks for no reduction: its rise factor is the one of 2 dB.
  c.release_floor_ = rise_factor<simd::Sse>(splat(1.0f), c.rate_)[0];
  c.install(parameters);
  c.staged_ = parameters;
  return c;
}

void Compressor::install(const Parameters& parameters) {
  coefficient_of_.reset();
  curve_ = Curve::create(parameters);
  makeup_ = std::pow(1.0f / curve_.full_scale(), 0.6f);
  parameters_ = parameters;
}

void Compressor::reset() {
  left_.fill(0.0f);
  right_.fill(0.0f);
  read_ = 0;
  write_ = lookahead_;
  frame_ = 0;
  target_ = 0.0f;
  gain_ = 1.0f;
  warped_target_ = 0.0f;
  coefficient_ = 0.0f;
  held_distance_ = -1.0f;
  meter_ = 1.0f;
  published_meter_ = 0.0f;
  pending_ = 0;
  coefficient_of_.reset();
}

std::uint8_t Compressor::configure(const Parameters& parameters) {
  if (!parameters.valid()) return status(Error::InvalidParameter);
  install(parameters);
  reset();
  return STATUS_SUCCESS;
}

std::uint8_t Compressor::set_parameters(const Parameters& parameters) {
  if (!parameters.valid()) return status(Error::InvalidParameter);
  staged_ = parameters;
  pending_ = 1;
  return STATUS_SUCCESS;
}

void Compressor::block_coefficient() {
  // The same target and gain give the same warped target and coefficient again, and leave the
  // largest distance as it is: a block after one where the gain rested takes them as they are.
  const std::uint64_t inputs =
      std::uint64_t{std::bit_cast<std::uint32_t>(target_)} << 32 | std::bit_cast<std::uint32_t>(gain_);
  if (!std::isfinite(target_)) target_ = 1.0f;
  if (coefficient_of_ == inputs) return;
  coefficient_of_ = inputs;
  warped_target_ = std::asin(target_) / HALF_PI;
  const float distance =
      warped_target_ == 0.0f ? (gain_ >= 0.0f ? 1.0f : -1.0f) : db(gain_ / warped_target_);
  if (gain_ < warped_target_) {
    // Rising: 5 dB per S frames, S growing as the gain nears its target.
    held_distance_ = -1.0f;
    const float frames = rate_ * std::max(parameters_.release, SHORTEST_TIME) * release_shape(distance);
    coefficient_ = std::pow(10.0f, 0.05f * 5.0f / frames);
  } else {
    // Falling: within 0.25 dB of the largest distance of this attack after the attack time.
    held_distance_ = std::max(held_distance_, std::isfinite(distance) ? distance : 1.0f);
    const float z = std::max(held_distance_, 0.5f);
    const float q = std::max(parameters_.attack, SHORTEST_TIME) * rate_;
    coefficient_ = 1.0f - std::pow(0.25f / z, 1.0f / q);
  }
}

Frame Compressor::process(Frame input) {
  process_frames({&input, 1});
  return input;
}

void Compressor::process_frames(std::span<Frame> frames) {
  std::size_t i = 0;
  while (i < frames.size()) {
    if (frame_ % 128 == 0 && pending_ != 0) {
      pending_ = 0;
      if (staged_.threshold_db != parameters_.threshold_db || staged_.knee_db != parameters_.knee_db ||
          staged_.ratio != parameters_.ratio)
        install(staged_);
      parameters_ = staged_;
      coefficient_of_.reset();
    }
    if (frame_ % BLOCK == 0) block_coefficient();
    const std::size_t n = std::min(static_cast<std::size_t>(BLOCK - frame_ % BLOCK), frames.size() - i);
    piece(frames.subspan(i, n));
    i += n;
  }
}

void Compressor::piece(std::span<Frame> frames) {
  const std::size_t n = frames.size();
  if (n > BLOCK) fatal("internal error: compressor piece longer than a block");
  const std::size_t lanes = (n + 3) / 4 * 4;
  // The transcendental values of the detector depend only on the input, and those of the applied
  // gain only on the block's coefficient, so they are taken four frames at a time ahead of the
  // recursions. Lanes past the frames hold a quiet peak and the last gain.
  alignas(16) std::array<float, BLOCK> peaks, wanted, rise, gains, sine, sine_db;
  std::fill(peaks.begin() + static_cast<std::ptrdiff_t>(n), peaks.begin() + static_cast<std::ptrdiff_t>(lanes), 0.0f);
  const __m128 sign = _mm_set1_ps(-0.0f);
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    __m128 l, r;
    channels(&frames[j][0], l, r);
    l = _mm_andnot_ps(sign, l);
    r = _mm_andnot_ps(sign, r);
    const __m128 left = _mm_or_ps(_mm_cmpunord_ps(r, r), _mm_cmpgt_ps(l, r));
    _mm_store_ps(peaks.data() + j, _mm_or_ps(_mm_and_ps(left, l), _mm_andnot_ps(left, r)));
  }
  for (; j < n; ++j) {
    const float l = std::abs(frames[j][0]), r = std::abs(frames[j][1]);
    peaks[j] = (std::isnan(r) || l > r) ? l : r;
  }
  // Where no peak asks for a reduction every frame wants a gain of 1 and rises by the floor, as
  // the detector would find; lanes past the frames are quiet.
  bool quiet = true;
  const __m128 least = _mm_set1_ps(0.0001f), threshold = _mm_set1_ps(curve_.b);
  for (std::size_t i = 0; i < lanes && quiet; i += 4) {
    const __m128 p = _mm_load_ps(peaks.data() + i);
    quiet = _mm_movemask_ps(_mm_or_ps(_mm_cmple_ps(p, least), _mm_cmplt_ps(p, threshold))) == 0xF;
  }

  // The gain's and the detector's recursions are independent chains, stepped together in locals,
  // which the frames cannot alias; the meter follows the gains' sines.
  const auto next_gain = [this](float gain) {
    return coefficient_ < 1.0f ? gain + coefficient_ * (warped_target_ - gain) : std::min(gain * coefficient_, 1.0f);
  };
  // A rise is at least 0 and the target finite, so a risen value is never -inf; a NaN or a value
  // above 1 becomes 1, in one minimum (the right operand wins on NaN).
  const auto next_target = [](float target, float t, float rise) {
    const float risen = target + (t - target) * rise;
    return t <= target ? t : (risen < 1.0f ? risen : 1.0f);
  };
  bool moved = false;
  float gain = gain_, target = target_;
  const auto same = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); };
  if (quiet && same(next_gain(gain), gain) && same(next_target(target, 1.0f, release_floor_), target)) {
    // Every step takes the same values to themselves.
    std::fill_n(gains.begin(), n, gain);
    moved = std::bit_cast<std::uint32_t>(gain) != sine_of_;
  } else {
    if (quiet) {
      std::fill_n(wanted.begin(), n, 1.0f);
      std::fill_n(rise.begin(), n, release_floor_);
    } else {
      run_detector(curve_, rate_, release_floor_, peaks.data(), wanted.data(), rise.data(), lanes);
    }
    for (std::size_t j = 0; j < n; ++j) {
      gain = next_gain(gain);
      gains[j] = gain;
      moved = moved || std::bit_cast<std::uint32_t>(gain) != sine_of_;
      target = next_target(target, wanted[j], rise[j]);
    }
  }
  gain_ = gain;
  if (moved) {
    std::fill(gains.begin() + static_cast<std::ptrdiff_t>(n), gains.end(), gain_);
    run_sines(gains.data(), sine.data(), metered_ ? sine_db.data() : nullptr, lanes);
    sine_of_ = std::bit_cast<std::uint32_t>(gain_);
    sine_ = sine[n - 1];
    // Without metering the dB value of the cached sine is never taken, nor read.
    if (metered_) sine_db_ = sine_db[n - 1];
  } else if (metered_) {
    sine_db.fill(sine_db_);
  }
  if (metered_) {
    float meter = meter_;
    for (std::size_t j = 0; j < n; ++j)
      meter = sine_db[j] < meter ? sine_db[j] : meter + (sine_db[j] - meter) * meter_coefficient_;
    meter_ = meter;
  }
  target_ = target;
  // A piece ends at a block boundary or before it.
  frame_ += n;
  if (frame_ % BLOCK == 0) {
    target_ = subnormal_to_zero(target_);
    gain_ = subnormal_to_zero(gain_);
  }
  if (metered_ && frame_ % 128 == 0) published_meter_ = meter_;

  // The look-ahead is longer than a block, so no frame of a piece reads what an earlier one wrote:
  // the reads all come first. A slot may still be written after it is read.
  if (write_ >= RING || read_ >= RING) fatal("internal error: index out of range");
  const auto store = [&] {
    std::size_t j = 0, k = write_;
    for (; j + 4 <= n && k + 4 <= RING; j += 4, k = k + 4 == RING ? 0 : k + 4) {
      __m128 l, r;
      channels(&frames[j][0], l, r);
      _mm_storeu_ps(left_.data() + k, l);
      _mm_storeu_ps(right_.data() + k, r);
    }
    for (; j < n; ++j, k = k + 1 == RING ? 0 : k + 1) {
      left_[k] = frames[j][0];
      right_[k] = frames[j][1];
    }
  };
  // Where no slot the piece writes is one it reads, its frames go in first and take their outputs
  // in place.
  const bool apart = lookahead_ >= n && lookahead_ + n <= RING;
  alignas(16) std::array<float, 2 * BLOCK> out;
  if (apart) store();
  apply(left_.data(), right_.data(), read_, moved ? sine.data() : nullptr, sine_, makeup_,
        apart ? &frames[0][0] : out.data(), n);
  if (!apart) {
    store();
    std::memcpy(frames.data(), out.data(), n * sizeof(Frame));
  }
  read_ = (read_ + n) % RING;
  write_ = (write_ + n) % RING;
}

}  // namespace tesk::compressor
