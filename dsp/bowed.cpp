#include "dsp/bowed.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

#include "dsp/fatal.h"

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

// Four-point Lagrange read `delay` samples behind the write index (1 is the newest sample).
double read(const std::vector<float>& ring, std::size_t mask, std::size_t write, double delay) {
  const auto size = static_cast<double>(mask + 1);
  // Wrapping the delay is what masking the index would do; it keeps the conversion defined.
  if (!std::isfinite(delay)) delay = 0.0;
  delay = std::fmod(delay, size);
  if (delay < 0.0) delay += size;
  const double whole = std::floor(delay);
  const double f = delay - whole;
  const auto i = static_cast<std::size_t>(whole);
  const auto at = [&](std::size_t back) { return static_cast<double>(ring[(write - back) & mask]); };
  const double fm1 = f - 1.0, fm2 = f - 2.0, fp1 = f + 1.0;
  return -f * fm1 * fm2 / 6.0 * at(i - 1) + fp1 * fm1 * fm2 / 2.0 * at(i) - fp1 * f * fm2 / 2.0 * at(i + 1) +
         fp1 * f * fm1 / 6.0 * at(i + 2);
}

void set_mode(Mode& mode, double hz, double q, double db, double body, double rate) {
  const double fb = std::min(hz * body, 0.45 * rate);
  const double r = std::exp(-PI * fb / (q * rate));
  mode = Mode{};
  mode.c1 = 2.0 * r * std::cos(TWO_PI * fb / rate);
  mode.c2 = -r * r;
  mode.gain = std::pow(10.0, db / 20.0) * (1.0 - r * r) * 0.5;
}

// Friction at one contact: returns the smoothed velocity jump the bow adds to the string.
double rub(Player& pl, std::size_t c, double bow, double incoming, double f1, double f2) {
  const double dh = bow - incoming;
  const double a = std::abs(dh);
  const double sign = dh < 0.0 ? -1.0 : 1.0;
  const double b = 0.3 * f2 + 0.1 - a;
  const double cc = 0.1 * (0.8 * f2 - a);
  const double disc = b * b - 4.0 * cc;
  double s = 0.0;
  bool slide = false;
  if (pl.sliding[c] == 0.0) {
    if (a > 0.8 * f1) {
      s = (std::sqrt(std::max(disc, 0.0)) - b) / 2.0;
      slide = s > 0.0;
    }
  } else if (disc >= 0.0) {
    const double root = std::sqrt(disc);
    const double high = (-b + root) / 2.0, low = (-b - root) / 2.0;
    if (high > 0.0 && low > 0.0) {
      const double previous = std::abs(pl.sliding[c]);
      s = std::abs(low - previous) < std::abs(high - previous) ? low : high;
      slide = true;
    } else if (high > 0.0) {
      s = high;
      slide = true;
    }
  }
  double jump = dh;
  pl.sliding[c] = 0.0;
  if (slide) {
    pl.sliding[c] = sign * s;
    jump = sign * (a - s);
  }
  pl.jump[c] += pl.smoothing * (jump - pl.jump[c]);
  return pl.jump[c];
}

void ramp(Ramp& r, double target, double steps) { r.increment = (target - r.value) / steps; }

}  // namespace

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
  if (capacity > (std::size_t{1} << 40)) fatal("internal error: bowed ring capacity");
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(capacity, 1));
  bridge_ring.assign(size, 0.0f);
  nut_ring.assign(size, 0.0f);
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
  return static_cast<double>(random) / 4294967295.0;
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
  started = true;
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
    std::fill(pl.bridge_ring.begin(), pl.bridge_ring.end(), 0.0f);
    std::fill(pl.nut_ring.begin(), pl.nut_ring.end(), 0.0f);
    pl.write = 0;
    pl.bridge_filter = pl.noise = pl.string_velocity = 0.0;
    pl.sliding = {};
    pl.jump = {};
    pl.smoothing = 1.0;
    pl.noise_scale = 1.0;
    pl.gaps = {};
    pl.gap_write = 0;
    pl.velocity = pl.force = pl.nut_length = pl.bridge_length = Ramp{};
    if (j >= p.players) {
      pl.detune_factor = pl.start_delay = pl.vibrato_rate = pl.vibrato_depth = pl.vibrato_phase = 0.0;
      pl.speed_factor = pl.force_factor = pl.stroke_period = pl.stroke_offset = 0.0;
      pl.wobble_rate = pl.wobble_phase = 0.0;
      continue;
    }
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
      const double hz = b == 0 ? fixed.hz : fixed.hz * (1.0 + 0.03 * (2.0 * draw() - 1.0));
      set_mode(body.modes[m], hz, fixed.q, fixed.db, p.body, rate);
    }
    for (std::size_t m = 0; m < DRAWN_MODES; ++m) {
      const double hz = 650.0 * std::pow(6000.0 / 650.0, static_cast<double>(m) / 15.0) * (1.0 + 0.04 * (2.0 * draw() - 1.0));
      const double octaves = std::log2(hz / 2500.0) / 0.8;
      const double db = 6.0 * std::exp(-octaves * octaves) - 12.0 * std::max(std::log2(hz / 4000.0), 0.0) +
                        3.0 * (2.0 * draw() - 1.0) - 3.0;
      set_mode(body.modes[FIXED_MODES.size() + m], hz, 14.0, db, p.body, rate);
    }
    body.x1 = body.x2 = 0.0;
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
  released = true;
  release_time = time;
}

