#include "dsp/bowed.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>
#include <type_traits>
#include <utility>

#include <xmmintrin.h>

#include "dsp/fatal.h"
#include "dsp/simd.h"

namespace tesk::bowed {

namespace {

constexpr double PI = std::numbers::pi;
constexpr double TWO_PI = 2.0 * PI;

struct Fixed {
  double hz, q, db;
};
constexpr std::array<Fixed, 4> FIXED_MODES{{{275.0, 15.0, 0.0}, {405.0, 30.0, -6.0}, {470.0, 30.0, 2.0},
                                            {540.0, 30.0, 2.0}}};
constexpr std::size_t DRAWN_MODES = MODES - FIXED_MODES.size();
// The drawn modes' frequencies before their spread, the same for every note.
const std::array<double, DRAWN_MODES> DRAWN_HZ = [] {
  std::array<double, DRAWN_MODES> hz{};
  for (std::size_t m = 0; m < DRAWN_MODES; ++m) hz[m] = 650.0 * std::pow(6000.0 / 650.0, static_cast<double>(m) / 15.0);
  return hz;
}();

bool finite_at_least(float x, float low) { return std::isfinite(x) && x >= low; }
bool finite_within(float x, float low, float high) { return std::isfinite(x) && x >= low && x <= high; }

// Saturating conversion: NaN and negatives give 0, values past the range its top.
std::uint32_t saturate_u32(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

double smoothstep(double x) {
  x = std::min(x, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

// A mode at `level`, its gain in dB as a factor.
void set_mode(Body& body, std::size_t m, double hz, double q, double level, double scale, double rate) {
  const double fb = std::min(hz * scale, 0.45 * rate);
  const double r = std::exp(-PI * fb / (q * rate));
  body.c1[m] = 2.0 * r * std::cos(TWO_PI * fb / rate);
  body.c2[m] = -r * r;
  body.gain[m] = level * (1.0 - r * r) * 0.5;
  body.y1[m] = body.y2[m] = 0.0;
}

double level_of(double db) { return std::pow(10.0, db / 20.0); }

// The fixed modes' levels, as a note start would take them from the library at run time.
const std::array<double, FIXED_MODES.size()> FIXED_LEVELS = [] {
  std::array<double, FIXED_MODES.size()> levels{};
  for (std::size_t m = 0; m < levels.size(); ++m) {
    double db = FIXED_MODES[m].db;
    asm("" : "+x"(db));  // not folded by the compiler's own arithmetic
    levels[m] = level_of(db);
  }
  return levels;
}();

// The bow noise's scale at bow force `force`.
double noise_scale(double force) { return std::clamp(std::sqrt(std::sqrt(2.0 / std::max(force, 1e-6))), 0.25, 4.0); }

// r / (2^32 - 1) for an integer r in 0 .. 2^32 - 1, without a division and the same quotient:
// with y = r 2^-32 the quotient is y (1 + 2^-32 + 2^-64 + ...); y + y 2^-32 is r's bits twice
// over, so it rounds as the quotient does but at a tie, which the next term breaks as the
// quotient's tail does. The tail y 2^-32 + y 2^-64 is one product, as both of its terms are exact.
inline constexpr double TAIL = 0x1p-32 + 0x1p-64;
template <class S>
TESK_INLINE typename S::D fraction(typename S::D r) {
  const typename S::D y = r * S::splat(0x1p-32);
  return y + y * S::splat(TAIL);
}

// `per_step` is the reciprocal of a power of two, so the product is the quotient exactly.
void ramp(Ramp& r, double target, double per_step) { r.increment = (target - r.value) * per_step; }

}  // namespace

double fraction(std::uint32_t r) { return fraction<simd::One>(static_cast<double>(r)); }

bool Profile::valid() const {
  return players >= 1 && players <= MAX_PLAYERS && finite_within(position, 0.01f, 0.45f) &&
         finite_within(pressure, 0.0f, 1.0f) && std::isfinite(speed) && speed > 0.0f &&
         finite_at_least(attack, 0.0f) && finite_at_least(bite, 1.0f) && finite_at_least(settle, 0.0f) &&
         finite_at_least(release, 0.0f) && finite_at_least(vibrato_rate, 0.0f) &&
         finite_at_least(vibrato_depth, 0.0f) && finite_at_least(vibrato_delay, 0.0f) &&
         finite_at_least(detune, 0.0f) && finite_at_least(stagger, 0.0f) && finite_within(noise, 0.0f, 1.0f) &&
         std::isfinite(brightness) && brightness > 0.0f && std::isfinite(loss) && loss >= 0.0f && loss < 0.5f &&
         std::isfinite(body) && body > 0.0f && finite_at_least(bow_change, 0.0f) && finite_at_least(level, 0.0f) &&
         finite_within(width, 0.0f, 0.2f);
}

Player::Player(std::size_t capacity) {
  // Ring positions are stepped as 32-bit lanes.
  if (capacity > (std::size_t{1} << 30)) fatal("internal error: bowed ring capacity");
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(capacity, 1));
  bridge_ring.assign(size + GUARD, 0.0f);
  nut_ring.assign(size + GUARD, 0.0f);
  mask = size - 1;
}

namespace {
template <std::size_t... I>
std::array<Player, sizeof...(I)> make_players(std::size_t capacity, std::index_sequence<I...>) {
  return {((void)I, Player(capacity))...};
}
}  // namespace

Section::Section(double sample_rate)
    : players(make_players(std::size_t{saturate_u32(std::floor(sample_rate / 25.0))} + 8,
                           std::make_index_sequence<MAX_PLAYERS>{})),
      rate(sample_rate) {}

double Section::draw() {
  random ^= random << 13;
  random ^= random >> 17;
  random ^= random << 5;
  return fraction(random);
}

void Section::brighten() {
  const double resampled = oversampling * rate;
  const double p = profile.position, q = profile.pressure, lam = profile.loss;
  const double a = 2.0 / p, b = 12.0 * lam;
  const double l0 = std::min(a / 1.5, b / (4.0 * p * p));
  const double l1 = std::min(b / 0.04, 40.0 / 3.0);
  // Without loss both bounds are 0 and the formula reads 0 x infinity; the bow then excites
  // nothing, so the bridge keeps a neutral brightness.
  double k = 1.0;
  if (l0 > 0.0 && l1 > 0.0) {
    const double rho = std::pow(a / l0, 0.4 * q + 0.27) * l0 / (std::pow(20.0 / l1, 0.47) * l1);
    k = std::clamp(std::sqrt(rho), 0.5, 2.0);
  }
  inverse_brightness = 1.0 / k;
  const double fc = std::min(k * profile.brightness * frequency, 0.45 * resampled);
  bridge_coefficient = 1.0 - std::exp(-TWO_PI * fc / resampled);
}

void Section::start(const Profile& p, double f, double at) {
  flush();
  // What depends on the body's size alone stays from a note on a body of the same size.
  const bool same_body = started && std::bit_cast<std::uint32_t>(profile.body) == std::bit_cast<std::uint32_t>(p.body);
  started = true;
  ++changes;
  profile = p;
  frequency = std::max(f, 25.0);
  onset = at;
  released = false;
  release_time = 0.0;
  bend = 0.0f;
  live = Live{};
  countdown = 0;

  const double periods = rate / frequency;
  oversampling = periods < 48.0 ? 4 : periods < 96.0 ? 2 : 1;
  const double resampled = oversampling * rate;

  random = (saturate_u32(onset * rate) * 0x9E3779B9u) ^
           (saturate_u32(std::min(std::max(16.0 * frequency, 0.0), 4294967295.0)) * 0x85EBCA6Bu) ^ 0x3C6EF372u;
  if (random == 0) random = 1;

  keep_bridge = 1.0 - static_cast<double>(p.loss);
  keep_nut = 1.0 - static_cast<double>(p.loss) / 3.0;
  brighten();

  const double s = std::round(p.width * resampled / frequency / 4.0);
  contacts = s >= 1.0 ? 3 : 1;
  spacing = s >= 1.0 ? static_cast<std::uint32_t>(std::min(s, 32.0)) : 1;

  const bool single = p.players == 1;
  for (std::size_t j = 0; j < MAX_PLAYERS; ++j) {
    Player& pl = players[j];
    std::array<double, 10> u{};
    for (std::size_t n = 1; n <= 9; ++n) u[n] = draw();
    pl.write = 0;
    pl.bridge_filter = pl.noise = 0.0;
    pl.sliding = {};
    pl.jump = {};
    pl.smoothing = 1.0;
    pl.noise_scale = 1.0;
    if (contacts == 3) pl.gaps = {};  // read only between three contacts
    pl.gap_write = 0;
    pl.velocity = pl.force = pl.nut_length = pl.bridge_length = Ramp{};
    if (j >= p.players) {
      pl.detune_factor = pl.start_delay = pl.vibrato_rate = pl.vibrato_depth = pl.vibrato_phase = 0.0;
      pl.speed_factor = pl.force_factor = pl.stroke_period = pl.stroke_offset = 0.0;
      pl.wobble_rate = pl.wobble_phase = 0.0;
      continue;  // its rings are cleared when a note takes it
    }
    // Only what the steps reach before they write it is cleared, run by run; the guards at once.
    pl.unset = pl.mask + 1;
    std::fill(pl.bridge_ring.begin() + static_cast<std::ptrdiff_t>(pl.unset), pl.bridge_ring.end(), 0.0f);
    std::fill(pl.nut_ring.begin() + static_cast<std::ptrdiff_t>(pl.unset), pl.nut_ring.end(), 0.0f);
    pl.detune_factor = single ? 1.0 : std::exp2((2.0 * u[1] - 1.0) * p.detune / 1200.0);
    pl.start_delay = j == 0 ? 0.0 : u[2] * p.stagger;
    pl.vibrato_rate = single ? p.vibrato_rate : p.vibrato_rate * (0.85 + 0.3 * u[3]);
    pl.vibrato_depth = single ? p.vibrato_depth : p.vibrato_depth * (0.7 + 0.6 * u[4]);
    pl.vibrato_phase = TWO_PI * u[5];
    pl.speed_factor = single ? 1.0 : 1.0 + 0.1 * (2.0 * u[6] - 1.0);
    pl.force_factor = single ? 1.0 : std::pow(1.15, 2.0 * u[7] - 1.0);
    pl.stroke_period = (0.75 + 0.5 * u[8]) * p.bow_change;
    pl.stroke_offset = u[9] * pl.stroke_period;
    pl.wobble_rate = 0.3 + 0.4 * u[3];
    pl.wobble_phase = TWO_PI * u[4];
  }

  for (std::size_t b = 0; b < bodies.size(); ++b) {
    Body& body = bodies[b];
    for (std::size_t m = 0; m < FIXED_MODES.size(); ++m) {
      const Fixed& fixed = FIXED_MODES[m];
      // Body 0's fixed modes draw nothing.
      if (b == 0 && same_body) {
        body.y1[m] = body.y2[m] = 0.0;
        continue;
      }
      const double hz = b == 0 ? fixed.hz : fixed.hz * (1.0 + 0.03 * (2.0 * draw() - 1.0));
      set_mode(body, m, hz, fixed.q, FIXED_LEVELS[m], p.body, rate);
    }
    for (std::size_t m = 0; m < DRAWN_MODES; ++m) {
      const double hz = DRAWN_HZ[m] * (1.0 + 0.04 * (2.0 * draw() - 1.0));
      const double octaves = std::log2(hz / 2500.0) / 0.8;
      // At or below 4 kHz the logarithm is at most 0, and the bound takes 0.
      const double high = hz / 4000.0;
      const double db = 6.0 * std::exp(-octaves * octaves) - 12.0 * (high > 1.0 ? std::log2(high) : 0.0) +
                        3.0 * (2.0 * draw() - 1.0) - 3.0;
      set_mode(body, FIXED_MODES.size() + m, hz, 14.0, level_of(db), p.body, rate);
    }
    body.x1 = body.x2 = 0.0;
  }

  if (same_body) {
    for (Body& body : bodies) body.highpass = biquad::Biquad(body.highpass.coefficients);
    return;
  }
  const double w = TWO_PI * std::min(275.0 * p.body, 0.45 * rate) / rate;
  const double alpha = std::sin(w) / 1.4;
  const double a0 = 1.0 + alpha;
  const double cw = std::cos(w);
  const biquad::Coefficients highpass{(1.0 + cw) / 2.0 / a0, -(1.0 + cw) / a0, (1.0 + cw) / 2.0 / a0,
                                      -2.0 * cw / a0, (1.0 - alpha) / a0};
  for (Body& body : bodies) body.highpass = biquad::Biquad(highpass);
}

void Section::release(double time) {
  if (released || !std::isfinite(time)) return;
  flush();
  released = true;
  release_time = time;
}

void Section::set_live(const Live& update) {
  flush();
  if (update.flags & LIVE_SPEED) live.speed = update.speed;
  if (update.flags & LIVE_PRESSURE) live.pressure = std::clamp(update.pressure, 0.0f, 1.0f);
  if (update.flags & LIVE_POSITION) live.position = std::clamp(update.position, 0.01f, 0.45f);
  live.flags |= update.flags;
}

// A player to aim: player `player` of `section`, for the control block ending at `block_end`.
struct AimLane {
  const Section* section = nullptr;
  std::size_t player = 0;
  double block_end = 0.0;
};

// What the aim of up to `MOST` lanes reads, one array a quantity. All but the block ends stay as
// they are while the lanes' players and their sections' profiles do.
struct AimInputs {
  static constexpr std::size_t MOST = 32;
  using Column = std::array<double, MOST>;
  alignas(32) Column block_end, onset, start_delay, vibrato_rate, vibrato_phase, vibrato_depth, detune, speed,
      force_factor, wobble_rate, wobble_phase, vibrato_delay, bent, resampled, frequency, pass, position, base_speed,
      loss, inverse_brightness, exponent, oversampling, contacts, attack, settle, bite;

  // Lane `l` takes `lane`.
  void take(std::size_t l, const AimLane& lane);
  // Lane `l`'s inputs to the force and smoothing stages beside its ratio, as bits.
  std::array<std::uint64_t, 7> force_inputs(std::size_t l) const {
    return {std::bit_cast<std::uint64_t>(speed[l]), std::bit_cast<std::uint64_t>(force_factor[l]),
            std::bit_cast<std::uint64_t>(base_speed[l]), std::bit_cast<std::uint64_t>(loss[l]),
            std::bit_cast<std::uint64_t>(inverse_brightness[l]), std::bit_cast<std::uint64_t>(exponent[l]),
            std::bit_cast<std::uint64_t>(oversampling[l])};
  }
};

// What the aim's force and smoothing stages gave each of up to `AimInputs::MOST` lanes, by the ratio
// of its bridge side to its period: the stages read nothing else that moves between control blocks,
// and the ratio, the bow position over a period and back, is the position or one of its neighbours.
// A lane keeps one ratio on each side of its position and one at it. Kept while the lane's other
// inputs to the stages stay as they are.
struct ForceMemo {
  static constexpr std::size_t SLOTS = 3;
  // Zeroed, so that the blends storing a lane's first results read set values.
  alignas(32) std::array<AimInputs::Column, SLOTS> ratio{}, force{}, smoothing{}, slack{};

  ForceMemo() { forget_all(); }
  void forget(std::size_t l) {
    for (AimInputs::Column& r : ratio) r[l] = std::numeric_limits<double>::quiet_NaN();  // equal to no ratio
  }
  void forget_all() {
    for (std::size_t l = 0; l < AimInputs::MOST; ++l) forget(l);
  }
};

// The aims of up to `AimInputs::MOST` lanes, one array a quantity.
struct AimColumns {
  alignas(32) AimInputs::Column velocity, force, nut, bridge, smoothing, scale;

  Aim operator[](std::size_t l) const { return {velocity[l], force[l], nut[l], bridge[l], smoothing[l], scale[l]}; }
};

// The players of a section as the lanes of a pack: every oversampled step steps all of them
// together, with the reads, the friction and the writes lane by lane.
struct Lanes {
  // Frames from engine time `now` on, up to the next control block or `count`: each frame's mono
  // part added to `mono`, its side part written to `side`. The frames done.
  template <class S>
  static std::size_t run(Section& section, double now, std::size_t count, float* mono, float* side);
  // The noted frames of a group of sections (see `Pool::render_deferred`), side by side.
  template <class S>
  static void batch(std::span<Section* const> group, Batch& scratch);
  // The aims of the first `count` lanes of `in` (a multiple of four), four at a time in the lanes of
  // `S`, lane by lane as four players of one section are aimed; `valid[l]`: whether lane l's
  // arguments lie within the range of the vector functions (elsewhere its aim is not used).
  // `memo`, where given, holds what the force and smoothing stages gave the lanes before, and takes
  // what they give now.
  template <class S>
  static void aim(const AimInputs& in, std::size_t count, AimColumns& aims, char* valid, ForceMemo* memo);
};

namespace {
void aim_avx2(const AimInputs& in, std::size_t count, AimColumns& aims, char* valid, ForceMemo* memo);
}  // namespace

namespace {

// The lanes' aims with the vector functions of the processor.
void aim_lanes(const AimInputs& in, std::size_t count, AimColumns& aims, char* valid, ForceMemo* memo = nullptr) {
  if (simd::avx2()) {
    aim_avx2(in, count, aims, valid, memo);
  } else {
    Lanes::aim<simd::Sse>(in, count, aims, valid, memo);
  }
}

}  // namespace

void Section::control(double now) {
  const double block_end = glide(now);
  // Lanes without a player repeat player 0.
  AimInputs in;
  for (std::size_t l = 0; l < 4; ++l) in.take(l, AimLane{this, l < profile.players ? l : 0, block_end});
  AimColumns aimed;
  std::array<char, 4> valid;
  aim_lanes(in, valid.size(), aimed, valid.data());
  std::array<Aim, MAX_PLAYERS> aims;
  for (std::size_t l = 0; l < aims.size(); ++l) aims[l] = aimed[l];
  if (std::find(valid.begin(), valid.end(), 0) != valid.end()) {
    for (std::size_t j = 0; j < profile.players; ++j) aims[j] = aim(j, block_end);
  }
  steer(block_end, aims);
}

// Inline, as a batch's control takes it for every section each control block and most glide nothing.
inline double Section::glide(double now) {
  const std::uint8_t gliding = live.flags & (LIVE_SPEED | LIVE_PRESSURE | LIVE_POSITION);
  if (gliding != 0) move(gliding);
  return now + static_cast<double>(CONTROL_FRAMES) / rate;
}

void Section::move(std::uint8_t gliding) {
  ++changes;
  const auto g = static_cast<float>(1.0 - std::exp(-(16.0 / rate) / 0.02));
  const auto close = [](float x, float target) {
    return std::abs(x - target) <= std::max(std::abs(target), 0.001f) * 1e-5f;
  };
  bool settled = true;
  if (gliding & LIVE_SPEED) {
    profile.speed = profile.speed * std::pow(live.speed / profile.speed, g);
    if (close(profile.speed, live.speed)) profile.speed = live.speed;
    settled = settled && profile.speed == live.speed;
  }
  if (gliding & LIVE_PRESSURE) {
    profile.pressure = profile.pressure + (live.pressure - profile.pressure) * g;
    settled = settled && close(profile.pressure, live.pressure);
  }
  if (gliding & LIVE_POSITION) {
    profile.position = profile.position + (live.position - profile.position) * g;
    settled = settled && close(profile.position, live.position);
  }
  if (settled) {
    if (gliding & LIVE_PRESSURE) profile.pressure = live.pressure;
    if (gliding & LIVE_POSITION) profile.position = live.position;
    live.flags = 0;
  }
  if (gliding & (LIVE_PRESSURE | LIVE_POSITION)) brighten();
}

void Section::steer(double block_end, const std::array<Aim, MAX_PLAYERS>& aims) {
  static_assert(std::has_single_bit(CONTROL_FRAMES));
  const double per_step = 1.0 / static_cast<double>(CONTROL_FRAMES * oversampling);
  const Profile& p = profile;
  for (std::size_t j = 0; j < p.players; ++j) {
    Player& pl = players[j];
    const double t = block_end - onset - pl.start_delay;
    double velocity = 0.0, force = 0.0;
    double nut = pl.nut_length.value, bridge = pl.bridge_length.value;
    bool faded = true;  // whether the force is other than aimed
    if (t < 0.0) {
      pl.smoothing = 1.0;
    } else {
      velocity = aims[j].velocity;
      force = aims[j].force;
      nut = aims[j].nut;
      bridge = aims[j].bridge;
      pl.smoothing = aims[j].smoothing;
      faded = false;
      if (pl.stroke_period > 0.0) {
        const double stroke = pl.stroke_offset + t;
        const double n = std::floor(stroke / pl.stroke_period);
        const double r = stroke - n * pl.stroke_period;
        const double distance = std::min(r, pl.stroke_period - r);
        if (std::fmod(n, 2.0) != 0.0) velocity = -velocity;
        if (t > 0.06 && distance < 0.03) velocity *= std::sin(distance * PI / 0.06);
      }
      if (released) {
        const double elapsed = block_end - release_time;
        if (elapsed > 0.0) {
          const double fade =
              0.5 + 0.5 * std::cos(std::min(elapsed / std::max(static_cast<double>(p.release), 0.001), 1.0) * PI);
          velocity *= fade;
          force *= fade;
          faded = true;
        }
      }
    }
    ramp(pl.velocity, velocity, per_step);
    ramp(pl.force, force, per_step);
    if (pl.nut_length.value < 2.0) {
      pl.nut_length = Ramp{nut, 0.0};
      pl.bridge_length = Ramp{bridge, 0.0};
    } else {
      ramp(pl.nut_length, nut, per_step);
      ramp(pl.bridge_length, bridge, per_step);
    }
    pl.noise_scale = faded ? noise_scale(force) : aims[j].noise_scale;
  }
}

Aim Section::aim(std::size_t j, double block_end) const {
  const Profile& p = profile;
  const Player& pl = players[j];
  const double resampled = oversampling * rate;
  const double t = block_end - onset - pl.start_delay;
  const double cents = std::sin(TWO_PI * pl.vibrato_rate * t + pl.vibrato_phase) *
                           std::clamp((t - p.vibrato_delay) / 0.3, 0.0, 1.0) * pl.vibrato_depth +
                       100.0 * bend;
  const double f = frequency * pl.detune_factor * std::exp2(cents / 1200.0);
  const double period = resampled / f;
  const double w = TWO_PI * f / resampled;
  const double pass = 1.0 - bridge_coefficient;
  const double delay = std::atan2(pass * std::sin(w), 1.0 - pass * std::cos(w)) / w;
  Aim out;
  out.bridge = std::max(p.position * period, 4.0);
  const double beta = out.bridge / period;
  const double v = p.speed * pl.speed_factor;
  const double f_max = 2.0 * v / beta;
  const double f_min = 12.0 * p.loss * v * inverse_brightness / (4.0 * beta * beta);
  const double f_low = std::min(f_max / 1.5, f_min);
  // Without loss the lower bound is 0 and the force tends to 0 with it.
  const double bow_force =
      f_low > 0.0 ? std::pow(f_max / f_low, 0.4 * p.pressure + 0.27) * f_low * pl.force_factor : 0.0;
  const double tau = std::max(std::clamp(2.0 / bow_force, 0.05, 20.0) * 3.0 * oversampling, 0.05);
  const double e = std::exp(-1.0 / tau);
  out.smoothing = 1.0 - e;
  out.nut = std::max(period - out.bridge - delay - 2.0 * (contacts - 1.0) * spacing - 0.4 * std::sqrt(e / (1.0 - e)),
                     2.0);
  const double a = std::max(static_cast<double>(p.attack), 0.001);
  const double speed_envelope = smoothstep(t / a);
  const double force_envelope = std::max(smoothstep(t / (a * (1.0 + p.settle))), 0.15);
  const double bite = 1.0 + (p.bite - 1.0) * std::exp(-2.0 * t / a);
  out.velocity = speed_envelope * v * (1.0 + 0.04 * std::sin(TWO_PI * pl.wobble_rate * t + pl.wobble_phase));
  out.force = bow_force * force_envelope * bite;
  out.noise_scale = noise_scale(out.force);
  return out;
}

Frame Section::sample(double now) {
  if (!started) return {};
  flush();
  float mono = 0.0f, side = 0.0f;
  run(now, 1, &mono, &side);
  return Frame{mono, side};
}

void Section::render(std::uint64_t frame, double engine_rate, std::size_t count, float* mono, float* side) {
  if (!started) {
    std::fill(side, side + count, 0.0f);
    return;
  }
  if (deferring) {
    const Noted& n = noted;
    const bool follows = n.count > 0 && frame == n.frame + n.count && engine_rate == n.rate &&
                         mono == n.mono + n.count && side == n.side + n.count &&
                         std::bit_cast<std::uint32_t>(bend) == std::bit_cast<std::uint32_t>(n.bend);
    if (!follows) flush();
    if (noted.count + count <= DEFERRED_FRAMES) {
      if (noted.count == 0) noted = Noted{frame, 0, engine_rate, mono, side, bend};
      noted.count += count;
      return;
    }
    flush();
  }
  for (std::size_t k = 0; k < count;) k += run(static_cast<double>(frame + k) / engine_rate, count - k, mono + k, side + k);
}

void Section::defer() { deferring = true; }

void Section::flush() {
  if (noted.count == 0) return;
  const Noted n = noted;
  noted.count = 0;
  const float now_bend = bend;
  bend = n.bend;
  for (std::size_t k = 0; k < n.count;)
    k += run(static_cast<double>(n.frame + k) / n.rate, n.count - k, n.mono + k, n.side + k);
  bend = now_bend;
}


namespace {

// A lane mask as 32-bit lanes, and as bits.
TESK_INLINE simd::v4i narrow(simd::v4l m) {
  return __builtin_shufflevector((simd::v4i)__builtin_shufflevector(m, m, 0, 1),
                                 (simd::v4i)__builtin_shufflevector(m, m, 2, 3), 0, 2, 4, 6);
}
TESK_INLINE simd::v4i narrow(simd::M2 m) { return __builtin_shufflevector((simd::v4i)m.lo, (simd::v4i)m.hi, 0, 2, 4, 6); }
TESK_INLINE unsigned bits(simd::v4i m) { return static_cast<unsigned>(_mm_movemask_ps((__m128)m)); }

// A vector's four 32-bit lanes through memory, to be taken as scalars: a store and four loads
// keep the vector unit free of the moves out of its registers, which it would take one at a time.
template <class S>
TESK_INLINE std::array<std::uint32_t, 4> words(simd::v4i v) {
  std::array<std::uint32_t, 4> out;
  if constexpr (std::is_same_v<S, simd::Avx>) {
    asm("vmovdqu %1, %0" : "=m"(out) : "x"(v));
  } else {
    asm("movdqu %1, %0" : "=m"(out) : "x"(v));
  }
  return out;
}

// Delays outside the ring wrap into it as its indices do; a delay that is not finite reads at 0.
template <class S>
typename S::D wrap(typename S::D delay, double size) {
  alignas(32) std::array<double, 4> d;
  S::store(d.data(), delay);
  for (double& x : d) {
    if (!(x >= 0.0 && x < size)) {
      if (!std::isfinite(x)) x = 0.0;
      x = std::fmod(x, size);
      if (x < 0.0) x += size;
    }
  }
  return S::load(d.data());
}

// Four floats or four integers as doubles. The AVX2 form is built lane by lane so that it
// becomes one conversion once inlined; a vector conversion would be split in two, as the kernels
// are first compiled for the baseline.
template <class S, class V>
TESK_INLINE typename S::D widen(V x) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    return simd::v4d{static_cast<double>(x[0]), static_cast<double>(x[1]), static_cast<double>(x[2]),
                     static_cast<double>(x[3])};
  } else if constexpr (std::is_same_v<V, simd::v4i>) {
    return S::from_int(x);
  } else {
    return S::to_double(x);
  }
}

// Four lanes' delays (within the ring) as the positions of their reads' oldest points, `back` being
// the write positions less two, and the delays' fractions, returned.
template <class S>
TESK_INLINE typename S::D place(simd::v4i back, simd::v4i mask, typename S::D delay, simd::v4i& oldest) {
  const simd::v4i whole = S::truncate(delay);
  oldest = (back - whole) & mask;
  return delay - widen<S>(whole);
}

// The four-point Lagrange weights of four lanes' delays, as `place` takes them: the weight of each
// point and the position of each lane's oldest point.
template <class S>
struct Weights {
  using D = typename S::D;
  D c0, c1, c2, c3;  // c<k>: of the point i + 2 - k, i the whole delay
  simd::v4i oldest;

