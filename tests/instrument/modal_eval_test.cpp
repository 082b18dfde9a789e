/*
 * Turns voice texts into plans and evaluates them for single notes, without an engine or a whole
 * instrument document. A small fixture compiles the text, keeps the plan beside the parameters it
 * indexes, and evaluates it for a key, a velocity and a macro value. Evaluation is lenient or
 * strict: the lenient form repairs a value that is out of bounds, the strict form refuses it and
 * names the parameter. The tests compare the resulting profiles field by field, cover the mono and
 * live queries, which run apart from a full evaluation, and end by checking that these calls do
 * not allocate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "instrument/compile/instrument.h"
#include "instrument/compile/modal.h"
#include "tests/support/alloc_counter.h"

namespace tesk::compile::modal {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A modal instrument compiled from a voice text alone: macro "k2" (slot 15), attack 0.004 s and
// release 0.3 s.
struct Modal {
  // The plan refers to parameters by their index in instrument.params, so the two belong together
  // and a plan must not be evaluated against another fixture's instrument.
  CompiledInstrument instrument;
  Plan plan;
  ControlValues controls;

  explicit Modal(const std::string& voice_text) {
    Compiler compiler;
    // The name has to be declared before planning, because the expressions in the voice text are
    // resolved against this list.
    compiler.names.push_back({"k2", 15});
    const auto doc = json::parse("{\"voice\": " + voice_text + "}");
    EXPECT_TRUE(doc.has_value()) << voice_text;
    const auto planned = modal::plan(compiler, *json::root(*doc).map()->req("voice")->map());
    EXPECT_TRUE(planned.has_value()) << (planned ? "" : planned.error().display());
    // After a failed plan the member stays default-constructed and the failure is already
    // recorded; a constructor cannot use the ASSERT macros, which return early.
    if (planned) plan = *planned;
    // The two controls are appended after the voice has been planned, so the indexes already held
    // by the plan do not shift. Both must be in place before the parameter list is moved out
    // below.
    instrument.attack_param = compiler.constant("$.controls.attack.seconds", Range::fixed(0, 10), 0.004);
    instrument.release_param = compiler.constant("$.controls.release.seconds", Range::fixed(0.001, 60), 0.3);
    instrument.params = std::move(compiler.params);
  }

  // Expressions read this element as slot 15, so the index here and the slot declared in the
  // constructor have to change together.
  void k2(double value) { controls.macros[1] = value; }

  // Evaluates with fixed start values. The attack of 0.016 and release of 0.7 differ on purpose
  // from the fixture's 0.004 and 0.3, so a test can tell which of the two reached the profile.
  std::expected<instrument::InstrumentProfile, NoteError> note(double key, double velocity, bool strict = false,
                                                               double sr = 48000) const {
    VoiceParams p;
    p.key = key;
    p.velocity = velocity;
    p.release = 0.7;
    p.brightness = 1;
    p.attack = 0.016;
    return plan.evaluate(instrument, p, controls, strict, sr);
  }

  // Finds a parameter by its document path, so that expected errors need no hard-coded index. An
  // unknown path records a failure and returns 0, which lets the test run on to its own
  // comparison.
  std::size_t index_of(const std::string& path) const {
    for (std::size_t i = 0; i < instrument.params.size(); ++i) {
      if (instrument.params[i].path == path) return i;
    }
    ADD_FAILURE() << "no parameter at " << path;
    return 0;
  }
};

// The default chain holds the one lowpass that a modal voice requires. The extra text goes in
// after the envelope, so it must start with its own comma.
std::string voice(const std::string& sources, const std::string& chain = R"({"type": "lowpass", "cutoff": 8000})",
                  const std::string& extra = "") {
  return "{\"sources\": [" + sources + "], \"chain\": [" + chain + "], \"envelope\": {\"level\": 0.5}" + extra + "}";
}

// The macro drives cutoff, resonance and mono at once. At k2 = 1 the cutoff is 1000 and the
// resonance 5, which lies above the allowed 4.5.
constexpr const char* kLadder =
    R"({"type": "ladder", "cutoff": "200 + 800 * k2", "env_octaves": 3, "resonance": "5 * k2", "drive": 2,
        "output": 1.5, "glide": 0.08, "mono": "k2", "live": ["cutoff", "output"],
        "filter_env": {"attack": 0.01, "decay": 0.3, "sustain": 0.2, "release": 0.4},
        "amp_env": {"attack": 0.005, "decay": 0.5, "sustain": 0.8, "release": 0.25}})";
constexpr const char* kSine = R"({"type": "modal", "modes": [{"ratio": 1, "level": 0.5}]})";

// The second raw string uses the delimiter j because the pan expression contains a closing
// parenthesis followed by a quote, which would end a plain raw string early.
const std::string kFull = voice(
    R"({"type": "modal", "knock": {"level": 0.3, "hz": 900, "decay": 0.05}, "drift": {"cents": 4, "rate": 0.5},
        "modes": [
          {"ratio": 1, "level": "0.5 * v", "attack": 0.01, "decay": "2 - pitch_t", "detune": 3, "phase": 0.25, "tube": 0.5},
          {"ratio": 2.5, "level": -0.2, "waveform": "sawtooth", "start": "release"}]})",
    R"j({"type": "lowpass", "cutoff": "hz * 4", "q": 1.5},
        {"type": "tremolo", "rate": 5, "base": 1, "depth": "0.1 * v"},
        {"type": "pan", "position": "clamp((key - 60) / 80, -0.35, 0.35)"})j");

TEST(ModalEvaluate, PerNoteValues) {
  Modal m(kFull);
  struct Case {
    double key, velocity;
    double level0, decay0, cutoff, pan, depth;
  };
  // The expected decays show pitch_t rising by 1/48 per key from key 36 and stopping at 1: key 69
  // gives 33/48 = 0.6875, key 127 gives 1. The pan is (69 - 60) / 80 = 0.1125 for the first row,
  // while key 127 would give 0.8375 and is clamped to 0.35. Its cutoff, four times about 12544 Hz,
  // is far above the 24000 it is held at.
  const std::vector<Case> cases = {
      {69, 0.25, 0.125, 2 - 0.6875, 1760, 0.1125, 0.025},
      {81, 1.0, 0.5, 2 - 0.9375, 3520, 0.2625, 0.1},
      {45, 0.5, 0.25, 2 - 0.1875, 440, -0.1875, 0.05},
      {127, 1.0, 0.5, 1.0, 24000, 0.35, 0.1},  // the cutoff held at half the sample rate
  };
  for (const Case& c : cases) {
    const auto r = m.note(c.key, c.velocity);
    ASSERT_TRUE(r.has_value()) << c.key;
    const instrument::InstrumentProfile& p = *r;
    // Attack and release come from the instrument's own control parameters, not from the start
    // values that note passes.
    EXPECT_EQ(p.attack, 0.004);
    EXPECT_EQ(p.release, 0.3);
    EXPECT_EQ(p.level, 0.5);
    const instrument::Source& s0 = p.sources[0];
    EXPECT_EQ(s0.ratio, 1);
    EXPECT_DOUBLE_EQ(s0.level, c.level0) << c.key;
    EXPECT_EQ(s0.attack, 0.01);
    EXPECT_DOUBLE_EQ(s0.decay, c.decay0) << c.key;
    EXPECT_EQ(s0.detune, 3);
    EXPECT_EQ(s0.phase, 0.25);
    EXPECT_EQ(s0.tube, 0.5f);
    EXPECT_EQ(s0.wave, instrument::DIRECT_SINE);
    EXPECT_EQ(s0.trigger, 0);
    const instrument::Source& s1 = p.sources[1];
    EXPECT_EQ(s1.ratio, 2.5);
    EXPECT_EQ(s1.level, -0.2);
    // A mode without a decay sustains, which the profile expresses as an infinite decay time.
    EXPECT_EQ(s1.decay, kInf);
    EXPECT_EQ(s1.wave, 2);
    EXPECT_EQ(s1.trigger, 1);
    // The mask has one bit per mode slot, with the first mode in the lowest bit.
    EXPECT_EQ(p.active, 0b11u);
    EXPECT_NEAR(p.filter.cutoff, c.cutoff, 1e-9) << c.key;
    EXPECT_EQ(p.filter.q_db, 1.5);
    EXPECT_FALSE(p.sweep.has_value());
    ASSERT_TRUE(p.pan.has_value());
    // The pan is stored in single precision, so the expected double is narrowed first; 0.1125
    // would otherwise not compare equal.
    EXPECT_EQ(*p.pan, static_cast<float>(c.pan)) << c.key;
    ASSERT_TRUE(p.tremolo.has_value());
    EXPECT_EQ(p.tremolo->rate, 5);
    EXPECT_EQ(p.tremolo->offset, 1);
    EXPECT_DOUBLE_EQ(p.tremolo->depth, c.depth);
    ASSERT_TRUE(p.knock.has_value());
    EXPECT_EQ(p.knock->level, 0.3f);
    EXPECT_EQ(p.knock->hz, 900.0f);
    EXPECT_EQ(p.knock->decay, 0.05f);
    ASSERT_TRUE(p.drift.has_value());
    EXPECT_EQ(p.drift->cents, 4);
    EXPECT_EQ(p.drift->rate, 0.5);
    EXPECT_EQ(p.damping, 0);
    EXPECT_EQ(p.family, 0);
    EXPECT_FALSE(p.partials || p.bowed || p.synth || p.organ || p.contacts);
    EXPECT_FALSE(p.max_length);
    EXPECT_FALSE(p.admission_start);
  }
}

TEST(ModalEvaluate, UnusedSlotsStayEmpty) {
  Modal m(voice(
      R"({"type": "modal", "modes": [{"ratio": 1, "level": 1}, {"ratio": 2, "level": 1}, {"ratio": 3, "level": 1}]})",
      R"({"type": "lowpass", "cutoff": 8000, "string_loss": 0.0000005})",
      R"(, "ends": "max_length", "parameter_start": "admission")"));
  const auto p = m.note(60, 0.5);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->active, 0b111u);
  // Slots beyond the three modes must hold plain zeros and the default wave, so a profile carries
  // no leftover values for modes that do not exist.
  for (std::size_t i = 3; i < kSlots; ++i) {
    const instrument::Source& s = p->sources[i];
    EXPECT_EQ(s.ratio, 0) << i;
    EXPECT_EQ(s.level, 0) << i;
    EXPECT_EQ(s.decay, 0) << i;
    EXPECT_EQ(s.wave, instrument::DIRECT_SINE) << i;
    EXPECT_EQ(s.trigger, 0) << i;
  }
  // The lowpass block's string_loss arrives in the profile as its damping.
  EXPECT_EQ(p->damping, 0.0000005);
  EXPECT_TRUE(p->max_length);
  EXPECT_TRUE(p->admission_start);
  EXPECT_FALSE(p->pan.has_value());
  EXPECT_FALSE(p->tremolo.has_value());
}

TEST(ModalEvaluate, DecayNotAboveAttack) {
  Modal m(voice(R"({"type": "modal", "modes": [{"ratio": 1, "level": 1, "attack": 0.2, "decay": 0.1}]})"));
  const auto lenient = m.note(60, 0.5);
  ASSERT_TRUE(lenient.has_value());
  // The lenient evaluation lifts the decay to 1 ms above the attack: 0.2 + 0.001 = 0.201.
  EXPECT_DOUBLE_EQ(lenient->sources[0].decay, 0.201);
  const auto strict = m.note(60, 0.5, true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), NoteError::rule(m.index_of("$.voice.sources[0].modes[0].decay"),
                                            "mode decay must be longer than its attack"));
}

TEST(ModalEvaluate, DropLimit) {
  // At 44000 Hz a fraction of 0.5 puts the limit at 22000 Hz: ratio 50 on key 69 sits on it.
  struct Case {
    std::string at_limit;
    double ratio;
    bool sounds;
  };
  // Key 69 is 440 Hz, so ratio 49.9 lands at 21956 Hz and 50.1 at 22044 Hz. At exactly 22000 Hz
  // the at_limit word decides. The detune of 2400 cents would raise the mode two octaves, yet 49.9
  // still sounds, so the limit is compared with the frequency before detuning.
  const std::vector<Case> cases = {
      {"drop", 50, false},
      {"keep", 50, true},
      {"drop", 49.9, true},
      {"keep", 50.1, false},
  };
  for (const Case& c : cases) {
    Modal m(voice(R"({"type": "modal", "drop_above": {"fraction_of_sr": 0.5, "at_limit": ")" + c.at_limit +
                  R"("}, "modes": [{"ratio": 1, "level": 1}, {"ratio": )" + std::to_string(c.ratio) +
                  R"(, "level": 1, "detune": 2400}]})"));
    const auto p = m.note(69, 0.5, false, 44000);
    ASSERT_TRUE(p.has_value());
    // The first mode, at ratio 1, stays far below the limit, so its bit is set in both outcomes.
    EXPECT_EQ(p->active, c.sounds ? 0b11u : 0b01u) << c.at_limit << " " << c.ratio;
  }
}

TEST(ModalEvaluate, EmptySources) {
  const std::string high =
      R"("drop_above": {"fraction_of_sr": 0.25}, "modes": [{"ratio": 50, "level": 1}, {"ratio": 60, "level": 1}]})";
  Modal reject(voice(std::string(kSine) + R"(, {"type": "modal", "if_empty": "reject", )" + high));
  // Key 60 is about 261.6 Hz, so ratio 50 already gives about 13081 Hz, above the limit of 48000 x
  // 0.25 = 12000 Hz. The second source then has no mode left and the note is refused, although the
  // sine source could still sound.
  EXPECT_EQ(reject.note(60, 0.5), std::unexpected(NoteError::engine_error(Error::InvalidParameter)));
  // Low notes keep their modes under the limit.
  EXPECT_TRUE(reject.note(30, 0.5).has_value());

  Modal silent(voice(std::string(kSine) + R"(, {"type": "modal", "if_empty": "silent", )" + high));
  const auto p = silent.note(60, 0.5);
  ASSERT_TRUE(p.has_value());
  // The sine keeps bit 0, and bits 1 and 2 of the dropped modes stay clear; the modes that remain
  // are not renumbered.
  EXPECT_EQ(p->active, 0b001u);
}

TEST(ModalEvaluate, MaxLengthWantsTheLowestRatioFirst) {
  // Builds one mode for each digit of the text, so "112" stands for the ratios 1, 1 and 2.
  const auto modes = [](const std::string& ratios) {
    std::string text = R"({"type": "modal", "modes": [)";
    std::size_t n = 0;
    for (const char c : ratios) text += std::string(n++ ? ", " : "") + R"({"ratio": )" + c + R"(, "level": 1})";
    return voice(text + "]}", R"({"type": "lowpass", "cutoff": 8000})", R"(, "ends": "max_length")");
  };
  // A tie is accepted: the first mode has to be the lowest, not the only lowest.
  EXPECT_TRUE(Modal(modes("112")).note(60, 0.5, true).has_value());
  Modal bad(modes("21"));
  // The order of ratios is checked in strict evaluation, so a lenient note with the same voice
  // still plays.
  EXPECT_TRUE(bad.note(60, 0.5).has_value());
  EXPECT_EQ(bad.note(60, 0.5, true),
            std::unexpected(NoteError::rule(bad.index_of("$.voice.sources[0].modes[0].ratio"),
                                            "with ends: \"max_length\" the first mode must have the lowest ratio (the "
                                            "voice reports source end from it)")));
  // Without "max_length" the order of ratios is free.
  EXPECT_TRUE(Modal(voice(R"({"type": "modal", "modes": [{"ratio": 2, "level": 1}, {"ratio": 1, "level": 1}]})"))
                  .note(60, 0.5, true)
                  .has_value());
}

TEST(ModalEvaluate, Sweep) {
  Modal plain(voice(kSine, R"({"type": "lowpass", "cutoff": "hz * 2", "q": 3, "sweep": {"duration": 0.4}})"));
  const auto p = plain.note(69, 0.5);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->sweep.has_value());
  // A sweep that names neither end takes both from the cutoff, here 440 x 2 = 880 Hz. It then
  // holds still, but it exists and carries its own duration and q.
  EXPECT_EQ(p->sweep->from, 880.0f);
  EXPECT_EQ(p->sweep->to, 880.0f);
  EXPECT_EQ(p->sweep->duration, 0.4);
  EXPECT_EQ(p->sweep->q_db, 3);
  EXPECT_EQ(p->filter.cutoff, 880);

  Modal up(voice(
      kSine, R"({"type": "lowpass", "cutoff": 1000.3, "sweep": {"from": "cutoff * 2", "to": 300, "duration": 1}})"));
  const auto u = up.note(69, 0.5);
  ASSERT_TRUE(u.has_value());
  // The expression reads the block's cutoff: 1000.3 x 2 = 2000.6, rounded to single precision.
  EXPECT_EQ(u->sweep->from, 2000.6f);
  EXPECT_EQ(u->sweep->to, 300.0f);
  // The filter starts where the sweep starts, in single precision.
  EXPECT_EQ(u->filter.cutoff, static_cast<double>(2000.6f));
}

TEST(ModalEvaluate, StartValues) {
  Modal m(voice(kSine));
  VoiceParams good;
  good.key = 60;
  good.velocity = 0.5;
  struct Case {
    std::string name;
    VoiceParams params;
    double sr;
    Error error;
  };
  // Copies the good values and changes one field, so a refusal can be traced to that field alone.
  const auto with = [&](auto change) {
    VoiceParams p = good;
    change(p);
    return p;
  };
  // Key 20000 asks for 2 to the power of about 1661, beyond the range of a double. The gain of
  // 1e39 is finite as a double but above the largest float, about 3.4e38. The NaN attack is
  // refused even though the profile takes its attack from the instrument's parameter.
  const std::vector<Case> cases = {
      {"sample rate 0", good, 0, Error::InvalidSampleRate},
      {"sample rate NaN", good, kNaN, Error::InvalidSampleRate},
      {"negative sample rate", good, -48000, Error::InvalidSampleRate},
      {"key NaN", with([](VoiceParams& p) { p.key = kNaN; }), 48000, Error::InvalidParameter},
      {"frequency overflows", with([](VoiceParams& p) { p.key = 20000; }), 48000, Error::InvalidParameter},
      {"infinite onset", with([](VoiceParams& p) { p.onset = kInf; }), 48000, Error::InvalidParameter},
      {"gain beyond single precision", with([](VoiceParams& p) { p.gain = 1e39; }), 48000, Error::InvalidParameter},
      {"NaN attack", with([](VoiceParams& p) { p.attack = kNaN; }), 48000, Error::InvalidParameter},
  };
  for (const Case& c : cases) {
    // Calls the plan directly because the fixture's note method sets its own start values.
    const auto r = m.plan.evaluate(m.instrument, c.params, m.controls, false, c.sr);
    EXPECT_EQ(r, std::unexpected(NoteError::engine_error(c.error))) << c.name;
  }
  EXPECT_TRUE(m.plan.evaluate(m.instrument, good, m.controls, true, 48000).has_value());
}

TEST(ModalEvaluate, ExpressionFaultsAndStrictRanges) {
  Modal m(voice(R"({"type": "modal", "modes": [{"ratio": 1, "level": "1 / k2"}]})"));
  const std::size_t level = m.index_of("$.voice.sources[0].modes[0].level");
  m.k2(0);
  // Division by zero is a fault even in lenient evaluation, since there is no finite value to
  // clamp.
  EXPECT_EQ(m.note(60, 0.5), std::unexpected(NoteError::expression_fault(expr::Fault::NonFinite, level)));
  m.k2(0.1);
  // With k2 = 0.1 the level comes to 10. A lenient note holds it at the upper bound of 4, and the
  // strict call reports the unclamped 10.
  EXPECT_EQ(m.note(60, 0.5)->sources[0].level, 4);
  EXPECT_EQ(m.note(60, 0.5, true), std::unexpected(NoteError::out_of_range(level, 10)));
}

TEST(ModalEvaluate, Ladder) {
  Modal m(voice(kSine, std::string(kLadder) + R"(, {"type": "lowpass", "cutoff": 8000})"));
  m.k2(1);
  const auto r = m.note(60, 0.5);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->synth.has_value());
  const synth::Profile& s = *r->synth;
  EXPECT_EQ(s.cutoff, 1000.0f);
  EXPECT_EQ(s.env_octaves, 3.0f);
  // The strict call at the end of this group reports the raw value 5 for the same parameter.
  EXPECT_EQ(s.resonance, 4.5f);  // 5 clamped
  EXPECT_EQ(s.drive, 2.0f);
  EXPECT_EQ(s.output, 1.5f);
  EXPECT_EQ(s.filter_env.attack, 0.01f);
  EXPECT_EQ(s.filter_env.decay, 0.3f);
  EXPECT_EQ(s.filter_env.sustain, 0.2f);
  EXPECT_EQ(s.filter_env.release, 0.4f);
  EXPECT_EQ(s.amp_env.attack, 0.005f);
  EXPECT_EQ(s.amp_env.decay, 0.5f);
  EXPECT_EQ(s.amp_env.sustain, 0.8f);
  EXPECT_EQ(s.amp_env.release, 0.25f);
  EXPECT_EQ(s.glide, 0.08f);
  EXPECT_TRUE(s.mono);
  EXPECT_EQ(m.note(60, 0.5, true),
            std::unexpected(NoteError::out_of_range(m.index_of("$.voice.chain[0].resonance"), 5)));

  struct Case {
    double k2;
    bool mono;
  };
  // The macro counts as true above one half: 0.5 still gives false and 0.51 gives true.
  for (const Case c : {Case{0.5, false}, Case{0.51, true}, Case{0, false}}) {
    m.k2(c.k2);
    VoiceParams p;
    EXPECT_EQ(m.plan.mono(m.instrument, p, m.controls, 48000), c.mono) << c.k2;
  }
}

TEST(ModalEvaluate, PartialsProfile) {
  const std::string body = R"({"hz": 110, "q": 2, "gain": 0.5})";
  std::string bodies;
  // Eight resonances are the most a body may have, so the check on body[7] below reads the last
  // place of the array.
  for (int i = 0; i < 8; ++i) bodies += std::string(i ? ", " : "") + body;
  Modal m(voice(R"({"type": "partials", "excitation": "pluck", "position": "0.1 + 0.2 * k2", "width": 0.05,
      "partials": 60.5, "level": 0.8, "stiffness": 0.0004, "loss": {"b1": 0.5, "b3": 0.00002},
      "release": {"b1": 6, "b3": 0.001}, "pickup": 0.08, "players": "1 + 3 * k2", "detune": 4, "stagger": 0.01,
      "vibrato": {"rate": 5, "depth": 8}, "glide": {"cents": 15, "time": 0.05}, "onset": 0.002, "body": [)" +
                bodies + "]}"));
  struct Case {
    double k2;
    std::uint64_t players;
  };
  // Counts are rounded to the nearest whole number: 1 + 3 x 0.5 = 2.5 becomes 3 players, and 1 + 3
  // x 0.16 = 1.48 becomes 1.
  for (const Case c : {Case{0.5, 3}, Case{0.16, 1}}) {
    m.k2(c.k2);
    const auto r = m.note(40, 0.8);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->partials.has_value());
    const partials::Profile& p = *r->partials;
    EXPECT_EQ(p.players, c.players) << c.k2;
    EXPECT_EQ(p.position, static_cast<float>(0.1 + 0.2 * c.k2));
    EXPECT_EQ(std::get<partials::Pluck>(p.excitation).width, 0.05f);
    EXPECT_EQ(p.partials, 61u);  // halves away from zero
    EXPECT_EQ(p.level, 0.8f);
    EXPECT_EQ(p.stiffness, 0.0004f);
    EXPECT_EQ(p.loss.b1, 0.5f);
    EXPECT_EQ(p.loss.b3, 0.00002f);
    EXPECT_EQ(p.release.b1, 6.0f);
    EXPECT_EQ(p.release.b3, 0.001f);
    EXPECT_EQ(p.pickup, std::optional<float>(0.08f));
    EXPECT_EQ(p.body_count, 8u);
    EXPECT_EQ(p.body[7].hz, 110.0f);
    EXPECT_EQ(p.body[7].q, 2.0f);
    EXPECT_EQ(p.body[7].gain, 0.5f);
    EXPECT_EQ(p.detune, 4.0f);
    EXPECT_EQ(p.stagger, 0.01f);
    EXPECT_EQ(p.vibrato.rate, 5.0f);
    EXPECT_EQ(p.vibrato.depth, 8.0f);
    // The vibrato delay, the noise and the fret do not appear in the text, so these lines pin
    // their defaults. The levels are 0, while the frequencies keep usable values.
    EXPECT_EQ(p.vibrato.delay, 0.0f);
    EXPECT_EQ(p.noise.level, 0.0f);
    EXPECT_EQ(p.noise.hz, 1000.0f);
    EXPECT_EQ(p.glide.cents, 15.0f);
    EXPECT_EQ(p.glide.time, 0.05f);
    EXPECT_EQ(p.onset, 0.002f);
    EXPECT_EQ(p.fret.level, 0.0f);
    EXPECT_EQ(p.fret.hz, 3000.0f);
    EXPECT_TRUE(p.valid());
    EXPECT_EQ(r->family, 0);
    // A partials source occupies no mode slot, so a voice built from it alone has an empty mask.
    EXPECT_EQ(r->active, 0u);
  }

  // A bow plays its attack; the width it also carries is not read.
  Modal bow(
      voice(R"({"type": "partials", "excitation": "bow", "width": 0.3, "position": 0.2, "partials": 8, "level": 1})"));
  const auto b = bow.note(60, 0.5);
  ASSERT_TRUE(b.has_value());
  // The attack is absent from the text, so 0 is its default; a value of 0.3 here would mean that
  // the width had been taken for it.
  EXPECT_EQ(std::get<partials::Bow>(b->partials->excitation).attack, 0.0f);
  EXPECT_FALSE(b->partials->pickup.has_value());
  EXPECT_EQ(b->partials->body_count, 0u);
  EXPECT_EQ(b->partials->players, 1u);
}

TEST(ModalEvaluate, BowedProfile) {
  Modal m(voice(R"({"type": "bowed", "position": 0.12, "pressure": "0.3 + 0.5 * k2", "speed": 0.4, "level": 0.9,
      "players": 3, "vibrato": {"rate": 5.5, "depth": 12, "delay": 0.3}, "live": ["pressure", "position"]})"));
  m.k2(1);
  const auto r = m.note(55, 0.7);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->bowed.has_value());
  const bowed::Profile& b = *r->bowed;
  EXPECT_EQ(r->family, instrument::BOWED);
  EXPECT_EQ(b.players, 3u);
  EXPECT_EQ(b.position, 0.12f);
  EXPECT_EQ(b.pressure, 0.8f);
  EXPECT_EQ(b.speed, 0.4f);
  // From here on, values that the text does not give are defaults, such as a bite of 1 and a
  // release of 0.1 s. They are compared in single precision because the profile stores floats.
  EXPECT_EQ(b.attack, 0.05f);
  EXPECT_EQ(b.bite, 1.0f);
  EXPECT_EQ(b.settle, 0.0f);
  EXPECT_EQ(b.release, 0.1f);
  EXPECT_EQ(b.vibrato_rate, 5.5f);
  EXPECT_EQ(b.vibrato_depth, 12.0f);
  EXPECT_EQ(b.vibrato_delay, 0.3f);
  EXPECT_EQ(b.detune, 0.0f);
  EXPECT_EQ(b.stagger, 0.0f);
  EXPECT_EQ(b.noise, 0.0f);
  EXPECT_EQ(b.brightness, 16.0f);
  EXPECT_EQ(b.loss, 0.02f);
  EXPECT_EQ(b.body, 1.0f);
  EXPECT_EQ(b.bow_change, 0.0f);
  EXPECT_EQ(b.level, 0.9f);
  EXPECT_EQ(b.width, 0.0f);
  EXPECT_TRUE(b.valid());
  EXPECT_FALSE(r->partials.has_value());
}

TEST(ModalLive, ValuesFollowTheLiveParts) {
  VoiceParams note;
  note.key = 60;
  note.velocity = 0.5;

  Modal none(voice(kSine));
  const auto n = none.plan.live_values(none.instrument, note, none.controls, 48000);
  ASSERT_TRUE(n.has_value());
  // An evaluation that worked but has nothing to send is a success holding an empty optional,
  // which differs from the error tested at the end.
  EXPECT_FALSE(n->has_value());
  EXPECT_EQ(none.plan.mono(none.instrument, note, none.controls, 48000), false);
  // A bowed source that does not follow the controls sends nothing either.
  Modal still(voice(R"({"type": "bowed", "position": 0.12, "pressure": 0.5, "speed": 0.4, "level": 0.9})"));
  const auto st = still.plan.live_values(still.instrument, note, still.controls, 48000);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->has_value());

  Modal ladder(voice(kSine, std::string(kLadder) + R"(, {"type": "lowpass", "cutoff": 8000})"));
  ladder.k2(0.25);
  const auto l = ladder.plan.live_values(ladder.instrument, note, ladder.controls, 48000);
  ASSERT_TRUE(l.has_value() && l->has_value());
  // The mask names the fields listed under "live", but the array carries the current values of all
  // five ladder fields: cutoff 200 + 800 x 0.25 = 400 and resonance 5 x 0.25 = 1.25. A reader must
  // go by the mask to know which of them to apply.
  EXPECT_EQ((*l)->ladder.mask, synth::Cutoff | synth::Output);
  EXPECT_EQ((*l)->ladder.values, (std::array<float, 5>{400, 3, 1.25, 2, 1.5}));
  EXPECT_EQ((*l)->bowed.flags, 0);

  Modal bowed(voice(R"({"type": "bowed", "position": "0.05 + 0.1 * k2", "pressure": "k2", "speed": 0.4, "level": 0.9,
      "live": ["pressure"]})"));
  bowed.k2(0.5);
  const auto b = bowed.plan.live_values(bowed.instrument, note, bowed.controls, 48000);
  ASSERT_TRUE(b.has_value() && b->has_value());
  // Flag 2 stands for pressure alone. The position, 0.05 + 0.1 x 0.5 = 0.1, is filled in as well
  // although it is not flagged.
  EXPECT_EQ((*b)->bowed.flags, 2);
  EXPECT_EQ((*b)->bowed.speed, 0.4f);
  EXPECT_EQ((*b)->bowed.pressure, 0.5f);
  EXPECT_EQ((*b)->bowed.position, 0.1f);
  EXPECT_EQ((*b)->ladder.mask, 0);

  // An evaluation failure is handed on.
  bowed.k2(kNaN);
  // The macro makes the pressure NaN, so the outer result holds an error instead of an empty
  // optional.
  EXPECT_FALSE(bowed.plan.live_values(bowed.instrument, note, bowed.controls, 48000).has_value());
}

TEST(ModalEvaluate, AllocatesNothing) {
  Modal full(kFull);
  Modal ladder(voice(
      kSine, std::string(kLadder) + R"(, {"type": "lowpass", "cutoff": 3000, "sweep": {"to": 300, "duration": 1}})"));
  Modal partials(voice(R"({"type": "partials", "excitation": "pluck", "position": 0.2, "partials": 40, "level": 1,
      "body": [{"hz": 110, "q": 2, "gain": 0.5}]})"));
  Modal bowed(
      voice(R"({"type": "bowed", "position": 0.12, "pressure": 0.5, "speed": 0.4, "level": 0.9, "live": ["speed"]})"));
  VoiceParams note;
  note.key = 62;
  note.velocity = 0.6;
  // Counting starts after the four fixtures are built, because parsing and planning do allocate.
  test::AllocationScope scope;
  // The list holds pointers, since copying a fixture inside the counted scope would itself
  // allocate.
  for (const Modal* m : {&full, &ladder, &partials, &bowed}) {
    EXPECT_TRUE(m->plan.evaluate(m->instrument, note, m->controls, false, 48000).has_value());
    EXPECT_TRUE(m->plan.evaluate(m->instrument, note, m->controls, true, 48000).has_value());
    EXPECT_TRUE(m->plan.live_values(m->instrument, note, m->controls, 48000).has_value());
    EXPECT_TRUE(m->plan.mono(m->instrument, note, m->controls, 48000).has_value());
  }
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace tesk::compile::modal
