/*
 * Feeds known signals to a level meter and compares its peak and RMS, in decibels, with values
 * worked out by hand. The meter must be switched on before it takes samples, and it keeps the last
 * 2048 in a ring whose write position the tests also read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/meter.h"

namespace {

using tesk::meter::Meter;

constexpr double SILENT = -std::numeric_limits<double>::infinity();

Meter enabled() {
  Meter m;
  m.on = true;
  return m;
}

TEST(Meter, FreshMeterReadsSilence) {
  const auto [peak, rms] = Meter().read();
  EXPECT_EQ(peak, SILENT);
  EXPECT_EQ(rms, SILENT);
}

TEST(Meter, OffMeterIgnoresItsInput) {
  Meter m;
  for (int i = 0; i < 100; ++i) m.feed(1.0f);
  EXPECT_EQ(m.read().first, SILENT);
  EXPECT_EQ(m.index, 0u);
}

TEST(Meter, ReadsPeakAndRmsOfTheLast2048Samples) {
  Meter half = enabled();
  for (int i = 0; i < 2048; ++i) half.feed(-0.5f);
  // The peak is taken from the magnitude: 20 · log10(0.5) = -6.0206.
  EXPECT_NEAR(half.read().first, -6.0206, 1e-4);
  EXPECT_NEAR(half.read().second, -6.0206, 1e-4);

  Meter one = enabled();
  one.feed(1.0f);
  EXPECT_EQ(one.read().first, 0.0);
  // One full-scale sample among 2048 gives 10 · log10(1/2048) = -33.113.
  EXPECT_NEAR(one.read().second, -33.113, 1e-3);
  // 2047 more samples keep it in the window; one more pushes it out.
  for (int i = 0; i < 2047; ++i) one.feed(0.0f);
  EXPECT_EQ(one.read().first, 0.0);
  one.feed(0.0f);
  EXPECT_EQ(one.read().first, SILENT);
  // 2049 samples were fed, so the position has wrapped once and stands at 1.
  EXPECT_EQ(one.index, 1u);
}

TEST(Meter, NonFiniteSamplesAreSkipped) {
  Meter m = enabled();
  for (int i = 0; i < 2048; ++i) m.feed(0.5f);
  // Each of these still takes a slot from an older 0.5, while the divisor stays 2048.
  m.feed(std::numeric_limits<float>::quiet_NaN());
  m.feed(std::numeric_limits<float>::infinity());
  m.feed(-std::numeric_limits<float>::infinity());
  const auto [peak, rms] = m.read();
  EXPECT_NEAR(peak, -6.0206, 1e-4);
  // Three of 2048 samples no longer count toward the mean square.
  EXPECT_NEAR(rms, 20.0 * std::log10(std::sqrt(0.25 * 2045.0 / 2048.0)), 1e-9);
}

}  // namespace
