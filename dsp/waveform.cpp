#include "dsp/waveform.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "dsp/fatal.h"
#include "dsp/simd.h"

#include <immintrin.h>

namespace tesk::waveform {
namespace {

constexpr double BLOCK = 128.0;
constexpr std::size_t BLOCK_GROUPS = static_cast<std::size_t>(BLOCK) / 4;
// The frames of a whole block that eight varying lanes keep in single precision: all but the last three.
constexpr std::size_t WHOLE_SINGLES = static_cast<std::size_t>(BLOCK) - 3;
constexpr float PRECISE_STEPS = 0.3f;  // below this many steps per frame, reads interpolate higher
constexpr float SIX_POINT_STEPS = 0.16f;

std::uint32_t points_for(double rate) {
  if (rate <= 24000.0) return 2048;
  if (rate <= 88200.0) return 4096;
  return 16384;
}

// Highest harmonic the level may hold, before the limit of N/2 - 1.
std::uint32_t band_limit(std::uint32_t level, std::uint32_t points) {
  const float exponent = -static_cast<float>(level) * 400.0f / 1200.0f;
  const float product = static_cast<float>(std::pow(2.0, static_cast<double>(exponent))) *
                        static_cast<float>(points / 2);
  return static_cast<std::uint32_t>(product);
}

// Sine coefficient of harmonic h, 0 for harmonics the shape lacks.
float coefficient(std::uint8_t kind, std::uint32_t h) {
  constexpr float PI = std::numbers::pi_v<float>;
  const auto hf = static_cast<float>(h);
  switch (kind) {
    case SINE:
      return h == 1 ? 1.0f : 0.0f;
    case SQUARE:
      if (h == 1) return 1.2732394933700562f;
      return h % 2 ? 4.0f / (hf * PI) : 0.0f;
    case SAWTOOTH:
      if (h == 1) return 0.6366197466850281f;
      return 2.0f / (hf * PI) * (h % 2 ? 1.0f : -1.0f);
    case TRIANGLE:
      if (h == 1) return 0.8105694055557251f;
      if (h % 2 == 0) return 0.0f;
      return 8.0f / (hf * hf * PI * PI) * ((h - 1) / 2 % 2 ? -1.0f : 1.0f);
  }
  return 0.0f;
}

// In-place radix-2 inverse transform, unscaled.
void inverse_fft(std::vector<double>& re, std::vector<double>& im) {
  const std::size_t n = re.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t size = 2; size <= n; size <<= 1) {
    const double angle = 2.0 * std::numbers::pi / static_cast<double>(size);
    const double step_re = std::cos(angle), step_im = std::sin(angle);
    const std::size_t half = size / 2;
    for (std::size_t start = 0; start < n; start += size) {
      double w_re = 1.0, w_im = 0.0;
      for (std::size_t k = 0; k < half; ++k) {
        const std::size_t a = start + k, b = a + half;
        const double v_re = re[b] * w_re - im[b] * w_im;
        const double v_im = re[b] * w_im + im[b] * w_re;
        re[b] = re[a] - v_re;
        im[b] = im[a] - v_im;
        re[a] += v_re;
        im[a] += v_im;
        const double next_re = w_re * step_re - w_im * step_im;
        w_im = w_re * step_im + w_im * step_re;
        w_re = next_re;
      }
    }
  }
}

// One level from its harmonics 1..highest.
void build_level(std::uint8_t kind, std::uint32_t highest, float* out, std::uint32_t points) {
  std::vector<double> re(points, 0.0), im(points, 0.0);
  const double n = points;
  for (std::uint32_t h = 1; h <= highest; ++h) {
    const double c = coefficient(kind, h);
    im[h] = -c * n;
    im[points - h] = c * n;
  }
  inverse_fft(re, im);
  for (std::uint32_t i = 0; i < points; ++i) out[i] = static_cast<float>(re[i] / n);
}

std::uint64_t truncated(double position) {
  if (!(position > 0.0)) return 0;
  if (position >= 0x1p64) return UINT64_MAX;
  return static_cast<std::uint64_t>(position);
}

template <class T>
[[gnu::noinline, gnu::cold]] T wrap_far(T p, T n) {
  T r = std::fmod(p, n);
  if (r < T(0)) r += n;
  return r;
}

template <class T>
inline T wrap(T p, T n) {
  if (p >= n) {
    if (p < n + n) return p - n;
  } else if (p < T(0)) {
    if (p >= -n) return p + n;
  } else {
    return p;
  }
  return wrap_far(p, n);
}

double lagrange4(const float* y, std::uint64_t i, std::uint32_t n, double x) {
  const auto at = [&](std::uint64_t k) { return static_cast<double>(y[(i + n - 1 + k) % n]); };
  const double ym = at(0), y0 = at(1), y1 = at(2), y2 = at(3);
  return -x * (x - 1.0) * (x - 2.0) / 6.0 * ym + (x + 1.0) * (x - 1.0) * (x - 2.0) / 2.0 * y0 -
         (x + 1.0) * x * (x - 2.0) / 2.0 * y1 + (x + 1.0) * x * (x - 1.0) / 6.0 * y2;
}

double lagrange6(const float* y, std::uint64_t i, std::uint32_t n, double x) {
  double sum = 0.0;
  for (int k = -2; k <= 3; ++k) {
    double weight = 1.0;
    for (int j = -2; j <= 3; ++j)
      if (j != k) weight *= (x - j) / static_cast<double>(k - j);
    sum += weight * static_cast<double>(y[(i + n - 2 + static_cast<std::uint64_t>(k + 2)) % n]);
  }
  return sum;
}

}  // namespace

std::expected<WaveTable, Error> WaveTable::create(std::uint8_t kind, double rate) {
  if (!std::isfinite(rate) || !(rate > 0.0)) return std::unexpected(Error::InvalidSampleRate);
  const auto rate32 = static_cast<float>(rate);
  if (!std::isfinite(rate32) || rate32 == 0.0f) return std::unexpected(Error::InvalidSampleRate);
  WaveTable t;
  t.points = points_for(rate);
  t.hz_per_step = static_cast<float>(rate / t.points);
  t.steps_per_hz = static_cast<float>(t.points / rate);
  if (t.hz_per_step == 0.0f || !std::isfinite(t.steps_per_hz)) return std::unexpected(Error::InvalidSampleRate);
  if (kind >= KINDS) return std::unexpected(Error::InvalidParameter);

  t.levels = 3 * static_cast<std::uint32_t>(std::countr_zero(t.points));
  t.len = t.levels * t.points;
  t.data.assign(t.len, 0.0f);
  float* data = t.data.data();
  for (std::uint32_t l = 0; l < t.levels; ++l) {
    const std::uint32_t d = band_limit(l, t.points);
    if (d == 0) continue;
    float* out = data + static_cast<std::size_t>(l) * t.points;
    if (kind == SINE && l > 0)
      std::copy(data, data + t.points, out);
    else
      build_level(kind, std::min(d, t.points / 2 - 1), out, t.points);
  }

  // Every level takes level 0's factor so the levels keep their relative loudness.
  float peak = 0.0f;
  for (std::uint32_t i = 0; i < t.points; ++i) peak = std::max(peak, std::fabs(data[i]));
  const float scale = peak > 0.0f ? 1.0f / peak : 1.0f;
  for (float& v : t.data) v *= scale;

  t.sine_limit = kind == SINE ? static_cast<float>(rate / 4.0) : 0.0f;
  if (kind != SINE) t.pair_levels();
  return t;
}

void WaveTable::pair_levels() {
  const std::size_t n = points;
  pairs.assign(2 * static_cast<std::size_t>(levels) * (n + 1), 0.0f);
  for (std::uint32_t l = 0; l < levels; ++l) {
    const float* lo = level(l);
    const float* hi = level(std::min(l + 1, levels - 1));
    float* to = pairs.data() + 2 * l * (n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      to[2 * i] = lo[i];
      to[2 * i + 1] = hi[i];
    }
    to[2 * n] = lo[0];
    to[2 * n + 1] = hi[0];
  }
}

std::expected<WaveTable, Error> WaveTable::canonical_sine(double rate) {
  auto table = create(SINE, rate);
  if (!table) return table;
  const std::uint32_t n = table->points;
  std::vector<float> cycle(n);
  for (std::uint32_t i = 0; i < n; ++i)
    cycle[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * i / static_cast<double>(n)));
  for (std::uint32_t l = 0; l < table->levels; ++l) {
    float* level = table->data.data() + static_cast<std::size_t>(l) * n;
    if (level[n / 4] != 0.0f) std::copy(cycle.begin(), cycle.end(), level);
  }
  return table;
}

namespace {

// Which two levels a frequency reads and how far between them.
struct LevelMix {
  std::uint32_t lo, hi;
  float fraction;
};

LevelMix level_mix(const WaveTable& t, float hz) {
  float lambda = 3.0f * std::log2(std::fabs(hz) / t.hz_per_step) + 1.0f;
  if (!(lambda > 0.0f)) lambda = 0.0f;  // hz 0 gives -inf
  lambda = std::min(lambda, static_cast<float>(t.levels - 1));
  const auto lo = static_cast<std::uint32_t>(lambda);
  return {lo, std::min(lo + 1, t.levels - 1), lambda - static_cast<float>(lo)};
}

}  // namespace

WaveTable::Reading WaveTable::reading(float hz) const {
  if (std::fabs(steps_per_hz * hz) < PRECISE_STEPS) return precise_reading(hz);
  if (std::fabs(hz) < sine_limit) return {Reading::Single, hz, data.data(), nullptr, 0.0f, 0};
  const LevelMix m = level_mix(*this, hz);
  return {Reading::Mixed, hz, level(m.lo), level(m.hi), m.fraction, 2 * m.lo * (points + 1)};
}

float WaveTable::sample(double position, float hz) const { return read(reading(hz), position); }

float WaveTable::sample_precise(double position, float hz) const {
  const float steps = std::fabs(hz * steps_per_hz);
  const std::uint64_t i = truncated(position);
  const double x = position - static_cast<double>(i);
  const auto read = [&](const float* y) {
    if (steps >= PRECISE_STEPS) {
      const double a = y[i % points], b = y[(i + 1) % points];
      return a + (b - a) * x;
    }
    if (steps >= SIX_POINT_STEPS) return lagrange4(y, i, points, x);
    return lagrange6(y, i, points, x);
  };
  const LevelMix m = level_mix(*this, hz);
  const double lo = read(level(m.lo)), hi = read(level(m.hi));
  return static_cast<float>(lo + (hi - lo) * static_cast<double>(m.fraction));
}

std::expected<WaveBank, Error> WaveBank::create(double rate) {
  WaveBank bank;
  for (std::uint8_t kind = 0; kind < KINDS; ++kind) {
    auto t = WaveTable::create(kind, rate);
    if (!t) return std::unexpected(t.error());
    bank.tables[kind] = std::move(*t);
  }
  return bank;
}

const WaveTable& WaveBank::table(std::uint8_t kind) const {
  if (kind >= KINDS) fatal("internal error: wave kind out of range");
  return tables[kind];
}

namespace {

// The read positions of `count` frames in block mode, and the phase stepped past them: four
// positions at a time in single precision, re-anchored exactly at the block's end. A block
// restarted at every frame, as a moving pitch restarts it, makes only its first cached position.
// The block's state is held in locals so that the phase's dependency chain stays in registers.
// With `Groups`, the frames of a group of four that keep one increment take their cached positions
// at once (a drifting pitch mostly keeps its single-precision increment for several frames); only
// the last of them leaves the phase, which a block reads only as it starts.
template <bool Groups = false>
TESK_INLINE void blocked_positions(Oscillator& o, std::uint32_t points, std::uint64_t frame, std::size_t count,
                       const float* increment, double* positions) {
  const double n = points;
  const auto nf = static_cast<float>(points);
  const auto block = static_cast<std::uint64_t>(BLOCK);
  bool valid = o.cache_valid;
  std::uint64_t start = o.block_start, len = o.block_len, len4 = o.block_len4;
  double base = o.block_base, p = o.position;
  float base_f = o.block_base_f, block_inc = o.block_increment;
  std::array<float, 4> cached = o.cached;
  std::uint8_t ready = o.ready;
  // The phase in single precision, which a block anchored at every frame carries from frame to
  // frame: a sum of two floats rounded to double and then to float is their float sum, so that
  // the phase's dependency chain is one single-precision addition.
  float p_f = static_cast<float>(p);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t f = frame + k;
    const float increment_k = increment[k];
    const double inc = increment_k;
    float first = cached[0];
    if (!valid || f >= start + len || increment_k != block_inc) {
      base = p;
      base_f = p_f;
      first = wrap(base_f, nf);
      cached[0] = first;
      ready = 1;
      start = f;
      len = block - f % block;
      len4 = len & ~std::uint64_t{3};
      block_inc = increment_k;
      valid = true;
    }
    std::uint64_t a = f - start;
    double read;
    float read_f = 0.0f;
    if (a < len4) {
      const auto lane = static_cast<std::uint8_t>(a % 4);
      bool grouped = false;
      if constexpr (Groups) {
        if (lane == 0 && a + 4 <= len4 && count - k >= 4 && increment[k + 1] == increment_k) {
          // How many of the group's frames keep the increment, and the lanes moved whatever that
          // is, so that no branch waits on it.
          const std::size_t held = 2 + static_cast<std::size_t>(increment[k + 2] == increment_k) *
                                           (1 + static_cast<std::size_t>(increment[k + 3] == increment_k));
          for (; ready < 4; ++ready) cached[ready] = wrap(base_f + static_cast<float>(ready) * increment_k, nf);
          for (std::size_t l = 0; l < 4; ++l) positions[k + l] = cached[l];
          read_f = cached[held - 1];
          const float step = 4.0f * increment_k;
          for (float& c : cached) {
            // Within less than a table a step wraps with one subtraction.
            const float q = c + step;
            const float moved = step < nf ? (q >= nf ? q - nf : q) : wrap(q, nf);
            c = held == 4 ? moved : c;
          }
          k += held - 1;
          a += held - 1;
          grouped = true;
        }
      }
      if (!grouped) {
        if (lane == 0) {
          read_f = first;
        } else {
          for (; ready <= lane; ++ready) cached[ready] = wrap(base_f + static_cast<float>(ready) * increment_k, nf);
          read_f = cached[lane];
          if (lane == 3)
            for (float& c : cached) c = wrap(c + 4.0f * increment_k, nf);
        }
      }
      read = read_f;
    } else {
      read = wrap(base + static_cast<double>(a) * inc, n);
    }
    positions[k] = read;
    const double s = read + inc;
    if (a + 1 != len && a < len4 && s >= 0.0 && s < n) [[likely]] {
      p = s;
      p_f = read_f + increment_k;
    } else {
      p = a + 1 == len ? wrap(base + inc * static_cast<double>(len), n) : wrap(s, n);
      p_f = static_cast<float>(p);
    }
  }
  o.cache_valid = valid;
  o.block_start = start;
  o.block_len = len;
  o.block_len4 = len4;
  o.block_base = base;
  o.block_base_f = base_f;
  o.block_increment = block_inc;
  o.cached = cached;
  o.ready = ready;
  o.position = p;
}

// The cached positions of a block not yet made.
TESK_INLINE void fill_lanes(Oscillator& o, std::uint32_t points) {
  const auto nf = static_cast<float>(points);
  for (; o.ready < 4; ++o.ready) o.cached[o.ready] = wrap(o.block_base_f + static_cast<float>(o.ready) * o.block_increment, nf);
}

