#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/waveform.h"
#include "tests/dsp/simd_forms.h"
#include "tests/support/alloc_counter.h"

namespace {

using tesk::Error;
using namespace tesk::waveform;

// Magnitudes of bins 0..n/2 of a real signal.
std::vector<double> spectrum(const float* x, std::size_t n) {
  std::vector<float> in(x, x + n);
  std::vector<fftwf_complex> out(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.data(), out.data(), FFTW_ESTIMATE);
  fftwf_execute(plan);
  fftwf_destroy_plan(plan);
  std::vector<double> m(n / 2 + 1);
  for (std::size_t k = 0; k < m.size(); ++k) m[k] = std::hypot(out[k][0], out[k][1]);
  return m;
}

WaveTable table(std::uint8_t kind, double rate) {
  auto t = WaveTable::create(kind, rate);
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : WaveTable{};
}

// A table of the shape's layout filled with noise, so that a read of the wrong point shows.
WaveTable noise_like(const WaveTable& shape, std::uint32_t seed) {
  WaveTable noise = shape;
  for (float& v : noise.data) v = static_cast<float>(seed = seed * 1664525u + 1013904223u) * 0x1p-32f - 0.5f;
  noise.pair_levels();
  return noise;
}

struct SizeCase {
  double rate;
  std::uint32_t points, levels;
};

TEST(WaveTable, SizeAndLevelsFollowTheRate) {
  const SizeCase cases[] = {{8000, 2048, 33},  {24000, 2048, 33},  {24001, 4096, 36},  {44100, 4096, 36},
                            {88200, 4096, 36}, {96000, 16384, 42}, {192000, 16384, 42}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.rate);
    const WaveTable t = table(SAWTOOTH, c.rate);
    EXPECT_EQ(t.points, c.points);
    EXPECT_EQ(t.levels, c.levels);
    EXPECT_EQ(t.len, c.points * c.levels);
    EXPECT_EQ(t.data.size(), t.len);
    EXPECT_EQ(t.hz_per_step, static_cast<float>(c.rate / c.points));
    EXPECT_EQ(t.steps_per_hz, static_cast<float>(c.points / c.rate));
    EXPECT_EQ(t.sine_limit, 0.0f);
  }
  EXPECT_EQ(table(SINE, 44100).sine_limit, 11025.0f);
}

TEST(WaveTable, RefusesRatesThatAreNotFinitePositiveSinglePrecisionValues) {
  const double bad[] = {0.0, -48000.0, std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN(),
                        1e39,    // infinite in single precision
                        1e-50,   // zero in single precision
                        1e-44};  // rate / points is zero in single precision
  for (double rate : bad)
    for (std::uint8_t kind = 0; kind < KINDS; ++kind) {
      auto t = WaveTable::create(kind, rate);
      ASSERT_FALSE(t.has_value()) << rate;
      EXPECT_EQ(t.error(), Error::InvalidSampleRate) << rate;
    }
  EXPECT_EQ(WaveTable::create(4, 48000).error(), Error::InvalidParameter);
  EXPECT_EQ(WaveBank::create(0.0).error(), Error::InvalidSampleRate);
  EXPECT_EQ(WaveTable::canonical_sine(-1.0).error(), Error::InvalidSampleRate);
}

TEST(WaveTable, LevelZeroPeaksAtOne) {
  for (std::uint8_t kind = 0; kind < KINDS; ++kind) {
    const WaveTable t = table(kind, 44100);
    float peak = 0.0f;
    for (std::uint32_t i = 0; i < t.points; ++i) peak = std::max(peak, std::fabs(t.level(0)[i]));
    EXPECT_NEAR(peak, 1.0f, 1e-6f) << int(kind);
  }
}

// Highest bin holding more than rounding noise.
std::size_t highest_harmonic(const std::vector<double>& m) {
  std::size_t highest = 0;
  for (std::size_t k = 1; k < m.size(); ++k)
    if (m[k] > 1e-6 * m[1]) highest = k;
  return highest;
}

TEST(WaveTable, NoLevelHoldsAHarmonicAboveNyquistWhereItIsRead) {
  for (double rate : {24000.0, 44100.0, 96000.0}) {
    for (std::uint8_t kind = 0; kind < KINDS; ++kind) {
      const WaveTable t = table(kind, rate);
      for (std::uint32_t l = 0; l < t.levels; ++l) {
        SCOPED_TRACE(testing::Message() << "rate " << rate << " kind " << int(kind) << " level " << l);
        const std::vector<double> m = spectrum(t.level(l), t.points);
        const std::size_t highest = highest_harmonic(m);
        if (highest == 0) continue;
        // The level is read up to (but not at) a level choice of l + 1.
        const double fastest = t.hz_per_step * std::pow(2.0, l / 3.0);
        EXPECT_LE(highest * fastest, rate / 2.0);
        // ... and the fundamental is always present at the loudness of level 0.
        EXPECT_NEAR(m[1], spectrum(t.level(0), t.points)[1], 1e-4 * m[1]);
      }
    }
  }
}

TEST(WaveTable, LevelsHoldTheirHarmonics) {
  const WaveTable saw = table(SAWTOOTH, 24000);
  EXPECT_EQ(highest_harmonic(spectrum(saw.level(0), saw.points)), 1023u);
  EXPECT_EQ(highest_harmonic(spectrum(saw.level(1), saw.points)), 812u);  // 1024 · 2^(-1/3)
  EXPECT_EQ(highest_harmonic(spectrum(saw.level(30), saw.points)), 1u);
  for (std::uint32_t l : {31u, 32u})
    for (std::uint32_t i = 0; i < saw.points; ++i) ASSERT_EQ(saw.level(l)[i], 0.0f);

  struct Ratio {
    std::uint8_t kind;
    std::size_t harmonic;
    double to_fundamental;
  };
  const Ratio ratios[] = {{SQUARE, 2, 0.0},      {SQUARE, 3, 1.0 / 3},   {SQUARE, 9, 1.0 / 9},
                          {SAWTOOTH, 2, 1.0 / 2}, {SAWTOOTH, 7, 1.0 / 7}, {TRIANGLE, 2, 0.0},
                          {TRIANGLE, 3, 1.0 / 9}, {TRIANGLE, 5, 1.0 / 25}, {SINE, 2, 0.0}};
  for (const Ratio& r : ratios) {
    const WaveTable t = table(r.kind, 48000);
    const std::vector<double> m = spectrum(t.level(0), t.points);
    EXPECT_NEAR(m[r.harmonic] / m[1], r.to_fundamental, 1e-5) << int(r.kind) << " harmonic " << r.harmonic;
  }
}

