#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesk::chain::util {

// A parameter smoother that settles exactly on its target.
struct Smooth {
  double current = 0.0;
  double target = 0.0;
  double coefficient = 0.0;  // fraction of the remaining distance covered per step

  // Up to n steps, stopping once the value sits on its target.
  void advance(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n && current != target; ++i) {
      const double next = current + (target - current) * coefficient;
      current = std::abs(target - next) > (std::abs(target) + 1.0) * 1e-9 ? next : target;
    }
  }
};

// A power-of-two ring of samples with cubic reads at fractional delays.
struct DelayLine {
  std::vector<float> buffer;
  std::size_t mask = 0;
  std::size_t write_index = 0;

  DelayLine() = default;
  // Holds `delay` plus the interpolator's reach.
  explicit DelayLine(std::size_t delay);

  std::size_t size() const { return buffer.size(); }

  void write(float x) {
    if (buffer.empty()) return;
    buffer[write_index] = x;
    write_index = (write_index + 1) & mask;
  }

  // The sample written `age` writes ago, 0 the newest.
  float at(std::size_t age) const { return buffer[(write_index - 1 - age) & mask]; }

  void clear();
  bool is_clear() const;
  // Delays are clamped to 1..size - 4; a whole delay reads that sample exactly.
  float read(double delay) const;
};

// One-pole lowpass: y := x + c·(y - x).
struct OnePole {
  double c = 0.0;
  double y = 0.0;

  OnePole() = default;
  OnePole(double frequency, double rate) { tune(frequency, rate); }

  void tune(double frequency, double rate);

  double process(double x) {
    y = x + c * (y - x);
    return y;
  }
};

// A slowly wandering value in -1..1: a new random target every period, glided toward through
// two cascaded one-pole stages. The sequence is a pure function of seed and rates.
struct Drift {
  std::uint64_t state = 0;
  double target = 0.0;
  double output = 0.0;
  double inner = 0.0;
  double coefficient = 0.0;
  std::uint32_t countdown = 0;
  std::uint32_t period = 1;

  Drift() = default;
  Drift(std::uint64_t seed, double rate, double drift_rate);

  double next();
};

}  // namespace tesk::chain::util
