#pragma once

#include <cstdint>
#include <cmath>
#include <expected>

#include "dsp/error.h"

namespace tesk::biquad {

enum class Kind : std::uint8_t {
  Lowpass = 0,
  Highpass = 1,
  Bandpass = 2,
  LowShelf = 3,
  HighShelf = 4,
  Peaking = 5,
};

// Second-order section coefficients, normalised by a0:
// (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct Coefficients {
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

  // Web Audio formulas: parameters behave as single precision, lowpass and highpass take Q in
  // dB, bandpass and peaking take it linear, shelves ignore it.
  static std::expected<Coefficients, Error> create(Kind kind, double rate, double frequency, double q,
                                                   double gain_db);
  // Cookbook formulas with Q linear for every kind, frequency clamped to 1..0.49 rate, Q >= 0.01.
  static std::expected<Coefficients, Error> rbj(Kind kind, double rate, double frequency, double q,
                                                double gain_db);
  // Web Audio shelving and peaking on a normalised frequency; other kinds are refused.
  static std::expected<Coefficients, Error> web_audio_eq(Kind kind, double rate, double frequency, double q,
                                                         double gain_db);
  // The Web Audio lowpass without checks or limit cases.
  static Coefficients lowpass(double frequency, double rate, double q_db);

  double magnitude(double frequency, double rate) const;

  friend bool operator==(const Coefficients&, const Coefficients&) = default;
};

// Direct form I section in double precision.
struct Biquad {
  Coefficients coefficients;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

  Biquad() = default;
  explicit Biquad(const Coefficients& c) : coefficients(c) {}

  double process(double x) {
    const Coefficients& c = coefficients;
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }

  // The history keeps the output as rounded to single precision.
  float process_automated(float x) {
    const Coefficients& c = coefficients;
    const double wide = static_cast<double>(x);
    const float y = static_cast<float>(c.b0 * wide + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2);
    x2 = x1;
    x1 = wide;
    y2 = y1;
    y1 = static_cast<double>(y);
    return y;
  }

  void idle() {
    if (x1 == 0.0 && x2 == 0.0 && y1 == 0.0 && y2 == 0.0) return;
    process(0.0);
  }

  bool faint() const { return x1 == 0.0 && x2 == 0.0 && std::abs(y1) < 1e-60 && std::abs(y2) < 1e-60; }

  // Output memories this small can no longer reach a single-precision sample. Clearing them keeps
  // a section that rings into silence from running on subnormal numbers, where it would otherwise
  // settle into a cycle that never reaches zero. Owners call it at their control rate.
  static constexpr double FLUSH_BELOW = 1e-200;
  void flush() {
    if (std::abs(y1) < FLUSH_BELOW) y1 = 0.0;
    if (std::abs(y2) < FLUSH_BELOW) y2 = 0.0;
  }

  // Estimated frames until the impulse response falls below 2^-15, at most `maximum`.
  double tail_frames(double maximum) const;
};

}  // namespace tesk::biquad