TEST(WaveTable, SawtoothRisesAndTriangleStartsAtZero) {
  // Sign conventions: the sawtooth's first half rises toward +1, the triangle peaks at a quarter.
  const WaveTable saw = table(SAWTOOTH, 48000), tri = table(TRIANGLE, 48000);
  EXPECT_GT(saw.level(0)[100], 0.0f);
  EXPECT_GT(saw.level(0)[1000], saw.level(0)[100]);
  EXPECT_NEAR(tri.level(0)[0], 0.0f, 1e-6f);
  EXPECT_NEAR(tri.level(0)[tri.points / 4], 1.0f, 1e-3f);
}

TEST(WaveTable, CanonicalSineReplacesEverySoundingLevel) {
  auto t = WaveTable::canonical_sine(24000);
  ASSERT_TRUE(t.has_value());
  for (std::uint32_t l = 0; l < t->levels; ++l) {
    const bool sounding = l <= 30;
    for (std::uint32_t i = 0; i < t->points; i += 97) {
      const float expected = sounding ? static_cast<float>(std::sin(2.0 * std::numbers::pi * i / t->points)) : 0.0f;
      ASSERT_EQ(t->level(l)[i], expected) << "level " << l << " point " << i;
    }
  }
}

// A fixture table whose level l holds the constant l: a read returns the level choice itself.
WaveTable level_ramp(std::uint32_t levels, float sine_limit = 0.0f) {
  WaveTable t;
  t.points = 16;
  t.levels = levels;
  t.len = t.points * levels;
  t.hz_per_step = 1.0f;
  t.steps_per_hz = 1.0f;
  t.sine_limit = sine_limit;
  for (std::uint32_t l = 0; l < levels; ++l) t.data.insert(t.data.end(), t.points, static_cast<float>(l));
  return t;
}

TEST(WaveTableRead, LevelChoiceLowersTheBandAThirdOctavePerLevel) {
  const WaveTable t = level_ramp(6);
  const std::pair<float, float> cases[] = {
      {1.0f, 1.0f},           // one step per frame: level 1 keeps the top harmonic clear
      {2.0f, 4.0f},           // an octave up: three levels up
      {-2.0f, 4.0f},          // the sign of the frequency does not matter
      {std::cbrt(2.0f), 2.0f},
      {1000.0f, 5.0f},        // clamped to the last level
      {0.5f, 0.0f},           // clamped to level 0
      {0.0f, 0.0f},
      {0.25f, 0.0f},          // read precisely, same choice
  };
  for (auto [hz, expected] : cases) EXPECT_NEAR(t.sample(3.5, hz), expected, 1e-5f) << hz;
  const WaveTable sine = level_ramp(6, 3.0f);
  EXPECT_EQ(sine.sample(3.5, 2.0f), 0.0f);
  EXPECT_EQ(sine.sample(3.5, 4.0f), 5.0f);
}

// A one-level fixture of 32 points holding a polynomial of n - 10.
WaveTable polynomial(int degree) {
  WaveTable t = level_ramp(1);
  t.points = 32;
  t.len = 32;
  t.data.resize(32);
  for (int n = 0; n < 32; ++n) t.data[n] = static_cast<float>(std::pow(n - 10, degree));
  return t;
}

TEST(WaveTableRead, SlowReadsInterpolateWithMorePoints) {
  struct Case {
    int degree;
    float hz;  // steps per frame
    double expected;
  };
  const Case cases[] = {
      {1, 2.0f, 0.5},        // fast: linear
      {3, 0.5f, 0.5},        // linear misses the cubic
      {3, 0.2f, 0.125},      // four points reproduce a cubic
      {5, 0.2f, 0.0},        // ... but not a quintic (value checked below)
      {5, 0.1f, 0.03125},    // six points reproduce a quintic
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "degree " << c.degree << " at " << c.hz << " steps");
    const WaveTable t = polynomial(c.degree);
    if (c.degree == 5 && c.hz == 0.2f) {
      EXPECT_GT(std::abs(t.sample(10.5, c.hz) - 0.03125), 0.1);
      continue;
    }
    EXPECT_NEAR(t.sample(10.5, c.hz), c.expected, 1e-6);
    EXPECT_NEAR(t.sample_precise(10.5, c.hz), c.expected, 1e-6);
  }
}

TEST(WaveTableRead, TwentyHertzSineReadsLevelZeroLinearly) {
  const WaveTable sine = table(SINE, 48000);
  const float* y = sine.level(0);
  EXPECT_EQ(sine.sample(1000.25, 20.0f), y[1000] + (y[1001] - y[1000]) * 0.25f);
  EXPECT_EQ(sine.sample(4095.5, 20.0f), y[4095] + (y[0] - y[4095]) * 0.5f);
}

// Frames of a block-mode oscillator at `hz`, starting at frame `first`.
std::vector<float> render(const WaveTable& t, float hz, std::uint64_t first, std::size_t count, bool exact) {
  Oscillator osc;
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = osc.next(t, first + i, exact, hz);
  return out;
}

TEST(Oscillator, ExactAndBlockModesAgreeAtBlockEnds) {
  const WaveTable t = table(SAWTOOTH, 48000);
  for (std::uint64_t first : {0u, 50u, 127u}) {
    SCOPED_TRACE(first);
    const float hz = 1234.567f;
    const float inc = hz * t.steps_per_hz;
    Oscillator exact, block;
    for (std::uint64_t f = first; f < first + 1000; ++f) {
      const float e = exact.next_with_increment(t, f, true, hz, inc);
      const float b = block.next_with_increment(t, f, false, hz, inc);
      ASSERT_NEAR(e, b, 2e-3f) << "frame " << f;
      if ((f + 1) % 128 == 0) {
        ASSERT_EQ(exact.position, block.position) << "frame " << f;
      }
      ASSERT_NEAR(exact.position, block.position, 1e-3) << "frame " << f;
    }
  }
}

