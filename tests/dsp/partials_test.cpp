/*
 * Plays notes on banks of sinusoidal partials and compares both the sound and the banks' public
 * state with formulas worked out here in double precision. A Profile describes the note, start()
 * turns it into amplitudes and players, release() sets the time of the key up, and sample() or
 * render() advances the bank. Control runs on the first frame of each 32-frame block and sets
 * rotations and gain targets, and the frames in between ramp the gains towards them. Many tests
 * therefore stop one frame into a block or exactly at its end, where the state has a simple closed
 * form. Time is passed in by the caller, so a bank must be given frames on the same clock as its
 * onset.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "dsp/partials.h"
#include "tests/dsp/simd_forms.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace tesk::partials;

constexpr double RATE = 48000.0;
constexpr double TWO_PI = 2.0 * std::numbers::pi;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The base note that tests alter one setting at a time: one player, a finger of no width and full
// level. At position 0.2 partial k is shaped by sin(0.2 pi k), which is first zero at k = 5, so
// the default four partials all sound.
Profile pluck(std::size_t partials = 4) {
  Profile p;
  p.excitation = Pluck{0.0f};
  p.position = 0.2f;
  p.partials = partials;
  p.players = 1;
  p.level = 1.0f;
  return p;
}

Profile bow(std::size_t partials = 4) {
  Profile p = pluck(partials);
  p.excitation = Bow{0.0f};
  return p;
}

// Renders frames [first, last) on the engine clock and returns them.
std::vector<float> render(Bank& bank, std::size_t first, std::size_t last) {
  std::vector<float> out;
  // Times are absolute frame numbers over the rate, so consecutive calls continue one note as long
  // as each starts where the last ended. An empty range leaves the bank untouched.
  for (std::size_t n = first; n < last; ++n) out.push_back(bank.sample(static_cast<double>(n) / RATE));
  return out;
}

struct Validity {
  const char* name;
  std::function<void(Profile&)> change;
  bool valid;
};

// Limits are tried on both sides where they are inclusive, such as 128 and 129 partials. NaN and
// infinity are rejected, while negative zero passes because it compares equal to zero. Body
// entries at or past body_count have no say in the result.
TEST(PartialsProfile, Validity) {
  const Validity cases[] = {
      {"plain pluck", [](Profile&) {}, true},
      {"no partials", [](Profile& p) { p.partials = 0; }, false},
      {"128 partials", [](Profile& p) { p.partials = 128; }, true},
      {"129 partials", [](Profile& p) { p.partials = 129; }, false},
      {"no players", [](Profile& p) { p.players = 0; }, false},
      {"five players", [](Profile& p) { p.players = 5; }, false},
      {"eight resonances", [](Profile& p) { p.body_count = 8; p.body.fill({100.0f, 1.0f, 1.0f}); }, true},
      {"nine resonances", [](Profile& p) { p.body_count = 9; }, false},
      {"position at the middle", [](Profile& p) { p.position = 0.5f; }, true},
      {"position past the middle", [](Profile& p) { p.position = 0.51f; }, false},
      {"negative position", [](Profile& p) { p.position = -0.01f; }, false},
      {"width at the middle", [](Profile& p) { p.excitation = Pluck{0.5f}; }, true},
      {"width past the middle", [](Profile& p) { p.excitation = Pluck{0.6f}; }, false},
      {"bow of two seconds", [](Profile& p) { p.excitation = Bow{2.0f}; }, true},
      {"bow of negative attack", [](Profile& p) { p.excitation = Bow{-1.0f}; }, false},
      {"negative detune", [](Profile& p) { p.detune = -1.0f; }, false},
      {"negative zero detune", [](Profile& p) { p.detune = -0.0f; }, true},
      {"infinite level", [](Profile& p) { p.level = INF; }, false},
      {"stiffness not a number", [](Profile& p) { p.stiffness = NaN; }, false},
      {"negative release b3", [](Profile& p) { p.release.b3 = -1e-9f; }, false},
      {"infinite fret hz", [](Profile& p) { p.fret.hz = INF; }, false},
      {"pickup at the middle", [](Profile& p) { p.pickup = 0.5f; }, true},
      {"pickup past the middle", [](Profile& p) { p.pickup = 0.7f; }, false},
      {"resonance of zero hz", [](Profile& p) { p.body_count = 1; p.body[0] = {0.0f, 1.0f, 1.0f}; }, false},
      {"resonance of zero q", [](Profile& p) { p.body_count = 1; p.body[0] = {100.0f, 0.0f, 1.0f}; }, false},
      {"resonance of zero gain", [](Profile& p) { p.body_count = 1; p.body[0] = {100.0f, 1.0f, 0.0f}; }, true},
      {"unused resonance is not read", [](Profile& p) { p.body[3] = {NaN, NaN, NaN}; }, true},
  };
  for (const Validity& c : cases) {
    // Each case starts from a fresh valid pluck, so its one change alone decides the result.
    Profile p = pluck();
    c.change(p);
    EXPECT_EQ(p.valid(), c.valid) << c.name;
  }
}

struct Played {
  double f0;
  std::size_t partials;
  float stiffness;
  std::size_t expected;
};

// Partials are counted at their stretched frequency, k f0 sqrt(1 + B k^2). With f0 = 1000 and B =
// 0.01 the tenth lies at 14142 Hz and fits below the limit, while the eleventh does not.
TEST(PartialsBank, PlaysOnlyPartialsBelowTheLimit) {
  // The limit at 48 kHz is 16000 / 1.1 = 14545 Hz.
  const Played cases[] = {
      {100.0, 128, 0.0f, 128},
      {1000.0, 128, 0.0f, 14},
      {1000.0, 128, 0.01f, 10},  // 11 sqrt(1 + 0.01 * 121) = 16.35 kHz
      {1000.0, 6, 0.0f, 6},
      {8000.0, 128, 0.0f, 1},   // the second partial is already past
      {20000.0, 128, 0.0f, 1},  // even the first is; one is kept
  };
  // One bank takes the cases in turn, so the count must be able to rise again after a note that
  // played fewer partials.
  Bank bank(RATE);
  for (const Played& c : cases) {
    Profile p = pluck(c.partials);
    p.stiffness = c.stiffness;
    bank.start(p, c.f0, 0.0);
    EXPECT_EQ(bank.played, c.expected) << c.f0 << " Hz, B " << c.stiffness;
  }
}

struct Shape {
  const char* name;
  Profile profile;
  std::array<float, 4> expected;
};

// A pluck gives partial k the weight sin(pi k position) / k^2 and a bow the same sine over k,
// scaled so that the first partial comes to 1 here. At the middle a pluck's third partial is
// therefore -1/9 and a bow's -1/3. A finger of width 0.5 multiplies the third by a further -1/3
// relative to the first, giving 1/27.
TEST(PartialsBank, AmplitudesFollowExcitationAndPickup) {
  Profile centre = pluck();
  centre.position = 0.5f;
  Profile wide = centre;
  wide.excitation = Pluck{0.5f};
  Profile bowed = bow();
  bowed.position = 0.5f;
  Profile picked = pluck();
  picked.position = 0.25f;
  picked.pickup = 0.5f;
  // A pickup at 0 sits on a node of every partial, so the first one is zero too. The scaling must
  // then give zeros and not the NaN of a division by zero.
  Profile dead = pluck();
  dead.pickup = 0.0f;
  const Shape cases[] = {
      {"pluck at the middle", centre, {1.0f, 0.0f, -1.0f / 9.0f, 0.0f}},
      {"wide finger at the middle", wide, {1.0f, 0.0f, 1.0f / 27.0f, 0.0f}},
      {"bow at the middle", bowed, {1.0f, 0.0f, -1.0f / 3.0f, 0.0f}},
      {"pickup at the middle", picked, {1.0f, 0.0f, -1.0f / 3.0f, 0.0f}},
      {"pickup at the bridge", dead, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  Bank bank(RATE);
  for (const Shape& c : cases) {
    bank.start(c.profile, 110.0, 0.0);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(bank.amplitude[k], c.expected[k], 1e-6) << c.name << " " << k;
  }
}

// A bank keeps its shape across restrikes of one profile; a note whose shape differs in any one
// of its inputs must take the shape a new bank would.
TEST(PartialsBank, RestrikeTakesTheShapeOfItsProfile) {
  Profile base = pluck(8);
  base.excitation = Pluck{0.05f};
  base.pickup = 0.3f;
  const std::pair<const char*, std::function<void(Profile&)>> cases[] = {
      {"the same shape, another level", [](Profile& p) { p.level = 0.3f; }},
      {"position", [](Profile& p) { p.position = 0.3f; }},
      {"width", [](Profile& p) { p.excitation = Pluck{0.1f}; }},
      {"bow", [](Profile& p) { p.excitation = Bow{0.0f}; }},
      {"pickup position", [](Profile& p) { p.pickup = 0.2f; }},
      {"no pickup", [](Profile& p) { p.pickup.reset(); }},
      {"fewer partials", [](Profile& p) { p.partials = 5; }},
      {"more partials", [](Profile& p) { p.partials = 12; }},
  };
  for (const auto& [name, change] : cases) {
    Profile next = base;
    change(next);
    // Both directions are played, so a kept shape is tested when a setting changes and when it
    // changes back, and when the number of partials grows as well as shrinks.
    for (const auto& [from, to] : {std::pair{base, next}, std::pair{next, base}}) {
      Bank restruck(RATE), fresh(RATE);
      restruck.start(from, 110.0, 0.0);
      restruck.start(to, 220.0, 1.0);
      fresh.start(to, 220.0, 1.0);
      // The whole container is compared exactly, so an amplitude left over from the longer of two
      // notes would show.
      EXPECT_EQ(restruck.amplitude, fresh.amplitude) << name;
    }
  }
}

TEST(PartialsBank, PluckStartsAtZeroAndRisesOverTheFirstBlock) {
  Bank bank(RATE);
  Profile p = pluck(1);
  p.level = 0.5f;
  bank.start(p, 440.0, 0.0);
  const std::vector<float> out = render(bank, 0, 4800);
  const double w = TWO_PI * 440.0 / RATE;
  for (std::size_t n = 0; n < out.size(); ++n) {
    // The phasor turns before it is read, so frame n holds the sine of n + 1 turns. The gain takes
    // its step first too: frame 0 sounds at 1/32 of full gain and frame 31 is the first at full
    // gain.
    const double ramp = std::min((n + 1.0) / 32.0, 1.0);
    ASSERT_NEAR(out[n], 0.5 * ramp * std::sin(w * (n + 1.0)), 2e-5) << n;
  }
}

// Two players with no detune or stagger move in phase, each at half the level, so their sum must
// match one player at full level.
TEST(PartialsBank, PlayersShareTheLevel) {
  Bank one(RATE), two(RATE);
  Profile p = pluck(3);
  one.start(p, 220.0, 0.0);
  p.players = 2;
  two.start(p, 220.0, 0.0);
  const std::vector<float> a = render(one, 0, 2000), b = render(two, 0, 2000);
  for (std::size_t n = 0; n < a.size(); ++n) ASSERT_NEAR(a[n], b[n], 1e-6) << n;
}

// One way a gain can move: a change to the base profile and the formula that its targets must then
// follow.
struct Law {
  const char* name;
  std::function<void(Profile&)> change;
  double release_at;  // seconds after the onset, or infinity
  // The target of partial k (1-based) with amplitude `amp` at frequency f, time d since the
  // onset and r since the release, before the level is applied.
  std::function<double(const Profile& p, double k, double amp, double f, double d, double r)> target;
};

// The loss in nepers per second is b1 + b3 w^2, so higher partials die sooner. With b1 = 2 and b3
// = 1e-7, a partial at 1000 Hz loses 2 + 3.95 = 5.95 per second.
double decay(Decay law, double f, double t) {
  const double w = TWO_PI * f;
  return std::exp(-t * (law.b1 + law.b3 * w * w));
}

TEST(PartialsBank, GainsFollowTheirLaws) {
  const Law cases[] = {
      {"held pluck decays per partial", [](Profile& p) { p.loss = {2.0f, 1e-7f}; }, INFINITY,
       [](const Profile& p, double, double amp, double f, double d, double) { return amp * decay(p.loss, f, d); }},
      {"released pluck adds the release law",
       [](Profile& p) {
         p.loss = {1.0f, 0.0f};
         p.release = {5.0f, 2e-7f};
       },
       0.1,
       [](const Profile& p, double, double amp, double f, double d, double r) {
         return amp * decay(p.loss, f, d) * decay(p.release, f, r);
       }},
      {"finger lets go along a smoothstep", [](Profile& p) { p.onset = 0.01f; }, INFINITY,
       [](const Profile& p, double, double amp, double, double d, double) {
         // The smoothstep is 0 at the onset, 0.5 halfway through and 1 from the end on. The clamp
         // holds it at 1, since the cubic would fall again past y = 1.
         const double y = std::clamp(d / p.onset, 0.0, 1.0);
         return amp * (3.0 - 2.0 * y) * y * y;
       }},
      {"fret slap adds a bright term that fades", [](Profile& p) { p.fret = {2.0f, 300.0f}; }, INFINITY,
       [](const Profile& p, double k, double amp, double f, double d, double) {
         // The first factor lets through partials above fret.hz and the second takes them down
         // again from about eight times fret.hz. At z = 1 they give 0.5 / 1.016 = 0.49, before the
         // 1/k^2 and the fade.
         const double z = f / p.fret.hz;
         return amp + p.fret.level * (z * z / (1.0 + z * z)) / (1.0 + z * z / 64.0) / (k * k) * std::exp(-d / 0.015);
       }},
      {"bow builds slower for higher partials", [](Profile& p) { p.excitation = Bow{0.05f}; }, INFINITY,
       [](const Profile&, double k, double amp, double, double d, double) {
         // The time constant grows by 4 percent of the attack per partial: 52 ms for the first and
         // 62 ms for the sixth with an attack of 0.05 s.
         return amp * (1.0 - std::exp(-d / (0.05 * (1.0 + 0.04 * k))));
       }},
      {"bow through a body resonance",
       [](Profile& p) {
         p.excitation = Bow{0.0f};
         p.body_count = 2;
         p.body[0] = {440.0f, 10.0f, 2.0f};
         p.body[1] = {700.0f, 3.0f, 0.5f};
       },
       INFINITY,
       [](const Profile& p, double, double amp, double f, double, double) {
         double sum = 0.0;
         for (std::size_t i = 0; i < p.body_count; ++i) {
           const Resonance& r = p.body[i];
           // x is 0 at the resonance itself, where the full gain counts. The second partial, at
           // 440 Hz, gets 2.0 from the first resonance and about 0.16 from the second, whose x is
           // -2.9 there.
           const double x = r.q * (f / r.hz - r.hz / f);
           sum += r.gain / std::sqrt(1.0 + x * x);
         }
         return amp * sum;
       }},
      {"released bow keeps no sustain law", [](Profile& p) {
         p.excitation = Bow{0.0f};
         // A loss this strong would silence the note within a fraction of a second if it were
         // applied. The bow feeds the string, so the formula leaves it out before and after the
         // release.
         p.loss = {50.0f, 1.0f};
         p.release = {3.0f, 0.0f};
       },
       0.05,
       [](const Profile& p, double, double amp, double f, double, double r) { return amp * decay(p.release, f, r); }},
  };
  const double f0 = 220.0;
  for (const Law& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = pluck(6);
    p.level = 0.8f;
    p.players = 2;
    c.change(p);
    ASSERT_TRUE(p.valid());
    Bank bank(RATE);
    bank.start(p, f0, 0.0);
    // The key up is announced before any frame is rendered. The bank has to hold the time and act
    // when its clock gets there, not at the call.
    bank.release(c.release_at);
    std::size_t rendered = 0;
    // Block numbers count from 1. Close blocks at the start catch the attacks, and the late ones
    // fall after the releases: block 200 starts at 0.133 s, which is 0.033 s after a release at
    // 0.1 s.
    for (std::size_t block : {1u, 2u, 3u, 5u, 9u, 40u, 200u, 300u, 600u}) {
      render(bank, rendered, block * CONTROL_FRAMES);
      rendered = block * CONTROL_FRAMES;
      // After a block's last frame each gain sits at the target set at the block's start.
      const double d = static_cast<double>((block - 1) * CONTROL_FRAMES) / RATE;
      const double r = std::max(d - c.release_at, 0.0);
      // Both players must hold the same gains, each half of the level: with level 0.8 the target
      // is multiplied by 0.4. The absolute part of the tolerance covers targets at or near zero,
      // where a relative bound would allow nothing.
      for (std::size_t j = 0; j < 2; ++j) {
        for (std::size_t n = 0; n < bank.played; ++n) {
          const double k = n + 1.0;
          const double expected = c.target(p, k, bank.amplitude[n], f0 * k, d, r) * p.level / 2.0;
          EXPECT_NEAR(bank.gain[j * MAX_PARTIALS + n], expected, 1e-6 + 1e-5 * std::abs(expected))
              << "block " << block << " partial " << k;
        }
      }
    }
  }
}

// While the pitch holds, a pluck's decays are stepped from block to block rather than evaluated;
// across many blocks, a fresh evaluation and the key up, every target stays within
// single-precision rounding of its formula.
TEST(PartialsBank, HeldPluckTargetsStayOnTheirFormulas) {
  Profile p = pluck(8);
  p.level = 0.8f;
  p.loss = {2.0f, 1e-7f};
  p.release = {5.0f, 2e-7f};
  p.fret = {0.5f, 300.0f};
  // The release falls exactly on a block start, frame 128000. Block 4001 begins there with r = 0,
  // so the key up must not change its target yet, and block 4002 is the first to show the release
  // law.
  const double f0 = 220.0, release_at = 4000.0 * CONTROL_FRAMES / RATE;
  Bank bank(RATE);
  bank.start(p, f0, 0.0);
  bank.release(release_at);
  std::size_t rendered = 0;
  for (std::size_t block : {2u, 3u, 100u, 256u, 257u, 258u, 259u, 600u, 3999u, 4001u, 4002u, 4100u, 4400u}) {
    // The block's first frame runs control, then takes one step of each ramp.
    const std::size_t first = (block - 1) * CONTROL_FRAMES;
    render(bank, rendered, first + 1);
    rendered = first + 1;
    const double d = static_cast<double>(first) / RATE;
    const double r = std::max(d - release_at, 0.0);
    for (std::size_t n = 0; n < bank.played; ++n) {
      const double k = n + 1.0, f = f0 * k;
      const double z = f / p.fret.hz;
      double a = bank.amplitude[n] * decay(p.loss, f, d) +
                 p.fret.level * (z * z / (1.0 + z * z)) / (1.0 + z * z / 64.0) / (k * k) * std::exp(-d / 0.015);
      if (d >= release_at) a *= decay(p.release, f, r);
      const double expected = a * p.level;
      const double gain = bank.gain[n], step = bank.step[n];
      // The block's first frame has taken one of its 32 steps, so 31 more lead to the target. This
      // reads the target without rendering the rest of the block.
      const double target = gain + (CONTROL_FRAMES - 1.0) * step;
      // The error scales with the larger of target and gain, because a ramp down from a large gain
      // carries that gain's rounding into the value worked out here.
      EXPECT_NEAR(target, expected, 4.0 * 0x1p-24 * std::max(std::abs(expected), std::abs(gain)))
          << "block " << block << " partial " << k;
    }
  }
}

// A settling glide holds its rotations once the pitch moves by no more than PITCH_HOLD of
// itself, and while it moves carries them, and the decays, from turn to turn. Through the glide's
// fast start and its long tail, every block's rotations and targets stay within that of their
// formulas at the exact pitch, and what is carried within 1e-12 of its formula at the ratio it
// is for.
TEST(PartialsBank, SettlingGlideStaysOnItsFormulas) {
  Profile p = pluck(40);
  p.level = 0.8f;
  p.stiffness = 0.0001f;
  p.loss = {2.0f, 1e-7f};
  p.fret = {0.5f, 300.0f};
  p.glide = {20.0f, 0.03f};
  const double f0 = 110.0;
  Bank bank(RATE);
  bank.start(p, f0, 0.0);
  for (std::size_t block = 1; block <= 1600; ++block) {
    const std::size_t first = (block - 1) * CONTROL_FRAMES;
    // Stops after the frame that runs control, so that the rotations and ramps of this block can
    // be read. The rest of the block is rendered at the end of the loop, which keeps the clock
    // free of gaps.
    render(bank, first, first + 1);
    const double d = static_cast<double>(first) / RATE;
    // The block that starts at the onset plays the plain pitch, and the glide enters with the next
    // one. Block 2 starts at 0.67 ms, where 19.6 of the 20 cents remain and the ratio is about
    // 1.0114.
    const double ratio = d > 0.0 ? std::exp2(p.glide.cents * std::exp(-d / p.glide.time) / 1200.0) : 1.0;
    for (std::size_t n = 0; n < bank.played; ++n) {
      // Stiffness stretches the series: partial 40 lies at 43.08 times f0, about 4739 Hz, instead
      // of 40 times.
      const double k = n + 1.0, hz = f0 * k * std::sqrt(1.0 + p.stiffness * k * k);
      const double f = hz * ratio, turn = TWO_PI * f / RATE;
      // The held pitch moves each turn by at most PITCH_HOLD of it; rounding to single precision
      // moves it by at most half a unit below 1.
      const double bound = turn * PITCH_HOLD + 0x1p-25;
      ASSERT_NEAR(bank.rot_sin[n], std::sin(turn), bound) << "block " << block << " partial " << k;
      ASSERT_NEAR(bank.rot_cos[n], std::cos(turn), bound) << "block " << block << " partial " << k;
      const double z = f / p.fret.hz;
      const double string = bank.amplitude[n] * decay(p.loss, f, d) * p.level;
      const double slap =
          p.fret.level * (z * z / (1.0 + z * z)) / (1.0 + z * z / 64.0) / (k * k) * std::exp(-d / 0.015) * p.level;
      const double gain = bank.gain[n], step = bank.step[n];
      const double target = gain + (CONTROL_FRAMES - 1.0) * step;
      // A frequency within PITCH_HOLD of f moves the decay by its exponent's share of that twice
      // over, and the slap's shape by at most twice that; targets below 1e-30 are flushed.
      const double w = TWO_PI * f;
      const double moved = PITCH_HOLD * (2.0 * d * p.loss.b3 * w * w * std::abs(string) + 2.0 * std::abs(slap));
      ASSERT_NEAR(target, string + slap,
                  4.0 * 0x1p-24 * std::max(std::abs(string + slap), std::abs(gain)) + moved + 1e-30)
          << "block " << block << " partial " << k;
      // The carried values belong to the ratio in turned, which may lag the exact one while the
      // pitch is held, so they are compared at that frequency and not at f.
      const double held = hz * bank.turned[0];
      // The turn sines and cosines are checked only while the carry says that they are in use.
      if (bank.carry[0].turns) {
        ASSERT_NEAR(bank.turn_sin[n], std::sin(TWO_PI * held / RATE), 1e-12) << "block " << block << " partial " << k;
        ASSERT_NEAR(bank.turn_cos[n], std::cos(TWO_PI * held / RATE), 1e-12) << "block " << block << " partial " << k;
      }
      const double law = decay(p.loss, held, d);
      // The bound is relative, because the decay itself shrinks towards zero over the test.
      ASSERT_NEAR(bank.decay[n], law, 1e-12 * law) << "block " << block << " partial " << k;
    }
    render(bank, first + 1, block * CONTROL_FRAMES);
  }
}

TEST(PartialsBank, ControlRunsOnceEveryBlock) {
  Bank bank(RATE);
  Profile p = pluck(3);
  p.stiffness = 0.001f;
  bank.start(p, 300.0, 0.0);
  // The turn per frame of partial k with stiffness 0.001, bent by the given semitones. Two
  // semitones raise 300 Hz to about 336.7 Hz.
  const auto rotation_of = [&](double semitones, double k) {
    return std::sin(TWO_PI * 300.0 * k * std::sqrt(1.0 + 0.001 * k * k) * std::exp2(semitones / 12.0) / RATE);
  };
  render(bank, 0, 1);
  for (std::size_t k = 1; k <= 3; ++k) EXPECT_NEAR(bank.rot_sin[k - 1], rotation_of(0.0, k), 1e-7);
  const float step = bank.step[0];
  // The bend changes after control has run for this block. Frames 1 to 31 must keep the old
  // rotation and step, and frame 32 is the first to take the new pitch.
  bank.bend = 2.0f;
  render(bank, 1, 32);
  EXPECT_NEAR(bank.rot_sin[0], rotation_of(0.0, 1), 1e-7);
  EXPECT_EQ(bank.step[0], step);
  render(bank, 32, 33);
  for (std::size_t k = 1; k <= 3; ++k) EXPECT_NEAR(bank.rot_sin[k - 1], rotation_of(2.0, k), 1e-7);
  // Frame 32 has used one frame of its block, which leaves 31 before control runs again.
  EXPECT_EQ(bank.countdown, CONTROL_FRAMES - 1);
}

TEST(PartialsBank, GlideStartsAboveTheNoteAndFalls) {
  Bank bank(RATE);
  Profile p = pluck(1);
  p.glide = {50.0f, 0.1f};
  bank.start(p, 200.0, 0.0);
  for (std::size_t block : {1u, 10u, 100u}) {
    // The blocks between those listed are not rendered. That works because the bank takes its time
    // from each call, and because finishing a block makes the next call run control, whatever
    // frame it is for. The glide is at 47.1 cents in block 10 and at 25.8 in block 100.
    render(bank, (block - 1) * CONTROL_FRAMES, (block - 1) * CONTROL_FRAMES + 1);
    const double d = static_cast<double>((block - 1) * CONTROL_FRAMES) / RATE;
    const double cents = d > 0.0 ? 50.0 * std::exp(-d / 0.1) : 0.0;
    EXPECT_NEAR(bank.rot_sin[0], std::sin(TWO_PI * 200.0 * std::exp2(cents / 1200.0) / RATE), 1e-7) << block;
    render(bank, (block - 1) * CONTROL_FRAMES + 1, block * CONTROL_FRAMES);
  }
}

// With one player there is nobody to be out of tune or late against, so the offset and delay are
// exactly 0 and the vibrato keeps its given rate and depth. The vibrato phase still depends on the
// onset.
TEST(PartialsBank, SinglePlayerIgnoresDetuneAndStaggerButNotVibratoPhase) {
  Profile p = pluck();
  p.detune = 30.0f;
  p.stagger = 1.0f;
  p.vibrato = {5.0f, 20.0f, 0.0f};
  Bank a(RATE), b(RATE);
  a.start(p, 110.0, 0.0);
  b.start(p, 110.0, 1.0);
  for (const Bank* bank : {&a, &b}) {
    EXPECT_EQ(bank->player[0].offset, 0.0f);
    EXPECT_EQ(bank->player[0].delay, 0.0f);
    EXPECT_EQ(bank->player[0].vibrato_rate, 5.0f);
    EXPECT_EQ(bank->player[0].vibrato_depth, 20.0f);
  }
  EXPECT_NE(a.player[0].vibrato_phase, b.player[0].vibrato_phase);
}

TEST(PartialsBank, StaggeredPlayerIsSilentUntilItsStart) {
  Profile p = pluck();
  p.players = 4;
  p.stagger = 0.5f;
  Bank bank(RATE);
  bank.start(p, 110.0, 0.0);
  double latest = 0.0;
  for (std::size_t j = 0; j < 4; ++j) latest = std::max(latest, static_cast<double>(bank.player[j].delay));
  // Render up to the last block whose control ran before the latest player's start.
  const auto blocks = static_cast<std::size_t>(latest * RATE) / CONTROL_FRAMES;
  render(bank, 0, blocks * CONTROL_FRAMES);
  const double last_control = static_cast<double>((blocks - 1) * CONTROL_FRAMES) / RATE;
  std::size_t started = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    const bool waiting = bank.player[j].delay > last_control;
    started += waiting ? 0 : 1;
    // None of the four partials has a zero amplitude at position 0.2, so a gain of exactly 0 means
    // that the player is still waiting.
    for (std::size_t n = 0; n < bank.played; ++n)
      EXPECT_EQ(bank.gain[j * MAX_PARTIALS + n] == 0.0f, waiting) << "player " << j << " partial " << n;
  }
  // Makes sure that the check above met both a player that had started and one that had not.
  EXPECT_GT(started, 0u);
  EXPECT_LT(started, 4u);
  // The first of these two blocks may still begin before the latest start. The second begins after
  // it, so by its end every player has a rising gain.
  render(bank, blocks * CONTROL_FRAMES, (blocks + 2) * CONTROL_FRAMES);
  for (std::size_t j = 0; j < 4; ++j) EXPECT_GT(bank.gain[j * MAX_PARTIALS], 0.0f) << j;
}

struct NoiseLaw {
  const char* name;
  Excitation excitation;
  double release_at;
  std::function<double(double d, double r)> target;  // per unit noise level
};

// The noise level is not divided among the players: with three of them the expected gain is still
// 0.5 times the law. A bow's noise begins at four times its held level, so the first target is
// 2.0.
TEST(PartialsBank, NoiseFollowsTheExcitation) {
  const NoiseLaw cases[] = {
      {"bowed noise starts strong and fades after release", Bow{0.02f}, 0.2,
       [](double d, double r) { return (1.0 + 3.0 * std::exp(-d / 0.02)) * (d >= 0.2 ? std::exp(-r / 0.05) : 1.0); }},
      {"short bow attacks are held to 5 ms", Bow{0.0f}, INFINITY,
       [](double d, double) { return 1.0 + 3.0 * std::exp(-d / 0.005); }},
      {"plucked noise decays and ignores the release", Pluck{0.0f}, 0.01,
       [](double d, double) { return std::exp(-d / 0.012); }},
  };
  for (const NoiseLaw& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = pluck();
    p.excitation = c.excitation;
    p.noise = {0.5f, 2000.0f};
    p.players = 3;
    Bank bank(RATE);
    bank.start(p, 110.0, 0.0);
    bank.release(c.release_at);
    // If this call replaced the earlier time, the bowed noise would fade from the onset on and
    // miss its targets.
    if (std::isfinite(c.release_at)) bank.release(0.0);  // only the first key up counts
    std::size_t rendered = 0;
    for (std::size_t block : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
      render(bank, rendered, block * CONTROL_FRAMES);
      rendered = block * CONTROL_FRAMES;
      const double d = static_cast<double>((block - 1) * CONTROL_FRAMES) / RATE;
      const double expected = 0.5 * c.target(d, std::max(d - c.release_at, 0.0));
      EXPECT_NEAR(bank.noise_gain, expected, 1e-6 + 1e-5 * expected) << "block " << block;
    }
  }
}

TEST(PartialsBank, SameOnsetRepeatsAndAnotherOnsetDoesNot) {
  Profile p = bow(16);
  p.players = 3;
  p.detune = 12.0f;
  p.stagger = 0.01f;
  p.vibrato = {5.0f, 10.0f, 0.1f};
  p.noise = {0.1f, 1500.0f};
  // Each call builds a new bank, so equal output can come only from the profile and the onset and
  // not from random state that an earlier note left behind.
  const auto play = [&](double onset) {
    Bank bank(RATE);
    bank.start(p, 98.0, onset);
    const auto first = static_cast<std::size_t>(onset * RATE);
    return render(bank, first, first + 9600);
  };
  EXPECT_EQ(play(0.5), play(0.5));
  EXPECT_NE(play(0.5), play(0.5 + 1.0 / RATE));
}

TEST(PartialsBank, PhasorsStayOnTheUnitCircle) {
  Profile p = bow(128);
  p.players = 4;
  p.detune = 20.0f;
  p.vibrato = {6.0f, 30.0f, 0.0f};
  Bank bank(RATE);
  bank.start(p, 41.2, 0.0);
  ASSERT_EQ(bank.played, 128u);
  render(bank, 0, 48000);  // without renormalising, single-precision rotations drift by 1e-4 a second
  // Four players of 128 partials are the most a profile allows. The magnitude is taken in double
  // precision so that the measurement adds no error of its own.
  for (std::size_t i = 0; i < SLOTS; ++i) {
    const double m = std::hypot(static_cast<double>(bank.re[i]), static_cast<double>(bank.im[i]));
    ASSERT_NEAR(m, 1.0, 1e-6) << i;
  }
}

// Within a block each frame is the sum over every played partial of its phasor's imaginary part
// times its ramped gain. A group of eight whose gains and steps are all 0 rests: it adds nothing
// and its phasors wait. Resting groups here fall between sounding ones, at a player's end and
// in part of a group; lanes past the last played partial stay as they are.
TEST(PartialsBank, FramesSumTheSoundingPartials) {
  Profile p = pluck(61);  // seven groups of eight and one of five per player
  p.players = 2;
  p.detune = 5.0f;
  // Slot index of the first lane of group g of player j. The last group of a player starts at lane
  // 56 and has five played lanes, 56 to 60.
  const auto group = [](std::size_t j, std::size_t g) { return j * MAX_PARTIALS + g * 8; };
  const auto silence = [&](Bank& bank, std::size_t j, std::size_t g, std::size_t lanes) {
    std::fill_n(&bank.gain[group(j, g)], lanes, 0.0f);
    std::fill_n(&bank.step[group(j, g)], lanes, 0.0f);
  };
  struct Rest {
    const char* name;
    std::function<void(Bank&)> silence;
  };
  const Rest cases[] = {
      {"some groups of each player",
       [&](Bank& bank) {
         for (std::size_t g : {1u, 3u}) silence(bank, 0, g, 8);
         silence(bank, 1, 7, 5);
         silence(bank, 1, 4, 4);  // half a group silent: it still turns
       }},
      {"the first player wholly", [&](Bank& bank) { silence(bank, 0, 0, 61); }},
      {"every player wholly",
       [&](Bank& bank) {
         silence(bank, 0, 0, 61);
         silence(bank, 1, 0, 61);
       }},
  };
  for (const Rest& rest : cases) {
    SCOPED_TRACE(rest.name);
    tesk::test::in_both_forms<std::vector<float>>([&](bool wide, std::vector<float>& frames) {
      Bank bank(RATE);
      bank.start(p, 110.0, 0.0);
      ASSERT_EQ(bank.played, 61u);
      // Lanes past the played ones hold what an earlier note left.
      bank.re.fill(0.6f);
      bank.im.fill(0.8f);
      bank.rot_sin.fill(0.1f);
      bank.start(p, 110.0, 0.0);
      // Lanes 61 to 63 share the first player's last group but are not played. Their gains are
      // nonzero, so a group that rests must be recognised by its played lanes alone, and these
      // lanes must not be heard.
      for (std::size_t l = 61; l < 64; ++l) bank.gain[l] = bank.step[l] = 0.25f;
      render(bank, 0, 33);  // control ran at frame 32
      rest.silence(bank);
      const Bank before = bank;
      // States the rule for resting on the state before the run: one nonzero gain or step among a
      // group's played lanes keeps the whole group turning, as with the group that is half silent.
      const auto rests = [&](std::size_t j, std::size_t n) {
        const std::size_t first = group(j, n / 8);
        for (std::size_t l = first; l < first + 8 && l < j * MAX_PARTIALS + bank.played; ++l)
          if (before.gain[l] != 0.0f || before.step[l] != 0.0f) return false;
        return true;
      };
      std::vector<double> re(SLOTS), im(SLOTS), gain(SLOTS);
      for (std::size_t i = 0; i < SLOTS; ++i) re[i] = before.re[i], im[i] = before.im[i], gain[i] = before.gain[i];
      frames = render(bank, 33, 63);  // the block's end would renormalise every phasor
      // The sum of the largest gains that the 30 frames can reach. The tolerance is measured
      // against this and not against the frame, since partials that cancel leave a small frame
      // with the rounding of large terms.
      double scale = 0.0;
      for (std::size_t i = 0; i < SLOTS; ++i) scale += std::abs(before.gain[i]) + 30.0 * std::abs(before.step[i]);
      for (std::size_t f = 0; f < frames.size(); ++f) {
        double sum = 0.0;
        for (std::size_t j = 0; j < 2; ++j) {
          for (std::size_t n = 0; n < bank.played; ++n) {
            const std::size_t i = j * MAX_PARTIALS + n;
            if (rests(j, n)) continue;
            const double c = before.rot_cos[i], s = before.rot_sin[i];
            // Follows the bank's order for a frame: turn the phasor, step the gain, then multiply.
            // The new real part waits in r because the imaginary part still needs the old one.
            const double r = re[i] * c - im[i] * s;
            im[i] = re[i] * s + im[i] * c;
            re[i] = r;
            gain[i] += before.step[i];
            sum += im[i] * gain[i];
          }
        }
        ASSERT_NEAR(frames[f], sum, 1e-5 * scale) << wide << " frame " << f;
      }
      for (std::size_t j = 0; j < 2; ++j) {
        for (std::size_t n = 0; n < bank.played; ++n) {
          const std::size_t i = j * MAX_PARTIALS + n;
          // Resting phasors are compared exactly: even one turn, or a correction of their length,
          // would show.
          if (!rests(j, n)) continue;
          EXPECT_EQ(bank.re[i], before.re[i]) << wide << " player " << j << " partial " << n;
          EXPECT_EQ(bank.im[i], before.im[i]) << wide << " player " << j << " partial " << n;
        }
      }
      for (std::size_t l = 61; l < 64; ++l) {
        EXPECT_EQ(bank.re[l], before.re[l]) << wide << " lane " << l;
        EXPECT_EQ(bank.gain[l], before.gain[l]) << wide << " lane " << l;
      }
    });
  }
}

TEST(PartialsBank, DecayedPartialsLeaveNoDenormals) {
  Profile p = pluck(128);
  p.players = 4;
  p.loss = {80.0f, 4e-8f};  // below 1e-38 after about 1.1 s
  p.noise = {0.2f, 800.0f};
  Bank bank(RATE);
  bank.start(p, 41.2, 0.0);
  // std::isnormal is false for zero, so zero is let in separately. Infinity and NaN fail as well.
  const auto normal_or_zero = [](float x) { return x == 0.0f || std::isnormal(x); };
  std::size_t rendered = 0;
  // The third stop is at 1.25 s, where the decay is about e^-100, or 4e-44. That is below the
  // smallest normal float but still representable as a denormal, so a gain that is not flushed
  // would be caught there.
  for (std::size_t frames : {24000u, 48000u, 60000u, 96000u}) {
    render(bank, rendered, frames);
    rendered = frames;
    for (std::size_t i = 0; i < SLOTS; ++i) {
      ASSERT_TRUE(normal_or_zero(bank.gain[i])) << frames << " frames, slot " << i << ": " << bank.gain[i];
      ASSERT_TRUE(normal_or_zero(bank.step[i])) << frames << " frames, slot " << i << ": " << bank.step[i];
    }
    EXPECT_TRUE(normal_or_zero(bank.noise_gain));
    EXPECT_TRUE(normal_or_zero(bank.noise_step));
  }
  EXPECT_EQ(bank.gain[0], 0.0f);
}

TEST(PartialsBank, IdleBankIsSilentAndCheap) {
  Bank bank(RATE);
  EXPECT_FALSE(bank.active());
  EXPECT_EQ(bank.render_cost(), 1u);
  // An idle bank must draw no random numbers and start no block, so the state is compared after
  // the silent frames.
  const std::uint32_t random = bank.random;
  for (float x : render(bank, 0, 64)) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(bank.random, random);
  EXPECT_EQ(bank.countdown, 0u);
}

TEST(PartialsBank, RenderCostCountsPlayedPartials) {
  Bank bank(RATE);
  Profile p = pluck(10);
  p.players = 3;
  bank.start(p, 110.0, 0.0);
  EXPECT_EQ(bank.render_cost(), 10u);  // ceil(30 / 4) + 2
  p = pluck(128);
  p.players = 4;
  bank.start(p, 41.2, 0.0);
  // 4 players of 128 partials give 512 / 4 + 2. The second start() replaces the first note's count
  // and does not add to it.
  EXPECT_EQ(bank.render_cost(), 130u);
}

// Runs of frames give the frames one by one, with the AVX2 forms and without: plucks with fret,
// noise, a glide and a release; a bowed section with body resonances, detuned staggered players
// and vibrato; partial counts that leave part of the last group of eight.
TEST(PartialsBank, RunsGiveTheFramesOfSingleCalls) {
  Profile plucked = pluck(29);
  plucked.loss = {1.0f, 1e-7f};
  plucked.release = {6.0f, 1e-7f};
  plucked.fret = {0.5f, 900.0f};
  plucked.noise = {0.05f, 2500.0f};
  plucked.glide = {8.0f, 0.03f};
  plucked.onset = 0.002f;
  Profile bowed = bow(45);
  bowed.excitation = Bow{0.05f};
  bowed.players = 3;
  bowed.detune = 10.0f;
  bowed.stagger = 0.02f;
  bowed.vibrato = {5.0f, 20.0f, 0.1f};
  bowed.body_count = 2;
  bowed.body[0] = {300.0f, 4.0f, 1.0f};
  bowed.body[1] = {1200.0f, 2.0f, 0.5f};
  for (const Profile* profile : {&plucked, &bowed}) {
    tesk::test::in_both_forms<std::vector<float>>([&](bool wide, std::vector<float>& frames) {
      Bank single(RATE), runs(RATE);
      // The onset falls between frames 10 and 11, so the first runs begin before it and one of
      // them crosses it.
      single.start(*profile, 110.0, 10.3 / RATE);
      runs.start(*profile, 110.0, 10.3 / RATE);
      std::vector<float> out(600, 0.25f);
      std::uint64_t f = 0;
      // The lengths put run boundaries at many places within a block: the run of 32 starts at
      // frame 6 and crosses a control point, and the run of 600 covers many blocks. The buffer
      // holds 600 frames, so no run may be longer.
      for (std::size_t n : {1u, 5u, 32u, 100u, 77u, 600u, 3u, 64u}) {
        // Both banks get the key up at the same point between runs, with a time that has already
        // passed. The repeated call on the next run changes nothing, since the first key up
        // counts.
        if (f > 400) {
          single.release(400.0 / RATE);
          runs.release(400.0 / RATE);
        }
        std::fill(out.begin(), out.end(), 0.25f);
        runs.render(f, RATE, n, out.data());
        for (std::size_t k = 0; k < n; ++k) {
          const float x = single.sample(double(f + k) / RATE);
          // render() adds to what the buffer holds, hence the 0.25 in each frame beforehand. The
          // comparison is exact, so the two paths have to round alike.
          ASSERT_EQ(out[k], 0.25f + x) << wide << " " << f + k;
          frames.push_back(x);
        }
        f += n;
      }
    });
  }
}

TEST(PartialsBank, StartAndRenderAllocateNothing) {
  Pool pool(32, RATE);
  ASSERT_EQ(pool.size(), 32u);
  Profile p = bow(128);
  p.players = 4;
  p.noise = {0.1f, 1000.0f};
  // Counting begins after the pool is built, so the memory the pool takes for its banks is left
  // out.
  tesk::test::AllocationScope scope;
  pool[31].start(p, 41.2, 0.0);
  pool[31].release(0.5);
  // Asks for no frames, so the helper's vector stays empty and allocates nothing. The frames below
  // call sample() directly because collecting them here would be counted.
  render(pool[31], 0, 0);
  for (std::size_t n = 0; n < 4800; ++n) pool[31].sample(n / RATE);
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