  TESK_INLINE Weights(simd::v4i back, simd::v4i mask, D delay) { weigh(place<S>(back, mask, delay, oldest)); }
  // The weights alone, from the delays' fractions `f`.
  explicit TESK_INLINE Weights(D f) { weigh(f); }

  // The weights (f + 1) (f - 1) (f - 2) / 2, f (f - 1) (f - 2) / 6, (f + 1) f (f - 2) / 2 and
  // (f + 1) f (f - 1) / 6, each product rounded in that order. Halving is exact, so the halves are
  // taken of f - 2, whose half serves three of them, and a sixth is half of a third.
  TESK_INLINE void weigh(D f) {
    const D one = S::splat(1.0), half = S::splat(0.5), third = S::splat(1.0 / 3.0), sixth = S::splat(1.0 / 6.0);
    const D fm1 = f - one, fp1 = f + one, fm2_half = f * half - one;
    const D low_half = fm1 * fm2_half, high = fp1 * f;
    c2 = fp1 * low_half;
    c3 = f * low_half * third;
    c1 = high * fm2_half;
    c0 = high * fm1 * sixth;
  }
};

// Four AVX vectors' lanes turned: lane i of vector j to lane j of vector i.
TESK_INLINE std::array<simd::v4d, 4> transpose(simd::v4d w0, simd::v4d w1, simd::v4d w2, simd::v4d w3) {
  const simd::v4d t0 = __builtin_shufflevector(w0, w1, 0, 4, 2, 6), t1 = __builtin_shufflevector(w0, w1, 1, 5, 3, 7);
  const simd::v4d t2 = __builtin_shufflevector(w2, w3, 0, 4, 2, 6), t3 = __builtin_shufflevector(w2, w3, 1, 5, 3, 7);
  return {__builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 0, 1, 4, 5),
          __builtin_shufflevector(t0, t2, 2, 3, 6, 7), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
}

// Four floats from `at` on, widened as they load.
template <class S>
TESK_INLINE typename S::D widened(const float* at) {
  simd::v4f x;
  std::memcpy(&x, at, sizeof x);
  return widen<S>(x);
}

// The four points of four rings from each lane's address `from(l)` on, as one vector a point. The
// rings carry GUARD samples past their end, so a lane's four points are always side by side.
template <class S, class From>
TESK_INLINE std::array<typename S::D, 4> points_from(From from) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    // Each lane's points widened as they load, then turned into one vector a point.
    return transpose(widened<S>(from(0)), widened<S>(from(1)), widened<S>(from(2)), widened<S>(from(3)));
  } else {
    __m128 r0 = _mm_loadu_ps(from(0)), r1 = _mm_loadu_ps(from(1)), r2 = _mm_loadu_ps(from(2)),
           r3 = _mm_loadu_ps(from(3));
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    return {widen<S>((simd::v4f)r0), widen<S>((simd::v4f)r1), widen<S>((simd::v4f)r2), widen<S>((simd::v4f)r3)};
  }
}

// The same from each lane's position `at` on in its ring.
template <class S, class At>
TESK_INLINE std::array<typename S::D, 4> points(const std::array<float*, 4>& rings, At at) {
  return points_from<S>([&](int l) __attribute__((always_inline)) { return rings[l] + at(l); });
}

// The weighted sum of a read's points.
template <class S>
TESK_INLINE typename S::D mix(const std::array<typename S::D, 4>& p, typename S::D c0, typename S::D c1,
                              typename S::D c2, typename S::D c3) {
  return ((c2 * p[2] - c3 * p[3]) - c1 * p[1]) + c0 * p[0];
}

// The four-point Lagrange read of four rings at once, `delay` (within the ring) behind each
// lane's write position, `back` being the write positions less two.
template <class S>
TESK_INLINE typename S::D read(const std::array<float*, 4>& rings, simd::v4i back, simd::v4i mask,
                               typename S::D delay) {
  const Weights<S> w(back, mask, delay);
  // Taken unsigned, the positions need no widening to index.
  const auto at = [&](int l) { return static_cast<std::uint32_t>(w.oldest[l]); };
  return mix<S>(points<S>(rings, at), w.c0, w.c1, w.c2, w.c3);
}

// Writes a sample at `at` of each of a player's rings, and its copies in the guards past their end;
// the samples as their bits.
TESK_INLINE void put(float* bridge_ring, float* nut_ring, std::size_t at, std::size_t size, std::uint32_t to_bridge,
                     std::uint32_t to_nut) {
  std::memcpy(bridge_ring + at, &to_bridge, sizeof to_bridge);
  std::memcpy(nut_ring + at, &to_nut, sizeof to_nut);
  if (at < GUARD) {
    std::memcpy(bridge_ring + at + size, &to_bridge, sizeof to_bridge);
    std::memcpy(nut_ring + at + size, &to_nut, sizeof to_nut);
  }
}

// `S::select`; in the AVX form one blend instruction, as the masks are whole lanes.
template <class S>
TESK_INLINE typename S::D choose(typename S::M m, typename S::D a, typename S::D b) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    return m ? a : b;
  } else {
    return S::select(m, a, b);
  }
}

// `x < 0 ? 0 : x` lane by lane (-0 and NaN kept) as one maximum: of its operands the instruction
// returns the second unless the first is greater.
template <class S>
TESK_INLINE typename S::D above_zero(typename S::D x) {
  typename S::D r;
  if constexpr (std::is_same_v<S, simd::Avx>) {
    asm("vmaxpd %1, %2, %0" : "=x"(r) : "x"(x), "x"(S::splat(0.0)));
  } else {
    const __m128d zero = _mm_setzero_pd();
    r = {(simd::v2d)_mm_max_pd(zero, (__m128d)x.lo), (simd::v2d)_mm_max_pd(zero, (__m128d)x.hi)};
  }
  return r;
}

// `choose` where the compiler cannot see that `m` is a mask of whole lanes and would make it one
// again first: in the AVX form one blend by its sign bits, and `a` or 0 as one mask.
template <class S>
TESK_INLINE typename S::D by_signs(typename S::M m, typename S::D a, typename S::D b) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    typename S::D r;
    asm("vblendvpd %3, %1, %2, %0" : "=x"(r) : "x"(a), "x"(b), "x"(m));
    return r;
  } else {
    return S::select(m, a, b);
  }
}
template <class S>
TESK_INLINE typename S::D or_zero(typename S::M m, typename S::D a) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    return (typename S::D)((typename S::M)a & m);
  } else {
    return S::select(m, a, S::splat(0.0));
  }
}

// The sign bits of `x` lane by lane, and `x` with sign bits `sign` added to its own.
template <class S>
TESK_INLINE typename S::D signs(typename S::D x) {
  using D = typename S::D;
  if constexpr (std::is_same_v<S, simd::Avx>) {
    return (D)((simd::v4l)x & (simd::v4l)S::splat(-0.0));
  } else {
    const simd::v2l bit = (simd::v2l)simd::v2d{-0.0, -0.0};
    return {(simd::v2d)((simd::v2l)x.lo & bit), (simd::v2d)((simd::v2l)x.hi & bit)};
  }
}
template <class S>
TESK_INLINE typename S::D signed_as(typename S::D x, typename S::D sign) {
  using D = typename S::D;
  if constexpr (std::is_same_v<S, simd::Avx>) {
    return (D)((simd::v4l)x | (simd::v4l)sign);
  } else {
    return {(simd::v2d)((simd::v2l)x.lo | (simd::v2l)sign.lo), (simd::v2d)((simd::v2l)x.hi | (simd::v2l)sign.hi)};
  }
}

// What the friction takes of the bow's two forces f1 and f2, as far as it does not wait on the string.
template <class S>
struct Grip {
  using D = typename S::D;
  D stick, base, edge;  // 0.8 f1, 0.3 f2 + 0.1, 0.8 f2