// In both vector forms. About one step a frame from near the table's end reads every last point
// of a level, whose following point is the level's first: tables of noise tell each level's first
// point from the next level's.
TEST(Oscillator, RunsGiveTheFramesOfSingleReads) {
  const WaveTable saw = table(SAWTOOTH, 48000), sine = table(SINE, 48000);
  WaveTable noise = noise_like(saw, 1);
  WaveTable single_noise = noise;  // read on level 0 alone
  single_noise.sine_limit = 1e6f;
  struct Case {
    const char* name;
    const WaveTable* t;
    bool exact;
    float hz;
    float retune = 1.0f;  // every other run's frequency, as a ratio, so that runs anchor anew
    double start = 1000.25;
  };
  const Case cases[] = {
      {"block mode", &saw, false, 1234.567f},
      {"block mode, one level of the sine", &sine, false, 440.0f},
      {"block mode, a step of most of the table every four frames", &saw, false, 11000.0f},
      {"block mode, sine limit passed", &saw, false, 15000.0f},
      {"block mode, retuned between runs", &saw, false, 1234.567f, 1.01f},
      {"block mode, every point in turn", &noise, false, 12.0f, 1.0f, 3700.5},
      {"block mode, every point of one level", &single_noise, false, 12.0f, 1.0f, 3700.5},
      {"slow precise reads", &saw, false, 0.5f},
      {"backwards", &saw, false, -300.0f},
      {"backwards through every point", &noise, false, -12.0f, 1.0f, 400.5},
      {"exact", &saw, true, 777.7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveTable& t = *c.t;
    tesk::test::in_both_forms<std::vector<float>>([&](bool, std::vector<float>& frames) {
      Oscillator single, runs;
      single.position = runs.position = c.start;
      std::vector<float> out(300);
      std::uint64_t f = 37;
      bool retuned = false;
      for (std::size_t n : {1u, 90u, 128u, 3u, 300u, 7u, 128u}) {
        const float hz = retuned ? c.hz * c.retune : c.hz;
        const float inc = hz * t.steps_per_hz;
        retuned = !retuned;
        runs.run(t, f, n, c.exact, hz, inc, out.data());
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(out[k], single.next_with_increment(t, f + k, c.exact, hz, inc));
        ASSERT_EQ(runs.position, single.position);
        frames.insert(frames.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        f += n;
      }
    });
  }
}

// Oscillators of a voice read together, in both vector forms: side by side in any pairing of
// level mixes and single levels, three at once, past the end of a level, with blocks anchored at
// other frames (a retuned one anchors anew at every run), ending inside a block after an even or
// an odd number of groups, beside those `run_together` leaves to `run`, and five or seven runs
// that each read a whole block from its first frame.
TEST(Oscillator, RunsTogetherReadAsRunsOneByOne) {
  const WaveTable saw = table(SAWTOOTH, 48000), sine = table(SINE, 48000);
  WaveTable noise = noise_like(saw, 7);
  struct Voice {
    const WaveTable* t;
    bool exact;
    float hz;
    float retune = 1.0f;
    double start = 1000.25;
  };
  const Voice voices[] = {
      {&saw, false, 1234.567f},       {&saw, false, 1240.0f},        {&sine, false, 440.0f},
      {&noise, false, 12.0f, 1.0f, 3700.5}, {&saw, false, 1234.567f, 1.01f}, {&saw, false, -300.0f},
      {&saw, false, 0.5f},            {&saw, true, 777.7f},          {&saw, false, 11000.0f},
      {&saw, false, 15000.0f},        {&sine, false, 880.0f, 1.0f, 4095.5},
  };
  const std::vector<std::vector<std::size_t>> sets = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1}, {2, 4, 3}, {5, 0, 6, 1, 7}, {4, 10}, {0, 4, 8},
      {9, 1, 3, 4, 0, 8, 1}, {0, 1, 4, 5}, {0, 1, 4, 0, 1, 4, 1}, {4, 0, 1, 4, 0}};
  for (const auto& set : sets) {
    SCOPED_TRACE(testing::PrintToString(set));
    tesk::test::in_both_forms<std::vector<float>>([&](bool, std::vector<float>& frames) {
      const std::size_t n = set.size();
      std::vector<Oscillator> together(n), alone(n);
      std::vector<std::vector<float>> out(n, std::vector<float>(300)), expected = out;
      for (std::size_t v = 0; v < n; ++v) together[v].position = alone[v].position = voices[set[v]].start;
      std::uint64_t f = 37;
      bool retuned = false;
      for (std::size_t count : {1u, 90u, 128u, 64u, 20u, 3u, 300u, 7u, 128u, 61u, 128u}) {
        std::vector<SteadyRun> runs;
        for (std::size_t v = 0; v < n; ++v) {
          const Voice& voice = voices[set[v]];
          const float hz = retuned ? voice.hz * voice.retune : voice.hz;
          const float inc = hz * voice.t->steps_per_hz;
          runs.push_back({&together[v], voice.t, voice.exact, hz, inc, out[v].data()});
          alone[v].run(*voice.t, f, count, voice.exact, hz, inc, expected[v].data());
        }
        retuned = !retuned;
        Oscillator::run_together(runs, f, count);
        for (std::size_t v = 0; v < n; ++v) {
          SCOPED_TRACE(set[v]);
          ASSERT_TRUE(std::equal(expected[v].begin(), expected[v].begin() + static_cast<std::ptrdiff_t>(count),
                                 out[v].begin()))
              << "frame " << f;
          ASSERT_EQ(together[v].position, alone[v].position);
          frames.insert(frames.end(), out[v].begin(), out[v].begin() + static_cast<std::ptrdiff_t>(count));
        }
        f += count;
      }
    });
  }
}

