/*
 * Holds the catalogue of effect kinds as text and compares it with what Kind reports, so a changed
 * range, default or smoothing time fails until both sides agree. CATALOGUE stores the parameters,
 * parse turns each text into Param values, and the first test walks both lists side by side. The
 * other tests look at the template table beneath the kinds: its order, its lack of gaps, the
 * repetition of band parameters and the clamping of a value to its range. Comparison goes by
 * position, so the order of kinds and parameters is checked along with their contents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/chain/kind.h"

namespace {

using namespace tesk::chain;

// The documented catalogue: per kind its parameters as "name unit min max default smoothing", "-" for no
// unit. The equalisers are listed with one band.
struct Documented {
  Kind kind;
  const char* name;
  bool parallel;
  // Six fields per parameter, separated by whitespace. Line breaks and indentation are skipped
  // when reading, so the layout is free, but a name or unit cannot contain a space.
  const char* rows;
};

// An Eq without bands lists only mix, so one default band is needed to bring frequency, q and
// gain_db into the list.
Kind one_band_eq() { return kinds::Eq{{EqBand{}}}; }
// The band puts its eight parameters between the five block-wide ones and mix, which makes the 14
// rows of the dynamic_eq entry.
Kind one_band_dynamic_eq() { return kinds::DynamicEq{{}, {DynamicBand{}}}; }

// The index of an entry must equal its KindId, and the rows within it must follow the order of
// params(). A new kind therefore needs its entry at the matching place, not simply at the end.
const Documented CATALOGUE[] = {
    {one_band_eq(), "eq", false, R"(
        frequency Hz 20 20000 1000 0.03
        q - 0.1 18 0.7071067811865476 0.03
        gain_db dB -24 24 0 0.03
        mix - 0 1 1 0.03)"},
    {one_band_dynamic_eq(), "dynamic_eq", false, R"(
        knee_db dB 0 24 6 0.02
        key_highpass Hz 0 12000 0 0.03
        key_lowpass Hz 500 20000 20000 0.03
        key_decay s 0.005 2 0.12 0.02
        key_gain_db dB -24 24 0 0.02
        frequency Hz 20 20000 2000 0.03
        q - 0.1 18 1 0.03
        threshold_db dB -80 0 -30 0.02
        ratio :1 1 20 2 0.02
        attack s 0.0005 0.5 0.01 0.02
        release s 0.01 3 0.15 0.02
        range_db dB 0 24 6 0.02
        gain_db dB -24 24 0 0.03
        mix - 0 1 1 0.03)"},
    {kinds::Compressor{}, "compressor", false, R"(
        threshold_db dB -60 0 -18 0.02
        ratio :1 1 30 3 0.02
        knee_db dB 0 24 6 0.02
        attack s 0.0001 0.5 0.01 0.02
        release s 0.005 3 0.15 0.02
        makeup_db dB -12 24 0 0.02
        range_db dB 0 60 60 0.02
        key_highpass Hz 0 12000 0 0.03
        key_lowpass Hz 500 20000 20000 0.03
        key_decay s 0.005 2 0.12 0.02
        key_gain_db dB -24 24 0 0.02
        mix - 0 1 1 0.03)"},
    {kinds::Limiter{}, "limiter", false, R"(
        ceiling_db dBTP -24 0 -1 0.02
        release s 0.005 1 0.08 0.02
        push_db dB 0 24 0 0.02
        mix - 0 1 1 0.03)"},
    {kinds::Saturation{}, "saturation", false, R"(
        drive_db dB 0 36 6 0.03
        bias - -1 1 0 0.03
        tone Hz 1000 20000 20000 0.03
        output_db dB -24 12 0 0.02
        mix - 0 1 1 0.03)"},
    {kinds::Tape{}, "tape", false, R"(
        wow % 0 2 0.08 0.05
        wow_rate Hz 0.1 4 0.55 0.05
        flutter % 0 0.5 0.03 0.05
        flutter_rate Hz 2 25 7 0.05
        drift - 0 1 0.3 0.05
        bump_db dB 0 6 1.5 0.03
        bump_hz Hz 30 200 85 0.03
        hf_loss Hz 1500 22000 16000 0.03
        hiss_db dBFS -120 -40 -96 0.03
        age - 0 1 0 0.05
        saturation_db dBFS -30 30 30 0.03
        mix - 0 1 1 0.03)"},
    {kinds::NoiseFloor{}, "noise_floor", false, R"(
        hiss_db dBFS -120 -30 -120 0.03
        hiss_tone Hz 500 20000 8000 0.03
        hum_db dBFS -120 -30 -120 0.03
        hum_hz Hz 45 65 60 0.1
        hum_harmonics - 0 1 0.3 0.03
        crackle /s 0 60 0 0.05
        crackle_db dBFS -60 -6 -30 0.03
        rumble_db dBFS -120 -30 -120 0.03
        follow - 0 1 1 0.05
        mix - 0 1 1 0.03)"},
    {kinds::Reverb{}, "reverb", true, R"(
        size - 0 1 0.5 0.3
        decay s 0.1 20 1.8 0.05
        predelay s 0 0.3 0.02 0.1
        damping - 0 1 0.4 0.05
        damping_hz Hz 500 16000 4500 0.05
        diffusion - 0 1 0.7 0.05
        modulation - 0 1 0.3 0.05
        width - 0 1 1 0.03
        early - 0 1 0.3 0.03
        low_cut Hz 20 1000 80 0.03
        high_cut Hz 1000 20000 12000 0.03
        mono_below Hz 20 1000 20 0.03
        bass_ratio - 0.5 2 1 0.05
        mix - 0 1 0.25 0.03)"},
    {kinds::Impulse{}, "impulse", true, R"(
        predelay s 0 0.3 0 0.1
        gain_db dB -24 24 0 0.02
        low_cut Hz 20 1000 20 0.03
        high_cut Hz 1000 20000 20000 0.03
        width - 0 1 1 0.03
        mix - 0 1 0.25 0.03)"},
    {kinds::Delay{}, "delay", true, R"(
        time s 0.01 2 0.375 0.25
        feedback - 0 0.95 0.35 0.03
        tone Hz 500 20000 4500 0.03
        low_cut Hz 20 1000 120 0.03
        wobble - 0 1 0.2 0.05
        spread - 0 1 0.2 0.05
        drive - 0 1 0.2 0.03
        mix - 0 1 0.25 0.03)"},
    {kinds::Chorus{}, "chorus", true, R"(
        rate Hz 0.05 8 0.6 0.05
        depth ms 0 10 2.5 0.05
        delay ms 1 30 8 0.2
        spread - 0 1 1 0.05
        feedback - -0.6 0.6 0 0.03
        mix - 0 1 0.5 0.03)"},
    {kinds::Width{}, "width", false, R"(
        width - 0 2 1 0.03
        bass_mono Hz 0 500 0 0.05
        mix - 0 1 1 0.03)"},
    {kinds::Gain{}, "gain", false, R"(
        gain_db dB -60 24 0 0.02
        pan - -1 1 0 0.03
        mix - 0 1 1 0.03)"},
    {kinds::EnvelopeFilter{}, "envelope_filter", false, R"(
        frequency Hz 60 5000 320 0.03
        range oct -5 5 3 0.03
        sensitivity_db dB -24 48 12 0.02
        attack s 0.0005 0.2 0.004 0.02
        release s 0.005 2 0.15 0.02
        q - 0.5 12 3 0.03
        mix - 0 1 1 0.03)"},
    {kinds::Rotary{}, "rotary", true, R"(
        speed - 0 1 0 0.02
        horn_slow Hz 0 3 0.8 0.05
        horn_fast Hz 2 10 6.75 0.05
        drum_slow Hz 0 3 0.67 0.05
        drum_fast Hz 2 10 5.7 0.05
        horn_rise s 0.05 5 0.3 0.05
        horn_fall s 0.05 5 0.6 0.05
        drum_rise s 0.1 10 1.7 0.05
        drum_fall s 0.1 10 2.2 0.05
        doppler - 0 2 1 0.05
        width - 0 1 0.75 0.05
        horn_db dB -12 12 0 0.03
        reflection - 0 1 0.4 0.05
        mix - 0 1 1 0.03)"},
    {kinds::Motion{}, "motion", false, R"(
        frequency Hz 80 12000 1800 0.05
        depth oct 0 4 1 0.05
        rate Hz 0.01 2 0.07 0.05
        drift - 0 1 0.5 0.05
        spread - 0 1 0.5 0.05
        q - 0.5 6 0.9 0.05
        pan - 0 1 0.2 0.05
        mix - 0 1 1 0.03)"},
    {kinds::Drawbars{}, "drawbars", false, R"(
        bar_16 - 0 4 1 0.01
        bar_5_13 - 0 4 1 0.01
        bar_8 - 0 4 1 0.01
        bar_4 - 0 4 1 0.01
        bar_2_23 - 0 4 1 0.01
        bar_2 - 0 4 1 0.01
        bar_1_35 - 0 4 1 0.01
        bar_1_13 - 0 4 1 0.01
        bar_1 - 0 4 1 0.01
        level - 0 4 1 0.01
        mix - 0 1 1 0.03)"},
    {kinds::Motor{}, "motor", false, R"(
        rate Hz 0 12 4.5 0.35
        depth - 0 1 0.5 0.05
        crossover Hz 150 5000 1400 0.05
        upper - 0 1 0.2 0.05
        spread - 0 1 0.2 0.05
        per_bar - 0 1 0 0.01
        mix - 0 1 1 0.03)"},
    {kinds::Soundboard{}, "soundboard", false, R"(
        body dB -48 0 -14 0.05
        size - 0 1 0.5 0.2
        decay s 0.03 0.8 0.18 0.1
        tone - -1 1 0 0.05
        early dB -48 0 -16 0.05
        room - 0 1 0.3 0.3
        width - 0 1 0.7 0.05
        mix - 0 1 1 0.03)"},
    {kinds::StringResonance{}, "string_resonance", true, R"(
        amount dB -60 0 -12 0.03
        decay s 0.2 20 5 0.1
        damping Hz 500 20000 4000 0.05
        spread - 0 1 0.6 0.05
        mix - 0 1 0.25 0.03)"},
    {kinds::Tremolo{}, "tremolo", false, R"(
        rate Hz 0.1 16 4.5 0.12
        depth - 0 1 0.5 0.05
        spread - 0 1 1 0.05
        shape - 0 1 0 0.05
        mix - 0 1 1 0.03)"},
    {kinds::Transient{}, "transient", false, R"(
        attack_db dB -18 18 0 0.02
        sustain_db dB -18 18 0 0.02
        speed s 0.002 0.05 0.012 0.02
        release s 0.02 2 0.25 0.02
        mix - 0 1 1 0.03)"},
    {kinds::Scanner{}, "scanner", false, R"(
        rate Hz 1 12 7 0.12
        depth ms 0 1.5 0.65 0
        mix - 0 1 1 0.03)"},
    {kinds::Plate{}, "plate", true, R"(
        decay s 0.5 8 2.4 0.05
        predelay s 0 0.15 0.01 0
        damping - 0 1 0.5 0.05
        damping_hz Hz 1000 16000 5000 0.05
        low_cut Hz 20 1000 120 0.03
        width - 0 1 1 0.03
        mix - 0 1 1 0.03)"},
    {kinds::Phaser{}, "phaser", false, R"(
        rate Hz 0.02 10 0.4 0.1
        depth oct 0 6 3 0.05
        centre Hz 100 4000 700 0.05
        feedback - -0.9 0.9 0 0.03
        spread - 0 1 0 0.05
        mix - 0 1 1 0.03)"},
    {kinds::Flanger{}, "flanger", false, R"(
        delay ms 0.1 10 2 0.1
        depth - 0 1 0.7 0.05
        rate Hz 0.02 5 0.2 0.1
        feedback - -0.95 0.95 0 0.03
        spread - 0 1 0 0.05
        tone Hz 1000 20000 20000 0.03
        mix - 0 1 1 0.03)"},
    {kinds::Spring{}, "spring", true, R"(
        decay s 0.5 6 2 0.05
        tone Hz 1000 4500 4500 0.03
        drive_db dB 0 24 6 0.03
        width - 0 1 1 0.03
        mix - 0 1 1 0.03)"},
    {kinds::Amp{}, "amp", false, R"(
        drive_db dB 0 36 12 0.03
        bass - 0 1 0.5 0.05
        mid - 0 1 0.5 0.05
        treble - 0 1 0.5 0.05
        sag - 0 1 0.3 0.05
        output_db dB -24 12 0 0.02
        mix - 0 1 1 0.03)"},
    {kinds::Crush{}, "crush", false, R"(
        rate Hz 1000 48000 26040 0.05
        bits bits 1 24 12 0.05
        jitter - 0 1 0 0.05
        mix - 0 1 1 0.03)"},
};

// `storage` keeps the texts the parsed names and units point into.
std::vector<Param> parse(const char* rows, std::deque<std::string>& storage) {
  std::istringstream in(rows);
  std::vector<Param> out;
  std::string name, unit;
  double min, max, value, smoothing;
  // Reading stops at the end of the text or where a number is due and none can be read, so a
  // malformed row shortens the list and shows up as a size mismatch in the caller. The row "mix -
  // 0 1 1 0.03" gives min 0, max 1, default 1 and smoothing 0.03.
  while (in >> name >> unit >> min >> max >> value >> smoothing) {
    // A deque keeps its existing elements in place when it grows at the end. In a vector, growth
    // could move the strings and leave the views taken earlier dangling.
    storage.push_back(name);
    // Taken before the unit is pushed, because back() refers to the unit from then on.
    const std::string_view n = storage.back();
    // Stream extraction cannot yield an empty word, so the dash holds the column and is turned
    // into the empty unit here.
    storage.push_back(unit == "-" ? "" : unit);
    out.push_back({n, storage.back(), min, max, value, smoothing});
  }
  return out;
}

TEST(ChainCatalogue, EveryKindListsItsDocumentedParameters) {
  // Fatal, because the loop indexes CATALOGUE up to KIND_COUNT and would read past the end of a
  // shorter table.
  ASSERT_EQ(std::size(CATALOGUE), KIND_COUNT);
  for (std::size_t k = 0; k < KIND_COUNT; ++k) {
    const Documented& d = CATALOGUE[k];
    SCOPED_TRACE(d.name);
    EXPECT_EQ(static_cast<std::size_t>(d.kind.id()), k);
    EXPECT_EQ(d.kind.name(), d.name);
    EXPECT_EQ(d.kind.parallel(), d.parallel);
    // Declared before the parsed list so that it is destroyed after it: the names and units in
    // expected are views into these strings.
    std::deque<std::string> storage;
    const std::vector<Param> expected = parse(d.rows, storage);
    const std::vector<ParamRef> actual = d.kind.params();
    // Fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(actual.size(), expected.size());
    // The count is asked for separately from the list, so the two answers have to agree as well.
    ASSERT_EQ(d.kind.param_count(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      const Param& a = actual[i].param;
      EXPECT_EQ(a.name, expected[i].name);
      EXPECT_EQ(a.unit, expected[i].unit);
      // The numbers are compared exactly, so a row must give enough digits to read back as the
      // same double, as the 0.7071067811865476 for q does.
      EXPECT_EQ(a.min, expected[i].min);
      EXPECT_EQ(a.max, expected[i].max);
      EXPECT_EQ(a.default_value, expected[i].default_value);
      EXPECT_EQ(a.smoothing, expected[i].smoothing);
    }
  }
}

TEST(ChainCatalogue, TemplatesAreOneTableInKindOrder) {
  const auto table = templates();
  // The first four entries have fixed places: the mix shared by the equalisers, then the three
  // parameters of an equaliser band.
  EXPECT_EQ(table[0].name, "mix");
  EXPECT_EQ(table[1].name, "frequency");
  EXPECT_EQ(table[2].name, "q");
  EXPECT_EQ(table[3].name, "gain_db");
  // A closed list, so a misspelt unit fails and a new one has to be added here. The empty string
  // covers parameters without a unit.
  const std::set<std::string_view> units = {"", "Hz", "dB", "dBTP", "dBFS", "s", "ms", "%", ":1", "/s", "oct", "bits"};
  for (const Param& p : table) {
    SCOPED_TRACE(p.name);
    // Together with the next check this also rules out a min above max, and a NaN in any of the
    // three fails because it compares false.
    EXPECT_LE(p.min, p.default_value);
    EXPECT_LE(p.default_value, p.max);
    EXPECT_TRUE(units.contains(p.unit));
  }
  // Kinds after the equalisers follow each other without gaps or overlaps.
  std::size_t next = info(KindId::Compressor).first;
  // The walk starts after the equalisers because they use entry 0 as their mix, so theirs does not
  // follow their own parameters.
  for (std::size_t k = static_cast<std::size_t>(KindId::Compressor); k < KIND_COUNT; ++k) {
    const KindInfo& i = info(static_cast<KindId>(k));
    EXPECT_EQ(i.first, next) << i.name;
    // A kind's mix closes its stretch of the table. Gain has gain_db and pan before it, so if it
    // starts at 100, mix is at 102 and the next kind starts at 103.
    EXPECT_EQ(i.mix, i.first + i.block_count) << i.name;
    next = i.mix + 1u;
  }
  // The last kind's mix must be the final entry, with nothing left over behind it.
  EXPECT_EQ(next, TEMPLATE_COUNT);
}

TEST(ChainCatalogue, BandsRepeatTheSameTemplatesWithTheirScope) {
  struct Case {
    Kind kind;
    std::size_t count;
    std::size_t block_params;
    std::size_t per_band;
  };
  // The counts are block_params + bands * per_band + 1 for mix: 0 + 3 * 3 + 1 = 10 and 5 + 2 * 8 +
  // 1 = 22, then 1 and 6 without bands. The lowpass band counts three parameters like its default
  // neighbours.
  const Case cases[] = {
      {kinds::Eq{{EqBand{}, EqBand{EqShape::Lowpass, 24}, EqBand{}}}, 10, 0, 3},
      {kinds::DynamicEq{{}, {DynamicBand{}, DynamicBand{}}}, 22, 5, 8},
      {kinds::Eq{}, 1, 0, 3},
      {kinds::DynamicEq{}, 6, 5, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.name());
    const std::vector<ParamRef> list = c.kind.params();
    // Fatal, because the last element is read below and an empty list has none.
    ASSERT_EQ(list.size(), c.count);
    for (std::size_t i = 0; i < list.size(); ++i) {
      // With two dynamic bands, entries 0 to 4 are block-wide, 5 to 12 belong to band 0, 13 to 20
      // to band 1, and 21 is mix, which the second condition leaves out.
      const bool band = i >= c.block_params && i + 1 < list.size();
      // Entry 13 gives (13 - 5) / 8 = 1. Outside the bands the scope must be empty, not 0, since 0
      // means the first band.
      const std::optional<std::size_t> scope =
          band ? std::optional<std::size_t>((i - c.block_params) / c.per_band) : std::nullopt;
      EXPECT_EQ(list[i].scope.band, scope) << i;
      if (band && i >= c.block_params + c.per_band) {
        // Compares addresses, since equal text alone would not show a shared template. Entry 13
        // must point at the same characters as entry 5, the frequency of the band before.
        EXPECT_EQ(list[i].param.name.data(), list[i - c.per_band].param.name.data()) << "one template per band";
      }
    }
    EXPECT_EQ(list.back().param.name, "mix");
    EXPECT_EQ(list.back().param.name.data(), templates()[0].name.data()) << "the equalisers share one mix";
  }
}

TEST(ChainCatalogue, ClampKeepsNaN) {
  // Copied into a value because the list returned by params() is gone at the end of this
  // statement.
  const Param gain = Kind(kinds::Gain{}).params()[0].param;
  EXPECT_EQ(gain.clamp(-61), -60);
  EXPECT_EQ(gain.clamp(30), 24);
  EXPECT_EQ(gain.clamp(3.5), 3.5);
  // Comparisons with NaN are false, so a clamp built from min and max could return a bound,
  // depending on the order of its arguments. Here NaN has to come back as NaN.
  EXPECT_TRUE(std::isnan(gain.clamp(std::nan(""))));
}

}  // namespace
