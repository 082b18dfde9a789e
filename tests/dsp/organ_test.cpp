/*
 * Checks tone wheels, oscillators a semitone apart that advance together one frame at a time, and
 * a bank that holds the samples of a key click. Expected phases come from repeating the random
 * generator's steps here, so a change of seed or of step order fails these tests.
 */
#include "dsp/organ/organ.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tesk::organ {
namespace {

TEST(Wheels, NearestWheel) {
  struct Case {
    double hz;
    std::optional<int> wheel;
  };
  // Wheel 45 is 32.70 Hz times 2^(45/12), which is 440 Hz. 6100 Hz lies 0.52 of a semitone above
  // wheel 90, the last one, so it rounds past the end and gives no wheel.
  const Case cases[] = {{32.70319566257483, 0}, {5919.9, 90}, {6100.0, std::nullopt}, {0.0, std::nullopt},
                        {-1.0, std::nullopt},  {std::nan(""), std::nullopt}, {440.0, 45}};
  for (const Case& c : cases) EXPECT_EQ(Wheels::wheel(c.hz), c.wheel) << c.hz;
}

TEST(Wheels, StartPhasesAndLeakageSums) {
  const Wheels wheels(48000.0);
  // The first wheel starts at the generator's first step from its seed.
  const double phi = 3777279546.0 / 4294967295.0 * 2.0 * std::numbers::pi;
  EXPECT_FLOAT_EQ(wheels.output()[0], static_cast<float>(std::sin(phi)));
  const auto& s = wheels.output();
  const auto& n = wheels.neighbours();
  EXPECT_EQ(n[0], s[1] + s[48]);
  EXPECT_EQ(n[90], s[89] + s[42]);
  EXPECT_EQ(n[45], s[44] + s[46]);  // no partner four octaves up
  EXPECT_EQ(n[50], s[49] + s[51] + s[2]);
}

TEST(Wheels, TurnAndRenormalise) {
  Wheels wheels(44100.0);
  // Wheel 45 is A4 (its start phase is the 46th step of the generator).
  std::uint32_t x = 625341585u;
  for (int i = 0; i <= 45; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
  }
  const double phi = double(x) / 4294967295.0 * 2.0 * std::numbers::pi;
  for (int i = 0; i < 100; ++i) wheels.advance();
  const double hz = 32.70319566257483 * std::exp2(45.0 / 12.0);
  EXPECT_NEAR(wheels.output()[45], std::sin(phi + 100.0 * 2.0 * std::numbers::pi * hz / 44100.0), 1e-6);
  // The 100 frames already taken and these 3995 make 4095. The next advance wraps the count to 0,
  // and by then the magnitudes must be back at 1.
  for (int i = 100; i < 4095; ++i) wheels.advance();
  EXPECT_EQ(wheels.frames(), 4095u);
  wheels.advance();
  EXPECT_EQ(wheels.frames(), 0u);
  for (std::size_t i = 0; i < kWheels; ++i) EXPECT_NEAR(wheels.magnitude(i), 1.0, 1e-15) << i;
}

TEST(Bank, KeyClickBurst) {
  blocks::NoiseBurst click;
  click.seconds = 0.004;
  click.random = {blocks::Random::Kind::Seed, 17};
  EXPECT_EQ(Bank::with_burst(click, 7999.0).error(), Error::InvalidSampleRate);
  auto bank = Bank::with_burst(click, 48000.0);
  ASSERT_TRUE(bank);
  // 0.004 s at 48000 Hz is 192 samples.
  EXPECT_EQ(bank->samples().size(), 192u);
  EXPECT_EQ(*bank->burst(), click);
  click.random.kind = blocks::Random::Kind::Host;
  EXPECT_EQ(Bank::with_burst(click, 48000.0).error(), Error::InvalidParameter);
  auto silent = Bank::with_burst(std::nullopt, 48000.0);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->samples().empty());
  EXPECT_FALSE(silent->burst());
}

}  // namespace
}  // namespace tesk::organ