  static TESK_INLINE Grip of(D f1, D f2) {
    return {S::splat(0.8) * f1, S::splat(0.3) * f2 + S::splat(0.1), S::splat(0.8) * f2};
  }
};

// What the friction of four players takes of the bow and the string that does not wait on their
// contact state: the speed difference, its size and its sign bits, the two roots of the sliding
// force's quadratic, and whether the contact would slip from sticking or go on sliding.
template <class S>
struct Approach {
  using D = typename S::D;
  using M = typename S::M;
  D dh, a, sign, high, low;
  // Both roots above zero, as the lower is; the higher above zero; a sticking contact's speed
  // difference beyond its grip, and a sliding one's quadratic with real roots.
  M both, high_above, slips, real;

  static TESK_INLINE Approach of(D bow, D incoming, const Grip<S>& grip) {
    const D zero = S::splat(0.0), half = S::splat(0.5);
    Approach x;
    x.dh = bow - incoming;
    x.a = S::abs(x.dh);
    x.sign = signs<S>(x.dh);
    const D b = grip.base - x.a;
    const D cc = S::splat(0.1) * (grip.edge - x.a);
    const D disc = b * b - S::splat(4.0) * cc;
    const D root = S::sqrt(above_zero<S>(disc));
    x.high = (-b + root) * half;  // halving is exact
    // -b - root but for the sign of a zero, which no test of the lower root sees.
    x.low = (b + root) * S::splat(-0.5);
    x.both = x.low > zero;
    x.high_above = x.high > zero;
    x.slips = x.a > grip.stick;
    x.real = disc >= zero;
    return x;
  }
};

// The friction of four players at their contact state after `approach`; lanes outside `active`
// keep their contact state. `Full`: every lane is active.
template <class S, bool Full>
TESK_INLINE typename S::D rub_from(const Approach<S>& x, typename S::D& sliding, typename S::D& jump,
                                   typename S::D smoothing, typename S::M active) {
  using D = typename S::D;
  const D zero = S::splat(0.0);
  const D previous = S::abs(sliding);
  const D nearer = choose<S>(S::abs(x.low - previous) < S::abs(x.high - previous), x.low, x.high);
  const auto sticking = sliding == zero;
  const auto slides = x.high_above & ((sticking & x.slips) | (~sticking & x.real));
  const D s = choose<S>(sticking, x.high, choose<S>(x.both, nearer, x.high));
  // A contact slides only at a root above zero and, while the grip's square is finite (every
  // profile's is), a speed difference other than zero, so the root takes the difference's sign as
  // its bits. dh - sign s is sign (a - s) but for the sign of a zero, which the jump's step does
  // not keep.
  const D slid = signed_as<S>(s, x.sign);
  const D out = by_signs<S>(slides, x.dh - slid, x.dh);
  const D next_jump = jump + smoothing * (out - jump);
  if constexpr (Full) {
    sliding = or_zero<S>(slides, slid);
    jump = next_jump;
  } else {
    sliding = choose<S>(active, choose<S>(slides, slid, zero), sliding);
    jump = choose<S>(active, next_jump, jump);
  }
  return next_jump;
}

// `rub` for four players at once; lanes outside `active` keep their contact state. `Full`: every
// lane is active.
template <class S, bool Full>
TESK_INLINE typename S::D rub_lanes(typename S::D& sliding, typename S::D& jump, typename S::D smoothing,
                                    typename S::D bow, typename S::D incoming, const Grip<S>& grip,
                                    typename S::M active) {
  return rub_from<S, Full>(Approach<S>::of(bow, incoming, grip), sliding, jump, smoothing, active);
}

// `S::splat(*x)`; in the AVX form one broadcast from memory.
template <class S>
TESK_INLINE typename S::D broadcast(const double* x) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    typename S::D d;
    asm("vbroadcastsd %1, %0" : "=x"(d) : "m"(*x));
    return d;
  } else {
    return S::splat(*x);
  }
}

// The differences the two bodies' resonators take of their inputs over `frames` frames of inputs
// `x` (body 0's and body 1's side by side), to `change` likewise: each input less the one two frames
// before, two frames of both bodies at a time. The bodies keep their last two inputs.
template <class S>
TESK_INLINE void differences(std::array<Body, 2>& bodies, const double* x, std::size_t frames, double* change) {
  for (std::size_t k = 0; k < std::min<std::size_t>(frames, 2); ++k) {
    for (std::size_t b = 0; b < 2; ++b) change[2 * k + b] = x[2 * k + b] - (k == 0 ? bodies[b].x2 : bodies[b].x1);
  }
  std::size_t k = 2;
  for (; k + 2 <= frames; k += 2) S::store(change + 2 * k, S::load(x + 2 * k) - S::load(x + 2 * k - 4));
  for (; k < frames; ++k) {
    for (std::size_t b = 0; b < 2; ++b) change[2 * k + b] = x[2 * k + b] - x[2 * k + b - 4];
  }
  for (std::size_t b = 0; b < 2; ++b) {
    Body& body = bodies[b];
    if (frames >= 2) {
      body.x1 = x[2 * frames - 2 + b];
      body.x2 = x[2 * frames - 4 + b];
    } else if (frames == 1) {
      body.x2 = body.x1;
      body.x1 = x[b];
    }
  }
}

// Two frames' four lane sums `a` and `b` added in pairs, to `at`: a's lanes 0 + 1, b's lanes 0 + 1,
// a's lanes 2 + 3, b's lanes 2 + 3.
template <class S>
TESK_INLINE void pairs(double* at, typename S::D a, typename S::D b) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    S::store(at, __builtin_shufflevector(a, b, 0, 4, 2, 6) + __builtin_shufflevector(a, b, 1, 5, 3, 7));
  } else {
    const simd::v2d low = __builtin_shufflevector(a.lo, b.lo, 0, 2) + __builtin_shufflevector(a.lo, b.lo, 1, 3);
    const simd::v2d high = __builtin_shufflevector(a.hi, b.hi, 0, 2) + __builtin_shufflevector(a.hi, b.hi, 1, 3);
    std::memcpy(at, &low, sizeof low);
    std::memcpy(at + 2, &high, sizeof high);
  }
}

// A body's resonators over `frames` frames of its inputs' differences `change` (every second value,
// as `differences` leaves them), four resonators at a time with their memories held across the
// frames. Each frame's four lane sums are added in pairs, lanes 0 + 1 and 2 + 3, and go to `sums`
// two frames at a time as `pairs` lays them out, to be added across by `across`.
template <class S>
TESK_INLINE void resonate(Body& body, const double* change, std::size_t frames, double* sums) {
  using D = typename S::D;
  static_assert(MODES == 20);
  // Unrolled by two frames, so that the two memories of a resonator swap roles instead of moving;
  // named rather than indexed, so that they stay in registers.
  struct Five {
    D m0, m1, m2, m3, m4;
  };
  const auto memories = [&](const std::array<double, MODES>& y) __attribute__((always_inline)) {
    return Five{S::load(&y[0]), S::load(&y[4]), S::load(&y[8]), S::load(&y[12]), S::load(&y[16])};
  };
  Five newer = memories(body.y1), older = memories(body.y2);
  const auto step = [&](Five& last, Five& before, std::size_t k) __attribute__((always_inline)) {
    // The coefficients are read from memory at every frame, so that the registers hold the memories.
    const Body* b = &body;
    if constexpr (std::is_same_v<S, simd::Avx>) asm("" : "+r"(b));
    const D in = broadcast<S>(change + 2 * k);
    const auto next = [&](std::size_t g, D newest, D& oldest) __attribute__((always_inline)) {
      oldest = S::load(&b->c1[4 * g]) * newest + S::load(&b->c2[4 * g]) * oldest + in;
      return S::load(&b->gain[4 * g]) * oldest;
    };
    // The sum starts at the first term rather than at 0, which differs only for a term of -0: an
    // input difference is never -0, so neither is a memory, and the gains are positive.
    D sum = next(0, last.m0, before.m0);
    const auto mode = [&](std::size_t g, D newest, D& oldest) __attribute__((always_inline)) {
      sum = sum + next(g, newest, oldest);
    };
    mode(1, last.m1, before.m1);
    mode(2, last.m2, before.m2);
    mode(3, last.m3, before.m3);
    mode(4, last.m4, before.m4);
    return sum;
  };
  std::size_t k = 0;
  for (; k + 2 <= frames; k += 2) {
    const D first = step(newer, older, k);
    pairs<S>(sums + 2 * k, first, step(older, newer, k + 1));
  }
  const bool odd = k < frames;
  if (odd) {
    const D last = step(newer, older, k);
    pairs<S>(sums + 2 * k, last, last);
  }
  const Five& y1 = odd ? older : newer;
  const Five& y2 = odd ? newer : older;
  const auto put_back = [&](std::array<double, MODES>& y, const Five& m) __attribute__((always_inline)) {
    S::store(&y[0], m.m0);
    S::store(&y[4], m.m1);
    S::store(&y[8], m.m2);
    S::store(&y[12], m.m3);
    S::store(&y[16], m.m4);
  };
  put_back(body.y1, y1);
  put_back(body.y2, y2);
}

// Frame `k`'s body output from its lane sums in pairs (as `pairs` lays them out from `sums`) and its
// high-pass output.
TESK_INLINE double across(const double* sums, std::size_t k, double high) {
  const double* two = sums + 2 * (k - k % 2);
  return (two[k % 2] + two[2 + k % 2]) + 0.25 * high;
}

// `across` for four frames at once from `sums` on, `high` the two bodies' high-passes side by side,
// `body` the one taken.
template <class S>
TESK_INLINE typename S::D across(const double* sums, const double* high, std::size_t body) {
  using D = typename S::D;
  if constexpr (std::is_same_v<S, simd::Avx>) {
    const D p = S::load(sums), q = S::load(sums + 4);
    const D sum = __builtin_shufflevector(p, q, 0, 1, 4, 5) + __builtin_shufflevector(p, q, 2, 3, 6, 7);
    const D h01 = S::load(high), h23 = S::load(high + 4);
    const D h = body == 0 ? __builtin_shufflevector(h01, h23, 0, 2, 4, 6) : __builtin_shufflevector(h01, h23, 1, 3, 5, 7);
    return sum + S::splat(0.25) * h;
  } else {
    using simd::v2d;
    v2d a01, b01, a23, b23;
    std::memcpy(&a01, sums, sizeof a01);
    std::memcpy(&b01, sums + 2, sizeof b01);
    std::memcpy(&a23, sums + 4, sizeof a23);
    std::memcpy(&b23, sums + 6, sizeof b23);
    v2d h0, h1, h2, h3;
    std::memcpy(&h0, high, sizeof h0);
    std::memcpy(&h1, high + 2, sizeof h1);
    std::memcpy(&h2, high + 4, sizeof h2);
    std::memcpy(&h3, high + 6, sizeof h3);
    const v2d quarter = {0.25, 0.25};
    const v2d lo = body == 0 ? __builtin_shufflevector(h0, h1, 0, 2) : __builtin_shufflevector(h0, h1, 1, 3);
    const v2d hi = body == 0 ? __builtin_shufflevector(h2, h3, 0, 2) : __builtin_shufflevector(h2, h3, 1, 3);
    return D{(a01 + b01) + quarter * lo, (a23 + b23) + quarter * hi};
  }
}

// The two bodies' high-passes over `frames` frames of inputs `x` (body 0's and body 1's side by
// side), outputs to `out` likewise: the two filters as the two lanes of a vector, each lane
// stepped as `Biquad::process` steps.
TESK_INLINE void high_pass(std::array<Body, 2>& bodies, const double* x, std::size_t frames, double* out) {
  using simd::v2d;
  biquad::Biquad& first = bodies[0].highpass;
  biquad::Biquad& second = bodies[1].highpass;
  const biquad::Coefficients &c = first.coefficients, &d = second.coefficients;
  const v2d b0 = {c.b0, d.b0}, b1 = {c.b1, d.b1}, b2 = {c.b2, d.b2}, a1 = {c.a1, d.a1}, a2 = {c.a2, d.a2};
  v2d x1 = {first.x1, second.x1}, x2 = {first.x2, second.x2}, y1 = {first.y1, second.y1}, y2 = {first.y2, second.y2};
  for (std::size_t k = 0; k < frames; ++k) {
    v2d in;
    std::memcpy(&in, x + 2 * k, sizeof in);
    const v2d y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = y;
    std::memcpy(out + 2 * k, &y, sizeof y);
  }
  first.x1 = x1[0], second.x1 = x1[1];
  first.x2 = x2[0], second.x2 = x2[1];
  first.y1 = y1[0], second.y1 = y1[1];
  first.y2 = y2[0], second.y2 = y2[1];
}

// Four doubles from two pairs, and back.
template <class S>
TESK_INLINE typename S::D halves(const double* a, const double* b) {
  simd::v2d lo, hi;
  std::memcpy(&lo, a, sizeof lo);
  std::memcpy(&hi, b, sizeof hi);
  if constexpr (std::is_same_v<S, simd::Avx>) {
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
  } else {
    return {lo, hi};
  }
}
template <class S>
TESK_INLINE void to_halves(double* a, double* b, typename S::D x) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    const simd::v2d lo = __builtin_shufflevector(x, x, 0, 1), hi = __builtin_shufflevector(x, x, 2, 3);
    std::memcpy(a, &lo, sizeof lo);
    std::memcpy(b, &hi, sizeof hi);
  } else {
    std::memcpy(a, &x.lo, sizeof x.lo);
    std::memcpy(b, &x.hi, sizeof x.hi);
  }
}

// The high-passes of `G` packs of four bodies over `frames` frames, each pack two sections' two
// bodies: `in[2 p]` and `in[2 p + 1]` the two sections' inputs (body 0's and body 1's side by
// side), outputs to `out` likewise, `filters[4 p + l]` lane l's filter. Each lane steps as
// `Biquad::process` steps; a section's filters take about as long alone as in a pack, so the
// packs' chains of dependent steps overlap.
template <class S, std::size_t G>
TESK_INLINE void high_pass_packs(const std::array<biquad::Biquad*, 4 * G>& filters,
                                 const std::array<const double*, 2 * G>& in, const std::array<double*, 2 * G>& out,
                                 std::size_t frames) {
  using D = typename S::D;
  std::array<D, G> b0, b1, b2, a1, a2, x1, x2, y1, y2;
  for (std::size_t p = 0; p < G; ++p) {
    alignas(32) std::array<std::array<double, 4>, 9> v;
    for (std::size_t l = 0; l < 4; ++l) {
      const biquad::Biquad& f = *filters[4 * p + l];
      const biquad::Coefficients& c = f.coefficients;
      v[0][l] = c.b0, v[1][l] = c.b1, v[2][l] = c.b2, v[3][l] = c.a1, v[4][l] = c.a2;
      v[5][l] = f.x1, v[6][l] = f.x2, v[7][l] = f.y1, v[8][l] = f.y2;
    }
    b0[p] = S::load(v[0].data()), b1[p] = S::load(v[1].data()), b2[p] = S::load(v[2].data());
    a1[p] = S::load(v[3].data()), a2[p] = S::load(v[4].data());
    x1[p] = S::load(v[5].data()), x2[p] = S::load(v[6].data()), y1[p] = S::load(v[7].data()), y2[p] = S::load(v[8].data());
  }
  // Two frames a step, the second taking the first's input and output where the memories would
  // move, so that they stay where they are.
  std::size_t k = 0;
  for (; k + 2 <= frames; k += 2) {
    std::array<D, G> xa, ya;
    for (std::size_t p = 0; p < G; ++p) {
      xa[p] = halves<S>(in[2 * p] + 2 * k, in[2 * p + 1] + 2 * k);
      ya[p] = b0[p] * xa[p] + b1[p] * x1[p] + b2[p] * x2[p] - a1[p] * y1[p] - a2[p] * y2[p];
      to_halves<S>(out[2 * p] + 2 * k, out[2 * p + 1] + 2 * k, ya[p]);
    }
    for (std::size_t p = 0; p < G; ++p) {
      const D x = halves<S>(in[2 * p] + 2 * k + 2, in[2 * p + 1] + 2 * k + 2);
      const D y = b0[p] * x + b1[p] * xa[p] + b2[p] * x1[p] - a1[p] * ya[p] - a2[p] * y1[p];
      to_halves<S>(out[2 * p] + 2 * k + 2, out[2 * p + 1] + 2 * k + 2, y);
      x2[p] = xa[p];
      x1[p] = x;
      y2[p] = ya[p];
      y1[p] = y;
    }
  }
  if (k < frames) {
    for (std::size_t p = 0; p < G; ++p) {
      const D x = halves<S>(in[2 * p] + 2 * k, in[2 * p + 1] + 2 * k);
      const D y = b0[p] * x + b1[p] * x1[p] + b2[p] * x2[p] - a1[p] * y1[p] - a2[p] * y2[p];
      x2[p] = x1[p];
      x1[p] = x;
      y2[p] = y1[p];
      y1[p] = y;
      to_halves<S>(out[2 * p] + 2 * k, out[2 * p + 1] + 2 * k, y);
    }
  }
  for (std::size_t p = 0; p < G; ++p) {
    alignas(32) std::array<std::array<double, 4>, 4> v;
    S::store(v[0].data(), x1[p]);
    S::store(v[1].data(), x2[p]);
    S::store(v[2].data(), y1[p]);
    S::store(v[3].data(), y2[p]);
    for (std::size_t l = 0; l < 4; ++l) {
      biquad::Biquad& f = *filters[4 * p + l];
      f.x1 = v[0][l], f.x2 = v[1][l], f.y1 = v[2][l], f.y2 = v[3][l];
    }
  }
}

// The sections' generator.
template <class V>
TESK_INLINE V next_draw(V r) {
  r ^= r << 13;
  r ^= r >> 17;
  r ^= r << 5;
  return r;
}

// A control block's taps of a pack as one column of frames a lane.
using Columns = std::array<std::array<double, CONTROL_FRAMES>, 4>;

