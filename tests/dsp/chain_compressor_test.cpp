#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <math.h>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "dsp/chain/chain.h"
#include "dsp/chain/compressor.h"
#include "dsp/chain/sidechain.h"
#include "dsp/simd.h"
#include "tests/dsp/simd_forms.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace tesk::chain;
using namespace tesk::chain::dynamics;

constexpr double RATE = 48000.0;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr KeySource SELF{}, NOTES{KeySource::Tag::Notes}, BEAT{KeySource::Tag::Beat};
KeySource track(std::uint64_t n) { return {KeySource::Tag::Track, n}; }

float from_db(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

float sine(double hz, int n, double amplitude = 1.0) {
  return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * n / RATE));
}

// Peak of the key over the last half of `frames` frames of a sine of `hz`, and whether the key
// was the input on every frame.
std::pair<float, bool> key_peak(Key& key, double hz, int frames) {
  float peak = 0.0f;
  bool identical = true;
  for (int n = 0; n < frames; ++n) {
    if (n % 16 == 0) key.control(RATE);
    const Frame in{sine(hz, n), 0.0f};
    const Frame k = key.signal(in, {});
    identical = identical && k == in;
    if (n >= frames / 2) peak = std::max(peak, std::abs(k.left));
  }
  return {peak, identical};
}

Key default_key(KeySource source = SELF) { return Key(source, RATE, 0.0, 20000.0, 0.12, 0.0); }

TEST(SidechainKey, DefaultKeyIsTheInput) {
  Key key = default_key();
  for (int n = 0; n < 2000; ++n) {
    if (n % 16 == 0) key.control(RATE);
    const Frame in{sine(3000.0, n, 0.7), sine(11000.0, n, -0.3)};
    ASSERT_EQ(key.signal(in, {}), in) << n;
  }
}

TEST(SidechainKey, HighpassRunsFromOneHertz) {
  struct Case {
    double highpass;
    double hz;
    float low, high;  // bounds of the key's peak for a unit sine
  };
  const Case cases[] = {
      {0.0, 20.0, 1.0f, 1.0f},
      {0.5, 20.0, 1.0f, 1.0f},       // below 1 Hz: bypassed
      {1.0, 20.0, 0.99f, 1.01f},     // runs, at 1 Hz
      {200.0, 20.0, 0.0f, 0.011f},   // a decade below: -40 dB
      {200.0, 200.0, 0.70f, 0.71f},  // the corner: -3 dB
      {200.0, 5000.0, 0.99f, 1.001f},
  };
  for (const Case& c : cases) {
    Key key(SELF, RATE, c.highpass, 20000.0, 0.12, 0.0);
    const auto [p, identical] = key_peak(key, c.hz, 48000);
    EXPECT_GE(p, c.low) << c.highpass << " Hz at " << c.hz;
    EXPECT_LE(p, c.high) << c.highpass << " Hz at " << c.hz;
    EXPECT_EQ(identical, c.highpass < 1.0) << c.highpass << " Hz at " << c.hz;
  }
}

TEST(SidechainKey, LowpassBypassesOnceItSettlesAt20kHz) {
  Key key(SELF, RATE, 0.0, 1000.0, 0.12, 0.0);
  EXPECT_LT(key_peak(key, 8000.0, 4800).first, 0.02f);
  key.set(Key::LOWPASS, 20000.0);
  // Still filtering while the frequency glides up.
  int n = 0;
  bool filtered = false;
  for (; n < 2400; ++n) {
    if (n % 16 == 0) key.control(RATE);
    const Frame in{sine(8000.0, n), 0.0f};
    filtered = filtered || key.signal(in, {}) != in;
  }
  EXPECT_TRUE(filtered);
  for (; n < 48000; ++n) {
    if (n % 16 == 0) key.control(RATE);
    key.signal({sine(8000.0, n), 0.0f}, {});
  }
  EXPECT_EQ(key.lowpass_hz.current, 20000.0);
  const Frame in{0.25f, -0.5f};
  EXPECT_EQ(key.signal(in, {}), in);
}