// A block anchored at `frame` with every cached position made, as stepping its first frame in
// block mode and then `fill_lanes` leave it but for the phase, which the grouped reads that always
// follow set as they leave; the four positions are made and wrap side by side.
// With `First` the frame is known to be a block's first, which leaves the whole block to it.
template <bool First = false>
TESK_INLINE void anchor(Oscillator& o, std::uint32_t points, std::uint64_t frame, float increment) {
  using simd::v4f;
  const auto nf = static_cast<float>(points);
  const auto block = static_cast<std::uint64_t>(BLOCK);
  const double base = o.position;
  const auto base_f = static_cast<float>(base);
  const v4f first = {base_f, base_f, base_f, base_f};
  // Lane 0 is the base itself: adding a zero would turn -0 into +0.
  const v4f stepped = first + v4f{increment, increment, increment, increment} * v4f{0.0f, 1.0f, 2.0f, 3.0f};
  const v4f lanes = __builtin_shufflevector(first, stepped, 0, 5, 6, 7);
  const v4f n = {nf, nf, nf, nf};
  // Mostly every lane is inside the table already, which the wraps would leave as it is.
  v4f at = lanes;
  if (_mm_movemask_ps((__m128)((lanes >= n) | (lanes < v4f{}))) != 0) {
    if (_mm_movemask_ps((__m128)((lanes >= n + n) | (lanes < -n))) == 0) [[likely]] {
      at = lanes >= n ? lanes - n : (lanes < v4f{} ? lanes + n : lanes);
    } else {
      for (int j = 0; j < 4; ++j) at[j] = wrap(lanes[j], nf);
    }
  }
  std::memcpy(o.cached.data(), &at, sizeof at);
  o.ready = 4;
  o.cache_valid = true;
  o.block_start = frame;
  o.block_len = First ? block : block - frame % block;
  o.block_len4 = First ? block : o.block_len & ~std::uint64_t{3};
  o.block_base = base;
  o.block_base_f = base_f;
  o.block_increment = increment;
}

// A new base's level offset, made out of line so that the test for one inlines where it is taken.
[[gnu::noinline]] double new_offset(const WaveTable& table, float base) {
  return 3.0 * std::log2(std::fabs(static_cast<double>(base)) / table.hz_per_step) + 1.0;
}

}  // namespace

TESK_INLINE double Oscillator::level_offset(const WaveTable& table, float base) {
  if (offset_table != &table || !(offset_base == base) || !(offset_step == table.hz_per_step)) {
    offset = new_offset(table, base);
    offset_table = &table;
    offset_base = base;
    offset_step = table.hz_per_step;
  }
  return offset;
}

TESK_INLINE const WaveTable::Reading& Oscillator::cached_reading(const WaveTable& table, float hz) {
  if (reading_table != &table || !(reading_hz == hz)) {
    last_reading = table.reading(hz);
    reading_table = &table;
    reading_hz = hz;
  }
  return last_reading;
}

float Oscillator::next_with_increment(const WaveTable& table, std::uint64_t frame, bool exact, float hz,
                                      float increment) {
  if (exact) return step(table, cached_reading(table, increment / table.steps_per_hz), false, frame, increment);
  if (increment < PRECISE_STEPS) return step(table, table.precise_reading(hz), false, frame, increment);
  return step(table, cached_reading(table, hz), true, frame, increment);
}

namespace {

// Whether a run reads its blocks four frames at a time: inside a block the cached positions step
// four frames at a time, and within less than a table a step wraps with one subtraction or
// addition, which four lanes do alike.
bool grouped(const WaveTable& table, const WaveTable::Reading& reading, bool blocked, float increment) {
  return blocked && reading.mode != WaveTable::Reading::Precise &&
         std::fabs(4.0f * increment) < static_cast<float>(table.points);
}

// Whether the frame lies in the block kept for the increment.
TESK_INLINE bool in_block(const Oscillator& o, std::uint64_t frame, float increment) {
  return o.cache_valid && frame < o.block_start + o.block_len && increment == o.block_increment;
}

// Whether a block anchored at the frame holds a group.
TESK_INLINE bool room_for_group(std::uint64_t frame) {
  return static_cast<std::uint64_t>(BLOCK) - frame % static_cast<std::uint64_t>(BLOCK) >= 4;
}

}  // namespace

// Whether the frame lies in a block of the increment, anchoring one there when four frames or
// more are left to read in it.
TESK_INLINE bool Oscillator::enter_block(const WaveTable& table, std::uint64_t frame, std::size_t left,
                                         float increment) {
  if (in_block(*this, frame, increment)) return true;
  if (!room_for_group(frame) || left < 4) return false;
  anchor(*this, table.points, frame, increment);
  return true;
}

// The phase after grouped reads up to `end` frames into the block, the last read at `last`.
TESK_INLINE void Oscillator::leave_groups(const WaveTable& table, std::uint64_t end, float last, float increment) {
  const double inc = increment;
  const auto n = static_cast<double>(table.points);
  position = end == block_len ? wrap(block_base + inc * static_cast<double>(block_len), n)
                              : wrap(static_cast<double>(last) + inc, n);
}

void Oscillator::run(const WaveTable& table, std::uint64_t frame, std::size_t count, bool exact, float hz,
                     float increment, float* out) {
  const bool blocked = !exact && !(increment < PRECISE_STEPS);
  // The kept reading is used where it is rather than copied, which would stall on its stores.
  WaveTable::Reading precise;
  const WaveTable::Reading* kept = &precise;
  if (exact) {
    kept = &cached_reading(table, increment / table.steps_per_hz);
  } else if (blocked) {
    kept = &cached_reading(table, hz);
  } else {
    precise = table.precise_reading(hz);
  }
  const WaveTable::Reading& reading = *kept;
  const bool wide = grouped(table, reading, blocked, increment);
  std::size_t k = 0;
  while (k < count) {
    const std::uint64_t f = frame + k;
    if (wide && enter_block(table, f, count - k, increment)) {
      const std::uint64_t a = f - block_start;
      const auto lane = static_cast<std::size_t>(a % 4);
      if (a < block_len4 && count - k >= 4 - lane) {
        fill_lanes(*this, table.points);
        std::size_t done = 4 - lane;
        float last;
        if (lane == 0) {
          const auto groups =
              static_cast<std::size_t>(std::min<std::uint64_t>((block_len4 - a) / 4, (count - k) / 4));
          last = read_groups(table, reading, groups, out + k);
          done = 4 * groups;
        } else {
          // The rest of a group that began frame by frame, as a block does after its first frame.
          alignas(16) std::array<float, 4> y;
          last = read_groups(table, reading, 1, y.data());
          std::copy(y.begin() + static_cast<std::ptrdiff_t>(lane), y.end(), out + k);
        }
        leave_groups(table, a + done, last, increment);
        k += done;
        continue;
      }
    }
    out[k] = step(table, reading, blocked, f, increment);
    ++k;
  }
}

// How many whole groups a run reads from its first frame on, as `run` reads them, with its block
// anchored and lanes made for them; none where `run` would begin otherwise. It and the steps it
// and `finish_lead` take are inlined: every steady run of every voice takes them at each block.
TESK_INLINE std::size_t Oscillator::lead_groups(const WaveTable& table, std::uint64_t frame, std::size_t count,
                                                bool exact, float hz, float increment) {
  // The tests of `run`, the cheapest first.
  if (exact || !(increment >= PRECISE_STEPS) || !(4.0f * increment < static_cast<float>(table.points)) ||
      count < 4 || cached_reading(table, hz).mode == WaveTable::Reading::Precise)
    return 0;
  if (!in_block(*this, frame, increment)) {
    if (!room_for_group(frame)) return 0;
    // A block anchored here has every lane made and reads from its first group.
    anchor(*this, table.points, frame, increment);
    return static_cast<std::size_t>(std::min<std::uint64_t>(block_len4 / 4, count / 4));
  }
  const std::uint64_t a = frame - block_start;
  if (a % 4 != 0 || a >= block_len4) return 0;
  fill_lanes(*this, table.points);
  return static_cast<std::size_t>(std::min<std::uint64_t>((block_len4 - a) / 4, count / 4));
}

// The phase after a run's whole groups, and the frames after them.
TESK_INLINE void Oscillator::finish_lead(const SteadyRun& run, std::uint64_t frame, std::size_t count,
                                         std::size_t groups, float last) {
  const std::size_t done = 4 * groups;
  leave_groups(*run.table, frame + done - block_start, last, run.increment);
  if (done < count) this->run(*run.table, frame + done, count - done, run.exact, run.hz, run.increment, run.out + done);
}

namespace {

// What a run of grouped reads holds constant.
struct GroupRead {
  const float* lo;
  const float* hi;     // nullptr when reading one level
  const float* pairs;  // the levels' pairs, where the table has them
  simd::v4f fraction, n, step;
  simd::v4i mask;
};

// A reading's `GroupRead`, its upper level and pairs given (nullptr where not read).
TESK_INLINE GroupRead group_read_of(const WaveTable& table, const WaveTable::Reading& reading, float increment,
                                    const float* hi, const float* pairs) {
  const auto n = static_cast<float>(table.points);
  const float step = 4.0f * increment;
  const float f = reading.fraction;
  const int mask = static_cast<int>(table.points - 1);
  return {reading.lo, hi, pairs, simd::v4f{f, f, f, f}, simd::v4f{n, n, n, n}, simd::v4f{step, step, step, step},
          simd::v4i{mask, mask, mask, mask}};
}

TESK_INLINE GroupRead group_read(const WaveTable& table, const WaveTable::Reading& reading, float increment) {
  const bool mixed = reading.mode == WaveTable::Reading::Mixed;
  const float* pairs = mixed && !table.pairs.empty() ? table.pairs.data() + reading.paired : nullptr;
  return group_read_of(table, reading, increment, mixed ? reading.hi : nullptr, pairs);
}

// `group_read` of a reading known to mix two levels of a table with level pairs.
TESK_INLINE GroupRead pair_read(const WaveTable& table, const WaveTable::Reading& reading, float increment) {
  return group_read_of(table, reading, increment, reading.hi, table.pairs.data() + reading.paired);
}

// The positions of the next group: within less than a table a step wraps with one subtraction or
// addition.
TESK_INLINE simd::v4f advance(const GroupRead& g, simd::v4f p) {
  const simd::v4f q = p + g.step;
  return q >= g.n ? q - g.n : (q < simd::v4f{0.0f, 0.0f, 0.0f, 0.0f} ? q + g.n : q);
}

// Four indices (in range, so not negative) leave the register two at a time, which costs fewer
// moves than one at a time.
TESK_INLINE std::pair<std::uint64_t, std::uint64_t> split(simd::v4i i) {
  const auto a = (__m128i)i;
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(a)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a)))};
}

TESK_INLINE simd::v4f points_at(const float* y, std::uint64_t a01, std::uint64_t a23) {
  return simd::v4f{y[a01 & 0xffffffff], y[a01 >> 32], y[a23 & 0xffffffff], y[a23 >> 32]};
}

TESK_INLINE simd::v4f gather(const float* y, simd::v4i i) {
  const auto [i01, i23] = split(i);
  return points_at(y, i01, i23);
}

// One group of four frames at positions p.
template <bool Mixed>
TESK_INLINE simd::v4f read_group(const GroupRead& g, simd::v4f p) {
  using simd::v4f;
  using simd::v4i;
  const v4i i = __builtin_convertvector(p, v4i);
  const v4f x = p - __builtin_convertvector(i, v4f);
  const auto [a01, a23] = split(i & g.mask);
  const auto [b01, b23] = split((i + v4i{1, 1, 1, 1}) & g.mask);
  const v4f la = points_at(g.lo, a01, a23), lb = points_at(g.lo, b01, b23);
  const v4f y = la + (lb - la) * x;
  if constexpr (!Mixed) return y;
  const v4f ha = points_at(g.hi, a01, a23), hb = points_at(g.hi, b01, b23);
  const v4f h = ha + (hb - ha) * x;
  return y + (h - y) * g.fraction;
}

// The two neighbouring points of four reads, each pair from one load of eight bytes; the reads'
// first points are at i.
TESK_INLINE std::pair<simd::v4f, simd::v4f> neighbours(const float* y, simd::v4i i) {
  const auto [i01, i23] = split(i);
  const auto pair = [y](std::uint64_t at) {
    double v;
    std::memcpy(&v, y + at, sizeof v);
    return v;
  };
  const auto u = (simd::v4f)simd::v2d{pair(i01 & 0xffffffff), pair(i01 >> 32)};
  const auto w = (simd::v4f)simd::v2d{pair(i23 & 0xffffffff), pair(i23 >> 32)};
  return {__builtin_shufflevector(u, w, 0, 2, 4, 6), __builtin_shufflevector(u, w, 1, 3, 5, 7)};
}

// `advance` for a forward step, from positions in 0..n: the sum cannot fall below zero, and a
// shorter chain of operations bounds the loop over groups. The baseline form takes away n or +0
// (which leaves every sum as it is); the AVX2 form selects by the sign of the difference, which
// is negative exactly where the sum is below n.
template <bool Wide>
TESK_INLINE simd::v4f advance_forward(const GroupRead& g, simd::v4f p) {
  const simd::v4f q = p + g.step;
  if constexpr (Wide) {
    // As a select on the sign bit, which the blend takes straight from the difference.
    const simd::v4f t = q - g.n;
    return (simd::v4f)((simd::v4i)t < simd::v4i{0, 0, 0, 0} ? (simd::v4i)q : (simd::v4i)t);
  } else {
    return q - (simd::v4f)((q >= g.n) & (simd::v4i)g.n);
  }
}

// The positions of the next group, as `advance` gives them.
template <bool Forward, bool Wide>
TESK_INLINE simd::v4f next_group(const GroupRead& g, simd::v4f p) {
  if constexpr (Forward) return advance_forward<Wide>(g, p);
  return advance(g, p);
}

// One group read from its pairs of points, where no index is a level's last point.
template <bool Mixed>
TESK_INLINE simd::v4f read_pairs(const GroupRead& g, simd::v4i a, simd::v4f x) {
  const auto [la, lb] = neighbours(g.lo, a);
  const simd::v4f y = la + (lb - la) * x;
  if constexpr (!Mixed) return y;
  const auto [ha, hb] = neighbours(g.hi, a);
  const simd::v4f h = ha + (hb - ha) * x;
  return y + (h - y) * g.fraction;
}

TESK_INLINE simd::v8f joined(simd::v4f a, simd::v4f b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7); }

// Two groups at p and q = the group after p, their arithmetic in eight lanes.
template <bool Mixed>
TESK_INLINE simd::v8f read_pairs_of_two(const GroupRead& g, simd::v4f p, simd::v4f q) {
  using simd::v4i;
  using simd::v8f;
  const v8f both = joined(p, q);
  const auto i = __builtin_convertvector(both, simd::v8i);
  const v8f x = both - __builtin_convertvector(i, v8f);
  const v4i ip = __builtin_shufflevector(i, i, 0, 1, 2, 3) & g.mask;
  const v4i iq = __builtin_shufflevector(i, i, 4, 5, 6, 7) & g.mask;
  if (_mm_movemask_epi8((__m128i)((ip == g.mask) | (iq == g.mask))) != 0) [[unlikely]]
    return joined(read_group<Mixed>(g, p), read_group<Mixed>(g, q));
  const auto [la, lb] = neighbours(g.lo, ip);
  const auto [ma, mb] = neighbours(g.lo, iq);
  const v8f a = joined(la, ma), y = a + (joined(lb, mb) - a) * x;
  if constexpr (!Mixed) return y;
  const auto [ha, hb] = neighbours(g.hi, ip);
  const auto [ka, kb] = neighbours(g.hi, iq);
  const v8f c = joined(ha, ka), h = c + (joined(hb, kb) - c) * x;
  const float f = g.fraction[0];
  return y + (h - y) * v8f{f, f, f, f, f, f, f, f};
}

