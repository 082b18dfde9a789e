#include "dsp/modal_voice.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <optional>
#include <tuple>
#include <vector>

#include "dsp/engine.h"
#include "dsp/simd.h"
#include "tests/dsp/simd_forms.h"
#include "tests/dsp/voice_fixtures.h"

namespace tesk {
namespace {

constexpr double RATE = 48000.0;

using test::bow;
using test::note;
using test::pluck;

// One source at `ratio` times the note, full envelope from the onset.
instrument::InstrumentProfile one_source(double ratio = 1.0, double level = 1.0, double decay = INF) {
  instrument::InstrumentProfile p;
  p.attack = 0.0;
  p.level = 1.0;
  p.release = 0.1;
  p.active = 1;
  p.sources[0].ratio = ratio;
  p.sources[0].level = level;
  p.sources[0].decay = decay;
  return p;
}

ModalVoice build(const instrument::InstrumentProfile& profile, const VoiceParams& params, double now = 0.0) {
  ModalVoice voice = ModalVoice::idle(RATE);
  EXPECT_EQ(ModalVoice::construct_into(voice, params, 0, profile, std::monostate{}, RATE, now), STATUS_SUCCESS);
  return voice;
}

TEST(ModalVoice, ConstructionRefusesBadStarts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    VoiceParams params;
    double now;
    std::uint8_t status;
  };
  VoiceParams huge_key = note(1e308);
  VoiceParams huge_gain = note();
  huge_gain.gain = 1e39;
  VoiceParams nan_velocity = note();
  nan_velocity.velocity = nan;
  VoiceParams inf_attack = note();
  inf_attack.attack = INF;
  const double frame = 1.0 / RATE;
  const Case cases[] = {
      {"key of infinite frequency", huge_key, 0.0, status(Error::InvalidParameter)},
      {"gain beyond single precision", huge_gain, 0.0, status(Error::InvalidParameter)},
      {"velocity not a number", nan_velocity, 0.0, status(Error::InvalidParameter)},
      {"infinite attack", inf_attack, 0.0, status(Error::InvalidParameter)},
      {"onset one frame in the past", note(69.0, 1.0), 1.0 + frame, status(Error::StartInPast)},
      {"onset at the present time", note(69.0, 1.0), 1.0, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    ModalVoice voice = ModalVoice::idle(RATE);
    EXPECT_EQ(ModalVoice::construct_into(voice, c.params, 0, one_source(), std::monostate{}, RATE, c.now), c.status)
        << c.name;
  }
}

TEST(ModalVoice, IdleVoiceIsFinishedAndSilent) {
  ModalVoice voice = ModalVoice::idle(RATE);
  EXPECT_TRUE(voice.state_report().finished);
  EXPECT_EQ(voice.sample(0, {}, RATE), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(voice.pan, std::make_pair(1.0f, 1.0f));
  EXPECT_EQ(voice.leak, -1.0f);
  EXPECT_EQ(voice.sweep.mode, SweepState::None);
}

TEST(ModalVoice, ReleaseRampFromTheLevelReached) {
  instrument::InstrumentProfile p = one_source();
  p.attack = 0.5;
  p.level = 0.8;
  p.release = 0.3;
  ModalVoice voice = build(p, note(69.0, 0.75), 0.75);
  voice.release(1.0, 1.0);
  struct Case {
    double t;
    float envelope;
  };
  const Case cases[] = {{0.5, 0.0f}, {0.75, 0.0f}, {1.0, 0.4f}, {1.15, 0.2f}, {1.3, 0.0f}, {2.0, 0.0f}};
  for (const Case& c : cases) EXPECT_NEAR(voice.envelope_sample(c.t), c.envelope, 1e-6) << c.t;
  EXPECT_DOUBLE_EQ(voice.sources[0].end, 1.32);
  EXPECT_EQ(voice.sources[0].end_frame, frames(1.32, RATE));
  EXPECT_DOUBLE_EQ(voice.finish_at, 1.38);
  EXPECT_TRUE(voice.state_report().released);

  // A second release changes nothing; a stop starts an 8 ms ramp from the level reached.
  voice.release(1.1, 1.1);
  EXPECT_NEAR(voice.envelope_sample(1.15), 0.2f, 1e-6);
  voice.stop(1.15);
  EXPECT_NEAR(voice.envelope_sample(1.15), 0.2f, 1e-6);
  EXPECT_NEAR(voice.envelope_sample(1.154), 0.1f, 1e-6);
  EXPECT_EQ(voice.envelope_sample(1.158), 0.0f);
  EXPECT_DOUBLE_EQ(voice.finish_at, 1.15 + 0.008 + 0.08);

  // Rendering turns the voice finished at its finish time, not a frame earlier.
  const std::uint64_t last = static_cast<std::uint64_t>(std::ceil(voice.finish_at * RATE));
  voice.sample(last - 1, {}, RATE);
  EXPECT_FALSE(voice.state_report().finished);
  voice.sample(last, {}, RATE);
  EXPECT_TRUE(voice.state_report().finished);
}

TEST(ModalVoice, BendIsClamped) {
  ModalVoice voice = build(one_source(), note());
  voice.pitch_bend(0, 3.0, RATE);
  EXPECT_EQ(voice.state_report().bend, 2.0);
  voice.pitch_bend(0, -5.0, RATE);
  EXPECT_EQ(voice.state_report().bend, -2.0);
  EXPECT_EQ(voice.sources[0].pitch.target, -200.0f);
  voice.pitch_bend(0, 1.0, RATE);
  voice.state = ModalVoice::Finished;
  voice.pitch_bend(0, -1.0, RATE);  // nothing happens to a finished voice
  EXPECT_EQ(voice.state_report().bend, 1.0);
}

TEST(ModalVoice, StartPhaseFollowsTheOnsetFraction) {
  // A static 1000 Hz sine whose onset lies a quarter frame before its onset frame.
  const double onset = (100.0 - 0.25) / RATE;
  const double ratio = 1000.0 / 440.0;
  ModalVoice late = build(one_source(ratio), note(69.0, onset));
  EXPECT_EQ(late.onset_frame, 100u);
  EXPECT_EQ(late.sample(99, {}, RATE), std::make_pair(0.0f, 0.0f));
  late.sample(100, {}, RATE);
  const float hz = late.sources[0].hz;
  const double placed = double(hz) * 0.25 / RATE;
  EXPECT_NEAR(late.sources[0].phase, placed + double(hz * static_cast<float>(1.0 / RATE)), 1e-9);

  // An onset exactly on a frame starts at the record's phase.
  instrument::InstrumentProfile shifted = one_source(ratio);
  shifted.sources[0].phase = 0.25;
  ModalVoice exact = build(shifted, note(69.0, 100.0 / RATE));
  const auto [left, right] = exact.sample(100, {}, RATE);
  (void)right;
  EXPECT_NEAR(exact.sources[0].phase, 0.25 + double(hz * static_cast<float>(1.0 / RATE)), 1e-9);
  EXPECT_NE(left, 0.0f);  // sin(2π · 0.25) through the lowpass
}

TEST(ModalVoice, SourceLevelLaw) {
  instrument::InstrumentProfile p = one_source(1.0, 0.5, 1.0);
  p.sources[1] = {1.0, -0.5, 0.1, 1.0, 0.0, 0.0, 0.0f, instrument::DIRECT_SINE, instrument::AT_RELEASE};
  p.sources[2] = {1.0, 0.25, 0.2, INF, 0.0, 0.0, 0.0f, instrument::DIRECT_SINE, 0};
  p.active = 0x7;
  ModalVoice voice = build(p, note());
  const Source& mode = voice.sources[0];
  struct Case {
    double r;
    double level;
  };
  const Case cases[] = {{-0.1, 0.0},
                        {0.0, 0.5},
                        {0.25, 0.5 * std::pow(double(1e-5f) / 0.5, 0.25)},
                        {0.999, 0.5 * std::pow(double(1e-5f) / 0.5, 0.999)},
                        {1.0, 1e-5},
                        {50.0, 1e-5}};
  for (const Case& c : cases) EXPECT_NEAR(voice.source_level(mode, c.r), c.level, 1e-7 * std::max(c.level, 1.0)) << c.r;

  // A negative level keeps its sign at the floor; an attack ramps linearly first.
  const Source& negative = voice.sources[1];
  EXPECT_NEAR(voice.source_level(negative, 0.05), -0.25, 1e-7);
  EXPECT_NEAR(voice.source_level(negative, 2.0), -1e-5, 1e-12);
  // An endless source holds its level without an attack ramp.
  EXPECT_EQ(voice.source_level(voice.sources[2], 0.01), 0.25f);
}

TEST(ModalVoice, SourceStartedByTheReleaseWaitsForIt) {
  instrument::InstrumentProfile p = one_source();
  p.sources[0].trigger = instrument::AT_RELEASE;
  p.release = 1.0;
  ModalVoice voice = build(p, note());
  float peak = 0.0f;
  for (std::uint64_t f = 0; f < 4800; ++f) peak = std::max(peak, std::fabs(voice.sample(f, {}, RATE).first));
  EXPECT_EQ(peak, 0.0f);
  voice.release(0.1, 0.1);
  EXPECT_DOUBLE_EQ(voice.sources[0].released_at, 0.1);
  for (std::uint64_t f = 4800; f < 9600; ++f) peak = std::max(peak, std::fabs(voice.sample(f, {}, RATE).first));
  EXPECT_GT(peak, 0.1f);
}

TEST(ModalVoice, DriftMovesInStraightLinesPerBlock) {
  instrument::InstrumentProfile p = one_source();
  p.drift = instrument::Drift{8.0, 3.0};
  ModalVoice voice = build(p, note());
  std::vector<float> drift;
  for (std::uint64_t f = 0; f < 64 * 6; ++f) {
    voice.sample(f, {}, RATE);
    drift.push_back(voice.drift->value[0]);
  }
  // Within a block every step is the same; the slope changes only at block starts, without a jump.
  for (std::size_t block = 0; block < 6; ++block) {
    const float step = drift[block * 64 + 1] - drift[block * 64];
    for (std::size_t i = block * 64 + 1; i < block * 64 + 64; ++i) {
      EXPECT_NEAR(drift[i] - drift[i - 1], step, 1e-5f * std::max(1.0f, std::fabs(drift[i]))) << i;
    }
  }
  float largest_step = 0.0f;
  for (std::size_t i = 1; i < drift.size(); ++i) largest_step = std::max(largest_step, std::fabs(drift[i] - drift[i - 1]));
  EXPECT_LT(largest_step, 0.1f);
  EXPECT_NE(drift.front(), drift.back());
}

// Rising zero crossings per second of a rendered channel.
double crossing_rate(const std::vector<float>& x, double rate) {
  std::vector<double> at;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) at.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  }
  return double(at.size() - 1) / ((at.back() - at.front()) / rate);
}

TEST(ModalVoice, RenderedModeHasItsPitchAndDecay) {
  auto bank = waveform::WaveBank::create(RATE);
  ASSERT_TRUE(bank);
  SampleInputs in;
  in.waves = &*bank;
  // A mode at 1.5 times A4 that falls to the floor in one second, as a direct sine and from tables.
  for (std::uint8_t wave : {instrument::DIRECT_SINE, waveform::SINE, waveform::SAWTOOTH}) {
    instrument::InstrumentProfile p = one_source(1.5, 0.5, 1.0);
    p.sources[0].wave = wave;
    ModalVoice voice = build(p, note());
    std::vector<float> out;
    for (std::uint64_t f = 0; f < 48000; ++f) out.push_back(voice.sample(f, in, RATE).first);
    EXPECT_NEAR(crossing_rate(out, RATE), 660.0, 0.05) << int(wave);

    auto peak = [&](std::size_t from) {
      float level = 0.0f;
      for (std::size_t i = from; i < from + 480; ++i) level = std::max(level, std::fabs(out[i]));
      return double(level);
    };
    // The level falls by a factor 2e-5 per second.
    const double fall_db = 20.0 * std::log10(peak(24000) / peak(4800));
    EXPECT_NEAR(fall_db, 20.0 * std::log10(std::pow(2e-5, 0.4)), 0.1) << int(wave);
  }
}

TEST(ModalVoice, SingleSineIsCloseToTheDoubleSine) {
  // Dense over a cycle, plus phases that only the reduction brings into it.
  std::vector<double> phases;
  for (int i = 0; i <= 400000; ++i) phases.push_back(i / 400000.0);
  for (double p : {-0.75, -0.5, -0.25, -1e-300, 1.0, 1.25, 17.125, -3.3, 1e6 + 0.1}) phases.push_back(p);
  double worst = 0.0;
  for (double p : phases) worst = std::max(worst, std::fabs(double(sine_cycles(p)) - std::sin(2.0 * std::numbers::pi * p)));
  EXPECT_LT(worst, 1.8e-7);
  EXPECT_EQ(sine_cycles(0.0), 0.0f);
  EXPECT_EQ(sine_cycles(0.25), 1.0f);
  EXPECT_EQ(sine_cycles(0.75), -1.0f);

  // The batch form gives the scalar values, whatever the tail, in both vector forms.
  std::vector<float> batch(phases.size());
  for (const bool wide : {false, true}) {
    const bool was = simd::use_avx2(wide);
    for (std::size_t count : {phases.size(), std::size_t{13}, std::size_t{7}, std::size_t{1}}) {
      sine_cycles(phases.data() + phases.size() - count, count, batch.data());
      for (std::size_t k = 0; k < count; ++k) {
        const double p = phases[phases.size() - count + k];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(batch[k]), std::bit_cast<std::uint32_t>(sine_cycles(p))) << wide << " " << p;
      }
    }
    simd::use_avx2(was);
  }
}