// Four lanes of players, each a (section, player) pair, as the kernel steps them: their state
// between frames, and their sections' constants.
struct Pack {
  alignas(32) std::array<double, 4> vel{}, vinc{}, force{}, finc{}, nut{}, ninc{}, bridge{}, binc{};
  alignas(32) std::array<double, 4> noise{}, filter{}, scale{}, smooth{}, used{};
  alignas(32) std::array<std::array<double, 4>, 3> slide{}, jump{};
  alignas(32) std::array<double, 4> coefficient{}, keep_bridge{}, keep_nut{}, roughness{}, share{};
  alignas(16) std::array<std::int32_t, 4> writes{};
  // Each lane's copy of its section's generator. The section draws for its players in turn, a
  // draw each a step, so player j's copy starts j draws on and skips the other players' draws.
  alignas(16) std::array<std::uint32_t, 4> generator{};
  alignas(16) std::array<std::int32_t, 4> turns{};  // the section's players
  std::array<std::uint32_t, 4> gap_writes{}, spacing{};
  std::array<float*, 4> bridge_rings{}, nut_rings{};
  // Each lane's rings as offsets in floats from lane 0's bridge ring, so that a plain run's reads
  // index one address; `based`: each offset lies within 2^30, so that with a position it fits.
  // Taken between integer addresses, as the rings are separate objects: this leans on the flat
  // address space of the targets we build for, where such an address is the ring's.
  alignas(16) std::array<std::int32_t, 4> bridge_from{}, nut_from{};
  bool based = false;
  std::array<Player*, 4> players{};  // null in a lane without a player
  unsigned unheard = 0;  // the lanes a plain run steps idle, as bits
  // Whether a lane's rings may hold an earlier note's samples, as none come to hold them while the
  // pack steps.
  bool unset = false;
};

// Of a lane's state control reads only the ramps' values, and it writes only the ramps, the noise
// scale, the smoothing and the bridge coefficient, so between a run's control blocks the rest stays
// in the lane. Lane `l`'s ramp values to its player.
void store_ramps(const Pack& pack, std::size_t l) {
  Player& pl = *pack.players[l];
  pl.velocity.value = pack.vel[l];
  pl.force.value = pack.force[l];
  pl.nut_length.value = pack.nut[l];
  pl.bridge_length.value = pack.bridge[l];
}

// Lane `l`'s and its player `pl`'s places of what control writes but the ramps' values and the
// bridge coefficient, pair by pair to `f`.
template <class P, class L, class F>
void steered_pairs(P& pack, std::size_t l, L& pl, F&& f) {
  f(pack.vinc[l], pl.velocity.increment);
  f(pack.finc[l], pl.force.increment);
  f(pack.ninc[l], pl.nut_length.increment);
  f(pack.binc[l], pl.bridge_length.increment);
  f(pack.scale[l], pl.noise_scale);
  f(pack.smooth[l], pl.smoothing);
}

// What control writes, from player `j` of `sec` to lane `l`.
void load_ramps(Pack& pack, std::size_t l, const Section& sec, std::size_t j) {
  const Player& pl = sec.players[j];
  pack.vel[l] = pl.velocity.value;
  pack.force[l] = pl.force.value;
  pack.nut[l] = pl.nut_length.value;
  pack.bridge[l] = pl.bridge_length.value;
  steered_pairs(pack, l, pl, [](double& lane, double player) { lane = player; });
  pack.coefficient[l] = sec.bridge_coefficient;
}

// Lane `l` takes player `j` of `sec`.
void load_lane(Pack& pack, std::size_t l, Section& sec, std::size_t j) {
  Player& pl = sec.players[j];
  pack.players[l] = &pl;
  pack.unset = (l != 0 && pack.unset) || pl.unset != 0;
  pack.bridge_rings[l] = pl.bridge_ring.data();
  pack.nut_rings[l] = pl.nut_ring.data();
  const auto from = [&](const float* ring) {
    const auto bytes = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(ring) -
                                                  reinterpret_cast<std::uintptr_t>(pack.bridge_rings[0]));
    return bytes / static_cast<std::intptr_t>(sizeof(float));
  };
  const std::intptr_t to_bridge = from(pl.bridge_ring.data()), to_nut = from(pl.nut_ring.data());
  constexpr std::intptr_t REACH = std::intptr_t{1} << 30;
  pack.based = (l == 0 || pack.based) && std::abs(to_bridge) < REACH && std::abs(to_nut) < REACH;
  pack.bridge_from[l] = static_cast<std::int32_t>(to_bridge);
  pack.nut_from[l] = static_cast<std::int32_t>(to_nut);
  pack.used[l] = 1.0;
  pack.writes[l] = static_cast<std::int32_t>(pl.write);
  load_ramps(pack, l, sec, j);
  pack.noise[l] = pl.noise;
  pack.filter[l] = pl.bridge_filter;
  pack.gap_writes[l] = pl.gap_write;
  for (std::size_t c = 0; c < 3; ++c) {
    pack.slide[c][l] = pl.sliding[c];
    pack.jump[c][l] = pl.jump[c];
  }
  std::uint32_t r = sec.random;
  for (std::size_t n = 0; n < j; ++n) r = next_draw(r);
  pack.generator[l] = r;
  pack.turns[l] = static_cast<std::int32_t>(sec.profile.players);
  pack.keep_bridge[l] = -sec.keep_bridge;
  pack.keep_nut[l] = -sec.keep_nut;
  pack.roughness[l] = sec.profile.noise;
  pack.share[l] = sec.contacts == 3 ? 3.0 : 1.0;
  pack.spacing[l] = sec.spacing;
}

// Lane `l` holds no player: it reads `like`'s first rings, writes nothing and stays at 0.
void clear_lane(Pack& pack, std::size_t l, Section& like) {
  load_lane(pack, l, like, 0);
  pack.players[l] = nullptr;
  pack.used[l] = 0.0;
  pack.writes[l] = 0;
  pack.vel[l] = pack.vinc[l] = pack.force[l] = pack.finc[l] = 0.0;
  pack.nut[l] = pack.ninc[l] = pack.bridge[l] = pack.binc[l] = 0.0;
  pack.noise[l] = pack.filter[l] = pack.scale[l] = pack.smooth[l] = 0.0;
  pack.gap_writes[l] = 0;
  for (std::size_t c = 0; c < 3; ++c) pack.slide[c][l] = pack.jump[c][l] = 0.0;
}

// Lane `l`'s state back to its player.
void store_lane(const Pack& pack, std::size_t l) {
  store_ramps(pack, l);
  Player& pl = *pack.players[l];
  pl.noise = pack.noise[l];
  pl.bridge_filter = pack.filter[l];
  pl.write = static_cast<std::size_t>(pack.writes[l]);
  pl.gap_write = pack.gap_writes[l];
  for (std::size_t c = 0; c < 3; ++c) {
    pl.sliding[c] = pack.slide[c][l];
    pl.jump[c] = pack.jump[c][l];
  }
}

// The noise scale of a bow at no force.
const double IDLE_SCALE = noise_scale(0.0);

// What control set in lane `l`, back to its player, so that it goes on alone as in the lane.
void store_control(const Pack& pack, std::size_t l) {
  steered_pairs(pack, l, *pack.players[l], [](double lane, double& player) { player = lane; });
}

// `Section::steer` for the lanes of a pack marked in `steered` (their sections unreleased, bowing
// without strokes), from their aims, lanes `o` .. `o + 3` of `in` and `aimed`, and the ramps' values
// in the pack; `per_step` as the sections' own. The other lanes keep what they hold.
template <class S>
TESK_INLINE void steer_lanes(Pack& pack, const AimInputs& in, const AimColumns& aimed, std::size_t o,
                             const char* steered, double per_step) {
  using D = typename S::D;
  if ((steered[0] | steered[1] | steered[2] | steered[3]) == 0) return;
  alignas(32) std::array<double, 4> marks;
  for (std::size_t l = 0; l < 4; ++l) marks[l] = steered[l] ? 1.0 : 0.0;
  const D zero = S::splat(0.0), one = S::splat(1.0), step = S::splat(per_step);
  const auto active = S::load(marks.data()) > zero;
  const auto at = [&](const AimInputs::Column& c) __attribute__((always_inline)) { return S::load(c.data() + o); };
  const auto put = [&](std::array<double, 4>& x, D v) __attribute__((always_inline)) {
    S::store(x.data(), choose<S>(active, v, S::load(x.data())));
  };
  // A player before its start holds its lengths, its bow still, and its noise scaled as at no force.
  const D t = (at(in.block_end) - at(in.onset)) - at(in.start_delay);
  const auto waits = t < zero;
  const D vel = S::load(pack.vel.data()), force = S::load(pack.force.data());
  const D nut = S::load(pack.nut.data()), bridge = S::load(pack.bridge.data());
  const D to_vel = choose<S>(waits, zero, at(aimed.velocity)), to_force = choose<S>(waits, zero, at(aimed.force));
  const D to_nut = choose<S>(waits, nut, at(aimed.nut)), to_bridge = choose<S>(waits, bridge, at(aimed.bridge));
  put(pack.smooth, choose<S>(waits, one, at(aimed.smoothing)));
  put(pack.scale, choose<S>(waits, S::splat(IDLE_SCALE), at(aimed.scale)));
  put(pack.vinc, (to_vel - vel) * step);
  put(pack.finc, (to_force - force) * step);
  // Lengths below two jump to their aims.
  const auto jumps = nut < S::splat(2.0);
  put(pack.nut, choose<S>(jumps, to_nut, nut));
  put(pack.bridge, choose<S>(jumps, to_bridge, bridge));
  put(pack.ninc, choose<S>(jumps, zero, (to_nut - nut) * step));
  put(pack.binc, choose<S>(jumps, zero, (to_bridge - bridge) * step));
}

// Before a run of `steps` steps over rings of `size` whose lengths move monotonically between
// `ends` (lane by lane the nut's first and last, the bridge's first and last): clears what its
// reads can reach of the earlier note's samples. A read reaches less than its length plus three
// behind the write position, which only moves on, so a lane in its first pass reads before its
// first write (from the rings' end down) no further than its length plus three less its writes.
void clear_ahead(const Pack& pack, std::size_t steps, std::size_t size, const std::array<std::array<double, 4>, 4>& ends) {
  for (std::size_t l = 0; l < 4; ++l) {
    Player* pl = pack.players[l];
    if (pl == nullptr || pl->unset == 0) continue;
    if (ends[0][l] < 2.0 && ends[1][l] < 2.0) continue;  // idle throughout: its reads go unheard
    const auto w = static_cast<std::size_t>(pack.writes[l]);
    std::size_t low = w;  // a run that might read anywhere clears all
    const auto fits = [&](double length) { return length >= 2.0 && length < static_cast<double>(size); };
    if (fits(ends[0][l]) && fits(ends[1][l]) && fits(ends[2][l]) && fits(ends[3][l]) && steps < size) {
      const double reach = std::max({ends[0][l], ends[1][l], ends[2][l], ends[3][l]});
      const std::size_t back = static_cast<std::size_t>(reach) + 3;
      low = back <= w ? pl->unset : std::max(w, size + w - back);
    }
    if (low < pl->unset) {
      std::fill(pl->bridge_ring.begin() + static_cast<std::ptrdiff_t>(low),
                pl->bridge_ring.begin() + static_cast<std::ptrdiff_t>(pl->unset), 0.0f);
      std::fill(pl->nut_ring.begin() + static_cast<std::ptrdiff_t>(low),
                pl->nut_ring.begin() + static_cast<std::ptrdiff_t>(pl->unset), 0.0f);
      pl->unset = low;
    }
  }
}

// After a run that began at write positions `before`: a lane whose writes passed the samples left
// from the earlier note, or wrapped, holds none.
void passed_unset(Pack& pack, const std::array<std::int32_t, 4>& before) {
  if (!pack.unset) return;
  bool some = false;
  for (std::size_t l = 0; l < 4; ++l) {
    Player* pl = pack.players[l];
    if (pl == nullptr || pl->unset == 0) continue;
    const auto w = static_cast<std::size_t>(pack.writes[l]);
    if (w < static_cast<std::size_t>(before[l]) || w >= pl->unset) pl->unset = 0;
    some = some || pl->unset != 0;
  }
  pack.unset = some;
}

// `W` 32-bit lanes.
template <std::size_t W>
struct Words {
  typedef std::uint32_t U __attribute__((vector_size(4 * W)));
  typedef std::int32_t I __attribute__((vector_size(4 * W)));
};

// White noise for the lanes of `Q` packs, one draw a step from each lane's generator, the packs'
// generators side by side. Drawn ahead, the draws leave the steps' dependency chains.
template <class S, std::size_t Q>
struct White {
  using D = typename S::D;
  using U = typename Words<4 * Q>::U;
  using I = typename Words<4 * Q>::I;
  using Draws = std::array<std::array<std::array<double, 4>, CONTROL_FRAMES * 4>, Q>;
  U r;
  I turns;
  int rounds = 0;
  bool even = true;  // every lane skips as many draws

  explicit TESK_INLINE White(const std::array<Pack*, Q>& packs) {
    for (std::size_t q = 0; q < Q; ++q) {
      std::memcpy(reinterpret_cast<char*>(&r) + 16 * q, packs[q]->generator.data(), 16);
      std::memcpy(reinterpret_cast<char*>(&turns) + 16 * q, packs[q]->turns.data(), 16);
    }
    for (std::size_t l = 0; l < 4 * Q; ++l) {
      rounds = std::max(rounds, static_cast<int>(turns[l]));
      even = even && turns[l] == turns[0];
    }
  }

  // Step `n`'s draws into `white`.
  TESK_INLINE void draw(std::size_t n, Draws& white) {
    const D one = S::splat(1.0);
    const simd::v4i sign = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    r = next_draw(r);
    for (std::size_t q = 0; q < Q; ++q) {
      simd::v4i drawn;
      std::memcpy(&drawn, reinterpret_cast<const char*>(&r) + 16 * q, sizeof drawn);
      // Unsigned to double: shifted into the signed range, converted and shifted back, exactly.
      const D x = widen<S>(drawn ^ sign) + S::splat(2147483648.0);
      // Twice the fraction, less one: doubling is exact, so it doubles y and the tail alike.
      const D y = x * S::splat(0x1p-31);
      S::store(white[q][n].data(), (y + y * S::splat(TAIL)) - one);
    }
    if (even) {
      // Written out, as the count is a section's players, at most four.
      switch (rounds) {
        case 4:
          r = next_draw(r);
          [[fallthrough]];
        case 3:
          r = next_draw(r);
          [[fallthrough]];
        case 2:
          r = next_draw(r);
          break;
        default:
          for (int j = 1; j < rounds; ++j) r = next_draw(r);
      }
    } else {
      for (int j = 1; j < rounds; ++j) r = j < turns ? next_draw(r) : r;
    }
  }

  TESK_INLINE void put_back(const std::array<Pack*, Q>& packs) const {
    for (std::size_t q = 0; q < Q; ++q) {
      std::memcpy(packs[q]->generator.data(), reinterpret_cast<const char*>(&r) + 16 * q, 16);
    }
  }
};

// A pack's lanes as vectors while they step, and what one step hands from stage to stage.
template <class S>
struct Stepping {
  using D = typename S::D;
  using M = typename S::M;

  D vel, force, nut, bridge, i_vel, i_force, i_nut, i_bridge, noise, filter, smooth;
  std::array<D, 3> slide, jump;
  simd::v4i writes;
  std::array<std::uint32_t, 4> gap_writes;
  M in_use;
  D coefficient, keep_bridge, keep_nut, share;
  D rough;  // the noise scale times the roughness, the noise's factor in the force
  bool wraps = false;
  bool full = false;  // every lane holds a player that steps throughout the run
  // Lanes that step nowhere in the run (without a player, or waiting to start), as a mask and as
  // bits; `steady`: every other lane steps throughout; `reachable`: the others' delays stay within
  // the ring.
  M idle{};
  unsigned idle_bits = 0;
  bool steady = false, reachable = false;
  // The least whole delay of the bridge, nut and tap reads over the lanes and the run's steps,
  // where no delay wraps.
  std::int32_t least = 0;
  // Whether the run's bridge, nut and tap reads keep their whole delays throughout, `wholes`, and
  // their oldest points, from `oldest` at its first step, move on by one a step without wrapping.
  bool onward = false;
  std::array<simd::v4i, 3> wholes, oldest;
  // Within a step.
  M active;
  simd::v4i on;
  unsigned live = 0;
  D bow, wb, wn, tap, f1, f2, to_bridge, to_nut, taps;

  // What the steps of a plain run (every lane stepping, one contact, one step a frame, no delay
  // wrapping) take that does not wait on the rings, found for the whole run ahead of its steps:
  // each step's bow speed and friction's grip, its write positions, and its three reads' weights
  // (of the bridge, the nut and the tap) and positions.
  struct Ahead {
    struct Step {
      alignas(32) std::array<double, 4> bow, stick, base, edge;  // the grip's parts
      alignas(32) std::array<std::array<double, 4>, 3> fractions;  // of the delays
      alignas(16) std::array<std::array<std::int32_t, 4>, 3> oldest;  // from the pack's first ring
      alignas(16) std::array<std::uint32_t, 4> at;
    };
    std::array<Step, CONTROL_FRAMES> steps;
  };

