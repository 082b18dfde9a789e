#pragma once

#include <cstdint>
#include <optional>

namespace tesk {

// A smoothed single-precision value that approaches its target exponentially on the engine's
// frame clock. The owner asks for the value at a frame; the target steps itself up to it.
struct Target {
  static constexpr float SETTLE = 4.539993e-5f;  // e^-10
  static constexpr double SETTLE_TAUS = 10.0;
  static constexpr std::uint64_t HOLD_FRAMES = 192;
  static constexpr std::uint64_t BLOCK = 128;

  std::optional<std::uint64_t> last_frame;
  double start = 0.0;
  double tau = 1.0;
  float current = 0.0f;
  float target = 0.0f;
  float coefficient = 0.0f;
  bool moving = false;
  bool restart = false;
  bool ramped = false;

  static Target constant(double value);

  void set(std::uint64_t frame, double value, double tau, double rate);
  void set_k(std::uint64_t frame, double value, double tau, double rate);
  void set_current(std::uint64_t frame, double value, double tau, double rate);

  // Per-frame evaluation with the fast path for a target at rest.
  float value(std::uint64_t frame, double rate) {
    if (!moving && !restart) {
      last_frame = frame;
      return current;
    }
    return value_moving(frame, rate);
  }
  float value_moving(std::uint64_t n, double rate);
  float value_k(std::uint64_t n, double rate);
  void resume_suspended(std::uint64_t from, std::uint64_t to, double rate);

 private:
  void begin(std::uint64_t frame, double value, double tau, double rate);
  float exact(float from, double t) const;
  void step(std::uint64_t f, double rate, float k);
  void settle(double t, double rate);
};

}  // namespace tesk
