#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "dsp/compressor.h"
#include "dsp/simd.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace tesk::compressor;
using tesk::Error;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr double RATE = 48000.0;

float db(double x) { return static_cast<float>(20.0 * std::log10(x)); }

Compressor make(const Parameters& p = SUITE, double rate = RATE) {
  auto c = Compressor::create(p, rate);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Feeds a constant level on both channels and returns the left outputs.
std::vector<float> hold(Compressor& c, float level, int frames) {
  std::vector<float> out;
  out.reserve(frames);
  for (int i = 0; i < frames; ++i) out.push_back(c.process({level, level})[0]);
  return out;
}

// The sine-warped gain behind an applied gain.
double warped(double applied) { return std::asin(applied) / (std::numbers::pi / 2.0); }

TEST(BusCompressor, PresetsGiveTheirCurvesAndMakeup) {
  struct Case {
    const char* name;
    float knee_top_db, e, r, full_scale_db, makeup;
  };
  const Case cases[] = {
      {"suite", -2.0f, 0.7943f, 1.716f, -3.85f, 1.304f},
      {"rhodes", 0.0f, 1.0f, 2.570f, -4.68f, 1.382f},
  };
  for (const Case& k : cases) {
    const auto p = preset(k.name);
    ASSERT_TRUE(p.has_value()) << k.name;
    const Compressor c = make(*p);
    const Curve& curve = c.curve();
    EXPECT_FLOAT_EQ(curve.knee_top_db, k.knee_top_db) << k.name;
    EXPECT_NEAR(curve.e, k.e, 1e-4) << k.name;
    EXPECT_NEAR(curve.r, k.r, 2e-3) << k.name;
    EXPECT_NEAR(db(curve(1.0f)), k.full_scale_db, 0.01) << k.name;
    EXPECT_NEAR(c.makeup(), k.makeup, 1e-3) << k.name;
  }
  EXPECT_EQ(*preset("suite"), (Parameters{-14.0f, 12.0f, 2.0f, 0.025f, 0.2f}));
  EXPECT_EQ(*preset("rhodes"), (Parameters{-12.0f, 12.0f, 4.0f, 0.001f, 0.15f}));
  EXPECT_FALSE(preset("Suite").has_value());
}

TEST(BusCompressor, CurveIsUnityThenSoftThenTheRatioLine) {
  const Curve c = Curve::create(SUITE);
  // Unity below the threshold.
  for (float level_db : {-60.0f, -30.0f, -14.01f}) {
    const float x = std::pow(10.0f, level_db / 20.0f);
    EXPECT_EQ(c(x), x) << level_db;
  }
  // The soft segment leaves the unity line with slope 1 and joins the line without a step.
  const float just_over = c.b * 1.0001f;
  EXPECT_NEAR(c(just_over) / just_over, 1.0f, 1e-4);
  EXPECT_NEAR(db(c(c.e * 0.99999f)), db(c(c.e)), 1e-3);
  // Above the knee top every 2 dB of input give 1 dB of output at ratio 2.
  EXPECT_NEAR(db(c(1.0f)) - db(c(std::pow(10.0f, -0.1f))), 1.0f, 1e-3);
  // A curve never raises a level.
  for (float x = 0.01f; x < 4.0f; x *= 1.1f) EXPECT_LE(c(x), x) << x;

  // Without a knee the line starts at the threshold.
  const Curve hard = Curve::create({-20.0f, 0.0f, 4.0f, 0.01f, 0.1f});
  EXPECT_NEAR(db(hard(std::pow(10.0f, -8.0f / 20.0f))), -17.0f, 1e-3);
  EXPECT_NEAR(db(hard(1.0f)), -15.0f, 1e-3);
  EXPECT_EQ(hard(0.05f), 0.05f);
}

TEST(BusCompressor, LatencyIsSixMillisecondsUpTo1023Frames) {
  const std::pair<double, std::size_t> cases[] = {
      {8000.0, 48}, {44100.0, 264}, {48000.0, 288}, {96000.0, 576}, {170499.0, 1022}, {170500.0, 1023}, {384000.0, 1023},
  };
  for (auto [rate, frames] : cases) EXPECT_EQ(make(SUITE, rate).latency(), frames) << rate;
}

TEST(BusCompressor, RefusesBadRatesAndParameters) {
  for (double rate : {7999.0, 384001.0, 0.0, -48000.0, double(NaN), std::numeric_limits<double>::infinity()}) {
    const auto c = Compressor::create(SUITE, rate);
    ASSERT_FALSE(c.has_value()) << rate;
    EXPECT_EQ(c.error(), Error::InvalidParameter);
  }
  const Parameters bad[] = {
      {-100.1f, 12, 2, 0.01f, 0.1f}, {0.1f, 12, 2, 0.01f, 0.1f}, {NaN, 12, 2, 0.01f, 0.1f},
      {-14, -0.1f, 2, 0.01f, 0.1f},  {-14, 40.1f, 2, 0.01f, 0.1f}, {-14, 12, 0.99f, 0.01f, 0.1f},
      {-14, 12, 25, 0.01f, 0.1f},    {-14, 12, 2, -0.001f, 0.1f}, {-14, 12, 2, 1.01f, 0.1f},
      {-14, 12, 2, 0.01f, -0.1f},    {-14, 12, 2, 0.01f, 1.01f},  {-14, 12, 2, 0.01f, NaN},
  };
  for (const Parameters& p : bad) {
    EXPECT_FALSE(p.valid());
    EXPECT_EQ(Compressor::create(p, RATE).error(), Error::InvalidParameter);
  }
  const Parameters edges[] = {{-100, 0, 1, 0, 0}, {0, 40, 20, 1, 1}};
  for (const Parameters& p : edges) EXPECT_TRUE(Compressor::create(p, RATE).has_value());
}

// At 192 kHz the look-ahead is the ring's length less one frame, so a block's reads and writes
// share slots; taken in runs as a bus hands them over.
TEST(BusCompressor, QuietSignalIsDelayedAndMadeUp) {
  for (const double rate : {RATE, 192000.0}) {
    Compressor c = make(SUITE, rate);
    const std::size_t lookahead = c.latency();
    // The first frames out are the zeroed ring.
    std::vector<float> in, out;
    std::vector<Frame> run;
    for (int n = 0; n < 96000; ++n) {
      const float x = 0.1f * static_cast<float>(std::sin(0.05 * n));  // -20 dBFS peaks, below -14
      in.push_back(x);
      run.push_back({x, -x});
      if (run.size() == 64) {
        c.process_frames(run);
        for (const Frame& f : run) out.push_back(f[0]);
        run.clear();
      }
    }
    for (std::size_t n = 0; n < lookahead; ++n) ASSERT_EQ(out[n], 0.0f) << n;
    for (std::size_t n = 48000; n < out.size(); ++n)
      ASSERT_NEAR(out[n], in[n - lookahead] * c.makeup(), 1e-4f * std::abs(in[n - lookahead])) << rate << " " << n;
  }
}

// Products below the normal range leave as +0 whatever their sign; zeros keep theirs and the
// small normal products pass. After a second of silence the gain is back near unity, in runs of
// every length that reaches past a block's end.
TEST(BusCompressor, SubnormalProductsLeaveAsPositiveZero) {
  const float tiny = 0x1p-140f, small = 0x1p-120f;
  const Frame program[] = {{tiny, -tiny}, {-0.0f, 0.0f}, {small, -small}, {-tiny, 0.0f}, {0.0f, -0.0f}, {-small, tiny}};
  constexpr std::size_t SILENCE = 48000;
  for (std::size_t run : {1, 2, 3, 4, 5, 7, 33}) {
    Compressor c = make();
    const std::size_t lookahead = c.latency();
    std::vector<Frame> in(SILENCE, Frame{0.0f, 0.0f}), out;
    for (std::size_t n = 0; n < lookahead + 64; ++n) in.push_back(program[n % std::size(program)]);
    for (std::size_t n = 0; n < in.size(); n += run) {
      std::vector<Frame> frames(in.begin() + n, in.begin() + std::min(n + run, in.size()));
      c.process_frames(frames);
      out.insert(out.end(), frames.begin(), frames.end());
    }
    for (std::size_t n = SILENCE + lookahead; n < out.size(); ++n) {
      for (int k = 0; k < 2; ++k) {
        const float x = in[n - lookahead][k], y = out[n][k];
        if (std::abs(x) == small)
          ASSERT_NEAR(y, x * c.makeup(), 1e-4f * small) << run << " " << n;
        else
          ASSERT_EQ(std::bit_cast<std::uint32_t>(y), std::bit_cast<std::uint32_t>(x == 0.0f ? x : 0.0f)) << run << " " << n;
      }
    }
  }
}

TEST(BusCompressor, SteadyLevelsFollowTheCurve) {
  for (const Parameters& p : {SUITE, RHODES}) {
    for (float level_db : {-6.0f, -3.0f, 0.0f, 3.0f}) {
      Compressor c = make(p);
      const float level = std::pow(10.0f, level_db / 20.0f);
      const auto out = hold(c, level, 48000);
      const float expected = c.curve()(level) * c.makeup();
      EXPECT_NEAR(db(out.back()), db(expected), 0.02) << level_db;
    }
  }
  // 0 dBFS through "suite": -3.85 dB of reduction, then +2.31 dB of makeup.
  Compressor c = make();
  EXPECT_NEAR(db(hold(c, 1.0f, 48000).back()), -3.85f + 2.31f, 0.02);
}

// Settles at a quiet level, steps to full scale and measures the warped gain from the output.
TEST(BusCompressor, AttackCoversAllButAQuarterDecibelPerDecibelInTheAttackTime) {
  for (float attack : {0.005f, 0.025f, 0.1f}) {
    Parameters p = SUITE;
    p.attack = attack;
    Compressor c = make(p);
    const std::size_t lookahead = c.latency();
    const int settle = 48000;  // a multiple of 32, so the step meets a fresh block
    std::vector<float> in(settle, 0.01f), out;
    in.resize(settle + 48000, 1.0f);
    for (float x : in) out.push_back(c.process({x, x})[0]);
    auto gain = [&](int n) { return warped(out[n] / (in[n - lookahead] * c.makeup())); };

    const double start = gain(settle), final_gain = gain(static_cast<int>(in.size()) - 1);
    ASSERT_NEAR(start, 1.0, 0.01);
    // One block passes at the old coefficient while the detector catches the step.
    const int first = settle + 32;
    const int q = static_cast<int>(std::lround(attack * RATE));
    const double z = db(gain(first) / final_gain);
    const double remaining = (gain(first + q) - final_gain) / (gain(first) - final_gain);
    EXPECT_NEAR(remaining, 0.25 / z, 0.01 * 0.25 / z) << attack;
  }
}

TEST(BusCompressor, ReleaseRisesFiveDecibelsPerStretchOfTheReleaseTime) {
  // A deep reduction, then a level below the detector's floor: the gain climbs from far below.
  // A release of 0 acts as 1 ms.
  const std::pair<float, double> cases[] = {{0.0f, 0.001}, {0.1f, 0.1}, {0.2f, 0.2}, {0.5f, 0.5}};
  for (auto [release, acting] : cases) {
    const Parameters p{-60.0f, 0.0f, 20.0f, 0.001f, release};
    Compressor c = make(p);
    hold(c, 1.0f, 24000);
    const float quiet = 0.0001f;
    const auto out = hold(c, quiet, 48000);
    auto gain = [&](std::size_t n) { return warped(out[n] / ((n < c.latency() ? 1.0f : quiet) * c.makeup())); };
    // Far from the target the shape is at its floor of 0.09.
    const std::size_t n = 32;  // the first block that sees the quiet level
    ASSERT_LT(db(gain(n + 16)), -20.0f);
    const double per_frame_db = db(gain(n + 16) / gain(n)) / 16.0;
    EXPECT_NEAR(per_frame_db, 5.0 / (RATE * acting * 0.09), 1e-4 * per_frame_db) << release;
    for (float x : out) ASSERT_TRUE(std::isfinite(x));
  }
  // Nearing the target the rise slows down, and the gain comes back to unity.
  Compressor c = make(RHODES);
  hold(c, 1.0f, 24000);
  const auto out = hold(c, 0.0001f, 96000);
  double previous_step = std::numeric_limits<double>::infinity();
  for (std::size_t n = 2400; n + 320 < 24000; n += 320) {
    const double step = db(out[n + 320] / out[n]);
    if (step < 1e-3) break;
    EXPECT_LT(step, previous_step * 1.0001) << n;
    previous_step = step;
  }
  EXPECT_NEAR(db(out.back() / (0.0001f * c.makeup())), 0.0f, 0.01);
}

// The compressor's steps as written, frame by frame with the library's single-precision
// functions, for parameters that stay put.
class DirectCompressor {
 public:
  DirectCompressor(const Parameters& p, float rate)
      : p_(p), curve_(Curve::create(p)), rate_(rate), lookahead_(static_cast<std::size_t>(std::floor(0.006f * rate))),
        makeup_(std::pow(1.0f / curve_.full_scale(), 0.6f)), ring_(lookahead_, Frame{}) {}

  Frame process(Frame x) {
    constexpr float HALF_PI = std::numbers::pi_v<float> / 2.0f;
    auto db = [](float v) { return 20.0f * std::log10(v); };
    if (n_ % 32 == 0) {
      if (!std::isfinite(a_)) a_ = 1.0f;
      warped_ = std::asin(a_) / HALF_PI;
      const float d = warped_ == 0.0f ? (g_ >= 0.0f ? 1.0f : -1.0f) : db(g_ / warped_);
      if (g_ < warped_) {
        h_ = -1.0f;
        const float dc = std::isfinite(d) ? std::clamp(d, -12.0f, 0.0f) : -1.0f;
        const float t = (dc + 12.0f) / 4.0f;
        const float shape = 0.09f + 0.005988747f * t + 0.05040951f * t * t + 0.0126554165f * t * t * t +
                            0.0009463206f * t * t * t * t;
        c_ = std::pow(10.0f, 0.05f * 5.0f / (rate_ * std::max(p_.release, 0.001f) * shape));
      } else {
        h_ = std::max(h_, std::isfinite(d) ? d : 1.0f);
        c_ = 1.0f - std::pow(0.25f / std::max(h_, 0.5f), 1.0f / (std::max(p_.attack, 0.001f) * rate_));
      }
    }
    const float l = std::abs(x[0]), r = std::abs(x[1]);
    const float peak = (std::isnan(r) || l > r) ? l : r;
    const float wanted = peak <= 0.0001f ? 1.0f : curve_(peak) / peak;
    if (wanted <= a_) {
      a_ = wanted;
    } else {
      const float k = std::pow(10.0f, std::max(-db(wanted), 2.0f) / (0.0025f * rate_) * 0.05f) - 1.0f;
      a_ = std::min(a_ + (wanted - a_) * k, 1.0f);
      if (!std::isfinite(a_)) a_ = 1.0f;
    }
    g_ = c_ < 1.0f ? g_ + c_ * (warped_ - g_) : std::min(g_ * c_, 1.0f);
    const float s = std::sin(g_ * HALF_PI);
    const Frame delayed = ring_[n_ % lookahead_];
    ring_[n_ % lookahead_] = x;
    ++n_;
    return {delayed[0] * s * makeup_, delayed[1] * s * makeup_};
  }

 private:
  Parameters p_;
  Curve curve_;
  float rate_;
  std::size_t lookahead_;
  float makeup_;
  std::vector<Frame> ring_;
  std::uint64_t n_ = 0;
  float a_ = 0.0f, g_ = 1.0f, warped_ = 0.0f, c_ = 0.0f, h_ = -1.0f;
};

// The exponentials, logarithms, powers and sines run four frames at a time in double precision
// and are rounded once, where the library's single-precision functions may be half a step off.
// A detector gain one step apart moves the sine-warped target most near unity, yet every output
// stays within eight steps of 2^-24 of the direct evaluation, and most are equal.
TEST(BusCompressor, FollowsADirectEvaluationWithinEightSteps) {
  for (const Parameters& p : {SUITE, RHODES, Parameters{-30.0f, 6.0f, 6.0f, 0.002f, 0.1f}}) {
    for (bool wide : {false, true}) {
      const bool was = tesk::simd::use_avx2(wide);
      Compressor c = make(p), runs = c;
      DirectCompressor direct(p, static_cast<float>(RATE));
      std::vector<Frame> by_run, one_by_one;
      std::size_t equal = 0, samples = 0;
      for (int n = 0; n < 96000; ++n) {
        // Re-struck tones from +6 dBFS down through the knee, with silent gaps and a NaN now and then.
        const float level = n % 12000 < 9000 ? 2.0f * std::exp(-static_cast<float>(n % 12000) / 2000.0f) : 0.0f;
        Frame in{level * std::sin(0.031f * n), level * std::sin(0.047f * n + 0.5f)};
        if (n % 5000 == 77) in[1] = NaN;
        const Frame got = c.process(in), want = direct.process(in);
        // The same frames in runs of changing lengths give the same bits and meter.
        by_run.push_back(in);
        one_by_one.push_back(got);
        if (by_run.size() == static_cast<std::size_t>(n % 53 + 1)) {
          runs.process_frames(by_run);
          for (std::size_t k = 0; k < by_run.size(); ++k)
            for (int j = 0; j < 2; ++j)
              ASSERT_EQ(std::bit_cast<std::uint32_t>(by_run[k][j]), std::bit_cast<std::uint32_t>(one_by_one[k][j])) << n;
          ASSERT_EQ(std::bit_cast<std::uint32_t>(runs.meter()), std::bit_cast<std::uint32_t>(c.meter())) << n;
          by_run.clear();
          one_by_one.clear();
        }
        for (int k = 0; k < 2; ++k) {
          if (std::isnan(want[k])) {
            ASSERT_TRUE(std::isnan(got[k])) << n;
            continue;
          }
          ASSERT_LE(std::abs(got[k] - want[k]), 8.0f * 0x1p-24f * std::abs(want[k]) + 1e-37f) << n << " " << wide;
          equal += got[k] == want[k];
          ++samples;
        }
      }
      EXPECT_GT(equal, samples * 9 / 10);
      tesk::simd::use_avx2(was);
    }
  }
}

// Without metering the frames keep their bits, in runs and one at a time, in both vector forms,
// through staged changes and resets, and the meter is never published.
TEST(BusCompressor, WithoutMeteringSoundsTheSame) {
  for (const Parameters& p : {SUITE, RHODES}) {
    for (bool wide : {false, true}) {
      const bool was = tesk::simd::use_avx2(wide);
      Compressor metered = make(p);
      Compressor bare = *Compressor::create(p, RATE, Metering::Off);
      std::vector<Frame> runs;
      for (int n = 0; n < 48000; ++n) {
        const float level = n % 9000 < 7000 ? 1.5f * std::exp(-static_cast<float>(n % 9000) / 1500.0f) : 0.0f;
        runs.push_back({level * std::sin(0.029f * n), level * std::sin(0.041f * n + 1.0f)});
        if (n == 20000) {
          ASSERT_EQ(metered.set_parameters(RHODES), tesk::STATUS_SUCCESS);
          ASSERT_EQ(bare.set_parameters(RHODES), tesk::STATUS_SUCCESS);
        }
        if (n == 30000) {
          metered.reset();
          bare.reset();
        }
        if (runs.size() < static_cast<std::size_t>(n % 37 + 1)) continue;
        std::vector<Frame> alone = runs;
        bare.process_frames(runs);
        for (Frame& f : alone) f = metered.process(f);
        for (std::size_t k = 0; k < runs.size(); ++k)
          for (int j = 0; j < 2; ++j)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(alone[k][j]), std::bit_cast<std::uint32_t>(runs[k][j])) << n;
        runs.clear();
      }
      EXPECT_LT(metered.meter(), 0.0f);
      EXPECT_EQ(bare.meter(), 0.0f);
      tesk::simd::use_avx2(was);
    }
  }
}

