#include "dsp/chain/compressor.h"

#include <bit>
#include <algorithm>
#include <array>
#include <cmath>

#include "dsp/fatal.h"
#include "dsp/simd.h"

namespace tesk::chain::dynamics {

Compressor::Compressor(KeySource source, Detector detector, std::span<const double> values, double rate)
    // The key is built first and checks that the list reaches its last value.
    : key_(Key::from_values(source, values, KEY, rate)),
      rate_(rate),
      threshold_(smoothed(values[THRESHOLD_DB], 0.02, rate)),
      ratio_(smoothed(values[RATIO], 0.02, rate)),
      knee_(smoothed(values[KNEE_DB], 0.02, rate)),
      attack_(smoothed(values[ATTACK], 0.02, rate)),
      release_(smoothed(values[RELEASE], 0.02, rate)),
      makeup_(smoothed(values[MAKEUP_DB], 0.02, rate)),
      range_(smoothed(values[RANGE_DB], 0.02, rate)),
      attack_coefficient_(follower(values[ATTACK], rate)),
      release_coefficient_(follower(values[RELEASE], rate)),
      rms_coefficient_(std::exp(-1.0 / (0.01 * rate))),
      detector_(detector) {}

void Compressor::control() {
  key_.control(rate_);
  // The mean square decays by a factor so close to 1 that it would stop on a subnormal value.
  if (rms_ < biquad::Biquad::FLUSH_BELOW) rms_ = 0.0;
  const bool moving = attack_.current != attack_.target || release_.current != release_.target;
  attack_.advance(16);
  release_.advance(16);
  if (moving) {
    attack_coefficient_ = follower(attack_.current, rate_);
    release_coefficient_ = follower(release_.current, rate_);
  }
}

namespace {

bool settled(const util::Smooth& s) { return s.current == s.target; }

// Frames a control period holds; a whole number of packs.
constexpr std::size_t PERIOD = 16;
// Frames of one steady piece, a whole number of periods.
constexpr std::size_t LONGEST = 256;
constexpr double LEVEL_FLOOR = 1e-12;
constexpr double DB_PER_NEPER = 8.6858896380650365;  // 20 / ln 10
constexpr double NEPER_PER_DB = 0.11512925464970229;  // ln 10 / 20

// 20 log10 of each level floored at 10^-12 (NaN reads as the floor), a pack at a time; a pack
// whose levels all lie below `quiet` takes -inf instead.
template <class S>
TESK_INLINE void levels_db(const double* levels, double* out, std::size_t n, double quiet) {
  using D = typename S::D;
  for (std::size_t i = 0; i < n; i += 4) {
    const D x = S::load(levels + i);
    if (S::all(x < S::splat(quiet))) {
      S::store(out + i, S::splat(-__builtin_inf()));
      continue;
    }
    const D floored = S::select(x > S::splat(LEVEL_FLOOR), x, S::splat(LEVEL_FLOOR));
    S::store(out + i, simd::log<S>(floored) * S::splat(DB_PER_NEPER));
  }
}

// 10^(dB / 20) of each total, rounded to single precision.
template <class S>
TESK_INLINE void db_gains(const double* totals, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4)
    S::store(out + i, simd::exp<S>(S::load(totals + i) * S::splat(NEPER_PER_DB)));
}

// larger(knee_gain(db - threshold, slope, knee), floor) of each dB value, a pack at a time: the
// same operations on each lane, the branches taken as selections. No value is NaN.
template <class S>
TESK_INLINE void knee_gains_of(const double* dbs, double* out, std::size_t n, double threshold, double slope,
                               double knee, double floor) {
  using D = typename S::D;
  const D t = S::splat(threshold), s = S::splat(slope), k = S::splat(knee), f = S::splat(floor);
  const D two = S::splat(2.0), half = S::splat(knee / 2.0), width = S::splat(2.0 * knee), zero = S::splat(0.0);
  for (std::size_t i = 0; i < n; i += 4) {
    const D over = S::load(dbs + i) - t;
    // Doubling is exact, so 2 |over| <= knee is -knee <= 2 over <= knee.
    const D twice = two * over;
    D g = s * over;
    if (knee > 0.0) {
      const D x = over + half;
      g = S::select((twice <= k) & (-k <= twice), s * (x * x) / width, g);
    }
    g = S::select(twice <= -k, zero, g);
    S::store(out + i, S::select(g > f, g, f));
  }
}

TESK_AVX2 void knee_gains_avx2(const double* dbs, double* out, std::size_t n, double threshold, double slope,
                               double knee, double floor) {
  knee_gains_of<simd::Avx>(dbs, out, n, threshold, slope, knee, floor);
}

TESK_AVX2 void levels_db_avx2(const double* levels, double* out, std::size_t n, double quiet) {
  levels_db<simd::Avx>(levels, out, n, quiet);
}

// A power of two below the level of `db` dB by a factor of at least 1 - 10^-6, so that the dB value
// of any level under it, as the packs compute it, lies below `db` by far more than its rounding;
// 0 where `db` is not above the floor's -240 dB, under which the floor, not the level, is read.
double below_level(double db) {
  if (!(db > -240.0)) return 0.0;
  const double octaves = std::min(db * 0.16609640474436813 - 1e-6, 1023.0);  // log2 of the level, lowered
  auto k = static_cast<long>(octaves);
  if (static_cast<double>(k) > octaves) --k;
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}
TESK_AVX2 void db_gains_avx2(const double* totals, double* out, std::size_t n) { db_gains<simd::Avx>(totals, out, n); }

}  // namespace

