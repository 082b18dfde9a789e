/*
 * Measures the ring's peak and RMS in one pass over its samples.
 */
#include "dsp/meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tesk::meter {

std::pair<double, double> Meter::read() const {
  double peak = 0.0, sum = 0.0;
  const auto visit = [&](float sample) {
    if (!std::isfinite(sample)) return;
    const double a = std::abs(static_cast<double>(sample));
    peak = std::max(peak, a);
    sum += a * a;
  };
  // The next slot to write holds the oldest sample, so the two loops visit the ring in time order.
  for (std::uint32_t i = index; i < SIZE; ++i) visit(ring[i]);
  for (std::uint32_t i = 0; i < index; ++i) visit(ring[i]);
  constexpr double SILENT = -std::numeric_limits<double>::infinity();
  // The factor is 1/2048: skipped or unfed samples still count as zeros. A ring full of 0.5 gives
  // 0.25, about -6.02 dB.
  const double mean_square = sum * 0.00048828125;
  return {peak > 0.0 ? 20.0 * std::log10(peak) : SILENT,
          mean_square > 0.0 ? 20.0 * std::log10(std::sqrt(mean_square)) : SILENT};
}

}  // namespace tesk::meter