// How a run's groups read: one level, two levels point by point, or two from the levels' pairs.
enum Levels { ONE_LEVEL, TWO_LEVELS, LEVEL_PAIRS };

template <int L>
constexpr bool MIXES = L != ONE_LEVEL;

Levels levels_of(const GroupRead& g) {
  if (g.pairs != nullptr) return LEVEL_PAIRS;
  return g.hi != nullptr ? TWO_LEVELS : ONE_LEVEL;
}

// A read's lower and upper points and their neighbours, from the levels' pairs at point a.
TESK_INLINE simd::v4f pair_row(const float* pairs, std::uint64_t a) {
  simd::v4f r;
  std::memcpy(&r, pairs + 2 * a, sizeof r);
  return r;
}

// The reads of four rows of `pair_row`, transposed into the vectors of each point.
TESK_INLINE simd::v4f mix_rows(const GroupRead& g, simd::v4f r0, simd::v4f r1, simd::v4f r2, simd::v4f r3,
                               simd::v4f x) {
  const simd::v4f t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  const simd::v4f t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  const simd::v4f la = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), ha = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  const simd::v4f lb = __builtin_shufflevector(t1, t3, 0, 1, 4, 5), hb = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  const simd::v4f y = la + (lb - la) * x;
  const simd::v4f h = ha + (hb - ha) * x;
  return y + (h - y) * g.fraction;
}

// The same for two groups, row k holding the first group's read k and the second's, each lane
// mixing its levels by its own fraction.
TESK_INLINE simd::v8f mix_rows(simd::v8f r0, simd::v8f r1, simd::v8f r2, simd::v8f r3, simd::v8f x,
                               simd::v8f fraction) {
  using simd::v8f;
  const v8f t0 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
  const v8f t1 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
  const v8f t2 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
  const v8f t3 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
  const v8f la = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
  const v8f ha = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
  const v8f lb = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
  const v8f hb = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
  const v8f y = la + (lb - la) * x;
  const v8f h = ha + (hb - ha) * x;
  return y + (h - y) * fraction;
}

TESK_INLINE simd::v8f mix_rows(const GroupRead& g, simd::v8f r0, simd::v8f r1, simd::v8f r2, simd::v8f r3,
                               simd::v8f x) {
  const float f = g.fraction[0];
  return mix_rows(r0, r1, r2, r3, x, simd::v8f{f, f, f, f, f, f, f, f});
}

// One group read from the levels' pairs; a level's last pair is followed by its first, so that
// no read needs a wrap of its own.
TESK_INLINE simd::v4f read_level_pairs(const GroupRead& g, simd::v4f p) {
  const simd::v4i i = __builtin_convertvector(p, simd::v4i);
  const auto [a01, a23] = split(i & g.mask);
  return mix_rows(g, pair_row(g.pairs, a01 & 0xffffffff), pair_row(g.pairs, a01 >> 32),
                  pair_row(g.pairs, a23 & 0xffffffff), pair_row(g.pairs, a23 >> 32),
                  p - __builtin_convertvector(i, simd::v4f));
}

// Two groups at p and q = the group after p, their arithmetic in eight lanes.
TESK_INLINE simd::v8f read_level_pairs_of_two(const GroupRead& g, simd::v4f p, simd::v4f q) {
  const simd::v8f both = joined(p, q);
  const auto i = __builtin_convertvector(both, simd::v8i);
  const auto [a01, a23] = split(__builtin_shufflevector(i, i, 0, 1, 2, 3) & g.mask);
  const auto [b01, b23] = split(__builtin_shufflevector(i, i, 4, 5, 6, 7) & g.mask);
  const float* y = g.pairs;
  return mix_rows(g, joined(pair_row(y, a01 & 0xffffffff), pair_row(y, b01 & 0xffffffff)),
                  joined(pair_row(y, a01 >> 32), pair_row(y, b01 >> 32)),
                  joined(pair_row(y, a23 & 0xffffffff), pair_row(y, b23 & 0xffffffff)),
                  joined(pair_row(y, a23 >> 32), pair_row(y, b23 >> 32)), both - __builtin_convertvector(i, simd::v8f));
}

// One group at p into `out`, p moved on past it; the read position of its last frame.
template <int L, bool Forward, bool Wide>
TESK_INLINE float one_group(const GroupRead& g, simd::v4f& p, float* out) {
  using simd::v4f;
  using simd::v4i;
  v4f y;
  if constexpr (L == LEVEL_PAIRS) {
    y = read_level_pairs(g, p);
  } else {
    const v4i i = __builtin_convertvector(p, v4i);
    const v4i a = i & g.mask;
    const v4f x = p - __builtin_convertvector(i, v4f);
    y = _mm_movemask_epi8((__m128i)(a == g.mask)) != 0 ? read_group<MIXES<L>>(g, p) : read_pairs<MIXES<L>>(g, a, x);
  }
  std::memcpy(out, &y, sizeof y);
  const float last = p[3];
  p = next_group<Forward, Wide>(g, p);
  return last;
}

// The same for two groups, their arithmetic in eight lanes.
template <int L, bool Forward>
TESK_INLINE float two_groups(const GroupRead& g, simd::v4f& p, float* out) {
  const simd::v4f q = next_group<Forward, true>(g, p);
  simd::v8f y;
  if constexpr (L == LEVEL_PAIRS) {
    y = read_level_pairs_of_two(g, p, q);
  } else {
    y = read_pairs_of_two<MIXES<L>>(g, p, q);
  }
  std::memcpy(out, &y, sizeof y);
  p = next_group<Forward, true>(g, q);
  return q[3];
}

// The read position of the last frame. The phase and what the run holds constant are copied
// into locals, which the stores to `out` cannot alias, so that they stay in registers. The AVX2
// form reads two groups at a time.
template <int L, bool Forward, bool Wide>
TESK_INLINE float read_groups_of(const GroupRead& read, std::size_t groups, simd::v4f& phase, float* out) {
  const GroupRead g = read;
  simd::v4f p = phase;
  float last = 0.0f;
  std::size_t k = 0;
  if constexpr (Wide)
    for (; k + 2 <= groups; k += 2) last = two_groups<L, Forward>(g, p, out + 4 * k);
  for (; k < groups; ++k) last = one_group<L, Forward, Wide>(g, p, out + 4 * k);
  phase = p;
  return last;
}

template <int L, bool Wide>
TESK_INLINE float read_groups_at(const GroupRead& g, std::size_t groups, simd::v4f& p, float* out) {
  return g.step[0] > 0.0f ? read_groups_of<L, true, Wide>(g, groups, p, out)
                          : read_groups_of<L, false, Wide>(g, groups, p, out);
}

template <bool Wide>
TESK_INLINE float read_groups_in(const GroupRead& g, std::size_t groups, simd::v4f& p, float* out) {
  switch (levels_of(g)) {
    case LEVEL_PAIRS:
      return read_groups_at<LEVEL_PAIRS, Wide>(g, groups, p, out);
    case TWO_LEVELS:
      return read_groups_at<TWO_LEVELS, Wide>(g, groups, p, out);
    default:
      return read_groups_at<ONE_LEVEL, Wide>(g, groups, p, out);
  }
}

float read_groups_sse(const GroupRead& g, std::size_t groups, simd::v4f& p, float* out) {
  return read_groups_in<false>(g, groups, p, out);
}

TESK_AVX2 float read_groups_avx2(const GroupRead& g, std::size_t groups, simd::v4f& p, float* out) {
  return read_groups_in<true>(g, groups, p, out);
}

// Two oscillators' forward groups, one's after the other's in each step, so that each phase's
// chain overlaps the other's reads.
struct Beside {
  GroupRead read;
  simd::v4f phase;
  float* out;
  float last;
};

// Two rows of `pair_row` in one vector, the second taken straight into the upper half, and the
// upper half of a vector stored straight from it: GCC 12 would load or move each half apart.
// AVX2 forms only.
struct Four {
  float v[4];
};

TESK_INLINE simd::v8f pair_rows(const float* pairs_a, std::uint64_t a, const float* pairs_b, std::uint64_t b) {
  const simd::v4f lo = pair_row(pairs_a, a);
  simd::v8f r;
  asm("vinsertf128 $1, %2, %t1, %0" : "=x"(r) : "x"(lo), "m"(*reinterpret_cast<const Four*>(pairs_b + 2 * b)));
  return r;
}

TESK_INLINE void store_upper(float* to, simd::v8f y) {
  asm("vextractf128 $1, %1, %0" : "=m"(*reinterpret_cast<Four*>(to)) : "x"(y));
}

struct Eight {
  float v[8];
};

// `mix_rows` with the eight fractions x at `at`: each pair of rows mixes its points before the
// last turn, which takes x's lanes as two pairs each twice, each straight from memory in one
// instruction, and saves two turns of the rows. AVX2 forms only.
TESK_INLINE simd::v8f mix_row_pairs(simd::v8f r0, simd::v8f r1, simd::v8f r2, simd::v8f r3, const void* at,
                                    simd::v8f fraction) {
  using simd::v8f;
  const auto& x = *static_cast<const Eight*>(at);
  v8f x01, x23;
  asm("vmovddup %1, %0" : "=x"(x01) : "m"(x));
  asm("vpermilpd $15, %1, %0" : "=x"(x23) : "m"(x));
  // Each half: the lower points of two reads' levels, then their upper points.
  const v8f t0 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
  const v8f t1 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
  const v8f t2 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
  const v8f t3 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
  const v8f u01 = t0 + (t1 - t0) * x01, u23 = t2 + (t3 - t2) * x23;
  const v8f y = __builtin_shufflevector(u01, u23, 0, 1, 8, 9, 4, 5, 12, 13);
  const v8f h = __builtin_shufflevector(u01, u23, 2, 3, 10, 11, 6, 7, 14, 15);
  return y + (h - y) * fraction;
}

// Two runs reading the levels' pairs, and with `Third` a third beside them, in the AVX2 form. Each
// step's group of the two shares a vector, the first's frames in its lower half, so that one
// operation moves both phases and each arithmetic operation takes both groups; the third's phase
// steps in a vector of its own, and its reads take two steps' groups at a time. The phases run
// ahead of the reads by a ring of steps whose indices and fractions are kept in memory: the reads
// load their indices rather than moving them out of the vectors one by one, and no read waits on
// a phase's chain. Far enough ahead a read's index is no longer waiting in the store queue. With
// `Whole` the groups are a block's, known to the loops.
template <bool Third, bool Whole = false>
TESK_INLINE void read_pairs_ahead(Beside& first, Beside& second, Beside* third, std::size_t count) {
  const std::size_t groups = Whole ? BLOCK_GROUPS : count;
  using simd::v4f;
  using simd::v4i;
  using simd::v8f;
  using simd::v8i;
  constexpr std::size_t AHEAD = 8;
  const GroupRead& a = first.read;
  const GroupRead& b = second.read;
  const float* const pa = a.pairs;
  const float* const pb = b.pairs;
  const v8f step = joined(a.step, b.step), n = joined(a.n, b.n), fraction = joined(a.fraction, b.fraction);
  const v8i mask = __builtin_shufflevector(a.mask, b.mask, 0, 1, 2, 3, 4, 5, 6, 7);
  float* const out_a = first.out;
  float* const out_b = second.out;
  alignas(32) std::array<std::array<std::uint32_t, 8>, AHEAD> at;
  alignas(32) std::array<v8f, AHEAD> xs;
  v8f p = joined(first.phase, second.phase);
  v8f last{};
  // The third's, unused without it. Its phases of two steps share a vector, the first's in the
  // lower half, each half stepping one step at a time as the third alone steps, so that one
  // conversion and one store of each kind queue both steps.
  const GroupRead c = Third ? third->read : a;
  const v8f fraction_c = joined(c.fraction, c.fraction), step_c = joined(c.step, c.step), n_c = joined(c.n, c.n);
  const v8i mask_c = __builtin_shufflevector(c.mask, c.mask, 0, 1, 2, 3, 4, 5, 6, 7);
  float* const out_c = Third ? third->out : nullptr;
  alignas(32) std::array<std::array<std::uint32_t, 4>, AHEAD> at_c;
  alignas(32) std::array<v4f, AHEAD> xs_c;
  const v4f r0 = Third ? third->phase : v4f{};
  v8f r = joined(r0, advance_forward<true>(c, r0));
  v8f last_c{};
  // As `advance_forward` steps each half.
  const auto advance = [](v8f x, v8f by, v8f top) __attribute__((always_inline)) {
    const v8f q = x + by, t = q - top;
    return (v8f)((v8i)t < v8i{} ? (v8i)q : (v8i)t);
  };
  // The step after the last queued into `slot`.
  const auto queue = [&](std::size_t slot) __attribute__((always_inline)) {
    const v8i i = __builtin_convertvector(p, v8i);
    const v8i masked = i & mask;
    std::memcpy(at[slot].data(), &masked, sizeof masked);
    xs[slot] = p - __builtin_convertvector(i, v8f);
    last = p;
    p = advance(p, step, n);
  };
  // The third's two steps after the last it queued, into `slot` (even) and the slot after.
  const auto queue_third = [&](std::size_t slot) __attribute__((always_inline)) {
    const v8i j = __builtin_convertvector(r, v8i);
    const v8i masked = j & mask_c;
    std::memcpy(at_c[slot].data(), &masked, sizeof masked);
    const v8f x = r - __builtin_convertvector(j, v8f);
    std::memcpy(&xs_c[slot], &x, sizeof x);
    last_c = r;
    r = advance(advance(r, step_c, n_c), step_c, n_c);
  };
  const auto read = [&](std::size_t slot, std::size_t to) __attribute__((always_inline)) {
    const std::uint32_t* u = at[slot].data();
    const auto rows = [&](int k) __attribute__((always_inline)) {
      return pair_rows(pa, u[k], pb, u[k + 4]);
    };
    const v8f y = mix_row_pairs(rows(0), rows(1), rows(2), rows(3), &xs[slot], fraction);
    const v4f lo = __builtin_shufflevector(y, y, 0, 1, 2, 3);
    std::memcpy(out_a + to, &lo, sizeof lo);
    store_upper(out_b + to, y);
  };
  // The third's groups of two steps, the first's frames in the lower half.
  const auto read_third = [&](std::size_t slot, std::size_t to) __attribute__((always_inline)) {
    const std::uint32_t* u = at_c[slot].data();
    const std::uint32_t* w = at_c[slot + 1].data();
    const auto rows = [&](int k) __attribute__((always_inline)) {
      return pair_rows(c.pairs, u[k], c.pairs, w[k]);
    };
    // The two slots' fractions lie side by side.
    const v8f y = mix_row_pairs(rows(0), rows(1), rows(2), rows(3), &xs_c[slot], fraction_c);
    std::memcpy(out_c + to, &y, sizeof y);
  };
  const std::size_t lead = std::min(AHEAD, groups);
  for (std::size_t k = 0; k < lead; ++k) queue(k);
  if constexpr (Third)
    for (std::size_t k = 0; k < lead; k += 2) queue_third(k);
  // Two steps at a time (AHEAD is even), each slot read before the step AHEAD on is queued into it;
  // while steps are left to queue, a turn of the ring at a time, the slots fixed and untested.
  const auto two_steps = [&](std::size_t slot, std::size_t at, bool first, bool second)
                             __attribute__((always_inline)) {
    read(slot, 4 * at);
    read(slot + 1, 4 * at + 4);
    if constexpr (Third) read_third(slot, 4 * at);
    if (first) queue(slot);
    if (second) queue(slot + 1);
    // A third's step past the last, queued with the last, is never read.
    if constexpr (Third)
      if (first) queue_third(slot);
  };
  std::size_t k = 0;
  for (; k + 2 * AHEAD <= groups; k += AHEAD)
#pragma GCC unroll 4
    for (std::size_t slot = 0; slot < AHEAD; slot += 2) two_steps(slot, k + slot, true, true);
  // A last whole turn, as every run of whole blocks ends, reads what is queued and queues nothing.
  if (k + AHEAD == groups) {
#pragma GCC unroll 4
    for (std::size_t slot = 0; slot < AHEAD; slot += 2) two_steps(slot, k + slot, false, false);
    k = groups;
  }
  for (; k + 2 <= groups; k += 2) two_steps(k % AHEAD, k, k + AHEAD < groups, k + 1 + AHEAD < groups);
  if (k < groups) {
    const std::size_t slot = k % AHEAD;
    read(slot, 4 * k);
    if constexpr (Third) {
      const std::uint32_t* u = at_c[slot].data();
      const v4f y = mix_rows(c, pair_row(c.pairs, u[0]), pair_row(c.pairs, u[1]), pair_row(c.pairs, u[2]),
                             pair_row(c.pairs, u[3]), xs_c[slot]);
      std::memcpy(out_c + 4 * k, &y, sizeof y);
    }
  }
  first.phase = __builtin_shufflevector(p, p, 0, 1, 2, 3);
  second.phase = __builtin_shufflevector(p, p, 4, 5, 6, 7);
  first.last = last[3], second.last = last[7];
  // An odd number of steps queued one step past the last.
  if constexpr (Third) {
    if (groups % 2 == 0) {
      third->phase = __builtin_shufflevector(r, r, 0, 1, 2, 3), third->last = last_c[7];
    } else {
      third->phase = __builtin_shufflevector(last_c, last_c, 4, 5, 6, 7), third->last = last_c[3];
    }
  }
}

