#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "dsp/chain/chain.h"
#include "dsp/chain/limiter.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace tesk::chain;
using namespace tesk::chain::limiter;

constexpr double RATE = 48000.0;
constexpr double PI = std::numbers::pi;

double from_db(double db) { return std::pow(10.0, db / 20.0); }

// Ceiling, release, push, mix.
Limiter make(double ceiling = -1.0, double release = 0.08, double push = 0.0, double rate = RATE) {
  const double values[] = {ceiling, release, push, 1.0};
  return Limiter(values, rate);
}

std::vector<float> run(Limiter& l, const std::vector<float>& in) {
  std::vector<float> out;
  out.reserve(in.size());
  for (float x : in) {
    const Frame f = l.process({x, -x});
    EXPECT_EQ(f.right, -f.left);
    out.push_back(f.left);
  }
  return out;
}

// The largest magnitude of a signal upsampled four times with a long windowed sinc.
double upsampled_peak(const std::vector<float>& x, std::size_t from) {
  constexpr int HALF = 64;
  static const auto taps = [] {
    std::array<std::array<double, 2 * HALF>, 4> t{};
    for (int p = 0; p < 4; ++p) {
      for (int k = -HALF + 1; k <= HALF; ++k) {
        const double at = static_cast<double>(k) - p / 4.0;
        const double sinc = at == 0.0 ? 1.0 : std::sin(PI * at) / (PI * at);
        const double blackman = 0.42 + 0.5 * std::cos(PI * at / HALF) + 0.08 * std::cos(2.0 * PI * at / HALF);
        t[p][k + HALF - 1] = sinc * blackman;
      }
    }
    return t;
  }();
  double peak = 0.0;
  for (std::size_t n = from + HALF; n + HALF < x.size(); ++n) {
    for (const auto& phase : taps) {
      double sum = 0.0;
      for (int k = -HALF + 1; k <= HALF; ++k) sum += x[n + k] * phase[k + HALF - 1];
      peak = std::max(peak, std::abs(sum));
    }
  }
  return peak;
}

TEST(Limiter, LatencyIsTheLookAheadPlusFifteen) {
  struct Case {
    double lookahead, rate;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {0.0015, 48000.0, 87}, {0.0015, 44100.0, 82}, {0.0015, 8000.0, 27}, {0.0015, 384000.0, 591},
      {0.001, 48000.0, 63},  {0.0, 48000.0, 16},    {-1.0, 48000.0, 16},
  };
  for (const Case& c : cases) EXPECT_EQ(latency_frames(c.lookahead, c.rate), c.frames) << c.lookahead << " " << c.rate;
  for (double rate : {8000.0, 44100.0, 48000.0}) EXPECT_EQ(make(-1, 0.08, 0, rate).latency(), latency_frames(0.0015, rate));
  const double two[] = {-1.0, 0.08};
  EXPECT_EQ(Limiter::with_lookahead(two, RATE, 0.001).latency(), 63u);
}

TEST(Limiter, QuietSignalIsOnlyDelayed) {
  Limiter l = make();
  std::vector<float> in;
  for (int n = 0; n < 4800; ++n) in.push_back(static_cast<float>(0.85 * std::sin(0.01 * n)));
  const auto out = run(l, in);
  const std::size_t delay = l.latency();
  for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], n < delay ? 0.0f : in[n - delay]) << n;
}

TEST(Limiter, LoneSampleLeavesAtTheCeilingAfterALinearRamp) {
  Limiter l = make();
  const std::size_t d = 72, delay = l.latency();
  const std::size_t spike = 200;
  std::vector<float> in(600, 0.1f);
  in[spike] = 1.0f;
  const auto out = run(l, in);
  const double u = from_db(-1.05);
  EXPECT_NEAR(out[spike + delay], u, 1e-6);
  EXPECT_NEAR(out[spike + delay], 0.8861, 1e-4);
  EXPECT_EQ(out[spike + delay - d - 1], 0.1f);
  for (std::size_t j = 1; j <= d; ++j) {
    const double gain = 1.0 - (1.0 - u) * static_cast<double>(d - j + 1) / static_cast<double>(d);
    ASSERT_NEAR(out[spike + delay - j], 0.1 * gain, 1e-6) << j;
  }
}