TEST(SidechainKey, NoteLevelsAreHeldAndDecay) {
  Key key = default_key(NOTES);
  const double per_frame = std::exp(-1.0 / (0.12 * RATE));
  KeyInputs note{{}, 1.0f, 0.0f};
  EXPECT_EQ(key.signal({0.3f, 0.3f}, note).left, 1.0f);
  double expected = 1.0;
  for (int n = 1; n <= 200; ++n) {
    expected *= per_frame;
    // A weaker note does not pull the held level down; the audio is not listened to.
    const KeyInputs weak{{}, n == 100 ? 0.1f : (n == 150 ? NaN : 0.0f), 0.0f};
    const Frame k = key.signal({1.0f, 1.0f}, weak);
    ASSERT_FLOAT_EQ(k.left, static_cast<float>(expected)) << n;
    ASSERT_EQ(k.left, k.right);
  }
  // Below 1e-9 the level drops to exactly 0.
  float k = 1.0f;
  int frames = 0;
  while (k > 0.0f && frames < 200000) k = key.signal({}, {}).left, ++frames;
  EXPECT_EQ(k, 0.0f);
  EXPECT_NEAR(frames, std::log(1e-9) / std::log(per_frame) - 200, 2.0);

  // The beat source reads the beat level only.
  Key beat = default_key(BEAT);
  EXPECT_EQ(beat.signal({}, {{}, 1.0f, 0.0f}).left, 0.0f);
  EXPECT_EQ(beat.signal({}, {{}, 0.0f, 0.5f}).left, 0.5f);
}

TEST(SidechainKey, TrackSourceReadsItsTrackOrSilence) {
  const Frame tracks[] = {{0.1f, 0.2f}, {0.3f, 0.4f}};
  const KeyInputs inputs{tracks, 0.0f, 0.0f};
  EXPECT_EQ(default_key(track(1)).signal({1.0f, 1.0f}, inputs), (Frame{0.3f, 0.4f}));
  EXPECT_EQ(default_key(track(2)).signal({1.0f, 1.0f}, inputs), (Frame{0.0f, 0.0f}));
  EXPECT_EQ(default_key(track(0)).signal({1.0f, 1.0f}, {}), (Frame{0.0f, 0.0f}));
}

TEST(SidechainKey, GainGlidesOneStepPerFrame) {
  Key key = default_key();
  key.set(Key::GAIN_DB, 6.0);
  const double c = 1.0 - std::exp(-1.0 / (0.02 * RATE));
  double db = 0.0;
  for (int n = 0; n < 3; ++n) {
    db += (6.0 - db) * c;
    EXPECT_FLOAT_EQ(key.signal({1.0f, 1.0f}, {}).left, from_db(db)) << n;
  }
  for (int n = 0; n < 48000; ++n) key.signal({1.0f, 1.0f}, {});
  EXPECT_FLOAT_EQ(key.signal({0.5f, 0.5f}, {}).left, 0.5f * from_db(6.0));
}

TEST(SidechainKey, ResetClearsFiltersAndEnvelope) {
  Key key(SELF, RATE, 300.0, 2000.0, 0.12, 0.0);
  Key fresh = key;
  key_peak(key, 900.0, 1000);
  key.reset();
  for (int n = 0; n < 100; ++n) ASSERT_EQ(key.signal({sine(500.0, n), 0.1f}, {}), fresh.signal({sine(500.0, n), 0.1f}, {}));

  Key notes = default_key(NOTES);
  notes.signal({}, {{}, 1.0f, 0.0f});
  notes.reset();
  EXPECT_EQ(notes.signal({}, {}).left, 0.0f);
}

// Values in list order: threshold, ratio, knee, attack, release, makeup, range, the key's four.
struct Settings {
  double threshold = -18, ratio = 3, knee = 6, attack = 0.01, release = 0.15, makeup = 0, range = 60;
  double key_highpass = 0, key_lowpass = 20000, key_decay = 0.12, key_gain = 0;

  std::vector<double> values() const {
    return {threshold, ratio, knee, attack, release, makeup, range, key_highpass, key_lowpass, key_decay, key_gain, 1.0};
  }
};

Compressor make(const Settings& s = {}, KeySource key = SELF, Detector d = Detector::Peak) {
  const auto v = s.values();
  return Compressor(key, d, v, RATE);
}

// Holds a constant level on both channels and returns the last output.
Frame hold(Compressor& c, float level, int frames) {
  Frame out{};
  for (int n = 0; n < frames; ++n) out = c.process({level, -level}, {});
  return out;
}