void knee_gains(const double* dbs, double* out, std::size_t n, double threshold, double slope, double knee,
                double floor) {
  if (simd::avx2())
    knee_gains_avx2(dbs, out, n, threshold, slope, knee, floor);
  else
    knee_gains_of<simd::Sse>(dbs, out, n, threshold, slope, knee, floor);
}

Frame Compressor::process(Frame input, const KeyInputs& inputs) {
  process_frames({&input, 1}, {&inputs, 1});
  return input;
}

bool Compressor::steady() const {
  return detector_ == Detector::Peak && key_.plain() && settled(key_.highpass_hz) && settled(key_.lowpass_hz) &&
         settled(attack_) && settled(release_) && settled(threshold_) && settled(ratio_) && settled(knee_) &&
         settled(range_) && settled(makeup_);
}

void Compressor::process_frames(std::span<Frame> frames, std::span<const KeyInputs> inputs) {
  std::size_t i = 0;
  while (i < frames.size()) {
    if (control_due(countdown_)) control();
    std::size_t n = std::min(static_cast<std::size_t>(countdown_) + 1, frames.size() - i);
    countdown_ -= static_cast<std::uint32_t>(n - 1);
    // Steady, the ticks change nothing the frames read: they are taken ahead, and the frames up
    // to LONGEST go as one piece, whose passes then run long.
    if (steady()) {
      // Past the first, a tick's control step finds nothing to change, once the key's decay too
      // is settled: the flushes it repeats touch memories that steady frames never step.
      bool repeats = false;
      while (n + PERIOD <= LONGEST && i + n < frames.size()) {
        control_due(countdown_);  // due: the piece reached the tick
        if (!repeats) {
          control();
          repeats = settled(key_.decay);
        }
        const std::size_t m = std::min(PERIOD, frames.size() - i - n);
        countdown_ -= static_cast<std::uint32_t>(m - 1);
        n += m;
      }
    }
    piece(frames.subspan(i, n), inputs.subspan(i, n));
    i += n;
  }
}

