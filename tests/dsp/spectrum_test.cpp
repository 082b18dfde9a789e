/*
 * Feeds known samples through a third-party-free path of feed then take, and checks the levels
 * against values worked out by hand. Frames pile up in the analyser's count and band states until
 * take turns them into levels and starts over. The tests also write to those fields directly to
 * reach states that feeding would reach slowly or not at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "dsp/spectrum.h"

namespace {

using namespace tesk::spectrum;

std::size_t enabled_bands(const Analyser& a) {
  std::size_t n = 0;
  for (const Band& b : a.bands) n += b.enabled;
  return n;
}

TEST(Analyser, BandsBelowTheirLimitAreEnabled) {
  EXPECT_EQ(enabled_bands(Analyser(44100)), 29u);
  const Analyser a32(32000);
  EXPECT_EQ(enabled_bands(a32), 28u);
  EXPECT_TRUE(a32.bands[27].enabled);  // 12500 < 14400
  EXPECT_FALSE(a32.bands[28].enabled);
  EXPECT_EQ(a32.bands[28].b0, 0.0);
  EXPECT_EQ(enabled_bands(Analyser(0)), 0u);
  EXPECT_EQ(enabled_bands(Analyser(-1)), 0u);
}

TEST(Analyser, TakeReportsMeanBandPowerAndRestarts) {
  Analyser a(48000);
  EXPECT_EQ(a.take(), std::nullopt);
  // One second holds 1000 whole cycles, so no partial cycle skews the mean.
  for (int n = 0; n < 48000; ++n) a.feed(std::sin(2.0 * std::numbers::pi * 1000.0 * n / 48000.0));
  const auto levels = a.take();
  ASSERT_TRUE(levels.has_value());
  // The 1 kHz band passes a unit sine at 0 dB: its mean power is one half.
  EXPECT_NEAR((*levels)[16], -3.0103, 0.05);
  for (std::size_t i = 0; i < BANDS; ++i)
    if (i != 16) {
      EXPECT_LT((*levels)[i], (*levels)[16] - 3.0f) << CENTRES[i];
    }
  EXPECT_LT((*levels)[0], -40.0f);  // a second-order band forty times away
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.take(), std::nullopt);
}

TEST(Analyser, SilentAndDisabledBandsReportMinus120) {
  Analyser a(32000);
  for (int n = 0; n < 100; ++n) a.feed(0.0);
  const auto levels = a.take();
  ASSERT_TRUE(levels.has_value());
  for (float level : *levels) EXPECT_EQ(level, -120.0f);

  // At rate 0 no band is enabled, yet feed still counts the frame, so take returns levels instead
  // of nullopt.
  Analyser off(0);
  off.feed(1.0);
  const auto off_levels = off.take();
  ASSERT_TRUE(off_levels.has_value());
  for (float level : *off_levels) EXPECT_EQ(level, -120.0f);
}

TEST(Analyser, TakeFlushesDecayedFilterState) {
  Analyser a(48000);
  a.feed(1.0);
  for (Band& b : a.bands) b.s1 = b.s2 = 1e-31;
  a.take();
  for (const Band& b : a.bands) {
    EXPECT_EQ(b.s1, 0.0);
    EXPECT_EQ(b.s2, 0.0);
  }
}

TEST(Analyser, CountSaturates) {
  Analyser a(48000);
  // Set by hand, since feeding that many frames would take over four billion calls.
  a.count = UINT32_MAX;
  a.feed(0.5);
  EXPECT_EQ(a.count, UINT32_MAX);
}

}  // namespace