TEST(Limiter, InterSamplePeaksAreLimited) {
  // A quarter-rate sine whose peaks fall between samples: the samples reach only 0.707.
  Limiter l = make();
  std::vector<float> in;
  for (int n = 0; n < 4800; ++n) in.push_back(static_cast<float>(std::sin(PI / 2.0 * n + PI / 4.0)));
  const auto out = run(l, in);
  float sample_peak = 0.0f;
  for (std::size_t n = 2400; n < out.size(); ++n) sample_peak = std::max(sample_peak, std::abs(out[n]));
  // Held by the interpolated peak of 1, not by the samples (which a sample-peak limiter would pass).
  EXPECT_NEAR(sample_peak, std::sqrt(0.5) * from_db(-1.05), 4e-3);
}

TEST(Limiter, NothingLeavesAboveTheCeiling) {
  // Tones up to 0.4 of the rate, in bursts, pushed well over the ceiling.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * PI);
  const double tones[] = {97.0, 1203.0, 4410.0, 9001.0, 13337.0, 17500.0, 19200.0};
  std::vector<double> phases;
  for (std::size_t i = 0; i < std::size(tones); ++i) phases.push_back(phase(random));
  std::vector<float> in;
  for (int n = 0; n < 24000; ++n) {
    double x = 0.0;
    for (std::size_t i = 0; i < std::size(tones); ++i) {
      const double burst = 0.5 + 0.5 * std::sin(2.0 * PI * (1.3 + i) * n / RATE);
      x += 0.3 * burst * std::sin(2.0 * PI * tones[i] / RATE * n + phases[i]);
    }
    in.push_back(static_cast<float>(x));
  }
  const double input_peak = upsampled_peak(in, 0);
  for (auto [ceiling, push] : {std::pair{-1.0, 0.0}, std::pair{-1.0, 12.0}, std::pair{-6.0, 6.0}}) {
    Limiter l = make(ceiling, 0.05, push);
    const auto out = run(l, in);
    EXPECT_GT(input_peak * from_db(push), from_db(ceiling) * 1.5);
    EXPECT_LE(upsampled_peak(out, l.latency()), from_db(ceiling)) << ceiling << " " << push;
  }
}

TEST(Limiter, PushRaisesAQuietSignal) {
  Limiter l = make(-1.0, 0.08, 6.0);
  std::vector<float> in;
  for (int n = 0; n < 2000; ++n) in.push_back(static_cast<float>(0.2 * std::sin(0.03 * n)));
  const auto out = run(l, in);
  const float gain = static_cast<float>(from_db(6.0));
  for (std::size_t n = l.latency(); n < out.size(); ++n) ASSERT_EQ(out[n], in[n - l.latency()] * gain) << n;
}

// After a lone peak the reduction is held for the look-ahead, then releases with the release
// time back to exactly unity.
TEST(Limiter, ReleasesWithItsTimeConstantAfterTheHold) {
  for (double release : {0.01, 0.08, 0.3}) {
    Limiter l = make(-1.0, release);
    const auto tau = static_cast<std::size_t>(std::lround(release * RATE));
    const std::size_t spike = 100, d = 72;
    std::vector<float> in(spike + 30 * tau + 48000, 0.1f);
    in[spike] = 1.0f;
    const auto out = run(l, in);
    const std::size_t leaves = spike + l.latency();
    auto gain = [&](std::size_t n) { return out[n] / 0.1; };
    EXPECT_NEAR(gain(leaves + 1), from_db(-1.05), 1e-6);
    EXPECT_GT(gain(leaves + 3), gain(leaves + 2));
    const std::size_t k = leaves + d + 10;
    EXPECT_NEAR((1.0 - gain(k + tau)) / (1.0 - gain(k)), std::exp(-1.0), 1e-3) << release;
    EXPECT_EQ(out.back(), in.back());
  }
}

TEST(Limiter, CeilingChangesGlideIn) {
  Limiter l = make();
  l.set(Limiter::CEILING_DB, -6.0);
  std::vector<float> in(48000, 0.0f);
  in[24000] = 1.0f;
  const auto out = run(l, in);
  EXPECT_NEAR(out[24000 + l.latency()], from_db(-6.05), 1e-6);
}