TEST(ModalVoice, DecayProductStaysOnTheLevelLaw) {
  instrument::InstrumentProfile p = one_source(1.0, -0.7, 0.5);
  p.active = 0x3;
  p.sources[0].attack = 0.01;
  p.sources[1] = p.sources[0];
  p.sources[1].level = 0.4;
  p.sources[1].decay = 3.0;
  p.sources[1].attack = 0.0;
  ModalVoice frames = build(p, note(60.0, 13.3 / RATE));
  ModalVoice runs = frames;
  std::array<float, 100> left{}, right{};
  for (std::uint64_t f = 0; f < 30000; f += 100) {
    for (std::uint64_t k = 0; k < 100; ++k) frames.sample(f + k, {}, RATE);
    runs.render(f, 100, {}, RATE, left.data(), right.data());
    for (const ModalVoice* voice : {&frames, &runs}) {
      for (int j = 0; j < 2; ++j) {
        const Source& s = voice->sources[j];
        if (s.fall_next != f + 100) continue;  // not in its decay
        const double r = double(f + 99) / RATE - voice->onset;
        const double law = double(s.level) * std::pow(double(1e-5f) / std::fabs(double(s.level)), (r - s.attack) / (s.decay - s.attack));
        ASSERT_NEAR(s.fall_gain / law, 1.0, 1e-12) << f << " " << j;
      }
    }
  }
  EXPECT_LT(runs.sources[0].fall_next, 30000u);  // source 0 reached its floor, where the product stops
}

// A block's first steady run keeps its decisions for the next block's while nothing they read
// changes but the time; an input written past the voice's own writers leaves the plan stale,
// which the full decisions made beside it find.
TEST(ModalVoice, AKeptSteadyPlanLeftStaleIsFound) {
  const bool was = ModalVoice::check_plans(true);
  instrument::InstrumentProfile p = one_source(1.0, 0.5, 2.0);
  p.active = 0x3;
  p.sources[1] = p.sources[0];
  p.sources[1].ratio = 2.0;
  p.sources[1].attack = 0.5;
  ModalVoice voice = build(p, note(60.0, 0.0));
  std::vector<float> left(1024), right(1024);
  voice.render(0, 1024, {}, RATE, left.data(), right.data());  // the decay's and the attack's plans hold
  ModalVoice ended = voice;
  ended.sources[0].end_frame = 1100;  // an end the plan does not know of, within the next run
  EXPECT_DEATH(ended.render(1024, 256, {}, RATE, left.data(), right.data()), "kept plan");
  voice.render(1024, 1024, {}, RATE, left.data(), right.data());
  ModalVoice::check_plans(was);
}

// A run of a kept plan makes the adder calls the run before it made, with its own levels and
// phases; each is made again by the walk over the sources, which must agree, in both vector
// forms. Sines paired on one law, a constant one, an attack, one that reaches its floor and one
// the release would start; tables paired, one with an attack. A motion given to a source past
// the voice's writers leaves the calls stale, which the walk finds.
TEST(ModalVoice, RunsFromKeptCallsEqualTheWalk) {
  const bool was = ModalVoice::check_plans(true);
  instrument::InstrumentProfile p;
  p.attack = 0.0;
  p.level = 1.0;
  p.release = 0.1;
  struct Part {
    std::uint8_t wave;
    double ratio, level, decay, attack;
  };
  const Part parts[] = {
      {instrument::DIRECT_SINE, 1.0, 0.3, 2.0, 0.0},   {instrument::DIRECT_SINE, 2.0, -0.3, 2.0, 0.0},
      {instrument::DIRECT_SINE, 3.0, 0.1, INF, 0.0},   {instrument::DIRECT_SINE, 4.1, 0.1, 2.0, 0.5},
      {waveform::SAWTOOTH, 1.5, 0.1, 1.5, 0.0},        {waveform::SQUARE, 0.5, 0.05, INF, 0.0},
      {waveform::TRIANGLE, 2.5, 0.1, 3.0, 0.3},        {instrument::DIRECT_SINE, 5.3, 0.1, 0.3, 0.0},
      {instrument::DIRECT_SINE, 6.7, 0.1, 1.0, 0.0},
  };
  for (std::size_t j = 0; j < std::size(parts); ++j) {
    const Part& part = parts[j];
    p.sources[j].wave = part.wave;
    p.sources[j].ratio = part.ratio;
    p.sources[j].level = part.level;
    p.sources[j].decay = part.decay;
    p.sources[j].attack = part.attack;
    p.active |= 1u << j;
  }
  p.sources[8].trigger = 1;
  auto bank = waveform::WaveBank::create(RATE);
  ASSERT_TRUE(bank);
  SampleInputs in;
  in.waves = &*bank;
  in.motor = 0.5f;
  std::vector<float> left(2048), right(2048);
  test::in_both_forms<std::vector<float>>([&](bool, std::vector<float>& out) {
    ModalVoice voice = build(p, note(57.0, 0.0));
    for (std::uint64_t f = 0; f < 48000 * 2; f += 256) {
      voice.render(f, 256, in, RATE, left.data(), right.data());
      out.insert(out.end(), left.begin(), left.begin() + 256);
    }
  });
  ModalVoice voice = build(p, note(57.0, 0.0));
  voice.render(0, 2048, in, RATE, left.data(), right.data());
  voice.sources[0].tube = 0.5f;
  EXPECT_DEATH(voice.render(2048, 256, in, RATE, left.data(), right.data()), "kept calls");
  ModalVoice::check_plans(was);
}