  TESK_INLINE void load(const Pack& pack, std::size_t steps, double size) {
    vel = S::load(pack.vel.data());
    force = S::load(pack.force.data());
    nut = S::load(pack.nut.data());
    bridge = S::load(pack.bridge.data());
    i_vel = S::load(pack.vinc.data());
    i_force = S::load(pack.finc.data());
    i_nut = S::load(pack.ninc.data());
    i_bridge = S::load(pack.binc.data());
    noise = S::load(pack.noise.data());
    filter = S::load(pack.filter.data());
    smooth = S::load(pack.smooth.data());
    for (std::size_t c = 0; c < 3; ++c) {
      slide[c] = S::load(pack.slide[c].data());
      jump[c] = S::load(pack.jump[c].data());
    }
    std::memcpy(&writes, pack.writes.data(), sizeof writes);
    gap_writes = pack.gap_writes;
    in_use = S::load(pack.used.data()) > S::splat(0.0);
    active = in_use;
    coefficient = S::load(pack.coefficient.data());
    keep_bridge = S::load(pack.keep_bridge.data());
    keep_nut = S::load(pack.keep_nut.data());
    share = S::load(pack.share.data());
    rough = S::load(pack.scale.data()) * S::load(pack.roughness.data());
    // The lengths step by equal additions, so they move monotonically: when the run's first and
    // last values lie within the ring, every read of the run does.
    D nut_end = nut, bridge_end = bridge;
    std::size_t n = 0;
    for (; n + 4 <= steps; n += 4) {
      nut_end = (((nut_end + i_nut) + i_nut) + i_nut) + i_nut;
      bridge_end = (((bridge_end + i_bridge) + i_bridge) + i_bridge) + i_bridge;
    }
    for (; n < steps; ++n) {
      nut_end = nut_end + i_nut;
      bridge_end = bridge_end + i_bridge;
    }
    const D nut_start = nut + i_nut, bridge_start = bridge + i_bridge;
    if (pack.unset &&
        std::any_of(pack.players.begin(), pack.players.end(), [](const Player* pl) { return pl != nullptr && pl->unset != 0; })) {
      alignas(32) std::array<std::array<double, 4>, 4> ends;
      S::store(ends[0].data(), nut_start);
      S::store(ends[1].data(), nut_end);
      S::store(ends[2].data(), bridge_start);
      S::store(ends[3].data(), bridge_end);
      clear_ahead(pack, steps, static_cast<std::size_t>(size), ends);
    }
    const D zero = S::splat(0.0), ceiling = S::splat(size), two = S::splat(2.0), half = S::splat(0.5);
    const M throughout = in_use & ~(nut_start < two) & ~(nut_end < two);
    full = S::all(throughout);
    steady = full;
    if (!full) {
      idle = ~in_use | ((nut_start < two) & (nut_end < two));
      idle_bits = bits(narrow(idle));
      steady = S::all(throughout | idle);
    }
    {
      // The next run's first and last writes, found for the four lanes at once.
      const auto m = static_cast<std::int32_t>(size) - 1;
      const simd::v4i to = {m, m, m, m};
      const auto a = static_cast<std::int32_t>(steps), b = static_cast<std::int32_t>(2 * steps - 1);
      const simd::v4i next = (writes + simd::v4i{a, a, a, a}) & to, last = (writes + simd::v4i{b, b, b, b}) & to;
      for (std::size_t l = 0; l < 4; ++l) {
        for (const simd::v4i& at : {next, last}) {
          __builtin_prefetch(pack.bridge_rings[l] + static_cast<std::uint32_t>(at[l]), 1, 3);
          __builtin_prefetch(pack.nut_rings[l] + static_cast<std::uint32_t>(at[l]), 1, 3);
        }
      }
    }
    const M inside = (nut_start >= zero) & (nut_start < ceiling) & (nut_end >= zero) & (nut_end < ceiling) &
                     (bridge_start >= zero) & (bridge_start < ceiling) & (bridge_end >= zero) & (bridge_end < ceiling);
    wraps = !S::all(inside);
    reachable = !wraps || (idle_bits != 0 && S::all(inside | idle));
    onward = false;
    if (!wraps && steps > 0) {
      // Within the ring a whole delay moves monotonically with its delay, so where it is the same at
      // the run's ends it stays throughout.
      const D one = S::splat(1.0);
      const std::array<D, 3> starts = {bridge_start, nut_start, bridge_start * half + one},
                             ends = {bridge_end, nut_end, bridge_end * half + one};
      const auto m = static_cast<std::int32_t>(size) - 1, room = m - static_cast<std::int32_t>(steps - 1);
      const simd::v4i back = writes - 2;
      simd::v4i held = {-1, -1, -1, -1};
      for (std::size_t r = 0; r < 3; ++r) {
        wholes[r] = S::truncate(starts[r]);
        oldest[r] = (back - wholes[r]) & simd::v4i{m, m, m, m};
        held &= (wholes[r] == S::truncate(ends[r])) & (oldest[r] <= simd::v4i{room, room, room, room});
      }
      onward = bits(held) == 0xFu;
    }
    if (reachable) {
      // The lengths move monotonically, so their least whole parts are at the run's ends. Idle
      // lanes read nothing that is heard.
      const D one = S::splat(1.0);
      simd::v4i low = S::truncate(nut_start);
      for (const D end : {nut_end, bridge_start, bridge_end, bridge_start * half + one, bridge_end * half + one}) {
        const simd::v4i whole = S::truncate(end);
        low = whole < low ? whole : low;
      }
      if (idle_bits != 0) {
        const simd::v4i none = narrow(idle);
        low = (low & ~none) | (simd::v4i{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX} & none);
      }
      const simd::v4i pairs = __builtin_shufflevector(low, low, 2, 3, 0, 1);
      low = pairs < low ? pairs : low;
      least = std::min(low[0], low[1]);
    }
  }

  TESK_INLINE void store(Pack& pack) const {
    S::store(pack.vel.data(), vel);
    S::store(pack.force.data(), force);
    S::store(pack.nut.data(), nut);
    S::store(pack.bridge.data(), bridge);
    S::store(pack.noise.data(), noise);
    S::store(pack.filter.data(), filter);
    std::memcpy(pack.writes.data(), &writes, sizeof writes);
    pack.gap_writes = gap_writes;
    for (std::size_t c = 0; c < 3; ++c) {
      S::store(pack.slide[c].data(), slide[c]);
      S::store(pack.jump[c].data(), jump[c]);
    }
  }

  // `a` in the active lanes, `b` elsewhere.
  template <bool Full>
  static TESK_INLINE D keep(M active, D a, D b) {
    if constexpr (Full) {
      return a;
    } else {
      return choose<S>(active, a, b);
    }
  }

  // The ramps, the noise and the three ring reads.
  template <bool Full>
  TESK_INLINE void reach(const Pack& pack, const std::array<double, 4>& draw, simd::v4i mask, double size) {
    const D one = S::splat(1.0), two = S::splat(2.0);
    const D white = S::load(draw.data());
    vel = vel + i_vel;
    bow = vel;
    force = force + i_force;
    nut = nut + i_nut;
    bridge = bridge + i_bridge;
    if constexpr (!Full) active = ~(nut < two) & in_use;
    noise = keep<Full>(active, noise + S::splat(0.3) * (white - noise), noise);
    D lb = bridge, ln = nut, lt = bridge * S::splat(0.5) + one;
    if (wraps) {
      lb = wrap<S>(lb, size);
      ln = wrap<S>(ln, size);
      lt = wrap<S>(lt, size);
    }
    const simd::v4i back = writes - 2;
    filter = keep<Full>(active, filter + coefficient * (read<S>(pack.bridge_rings, back, mask, lb) - filter), filter);
    wb = keep_bridge * filter;
    wn = keep_nut * read<S>(pack.nut_rings, back, mask, ln);
    tap = read<S>(pack.bridge_rings, back, mask, lt);
    const D eta = rough * noise;
    const D g1 = (one + eta) * force, g2 = (one + two * eta) * force;
    f1 = above_zero<S>(g1);
    f2 = above_zero<S>(g2);
    if constexpr (!Full) {
      on = narrow(active);
      live = bits(on);
    }
  }

  // A plain run's `steps` steps ahead, as `reach` and `send` step them, into `ahead`, with their
  // white noise `draws`, each step's made by `draw(k)` just before it; the ramps, the noise and the
  // write positions move on. The moving state is held in locals, so that it stays in registers
  // rather than going through the stores of the plan.
  template <class Draws, class Draw>
  TESK_INLINE void plan(const Pack& pack, const Draws& draws, std::size_t steps, simd::v4i mask, Ahead& ahead,
                        Draw&& draw) {
    const D one = S::splat(1.0), two = S::splat(2.0);
    D v = vel, fo = force, nu = nut, br = bridge, no = noise;
    simd::v4i w = writes;
    simd::v4i to_bridge_ring, to_nut_ring;
    std::memcpy(&to_bridge_ring, pack.bridge_from.data(), sizeof to_bridge_ring);
    std::memcpy(&to_nut_ring, pack.nut_from.data(), sizeof to_nut_ring);
    const auto each = [&](auto&& reads) __attribute__((always_inline)) {
      for (std::size_t k = 0; k < steps; ++k) {
        draw(k);
        typename Ahead::Step& a = ahead.steps[k];
        v = v + i_vel;
        fo = fo + i_force;
        nu = nu + i_nut;
        br = br + i_bridge;
        no = no + S::splat(0.3) * (S::load(draws[k].data()) - no);
        // Only the delays' whole parts and fractions: the reads take their weights as they go.
        reads(a, w, std::array<D, 3>{br, nu, br * S::splat(0.5) + one});
        const D eta = rough * no;
        const D g1 = (one + eta) * fo, g2 = (one + two * eta) * fo;
        S::store(a.bow.data(), v);
        const Grip<S> grip = Grip<S>::of(above_zero<S>(g1), above_zero<S>(g2));
        S::store(a.stick.data(), grip.stick);
        S::store(a.base.data(), grip.base);
        S::store(a.edge.data(), grip.edge);
        std::memcpy(a.at.data(), &w, sizeof w);
        w = (w + 1) & mask;
      }
    };
    if (onward) {
      // The whole delays and the oldest points as `load` found them, the points moving on by one a step.
      const std::array<D, 3> whole = {widen<S>(wholes[0]), widen<S>(wholes[1]), widen<S>(wholes[2])};
      const std::array<simd::v4i, 3> from = {oldest[0] + to_bridge_ring, oldest[1] + to_nut_ring,
                                             oldest[2] + to_bridge_ring};
      simd::v4i on = {0, 0, 0, 0};  // the steps taken
      each([&](typename Ahead::Step& a, simd::v4i, const std::array<D, 3>& delays) __attribute__((always_inline)) {
        for (std::size_t r = 0; r < 3; ++r) {
          S::store(a.fractions[r].data(), delays[r] - whole[r]);
          const simd::v4i at = from[r] + on;
          std::memcpy(a.oldest[r].data(), &at, sizeof at);
        }
        on = on + 1;
      });
    } else {
      each([&](typename Ahead::Step& a, simd::v4i at, const std::array<D, 3>& delays) __attribute__((always_inline)) {
        const simd::v4i back = at - 2;
        for (std::size_t r = 0; r < 3; ++r) {
          simd::v4i point;
          S::store(a.fractions[r].data(), place<S>(back, mask, delays[r], point));
          point = point + (r == 1 ? to_nut_ring : to_bridge_ring);
          std::memcpy(a.oldest[r].data(), &point, sizeof point);
        }
      });
    }
    vel = v, force = fo, nut = nu, bridge = br, noise = no;
    writes = w;
  }

  // A planned read `r` of step `a`, its points indexed from `base`, the pack's lane 0 bridge ring.
  static TESK_INLINE D planned(std::uintptr_t base, const typename Ahead::Step& a, std::size_t r) {
    const std::array<std::int32_t, 4>& oldest = a.oldest[r];
    const Weights<S> c(S::load(a.fractions[r].data()));
    const auto from = [&](int l) __attribute__((always_inline)) {
      return reinterpret_cast<const float*>(
          base + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(oldest[l])) * sizeof(float));
    };
    return mix<S>(points_from<S>(from), c.c0, c.c1, c.c2, c.c3);
  }

  // The planned reads `r` of the four steps from `a` on, one vector a lane, as `planned` gives them
  // (AVX form). They are taken lane by lane, four steps to a vector: where a lane's oldest point
  // moves on by one a step, its four steps' points lie side by side, one load a point.
  static TESK_INLINE std::array<D, 4> planned_lanes(std::uintptr_t base, const typename Ahead::Step* a, std::size_t r) {
    const auto at = [&](std::size_t k, std::size_t l) __attribute__((always_inline)) {
      return point(base, a[k], r, l);
    };
    if (onward_at(a[0], a[3], r, 3)) {
      return steady_lanes(a, r, [&](std::size_t l) __attribute__((always_inline)) { return at(0, l); });
    }
    const std::array<D, 4> f = fraction_lanes(a, r);
    std::array<D, 4> lanes;
#pragma GCC unroll 4
    for (std::size_t l = 0; l < 4; ++l) {
      const Weights<S> c(f[l]);
      lanes[l] = mix<S>(points_from<S>([&](int k) __attribute__((always_inline)) { return at(k, l); }), c.c0, c.c1,
                        c.c2, c.c3);
    }
    return lanes;
  }

  // Lane `l`'s oldest point of planned read `r` of step `a`, indexed from `base`.
  static TESK_INLINE const float* point(std::uintptr_t base, const typename Ahead::Step& a, std::size_t r,
                                        std::size_t l) {
    return reinterpret_cast<const float*>(
        base + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(a.oldest[r][l])) * sizeof(float));
  }

  // Whether every lane's oldest point of planned read `r` moves on by one a step from step `a` to
  // step `b`, `steps` on. The delays move monotonically, so a lane whose oldest point is that many
  // on moved on by one at each: its whole delay stayed and its positions did not wrap.
  static TESK_INLINE bool onward_at(const typename Ahead::Step& a, const typename Ahead::Step& b, std::size_t r,
                                    std::int32_t steps) {
    simd::v4i first, last;
    std::memcpy(&first, a.oldest[r].data(), sizeof first);
    std::memcpy(&last, b.oldest[r].data(), sizeof last);
    return bits(last - first == simd::v4i{steps, steps, steps, steps}) == 0xFu;
  }

  // The fractions of planned reads `r` of the four steps from `a` on, one vector a lane.
  static TESK_INLINE std::array<D, 4> fraction_lanes(const typename Ahead::Step* a, std::size_t r) {
    return transpose(S::load(a[0].fractions[r].data()), S::load(a[1].fractions[r].data()),
                     S::load(a[2].fractions[r].data()), S::load(a[3].fractions[r].data()));
  }

  // `planned_lanes` where every lane's oldest point moves on by one a step, lane `l`'s of step
  // `a[0]` at `from(l)`.
  template <class From>
  static TESK_INLINE std::array<D, 4> steady_lanes(const typename Ahead::Step* a, std::size_t r, From from) {
    const std::array<D, 4> f = fraction_lanes(a, r);
    std::array<D, 4> lanes;
#pragma GCC unroll 4
    for (std::size_t l = 0; l < 4; ++l) {
      const Weights<S> c(f[l]);
      const float* p = from(l);
      lanes[l] =
          mix<S>({widened<S>(p), widened<S>(p + 1), widened<S>(p + 2), widened<S>(p + 3)}, c.c0, c.c1, c.c2, c.c3);
    }
    return lanes;
  }

  // The bow on the string at each contact; `Single`: at one.
  template <bool Full, bool Single>
  TESK_INLINE void rub(const Pack& pack) {
    if constexpr (Single) {
      const Grip<S> g = Grip<S>::of(f1, f2);
      const D j = rub_lanes<S, Full>(slide[0], jump[0], smooth, bow, wb + wn, g, active);
      to_bridge = wn + j;
      to_nut = wb + j;
      return;
    }
    const Grip<S> g = Grip<S>::of(f1 / share, f2 / share);
    // Gap rings: 0 and 1 between contacts 0 and 1 (towards the nut, towards the bridge), 2 and 3
    // between contacts 1 and 2.
    alignas(32) std::array<std::array<double, 4>, 4> gap{};
    for (std::size_t l = 0; l < 4; ++l) {
      if (pack.players[l] == nullptr) continue;
      const std::uint32_t back = (gap_writes[l] - pack.spacing[l]) & (GAP - 1);
      for (std::size_t g = 0; g < 4; ++g) gap[g][l] = pack.players[l]->gaps[g][back];
    }
    const D a_nut = S::load(gap[0].data()), a_bridge = S::load(gap[1].data());
    const D b_nut = S::load(gap[2].data()), b_bridge = S::load(gap[3].data());
    const D j0 = rub_lanes<S, Full>(slide[0], jump[0], smooth, vel, wb + a_bridge, g, active);
    const D j1 = rub_lanes<S, Full>(slide[1], jump[1], smooth, vel, a_nut + b_bridge, g, active);
    const D j2 = rub_lanes<S, Full>(slide[2], jump[2], smooth, vel, b_nut + wn, g, active);
    const std::array<simd::v4f, 4> gaps = {S::to_float(wb + j0), S::to_float(b_bridge + j1), S::to_float(a_nut + j1),
                                           S::to_float(wn + j2)};
    for (std::size_t l = 0; l < 4; ++l) {
      if (!Full && !(live >> l & 1u)) continue;
      Player& pl = *pack.players[l];
      for (std::size_t g = 0; g < 4; ++g) pl.gaps[g][gap_writes[l]] = gaps[g][l];
      gap_writes[l] = (gap_writes[l] + 1) & (GAP - 1);
    }
    to_bridge = a_bridge + j0;
    to_nut = b_nut + j2;
  }

  // The waves leaving the bow written into the rings, and the tap summed.
  template <bool Full>
  TESK_INLINE void send(const Pack& pack, simd::v4i mask) {
    const std::array<std::uint32_t, 4> bridge_out = words<S>((simd::v4i)S::to_float(to_bridge)),
                                       nut_out = words<S>((simd::v4i)S::to_float(to_nut)), at = words<S>(writes);
    const auto size = static_cast<std::size_t>(mask[0]) + 1;
    for (std::size_t l = 0; l < 4; ++l) {
      if (!Full && !(live >> l & 1u)) continue;
      put(pack.bridge_rings[l], pack.nut_rings[l], at[l], size, bridge_out[l], nut_out[l]);
    }
    if constexpr (Full) {
      writes = (writes + 1) & mask;
      taps = taps + tap;
    } else {
      writes = (writes - on) & mask;
      taps = taps + choose<S>(active, tap, S::splat(0.0));
    }
  }
};