// A phase placed on or outside the table's ends, near or far, anchors a run's block as single
// reads anchor it, for a run alone and for runs read together, at a block's first frame or later.
TEST(Oscillator, RunsFromPhasesOutsideTheTableGiveTheFramesOfSingleReads) {
  const WaveTable saw = table(SAWTOOTH, 48000);
  const float hz = 1234.567f, inc = hz * saw.steps_per_hz;
  const double n = saw.points;
  const double starts[] = {n, 2.0 * n - 0.25, 3.0 * n + 0.25, -0.25, -n - 0.5, -2.5 * n};
  for (const std::uint64_t first : {0u, 40u}) {
    for (const double start : starts) {
      SCOPED_TRACE(testing::Message() << "first frame " << first << ", start " << start);
      tesk::test::in_both_forms<std::vector<float>>([&](bool, std::vector<float>& frames) {
        Oscillator single, alone;
        std::array<Oscillator, 2> together;
        single.position = alone.position = together[0].position = together[1].position = start;
        constexpr std::size_t COUNT = 64;
        std::vector<float> expected(COUNT), out(COUNT);
        std::array<std::vector<float>, 2> pair = {out, out};
        for (std::size_t k = 0; k < COUNT; ++k) expected[k] = single.next_with_increment(saw, first + k, false, hz, inc);
        alone.run(saw, first, COUNT, false, hz, inc, out.data());
        const SteadyRun runs[] = {{&together[0], &saw, false, hz, inc, pair[0].data()},
                                  {&together[1], &saw, false, hz, inc, pair[1].data()}};
        Oscillator::run_together(runs, first, COUNT);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(alone.position, single.position);
        for (std::size_t v = 0; v < 2; ++v) {
          EXPECT_EQ(pair[v], expected);
          EXPECT_EQ(together[v].position, single.position);
        }
        frames = out;
      });
    }
  }
}

// A frequency moving by a number of octaves a frame, but for four frames of every sixteen that hold.
struct Sweep {
  const WaveTable& t;
  float base, octaves_per_frame;
  float x = 0.0f;
  std::vector<float> hz = std::vector<float>(128), inc = hz, octaves = hz;

  void fill(std::uint64_t first, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      if ((first + k) % 16 >= 4) x += octaves_per_frame;
      octaves[k] = x;
      hz[k] = base * std::exp2(x);
      inc[k] = hz[k] * t.steps_per_hz;
    }
  }
};

