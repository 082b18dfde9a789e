/*
 * Checks how each kind of instrument profile is built from its own parameters, and the small
 * lookups beside it: pan gains, source detune and instrument ids. The builders share one result
 * type, in which a bit mask says which sources sound and the other sources keep fill values. The
 * tests therefore compare the mask and the fill values as well as the parameters passed through. A
 * shared helper asserts that a builder left the optional stages unset.
 */
#include "dsp/instrument_profile.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tesk::instrument {
namespace {

// The expected gains fit the cosine and sine of (pan + 1) · π/4: pan 0 gives 0.7071 on both sides.
// At pan 1 the left gain is the single-precision cosine of π/2, a tiny negative number; an exact 0
// would fail the comparison.
TEST(InstrumentProfile, PanLaw) {
  struct Case {
    std::optional<float> pan;
    float left;
    float right;
  };
  const Case cases[] = {
      {-1.0f, 1.0f, 0.0f},
      {0.0f, 0.70710677f, 0.70710677f},
      {1.0f, -4.371139e-08f, 1.0f},
      {std::nullopt, 1.0f, 1.0f},  // a centred voice without a position is 3 dB louder per channel
  };
  for (const Case& c : cases) {
    const auto [left, right] = pan_gains(c.pan);
    // The 9 only labels a failure of the case without a pan, as it lies outside the -1 to 1 of the
    // others.
    EXPECT_FLOAT_EQ(left, c.left) << c.pan.value_or(9.0f);
    EXPECT_FLOAT_EQ(right, c.right) << c.pan.value_or(9.0f);
  }
}

void expect_plain(const InstrumentProfile& p) {
  EXPECT_FALSE(p.pan || p.tremolo || p.sweep || p.drift || p.organ || p.knock || p.contacts || p.synth);
  EXPECT_EQ(p.family, 0);
  EXPECT_EQ(p.damping, 0.0);
  EXPECT_FALSE(p.max_length || p.admission_start);
}

TEST(InstrumentProfile, PercussionAndResonatorTakeTheirEnvelope) {
  const InstrumentProfile drum = InstrumentProfile::percussion({0.002, 0.9, 15.0});
  EXPECT_EQ(drum.attack, 0.002);
  EXPECT_EQ(drum.level, 0.9);
  EXPECT_EQ(drum.release, 15.0);
  EXPECT_EQ(drum.active, 1u);
  EXPECT_EQ(drum.filter.cutoff, 20000.0);
  EXPECT_EQ(drum.filter.q_db, 0.707);
  EXPECT_EQ(drum.sources[0].ratio, 1.0);
  // Source 10 is outside the mask of 1, so these lines pin what an unused source holds.
  EXPECT_TRUE(std::isinf(drum.sources[10].decay));
  EXPECT_EQ(drum.sources[10].wave, DIRECT_SINE);
  expect_plain(drum);

  resonator_voice::ResonatorProfile piano;
  piano.attack = 0.001;
  piano.gain = 0.5;
  piano.release = 0.2;
  // Read before a lowpass is set, this pins the fallback cutoff, the same 20000 as the drum's.
  EXPECT_EQ(InstrumentProfile::resonator(piano).filter.cutoff, 20000.0);
  piano.lowpass = resonator_voice::Lowpass{5000.0, 0.9};
  const InstrumentProfile resonator = InstrumentProfile::resonator(piano);
  EXPECT_EQ(resonator.filter.cutoff, 5000.0);
  EXPECT_EQ(resonator.filter.q_db, 0.9);
  EXPECT_EQ(resonator.level, 0.5);
  EXPECT_EQ(resonator.active, 1u);
  expect_plain(resonator);
}

TEST(InstrumentProfile, TineSources) {
  rhodes::TineProfile tine;
  tine.attack = 0.002;
  tine.level = 0.3f;
  tine.release = 0.4;
  tine.ratios = {1.0, 2.0, 3.0, 7.0};
  tine.lowpass = {8000.0, 0.5, 0.0};
  InstrumentProfile p = InstrumentProfile::tine(tine);
  // 0.3f widened to double is not the double 0.3, so the exact comparison needs the cast.
  EXPECT_EQ(p.level, static_cast<double>(0.3f));
  // Bits 0 to 3 are the four ratios and bit 4 is the source after them. Source 5 is filled in but
  // stays out of the mask until a tonebar is given, which makes it 0x3f.
  EXPECT_EQ(p.active, 0x1fu);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p.sources[i].ratio, tine.ratios[i]);
    EXPECT_EQ(p.sources[i].wave, 0);
    EXPECT_EQ(p.sources[i].level, 1.0);
  }
  EXPECT_EQ(p.sources[4].ratio, 0.0);
  EXPECT_EQ(p.sources[4].wave, DIRECT_SINE);
  EXPECT_EQ(p.sources[5].ratio, 1.0);
  EXPECT_EQ(p.sources[5].wave, DIRECT_SINE);
  EXPECT_EQ(p.filter.cutoff, 8000.0);
  EXPECT_EQ(p.filter.q_db, 0.5);
  expect_plain(p);

  tine.tonebar = rhodes::Tonebar{{}, 0.5};
  p = InstrumentProfile::tine(tine);
  EXPECT_EQ(p.active, 0x3fu);
  EXPECT_EQ(p.sources[5].ratio, 0.5);
  EXPECT_EQ(p.sources[5].wave, 0);
}