// A plain run's reads of planned steps `first` .. `end` (see `advance`), the points indexed from
// `base`, and the bridge filter through them: each step's sides of the bow to `bridge_sides` and
// `nut_sides`, its tap to `taps` (four a step) or, where given, to lane columns `columns`.
template <class S>
TESK_INLINE void plain_reads(Stepping<S>& t, std::uintptr_t base, const typename Stepping<S>::Ahead::Step* steps,
                             std::size_t first, std::size_t end, std::array<double, 4>* bridge_sides,
                             std::array<double, 4>* nut_sides, double* taps, Columns* columns) {
  using D = typename S::D;
  // In a local, as the stores of the sides would otherwise have the filter go through memory,
  // lengthening its chain of dependent steps.
  D filter = t.filter;
  std::size_t k = first;
  if constexpr (std::is_same_v<S, simd::Avx>) {
    // Four steps at a time, each read's four lanes taken by `lanes(k, r)` (see `planned_lanes`).
    const auto fours = [&](auto&& lanes) __attribute__((always_inline)) {
      for (; k + 4 <= end; k += 4) {
        // Read by read, each stored as it is taken, so that few values are held across the reads.
        const std::array<D, 4> nut_lanes = lanes(k, 1);
        const std::array<D, 4> from_nut = transpose(nut_lanes[0], nut_lanes[1], nut_lanes[2], nut_lanes[3]);
        for (std::size_t i = 0; i < 4; ++i) S::store(nut_sides[k + i].data(), t.keep_nut * from_nut[i]);
        const std::array<D, 4> bridge_lanes = lanes(k, 0);
        const std::array<D, 4> from_bridge =
            transpose(bridge_lanes[0], bridge_lanes[1], bridge_lanes[2], bridge_lanes[3]);
        for (std::size_t i = 0; i < 4; ++i) {
          filter = filter + t.coefficient * (from_bridge[i] - filter);
          S::store(bridge_sides[k + i].data(), t.keep_bridge * filter);
        }
        const std::array<D, 4> tap = lanes(k, 2);
        // The taps of four steps a lane are already a column's.
        if (columns != nullptr) {
          for (std::size_t l = 0; l < 4; ++l) S::store((*columns)[l].data() + k, S::splat(0.0) + tap[l]);
        } else {
          const std::array<D, 4> rows = transpose(tap[0], tap[1], tap[2], tap[3]);
          for (std::size_t i = 0; i < 4; ++i) S::store(taps + 4 * (k + i), S::splat(0.0) + rows[i]);
        }
      }
    };
    if (t.onward) {
      fours([&](std::size_t at, std::size_t r) __attribute__((always_inline)) {
        return Stepping<S>::steady_lanes(steps + at, r, [&](std::size_t l) __attribute__((always_inline)) {
          return Stepping<S>::point(base, steps[at], r, l);
        });
      });
    } else {
      fours([&](std::size_t at, std::size_t r) __attribute__((always_inline)) {
        return Stepping<S>::planned_lanes(base, steps + at, r);
      });
    }
  }
  for (; k < end; ++k) {
    const typename Stepping<S>::Ahead::Step& a = steps[k];
    filter = filter + t.coefficient * (Stepping<S>::planned(base, a, 0) - filter);
    S::store(bridge_sides[k].data(), t.keep_bridge * filter);
    S::store(nut_sides[k].data(), t.keep_nut * Stepping<S>::planned(base, a, 1));
    const D tap = S::splat(0.0) + Stepping<S>::planned(base, a, 2);
    if (columns != nullptr) {
      alignas(32) std::array<double, 4> x;
      S::store(x.data(), tap);
      for (std::size_t l = 0; l < 4; ++l) (*columns)[l][k] = x[l];
    } else {
      S::store(taps + 4 * k, tap);
    }
  }
  t.filter = filter;
}

// `plain_reads` for `Q` packs, their arguments side by side. Out of line, so that the registers
// of the steps around it are laid out apart from its own.
template <class S, std::size_t Q>
TESK_INLINE void plain_reads_of(std::array<Stepping<S>, Q>& st, const std::array<Pack*, Q>& packs,
                                const std::array<typename Stepping<S>::Ahead, Q>& ahead, std::size_t first,
                                std::size_t end, std::array<std::array<std::array<double, 4>, CONTROL_FRAMES>, Q>& bridge_sides,
                                std::array<std::array<std::array<double, 4>, CONTROL_FRAMES>, Q>& nut_sides,
                                const std::array<double*, Q>& taps, const std::array<Columns*, Q>& columns) {
  for (std::size_t q = 0; q < Q; ++q) {
    plain_reads<S>(st[q], reinterpret_cast<std::uintptr_t>(packs[q]->bridge_rings[0]), ahead[q].steps.data(), first, end,
                   bridge_sides[q].data(), nut_sides[q].data(), taps[q], columns[q]);
  }
}
template <std::size_t Q>
TESK_AVX2 __attribute__((noinline)) void plain_reads_avx2(
    std::array<Stepping<simd::Avx>, Q>& st, const std::array<Pack*, Q>& packs,
    const std::array<Stepping<simd::Avx>::Ahead, Q>& ahead, std::size_t first, std::size_t end,
    std::array<std::array<std::array<double, 4>, CONTROL_FRAMES>, Q>& bridge_sides,
    std::array<std::array<std::array<double, 4>, CONTROL_FRAMES>, Q>& nut_sides, const std::array<double*, Q>& taps,
    const std::array<Columns*, Q>& columns) {
  plain_reads_of<simd::Avx, Q>(st, packs, ahead, first, end, bridge_sides, nut_sides, taps, columns);
}

// Writes the samples `to_bridge[k]` and `to_nut[k]` (lane by lane) of planned steps `first` ..
// `end` into the rings of `pack`: four steps at a time as each lane's four samples side by side,
// where every lane's writes lie within its rings past the guards; otherwise one by one.
// `straight`: every lane's writes of the whole run lie so, which holds for each of its chunks.
// `Some`: the lanes set in `skip` write nothing.
template <class S, bool Some, class Ahead>
TESK_INLINE void write_chunk(const Pack& pack, const Ahead& ahead, std::size_t first, std::size_t end,
                             const std::array<simd::v4f, CONTROL_FRAMES>& to_bridge,
                             const std::array<simd::v4f, CONTROL_FRAMES>& to_nut, std::size_t size, bool straight,
                             unsigned skip) {
  const std::array<std::uint32_t, 4>& at = ahead.steps[first].at;
  if (!straight) {
    straight = true;
    for (std::size_t l = 0; l < 4; ++l) straight = straight && at[l] >= GUARD && at[l] + (end - first) <= size;
  }
  std::size_t k = first;
  if (straight) {
    const auto four = [&](const std::array<simd::v4f, CONTROL_FRAMES>& out, const std::array<float*, 4>& rings)
                          __attribute__((always_inline)) {
      __m128 r0 = (__m128)out[k], r1 = (__m128)out[k + 1], r2 = (__m128)out[k + 2], r3 = (__m128)out[k + 3];
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      const std::size_t o = k - first;
      if (!Some || !(skip & 1u)) _mm_storeu_ps(rings[0] + at[0] + o, r0);
      if (!Some || !(skip & 2u)) _mm_storeu_ps(rings[1] + at[1] + o, r1);
      if (!Some || !(skip & 4u)) _mm_storeu_ps(rings[2] + at[2] + o, r2);
      if (!Some || !(skip & 8u)) _mm_storeu_ps(rings[3] + at[3] + o, r3);
    };
    for (; k + 4 <= end; k += 4) {
      four(to_bridge, pack.bridge_rings);
      four(to_nut, pack.nut_rings);
    }
  }
  for (; k < end; ++k) {
    for (std::size_t l = 0; l < 4; ++l) {
      if (Some && (skip >> l & 1u)) continue;
      put(pack.bridge_rings[l], pack.nut_rings[l], ahead.steps[k].at[l], size, std::bit_cast<std::uint32_t>(to_bridge[k][l]),
          std::bit_cast<std::uint32_t>(to_nut[k][l]));
    }
  }
}

// Steps the lanes of `Q` packs over `frames` frames of `oversampling` steps each (`contacts` bow
// contacts); each frame's taps summed over its steps go to `taps[q]` (four a frame), or, where a
// plain run is given `columns[q]`, there as a column a lane, and then it returns true. All lanes
// share ring size, `oversampling` and `contacts`. The packs' steps go stage by stage side by side,
// so that one pack's long chain of dependent operations overlaps the other's.
template <class S, std::size_t Q>
TESK_INLINE bool advance(const std::array<Pack*, Q>& packs, std::size_t frames, std::uint32_t oversampling,
                         std::uint32_t contacts, std::size_t mask, const std::array<double*, Q>& taps_out,
                         const std::array<Columns*, Q>& columns_out) {
  using D = typename S::D;
  const auto size = static_cast<double>(mask + 1);
  const simd::v4i v_mask = {static_cast<int>(mask), static_cast<int>(mask), static_cast<int>(mask),
                            static_cast<int>(mask)};
  std::array<Stepping<S>, Q> st;
  bool columned = false;
  alignas(32) std::array<std::array<std::array<double, 4>, CONTROL_FRAMES * 4>, Q> draws;
  bool full = true, steady = true, within = true;
  std::array<std::array<std::int32_t, 4>, Q> before;
  for (std::size_t q = 0; q < Q; ++q) {
    before[q] = packs[q]->writes;
    st[q].load(*packs[q], frames * oversampling, size);
    full = full && st[q].full;
    steady = steady && st[q].steady;
    within = within && st[q].reachable;
  }
  White<S, Q> white(packs);
  const auto draw_all = [&]() __attribute__((always_inline)) {
    for (std::size_t n = 0; n < frames * oversampling; ++n) white.draw(n, draws);
  };
  const auto steps = [&]<bool Full, bool Single>() __attribute__((always_inline)) {
    draw_all();
    for (std::size_t k = 0; k < frames; ++k) {
      for (std::size_t q = 0; q < Q; ++q) st[q].taps = S::splat(0.0);
      for (std::uint32_t step = 0; step < oversampling; ++step) {
        for (std::size_t q = 0; q < Q; ++q) st[q].template reach<Full>(*packs[q], draws[q][k * oversampling + step], v_mask, size);
        for (std::size_t q = 0; q < Q; ++q) st[q].template rub<Full, Single>(*packs[q]);
        for (std::size_t q = 0; q < Q; ++q) st[q].template send<Full>(*packs[q], v_mask);
      }
      for (std::size_t q = 0; q < Q; ++q) S::store(taps_out[q] + 4 * k, st[q].taps);
    }
  };
  // Without idle lanes the steps need no masks; a plain run takes what does not wait on the rings
  // from a plan, and its reads apart from its steps, so that its steps' chains hold only the friction.
  // Lanes idle throughout step there too, unheard: they write nothing, their taps are 0 and they
  // take back the state they began with, as the masked steps leave them.
  if (contacts == 1) {
    std::int32_t least = std::numeric_limits<std::int32_t>::max();
    bool based = true;
    for (std::size_t q = 0; q < Q; ++q) {
      least = std::min(least, st[q].least);
      based = based && packs[q]->based;
    }
    if (steady && oversampling == 1 && within && least >= 2 && based) {
      columned = columns_out[0] != nullptr;
      for (std::size_t q = 0; q < Q; ++q) packs[q]->unheard = st[q].idle_bits;
      std::array<typename Stepping<S>::Ahead, Q> ahead;
      // The draws made as the first pack's steps are planned, so that the generators' chain
      // overlaps the plan.
      st[0].plan(*packs[0], draws[0], frames, v_mask, ahead[0],
                 [&](std::size_t k) __attribute__((always_inline)) { white.draw(k, draws); });
      for (std::size_t q = 1; q < Q; ++q) st[q].plan(*packs[q], draws[q], frames, v_mask, ahead[q], [](std::size_t) {});
      // A read reaches no nearer than its whole delay less one behind its step's write, so the
      // reads of that many steps less one wait on no write among them: they are taken first, so
      // that the chunk's chains of dependent steps hold only the friction. The rings take the
      // chunk's writes after, four steps at a time, so a chunk of four or more takes a multiple of four.
      const auto reach = static_cast<std::size_t>(least - 1);
      const std::size_t chunk = reach < 4 ? reach : reach / 4 * 4;
      alignas(32) std::array<std::array<std::array<double, 4>, CONTROL_FRAMES>, Q> bridge_sides, nut_sides;
      alignas(16) std::array<std::array<simd::v4f, CONTROL_FRAMES>, Q> to_bridge, to_nut;
      std::array<bool, Q> straight;
      // Positions lie below 2^30, so they compare as signed lanes.
      const auto guard = static_cast<std::int32_t>(GUARD), top = static_cast<std::int32_t>(mask + 1 - frames);
      for (std::size_t q = 0; q < Q; ++q) {
        simd::v4i at;
        std::memcpy(&at, ahead[q].steps[0].at.data(), sizeof at);
        straight[q] = bits((at >= simd::v4i{guard, guard, guard, guard}) & (at <= simd::v4i{top, top, top, top})) == 0xFu;
      }
      for (std::size_t c = 0; c < frames; c += chunk) {
        const std::size_t end = std::min(frames, c + chunk);
        // Pack by pack, so that a pack's rings stay in registers through its reads.
        if constexpr (std::is_same_v<S, simd::Avx>) {
          plain_reads_avx2<Q>(st, packs, ahead, c, end, bridge_sides, nut_sides, taps_out, columns_out);
        } else {
          plain_reads_of<S, Q>(st, packs, ahead, c, end, bridge_sides, nut_sides, taps_out, columns_out);
        }
        // The friction's parts that do not wait on the contact state and the samples leaving the
        // bow are made beside the chains, which leave the units room for them.
        for (std::size_t k = c; k < end; ++k) {
          for (std::size_t q = 0; q < Q; ++q) {
            const typename Stepping<S>::Ahead::Step& a = ahead[q].steps[k];
            const D b_side = S::load(bridge_sides[q][k].data()), n_side = S::load(nut_sides[q][k].data());
            const Grip<S> g = {S::load(a.stick.data()), S::load(a.base.data()), S::load(a.edge.data())};
            const Approach<S> x = Approach<S>::of(S::load(a.bow.data()), b_side + n_side, g);
            const D j = rub_from<S, true>(x, st[q].slide[0], st[q].jump[0], st[q].smooth, st[q].active);
            to_bridge[q][k] = S::to_float(n_side + j);
            to_nut[q][k] = S::to_float(b_side + j);
          }
        }
        for (std::size_t q = 0; q < Q; ++q) {
          // Read from memory, so that no register is held through the reads and the friction.
          unsigned unheard;
          asm volatile("movl %1, %0" : "=r"(unheard) : "m"(packs[q]->unheard));
          if (unheard == 0) {
            write_chunk<S, false>(*packs[q], ahead[q], c, end, to_bridge[q], to_nut[q], mask + 1, straight[q], 0);
          } else {
            write_chunk<S, true>(*packs[q], ahead[q], c, end, to_bridge[q], to_nut[q], mask + 1, straight[q], unheard);
          }
        }
      }
      // The pack still holds the state the run began with.
      for (std::size_t q = 0; q < Q; ++q) {
        Stepping<S>& t = st[q];
        if (t.idle_bits == 0) continue;
        const Pack& pack = *packs[q];
        t.noise = choose<S>(t.idle, S::load(pack.noise.data()), t.noise);
        t.filter = choose<S>(t.idle, S::load(pack.filter.data()), t.filter);
        t.slide[0] = choose<S>(t.idle, S::load(pack.slide[0].data()), t.slide[0]);
        t.jump[0] = choose<S>(t.idle, S::load(pack.jump[0].data()), t.jump[0]);
        simd::v4i began;
        std::memcpy(&began, pack.writes.data(), sizeof began);
        const simd::v4i none = narrow(t.idle);
        t.writes = (began & none) | (t.writes & ~none);
        for (std::size_t l = 0; l < 4; ++l) {
          if (!(t.idle_bits >> l & 1u)) continue;
          for (std::size_t k = 0; k < frames; ++k) {
            if (columns_out[q] != nullptr) {
              (*columns_out[q])[l][k] = 0.0;
            } else {
              taps_out[q][4 * k + l] = 0.0;
            }
          }
        }
      }
    } else if (full) {
      steps.template operator()<true, true>();
    } else {
      steps.template operator()<false, true>();
    }
  } else if (full) {
    steps.template operator()<true, false>();
  } else {
    steps.template operator()<false, false>();
  }
  white.put_back(packs);
  for (std::size_t q = 0; q < Q; ++q) {
    st[q].store(*packs[q]);
    passed_unset(*packs[q], before[q]);
  }
  return columned;
}

// Frame `k`'s body inputs from its players' taps: players 0 and 2 feed body 0, players 1 and 3
// body 1; a player the section lacks gives 0.
TESK_INLINE void channel_frame(Section& sec, const std::array<double, 4>& taps, std::size_t k, double* channels) {
  double left = taps[0] + taps[2], right = taps[1] + taps[3];
  // The mean over the steps: the factor is a power of two, so its reciprocal divides exactly.
  const double mean = sec.oversampling == 1 ? 1.0 : sec.oversampling == 2 ? 0.5 : 0.25;
  left *= mean;
  right *= mean;
  if (sec.profile.players == 1) right = left;
  channels[2 * k] = left;
  channels[2 * k + 1] = right;
}

// A control block's taps of a pack, four lanes a frame, as one column of frames a lane; whole
// groups of four frames up to `frames`, the rows past it read but not needed.
template <class S>
TESK_INLINE void lane_columns(const std::array<std::array<double, 4>, CONTROL_FRAMES>& taps, std::size_t frames,
                              std::array<std::array<double, CONTROL_FRAMES>, 4>& columns) {
  static_assert(CONTROL_FRAMES % 4 == 0);
  for (std::size_t f = 0; f < frames; f += 4) {
    if constexpr (std::is_same_v<S, simd::Avx>) {
      const auto lanes = transpose(S::load(taps[f].data()), S::load(taps[f + 1].data()), S::load(taps[f + 2].data()),
                                   S::load(taps[f + 3].data()));
      for (std::size_t l = 0; l < 4; ++l) S::store(columns[l].data() + f, lanes[l]);
    } else {
      for (std::size_t n = f; n < f + 4; ++n) {
        for (std::size_t l = 0; l < 4; ++l) columns[l][n] = taps[n][l];
      }
    }
  }
}

