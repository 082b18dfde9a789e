/*
 * Feeds known stereo frames to Width and compares the result with closed-form values. The signal
 * is treated as a mid (half the sum of left and right) and a side (half the difference): width
 * scales the side, and the bass-mono crossover high-passes it. Tests build a settled processor
 * through make, change a parameter with set, then call process, since glides advance only as
 * frames pass. The last test holds run processing to the frame-by-frame result, filter state
 * included.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>
#include <complex>
#include <numbers>

#include "dsp/chain/width.h"
#include "tests/support/runs.h"

namespace {

using namespace tesk::chain;
using tesk::chain::chorus::Width;

constexpr double RATE = 48000.0;
constexpr double PI = std::numbers::pi;

// The array order gives the indices that set takes later: 0 is the width, 1 the bass-mono
// frequency.
Width make(double width, double bass_mono) {
  const double values[] = {width, bass_mono, 1.0};
  return Width(values, RATE);
}

TEST(Width, ScalesTheSideAroundTheMid) {
  struct Case {
    double width;
    Frame in, out;
  };
  // Third case: mid 0.25 and side 0.5; doubling the side to 1.0 gives 0.25 + 1.0 = 1.25 and 0.25 -
  // 1.0 = -0.75.
  const Case cases[] = {
      {1.0, {0.75f, -0.25f}, {0.75f, -0.25f}},
      {0.0, {0.75f, -0.25f}, {0.25f, 0.25f}},
      {2.0, {0.75f, -0.25f}, {1.25f, -0.75f}},
      {0.5, {1.0f, 0.0f}, {0.75f, 0.25f}},
  };
  for (const Case& c : cases) {
    Width w = make(c.width, 0);
    EXPECT_EQ(w.process(c.in), c.out) << "width " << c.width;
  }
}

// Gain of the side signal at a frequency, and the largest deviation of the mid from its input.
struct SideResponse {
  double side_gain;
  double mid_error;
};

SideResponse respond(Width& w, double frequency) {
  const double omega = 2 * PI * frequency / RATE;
  std::complex<double> sum = 0;
  double mid_error = 0;
  for (int n = 0; n < 72000; ++n) {
    const float side = static_cast<float>(0.4 * std::sin(omega * n));
    const float mid = static_cast<float>(0.3 * std::sin(omega * 0.37 * n));
    const Frame out = w.process({mid + side, mid - side});
    // The first half second is dropped so the filter's transient does not count. The 48000 frames
    // left are one second, which holds whole cycles of a whole-number frequency, so the
    // correlation below has no leakage.
    if (n < 24000) continue;
    sum += 0.5 * (out.left - out.right) * std::polar(1.0, -omega * n);
    mid_error = std::max(mid_error, std::abs(0.5 * (out.left + out.right) - mid));
  }
  // Correlating a sine of amplitude A over N frames gives A·N/2, hence the 2/48000; 0.4 is the
  // input amplitude.
  return {std::abs(sum) * 2.0 / 48000.0 / 0.4, mid_error};
}

TEST(Width, BassMonoRemovesTheSideBelowTheCrossover) {
  for (double f : {40.0, 200.0, 1000.0, 5000.0}) {
    SCOPED_TRACE(testing::Message() << f << " Hz");
    Width w = make(1.0, 200);
    const SideResponse r = respond(w, f);
    // The tangents account for the bilinear transform's frequency warping. At f = 200 the ratio is
    // 1 and the expected gain 1/√2, about -3.01 dB.
    const double ratio = std::tan(PI * 200 / RATE) / std::tan(PI * f / RATE);
    const double butterworth = 1.0 / std::sqrt(1.0 + std::pow(ratio, 8));
    EXPECT_NEAR(20 * std::log10(r.side_gain), 20 * std::log10(butterworth), 0.01) << "fourth-order high-pass";
    EXPECT_LT(r.mid_error, 1e-6) << "the mid is untouched";
  }
}

TEST(Width, CrossoverSwitchesInAtOneHertz) {
  Width below = make(1.0, 0.5);
  Width at = make(1.0, 1.0);
  for (int n = 0; n < 100; ++n) {
    const Frame in{0.5f, -0.5f};
    EXPECT_EQ(below.process(in), in);
    at.process(in);
  }
  EXPECT_TRUE(below.rests()) << "bypassed sections keep their silence";
  EXPECT_FALSE(at.rests());
  EXPECT_LT(at.process({0.5f, -0.5f}).left, 0.5f) << "a constant side is high-passed away";
  at.reset();
  EXPECT_TRUE(at.rests());
}

TEST(Width, CrossoverGlidesOnTheControlCadence) {
  Width w = make(1.0, 0);
  w.set(1, 140.0);
  auto coefficients = [&] { return w.first().coefficients; };
  auto last = coefficients();
  int updates = 0;
  for (int n = 0; n < 72000; ++n) {
    w.process({0.1f, -0.1f});
    if (!(coefficients() == last)) {
      // The change is staged before frame 0, so new coefficients may appear only on frames 0, 16,
      // 32 and so on.
      EXPECT_EQ(n % 16, 0) << n;
      ++updates;
    }
    last = coefficients();
  }
  EXPECT_GT(updates, 10);
  EXPECT_EQ(w.bass_mono().current, 140.0);
  // Q values of 0.5412 and 1.3066 make two cascaded second-order sections a fourth-order
  // Butterworth.
  EXPECT_EQ(w.first().coefficients,
            *tesk::biquad::Coefficients::rbj(tesk::biquad::Kind::Highpass, RATE, 140, 0.5412, 0));
  EXPECT_EQ(w.second().coefficients,
            *tesk::biquad::Coefficients::rbj(tesk::biquad::Kind::Highpass, RATE, 140, 1.3066, 0));
}

TEST(Width, WidthGlidesEveryFrame) {
  Width w = make(1.0, 0);
  w.set(0, 0.0);
  const Frame first = w.process({1.0f, -1.0f});
  // With mid 0 and side 1 the left output equals the current width, here after one step of a
  // 1440-frame time constant.
  EXPECT_FLOAT_EQ(first.left, static_cast<float>(std::exp(-1.0 / (0.03 * RATE)))) << "one step at once";
  for (int n = 0; n < 1439; ++n) w.process({1.0f, -1.0f});
  EXPECT_NEAR(w.process({1.0f, -1.0f}).left, std::exp(-1.0), 1e-3) << "one time constant after 30 ms";
}

}  // namespace

namespace runs {

// Settled, gliding to a new width, with the crossover on and switching it on mid-way: runs of
// frames of changing lengths give the bits of frames taken one at a time, and the same state.
TEST(Width, RunsMatchFrameByFrame) {
  struct Case {
    const char* what;
    double width, bass_mono;
    std::size_t param;  // changed at frame 3000
    double value;
  };
  const Case cases[] = {
      {"settled", 1.3, 0, 0, 1.3},
      {"width glides", 0.9, 0, 0, 1.6},
      {"crossover", 1.2, 150, 0, 1.2},
      {"crossover switched on", 1.2, 0, 1, 200},
      {"crossover switched off", 1.2, 120, 1, 0},
  };
  for (const Case& c : cases) {
    // The copy is taken before any frame, so both start from the same state.
    Width one = make(c.width, c.bass_mono), runs = one;
    tesk::test::expect_runs_match_frames(one, runs, c.param, c.value, c.what);
    // A fatal failure inside the helper returns only from the helper, so the loop has to stop
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(runs.first().y1, one.first().y1) << c.what;
    EXPECT_EQ(runs.second().y2, one.second().y2) << c.what;
    EXPECT_EQ(runs.rests(), one.rests()) << c.what;
  }
}

}  // namespace runs