// Sines and tables (one slow enough for the precise read), an attack, decays that reach their
// floor, a source started by the release, an onset between frames, a bend, the release and the
// finish: every run boundary the renderer has.
instrument::InstrumentProfile every_boundary() {
  instrument::InstrumentProfile p;
  p.attack = 0.003;
  p.level = 0.8;
  p.release = 0.2;
  p.filter = {2500.0, 3.0};
  p.tremolo = instrument::Tremolo{5.0, 0.8, 0.2};
  const std::uint8_t waves[] = {instrument::DIRECT_SINE, waveform::SAWTOOTH, instrument::DIRECT_SINE,
                                waveform::SQUARE, waveform::TRIANGLE, instrument::DIRECT_SINE};
  for (std::size_t j = 0; j < 6; ++j) {
    p.sources[j].ratio = 1.0 + 1.5 * static_cast<double>(j);
    p.sources[j].level = 0.3 / static_cast<double>(j + 1);
    p.sources[j].decay = 0.2 * static_cast<double>(j + 1);
    p.sources[j].attack = j == 2 ? 0.05 : 0.0;
    p.sources[j].wave = waves[j];
    p.active |= 1u << j;
  }
  p.sources[4].ratio = 0.0005;  // a fraction of a hertz
  p.sources[4].decay = INF;
  p.sources[5].trigger = 1;
  p.sources[5].attack = 0.02;
  return p;
}

TEST(ModalVoice, RunsOfFramesFollowFrameByFrameRendering) {
  // Runs turn exact phasors where frames take the single-precision sine, within 1.8e-7 of it per
  // unit of level; the sources' levels sum to 0.74, the envelope is 0.8 and the lowpass peaks
  // below 1.5. A pitch that moves every frame (a drift, a glide) mixes a table's levels by a
  // position found from the octaves of its frequency rather than by its logarithm (see the
  // oscillator's varying runs); this voice's reads stay on levels whose neighbours differ little.
  struct Case {
    const char* name;
    bool drifting;
    float glide_to;  // cents; 0 for no glide
    bool high;
    double tolerance;
  };
  const Case cases[] = {
      {"steady pitch", false, 0.0f, false, 3e-7},
      {"drifting", true, 0.0f, false, 5e-7},
      {"drifting and gliding, high sines", true, 200.0f, true, 5e-7},
      // Where the power of two clamps its octaves and the pitch ratio ends at 0.
      {"drifting and gliding far below the power's range", true, -1.5e6f, false, 5e-7},
  };
  auto bank = waveform::WaveBank::create(RATE);
  ASSERT_TRUE(bank);
  SampleInputs in;
  in.waves = &*bank;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instrument::InstrumentProfile p = every_boundary();
    if (c.drifting) p.drift = instrument::Drift{9.0, 4.0};
    if (c.high) {
      // Sine tables: one held at half the rate, one that the bend takes past a quarter of it,
      // where the sine reads its levels mixed instead of level 0 alone.
      for (std::size_t j : {6, 7}) {
        p.sources[j] = p.sources[1];
        p.sources[j].wave = waveform::SINE;
        p.active |= 1u << j;
      }
      p.sources[6].ratio = 120.0;
      p.sources[7].ratio = 54.3;
    }
    ModalVoice frames = build(p, note(57.0, 200.4 / RATE));
    if (c.glide_to != 0.0f) frames.glide = {-300.0f, c.glide_to, 0.0004f};
    ModalVoice runs = frames, narrow = frames;  // narrow: the baseline vector forms, never AVX2
    const std::size_t lengths[] = {1, 3, 128, 77, 200, 500, 64, 1000};
    std::uint64_t f = 0;
    std::vector<float> left(1000), right(1000), narrow_left(1000), narrow_right(1000);
    for (int round = 0; f < 40000; ++round) {
      const std::size_t n = lengths[round % 8];
      if (f >= 6000 && f < 6000 + n) {
        for (ModalVoice* voice : {&frames, &runs, &narrow}) voice->pitch_bend(f, 0.5, RATE);
      }
      if (f >= 20000 && f < 20000 + n) {
        for (ModalVoice* voice : {&frames, &runs, &narrow}) voice->release(double(f) / RATE, double(f) / RATE);
      }
      runs.render(f, n, in, RATE, left.data(), right.data());
      const bool was = simd::use_avx2(false);
      narrow.render(f, n, in, RATE, narrow_left.data(), narrow_right.data());
      simd::use_avx2(was);
      ASSERT_EQ(narrow_left, left);
      ASSERT_EQ(narrow_right, right);
      for (std::size_t k = 0; k < n; ++k) {
        const auto [l, r] = frames.sample(f + k, in, RATE);
        ASSERT_NEAR(left[k], l, c.tolerance) << f + k;
        ASSERT_NEAR(right[k], r, c.tolerance) << f + k;
      }
      f += n;
    }
    EXPECT_EQ(runs.state, ModalVoice::Finished);
    // Each source's pitch, found beside the others', steps its table reader exactly as the frames
    // do; a moving pitch steps a sine's phase frame by frame too (a steady run takes its whole turn).
    for (std::size_t j = 0; j < runs.sources.size(); ++j) {
      const Source &a = frames.sources[j], &b = runs.sources[j];
      if (!a.built) continue;
      if (a.oscillator) {
        EXPECT_EQ(a.oscillator->position, b.oscillator->position) << j;
      } else if (c.drifting) {
        EXPECT_EQ(a.phase, b.phase) << j;
      }
    }
  }
}

// Attacks on a moving pitch, in runs as frame by frame: a source the release starts early in the
// note, whose ramp counted from the onset alone would still lie within its attack.
TEST(ModalVoice, MovingAttacksFollowFrameByFrameRendering) {
  instrument::InstrumentProfile p = every_boundary();
  p.drift = instrument::Drift{9.0, 4.0};
  p.sources[5].attack = 0.8;
  auto bank = waveform::WaveBank::create(RATE);
  ASSERT_TRUE(bank);
  SampleInputs in;
  in.waves = &*bank;
  test::in_both_forms<std::vector<float>>([&](bool wide, std::vector<float>& out) {
    ModalVoice frames = build(p, note(57.0, 200.4 / RATE));
    ModalVoice runs = frames;
    const std::size_t lengths[] = {128, 77, 3, 500, 64};
    std::vector<float> left(500), right(500);
    for (std::uint64_t f = 0, round = 0; f < 48000; ++round) {
      const std::size_t n = lengths[round % 5];
      if (f >= 2400 && f < 2400 + n) {
        for (ModalVoice* voice : {&frames, &runs}) voice->release(double(f) / RATE, double(f) / RATE);
      }
      runs.render(f, n, in, RATE, left.data(), right.data());
      for (std::size_t k = 0; k < n; ++k) {
        const auto [l, r] = frames.sample(f + k, in, RATE);
        ASSERT_NEAR(left[k], l, 1e-5) << wide << " " << f + k;
        ASSERT_NEAR(right[k], r, 1e-5) << wide << " " << f + k;
      }
      out.insert(out.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
      f += n;
    }
  });
}

TEST(ModalVoice, SourcesTogetherEqualEachAlone) {
  // Five table sources and three sines, drifting or at a steady pitch, each added into the sum as
  // it would be alone: more tables than read side by side at once, attacks ending together and
  // decays, or an attack that the release starts while the others hold, a motion on some; two
  // neighbours of opposite levels decay on one law.
  struct Case {
    const char* name;
    double decay;
    bool at_release;
    bool drifting;
    bool opposite = false;
  };
  const Case cases[] = {{"attacks, then decays", 0.9, false, true},
                        {"an attack started by the release", INF, true, true},
                        {"steady: attacks, then decays", 0.9, false, false},
                        {"steady: an attack started by the release", INF, true, false},
                        {"steady: neighbours on one law", 0.9, false, false, true}};
  auto bank = waveform::WaveBank::create(RATE);
  ASSERT_TRUE(bank);
  SampleInputs in;
  in.waves = &*bank;
  in.motor = 0.4f;
  const std::uint8_t waves[] = {waveform::TRIANGLE, instrument::DIRECT_SINE, waveform::SAWTOOTH, waveform::SAWTOOTH,
                                waveform::SQUARE,   instrument::DIRECT_SINE, waveform::TRIANGLE, instrument::DIRECT_SINE};
  constexpr std::size_t N = std::size(waves);
  constexpr std::uint64_t RELEASE = 40 * RUN_FRAMES;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instrument::InstrumentProfile p;
    p.attack = 0.0;
    p.level = 1.0;
    p.release = 0.5;
    if (c.drifting) p.drift = instrument::Drift{6.0, 2.0};
    for (std::size_t j = 0; j < N; ++j) {
      p.sources[j].ratio = 1.0 + 0.5 * static_cast<double>(j / 2);
      p.sources[j].detune = 3.0 * static_cast<double>(j) - 10.0;
      p.sources[j].level = 0.05 + 0.02 * static_cast<double>(j);
      p.sources[j].attack = 0.03;
      p.sources[j].decay = c.decay;
      p.sources[j].wave = waves[j];
      p.active |= 1u << j;
    }
    if (c.at_release) p.sources[3].trigger = 1;
    if (c.opposite) p.sources[3].level = -p.sources[2].level;
    if (!c.drifting) p.sources[4].decay = INF;  // a square of steady level beside a sawtooth
    for (const bool wide : {false, true}) {
      const bool was = simd::use_avx2(wide);
      const ModalVoice voice = build(p, note(52.0, 31.0 / RATE));
      std::vector<ModalVoice> voices(N + 1, voice);  // each source alone, then all of them
      for (std::size_t j = 0; j < N; ++j) {
        for (std::size_t i = 0; i < N; ++i) voices[j].sources[i].enabled = i == j;
      }
      for (ModalVoice& v : voices) {
        v.sources[2].tube = 0.5f;
        v.sources[5].tube = 0.25f;
      }
      Head head;
      for (std::uint64_t frame = 0; frame < 60 * RUN_FRAMES; frame += RUN_FRAMES) {
        if (frame == RELEASE) {
          for (ModalVoice& v : voices) v.release(double(frame) / RATE, double(frame) / RATE);
        }
        std::array<float, RUN_FRAMES> sum{};
        for (std::size_t j = 0; j < N; ++j) {
          voices[j].render_head(frame, RUN_FRAMES, in, RATE, head);
          for (std::size_t k = head.begin; k < head.end; ++k) sum[k] += head.sum[k];
        }
        voices[N].render_head(frame, RUN_FRAMES, in, RATE, head);
        for (std::size_t k = head.begin; k < head.end; ++k) {
          ASSERT_EQ(head.sum[k], sum[k]) << wide << " frame " << frame + k;
        }
      }
      simd::use_avx2(was);
    }
  }
}

