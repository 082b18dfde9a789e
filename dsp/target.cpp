/*
 * Moves a single-precision value toward its target along an exponential, with the value reached,
 * its frame and the ramp's start as running state. Each setter first brings the old ramp forward
 * in its own way, then begins a new one from the value reached. The first read after that may move
 * the start later, and reads then step frame by frame or once per call with a block-sized
 * coefficient. The setter that prepares a block-stepped ramp is the one that reads through the
 * block form.
 */
#include "dsp/target.h"

#include <cmath>

namespace tesk {
namespace {

constexpr std::uint64_t block_floor(std::uint64_t frame) { return frame - frame % Target::BLOCK; }

// The previous frame, or absent before frame 0.
std::optional<std::uint64_t> before(std::uint64_t frame) {
  if (frame == 0) return std::nullopt;
  return frame - 1;
}

}  // namespace

Target Target::constant(double value) {
  Target t;
  t.current = static_cast<float>(value);
  t.target = t.current;
  return t;
}

float Target::exact(float from, double t) const {
  const float difference = from - target;
  return static_cast<float>(static_cast<double>(target) +
                            static_cast<double>(difference) * std::exp(-(t - start) / tau));
}

void Target::step(std::uint64_t f, double rate, float k) {
  const double t = static_cast<double>(f) / rate;
  if (t < start) return;
  // The ramp's first frame uses the closed form: at t equal to start the factor is e^0 = 1, so the
  // value holds.
  if (static_cast<double>(f) < rate * start + 1.0)
    current = exact(current, t);
  else
    current = current + (target - current) * k;
}

void Target::settle(double t, double rate) {
  // A zero target needs an absolute threshold, because the relative test could never pass against
  // it.
  bool settled;
  if (t > start + SETTLE_TAUS * tau)
    settled = true;
  else if (target == 0.0f)
    settled = std::fabs(current) < SETTLE;
  else
    settled = std::fabs(current) * SETTLE > std::fabs(target - current);
  if (!settled) return;
  current = target;
  // Snapping can precede rest: a ramp from frame 0 settled at 128 still counts as moving until the
  // check at 256, past the 192 held frames.
  if (t > start + static_cast<double>(HOLD_FRAMES) / rate) moving = false;
}

float Target::value_moving(std::uint64_t n, double rate) {
  const bool restarted = restart;
  if (restart) {
    // A late first read delays the ramp: set at frame 300 and first read at 1000, it starts at
    // 896, and earlier frames leave the value alone.
    const double anchor = static_cast<double>(block_floor(n)) / rate;
    if (!std::isnan(anchor) && anchor > start) start = anchor;
    restart = false;
  }
  if (last_frame && *last_frame >= n) {
    last_frame = n;
    return current;
  }
  const std::uint64_t first = last_frame ? *last_frame + 1 : n;
  for (std::uint64_t f = first; f <= n && moving; ++f) {
    step(f, rate, coefficient);
    if (f % BLOCK == 0 || (restarted && f == first)) settle(static_cast<double>(f) / rate, rate);
  }
  last_frame = n;
  return current;
}

float Target::value_k(std::uint64_t n, double rate) {
  const double t = static_cast<double>(n) / rate;
  if (restart) {
    if (!std::isnan(t) && t > start) start = t;
    restart = false;
  } else if (last_frame == n) {
    return current;
  }
  if (moving && t >= start) {
    const float k = static_cast<float>(1.0 - std::exp(-static_cast<double>(BLOCK) / (rate * tau)));
    step(n, rate, k);
    settle(t, rate);
  }
  last_frame = n;
  return current;
}

void Target::begin(std::uint64_t frame, double value, double new_tau, double rate) {
  start = static_cast<double>(frame) / rate;
  tau = static_cast<double>(static_cast<float>(new_tau));
  target = static_cast<float>(value);
  coefficient = static_cast<float>(1.0 - std::exp(-1.0 / (rate * tau)));
  moving = true;
  restart = true;
  ramped = true;
}

void Target::set(std::uint64_t frame, double value, double new_tau, double rate) {
  if (last_frame) {
    if (moving || restart) {
      // When frame / rate rounds down, the frame itself would already belong to the new ramp.
      std::uint64_t at = frame;
      if (rate * (static_cast<double>(frame) / rate) < static_cast<double>(frame) && at > 0) --at;
      value_moving(at, rate);
    }
    // Leaves the frame itself to be stepped again, now by the new ramp.
    last_frame = before(frame);
  }
  begin(frame, value, new_tau, rate);
}

void Target::set_k(std::uint64_t frame, double value, double new_tau, double rate) {
  if (last_frame) {
    value_k(block_floor(frame), rate);
    last_frame.reset();
  }
  begin(frame, value, new_tau, rate);
}

void Target::set_current(std::uint64_t frame, double value, double new_tau, double rate) {
  float c = current;
  const double t = static_cast<double>(frame) / rate;
  // Only a block's first frame earns the old ramp one more step; elsewhere the value is taken as
  // it stands.
  if (frame % BLOCK == 0 && last_frame && moving && rate * t >= static_cast<double>(frame) && t >= start) {
    if (static_cast<double>(frame) < rate * start + 1.0)
      c = exact(c, t);
    else
      c = c + (target - c) * coefficient;
  }
  last_frame.reset();
  current = c;
  begin(frame, value, new_tau, rate);
}

void Target::resume_suspended(std::uint64_t from, std::uint64_t to, double rate) {
  if (!last_frame) return;
  if (from > 0 && !restart && moving) value_moving(from - 1, rate);
  // Frames from `from` up to `to` count as done without being stepped, so the value holds across
  // the gap.
  last_frame = before(to);
}

}  // namespace tesk