// Reads whose frequency moves every frame, read as hz = base · 2^octaves: positions step exactly
// as single reads step them, and level mixes found from the octaves stay within 4e-6 of the
// logarithm's (two units in the last place of the level position), which moves a read by at most
// that times the largest step between neighbouring levels (1.08, at the square's last sounding
// level). Steady stretches among the moving frames continue their blocks; after a varying run a
// steady one picks up the state it left.
TEST(Oscillator, VaryingRunsFollowSingleReads) {
  const WaveTable square = table(SQUARE, 48000), sine = table(SINE, 48000), triangle = table(TRIANGLE, 44100);
  struct Case {
    const char* name;
    const WaveTable* t;
    bool exact;
    float base, octaves_per_frame;
    bool power_law;  // false: the caller knows no octaves
  };
  const Case cases[] = {
      {"block mode, rising", &square, false, 523.25f, 2e-5f, true},
      {"block mode, falling through the top levels", &square, false, 19000.0f, -1e-4f, true},
      // Steps of a tenth of a unit in the last place: the increment holds for stretches of frames.
      {"block mode, creeping", &square, false, 523.25f, 1e-8f, true},
      {"block mode, creeping past a quarter table a frame", &square, false, 15000.0f, 1e-8f, true},
      {"exact", &triangle, true, 311.1f, 3e-5f, true},
      {"sine across its limit", &sine, false, 11900.0f, 4e-5f, true},
      {"backwards", &square, false, -700.0f, 1e-5f, true},
      {"slow reads frame by frame", &square, false, 0.2f, 1e-3f, true},
      {"no octaves", &triangle, false, 2000.0f, 1e-5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveTable& t = *c.t;
    Oscillator single, runs;
    single.position = runs.position = 1000.25;
    Sweep sweep{t, c.base, c.octaves_per_frame};
    std::vector<float> out(128);
    const std::vector<float>& hz = sweep.hz;
    const std::vector<float>& inc = sweep.inc;
    const std::vector<float>& octaves = sweep.octaves;
    std::uint64_t f = 37;
    // The seventh run ends on a block's last frame, where the phase is anchored afresh.
    for (std::size_t n : {1u, 90u, 128u, 3u, 128u, 7u, 126u, 64u}) {
      sweep.fill(f, n);
      runs.run_varying(t, f, n, c.exact, hz.data(), inc.data(), c.base, c.power_law ? octaves.data() : nullptr,
                       out.data());
      for (std::size_t k = 0; k < n; ++k) {
        const float want = single.next_with_increment(t, f + k, c.exact, hz[k], inc[k]);
        ASSERT_NEAR(out[k], want, 4.4e-6) << f + k;
        if (!c.power_law) {
          ASSERT_EQ(out[k], want);
        }
      }
      ASSERT_EQ(runs.position, single.position);
      f += n;
      runs.run(t, f, 20, c.exact, hz[n - 1], inc[n - 1], out.data());
      for (std::size_t k = 0; k < 20; ++k)
        ASSERT_EQ(out[k], single.next_with_increment(t, f + k, c.exact, hz[n - 1], inc[n - 1]));
      f += 20;
    }
  }
}

// One oscillator's varying runs at one base frequency, then another, then the same base on
// another table: each run reads the levels of its own base and table, within the bound above.
TEST(Oscillator, VaryingRunsTakeTheLevelsOfTheirOwnBase) {
  const WaveTable saw = table(SAWTOOTH, 48000), slower = table(SAWTOOTH, 44100);
  struct Run {
    const WaveTable* t;
    float base;
  };
  const Run runs[] = {{&saw, 523.25f}, {&saw, 523.25f}, {&saw, 1000.0f}, {&slower, 1000.0f}, {&saw, 523.25f}};
  Oscillator single, varying;
  std::vector<float> out(128);
  std::uint64_t f = 0;
  for (const Run& r : runs) {
    Sweep sweep{*r.t, r.base, 2e-5f};
    sweep.fill(f, 128);
    varying.run_varying(*r.t, f, 128, false, sweep.hz.data(), sweep.inc.data(), r.base, sweep.octaves.data(),
                        out.data());
    for (std::size_t k = 0; k < 128; ++k)
      ASSERT_NEAR(out[k], single.next_with_increment(*r.t, f + k, false, sweep.hz[k], sweep.inc[k]), 4.4e-6) << f + k;
    f += 128;
  }
}

// Increments that hold for stretches, return to one they left and end stretches anywhere in a
// block, on its last frame among them: a sine read of level 0 alone, so that runs and single
// reads agree exactly, both in what they read and in the phase they leave.
TEST(Oscillator, VaryingRunsStepStretchesOfOneIncrementAsSingleReads) {
  const WaveTable sine = table(SINE, 48000);
  const float base = 440.0f;
  Oscillator single, runs;
  std::uint32_t seed = 12345;
  float level = 0.0f;  // in millionths of the base frequency
  std::vector<float> hz(128), inc(128), octaves(128), out(128);
  std::uint64_t f = 0;
  for (std::size_t n : {128u, 128u, 61u, 128u, 3u, 128u, 128u, 67u, 128u}) {
    for (std::size_t k = 0; k < n; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const std::uint32_t draw = seed >> 28;  // 0..15
      const std::uint64_t at = (f + k) % 128;
      if (at == 120) {
        level = level == 0.0f ? 1.0f : 0.0f;  // a stretch of eight to the block's end
      } else if (at < 120) {
        if (draw == 0) level = std::max(level - 1.0f, 0.0f);
        if (draw == 1) level = std::min(level + 1.0f, 2.0f);
      }
      hz[k] = base * (1.0f + 1e-6f * level);
      inc[k] = hz[k] * sine.steps_per_hz;
      octaves[k] = std::log2(hz[k] / base);
    }
    runs.run_varying(sine, f, n, false, hz.data(), inc.data(), base, octaves.data(), out.data());
    for (std::size_t k = 0; k < n; ++k)
      ASSERT_EQ(out[k], single.next_with_increment(sine, f + k, false, hz[k], inc[k])) << f + k;
    ASSERT_EQ(runs.position, single.position) << f;
    f += n;
  }
}

// Oscillators run side by side read and leave their phases exactly as each run alone, whatever
// the mix of lanes: creeping increments that hold for stretches, frequencies that move every frame
// or wrap a quarter table a frame, exact and slow reads and reads off the power law among them,
// and runs that end anywhere in a block, from a block's first frame or later, a whole block among
// them; up to eight at once, as two voices' run, with lanes to spare or split by reads that go
// alone. Phases placed at -0, as a voice with no onset advance places them, read and step to the
// bit. A steady run after each checks the state left.
TEST(Oscillator, VaryingRunsSideBySideFollowEachAlone) {
  const WaveTable square = table(SQUARE, 48000), saw = table(SAWTOOTH, 48000), triangle = table(TRIANGLE, 48000),
                  sine = table(SINE, 48000);
  struct Lane {
    const WaveTable* t;
    bool exact;
    float base, octaves_per_frame;
    bool power_law;
    double position;
  };
  const Lane creeping{&square, false, 523.25f, 1e-8f, true, 1000.25};
  const Lane rising{&triangle, false, 880.0f, 2e-5f, true, 600.5};
  const Lane falling{&triangle, false, 19000.0f, -1e-4f, true, 0.0};
  const Lane quarter{&saw, false, 15000.0f, 1e-8f, true, 4000.9};
  const Lane moving{&sine, false, 11900.0f, 4e-5f, true, 17.5};
  const Lane low{&saw, false, 41.0f, 3e-6f, true, 3.0};
  const Lane exact{&triangle, true, 311.1f, 3e-5f, true, 9.0};
  const Lane slow{&square, false, 0.2f, 1e-3f, true, 5.0};
  const Lane off_law{&saw, false, 2000.0f, 1e-5f, false, 11.0};
  const Lane backwards{&square, false, -700.0f, 1e-5f, true, 2.0};
  // Rises past a quarter table a frame a few runs in.
  const Lane crossing{&saw, false, 11500.0f, 1e-4f, true, 7.0};
  // Holds its increment for stretches and reaches the table's end every few frames.
  const Lane creeping_high{&saw, false, 9000.0f, 1e-8f, true, 100.0};
  // Keeps one increment through whole blocks.
  const Lane held{&saw, false, 1000.0f, 0.0f, true, 50.0};
  const Lane placed{&saw, false, 440.0f, 1e-8f, true, -0.0};
  const Lane placed_rising{&square, false, 3000.0f, 2e-5f, true, -0.0};
  const std::vector<std::vector<Lane>> sets = {
      {creeping, rising, low, moving},
      {creeping_high, creeping, rising, low},
      {creeping, falling, quarter, moving},
      {low, creeping},
      {crossing, low, creeping},
      {moving, exact, quarter},
      {slow, creeping, off_law, falling},
      {backwards, exact, moving, low},
      {quarter},
      {placed, creeping, placed_rising, rising},
      {creeping, rising, low, moving, creeping_high, placed, placed_rising, creeping},
      {creeping, rising, low, moving, creeping_high, placed, placed_rising, crossing},
      {creeping_high, low, placed, rising, moving},
      {moving, exact, creeping, low, off_law, rising, creeping_high},
      {placed, slow, creeping, backwards, rising, creeping_high, exact, falling},
      {held, creeping, rising, low, moving, creeping_high, placed, crossing},
  };
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  // From 125 the third run reads a whole block.
  for (const std::uint64_t first : {0u, 37u, 125u})
  for (std::size_t set = 0; set < sets.size(); ++set) {
    SCOPED_TRACE(testing::Message() << "set " << set << " from " << first);
    const std::vector<Lane>& lanes = sets[set];
    tesk::test::in_both_forms<std::vector<float>>([&](bool, std::vector<float>& frames) {
      std::vector<Oscillator> together(lanes.size()), alone(lanes.size());
      std::vector<Sweep> sweeps;
      for (std::size_t l = 0; l < lanes.size(); ++l) {
        together[l].position = alone[l].position = lanes[l].position;
        sweeps.push_back(Sweep{*lanes[l].t, lanes[l].base, lanes[l].octaves_per_frame});
      }
      std::vector<std::vector<float>> out(lanes.size(), std::vector<float>(128));
      std::vector<float> want(128);
      std::uint64_t f = first;
      for (std::size_t n : {1u, 90u, 128u, 3u, 128u, 2u, 7u, 126u, 1u, 64u, 2u, 128u}) {
        std::vector<Oscillator::Varying> runs;
        for (std::size_t l = 0; l < lanes.size(); ++l) {
          sweeps[l].fill(f, n);
          runs.push_back({&together[l], lanes[l].t, lanes[l].exact, sweeps[l].hz.data(), sweeps[l].inc.data(),
                          lanes[l].base, lanes[l].power_law ? sweeps[l].octaves.data() : nullptr, out[l].data()});
        }
        Oscillator::run_varying(runs, f, n);
        for (std::size_t l = 0; l < lanes.size(); ++l) {
          const Oscillator::Varying& r = runs[l];
          alone[l].run_varying(*r.table, f, n, r.exact, r.hz, r.increment, r.base, r.octaves, want.data());
          for (std::size_t k = 0; k < n; ++k)
            ASSERT_EQ(bits(out[l][k]), bits(want[k])) << "lane " << l << " frame " << f + k;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(together[l].position), std::bit_cast<std::uint64_t>(alone[l].position))
              << "lane " << l << " frame " << f;
          frames.insert(frames.end(), out[l].begin(), out[l].begin() + static_cast<std::ptrdiff_t>(n));
        }
        f += n;
        for (std::size_t l = 0; l < lanes.size(); ++l) {
          const float hz = sweeps[l].hz[n - 1], inc = sweeps[l].inc[n - 1];
          together[l].run(*lanes[l].t, f, 20, lanes[l].exact, hz, inc, out[l].data());
          alone[l].run(*lanes[l].t, f, 20, lanes[l].exact, hz, inc, want.data());
          for (std::size_t k = 0; k < 20; ++k)
            ASSERT_EQ(bits(out[l][k]), bits(want[k])) << "lane " << l << " frame " << f + k;
        }
        f += 20;
      }
    });
  }
}

