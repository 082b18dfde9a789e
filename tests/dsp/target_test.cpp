/*
 * Steps exponential ramps frame by frame and checks when they move, snap to their target and stop.
 * A ramp is set first, then evaluated in rising frame order, and last_frame carries the position
 * between calls. Settling is tested on multiples of 128 frames, so many expected frame numbers
 * here are such multiples. Copies of a ramp serve as a reference for what it would have done
 * undisturbed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/target.h"

namespace {

using tesk::Target;

constexpr double RATE = 48000.0;
constexpr double TAU = 0.001;  // 48 frames

// A target at `from` ramping toward `to` from frame 0.
Target ramp(double from, double to, double tau = TAU) {
  Target t = Target::constant(from);
  t.set(0, to, tau, RATE);
  return t;
}

// Evaluates every frame from `first` to `last` and returns the value at `last`.
float run(Target& t, std::uint64_t first, std::uint64_t last) {
  float v = 0.0f;
  // Each frame is asked for in turn because the value is recursive; the result at the last frame
  // builds on those before it.
  for (std::uint64_t f = first; f <= last; ++f) v = t.value(f, RATE);
  return v;
}

TEST(Target, ConstantReturnsItsValueAndOnlyRecordsTheFrame) {
  Target t = Target::constant(0.25);
  // The final 3 goes backwards, showing that even an earlier frame is recorded.
  for (std::uint64_t f : {0u, 7u, 1000u, 3u}) {
    EXPECT_EQ(t.value(f, RATE), 0.25f);
    EXPECT_EQ(t.last_frame, f);
  }
  EXPECT_FALSE(t.moving);
  EXPECT_FALSE(t.ramped);
}

TEST(Target, RampFollowsTheExponential) {
  Target t = ramp(1.0, 0.0);
  EXPECT_TRUE(t.ramped);
  // Frame 0 still reads the start value, so frame 48 is exactly one time constant in.
  EXPECT_EQ(run(t, 0, 0), 1.0f);
  EXPECT_NEAR(run(t, 1, 48), std::exp(-1.0), 1e-5);
  EXPECT_NEAR(run(t, 49, 96), std::exp(-2.0), 1e-5);
}

// Each row evaluates frame by frame and names the first frame that reads the target exactly.
struct SnapCase {
  const char* name;
  double from, to;
  std::uint64_t snap_frame;
};

TEST(Target, SnapsOnlyAtSettleTestsOnTheBlockGrid) {
  const SnapCase cases[] = {
      // 0.01·e^(-256/48) is still above the threshold, e^(-384/48) is below it.
      {"toward zero below the absolute threshold", 0.01, 0.0, 384},
      // Far from zero the absolute threshold is out of reach; ten time constants end at 480.
      {"toward zero after ten time constants", 1e6, 0.0, 512},
      {"toward a nonzero target", 0.0, 1.0, 512},
  };
  for (const SnapCase& c : cases) {
    SCOPED_TRACE(c.name);
    Target t = ramp(c.from, c.to);
    // One frame early the ramp must still differ: at frame 511 the 1e6 case is still about 24 away
    // from zero.
    EXPECT_NE(run(t, 0, c.snap_frame - 1), static_cast<float>(c.to));
    EXPECT_EQ(t.value(c.snap_frame, RATE), static_cast<float>(c.to));
    EXPECT_FALSE(t.moving);
  }
}

TEST(Target, RelativeSnapHappensOnTheFirstEvaluatedFrame) {
  Target t = Target::constant(1.0);
  t.value(999, RATE);
  // With a time constant of 48000 frames, one ordinary step would barely close the gap of 1e-5, so
  // an exact match at once means a snap. Frame 1000 is off the 128 grid, and moving therefore
  // stays true.
  t.set(1000, 1.00001, 1.0, RATE);
  EXPECT_EQ(t.value(1000, RATE), static_cast<float>(1.00001));
  EXPECT_TRUE(t.moving);
}

TEST(Target, KeepsMovingUntil192FramesAfterItsStart) {
  Target t = ramp(1e-4, 0.0);
  // At frame 128 about 6.9e-6 is left of 1e-4, small enough to snap, but 128 is short of 192
  // frames. The next grid frame, 256, is the first that can end the movement.
  EXPECT_EQ(run(t, 0, 128), 0.0f);  // snapped at the first grid frame
  EXPECT_TRUE(t.moving);
  EXPECT_EQ(run(t, 129, 255), 0.0f);
  EXPECT_TRUE(t.moving);
  EXPECT_EQ(t.value(256, RATE), 0.0f);
  EXPECT_FALSE(t.moving);
}

TEST(Target, RepeatedOrEarlierFramesReturnThePresentValue) {
  Target t = ramp(1.0, 0.0);
  const float at_200 = run(t, 0, 200);
  EXPECT_EQ(t.value(200, RATE), at_200);
  // Going back takes no step, yet last_frame follows the request down to 150.
  EXPECT_EQ(t.value(150, RATE), at_200);
  EXPECT_EQ(t.last_frame, 150u);
}

TEST(Target, SetAtFrameZeroStartsAtTheFrameFirstAsked) {
  Target t = Target::constant(0.0);
  // Leaves a recorded frame behind, so that the set at frame 0 has something to clear.
  t.value(50, RATE);
  t.set(0, 1.0, TAU, RATE);
  EXPECT_EQ(t.last_frame, std::nullopt);
  // Nothing is stepped before frame 300: one recursive step from the old value.
  EXPECT_EQ(t.value(300, RATE), t.coefficient);
}

TEST(Target, NewRampStartsFromTheValueTheOldOneReached) {
  Target t = ramp(0.0, 1.0);
  const float before = run(t, 0, 63);
  // Copied before the new set, so the old ramp can still be carried to frame 64 for comparison.
  Target old = t;
  const float old_at_64 = old.value(64, RATE);
  t.set(64, 0.0, TAU, RATE);
  EXPECT_EQ(t.last_frame, 63u);
  EXPECT_NEAR(t.value(64, RATE), old_at_64, 1e-7);
  EXPECT_GT(old_at_64, before);
  // 48 frames after the turn about e^-1, or 0.37, of the level is left.
  EXPECT_LT(run(t, 65, 112), old_at_64 * 0.5f);
}

TEST(Target, SetCurrentTakesOneStepOnlyOnTheBlockGrid) {
  Target t = ramp(0.0, 1.0);
  run(t, 0, 127);
  Target twin = t;
  // Frame 128 is on the grid, so the old ramp takes its step before it is replaced; the twin shows
  // that value. Frame 100 below is not, so current keeps the value of frame 99.
  t.set_current(128, 0.5, TAU, RATE);
  EXPECT_EQ(t.current, twin.value(128, RATE));
  EXPECT_EQ(t.last_frame, std::nullopt);
  EXPECT_EQ(t.target, 0.5f);

  Target off_grid = ramp(0.0, 1.0);
  const float at_99 = run(off_grid, 0, 99);
  off_grid.set_current(100, 0.5, TAU, RATE);
  EXPECT_EQ(off_grid.current, at_99);
}

TEST(Target, ResumeSkipsTheSuspendedFrames) {
  Target t = ramp(0.0, 1.0);
  const float at_99 = run(t, 0, 99);
  // Moving last_frame to 4999 makes frame 5000 the next one, so a single step follows rather than
  // 4901.
  t.resume_suspended(100, 5000, RATE);
  EXPECT_EQ(t.last_frame, 4999u);
  const float expected = at_99 + (1.0f - at_99) * t.coefficient;
  EXPECT_EQ(t.value(5000, RATE), expected);
}

TEST(Target, BlockModeStepsOncePerBlock) {
  Target t = Target::constant(0.0);
  t.set_k(0, 1.0, TAU, RATE);
  EXPECT_EQ(t.value_k(0, RATE), 0.0f);
  const float k = static_cast<float>(1.0 - std::exp(-128.0 / (RATE * TAU)));
  EXPECT_EQ(t.value_k(128, RATE), k);
  // Asking for the same block again must not step twice.
  EXPECT_EQ(t.value_k(128, RATE), k);
  float v = k;
  // By frame 512 ten time constants, 480 frames, have passed, so the value is exactly 1; the
  // exponential alone would still be about 2e-5 short.
  for (std::uint64_t n = 256; n <= 512; n += 128) v = t.value_k(n, RATE);
  EXPECT_EQ(v, 1.0f);
  EXPECT_FALSE(t.moving);
}

TEST(Target, TimeConstantIsHeldInSinglePrecision) {
  Target t = ramp(0.0, 1.0, 0.1);
  // 0.1 has no exact float form, so comparing with the double 0.1 would fail.
  EXPECT_EQ(t.tau, static_cast<double>(0.1f));
  EXPECT_EQ(t.coefficient, static_cast<float>(1.0 - std::exp(-1.0 / (RATE * static_cast<double>(0.1f)))));
}

}  // namespace
