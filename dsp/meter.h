#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace tesk::meter {

// The last 2048 samples of a signal, read as peak and RMS level in dBFS.
struct Meter {
  static constexpr std::uint32_t SIZE = 2048;

  std::array<float, SIZE> ring{};
  std::uint32_t index = 0;
  bool on = false;

  // Samples fed while the meter is off never reach the ring.
  void feed(float sample) {
    if (!on) return;
    ring[index] = sample;
    index = (index + 1) & (SIZE - 1);
  }

  // (peak dBFS, RMS dBFS); -infinity for silence. Samples that are not finite are skipped.
  std::pair<double, double> read() const;
};

}  // namespace tesk::meter