// Frequencies made with their levels from each frame's pitch ratio: the clamped frequencies and
// increments of the plain formula, whether any was clamped, and levels with which runs side by side
// read and step as runs that find their own: far, slow and backwards increments, a sine table that
// reads level 0 alone below its limit, and ratios that reach past half the rate among them.
TEST(Oscillator, FrequenciesMadeWithTheirLevelsReadAsRunsFindingTheirOwn) {
  const WaveTable saw = table(SAWTOOTH, 48000), triangle = table(TRIANGLE, 48000), sine = table(SINE, 48000);
  const float half = 24000.0f;
  struct Lane {
    const WaveTable* t;
    float base, octaves_per_frame;
    double position;
  };
  const std::vector<Lane> lanes = {
      {&triangle, 220.0f, 1e-6f, 10.5},  {&saw, 221.3f, -2e-6f, 4000.0},  {&saw, 218.7f, 1e-8f, 0.0},
      {&triangle, 440.4f, 3e-6f, 100.0}, {&saw, 11900.0f, 1e-4f, 7.0},    {&sine, 30.0f, 2e-3f, 3.0},
      {&saw, 0.2f, 1e-3f, 5.0},          {&triangle, -700.0f, 1e-5f, 2.0}, {&saw, 23000.0f, 2e-3f, 1.0},
      {&saw, 20000.0f, 1e-4f, 9.0},
  };
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  // Five lanes as one voice's, eight as two voices', and each alone.
  std::vector<std::vector<std::size_t>> sets = {{0, 1, 2, 3, 5}, {0, 1, 2, 3, 4, 6, 7, 8}, {5, 8, 4, 9}};
  for (std::size_t l = 0; l < lanes.size(); ++l) sets.push_back({l});
  for (std::size_t set = 0; set < sets.size(); ++set) {
    SCOPED_TRACE(testing::Message() << "set " << set);
    tesk::test::in_both_forms<std::vector<float>>([&](bool, std::vector<float>& frames) {
      const std::size_t used = sets[set].size();
      std::vector<Oscillator> ahead(used), finding(used);
      std::vector<Sweep> sweeps;
      for (std::size_t i = 0; i < used; ++i) {
        const Lane& lane = lanes[sets[set][i]];
        ahead[i].position = finding[i].position = lane.position;
        sweeps.push_back(Sweep{*lane.t, lane.base, lane.octaves_per_frame});
      }
      std::vector<Oscillator::Levels> levels(used);
      std::vector<std::vector<float>> ratio(used, std::vector<float>(128)), hz = ratio, inc = ratio, out = ratio,
                                                                             want = ratio;
      std::uint64_t f = 0;
      for (std::size_t n : {1u, 90u, 128u, 3u, 128u, 7u, 126u, 128u}) {
        std::vector<Oscillator::Varying> runs_ahead, runs_finding;
        for (std::size_t i = 0; i < used; ++i) {
          const Lane& lane = lanes[sets[set][i]];
          Sweep& s = sweeps[i];
          s.fill(f, n);
          bool clamped = false;
          for (std::size_t k = 0; k < n; ++k) {
            ratio[i][k] = std::exp2(s.octaves[k]);
            const float u = lane.base * ratio[i][k];
            s.hz[k] = std::clamp(u, -half, half);
            s.inc[k] = s.hz[k] * lane.t->steps_per_hz;
            clamped = clamped || s.hz[k] != u;
          }
          ASSERT_EQ(ahead[i].frequencies(*lane.t, lane.base, half, ratio[i].data(), s.octaves.data(), n,
                                         hz[i].data(), inc[i].data(), levels[i]),
                    clamped)
              << "lane " << i << " frame " << f;
          for (std::size_t k = 0; k < n; ++k) {
            ASSERT_EQ(bits(hz[i][k]), bits(s.hz[k])) << "lane " << i << " frame " << f + k;
            ASSERT_EQ(bits(inc[i][k]), bits(s.inc[k])) << "lane " << i << " frame " << f + k;
          }
          const float* octaves = clamped ? nullptr : s.octaves.data();
          runs_ahead.push_back({&ahead[i], lane.t, false, hz[i].data(), inc[i].data(), lane.base, octaves,
                                out[i].data(), &levels[i]});
          runs_finding.push_back({&finding[i], lane.t, false, s.hz.data(), s.inc.data(), lane.base, octaves,
                                  want[i].data()});
        }
        Oscillator::run_varying(runs_ahead, f, n);
        Oscillator::run_varying(runs_finding, f, n);
        for (std::size_t i = 0; i < used; ++i) {
          for (std::size_t k = 0; k < n; ++k)
            ASSERT_EQ(bits(out[i][k]), bits(want[i][k])) << "lane " << i << " frame " << f + k;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(ahead[i].position), std::bit_cast<std::uint64_t>(finding[i].position))
              << "lane " << i << " frame " << f;
          frames.insert(frames.end(), out[i].begin(), out[i].begin() + static_cast<std::ptrdiff_t>(n));
        }
        f += n;
      }
    });
  }
}

