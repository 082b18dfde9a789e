/*
 * Checks how a voice text becomes a plan: which texts are refused and with what error, and which
 * parameters, defaults, masks and prices an accepted text yields. A helper wraps the text in a
 * document, plans it and returns the plan with its compiler, because the plan stores indexes into
 * the compiler's parameter list. No note is evaluated here, so expressions are examined by their
 * path, range, constant value and the names they use. The last two tests enter through the general
 * voice planner instead, to show that it picks this family and that the listed patches stay within
 * the budget.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/compile/modal.h"
#include "instrument/compile/voice.h"
#include "instrument/registry.h"

namespace tesk::compile::modal {
namespace {

constexpr const char* kSine = R"({"type": "modal", "modes": [{"ratio": 1, "level": 0.5}]})";
constexpr const char* kLowpass = R"({"type": "lowpass", "cutoff": 8000})";
// Tests extend this block and the ones below with insert(1, ...), which puts text right after the
// opening brace. Nonempty inserted text must therefore end with a comma.
constexpr const char* kLadder =
    R"({"type": "ladder", "cutoff": 900,
        "filter_env": {"attack": 0.01, "decay": 0.3, "sustain": 0.2, "release": 0.4},
        "amp_env": {"attack": 0.005, "decay": 0.5, "sustain": 0.8, "release": 0.3}})";
constexpr const char* kPluck =
    R"({"type": "partials", "excitation": "pluck", "position": 0.2, "partials": 40, "level": 1})";
constexpr const char* kBowed = R"({"type": "bowed", "position": 0.12, "pressure": 0.5, "speed": 0.3, "level": 1})";

// Joins count copies of one JSON object with commas. It is also used for body resonances, by
// passing their text as the mode.
std::string modes(int count, const char* mode = R"({"ratio": 1, "level": 0.1})") {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(i ? ", " : "") + mode;
  return text;
}

std::string modal(int count) { return std::string(R"({"type": "modal", "modes": [)") + modes(count) + "]}"; }

// A voice of the given sources and chain blocks with a plain envelope, plus any further members.
std::string voice(const std::string& sources, const std::string& chain = kLowpass, const std::string& extra = "") {
  return "{\"sources\": [" + sources + "], \"chain\": [" + chain + "], \"envelope\": {\"level\": 0.5}" + extra + "}";
}

// Keeps the compiler alive beside the plan, since an index in the plan means nothing without
// compiler.params. The plan begins as an error, so a text that does not parse leaves a failure and
// not an empty plan that looks valid.
struct Planned {
  Compiler compiler;
  json::Result<Plan> plan = std::unexpected(DefinitionError(0, "", ""));
};

Planned planned(const std::string& voice_text) {
  Planned out;
  // Declares the one macro name that a voice text given to this helper may use.
  out.compiler.names.push_back({"k2", 17});
  const auto doc = json::parse("{\"voice\": " + voice_text + "}");
  EXPECT_TRUE(doc.has_value()) << voice_text;
  if (!doc) return out;
  const auto voice_node = json::root(*doc).map()->req("voice");
  const auto object = voice_node->map();
  // A voice that is not an object hands its own error on as the plan, so a test sees it the same
  // way as a planning error.
  if (!object) {
    out.plan = std::unexpected(object.error());
    return out;
  }
  out.plan = plan(out.compiler, *object);
  return out;
}

// Pairs a table of voices with the whole error expected for each, so a changed kind, path or
// wording shows up here. Planning stops at its first error, which is why a row should contain a
// single mistake.
TEST(ModalPlan, RefusedVoices) {
  struct Case {
    std::string name;
    std::string voice;
    // In this table 2 is a missing field, 3 an unknown field, 4 a wrong JSON type or an unlisted
    // word, 5 a value or count out of bounds, 11 too many modes, and 14 a combination or word that
    // the modal family does not compile.
    std::uint8_t kind;
    // For a missing field the path names the place where it should have stood, such as
    // modes[0].ratio, and not the object that lacks it. In a list it names the offending element.
    std::string path;
    std::string message;
  };
  // Modes are counted across sources but the path counts within one: with two sources of six, mode
  // 12 is modes[5] of sources[1], while in a single source it is modes[11].
  const std::string slots = "mode 12 exceeds the voice's 11 source slots (all sources together)";
  // Several rows sit right at a boundary: nine resonances against a limit of eight, 129 partials
  // against 128, and ratio 65 against 64. Rows that repeat a block show that duplicates are
  // refused and do not replace the earlier one. The chain rows report the block found out of
  // place, except when the lowpass is absent, where the chain itself is named.
  const std::vector<Case> cases = {
      {"twelfth mode", voice(modal(6) + ", " + modal(6)), 11, "$.voice.sources[1].modes[5]", slots},
      {"twelve modes in one source", voice(modal(12)), 11, "$.voice.sources[0].modes[11]", slots},
      {"no modes", voice(R"({"type": "modal", "modes": []})"), 5, "$.voice.sources[0].modes",
       "a modal source needs at least one mode"},
      {"modes missing", voice(R"({"type": "modal"})"), 2, "$.voice.sources[0].modes",
       "required field 'modes' is missing"},
      {"mode without ratio", voice(R"({"type": "modal", "modes": [{"level": 1}]})"), 2,
       "$.voice.sources[0].modes[0].ratio", "required field 'ratio' is missing"},
      {"unknown mode key", voice(R"({"type": "modal", "modes": [{"ratio": 1, "level": 1, "gain": 2}]})"), 3,
       "$.voice.sources[0].modes[0].gain",
       "unknown field 'gain' (allowed: ratio, level, attack, decay, detune, waveform, phase, start, tube)"},
      {"unknown source key", voice(R"({"type": "modal", "detune": 3, "modes": [{"ratio": 1, "level": 1}]})"), 3,
       "$.voice.sources[0].detune",
       "unknown field 'detune' (allowed: type, waveform, drop_above, if_empty, modes, drift, knock)"},
      {"ratio above range", voice(R"({"type": "modal", "modes": [{"ratio": 65, "level": 1}]})"), 5,
       "$.voice.sources[0].modes[0].ratio", "65 is outside 0.000001..=64"},
      {"mode waveform word", voice(R"({"type": "modal", "modes": [{"ratio": 1, "level": 1, "waveform": "saw"}]})"), 4,
       "$.voice.sources[0].modes[0].waveform", "'saw' is not one of: sine, sine_table, sawtooth, triangle, square"},
      {"second knock",
       voice(R"({"type": "modal", "knock": {"level": 1, "hz": 900, "decay": 0.1}, "modes": [{"ratio": 1, "level": 1}]},
                {"type": "modal", "knock": {"level": 1, "hz": 900, "decay": 0.1}, "modes": [{"ratio": 2, "level": 1}]})"),
       14, "$.voice.sources[1].knock", "one knock for the voice (on one source)"},
      {"second drift",
       voice(R"({"type": "modal", "drift": {"cents": 3, "rate": 0.5}, "modes": [{"ratio": 1, "level": 1}]},
                {"type": "modal", "drift": {"cents": 3, "rate": 0.5}, "modes": [{"ratio": 2, "level": 1}]})"),
       14, "$.voice.sources[1].drift", "one drift for the voice (on one source)"},
      {"knock without decay",
       voice(R"({"type": "modal", "knock": {"level": 1, "hz": 900}, "modes": [{"ratio": 1, "level": 1}]})"), 2,
       "$.voice.sources[0].knock.decay", "required field 'decay' is missing"},
      {"drop fraction above range",
       voice(R"({"type": "modal", "drop_above": {"fraction_of_sr": 0.6}, "modes": [{"ratio": 1, "level": 1}]})"), 5,
       "$.voice.sources[0].drop_above.fraction_of_sr", "0.6 is outside 0.01..=0.5"},
      {"drop fraction as expression",
       voice(R"({"type": "modal", "drop_above": {"fraction_of_sr": "0.4"}, "modes": [{"ratio": 1, "level": 1}]})"), 4,
       "$.voice.sources[0].drop_above.fraction_of_sr", "expected a number, found a string"},
      {"if_empty word", voice(R"({"type": "modal", "if_empty": "fail", "modes": [{"ratio": 1, "level": 1}]})"), 4,
       "$.voice.sources[0].if_empty", "'fail' is not one of: silent, reject"},
      {"fm source", voice(std::string(kSine) + R"(, {"type": "fm"})"), 14, "$.voice.sources[1].type",
       "'fm' is not one of: modal, partials, bowed (a modal voice compiles modal, partials and bowed sources)"},
      {"source not an object", voice(std::string(kSine) + ", 3"), 4, "$.voice.sources[1]",
       "expected an object, found a number"},
      {"partials after bowed", voice(std::string(kBowed) + ", " + kPluck), 14, "$.voice.sources[1]",
       "one partials or bowed source per voice"},
      {"two partials", voice(std::string(kPluck) + ", " + kPluck), 14, "$.voice.sources[1]",
       "one partials source per voice"},
      {"bowed after partials", voice(std::string(kPluck) + ", " + kBowed), 14, "$.voice.sources[1]",
       "one partials or bowed source per voice"},
      {"two bowed", voice(std::string(kBowed) + ", " + kBowed), 14, "$.voice.sources[1]",
       "one partials or bowed source per voice"},
      {"pan before lowpass", voice(kSine, R"({"type": "pan", "position": 0}, )" + std::string(kLowpass)), 14,
       "$.voice.chain[1]", "the voice has one lowpass, before any tremolo and pan"},
      {"two lowpasses", voice(kSine, std::string(kLowpass) + ", " + kLowpass), 14, "$.voice.chain[1]",
       "the voice has one lowpass, before any tremolo and pan"},
      {"tremolo after pan",
       voice(kSine, std::string(kLowpass) +
                        R"(, {"type": "pan", "position": 0}, {"type": "tremolo", "rate": 5, "base": 1, "depth": 0.2})"),
       14, "$.voice.chain[2]", "the voice has one tremolo, after the lowpass and before any pan"},
      {"tremolo alone", voice(kSine, R"({"type": "tremolo", "rate": 5, "base": 1, "depth": 0.2})"), 14,
       "$.voice.chain[0]", "the voice has one tremolo, after the lowpass and before any pan"},
      {"ladder after lowpass", voice(kSine, std::string(kLowpass) + ", " + kLadder), 14, "$.voice.chain[1]",
       "the voice has one ladder, first in its chain"},
      {"two ladders", voice(kSine, std::string(kLadder) + ", " + kLadder + ", " + kLowpass), 14, "$.voice.chain[1]",
       "the voice has one ladder, first in its chain"},
      {"two pans",
       voice(kSine, std::string(kLowpass) + R"(, {"type": "pan", "position": 0}, {"type": "pan", "position": 0})"), 14,
       "$.voice.chain[2]", "the voice has one pan"},
      {"empty chain", voice(kSine, ""), 14, "$.voice.chain", "a modal voice requires one lowpass in the chain"},
      {"chain without lowpass", voice(kSine, R"({"type": "pan", "position": 0})"), 14, "$.voice.chain",
       "a modal voice requires one lowpass in the chain"},
      {"unknown chain block", voice(kSine, R"({"type": "reverb"})"), 14, "$.voice.chain[0].type",
       "'reverb' is not one of: lowpass, tremolo, pan, ladder (a modal voice compiles lowpass, tremolo and pan)"},
      {"chain missing", R"({"sources": [)" + std::string(kSine) + R"(], "envelope": {"level": 0.5}})", 2,
       "$.voice.chain", "required field 'chain' is missing"},
      {"unknown lowpass key", voice(kSine, R"({"type": "lowpass", "cutoff": 900, "gain_db": 3})"), 3,
       "$.voice.chain[0].gain_db", "unknown field 'gain_db' (allowed: type, cutoff, q, sweep, string_loss)"},
      {"swept cutoff above its fixed range",
       voice(kSine, R"({"type": "lowpass", "cutoff": 30000, "sweep": {"duration": 1}})"), 5, "$.voice.chain[0].cutoff",
       "30000 is outside 10..=24000"},
      {"sweep without duration", voice(kSine, R"({"type": "lowpass", "cutoff": 3000, "sweep": {"to": 500}})"), 2,
       "$.voice.chain[0].sweep.duration", "required field 'duration' is missing"},
      {"string loss of one", voice(kSine, R"({"type": "lowpass", "cutoff": 3000, "string_loss": 1})"), 5,
       "$.voice.chain[0].string_loss", "1 is outside 0..=0.000001"},
      {"tremolo without depth", voice(kSine, std::string(kLowpass) + R"(, {"type": "tremolo", "rate": 5, "base": 1})"),
       2, "$.voice.chain[1].depth", "required field 'depth' is missing"},
      {"pan outside", voice(kSine, std::string(kLowpass) + R"(, {"type": "pan", "position": 1.5})"), 5,
       "$.voice.chain[1].position", "1.5 is outside -1..=1"},
      {"ends by samples", voice(kSine, kLowpass, R"(, "ends": "samples")"), 14, "$.voice.ends",
       "'samples' is not one of: release, max_length (a modal voice ends by release or max_length)"},
      {"exponential envelope",
       R"({"sources": [)" + std::string(kSine) + "], \"chain\": [" + kLowpass +
           R"(], "envelope": {"curve": "exponential", "level": 1}})",
       14, "$.voice.envelope.curve",
       "this voice family's output envelope is linear (exponential envelopes are compiled for fm voices)"},
      {"envelope missing", R"({"sources": [)" + std::string(kSine) + "], \"chain\": [" + kLowpass + "]}", 2,
       "$.voice.envelope", "required field 'envelope' is missing"},
      {"parameter start word", voice(kSine, kLowpass, R"(, "parameter_start": "later")"), 4, "$.voice.parameter_start",
       "'later' is not one of: first_pull, admission"},
      // The ladder block.
      {"ladder without amp_env",
       voice(
           kSine,
           R"({"type": "ladder", "cutoff": 900, "filter_env": {"attack": 0, "decay": 0, "sustain": 0, "release": 0}}, )" +
               std::string(kLowpass)),
       2, "$.voice.chain[0].amp_env", "required field 'amp_env' is missing"},
      {"ladder envelope without sustain",
       voice(kSine, R"({"type": "ladder", "cutoff": 900, "filter_env": {"attack": 0, "decay": 0, "release": 0}}, )" +
                        std::string(kLowpass)),
       2, "$.voice.chain[0].filter_env.sustain", "required field 'sustain' is missing"},
      {"ladder without cutoff",
       voice(kSine, R"({"type": "ladder", "filter_env": {"attack": 0, "decay": 0, "sustain": 0, "release": 0},
                         "amp_env": {"attack": 0, "decay": 0, "sustain": 1, "release": 0}}, )" +
                        std::string(kLowpass)),
       2, "$.voice.chain[0].cutoff", "required field 'cutoff' is missing"},
      {"ladder resonance 5", voice(kSine, std::string(kLadder).insert(1, R"("resonance": 5, )") + ", " + kLowpass), 5,
       "$.voice.chain[0].resonance", "5 is outside 0..=4.5"},
      {"ladder live word",
       voice(kSine, std::string(kLadder).insert(1, R"("live": ["cutoff", "glide"], )") + ", " + kLowpass), 4,
       "$.voice.chain[0].live[1]", "'glide' is not one of: cutoff, env_octaves, resonance, drive, output"},
      {"ladder live not a list",
       voice(kSine, std::string(kLadder).insert(1, R"("live": "cutoff", )") + ", " + kLowpass), 4,
       "$.voice.chain[0].live", "expected an array, found a string"},
      {"unknown ladder key", voice(kSine, std::string(kLadder).insert(1, R"("q": 1, )") + ", " + kLowpass), 3,
       "$.voice.chain[0].q",
       "unknown field 'q' (allowed: type, cutoff, env_octaves, resonance, drive, output, filter_env, amp_env, glide, "
       "mono, live)"},
      // The partials and bowed sources.
      {"nine body resonances",
       voice(std::string(kPluck).insert(1, R"("body": [)" + modes(9, R"({"hz": 200, "q": 4, "gain": 1})") + "], ")), 5,
       "$.voice.sources[0].body", "at most 8 body resonances"},
      {"body resonance without gain", voice(std::string(kPluck).insert(1, R"("body": [{"hz": 200, "q": 4}], )")), 2,
       "$.voice.sources[0].body[0].gain", "required field 'gain' is missing"},
      {"partials excitation",
       voice(R"({"type": "partials", "excitation": "strike", "position": 0.2, "partials": 4, "level": 1})"), 4,
       "$.voice.sources[0].excitation", "'strike' is not one of: pluck, bow"},
      {"partials without level",
       voice(R"({"type": "partials", "excitation": "pluck", "position": 0.2, "partials": 4})"), 2,
       "$.voice.sources[0].level", "required field 'level' is missing"},
      {"pluck width above range", voice(std::string(kPluck).insert(1, R"("width": 0.6, )")), 5,
       "$.voice.sources[0].width", "0.6 is outside 0..=0.5"},
      {"partials count",
       voice(R"({"type": "partials", "excitation": "pluck", "position": 0.2, "partials": 129, "level": 1})"), 5,
       "$.voice.sources[0].partials", "129 is outside 1..=128"},
      {"loss without b3", voice(std::string(kPluck).insert(1, R"("loss": {"b1": 1}, )")), 2,
       "$.voice.sources[0].loss.b3", "required field 'b3' is missing"},
      {"vibrato without depth", voice(std::string(kBowed).insert(1, R"("vibrato": {"rate": 5}, )")), 2,
       "$.voice.sources[0].vibrato.depth", "required field 'depth' is missing"},
      {"bowed position 0.5", voice(R"({"type": "bowed", "position": 0.5, "pressure": 0.5, "speed": 0.3, "level": 1})"),
       5, "$.voice.sources[0].position", "0.5 is outside 0.01..=0.45"},
      {"bowed without level", voice(R"({"type": "bowed", "position": 0.1, "pressure": 0.5, "speed": 0.3})"), 2,
       "$.voice.sources[0].level", "required field 'level' is missing"},
      {"bowed live word", voice(std::string(kBowed).insert(1, R"("live": ["speed", "bite"], )")), 4,
       "$.voice.sources[0].live[1]", "'bite' is not one of: speed, pressure, position"},
      {"unknown bowed key", voice(std::string(kBowed).insert(1, R"("stiffness": 1, )")), 3,
       "$.voice.sources[0].stiffness",
       "unknown field 'stiffness' (allowed: type, players, position, pressure, speed, attack, bite, settle, release, "
       "vibrato, detune, stagger, noise, brightness, loss, body, bow_change, level, width, live)"},
  };
  for (const Case& c : cases) {
    const Planned p = planned(c.voice);
    // ASSERT stops the test at the first voice that is accepted by mistake, because the next line
    // reads the error and needs one to be there.
    ASSERT_FALSE(p.plan.has_value()) << c.name;
    EXPECT_EQ(p.plan.error(), DefinitionError(c.kind, c.path, c.message)) << c.name << ": " << p.plan.error().display();
  }
}

// The accepted order is ladder, lowpass, tremolo, pan, with the lowpass as the one block that
// cannot be left out. The rows leave out different optional blocks to show that the others do not
// depend on them.
TEST(ModalPlan, AcceptedChains) {
  const std::string pan = R"({"type": "pan", "position": 0.1})";
  const std::string tremolo = R"({"type": "tremolo", "rate": 5, "base": 1, "depth": 0.2})";
  const std::vector<std::string> chains = {
      std::string(kLadder) + ", " + kLowpass + ", " + pan,
      std::string(kLowpass) + ", " + tremolo + ", " + pan,
      std::string(kLadder) + ", " + kLowpass + ", " + tremolo,
      kLowpass,
  };
  for (const std::string& chain : chains) {
    const Planned p = planned(voice(kSine, chain));
    ASSERT_TRUE(p.plan.has_value()) << chain << ": " << p.plan.error().display();
  }
}

TEST(ModalPlan, ModesAcrossSourcesFillTheSlots) {
  // Six modes in the first source and four plus one in the second come to 11, the full number of
  // slots. One more would give the error of the refused voices above.
  const Planned p =
      planned(voice(modal(6) + R"(, {"type": "modal", "if_empty": "reject",
      "drop_above": {"fraction_of_sr": 0.25, "at_limit": "drop"}, "waveform": "triangle",
      "modes": [)" + modes(4) +
                    R"(, {"ratio": 3, "level": 1, "decay": null, "waveform": "sine", "start": "release"}]})"));
  ASSERT_TRUE(p.plan.has_value()) << p.plan.error().display();
  const Plan& plan = *p.plan;
  ASSERT_EQ(plan.modes.size(), 11u);
  // A source plan records where its modes begin in the shared list, how many there are and whether
  // an empty source refuses the note. The second source starts at index 6, right after the six
  // modes of the first.
  EXPECT_EQ(plan.sources, (std::vector<SourcePlan>{{0, 6, false}, {6, 5, true}}));
  // Source settings are copied down to the modes: those of the first source have no limit, those
  // of the second carry the drop rule, the fraction and the triangle waveform.
  EXPECT_EQ(plan.modes[0].at_limit, AtLimit::NoLimit);
  EXPECT_EQ(plan.modes[6].at_limit, AtLimit::Drop);
  EXPECT_EQ(plan.modes[6].drop_fraction, 0.25);
  EXPECT_EQ(plan.modes[6].waveform, Waveform::Triangle);
  // The last mode overrides what it would inherit. Its own "sine" wins over the source's triangle,
  // and an explicit null for the decay means that it sustains.
  const ModePlan& last = plan.modes[10];
  EXPECT_FALSE(last.decay.has_value());
  EXPECT_EQ(last.waveform, Waveform::Sine);
  EXPECT_EQ(last.start, Start::Release);
  EXPECT_EQ(p.compiler.params[last.ratio].path, "$.voice.sources[1].modes[4].ratio");
  EXPECT_EQ(p.compiler.params[last.attack].path, "$.voice.sources[1].modes[4].attack");
  // A field left out of the text still gets a parameter, here the constant 0, with the path that
  // the field would have had.
  EXPECT_EQ(p.compiler.params[last.attack].constant(), 0.0);
  EXPECT_TRUE(plan.needs_waveforms());
  // A sustaining mode is not priced as a decaying one: eleven modes, four of them sines.
  EXPECT_EQ(plan.cost().hundredths, 327u + 7 * 153 + 4 * 303);
}

TEST(ModalPlan, DropLimitDefaultsToKeep) {
  const Planned p = planned(
      voice(R"({"type": "modal", "drop_above": {"fraction_of_sr": 0.4}, "modes": [{"ratio": 1, "level": 1}]})"));
  ASSERT_TRUE(p.plan.has_value()) << p.plan.error().display();
  // Without "at_limit" the plan uses Keep, under which a mode lying exactly on the limit still
  // sounds. Without "if_empty" an empty source does not refuse the note.
  EXPECT_EQ(p.plan->modes[0].at_limit, AtLimit::Keep);
  EXPECT_FALSE(p.plan->sources[0].reject_if_empty);
}

TEST(ModalPlan, LowpassCutoffRangeFollowsTheSweep) {
  const Planned swept = planned(voice(kSine, R"({"type": "lowpass", "cutoff": 20000, "sweep": {"duration": 0.5}})"));
  ASSERT_TRUE(swept.plan.has_value()) << swept.plan.error().display();
  // With a sweep the cutoff has a fixed upper bound of 24000, whatever the sample rate will be.
  EXPECT_EQ(swept.compiler.params[swept.plan->cutoff].range, Range::fixed(10, 24000));
  const SweepPlan& sweep = *swept.plan->sweep;
  EXPECT_EQ(swept.compiler.params[sweep.from].path, "$.voice.chain[0].sweep.from");
  // The field "used" has one bit per name slot. A sweep start that is not given reads the cutoff
  // by name, so bit 10 is the one set, and the start follows the cutoff for each note.
  EXPECT_EQ(swept.compiler.params[sweep.from].used, 1u << 10);  // the built-in "cutoff"
  EXPECT_EQ(swept.compiler.params[swept.plan->q].constant(), 0.707);

  const Planned plain = planned(voice(kSine, R"({"type": "lowpass", "cutoff": 30000})"));
  ASSERT_TRUE(plain.plan.has_value()) << plain.plan.error().display();
  // Without a sweep the upper bound depends on the sample rate, which is not known at planning
  // time. So 30000 is accepted here, although the same value with a sweep is refused.
  EXPECT_EQ(plain.compiler.params[plain.plan->cutoff].range, Range::audible_to_nyquist());
  EXPECT_FALSE(plain.plan->sweep.has_value());
  EXPECT_FALSE(plain.plan->string_loss.has_value());
}

TEST(ModalPlan, CutoffMayOnlyBeReadBySweepEnds) {
  // Reading itself would be circular. The name "cutoff" is unknown while this field compiles and
  // becomes usable for the ends of the sweep.
  const Planned p = planned(voice(kSine, R"({"type": "lowpass", "cutoff": "cutoff * 2"})"));
  ASSERT_FALSE(p.plan.has_value());
  EXPECT_EQ(p.plan.error().kind, DefinitionError::UnknownName);
  EXPECT_EQ(p.plan.error().path, "$.voice.chain[0].cutoff");
}

TEST(ModalPlan, LiveMasks) {
  struct Case {
    std::string live;
    std::uint8_t ladder;
    std::uint8_t bowed;
  };
  // A word sets the bit of its place in the block's list of live names. Cutoff and output are
  // places 0 and 4, so 1 + 16 = 17; speed and position are places 0 and 2, so 1 + 4 = 5. A
  // repeated word sets the same bit again: "resonance" twice is still 4. An empty list equals a
  // missing one.
  const std::vector<Case> cases = {
      {"", 0, 0},
      {R"("live": [], )", 0, 0},
      {R"("live": ["cutoff", "output"], )", 17, 0},
      {R"("live": ["resonance", "resonance"], )", 4, 0},
      {R"("live": ["pressure"], )", 0, 2},
      {R"("live": ["position", "speed"], )", 0, 5},
  };
  for (const Case& c : cases) {
    // The two blocks know different words, so a row goes only to the block that accepts its words.
    // Rows where both masks are 0 are tried on both.
    if (c.bowed == 0) {
      const Planned p = planned(voice(kSine, std::string(kLadder).insert(1, c.live) + ", " + kLowpass));
      ASSERT_TRUE(p.plan.has_value()) << c.live << ": " << p.plan.error().display();
      EXPECT_EQ(p.plan->ladder->live, c.ladder) << c.live;
    }
    if (c.ladder == 0) {
      const Planned p = planned(voice(std::string(kBowed).insert(1, c.live)));
      ASSERT_TRUE(p.plan.has_value()) << c.live << ": " << p.plan.error().display();
      EXPECT_EQ(p.plan->bowed->live, c.bowed) << c.live;
    }
  }
}

TEST(ModalPlan, StringSourcesTakeNoSlots) {
  // Eight resonances are accepted, one fewer than in the refused case above.
  const Planned bass = planned(
      voice(std::string(kPluck).insert(1, R"("body": [)" + modes(8, R"({"hz": 200, "q": 4, "gain": 1})") + "], ") +
            ", " + kSine));
  ASSERT_TRUE(bass.plan.has_value()) << bass.plan.error().display();
  EXPECT_EQ(bass.plan->string->body.size(), 8u);
  // The single mode comes from the sine source; the string has its own place in the plan and uses
  // none of the 11 slots.
  EXPECT_EQ(bass.plan->modes.size(), 1u);
  EXPECT_FALSE(bass.plan->bowed.has_value());
  // This is the price of the sine voice alone, 151 + 29 + 153, so the partials source and its
  // eight resonances add nothing to this sum.
  EXPECT_EQ(bass.plan->cost().hundredths, 333u);

  // A bow reads "attack" and leaves "width" alone, whatever its value.
  const Planned bow = planned(
      voice(R"({"type": "partials", "excitation": "bow", "width": 0.3, "position": 0.2, "partials": 8, "level": 1})"));
  ASSERT_TRUE(bow.plan.has_value()) << bow.plan.error().display();
  EXPECT_EQ(bow.plan->string->bow, Excitation::Bow);
  // Both excitations share one index in the plan. For a bow it refers to the "attack" parameter,
  // so code that reads it has to look at the excitation first.
  EXPECT_EQ(bow.compiler.params[bow.plan->string->width].path, "$.voice.sources[0].attack");
  // With no modes at all, what remains is envelope 151 plus lowpass 29.
  EXPECT_EQ(bow.plan->cost().hundredths, 180u);
}

TEST(ModalPlan, AbsentStringGroupsAreConstantDefaults) {
  const Planned p = planned(voice(kPluck));
  ASSERT_TRUE(p.plan.has_value()) << p.plan.error().display();
  const StringPlan& s = *p.plan->string;
  // Reads a default straight from the compiled parameter, which works because a constant needs no
  // note to be evaluated. It must not be used on a parameter that holds an expression.
  const auto value = [&](std::size_t index) { return *p.compiler.params[index].constant(); };
  // In these pairs the first index is the level and the second the frequency. A missing noise or
  // fret group is thus planned as silent, with its frequency still defined.
  EXPECT_EQ(value(s.noise.first), 0);
  EXPECT_EQ(value(s.noise.second), 1000);
  EXPECT_EQ(value(s.fret.first), 0);
  EXPECT_EQ(value(s.fret.second), 3000);
  EXPECT_EQ(value(s.players), 1);
  // Defaults keep the path of the field they stand for, even when the whole group is missing, so
  // an error about one of them can still name a place in the document.
  EXPECT_EQ(p.compiler.params[s.fret.second].path, "$.voice.sources[0].fret.hz");
  EXPECT_EQ(p.compiler.params[s.vibrato.delay].path, "$.voice.sources[0].vibrato.delay");
  // The pickup is different: when absent it has no parameter, because there is no default position
  // that would mean "none".
  EXPECT_FALSE(s.pickup.has_value());
}

TEST(ModalPlan, VoiceSettings) {
  const Planned p = planned(voice(kSine, kLowpass, R"(, "ends": "max_length", "parameter_start": "admission")"));
  ASSERT_TRUE(p.plan.has_value()) << p.plan.error().display();
  // This setting also brings in the rule, checked in strict evaluation, that the first mode must
  // have the lowest ratio.
  EXPECT_TRUE(p.plan->ends_max_length);
  EXPECT_EQ(p.plan->parameter_start, ParameterStart::Admission);
  EXPECT_EQ(p.compiler.params[p.plan->envelope_level].path, "$.voice.envelope.level");

  // The same voice without the two members shows the defaults: it ends by release, and its
  // parameters start at the first pull.
  const Planned d = planned(voice(kSine));
  ASSERT_TRUE(d.plan.has_value());
  EXPECT_FALSE(d.plan->ends_max_length);
  EXPECT_EQ(d.plan->parameter_start, ParameterStart::FirstPull);
  // A voice of direct sines needs no wave tables, which is also why the table voice price is
  // missing from its cost.
  EXPECT_FALSE(d.plan->needs_waveforms());
}

TEST(ModalCost, PricesAndBreakdown) {
  const std::string sweep = R"({"type": "lowpass", "cutoff": 3000, "sweep": {"to": 600, "duration": 1}})";
  const std::string tremolo = R"(, {"type": "tremolo", "rate": 5, "base": 1, "depth": 0.2})";
  const std::string saw = R"({"type": "modal", "waveform": "sawtooth", "modes": [)" +
                          modes(11, R"({"ratio": 1, "level": 0.1, "decay": 2})") + "]}";
  struct Case {
    std::string voice;
    std::uint32_t hundredths;
  };
  // Prices are in hundredths. The plain sine is 151 + 29 + 153 = 333, and a decay adds 79 to make
  // 412. One table mode brings in the table voice as well: 151 + 29 + 147 + 303 = 630. Eleven
  // decaying saws cost 327 + 11 x (303 + 79) = 4529, and sweep and tremolo add 305 + 46 to reach
  // 4880. The row with a ladder and a pan stays at 333, as neither adds to the sum.
  const std::vector<Case> cases = {
      {voice(kSine), 333},
      {voice(R"({"type": "modal", "modes": [{"ratio": 1, "level": 1, "decay": 1}]})"), 412},
      {voice(R"({"type": "modal", "modes": [{"ratio": 1, "level": 1, "waveform": "sine_table"}]})"), 630},
      {voice(saw), 4529},
      {voice(saw, sweep + tremolo), 4880},
      {voice(kSine, std::string(kLadder) + ", " + kLowpass + R"(, {"type": "pan", "position": 0})"), 333},
      {voice(kBowed), 180},
  };
  for (const Case& c : cases) {
    const Planned p = planned(c.voice);
    ASSERT_TRUE(p.plan.has_value()) << p.plan.error().display();
    const Cost cost = p.plan->cost();
    EXPECT_EQ(cost.hundredths, c.hundredths) << c.voice;
    // The breakdown lists the unit prices, not the shares of this voice, so the same text is
    // expected for all rows.
    EXPECT_EQ(cost.breakdown,
              "sine oscillator 1.53, table oscillator 3.03, table voice 1.47, mode decay 0.79, lowpass 0.29, "
              "sweep 3.05, tremolo 0.46, pan 0.00, envelope 1.51");
  }
}

}  // namespace
}  // namespace tesk::compile::modal

namespace tesk::compile {
namespace {

TEST(ModalPlan, EveryStringWordSelectsThePlanner) {
  // One source of each type that this family compiles, set in an otherwise equal voice, so the
  // type word is what steers the choice of planner.
  for (const std::string first :
       {R"({"type": "modal", "modes": [{"ratio": 1, "level": 1}]})",
        R"({"type": "partials", "excitation": "pluck", "position": 0.2, "partials": 4, "level": 1})",
        R"({"type": "bowed", "position": 0.12, "pressure": 0.5, "speed": 0.3, "level": 1})"}) {
    const json::Value doc =
        *json::parse(R"({"voice": {"velocity": {"min": 0.2}, "sources": [)" + first +
                     R"(], "chain": [{"type": "lowpass", "cutoff": 900}], "envelope": {"level": 1}}})");
    Compiler compiler;
    const auto planned = voice_plan(compiler, *json::root(doc).map()->req("voice"), blocks::ScopePlan{});
    ASSERT_TRUE(planned.has_value()) << first << ": " << planned.error().display();
    EXPECT_EQ(family(planned->plan), Family::Modal);
    // The velocity member is read by the general planner and returned beside the family's plan,
    // not inside it.
    EXPECT_EQ(planned->velocity_range.min, 0.2);
    EXPECT_EQ(compiler.params[std::get<modal::Plan>(planned->plan).cutoff].path, "$.voice.chain[0].cutoff");
  }
}

}  // namespace
}  // namespace tesk::compile

namespace tesk::compile {
namespace {

// The patches of the family plan within the voice budget. Macros and values are declared as the
// reader declares them: macros in order, values in key order.
TEST(ModalPlan, ShippedVoices) {
  for (const std::string_view id :
       {"tesk-clav", "tesk-bells", "tesk-waves", "tesk-bass", "tesk-synth", "tesk-strings", "tesk-star-saw"}) {
    const auto text = tesk::suite::suite(id);
    ASSERT_TRUE(text.has_value()) << id;
    const json::Value doc = *json::parse(*text);
    Compiler compiler;
    // Names must be declared before the voice is planned, or an expression that uses a macro or a
    // value would be refused as an unknown name. Each group counts up from its own first slot, and
    // the order decides which slot a name gets.
    if (doc.contains("macros")) {
      std::uint8_t slot = expr::kMacroSlot;
      for (const json::Value& m : doc["macros"]) compiler.names.push_back({m["name"].get<std::string>(), slot++});
    }
    if (doc.contains("values")) {
      std::uint8_t slot = expr::kValueSlot;
      for (const auto& [name, value] : doc["values"].items()) compiler.names.push_back({name, slot++});
    }
    const auto planned = voice_plan(compiler, *json::root(doc).map()->req("voice"), blocks::ScopePlan{});
    ASSERT_TRUE(planned.has_value()) << id << ": " << planned.error().display();
    EXPECT_EQ(family(planned->plan), Family::Modal) << id;
    // 4800 hundredths is the budget of 48 that compilation enforces. Compilation rounds the cost
    // up to whole units, so 4800 still fits and 4801 would count as 49.
    EXPECT_LE(std::get<modal::Plan>(planned->plan).cost().hundredths, 4800u) << id;
  }
}

}  // namespace
}  // namespace tesk::compile
