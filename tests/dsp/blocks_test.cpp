/*
 * Checks three pieces of a signal chain: a level curve built from timed stages, a noise burst
 * turned into samples, and a player that reads those samples back. The descriptions are plain
 * values that are judged when used: valid() answers for stages, while prepare() and
 * PreparedBurst::create() return either samples or an error. The player alone carries state from
 * call to call, so its expectations hold just in the order written.
 */
#include "dsp/blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tesk::blocks {
namespace {

// Each triple is end time, length of the approach and target level. Entries go in at count with no
// bound check, so a list must fit the arrays of Stages.
Stages stages(float from, std::initializer_list<std::tuple<double, double, float>> list) {
  Stages s;
  s.from = from;
  for (const auto& [end, over, to] : list) {
    s.end[s.count] = end;
    s.over[s.count] = over;
    s.to[s.count] = to;
    ++s.count;
  }
  return s;
}

TEST(Stages, Validity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Stages stages;
    bool valid;
  };
  // Four entries are filled and the count alone is raised, so valid() has to refuse by the count
  // without a fifth entry being written.
  Stages five = stages(1.0f, {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}});
  five.count = 5;
  // The second entry breaks several rules at once (its end falls back to 0, its span and level are
  // 0), yet a count of 1 must keep it from being looked at.
  Stages unused_zero = stages(1.0f, {{1, 1, 1}, {0, 0, 0}});
  unused_zero.count = 1;
  const Case cases[] = {
      {"one stage", stages(1.0f, {{1, 1, 0.5f}}), true},
      {"four stages", stages(1.0f, {{1, 1, 2}, {2, 1, 1}, {3, 1, 0.5f}, {4, 1, 0.25f}}), true},
      {"no stage", stages(1.0f, {}), false},
      {"five stages", five, false},
      {"zero level", stages(1.0f, {{1, 1, 0}}), false},
      {"zero start", stages(0.0f, {{1, 1, 1}}), false},
      {"equal ends", stages(1.0f, {{1, 1, 1}, {1, 1, 1}}), false},
      {"first end at onset", stages(1.0f, {{0, 1, 1}}), false},
      {"zero span", stages(1.0f, {{1, 0, 1}}), false},
      {"nan end", stages(1.0f, {{nan, 1, 1}}), false},
      {"entries beyond the count ignored", unused_zero, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.stages.valid(), c.valid) << c.name;
}

TEST(Stages, LevelFollowsEachStage) {
  // Rise from 0.1 to 1 over 0.5 s, fall to 0.01 by 2 s, then rise to 0.1 by 3 s and hold there.
  const Stages s = stages(0.1f, {{0.5, 0.5, 1.0f}, {2.0, 1.5, 0.01f}, {3.0, 1.0, 0.1f}});
  struct Case {
    double t;
    double level;
  };
  // Levels move geometrically: at 1.25 s the second stage is 0.75 of its 1.5 s in, so the level is
  // 1 * 0.01^0.5 = 0.1.
  const Case cases[] = {
      {-1.0, 0.1},
      {0.0, 0.1},
      {0.25, 0.1 * std::pow(10.0, 0.5)},
      {0.5, 1.0},  // the next stage begins exactly at the end
      {1.25, std::pow(0.01, 0.5)},
      {2.0, 0.01},
      {2.5, 0.01 * std::pow(10.0, 0.5)},
      {3.0, 0.1},
      {100.0, 0.1},
  };
  // The tolerance scales with the level, since the curve spans two decades.
  for (const Case& c : cases) EXPECT_NEAR(s.level_at(c.t), c.level, 1e-6 * c.level) << c.t;
}

TEST(Stages, OnlyTheFirstStageIsClamped) {
  // Both stages approach their level over half their length.
  const Stages s = stages(1.0f, {{1.0, 0.5, 0.5f}, {2.0, 0.5, 0.25f}});
  // The first stage is 0.999 / 0.5 = 1.998 lengths in and is held at 1, giving 0.5. The second,
  // equally far in, runs on below its 0.25 target to about 0.125, then returns to 0.25 at its end.
  EXPECT_FLOAT_EQ(s.level_at(0.999), 0.5f);
  EXPECT_NEAR(s.level_at(1.999), 0.5 * std::pow(0.5, 1.998), 1e-6);
  EXPECT_FLOAT_EQ(s.level_at(2.0), 0.25f);
}