// A phase whose single-precision sum rounds up to the table's end, though the exact sum stays
// below it: the frame after, anchoring on a new increment, reads from the table's start, and the
// oscillator side by side with others reads and leaves its phase as alone.
TEST(Oscillator, VaryingRunsSideBySideTakeAPhaseRoundedUpToTheTableEnd) {
  const WaveTable saw = table(SAWTOOTH, 48000);
  const auto n = static_cast<float>(saw.points);
  const float below_one = std::nextafter(1.0f, 0.0f);
  ASSERT_EQ((n - 1.0f) + below_one, n);
  ASSERT_LT(static_cast<double>(n - 1.0f) + below_one, static_cast<double>(n));
  const std::array<double, 4> starts = {n - 1.0, 100.5, 2000.25, 3.0};
  const std::array<float, 4> steady = {1.3f, 3.7f, 12.25f, 0.5f};
  tesk::test::in_both_forms<std::vector<float>>([&](bool, std::vector<float>& frames) {
    std::array<Oscillator, 4> together, alone;
    std::array<std::vector<float>, 4> inc, out;
    for (std::size_t l = 0; l < 4; ++l) {
      together[l].position = alone[l].position = starts[l];
      inc[l].assign(128, steady[l]);
      out[l].resize(128);
    }
    inc[0][0] = below_one;
    const std::vector<float> octaves(128, 0.0f);
    std::vector<float> want(128);
    for (std::uint64_t f = 0; f < 2 * 128; f += 128) {
      std::vector<Oscillator::Varying> runs;
      std::array<std::vector<float>, 4> hz;
      for (std::size_t l = 0; l < 4; ++l) {
        hz[l].assign(128, steady[l] / saw.steps_per_hz);
        runs.push_back({&together[l], &saw, false, hz[l].data(), inc[l].data(), hz[l][0], octaves.data(),
                        out[l].data()});
      }
      Oscillator::run_varying(runs, f, 128);
      for (std::size_t l = 0; l < 4; ++l) {
        alone[l].run_varying(saw, f, 128, false, hz[l].data(), inc[l].data(), hz[l][0], octaves.data(), want.data());
        ASSERT_EQ(out[l], want) << "lane " << l << " frame " << f;
        ASSERT_EQ(together[l].position, alone[l].position) << "lane " << l << " frame " << f;
        frames.insert(frames.end(), out[l].begin(), out[l].end());
      }
      inc[0][0] = steady[0];
    }
  });
}

// A varying read whose second point wraps to its level's start takes that point, not the next
// level's first: a small table whose levels differ only there, read from its levels and from its
// level pairs.
TEST(Oscillator, VaryingReadsWrapWithinTheirLevel) {
  WaveTable t;
  t.points = 16;
  t.levels = 4;
  t.len = t.points * t.levels;
  t.hz_per_step = 48000.0f / 16.0f;
  t.steps_per_hz = 16.0f / 48000.0f;
  for (std::uint32_t l = 0; l < t.levels; ++l)
    for (std::uint32_t i = 0; i < t.points; ++i) t.data.push_back(i == 0 ? 10.0f * static_cast<float>(l + 1) : 0.5f);
  WaveTable paired = t;
  paired.pair_levels();
  for (const WaveTable* read : {&t, &paired}) {
    SCOPED_TRACE(read == &t ? "levels" : "level pairs");
    Sweep sweep{*read, 4110.0f, 1e-5f};  // 1.37 steps a frame, between levels 2 and 3
    Oscillator single, runs;
    std::vector<float> out(128);
    for (std::uint64_t f = 0; f < 4 * 128; f += 128) {
      sweep.fill(f, 128);
      runs.run_varying(*read, f, 128, false, sweep.hz.data(), sweep.inc.data(), sweep.base, sweep.octaves.data(),
                       out.data());
      for (std::size_t k = 0; k < 128; ++k)
        ASSERT_NEAR(out[k], single.next_with_increment(t, f + k, false, sweep.hz[k], sweep.inc[k]), 1e-3) << f + k;
    }
  }
}

// Varying reads of a table with level pairs give what the same reads of its levels give, bit for
// bit: noise tables, so that a wrong point shows, swept across the sine's single-level limit and up
// to the top level.
TEST(Oscillator, VaryingReadsOfLevelPairsEqualReadsOfLevels) {
  const WaveTable sine = noise_like(table(SINE, 48000), 7), square = noise_like(table(SQUARE, 48000), 8);
  struct Case {
    const char* name;
    const WaveTable* t;
    float base, octaves_per_frame;
  };
  const Case cases[] = {
      {"across the single-level limit", &sine, 11000.0f, 2e-4f},
      {"into the top level", &square, 26000.0f, 2e-4f},
      {"creeping", &square, 300.0f, 1e-8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveTable levels = *c.t;
    levels.pairs.clear();
    tesk::test::in_both_forms<std::vector<float>>([&](bool, std::vector<float>& frames) {
      Sweep paired_sweep{*c.t, c.base, c.octaves_per_frame}, levels_sweep{levels, c.base, c.octaves_per_frame};
      Oscillator paired_osc, levels_osc;
      std::vector<float> out(128), want(128);
      for (std::uint64_t f = 3; f < 3 + 12 * 128; f += 128) {
        paired_sweep.fill(f, 128);
        levels_sweep.fill(f, 128);
        paired_osc.run_varying(*c.t, f, 128, false, paired_sweep.hz.data(), paired_sweep.inc.data(), c.base,
                               paired_sweep.octaves.data(), out.data());
        levels_osc.run_varying(levels, f, 128, false, levels_sweep.hz.data(), levels_sweep.inc.data(), c.base,
                               levels_sweep.octaves.data(), want.data());
        ASSERT_EQ(out, want) << f;
        frames.insert(frames.end(), out.begin(), out.end());
      }
    });
  }
}

TEST(Oscillator, VaryingRunsReadAlikeInBothVectorForms) {
  const WaveTable square = table(SQUARE, 48000);
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact);
    tesk::test::in_both_forms<std::vector<float>>([&](bool, std::vector<float>& frames) {
      Sweep sweep{square, 3000.0f, -2e-4f};
      Oscillator osc;
      std::vector<float> out(128);
      for (std::uint64_t f = 5; f < 5 + 16 * 128; f += 128) {
        sweep.fill(f, 128);
        osc.run_varying(square, f, 128, exact, sweep.hz.data(), sweep.inc.data(), sweep.base, sweep.octaves.data(),
                        out.data());
        frames.insert(frames.end(), out.begin(), out.end());
      }
    });
  }
}

