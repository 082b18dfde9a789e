#include "dsp/synth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "dsp/simd.h"

namespace tesk::synth {

namespace {

constexpr double kFall = -4.6;  // each envelope segment reaches 1 % of its distance after its time

bool finite_at_least_zero(float x) { return std::isfinite(x) && x >= 0.0f; }

bool envelope_valid(const Envelope& env) {
  return finite_at_least_zero(env.attack) && finite_at_least_zero(env.decay) && finite_at_least_zero(env.release) &&
         env.sustain >= 0.0f && env.sustain <= 1.0f;
}

float geometric(float value, float target, double p) {
  const double v = std::max(double(value), 1e-6);
  const double t = std::max(double(target), 1e-6);
  return static_cast<float>(v * std::pow(t / v, p));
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
  static TESK_INLINE D load(const double* p) {
    D r;
    for (std::size_t j = 0; j < N; ++j) r.v[j] = S::load(p + 4 * j);
    return r;
  }
  static TESK_INLINE void store(double* p, D d) {
    for (std::size_t j = 0; j < N; ++j) S::store(p + 4 * j, d.v[j]);
  }
};

// The ladder of one lane pack. With a stage factor f = top / bottom (the rational tanh slope, or
// 1 / |z| above its range), the stage gain g f / (1 + g f) = g top / (bottom + g top) and
// 1 / (1 + g f) = bottom / (bottom + g top) share one division; the saturated input takes one
// more.
template <class S>
struct Ladder {
  using D = typename S::D;
  std::array<D, 4> s, top, bottom;
  D g, k, d, invd;

