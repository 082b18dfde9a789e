#include "dsp/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/simd.h"

namespace tesk::synth {
namespace {

constexpr double RATE = 48000.0;

// A held amplifier at full level and a filter envelope that does not move the cutoff.
Profile flat(float cutoff, float resonance, float drive) {
  Profile p;
  p.cutoff = cutoff;
  p.resonance = resonance;
  p.drive = drive;
  p.output = 1.0f;
  p.amp_env = {0.0f, 0.0f, 1.0f, 0.1f};
  p.filter_env = {0.0f, 0.0f, 1.0f, 0.1f};
  return p;
}

std::vector<float> run(State& state, const std::vector<double>& input) {
  std::vector<float> out;
  for (std::size_t i = 0; i < input.size(); ++i) out.push_back(state.sample(input[i], double(i) / RATE, std::nullopt, RATE));
  return out;
}

std::vector<double> sine(double hz, double amplitude, std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / RATE);
  return x;
}

double rms(const std::vector<float>& x, std::size_t from) {
  double sum = 0.0;
  for (std::size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(x.size() - from));
}

TEST(SynthProfile, Validity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Profile good = flat(1000.0f, 1.0f, 1.0f);
  EXPECT_TRUE(good.valid());
  struct Case {
    const char* name;
    void (*change)(Profile&);
  };
  const Case cases[] = {
      {"zero cutoff", [](Profile& p) { p.cutoff = 0.0f; }},
      {"resonance above 4.5", [](Profile& p) { p.resonance = 4.6f; }},
      {"negative resonance", [](Profile& p) { p.resonance = -0.1f; }},
      {"zero drive", [](Profile& p) { p.drive = 0.0f; }},
      {"negative output", [](Profile& p) { p.output = -1.0f; }},
      {"sustain above 1", [](Profile& p) { p.amp_env.sustain = 1.5f; }},
      {"negative decay", [](Profile& p) { p.filter_env.decay = -1.0f; }},
      {"negative glide", [](Profile& p) { p.glide = -0.1f; }},
  };
  for (const Case& c : cases) {
    Profile p = good;
    c.change(p);
    EXPECT_FALSE(p.valid()) << c.name;
  }
  good.env_octaves = nan;
  EXPECT_FALSE(good.valid());
}

TEST(SynthLadder, OpenLadderPassesASmallSine) {
  State state(flat(40000.0f, 0.0f, 1.0f));
  const std::vector<double> x = sine(440.0, 0.01, 4800);
  const std::vector<float> y = run(state, x);
  std::vector<float> in(x.begin(), x.end());
  EXPECT_NEAR(rms(y, 480) / rms(in, 480), 1.0, 0.01);
  double worst = 0.0;
  for (std::size_t i = 480; i < y.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - x[i]));
  EXPECT_LT(worst, 0.001);  // a tenth of the amplitude: the phase lag of a 43 kHz ladder is tiny
}

TEST(SynthLadder, ResonanceRingsNearTheCutoff) {
  // Silent from rest without input.
  State quiet(flat(1000.0f, 4.5f, 1.0f));
  const std::vector<float> silence = run(quiet, std::vector<double>(4800, 0.0));
  EXPECT_EQ(rms(silence, 0), 0.0);

  State ringing(flat(1000.0f, 4.5f, 1.0f));
  std::vector<double> kick(48000, 0.0);
  kick[16] = 0.5;
  const std::vector<float> y = run(ringing, kick);
  std::vector<double> crossings;
  for (std::size_t i = 24000; i < y.size(); ++i) {
    if (y[i - 1] < 0.0f && y[i] >= 0.0f) crossings.push_back(double(i - 1) + y[i - 1] / (y[i - 1] - y[i]));
  }
  ASSERT_GT(crossings.size(), 100u);
  const double hz = double(crossings.size() - 1) / ((crossings.back() - crossings.front()) / RATE);
  EXPECT_NEAR(hz, 1000.0, 100.0);
  EXPECT_GT(rms(y, 24000), 0.01);  // it keeps oscillating
}

TEST(SynthLadder, LargeInputSaturates) {
  State state(flat(20000.0f, 0.0f, 1.0f));
  const std::vector<float> y = run(state, sine(200.0, 50.0, 4800));
  float peak = 0.0f;
  for (float v : y) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, 1.0f);
  EXPECT_GT(peak, 0.9f);
}