// Two voices' heads made together equal each made alone, and the vector forms give the same:
// drifting voices of four tables and a sine, one with more tables than a voice reads at once, one
// with eleven sources, three of them sines beside another voice's one, one starting inside a run,
// and one with a single table, and beside a voice whose pitch holds, which goes alone; all
// released partway.
TEST(ModalVoice, HeadsMadeInPairsEqualEachAlone) {
  auto bank = waveform::WaveBank::create(RATE);
  ASSERT_TRUE(bank);
  SampleInputs in;
  in.waves = &*bank;
  struct Voice {
    std::vector<std::uint8_t> waves;
    bool drifting;
    double key, onset;
  };
  const std::uint8_t tri = waveform::TRIANGLE, saw = waveform::SAWTOOTH, sine = instrument::DIRECT_SINE;
  const Voice kinds[] = {
      {{tri, saw, saw, tri, sine}, true, 52.0, 31.0 / RATE}, {{tri, saw, saw, tri, sine}, true, 64.0, 300.0 / RATE},
      {{tri, saw, saw, tri, saw, sine}, true, 45.0, 0.0},     {{saw}, true, 71.0, 0.0},
      {{tri, saw, saw, tri, sine}, true, 40.0, 129.0 / RATE},
      {{tri, saw, sine, tri, saw, sine, tri, saw, sine, saw, tri}, true, 59.0, 2.0 / RATE},
      {{saw, tri, sine}, true, 50.0, 0.0},                    {{tri, saw, sine}, false, 57.0, 5.0 / RATE},
  };
  constexpr std::uint64_t RELEASE = 30 * RUN_FRAMES;
  tesk::test::in_both_forms<std::vector<float>>([&](bool wide, std::vector<float>& frames) {
    std::vector<ModalVoice> paired;
    for (const Voice& v : kinds) {
      instrument::InstrumentProfile p;
      p.attack = 0.01;
      p.level = 1.0;
      p.release = 0.3;
      if (v.drifting) p.drift = instrument::Drift{4.0, 0.7};
      for (std::size_t j = 0; j < v.waves.size(); ++j) {
        p.sources[j].ratio = 1.0 + static_cast<double>(j / 2);
        p.sources[j].detune = 5.0 * static_cast<double>(j) - 8.0;
        p.sources[j].level = 0.1;
        p.sources[j].attack = 0.02 + 0.01 * static_cast<double>(j);
        p.sources[j].decay = 2.0;
        p.sources[j].wave = v.waves[j];
        p.active |= 1u << j;
      }
      paired.push_back(build(p, note(v.key, v.onset)));
    }
    std::vector<ModalVoice> alone = paired;
    std::vector<Head> heads(paired.size()), want(paired.size());
    // Mostly whole runs; the others end inside a chunk of a sine's phases.
    const std::size_t lengths[] = {RUN_FRAMES, RUN_FRAMES, 77, RUN_FRAMES, 33, 5, RUN_FRAMES - 1};
    bool released = false;
    std::size_t n = 0;
    for (std::uint64_t f = 0, round = 0; f < 50 * RUN_FRAMES; f += n, ++round) {
      n = lengths[round % std::size(lengths)];
      if (f >= RELEASE && !released) {
        for (ModalVoice& v : paired) v.release(double(f) / RATE, double(f) / RATE);
        for (ModalVoice& v : alone) v.release(double(f) / RATE, double(f) / RATE);
        released = true;
      }
      for (std::size_t v = 0; v + 1 < paired.size(); v += 2) {
        ASSERT_EQ(paired[v].pairs_heads(in), kinds[v].drifting);
        ASSERT_EQ(paired[v + 1].pairs_heads(in), kinds[v + 1].drifting);
        if (kinds[v].drifting && kinds[v + 1].drifting) {
          ModalVoice::render_heads(paired[v], in, heads[v], paired[v + 1], in, heads[v + 1], f, n, RATE);
        } else {
          paired[v].render_head(f, n, in, RATE, heads[v], true);
          paired[v + 1].render_head(f, n, in, RATE, heads[v + 1], true);
        }
      }
      for (std::size_t v = 0; v < paired.size(); ++v) {
        alone[v].render_head(f, n, in, RATE, want[v], true);
        ASSERT_EQ(std::tie(heads[v].begin, heads[v].end, heads[v].valued),
                  std::tie(want[v].begin, want[v].end, want[v].valued))
            << wide << " voice " << v << " frame " << f;
        for (std::size_t k = want[v].begin; k < want[v].end; ++k) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(heads[v].sum[k]), std::bit_cast<std::uint32_t>(want[v].sum[k]))
              << wide << " voice " << v << " frame " << f + k;
        }
        frames.insert(frames.end(), heads[v].sum.begin() + static_cast<std::ptrdiff_t>(heads[v].begin),
                      heads[v].sum.begin() + static_cast<std::ptrdiff_t>(heads[v].end));
      }
    }
  });
}

// Runs of frames follow the level law and the exact sine of the written formulas within
// single-precision rounding, for every rule a run can hold.
TEST(ModalVoice, RunsFollowTheLevelLawAndTheExactSine) {
  struct Case {
    const char* name;
    double level, attack, decay;
    bool at_release;
  };
  const Case cases[] = {
      {"held", 0.6, 0.0, INF, false},
      {"decaying to its floor", -0.5, 0.0, 0.3, false},
      {"attack, then decay", 0.4, 0.05, 1.0, false},
      {"started by the release", 0.7, 0.01, 0.5, true},
  };
  constexpr std::uint64_t RELEASE = 71 * RUN_FRAMES;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instrument::InstrumentProfile p = one_source(1.37, c.level, c.decay);
    p.sources[0].attack = c.attack;
    p.sources[0].trigger = c.at_release ? 1 : 0;
    p.filter = {5000.0, 1.0};
    p.release = 1.0;
    ModalVoice voice = build(p, note(62.0));
    biquad::Biquad lowpass(biquad::Coefficients::lowpass(5000.0, RATE, 1.0));
    const float hz = static_cast<float>(1.37 * 440.0 * std::exp2((62.0 - 69.0) / 12.0));
    const double inc = hz * static_cast<float>(1.0 / RATE);
    const double floor = 9.999999747378752e-6;
    std::array<float, RUN_FRAMES> left{}, right{};
    double worst = 0.0;
    for (std::uint64_t f = 0; f < 20000; f += RUN_FRAMES) {
      if (f == RELEASE) voice.release(double(f) / RATE, double(f) / RATE);
      voice.render(f, RUN_FRAMES, {}, RATE, left.data(), right.data());
      for (std::uint64_t k = 0; k < RUN_FRAMES; ++k) {
        const double t = double(f + k) / RATE;
        const double r = c.at_release ? t - double(RELEASE) / RATE : t;
        double level = 0.0;
        if (r >= 0.0) {
          if (c.attack > 0.0 && r < c.attack) {
            level = c.level * r / c.attack;
          } else if (r >= c.decay) {
            level = std::copysign(floor, c.level);
          } else {
            level = c.level * std::pow(floor / std::fabs(c.level), (r - c.attack) / (c.decay - c.attack));
          }
        }
        const double x = double(static_cast<float>(level * std::sin(2.0 * std::numbers::pi * inc * double(f + k))));
        const double low = lowpass.process(x);
        double m = 1.0;
        if (f + k >= RELEASE) m = std::max(0.0, 1.0 - (t - double(RELEASE) / RATE) / 1.0);
        worst = std::max(worst, std::fabs(double(left[k]) - low * m) / std::fabs(c.level));
      }
    }
    EXPECT_LT(worst, 4e-7);
  }
}