// After a burst, a long stretch below the threshold lets the gain come to rest; whole blocks at
// rest give the bits of frames taken one at a time, in both vector forms, and both stay within
// eight steps of the direct evaluation, which never rests.
TEST(BusCompressor, RestingBlocksFollowTheSteps) {
  for (const Parameters& p : {SUITE, RHODES}) {
    for (bool wide : {false, true}) {
      const bool was = tesk::simd::use_avx2(wide);
      Compressor stepped = make(p), blocks = make(p);
      DirectCompressor direct(p, static_cast<float>(RATE));
      std::vector<Frame> in;
      for (int n = 0; n < 4 * 48000; ++n) {
        const bool burst = n % 96000 < 12000;
        const float level = burst ? 1.5f : n % 96000 < 72000 ? 0.05f : 0.0f;
        in.push_back(burst ? Frame{level * std::sin(0.03f * n), level * std::sin(0.05f * n)} : Frame{level, -level});
      }
      std::vector<Frame> by_block = in, want = in;
      for (std::size_t n = 0; n < in.size(); n += 256) blocks.process_frames(std::span(by_block).subspan(n, 256));
      for (Frame& f : in) f = stepped.process(f);
      for (Frame& f : want) f = direct.process(f);
      for (std::size_t n = 0; n < in.size(); ++n) {
        for (int j = 0; j < 2; ++j) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(by_block[n][j]), std::bit_cast<std::uint32_t>(in[n][j])) << n;
          ASSERT_LE(std::abs(in[n][j] - want[n][j]), 8.0f * 0x1p-24f * std::abs(want[n][j]) + 1e-37f) << n << " " << wide;
        }
      }
      // The quiet level leaves at one gain by the end of its stretch: the gain did come to rest.
      EXPECT_EQ(in[71000][0], in[71999][0]);
      tesk::simd::use_avx2(was);
    }
  }
}