// The ladder as written, every quotient taken directly: the frames of a held note of a flat
// profile, whose envelopes sit at 1 from the first control step on.
std::vector<float> direct_ladder(const Profile& p, const std::vector<double>& input) {
  const auto sat = [](double z) { return z * z < 9.0 ? z * (27.0 + z * z) / (27.0 + 9.0 * z * z) : (z > 0 ? 1.0 : -1.0); };
  const auto slope = [](double z) { return z * z < 9.0 ? (27.0 + z * z) / (27.0 + 9.0 * z * z) : 1.0 / std::fabs(z); };
  const double k = p.resonance, d = p.drive;
  const double fc = std::clamp(double(p.cutoff), 5.0, 0.9 * RATE);
  const double g = std::tan(std::numbers::pi * fc / (2.0 * RATE));
  std::array<double, 4> s{}, f{1.0, 1.0, 1.0, 1.0};
  double amp = 0.0, step = 0.0;
  std::vector<float> out;
  for (std::size_t n = 0; n < input.size(); ++n) {
    if (n % 8 == 0) step = (1.0 - amp) / 8.0;
    amp += step;
    double sum = 0.0;
    for (int half = 0; half < 2; ++half) {
      std::array<double, 4> G;
      for (std::size_t i = 0; i < 4; ++i) G[i] = g * f[i] / (1.0 + g * f[i]);
      const double S = ((G[1] * s[0] / (1.0 + g * f[0]) + s[1] / (1.0 + g * f[1])) * G[2] + s[2] / (1.0 + g * f[2])) *
                           G[3] +
                       s[3] / (1.0 + g * f[3]);
      const double u = d * (input[n] - k * S) / (k * G[3] * G[2] * G[1] * G[0] + 1.0);
      double in = sat(u) / d;
      for (std::size_t i = 0; i < 4; ++i) {
        const double v = G[i] * (in - s[i]);
        const double o = s[i] + v;
        f[i] = slope(d * (in - o));
        s[i] = o + v;
        in = o;
      }
      sum += in;
    }
    out.push_back(static_cast<float>(amp * (sum * 0.5 * p.output)));
  }
  return out;
}

// The ladder folds its stage factors and its saturated input into quotients; its frames stay
// within single-precision rounding of the direct quotients, in the linear range, at full
// resonance, deep in saturation and at extreme drives.
TEST(SynthLadder, FramesFollowTheDirectQuotients) {
  struct Case {
    const char* name;
    float cutoff, resonance, drive;
    double amplitude;
  };
  const Case cases[] = {
      {"open", 40000.0f, 0.0f, 1.0f, 0.01},     {"resonant", 1000.0f, 4.5f, 1.0f, 0.3},
      {"saturated", 3000.0f, 2.0f, 1.0f, 50.0}, {"soft drive", 800.0f, 3.9f, 1e-3f, 20.0},
      {"hard drive", 2000.0f, 1.0f, 300.0f, 0.5}, {"low cutoff", 1.0f, 4.0f, 2.0f, 1.0},
  };
  for (const Case& c : cases) {
    std::vector<double> x = sine(220.0, c.amplitude, 9600);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += c.amplitude * std::sin(0.37 * double(i * i % 9973));
    State state(flat(c.cutoff, c.resonance, c.drive));
    const std::vector<float> y = run(state, x);
    const std::vector<float> want = direct_ladder(flat(c.cutoff, c.resonance, c.drive), x);
    double peak = 0.0;
    for (float v : want) peak = std::max(peak, std::fabs(double(v)));
    ASSERT_GT(peak, 0.0) << c.name;
    for (std::size_t i = 0; i < y.size(); ++i) {
      // Two units of single-precision rounding at the output's level.
      ASSERT_NEAR(y[i], want[i], 2.0 * 0x1p-24 * std::max(std::fabs(double(want[i])), 1e-3 * peak))
          << c.name << " frame " << i;
    }
  }
}

// Units in the last place between a control form and the direct value.
double ulps(double got, double want) { return std::fabs(got - want) / (std::fabs(want) * 0x1p-52); }