TEST(ModalVoiceOutput, PlainVoiceIsTheLowpassOfItsSourcesTimesEnvelopeVolumeAndPan) {
  instrument::InstrumentProfile p = one_source(1.0, 0.6);
  p.attack = 0.01;
  p.level = 0.9;
  p.pan = 0.3f;
  p.filter = {3000.0, 2.0};
  VoiceParams params = note(64.0);
  params.gain = 0.7;
  ModalVoice voice = build(p, params);

  // The same frame computed directly.
  biquad::Biquad lowpass(biquad::Coefficients::lowpass(3000.0, RATE, 2.0));
  const auto [pan_left, pan_right] = instrument::pan_gains(0.3f);
  const float hz = static_cast<float>(440.0 * std::exp2((64.0 - 69.0) / 12.0));
  const float inc = hz * static_cast<float>(1.0 / RATE);
  double phase = 0.0;
  for (std::uint64_t f = 0; f < 2000; ++f) {
    const float x = 0.6f * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
    phase += inc;
    phase -= std::floor(phase);
    const float low = static_cast<float>(lowpass.process(x));
    const double t = double(f) / RATE;
    const float m = 0.9f * static_cast<float>(std::clamp(t / 0.01, 0.0, 1.0));
    const auto [left, right] = voice.sample(f, {}, RATE);
    // The voice's sine is single precision (within 1.8e-7); the lowpass at most triples that.
    ASSERT_NEAR(left, pan_left * low * m * 0.7f, 1e-6) << f;
    ASSERT_NEAR(right, low * pan_right * m * 0.7f, 1e-6) << f;
  }
}

// Lowpasses stepped side by side, with the vector forms and without, give each voice's frames
// exactly: sections of different cutoffs and resonances, lanes that start late or end early, and
// a lane ringing down into the denormal range.
TEST(ModalVoiceOutput, LowpassesSteppedTogetherEqualEachAlone) {
  // Nine lanes leave a pack alone and partly empty; a full batch pairs every pack. Lanes 3, 5 and 8
  // ring down into the flush, in either pack of a pair or alone.
  for (const std::size_t count : {std::size_t{9}, VOICES}) {
    for (const bool wide : {false, true}) {
      const bool was = simd::use_avx2(wide);
      std::vector<biquad::Biquad> together, alone;
      for (std::size_t l = 0; l < count; ++l) {
        const biquad::Biquad section(
            biquad::Coefficients::lowpass(200.0 + 600.0 * double(l), RATE, 0.5 * double(l % 9)));
        together.push_back(section);
        alone.push_back(section);
      }
      const auto rings_down = [](std::size_t l) { return l == 3 || l == 5 || l == 8; };
      std::vector<std::array<float, RUN_FRAMES>> io(count);
      for (std::uint64_t r = 0; r < 30; ++r) {
        std::vector<LowpassLane> lanes;
        std::vector<std::array<float, RUN_FRAMES>> expected(count);
        for (std::size_t l = 0; l < count; ++l) {
          LowpassLane lane{&together[l], io[l].data(), l == 2 && r == 0 ? 50u : 0u,
                           l == 4 && r > 10 ? 70u : RUN_FRAMES};
          lanes.push_back(lane);
          biquad::Biquad& f = alone[l];
          for (std::size_t k = 0; k < RUN_FRAMES; ++k) {
            const float in = (rings_down(l) && r > 0)
                                 ? 0.0f
                                 : static_cast<float>(std::sin(0.003 * double((r * RUN_FRAMES + k) * (l + 1))));
            io[l][k] = expected[l][k] = in;
            const double x = in;
            if (k < lane.begin || k >= lane.end) continue;
            const biquad::Coefficients& c = f.coefficients;
            const double y = c.b0 * x + c.b1 * f.x1 + c.b2 * f.x2 - c.a2 * f.y2 - c.a1 * f.y1;
            f.x2 = f.x1;
            f.x1 = x;
            f.y2 = std::fabs(f.y1) < 1e-30 ? 0.0 : f.y1;
            f.y1 = std::fabs(y) < 1e-30 ? 0.0 : y;
            expected[l][k] = static_cast<float>(y);
          }
        }
        run_lowpasses(lanes);
        for (std::size_t l = 0; l < count; ++l) {
          for (std::size_t k = 0; k < RUN_FRAMES; ++k) {
            ASSERT_EQ(io[l][k], expected[l][k]) << count << " " << wide << " " << l << " " << k;
          }
          ASSERT_EQ(together[l].y1, alone[l].y1);
          ASSERT_EQ(together[l].y2, alone[l].y2);
        }
      }
      for (std::size_t l = 0; l < count; ++l) {
        if (rings_down(l)) {
          EXPECT_EQ(together[l].y1, 0.0) << count << " " << l;  // rang down and was flushed
        }
      }
      simd::use_avx2(was);
    }
  }
}

TEST(ModalVoiceOutput, KnockDiesAwayAndStopsDrawing) {
  instrument::InstrumentProfile p = one_source(1.0, 0.0);
  p.knock = instrument::Knock{1.0f, 3000.0f, 0.001f};
  ModalVoice voice = build(p, note());
  std::uint64_t quiet = 0;
  for (std::uint64_t f = 0; f < 2000 && quiet == 0; ++f) {
    voice.sample(f, {}, RATE);
    if (voice.knock->level < 1e-7f) quiet = f + 1;
  }
  EXPECT_NEAR(double(quiet) / RATE, 0.016, 0.0005);
  const std::uint32_t noise = voice.knock->noise;
  float last = 0.0f;
  for (std::uint64_t f = quiet; f < quiet + 100; ++f) last = voice.sample(f, {}, RATE).first;
  EXPECT_EQ(voice.knock->noise, noise);
  EXPECT_LT(std::fabs(last), 1e-6f);
}

TEST(ModalVoiceOutput, KnocksLeftToTheOwnerEqualEachAlone) {
  // Eleven voices fill a pack of eight and part of another; their onsets fall inside runs, on and
  // between frames, so that heads start late or with a frame of their own, and their knocks fall
  // silent after different runs, one within its first.
  for (const bool wide : {false, true}) {
    const bool was = simd::use_avx2(wide);
    std::vector<ModalVoice> together, alone;
    for (std::size_t l = 0; l < 11; ++l) {
      instrument::InstrumentProfile p = one_source(1.0 + 0.25 * double(l), 0.3, 2.0);
      p.knock = instrument::Knock{0.05f + 0.1f * float(l), 1200.0f + 700.0f * float(l),
                                  l == 0 ? 0.0002f : 0.0004f + 0.0008f * float(l)};
      const double onset = (l % 4 == 1 ? 37.0 : l % 4 == 2 ? 100.5 : 0.0) / RATE;
      together.push_back(build(p, note(50.0 + double(l), onset)));
      alone.push_back(together.back());
    }
    std::vector<Head> heads(11), expected(11);
    for (std::uint64_t frame = 0; frame < 60 * RUN_FRAMES; frame += RUN_FRAMES) {
      std::vector<KnockLane> lanes;
      for (std::size_t l = 0; l < 11; ++l) {
        together[l].render_head(frame, RUN_FRAMES, {}, RATE, heads[l], true);
        alone[l].render_head(frame, RUN_FRAMES, {}, RATE, expected[l]);
        if (heads[l].knock_to > heads[l].knock_from)
          lanes.push_back({&*together[l].knock, heads[l].sum.data(), heads[l].knock_from, heads[l].knock_to});
      }
      run_knocks(lanes);
      for (std::size_t l = 0; l < 11; ++l) {
        ASSERT_EQ(heads[l].begin, expected[l].begin);
        ASSERT_EQ(heads[l].end, expected[l].end);
        for (std::size_t k = heads[l].begin; k < heads[l].end; ++k) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(heads[l].sum[k]), std::bit_cast<std::uint32_t>(expected[l].sum[k]))
              << wide << " voice " << l << " frame " << frame + k;
        }
        ASSERT_EQ(together[l].knock->noise, alone[l].knock->noise);
        ASSERT_EQ(together[l].knock->level, alone[l].knock->level);
        ASSERT_EQ(together[l].knock->stage2, alone[l].knock->stage2);
      }
    }
    for (const ModalVoice& voice : together) EXPECT_LT(voice.knock->level, 1e-7f);  // every knock fell silent
    simd::use_avx2(was);
  }
}