TEST(Limiter, ResetSilencesTheDelayAndRestoresUnity) {
  Limiter l = make();
  run(l, std::vector<float>(3000, 1.0f));
  l.reset();
  EXPECT_FALSE(l.rests());
  std::vector<float> in;
  for (int n = 0; n < 1000; ++n) in.push_back(static_cast<float>(0.5 * std::sin(0.02 * n)));
  const auto out = run(l, in);
  for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], n < l.latency() ? 0.0f : in[n - l.latency()]) << n;
}

TEST(Limiter, KernelsInterpolateBetweenTheMiddleSamples) {
  const auto k = kernels();
  const double phases[] = {0.25, 0.5, 0.75};
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(std::accumulate(k[j].begin(), k[j].end(), 0.0), 1.0, 1e-6);
    for (double hz : {500.0, 5000.0, 12000.0}) {
      const double w = 2.0 * PI * hz / RATE;
      double estimate = 0.0;
      for (std::size_t t = 0; t < 32; ++t) estimate += k[j][t] * std::cos(w * static_cast<double>(t) + 0.3);
      EXPECT_NEAR(estimate, std::cos(w * (15.0 + phases[j]) + 0.3), 2e-3) << phases[j] << " at " << hz;
    }
  }
}

// The estimate from double-precision dot products of the same kernels, and the sum of the
// products' magnitudes, which bounds the single-precision rounding of each dot product.
struct DirectPeak {
  double peak = 0.0;
  double magnitude = 0.0;
};
DirectPeak direct_peak(const std::array<std::array<float, 32>, 2>& windows) {
  const auto k = kernels();
  DirectPeak out;
  auto consider = [&](double x) {
    if (std::abs(x) > out.peak) out.peak = std::abs(x);
  };
  for (const auto& w : windows) {
    consider(w[15]);
    consider(w[16]);
    for (const Kernel& kernel : k) {
      double sum = 0.0, magnitude = 0.0;
      for (std::size_t t = 0; t < 32; ++t) {
        sum += static_cast<double>(kernel[t]) * w[t];
        magnitude += std::abs(static_cast<double>(kernel[t]) * w[t]);
      }
      consider(sum);
      if (!std::isnan(magnitude)) out.magnitude = std::max(out.magnitude, magnitude);
    }
  }
  return out;
}

// Every variant the processor runs, by name.
std::vector<std::pair<const char*, PeakFinder>> peak_finders() {
  std::vector<std::pair<const char*, PeakFinder>> out{{"sse2", true_peak_sse2}};
  if (avx_supported()) out.emplace_back("avx", true_peak_avx);
  return out;
}

TEST(TruePeak, VariantsAgreeBitForBitAndWithTheDirectSums) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-140, 10);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (int round = 0; round < 3000; ++round) {
    // Element 31 of each stored window is stale: the newest sample arrives apart.
    std::array<std::array<float, 32>, 2> windows{};
    std::array<std::array<float, 32>, 2> stored{};
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t t = 0; t < 32; ++t) {
        float x = sample(random);
        if (round % 3 == 1) x = std::ldexp(x, exponent(random));  // wide ranges, subnormals included
        windows[c][t] = stored[c][t] = x;
      }
      stored[c][31] = round % 2 == 0 ? nan : 1e30f;
    }
    if (round % 50 == 7) windows[0][round % 32] = nan;  // a NaN in one channel: the other still counts
    if (round % 50 == 9) windows[1][16] = -inf;
    if (round % 50 == 11) windows[1][31] = nan;
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t t = 0; t < 31; ++t) stored[c][t] = windows[c][t];
    const Frame newest{windows[0][31], windows[1][31]};

    const auto k = kernels();
    const float first = true_peak_sse2(stored[0].data(), stored[1].data(), newest, k);
    for (const auto& [name, finder] : peak_finders()) {
      const float got = finder(stored[0].data(), stored[1].data(), newest, k);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(first)) << name << " " << round;
    }
    const DirectPeak want = direct_peak(windows);
    if (std::isinf(want.peak) || std::isnan(want.magnitude)) {
      EXPECT_EQ(first, inf) << round;
      continue;
    }
    // Four products and three sums per lane, three sums across lanes: seven relative roundings,
    // and products that fall below the normal range lose at most half a subnormal step each.
    const double bound = 7.0 * std::ldexp(1.0, -24) * want.magnitude * (1.0 + 1e-6) + 32.0 * std::ldexp(1.0, -150);
    ASSERT_NEAR(first, want.peak, bound) << round;
  }
}