  TESK_INLINE D half_step(D x) {
    const D one = S::splat(1.0), nine = S::splat(9.0), c27 = S::splat(27.0);
    std::array<D, 4> G, R;
    for (std::size_t i = 0; i < 4; ++i) {
      const D inv = one / (bottom[i] + g * top[i]);
      G[i] = g * top[i] * inv;
      R[i] = bottom[i] * inv;
    }
    const D estimate = ((G[1] * s[0] * R[0] + s[1] * R[1]) * G[2] + s[2] * R[2]) * G[3] + s[3] * R[3];
    const D b = k * G[0] * G[1] * G[2] * G[3] + one;
    const D a = x - k * estimate;
    // sat(u) / d for u = d a / b, as one quotient; b is at least 1.
    const D da = d * a;
    const D da2 = da * da;
    const D b27 = c27 * (b * b);
    const D inside = a * (b27 + da2) / (b * (b27 + nine * da2));
    D in = S::select(da2 < nine * (b * b), inside, S::select(da > S::splat(0.0), invd, -invd));
    for (std::size_t i = 0; i < 4; ++i) {
      const D v = G[i] * (in - s[i]);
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
    return in;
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

double State::envelope(const Envelope& env, double at) const {
  if (at < env.attack) return at / env.attack;
  return env.sustain + (1.0 - env.sustain) * std::exp((at - env.attack) * kFall / std::max(double(env.decay), 1e-4));
}

void State::control(double elapsed, std::optional<double> released, double rate) {
  const double dt = 8.0 / rate;
  if (live_mask_ != 0) glide(dt);
  double filter_level;
  double amp_level;
  const double since_release = released ? *released + dt : -1.0;
  if (since_release >= 0.0) {
    if (!latched_) {
      const double key_up = elapsed - *released;
      latched_filter_ = envelope(profile_.filter_env, key_up);
      latched_amp_ = envelope(profile_.amp_env, key_up);
      latched_ = true;
    }
    filter_level = latched_filter_ * std::exp(since_release * kFall / std::max(double(profile_.filter_env.release), 1e-4));
    amp_level = latched_amp_ * std::exp(since_release * kFall / std::max(double(profile_.amp_env.release), 1e-4));
  } else {
    filter_level = envelope(profile_.filter_env, elapsed + dt);
    amp_level = envelope(profile_.amp_env, elapsed + dt);
  }
  const double cutoff = std::clamp(double(profile_.cutoff) * std::exp2(filter_level * profile_.env_octaves), 5.0,
                                   0.45 * (2.0 * rate));
  g_ = std::tan(std::numbers::pi * cutoff / (2.0 * rate));
  amp_step_ = (amp_level - amp_) / 8.0;
}

float State::sample(double x, double elapsed, std::optional<double> released, double rate) {
  if (countdown_ == 0) {
    control(elapsed, released, rate);
    countdown_ = 7;
  } else {
    --countdown_;
  }
  amp_ += amp_step_;
  Ladder<simd::One> ladder{stages_, factor_top_, factor_bottom_, g_, profile_.resonance, profile_.drive,
                           1.0 / double(profile_.drive)};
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

// Up to 32 lanes in packs of 4 N, frame by frame with every pack stepped before the next frame.
// A frame without a control step costs one look-up per pack.
template <class S, std::size_t N>
TESK_INLINE void Lockstep::run(std::span<const Lane> lanes, std::size_t from, std::size_t to, std::uint64_t frame,
                               double rate) {
  using P = Many<S, N>;
  using D = typename P::D;
  constexpr std::size_t W = P::LANES;
  constexpr std::size_t PACKS = (32 + W - 1) / W;
  struct Pack {
    Ladder<P> ladder;
    D amp, step, gain;
    std::array<State*, W> state{};
    std::array<float*, W> io{};
    std::array<std::size_t, W> stride{};
    // Lane l's control steps fall on the frames f with bit l of due[f % 8]: one every 8 frames.
    std::array<std::uint32_t, 8> due{};
    alignas(32) std::array<double, W> g{}, amp_lanes{}, step_lanes{}, k{}, d{}, invd{}, gain_lanes{};
    std::size_t used = 0;

    void load_controls() {
      ladder.g = P::load(g.data());
      ladder.k = P::load(k.data());
      ladder.d = P::load(d.data());
      ladder.invd = P::load(invd.data());
      step = P::load(step_lanes.data());
      gain = P::load(gain_lanes.data());
    }
    void read_controls(std::size_t l) {
      const State& st = *state[l];
      g[l] = st.g_;
      step_lanes[l] = st.amp_step_;
      k[l] = st.profile_.resonance;
      d[l] = st.profile_.drive;
      invd[l] = 1.0 / double(st.profile_.drive);
      gain_lanes[l] = st.profile_.output;
    }
  };
  std::array<Pack, PACKS> packs;
  float sink = 0.0f;
  const std::size_t count = (lanes.size() + W - 1) / W;
  for (std::size_t p = 0; p < count; ++p) {
    Pack& pack = packs[p];
    alignas(32) std::array<std::array<double, W>, 4> s{}, top{}, bottom{};
    for (auto& row : top) row.fill(1.0);
    for (auto& row : bottom) row.fill(1.0);
    for (std::size_t l = 0; l < W; ++l) {
      const std::size_t i = p * W + l;
      pack.io[l] = &sink;
      if (i >= lanes.size()) continue;
      State& st = *lanes[i].state;
      pack.state[l] = &st;
      pack.io[l] = lanes[i].samples;
      pack.stride[l] = 1;
      pack.due[(from + st.countdown_) % 8] |= 1u << l;
      pack.used = l + 1;
      for (std::size_t j = 0; j < 4; ++j) {
        s[j][l] = st.stages_[j];
        top[j][l] = st.factor_top_[j];
        bottom[j][l] = st.factor_bottom_[j];
      }
      pack.amp_lanes[l] = st.amp_;
      pack.read_controls(l);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      pack.ladder.s[j] = P::load(s[j].data());
      pack.ladder.top[j] = P::load(top[j].data());
      pack.ladder.bottom[j] = P::load(bottom[j].data());
    }
    pack.amp = P::load(pack.amp_lanes.data());
    pack.load_controls();
  }

  for (std::size_t f = from; f < to; ++f) {
    for (std::size_t p = 0; p < count; ++p) {
      Pack& pack = packs[p];
      if (const std::uint32_t now = pack.due[f % 8]; now != 0) {
        P::store(pack.amp_lanes.data(), pack.amp);
        const double t = static_cast<double>(frame + f) / rate;
        for (std::uint32_t left = now; left != 0; left &= left - 1) {
          const auto l = static_cast<std::size_t>(__builtin_ctz(left));
          State& st = *pack.state[l];
          const Lane& lane = lanes[p * W + l];
          st.amp_ = pack.amp_lanes[l];
          const std::optional<double> since =
              std::isfinite(lane.released_at) ? std::optional<double>(t - lane.released_at) : std::nullopt;
          st.control(t - lane.onset, since, rate);
          pack.read_controls(l);
        }
        pack.load_controls();
      }
      pack.amp = pack.amp + pack.step;
      D x;
      for (std::size_t j = 0; j < N; ++j) {
        const std::size_t l = 4 * j;
        x.v[j] = S::to_double(simd::v4f{pack.io[l][f * pack.stride[l]], pack.io[l + 1][f * pack.stride[l + 1]],
                                        pack.io[l + 2][f * pack.stride[l + 2]], pack.io[l + 3][f * pack.stride[l + 3]]});
      }
      const D first = pack.ladder.half_step(x);
      const D second = pack.ladder.half_step(x);
      const D y = pack.amp * ((second + first) * P::splat(0.5) * pack.gain);
      for (std::size_t j = 0; j < N; ++j) {
        const simd::v4f out = S::to_float(y.v[j]);
        for (std::size_t l = 0; l < 4; ++l) pack.io[4 * j + l][f * pack.stride[4 * j + l]] = out[l];
      }
    }
  }

  for (std::size_t p = 0; p < count; ++p) {
    Pack& pack = packs[p];
    alignas(32) std::array<std::array<double, W>, 4> s, top, bottom;
    for (std::size_t j = 0; j < 4; ++j) {
      P::store(s[j].data(), pack.ladder.s[j]);
      P::store(top[j].data(), pack.ladder.top[j]);
      P::store(bottom[j].data(), pack.ladder.bottom[j]);
    }
    P::store(pack.amp_lanes.data(), pack.amp);
    for (std::size_t l = 0; l < pack.used; ++l) {
      State& st = *pack.state[l];
      for (std::size_t j = 0; j < 4; ++j) {
        st.stages_[j] = s[j][l];
        st.factor_top_[j] = top[j][l];
        st.factor_bottom_[j] = bottom[j][l];
      }
      st.amp_ = pack.amp_lanes[l];
      for (std::size_t phase = 0; phase < 8; ++phase) {
        if (pack.due[phase] & (1u << l)) st.countdown_ = static_cast<unsigned>((phase + 8 - to % 8) % 8);
      }
    }
  }
}

namespace {

// The pack width for a group: every lane in one pack up to 16 lanes, then packs of 16.
template <class S>
TESK_INLINE void lockstep(std::span<const Lane> lanes, std::size_t from, std::size_t to, std::uint64_t frame,
                          double rate) {
  if (lanes.size() <= 4) {
    Lockstep::run<S, 1>(lanes, from, to, frame, rate);
  } else if (lanes.size() <= 8) {
    Lockstep::run<S, 2>(lanes, from, to, frame, rate);
  } else {
    Lockstep::run<S, 4>(lanes, from, to, frame, rate);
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