// The inline maximum gives the library's bits for every pairing of signed zeros, infinities,
// quiet and signaling NaNs and ordinary values, in both orders.
TEST(SidechainLarger, IsTheLibraryMaximum) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double loud = std::numeric_limits<double>::signaling_NaN();
  const double values[] = {0.0, -0.0, 1.5, -1.5, -60.0, inf, -inf, nan, -nan, loud, -loud, 1e-310};
  // The library's own function, which the compiler neither folds nor expands.
  double (*const volatile library)(double, double) = ::fmax;
  for (const double x : values) {
    for (const double y : values) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(larger(x, y)), std::bit_cast<std::uint64_t>(library(x, y)))
          << x << " " << y;
    }
  }
}

// The knee's gain changes a pack at a time give the bits of the scalar steps, in both vector
// forms: levels on and beside the knee's edges and its centre, far past it, silent (-inf), for a
// soft knee, a hard one and a floor that cuts the line.
TEST(ChainCompressor, KneeGainsInPacksAreTheSteps) {
  struct Case {
    double threshold, slope, knee, floor;
  };
  const Case cases[] = {{-24.0, 1.0 / 4.0 - 1.0, 8.0, -40.0}, {-10.0, 1.0 / 2.0 - 1.0, 0.0, -40.0},
                        {-40.0, 1.0 / 8.0 - 1.0, 24.0, -6.0}, {-20.0, 0.0, 6.0, -40.0}};
  for (const Case& c : cases) {
    std::vector<double> dbs;
    for (const double edge : {c.threshold - c.knee / 2.0, c.threshold, c.threshold + c.knee / 2.0})
      for (const double step : {-1.0, 0.0, 1.0})
        dbs.push_back(std::nextafter(edge, edge + step));
    for (const double far : {-300.0, -90.0, -0.5, 0.0, 6.0, 200.0, -std::numeric_limits<double>::infinity()})
      dbs.push_back(far);
    dbs.resize((dbs.size() + 3) / 4 * 4, 0.0);
    tesk::test::in_both_forms<std::vector<std::uint64_t>>([&](bool, std::vector<std::uint64_t>& out) {
      std::vector<double> got(dbs.size());
      knee_gains(dbs.data(), got.data(), dbs.size(), c.threshold, c.slope, c.knee, c.floor);
      for (std::size_t i = 0; i < dbs.size(); ++i) {
        const double want = larger(knee_gain(dbs[i] - c.threshold, c.slope, c.knee), c.floor);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want)) << dbs[i];
        out.push_back(std::bit_cast<std::uint64_t>(got[i]));
      }
    });
  }
}

TEST(ChainCompressor, StaticCurve) {
  struct Case {
    const char* what;
    Settings settings;
    double level_db, gain_db;
  };
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"knee centre", {}, -18.0, -0.5},
      {"12 dB over", {}, -6.0, -8.0},
      {"below the knee", {}, -21.0, 0.0},
      {"knee top", {}, -15.0, -2.0},
      {"ratio 1", with([](Settings& s) { s.ratio = 1; }), 0.0, 0.0},
      {"no knee at the threshold", with([](Settings& s) { s.knee = 0; }), -18.0, 0.0},
      {"no knee, over", with([](Settings& s) { s.knee = 0; }), -12.0, -4.0},
      {"range", with([](Settings& s) { s.range = 5; }), -6.0, -5.0},
      {"no range", with([](Settings& s) { s.range = 0; }), 0.0, 0.0},
      {"ratio 30", with([](Settings& s) { s.ratio = 30; s.knee = 0; s.threshold = -30; }), -10.0, -20.0 * 29.0 / 30.0},
  };
  for (const Case& k : cases) {
    Compressor c = make(k.settings);
    const float level = from_db(k.level_db);
    const Frame out = hold(c, level, 96000);
    EXPECT_NEAR(c.gain_db(), k.gain_db, 1e-4) << k.what;
    EXPECT_NEAR(out.left, level * from_db(k.gain_db), 1e-5) << k.what;
    EXPECT_EQ(out.right, -out.left) << k.what;
  }
  // Makeup adds on top of the reduction; no reduction still gets it.
  Settings s;
  s.makeup = 6;
  Compressor c = make(s);
  EXPECT_NEAR(hold(c, from_db(-6.0), 96000).left, from_db(-6.0 - 8.0 + 6.0), 1e-5);
  Compressor quiet = make(s);
  EXPECT_NEAR(hold(quiet, from_db(-40.0), 96000).left, from_db(-40.0 + 6.0), 1e-6);
  EXPECT_EQ(quiet.gain_db(), 0.0);
}

