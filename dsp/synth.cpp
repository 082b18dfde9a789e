#include "dsp/synth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "dsp/simd.h"

namespace tesk::synth {

namespace {

constexpr double kFall = -4.6;  // each envelope segment reaches 1 % of its distance after its time

bool finite_at_least_zero(float x) { return std::isfinite(x) && x >= 0.0f; }

bool envelope_valid(const Envelope& env) {
  return finite_at_least_zero(env.attack) && finite_at_least_zero(env.decay) && finite_at_least_zero(env.release) &&
         env.sustain >= 0.0f && env.sustain <= 1.0f;
}

// A held note's envelope inputs to `level`: attack, falling time, sustain and no level at the key up.
std::array<double, 4> held_envelope(const Envelope& env) {
  return {env.attack, std::max(double(env.decay), 1e-4), env.sustain, 0.0};
}

float geometric(float value, float target, double p) {
  const double v = std::max(double(value), 1e-6);
  const double t = std::max(double(target), 1e-6);
  return static_cast<float>(v * std::pow(t / v, p));
}

// a < b ? a : b and a > b ? a : b. The AVX2 form takes each as one instruction: its minimum and
// maximum compare just so, giving their second operand where the comparison fails, NaN included.
template <class S>
struct Order {
  using D = typename S::D;
  static TESK_INLINE D less(D a, D b) { return S::select(a < b, a, b); }
  static TESK_INLINE D greater(D a, D b) { return S::select(a > b, a, b); }
};
template <>
struct Order<simd::Avx> {
  using D = simd::Avx::D;
  static TESK_INLINE D less(D a, D b) {
    D d;
    asm("vminpd %2, %1, %0" : "=x"(d) : "x"(a), "xm"(b));
    return d;
  }
  static TESK_INLINE D greater(D a, D b) {
    D d;
    asm("vmaxpd %2, %1, %0" : "=x"(d) : "x"(a), "xm"(b));
    return d;
  }
};

// An envelope's level `at` seconds into its note (attack, falling time and sustain from `env`), or,
// released, `at` seconds after the key up from the level it had then (`env` 0, the release time,
// unused, that level). `HELD`: no lane is released.
template <class S, bool HELD = false>
TESK_INLINE typename S::D level(typename S::D at, typename S::M released, const typename S::D (&env)[4]) {
  using D = typename S::D;
  const D zero = S::splat(0.0);
  const D x = (at - env[0]) * S::splat(kFall) / env[1];
  const D e = simd::exp<S>(Order<S>::less(x, zero));
  const D falling = env[2] + (S::splat(1.0) - env[2]) * e;
  const D held = S::select(at < env[0], at / env[0], falling);
  if constexpr (HELD) {
    return held;
  } else {
    return S::select(released, env[3] * e, held);
  }
}

// x held to low .. high, low below high.
template <class S>
TESK_INLINE typename S::D clamp(typename S::D x, double low, double high) {
  return Order<S>::greater(S::splat(low), Order<S>::less(S::splat(high), x));
}

// tan of the prewarped cutoff; 2^x as 2^n e^((x - n) ln 2) for the nearest integer n, where
// |x - n| <= 1/2 needs no reduction of its own. Beyond -1020 .. 1000 octaves any float cutoff is
// held at a bound, and 2^n stays a normal number.
template <class S>
TESK_INLINE typename S::D gain_kernel(typename S::D cutoff, typename S::D octaves, double rate) {
  using D = typename S::D;
  const D z = clamp<S>(octaves, -1020.0, 1000.0);
  const D n = simd::nearest<S>(z);
  const D power =
      simd::exp_reduced<S>((z - n) * S::splat(std::numbers::ln2)) * S::scale(n + S::splat(1023.0 + 0x1.8p52));
  const D hz = clamp<S>(cutoff * power, 5.0, 0.45 * (2.0 * rate));
  // The bounds keep the angle within 0 .. 0.45 π, so that its nearest quarter turns are 0, where
  // the tangent is s / c, or 1 (from π / 4 on), where it is c / -s.
  D turns, s, c;
  simd::quarter_turns<S>(S::splat(std::numbers::pi) * hz / S::splat(2.0 * rate), turns, s, c);
  const auto turned = turns == S::splat(1.0);
  return S::select(turned, c, s) / S::select(turned, -s, c);
}

// Four rows of four floats as four columns.
TESK_INLINE void transpose(simd::v4f (&c)[4]) {
  using I = simd::v4i;
  const simd::v4f ab_lo = __builtin_shuffle(c[0], c[1], I{0, 4, 1, 5});
  const simd::v4f ab_hi = __builtin_shuffle(c[0], c[1], I{2, 6, 3, 7});
  const simd::v4f cd_lo = __builtin_shuffle(c[2], c[3], I{0, 4, 1, 5});
  const simd::v4f cd_hi = __builtin_shuffle(c[2], c[3], I{2, 6, 3, 7});
  c[0] = __builtin_shuffle(ab_lo, cd_lo, I{0, 1, 4, 5});
  c[1] = __builtin_shuffle(ab_lo, cd_lo, I{2, 3, 6, 7});
  c[2] = __builtin_shuffle(ab_hi, cd_hi, I{0, 1, 4, 5});
  c[3] = __builtin_shuffle(ab_hi, cd_hi, I{2, 3, 6, 7});
}

// Eight rows of eight floats as eight columns.
inline TESK_AVX2 void transpose(simd::v8f (&c)[8]) {
  using simd::v8f;
  v8f t[8], u[8];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(c[i], c[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(c[i], c[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; i += 4) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 2; ++j) {
      u[i + 2 * j] = __builtin_shufflevector(t[i + j], t[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[i + 2 * j + 1] = __builtin_shufflevector(t[i + j], t[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  }
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 4; ++i) {
    c[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    c[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Sixteen frames of eight lanes, each lane's from `lanes[l]` on, into `rows` as a row of the lanes
// for each frame (`INTO`), or back. The loops are unrolled so that the rows stay in registers.
template <bool INTO>
inline TESK_AVX2 void rows_of_lanes(float* rows, float* const* lanes) {
#pragma GCC unroll 2
  for (std::size_t r = 0; r < 16; r += 8) {
    simd::v8f c[8];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) std::memcpy(&c[i], INTO ? lanes[i] + r : rows + (r + i) * 8, sizeof c[i]);
    transpose(c);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) std::memcpy(INTO ? rows + (r + i) * 8 : lanes[i] + r, &c[i], sizeof c[i]);
  }
}

// Several packs of S as one: every operation runs pack by pack, so that their dependency chains
// stand side by side in the instruction stream and overlap.
template <class S, std::size_t N>
struct Many {
  using Sub = typename S::D;
  using SubM = typename S::M;
  static constexpr std::size_t LANES = 4 * N;
  struct M {
    SubM v[N];
    friend TESK_INLINE M operator|(M a, M b) {
      for (std::size_t j = 0; j < N; ++j) a.v[j] = a.v[j] | b.v[j];
      return a;
    }
  };
  struct D {
    Sub v[N];
#define TESK_MANY_BINARY(OP)                                       \
  friend TESK_INLINE D operator OP(D a, D b) {                     \
    for (std::size_t j = 0; j < N; ++j) a.v[j] = a.v[j] OP b.v[j]; \
    return a;                                                      \
  }
    TESK_MANY_BINARY(+)
    TESK_MANY_BINARY(-)
    TESK_MANY_BINARY(*)
    TESK_MANY_BINARY(/)
#undef TESK_MANY_BINARY
#define TESK_MANY_COMPARE(OP)                                      \
  friend TESK_INLINE M operator OP(D a, D b) {                     \
    M m;                                                           \
    for (std::size_t j = 0; j < N; ++j) m.v[j] = a.v[j] OP b.v[j]; \
    return m;                                                      \
  }
    TESK_MANY_COMPARE(<)
    TESK_MANY_COMPARE(>)
    TESK_MANY_COMPARE(>=)
    TESK_MANY_COMPARE(==)
#undef TESK_MANY_COMPARE
    friend TESK_INLINE D operator-(D a) {
      for (std::size_t j = 0; j < N; ++j) a.v[j] = -a.v[j];
      return a;
    }
  };
  static TESK_INLINE D splat(double x) {
    D r;
    for (std::size_t j = 0; j < N; ++j) r.v[j] = S::splat(x);
    return r;
  }
  static TESK_INLINE D select(M m, D a, D b) {
    for (std::size_t j = 0; j < N; ++j) a.v[j] = S::select(m.v[j], a.v[j], b.v[j]);
    return a;
  }
  static TESK_INLINE D abs(D a) {
    for (std::size_t j = 0; j < N; ++j) a.v[j] = S::abs(a.v[j]);
    return a;
  }
  static TESK_INLINE D scale(D biased) {
    for (std::size_t j = 0; j < N; ++j) biased.v[j] = S::scale(biased.v[j]);
    return biased;
  }
  static TESK_INLINE D load(const double* p) {
    D r;
    for (std::size_t j = 0; j < N; ++j) r.v[j] = S::load(p + 4 * j);
    return r;
  }
  static TESK_INLINE void store(double* p, D d) {
    for (std::size_t j = 0; j < N; ++j) S::store(p + 4 * j, d.v[j]);
  }
};

template <class S, std::size_t N>
struct Order<Many<S, N>> {
  using D = typename Many<S, N>::D;
  static TESK_INLINE D less(D a, D b) {
    for (std::size_t j = 0; j < N; ++j) a.v[j] = Order<S>::less(a.v[j], b.v[j]);
    return a;
  }
  static TESK_INLINE D greater(D a, D b) {
    for (std::size_t j = 0; j < N; ++j) a.v[j] = Order<S>::greater(a.v[j], b.v[j]);
    return a;
  }
};

template <class P>
constexpr bool WRITTEN_OUT = false;
template <std::size_t N>
constexpr bool WRITTEN_OUT<Many<simd::Avx, N>> = true;

// The ladder of one lane pack. With a stage factor f = top / bottom (the rational tanh slope, or
// 1 / |z| above its range), the stage gain g f / (1 + g f) = g top / (bottom + g top) and
// 1 / (1 + g f) = bottom / (bottom + g top) share one division; the saturated input takes one
// more.
template <class S>
struct Ladder {
  using D = typename S::D;
  std::array<D, 4> s, top, bottom;
  D g, k, d, invd, ninvd;  // ninvd = -invd, the saturation's low bound

  // `step` of every stage in turn: written out in the AVX2 form, where that keeps the packs in
  // registers; a loop in the baseline form, where an unrolled body only spills more.
  template <auto step, class... A>
  TESK_INLINE void each(A&... a) {
    if constexpr (WRITTEN_OUT<S>) {
      (this->*step)(0, a...);
      (this->*step)(1, a...);
      (this->*step)(2, a...);
      (this->*step)(3, a...);
    } else {
      for (std::size_t i = 0; i < 4; ++i) (this->*step)(i, a...);
    }
  }

  // A half step's stage gains, and its feedback estimate summed as each stage's quotients come
  // (the stages are then as the estimate takes them), so that no complement waits for the
  // saturation.
  struct Gains {
    std::array<D, 4> G;
    D first;  // the first stage's complement, until the second stage's quotients take it in
    D estimate;
  };

  TESK_INLINE void quotient(std::size_t i, Gains& q) const {
    const D inv = S::splat(1.0) / (bottom[i] + g * top[i]);
    q.G[i] = g * top[i] * inv;
    const D R = bottom[i] * inv;
    if (i == 0) {
      q.first = R;
    } else if (i == 1) {
      q.estimate = q.G[1] * s[0] * q.first + s[1] * R;
    } else {
      q.estimate = q.estimate * q.G[i] + s[i] * R;
    }
  }

  TESK_INLINE void stage(std::size_t i, D& in, const Gains& q) {
    const D one = S::splat(1.0), nine = S::splat(9.0), c27 = S::splat(27.0);
    const D v = q.G[i] * (in - s[i]);
    const D out = s[i] + v;
    const D z = d * (in - out);
    const D next = out + v;
    s[i] = S::select(S::abs(next) < S::splat(1e-30), S::splat(0.0), next);  // no denormals when silent
    const D z2 = z * z;
    const auto small = z2 < nine;
    top[i] = S::select(small, z2 + c27, one);
    bottom[i] = S::select(small, nine * z2 + c27, S::abs(z));
    in = out;
  }

  // A half step in two parts: `head` takes the quotients and the saturated input, `tail` runs the
  // stages, so that another pack's work can stand between them.
  TESK_INLINE D head(D x, Gains& q) {
    quotients(q);
    return saturate(x, q);
  }

  TESK_INLINE void quotients(Gains& q) { each<&Ladder::quotient>(q); }

  // The head once the quotients are taken.
  TESK_INLINE D saturate(D x, const Gains& q) const {
    const D one = S::splat(1.0), nine = S::splat(9.0), c27 = S::splat(27.0);
    const D b = k * q.G[0] * q.G[1] * q.G[2] * q.G[3] + one;
    const D a = x - k * q.estimate;
    // sat(u) / d for u = d a / b, as one quotient; b is at least 1.
    const D da = d * a;
    const D da2 = da * da;
    const D b27 = c27 * (b * b);
    const D inside = a * (b27 + da2) / (b * (b27 + nine * da2));
    return S::select(da2 < nine * (b * b), inside, S::select(da > S::splat(0.0), invd, ninvd));
  }

  TESK_INLINE D tail(D in, const Gains& q) {
    each<&Ladder::stage>(in, q);
    return in;
  }

  // The stages, each followed by its quotients for the next half step, where the gain `g` already
  // is that step's: they then stand in the stream where their inputs are ready.
  TESK_INLINE void stage_ahead(std::size_t i, D& in, Gains& q) {
    stage(i, in, q);
    quotient(i, q);
  }
  TESK_INLINE D tail_ahead(D in, Gains& q) {
    each<&Ladder::stage_ahead>(in, q);
    return in;
  }

  TESK_INLINE D half_step(D x) {
    Gains q;
    return tail(head(x, q), q);
  }
};

}  // namespace

bool Profile::valid() const {
  return std::isfinite(cutoff) && cutoff > 0.0f && std::isfinite(env_octaves) && resonance >= 0.0f &&
         resonance <= 4.5f && std::isfinite(drive) && drive > 0.0f && finite_at_least_zero(output) &&
         envelope_valid(filter_env) && envelope_valid(amp_env) && finite_at_least_zero(glide);
}

State::State(const Profile& profile) : profile_(profile) {}

void State::set_live(const LiveUpdate& update) {
  for (std::size_t k = 0; k < 5; ++k) {
    if (update.mask & (1u << k)) live_targets_[k] = update.values[k];
  }
  live_mask_ |= update.mask & 0x1f;
}

void State::glide(double dt) {
  const double p = 1.0 - std::exp(-dt / 0.02);
  if (live_mask_ & Cutoff) profile_.cutoff = geometric(profile_.cutoff, live_targets_[0], p);
  if (live_mask_ & EnvOctaves) {
    profile_.env_octaves = static_cast<float>(profile_.env_octaves + (live_targets_[1] - profile_.env_octaves) * p);
  }
  if (live_mask_ & Resonance) {
    const float target = std::clamp(live_targets_[2], 0.0f, 4.5f);
    profile_.resonance = static_cast<float>(profile_.resonance + (target - profile_.resonance) * p);
  }
  if (live_mask_ & Drive) profile_.drive = geometric(profile_.drive, live_targets_[3], p);
  if (live_mask_ & Output) {
    profile_.output = static_cast<float>(profile_.output + (live_targets_[4] - profile_.output) * p);
  }
}

double stage_gain(double cutoff, double octaves, double rate) {
  return gain_kernel<simd::One>(cutoff, octaves, rate);
}

double envelope_level(const Envelope& env, double at) {
  const double held[4] = {env.attack, std::max(double(env.decay), 1e-4), env.sustain, 0.0};
  return level<simd::One>(at, false, held);
}

TESK_INLINE State::Step State::prepare(double elapsed, double released, double rate) {
  const double dt = 8.0 / rate;
  if (live_mask_ != 0) glide(dt);
  const double since_release = released + dt;
  if (since_release < 0.0) {
    return {elapsed + dt, false, held_envelope(profile_.filter_env), held_envelope(profile_.amp_env)};
  }
  if (!latched_) {
    const double key_up = elapsed - released;
    latched_filter_ = envelope_level(profile_.filter_env, key_up);
    latched_amp_ = envelope_level(profile_.amp_env, key_up);
    latched_ = true;
  }
  const auto falling = [](const Envelope& env, double from) {
    return std::array<double, 4>{0.0, std::max(double(env.release), 1e-4), 0.0, from};
  };
  return {since_release, true, falling(profile_.filter_env, latched_filter_), falling(profile_.amp_env, latched_amp_)};
}

void State::control(double elapsed, std::optional<double> released, double rate) {
  const Step step = prepare(elapsed, released ? *released : -std::numeric_limits<double>::infinity(), rate);
  const double filter[4] = {step.filter[0], step.filter[1], step.filter[2], step.filter[3]};
  const double amp[4] = {step.amp[0], step.amp[1], step.amp[2], step.amp[3]};
  const double filter_level = level<simd::One>(step.at, step.released, filter);
  g_ = gain_kernel<simd::One>(profile_.cutoff, filter_level * profile_.env_octaves, rate);
  amp_step_ = (level<simd::One>(step.at, step.released, amp) - amp_) / 8.0;
}

float State::sample(double x, double elapsed, std::optional<double> released, double rate) {
  if (countdown_ == 0) {
    control(elapsed, released, rate);
    countdown_ = 7;
  } else {
    --countdown_;
  }
  amp_ += amp_step_;
  const double invd = 1.0 / double(profile_.drive);
  Ladder<simd::One> ladder{stages_, factor_top_, factor_bottom_, g_, profile_.resonance, profile_.drive, invd, -invd};
  const double first = ladder.half_step(x);
  const double second = ladder.half_step(x);
  stages_ = ladder.s;
  factor_top_ = ladder.top;
  factor_bottom_ = ladder.bottom;
  return static_cast<float>(amp_ * ((second + first) * 0.5 * profile_.output));
}

namespace {

// The lane frames `from` .. `to` one by one.
void single(const Lane& lane, std::size_t from, std::size_t to, std::uint64_t frame, double rate) {
  const bool released = std::isfinite(lane.released_at);
  for (std::size_t k = from; k < to; ++k) {
    const double t = static_cast<double>(frame + k) / rate;
    const std::optional<double> since = released ? std::optional<double>(t - lane.released_at) : std::nullopt;
    lane.samples[k] = lane.state->sample(static_cast<double>(lane.samples[k]), t - lane.onset, since, rate);
  }
}

}  // namespace

struct Lockstep {
  template <class S, std::size_t N>
  static void run(std::span<const Lane> lanes, std::size_t from, std::size_t to, std::uint64_t frame, double rate);
};

// Up to 32 lanes in packs of 4 N. The frames go in chunks: first the chunk's control steps of every
// lane, their levels and gains evaluated in packs, into a table by half chunk; then the packs'
// ladders through the chunk's frames, two packs at a time, each lane taking its new controls from
// the table on its own frames, so that no control step interrupts the ladder arithmetic.
template <class S, std::size_t N>
TESK_INLINE void Lockstep::run(std::span<const Lane> lanes, std::size_t from, std::size_t to, std::uint64_t frame,
                               double rate) {
  using P = Many<S, N>;
  using D = typename P::D;
  using M = typename P::M;
  constexpr std::size_t W = P::LANES;
  constexpr std::size_t PACKS = (32 + W - 1) / W;
  constexpr std::size_t CHUNK = 16;  // two control steps of every lane
  using Steps = std::array<double, 2 * W>;
  // Whole chunks of eight lanes move between the lanes and the rows by transposes in registers.
  constexpr bool WIDE = std::is_same_v<S, simd::Avx> && W == 8;
  struct Pack {
    Ladder<P> ladder;
    D amp, step, gain;
    std::array<float*, W> io{};  // null past the group's lanes
    std::array<float*, W> at{};  // each lane's frames from the chunk's first on
    // The chunk's frames, a row of the lanes for each, so that a frame takes its inputs and leaves
    // its outputs as whole packs rather than lane by lane.
    alignas(32) std::array<float, CHUNK * W> frames;
    std::size_t used = 0;
    // A lane glides its resonance, drive or output, so those change on its control steps too.
    bool moving = false;
    // Every lane is held down through the run without a glide, so that a control step's inputs
    // move only by its time: that from the onset of the lane's frames due in a whole chunk, the
    // first `countdown` frames into it and eight more.
    bool held = true;
    D countdown, onset;
    // The lanes whose control steps fall on the frames f with f % 8 == phase.
    std::array<M, 8> due{};
    std::uint8_t phases = 0;  // bit f % 8 set where any lane is due on frame f
    // The controls of the chunk's first control step of every lane, then of its second: a lane is
    // due once in each half of the chunk.
    alignas(32) Steps g{}, level{}, k{}, d{}, invd{}, gain_rows{};
    // The lanes' first `n` frames into the table (`into`), or back: eight lanes by eight frames
    // at a time where the chunk is whole, else four by four.
    TESK_INLINE void move(std::size_t n, bool into) {
      if constexpr (WIDE) {
        if (n == CHUNK) {
          return into ? rows_of_lanes<true>(frames.data(), at.data()) : rows_of_lanes<false>(frames.data(), at.data());
        }
      }
      for (std::size_t l = 0; l < W; l += 4) {
        std::size_t r = 0;
        for (; r + 4 <= n; r += 4) {
          simd::v4f c[4];
          for (std::size_t i = 0; i < 4; ++i) {
            std::memcpy(&c[i], into ? at[l + i] + r : frames.data() + (r + i) * W + l, sizeof c[i]);
          }
          transpose(c);
          for (std::size_t i = 0; i < 4; ++i) {
            std::memcpy(into ? frames.data() + (r + i) * W + l : at[l + i] + r, &c[i], sizeof c[i]);
          }
        }
        for (; r < n; ++r) {
          for (std::size_t i = 0; i < 4; ++i) {
            float& lane = at[l + i][r];
            float& row = frames[r * W + l + i];
            (into ? row : lane) = into ? lane : row;
          }
        }
      }
    }
    void set_rows(std::size_t i, const State& st) {
      k[i] = st.profile_.resonance;
      d[i] = st.profile_.drive;
      invd[i] = 1.0 / double(st.profile_.drive);
      gain_rows[i] = st.profile_.output;
    }
  };
  // One pack's ladders through a chunk's frames, held in locals meanwhile rather than reloaded
  // from the pack every frame.
  struct Walk {
    Pack& pack;
    std::size_t begin;
    Ladder<P> ladder = pack.ladder;
    D amp = pack.amp, step = pack.step, gain = pack.gain;

    // The lanes due on frame `f` take their new gains: only the quotients read them, so the
    // quotients of the frame's first half step can be taken in the last half step before it.
    TESK_INLINE void regain(std::size_t f) {
      // Notes struck together share their phase, so that most frames have no lane due.
      if ((pack.phases >> (f % 8)) & 1u) {
        ladder.g = P::select(pack.due[f % 8], P::load(pack.g.data() + (f - begin) / 8 * W), ladder.g);
      }
    }
    // Then the rest of their controls, and the level moves on.
    TESK_INLINE void enter(std::size_t f) {
      if ((pack.phases >> (f % 8)) & 1u) {
        const std::size_t i = (f - begin) / 8 * W;
        const M& due = pack.due[f % 8];
        step = P::select(due, (P::load(pack.level.data() + i) - amp) / P::splat(8.0), step);
        if (pack.moving) {
          ladder.k = P::select(due, P::load(pack.k.data() + i), ladder.k);
          ladder.d = P::select(due, P::load(pack.d.data() + i), ladder.d);
          ladder.invd = P::select(due, P::load(pack.invd.data() + i), ladder.invd);
          ladder.ninvd = -ladder.invd;
          gain = P::select(due, P::load(pack.gain_rows.data() + i), gain);
        }
      }
      amp = amp + step;
    }
    // Taken again for each half step: a conversion from the table costs less than holding the
    // input in a register, or spilling it, across the half step.
    TESK_INLINE D input(std::size_t r) const {
      D x;
      for (std::size_t j = 0; j < N; ++j) {
        simd::v4f in;
        std::memcpy(&in, pack.frames.data() + r * W + 4 * j, sizeof in);
        x.v[j] = S::to_double(in);
      }
      return x;
    }
    TESK_INLINE void output(std::size_t r, D first, D second) const {
      const D y = amp * ((second + first) * P::splat(0.5) * gain);
      for (std::size_t j = 0; j < N; ++j) {
        const simd::v4f out = S::to_float(y.v[j]);
        std::memcpy(pack.frames.data() + r * W + 4 * j, &out, sizeof out);
      }
    }
    // The resonance, drive and output change only where a lane glides.
    TESK_INLINE void leave() {
      pack.ladder.s = ladder.s;
      pack.ladder.top = ladder.top;
      pack.ladder.bottom = ladder.bottom;
      pack.ladder.g = ladder.g;
      pack.amp = amp;
      pack.step = step;
      if (pack.moving) {
        pack.ladder = ladder;
        pack.gain = gain;
      }
    }
  };
  std::array<Pack, PACKS> packs;
  std::array<float, CHUNK> sink{};  // the frames of the lanes past the group's
  const std::size_t count = (lanes.size() + W - 1) / W;
  for (std::size_t p = 0; p < count; ++p) {
    Pack& pack = packs[p];
    alignas(32) std::array<std::array<double, W>, 4> s{}, top{}, bottom{};
    alignas(32) std::array<double, W> g{}, amp{}, step{}, k{}, d{}, invd{}, gain{}, countdown{}, onset{};
    alignas(32) std::array<std::array<double, W>, 8> due{};
    for (auto& row : top) row.fill(1.0);
    for (auto& row : bottom) row.fill(1.0);
    for (std::size_t l = 0; l < W; ++l) {
      const std::size_t i = p * W + l;
      if (i >= lanes.size()) continue;
      const State& st = *lanes[i].state;
      pack.io[l] = lanes[i].samples;
      pack.used = l + 1;
      pack.moving = pack.moving || st.live_mask_ != 0;
      pack.held = pack.held && st.live_mask_ == 0 && lanes[i].released_at == std::numeric_limits<double>::infinity();
      countdown[l] = st.countdown_;
      onset[l] = lanes[i].onset;
      due[(from + st.countdown_) % 8][l] = 1.0;
      pack.phases = static_cast<std::uint8_t>(pack.phases | 1u << (from + st.countdown_) % 8);
      for (std::size_t j = 0; j < 4; ++j) {
        s[j][l] = st.stages_[j];
        top[j][l] = st.factor_top_[j];
        bottom[j][l] = st.factor_bottom_[j];
      }
      g[l] = st.g_;
      amp[l] = st.amp_;
      step[l] = st.amp_step_;
      k[l] = st.profile_.resonance;
      d[l] = st.profile_.drive;
      invd[l] = 1.0 / double(st.profile_.drive);
      gain[l] = st.profile_.output;
    }
    for (std::size_t j = 0; j < 4; ++j) {
      pack.ladder.s[j] = P::load(s[j].data());
      pack.ladder.top[j] = P::load(top[j].data());
      pack.ladder.bottom[j] = P::load(bottom[j].data());
    }
    for (std::size_t phase = 0; phase < 8; ++phase) pack.due[phase] = P::splat(0.5) < P::load(due[phase].data());
    pack.ladder.g = P::load(g.data());
    pack.amp = P::load(amp.data());
    pack.step = P::load(step.data());
    pack.ladder.k = P::load(k.data());
    pack.ladder.d = P::load(d.data());
    pack.ladder.invd = P::load(invd.data());
    pack.ladder.ninvd = -pack.ladder.invd;
    pack.gain = P::load(gain.data());
    pack.countdown = P::load(countdown.data());
    pack.onset = P::load(onset.data());
  }

  // The inputs of a chunk's control steps of one pack, laid out as its controls. Those of a lane
  // held down without a glide stay as set here for the whole run but for the time; a lane's
  // control step sets them all only once it is released or glides, as it then is to the run's end.
  // Only the slots of a pack's lanes are set, and those past them cleared, rather than every pack's
  // table cleared first.
  struct Jobs {
    alignas(32) Steps at, released, cutoff, octaves;
    alignas(32) std::array<Steps, 4> filter, amp;
    void set(std::size_t i, const State& st, const State::Step& step) {
      at[i] = step.at;
      released[i] = step.released ? 1.0 : 0.0;
      cutoff[i] = st.profile_.cutoff;
      octaves[i] = st.profile_.env_octaves;
      for (std::size_t j = 0; j < 4; ++j) {
        filter[j][i] = step.filter[j];
        amp[j][i] = step.amp[j];
      }
    }
    void clear(std::size_t i) {
      at[i] = released[i] = cutoff[i] = octaves[i] = 0.0;
      for (std::size_t j = 0; j < 4; ++j) filter[j][i] = amp[j][i] = 0.0;
    }
  };
  std::array<Jobs, PACKS> jobs;
  for (std::size_t p = 0; p < count; ++p) {
    Pack& pack = packs[p];
    for (std::size_t l = 0; l < pack.used; ++l) {
      const State& st = *lanes[p * W + l].state;
      const State::Step held{0.0, false, held_envelope(st.profile_.filter_env), held_envelope(st.profile_.amp_env)};
      for (const std::size_t i : {l, W + l}) {
        jobs[p].set(i, st, held);
        if (pack.moving) pack.set_rows(i, st);
      }
    }
    for (std::size_t l = pack.used; l < W; ++l) {
      for (const std::size_t i : {l, W + l}) jobs[p].clear(i);
    }
  }
  const double dt = 8.0 / rate;  // as a control step takes it
  const bool all_held = std::all_of(packs.begin(), packs.begin() + count, [](const Pack& pack) { return pack.held; });
  std::array<double, CHUNK> times;  // the chunk's frames on the engine clock, shared by every lane
  for (std::size_t begin = from; begin < to; begin += CHUNK) {
    const std::size_t end = std::min(to, begin + CHUNK);
    const bool whole = end - begin == CHUNK;
    if (!whole || !all_held) {
      for (std::size_t f = begin; f < end; ++f) times[f - begin] = static_cast<double>(frame + f) / rate;
    }
    for (std::size_t p = 0; p < count; ++p) {
      Pack& pack = packs[p];
      std::size_t taken = 0;  // the jobs up to the last one set
      if (whole && pack.held) {
        // The frame numbers are whole numbers well within a double's, so the sums are exact.
        const D base = P::splat(static_cast<double>(frame + begin));
        const D first = (base + pack.countdown) / P::splat(rate);
        const D second = (base + (pack.countdown + P::splat(8.0))) / P::splat(rate);
        P::store(jobs[p].at.data(), (first - pack.onset) + P::splat(dt));
        P::store(jobs[p].at.data() + W, (second - pack.onset) + P::splat(dt));
        taken = W + pack.used;
      }
      for (std::size_t l = 0; l < pack.used && !(whole && pack.held); ++l) {
        const Lane& lane = lanes[p * W + l];
        State& st = *lane.state;
        for (std::size_t f = begin + (st.countdown_ + 8 - (begin - from) % 8) % 8; f < end; f += 8) {
          const double t = times[f - begin];
          const double elapsed = t - lane.onset, released = t - lane.released_at;
          const std::size_t i = (f - begin) / 8 * W + l;
          taken = std::max(taken, i + 1);
          if (st.live_mask_ == 0 && released + dt < 0.0) {
            jobs[p].at[i] = elapsed + dt;
            continue;
          }
          jobs[p].set(i, st, st.prepare(elapsed, released, rate));
          if (pack.moving) pack.set_rows(i, st);
        }
      }
      // Every job of the pack at once in the AVX2 form (both control steps of every lane), so that
      // their chains of dependent steps overlap; the slots of lanes not due in this chunk compute
      // what no frame reads.
      using Q = std::conditional_t<std::is_same_v<S, simd::Avx>, Many<S, 2 * N>, Many<S, 1>>;
      // A pack held throughout has no released lane to select.
      const auto evaluate = [&]<bool HELD>(std::bool_constant<HELD>) __attribute__((always_inline)) {
        for (std::size_t i = 0; i < taken; i += Q::LANES) {
          using E = typename Q::D;
          const Jobs& job = jobs[p];
          const E at = Q::load(job.at.data() + i);
          typename Q::M released{};
          if constexpr (!HELD) released = Q::splat(0.5) < Q::load(job.released.data() + i);
          E filter[4], amp[4];
          for (std::size_t j = 0; j < 4; ++j) {
            filter[j] = Q::load(job.filter[j].data() + i);
            amp[j] = Q::load(job.amp[j].data() + i);
          }
          const E octaves = level<Q, HELD>(at, released, filter) * Q::load(job.octaves.data() + i);
          Q::store(pack.g.data() + i, gain_kernel<Q>(Q::load(job.cutoff.data() + i), octaves, rate));
          Q::store(pack.level.data() + i, level<Q, HELD>(at, released, amp));
        }
      };
      if (whole && pack.held) {
        evaluate(std::true_type{});
      } else {
        evaluate(std::false_type{});
      }
    }

    for (std::size_t p = 0; p < count; ++p) {
      Pack& pack = packs[p];
      for (std::size_t l = 0; l < W; ++l) pack.at[l] = pack.io[l] ? pack.io[l] + begin : sink.data();
    }
    std::size_t p = 0;
    // Two packs at a time, the second half a half step behind the first, so that one pack's stages
    // run while the other's divisions are under way.
    for (; p + 1 < count; p += 2) {
      packs[p].move(end - begin, true);
      packs[p + 1].move(end - begin, true);
      Walk a{packs[p], begin}, b{packs[p + 1], begin};
      typename Ladder<P>::Gains qa, qb;
      a.regain(begin);
      a.enter(begin);
      D ina = a.ladder.head(a.input(0), qa);
      b.regain(begin);
      b.ladder.quotients(qb);
      b.enter(begin);
      // A frame, and whether another follows in the chunk: the last takes no quotients ahead, as
      // the next chunk's gains are not yet known. Apart, the frames before it keep no branch.
      const auto one_frame = [&]<bool MORE>(std::size_t f, std::bool_constant<MORE>) __attribute__((always_inline)) {
        const std::size_t r = f - begin;
        const D a1 = a.ladder.tail_ahead(ina, qa);
        ina = a.ladder.saturate(a.input(r), qa);
        D inb = b.ladder.saturate(b.input(r), qb);
        const D b1 = b.ladder.tail_ahead(inb, qb);
        D a2;
        if constexpr (MORE) {
          a.regain(f + 1);
          a2 = a.ladder.tail_ahead(ina, qa);
        } else {
          a2 = a.ladder.tail(ina, qa);
        }
        a.output(r, a1, a2);
        inb = b.ladder.saturate(b.input(r), qb);
        if constexpr (MORE) {
          a.enter(f + 1);
          ina = a.ladder.saturate(a.input(r + 1), qa);
          b.regain(f + 1);
          b.output(r, b1, b.ladder.tail_ahead(inb, qb));
          b.enter(f + 1);
        } else {
          b.output(r, b1, b.ladder.tail(inb, qb));
        }
      };
      for (std::size_t f = begin; f + 1 < end; ++f) one_frame(f, std::true_type{});
      one_frame(end - 1, std::false_type{});
      a.leave();
      b.leave();
      packs[p].move(end - begin, false);
      packs[p + 1].move(end - begin, false);
    }
    if (p < count) {
      packs[p].move(end - begin, true);
      Walk a{packs[p], begin};
      typename Ladder<P>::Gains q;
      a.regain(begin);
      a.ladder.quotients(q);
      for (std::size_t f = begin; f < end; ++f) {
        const std::size_t r = f - begin;
        a.enter(f);
        const D first = a.ladder.tail_ahead(a.ladder.saturate(a.input(r), q), q);
        const D in = a.ladder.saturate(a.input(r), q);
        if (f + 1 < end) {
          a.regain(f + 1);
          a.output(r, first, a.ladder.tail_ahead(in, q));
        } else {
          a.output(r, first, a.ladder.tail(in, q));
        }
      }
      a.leave();
      packs[p].move(end - begin, false);
    }
  }

  for (std::size_t p = 0; p < count; ++p) {
    Pack& pack = packs[p];
    alignas(32) std::array<std::array<double, W>, 4> s, top, bottom;
    alignas(32) std::array<double, W> g, amp, step;
    for (std::size_t j = 0; j < 4; ++j) {
      P::store(s[j].data(), pack.ladder.s[j]);
      P::store(top[j].data(), pack.ladder.top[j]);
      P::store(bottom[j].data(), pack.ladder.bottom[j]);
    }
    P::store(g.data(), pack.ladder.g);
    P::store(amp.data(), pack.amp);
    P::store(step.data(), pack.step);
    for (std::size_t l = 0; l < pack.used; ++l) {
      State& st = *lanes[p * W + l].state;
      for (std::size_t j = 0; j < 4; ++j) {
        st.stages_[j] = s[j][l];
        st.factor_top_[j] = top[j][l];
        st.factor_bottom_[j] = bottom[j][l];
      }
      st.g_ = g[l];
      st.amp_ = amp[l];
      st.amp_step_ = step[l];
      // The frames left before the lane's next control step.
      st.countdown_ = static_cast<unsigned>((st.countdown_ + 8 - (to - from) % 8) % 8);
    }
  }
}

namespace {

// The pack width for a group: up to 4 lanes in one pack, then packs of 8.
template <class S>
TESK_INLINE void lockstep(std::span<const Lane> lanes, std::size_t from, std::size_t to, std::uint64_t frame,
                          double rate) {
  if (lanes.size() <= 4) {
    Lockstep::run<S, 1>(lanes, from, to, frame, rate);
  } else {
    Lockstep::run<S, 2>(lanes, from, to, frame, rate);
  }
}

TESK_AVX2 void lockstep_avx2(std::span<const Lane> lanes, std::size_t from, std::size_t to, std::uint64_t frame,
                             double rate) {
  lockstep<simd::Avx>(lanes, from, to, frame, rate);
}

void lockstep_sse(std::span<const Lane> lanes, std::size_t from, std::size_t to, std::uint64_t frame, double rate) {
  lockstep<simd::Sse>(lanes, from, to, frame, rate);
}

}  // namespace

void run(std::span<const Lane> lanes, std::uint64_t frame, double rate) {
  simd::side_by_side<32>(
      lanes, [&](const Lane& lane, std::size_t from, std::size_t to) { single(lane, from, to, frame, rate); },
      [&](std::span<const Lane> group, std::size_t from, std::size_t to) {
        if (simd::avx2()) {
          lockstep_avx2(group, from, to, frame, rate);
        } else {
          lockstep_sse(group, from, to, frame, rate);
        }
      });
}

}  // namespace tesk::synth