TEST(ModalVoiceOutput, DampingCutoffFallsWithTheRootOfTime) {
  instrument::InstrumentProfile p = one_source(1.0, 0.1);
  p.damping = 1.0;
  ModalVoice voice = build(p, note());
  struct Case {
    std::uint64_t frame;
    double cutoff;
  };
  const double root2 = std::numbers::sqrt2;
  const Case cases[] = {{0, 0.45 * RATE},
                        {480, root2 / (2.0 * std::numbers::pi * 0.1e-3)},   // about 2250 Hz at 0.01 s
                        {48000, root2 / (2.0 * std::numbers::pi * 1e-3)}};  // about 225 Hz at 1 s
  std::uint64_t f = 0;
  for (const Case& c : cases) {
    for (; f <= c.frame; ++f) voice.sample(f, {}, RATE);
    const biquad::Coefficients& stage = voice.damping->stages[1].coefficients;
    // A two-pole lowpass of Q 0.5 passes half its input at the cutoff.
    EXPECT_NEAR(stage.magnitude(c.cutoff, RATE), 0.5, 1e-4) << c.frame;
  }
}

TEST(ModalVoiceOutput, SweepMovesTheCutoffExponentially) {
  instrument::InstrumentProfile p = one_source(1.0, 0.1);
  p.sweep = instrument::Sweep{0.5, 3.0, 8000.0f, 500.0f};
  ModalVoice voice = build(p, note());
  for (std::uint64_t f = 0; f <= 12000; ++f) voice.sample(f, {}, RATE);
  EXPECT_NEAR(voice.sweep.cutoff, 2000.0f, 0.5f);  // halfway in time is the geometric mean
  EXPECT_NEAR(voice.filter.section.coefficients.magnitude(2000.0, RATE), std::pow(10.0, double(3.0f) / 20.0), 1e-3);
  for (std::uint64_t f = 12001; f <= 30000; ++f) voice.sample(f, {}, RATE);
  EXPECT_EQ(voice.sweep.cutoff, 500.0f);
}

// Runs step the sweep's cutoff and coefficients by small turns; at every run's end they are the
// frame path's, within single-precision rounding of the cutoff and far closer for the
// coefficients. Sweeps up and down, slow and sudden, one reaching its end inside a run. The
// baseline vector forms give the same runs, bit for bit.
TEST(ModalVoiceOutput, SweepInRunsKeepsTheCutoffLaw) {
  const instrument::Sweep sweeps[] = {{0.5, 3.0, 8000.0f, 500.0f},
                                      {0.21, 0.0, 150.0f, 12000.0f},
                                      {0.002, 6.0, 20000.0f, 40.0f}};
  for (const instrument::Sweep& sweep : sweeps) {
    SCOPED_TRACE(sweep.duration);
    instrument::InstrumentProfile p = one_source(1.0, 0.1);
    p.sweep = sweep;
    ModalVoice frames = build(p, note(60.0, 37.3 / RATE));
    ModalVoice runs = frames, narrow = frames;
    std::array<float, RUN_FRAMES> left{}, right{}, narrow_left{}, narrow_right{};
    for (std::uint64_t f = 0; f < 240 * RUN_FRAMES; f += RUN_FRAMES) {
      runs.render(f, RUN_FRAMES, {}, RATE, left.data(), right.data());
      const bool was = simd::use_avx2(false);
      narrow.render(f, RUN_FRAMES, {}, RATE, narrow_left.data(), narrow_right.data());
      simd::use_avx2(was);
      ASSERT_EQ(narrow_left, left) << f;
      ASSERT_EQ(narrow_right, right) << f;
      for (std::uint64_t k = 0; k < RUN_FRAMES; ++k) frames.sample(f + k, {}, RATE);
      EXPECT_NEAR(runs.sweep.cutoff, frames.sweep.cutoff, 1.2e-7 * frames.sweep.cutoff) << f;
      const biquad::Coefficients& a = runs.filter.section.coefficients;
      const biquad::Coefficients& b = frames.filter.section.coefficients;
      // The recurrence from an exact start, against the formula's own cancelling 1 - cos.
      for (const auto& [x, y] : {std::pair{a.b0, b.b0}, {a.b1, b.b1}, {a.a1, b.a1}, {a.a2, b.a2}}) {
        ASSERT_NEAR(x, y, 1e-10 * std::fabs(y) + 1e-15) << f;
      }
    }
    EXPECT_EQ(runs.sweep.cutoff, sweep.to);
  }
}

// A voice made again in place for a note with another sweep sweeps by that note's law alone.
TEST(ModalVoiceOutput, SweepOfAVoiceMadeAgainFollowsItsNewNote) {
  instrument::InstrumentProfile first = one_source(1.0, 0.1), second = first;
  first.sweep = instrument::Sweep{0.5, 3.0, 8000.0f, 500.0f};
  second.sweep = instrument::Sweep{0.21, 0.0, 150.0f, 12000.0f};
  ModalVoice reused = build(first, note(60.0));
  std::array<float, RUN_FRAMES> left{}, right{}, want_left{}, want_right{};
  std::uint64_t f = 0;
  for (; f < 10 * RUN_FRAMES; f += RUN_FRAMES) reused.render(f, RUN_FRAMES, {}, RATE, left.data(), right.data());
  const double now = double(f) / RATE;
  ASSERT_EQ(ModalVoice::construct_into(reused, note(64.0, now), 0, second, std::monostate{}, RATE, now), STATUS_SUCCESS);
  ModalVoice fresh = build(second, note(64.0, now), now);
  for (; f < 100 * RUN_FRAMES; f += RUN_FRAMES) {
    reused.render(f, RUN_FRAMES, {}, RATE, left.data(), right.data());
    fresh.render(f, RUN_FRAMES, {}, RATE, want_left.data(), want_right.data());
    ASSERT_EQ(left, want_left) << f;
    ASSERT_EQ(right, want_right) << f;
  }
  EXPECT_EQ(reused.sweep.cutoff, second.sweep->to);
}

// Sweeps stepped side by side, with the vector forms and without, give each voice's frames and
// state exactly: sweeps slow and sudden (large turns), up and down, one ending inside a run and one
// inside its note's first run, notes starting inside a run, and lanes whose frames start late or end
// early.
TEST(ModalVoiceOutput, SweepsSteppedTogetherEqualEachAlone) {
  const instrument::Sweep sweeps[] = {{0.5, 3.0, 8000.0f, 500.0f},   {0.21, 0.0, 150.0f, 12000.0f},
                                      {0.002, 6.0, 20000.0f, 40.0f}, {0.3, 1.0, 3000.0f, 2900.0f},
                                      {0.05, 2.0, 600.0f, 9000.0f},  {0.0015, 1.0, 5000.0f, 700.0f},
                                      // so slow that its cutoff stays for frames while others turn
                                      {0.5, 1.0, 1000.0f, 1000.1f},
                                      // its input silenced early, it rings down into the flush while it sweeps
                                      {0.4, 1.0, 3000.0f, 500.0f}};
  constexpr std::size_t SILENCED = 7;
  constexpr std::size_t VOICES_HERE = 11;
  for (const bool wide : {false, true}) {
    const bool was = simd::use_avx2(wide);
    std::vector<ModalVoice> together, alone;
    for (std::size_t v = 0; v < VOICES_HERE; ++v) {
      instrument::InstrumentProfile p = one_source(1.0 + 0.37 * double(v), 0.1);
      p.sweep = sweeps[v % std::size(sweeps)];
      together.push_back(build(p, note(48.0 + 3.0 * double(v), double(v * 29) / RATE)));
    }
    alone = together;
    std::vector<Head> heads(VOICES_HERE), alone_heads(VOICES_HERE);
    std::array<float, RUN_FRAMES> left{}, right{};
    for (std::uint64_t f = 0; f < 200 * RUN_FRAMES; f += RUN_FRAMES) {
      std::vector<SweepLane> lanes;
      for (std::size_t v = 0; v < VOICES_HERE; ++v) {
        together[v].render_head(f, RUN_FRAMES, {}, RATE, heads[v]);
        if (v == 4 && f == 3 * RUN_FRAMES) heads[v].begin = 70;
        if (v == 6 && f % (5 * RUN_FRAMES) == 0) heads[v].end = std::min<std::size_t>(heads[v].end, 40);
        alone[v].render_head(f, RUN_FRAMES, {}, RATE, alone_heads[v]);
        alone_heads[v].begin = heads[v].begin;
        alone_heads[v].end = heads[v].end;
        if (v == SILENCED && f >= 20 * RUN_FRAMES) {
          heads[v].sum.fill(0.0f);
          alone_heads[v].sum.fill(0.0f);
        }
        if (together[v].lowpass_still(f, heads[v], RATE)) {
          together[v].render_lowpass(f, heads[v], RATE);
        } else {
          lanes.push_back({&together[v], &heads[v]});
        }
        alone[v].render_lowpass(f, alone_heads[v], RATE);
      }
      run_sweeps(lanes, f, RATE);
      for (std::size_t v = 0; v < VOICES_HERE; ++v) {
        ASSERT_EQ(heads[v].sum, alone_heads[v].sum) << wide << " " << v << " " << f;
        const biquad::Biquad& a = together[v].filter.section;
        const biquad::Biquad& b = alone[v].filter.section;
        ASSERT_EQ(together[v].sweep.cutoff, alone[v].sweep.cutoff) << v << " " << f;
        ASSERT_EQ(a.coefficients, b.coefficients) << v << " " << f;
        ASSERT_EQ(std::tie(a.x1, a.x2, a.y1, a.y2), std::tie(b.x1, b.x2, b.y1, b.y2)) << v << " " << f;
        together[v].render_tail(f, RUN_FRAMES, {}, RATE, heads[v], left.data(), right.data());
        alone[v].render_tail(f, RUN_FRAMES, {}, RATE, alone_heads[v], left.data(), right.data());
      }
    }
    for (std::size_t v = 0; v < VOICES_HERE; ++v) EXPECT_EQ(together[v].sweep.cutoff, sweeps[v % std::size(sweeps)].to);
    EXPECT_EQ(together[SILENCED].filter.section.y1, 0.0);  // rang down and was flushed
    simd::use_avx2(was);
  }
}

