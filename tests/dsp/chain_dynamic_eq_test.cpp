/*
 * Runs frames through a keyed dynamic equaliser and checks what its bands hold afterwards: the
 * gain computer's state, the gain last given to the filter, and the filter's response. A notes or
 * beat key supplies a constant level, which makes the expected reduction a hand calculation; other
 * tests drive the audio input with sine waves. The helper make flattens settings into one
 * parameter vector, and set later addresses the same layout by index. Long loops let glides and
 * envelopes settle, while the shorter ones watch the 16-frame control ticks at which the filter
 * follows the gain state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/chain/chain.h"
#include "dsp/chain/dynamic_eq.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace tesk::chain;
using namespace tesk::chain::dynamics;
using Shape = DynamicShape;
using Mode = DynamicMode;

constexpr double RATE = 48000.0;
// SELF listens to the audio being processed. NOTES and BEAT take their level from the second and
// third members of KeyInputs.
constexpr KeySource SELF{}, NOTES{KeySource::Tag::Notes}, BEAT{KeySource::Tag::Beat};

double db(double x) { return 20.0 * std::log10(x); }

float sine(double hz, int n, double amplitude = 1.0) {
  return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * n / RATE));
}

// With the default 6 dB knee, the -30 dB threshold puts the soft region between -33 and -27 dB.
struct BandSettings {
  double frequency = 2000, q = 1, threshold = -30, ratio = 2, attack = 0.01, release = 0.15, range = 6, gain = 0;
};

struct Settings {
  double knee = 6, key_highpass = 0, key_lowpass = 20000, key_decay = 0.12, key_gain = 0;
  std::vector<BandSettings> bands{BandSettings{}};
};

// Parameters are positional: five for the block, eight for each band, then the mix, so two bands
// need 5 + 16 + 1 = 22 values. Pass one option for each entry of s.bands, in the same order.
DynamicEq make(const Settings& s, std::vector<DynamicBand> options, KeySource key = SELF) {
  std::vector<double> v{s.knee, s.key_highpass, s.key_lowpass, s.key_decay, s.key_gain};
  for (const BandSettings& b : s.bands)
    v.insert(v.end(), {b.frequency, b.q, b.threshold, b.ratio, b.attack, b.release, b.range, b.gain});
  v.push_back(1.0);  // mix
  return DynamicEq(key, options, v, RATE);
}

// The band filter's gain at its own frequency.
double band_gain_db(const DynamicEq& eq, std::size_t band = 0) {
  // Reads the response at the smoothed frequency, not its target, so it stays on the centre during
  // a glide. A peak filter reaches its full gain there, which is why the callers use peak bands.
  const Band& b = eq.bands()[band];
  return db(b.filter[0].coefficients.magnitude(b.smooth[Band::FREQUENCY].current, RATE));
}

TEST(DynamicEq, GainComputerInBothModes) {
  // A notes key at a constant level is a detector held exactly at that level.
  struct Case {
    Mode mode;
    double level_db, gain_db;
  };
  // Compressing at ratio 2 has slope 1/2 - 1 = -0.5. At the threshold the knee gives -0.5 * 3 * 3
  // / 12 = -0.375 dB, and 10 dB above it the line gives -5. Expanding has slope 2 - 1 = 1 below
  // the threshold: -32 lies 5 dB under the knee's top at -27, giving -25 / 12, and -40 would give
  // -10 but the range stops it at -6.
  const Case cases[] = {
      {Mode::Compress, -40.0, 0.0},  {Mode::Compress, -33.0, 0.0},   // at and below the knee's foot
      {Mode::Compress, -30.0, -0.375}, {Mode::Compress, -20.0, -5.0},
      {Mode::Compress, -10.0, -6.0},  // -10 clamped by the range
      {Mode::Expand, -40.0, -6.0},     {Mode::Expand, -32.0, -25.0 / 12.0},
      {Mode::Expand, -27.0, 0.0},      {Mode::Expand, -10.0, 0.0},
  };
  for (const Case& c : cases) {
    DynamicEq eq = make({}, {{Shape::Peak, c.mode}}, NOTES);
    const KeyInputs level{{}, static_cast<float>(std::pow(10.0, c.level_db / 20.0)), 0.0f};
    // Two seconds of a constant key let the envelope converge to within the tolerances below.
    for (int n = 0; n < 96000; ++n) eq.process({0.0f, 0.0f}, level);
    const Band& b = eq.bands()[0];
    EXPECT_NEAR(b.gain_state, c.gain_db, 1e-4) << static_cast<int>(c.mode) << " at " << c.level_db;
    EXPECT_NEAR(b.applied_gain, c.gain_db, 2e-4) << static_cast<int>(c.mode) << " at " << c.level_db;
    EXPECT_NEAR(band_gain_db(eq), c.gain_db, 2e-4) << static_cast<int>(c.mode) << " at " << c.level_db;
  }
}

TEST(DynamicEq, RatioOneAndRangeZeroLeaveTheStaticGain) {
  // Ratio 1 makes the slope zero, and range 0 clamps any reduction to zero, so either one alone
  // must hold the gain state at exactly 0 in both modes.
  for (auto [ratio, range] : {std::pair{1.0, 6.0}, std::pair{4.0, 0.0}}) {
    for (Mode mode : {Mode::Compress, Mode::Expand}) {
      Settings s;
      s.bands[0].ratio = ratio;
      s.bands[0].range = range;
      s.bands[0].gain = 3.0;
      DynamicEq eq = make(s, {{Shape::Peak, mode}}, NOTES);
      // The loud level would trigger compression and the quiet one, -80 dB, expansion, so each
      // mode meets a level on its active side.
      for (float level : {1.0f, 1e-4f})
        for (int n = 0; n < 4800; ++n) eq.process({0.0f, 0.0f}, {{}, level, 0.0f});
      EXPECT_EQ(eq.bands()[0].gain_state, 0.0);
      EXPECT_NEAR(band_gain_db(eq), 3.0, 1e-9);
    }
  }
}

TEST(DynamicEq, DetectorsMatchTheirShapes) {
  // Analogue prototype values; the bilinear warp moves them a little near the top.
  struct Case {
    Shape shape;
    double q, hz, gain_db, tolerance;
  };
  // A peak band listens through a band-pass: at q 2 an octave off, 1 / sqrt(1 + 4 * 1.5 * 1.5) = 1
  // / sqrt(10). A high shelf listens through a high-pass and a low shelf through a low-pass, both
  // falling 40 dB a decade. The last row needs its wide tolerance because warping brings 10 kHz to
  // about -42.7 dB.
  const Case cases[] = {
      {Shape::Peak, 2.0, 1000.0, 0.0, 1e-9},          // 0 dB at the centre
      {Shape::Peak, 2.0, 2000.0, -10.0, 0.1},         // an octave off: 1 / sqrt(10)
      {Shape::Peak, 0.5, 2000.0, -1.94, 0.05},        // the band's q widens it: 4 / 5
      {Shape::HighShelf, 2.0, 1000.0, -3.01, 0.01},   // Butterworth, whatever the q
      {Shape::HighShelf, 0.3, 1000.0, -3.01, 0.01},
      {Shape::HighShelf, 0.3, 100.0, -40.0, 0.05},
      {Shape::LowShelf, 5.0, 1000.0, -3.01, 0.01},
      {Shape::LowShelf, 5.0, 100.0, 0.0, 0.01},
      {Shape::LowShelf, 5.0, 10000.0, -40.0, 3.0},
  };
  for (const Case& c : cases) {
    const auto k = detector_coefficients(c.shape, RATE, 1000.0, c.q);
    EXPECT_NEAR(db(k.magnitude(c.hz, RATE)), c.gain_db, c.tolerance)
        << static_cast<int>(c.shape) << " q " << c.q << " at " << c.hz;
  }
}

// A de-esser: a peak band at 7 kHz keyed through a 4.5 kHz key high-pass.
TEST(DynamicEq, CutsOnlyWhenItsBandIsLoud) {
  Settings s;
  s.key_highpass = 4500;
  s.bands[0].frequency = 7000;
  s.bands[0].q = 2;
  s.bands[0].range = 12;
  s.bands[0].threshold = -30;
  s.bands[0].ratio = 4;
  struct Case {
    double hz, amplitude;
    bool cuts;
  };
  // The first tone is at about -6 dB, far over the threshold, the second lies outside the key's
  // band, and the third, at -40 dB, stays below the knee's foot at -33.
  const Case cases[] = {{7000.0, 0.5, true}, {200.0, 0.5, false}, {7000.0, 0.01, false}};
  for (const Case& c : cases) {
    DynamicEq eq = make(s, {{Shape::Peak, Mode::Compress}});
    float peak = 0.0f;
    for (int n = 0; n < 48000; ++n) {
      const float x = sine(c.hz, n, c.amplitude);
      const Frame out = eq.process({x, x}, {});
      // Skips the first half second while the gain settles. Both frequencies place samples exactly
      // on the sine's crests, so the largest sample is the true peak.
      if (n > 24000) peak = std::max(peak, std::abs(out.left));
    }
    const double change = db(peak / c.amplitude);
    if (c.cuts) {
      EXPECT_LT(eq.bands()[0].gain_state, -8.0) << c.hz;
      EXPECT_LT(change, -8.0) << c.hz;
    } else {
      EXPECT_EQ(eq.bands()[0].gain_state, 0.0) << c.hz << " " << c.amplitude;
      EXPECT_NEAR(change, 0.0, 0.01) << c.hz << " " << c.amplitude;
    }
  }
}

TEST(DynamicEq, LevelKeysSkipTheDetectors) {
  Settings s;
  s.bands.resize(2);
  DynamicEq eq = make(s, {{Shape::HighShelf, Mode::Compress}, {Shape::Peak, Mode::Expand}}, BEAT);
  // The audio is loud on both channels, so a detector that ran would leave nonzero memories.
  for (int n = 0; n < 4800; ++n) eq.process({sine(3000.0, n), 0.5f}, {{}, 0.0f, 0.1f});
  for (const Band& b : eq.bands()) {
    EXPECT_EQ(b.detector[0].x1, 0.0);
    EXPECT_EQ(b.detector[1].y1, 0.0);
  }
  EXPECT_LT(eq.bands()[0].gain_state, -4.0);  // the compress band hears -20 dB
  EXPECT_EQ(eq.bands()[1].gain_state, 0.0);   // the expand band hears it above its knee
}

TEST(DynamicEq, FilterTakesTheGainAtControlTicksOnly) {
  DynamicEq eq = make({}, {{Shape::Peak, Mode::Compress}}, NOTES);
  eq.process({}, {});  // control tick on the first frame
  // The note arrives after the tick: the gain state moves, the filter waits 15 frames.
  for (int n = 1; n < 16; ++n) {
    // The static gain is 0, so any applied gain would have to come from the gain state.
    eq.process({}, {{}, 1.0f, 0.0f});
    ASSERT_EQ(eq.bands()[0].applied_gain, 0.0) << n;
  }
  const double state = eq.bands()[0].gain_state;
  ASSERT_LT(state, -0.1);
  eq.process({}, {{}, 1.0f, 0.0f});
  // Equality with the state saved before this frame shows that the tick takes the gain left by the
  // previous frame, before this frame moves it on.
  EXPECT_EQ(eq.bands()[0].applied_gain, state);

  // A static gain move smaller than 0.0001 dB keeps the coefficients; a larger one does not.
  DynamicEq still = make({}, {{Shape::LowShelf, Mode::Compress}}, NOTES);
  still.set(DynamicEq::BANDS + Band::GAIN_DB, 0.00005);
  for (int n = 0; n < 48000; ++n) still.process({}, {});
  EXPECT_EQ(still.bands()[0].applied_gain, 0.0);
  still.set(DynamicEq::BANDS + Band::GAIN_DB, 0.001);
  for (int n = 0; n < 48000; ++n) still.process({}, {});
  EXPECT_GT(still.bands()[0].applied_gain, 0.0);
  // The tolerance equals the update threshold, since the last steps of the glide may be too small
  // to rebuild the filter.
  EXPECT_NEAR(still.bands()[0].applied_gain, 0.001, 1e-4);
}

TEST(DynamicEq, ParametersRouteToKneeKeyAndBands) {
  Settings s;
  s.bands = {BandSettings{}, BandSettings{}};
  DynamicEq eq = make(s, {{Shape::Peak, Mode::Compress}, {Shape::Peak, Mode::Compress}}, NOTES);
  eq.set(DynamicEq::KNEE_DB, 0.0);
  eq.set(DynamicEq::KEY + Key::GAIN_DB, 10.0);                       // -30 dB notes heard at -20
  eq.set(DynamicEq::BANDS + Band::COUNT + Band::RANGE_DB, 3.0);      // second band's range
  eq.set(DynamicEq::BANDS + Band::COUNT + Band::FREQUENCY, 500.0);
  // Both bands hear -20 dB, 10 dB over the threshold, which asks for -5 dB. The first band's range
  // of 6 allows it; the second is clamped at its new range of 3.
  for (int n = 0; n < 96000; ++n) eq.process({}, {{}, static_cast<float>(std::pow(10.0, -1.5)), 0.0f});
  EXPECT_NEAR(eq.bands()[0].gain_state, -5.0, 1e-4);
  EXPECT_NEAR(eq.bands()[1].gain_state, -3.0, 1e-4);
  EXPECT_NEAR(band_gain_db(eq, 1), -3.0, 2e-4);
  EXPECT_EQ(eq.bands()[1].smooth[Band::FREQUENCY].current, 500.0);
}

TEST(DynamicEq, ResetClearsStatesAndKeepsCoefficientsUntilTheNextTick) {
  DynamicEq eq = make({}, {{Shape::Peak, Mode::Compress}});
  for (int n = 0; n < 48000; ++n) eq.process({sine(2000.0, n, 0.5), sine(2000.0, n, 0.5)}, {});
  const Band& b = eq.bands()[0];
  ASSERT_LT(b.gain_state, -5.0);
  // Saved before the reset, because b refers to the live band and changes with it.
  const double applied = b.applied_gain;
  eq.reset();
  EXPECT_EQ(b.gain_state, 0.0);
  EXPECT_EQ(b.filter[0].y1, 0.0);
  EXPECT_EQ(b.detector[1].x1, 0.0);
  EXPECT_EQ(b.applied_gain, applied);
  EXPECT_FALSE(eq.rests());
  // At the next tick the filter is rebuilt without the old reduction.
  for (int n = 0; n < 16; ++n) eq.process({}, {});
  EXPECT_NEAR(eq.bands()[0].applied_gain, 0.0, 1e-12);
}

TEST(DynamicEq, RunsInAChainThatNeverRests) {
  const kinds::DynamicEq kind{NOTES, {DynamicBand{}, {DynamicShape::HighShelf, DynamicMode::Expand}}};
  auto chain = Chain::prepare({{BlockSpec::create(kind, Field::Attitude)}, 1}, RATE);
  ASSERT_TRUE(chain.has_value());
  // Band 1's range, past the block's five and band 0's eight.
  ASSERT_TRUE(chain->set(DynamicEq::BANDS + Band::COUNT + Band::RANGE_DB, 2.0));
  // Expansion asks for -10 dB here and the new range holds it to -2, while the compressing band is
  // below its knee.
  for (int n = 0; n < 96000; ++n) chain->process({}, {{}, 0.01f, 0.0f});  // -40 dB notes
  const auto* eq = chain->state_if<DynamicEq>(0);
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->bands()[0].gain_state, 0.0);
  EXPECT_NEAR(eq->bands()[1].gain_state, -2.0, 1e-4);
  EXPECT_FALSE(chain->resting());
}

TEST(DynamicEq, ProcessingDoesNotAllocate) {
  Settings s;
  s.bands.assign(8, BandSettings{});
  DynamicEq eq = make(s, std::vector<DynamicBand>(8, {Shape::HighShelf, Mode::Expand}));
  // Starting a glide before the scope opens puts the coefficient updates inside the counted
  // frames, while construction stays outside.
  eq.set(DynamicEq::BANDS + Band::FREQUENCY, 5000.0);
  tesk::test::AllocationScope scope;
  for (int n = 0; n < 4096; ++n) eq.process({sine(440.0, n), sine(6000.0, n)}, {});
  eq.reset();
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