void Compressor::piece(std::span<Frame> frames, std::span<const KeyInputs> inputs) {
  const std::size_t n = frames.size();
  if (n > LONGEST || (n > PERIOD && !steady())) fatal("internal error: compressor piece longer than a control period");
  const std::size_t packs = (n + 3) / 4 * 4;
  // Levels, their dB values and the gains in three passes: the logarithms and powers of ten
  // then run a pack of frames at a time.
  alignas(32) std::array<double, LONGEST> levels, dbs;
  std::fill(levels.begin() + static_cast<std::ptrdiff_t>(n), levels.begin() + static_cast<std::ptrdiff_t>(packs), 1.0);
  if (detector_ == Detector::Peak && key_.plain()) {
    // The key as `signal` gives it, without a call per frame, four frames to a vector: the larger
    // magnitude, the left one where the right one is NaN, as `peak` takes it.
    const float g = key_.gain;
    const __m128 gv = _mm_set1_ps(g), sign = _mm_set1_ps(-0.0f);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
      const __m128 a = _mm_mul_ps(_mm_loadu_ps(&frames[j].left), gv);
      const __m128 b = _mm_mul_ps(_mm_loadu_ps(&frames[j + 2].left), gv);
      const __m128 l = _mm_andnot_ps(sign, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128 r = _mm_andnot_ps(sign, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
      const __m128 left = _mm_or_ps(_mm_cmpunord_ps(r, r), _mm_cmpgt_ps(l, r));
      const __m128 p = _mm_or_ps(_mm_and_ps(left, l), _mm_andnot_ps(left, r));
      _mm_store_pd(levels.data() + j, _mm_cvtps_pd(p));
      _mm_store_pd(levels.data() + j + 2, _mm_cvtps_pd(_mm_movehl_ps(p, p)));
    }
    for (; j < n; ++j) levels[j] = peak(frames[j].left * g, frames[j].right * g);
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      const Frame key = key_.signal(frames[j], inputs[j]);
      if (detector_ == Detector::Rms) {
        const double l = key.left, r = key.right;
        const double m = (l * l + r * r) / 2.0;
        rms_ = m + (rms_ - m) * rms_coefficient_;
        levels[j] = std::sqrt(rms_);
      } else {
        levels[j] = peak(key.left, key.right);
      }
    }
  }
  const bool still = settled(threshold_) && settled(ratio_) && settled(knee_) && settled(range_) && settled(makeup_);
  // With the settings still, levels below the knee's foot ask for no change whatever their dB
  // value, which -inf gives as well.
  const double quiet = still ? below_level(threshold_.current - knee_.current / 2.0) : 0.0;
  if (simd::avx2())
    levels_db_avx2(levels.data(), dbs.data(), packs, quiet);
  else
    levels_db<simd::Sse>(levels.data(), dbs.data(), packs, quiet);

  alignas(32) std::array<double, LONGEST> totals;
  std::fill(totals.begin() + static_cast<std::ptrdiff_t>(n), totals.begin() + static_cast<std::ptrdiff_t>(packs), 0.0);
  bool same = true;
  if (still) {
    // Nothing to smooth: the same arithmetic on the settled values.
    const double threshold = threshold_.current, slope = 1.0 / ratio_.current - 1.0, knee = knee_.current;
    const double floor = -range_.current, makeup = makeup_.current;
    // The levels' gain changes take no state: they are found ahead of the follower's recursion.
    alignas(32) std::array<double, LONGEST> wanted;
    knee_gains(dbs.data(), wanted.data(), packs, threshold, slope, knee, floor);
    // In locals, unrolled: the coefficients then stay in registers and the loop's own steps are few.
    double gain = gain_;
    const double attack = attack_coefficient_, release = release_coefficient_;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < n; ++j) {
      gain = follow_gain(gain, wanted[j], attack, release);
      totals[j] = makeup + gain;
    }
    gain_ = gain;
    // Apart from the recursion: a piece's first total mostly differs already.
    same = std::all_of(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(n),
                       [this](double t) { return std::bit_cast<std::uint64_t>(t) == total_cache_; });
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      threshold_.advance(1);
      ratio_.advance(1);
      knee_.advance(1);
      const double g = knee_gain(dbs[j] - threshold_.current, 1.0 / ratio_.current - 1.0, knee_.current);
      range_.advance(1);
      gain_ = follow_gain(gain_, larger(g, -range_.current), attack_coefficient_, release_coefficient_);
      makeup_.advance(1);
      totals[j] = makeup_.current + gain_;
      same = same && std::bit_cast<std::uint64_t>(totals[j]) == total_cache_;
    }
  }
  if (same) {
    for (Frame& f : frames) f = {f.left * total_gain_, f.right * total_gain_};
    return;
  }
  alignas(32) std::array<double, LONGEST> gains;
  if (simd::avx2())
    db_gains_avx2(totals.data(), gains.data(), packs);
  else
    db_gains<simd::Sse>(totals.data(), gains.data(), packs);
  // Two frames to a vector, each gain rounded to single precision.
  std::size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    const __m128 g = _mm_cvtpd_ps(_mm_load_pd(gains.data() + j));
    _mm_storeu_ps(&frames[j].left, _mm_mul_ps(_mm_loadu_ps(&frames[j].left), _mm_unpacklo_ps(g, g)));
  }
  if (j < n) {
    const auto g = static_cast<float>(gains[j]);
    frames[j] = {frames[j].left * g, frames[j].right * g};
  }
  total_cache_ = std::bit_cast<std::uint64_t>(totals[n - 1]);
  total_gain_ = static_cast<float>(gains[n - 1]);
}

void Compressor::set(std::size_t index, double value) {
  util::Smooth* own[] = {&threshold_, &ratio_, &knee_, &attack_, &release_, &makeup_, &range_};
  if (index < KEY)
    own[index]->target = value;
  else
    key_.set(index - KEY, value);
}

void Compressor::reset() {
  key_.reset();
  rms_ = 0.0;
  gain_ = 0.0;
}

}  // namespace tesk::chain::dynamics
