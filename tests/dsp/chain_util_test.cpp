#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/chain/util.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace tesk::chain::util;

// Steps until the value sits on the target; the step count at which it got there.
int steps_to_settle(Smooth s, int limit = 1000) {
  for (int n = 1; n <= limit; ++n) {
    s.advance(1);
    if (s.current == s.target) return n;
  }
  return -1;
}

TEST(Smooth, SnapsOnceWithinTheRelativeThreshold) {
  // Remaining distance 1000·2^-n must fall to 1001e-9: n = 30.
  EXPECT_EQ(steps_to_settle({0.0, 1000.0, 0.5}), 30);
  // Toward 0 the threshold is 1e-9: 2^-30 < 1e-9 < 2^-29.
  EXPECT_EQ(steps_to_settle({1.0, 0.0, 0.5}), 30);
  EXPECT_EQ(steps_to_settle({1.0, 0.0, 1.0}), 1);
}

TEST(Smooth, AdvanceStopsAtTheTarget) {
  Smooth s{0.0, 1.0, 0.5};
  s.advance(0);
  EXPECT_EQ(s.current, 0.0);
  s.advance(2);
  EXPECT_EQ(s.current, 0.75);
  s.advance(1000);
  EXPECT_EQ(s.current, 1.0);
  Smooth still{0.0, 0.0, 0.5};
  still.advance(5);
  EXPECT_EQ(still.current, 0.0);
}

TEST(DelayLine, SizeIsThePowerOfTwoHoldingDelayPlusFour) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 4}, {1, 8}, {4, 8}, {5, 16}, {12, 16}, {13, 32}, {1000, 1024}};
  for (auto [delay, size] : cases) {
    const DelayLine line(delay);
    EXPECT_EQ(line.size(), size) << "delay " << delay;
    EXPECT_EQ(line.mask, size - 1);
    EXPECT_TRUE(line.is_clear());
  }
  EXPECT_TRUE(DelayLine().is_clear());
  EXPECT_EQ(DelayLine().read(3.0), 0.0f);
}

// Writes 0, 1, 2, ... so the sample k writes ago is (count - 1 - k).
DelayLine ramp_line(std::size_t delay, int count) {
  DelayLine line(delay);
  for (int i = 0; i < count; ++i) line.write(static_cast<float>(i));
  return line;
}

TEST(DelayLine, ReadsInterpolateCubically) {
  const DelayLine line = ramp_line(12, 6);  // newest 5
  const std::pair<double, float> cases[] = {
      {2.5, 2.5f},   // p0..p3 = 4, 3, 2, 1: a straight line stays straight
      {2.0, 3.0f},   // whole delays read the sample exactly
      {1.0, 4.0f},
      {0.25, 4.0f},  // below 1 reads as 1
      {-7.0, 4.0f},
      {std::numeric_limits<double>::quiet_NaN(), 4.0f},
  };
  for (auto [delay, expected] : cases) EXPECT_EQ(line.read(delay), expected) << "delay " << delay;

  // A curved fixture: the cubic passes through its neighbours' slope, not a straight line.
  DelayLine curve(12);
  for (float v : {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) curve.write(v);
  EXPECT_FLOAT_EQ(curve.read(1.5), 0.5625f);  // p0..p3 = 0, 0, 1, 0
  // Delays beyond the line clamp to size - 4.
  const DelayLine full = ramp_line(12, 40);  // size 16
  EXPECT_EQ(full.read(100.0), full.read(12.0));
  EXPECT_EQ(full.read(12.0), 39.0f - 12.0f);
}

TEST(DelayLine, ClearKeepsTheWriteIndex) {
  DelayLine line = ramp_line(4, 3);
  EXPECT_FALSE(line.is_clear());
  line.clear();
  EXPECT_TRUE(line.is_clear());
  EXPECT_EQ(line.write_index, 3u);
  EXPECT_EQ(line.read(2.0), 0.0f);
}

TEST(OnePole, ClampsItsFrequency) {
  const double rate = 48000.0;
  EXPECT_EQ(OnePole(0.0, rate).c, std::exp(-2.0 * std::numbers::pi * 0.01 / rate));
  EXPECT_EQ(OnePole(30000.0, rate).c, OnePole(23520.0, rate).c);
  OnePole p(1000.0, rate);
  const double c = p.c;
  EXPECT_EQ(p.process(1.0), 1.0 - c);
  EXPECT_EQ(p.process(1.0), 1.0 + c * (1.0 - c - 1.0));
  p.tune(2000.0, rate);
  EXPECT_EQ(p.y, 1.0 + c * (1.0 - c - 1.0));
  EXPECT_LT(p.c, c);
}

TEST(Drift, DrawsTargetsFromTheSeededGenerator) {
  // Targets of seed 1 from an independent generator implementation.
  const double expected[] = {-0.4201007089577615, 0.08424245333299041, 0.5693630198948085};
  Drift d(1, 48000.0, 5.0);
  EXPECT_EQ(d.period, 9600u);
  for (double target : expected) {
    d.next();
    EXPECT_EQ(d.target, target);
    for (std::uint32_t i = 1; i < d.period; ++i) d.next();
  }
}

TEST(Drift, GlidesTowardItsTargetAndRepeatsFromTheSameSeed) {
  Drift a(42, 48000.0, 5.0), b(42, 48000.0, 5.0), other(43, 48000.0, 5.0);
  double last = 0.0;
  for (int i = 0; i < 9600; ++i) {
    last = a.next();
    EXPECT_EQ(last, b.next());
    other.next();
  }
  EXPECT_NE(a.target, other.target);
  // One period is 2π time constants of each stage: the cascade covers 1 - e^-2π·(1 + 2π) of the way.
  EXPECT_NEAR(last, a.target, 0.015 * std::abs(a.target));
  EXPECT_LE(std::abs(last), 1.0);
}

TEST(Drift, RateZeroStaysAtZero) {
  Drift d(7, 48000.0, 0.0);
  EXPECT_EQ(d.coefficient, 0.0);
  EXPECT_EQ(d.period, 4800000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(d.next(), 0.0);
  EXPECT_EQ(Drift(7, std::numeric_limits<double>::quiet_NaN(), 1.0).period, 1u);
}

TEST(ChainUtil, PerSampleStepsDoNotAllocate) {
  DelayLine line(64);
  Drift drift(3, 48000.0, 2.0);
  OnePole pole(500.0, 48000.0);
  Smooth smooth{0.0, 1.0, 0.01};
  tesk::test::AllocationScope scope;
  float sum = 0.0f;
  for (int i = 0; i < 1000; ++i) {
    line.write(static_cast<float>(pole.process(drift.next())));
    sum += line.read(10.5);
    smooth.advance(1);
  }
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