// `channel_frame` for `frames` frames from each player's column of taps (`column[j]`, zeros for a
// player the section lacks), four frames at a time.
template <class S>
TESK_INLINE void channel_frames(Section& sec, const std::array<const double*, MAX_PLAYERS>& column, std::size_t frames,
                                double* channels) {
  using D = typename S::D;
  const double mean = sec.oversampling == 1 ? 1.0 : sec.oversampling == 2 ? 0.5 : 0.25;
  const bool single = sec.profile.players == 1;
  std::size_t f = 0;
  for (; f + 4 <= frames; f += 4) {
    const D left = (S::load(column[0] + f) + S::load(column[2] + f)) * S::splat(mean);
    const D right = single ? left : (S::load(column[1] + f) + S::load(column[3] + f)) * S::splat(mean);
    // The two channels interleaved, frame by frame.
    if constexpr (std::is_same_v<S, simd::Avx>) {
      S::store(channels + 2 * f, __builtin_shufflevector(left, right, 0, 4, 1, 5));
      S::store(channels + 2 * f + 4, __builtin_shufflevector(left, right, 2, 6, 3, 7));
    } else {
      const simd::v2d a = __builtin_shufflevector(left.lo, right.lo, 0, 2), b = __builtin_shufflevector(left.lo, right.lo, 1, 3);
      const simd::v2d c = __builtin_shufflevector(left.hi, right.hi, 0, 2), d = __builtin_shufflevector(left.hi, right.hi, 1, 3);
      std::memcpy(channels + 2 * f, &a, sizeof a);
      std::memcpy(channels + 2 * f + 2, &b, sizeof b);
      std::memcpy(channels + 2 * f + 4, &c, sizeof c);
      std::memcpy(channels + 2 * f + 6, &d, sizeof d);
    }
  }
  for (; f < frames; ++f) channel_frame(sec, {column[0][f], column[1][f], column[2][f], column[3][f]}, f, channels);
}

// A section's frames from their body inputs and their high-passes: the resonators, the level and
// the outputs, each frame's mono part added to `mono` and its side part written to `side`.
template <class S>
TESK_INLINE void finish_frames(Section& sec, const double* channels, const double* high, std::size_t frames,
                               float* mono, float* side) {
  using D = typename S::D;
  alignas(32) std::array<std::array<double, 2 * DEFERRED_FRAMES + 2>, 2> sums;  // an odd last frame's pair of two
  alignas(32) std::array<double, 2 * DEFERRED_FRAMES> change;
  differences<S>(sec.bodies, channels, frames, change.data());
  resonate<S>(sec.bodies[0], change.data(), frames, sums[0].data());
  resonate<S>(sec.bodies[1], change.data() + 1, frames, sums[1].data());
  const double level = sec.profile.level;
  std::size_t k = 0;
  for (; k + 4 <= frames; k += 4) {
    const D b0 = across<S>(sums[0].data() + 2 * k, high + 2 * k, 0);
    const D b1 = across<S>(sums[1].data() + 2 * k, high + 2 * k, 1);
    simd::v4f m;
    std::memcpy(&m, mono + k, sizeof m);
    m = m + S::to_float((b0 + b1) * S::splat(0.5) * S::splat(level));
    const simd::v4f d = S::to_float((b0 - b1) * S::splat(0.2) * S::splat(level));
    std::memcpy(mono + k, &m, sizeof m);
    std::memcpy(side + k, &d, sizeof d);
  }
  for (; k < frames; ++k) {
    const double b0 = across(sums[0].data(), k, high[2 * k]), b1 = across(sums[1].data(), k, high[2 * k + 1]);
    mono[k] += static_cast<float>((b0 + b1) * 0.5 * level);
    side[k] = static_cast<float>((b0 - b1) * 0.2 * level);
  }
}

// The same with the section's own high-passes.
template <class S>
TESK_INLINE void finish_frames(Section& sec, const double* channels, std::size_t frames, float* mono, float* side) {
  alignas(32) std::array<double, 2 * DEFERRED_FRAMES> high;
  high_pass(sec.bodies, channels, frames, high.data());
  finish_frames<S>(sec, channels, high.data(), frames, mono, side);
}

}  // namespace

// What a group needs beside its sections, sized for a whole pool.
struct Batch {
  explicit Batch(std::size_t sections)
      : packs(sections),
        taps(sections),
        columns(sections),
        lanes(4 * sections),
        aiming((4 * sections + AimInputs::MOST - 1) / AimInputs::MOST),
        aimed(aiming.size()),
        memos(aiming.size()),
        valid(4 * sections),
        steered(4 * sections),
        gliding(sections),
        starts(sections + 1),
        group(sections),
        inputs(sections),
        highs(sections + 1),
        taken(4 * sections),
        ends(4 * sections),
        columns_of(sections) {}

  std::vector<Pack> packs;
  // A control block's taps, per pack and frame.
  std::vector<std::array<std::array<double, 4>, CONTROL_FRAMES>> taps;
  std::vector<std::array<std::array<double, CONTROL_FRAMES>, 4>> columns;  // the taps a lane, per pack and lane
  std::vector<AimLane> lanes;  // the players aimed, lane by lane
  std::vector<AimInputs> aiming;  // what their aims read, `AimInputs::MOST` lanes an entry
  std::vector<AimColumns> aimed;  // their aims, likewise
  std::vector<ForceMemo> memos;   // what their force and smoothing stages gave, likewise
  std::vector<char> valid;     // whether a lane's aim lies within the range of the vector functions
  std::vector<char> steered;   // whether a lane's player is steered in its pack (see `steer_lanes`)
  std::vector<char> gliding;   // whether a section's profile glides at this control block
  std::vector<std::size_t> starts;     // each section's first lane, and past the last the lanes in use
  std::vector<Section*> group;
  // Each section's body inputs and their high-passes over the run; past the last high-passes a
  // place for a pack's empty half.
  std::vector<const double*> inputs;
  std::vector<std::array<double, 2 * DEFERRED_FRAMES>> highs;
  // What each lane of `aiming` was last taken from: its player, and its section's changes and bend.
  struct Taken {
    const Section* section = nullptr;
    std::size_t player = 0;
    std::uint64_t changes = 0;
    std::uint32_t bend = 0;
    bool operator==(const Taken&) const = default;
  };
  std::vector<Taken> taken;
  // Over a run: where each lane's block end lies in `aiming`, and each section's players' columns
  // of taps (zeros for a player the section lacks).
  std::vector<double*> ends;
  std::vector<std::array<const double*, MAX_PLAYERS>> columns_of;
};

namespace {

// Lane `l` of a batch takes its player's inputs to the aim again; where those of the force and
// smoothing stages change, it forgets what they gave. Out of line, as the kernels' registers
// are laid out better without it.
__attribute__((noinline)) void retake(Batch& scratch, std::size_t l) {
  constexpr std::size_t MOST = AimInputs::MOST;
  AimInputs& in = scratch.aiming[l / MOST];
  const std::size_t i = l % MOST;
  const AimLane& lane = scratch.lanes[l];
  // A lane taken from the same player of a section that has not changed since holds its inputs.
  const Batch::Taken now{lane.section, lane.player, lane.section->changes, std::bit_cast<std::uint32_t>(lane.section->bend)};
  if (scratch.taken[l] == now) return;
  scratch.taken[l] = now;
  const auto before = in.force_inputs(i);
  in.take(i, lane);
  if (in.force_inputs(i) != before) scratch.memos[l / MOST].forget(i);
}

// The high-passes of `W` packs from section `first` of a group on, into `scratch.highs`, two
// sections a pack; past the group's end a pack's half takes filters of no one.
template <class S, std::size_t W>
TESK_INLINE void high_pass_from(std::span<Section* const> group, Batch& scratch, std::size_t first, std::size_t frames) {
  static constexpr std::array<double, 2 * DEFERRED_FRAMES> SILENCE{};
  std::array<biquad::Biquad, 2> none{};
  std::array<biquad::Biquad*, 4 * W> filters;
  std::array<const double*, 2 * W> in;
  std::array<double*, 2 * W> out;
  for (std::size_t h = 0; h < 2 * W; ++h) {
    const std::size_t s = first + h;
    const bool real = s < group.size();
    filters[2 * h] = real ? &group[s]->bodies[0].highpass : &none[0];
    filters[2 * h + 1] = real ? &group[s]->bodies[1].highpass : &none[1];
    in[h] = real ? scratch.inputs[s] : SILENCE.data();
    out[h] = scratch.highs[real ? s : group.size()].data();
  }
  high_pass_packs<S, W>(filters, in, out, frames);
}

// The high-passes of a group's sections over `frames` frames, two packs at a time.
template <class S>
TESK_INLINE void high_passes(std::span<Section* const> group, Batch& scratch, std::size_t frames) {
  std::size_t s = 0;
  for (; s + 4 <= group.size(); s += 4) high_pass_from<S, 2>(group, scratch, s, frames);
  for (; s < group.size(); s += 2) high_pass_from<S, 1>(group, scratch, s, frames);
}

}  // namespace

template <class S>
TESK_INLINE std::size_t Lanes::run(Section& sec, double now, std::size_t count, float* mono, float* side) {
  if (sec.countdown == 0) {
    sec.control(now);
    sec.countdown = CONTROL_FRAMES;
  }
  const std::size_t frames = std::min<std::size_t>(count, sec.countdown);
  sec.countdown -= static_cast<std::uint32_t>(frames);
  const std::size_t np = sec.profile.players;
  const std::uint32_t oversampling = sec.oversampling;
  Pack pack;
  for (std::size_t l = 0; l < 4; ++l) {
    if (l < np) {
      load_lane(pack, l, sec, l);
    } else {
      clear_lane(pack, l, sec);
    }
  }

  alignas(32) std::array<std::array<double, 4>, CONTROL_FRAMES> taps;
  advance<S, 1>({&pack}, frames, oversampling, sec.contacts, sec.players[0].mask, {taps[0].data()}, {nullptr});
  for (std::size_t l = 0; l < np; ++l) store_lane(pack, l);
  sec.random = pack.generator[0];
  alignas(32) std::array<double, 2 * CONTROL_FRAMES> channels;
  for (std::size_t k = 0; k < frames; ++k) channel_frame(sec, taps[k], k, channels.data());
  finish_frames<S>(sec, channels.data(), frames, mono, side);
  return frames;
}

// The sections of a group note the same frames, share oversampling, contacts and ring size, and
// take their control blocks on the same frames. Their players fill the lanes of packs one after
// another; between control blocks every pack steps its run of frames as one section's players do.
template <class S>
TESK_INLINE void Lanes::batch(std::span<Section* const> group, Batch& scratch) {
  Section& first = *group[0];
  const std::size_t count = first.noted.count;
  const std::uint32_t oversampling = first.oversampling, contacts = first.contacts;
  const std::size_t mask = first.players[0].mask;
  std::vector<std::size_t>& starts = scratch.starts;
  std::size_t lanes = 0;
  for (std::size_t s = 0; s < group.size(); ++s) {
    Section& sec = *group[s];
    starts[s] = lanes;
    for (std::size_t j = 0; j < sec.profile.players; ++j, ++lanes) load_lane(scratch.packs[lanes / 4], lanes % 4, sec, j);
  }
  starts[group.size()] = lanes;
  const std::size_t packs = (lanes + 3) / 4;
  for (std::size_t l = lanes; l < 4 * packs; ++l) {
    clear_lane(scratch.packs[l / 4], l % 4, first);
    scratch.steered[l] = 0;
  }
  // What the aims read, taken once for the run; a pack's lanes without a player repeat its first.
  // Control takes a section's lanes again only where its profile glides.
  constexpr std::size_t MOST = AimInputs::MOST;
  const auto take = [&](std::size_t l) { retake(scratch, l); };
  for (std::size_t s = 0; s < group.size(); ++s) {
    for (std::size_t j = 0; j < group[s]->profile.players; ++j) scratch.lanes[starts[s] + j] = AimLane{group[s], j, 0.0};
  }
  for (std::size_t l = lanes; l < 4 * packs; ++l) scratch.lanes[l] = scratch.lanes[l / 4 * 4];
  for (std::size_t l = 0; l < 4 * packs; ++l) take(l);
  // Found once for the run, as control and the body inputs take them every block.
  static constexpr std::array<double, CONTROL_FRAMES> NO_TAPS{};
  double* const* const ends = scratch.ends.data();
  for (std::size_t l = 0; l < 4 * packs; ++l) scratch.ends[l] = &scratch.aiming[l / MOST].block_end[l % MOST];
  for (std::size_t s = 0; s < group.size(); ++s) {
    for (std::size_t j = 0; j < MAX_PLAYERS; ++j) {
      const std::size_t lane = starts[s] + j;
      scratch.columns_of[s][j] =
          j < group[s]->profile.players ? scratch.columns[lane / 4][lane % 4].data() : NO_TAPS.data();
    }
  }

  // The flags as pointers held apart from `scratch`: their stores, as of chars, would otherwise
  // have every pointer read again after them.
  char* const gliding_of = scratch.gliding.data();
  char* const steered_of = scratch.steered.data();
  const char* const valid_of = scratch.valid.data();
  for (std::size_t k = 0; k < count;) {
    const bool control = first.countdown == 0;
    const std::size_t frames = std::min<std::size_t>(count - k, control ? CONTROL_FRAMES : first.countdown);
    if (control) {
      // Every section's control at once, the players aimed four lanes at a time across sections.
      bool glided = false;
      for (std::size_t s = 0; s < group.size(); ++s) {
        Section& sec = *group[s];
        const std::size_t np = sec.profile.players, lane = starts[s];
        const bool gliding = sec.live.flags != 0;
        const double block_end = sec.glide(static_cast<double>(sec.noted.frame + k) / sec.noted.rate);
        glided = glided || gliding;
        // The block end goes to the aims' inputs after a lane is taken again, which sets it.
        for (std::size_t j = 0; j < np; ++j) {
          if (gliding) take(lane + j);
          *ends[lane + j] = block_end;
        }
        gliding_of[s] = gliding;
      }
      for (std::size_t l = lanes; l < 4 * packs; ++l) {
        if (glided) take(l);
        *ends[l] = *ends[l / 4 * 4];
      }
      for (std::size_t first_lane = 0; first_lane < 4 * packs; first_lane += MOST) {
        aim_lanes(scratch.aiming[first_lane / MOST], std::min(4 * packs - first_lane, MOST), scratch.aimed[first_lane / MOST],
                  scratch.valid.data() + first_lane, &scratch.memos[first_lane / MOST]);
      }
      for (std::size_t s = 0; s < group.size(); ++s) {
        Section& sec = *group[s];
        const std::size_t np = sec.profile.players, lane = starts[s];
        sec.countdown = CONTROL_FRAMES;
        // A player's strokes last a multiple of the profile's bow change, so only a section
        // without one bows without strokes.
        // The players' loops run to at most four, each step tested, so that they unroll.
        bool valid = true;
        const bool plain = !sec.released && sec.profile.bow_change == 0.0f;
        for (std::size_t j = 0; j < MAX_PLAYERS; ++j) {
          if (j < np && valid_of[lane + j] == 0) valid = false;
        }
        // A section whose aims all lie in range, unreleased and bowing without strokes is steered in
        // its packs, the rest as alone.
        if (valid && plain) {
          for (std::size_t j = 0; j < MAX_PLAYERS; ++j) {
            if (j < np) steered_of[lane + j] = 1;
          }
          // The bridge coefficient moves only with a glide of the profile.
          if (gliding_of[s]) {
            for (std::size_t j = 0; j < np; ++j) {
              scratch.packs[(lane + j) / 4].coefficient[(lane + j) % 4] = sec.bridge_coefficient;
            }
          }
          continue;
        }
        const double block_end = *ends[lane];
        std::array<Aim, MAX_PLAYERS> aims;
        for (std::size_t j = 0; j < np; ++j) {
          store_ramps(scratch.packs[(lane + j) / 4], (lane + j) % 4);
          steered_of[lane + j] = 0;
          // As alone: a section with any player out of range aims all its players directly.
          aims[j] = valid ? scratch.aimed[(lane + j) / MOST][(lane + j) % MOST] : sec.aim(j, block_end);
        }
        sec.steer(block_end, aims);
        for (std::size_t j = 0; j < np; ++j) load_ramps(scratch.packs[(lane + j) / 4], (lane + j) % 4, sec, j);
      }
      const double per_step = 1.0 / static_cast<double>(CONTROL_FRAMES * oversampling);
      for (std::size_t p = 0; p < packs; ++p) {
        steer_lanes<S>(scratch.packs[p], scratch.aiming[4 * p / MOST], scratch.aimed[4 * p / MOST], 4 * p % MOST,
                       steered_of + 4 * p, per_step);
      }
    }
    for (Section* sec : group) sec->countdown -= static_cast<std::uint32_t>(frames);
    std::size_t p = 0;
    for (; p + 2 <= packs; p += 2) {
      if (!advance<S, 2>({&scratch.packs[p], &scratch.packs[p + 1]}, frames, oversampling, contacts, mask,
                         {scratch.taps[p][0].data(), scratch.taps[p + 1][0].data()},
                         {&scratch.columns[p], &scratch.columns[p + 1]})) {
        lane_columns<S>(scratch.taps[p], frames, scratch.columns[p]);
        lane_columns<S>(scratch.taps[p + 1], frames, scratch.columns[p + 1]);
      }
    }
    if (p < packs && !advance<S, 1>({&scratch.packs[p]}, frames, oversampling, contacts, mask, {scratch.taps[p][0].data()},
                                    {&scratch.columns[p]})) {
      lane_columns<S>(scratch.taps[p], frames, scratch.columns[p]);
    }
    for (std::size_t s = 0; s < group.size(); ++s) {
      Section& sec = *group[s];
      channel_frames<S>(sec, scratch.columns_of[s], frames, sec.channels.data() + 2 * k);
    }
    k += frames;
  }

  // In two passes: a lane's loads of what control set, after its stores of its state, waited on
  // those stores about ten times as long as both passes take.
  for (std::size_t l = 0; l < lanes; ++l) store_lane(scratch.packs[l / 4], l % 4);
  for (std::size_t l = 0; l < lanes; ++l) store_control(scratch.packs[l / 4], l % 4);
  // A section's generator is where its first player's copy ends.
  for (std::size_t s = 0; s < group.size(); ++s) {
    group[s]->random = scratch.packs[starts[s] / 4].generator[starts[s] % 4];
  }
  for (std::size_t s = 0; s < group.size(); ++s) scratch.inputs[s] = group[s]->channels.data();
  high_passes<S>(group, scratch, count);
  for (std::size_t s = 0; s < group.size(); ++s) {
    Section& sec = *group[s];
    finish_frames<S>(sec, sec.channels.data(), scratch.highs[s].data(), count, sec.noted.mono, sec.noted.side);
    sec.noted.count = 0;
  }
}

