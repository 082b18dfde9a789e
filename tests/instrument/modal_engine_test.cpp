/*
 * Renders compiled patches through the engine and measures what comes out, then checks the cost
 * budget, the probe and the controls of a sounding note. A patch text is compiled, the instrument
 * prepares the engine, a note is started and frames are pulled, and the sound tests depend on that
 * order. Pitch is judged from the spectrum of the recorded frames, while the live test reads the
 * voice's state directly. The budget and probe tests stop at compilation and compare whole errors.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/engine.h"
#include "dsp/modal_voice.h"
#include "instrument/compile/compile.h"
#include "instrument/registry.h"

namespace tesk::compile {
namespace {

constexpr double kRate = 48000;

// The magnitude of a Hann-windowed signal's spectrum at `hz`.
double magnitude(const std::vector<float>& x, double hz) {
  // Correlates the signal with a cosine and a sine at hz, so hz need not fall on a bin of a
  // discrete transform. The sum is not divided by the length, so results compare only between
  // calls on the same signal.
  double re = 0, im = 0;
  const double n = static_cast<double>(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The weight is 0 at the first sample and 1 in the middle (i = 12000 of 24000). Without it the
    // cut ends of the tone would leak energy into distant frequencies and blur the checks at 0.5 f
    // and 1.5 f.
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n);
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
    re += w * x[i] * std::cos(phase);
    im -= w * x[i] * std::sin(phase);
  }
  return std::hypot(re, im);
}

// The frequency of the strongest spectrum line between lo and hi: a scan by hertz, then by
// twentieths of a hertz around the best.
double strongest(const std::vector<float>& x, double lo, double hi) {
  const auto scan = [&](double from, double to, double step) {
    // The peak starts below zero so that even a silent signal, whose magnitudes are 0, yields a
    // frequency; of equal peaks the first is kept.
    double best = from, peak = -1;
    for (double hz = from; hz <= to; hz += step) {
      if (const double m = magnitude(x, hz); m > peak) {
        peak = m;
        best = hz;
      }
    }
    return best;
  };
  // A Hann window of half a second gives a spectral line about 8 Hz wide, so steps of 1 Hz cannot
  // jump over it. The fine scan may step up to 1 Hz outside lo and hi.
  const double coarse = scan(lo, hi, 1.0);
  return scan(coarse - 1.0, coarse + 1.0, 0.05);
}

// A bus's start values for a key.
VoiceParams bus_note(double key, double velocity) {
  VoiceParams p;
  p.key = key;
  p.velocity = velocity;
  p.release = 0.7;
  p.brightness = 1;
  p.attack = 0.016;
  return p;
}

struct Played {
  // When the start is refused, play returns this status with an empty tone, so a caller checks it
  // before using the samples.
  std::uint8_t status = 0;
  std::vector<float> tone;  // mono, from 0.1 s after the onset for 0.5 s
};

Played play(const CompiledInstrument& instrument, double key) {
  Played out;
  auto engine = InstrumentEngine::boxed(kRate);
  EXPECT_TRUE(engine.has_value());
  EXPECT_EQ(instrument.prepare(**engine, {}), STATUS_SUCCESS);
  const VoiceParams params = sound::voice_params(instrument, bus_note(key, 0.8));
  out.status = instrument.start(**engine, 1, params, instrument.default_controls(), 0, 9);
  if (out.status != STATUS_SUCCESS) return out;
  std::array<float, 2> frame{};
  // Renders 28800 frames and keeps the last 24000, which leaves the first 0.1 s of the onset out
  // of the measurement.
  for (std::size_t i = 0; i < static_cast<std::size_t>(0.6 * kRate); ++i) {
    EXPECT_EQ((*engine)->render_frame(frame), STATUS_SUCCESS);
    if (i >= static_cast<std::size_t>(0.1 * kRate)) out.tone.push_back(0.5f * (frame[0] + frame[1]));
  }
  return out;
}

// A ladder patch, a partials patch and a bowed patch compile and sound at their notes' pitch.
TEST(ModalEngine, PatchesSoundAtPitch) {
  struct Case {
    std::string_view id;
    double key;
    double tolerance;  // relative
  };
  const std::vector<Case> cases = {
      {"tesk-synth", 57, 0.01},  // three saws detuned by 6 cents beat into one line
      {"tesk-bass", 40, 0.003},
      {"tesk-strings", 62, 0.003},
  };
  for (const Case& c : cases) {
    const auto text = suite::suite(c.id);
    ASSERT_TRUE(text.has_value()) << c.id;
    const auto instrument = compile(*text);
    ASSERT_TRUE(instrument.has_value()) << c.id << ": " << instrument.error().display();
    const Played played = play(*instrument, c.key);
    ASSERT_EQ(played.status, STATUS_SUCCESS) << c.id;

    double energy = 0;
    for (const float s : played.tone) energy += static_cast<double>(s) * s;
    EXPECT_GT(std::sqrt(energy / static_cast<double>(played.tone.size())), 1e-3) << c.id;
    const double f = 440.0 * std::exp2((c.key - 69) / 12.0);
    // Key 57 gives f = 220 Hz and a search from 176 to 275 Hz. That range leaves out the octave
    // below and the fifth above, which is why they get their own checks.
    const double found = strongest(played.tone, 0.8 * f, 1.25 * f);
    EXPECT_NEAR(found / f, 1.0, c.tolerance) << c.id << " at " << found << " Hz, wanted " << f;
    // Neither an octave below nor a fifth above carries the tone.
    const double at = magnitude(played.tone, found);
    EXPECT_LT(magnitude(played.tone, 0.5 * f), 0.25 * at) << c.id;
    EXPECT_LT(magnitude(played.tone, 1.5 * f), 0.5 * at) << c.id;
  }
}

// The voice of the "glass" document replaced by `voice`.
json::Result<CompiledInstrument> glass_with(const std::string& voice) {
  json::Value doc = *json::parse(*registry::bundled("glass"));
  doc["voice"] = *json::parse(voice);
  return compile_value(doc);
}

TEST(ModalEngine, VoiceBudget) {
  std::string saws;
  // Eleven modes just fill the voice's source slots, so it is the cost and not the slot count that
  // decides.
  for (int i = 0; i < 11; ++i) saws += std::string(i ? ", " : "") + R"({"ratio": 1, "level": 0.05, "decay": 2})";
  const std::string sources = R"({"sources": [{"type": "modal", "waveform": "sawtooth", "modes": [)" + saws + "]}], ";
  const std::string envelope = R"(], "envelope": {"level": 0.5}})";
  const auto fits = glass_with(sources + R"("chain": [{"type": "lowpass", "cutoff": 9000})" + envelope);
  ASSERT_TRUE(fits.has_value()) << fits.error().display();
  // This is 45.29 rounded up: 11 x (3.03 + 0.79) for the decaying table modes, plus table voice
  // 1.47, lowpass 0.29 and envelope 1.51.
  EXPECT_EQ(fits->cost, 46u);

  const auto over = glass_with(sources +
                               R"("chain": [{"type": "lowpass", "cutoff": 9000, "sweep": {"to": 500, "duration": 1}},
                                            {"type": "tremolo", "rate": 5, "base": 1, "depth": 0.1})" +
                               envelope);
  ASSERT_FALSE(over.has_value());
  // The sweep adds 3.05 and the tremolo 0.46, so 45.29 becomes 48.80, which is reported as 49.
  EXPECT_EQ(over.error(), DefinitionError(13, "$.voice",
                                          "voice cost 49 exceeds the budget of 48 (sine oscillator 1.53, table "
                                          "oscillator 3.03, table voice 1.47, mode decay 0.79, lowpass 0.29, sweep "
                                          "3.05, tremolo 0.46, pan 0.00, envelope 1.51)"));
}

// The probe refuses what a note would repair: a decay that can fall to its attack.
TEST(ModalEngine, ProbeRefusesDecaysAtTheirAttack) {
  const auto refused = glass_with(R"({"sources": [{"type": "modal", "modes": [
      {"ratio": 1, "level": 0.5, "attack": 0.1, "decay": "0.2 - 0.15 * v"}]}],
      "chain": [{"type": "lowpass", "cutoff": 9000}], "envelope": {"level": 0.5}})");
  ASSERT_FALSE(refused.has_value());
  // At velocity 1 the decay is 0.2 - 0.15 = 0.05 s, shorter than the 0.1 s attack; at velocity 0.5
  // it would be 0.125 s and pass. The message names the velocity at which the check failed.
  EXPECT_EQ(refused.error(), DefinitionError(5, "$.voice.sources[0].modes[0].decay",
                                             "mode decay must be longer than its attack (at velocity=1)"));
}

TEST(ModalEngine, MonoFollowsTheGlideControl) {
  const auto synth = compile(*suite::suite("tesk-synth"));
  ASSERT_TRUE(synth.has_value()) << synth.error().display();
  const VoiceParams note = bus_note(60, 0.7);
  ControlValues controls = synth->default_controls();
  ASSERT_TRUE(synth->set_macro(controls, "k2", 0).has_value());
  EXPECT_EQ(synth->mono(note, controls, kRate), false);
  ASSERT_TRUE(synth->set_macro(controls, "k2", 0.01).has_value());
  EXPECT_EQ(synth->mono(note, controls, kRate), true);

  const auto bass = compile(*suite::suite("tesk-bass"));
  ASSERT_TRUE(bass.has_value()) << bass.error().display();
  EXPECT_EQ(bass->mono(note, bass->default_controls(), kRate), false);
  const auto live = bass->live_values(note, bass->default_controls(), kRate);
  ASSERT_TRUE(live.has_value());
  // The outer result says that the evaluation succeeded, the empty inner one that the bass has
  // nothing to send to a sounding voice.
  EXPECT_FALSE(live->has_value());
}

// A sounding ladder note follows a control moved after its start.
TEST(ModalEngine, LiveUpdateReachesTheSoundingVoice) {
  const auto synth = compile(*suite::suite("tesk-synth"));
  ASSERT_TRUE(synth.has_value()) << synth.error().display();
  auto engine = InstrumentEngine::boxed(kRate);
  ASSERT_TRUE(engine.has_value());
  ASSERT_EQ(synth->prepare(**engine, {}), STATUS_SUCCESS);
  const VoiceParams note = bus_note(60, 0.7);
  ControlValues controls = synth->default_controls();
  ASSERT_EQ(synth->start(**engine, 7, note, controls, 0, 9), STATUS_SUCCESS);
  // The pointer is read again after the frames below, so the note must still be sounding then. The
  // cutoff is copied out because the voice's profile changes in place.
  const ModalVoice* voice = (*engine)->voice((*engine)->start_order()[0]);
  ASSERT_TRUE(voice != nullptr && voice->synth.has_value());
  const float before = voice->synth->profile().cutoff;

  ASSERT_TRUE(synth->set_macro(controls, "pad_x", 0.9).has_value());
  const auto live = synth->live_values(note, controls, kRate);
  ASSERT_TRUE(live.has_value() && live->has_value());
  const synth::LiveUpdate& ladder = (*live)->ladder;
  EXPECT_EQ(ladder.mask, synth::Cutoff | synth::Resonance | synth::Drive | synth::Output);
  EXPECT_EQ((*live)->bowed.flags, 0);
  // A full evaluation with the same controls must give exactly the cutoff that the live values
  // carry.
  const auto moved = synth->profile(note, controls, kRate);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(ladder.values[0], moved->synth->cutoff);
  // The control moves the cutoff by more than two octaves, so a voice that ignored the command
  // could not pass the last check.
  EXPECT_GT(ladder.values[0], 4 * before);

  Command command;
  command.kind = Command::Kind::Live;
  // This must be the id that the note was started with.
  command.id = 7;
  command.synth = ladder;
  command.synth_set = true;
  ASSERT_EQ((*engine)->command(command), STATUS_SUCCESS);
  std::array<float, 2> frame{};
  for (int i = 0; i < 0.3 * kRate; ++i) (*engine)->render_frame(frame);
  EXPECT_EQ(voice->synth->live_mask(), ladder.mask);
  EXPECT_NEAR(voice->synth->profile().cutoff / ladder.values[0], 1.0, 1e-3);
}

}  // namespace
}  // namespace tesk::compile