template <int A, int B, bool Wide>
TESK_INLINE void read_beside_of(Beside& first, Beside& second, std::size_t groups) {
  if constexpr (Wide && A == LEVEL_PAIRS && B == LEVEL_PAIRS)
    return read_pairs_ahead<false>(first, second, nullptr, groups);
  const GroupRead a = first.read, b = second.read;
  simd::v4f p = first.phase, q = second.phase;
  float* const out_a = first.out;
  float* const out_b = second.out;
  float last_a = 0.0f, last_b = 0.0f;
  std::size_t k = 0;
  if constexpr (Wide) {
    for (; k + 2 <= groups; k += 2) {
      last_a = two_groups<A, true>(a, p, out_a + 4 * k);
      last_b = two_groups<B, true>(b, q, out_b + 4 * k);
    }
  }
  for (; k < groups; ++k) {
    last_a = one_group<A, true, Wide>(a, p, out_a + 4 * k);
    last_b = one_group<B, true, Wide>(b, q, out_b + 4 * k);
  }
  first.phase = p, second.phase = q;
  first.last = last_a, second.last = last_b;
}

template <int A, bool Wide>
TESK_INLINE void read_beside_with(Beside& a, Beside& b, std::size_t groups) {
  switch (levels_of(b.read)) {
    case LEVEL_PAIRS:
      return read_beside_of<A, LEVEL_PAIRS, Wide>(a, b, groups);
    case TWO_LEVELS:
      return read_beside_of<A, TWO_LEVELS, Wide>(a, b, groups);
    default:
      return read_beside_of<A, ONE_LEVEL, Wide>(a, b, groups);
  }
}

template <bool Wide>
TESK_INLINE void read_beside_in(Beside& a, Beside& b, std::size_t groups) {
  switch (levels_of(a.read)) {
    case LEVEL_PAIRS:
      return read_beside_with<LEVEL_PAIRS, Wide>(a, b, groups);
    case TWO_LEVELS:
      return read_beside_with<TWO_LEVELS, Wide>(a, b, groups);
    default:
      return read_beside_with<ONE_LEVEL, Wide>(a, b, groups);
  }
}

void read_beside_sse(Beside& a, Beside& b, std::size_t groups) { read_beside_in<false>(a, b, groups); }

TESK_AVX2 void read_beside_avx2(Beside& a, Beside& b, std::size_t groups) { read_beside_in<true>(a, b, groups); }

// Three runs reading the levels' pairs forward, in the AVX2 form.
TESK_AVX2 void read_three_avx2(Beside& a, Beside& b, Beside& c, std::size_t groups) {
  read_pairs_ahead<true>(a, b, &c, groups);
}

// Two or three runs known to read a whole block forward from the levels' pairs, in the AVX2 form.
TESK_AVX2 void read_block_avx2(Beside& a, Beside& b) { read_pairs_ahead<false, true>(a, b, nullptr, 0); }
TESK_AVX2 void read_block_avx2(Beside& a, Beside& b, Beside& c) { read_pairs_ahead<true, true>(a, b, &c, 0); }

}  // namespace

// Four frames per group at the cached positions, advancing them by four increments after each
// group; the read position of the last frame.
float Oscillator::read_groups(const WaveTable& table, const WaveTable::Reading& reading, std::size_t groups,
                              float* out) {
  const GroupRead g = group_read(table, reading, block_increment);
  simd::v4f p;
  std::memcpy(&p, cached.data(), sizeof p);
  const float last = simd::avx2() ? read_groups_avx2(g, groups, p, out) : read_groups_sse(g, groups, p, out);
  std::memcpy(cached.data(), &p, sizeof p);
  return last;
}

TESK_AVX2 bool Oscillator::run_blocks(std::span<const SteadyRun> runs, std::uint64_t frame) {
  const auto whole = [&](const SteadyRun& r) __attribute__((always_inline)) {
    Oscillator& o = *r.oscillator;
    return !r.exact && r.increment >= PRECISE_STEPS && 4.0f * r.increment < static_cast<float>(r.table->points) &&
           !r.table->pairs.empty() && o.cached_reading(*r.table, r.hz).mode == WaveTable::Reading::Mixed &&
           !in_block(o, frame, r.increment);
  };
  if (!std::all_of(runs.begin(), runs.end(), whole)) return false;
  const auto start = [&](const SteadyRun& r, Beside& b) __attribute__((always_inline)) {
    Oscillator& o = *r.oscillator;
    anchor<true>(o, r.table->points, frame, r.increment);
    b.read = pair_read(*r.table, o.last_reading, r.increment);
    std::memcpy(&b.phase, o.cached.data(), sizeof b.phase);
    b.out = r.out;
  };
  // Each block read whole leaves the phase as its end does.
  const auto finish = [&](const SteadyRun& r, const Beside& b) __attribute__((always_inline)) {
    Oscillator& o = *r.oscillator;
    std::memcpy(o.cached.data(), &b.phase, sizeof b.phase);
    o.position = wrap(o.block_base + static_cast<double>(r.increment) * BLOCK, static_cast<double>(r.table->points));
  };
  std::size_t i = 0;
  // Two at a time, and the last three together.
  for (; runs.size() - i != 3; i += 2) {
    Beside a, b;
    start(runs[i], a);
    start(runs[i + 1], b);
    read_block_avx2(a, b);
    finish(runs[i], a);
    finish(runs[i + 1], b);
    if (i + 2 == runs.size()) return true;
  }
  Beside a, b, c;
  start(runs[i], a);
  start(runs[i + 1], b);
  start(runs[i + 2], c);
  read_block_avx2(a, b, c);
  finish(runs[i], a);
  finish(runs[i + 1], b);
  finish(runs[i + 2], c);
  return true;
}

void Oscillator::run_together(std::span<const SteadyRun> runs, std::uint64_t frame, std::size_t count) {
  // The oscillators have mostly left the cache since their last run: their lines are asked for
  // together, rather than each missed in turn between the reads.
  for (const SteadyRun& run : runs) {
    const char* o = reinterpret_cast<const char*>(run.oscillator);
    for (std::size_t at = 0; at < sizeof(Oscillator); at += 64) __builtin_prefetch(o + at, 1);
    __builtin_prefetch(o + sizeof(Oscillator) - 1, 1);
  }
  // At a steady pitch a voice's runs mostly each anchor a block at its first frame and read the
  // whole of it forward from the levels' pairs: those read side by side at once, without the
  // bookkeeping of runs that may begin or end inside a block.
  if (count == static_cast<std::size_t>(BLOCK) && frame % count == 0 && runs.size() > 1 && simd::avx2() &&
      run_blocks(runs, frame))
    return;
  // A run set up to read whole groups, and how many.
  struct Lead {
    const SteadyRun* run;
    std::size_t groups;
  };
  const auto alone = [&](const Lead& l) {
    Oscillator& o = *l.run->oscillator;
    o.finish_lead(*l.run, frame, count, l.groups,
                  o.read_groups(*l.run->table, o.last_reading, l.groups, l.run->out));
  };
  // Filled field by field: a cleared aggregate would cost a string store.
  const auto beside = [&](const Lead& l, Beside& b) {
    const Oscillator& o = *l.run->oscillator;
    b.read = group_read(*l.run->table, o.last_reading, o.block_increment);
    std::memcpy(&b.phase, o.cached.data(), sizeof b.phase);
    b.out = l.run->out;
  };
  // After `read` groups read beside others, what the run reads past them.
  const auto done = [&](const Lead& l, const Beside& b, std::size_t read) __attribute__((always_inline)) {
    Oscillator& o = *l.run->oscillator;
    std::memcpy(o.cached.data(), &b.phase, sizeof b.phase);
    float last = b.last;
    if (read < l.groups) last = o.read_groups(*l.run->table, o.last_reading, l.groups - read, l.run->out + 4 * read);
    o.finish_lead(*l.run, frame, count, l.groups, last);
  };
  const auto forward = [](const Lead& l) { return l.run->oscillator->block_increment > 0.0f; };
  const auto pair = [&](const Lead& x, const Lead& y) {
    if (!forward(x) || !forward(y)) {
      alone(x);
      alone(y);
      return;
    }
    Beside a, b;
    beside(x, a);
    beside(y, b);
    const std::size_t both = std::min(x.groups, y.groups);
    if (simd::avx2()) {
      read_beside_avx2(a, b, both);
    } else {
      read_beside_sse(a, b, both);
    }
    done(x, a, both);
    done(y, b, both);
  };
  const auto three = [&](const Lead& x, const Lead& y, const Lead& z) {
    if (simd::avx2() && forward(x) && forward(y) && forward(z)) {
      Beside a, b, c;
      beside(x, a);
      beside(y, b);
      beside(z, c);
      if (levels_of(a.read) == LEVEL_PAIRS && levels_of(b.read) == LEVEL_PAIRS && levels_of(c.read) == LEVEL_PAIRS) {
        const std::size_t all = std::min({x.groups, y.groups, z.groups});
        read_three_avx2(a, b, c, all);
        done(x, a, all);
        done(y, b, all);
        done(z, c, all);
        return;
      }
    }
    pair(x, y);
    alone(z);
  };
  // Runs wait to read beside others: two at a time, and the last three together where they can.
  std::array<Lead, 3> held;
  std::size_t waiting = 0;
  for (const SteadyRun& run : runs) {
    Oscillator& o = *run.oscillator;
    const std::size_t groups = o.lead_groups(*run.table, frame, count, run.exact, run.hz, run.increment);
    if (groups == 0) {
      o.run(*run.table, frame, count, run.exact, run.hz, run.increment, run.out);
      continue;
    }
    if (waiting == held.size()) {
      pair(held[0], held[1]);
      held[0] = held[2];
      waiting = 1;
    }
    held[waiting++] = {&run, groups};
  }
  if (waiting == 3) {
    three(held[0], held[1], held[2]);
  } else if (waiting == 2) {
    pair(held[0], held[1]);
  } else if (waiting == 1) {
    alone(held[0]);
  }
}

// One frame. Exact and slow reads advance the phase in double; the others step in block mode.
float Oscillator::step(const WaveTable& table, const WaveTable::Reading& reading, bool blocked, std::uint64_t frame,
                       float increment) {
  double read = position;
  if (blocked) {
    blocked_positions(*this, table.points, frame, 1, &increment, &read);
  } else {
    cache_valid = false;
    position = wrap(position + static_cast<double>(increment), static_cast<double>(table.points));
  }
  return table.read(reading, read);
}

namespace {

// The AVX2 pack set with each conversion in one instruction, which GCC 12 would split into
// halves through the stack.
struct AvxPacks : simd::Avx {
  static inline TESK_AVX2 D to_double(simd::v4f f) { return (D)_mm256_cvtps_pd((__m128)f); }
  static inline TESK_AVX2 D from_int(simd::v4i i) { return (D)_mm256_cvtepi32_pd((__m128i)i); }
  static inline TESK_AVX2 simd::v4f to_float(D a) { return (simd::v4f)_mm256_cvtpd_ps((__m256d)a); }
  static inline TESK_AVX2 simd::v4i truncate(D a) { return (simd::v4i)_mm256_cvttpd_epi32((__m256d)a); }
};

// Four packs turned about, lane l of pack j becoming lane j of pack l.
TESK_INLINE std::array<simd::v4f, 4> transposed(simd::v4f a, simd::v4f b, simd::v4f c, simd::v4f d) {
  const simd::v4f t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5), t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const simd::v4f t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5), t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  return {__builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t0, t2, 2, 3, 6, 7),
          __builtin_shufflevector(t1, t3, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
}

// Where four frames read, each at its own position and levels: the elements of their two
// points on the lower level and on the upper one, and the fractions between them.
struct Taps {
  simd::v4i la, lb, ha, hb;
  simd::v4f x, fraction;
  simd::v4i single;  // reading level 0 alone
};

// Four reads' whole positions and lower levels, and the fractions past them, from their positions
// and level positions.
struct Spots {
  simd::v4i i, lo, single;
  simd::v4f x, fraction;
};

// Without `Singles` no read takes level 0 alone and `singles` is not read.
template <class S, bool Singles = true>
TESK_INLINE Spots spots(const double* positions, const float* levels, const int* singles) {
  simd::v4f lambda;
  simd::v4i single{};
  std::memcpy(&lambda, levels, sizeof lambda);
  if constexpr (Singles) std::memcpy(&single, singles, sizeof single);
  const typename S::D p = S::load(positions);
  const simd::v4i i = S::truncate(p), lo = __builtin_convertvector(lambda, simd::v4i);
  return {i, lo, single, S::to_float(p - S::from_int(i)), lambda - __builtin_convertvector(lo, simd::v4f)};
}