void Section::set_live(const Live& update) {
  if (update.flags & LIVE_SPEED) live.speed = update.speed;
  if (update.flags & LIVE_PRESSURE) live.pressure = std::clamp(update.pressure, 0.0f, 1.0f);
  if (update.flags & LIVE_POSITION) live.position = std::clamp(update.position, 0.01f, 0.45f);
  live.flags |= update.flags;
}

void Section::control(double now) {
  const std::uint8_t gliding = live.flags & (LIVE_SPEED | LIVE_PRESSURE | LIVE_POSITION);
  if (gliding != 0) {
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

  const double resampled = oversampling * rate;
  const double steps = static_cast<double>(CONTROL_FRAMES * oversampling);
  const double block_end = now + static_cast<double>(CONTROL_FRAMES) / rate;
  const Profile& p = profile;
  for (std::size_t j = 0; j < p.players; ++j) {
    Player& pl = players[j];
    const double t = block_end - onset - pl.start_delay;
    double velocity = 0.0, force = 0.0;
    double nut = pl.nut_length.value, bridge = pl.bridge_length.value;
    if (t < 0.0) {
      pl.smoothing = 1.0;
    } else {
      const double cents = std::sin(TWO_PI * pl.vibrato_rate * t + pl.vibrato_phase) *
                               std::clamp((t - p.vibrato_delay) / 0.3, 0.0, 1.0) * pl.vibrato_depth +
                           100.0 * bend;
      const double f = frequency * pl.detune_factor * std::exp2(cents / 1200.0);
      const double period = resampled / f;
      const double w = TWO_PI * f / resampled;
      const double pass = 1.0 - bridge_coefficient;
      const double delay = std::atan2(pass * std::sin(w), 1.0 - pass * std::cos(w)) / w;
      bridge = std::max(p.position * period, 4.0);
      const double beta = bridge / period;
      const double v = p.speed * pl.speed_factor;
      const double f_max = 2.0 * v / beta;
      const double f_min = 12.0 * p.loss * v * inverse_brightness / (4.0 * beta * beta);
      const double f_low = std::min(f_max / 1.5, f_min);
      // Without loss the lower bound is 0 and the force tends to 0 with it.
      const double bow_force =
          f_low > 0.0 ? std::pow(f_max / f_low, 0.4 * p.pressure + 0.27) * f_low * pl.force_factor : 0.0;
      const double tau = std::max(std::clamp(2.0 / bow_force, 0.05, 20.0) * 3.0 * oversampling, 0.05);
      const double e = std::exp(-1.0 / tau);
      pl.smoothing = 1.0 - e;
      nut = std::max(period - bridge - delay - 2.0 * (contacts - 1.0) * spacing - 0.4 * std::sqrt(e / (1.0 - e)),
                     2.0);
      const double a = std::max(static_cast<double>(p.attack), 0.001);
      const double speed_envelope = smoothstep(t / a);
      const double force_envelope = std::max(smoothstep(t / (a * (1.0 + p.settle))), 0.15);
      const double bite = 1.0 + (p.bite - 1.0) * std::exp(-2.0 * t / a);
      velocity = speed_envelope * v * (1.0 + 0.04 * std::sin(TWO_PI * pl.wobble_rate * t + pl.wobble_phase));
      force = bow_force * force_envelope * bite;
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
        }
      }
    }
    ramp(pl.velocity, velocity, steps);
    ramp(pl.force, force, steps);
    if (pl.nut_length.value < 2.0) {
      pl.nut_length = Ramp{nut, 0.0};
      pl.bridge_length = Ramp{bridge, 0.0};
    } else {
      ramp(pl.nut_length, nut, steps);
      ramp(pl.bridge_length, bridge, steps);
    }
    pl.noise_scale = std::clamp(std::sqrt(std::sqrt(2.0 / std::max(force, 1e-6))), 0.25, 4.0);
  }
}