// One oscillator moved between tables and frequencies reads each one as a fresh read would:
// nothing it keeps from the reading before may stand for another table or frequency.
TEST(Oscillator, ReadsFollowTheTableAndFrequencyOfEachCall) {
  const WaveTable saw = table(SAWTOOTH, 48000), square = table(SQUARE, 48000);
  const std::pair<const WaveTable*, float> calls[] = {
      {&saw, 3000.0f}, {&saw, 3000.0f}, {&square, 3000.0f}, {&saw, 3000.0f}, {&saw, 9000.0f}, {&saw, 3000.0f},
  };
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact);
    Oscillator osc;
    std::uint64_t f = 0;
    for (auto [t, hz] : calls) {
      const float inc = hz * t->steps_per_hz;
      // A new block, so that the read is at the phase itself, in single precision out of exact mode.
      osc.cache_valid = false;
      osc.position = 10.7;
      const double at = exact ? 10.7 : static_cast<double>(static_cast<float>(10.7));
      const float read_hz = exact ? inc / t->steps_per_hz : hz;
      ASSERT_EQ(osc.next_with_increment(*t, f++, exact, hz, inc), t->sample(at, read_hz)) << f;
      float out[8];
      osc.cache_valid = false;
      osc.position = 10.7;
      osc.run(*t, f, 8, exact, hz, inc, out);
      ASSERT_EQ(out[0], t->sample(at, read_hz)) << f;
      f += 8;
    }
  }
}

TEST(Oscillator, ChangingTheIncrementReanchorsTheBlock) {
  const WaveTable t = table(SINE, 48000);
  Oscillator osc;
  for (std::uint64_t f = 0; f < 10; ++f) osc.next(t, f, false, 1000.0f);
  const double position = osc.position;
  osc.next(t, 10, false, 2000.0f);
  EXPECT_EQ(osc.block_start, 10u);
  EXPECT_EQ(osc.block_len, 118u);
  EXPECT_EQ(osc.block_len4, 116u);
  EXPECT_EQ(osc.block_base, position);
}

TEST(Oscillator, SlowOscillatorsReadPrecisely) {
  const WaveTable t = table(SINE, 48000);
  Oscillator osc;
  osc.position = 100.3;
  const float y = osc.next(t, 0, false, 0.5f);
  EXPECT_EQ(y, t.sample_precise(100.3, 0.5f));
  EXPECT_FALSE(osc.cache_valid);
  EXPECT_EQ(osc.position, 100.3 + static_cast<double>(0.5f * t.steps_per_hz));
}

TEST(Oscillator, PhaseWrapsIntoTheTable) {
  const WaveTable t = table(SQUARE, 48000);
  Oscillator osc;
  osc.position = 4095.0;
  osc.next_with_increment(t, 0, true, 0.0f, 3.0f);
  EXPECT_EQ(osc.position, 2.0);
  osc.next_with_increment(t, 1, true, 0.0f, -5.0f);
  EXPECT_EQ(osc.position, 4093.0);
  osc.next_with_increment(t, 2, true, 0.0f, 3.0f * 4096.0f + 1.0f);
  EXPECT_EQ(osc.position, 4094.0);
}

TEST(Oscillator, OutputHasNoAliasedPartials) {
  // 2900 Hz at 48000 Hz: 290 whole cycles in 4800 frames, so every harmonic sits on a bin that
  // is a multiple of 290 and anything else is aliasing or interpolation error.
  for (std::uint8_t kind = 0; kind < KINDS; ++kind) {
    SCOPED_TRACE(int(kind));
    const WaveTable t = table(kind, 48000);
    const std::vector<float> out = render(t, 2900.0f, 777, 4800, false);
    const std::vector<double> m = spectrum(out.data(), out.size());
    double worst = 0.0;
    for (std::size_t k = 1; k < m.size(); ++k)
      if (k % 290 != 0) worst = std::max(worst, m[k]);
    EXPECT_LT(20.0 * std::log10(worst / m[290]), -90.0);
  }
}

TEST(Oscillator, ReadingAllocatesNothing) {
  const WaveTable t = table(TRIANGLE, 48000);
  Oscillator a, b, c;
  std::array<Oscillator, 3> voice;
  std::array<std::array<float, 128>, 3> out;
  std::array<SteadyRun, 3> runs;
  for (std::size_t v = 0; v < 3; ++v) {
    const float hz = 440.0f + 5.0f * static_cast<float>(v);
    runs[v] = {&voice[v], &t, v == 2, hz, hz * t.steps_per_hz, out[v].data()};
  }
  tesk::test::AllocationScope scope;
  float sum = 0.0f;
  for (std::uint64_t f = 0; f < 1000; ++f)
    sum += a.next(t, f, false, 440.0f) + b.next(t, f, true, 440.0f) + c.next(t, f, false, 0.1f);
  for (std::uint64_t f = 0; f < 1024; f += 128) Oscillator::run_together(runs, f, 128);
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
