/*
 * Checks the C interface of the sky, which turns notes into lights and writes them out as a flat
 * float array, 13 values for each of 16 lights. Each test sends note-ons and note-offs to its own
 * sky, then reads a whole frame back and compares it with a known state, an earlier frame or the
 * underlying voice bank. Comparisons are exact, so narrowing from double to float is part of what
 * is tested.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "bridge/constellation_voices.h"
#include "bridge/tesk.h"

namespace {

using Frame = std::array<float, TESK_SKY_FRAME_LEN>;
constexpr float NaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// Offsets inside one light: field F of light i is f[13 * i + F], so a bare f[RELEASE] reads light
// 0.
enum Field { X, Y, Z, START, RELEASE, LEVEL, WIDTH, SWIRL, ATTACK, SPAN, RING_SPEED, RING_WIDTH, TINT };

struct Sky {
  tesk_sky* handle = tesk_sky_create();
  ~Sky() { tesk_sky_destroy(handle); }
  Frame frame() const {
    Frame f;
    // A filler no test expects, so an element the call fails to write shows up in the comparison.
    f.fill(123.0f);
    tesk_sky_frame(handle, f.data());
    return f;
  }
};

TEST(Sky, FreshSkyFrame) {
  const Sky sky;
  const Frame f = sky.frame();
  const float initial[13] = {0, 1, 0, -10, -10, 0, 0.5f, 0.5f, 0.1f, 2, float(std::numbers::pi / 2), 0.26f, 0};
  for (int i = 0; i < 16; ++i)
    for (int k = 0; k < 13; ++k) EXPECT_EQ(f[13 * i + k], initial[k]) << i << "," << k;
}

TEST(Sky, NullSkyAndNullOutput) {
  Frame f;
  // Starts at 1 so that the zeros must come from the call: a null sky still clears the output.
  f.fill(1.0f);
  tesk_sky_frame(nullptr, f.data());
  for (float v : f) EXPECT_EQ(v, 0.0f);

  const Sky sky;
  tesk_sky_frame(sky.handle, nullptr);
  tesk_sky_frame(nullptr, nullptr);
  tesk_sky_on(nullptr, 60, 1.0f, 0.0, 0.0);
  tesk_sky_off(nullptr, 60, 0.0);
  tesk_sky_destroy(nullptr);
}

// The sky's lights are the bank's first 13 values narrowed, without spins or class.
TEST(Sky, LightsAreTheBankRecordsNarrowed) {
  const Sky sky;
  tesk_sky_on(sky.handle, 60, 1.0f, 0.25, 0.4);
  tesk_sky_on(sky.handle, 83, 0.3f, 0.5, -1.0);

  tesk::constellation_voices::VoiceBank bank;
  bank.note_on({0.25, 0.4, 0, 0, 0}, 60, 1.0);
  // The bank takes a double, so the velocity is widened from 0.3f. A plain 0.3 is a different
  // double and could break the exact comparison.
  bank.note_on({0.5, -1.0, 0, 0, 0}, 83, double(0.3f));
  std::array<double, tesk::constellation_voices::FRAME_LEN> full;
  bank.write_frame(full);

  const Frame f = sky.frame();
  // The bank's records are 17 values apart and the sky's 13, so the last four of each record are
  // dropped.
  for (int i = 0; i < 16; ++i)
    for (int k = 0; k < 13; ++k) EXPECT_EQ(f[13 * i + k], float(full[17 * i + k])) << i << "," << k;
  EXPECT_EQ(f[LEVEL], 0.98f);
  EXPECT_EQ(f[RELEASE], 1000000.25f);
}

struct IgnoredOn {
  uint32_t note;
  float velocity;
  double time, rotation;
};

TEST(Sky, BadNoteOnsChangeNothing) {
  // 1e39 is finite as a double but beyond the largest float, about 3.4e38, so it is refused like
  // an infinity. Note 128 is the first past the valid range.
  const IgnoredOn cases[] = {
      {128, 1.0f, 0.0, 0.0}, {0xffffffffu, 1.0f, 0.0, 0.0},
      {60, NaNf, 0.0, 0.0},  {60, std::numeric_limits<float>::infinity(), 0.0, 0.0},
      {60, 1.0f, 1e39, 0.0}, {60, 1.0f, -1e39, 0.0}, {60, 1.0f, double(NaNf), 0.0},
      {60, 1.0f, 0.0, INF},  {60, 1.0f, 0.0, double(NaNf)},
      {60, 0.0f, 1e39, 0.0},  // a bad time is ignored before the note-off path
  };
  for (const IgnoredOn& c : cases) {
    const Sky sky;
    tesk_sky_on(sky.handle, 60, 1.0f, 0.0, 0.0);  // held, so a stray note-off would show
    const Frame before = sky.frame();
    tesk_sky_on(sky.handle, c.note, c.velocity, c.time, c.rotation);
    EXPECT_EQ(sky.frame(), before) << c.note << " " << c.velocity << " " << c.time << " " << c.rotation;
  }
}

TEST(Sky, BadNoteOffsChangeNothing) {
  const Sky sky;
  tesk_sky_on(sky.handle, 127, 1.0f, 0.0, 0.0);
  const Frame before = sky.frame();
  tesk_sky_off(sky.handle, 127 + 128, 1.0);  // would alias 127 if the note were wrapped
  tesk_sky_off(sky.handle, 128, 1.0);
  tesk_sky_off(sky.handle, 127, 1e39);
  tesk_sky_off(sky.handle, 127, double(NaNf));
  EXPECT_EQ(sky.frame(), before);
  // A valid note-off at the end shows that the light was still held and could be released, so the
  // unchanged frame above means something.
  tesk_sky_off(sky.handle, 127, 3.0);
  EXPECT_EQ(sky.frame()[RELEASE], 3.0f);
}

TEST(Sky, ZeroOrNegativeVelocityReleases) {
  for (float velocity : {0.0f, -0.0f, -0.5f}) {
    const Sky sky;
    tesk_sky_on(sky.handle, 60, 1.0f, 0.0, 0.0);
    tesk_sky_on(sky.handle, 60, velocity, 2.5, 0.0);
    const Frame f = sky.frame();
    EXPECT_EQ(f[RELEASE], 2.5f) << velocity;
    // Light 1 still has the start time of a fresh sky.
    EXPECT_EQ(f[13 + START], -10.0f) << velocity;  // no new light
  }
}

TEST(Sky, NoteOffOfAReusedLightLeavesItAlone) {
  const Sky sky;
  // Seventeen notes for 16 lights: the last, note 56 at time 16, takes light 0 from note 40. Its
  // held release time is 16 + 1000000, which a late note-off for 40 must not touch.
  for (uint32_t n = 0; n < 17; ++n) tesk_sky_on(sky.handle, 40 + n, 1.0f, n, 0.0);
  tesk_sky_off(sky.handle, 40, 20.0);
  EXPECT_EQ(sky.frame()[RELEASE], 1000016.0f);
  tesk_sky_off(sky.handle, 56, 21.0);
  EXPECT_EQ(sky.frame()[RELEASE], 21.0f);
}

}  // namespace