template <class S>
TESK_INLINE Taps taps(const WaveTable& t, const double* positions, const float* levels, const int* singles) {
  const Spots s = spots<S>(positions, levels, singles);
  const int mask = static_cast<int>(t.points - 1);
  const simd::v4i masks = {mask, mask, mask, mask};
  const simd::v4i a = s.i & masks, b = (s.i + simd::v4i{1, 1, 1, 1}) & masks;
  const int top = static_cast<int>(t.levels - 1);
  const simd::v4i tops = {top, top, top, top};
  const simd::v4i hi = (s.lo + simd::v4i{1, 1, 1, 1}) > tops ? tops : s.lo + simd::v4i{1, 1, 1, 1};
  const int points = static_cast<int>(t.points);
  const simd::v4i n = {points, points, points, points};
  const simd::v4i low = s.single ? simd::v4i{0, 0, 0, 0} : s.lo * n, high = hi * n;
  return {low + a, low + b, high + a, high + b, s.x, s.fraction, s.single};
}

// The linear reads of `read` from the gathered points.
TESK_INLINE void mix(const Taps& t, simd::v4f la, simd::v4f lb, simd::v4f ha, simd::v4f hb, float* out) {
  const simd::v4f y = la + (lb - la) * t.x;
  const simd::v4f h = ha + (hb - ha) * t.x;
  const simd::v4f mixed = y + (h - y) * t.fraction;
  const simd::v4f result = t.single ? y : mixed;
  std::memcpy(out, &result, sizeof result);
}


// Four frames of `read_varying`. Where no read's second point wraps to its level's start, the
// pairs of points lie side by side; reads of level 0 alone need no upper level.
template <class S>
TESK_INLINE void read_four(const WaveTable& t, const double* positions, const float* lambda, const int* single,
                           float* out) {
  const float* d = t.data.data();
  const Taps p = taps<S>(t, positions, lambda, single);
  const simd::v4i one = {1, 1, 1, 1};
  if (_mm_movemask_ps((__m128)(p.lb != p.la + one)) != 0) [[unlikely]] {
    mix(p, gather(d, p.la), gather(d, p.lb), gather(d, p.ha), gather(d, p.hb), out);
    return;
  }
  const auto [la, lb] = neighbours(d, p.la);
  if (_mm_movemask_ps((__m128)p.single) == 0xf) {
    mix(p, la, lb, la, lb, out);
    return;
  }
  const auto [ha, hb] = neighbours(d, p.ha);
  mix(p, la, lb, ha, hb, out);
}

// Whole packs of four frames: `count` is a multiple of four.
void read_varying(const WaveTable& t, const double* positions, const float* lambda, const int* single,
                  std::size_t count, float* out) {
  for (std::size_t k = 0; k < count; k += 4) read_four<simd::Sse>(t, positions + k, lambda + k, single + k, out + k);
}

// The same with the positions taken four at a time.
TESK_AVX2 void read_varying_avx2(const WaveTable& t, const double* positions, const float* lambda, const int* single,
                                 std::size_t count, float* out) {
  for (std::size_t k = 0; k < count; k += 4) read_four<AvxPacks>(t, positions + k, lambda + k, single + k, out + k);
}

// The four reads of a pack of `read_pairs_varying` from the level pairs, each read's lower and
// upper points and their neighbours in one row; level 0's row where a read takes it alone. A
// level's pairs take points + 1 rows (points a power of two, 2^shift) and follow its last point
// with its first, so no read wraps.
TESK_INLINE std::array<std::uint64_t, 2> rows_of(const Spots& s, simd::v4i mask, int shift) {
  const simd::v4i level = s.lo & ~s.single;
  const auto [r01, r23] = split((level << shift) + level + (s.i & mask));
  return {r01, r23};
}

TESK_INLINE simd::v4f row_at(const float* pairs, std::uint64_t r) {
  simd::v4f v;
  std::memcpy(&v, pairs + 2 * r, sizeof v);
  return v;
}

template <class V, class I>
TESK_INLINE V mixed_rows(V la, V ha, V lb, V hb, V x, V fraction, I single) {
  const V y = la + (lb - la) * x;
  const V h = ha + (hb - ha) * x;
  const V mixed = y + (h - y) * fraction;
  return single ? y : mixed;
}

TESK_INLINE simd::v4f read_rows(const float* pairs, const Spots& s, simd::v4i mask, int shift) {
  const auto [r01, r23] = rows_of(s, mask, shift);
  const auto [la, ha, lb, hb] = transposed(row_at(pairs, r01 & 0xffffffff), row_at(pairs, r01 >> 32),
                                           row_at(pairs, r23 & 0xffffffff), row_at(pairs, r23 >> 32));
  return mixed_rows(la, ha, lb, hb, s.x, s.fraction, s.single);
}

// Two packs as one, lo in the low half: by the cast, no move clears the upper half first.
inline TESK_AVX2 simd::v8f halves(simd::v4f lo, simd::v4f hi) {
  return (simd::v8f)_mm256_insertf128_ps(_mm256_castps128_ps256((__m128)lo), (__m128)hi, 1);
}
inline TESK_AVX2 simd::v8i halves(simd::v4i lo, simd::v4i hi) {
  return (simd::v8i)_mm256_insertf128_si256(_mm256_castsi128_si256((__m128i)lo), (__m128i)hi, 1);
}

// Row a in the low half, row b in the high half.
inline TESK_AVX2 simd::v8f rows_at(const float* pairs, std::uint32_t a, std::uint32_t b) {
  return (simd::v8f)_mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(pairs + 2 * std::size_t{a})),
                                         _mm_loadu_ps(pairs + 2 * std::size_t{b}), 1);
}

// `transposed` in each half.
inline TESK_AVX2 std::array<simd::v8f, 4> transposed_halves(simd::v8f a, simd::v8f b, simd::v8f c, simd::v8f d) {
  const simd::v8f t0 = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
  const simd::v8f t1 = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
  const simd::v8f t2 = __builtin_shufflevector(c, d, 0, 8, 1, 9, 4, 12, 5, 13);
  const simd::v8f t3 = __builtin_shufflevector(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
  return {__builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13),
          __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15),
          __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13),
          __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15)};
}

// Eight positions' whole parts and the fractions past them: doubles split four at a time.
TESK_INLINE std::pair<simd::v8i, simd::v8f> whole_and_fraction(const double* positions) {
  using S = AvxPacks;
  const S::D p0 = S::load(positions), p1 = S::load(positions + 4);
  const simd::v4i i0 = S::truncate(p0), i1 = S::truncate(p1);
  return {halves(i0, i1), halves(S::to_float(p0 - S::from_int(i0)), S::to_float(p1 - S::from_int(i1)))};
}

// Positions in single precision, in eight lanes: a float's fraction past its whole part is exact,
// as its double's is, so both give the same.
TESK_INLINE std::pair<simd::v8i, simd::v8f> whole_and_fraction(const float* positions) {
  simd::v8f p;
  std::memcpy(&p, positions, sizeof p);
  const auto i = __builtin_convertvector(p, simd::v8i);
  return {i, p - __builtin_convertvector(i, simd::v8f)};
}

// Eight reads of `read_rows`, the first four in the low lanes: the levels, fractions and rows
// found in eight lanes.
template <bool Singles, class P>
TESK_INLINE simd::v8f read_rows_of_eight(const float* pairs, const P* positions, const float* levels,
                                         const int* singles, int mask, int shift) {
  using simd::v8f;
  using simd::v8i;
  const auto [whole, x] = whole_and_fraction(positions);
  v8f lambda;
  v8i single{};
  std::memcpy(&lambda, levels, sizeof lambda);
  if constexpr (Singles) std::memcpy(&single, singles, sizeof single);
  const v8i lo = __builtin_convertvector(lambda, v8i);
  const v8f fraction = lambda - __builtin_convertvector(lo, v8f);
  const v8i level = lo & ~single;
  const v8i m = {mask, mask, mask, mask, mask, mask, mask, mask};
  const v8i rows = (level << shift) + level + (whole & m);
  // The rows leave the register lane by lane, each then loaded into its half as one instruction.
  alignas(32) std::array<std::uint32_t, 8> at;
  std::memcpy(at.data(), &rows, sizeof rows);
  const v8f r0 = rows_at(pairs, at[0], at[4]), r1 = rows_at(pairs, at[1], at[5]);
  const v8f r2 = rows_at(pairs, at[2], at[6]), r3 = rows_at(pairs, at[3], at[7]);
  const auto [la, ha, lb, hb] = transposed_halves(r0, r1, r2, r3);
  return mixed_rows(la, ha, lb, hb, x, fraction, single);
}

// `read_varying` from the table's level pairs, each read's four points with one load; the AVX2
// form reads eight frames at a time, those before `from` (a multiple of eight) at the positions
// `singles` holds in single precision.
// With `Whole` the frames are a whole block's whose last three alone are not in `singles`, as eight
// lanes leave them, the counts known to the loops.
template <class S, bool Wide, bool Singles, bool Whole = false>
TESK_INLINE void read_pairs_varying(const WaveTable& t, const float* singles, std::size_t singles_from,
                                    const double* positions, const float* lambda, const int* single,
                                    std::size_t frames, float* out) {
  const std::size_t from = Whole ? WHOLE_SINGLES & ~std::size_t{7} : singles_from;
  const std::size_t count = Whole ? static_cast<std::size_t>(BLOCK) : frames;
  // In locals, which the stores to `out` cannot alias.
  const float* pairs = t.pairs.data();
  const int m = static_cast<int>(t.points - 1), shift = std::countr_zero(t.points);
  const simd::v4i mask = {m, m, m, m};
  std::size_t k = 0;
  if constexpr (Wide) {
    for (; k < from; k += 8) {
      const simd::v8f y =
          read_rows_of_eight<Singles>(pairs, singles + k, lambda + k, Singles ? single + k : nullptr, m, shift);
      std::memcpy(out + k, &y, sizeof y);
    }
    for (; k + 8 <= count; k += 8) {
      const simd::v8f y =
          read_rows_of_eight<Singles>(pairs, positions + k, lambda + k, Singles ? single + k : nullptr, m, shift);
      std::memcpy(out + k, &y, sizeof y);
    }
  }
  for (; k < count; k += 4) {
    const simd::v4f y =
        read_rows(pairs, spots<S, Singles>(positions + k, lambda + k, Singles ? single + k : nullptr), mask, shift);
    std::memcpy(out + k, &y, sizeof y);
  }
}

// `single` is nullptr where no read takes level 0 alone.
void read_pairs_varying_sse(const WaveTable& t, const double* positions, const float* lambda, const int* single,
                            std::size_t count, float* out) {
  if (single != nullptr)
    return read_pairs_varying<simd::Sse, false, true>(t, nullptr, 0, positions, lambda, single, count, out);
  read_pairs_varying<simd::Sse, false, false>(t, nullptr, 0, positions, lambda, single, count, out);
}

// The first n < 8 of the eight doubles from `positions` on from the floats at `singles`, as a pack
// that holds positions of both kinds reads them.
inline TESK_AVX2 void widen(const float* singles, std::size_t n, double* positions) {
  const __m256i held = _mm256_set1_epi64x(static_cast<long long>(n));
  const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(singles)), b = _mm256_cvtps_pd(_mm_loadu_ps(singles + 4));
  _mm256_maskstore_pd(positions, _mm256_cmpgt_epi64(held, _mm256_setr_epi64x(0, 1, 2, 3)), a);
  _mm256_maskstore_pd(positions + 4, _mm256_cmpgt_epi64(held, _mm256_setr_epi64x(4, 5, 6, 7)), b);
}

// Frames before `singles_to` read from `singles`: whole packs of eight as they are, the pack that
// holds both kinds from doubles.
TESK_AVX2 void read_pairs_varying_avx2(const WaveTable& t, const float* singles, std::size_t singles_to,
                                       double* positions, const float* lambda, const int* single,
                                       std::size_t count, float* out) {
  if (single == nullptr && singles_to == WHOLE_SINGLES && count == static_cast<std::size_t>(BLOCK)) {
    const std::size_t from = WHOLE_SINGLES & ~std::size_t{7};
    widen(singles + from, WHOLE_SINGLES - from, positions + from);
    return read_pairs_varying<AvxPacks, true, false, true>(t, singles, from, positions, lambda, single, count, out);
  }
  const std::size_t from = singles_to & ~std::size_t{7};
  if (from < singles_to) widen(singles + from, singles_to - from, positions + from);
  if (single != nullptr)
    return read_pairs_varying<AvxPacks, true, true>(t, singles, from, positions, lambda, single, count, out);
  read_pairs_varying<AvxPacks, true, false>(t, singles, from, positions, lambda, single, count, out);
}

}  // namespace

namespace {

constexpr std::size_t MOST_VARYING = 128;
// The most oscillators a varying run of several takes.
constexpr std::size_t MOST_LANES = 8;

using VaryingLevels = Oscillator::Levels;
static_assert(std::tuple_size_v<decltype(VaryingLevels::lambda)> == MOST_VARYING);

// The levels of `count` frames; false where some read is slow, which goes frame by frame.
// λ = 3 log2(|h| / hz_per_step) + 1 is linear in the octaves of h = base · 2^octaves: its level
// and mix follow without a logarithm per frame, within the rounding of h, from the base's
// `offset` (see `Oscillator::level_offset`).
template <bool Exact, bool Singles>
TESK_INLINE bool frame_levels(const WaveTable& table, std::size_t count, const float* hz, const float* increment,
                           double offset, const float* octaves, VaryingLevels& v) {
  const auto top = static_cast<float>(table.levels - 1);
  const float steps_per_hz = table.steps_per_hz, sine_limit = table.sine_limit;
  const float quarter = static_cast<float>(table.points) / 4.0f;
  // Over every frame, without a branch, so that the tests run a pack of frames at a time, each
  // test's mask taken whole. An increment below a slow read's is also far, so that only runs
  // with a far increment look for one.
  int slow = 0, far = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const float h = Exact ? increment[k] / steps_per_hz : hz[k];
    slow |= std::fabs(steps_per_hz * h) < PRECISE_STEPS ? -1 : 0;
    far |= !(increment[k] >= PRECISE_STEPS) | !(increment[k] < quarter) ? -1 : 0;
    const auto l = static_cast<float>(offset + 3.0 * static_cast<double>(octaves[k]));
    // max(λ, 0) then min(·, top), which take 0 where λ is not a number.
    const float above = l > 0.0f ? l : 0.0f;
    v.lambda[k] = above < top ? above : top;
    if constexpr (Singles) v.single[k] = std::fabs(h) < sine_limit ? -1 : 0;
  }
  if (!Exact && far != 0)
    for (std::size_t k = 0; k < count; ++k) slow |= increment[k] < PRECISE_STEPS ? -1 : 0;
  v.singles = Singles;
  v.near = far == 0;
  v.slow = slow != 0;
  return slow == 0;
}

// `Oscillator::frequencies` in one pass: each frame's frequency clamped as max(-half, min(half,
// x)), which keeps a NaN, and its increment, then the tests and levels of `frame_levels` on them
// while they are in registers. Frames from `from` on, the tests' masks gathered in `tests`.
struct FrequencyTests {
  int slow = 0, far = 0, clamped = 0;
};