// Pieces of frames across the history's wrap: each form's required gains and history are those of
// the frame finder taken frame by frame. Signals below the ceiling whose windows hold NaN, an
// infinity, far spikes, lone loud samples or peaks between their samples must still take the estimates they need.
TEST(TruePeak, PieceFormsMatchTheFrameFinder) {
  std::vector<std::pair<const char*, Estimator>> forms{{"sse2", estimates_sse2}};
  if (avx_supported()) forms.emplace_back("avx", estimates_avx);
  const double ceiling = from_db(-1.05);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 random(5);
  const auto noise = [&](float scale) {
    std::uniform_real_distribution<float> sample(-scale, scale);
    std::vector<float> out(2 * 300);
    for (float& x : out) x = sample(random);
    return out;
  };
  std::vector<std::pair<const char*, std::vector<float>>> signals;
  signals.emplace_back("loud, NaN", noise(1.5f));
  for (std::size_t i = 13; i < 600; i += 97) signals.back().second[i] = nan;
  signals.emplace_back("quiet", noise(0.3f));
  signals.emplace_back("quiet, NaN and infinity", noise(0.3f));
  signals.back().second[101] = nan;
  signals.back().second[400] = -std::numeric_limits<float>::infinity();
  // Alone, each spike reaches the ceiling only through a window's outer taps.
  signals.emplace_back("far spikes", noise(0.05f));
  for (std::size_t i = 60; i < 600; i += 150) signals.back().second[i] = 2000.0f;
  // Alone, each spike asks for a reduction only as a window's middle sample.
  signals.emplace_back("lone samples over the ceiling", noise(0.001f));
  for (std::size_t i = 33; i < 600; i += 130) signals.back().second[i] = static_cast<float>(1.05 * ceiling);
  // Samples at 0.73 of the ceiling, peaks between them just above it.
  std::vector<float> between(2 * 300);
  for (std::size_t t = 0; t < 300; ++t)
    between[2 * t] = between[2 * t + 1] = static_cast<float>(1.03 * ceiling * std::cos(PI / 2.0 * t + PI / 4.0));
  signals.emplace_back("between samples", between);
  const Kernels k = kernels();
  for (const auto& [signal, samples] : signals) {
    for (const auto& [name, form] : forms) {
      History history{}, want{};
      std::size_t index = 7, want_index = 7;
      for (std::size_t start = 0, n = 1; start + n <= 300; start += n, n = n % 16 + 1) {
        std::array<double, 16> required{};
        index = form(history, index, samples.data() + 2 * start, n, ceiling, k, required.data());
        for (std::size_t j = 0; j < n; ++j) {
          const Frame x{samples[2 * (start + j)], samples[2 * (start + j) + 1]};
          const double peak = true_peak_sse2(want[0].data() + want_index + 1, want[1].data() + want_index + 1, x, k);
          const double gain = ceiling < peak ? ceiling / peak : 1.0;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(required[j]), std::bit_cast<std::uint64_t>(gain))
              << signal << " " << name << " " << start + j;
          want[0][want_index] = want[0][want_index + 32] = x.left;
          want[1][want_index] = want[1][want_index + 32] = x.right;
          want_index = (want_index + 1) & 31;
        }
        ASSERT_EQ(index, want_index) << signal << " " << name;
        for (std::size_t c = 0; c < 2; ++c)
          for (std::size_t i = 0; i < 64; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(history[c][i]), std::bit_cast<std::uint32_t>(want[c][i]))
                << signal << " " << name << " " << start;
      }
    }
  }
}

TEST(TruePeak, NotANumberIsSkipped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::array<float, 32> noise{}, quiet{};
  noise.fill(nan);
  quiet[16] = -0.25f;
  for (const auto& [name, finder] : peak_finders()) {
    EXPECT_EQ(finder(noise.data(), noise.data(), {nan, nan}, kernels()), 0.0f) << name;
    EXPECT_EQ(finder(noise.data(), quiet.data(), {nan, 0.0f}, kernels()), 0.25f) << name;
  }
}

