#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tesk::spectrum {

inline constexpr std::size_t BANDS = 29;

// Centres of the one-third-octave bands, 25 Hz to 16 kHz.
inline constexpr std::array<double, BANDS> CENTRES = {
    25,   31.5, 40,   50,   63,   80,   100,  125,  160,  200,  250,  315,   400,   500,  630,
    800,  1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000};

struct Band {
  double b0 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;  // b1 is always 0
  double s1 = 0.0, s2 = 0.0;
  double energy = 0.0;
  bool enabled = false;
};

// Band energies of a signal since the last take.
struct Analyser {
  std::array<Band, BANDS> bands{};
  std::uint32_t count = 0;

  Analyser() = default;
  explicit Analyser(double rate);

  void feed(double x) {
    for (Band& b : bands) {
      const double y = b.s1 + b.b0 * x;
      b.s1 = b.s2 - b.a1 * y;
      b.s2 = b.b2 * x - b.a2 * y;
      b.energy += y * y;
    }
    if (count != UINT32_MAX) ++count;
  }

  // Mean band powers in dB (-120 for silent or disabled bands); absent when nothing was fed.
  std::optional<std::array<float, BANDS>> take();
};

}  // namespace tesk::spectrum
