/*
 * Checks the gain block against closed-form values for settled gain and pan, for the glide after a
 * change, and for agreement between processing, idling and runs of frames. Each test starts from
 * make, whose array order fixes the indices passed to set: 0 is the gain in dB and 1 is the pan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "dsp/chain/gain.h"
#include "tests/support/runs.h"

namespace {

using namespace tesk::chain;
using tesk::chain::chorus::Gain;

constexpr double RATE = 48000.0;

Gain make(double gain_db, double pan) {
  const double values[] = {gain_db, pan, 1.0};
  return Gain(values, RATE);
}

TEST(Gain, PanLowersOnlyTheFarSide) {
  struct Case {
    double gain_db, pan;
    Frame out;  // for the input (0.8, -0.4)
  };
  const float g6 = static_cast<float>(std::pow(10.0, 6.0 / 20.0));
  const Case cases[] = {
      {0, 0, {0.8f, -0.4f}},
      {-60, 0, {0.8f * 0.001f, -0.4f * 0.001f}},
      {6, 0, {0.8f * g6, -0.4f * g6}},
      {0, 1, {0.0f, -0.4f}},
      {0, -1, {0.8f, 0.0f}},
      {0, 0.5, {static_cast<float>(0.8 * std::sqrt(0.5)), -0.4f}},
      {0, -0.5, {0.8f, static_cast<float>(-0.4 * std::sqrt(0.5))}},
      {6, 1, {0.0f, static_cast<float>(std::pow(10.0, 6.0 / 20.0) * -0.4f)}},
  };
  for (const Case& c : cases) {
    Gain gain = make(c.gain_db, c.pan);
    const Frame out = gain.process({0.8f, -0.4f});
    EXPECT_FLOAT_EQ(out.left, c.out.left) << c.gain_db << " dB, pan " << c.pan;
    EXPECT_FLOAT_EQ(out.right, c.out.right) << c.gain_db << " dB, pan " << c.pan;
  }
}

TEST(Gain, CentredPanMultipliesInSinglePrecision) {
  Gain gain = make(-7.3, 0);
  // The factor is worked out in double and narrowed once. Multiplying by the double instead could
  // round differently and fail the exact comparison.
  const float g = static_cast<float>(std::pow(10.0, -7.3 / 20.0));
  for (float x : {0.1f, 0.3333333f, -0.77f, 1e-20f}) EXPECT_EQ(gain.process({x, x}).left, x * g);
  EXPECT_EQ(gain.linear_gain(), std::pow(10.0, -7.3 / 20.0));
}

TEST(Gain, GlidesToNewSettings) {
  Gain gain = make(0, 0);
  gain.set(0, -20.0);
  gain.set(1, 1.0);
  // With the call below this makes 960 frames, 20 ms at 48 kHz. The glide runs in decibels, so the
  // level is then -20 * (1 - 1/e), about -12.64 dB or 0.233 linear.
  for (int n = 0; n < 959; ++n) gain.process({1, 1});
  const Frame at = gain.process({1, 1});
  const double db = -20.0 * (1.0 - std::exp(-1.0));
  EXPECT_NEAR(at.right, std::pow(10.0, db / 20.0), 1e-3) << "one 20 ms time constant";
  EXPECT_GT(at.left, 0.0f) << "the pan is slower";
  for (int n = 0; n < 48000; ++n) gain.process({1, 1});
  // Exact equality needs the glide to land on its targets, not just come near them.
  EXPECT_EQ(gain.process({1, 1}), (Frame{0.0f, static_cast<float>(std::pow(10.0, -1.0))}));
}

TEST(Gain, IdleKeepsTheGlideGoing) {
  Gain processed = make(0, 0);
  Gain idled = make(0, 0);
  for (Gain* g : {&processed, &idled}) {
    g->set(0, 12.0);
    g->set(1, -0.5);
  }
  // 700 frames end inside the 20 ms time constant, so the two states are compared in mid-glide.
  for (int n = 0; n < 700; ++n) {
    processed.process({0, 0});
    idled.idle();
  }
  EXPECT_TRUE(idled.rests());
  EXPECT_EQ(processed.linear_gain(), idled.linear_gain());
  EXPECT_EQ(processed.process({0.5f, 0.5f}), idled.process({0.5f, 0.5f}));
}

}  // namespace

namespace runs {

// Settled centred and panned, and gliding in gain or pan: runs of frames of changing lengths give
// the bits of frames taken one at a time.
TEST(Gain, RunsMatchFrameByFrame) {
  struct Case {
    const char* what;
    double gain_db, pan;
    std::size_t param;  // changed at frame 3000
    double value;
  };
  // The first two rows set a parameter to the value it already has, so nothing moves at the
  // change.
  const Case cases[] = {
      {"settled", -3, 0, 0, -3},
      {"panned", 2, -0.4, 1, -0.4},
      {"gain glides", 0, 0, 0, -9},
      {"pan glides", 0, 0.2, 1, -0.7},
  };
  for (const Case& c : cases) {
    Gain one = make(c.gain_db, c.pan), runs = one;
    tesk::test::expect_runs_match_frames(one, runs, c.param, c.value, c.what);
    // A fatal failure in the helper returns only from the helper, so the loop has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace runs