NoiseBurst seeded(double seconds, Round round = Round::Floor, std::int32_t seed = 0) {
  NoiseBurst b;
  b.seconds = seconds;
  b.round = round;
  // A power of 0 keeps the gain at 1, so tests see the bare noise unless they set another fade.
  b.fade = {Fade::Kind::Power, 0.0};
  b.random = {Random::Kind::Seed, seed};
  return b;
}

TEST(NoiseBurst, LengthAndRounding) {
  // 0.06 s at 44100 Hz is a whole 2646 frames, so both roundings must agree; 0.01 s at 44100.5 Hz
  // is 441.005 frames, where they part.
  EXPECT_EQ(seeded(0.06, Round::Floor).frames(44100.0), 2646u);
  EXPECT_EQ(seeded(0.06, Round::Ceil).frames(44100.0), 2646u);
  EXPECT_EQ(seeded(0.01, Round::Floor).frames(44100.5), 441u);
  EXPECT_EQ(seeded(0.01, Round::Ceil).frames(44100.5), 442u);
  auto samples = seeded(0.06, Round::Ceil).prepare({}, 44100.0);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 2646u);
}

TEST(NoiseBurst, RefusesBadDescriptions) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    Fade fade;
    bool ok;
  };
  // A length must be above 0 and at most 1 s, a power must not be negative, and a decay must be
  // finite and above 0.
  const Case cases[] = {
      {1.0, {Fade::Kind::Power, 0.0}, true},   {0.0, {Fade::Kind::Power, 0.0}, false},
      {-0.1, {Fade::Kind::Power, 0.0}, false}, {1.0000001, {Fade::Kind::Power, 0.0}, false},
      {0.1, {Fade::Kind::Power, -1.0}, false}, {0.1, {Fade::Kind::Decay, 0.0}, false},
      {0.1, {Fade::Kind::Decay, inf}, false},  {0.1, {Fade::Kind::Decay, 0.01}, true},
  };
  for (const Case& c : cases) {
    NoiseBurst b = seeded(c.seconds);
    b.fade = c.fade;
    EXPECT_EQ(b.prepare({}, 1000.0).has_value(), c.ok) << c.seconds << " " << c.fade.value;
  }
}

TEST(NoiseBurst, SeededNoiseAndFades) {
  NoiseBurst b = seeded(0.01);
  b.fade = {Fade::Kind::Power, 1.0};
  auto s = b.prepare({}, 1000.0);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 10u);
  // With seed 0 the first draw is the generator's increment alone, read as a signed 32-bit value
  // and scaled by 2^-31.
  EXPECT_FLOAT_EQ((*s)[0], static_cast<float>(1013904223.0 * 0x1p-31));
  std::uint32_t state = 1013904223u;
  state = state * 1664525u + 1013904223u;
  // Frame 1 of 10 under a power of 1 has gain 1 - 1/10 = 0.9.
  EXPECT_FLOAT_EQ((*s)[1], static_cast<float>(static_cast<std::int32_t>(state) * 0x1p-31 * 0.9));

  b.fade = {Fade::Kind::Decay, 0.002};
  auto d = b.prepare({}, 1000.0);
  ASSERT_TRUE(d);
  // Preparing again restarts the draws, so the same state serves here. One frame is 0.001 s, half
  // the decay time, hence exp(-0.5).
  EXPECT_FLOAT_EQ((*d)[1], static_cast<float>(static_cast<std::int32_t>(state) * 0x1p-31 * std::exp(-0.5)));
}