template <bool Singles>
TESK_INLINE void frequency_frames(const WaveTable& table, float base, float half, const float* __restrict ratio,
                                  const float* __restrict octaves, std::size_t from, std::size_t count,
                                  double offset, float* __restrict hz, float* __restrict increment,
                                  VaryingLevels& v, FrequencyTests& tests) {
  float* __restrict lambda = v.lambda.data();
  int* __restrict single = v.single.data();
  const auto top = static_cast<float>(table.levels - 1);
  const float steps_per_hz = table.steps_per_hz, sine_limit = table.sine_limit;
  const float quarter = static_cast<float>(table.points) / 4.0f;
  const float low = -half;
  int far = 0, clamped = 0;
  for (std::size_t k = from; k < count; ++k) {
    const float u = base * ratio[k];
    const float below = half < u ? half : u;
    const float h = low > below ? low : below;
    const float inc = h * steps_per_hz;
    hz[k] = h;
    increment[k] = inc;
    clamped |= h != u ? -1 : 0;
    far |= !(inc >= PRECISE_STEPS) | !(inc < quarter) ? -1 : 0;
    const auto l = static_cast<float>(offset + 3.0 * static_cast<double>(octaves[k]));
    const float above = l > 0.0f ? l : 0.0f;
    lambda[k] = above < top ? above : top;
    if constexpr (Singles) single[k] = std::fabs(h) < sine_limit ? -1 : 0;
  }
  tests.far |= far;
  tests.clamped |= clamped;
}

// The tests' outcome, once every frame is made. A slow increment is far, so only runs with a far
// one look for it, as `frame_levels` does.
TESK_INLINE bool frequencies_found(std::size_t count, const float* increment, bool singles, VaryingLevels& v,
                                   FrequencyTests tests) {
  if (tests.far != 0)
    for (std::size_t k = 0; k < count; ++k) tests.slow |= increment[k] < PRECISE_STEPS ? -1 : 0;
  v.singles = singles;
  v.near = tests.far == 0;
  v.slow = tests.slow != 0;
  return tests.clamped != 0;
}

template <bool Singles>
TESK_INLINE bool frequencies_of(const WaveTable& table, float base, float half, const float* __restrict ratio,
                                const float* __restrict octaves, std::size_t count, double offset,
                                float* __restrict hz, float* __restrict increment, VaryingLevels& v) {
  FrequencyTests tests;
  frequency_frames<Singles>(table, base, half, ratio, octaves, 0, count, offset, hz, increment, v, tests);
  return frequencies_found(count, increment, Singles, v, tests);
}

bool frequencies_sse(const WaveTable& table, float base, float half, const float* ratio, const float* octaves,
                     std::size_t count, double offset, float* hz, float* increment, VaryingLevels& v) {
  return table.sine_limit > 0.0f
             ? frequencies_of<true>(table, base, half, ratio, octaves, count, offset, hz, increment, v)
             : frequencies_of<false>(table, base, half, ratio, octaves, count, offset, hz, increment, v);
}

// The same steps eight frames at a time in AVX2 packs, written out: the compiler's own packs of
// the loop above spill some of its constants to the stack. The last frames as above. A whole run
// (`Whole`) has its count known to the loop, which then takes no steps of its own around its
// pairs of packs.
template <bool Singles, bool Whole = false>
inline TESK_AVX2 bool frequencies_eight(const WaveTable& table, float base, float half, const float* ratio,
                                        const float* octaves, std::size_t frames, double offset, float* hz,
                                        float* increment, VaryingLevels& v) {
  const std::size_t count = Whole ? MOST_VARYING : frames;
  const __m256 b = _mm256_set1_ps(base), hi = _mm256_set1_ps(half), lo = _mm256_set1_ps(-half);
  const __m256 per_hz = _mm256_set1_ps(table.steps_per_hz), limit = _mm256_set1_ps(table.sine_limit);
  const __m256 precise = _mm256_set1_ps(PRECISE_STEPS);
  const __m256 quarter = _mm256_set1_ps(static_cast<float>(table.points) / 4.0f);
  const __m256 top = _mm256_set1_ps(static_cast<float>(table.levels - 1)), zero = _mm256_setzero_ps();
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256d three = _mm256_set1_pd(3.0), at = _mm256_set1_pd(offset);
  // The least and greatest increments, which tell whether any is far but for a NaN, which only a
  // clamped frequency can make.
  __m256 least = _mm256_set1_ps(std::numeric_limits<float>::infinity()), most = _mm256_sub_ps(zero, least);
  __m256 clamped = zero;
  std::size_t k = 0;
#pragma GCC unroll 2
  for (; k + 8 <= count; k += 8) {
    const __m256 u = _mm256_mul_ps(b, _mm256_loadu_ps(ratio + k));
    const __m256 h = _mm256_max_ps(lo, _mm256_min_ps(hi, u));  // max(a, b) is a > b ? a : b
    const __m256 inc = _mm256_mul_ps(h, per_hz);
    _mm256_storeu_ps(hz + k, h);
    _mm256_storeu_ps(increment + k, inc);
    clamped = _mm256_or_ps(clamped, _mm256_cmp_ps(h, u, _CMP_NEQ_UQ));
    least = _mm256_min_ps(least, inc);
    most = _mm256_max_ps(most, inc);
    const __m128 l0 = _mm256_cvtpd_ps(_mm256_add_pd(at, _mm256_mul_pd(three, _mm256_cvtps_pd(_mm_loadu_ps(octaves + k)))));
    const __m128 l1 =
        _mm256_cvtpd_ps(_mm256_add_pd(at, _mm256_mul_pd(three, _mm256_cvtps_pd(_mm_loadu_ps(octaves + k + 4)))));
    const __m256 l = _mm256_set_m128(l1, l0);
    _mm256_storeu_ps(v.lambda.data() + k, _mm256_min_ps(_mm256_max_ps(l, zero), top));
    if constexpr (Singles)
      _mm256_storeu_ps(reinterpret_cast<float*>(v.single.data() + k),
                       _mm256_cmp_ps(_mm256_and_ps(h, magnitude), limit, _CMP_LT_OQ));
  }
  FrequencyTests tests{0, 0, _mm256_movemask_ps(clamped) != 0 ? -1 : 0};
  if (tests.clamped == 0) {
    const __m256 far =
        _mm256_or_ps(_mm256_cmp_ps(least, precise, _CMP_LT_OQ), _mm256_cmp_ps(most, quarter, _CMP_GE_OQ));
    tests.far = _mm256_movemask_ps(far) != 0 ? -1 : 0;
  } else {
    const float q = static_cast<float>(table.points) / 4.0f;
    for (std::size_t j = 0; j < k; ++j) tests.far |= !(increment[j] >= PRECISE_STEPS) | !(increment[j] < q) ? -1 : 0;
  }
  if constexpr (!Whole)
    frequency_frames<Singles>(table, base, half, ratio, octaves, k, count, offset, hz, increment, v, tests);
  return frequencies_found(count, increment, Singles, v, tests);
}

TESK_AVX2 bool frequencies_avx2(const WaveTable& table, float base, float half, const float* ratio,
                                const float* octaves, std::size_t count, double offset, float* hz, float* increment,
                                VaryingLevels& v) {
  const bool whole = count == MOST_VARYING;
  if (table.sine_limit > 0.0f)
    return whole ? frequencies_eight<true, true>(table, base, half, ratio, octaves, count, offset, hz, increment, v)
                 : frequencies_eight<true>(table, base, half, ratio, octaves, count, offset, hz, increment, v);
  return whole ? frequencies_eight<false, true>(table, base, half, ratio, octaves, count, offset, hz, increment, v)
               : frequencies_eight<false>(table, base, half, ratio, octaves, count, offset, hz, increment, v);
}

// A frequency below the table's sine limit, which is 0 but for the sine, reads level 0 alone.
template <bool Exact>
TESK_INLINE bool levels_of(const WaveTable& table, std::size_t count, const float* hz, const float* increment,
                           double offset, const float* octaves, VaryingLevels& v) {
  return table.sine_limit > 0.0f ? frame_levels<Exact, true>(table, count, hz, increment, offset, octaves, v)
                                 : frame_levels<Exact, false>(table, count, hz, increment, offset, octaves, v);
}

bool frame_levels_sse(const WaveTable& table, std::size_t count, bool exact, const float* hz, const float* increment,
                double offset, const float* octaves, VaryingLevels& v) {
  return exact ? levels_of<true>(table, count, hz, increment, offset, octaves, v)
               : levels_of<false>(table, count, hz, increment, offset, octaves, v);
}

// The same with the compiler's packs of four doubles.
TESK_AVX2 bool frame_levels_avx2(const WaveTable& table, std::size_t count, bool exact, const float* hz,
                           const float* increment, double offset, const float* octaves, VaryingLevels& v) {
  return exact ? levels_of<true>(table, count, hz, increment, offset, octaves, v)
               : levels_of<false>(table, count, hz, increment, offset, octaves, v);
}

bool varying_levels(const WaveTable& table, std::size_t count, bool exact, const float* hz, const float* increment,
                    double offset, const float* octaves, VaryingLevels& v, bool wide) {
  return (wide ? frame_levels_avx2 : frame_levels_sse)(table, count, exact, hz, increment, offset, octaves, v);
}

// Exact positions step in double, frame by frame.
void exact_positions(Oscillator& o, std::uint32_t points, const float* increment, std::size_t count,
                     double* positions) {
  o.cache_valid = false;
  const double n = points;
  double p = o.position;
  for (std::size_t k = 0; k < count; ++k) {
    positions[k] = p;
    p = wrap(p + static_cast<double>(increment[k]), n);
  }
  o.position = p;
}

// The reads at the positions and levels found, in the AVX2 form where `wide`. The positions of
// the frames before `singles_to` are in `singles`, in single precision, from where the AVX2 reads
// of level pairs take them; every other read takes them as doubles.
void read_positions(const WaveTable& table, std::size_t count, const float* singles, std::size_t singles_to,
                    double* positions, VaryingLevels& v, float* out, bool wide) {
  const std::size_t padded = (count + 3) & ~std::size_t{3};
  for (std::size_t k = count; k < padded; ++k) positions[k] = 0.0, v.lambda[k] = 0.0f, v.single[k] = 0;
  const bool pairs = !table.pairs.empty();
  if (!wide || !pairs)
    for (std::size_t k = 0; k < singles_to; ++k) positions[k] = singles[k];
  // Whole packs go straight to `out`; a part pack through a copy.
  alignas(16) std::array<float, MOST_VARYING> y;
  float* to = padded == count ? out : y.data();
  if (pairs) {
    const float* lambda = v.lambda.data();
    const int* single = v.singles ? v.single.data() : nullptr;
    if (wide) {
      read_pairs_varying_avx2(table, singles, singles_to, positions, lambda, single, padded, to);
    } else {
      read_pairs_varying_sse(table, positions, lambda, single, padded, to);
    }
  } else {
    if (!v.singles) std::fill(v.single.begin(), v.single.begin() + static_cast<std::ptrdiff_t>(count), 0);
    (wide ? read_varying_avx2 : read_varying)(table, positions, v.lambda.data(), v.single.data(), padded, to);
  }
  if (to != out) std::copy(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(count), out);
}

// Four lanes' masks as the double pack's; whether a double mask holds any lane.
TESK_INLINE simd::v4l widened(simd::v4i m, simd::v4l) { return __builtin_convertvector(m, simd::v4l); }
TESK_INLINE simd::M2 widened(simd::v4i m, simd::M2) {
  return {(simd::v2l)_mm_unpacklo_epi32((__m128i)m, (__m128i)m), (simd::v2l)_mm_unpackhi_epi32((__m128i)m, (__m128i)m)};
}
TESK_INLINE bool any_of(simd::v4l m) {
  const simd::v2l lo = __builtin_shufflevector(m, m, 0, 1), hi = __builtin_shufflevector(m, m, 2, 3);
  return _mm_movemask_pd((__m128d)(lo | hi)) != 0;
}
TESK_INLINE bool any_of(simd::M2 m) { return _mm_movemask_pd((__m128d)(m.lo | m.hi)) != 0; }

// Whether four oscillators may step side by side over a run whose increments are near (see
// `VaryingLevels`): every phase they keep lies in the table, so that one subtraction wraps every
// sum they make. A phase of -0, as a voice placed at no advance starts, wraps to itself as alone.
// Every test is taken, a lane's cached positions as one pack, and their masks gathered, which
// saves a branch a test.
bool near_lanes(std::span<Oscillator* const, 4> o, std::uint32_t points) {
  const auto n = static_cast<float>(points);
  const float quarter = n / 4.0f;
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(n);
  const __m128d top_d = _mm_set1_pd(static_cast<double>(points));
  const auto inside = [&](__m128 x, __m128 below) { return _mm_and_ps(_mm_cmpge_ps(x, zero), _mm_cmplt_ps(x, below)); };
  __m128 in = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (std::size_t l = 0; l < 4; ++l) in = _mm_and_ps(in, inside(_mm_loadu_ps(o[l]->cached.data()), top));
  const __m128 base = _mm_setr_ps(o[0]->block_base_f, o[1]->block_base_f, o[2]->block_base_f, o[3]->block_base_f);
  in = _mm_and_ps(in, inside(base, _mm_set1_ps(n + quarter)));
  __m128d at = _mm_castsi128_pd(_mm_set1_epi32(-1));
  for (std::size_t l = 0; l < 4; l += 2) {
    const __m128d p = _mm_setr_pd(o[l]->position, o[l + 1]->position);
    at = _mm_and_pd(at, _mm_and_pd(_mm_cmpge_pd(p, _mm_setzero_pd()), _mm_cmplt_pd(p, top_d)));
  }
  return _mm_movemask_ps(in) == 15 && _mm_movemask_pd(at) == 3;
}

// The last frame of a block that the lanes step together: the last three may read from the
// exact phase.
constexpr std::uint64_t LANE_LAST = static_cast<std::uint64_t>(BLOCK) - 4;

// The positions of lanes side by side, lane l's from `first` + l · MOST_VARYING on: rows a
// fixed length apart, so that a frame's stores to every lane take one address.
struct Rows {
  double* first;
  double* operator[](std::size_t l) const { return first + l * MOST_VARYING; }
  Rows from(std::size_t lane, std::size_t k) const { return {(*this)[lane] + k}; }
};

// The same for positions kept in single precision, as the lanes make them in a block's groups.
struct SingleRows {
  float* first;
  float* operator[](std::size_t l) const { return first + l * MOST_VARYING; }
};

// The lane packs of `lanes_of_block`: four lanes, or eight in the AVX2 form, made and taken
// apart four lanes at a time.
template <std::size_t W>
struct LanePacks;

template <>
struct LanePacks<4> {
  using F = simd::v4f;
  using I = simd::v4i;
  static TESK_INLINE bool any(I m) { return _mm_movemask_ps((__m128)m) != 0; }
  // x where m is clear and +0 where it is set, in one instruction: written as `x & ~m` GCC 12 makes
  // it a blend with a register it zeroes first.
  static TESK_INLINE F clear(I m, F x) { return (F)_mm_andnot_ps((__m128)m, (__m128)x); }
  static TESK_INLINE simd::v4f half(F x, int) { return x; }
  static TESK_INLINE F join(simd::v4f lo, simd::v4f) { return lo; }
  // Four frames' increments from `k` on, a pack a frame; four frames' positions, a pack a frame,
  // stored lane by lane.
  template <class S>
  static TESK_INLINE std::array<F, 4> frames(std::span<const float* const, 4> increment, std::size_t k) {
    std::array<F, 4> in;
    for (int l = 0; l < 4; ++l) std::memcpy(&in[l], increment[l] + k, sizeof(F));
    return transposed(in[0], in[1], in[2], in[3]);
  }
  template <class S>
  static TESK_INLINE void put(Rows positions, std::size_t k, F r0, F r1, F r2, F r3) {
    const auto [p0, p1, p2, p3] = transposed(r0, r1, r2, r3);
    S::store(positions[0] + k, S::to_double(p0));
    S::store(positions[1] + k, S::to_double(p1));
    S::store(positions[2] + k, S::to_double(p2));
    S::store(positions[3] + k, S::to_double(p3));
  }
};