// The limiter's steps as written, every estimate computed and the minimum and average taken
// over plain lists.
class DirectLimiter {
 public:
  DirectLimiter(double ceiling_db, double release, double push_db, double rate = RATE)
      : d_(static_cast<std::size_t>(std::ceil(0.0015 * rate))),
        ceiling_gain_(std::pow(10.0, (ceiling_db - 0.05) / 20.0)),
        release_coefficient_(std::exp(-1.0 / (release * rate))),
        push_(push_db == 0.0 ? 1.0f : static_cast<float>(std::pow(10.0, push_db / 20.0))),
        average_(d_, 1.0),
        sum_(static_cast<double>(d_)),
        delay_(d_ + 15) {}

  Frame process(Frame x) {
    x = push_ == 1.0f ? x : Frame{x.left * push_, x.right * push_};
    for (std::size_t c = 0; c < 2; ++c) {
      std::rotate(window_[c].begin(), window_[c].begin() + 1, window_[c].end());
      window_[c][31] = c == 0 ? x.left : x.right;
    }
    const double peak = true_peak_sse2(window_[0].data(), window_[1].data(), x, kernels());
    required_.push_back(ceiling_gain_ < peak ? ceiling_gain_ / peak : 1.0);
    if (required_.size() > d_ + 1) required_.erase(required_.begin());
    const double m = *std::min_element(required_.begin(), required_.end());
    g_ = m < g_ ? m : m + (g_ - m) * release_coefficient_;
    if (g_ > 0.999999999999) g_ = 1.0;
    sum_ = sum_ + g_ - average_[position_];
    average_[position_] = g_;
    if (++position_ == d_) {
      position_ = 0;
      sum_ = std::accumulate(average_.begin(), average_.end(), 0.0);
    }
    const double gain = std::min(sum_ / static_cast<double>(d_), 1.0);
    const Frame out = delay_.front();
    delay_.erase(delay_.begin());
    delay_.push_back(x);
    if (gain >= 1.0) return out;
    const auto f = static_cast<float>(gain);
    return {out.left * f, out.right * f};
  }

 private:
  std::size_t d_;
  double ceiling_gain_, release_coefficient_;
  float push_;
  std::array<std::array<float, 32>, 2> window_{};
  std::vector<double> required_;
  double g_ = 1.0;
  std::vector<double> average_;
  std::size_t position_ = 0;
  double sum_;
  std::vector<Frame> delay_;
};

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(Limiter, MatchesADirectEvaluationOfItsSteps) {
  // Quiet stretches that skip the estimates, loud bursts over the ceiling, a slow fade through it,
  // lone spikes in either channel, a run of NaN in one channel, and windows shaped like the half-sample kernel,
  // whose estimate is 2.5 times their largest sample.
  const Kernel half = kernels()[1];
  std::vector<Frame> in;
  for (int n = 0; n < 30000; ++n) {
    const double t = n;
    const double level = n < 6000 ? 0.05 : n < 12000 ? 1.4 * (0.5 + 0.5 * std::sin(t / 700.0)) : 0.9 * std::exp(-(t - 12000) / 4000.0);
    Frame f{static_cast<float>(level * std::sin(0.05 * t)), static_cast<float>(level * std::sin(0.071 * t + 1.0))};
    if (n % 2500 == 1234) f.left = 2.0f;
    if (n % 2500 == 1900) f.right = -1.7f;
    if (n >= 20000 && n < 20010) f.right = std::numeric_limits<float>::quiet_NaN();
    // From silence, a burst so loud that a piece's first frames need reducing already.
    if (n >= 4992 && n < 5000) f.left = n % 2 != 0 ? -40.0f : 40.0f;
    for (auto [start, height] : {std::pair{3000, 0.36f}, std::pair{4000, 0.2f}})
      if (n >= start && n < start + 32) f.left = half[n - start] < 0.0f ? -height : height;
    in.push_back(f);
  }
  // At 16 kHz the delay line holds a window's samples but not a piece's besides, at 8 kHz not even
  // a window's.
  const std::tuple<double, double, double, double> cases[] = {
      {-1.0, 0.08, 0.0, RATE}, {-3.0, 0.04, 10.0, RATE}, {-6.0, 0.3, 3.0, RATE}, {-1.0, 0.08, 0.0, 16000.0},
      {-3.0, 0.04, 10.0, 8000.0}};
  for (auto [ceiling, release, push, rate] : cases) {
    // Frame by frame, and in runs of changing lengths across the control ticks.
    for (const bool runs : {false, true}) {
      Limiter l = make(ceiling, release, push, rate);
      DirectLimiter direct(ceiling, release, push, rate);
      std::vector<Frame> got = in;
      for (std::size_t n = 0, length = 1; n < got.size(); n += length, length = length * 7 % 41 + 1) {
        if (!runs) {
          length = 1;
          got[n] = l.process(got[n]);
        } else {
          l.process_frames(std::span(got).subspan(n, std::min(length, got.size() - n)));
        }
      }
      for (std::size_t n = 0; n < in.size(); ++n) {
        const Frame want = direct.process(in[n]);
        ASSERT_TRUE(same_bits(got[n].left, want.left) && same_bits(got[n].right, want.right))
            << ceiling << " at " << rate << " Hz" << (runs ? " in runs" : "") << " at " << n << ": " << got[n].left << " " << want.left << ", "
            << got[n].right << " " << want.right;
      }
    }
  }
}

