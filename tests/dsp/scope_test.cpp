/*
 * Checks which modulator profiles count as valid, how modulators compare, and the values a scope
 * yields per frame. Profiles are built through one helper that packs slots from index 0. The
 * playback tests first create a sine table, advance the scope frame by frame with it, and read
 * modulators back by index and frame.
 */
#include "dsp/scope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace tesk::scope {
namespace {

Modulator modulator(std::initializer_list<Modulator::Slot> slots) {
  Modulator m;
  // Raises count with each slot stored, so count matches the list; the list must fit in slots, as
  // its length is not checked here.
  for (const Modulator::Slot& slot : slots) m.slots[m.count++] = slot;
  return m;
}

TEST(ScopeProfile, Validity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    ScopeProfile profile;
    bool valid;
  };
  // The number after the modulators is the profile's count. In the last row it is 1, so the NaNs
  // in the second modulator must not matter.
  const Case cases[] = {
      {"no modulator", {}, true},
      {"two modulators", {{modulator({{1.0f, 10.0f}}), modulator({{2.0f, 1.0f}, {3.0f, 1.0f}})}, 2}, true},
      {"three modulators", {{modulator({{1.0f, 1.0f}}), modulator({{1.0f, 1.0f}})}, 3}, false},
      {"modulator without oscillator", {{Modulator{}, Modulator{}}, 1}, false},
      {"nan depth", {{modulator({{1.0f, nan}}), Modulator{}}, 1}, false},
      {"nan beyond the used slots", {{modulator({{1.0f, 1.0f}}), modulator({{nan, nan}})}, 1}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.profile.valid(), c.valid) << c.name;
}

TEST(Modulator, EqualityComparesEverySlot) {
  Modulator a = modulator({{1.0f, 2.0f}});
  Modulator b = a;
  EXPECT_EQ(a, b);
  b.slots[1].rate = 5.0f;  // beyond the count, still compared
  EXPECT_FALSE(a == b);
  // Restores the slots, so that count alone differs in the next comparison.
  b = a;
  b.count = 2;
  EXPECT_FALSE(a == b);
}

TEST(Scope, ModulatorsFollowTheSineTable) {
  constexpr double rate = 48000.0;
  auto table = waveform::WaveTable::create(waveform::SINE, rate);
  // Stops the test here on failure, before the loop dereferences the table.
  ASSERT_TRUE(table);
  ScopeProfile profile;
  profile.modulators = {modulator({{2.0f, 10.0f}, {5.0f, 1.0f}}), modulator({{0.5f, -3.0f}})};
  profile.count = 2;
  const std::uint64_t start = 300;
  Scope scope(profile, start);
  EXPECT_EQ(scope.start_block(), 2u);
  double worst = 0.0;
  // Covers one second, with phase measured from start rather than from frame 0. At f = 24300, t is
  // 0.5, so first is about 0 and second is -3.
  for (std::uint64_t f = start; f < start + 48000; ++f) {
    scope.next(f, *table);
    const double t = double(f - start) / rate;
    const double first = 10.0 * std::sin(2.0 * std::numbers::pi * 2.0 * t) + std::sin(2.0 * std::numbers::pi * 5.0 * t);
    const double second = -3.0 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
    worst = std::max({worst, std::fabs(scope.at(0, f) - first), std::fabs(scope.at(1, f) - second)});
  }
  EXPECT_LT(worst, 1e-3);
}

TEST(Scope, WithoutModulatorsReadsZeros) {
  auto table = waveform::WaveTable::create(waveform::SINE, 48000.0);
  ASSERT_TRUE(table);
  Scope scope(ScopeProfile{}, 0);
  for (std::uint64_t f = 0; f < 256; ++f) scope.next(f, *table);
  // Reads only after all 256 frames have been advanced, so frame 0 is asked for after frame 255.
  for (std::uint64_t f = 0; f < 256; ++f) {
    EXPECT_EQ(scope.at(0, f), 0.0f);
    EXPECT_EQ(scope.at(1, f), 0.0f);
  }
}

TEST(ScopeDeathTest, ReadingAThirdModulatorStops) {
  const Scope scope;
  // Index 2 is the first past the two modulators; the process must die with this text on stderr.
  EXPECT_DEATH(scope.at(2, 0), "internal error");
}

}  // namespace
}  // namespace tesk::scope