// The control steps take e^x, 2^x and tan by vector kernels: over every cutoff a float can give,
// every depth that moves it and the rates in use, the stage gain stays within four units in the
// last place of tan(π fc / 2 fs), times the 2x / sin 2x by which tan x magnifies an error in the
// cutoff (up to 9 at 0.45 of the rate), and at its bounds where the cutoff is held.
TEST(SynthControl, StageGainFollowsTheDirectTangent) {
  double worst = 0.0;
  for (const double rate : {44100.0, 48000.0, 96000.0, 192000.0}) {
    for (double cutoff = 1e-3; cutoff < 1e6; cutoff *= 1.37) {
      for (double octaves = -40.0; octaves <= 40.0; octaves += 0.0173) {
        const double hz = std::clamp(cutoff * std::exp2(octaves), 5.0, 0.45 * (2.0 * rate));
        const double x = std::numbers::pi * hz / (2.0 * rate);
        const double magnified = 2.0 * x / std::sin(2.0 * x);
        worst = std::max(worst, ulps(stage_gain(cutoff, octaves, rate), std::tan(x)) / magnified);
      }
    }
    const double low = std::tan(std::numbers::pi * 5.0 / (2.0 * rate));
    const double high = std::tan(std::numbers::pi * 0.45 * (2.0 * rate) / (2.0 * rate));
    for (const double octaves : {-1e6, -2000.0, -1021.0, -1020.0, -300.0}) {
      EXPECT_LE(ulps(stage_gain(3.4e38, octaves, rate), low), 4.0) << octaves;
    }
    for (const double octaves : {300.0, 1000.0, 1001.0, 2000.0, 1e6}) {
      EXPECT_LE(ulps(stage_gain(1.4e-45, octaves, rate), high), 4.0) << octaves;
    }
  }
  EXPECT_LE(worst, 4.0);
}

// Envelope levels over the attack, the fall towards the sustain and far past it, where e^x
// underflows, stay within four units in the last place of the direct form.
TEST(SynthControl, EnvelopeLevelsFollowTheDirectExponential) {
  const Envelope envelopes[] = {
      {0.01f, 0.3f, 0.5f, 0.2f}, {0.0f, 0.0f, 0.0f, 0.0f}, {2.0f, 5.0f, 1.0f, 1.0f}, {0.0f, 1e-3f, 0.0f, 0.1f},
      {1e-4f, 30.0f, 0.25f, 3.0f},
  };
  for (const Envelope& env : envelopes) {
    double worst = 0.0;
    for (double at = 0.0; at < 400.0; at = at * 1.01 + 1e-5) {
      const double want =
          at < env.attack
              ? at / env.attack
              : env.sustain + (1.0 - env.sustain) * std::exp((at - env.attack) * -4.6 / std::max(double(env.decay), 1e-4));
      const double got = envelope_level(env, at);
      worst = std::max(worst, want < 1e-300 ? std::fabs(got - want) / 1e-300 : ulps(got, want));
    }
    EXPECT_LE(worst, 4.0) << env.attack << " " << env.decay << " " << env.sustain;
  }
}

TEST(SynthGlide, LiveControlsGlideOverTwentyMilliseconds) {
  Profile p = flat(1000.0f, 1.0f, 1.0f);
  p.env_octaves = 0.0f;
  State state(p);
  LiveUpdate update;
  update.values = {4000.0f, 2.0f, 6.0f, 1.0f, 1.0f};
  update.mask = Cutoff | EnvOctaves | Resonance;
  state.set_live(update);
  EXPECT_EQ(state.live_mask(), Cutoff | EnvOctaves | Resonance);
  // 0.02 s of 8-frame glide steps.
  for (int i = 0; i < 120; ++i) state.glide(8.0 / RATE);
  const double remaining = std::exp(-1.0);
  EXPECT_NEAR(state.profile().cutoff, 4000.0 * std::pow(0.25, remaining), 1.0);
  EXPECT_NEAR(state.profile().env_octaves, 2.0 * (1.0 - remaining), 1e-3);
  EXPECT_NEAR(state.profile().resonance, 1.0 + 3.5 * (1.0 - remaining), 1e-3);
  for (int i = 0; i < 2000; ++i) state.glide(8.0 / RATE);
  EXPECT_NEAR(state.profile().resonance, 4.5f, 1e-4);  // the target is held to its range
  EXPECT_LE(state.profile().resonance, 4.5f);
  EXPECT_FLOAT_EQ(state.profile().drive, 1.0f);      // a parameter outside the mask stays
}