namespace {

TESK_AVX2 std::size_t run_avx2(Section& section, double now, std::size_t count, float* mono, float* side) {
  return Lanes::run<simd::Avx>(section, now, count, mono, side);
}

TESK_AVX2 void batch_avx2(std::span<Section* const> group, Batch& scratch) { Lanes::batch<simd::Avx>(group, scratch); }

}  // namespace

std::size_t Section::run(double now, std::size_t count, float* mono, float* side) {
  return simd::avx2() ? run_avx2(*this, now, count, mono, side) : Lanes::run<simd::Sse>(*this, now, count, mono, side);
}

namespace {

// arctan x to within about one unit in the last place: fdlibm's reduction to five intervals and
// its series, every interval's form taken lane by lane.
template <class S>
TESK_INLINE typename S::D arctan(typename S::D x) {
  using D = typename S::D;
  const D ax = S::abs(x);
  const auto m0 = ax >= S::splat(0.4375), m1 = ax >= S::splat(0.6875), m2 = ax >= S::splat(1.1875),
             m3 = ax >= S::splat(2.4375);
  // The interval's reduction (p x + q) / (r x + s) and its base angle in two parts.
  const auto pick = [&](double below, double i0, double i1, double i2, double i3) __attribute__((always_inline)) {
    return S::select(m3, S::splat(i3),
                     S::select(m2, S::splat(i2), S::select(m1, S::splat(i1), S::select(m0, S::splat(i0), S::splat(below)))));
  };
  const D p = pick(1.0, 2.0, 1.0, 1.0, 0.0), q = pick(0.0, -1.0, -1.0, -1.5, -1.0);
  const D r = pick(0.0, 1.0, 1.0, 1.5, 1.0), s = pick(1.0, 2.0, 1.0, 1.0, 0.0);
  const D high = pick(0.0, 4.63647609000806093515e-01, 7.85398163397448278999e-01, 9.82793723247329054082e-01,
                      1.57079632679489655800e+00);
  const D low = pick(0.0, 2.26987774529616870924e-17, 3.06161699786838301793e-17, 1.39033110312309984516e-17,
                     6.12323399573676603587e-17);
  const D y = (p * ax + q) / (r * ax + s);
  const D z = y * y, w = z * z;
  const D s1 = z * (S::splat(3.33333333333329318027e-01) +
                    w * (S::splat(1.42857142725034663711e-01) +
                         w * (S::splat(9.09088713343650656196e-02) +
                              w * (S::splat(6.66107313738753120669e-02) +
                                   w * (S::splat(4.97687799461593236017e-02) + w * S::splat(1.62858201153657823623e-02))))));
  const D s2 = w * (S::splat(-1.99999999998764832476e-01) +
                    w * (S::splat(-1.11111104054623557880e-01) +
                         w * (S::splat(-7.69187620504482999495e-02) +
                              w * (S::splat(-5.83357013379057348645e-02) + w * S::splat(-3.65315727442169155270e-02)))));
  const D angle = high - ((y * (s1 + s2) - low) - y);
  return S::select(x < S::splat(0.0), -angle, angle);
}

// e^x as `simd::exp` (the same reduction and Taylor polynomial), the polynomial taken by Estrin's
// scheme: a quarter of the dependent steps, for control's chain of exponentials.
template <class S>
TESK_INLINE typename S::D exp_short(typename S::D x) {
  using D = typename S::D;
  const D n = simd::nearest<S>(x * S::splat(1.4426950408889634));
  const D r = (x - n * S::splat(6.93147180369123816490e-01)) - n * S::splat(1.90821492927058770002e-10);
  const auto c = [](double v) __attribute__((always_inline)) { return S::splat(v); };
  const D r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  // The coefficients of r^0 .. r^13 in pairs.
  const D q0 = c(1.0) + r, q1 = c(0.5) + c(1.0 / 6.0) * r, q2 = c(1.0 / 24.0) + c(1.0 / 120.0) * r,
          q3 = c(1.0 / 720.0) + c(1.0 / 5040.0) * r, q4 = c(1.0 / 40320.0) + c(1.0 / 362880.0) * r,
          q5 = c(1.0 / 3628800.0) + c(1.0 / 39916800.0) * r, q6 = c(1.0 / 479001600.0) + c(1.0 / 6227020800.0) * r;
  const D low = (q0 + q1 * r2) + (q2 + q3 * r2) * r4, high = (q4 + q5 * r2) + q6 * r4;
  const D p = low + high * r8;
  const D two_n = S::scale(n + S::splat(1023.0 + 0x1.8p52));
  return S::select(x < S::splat(-708.0), S::splat(0.0), p * two_n);
}

// smoothstep of x clamped to at most 1, lane by lane as `smoothstep`.
template <class S>
TESK_INLINE typename S::D smoothstep_lanes(typename S::D x) {
  const typename S::D one = S::splat(1.0);
  x = S::select(one < x, one, x);
  return x * x * (S::splat(3.0) - S::splat(2.0) * x);
}

// Whether lanes of `a` and `b` hold the same bits.
template <class S>
TESK_INLINE typename S::M same_bits(typename S::D a, typename S::D b) {
  if constexpr (std::is_same_v<S, simd::Avx>) {
    return (simd::v4l)a == (simd::v4l)b;
  } else {
    return {(simd::v2l)a.lo == (simd::v2l)b.lo, (simd::v2l)a.hi == (simd::v2l)b.hi};
  }
}

// std::clamp lane by lane.
template <class S>
TESK_INLINE typename S::D clamp_lanes(typename S::D x, double low, double high) {
  return S::select(x < S::splat(low), S::splat(low), S::select(S::splat(high) < x, S::splat(high), x));
}

}  // namespace

void AimInputs::take(std::size_t l, const AimLane& lane) {
  const Section& sec = *lane.section;
  const Profile& p = sec.profile;
  const Player& pl = sec.players[lane.player];
  block_end[l] = lane.block_end;
  onset[l] = sec.onset;
  start_delay[l] = pl.start_delay;
  vibrato_rate[l] = pl.vibrato_rate;
  vibrato_phase[l] = pl.vibrato_phase;
  vibrato_depth[l] = pl.vibrato_depth;
  detune[l] = pl.detune_factor;
  speed[l] = pl.speed_factor;
  force_factor[l] = pl.force_factor;
  wobble_rate[l] = pl.wobble_rate;
  wobble_phase[l] = pl.wobble_phase;
  vibrato_delay[l] = p.vibrato_delay;
  bent[l] = 100.0 * sec.bend;
  resampled[l] = sec.oversampling * sec.rate;
  frequency[l] = sec.frequency;
  pass[l] = 1.0 - sec.bridge_coefficient;
  position[l] = p.position;
  base_speed[l] = p.speed;
  loss[l] = 12.0 * p.loss;
  inverse_brightness[l] = sec.inverse_brightness;
  exponent[l] = 0.4 * p.pressure + 0.27;
  oversampling[l] = static_cast<double>(sec.oversampling);
  contacts[l] = 2.0 * (sec.contacts - 1.0) * sec.spacing;
  attack[l] = std::max(static_cast<double>(p.attack), 0.001);
  settle[l] = attack[l] * (1.0 + p.settle);
  bite[l] = p.bite - 1.0;
}

template <class S>
TESK_INLINE void Lanes::aim(const AimInputs& inputs, std::size_t count, AimColumns& aims, char* valid, ForceMemo* memo) {
  using D = typename S::D;
  using Column = AimInputs::Column;
  const auto& [block_end, onset, start_delay, vibrato_rate, vibrato_phase, vibrato_depth, detune, speed, force_factor,
               wobble_rate, wobble_phase, vibrato_delay, bent, resampled, frequency, pass, position, base_speed, loss,
               inverse_brightness, exponent, oversampling, contacts, attack, settle, bite] = inputs;
  // What the stages hand on.
  alignas(32) Column t, period, w, fit, delay, bow_force, ratio, slack;
  auto& [velocity, force, nut, bridge, smoothing, scale] = aims;
  const std::size_t packs = count / 4;
  std::array<bool, AimInputs::MOST / 4> kept;  // whether a pack's force and smoothing came from the memo
  // A lane's slot in the memo: its ratio below its bow position, or above.
  const auto sides = [&](typename S::D r, std::size_t o) __attribute__((always_inline)) {
    const typename S::D at = S::load(position.data() + o);
    return std::pair{r < at, at < r};
  };
  {
    // Each stage runs through all the packs before the next, so that the packs' long chains of
    // dependent steps overlap.
    const auto stage = [&](auto&& body) __attribute__((always_inline)) {
      for (std::size_t q = 0; q < packs; ++q) body(4 * q);
    };
    const D zero = S::splat(0.0), one = S::splat(1.0), two_pi = S::splat(TWO_PI), limit = S::splat(1e5);
    // The pitch: the player's vibrato and the bend.
    stage([&](std::size_t o) __attribute__((always_inline)) {
      const auto in = [&](const Column& x) __attribute__((always_inline)) { return S::load(x.data() + o); };
      const D tt = in(block_end) - in(onset) - in(start_delay);
      S::store(t.data() + o, tt);
      const D vibrato_turn = two_pi * in(vibrato_rate) * tt + in(vibrato_phase);
      const D wobble_turn = two_pi * in(wobble_rate) * tt + in(wobble_phase);
      D sine, cosine;
      simd::sincos<S>(vibrato_turn, sine, cosine);
      // A lane 0.3 s or more past the vibrato's delay takes its full depth: the clamped quotient is 1.
      const D since = tt - in(vibrato_delay);
      const D ramp = S::all(since >= S::splat(0.3)) ? one : clamp_lanes<S>(since / S::splat(0.3), 0.0, 1.0);
      const D cents = sine * ramp * in(vibrato_depth) + in(bent);
      const D octaves = cents / S::splat(1200.0);
      const D f = in(frequency) * in(detune) * exp_short<S>(octaves * S::splat(std::numbers::ln2));
      const D v_w = two_pi * f / in(resampled);
      S::store(period.data() + o, in(resampled) / f);
      S::store(w.data() + o, v_w);
      // Lanes whose arguments lie outside the range of the vector functions.
      const auto fits = (S::abs(vibrato_turn) <= limit) & (S::abs(wobble_turn) <= limit) &
                        (S::abs(octaves) <= S::splat(1000.0)) & (v_w <= limit);
      S::store(fit.data() + o, S::select(fits, one, zero));
    });
    // The bridge filter's delay at the pitch.
    stage([&](std::size_t o) __attribute__((always_inline)) {
      const auto in = [&](const Column& x) __attribute__((always_inline)) { return S::load(x.data() + o); };
      const D v_w = in(w), v_pass = in(pass);
      D sine, cosine;
      simd::sincos<S>(v_w, sine, cosine);
      const D across = one - v_pass * cosine;
      S::store(fit.data() + o, S::select(across > zero, in(fit), zero));
      S::store(delay.data() + o, arctan<S>(v_pass * sine / across) / v_w);
    });
    // The bow force the string takes at its bow position.
    stage([&](std::size_t o) __attribute__((always_inline)) {
      const auto in = [&](const Column& x) __attribute__((always_inline)) { return S::load(x.data() + o); };
      const D four = S::splat(4.0);
      const D v_period = in(period);
      const D reach = in(position) * v_period;
      const D v_bridge = S::select(reach < four, four, reach);
      const D beta = v_bridge / v_period;
      S::store(bridge.data() + o, v_bridge);
      kept[o / 4] = false;
      if (memo != nullptr) {
        const auto [below, above] = sides(beta, o);
        const auto slot = [&](const std::array<Column, ForceMemo::SLOTS>& c) __attribute__((always_inline)) {
          return S::select(below, S::load(c[0].data() + o), S::select(above, S::load(c[2].data() + o), S::load(c[1].data() + o)));
        };
        if (S::all(same_bits<S>(slot(memo->ratio), beta))) {
          S::store(bow_force.data() + o, slot(memo->force));
          S::store(smoothing.data() + o, slot(memo->smoothing));
          S::store(slack.data() + o, slot(memo->slack));
          kept[o / 4] = true;
          return;
        }
        S::store(ratio.data() + o, beta);
      }
      const D v = in(base_speed) * in(speed);
      const D f_max = S::splat(2.0) * v / beta;
      const D f_min = in(loss) * v * in(inverse_brightness) / (four * beta * beta);
      const D third = f_max / S::splat(1.5);
      const D f_low = S::select(f_min < third, f_min, third);
      // Without loss the lower bound is 0 and the force tends to 0 with it.
      S::store(bow_force.data() + o,
               S::select(f_low > zero, exp_short<S>(in(exponent) * simd::log<S>(f_max / f_low)) * f_low * in(force_factor),
                         zero));
    });
    // The contact's smoothing and the nut side's length.
    stage([&](std::size_t o) __attribute__((always_inline)) {
      const auto in = [&](const Column& x) __attribute__((always_inline)) { return S::load(x.data() + o); };
      if (!kept[o / 4]) {
        const D lag = clamp_lanes<S>(S::splat(2.0) / in(bow_force), 0.05, 20.0) * S::splat(3.0) * in(oversampling);
        const D tau = S::select(lag < S::splat(0.05), S::splat(0.05), lag);
        const D e = exp_short<S>(S::splat(-1.0) / tau);
        const D v_smoothing = one - e, v_slack = S::splat(0.4) * S::sqrt(e / (one - e));
        S::store(smoothing.data() + o, v_smoothing);
        S::store(slack.data() + o, v_slack);
        if (memo != nullptr) {
          const D r = in(ratio);
          const auto [below, above] = sides(r, o);
          const auto put = [&](std::array<Column, ForceMemo::SLOTS>& c, D x) __attribute__((always_inline)) {
            S::store(c[0].data() + o, S::select(below, x, S::load(c[0].data() + o)));
            S::store(c[1].data() + o, S::select(below | above, S::load(c[1].data() + o), x));
            S::store(c[2].data() + o, S::select(above, x, S::load(c[2].data() + o)));
          };
          put(memo->ratio, r);
          put(memo->force, in(bow_force));
          put(memo->smoothing, v_smoothing);
          put(memo->slack, v_slack);
        }
      }
      const D length = in(period) - in(bridge) - in(delay) - in(contacts) - in(slack);
      S::store(nut.data() + o, S::select(length < S::splat(2.0), S::splat(2.0), length));
    });
    // The bow's speed and force through the onset.
    stage([&](std::size_t o) __attribute__((always_inline)) {
      const auto in = [&](const Column& x) __attribute__((always_inline)) { return S::load(x.data() + o); };
      const D tt = in(t), a = in(attack);
      // Doubling is exact, so the bite's exponent takes the envelope's quotient.
      const D ratio = tt / a;
      // Past the settling time (never before the attack's end) both envelopes are 1.
      const bool settled_all = S::all(tt >= in(settle));
      const D speed_envelope = settled_all ? one : smoothstep_lanes<S>(ratio);
      const D settled = settled_all ? one : smoothstep_lanes<S>(tt / in(settle));
      const D force_envelope = S::select(settled < S::splat(0.15), S::splat(0.15), settled);
      const D bite_now = one + in(bite) * exp_short<S>(S::splat(-2.0) * ratio);
      D wobble, unused;
      simd::sincos<S>(two_pi * in(wobble_rate) * tt + in(wobble_phase), wobble, unused);
      S::store(velocity.data() + o, speed_envelope * (in(base_speed) * in(speed)) * (one + S::splat(0.04) * wobble));
      const D v_force = in(bow_force) * force_envelope * bite_now;
      S::store(force.data() + o, v_force);
      // As `noise_scale`: the square roots, the quotient and the bounds are exact lane by lane.
      const D floor = S::splat(1e-6);
      const D least = S::select(v_force < floor, floor, v_force);
      S::store(scale.data() + o,
               clamp_lanes<S>(S::sqrt(S::sqrt(S::splat(2.0) / least)), 0.25, 4.0));
    });
    for (std::size_t l = 0; l < count; ++l) valid[l] = fit[l] != 0.0;
  }
}

namespace {

TESK_AVX2 void aim_avx2(const AimInputs& in, std::size_t count, AimColumns& aims, char* valid, ForceMemo* memo) {
  Lanes::aim<simd::Avx>(in, count, aims, valid, memo);
}

}  // namespace

std::uint16_t Section::render_cost() const {
  if (!started) return 1;
  return static_cast<std::uint16_t>(contacts * oversampling * profile.players * 3 + 4);
}

Pool::Pool(std::size_t count, double rate) : sections(count, Section(rate)), batch(std::make_unique<Batch>(count)) {}

Pool::~Pool() = default;
Pool::Pool(Pool&&) noexcept = default;

void Pool::render_deferred() {
  std::vector<Section*>& group = batch->group;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    Section& lead = sections[i];
    lead.deferring = false;
    if (lead.noted.count == 0) continue;
    const Section::Noted& n = lead.noted;
    // Sections that noted the same frames and step alike share packs; the rest render alone.
    std::size_t size = 0;
    group[size++] = &lead;
    for (std::size_t j = i + 1; j < sections.size(); ++j) {
      Section& other = sections[j];
      const Section::Noted& m = other.noted;
      if (m.count == n.count && m.frame == n.frame && m.rate == n.rate && other.oversampling == lead.oversampling &&
          other.contacts == lead.contacts && other.players[0].mask == lead.players[0].mask &&
          other.countdown == lead.countdown) {
        other.deferring = false;
        group[size++] = &other;
      }
    }
    if (size == 1) {
      lead.flush();
      continue;
    }
    // Control reads the bend the frames were noted with.
    const std::span<Section* const> members(group.data(), size);
    for (Section* sec : members) std::swap(sec->bend, sec->noted.bend);
    if (simd::avx2()) {
      batch_avx2(members, *batch);
    } else {
      Lanes::batch<simd::Sse>(members, *batch);
    }
    for (Section* sec : members) sec->bend = sec->noted.bend;
  }
}

}  // namespace tesk::bowed