// Ceiling and push gliding from control tick to control tick: runs of frames give the bits of
// frames taken one at a time.
TEST(Limiter, RunsMatchFramesWhileParametersGlide) {
  Limiter one = make(-1.0, 0.08, 0.0), runs = one;
  std::vector<Frame> in;
  for (int n = 0; n < 12000; ++n)
    in.push_back({static_cast<float>(0.7 * std::sin(0.05 * n)), static_cast<float>(0.6 * std::sin(0.08 * n))});
  std::vector<Frame> by_run = in;
  for (std::size_t n = 0, length = 1; n < in.size(); n += length, length = length * 5 % 37 + 1) {
    if (n >= 3000 && n < 3040)
      for (Limiter* l : {&one, &runs}) {
        l->set(Limiter::CEILING_DB, -9.0);
        l->set(Limiter::PUSH_DB, 6.0);
      }
    if (n >= 7000 && n < 7040)
      for (Limiter* l : {&one, &runs}) l->set(Limiter::PUSH_DB, 0.0);
    const std::size_t count = std::min(length, in.size() - n);
    for (std::size_t k = n; k < n + count; ++k) in[k] = one.process(in[k]);
    runs.process_frames(std::span(by_run).subspan(n, count));
    for (std::size_t k = n; k < n + count; ++k)
      ASSERT_TRUE(same_bits(by_run[k].left, in[k].left) && same_bits(by_run[k].right, in[k].right)) << k;
  }
}

TEST(MinWindow, MatchesTheMinimumOfTheLastSpanValues) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  for (std::size_t span : {1u, 2u, 5u, 73u}) {
    MinWindow window(span);
    std::vector<double> seen;
    for (std::uint64_t n = 0; n < 2000; ++n) {
      // Runs of rising and of repeated values exercise both ends of the queue.
      const double v = n % 50 < 10 ? 0.5 : (n % 50 < 20 ? static_cast<double>(n % 50) / 20.0 : value(random));
      seen.push_back(v);
      const auto first = seen.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(span, seen.size()));
      ASSERT_EQ(window.push(v, n), *std::min_element(first, seen.end())) << span << " at " << n;
    }
    window.clear();
    EXPECT_EQ(window.push(0.9, 5000), 0.9);
  }
}

TEST(Limiter, RunsInAChainWithItsLatency) {
  for (double mix : {1.0, 0.5}) {
    auto spec = BlockSpec::with(BlockSpec::create(kinds::Limiter{}, Field::Attitude), "mix", std::nullopt, mix);
    ASSERT_TRUE(spec.has_value());
    auto chain = Chain::prepare({{*spec}, 1}, RATE);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->latency(), 87u);
    std::vector<float> out;
    for (int n = 0; n < 400; ++n) out.push_back(chain->process({n == 100 ? 1.0f : 0.0f, 0.0f}, {}).left);
    // The dry path is delayed with the limiter, so both halves of the mix meet on one frame.
    for (int n = 0; n < 400; ++n) {
      if (n != 187) {
        ASSERT_EQ(out[n], 0.0f) << n;
      }
    }
    EXPECT_NEAR(out[187], mix * from_db(-1.05) + (1.0 - mix), 1e-6) << mix;
  }
}

TEST(Limiter, ProcessingDoesNotAllocate) {
  Limiter l = make(-3.0, 0.02, 6.0);
  l.set(Limiter::RELEASE, 0.2);
  tesk::test::AllocationScope scope;
  for (int n = 0; n < 4096; ++n) l.process({static_cast<float>(std::sin(0.3 * n)), 0.5f});
  l.reset();
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
