/*
 * Implements the delay, filter and drift helpers whose state advances by one sample per call.
 * Their constructors and tuning do the costly maths and bounding, so the per-sample calls are left
 * with short arithmetic.
 */
#include "dsp/chain/util.h"

#include <algorithm>
#include <bit>
#include <numbers>

namespace tesk::chain::util {
namespace {

constexpr std::uint64_t PCG_MULTIPLIER = 0x5851f42d4c957f2dULL;
constexpr std::uint64_t PCG_INCREMENT = 0x14057b7ef767814fULL;

}  // namespace

// A delay of 1000 needs 1004 slots and gets 1024, with mask 1023. The mask reads the buffer's
// size, so the buffer must stay declared first.
DelayLine::DelayLine(std::size_t delay)
    : buffer(std::bit_ceil(delay + 4), 0.0f), mask(buffer.size() - 1) {}

void DelayLine::clear() { std::fill(buffer.begin(), buffer.end(), 0.0f); }

bool DelayLine::is_clear() const {
  return std::all_of(buffer.begin(), buffer.end(), [](float s) { return s == 0.0f; });
}

float DelayLine::read(double delay) const {
  if (buffer.empty()) return 0.0f;
  // Bounded below last, so a line too short for any delay (and a NaN delay) still reads inside
  // its ring.
  double d = std::min(delay, static_cast<double>(size()) - 4.0);
  if (!(d >= 1.0)) d = 1.0;
  const auto i = static_cast<std::size_t>(std::floor(d));
  const float t = static_cast<float>(d - static_cast<double>(i));
  // A delay of 2.25 reads ages 1 to 4 and blends between ages 2 and 3 with t = 0.25.
  const float p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
  const float a0 = p1;
  const float a1 = 0.5f * (p2 - p0);
  const float a2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
  const float a3 = 1.5f * (p1 - p2) + 0.5f * (p3 - p0);
  return ((a3 * t + a2) * t + a1) * t + a0;
}

void OnePole::tune(double frequency, double rate) {
  // The lower bound keeps c below 1, so the output can still move.
  const double f = std::min(std::max(frequency, 0.01), 0.49 * rate);
  c = std::exp(-2.0 * std::numbers::pi * f / rate);
}

Drift::Drift(std::uint64_t seed, double rate, double drift_rate)
    : state((seed * 0x9e3779b97f4a7c15ULL ^ 0x853c49e6748fea9bULL) * PCG_MULTIPLIER + PCG_INCREMENT),
      coefficient(1.0 - std::exp(-2.0 * std::numbers::pi * drift_rate / rate)) {
  double p = rate / std::max(drift_rate, 0.01);
  if (!(p > 0.0)) p = 0.0;  // also catches NaN
  // Converting a double beyond the 32-bit range to an integer is undefined, so the cap precedes
  // the cast.
  p = std::min(p, 4294967295.0);
  period = std::max<std::uint32_t>(static_cast<std::uint32_t>(p), 1);
}

double Drift::next() {
  if (countdown == 0) {
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rotation = static_cast<int>(state >> 59);
    const std::uint32_t r = std::rotr(xorshifted, rotation);
    state = state * PCG_MULTIPLIER + PCG_INCREMENT;
    // Maps the 32-bit draw to -1 up to but excluding 1; 2147483648 gives 0.
    target = 2.0 * (static_cast<double>(r) / 4294967296.0) - 1.0;
    countdown = period;
  }
  --countdown;
  inner = inner + (target - inner) * coefficient;
  output = output + (inner - output) * coefficient;
  return output;
}

}  // namespace tesk::chain::util