// A tail whose envelope moves within the run takes each frame's envelope as one frame alone does,
// in the vector forms and without: attacks rising through their end or starting at an onset inside
// the run, release ramps starting and ending inside it over a rising or a held envelope, and runs
// whose frames start and end off the packs' edges.
TEST(ModalVoiceOutput, MovingEnvelopeTailsTakeEachFramesEnvelope) {
  struct Case {
    const char* name;
    double attack, level, onset_frames;
    std::optional<float> held;
    std::optional<std::pair<double, double>> ramp_frames;  // start and end, from the run's first frame
    std::size_t begin, end;
  };
  const Case cases[] = {
      {"attack rising through its end", 0.002, 0.1, 0.0, {}, {}, 0, RUN_FRAMES},
      {"attack of none, onset inside", 0.0, 0.7, 50.5, {}, {}, 0, RUN_FRAMES},
      {"ramp over a rising attack", 0.01, 0.3, 0.0, {}, {{30.25, 90.5}}, 3, 125},
      {"ramp over a held envelope", 0.01, 0.9, 0.0, 0.4f, {{-2.0, 61.0}}, 0, 121},
      {"ramp ending past the run", 0.0, 0.55, 0.0, {}, {{10.0, 400.0}}, 5, RUN_FRAMES},
  };
  const std::uint64_t frame = 4 * RUN_FRAMES;
  for (const bool wide : {false, true}) {
    const bool was = simd::use_avx2(wide);
    for (const Case& c : cases) {
      ModalVoice voice = build(one_source(), note(69.0, (double(frame) + c.onset_frames) / RATE));
      voice.env_attack = c.attack;
      voice.env_level = c.level;
      voice.held_env = c.held;
      if (c.ramp_frames) {
        voice.ramp = Ramp{(double(frame) + c.ramp_frames->first) / RATE, (double(frame) + c.ramp_frames->second) / RATE, 0.8};
      }
      voice.pan = {0.8f, 0.6f};
      // A bowed section's side signal, which only such a voice reads.
      voice.family = instrument::BOWED;
      bowed::Section section(RATE);
      SampleInputs in;
      in.bowed = &section;
      Head head;
      for (std::size_t k = 0; k < RUN_FRAMES; ++k) {
        head.sum[k] = std::sin(0.1f * float(k));
        head.side[k] = 0.01f * float(k % 7);
      }
      head.begin = c.begin;
      head.end = head.valued = c.end;
      std::array<float, RUN_FRAMES> left{}, right{};
      voice.render_tail(frame, RUN_FRAMES, in, RATE, head, left.data(), right.data());
      const float v = voice.volume_target.current;
      for (std::size_t k = c.begin; k < c.end; ++k) {
        const float m = voice.envelope_sample(double(frame + k) / RATE);
        ASSERT_EQ(left[k], (voice.pan.first * head.sum[k] + head.side[k]) * m * v) << c.name << " " << wide << " " << k;
        ASSERT_EQ(right[k], (head.sum[k] * voice.pan.second - head.side[k]) * m * v) << c.name << " " << wide << " " << k;
      }
    }
    simd::use_avx2(was);
  }
}

// A tail given a mix adds each of its frames to it as adding the tail's own frames afterwards
// does, zeros and their signs included, on every path a tail takes: settled and moving envelopes
// and volumes, heads that start or end off the packs' edges, an empty head, and the frame-by-frame
// stages. One that may leave its own frames for later adds the same, and makes the same frames
// when asked for them.
TEST(ModalVoiceOutput, TailsAddedToAMixEqualTheirFramesAdded) {
  struct Case {
    const char* name;
    double attack, onset_frames;
    bool moving_volume, tremolo;
    std::size_t begin, end;
    bool leaves;  // its own frames to be made later
  };
  const Case cases[] = {
      {"settled, whole run", 0.0, -10.0, false, false, 0, RUN_FRAMES, true},
      {"settled, off the packs' edges", 0.0, -10.0, false, false, 3, 117, true},
      {"settled under a moving volume", 0.0, -10.0, true, false, 0, RUN_FRAMES, false},
      {"attack rising through the run", 0.002, 0.0, false, false, 5, RUN_FRAMES, false},
      {"attack under a moving volume", 0.002, 0.0, true, false, 0, 122, false},
      {"empty head", 0.0, -10.0, false, false, 0, 0, false},
      {"frame by frame stages", 0.0, -10.0, false, true, 9, 100, false},
  };
  using Bits = std::array<std::uint32_t, RUN_FRAMES>;
  const std::uint64_t frame = 4 * RUN_FRAMES;
  test::in_both_forms<std::vector<Bits>>([&](bool wide, std::vector<Bits>& mixes) {
    for (const Case& c : cases) {
      const VoiceParams params = note(69.0, (double(frame) + c.onset_frames) / RATE);
      ModalVoice voice = build(one_source(), params);
      voice.env_attack = c.attack;
      voice.pan = {0.8f, 0.6f};
      if (c.moving_volume) voice.volume(frame, 0.3, RATE);
      if (c.tremolo) voice.tremolo = TremoloState{};
      voice.family = instrument::BOWED;  // whose side signal the tail reads
      bowed::Section section(RATE);
      SampleInputs in;
      in.bowed = &section;
      Head head;
      std::array<float, RUN_FRAMES> mixed_left, mixed_right;
      for (std::size_t k = 0; k < RUN_FRAMES; ++k) {
        head.sum[k] = k % 11 == 0 ? -0.0f : std::sin(0.1f * float(k));
        head.side[k] = k % 11 == 0 ? 0.0f : 0.01f * float(k % 7);
        mixed_left[k] = k % 3 == 0 ? -0.0f : 0.25f * std::cos(0.3f * float(k));
        mixed_right[k] = k % 5 == 0 ? -0.0f : 1e-3f * float(k);
      }
      head.begin = c.begin;
      head.end = c.end;
      head.valued = std::max(c.begin, c.end);
      std::array<float, RUN_FRAMES> added_left = mixed_left, added_right = mixed_right;
      std::array<float, RUN_FRAMES> later_mix_left = mixed_left, later_mix_right = mixed_right;
      ModalVoice alone = voice, later = voice;
      std::array<float, RUN_FRAMES> left{}, right{}, alone_left{}, alone_right{}, later_left{}, later_right{};
      voice.render_tail(frame, RUN_FRAMES, in, RATE, head, left.data(), right.data(),
                        {mixed_left.data(), mixed_right.data()});
      alone.render_tail(frame, RUN_FRAMES, in, RATE, head, alone_left.data(), alone_right.data());
      later.render_tail(frame, RUN_FRAMES, in, RATE, head, later_left.data(), later_right.data(),
                        {later_mix_left.data(), later_mix_right.data()}, true);
      EXPECT_EQ(later.finish_tail(later_left.data(), later_right.data()), c.leaves) << c.name;
      EXPECT_FALSE(later.finish_tail(later_left.data(), later_right.data())) << c.name;  // left once
      EXPECT_EQ(std::bit_cast<Bits>(later_left), std::bit_cast<Bits>(alone_left)) << c.name << " " << wide;
      EXPECT_EQ(std::bit_cast<Bits>(later_right), std::bit_cast<Bits>(alone_right)) << c.name << " " << wide;
      for (std::size_t k = 0; k < RUN_FRAMES; ++k) {
        added_left[k] += alone_left[k];
        added_right[k] += alone_right[k];
      }
      EXPECT_EQ(std::bit_cast<Bits>(left), std::bit_cast<Bits>(alone_left)) << c.name << " " << wide;
      EXPECT_EQ(std::bit_cast<Bits>(mixed_left), std::bit_cast<Bits>(added_left)) << c.name << " " << wide;
      EXPECT_EQ(std::bit_cast<Bits>(mixed_right), std::bit_cast<Bits>(added_right)) << c.name << " " << wide;
      EXPECT_EQ(std::bit_cast<Bits>(later_mix_left), std::bit_cast<Bits>(added_left)) << c.name << " " << wide;
      EXPECT_EQ(std::bit_cast<Bits>(later_mix_right), std::bit_cast<Bits>(added_right)) << c.name << " " << wide;
      mixes.push_back(std::bit_cast<Bits>(mixed_left));
      mixes.push_back(std::bit_cast<Bits>(mixed_right));
    }
  });
}