Frame Section::sample(double now) {
  if (!started) return {};
  if (countdown == 0) {
    control(now);
    countdown = CONTROL_FRAMES - 1;
  } else {
    --countdown;
  }

  std::array<double, 2> channel{};
  for (std::uint32_t step = 0; step < oversampling; ++step) {
    for (std::size_t j = 0; j < profile.players; ++j) {
      Player& pl = players[j];
      const double white = 2.0 * draw() - 1.0;
      pl.velocity.value += pl.velocity.increment;
      pl.force.value += pl.force.increment;
      pl.nut_length.value += pl.nut_length.increment;
      pl.bridge_length.value += pl.bridge_length.increment;
      if (pl.nut_length.value < 2.0) continue;

      pl.noise += 0.3 * (white - pl.noise);
      const double lb = pl.bridge_length.value;
      pl.bridge_filter += bridge_coefficient * (read(pl.bridge_ring, pl.mask, pl.write, lb) - pl.bridge_filter);
      const double wb = -keep_bridge * pl.bridge_filter;
      const double wn = -keep_nut * read(pl.nut_ring, pl.mask, pl.write, pl.nut_length.value);
      const double tap = read(pl.bridge_ring, pl.mask, pl.write, lb / 2.0 + 1.0);

      const double eta = pl.noise_scale * profile.noise * pl.noise;
      const double share = contacts == 3 ? 3.0 : 1.0;
      const double f1 = std::max((1.0 + eta) * pl.force.value, 0.0) / share;
      const double f2 = std::max((1.0 + 2.0 * eta) * pl.force.value, 0.0) / share;
      const double v = pl.velocity.value;
      double to_bridge = 0.0, to_nut = 0.0;
      if (contacts == 1) {
        const double jump = rub(pl, 0, v, wb + wn, f1, f2);
        pl.string_velocity = wb + wn + jump;
        to_bridge = wn + jump;
        to_nut = wb + jump;
      } else {
        // Gap rings: 0 and 1 between contacts 0 and 1 (towards the nut, towards the bridge),
        // 2 and 3 between contacts 1 and 2.
        const std::uint32_t back = (pl.gap_write - spacing) & (GAP - 1);
        const double a_nut = pl.gaps[0][back], a_bridge = pl.gaps[1][back];
        const double b_nut = pl.gaps[2][back], b_bridge = pl.gaps[3][back];
        const double j0 = rub(pl, 0, v, wb + a_bridge, f1, f2);
        const double j1 = rub(pl, 1, v, a_nut + b_bridge, f1, f2);
        const double j2 = rub(pl, 2, v, b_nut + wn, f1, f2);
        const std::uint32_t w = pl.gap_write;
        pl.gaps[0][w] = static_cast<float>(wb + j0);
        pl.gaps[1][w] = static_cast<float>(b_bridge + j1);
        pl.gaps[2][w] = static_cast<float>(a_nut + j1);
        pl.gaps[3][w] = static_cast<float>(wn + j2);
        pl.gap_write = (w + 1) & (GAP - 1);
        pl.string_velocity = a_nut + b_bridge + j1;
        to_bridge = a_bridge + j0;
        to_nut = b_nut + j2;
      }
      pl.bridge_ring[pl.write] = static_cast<float>(to_bridge);
      pl.nut_ring[pl.write] = static_cast<float>(to_nut);
      pl.write = (pl.write + 1) & pl.mask;
      channel[j % 2] += tap;
    }
  }
  channel[0] /= oversampling;
  channel[1] /= oversampling;
  if (profile.players == 1) channel[1] = channel[0];

  std::array<double, 2> out{};
  for (std::size_t b = 0; b < bodies.size(); ++b) {
    Body& body = bodies[b];
    const double x = channel[b];
    const double e = x - body.x2;
    double sum = 0.0;
    for (Mode& mode : body.modes) {
      const double y = mode.c1 * mode.y1 + mode.c2 * mode.y2 + e;
      mode.y2 = mode.y1;
      mode.y1 = y;
      sum += mode.gain * y;
    }
    out[b] = sum + 0.25 * body.highpass.process(x);
    body.x2 = body.x1;
    body.x1 = x;
  }
  return Frame{static_cast<float>((out[0] + out[1]) * 0.5 * profile.level),
               static_cast<float>((out[0] - out[1]) * 0.2 * profile.level)};
}

std::uint16_t Section::render_cost() const {
  if (!started) return 1;
  return static_cast<std::uint16_t>(contacts * oversampling * profile.players * 3 + 4);
}

Pool::Pool(std::size_t count, double rate) : sections(count, Section(rate)) {}

}  // namespace tesk::bowed