// The compressor's steps as written, with the library's logarithm and power, for a self key
// without filters and settled settings.
struct DirectCompressor {
  Settings s;
  Detector detector;
  double attack = std::exp(-1.0 / (s.attack * RATE)), release = std::exp(-1.0 / (s.release * RATE));
  double rms_coefficient = std::exp(-1.0 / (0.01 * RATE));
  double rms = 0.0, gain = 0.0;

  Frame process(Frame x) {
    double level;
    if (detector == Detector::Rms) {
      const double m = (double(x.left) * x.left + double(x.right) * x.right) / 2.0;
      rms = m + (rms - m) * rms_coefficient;
      level = std::sqrt(rms);
    } else {
      level = std::max(std::abs(x.left), std::abs(x.right));
    }
    const double level_db = 20.0 * std::log10(std::fmax(level, 1e-12));
    const double over = level_db - s.threshold, slope = 1.0 / s.ratio - 1.0;
    double g = slope * over;
    if (2.0 * over <= -s.knee) g = 0.0;
    else if (2.0 * std::abs(over) <= s.knee) g = slope * (over + s.knee / 2.0) * (over + s.knee / 2.0) / (2.0 * s.knee);
    const double target = std::fmax(g, -s.range);
    gain = target + (gain - target) * (gain > target ? attack : release);
    if (target == 0.0 && gain > -1e-9) gain = 0.0;
    const auto total = static_cast<float>(std::pow(10.0, (s.makeup + gain) / 20.0));
    return {x.left * total, x.right * total};
  }
};

// Each output sample is within one single-precision step of the written formulas, whose
// logarithm and power of ten the block evaluates four frames at a time; nearly all are equal.
// Frame by frame and in runs across the control ticks.
TEST(ChainCompressor, FollowsADirectEvaluationWithinOneStep) {
  const Settings s{.threshold = -24, .ratio = 4, .knee = 8, .attack = 0.003, .release = 0.08, .makeup = 5};
  for (Detector detector : {Detector::Peak, Detector::Rms}) {
    for (bool wide : {false, true}) {
      for (bool runs : {false, true}) {
        const bool was = tesk::simd::use_avx2(wide);
        Compressor c = make(s, SELF, detector);
        DirectCompressor direct{s, detector};
        std::vector<Frame> in, got;
        for (int n = 0; n < 48000; ++n) {
          const float level = 0.9f * std::exp(-static_cast<float>(n % 6000) / 1500.0f);
          in.push_back({level * std::sin(0.021f * n), level * 0.7f * std::sin(0.033f * n)});
        }
        got = in;
        const std::vector<KeyInputs> keys(64);
        for (std::size_t n = 0, length = 1; n < got.size(); n += length) {
          length = runs ? std::min<std::size_t>(n % 61 + 1, got.size() - n) : 1;
          c.process_frames(std::span(got).subspan(n, length), std::span(keys).first(length));
        }
        std::size_t equal = 0, frames = 0;
        for (std::size_t n = 0; n < in.size(); ++n) {
          const Frame want = direct.process(in[n]);
          for (auto [g, w] : {std::pair{got[n].left, want.left}, std::pair{got[n].right, want.right}}) {
            ASSERT_LE(std::abs(g - w), std::abs(w) * 0x1p-23f + 1e-30f) << n;
            equal += g == w;
            ++frames;
          }
        }
        EXPECT_GT(equal, frames * 99 / 100);
        tesk::simd::use_avx2(was);
      }
    }
  }
}

// Levels held just below and just above the knee's foot (the threshold less half the knee): runs,
// whose packs of quiet levels take no logarithm, give the bits of frames taken one at a time, and
// only levels above the foot move the gain. In both vector forms.
TEST(ChainCompressor, QuietPacksBelowTheKneeKeepTheirBits) {
  const Settings cases[] = {{.threshold = -24, .ratio = 4, .knee = 8},
                            {.threshold = -10, .ratio = 2, .knee = 0},
                            {.threshold = -40, .ratio = 8, .knee = 24}};
  for (const Settings& s : cases) {
    for (bool wide : {false, true}) {
      const bool was = tesk::simd::use_avx2(wide);
      const double foot = std::pow(10.0, (s.threshold - s.knee / 2.0) / 20.0);
      for (const int steps : {-30, -3, -1, 1, 3, 30}) {
        Compressor runs = make(s), alone = make(s);
        const auto level = static_cast<float>(foot * (1.0 + 1e-6 * steps));
        std::vector<Frame> frames(4800, Frame{level, -level});
        const std::vector<KeyInputs> keys(16);
        for (std::size_t n = 0; n < frames.size(); n += 16) {
          std::vector<Frame> want(frames.begin() + n, frames.begin() + n + 16);
          for (Frame& f : want) f = alone.process(f, {});
          runs.process_frames(std::span(frames).subspan(n, 16), keys);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), frames.begin() + n)) << steps << " " << n;
        }
        EXPECT_EQ(runs.gain_db() == 0.0, steps < 0) << s.threshold << " " << steps;
      }
      tesk::simd::use_avx2(was);
    }
  }
}