TEST(SynthEnvelope, ReleaseStartsFromTheLevelReached) {
  // An amplifier rising over 0.1 s, let go halfway up.
  Profile p = flat(40000.0f, 0.0f, 1.0f);
  p.amp_env = {0.1f, 0.0f, 1.0f, 0.05f};
  State state(p);
  const std::size_t up = 2400;
  float before = 0.0f;
  for (std::size_t i = 0; i < up; ++i) before = state.sample(0.01, double(i) / RATE, std::nullopt, RATE);
  float after = 0.0f;
  for (std::size_t i = up; i < up + 2400; ++i) {
    after = state.sample(0.01, double(i) / RATE, double(i - up) / RATE, RATE);
  }
  EXPECT_NEAR(before, 0.005f, 1e-4f);
  // The last control step aims at 0.05 s after the key up: a 40 dB fall per release time.
  EXPECT_NEAR(after, 0.005 * std::exp(-4.6), 1e-6);
}

void voices_stepped_together(std::size_t voices) {
  constexpr std::size_t RUN = 128;
  std::vector<Profile> profiles;
  for (std::size_t v = 0; v < voices; ++v) {
    Profile p = flat(300.0f + 700.0f * float(v), 0.4f * float(v), 0.5f + 0.4f * float(v));
    // Voices 1 and 2 move their cutoffs past the octaves' and the cutoff's bounds, below and above.
    p.env_octaves = v == 1 ? -4000.0f : v == 2 ? 4000.0f : 1.5f;
    p.filter_env = {0.01f, 0.2f, 0.3f, 0.1f};
    p.amp_env = {0.005f, 0.3f, 0.6f, 0.05f};
    profiles.push_back(p);
  }
  LiveUpdate update;
  update.values = {5000.0f, 0.0f, 3.0f, 2.0f, 0.7f};
  update.mask = Cutoff | Resonance | Drive | Output;
  const auto input = [](std::size_t v, std::uint64_t f) {
    // Voice 2 is silent at first, and falls silent again until its stages flush to zero.
    if (v == 2 && (f < 8 * RUN || f >= 24 * RUN)) return 0.0f;
    return float((v % 4 == 1 ? 30.0 : 0.3) * std::sin(0.01 * double(f * (v + 1))));
  };

  for (const bool wide : {false, true}) {
    const bool was = simd::use_avx2(wide);
    std::vector<State> alone, together;
    for (const Profile& p : profiles) {
      alone.emplace_back(p);
      together.emplace_back(p);
    }
    alone[3].set_live(update);
    together[3].set_live(update);
    std::vector<std::array<float, RUN>> io(voices), expected(voices);
    for (std::uint64_t r = 0; r < 40; ++r) {
      const std::uint64_t frame = r * RUN;
      std::vector<Lane> lanes;
      for (std::size_t v = 0; v < voices; ++v) {
        Lane lane;
        lane.state = &together[v];
        lane.samples = io[v].data();
        lane.begin = (r == 0 && v == 5) ? 43 : 0;  // a voice starting late, its control steps on other frames
        lane.end = v == 7 && r >= 30 ? (r == 30 ? 90 : 0) : RUN;  // and one ending early
        lane.onset = v == 5 ? 43.0 / RATE : 0.0;
        if (v % 3 == 0 && r >= 20) lane.released_at = 20.0 * RUN / RATE;
        lanes.push_back(lane);
        for (std::size_t k = 0; k < RUN; ++k) io[v][k] = expected[v][k] = input(v, frame + k);
        for (std::size_t k = lane.begin; k < lane.end; ++k) {
          const double t = double(frame + k) / RATE;
          const std::optional<double> since =
              std::isfinite(lane.released_at) ? std::optional<double>(t - lane.released_at) : std::nullopt;
          expected[v][k] = alone[v].sample(double(expected[v][k]), t - lane.onset, since, RATE);
        }
      }
      run(lanes, frame, RATE);
      for (std::size_t v = 0; v < voices; ++v) {
        for (std::size_t k = 0; k < RUN; ++k) {
          ASSERT_EQ(io[v][k], expected[v][k]) << "wide " << wide << " voice " << v << " frame " << frame + k;
        }
        ASSERT_EQ(together[v].stages(), alone[v].stages());
      }
    }
    simd::use_avx2(was);
  }
}

// Voices stepped side by side, with the vector forms and without, give each voice exactly its own
// frames: lanes that start late (on other control frames than the rest), end early, release, glide,
// saturate and fall silent.
TEST(SynthLadder, VoicesSteppedTogetherEqualEachVoiceAlone) {
  // A pack of 4 lanes, one of 8, two of 8 side by side, two side by side and one alone, and the
  // full group of two pairs.
  for (const std::size_t voices : {4, 6, 11, 21, 32}) {
    SCOPED_TRACE(voices);
    voices_stepped_together(voices);
  }
}

}  // namespace
}  // namespace tesk::synth