TEST(BusCompressor, DetectorSkipsANaNRightChannel) {
  Compressor with_nan = make(), with_zero = make();
  for (int n = 0; n < 4000; ++n) {
    const float x = n % 7 == 0 ? 0.9f : 0.2f;
    const Frame a = with_nan.process({x, NaN});
    const Frame b = with_zero.process({x, 0.0f});
    ASSERT_EQ(a[0], b[0]) << n;
  }
}

TEST(BusCompressor, StagedParametersWaitForThe128FrameBoundary) {
  Compressor c = make();
  hold(c, 0.5f, 5);
  ASSERT_EQ(c.set_parameters(RHODES), tesk::STATUS_SUCCESS);
  hold(c, 0.5f, 123);  // counter now 128, not yet taken over
  EXPECT_EQ(c.parameters(), SUITE);
  const float suite_makeup = c.makeup();
  hold(c, 0.5f, 1);
  EXPECT_EQ(c.parameters(), RHODES);
  EXPECT_NE(c.makeup(), suite_makeup);
  EXPECT_EQ(c.makeup(), make(RHODES).makeup());

  // A reset drops a change that is still waiting.
  ASSERT_EQ(c.set_parameters(SUITE), tesk::STATUS_SUCCESS);
  c.reset();
  hold(c, 0.5f, 1);
  EXPECT_EQ(c.parameters(), RHODES);

  // A refused set changes nothing.
  EXPECT_EQ(c.set_parameters({-14.0f, 12.0f, 25.0f, 0.01f, 0.1f}), 1);
  hold(c, 0.5f, 300);
  EXPECT_EQ(c.parameters(), RHODES);
}

