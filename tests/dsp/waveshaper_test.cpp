/*
 * Tests the waveshaper from the bottom up: curve lookup, half-band kernel tables, the sample
 * history they are convolved with, and the 2x and 4x oversampling shapers that combine them.
 * Curves and kernels are constant arguments to each process call, while a shaper keeps its own
 * history, so two shapers agree only after the same recent input. Shaper2x takes the kernel before
 * the curve, Shaper4x the curve before the kernel. Many comparisons are exact, so reordering float
 * arithmetic in the library can fail them.
 */
#include <fftw3.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/waveshaper.h"
#include "tests/support/alloc_counter.h"

namespace {

using tesk::Error;
using namespace tesk::waveshaper;

// One straight segment from -1 to +1 returns its input unchanged, which leaves only the filters'
// effect visible in a shaper.
const Curve IDENTITY{{-1.0f, 1.0f}};

// A curve needs at least two points, all finite. They are spread evenly over inputs -1 to +1 and
// joined linearly: in {-3, 5}, input 0.5 lies 0.75 of the way along, giving -3 + 0.75 * 8 = 3.
TEST(Curve, RefusesShortOrNonFinitePointLists) {
  const float one[] = {0.5f};
  const float with_nan[] = {0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
  const float with_inf[] = {0.0f, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(Curve::create(one).error(), Error::InvalidParameter);
  EXPECT_EQ(Curve::create(with_nan).error(), Error::InvalidParameter);
  EXPECT_EQ(Curve::create(with_inf).error(), Error::InvalidParameter);
  const float line[] = {-3.0f, 5.0f};
  auto c = Curve::create(line);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->process(0.0f), 1.0f);
  EXPECT_EQ(c->process(0.5f), 3.0f);
}

struct LookupCase {
  const char* name;
  const Curve* curve;
  float x;
  float expected;
  float tolerance;
};

TEST(Curve, LookupsOfTheBuiltInCurves) {
  const Curve tape = Curve::tape(), guard = Curve::output_guard(), rhodes = Curve::rhodes();
  ASSERT_EQ(tape.points.size(), 2048u);
  ASSERT_EQ(guard.points.size(), 8193u);
  ASSERT_EQ(rhodes.points.size(), 2049u);
  // With an even count of points none sits on input 0: its position is 0.5 * 2047 = 1023.5,
  // halfway between two neighbours.
  const float tape_middle = 0.5f * (tape.points[1023] + tape.points[1024]);
  // A tolerance of 0 demands an exact match. The guard meets it at 0.5, which lands on point 0.75
  // * 8192 = 6144, while 0.7 lands at 6963.2 and is interpolated. The rhodes values shift the
  // input by 0.035 before the tanh.
  const LookupCase cases[] = {
      {"tape at -1 is its first point", &tape, -1.0f, -1.0f, 0},
      {"tape at +1 is its last point", &tape, 1.0f, 1.0f, 0},
      {"tape beyond +1 holds the last point", &tape, 3.0f, 1.0f, 0},
      {"tape beyond -1 holds the first point", &tape, -40.0f, -1.0f, 0},
      {"tape at 0 lies between points 1023 and 1024", &tape, 0.0f, tape_middle, 0},
      {"tape compresses", &tape, 0.5f, static_cast<float>(std::tanh(0.675) / std::tanh(1.35)), 1e-6f},
      {"guard leaves 0.5 alone", &guard, 0.5f, 0.5f, 0},
      {"guard leaves 0.7 alone", &guard, 0.7f, 0.7f, 1e-6f},
      {"guard limits +1", &guard, 1.0f, 0.8745f, 1e-4f},
      {"guard limits -1", &guard, -1.0f, -0.8745f, 1e-4f},
      {"rhodes is asymmetric", &rhodes, 0.5f, static_cast<float>(std::tanh(1.8 * 0.535) / std::tanh(1.8)), 1e-5f},
      {"rhodes negative side", &rhodes, -0.5f, static_cast<float>(std::tanh(1.8 * -0.465) / std::tanh(1.8)), 1e-5f},
  };
  for (const LookupCase& c : cases) EXPECT_NEAR(c.curve->process(c.x), c.expected, c.tolerance) << c.name;
  // Clamping must let NaN through, not turn it into an end point.
  EXPECT_TRUE(std::isnan(tape.process(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(guard.process(std::numeric_limits<float>::infinity()), guard.points.back());
}

// The 128 taps mirror around the gap between taps 63 and 64, so there are two equal middle taps.
// The down taps, being halved, sum to about 0.5.
TEST(Kernel2x, HalfBandKernels) {
  const Kernel2x k;
  double sum = 0.0;
  for (std::size_t n = 0; n < TAPS; ++n) {
    EXPECT_EQ(k.up[n], k.up[TAPS - 1 - n]);
    EXPECT_EQ(k.down[n], 0.5f * k.up[n]);
    EXPECT_LE(k.up[n], k.up[63]);
    sum += k.up[n];
  }
  EXPECT_EQ(k.up[63], k.up[64]);
  EXPECT_NEAR(sum, 1.0, 1e-3);
}

// The first index selects up (0) or down (1). A window runs oldest to newest while tap 0 belongs
// to the newest sample, so reversed groups let window samples 124 to 127 line up with taps 3, 2,
// 1, 0.
TEST(Kernel2x, WideTableIsSharedAndReversedInGroupsOfFour) {
  const Kernel2x a, b;
  EXPECT_EQ(a.wide, b.wide);
  const WideTable& w = *a.wide;
  for (std::size_t m = 0; m < TAPS / 4; ++m) {
    EXPECT_EQ(w[0][4 * m + 0], a.up[4 * m + 3]);
    EXPECT_EQ(w[0][4 * m + 1], a.up[4 * m + 2]);
    EXPECT_EQ(w[0][4 * m + 2], a.up[4 * m + 1]);
    EXPECT_EQ(w[0][4 * m + 3], a.up[4 * m]);
    EXPECT_EQ(w[1][4 * m + 3], a.down[4 * m]);
  }
}

TEST(History, WindowAndConvolutionRunNewestAtTapZero) {
  History h;
  // The window holds 128 samples, so 200 pushes drop 1 to 72 and leave 73 to 200.
  for (int i = 1; i <= 200; ++i) h.push(static_cast<float>(i));
  EXPECT_EQ(h.back(0), 200.0f);
  EXPECT_EQ(h.back(127), 73.0f);
  EXPECT_EQ(h.window()[0], 73.0f);
  EXPECT_EQ(h.window()[127], 200.0f);

  Taps single{};
  single[5] = 1.0f;
  EXPECT_EQ(h.convolve(single), 195.0f);
  Taps ones;
  ones.fill(1.0f);
  EXPECT_EQ(h.convolve(ones), 128.0f * (73.0f + 200.0f) / 2.0f);
}

// Float sums depend on the order of addition, so the wide path must round exactly as the narrow
// one does. Comparing after each push also covers a partly filled history.
TEST(History, WideConvolutionMatchesTheNarrowOneBitForBit) {
  const Kernel2x k;
  History h;
  std::uint32_t seed = 12345;
  for (int n = 0; n < 1000; ++n) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    // The forced exponent keeps magnitudes from 2^-7 to just below 2^-6, so no NaN, infinity or
    // denormal enters.
    h.push(std::bit_cast<float>((seed & 0x807fffffu) | 0x3c000000u));  // assorted signs and mantissas
    ASSERT_EQ(std::bit_cast<std::uint32_t>(h.convolve_wide((*k.wide)[0])),
              std::bit_cast<std::uint32_t>(h.convolve(k.up)));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(h.convolve_wide((*k.wide)[1])),
              std::bit_cast<std::uint32_t>(h.convolve(k.down)));
  }
}

// Index and value of the largest output of a shaper fed a unit impulse.
template <class Step>
std::pair<std::size_t, float> impulse_peak(Step step, std::size_t length = 600) {
  std::size_t at = 0;
  float best = 0.0f;
  for (std::size_t n = 0; n < length; ++n) {
    const float y = step(n == 0 ? 1.0f : 0.0f);
    // The strict comparison keeps the earliest index on a tie, and the sign is kept so an inverted
    // peak would show.
    if (std::abs(y) > std::abs(best)) {
      best = y;
      at = n;
    }
  }
  return {at, best};
}

TEST(Shaper, IdentityCurveIsALinearResamplerWithFixedDelay) {
  const Kernel2x k;
  Shaper2x s2;
  const auto [at2, peak2] = impulse_peak([&](float x) { return s2.process(k, IDENTITY, x); });
  EXPECT_EQ(at2, 128u);
  EXPECT_NEAR(peak2, 0.992f, 0.0005f);

  // The extra stage of the 4x shaper adds 64 samples of delay, 192 against 128.
  Shaper4x s4;
  const auto [at4, peak4] = impulse_peak([&](float x) { return s4.process(IDENTITY, k, x); });
  EXPECT_EQ(at4, 192u);
  EXPECT_NEAR(peak4, 0.992f, 0.0005f);

  Shaper2x dc2;
  Shaper4x dc4;
  float y2 = 0.0f, y4 = 0.0f;
  for (int n = 0; n < 600; ++n) {
    y2 = dc2.process(k, IDENTITY, 0.5f);
    y4 = dc4.process(IDENTITY, k, 0.5f);
  }
  EXPECT_NEAR(y2, 0.5f, 5e-4f);
  EXPECT_NEAR(y4, 0.5f, 5e-4f);
}

TEST(Shaper, PairsProcessEachChannelWithItsOwnState) {
  const Kernel2x k;
  const Curve tape = Curve::tape();
  std::array<Shaper2x, 2> pair2;
  std::array<Shaper4x, 2> pair4;
  Shaper2x left2, right2;
  Shaper4x left4, right4;
  // Different signals per channel expose swapped or shared state.
  for (int n = 0; n < 300; ++n) {
    const float l = std::sin(0.05f * n), r = 0.3f * std::cos(0.11f * n);
    const Stereo y2 = Shaper2x::process_pair(pair2, k, tape, {l, r});
    const Stereo y4 = Shaper4x::process_pair(pair4, tape, k, {l, r});
    ASSERT_EQ(y2[0], left2.process(k, tape, l));
    ASSERT_EQ(y2[1], right2.process(k, tape, r));
    ASSERT_EQ(y4[0], left4.process(tape, k, l));
    ASSERT_EQ(y4[1], right4.process(tape, k, r));
  }
}

TEST(Shaper, SameStateComparesWindowsNotPositions) {
  const Kernel2x k;
  Shaper2x fresh2, a2, b2;
  EXPECT_TRUE(Shaper2x::same_state(fresh2, a2));
  for (int n = 0; n < 50; ++n) a2.process(k, IDENTITY, 0.0f);
  EXPECT_TRUE(Shaper2x::same_state(fresh2, a2));
  a2.process(k, IDENTITY, 0.25f);
  EXPECT_FALSE(Shaper2x::same_state(fresh2, a2));
  b2.process(k, IDENTITY, 0.25f);
  EXPECT_NE(a2.up.history.position, b2.up.history.position);
  EXPECT_TRUE(Shaper2x::same_state(a2, b2));

  Shaper4x fresh4, a4, b4;
  for (int n = 0; n < 50; ++n) a4.process(IDENTITY, k, 0.0f);
  EXPECT_NE(a4.inner_up.history.position, b4.inner_up.history.position);
  EXPECT_TRUE(Shaper4x::same_state(a4, b4));
  // The same samples land at different positions in the two histories, so equality needs the
  // windows compared in time order.
  for (float x : {0.5f, -0.25f, 0.125f}) {
    a4.process(IDENTITY, k, x);
    b4.process(IDENTITY, k, x);
  }
  EXPECT_TRUE(Shaper4x::same_state(a4, b4));
  EXPECT_FALSE(Shaper4x::same_state(a4, fresh4));

  // Bit patterns: a negative zero is not a rest state.
  Shaper4x negative_zero;
  negative_zero.process(IDENTITY, k, -0.0f);
  EXPECT_FALSE(Shaper4x::same_state(negative_zero, fresh4));
}

TEST(Shaper, FreshShaperFedZerosStaysAtRest) {
  const Kernel2x k;
  const Curve tape = Curve::tape();
  Shaper2x s, fresh;
  // The tape curve has no point at 0, so its two middle points must cancel exactly or silence
  // would become a constant offset.
  for (int n = 0; n < 400; ++n) ASSERT_EQ(s.process(k, tape, 0.0f), 0.0f);
  EXPECT_TRUE(Shaper2x::same_state(s, fresh));
}

TEST(Shaper, NaNFlowsThroughAndLeavesWithTheWindow) {
  const Kernel2x k;
  Shaper2x s;
  s.process(k, IDENTITY, std::numeric_limits<float>::quiet_NaN());
  bool saw_nan = false;
  float last = 0.0f;
  // A NaN spoils the convolutions while it is in a window. Enough zeros push it out, and no
  // feedback may keep it alive.
  for (int n = 0; n < 600; ++n) {
    last = s.process(k, IDENTITY, 0.0f);
    saw_nan = saw_nan || std::isnan(last);
  }
  EXPECT_TRUE(saw_nan);
  EXPECT_EQ(last, 0.0f);
}

// Largest spectral line other than the fundamental, in dB below it, of `out` whose
// fundamental sits on bin `fundamental`.
double worst_spur_db(const std::vector<float>& out, std::size_t fundamental) {
  std::vector<float> in = out;
  std::vector<fftwf_complex> spectrum(in.size() / 2 + 1);
  // FFTW_ESTIMATE plans without overwriting the arrays, so the samples already in the input
  // survive until execution.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(in.size()), in.data(), spectrum.data(), FFTW_ESTIMATE);
  fftwf_execute(plan);
  fftwf_destroy_plan(plan);
  const auto mag = [&](std::size_t k) { return std::hypot(double(spectrum[k][0]), double(spectrum[k][1])); };
  double worst = 0.0;
  // Bin 0 is included, so a constant offset counts as a spur too.
  for (std::size_t k = 0; k < spectrum.size(); ++k)
    if (k != fundamental) worst = std::max(worst, mag(k));
  return 20.0 * std::log10(worst / mag(fundamental));
}

TEST(Shaper, FourTimesOversamplingRejectsAliases) {
  // A 15 kHz sine at 48 kHz into the tape curve: every harmonic lies above Nyquist, so any other
  // line in the output is aliasing. 4800 frames hold 1500 whole cycles.
  struct Case {
    float amplitude;
    double four_times_below_db;
  };
  const Case cases[] = {
      {0.95f, -100.0},  // within the curve
      {1.5f, -60.0},    // driven into the clamped ends
  };
  const Kernel2x k;
  const Curve tape = Curve::tape();
  // Bins are 48000 / 4800 = 10 Hz apart, which puts 15 kHz on bin 1500. The third harmonic, 45
  // kHz, would fold to 3 kHz, bin 300.
  const std::size_t frames = 4800, settle = 1000, bin = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amplitude);
    std::vector<float> direct(frames), four_times(frames);
    Shaper4x s4;
    for (std::size_t n = 0; n < settle + frames; ++n) {
      const float x = c.amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 15000.0 * n / 48000.0));
      const float y = s4.process(tape, k, x);
      // Skipped only after process has run, so the shaper's history fills during the settling
      // samples.
      if (n < settle) continue;
      direct[n - settle] = tape.process(x);
      four_times[n - settle] = y;
    }
    // Without oversampling the same curve aliases about 20 dB below the fundamental.
    EXPECT_GT(worst_spur_db(direct, bin), -25.0);
    EXPECT_LT(worst_spur_db(four_times, bin), c.four_times_below_db);
  }
}

TEST(Shaper, ProcessingAllocatesNothing) {
  const Kernel2x k;
  const Curve tape = Curve::tape();
  std::array<Shaper2x, 2> s2;
  std::array<Shaper4x, 2> s4;
  // Opened after the curve and shapers exist, so the count covers only the processing loop.
  tesk::test::AllocationScope scope;
  float sum = 0.0f;
  for (int n = 0; n < 256; ++n) {
    const Stereo a = Shaper2x::process_pair(s2, k, tape, {0.5f, -0.5f});
    const Stereo b = Shaper4x::process_pair(s4, tape, k, {0.5f, -0.5f});
    sum += a[0] + a[1] + b[0] + b[1];
  }
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
