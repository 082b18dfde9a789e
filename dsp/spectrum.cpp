/*
 * Sets up a band-pass filter per band and turns the energies `feed` gathers into mean levels.
 * `take` clears energies and count but keeps the filter states, so successive takes follow one
 * continuous signal.
 */
#include "dsp/spectrum.h"

#include <cmath>
#include <numbers>

namespace tesk::spectrum {

Analyser::Analyser(double rate) {
  // Centre over bandwidth for a third octave, about 4.32.
  const double q = std::pow(2.0, 1.0 / 6.0) / (std::pow(2.0, 1.0 / 3.0) - 1.0);
  for (std::size_t i = 0; i < BANDS; ++i) {
    const double f = CENTRES[i];
    Band& b = bands[i];
    // The negated tests also catch NaN; at 32 kHz the limit is 14.4 kHz, so the 16 kHz band stays
    // disabled.
    if (!(rate > 0.0) || !(f < 0.45 * rate)) continue;
    const double w = 2.0 * std::numbers::pi * f / rate;
    const double alpha = std::sin(w) / (2.0 * q);
    b.b0 = alpha / (1.0 + alpha);
    b.b2 = -alpha / (1.0 + alpha);
    b.a1 = -2.0 * std::cos(w) / (1.0 + alpha);
    b.a2 = (1.0 - alpha) / (1.0 + alpha);
    b.enabled = true;
  }
}

std::optional<std::array<float, BANDS>> Analyser::take() {
  if (count == 0) return std::nullopt;
  std::array<float, BANDS> levels;
  for (std::size_t i = 0; i < BANDS; ++i) {
    Band& b = bands[i];
    const double e = b.energy;
    b.energy = 0.0;
    // Clears a decayed tail before denormals slow `feed`.
    if (std::abs(b.s1) < 1e-30 && std::abs(b.s2) < 1e-30) b.s1 = b.s2 = 0.0;
    const double power = e / count;
    levels[i] = b.enabled && power > 1e-13 ? static_cast<float>(10.0 * std::log10(power)) : -120.0f;
  }
  count = 0;
  return levels;
}

}  // namespace tesk::spectrum
