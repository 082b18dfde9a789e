/*
 * Drives the sky display step by step with hand-made time steps and checks its points, lights,
 * engine calls and pixels. Each test shares one processor between the skies it builds, and a sky
 * picks up layout and key changes from that processor when it is stepped. Note traffic is read
 * back from the fake engine's call log, while lights go the other way, from a prepared frame into
 * the sky. Setup order matters: keys pressed before a sky is built are treated differently from
 * later ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "plugin/Processor.h"
#include "plugin/Sky.h"
#include "tests/plugin/fake_engine.h"

namespace {

namespace fake = tesk::test::fake;
using fake::Op;
using Sky = Constellation::Sky;

// One light record of the engine's sky frame, as a fresh held note gives it.
struct FrameLight {
  // The defaults describe a held note: it starts at 0 and its release lies so far ahead that no
  // test reaches it.
  float x = 0, y = 1, z = 0, start = 0, release = 1e9f, level = 1, width = 0.5f, swirl = 0.5f, attack = 0.1f,
        span = 2, speed = 1.5707964f, ringWidth = 0.26f, tint = 0;
};

// Packs lights into consecutive records of 13 floats, so the second light begins at index 13. The
// array has room for 208 / 13 = 16 lights, and a longer list would write past its end. Unused
// records stay zero, which includes a zero level.
std::array<float, 208> frameOf(std::initializer_list<FrameLight> lights) {
  std::array<float, 208> frame{};
  int i = 0;
  for (const FrameLight& l : lights) {
    // The order here is the record layout that the sky reads, so it must not be rearranged on its
    // own.
    const float values[13] = {l.x, l.y, l.z, l.start, l.release, l.level, l.width, l.swirl, l.attack, l.span, l.speed, l.ringWidth, l.tint};
    std::copy(std::begin(values), std::end(values), frame.begin() + 13 * i++);
  }
  return frame;
}

// Gives the worst red, green or blue difference over all pixels and ignores alpha. The loop
// follows the size of the first image, so both should be equally large.
int largestChannelDifference(const juce::Image& a, const juce::Image& b) {
  int largest = 0;
  for (int y = 0; y < a.getHeight(); ++y)
    for (int x = 0; x < a.getWidth(); ++x) {
      const auto p = a.getPixelAt(x, y), q = b.getPixelAt(x, y);
      largest = std::max({largest, std::abs(p.getRed() - q.getRed()), std::abs(p.getGreen() - q.getGreen()),
                          std::abs(p.getBlue() - q.getBlue())});
    }
  return largest;
}

class SkyTest : public testing::Test {
 protected:
  // The processor member is constructed before this runs. Tests that need other engine options
  // call start again before they build their sky.
  void SetUp() override { fake::start(); }
  TeskProcessor processor;
};

TEST_F(SkyTest, ToneCurve) {
  const auto tone = Sky::toneCurve();
  // The low end is deliberately flat: entries 0 and 1 both give 0, and 2 is the first listed entry
  // to give 1.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {600, 154}, {545, 146}, {4095, 244}};
  for (const auto& [n, value] : cases) EXPECT_EQ(tone[static_cast<size_t>(n)], value) << n;
  for (size_t n = 1; n < tone.size(); ++n) ASSERT_GE(tone[n], tone[n - 1]);
}

TEST_F(SkyTest, ToneMappedPixels) {
  Sky sky(processor);
  auto& accum = sky.accumulation();
  const struct {
    float value;
    juce::uint32 pixel;
  } cases[] = {{0.0f, 0xFF09080F}, {7.52f, 0xFFFDFCFF}, {1e30f, 0xFFFDFCFF}, {1.0f, 0xFF9B9AA1}, {1.0f / 545.0f, 0xFF09080F}};
  for (const auto& c : cases) {
    // Writing straight into the accumulation buffer without a step isolates the tone mapping from
    // the projection.
    std::fill(accum.begin(), accum.end(), c.value);
    sky.toneMap();
    EXPECT_EQ(sky.picture().getPixelAt(0, 0).getARGB(), c.pixel) << c.value;
    EXPECT_EQ(sky.picture().getPixelAt(511, 511).getARGB(), c.pixel) << c.value;
  }
}

TEST_F(SkyTest, PointsSitOnTheSphere) {
  for (int layout : {0, 1, 2, 3, 4, 5})
    for (int n = 0; n < Sky::POINTS; n += 7) {
      const auto p = Sky::position(layout, n);
      ASSERT_NEAR(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 1.0f, 1e-5f) << layout << " " << n;
    }
  for (int n = 0; n < Sky::POINTS; n += 13) {
    EXPECT_EQ(Sky::position(4, n), Sky::position(0, n)) << "the shells start from the meridians";
    // A layout number outside the known ones falls back to layout 0.
    EXPECT_EQ(Sky::position(9, n), Sky::position(0, n));
    const float r = Sky::randomOf(n);
    EXPECT_TRUE(r >= 0.0f && r < 1.0f);
  }
  // Each group of 120 runs from pole to pole.
  EXPECT_NEAR(Sky::position(0, 120)[1], 1.0f, 1e-6f);
  EXPECT_NEAR(Sky::position(0, 239)[1], -1.0f, 1e-6f);
}

TEST_F(SkyTest, ClassesRunFromTheEndsToTheMiddleOfAGroup) {
  // Index 59 is as far from its end as 60 is from 119, so both are in class 7. Numbering restarts
  // with each group: 4799 = 39 * 120 + 119 is a last point and has class 0.
  const std::pair<int, int> cases[] = {{0, 0}, {119, 0}, {5, 0}, {6, 1}, {59, 7}, {60, 7}, {120, 0}, {4799, 0}};
  for (const auto& [n, c] : cases) EXPECT_EQ(Sky::classOf(n), c) << n;
  for (int i = 0; i < 120; ++i) ASSERT_EQ(Sky::classOf(i), Sky::classOf(119 - i)) << i;
}

TEST_F(SkyTest, WithoutLightsPointsStayPut) {
  Sky sky(processor);
  for (int i = 0; i < 10; ++i) sky.step(0.04f);
  EXPECT_EQ(sky.lightsInUse(), 0);
  for (int n = 0; n < Sky::POINTS; n += 11) {
    const auto& p = sky.point(n);
    // Exact equality is intended, since with no light nothing may push a point even slightly.
    EXPECT_EQ(p.offset, (Sky::Vec{0, 0, 0}));
    EXPECT_EQ(p.velocity, (Sky::Vec{0, 0, 0}));
    EXPECT_EQ(p.to, Sky::position(0, n));
  }
}

TEST_F(SkyTest, LayoutChangeMorphsFromWhatIsOnScreen) {
  Sky changing(processor), steady(processor);
  for (int i = 0; i < 3; ++i) {
    changing.step(0.05f);
    steady.step(0.05f);
  }
  // Both skies read the same processor, so the layout is switched just before each one steps.
  processor.skyLayout = 2;
  changing.step(0.05f);
  processor.skyLayout = 0;
  steady.step(0.05f);
  EXPECT_LE(largestChannelDifference(changing.picture(), steady.picture()), 1) << "the first frame is unchanged";

  processor.skyLayout = 2;
  Sky target(processor);
  // Four steps bring the new sky to the 0.2 s that the changing one has already run. Both then
  // take 36 more and end at 2.0 s, so any difference left comes from the morph and not from
  // elapsed time.
  for (int i = 0; i < 4; ++i) target.step(0.05f);
  for (int i = 0; i < 36; ++i) {
    changing.step(0.05f);
    target.step(0.05f);
  }
  EXPECT_LE(largestChannelDifference(changing.picture(), target.picture()), 1) << "complete after 1.7 s";
  EXPECT_GT(largestChannelDifference(changing.picture(), steady.picture()), 1);
}

TEST_F(SkyTest, NotesFeedTheEngineSky) {
  // The low seven bits hold the velocity and the bits above count hits, so 128 + 30 is one hit at
  // velocity 30. This key is not held, so a sky built afterwards must not light it.
  processor.keyHits[40] = 128 + 30;  // played before the sky opened
  Sky sky(processor);
  fake::clearCalls();
  sky.step(0.04f);
  EXPECT_TRUE(fake::callsOf(Op::SkyOn).empty());

  processor.keyHits[60] = 128 + 127;
  processor.keyDown[60] = 1;
  sky.step(0.04f);
  auto on = fake::callsOf(Op::SkyOn);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].note, 60u);
  EXPECT_EQ(on[0].velocity, 1.0f);
  // The event carries the sky's own time after the step: two steps of 0.04 s give 0.08.
  EXPECT_FLOAT_EQ(static_cast<float>(on[0].time), 0.08f);

  processor.keyDown[60] = 0;
  sky.step(0.04f);
  ASSERT_EQ(fake::callsOf(Op::SkyOff).size(), 1u);
  EXPECT_FLOAT_EQ(static_cast<float>(fake::callsOf(Op::SkyOff)[0].time), 0.12f);

  // Pressed and released between two ticks: on, then off at the same time.
  fake::clearCalls();
  // The hit count rises while keyDown stays 0, so the count alone must reveal the note.
  processor.keyHits[62] = 128 + 64;
  sky.step(0.04f);
  ASSERT_EQ(fake::calls().size(), 2u);
  EXPECT_EQ(fake::calls()[0].op, Op::SkyOn);
  EXPECT_EQ(fake::calls()[1].op, Op::SkyOff);
  EXPECT_EQ(fake::calls()[0].time, fake::calls()[1].time);
  EXPECT_NEAR(fake::calls()[0].velocity, 64.0f / 127.0f, 1e-6f);
}

TEST_F(SkyTest, HeldKeyLightsAgainInANewSky) {
  // 256 + 100 means two hits, the latest at velocity 100. Unlike a released key, one that is still
  // down when the sky is built is sent on the first step.
  processor.keyHits[64] = 256 + 100;
  processor.keyDown[64] = 1;
  Sky sky(processor);
  fake::clearCalls();
  sky.step(0.04f);
  const auto on = fake::callsOf(Op::SkyOn);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_NEAR(on[0].velocity, 100.0f / 127.0f, 1e-6f);
  fake::clearCalls();
  sky.step(0.04f);
  EXPECT_TRUE(fake::calls().empty() || fake::callsOf(Op::SkyOn).empty()) << "lit once";
}

TEST_F(SkyTest, LightsReadFromTheFrame) {
  FrameLight held;
  FrameLight future;
  future.start = 5.0f;
  // At 0.05 s its age is 10.05 s, so at 1.57 radians per second the ring has gone about 15.8
  // radians, well past the far side at pi.
  FrameLight faded;  // released long ago, its ring past the far side
  faded.start = -10.0f;
  faded.release = -5.0f;
  FrameLight ringing = faded;  // released, but its ring still travels
  // The same age at 0.1 radians per second puts the ring near 1.0 radian, so this light must be
  // kept.
  ringing.speed = 0.1f;
  FrameLight silent;
  silent.level = 0.0f;
  fake::start({.skyFrame = frameOf({held, future, faded, ringing, silent})});
  Sky sky(processor);
  sky.step(0.05f);
  // Only the held and the ringing light remain. Accepted lights are packed in frame order, so the
  // ringing one, fourth in the frame, becomes light 1.
  ASSERT_EQ(sky.lightsInUse(), 2);
  const auto& l = sky.light(0);
  EXPECT_EQ(l.direction, (Sky::Vec{0, 1, 0}));
  EXPECT_FLOAT_EQ(l.brightness, 0.5f);  // halfway through the attack
  EXPECT_FLOAT_EQ(l.width, 2.0f);
  EXPECT_FLOAT_EQ(l.swirl, 0.5f);
  // The phase is speed times age, and the age is one step of 0.05 s.
  EXPECT_FLOAT_EQ(l.phase, 1.5707964f * 0.05f);
  EXPECT_FLOAT_EQ(l.ring, 2.0f / 0.26f);
  EXPECT_FLOAT_EQ(l.flash, std::exp(-3.5f * 0.05f));
  EXPECT_FLOAT_EQ(sky.light(1).brightness, 0.0f) << "a finished release gives no brightness";

  for (int i = 0; i < 5; ++i) sky.step(0.05f);
  float moved = 0.0f;
  for (int n = 0; n < Sky::POINTS; ++n) moved = std::max(moved, std::abs(sky.point(n).offset[0]));
  EXPECT_GT(moved, 0.0f) << "a light pulls the points";
}

TEST_F(SkyTest, WithoutAnEngineSkyThePointsStillShow) {
  fake::start({.skyAvailable = false});
  processor.keyHits[60] = 128 + 90;
  processor.keyDown[60] = 1;
  Sky sky(processor);
  sky.step(0.04f);
  EXPECT_TRUE(fake::callsOf(Op::SkyOn).empty());
  EXPECT_EQ(sky.lightsInUse(), 0);
  // The background colour here would mean that no point was drawn.
  EXPECT_NE(sky.picture().getPixelAt(256, 256).getARGB(), 0xFF09080Fu);
}

TEST_F(SkyTest, SteepPitchStillProjectsEveryPoint) {
  // Both values lie just short of a quarter turn, about 1.5708, where the view looks almost
  // straight along the vertical axis.
  for (float pitch : {-1.5f, 1.5f}) {
    Sky sky(processor);
    sky.pitch = pitch;
    sky.step(0.04f);
    // An infinity or NaN from the projection would stay in the buffer, so every entry is checked
    // and not just the visible pixels.
    for (const float v : sky.accumulation()) ASSERT_TRUE(std::isfinite(v));
    EXPECT_NE(sky.picture().getPixelAt(256, 256).getARGB(), 0xFF09080Fu);
    EXPECT_EQ(sky.picture().getPixelAt(0, 0).getARGB(), 0xFF09080Fu) << "the corners stay empty";
  }
}

}  // namespace