template <>
struct LanePacks<8> {
  using F = simd::v8f;
  using I = simd::v8i;
  static inline TESK_AVX2 bool any(I m) { return _mm256_movemask_ps((__m256)m) != 0; }
  static inline TESK_AVX2 F clear(I m, F x) { return (F)_mm256_andnot_ps((__m256)m, (__m256)x); }
  static inline TESK_AVX2 simd::v4f half(F x, int h) {
    return h == 0 ? __builtin_shufflevector(x, x, 0, 1, 2, 3) : __builtin_shufflevector(x, x, 4, 5, 6, 7);
  }
  static inline TESK_AVX2 F join(simd::v4f lo, simd::v4f hi) { return halves(lo, hi); }
  // Lanes l and l + 4 share a pack as they are turned, one in each half.
  template <class S>
  static inline TESK_AVX2 std::array<F, 4> frames(std::span<const float* const, 8> increment, std::size_t k) {
    std::array<F, 4> in;
    for (int l = 0; l < 4; ++l) in[l] = rows_at(increment[l] + k, increment[l + 4] + k);
    return transposed_halves(in[0], in[1], in[2], in[3]);
  }
  template <class S>
  static inline TESK_AVX2 void put(Rows positions, std::size_t k, F r0, F r1, F r2, F r3) {
    const auto [p0, p1, p2, p3] = transposed_halves(r0, r1, r2, r3);
    S::store(positions[0] + k, S::to_double(half(p0, 0)));
    S::store(positions[4] + k, S::to_double(half(p0, 1)));
    S::store(positions[1] + k, S::to_double(half(p1, 0)));
    S::store(positions[5] + k, S::to_double(half(p1, 1)));
    S::store(positions[2] + k, S::to_double(half(p2, 0)));
    S::store(positions[6] + k, S::to_double(half(p2, 1)));
    S::store(positions[3] + k, S::to_double(half(p3, 0)));
    S::store(positions[7] + k, S::to_double(half(p3, 1)));
  }
  // The same in single precision, each half stored as it is: the upper straight from the vector by
  // the extract's own store, where a shuffle to the half would move it to a register first.
  template <class S>
  static inline TESK_AVX2 void put(SingleRows positions, std::size_t k, F r0, F r1, F r2, F r3) {
    const std::array<F, 4> p = transposed_halves(r0, r1, r2, r3);
    for (std::size_t l = 0; l < 4; ++l) {
      const simd::v4f lo = half(p[l], 0);
      std::memcpy(positions[l] + k, &lo, sizeof lo);
      _mm_storeu_ps(positions[l + 4] + k, _mm256_extractf128_ps((__m256)p[l], 1));
    }
  }
  static inline TESK_AVX2 F rows_at(const float* a, const float* b) {
    return (F)_mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), _mm_loadu_ps(b), 1);
  }
  // a where half h of the mask m is set, else b, as the mask's widened select takes them: each
  // lane of m widens to a double of its sign, which is all the blend reads.
  static inline TESK_AVX2 simd::v4d select_half(I m, int h, simd::v4d a, simd::v4d b) {
    return (simd::v4d)_mm256_blendv_pd((__m256d)b, (__m256d)a, _mm256_cvtps_pd((__m128)half((F)m, h)));
  }
};

// What lanes stepped to a block's end leave to their oscillators: lane l's block begins start[l]
// frames into the block of frames from `block_first`, with the exact base and phase given.
template <std::size_t W, class F>
TESK_INLINE void leave_block_ends(std::span<Oscillator* const, W> o, std::uint64_t block_first, const F& start,
                                  const double* base, const double* phase, const F& base_f, const F& block_inc) {
  const auto block = static_cast<std::uint64_t>(BLOCK);
  for (std::size_t l = 0; l < W; ++l) {
    Oscillator& s = *o[l];
    s.cache_valid = true;
    const auto from = static_cast<std::uint64_t>(static_cast<int>(start[l]));
    s.block_start = block_first + from;
    s.block_len = block - from;
    s.block_len4 = s.block_len & ~std::uint64_t{3};
    s.block_base = base[l];
    s.block_base_f = base_f[l];
    s.block_increment = block_inc[l];
    s.position = phase[l];
  }
}

// `blocked_positions` of W oscillators, one a lane, over frames of one block in which each
// lane's block goes on or anchors afresh where its increment changes. A lane's positions follow
// from its block's base for the block's first four frames and from the position four frames
// before after them, so each lane keeps the next four positions its block would read (`next`)
// and the last four it read (`last`) in place of the cached positions of a group. A frame that
// anchors reads the phase left by the frame before, so that one addition a frame is all that
// lies on the chain from phase to phase; the phase steps in single precision, its exact sum
// taken only where some lane's sum reaches the table's end. The frames go four at a time, their
// increments and positions turned from frames by lane to lanes by frame.
// With `End` the frames reach the block's last whole group and its last three frames follow,
// whose positions go to `ends`: they step as `lanes_to_block_end` steps them, from the lanes'
// state as it is, which saves leaving it to the oscillators and taking it from them again.
template <class S, std::size_t W = 4, class R = Rows, bool End = false>
TESK_INLINE void lanes_of_block(std::span<Oscillator* const, W> o, std::uint32_t points, std::uint64_t frame,
                                std::size_t count, std::span<const float* const, W> increment, R positions,
                                Rows ends = {nullptr}) {
  using simd::v4f;
  using L = LanePacks<W>;
  using F = typename L::F;
  using I = typename L::I;
  using D = typename S::D;
  constexpr int H = static_cast<int>(W) / 4, LANES = static_cast<int>(W);  // packs of four lanes, lanes
  const auto nf = static_cast<float>(points);
  const double n = points;
  // The lanes' state at `frame`, from the oscillators: their blocks go on at `frame`. `since` is
  // the frames since each lane's anchor, one less at `frame`.
  F since, base_f, block_inc, p_f;
  std::array<F, 4> next_in, last_in;
  alignas(32) std::array<double, W> base_in, p_in;
  // A block's first frame anchors every lane, whatever it kept: no increment equals NaN.
  const bool anchors = frame % static_cast<std::uint64_t>(BLOCK) == 0;
  std::array<const float*, W> cached;
  for (int l = 0; l < LANES; ++l) {
    const Oscillator& s = *o[l];
    const auto at = anchors ? 0 : static_cast<int>(frame - s.block_start);
    since[l] = static_cast<float>(at - 1);
    base_f[l] = s.block_base_f;
    block_inc[l] = anchors ? std::numeric_limits<float>::quiet_NaN() : s.block_increment;
    p_f[l] = static_cast<float>(s.position);
    base_in[l] = s.block_base;
    p_in[l] = s.position;
    cached[l] = s.cached.data();
  }
  if (anchors) {
    // Every lane at its group's first position: the cached positions in their order, turned.
    next_in = L::template frames<S>(cached, 0);
    last_in = {};
  } else {
    for (int l = 0; l < LANES; ++l) {
      const Oscillator& s = *o[l];
      const int lane = static_cast<int>(frame - s.block_start) % 4;
      for (int j = 0; j < 4; ++j) {
        const int c = (lane + j) % 4;
        next_in[j][l] = c >= lane ? s.cached[c] : wrap(s.cached[c] + 4.0f * s.block_increment, nf);
        last_in[j][l] = j >= 4 - lane ? s.cached[j - 4 + lane] : 0.0f;
      }
    }
  }
  const F nn = F{} + nf, one = F{} + 1.0f, four = F{} + 4.0f;
  // x - n where x reaches n: the difference's sign tells, so the select waits on the difference
  // alone.
  const auto wrap_near = [&nn](F x) __attribute__((always_inline)) {
    const F t = x - nn;
    return (F)((I)t < I{} ? (I)x : (I)t);
  };
  // What an anchoring frame reads: the phase, wrapped where its float sum reached n.
  F p_read = wrap_near(p_f);
  // In registers, one variable a position, frame k using q and r of k mod 4.
  F q0 = next_in[0], q1 = next_in[1], q2 = next_in[2], q3 = next_in[3];
  F r0 = last_in[0], r1 = last_in[1], r2 = last_in[2], r3 = last_in[3];
  const auto step = [&](F inc, F& q, F& r) __attribute__((always_inline)) {
    const I moved = inc != block_inc;
    block_inc = inc;
    since = L::clear(moved, since + one);
    // From the base before this frame's anchor, which only a frame that goes on reads: the phase
    // just made is not waited for.
    const F first = wrap_near(base_f + since * inc);
    const F read = moved ? p_read : (since < four ? first : q);
    base_f = moved ? p_f : base_f;
    r = read;
    q = wrap_near(read + four * inc);
    p_f = read + inc;
    p_read = p_f;
    if (L::any(p_f >= nn)) [[unlikely]] {
      std::array<v4f, H> exact;
      for (int h = 0; h < H; ++h) {
        const D s = S::to_double(L::half(read, h)) + S::to_double(L::half(inc, h));
        exact[h] = S::to_float(S::select(s >= S::splat(n), s - S::splat(n), s));
      }
      p_f = L::join(exact[0], exact[H - 1]);
      p_read = wrap_near(p_f);
    }
  };
  const auto frame_of = [&](std::size_t k) __attribute__((always_inline)) {
    F x;
    for (int l = 0; l < LANES; ++l) x[l] = increment[l][k];
    return x;
  };
  const auto put = [&](std::size_t k, F r) __attribute__((always_inline)) {
    for (int l = 0; l < LANES; ++l) positions[l][k] = r[l];
  };
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const std::array<F, 4> in = L::template frames<S>(increment, k);
    step(in[0], q0, r0);
    step(in[1], q1, r1);
    step(in[2], q2, r2);
    step(in[3], q3, r3);
    L::template put<S>(positions, k, r0, r1, r2, r3);
  }
  const std::size_t tail = count - k;
  if (tail > 0) step(frame_of(k), q0, r0), put(k, r0);
  if (tail > 1) step(frame_of(k + 1), q1, r1), put(k + 1, r1);
  if (tail > 2) step(frame_of(k + 2), q2, r2), put(k + 2, r2);
  // Back to the oscillators, as a group's cached positions: the queues in frame order from the
  // frame after the last.
  std::array<F, 4> next, last;
  switch (tail) {
    case 0:
      next = {q0, q1, q2, q3}, last = {r0, r1, r2, r3};
      break;
    case 1:
      next = {q1, q2, q3, q0}, last = {r1, r2, r3, r0};
      break;
    case 2:
      next = {q2, q3, q0, q1}, last = {r2, r3, r0, r1};
      break;
    default:
      next = {q3, q0, q1, q2}, last = {r3, r0, r1, r2};
  }
  const std::uint64_t end = frame + count - 1;
  const auto block = static_cast<std::uint64_t>(BLOCK);
  // The phase in double after a frame's read, as blocked reads step it.
  const auto after = [n](double read, float inc) {
    const double s = read + static_cast<double>(inc);
    return s >= n ? s - n : s;
  };
  // Lane l's exact base: a block anchored here takes the phase the frame before it left.
  const auto base_of = [&](int l) __attribute__((always_inline)) {
    const auto anchor = static_cast<std::ptrdiff_t>(count) - 1 - static_cast<int>(since[l]);
    if (anchor > 0) return after(positions[l][anchor - 1], increment[l][anchor - 1]);
    return anchor == 0 ? p_in[l] : base_in[l];
  };
  // The positions read in lane l's group so far, then those of the group after its start, and
  // how many are made.
  const auto keep = [&](int l, Oscillator& s) __attribute__((always_inline)) {
    const auto at = static_cast<int>(since[l]), lane = at % 4;
    const auto later = [&](int c) { return at >= 4 ? next[c][l] : 0.0f; };
    switch (lane) {
      case 0:
        s.cached = {last[3][l], later(0), later(1), later(2)};
        break;
      case 1:
        s.cached = {last[2][l], last[3][l], later(0), later(1)};
        break;
      case 2:
        s.cached = {last[1][l], last[2][l], last[3][l], later(0)};
        break;
      default:
        s.cached = {next[0][l], next[1][l], next[2][l], next[3][l]};
    }
    s.ready = static_cast<std::uint8_t>(lane == 3 || at >= 4 ? 4 : lane + 1);
  };
  if constexpr (End) {
    alignas(32) std::array<double, W> base_at;
    for (int l = 0; l < LANES; ++l) {
      base_at[l] = base_of(l);
      keep(l, *o[l]);
    }
    const std::uint64_t block_first = frame - frame % block;
    const D nd = S::splat(n), per_n = S::splat(1.0 / n);
    const auto wrap_exact = [&](D x) __attribute__((always_inline)) {
      return x - S::from_int(S::truncate(x * per_n)) * nd;
    };
    // The exact bases, and the exact phase after the last frame stepped, as `after` makes it.
    std::array<D, H> base, p;
    for (int h = 0; h < H; ++h) {
      base[h] = S::load(base_at.data() + 4 * h);
      const D s = S::to_double(L::half(last[3], h)) + S::to_double(L::half(block_inc, h));
      p[h] = S::select(s >= S::splat(n), s - S::splat(n), s);
    }
    const auto last_in = static_cast<int>(end - block_first);
    F start = (F{} + static_cast<float>(last_in)) - since;
    const F whole = F{} + static_cast<float>(block);
    const I threes = I{} + 3;
    // The three frames' increments, turned with the frame before them.
    const std::array<F, 4> in = L::template frames<S>(increment, count - 1);
    for (int t = 0; t < 3; ++t) {
      const F here = F{} + static_cast<float>(last_in + 1 + t);
      const F inc = in[t + 1];
      // A new increment anchors a block at this frame on the exact phase.
      const I moved = inc != block_inc;
      std::array<v4f, H> p_halves;
      std::array<D, H> inc_d;
      for (int h = 0; h < H; ++h) {
        p_halves[h] = S::to_float(p[h]);
        inc_d[h] = S::to_double(L::half(inc, h));
        base[h] = L::select_half(moved, h, p[h], base[h]);
      }
      base_f = moved ? L::join(p_halves[0], p_halves[H - 1]) : base_f;
      start = moved ? here : start;
      block_inc = inc;
      const F a = here - start;
      const I in_groups = __builtin_convertvector(a, I) < (__builtin_convertvector(whole - start, I) & ~threes);
      // A frame in its block's whole groups reads as a step reads it: made from the base in the
      // block's first group, the position queued four frames before after it. None anchors here.
      const F read_f = (in_groups & (a < four)) ? wrap_near(base_f + a * inc) : next[t];
      for (int h = 0; h < H; ++h) {
        const D read = L::select_half(in_groups, h, S::to_double(L::half(read_f, h)),
                                      wrap_exact(base[h] + S::to_double(L::half(a, h)) * inc_d[h]));
        for (int l = 0; l < 4; ++l) ends[4 * h + l][t] = S::lane(read, l);
        p[h] = t == 2 ? wrap_exact(base[h] + inc_d[h] * S::to_double(L::half(whole - start, h)))
                      : wrap_exact(read + inc_d[h]);
      }
    }
    alignas(32) std::array<double, W> base_out, p_out;
    for (int h = 0; h < H; ++h) S::store(base_out.data() + 4 * h, base[h]), S::store(p_out.data() + 4 * h, p[h]);
    leave_block_ends(o, block_first, start, base_out.data(), p_out.data(), base_f, block_inc);
    return;
  }
  for (int l = 0; l < LANES; ++l) {
    Oscillator& s = *o[l];
    s.cache_valid = true;
    s.block_start = end - static_cast<std::uint64_t>(static_cast<int>(since[l]));
    s.block_len = block - s.block_start % block;
    s.block_len4 = s.block_len & ~std::uint64_t{3};
    s.block_base = base_of(l);
    s.block_base_f = base_f[l];
    s.block_increment = block_inc[l];
    s.position = after(last[3][l], block_inc[l]);
    keep(l, s);
  }
}