TEST(ModalVoiceOutput, TremoloModulatesTheOutput) {
  instrument::InstrumentProfile plain = one_source(1.0, 0.5);
  instrument::InstrumentProfile shaken = plain;
  // A quarter cycle per frame: the gain runs offset + depth · (0, 1, 0, -1).
  shaken.tremolo = instrument::Tremolo{RATE / 4.0, 0.5, 0.25};
  ModalVoice a = build(plain, note());
  ModalVoice b = build(shaken, note());
  const double gains[] = {0.5, 0.75, 0.5, 0.25};
  for (std::uint64_t f = 0; f < 64; ++f) {
    const float x = a.sample(f, {}, RATE).first;
    const float y = b.sample(f, {}, RATE).first;
    EXPECT_NEAR(y, x * gains[f % 4], 1e-6f) << f;
  }
}

TEST(ModalVoiceOutput, BowedSideSignalSpreadsTheChannels) {
  instrument::InstrumentProfile p = one_source(1.0, 0.0);
  p.family = instrument::BOWED;
  p.bowed = bow();
  p.bowed->players = 2;
  p.bowed->width = 0.1f;
  p.bowed->detune = 8.0f;
  ASSERT_TRUE(p.bowed->valid());
  ModalVoice voice = build(p, note(57.0));
  bowed::Section section(RATE);
  section.start(*p.bowed, 220.0, 0.0);
  SampleInputs in;
  in.bowed = &section;
  double difference = 0.0;
  for (std::uint64_t f = 0; f < 9600; ++f) {
    const auto [left, right] = voice.sample(f, in, RATE);
    difference = std::max(difference, std::fabs(double(left) - right));
  }
  EXPECT_EQ(voice.pan.first, voice.pan.second);
  EXPECT_GT(difference, 1e-4);
}

// A head made before by a bowed voice keeps its side signal; a voice without a bowed section
// neither clears nor reads it, through the pan or through the stages after the lowpass.
TEST(ModalVoiceOutput, VoiceWithoutBowsReadsNoSideLeftInItsHead) {
  instrument::InstrumentProfile plain = one_source(1.0, 0.6, 2.0);
  plain.pan = -0.2f;
  instrument::InstrumentProfile shaken = plain;
  shaken.tremolo = instrument::Tremolo{6.0, 0.5, 0.25};
  for (const instrument::InstrumentProfile* p : {&plain, &shaken}) {
    ModalVoice used = build(*p, note(60.0)), fresh = used;
    Head left_over, clean;
    left_over.side.fill(0.25f);
    std::array<float, RUN_FRAMES> left, right, want_left, want_right;
    for (std::uint64_t f = 0; f < 20 * RUN_FRAMES; f += RUN_FRAMES) {
      used.render_head(f, RUN_FRAMES, {}, RATE, left_over);
      used.render_lowpass(f, left_over, RATE);
      used.render_tail(f, RUN_FRAMES, {}, RATE, left_over, left.data(), right.data());
      fresh.render_head(f, RUN_FRAMES, {}, RATE, clean);
      fresh.render_lowpass(f, clean, RATE);
      fresh.render_tail(f, RUN_FRAMES, {}, RATE, clean, want_left.data(), want_right.data());
      ASSERT_EQ(left, want_left) << (p == &shaken) << " frame " << f;
      ASSERT_EQ(right, want_right) << (p == &shaken) << " frame " << f;
    }
  }
}

TEST(ModalVoiceOutput, PartialsBankJoinsTheSourceSumAndLearnsTheRelease) {
  instrument::InstrumentProfile p = one_source();
  p.active = 0;
  p.release = 0.5;
  p.partials = pluck();
  ASSERT_TRUE(p.partials->valid());
  ModalVoice voice = build(p, note(45.0));
  partials::Bank bank(RATE);
  bank.start(*p.partials, 110.0, 0.0);
  SampleInputs in;
  in.partials = &bank;
  float peak = 0.0f;
  for (std::uint64_t f = 0; f < 4800; ++f) peak = std::max(peak, std::fabs(voice.sample(f, in, RATE).first));
  EXPECT_GT(peak, 1e-3f);
  voice.release(0.1, 0.1);
  voice.sample(4800, in, RATE);
  EXPECT_TRUE(bank.released);
  EXPECT_DOUBLE_EQ(bank.release_time, 0.1);
}

TEST(ModalVoiceOutput, TineFrameOfAFinishedVoiceEndsBeforeTheTinePart) {
  ModalVoice voice = build(one_source(), note());
  voice.release(0.0, 0.0);
  rhodes::Tables tables;
  rhodes::Delay delay;
  scope::Scope scope;
  const std::uint64_t past = static_cast<std::uint64_t>(std::ceil(voice.finish_at * RATE));
  EXPECT_FALSE(voice.sample_tine(past, RATE, tables, delay, scope, {}));
  EXPECT_TRUE(voice.state_report().finished);
}

TEST(ModalVoiceLifecycle, MaximumLengthEndsEverySourceAfterNineSeconds) {
  instrument::InstrumentProfile p = one_source();
  p.active = 0x3;
  p.max_length = true;
  ModalVoice voice = build(p, note(69.0, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(voice.sources[1].end, 9.5);
  const std::uint64_t end = frames(9.5, RATE);
  EXPECT_EQ(voice.sources[0].end_frame, end);
  voice.sample(end - 1, {}, RATE);
  EXPECT_FALSE(voice.state_report().source_end);
  voice.sample(end, {}, RATE);
  EXPECT_TRUE(voice.state_report().source_end);
}

ModalVoice family_voice(const FamilyPart& family, const VoiceParams& params) {
  ModalVoice voice = ModalVoice::idle(RATE);
  EXPECT_EQ(ModalVoice::construct_into(voice, params, 0, one_source(), family, RATE, 0.0), STATUS_SUCCESS);
  return voice;
}

TEST(ModalVoiceLifecycle, DrumStoppedBeforeItsOnsetIsCancelled) {
  ModalVoice early = family_voice(DrumPart{0x0102}, note(38.0, 0.5));
  EXPECT_EQ(early.drum->pad(), 1);
  EXPECT_EQ(early.drum->group(), 2);
  early.stop(0.25);
  EXPECT_TRUE(early.drum->cancelled);
  EXPECT_TRUE(std::isinf(early.finish_at));  // the drum model decides when it is done

  ModalVoice sounding = family_voice(DrumPart{}, note(38.0, 0.5));
  sounding.stop(0.75);
  EXPECT_FALSE(sounding.drum->cancelled);
  EXPECT_TRUE(sounding.drum->stopped);
}

TEST(ModalVoiceLifecycle, FoldGainOfResonatorVoices) {
  ModalVoice a = family_voice(ResonatorPart{{0.5f, 0.2f}}, note(60.0));
  ModalVoice b = family_voice(ResonatorPart{{0.5f, 0.2f}}, note(60.0));
  EXPECT_EQ(a.fold_gain(b, 0.1), 1.0f);
  b.volume_target = Target::constant(0.5);
  EXPECT_EQ(a.fold_gain(b, 0.1), 2.0f);
  b.resonator->bend = 0.5f;
  EXPECT_FALSE(a.fold_gain(b, 0.1));
  b.resonator->bend = 0.0f;
  b.resonator->skip = true;
  EXPECT_FALSE(a.fold_gain(b, 0.1));
  EXPECT_FALSE(a.fold_gain(family_voice(std::monostate{}, note(60.0)), 0.1));
  // A release leaves the piano model to finish the voice.
  a.release(0.2, 0.2);
  EXPECT_EQ(a.resonator->release_frame, frames(0.2, RATE));
  EXPECT_TRUE(std::isinf(a.finish_at));
}

TEST(ModalVoiceLifecycle, ResumedVoiceHoldsRampsThatWouldHaveEnded) {
  instrument::InstrumentProfile p = one_source(1.0, 0.5, 0.5);
  p.attack = 1.0;
  p.sweep = instrument::Sweep{1.0, 0.0, 4000.0f, 1000.0f};
  ModalVoice voice = build(p, note());
  const std::uint64_t from = 24000;  // half a second in
  const double tm = double(from - 1) / RATE;
  voice.resume_ramps(from, from + 2 * 48000, RATE);
  EXPECT_FLOAT_EQ(voice.envelope_sample(5.0), static_cast<float>(tm));
  EXPECT_TRUE(voice.sources[0].frozen);
  EXPECT_EQ(voice.source_level(voice.sources[0], 3.0), voice.sources[0].frozen_value);
  EXPECT_NEAR(voice.sources[0].frozen_value, 0.5 * std::pow(2e-5, tm / 0.5), 1e-6);
  EXPECT_EQ(voice.sweep.mode, SweepState::Held);
  EXPECT_NEAR(voice.sweep.held, 4000.0 * std::pow(0.25, tm), 0.01);

  // A short pause changes nothing: the ramps still run when the voice comes back.
  ModalVoice brief = build(p, note());
  brief.resume_ramps(from, from + 100, RATE);
  EXPECT_FALSE(brief.sources[0].frozen);
  EXPECT_EQ(brief.sweep.mode, SweepState::Sweeping);
  EXPECT_FLOAT_EQ(brief.envelope_sample(0.75), 0.75f);
  // Until a later release ramp begins, the voice keeps the held level.
  voice.release(4.0, 3.0);
  EXPECT_FALSE(voice.frozen_env);
  EXPECT_NEAR(voice.envelope_sample(3.5), tm, 1e-6);
}

}  // namespace
}  // namespace tesk