TEST(NoiseBurst, HostValues) {
  NoiseBurst b = seeded(0.004);
  b.random = {Random::Kind::Host, 0};
  // Host values map from [0, 1) to [-1, 1) as 2x - 1, and there must be exactly one per frame,
  // here 0.004 s * 1000 Hz = 4.
  const std::vector<double> good = {0.0, -0.0, 0.75, 0.25};
  auto s = b.prepare(good, 1000.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<float>{-1.0f, -1.0f, 0.5f, -0.5f}));
  const std::vector<std::vector<double>> bad = {{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5, 0.5}, {0.5, 1.0, 0.5, 0.5},
                                                 {0.5, -0.1, 0.5, 0.5}};
  for (const auto& host : bad) EXPECT_EQ(b.prepare(host, 1000.0).error(), Error::InvalidParameter);
}

TEST(NoiseBurst, Equality) {
  NoiseBurst a = seeded(0.1, Round::Floor, 3);
  NoiseBurst b = a;
  EXPECT_EQ(a, b);
  b.random.seed = 4;
  EXPECT_NE(a, b);
  a.random.kind = b.random.kind = Random::Kind::Host;
  EXPECT_EQ(a, b);  // host noise carries no seed
  b.round = Round::Ceil;
  EXPECT_NE(a, b);
  // Makes the two equal again, so that NaN, which equals nothing, is the sole cause of the last
  // inequality.
  a = b;
  a.seconds = b.seconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(a, b);
}

TEST(PreparedBurst, RateBounds) {
  const NoiseBurst b = seeded(0.01);
  for (double rate : {0.5, 400000.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(PreparedBurst::create(b, {}, rate).error(), Error::InvalidSampleRate) << rate;
  }
  NoiseBurst bad = b;
  bad.seconds = 2.0;
  EXPECT_EQ(PreparedBurst::create(bad, {}, 48000.0).error(), Error::InvalidParameter);
  auto p = PreparedBurst::create(b, {}, 48000.0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rate, 48000.0);
  EXPECT_EQ(p->samples.size(), 480u);
  EXPECT_EQ(p->burst, b);
}

TEST(BurstPlayer, ReadsFromTheOnsetFractionAtThePitch) {
  const std::vector<float> s = {0.0f, 1.0f, 2.0f, 4.0f};
  BurstPlayer player;
  // The onset lies a quarter frame before the first frame: the first read is a quarter in.
  EXPECT_FLOAT_EQ(player.next(s, 5, true, -0.25, 0.0), 0.25f);
  // The onset sets the position on the first gated read only; from then on each gated read moves
  // it by the speed.
  EXPECT_FLOAT_EQ(player.next(s, 6, true, -0.25, 0.0), 1.25f);
  EXPECT_FLOAT_EQ(player.next(s, 7, false, -0.25, 0.0), 0.0f);  // not gated: the position stays
  EXPECT_FLOAT_EQ(player.next(s, 8, true, -0.25, 0.0), 2.5f);
  // Position 3.25 continues the line from 2 to 4: 2 + 1.25 * 2 = 4.5. The next, 4.25, is beyond
  // the four samples and reads as silence.
  EXPECT_FLOAT_EQ(player.next(s, 9, true, -0.25, 0.0), 4.5f);  // extrapolated from the last pair
  EXPECT_FLOAT_EQ(player.next(s, 10, true, -0.25, 0.0), 0.0f);

  // The speed follows the detune only at block starts.
  BurstPlayer bent;
  std::vector<float> line(300);
  // Each sample equals its index, so a read returns the position itself.
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<float>(i);
  bent.next(line, 120, true, 0.0, 0.0);
  EXPECT_FLOAT_EQ(bent.next(line, 127, true, 0.0, 1200.0), 1.0f);
  // Frame 128 starts a block, so the 1200 cents take hold here: this read is still at 2, and the
  // step after it is 2 frames instead of 1.
  EXPECT_FLOAT_EQ(bent.next(line, 128, true, 0.0, 1200.0), 2.0f);
  EXPECT_FLOAT_EQ(bent.next(line, 129, true, 0.0, 1200.0), 4.0f);

  BurstPlayer late;
  // The position would be -0.0004; the read starts at the next whole frame after the onset, 1 -
  // 0.0004 = 0.9996 in.
  EXPECT_NEAR(late.next(line, 0, true, 0.0004, 0.0), 0.9996, 1e-6);  // onset just after the frame
}

}  // namespace
}  // namespace tesk::blocks