// The last three frames of a block, `frame` the first of them, for four lanes whose blocks go on
// into them, as `blocked_positions` steps each: a frame past its block's last whole group, as a
// frame anchoring there is, reads its position exactly, and the block's end leaves the phase
// exact. An exact wrap of a position x ≥ 0 is x - ⌊x / n⌋ · n, every step exact for n a power
// of two, as fmod finds it.
template <class S>
TESK_INLINE void lanes_to_block_end(std::span<Oscillator* const, 4> o, std::uint32_t points, std::uint64_t frame,
                                    std::span<const float* const, 4> increment, Rows positions) {
  using simd::v4f;
  using simd::v4i;
  using D = typename S::D;
  const auto block = static_cast<std::uint64_t>(BLOCK);
  const std::uint64_t block_first = frame - frame % block;
  const auto nf = static_cast<float>(points);
  const v4f nn = {nf, nf, nf, nf};
  const D n = S::splat(static_cast<double>(points)), per_n = S::splat(1.0 / static_cast<double>(points));
  const auto wrap_near = [&nn](v4f x) {
    const v4f t = x - nn;
    return (v4f)((v4i)t < v4i{} ? (v4i)x : (v4i)t);
  };
  const auto wrap_exact = [&](D x) { return x - S::from_int(S::truncate(x * per_n)) * n; };
  // Where each lane's block starts among the block of frames, its base, its increment and its
  // cached positions, `cached[j]` holding each lane's position j.
  v4f start{}, base_f{}, block_inc{};
  std::array<v4f, 4> by_lane;
  alignas(32) std::array<double, 4> base_in, p_in;
  // Frames within the block of frames go through int, which converts to and from float in one
  // instruction where an unsigned 64-bit count takes a branch.
  for (int l = 0; l < 4; ++l) {
    const Oscillator& s = *o[l];
    start[l] = static_cast<float>(static_cast<int>(s.block_start - block_first));
    base_f[l] = s.block_base_f;
    block_inc[l] = s.block_increment;
    std::memcpy(&by_lane[l], s.cached.data(), sizeof(v4f));
    base_in[l] = s.block_base;
    p_in[l] = s.position;
  }
  std::array<v4f, 4> cached = transposed(by_lane[0], by_lane[1], by_lane[2], by_lane[3]);
  D base = S::load(base_in.data()), p = S::load(p_in.data());
  const v4f whole = {128.0f, 128.0f, 128.0f, 128.0f}, four = {4.0f, 4.0f, 4.0f, 4.0f};
  const v4i threes = {3, 3, 3, 3};
  for (int t = 0; t < 3; ++t) {
    const auto in = static_cast<float>(static_cast<int>(frame % block) + t);
    const v4f here = {in, in, in, in};
    const v4f inc = {increment[0][t], increment[1][t], increment[2][t], increment[3][t]};
    const D inc_d = S::to_double(inc);
    // A new increment anchors a block at this frame on the phase.
    const v4i moved = inc != block_inc;
    const v4f p_f = S::to_float(p);
    base = S::select(widened(moved, typename S::M{}), p, base);
    base_f = moved ? p_f : base_f;
    start = moved ? here : start;
    block_inc = inc;
    const v4f a = here - start;
    const v4i len = __builtin_convertvector(whole - start, v4i);
    const v4i in_groups = __builtin_convertvector(a, v4i) < (len & ~threes);
    const v4i lane = __builtin_convertvector(a, v4i) & threes;
    // Frames in whole groups read their cached positions, a block's first group making them
    // from the base up to the lane. The blocks end with these frames, so that the cached
    // positions are neither stepped on past them nor kept; a block anchored here reads no
    // cached position.
    const v4i early = in_groups & (a < four);
    for (int j = 1; j < 4; ++j) {
      const v4i fill = early & (v4i{j, j, j, j} <= lane);
      cached[j] = fill ? wrap_near(base_f + static_cast<float>(j) * inc) : cached[j];
    }
    const v4f read_f = lane == v4i{} ? cached[0]
                       : lane == v4i{1, 1, 1, 1} ? cached[1]
                       : lane == v4i{2, 2, 2, 2} ? cached[2]
                                                 : cached[3];
    const D read = S::select(widened(in_groups, typename S::M{}), S::to_double(read_f),
                             wrap_exact(base + S::to_double(a) * inc_d));
    for (int l = 0; l < 4; ++l) positions[l][t] = S::lane(read, l);
    p = t == 2 ? wrap_exact(base + inc_d * S::to_double(whole - start)) : wrap_exact(read + inc_d);
  }
  alignas(32) std::array<double, 4> base_out, p_out;
  S::store(base_out.data(), base);
  S::store(p_out.data(), p);
  leave_block_ends(o, block_first, start, base_out.data(), p_out.data(), base_f, block_inc);
}

// Whether an oscillator's block goes on at `frame` with the positions the lanes keep.
bool goes_on(const Oscillator& o, std::uint64_t frame) {
  return o.cache_valid && o.block_start <= frame && frame < o.block_start + o.block_len &&
         (frame - o.block_start < 4 || o.ready == 4);
}

// The lanes step the frames of blocks that they can; the rest go oscillator by oscillator. Eight
// lanes take a block's last frames four at a time, and keep the positions they step side by side
// from the run's first frame in `singles`, as the floats they are, rather than widened to doubles
// and narrowed again by the reads; how many frames those are.
template <class S, std::size_t W = 4>
TESK_INLINE std::size_t blocked_lanes(std::span<Oscillator* const, W> o, std::uint32_t points, std::uint64_t frame,
                                      std::size_t count, std::span<const float* const, W> increment, Rows positions,
                                      bool near_increments, SingleRows singles = {nullptr}) {
  using Four = std::span<Oscillator* const, 4>;
  bool near = near_increments;
  for (std::size_t h = 0; h < W / 4 && near; ++h) near = near_lanes(Four(o.data() + 4 * h, 4), points);
  const auto block = static_cast<std::uint64_t>(BLOCK);
  const auto alone = [&](std::size_t k, std::size_t frames) {
    for (std::size_t l = 0; l < W; ++l)
      blocked_positions<true>(*o[l], points, frame + k, frames, increment[l] + k, positions[l] + k);
  };
  if (!near) {
    alone(0, count);
    return 0;
  }
  std::size_t k = 0, single_to = 0;
  // Whether the lanes were just stepped side by side up to the block's last frames, which leaves
  // every lane's block going on into them.
  bool stepped = false;
  while (k < count) {
    const std::uint64_t f = frame + k, in = f % block;
    std::array<const float*, W> inc;
    for (std::size_t l = 0; l < W; ++l) inc[l] = increment[l] + k;
    const Rows at = positions.from(0, k);
    if (in > LANE_LAST) {
      // A block's last frames, side by side where they all go on into them.
      const std::size_t frames = std::min<std::size_t>(count - k, block - in);
      bool on = frames == block - LANE_LAST - 1;
      for (std::size_t l = 0; l < W && on && !stepped; ++l) on = goes_on(*o[l], f);
      stepped = false;
      if (on) {
        for (std::size_t h = 0; h < W / 4; ++h)
          lanes_to_block_end<S>(Four(o.data() + 4 * h, 4), points, f,
                                std::span<const float* const, 4>(inc.data() + 4 * h, 4), at.from(4 * h, 0));
      } else {
        for (std::size_t l = 0; l < W; ++l)
          blocked_positions(*o[l], points, frame + k, frames, increment[l] + k, positions[l] + k);
      }
      k += frames;
      continue;
    }
    bool together = true;
    for (std::size_t l = 0; l < W && together && in != 0; ++l) together = goes_on(*o[l], f);
    if (!together) {
      alone(k, 1);
      ++k;
      continue;
    }
    const std::size_t frames = std::min<std::size_t>(count - k, LANE_LAST + 1 - in);
    stepped = true;
    if constexpr (W == 8) {
      if (k == 0 && count - frames >= block - LANE_LAST - 1) {
        // The block's last three frames follow at once.
        lanes_of_block<S, W, SingleRows, true>(o, points, f, frames, inc, singles, at.from(0, frames));
        single_to = frames;
        k = frames + (block - LANE_LAST - 1);
        stepped = false;
        continue;
      }
      if (k == 0) {
        lanes_of_block<S, W>(o, points, f, frames, inc, singles);
        k = single_to = frames;
        continue;
      }
    }
    lanes_of_block<S, W>(o, points, f, frames, inc, at);
    k += frames;
  }
  return single_to;
}

void blocked_lanes_sse(std::span<Oscillator* const, 4> o, std::uint32_t points, std::uint64_t frame,
                       std::size_t count, std::span<const float* const, 4> increment, Rows positions, bool near) {
  blocked_lanes<simd::Sse>(o, points, frame, count, increment, positions, near);
}

TESK_AVX2 void blocked_lanes_avx2(std::span<Oscillator* const, 4> o, std::uint32_t points, std::uint64_t frame,
                                  std::size_t count, std::span<const float* const, 4> increment, Rows positions,
                                  bool near) {
  blocked_lanes<AvxPacks>(o, points, frame, count, increment, positions, near);
}

// Flattened, so that the eight-lane packs' AVX2 members are inlined once the kernel is.
__attribute__((flatten)) TESK_AVX2 std::size_t blocked_lanes_of_eight(std::span<Oscillator* const, 8> o,
                                                                      std::uint32_t points, std::uint64_t frame,
                                                                      std::size_t count,
                                                                      std::span<const float* const, 8> increment,
                                                                      Rows positions, bool near,
                                                                      SingleRows singles) {
  return blocked_lanes<AvxPacks, 8>(o, points, frame, count, increment, positions, near, singles);
}

}  // namespace

bool Oscillator::frequencies(const WaveTable& table, float base, float half, const float* ratio, const float* octaves,
                             std::size_t count, float* hz, float* increment, Levels& levels) {
  if (count > MOST_VARYING) fatal("internal error: varying run longer than its levels");
  const double offset = level_offset(table, base);
  return (simd::avx2() ? frequencies_avx2 : frequencies_sse)(table, base, half, ratio, octaves, count, offset, hz,
                                                             increment, levels);
}

void Oscillator::run_varying(const WaveTable& table, std::uint64_t frame, std::size_t count, bool exact,
                             const float* hz, const float* increment, float base, const float* octaves, float* out) {
  const Varying run{this, &table, exact, hz, increment, base, octaves, out};
  run_varying(std::span(&run, 1), frame, count);
}

void Oscillator::run_varying(std::span<const Varying> runs, std::uint64_t frame, std::size_t count) {
  if (runs.size() > MOST_LANES) fatal("internal error: more varying runs than lanes");
  // Slow reads, which interpolate with more points, and frequencies off the power law go one by
  // one as `next_with_increment`.
  const auto by_frames = [&](const Varying& r) {
    for (std::size_t k = 0; k < count; ++k)
      r.out[k] = r.oscillator->next_with_increment(*r.table, frame + k, r.exact, r.hz[k], r.increment[k]);
  };
  const bool wide = simd::avx2();
  std::array<VaryingLevels, MOST_LANES> levels;
  // Rows by lane from the first, exact runs' from the last: the lanes, spares among them, take at
  // most eight, and with more than one blocked run at most six runs are exact (with one, seven).
  alignas(32) std::array<std::array<double, MOST_VARYING>, MOST_LANES + 4> positions;
  // Eight lanes' first positions in single precision, by row, and how many frames of each run.
  alignas(32) std::array<std::array<float, MOST_VARYING>, MOST_LANES> singles;
  std::array<std::size_t, MOST_LANES> singles_to;
  std::array<std::size_t, MOST_LANES> row;
  std::array<VaryingLevels*, MOST_LANES> found{};
  std::array<std::size_t, MOST_LANES> blocked;
  std::size_t lanes = 0, exacts = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Varying& r = runs[i];
    if (count > MOST_VARYING || r.octaves == nullptr ||
        (r.levels != nullptr
             ? r.levels->slow
             : !varying_levels(*r.table, count, r.exact, r.hz, r.increment,
                               r.oscillator->level_offset(*r.table, r.base), r.octaves, levels[i], wide))) {
      by_frames(r);
      continue;
    }
    found[i] = r.levels != nullptr ? r.levels : &levels[i];
    singles_to[i] = 0;
    if (r.exact) {
      row[i] = positions.size() - 1 - exacts++;
      exact_positions(*r.oscillator, r.table->points, r.increment, count, positions[row[i]].data());
    } else {
      row[i] = lanes;
      blocked[lanes++] = i;
    }
  }
  // One blocked run steps alone; more share the lanes, four or, in the AVX2 form, eight at a
  // time, the spare lanes stepping a copy of the pack's first.
  const bool eight = lanes > 4 && wide;
  const std::size_t width = eight ? 8 : 4;
  for (std::size_t from = 0; from < lanes && count > 0; from += width) {
    const std::size_t used = std::min(lanes - from, width);
    const Varying& first = runs[blocked[from]];
    if (used == 1) {
      blocked_positions<true>(*first.oscillator, first.table->points, frame, count, first.increment,
                              positions[from].data());
      continue;
    }
    // Every table of a rate has the same number of points.
    const std::uint32_t points = first.table->points;
    Oscillator spare = *first.oscillator;
    std::array<Oscillator*, 8> o{};
    std::array<const float*, 8> inc{};
    const Rows at{positions[from].data()};
    bool near = true;
    for (std::size_t l = 0; l < width; ++l) {
      const bool is = l < used;
      const std::size_t i = blocked[from + (is ? l : 0)];
      const Varying& r = runs[i];
      if (is && r.table->points != points) fatal("internal error: varying runs of different rates");
      o[l] = is ? r.oscillator : &spare;
      inc[l] = r.increment;
      near = near && found[i]->near;
    }
    const std::span<Oscillator* const, 4> o4(o.data(), 4);
    const std::span<const float* const, 4> inc4(inc.data(), 4);
    if (eight) {
      const std::size_t to =
          blocked_lanes_of_eight(o, points, frame, count, inc, at, near, SingleRows{singles[from].data()});
      for (std::size_t l = 0; l < used; ++l) singles_to[blocked[from + l]] = to;
    } else if (wide) {
      blocked_lanes_avx2(o4, points, frame, count, inc4, at, near);
    } else {
      blocked_lanes_sse(o4, points, frame, count, inc4, at, near);
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (found[i] == nullptr) continue;
    const std::size_t r = row[i];
    read_positions(*runs[i].table, count, singles_to[i] > 0 ? singles[r].data() : nullptr, singles_to[i],
                   positions[r].data(), *found[i], runs[i].out, wide);
  }
}

}  // namespace tesk::waveform