// Settled, with the key filtered, and with the threshold, the makeup, the key gain or the attack
// gliding from frame 3000: runs of frames of changing lengths, short ones and ones across many
// control ticks, give the bits of frames taken one at a time.
TEST(ChainCompressor, RunsMatchFrameByFrame) {
  struct Case {
    const char* what;
    Settings settings;
    std::size_t param;  // set at frame 3000
    double value;
    Detector detector = Detector::Peak;
  };
  const Case cases[] = {
      {"settled", {}, Compressor::THRESHOLD_DB, -18},
      {"key high-pass", {.key_highpass = 200}, Compressor::THRESHOLD_DB, -18},
      {"threshold glides", {}, Compressor::THRESHOLD_DB, -30},
      {"makeup glides", {}, Compressor::MAKEUP_DB, 4},
      {"key gain glides", {}, Compressor::KEY + Key::GAIN_DB, 6},
      {"attack glides", {}, Compressor::ATTACK, 0.05},
      {"key low-pass glides in", {}, Compressor::KEY + Key::LOWPASS, 8000},
      {"key decay glides", {}, Compressor::KEY + Key::DECAY, 0.3},
      {"rms detector", {}, Compressor::THRESHOLD_DB, -30, Detector::Rms},
  };
  for (const Case& c : cases) {
    for (const std::size_t longest : {61, 317}) {
      Compressor one = make(c.settings, SELF, c.detector), runs = one;
      std::vector<Frame> in;
      for (int n = 0; n < 9000; ++n) {
        const float level = 0.9f * std::exp(-static_cast<float>(n % 3000) / 800.0f);
        in.push_back({level * std::sin(0.021f * n), level * 0.7f * std::sin(0.033f * n)});
      }
      std::vector<Frame> by_run = in;
      const std::vector<KeyInputs> keys(longest);
      for (std::size_t n = 0, length = 1; n < in.size(); n += length, length = length * 7 % longest + 1) {
        if (n >= 3000 && n < 3070) {
          one.set(c.param, c.value);
          runs.set(c.param, c.value);
        }
        const std::size_t count = std::min(length, in.size() - n);
        for (std::size_t k = n; k < n + count; ++k) in[k] = one.process(in[k], {});
        runs.process_frames(std::span(by_run).subspan(n, count), std::span(keys).first(count));
        for (std::size_t k = n; k < n + count; ++k)
          ASSERT_EQ(by_run[k], in[k]) << c.what << " at " << k << " in runs up to " << longest;
      }
      EXPECT_EQ(runs.gain_db(), one.gain_db()) << c.what;
      EXPECT_EQ(runs.key().decay.current, one.key().decay.current) << c.what;
    }
  }
}

// A step from silence to 12 dB over and back: the gain state covers 1 - 1/e of the way in the
// attack time and falls back to 1/e of it in the release time.
TEST(ChainCompressor, AttackAndReleaseTimeConstants) {
  const std::pair<double, double> times[] = {{0.01, 0.15}, {0.001, 0.5}, {0.1, 0.02}};
  for (auto [attack, release] : times) {
    Settings s;
    s.attack = attack;
    s.release = release;
    Compressor c = make(s);
    hold(c, 0.0f, 100);
    hold(c, from_db(-6.0), static_cast<int>(std::lround(attack * RATE)));
    EXPECT_NEAR(c.gain_db(), -8.0 * (1.0 - std::exp(-1.0)), 1e-3) << attack;
    hold(c, from_db(-6.0), 96000);
    ASSERT_NEAR(c.gain_db(), -8.0, 1e-6);
    hold(c, 0.0f, static_cast<int>(std::lround(release * RATE)));
    EXPECT_NEAR(c.gain_db(), -8.0 * std::exp(-1.0), 1e-3) << release;
    // The state comes back to exactly 0.
    hold(c, 0.0f, static_cast<int>(40 * release * RATE));
    EXPECT_EQ(c.gain_db(), 0.0);
  }
}

