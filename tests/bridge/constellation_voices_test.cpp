/*
 * Checks the constellation voice bank through its C functions and, apart from it, the HeldNotes
 * list. A test presses keys through a Bank, which owns one handle, and reads back the frame: 16
 * light records of 17 doubles, then three totals. Pressing and releasing answer the voice index
 * plus one, which leaves 0 for "nothing done". A new press can take over a light whose key is
 * still down, so the held keys and the lights are checked separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <variant>
#include <vector>

#include "bridge/constellation_voices.h"
#include "bridge/held_notes.h"
#include "bridge/tesk.h"

namespace {

constexpr double PI = std::numbers::pi;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Indices of a light record within a frame.
enum Field { X, Y, Z, START, RELEASE, LEVEL, WIDTH, SWIRL, ATTACK, SPAN, RING_SPEED, RING_WIDTH, TINT,
             // The position of a name is its offset, so the order must match the record: RELEASE
             // is 4 and CLASS, the last, is 16.
             SPIN1, SPIN2, SPIN3, CLASS };
// The totals follow the 16 records, so the first sits at 16 * 17 = 272 and the last ends the 275
// values. A reset sets HELD and NEXT back to 0 but leaves COUNT.
constexpr std::size_t HELD = 272, NEXT = 273, COUNT = 274;

// Frees its handle when the test ends, also when an ASSERT returns early. A copy would share the
// handle, and the first one destroyed would free the bank for both, so helpers take it by
// reference.
struct Bank {
  uint32_t handle = tesk_constellation_voices_new();
  ~Bank() { tesk_constellation_voices_free(handle); }

  // Returns the voice index plus one. The three spins are sent as 0, so tests that need them call
  // the C function directly.
  uint32_t on(double key, double velocity = 1.0, double time = 0.0, double rotation = 0.0) const {
    return tesk_constellation_voices_on(handle, key, velocity, time, rotation, 0.0, 0.0, 0.0);
  }
  // Copies the values, so a result stays as it was when later calls change the bank. The handle
  // must be live, because an absent one gives a null pointer.
  std::vector<double> frame() const {
    const double* f = tesk_constellation_voices_frame(handle);
    return std::vector<double>(f, f + 275);
  }
  // Takes a zero-based voice, one less than the number that on returns. Voice 1 with RELEASE reads
  // index 17 * 1 + 4 = 21 of a new copy.
  double at(uint32_t voice, Field field) const { return frame()[17 * voice + field]; }
};

TEST(ConstellationVoices, Dimensions) {
  EXPECT_EQ(tesk_constellation_voices_version(), 1u);
  EXPECT_EQ(tesk_constellation_voices_count(), 16u);
  EXPECT_EQ(tesk_constellation_voices_stride(), 17u);
  EXPECT_EQ(tesk_constellation_voices_frame_len(), 275u);
}

TEST(ConstellationVoices, FreshBankIsDark) {
  const Bank bank;
  const std::vector<double> f = bank.frame();
  // Listed in Field order. START and RELEASE are both -10 and LEVEL is 0, so an unused light has
  // neither duration nor brightness.
  const double initial[17] = {0, 1, 0, -10, -10, 0, 0.5, 0.5, 0.1, 2.0, PI / 2, 0.26, 0, 0, 0, 0, 7};
  for (int v = 0; v < 16; ++v)
    for (int k = 0; k < 17; ++k) EXPECT_EQ(f[17 * v + k], initial[k]) << v << "," << k;
  EXPECT_EQ(f[HELD], 0.0);
  EXPECT_EQ(f[NEXT], 0.0);
  EXPECT_EQ(f[COUNT], 0.0);
}

TEST(ConstellationVoices, MiddleCRecord) {
  const Bank bank;
  EXPECT_EQ(tesk_constellation_voices_on(bank.handle, 60, 1, 0, 0, 0.1, -0.2, 0.3), 1u);
  const std::vector<double> f = bank.frame();
  // The polar angle runs from PI at the bottom to 0 at the top. Key 60 is 36/76 of the way up, so
  // theta is about 1.653 and Y about -0.083, just below the equator.
  const double theta = (1 - 36.0 / 76.0) * PI;
  // A held note has no release time yet, so RELEASE holds the start time plus 1000000 until the
  // key is let go.
  const double expected[17] = {std::sin(theta) * std::cos(PI / 6), std::cos(theta), std::sin(theta) * std::sin(PI / 6),
                               0, 1000000, 1.12 * 0.875, 1.15 * 0.64, 0.675, 0.10, 1.6, PI / 2, 0.26, 0.075,
                               0.1, -0.2, 0.3, 6};
  for (int k = 0; k < 17; ++k) EXPECT_NEAR(f[k], expected[k], 1e-12) << k;
  EXPECT_EQ(f[HELD], 1.0);
  EXPECT_EQ(f[NEXT], 1.0);
  EXPECT_EQ(f[COUNT], 1.0);
  EXPECT_EQ(tesk_constellation_voices_has(bank.handle, 60), 1u);
  EXPECT_EQ(tesk_constellation_voices_has(bank.handle, 61), 0u);
  EXPECT_EQ(tesk_constellation_voices_held(bank.handle), 1u);
}

TEST(ConstellationVoices, RotationTurnsTheDirectionAboutTheVerticalAxis) {
  const Bank bank;
  // At rotation 0 this key has azimuth PI / 6. Rotation is subtracted, so turning by PI / 6 brings
  // it to azimuth 0, where Z vanishes and X is the full sin(theta).
  bank.on(60, 1, 0, PI / 6);
  const double theta = (1 - 36.0 / 76.0) * PI;
  EXPECT_NEAR(bank.at(0, X), std::sin(theta), 1e-12);
  EXPECT_NEAR(bank.at(0, Z), 0.0, 1e-12);
}

double azimuth(const Bank& bank, uint32_t voice) { return std::atan2(bank.at(voice, Z), bank.at(voice, X)); }

TEST(ConstellationVoices, PitchClassSetsTheAzimuthAndHeightTheElevation) {
  const Bank bank;
  // Six presses fit in the 16 voices, so a key's place in this list is its voice index: 71 is
  // voice 1 and 72 is voice 5.
  for (double key : {60.0, 71.0, 69.0, -3.0, 57.0, 72.0}) bank.on(key, 1, 0, 0);
  EXPECT_NEAR(azimuth(bank, 0), PI / 6, 1e-12);      // pitch class 0
  EXPECT_NEAR(azimuth(bank, 1), 5 * PI / 6, 1e-12);  // pitch class 11
  // The remainder -3 % 12 is -3 in C++, so the class has to be wrapped up to 9. The key also sits
  // at the pole, where X and Z are tiny and only their ratio carries the angle, hence the wider
  // tolerance.
  EXPECT_NEAR(azimuth(bank, 3), azimuth(bank, 2), 1e-9);  // -3 is pitch class 9, like 69
  EXPECT_NEAR(azimuth(bank, 4), azimuth(bank, 2), 1e-12);
  EXPECT_NEAR(azimuth(bank, 5), azimuth(bank, 0), 1e-12);
  EXPECT_GT(bank.at(5, Y), bank.at(0, Y));  // higher notes sit higher
  EXPECT_NEAR(bank.at(3, Y), -1.0, 1e-12);  // the lowest notes at the bottom pole
}

// The swirl is positive for an even rounded key and negative for an odd one. The class is 7 around
// key 62, halfway up, and falls to 0 towards both ends.
struct ShapeCase {
  double key;
  double swirl_sign;
  double latitude_class;
};

TEST(ConstellationVoices, SwirlByRoundedKeyAndClassByLatitude) {
  // The fractional keys tell rounding methods apart. Rounding halves away from zero would take
  // -2.5 to -3, which is odd. Adding 0.5 and flooring would take 0.49999999999999994 to 1, because
  // the sum itself rounds to 1.0.
  const ShapeCase cases[] = {
      {24, +1, 0},   {98, +1, 0}, {94, +1, 1}, {88, +1, 2}, {84, +1, 3}, {80, +1, 4},
      {71.5, +1, 5}, {60, +1, 6}, {62, +1, 7}, {61, -1, 7}, {-50, +1, 0}, {200, +1, 0},
      {60.5, -1, 7},  // halves round up, to 61
      {59.5, +1, 6},  // to 60
      {-2.5, +1, 0},  // to -2
      {0.49999999999999994, +1, 0},
  };
  for (const ShapeCase& c : cases) {
    // A new bank for each case keeps the note under test in voice 0.
    const Bank bank;
    bank.on(c.key);
    EXPECT_EQ(std::copysign(1.0, bank.at(0, SWIRL)), c.swirl_sign) << c.key;
    EXPECT_EQ(bank.at(0, CLASS), c.latitude_class) << c.key;
  }
}

TEST(ConstellationVoices, VelocityIsClampedAndNonFiniteInputsGetDefaults) {
  struct Case {
    double key, velocity;
    double level, tint;
  };
  // Velocity scales the level as (0.68 + 0.44 * v) * 0.875 and the tint as v * 0.075. A non-finite
  // velocity counts as 0.7, giving about 0.8645 and 0.0525, so INF is not clamped to 1 as 2.0 is.
  const Case cases[] = {
      {60, 2.0, 1.12 * 0.875, 0.075},
      {60, -1.0, 0.68 * 0.875, 0.0},
      {60, INF, (0.68 + 0.44 * 0.7) * 0.875, 0.7 * 0.075},
      {60, NaN, (0.68 + 0.44 * 0.7) * 0.875, 0.7 * 0.075},
      {NaN, 1.0, 1.12 * 0.875, 0.075},  // geometry of key 60
      {-INF, 1.0, 1.12 * 0.875, 0.075},
  };
  for (const Case& c : cases) {
    const Bank bank;
    bank.on(c.key, c.velocity);
    EXPECT_NEAR(bank.at(0, LEVEL), c.level, 1e-12) << c.key << " " << c.velocity;
    EXPECT_NEAR(bank.at(0, TINT), c.tint, 1e-12) << c.key << " " << c.velocity;
  }
}

TEST(ConstellationVoices, NonFiniteKeysAreHeldUnderTheirOwnKey) {
  const Bank bank;
  // The light is placed as for key 60, but the held list keeps NaN itself. NaN equals nothing
  // under ==, so the lookup needs its own rule to find it again.
  bank.on(NaN);
  bank.on(-0.0);
  EXPECT_EQ(tesk_constellation_voices_has(bank.handle, NaN), 1u);
  EXPECT_EQ(tesk_constellation_voices_has(bank.handle, 60), 0u);
  EXPECT_EQ(tesk_constellation_voices_has(bank.handle, 0.0), 1u);
  bank.on(0.0);  // the same key as -0: replaces, does not add
  EXPECT_EQ(tesk_constellation_voices_held(bank.handle), 2u);
  EXPECT_EQ(tesk_constellation_voices_off(bank.handle, NaN, 5), 1u);
  EXPECT_EQ(bank.at(0, RELEASE), 5.0);
  EXPECT_EQ(tesk_constellation_voices_held(bank.handle), 1u);
}

TEST(ConstellationVoices, SeventeenthNoteReusesTheOldestVoice) {
  const Bank bank;
  for (int n = 0; n < 16; ++n) EXPECT_EQ(bank.on(40 + n, 1, n), uint32_t(n + 1));
  // Voices are handed out in turn, so after voice 15 comes voice 0, held or not.
  EXPECT_EQ(bank.on(80, 1, 16), 1u);  // note 1 is still held
  // The held list is not limited to 16 entries: key 40 stays in it without a light.
  EXPECT_EQ(tesk_constellation_voices_held(bank.handle), 17u);
  EXPECT_EQ(bank.at(0, RELEASE), 16 + 1000000.0);

  // The overwritten note still reports its voice, but its light now belongs to key 80.
  EXPECT_EQ(tesk_constellation_voices_off(bank.handle, 40, 20), 1u);
  // The release of key 40 must not write its time here, or it would fade the light of key 80.
  EXPECT_EQ(bank.at(0, RELEASE), 16 + 1000000.0);
  EXPECT_EQ(tesk_constellation_voices_off(bank.handle, 40, 21), 0u);
  EXPECT_EQ(tesk_constellation_voices_off(bank.handle, 80, 22), 1u);
  EXPECT_EQ(bank.at(0, RELEASE), 22.0);
  EXPECT_EQ(tesk_constellation_voices_off(bank.handle, 41, 23), 2u);
  EXPECT_EQ(bank.at(1, RELEASE), 23.0);
  // Of the 17 held keys, 40, 80 and 41 were let go. The second release of 40 found nothing and did
  // not count.
  EXPECT_EQ(tesk_constellation_voices_held(bank.handle), 14u);
  EXPECT_EQ(bank.frame()[COUNT], 17.0);
}

TEST(ConstellationVoices, PressingAHeldKeyAgainFadesItsPreviousLight) {
  const Bank bank;
  bank.on(60, 1, 0);
  // The second press takes the next voice and does not restart the first. Voice 0 gets the time of
  // this press as its release, and the key is still held once, now by voice 1.
  EXPECT_EQ(bank.on(60, 0.5, 1), 2u);
  EXPECT_EQ(bank.at(0, RELEASE), 1.0);
  EXPECT_EQ(bank.at(1, RELEASE), 1 + 1000000.0);
  EXPECT_EQ(tesk_constellation_voices_held(bank.handle), 1u);
  EXPECT_EQ(tesk_constellation_voices_off(bank.handle, 60, 2), 2u);
  EXPECT_EQ(bank.at(0, RELEASE), 1.0);
  EXPECT_EQ(bank.at(1, RELEASE), 2.0);
}

TEST(ConstellationVoices, PressingAgainLeavesAReusedLightAlone) {
  const Bank bank;
  bank.on(60, 1, 0);
  for (int n = 1; n <= 16; ++n) bank.on(70 + n, 1, n);  // the last one takes voice 0 again
  // Sixteen other presses took voices 1 to 15 and then 0, so this one gets voice 1. Key 60 was
  // last lit by voice 0, which now belongs to key 86 and must keep its release of 16 + 1000000.
  EXPECT_EQ(bank.on(60, 1, 17), 2u);
  EXPECT_EQ(bank.at(0, RELEASE), 16 + 1000000.0);
}

TEST(ConstellationVoices, ResetDarkensLightsAndKeepsTheCount) {
  const Bank bank;
  // The spins are nonzero here so that clearing them can be seen.
  tesk_constellation_voices_on(bank.handle, 60, 1, 3, 0, 1, 2, 3);
  bank.on(84, 1, 4);
  const double width = bank.at(0, WIDTH);
  tesk_constellation_voices_reset(bank.handle);

  const std::vector<double> f = bank.frame();
  EXPECT_EQ(f[HELD], 0.0);
  EXPECT_EQ(f[NEXT], 0.0);
  EXPECT_EQ(f[COUNT], 2.0);
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(f[17 * v + START], -10.0);
    EXPECT_EQ(f[17 * v + RELEASE], -10.0);
    EXPECT_EQ(f[17 * v + LEVEL], 0.0);
    EXPECT_EQ(f[17 * v + SPIN1] + f[17 * v + SPIN2] + f[17 * v + SPIN3], 0.0);
  }
  EXPECT_EQ(f[WIDTH], width);  // shape values are left as they were
  EXPECT_EQ(f[CLASS], 6.0);

  EXPECT_EQ(tesk_constellation_voices_off(bank.handle, 60, 5), 0u);
  // The voice index starts over after a reset, so the first press gets voice 0 again.
  EXPECT_EQ(bank.on(50), 1u);
}

TEST(ConstellationVoices, ResetSpinsTouchesOnlyTheSpins) {
  const Bank bank;
  tesk_constellation_voices_on(bank.handle, 60, 1, 3, 0, 1, 2, 3);
  // Comparing the whole frame also catches a change to another field or to the totals.
  std::vector<double> expected = bank.frame();
  expected[SPIN1] = expected[SPIN2] = expected[SPIN3] = 0.0;
  tesk_constellation_voices_reset_spins(bank.handle);
  EXPECT_EQ(bank.frame(), expected);
}

TEST(ConstellationVoicesHandles, FreedHandlesAreAbsentAndNeverReused) {
  // Counts are compared with this starting value, so banks already live on the thread do not
  // matter.
  const std::size_t live = tesk_constellation_voices_live();
  const uint32_t a = tesk_constellation_voices_new();
  const uint32_t b = tesk_constellation_voices_new();
  EXPECT_NE(a, 0u);
  EXPECT_GT(b, a);
  EXPECT_EQ(tesk_constellation_voices_live(), live + 2);
  tesk_constellation_voices_on(a, 60, 1, 0, 0, 0, 0, 0);
  tesk_constellation_voices_free(a);
  // Freeing a handle twice must not lower the live count a second time.
  tesk_constellation_voices_free(a);
  EXPECT_EQ(tesk_constellation_voices_live(), live + 1);

  // A freed handle, zero and a number not handed out are treated alike: queries answer 0 or null
  // and the resets do nothing.
  for (uint32_t absent : {a, 0u, 0xffffffffu}) {
    EXPECT_EQ(tesk_constellation_voices_on(absent, 60, 1, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(tesk_constellation_voices_off(absent, 60, 1), 0u);
    EXPECT_EQ(tesk_constellation_voices_has(absent, 60), 0u);
    EXPECT_EQ(tesk_constellation_voices_held(absent), 0u);
    EXPECT_EQ(tesk_constellation_voices_frame(absent), nullptr);
    tesk_constellation_voices_reset(absent);
    tesk_constellation_voices_reset_spins(absent);
  }
  const uint32_t c = tesk_constellation_voices_new();
  EXPECT_GT(c, b);
  EXPECT_EQ(tesk_constellation_voices_held(c), 0u);
  tesk_constellation_voices_free(b);
  tesk_constellation_voices_free(c);
  EXPECT_EQ(tesk_constellation_voices_live(), live);
}

TEST(ConstellationVoicesHandles, FrameBufferStaysPutWhileOtherBanksComeAndGo) {
  const Bank bank;
  bank.on(60, 1, 7);
  // The pointer is kept across 200 creations and removals. If the frames moved when the registry
  // grew, the read of START below would go through a dangling pointer.
  const double* frame = tesk_constellation_voices_frame(bank.handle);
  std::vector<uint32_t> others;
  for (int n = 0; n < 200; ++n) others.push_back(tesk_constellation_voices_new());
  for (uint32_t h : others) tesk_constellation_voices_free(h);
  EXPECT_EQ(frame[START], 7.0);
  EXPECT_EQ(tesk_constellation_voices_frame(bank.handle), frame);
}

TEST(ConstellationVoicesHandles, EachThreadHasItsOwnRegistry) {
  const Bank bank;
  bank.on(60);
  // These starting values differ from the expected results, so the checks fail if the thread does
  // not assign them.
  std::size_t live_there = 99, held_there = 99;
  uint32_t first_there = 0;
  const double* frame_there = &PI;
  std::thread([&] {
    live_there = tesk_constellation_voices_live();
    held_there = tesk_constellation_voices_held(bank.handle);
    frame_there = tesk_constellation_voices_frame(bank.handle);
    first_there = tesk_constellation_voices_new();
  }).join();
  EXPECT_EQ(live_there, 0u);
  EXPECT_EQ(held_there, 0u);
  EXPECT_EQ(frame_there, nullptr);
  EXPECT_EQ(first_there, 1u);  // that thread's counter, and its bank went with the thread
  EXPECT_EQ(tesk_constellation_voices_held(bank.handle), 1u);
}

namespace hn = tesk::held_notes;

// Key and voice are what the tests read back to tell one payload from another.
hn::HeldNote payload(double key, uint32_t voice) { return hn::HeldNote{key, 1, key, 0, voice, voice + 1u}; }

TEST(HeldNotes, KeepsPressOrderAndOrderNumbers) {
  hn::HeldNotes held;
  // Keys 10, 11 and 12 get order numbers 1, 2 and 3 and voices 0, 1 and 2.
  for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(std::holds_alternative<hn::Pressed>(held.apply(hn::Press{10.0 + n, payload(10.0 + n, n)})));

  // Pressing a held key hands back the old payload and keeps its order number, so the size stays
  // 3.
  const hn::Report replaced = held.apply(hn::Press{11, payload(11, 7)});
  ASSERT_TRUE(std::holds_alternative<hn::Replaced>(replaced));
  EXPECT_EQ(std::get<hn::Replaced>(replaced).old.voice, 1u);
  EXPECT_EQ(std::get<hn::Replaced>(replaced).order, 2u);
  EXPECT_EQ(held.size(), 3u);

  const hn::Report first = held.apply(hn::ReleaseOrder{1});
  ASSERT_TRUE(std::holds_alternative<hn::Released>(first));
  EXPECT_EQ(std::get<hn::Released>(first).payload.key, 10.0);
  // Key 10 is gone after its release by order, so neither its order number nor its key finds it.
  EXPECT_TRUE(std::holds_alternative<hn::NotHeld>(held.apply(hn::ReleaseOrder{1})));
  EXPECT_TRUE(std::holds_alternative<hn::NotHeld>(held.apply(hn::ReleaseKey{10})));

  const hn::Report cleared = held.apply(hn::Clear{});
  ASSERT_TRUE(std::holds_alternative<hn::Cleared>(cleared));
  const auto& payloads = std::get<hn::Cleared>(cleared).payloads;
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].voice, 7u);  // replaced in place, so still ahead of key 12
  EXPECT_EQ(payloads[1].key, 12.0);
  EXPECT_EQ(held.size(), 0u);

  // The order counter survives a clear.
  held.apply(hn::Press{20, payload(20, 0)});
  const hn::Report next = held.apply(hn::ReleaseKey{20});
  ASSERT_TRUE(std::holds_alternative<hn::Released>(next));
  // Numbers 1 to 3 went to the first three presses and replacing key 11 used none, so key 20 gets
  // 4.
  EXPECT_EQ(std::get<hn::Released>(next).order, 4u);
}

TEST(HeldNotes, ReleaseByKeyTakesTheFirstMatchIncludingNaN) {
  hn::HeldNotes held;
  held.apply(hn::Press{NaN, payload(NaN, 0)});
  held.apply(hn::Press{5, payload(5, 1)});
  EXPECT_TRUE(held.holds(NaN));
  // NaN must match the NaN already held. Otherwise this would add a second entry, and the release
  // below would return voice 0 instead of 2.
  EXPECT_TRUE(std::holds_alternative<hn::Replaced>(held.apply(hn::Press{NaN, payload(NaN, 2)})));
  const hn::Report r = held.apply(hn::ReleaseKey{NaN});
  ASSERT_TRUE(std::holds_alternative<hn::Released>(r));
  EXPECT_EQ(std::get<hn::Released>(r).payload.voice, 2u);
  EXPECT_FALSE(held.holds(NaN));
  EXPECT_TRUE(held.holds(5));
}

}  // namespace