// The mask has as many low bits as there are audible levels among the first layer_count layers. In
// the first case only the second layer, 0.5, is loud enough, yet bit 0 is set, not bit 1. The
// level 0.001 counts as audible and 0.0005 does not.
TEST(InstrumentProfile, SampledCountsAudibleLayers) {
  struct Case {
    double first;
    double second;
    std::size_t count;
    std::uint32_t active;
  };
  const Case cases[] = {
      {0.0005, 0.5, 2, 0x1},  // the count is of levels, not of positions
      {0.5, 0.5, 2, 0x3},
      {0.5, 0.5, 1, 0x1},
      {0.5, 0.5, 0, 0x0},
      {0.001, 0.0, 2, 0x1},
  };
  for (const Case& c : cases) {
    piano::SampledProfile s;
    s.layers = {piano::Layer{c.first, 3}, piano::Layer{c.second, 7}};
    s.layer_count = c.count;
    s.attack = 0.01;
    s.level = 0.7;
    s.release = 0.5;
    s.cutoff = 9000.0;
    s.q = 0.8;
    const InstrumentProfile p = InstrumentProfile::sampled(s);
    EXPECT_EQ(p.active, c.active) << c.first << " " << c.second << " " << c.count;
    EXPECT_EQ(p.filter.cutoff, 9000.0);
    EXPECT_EQ(p.level, 0.7);
    for (const Source& source : p.sources) {
      EXPECT_EQ(source.ratio, 0.0);
      EXPECT_EQ(source.decay, 0.0);
      EXPECT_EQ(source.level, 1.0);
      EXPECT_EQ(source.wave, DIRECT_SINE);
    }
  }
}

TEST(InstrumentProfile, SourceDetuneOfBuiltSourcesOnly) {
  InstrumentProfile p;
  p.sources[3].detune = 12.0;
  p.sources[10].detune = -3.0;
  p.active = 1u << 10;
  // Source 3 has a detune of 12, but its bit is clear, so the result is empty; it appears once the
  // bit is set below.
  EXPECT_FALSE(p.source_detune(3));
  EXPECT_FALSE(p.source_detune(11));
  EXPECT_EQ(p.source_detune(10), -3.0);
  p.active |= 1u << 3;
  EXPECT_EQ(p.source_detune(3), 12.0);
}

// Only the exact word matches: a capital, a missing letter, a trailing space or an empty word
// gives 255.
TEST(Instrument, FromId) {
  const std::pair<const char*, int> cases[] = {
      {"glass", 0}, {"wurlitzer", 1}, {"vibraphone", 2}, {"waves", 3}, {"ice", 4},     {"rhodes", 5},
      {"organ", 6}, {"piano", 7},     {"lofi", 8},       {"Rhodes", 255}, {"rhode", 255}, {"", 255},
      {"rhodes ", 255},
  };
  for (const auto& [word, id] : cases) EXPECT_EQ(Instrument::from_id(word).id, id) << word;
}

}  // namespace
}  // namespace tesk::instrument