TEST(ChainCompressor, RmsDetectorHearsTheMeanOfASine) {
  Settings s;
  s.threshold = -30;
  s.knee = 0;
  s.ratio = 2;
  s.attack = 0.0001;
  s.release = 3;
  const std::pair<Detector, double> cases[] = {{Detector::Peak, 0.0}, {Detector::Rms, -3.0103}};
  for (auto [detector, level] : cases) {
    Compressor c = make(s, SELF, detector);
    for (int n = 0; n < 96000; ++n) c.process({sine(1000.0, n), sine(1000.0, n)}, {});
    EXPECT_NEAR(c.gain_db(), -(level + 30.0) / 2.0, 0.1) << static_cast<int>(detector);
  }
}

TEST(ChainCompressor, NotesKeyDucksOnEachNote) {
  Compressor c = make({}, NOTES);
  EXPECT_FALSE(c.rests());
  EXPECT_TRUE(make().rests());
  EXPECT_FALSE(make({}, BEAT).rests());
  EXPECT_FALSE(make({}, track(0)).rests());

  // Without notes the audio passes untouched, however loud.
  for (int n = 0; n < 1000; ++n) ASSERT_EQ(c.process({1.0f, 1.0f}, {}).left, 1.0f);
  // A full-velocity note: 18 dB over, so the gain falls at once towards -12 dB.
  const double attack = std::exp(-1.0 / (0.01 * RATE));
  c.process({0.5f, 0.5f}, {{}, 1.0f, 0.0f});
  EXPECT_NEAR(c.gain_db(), -12.0 * (1.0 - attack), 1e-9);
  double deepest = 0.0;
  for (int n = 0; n < 4800; ++n) {
    c.process({0.5f, 0.5f}, {});
    deepest = std::min(deepest, c.gain_db());
  }
  EXPECT_LT(deepest, -6.0);
  // Recovers as the key decays and the gain releases.
  for (int n = 0; n < 240000; ++n) c.process({0.5f, 0.5f}, {});
  EXPECT_EQ(c.gain_db(), 0.0);
  EXPECT_EQ(c.process({0.5f, 0.5f}, {}).left, 0.5f);
}

TEST(ChainCompressor, TrackKeyDucksUnderThatTrack) {
  Compressor c = make({}, track(1));
  const Frame loud[] = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  const Frame quiet[] = {{1.0f, 1.0f}, {0.0f, 0.0f}};
  Frame out{};
  for (int n = 0; n < 48000; ++n) out = c.process({0.01f, 0.01f}, {quiet, 0.0f, 0.0f});
  EXPECT_EQ(out.left, 0.01f);
  for (int n = 0; n < 48000; ++n) out = c.process({0.01f, 0.01f}, {loud, 0.0f, 0.0f});
  EXPECT_NEAR(c.gain_db(), -12.0, 1e-6);
}

TEST(ChainCompressor, ParametersRouteToTheirSmoothers) {
  // Threshold from -18 to -30 glides: the first frame after the change sees almost -18.
  Compressor c = make();
  hold(c, from_db(-6.0), 96000);
  c.set(Compressor::THRESHOLD_DB, -30.0);
  hold(c, from_db(-6.0), 96000);
  EXPECT_NEAR(c.gain_db(), -16.0, 1e-4);
  // The key gain, the last of the four key values, raises what the detector hears.
  c.set(Compressor::KEY + Key::GAIN_DB, 6.0);
  hold(c, from_db(-6.0), 96000);
  EXPECT_NEAR(c.gain_db(), -20.0, 1e-4);
  c.set(Compressor::RANGE_DB, 10.0);
  c.set(Compressor::MAKEUP_DB, 10.0);
  EXPECT_NEAR(hold(c, from_db(-6.0), 96000).left, from_db(-6.0), 1e-5);
}