TEST(BusCompressor, ConfigureReplacesAtOnceAndClears) {
  Compressor c = make();
  const auto before = hold(c, 0.7f, 1000);
  Compressor copy = c;
  // A ratio of 25 is refused and the compressor keeps running as it was.
  EXPECT_EQ(c.configure({-14.0f, 12.0f, 25.0f, 0.025f, 0.2f}), 1);
  EXPECT_EQ(hold(c, 0.7f, 500), hold(copy, 0.7f, 500));

  EXPECT_EQ(c.configure(RHODES), tesk::STATUS_SUCCESS);
  EXPECT_EQ(c.parameters(), RHODES);
  const auto after = hold(c, 0.7f, 2000);
  for (std::size_t n = 0; n < c.latency(); ++n) ASSERT_EQ(after[n], 0.0f) << n;
  Compressor fresh = make(RHODES);
  EXPECT_EQ(after, hold(fresh, 0.7f, 2000));
}

TEST(BusCompressor, ResetReturnsToTheFreshState) {
  Compressor c = make();
  const auto first = hold(c, 0.8f, 3000);
  hold(c, 0.05f, 777);
  c.reset();
  EXPECT_EQ(c.meter(), 0.0f);
  EXPECT_EQ(hold(c, 0.8f, 3000), first);
  // Reset within the first block, whose coefficient was found for the target and gain a reset
  // leaves: the next block finds it again from the fresh state.
  Compressor early = make();
  hold(early, 0.8f, 1);
  early.reset();
  EXPECT_EQ(hold(early, 0.8f, 3000), first);
}

TEST(BusCompressor, MeterPublishesTheGainEvery128Frames) {
  Compressor c = make();
  hold(c, 1.0f, 127);
  EXPECT_EQ(c.meter(), 0.0f);
  hold(c, 1.0f, 1);
  const float early = c.meter();
  EXPECT_LT(early, 0.0f);
  hold(c, 1.0f, 127);
  EXPECT_EQ(c.meter(), early);
  hold(c, 1.0f, 4 * 48000);
  // The gain, without makeup, sits at the curve's -3.85 dB.
  EXPECT_NEAR(c.meter(), -3.85f, 0.05f);
}

TEST(BusCompressor, ProcessingDoesNotAllocate) {
  Compressor c = make();
  tesk::test::AllocationScope scope;
  for (int n = 0; n < 4096; ++n) c.process({0.9f * static_cast<float>(n % 50) / 50.0f, 0.3f});
  c.set_parameters(RHODES);
  c.reset();
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