TEST(ChainCompressor, ResetForgetsTheGainButKeepsTheSettings) {
  Settings s;
  s.makeup = 3;
  Compressor c = make(s, SELF, Detector::Rms);
  hold(c, 1.0f, 4800);
  ASSERT_LT(c.gain_db(), -6.0);
  c.reset();
  EXPECT_EQ(c.gain_db(), 0.0);
  Compressor fresh = make(s, SELF, Detector::Rms);
  // The countdowns may differ, but with settled smoothers the output does not.
  for (int n = 0; n < 500; ++n) ASSERT_EQ(c.process({sine(700.0, n), 0.2f}, {}), fresh.process({sine(700.0, n), 0.2f}, {}));
}

TEST(ChainCompressor, NonFiniteKeysDoNotPoisonTheGain) {
  Compressor c = make();
  c.process({NaN, NaN}, {});
  c.process({std::numeric_limits<float>::infinity(), 0.5f}, {});
  for (int n = 0; n < 240000; ++n) c.process({0.01f, 0.01f}, {});
  EXPECT_EQ(c.gain_db(), 0.0);
  EXPECT_EQ(c.process({0.01f, 0.01f}, {}).left, 0.01f);
}

// A NaN on either side, infinities and negative samples inside long runs: the levels the packs
// take are those of frames taken one at a time, to the bit.
TEST(ChainCompressor, RunsTakeNonFiniteSamplesAsFramesDo) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Frame> in;
  for (int n = 0; n < 1000; ++n) in.push_back({-0.9f * std::sin(0.05f * n), 0.3f * std::cos(0.02f * n)});
  in[37] = {0.2f, NaN};
  in[101] = {NaN, 0.8f};
  in[202] = {-inf, 0.1f};
  in[303] = {0.5f, -inf};
  in[404] = {-0.95f, -0.99f};
  in[405] = {-0.0f, 0.0f};
  Compressor one = make(), runs = one;
  std::vector<Frame> by_run = in;
  const std::vector<KeyInputs> keys(250);
  for (std::size_t n = 0; n < in.size(); n += keys.size())
    runs.process_frames(std::span(by_run).subspan(n, keys.size()), keys);
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  for (std::size_t n = 0; n < in.size(); ++n) {
    const Frame f = one.process(in[n], {});
    ASSERT_EQ(bits(by_run[n].left), bits(f.left)) << n;
    ASSERT_EQ(bits(by_run[n].right), bits(f.right)) << n;
  }
}

// Through the runtime: the catalogue's defaults in list order, routing and resting.
TEST(ChainCompressor, RunsInAChain) {
  auto chain = Chain::prepare({{BlockSpec::create(kinds::Compressor{}, Field::Attitude)}, 1}, RATE);
  ASSERT_TRUE(chain.has_value());
  Frame out{};
  for (int n = 0; n < 96000; ++n) out = chain->process({1.0f, 1.0f}, {});
  EXPECT_NEAR(out.left, from_db(-12.0), 1e-5);  // 18 dB over at ratio 3
  ASSERT_TRUE(chain->set(Compressor::KEY + Key::GAIN_DB, -12.0));
  for (int n = 0; n < 96000; ++n) out = chain->process({1.0f, 1.0f}, {});
  EXPECT_NEAR(out.left, from_db(-4.0), 1e-5);
  for (int n = 0; n < 96000; ++n) chain->process({}, {});
  EXPECT_TRUE(chain->resting());

  auto ducking = Chain::prepare({{BlockSpec::create(kinds::Compressor{NOTES, true}, Field::Attitude)}, 1}, RATE);
  ASSERT_TRUE(ducking.has_value());
  for (int n = 0; n < 96000; ++n) ducking->process({}, {});
  EXPECT_FALSE(ducking->resting());
  EXPECT_EQ(ducking->restless_block(), 0u);
}

TEST(ChainCompressor, RmsDetectorDecaysToZeroNotToASubnormal) {
  Compressor c = make({}, SELF, Detector::Rms);
  c.process({1.0f, 1.0f}, {});
  for (int n = 0; n < 400000; ++n) c.process({}, {});
  EXPECT_EQ(c.mean_square(), 0.0);
}

TEST(ChainCompressor, ProcessingDoesNotAllocate) {
  Compressor c = make({}, SELF, Detector::Rms);
  c.set(Compressor::KEY + Key::HIGHPASS, 200.0);
  tesk::test::AllocationScope scope;
  for (int n = 0; n < 4096; ++n) c.process({sine(440.0, n), sine(660.0, n)}, {});
  c.idle();
  c.reset();
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
