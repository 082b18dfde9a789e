/*
 * Checks how chain sections are read from JSON: which blocks, options and parameters are accepted,
 * what a refusal says and where it points, and what the compiled chain then holds. Block text is
 * wrapped in a section and run through the whole compile, so an accepted case also has to pass
 * probing and the cost budget. Tables of options go through expect_options, which wants either an
 * exact error or a successful compile for each block. Error paths follow the structure of the
 * document, while parameter ids are built from section names and block ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/instrument/chain_documents.h"

namespace tesk::chain::test {
namespace {

// Refusals print the types in exactly this order, so a new type has to be added here at the same
// position as in the reader's list.
constexpr std::string_view kTypes =
    "eq, dynamic_eq, compressor, limiter, saturation, tape, noise_floor, reverb, delay, chorus, ensemble, width, "
    "gain, trim, envelope_filter, rotary, motion, drawbars, motor, soundboard, string_resonance, tremolo, transient, "
    "scanner, plate, phaser, flanger, spring, amp, crush";

TEST(ChainReader, UnknownTypeListsTheChainBlocks) {
  // The list appears twice in the first message: once in the usual "not one of" wording, and again
  // in this suffix, which is added when type has a wrong value.
  const std::string suffix = " (chain blocks: " + std::string(kTypes) + ")";
  EXPECT_EQ(refusal(attitude(R"({"type": "reverbb"})")),
            DefinitionError(14, "$.attitude.chain[0].type", "'reverbb' is not one of: " + std::string(kTypes) + suffix));
  EXPECT_EQ(refusal(attitude(R"({"type": 7})")),
            DefinitionError(14, "$.attitude.chain[0].type", "expected a string, found a number" + suffix));
  // A missing type, or an element that is not an object, gets the plain error without the suffix.
  EXPECT_EQ(refusal(attitude(R"({"id": "a"})")),
            DefinitionError(2, "$.attitude.chain[0].type", "required field 'type' is missing"));
  EXPECT_EQ(refusal(attitude("3")), DefinitionError(4, "$.attitude.chain[0]", "expected an object, found a number"));
}

TEST(ChainReader, Placement) {
  struct Case {
    // Holds a whole document and not just blocks, because the section a block stands in is what is
    // being tested.
    std::string document;
    std::optional<DefinitionError> error;
  };
  // Chorus and ensemble are refused in the environment, plate and reverb outside it, and the
  // limiter is accepted on both sides. A body block is judged by the attitude's rules, so its
  // message names the attitude although its path starts at $.body.
  const Case cases[] = {
      {environment(R"({"type": "chorus"})"),
       DefinitionError(14, "$.environment.chain[0].type",
                       "chorus belongs in the attitude (how it is treated), not the environment")},
      {environment(R"({"type": "ensemble"})"),
       DefinitionError(14, "$.environment.chain[0].type",
                       "ensemble belongs in the attitude (how it is treated), not the environment")},
      {attitude(R"({"type": "plate"})"),
       DefinitionError(14, "$.attitude.chain[0].type", "plate belongs in the environment (where it lives), not the attitude")},
      {R"({"body": {"chain": [{"type": "reverb"}]}})",
       DefinitionError(14, "$.body.chain[0].type", "reverb belongs in the environment (where it lives), not the attitude")},
      {environment(R"({"type": "reverb"}, {"type": "plate"}, {"type": "limiter"}, {"type": "trim"}, {"type": "spring"})"),
       std::nullopt},
      {attitude(R"({"type": "limiter"}, {"type": "soundboard"}, {"type": "delay"}, {"type": "width"})"), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chain = compile_sections(c.document);
    if (c.error) {
      EXPECT_EQ(chain.error(), *c.error) << c.document;
    } else {
      EXPECT_TRUE(chain.has_value()) << c.document << ": " << chain.error().display();
    }
  }
}

TEST(ChainReader, IdsAreUniquePerSection) {
  // An unnamed block takes its type as id. The first unnamed gain gets gain; the second finds gain
  // and gain_2 used and becomes gain_3. The environment's trim keeps its plain name because it is
  // the first in its own section.
  const CompiledChain chain = compiled(R"({
    "attitude": {"chain": [{"type": "trim"}, {"type": "ensemble"}, {"type": "gain", "id": "gain_2"}, {"type": "gain"},
                           {"type": "gain"}]},
    "environment": {"chain": [{"type": "trim"}]}
  })");
  std::vector<std::string> ids;
  for (const ChainBlock& b : chain.blocks()) ids.push_back(b.id);
  // gain_2 is taken, so the counter moves on and the search restarts.
  EXPECT_EQ(ids, (std::vector<std::string>{"trim", "ensemble", "gain_2", "gain", "gain_3", "trim"}));
  EXPECT_EQ(chain.blocks()[0].type, "trim");
  // Trim and ensemble have no kind of their own. They are held as a Gain and as a Chorus with its
  // flag set, and the block's type keeps the word from the document.
  EXPECT_TRUE(std::holds_alternative<kinds::Gain>(chain.blocks()[0].kind));
  EXPECT_EQ(std::get<kinds::Chorus>(chain.blocks()[1].kind).ensemble, true);
  EXPECT_EQ(chain.parameters()[0].id, "attitude.trim.gain_db");
  EXPECT_EQ(chain.parameters().back().id, "environment.trim.mix");

  // The unnamed first block already owns gain, so the written id collides and is refused. Only
  // generated ids are renumbered; a written one is taken as it is or not at all.
  EXPECT_EQ(refusal(attitude(R"({"type": "gain"}, {"type": "trim", "id": "gain"})")),
            DefinitionError(6, "$.attitude.chain[1].id", "block id 'gain' is used twice in the attitude"));
  EXPECT_EQ(refusal(attitude(R"({"type": "gain", "id": "Loud"})")),
            DefinitionError(4, "$.attitude.chain[0].id",
                            "block id 'Loud' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"));
  // One character over the limit of 24. The message quotes the id in full, however long it is.
  EXPECT_EQ(refusal(attitude(R"({"type": "gain", "id": ")" + std::string(25, 'a') + "\"}")).message,
            "block id '" + std::string(25, 'a') + "' must be 1-24 characters of a-z, 0-9 and _, starting with a letter");
  // Ids of the body and the attitude share the attitude's field but not their sections.
  EXPECT_TRUE(compile_sections(R"({"body": {"chain": [{"type": "gain", "id": "a"}]},
                                   "attitude": {"chain": [{"type": "gain", "id": "a"}]}})")
                  .has_value());
}

TEST(ChainReader, ParametersAreRecordedWithIdsPathsAndDefaults) {
  // The eq's two bands and its mix fill indices 0 to 6, and the gain block takes 7 to 9. The extra
  // color member inside a band neither stops the compile nor becomes a parameter.
  const CompiledChain chain = compiled(R"({
    "body": {"chain": [{"type": "eq", "bands": [{"shape": "peak", "gain_db": 3, "color": "red"}, {"shape": "lowpass"}]}]},
    "environment": {"chain": [{"type": "gain", "id": "room", "pan": "x - 0.5"}]}
  })");
  ASSERT_EQ(chain.parameters().size(), 10u);
  const ChainParameter& gain = chain.parameters()[2];
  // The same place is written in two ways: the id joins block id and band number with dots, while
  // the path uses the position in the chain and brackets.
  EXPECT_EQ(gain.id, "body.eq.bands.0.gain_db");
  EXPECT_EQ(gain.path, "$.body.chain[0].bands[0].gain_db");
  EXPECT_EQ(gain.scope.band, 0u);
  EXPECT_EQ(gain.expression.constant_value(), 3.0);
  const ChainParameter& q = chain.parameters()[4];
  EXPECT_EQ(q.id, "body.eq.bands.1.q");
  EXPECT_EQ(q.path, "$.body.chain[0].bands[1].q");
  // The document gives no q for this band. Its default is recorded as a constant expression, just
  // as a written number is.
  EXPECT_EQ(q.expression.constant_value(), 0.7071067811865476);
  EXPECT_EQ(chain.parameters()[6].id, "body.eq.mix");
  // The mix applies to the block as a whole, so its scope names no band.
  EXPECT_FALSE(chain.parameters()[6].scope.band.has_value());

  const ChainParameter& pan = chain.parameters()[8];
  EXPECT_EQ(pan.id, "environment.room.pan");
  EXPECT_EQ(pan.path, "$.environment.chain[0].pan");
  EXPECT_EQ(pan.name, "pan");
  EXPECT_EQ(pan.unit, "");
  // Index and block number count through the whole chain and do not restart per section. The gain
  // is block 1 although it stands first in the environment, and its pan is 7 + 1.
  EXPECT_EQ(pan.index, 8u);
  EXPECT_EQ(pan.block, 1u);
  EXPECT_EQ(pan.min, -1.0);
  EXPECT_EQ(pan.max, 1.0);
  EXPECT_EQ(pan.smoothing, 0.03);
  EXPECT_EQ(pan.field, Field::Environment);
  // An expression that reads x has no constant value, unlike the defaults and written numbers
  // above.
  EXPECT_FALSE(pan.expression.constant_value().has_value());
  EXPECT_EQ(chain.blocks()[1].first_parameter, 7u);
  EXPECT_EQ(chain.blocks()[1].parameter_count, 3u);
}

TEST(ChainReader, UnknownMembersAreNamedWithTheAllowedList) {
  EXPECT_EQ(refusal(attitude(R"({"type": "gain", "gain": 1})")),
            DefinitionError(3, "$.attitude.chain[0].gain", "unknown field 'gain' (allowed: type, id, gain_db, pan, mix)"));
  // The allowed list starts with type and id, followed by the block's options and then its
  // parameters. Here curve and oversampling are options, and the parameters begin at drive_db.
  EXPECT_EQ(refusal(attitude(R"({"type": "saturation", "drive": 1})")),
            DefinitionError(3, "$.attitude.chain[0].drive",
                            "unknown field 'drive' (allowed: type, id, curve, oversampling, drive_db, bias, tone, "
                            "output_db, mix)"));
  // mode is a member of a dynamic eq's bands, not of the block, so it is unknown at this level.
  EXPECT_EQ(refusal(attitude(R"({"type": "dynamic_eq", "bands": [{"shape": "peak"}], "mode": 1})")).message,
            "unknown field 'mode' (allowed: type, id, bands, key, knee_db, key_highpass, key_lowpass, key_decay, "
            "key_gain_db, mix)");
  // The extra keys are read first: a missing band list is reported before any stray member.
  EXPECT_EQ(refusal(attitude(R"({"type": "eq", "zzz": 1})")),
            DefinitionError(2, "$.attitude.chain[0].bands", "required field 'bands' is missing"));
}

// One block and the result of reading it: the exact error, or none if it has to compile.
struct OptionCase {
  std::string block;
  std::optional<DefinitionError> error;
};

// Compiles each block as the only one in its section, which is why the expected paths begin at
// chain[0]. Blocks that belong to the environment need in_environment set, since placement rules
// would refuse them in the attitude.
void expect_options(std::span<const OptionCase> cases, bool in_environment = false) {
  for (const OptionCase& c : cases) {
    const auto chain = compile_sections(in_environment ? environment(c.block) : attitude(c.block));
    if (c.error) {
      // The whole error is compared, so changing the wording or the path of a refusal means
      // changing these tables too.
      EXPECT_EQ(chain.error(), *c.error) << c.block;
    } else {
      EXPECT_TRUE(chain.has_value()) << c.block << ": " << chain.error().display();
    }
  }
}

TEST(ChainReader, Bands) {
  const std::string at = "$.attitude.chain[0].bands";
  // Nine bands, one more than an eq may have.
  const std::string nine = R"([{"shape": "peak"}, {"shape": "peak"}, {"shape": "peak"}, {"shape": "peak"},
      {"shape": "peak"}, {"shape": "peak"}, {"shape": "peak"}, {"shape": "peak"}, {"shape": "peak"}])";
  // Both ends of the band count are covered, none and nine. A slope on a peak band is refused as a
  // member that does not belong there, kind 3, while 18 on a high-pass is a wrong value, kind 5.
  // The dynamic eq takes fewer shapes than the eq: bandpass is in the eq's list and is refused
  // here.
  const OptionCase cases[] = {
      {R"({"type": "eq", "bands": []})", DefinitionError(5, at, "1-8 bands")},
      {R"({"type": "eq", "bands": )" + nine + "}", DefinitionError(5, at, "1-8 bands")},
      {R"({"type": "eq", "bands": [{"shape": "peak", "slope": 24}]})",
       DefinitionError(3, at + "[0].slope", "only high-pass and low-pass bands have a slope")},
      {R"({"type": "eq", "bands": [{"shape": "highpass", "slope": 18}]})",
       DefinitionError(5, at + "[0].slope", "slope is 12 or 24 (dB per octave)")},
      {R"({"type": "eq", "bands": [{"shape": "highpass", "slope": 24}, {"shape": "lowpass", "slope": 12}]})",
       std::nullopt},
      {R"({"type": "eq", "bands": [{"shape": "notch"}]})",
       DefinitionError(4, at + "[0].shape",
                       "'notch' is not one of: highpass, lowpass, low_shelf, high_shelf, peak, bandpass")},
      {R"({"type": "eq", "bands": [{"gain_db": 1}]})",
       DefinitionError(2, at + "[0].shape", "required field 'shape' is missing")},
      {R"({"type": "eq", "bands": ["peak"]})", DefinitionError(4, at + "[0]", "expected an object, found a string")},
      {R"({"type": "dynamic_eq", "bands": [{"shape": "bandpass"}]})",
       DefinitionError(4, at + "[0].shape", "'bandpass' is not one of: peak, low_shelf, high_shelf")},
      {R"({"type": "dynamic_eq", "bands": [{"shape": "peak", "mode": "gate"}]})",
       DefinitionError(4, at + "[0].mode", "'gate' is not one of: compress, expand")},
  };
  expect_options(cases);

  const CompiledChain chain =
      compiled(attitude(R"({"type": "dynamic_eq", "bands": [{"shape": "high_shelf", "mode": "expand"}]})"));
  const auto& dynamic = std::get<kinds::DynamicEq>(chain.blocks()[0].kind);
  EXPECT_EQ(dynamic.bands, (std::vector<DynamicBand>{{DynamicShape::HighShelf, DynamicMode::Expand}}));
  const CompiledChain eq = compiled(attitude(R"({"type": "eq", "bands": [{"shape": "lowpass", "slope": 24}, {"shape": "peak"}]})"));
  // The peak band holds a slope of 12 although it may not state one. Comparing whole bands
  // therefore includes a field that has no meaning for some shapes.
  EXPECT_EQ(std::get<kinds::Eq>(eq.blocks()[0].kind).bands,
            (std::vector<EqBand>{{EqShape::Lowpass, 24}, {EqShape::Peak, 12}}));
}

TEST(ChainReader, KeysAndDynamics) {
  const std::string at = "$.attitude.chain[0]";
  // Expected when key is neither a string nor an object. A wrong string or a wrong object gets a
  // more specific error.
  const std::string bad_key = R"(key is "self", "notes", "beat" or {"track": n})";
  // The refusal depends on the JSON type of key: a number or null gets the general hint, a string
  // is matched against three names, and an object must hold track, from 0 to 7, and nothing else.
  // Null is not the same as leaving key out. The preset error points at the block itself and not
  // at the preset member.
  const OptionCase cases[] = {
      {R"({"type": "compressor", "preset": "glue", "ratio": 2})",
       DefinitionError(14, at,
                       "a preset compressor belongs in the instrument's bus head; a chain compressor takes "
                       "threshold_db, ratio, knee_db, attack, release ...")},
      {R"({"type": "compressor", "key": {"track": 8}})", DefinitionError(5, at + ".key.track", "8 is outside 0..=7")},
      {R"({"type": "compressor", "key": 3})", DefinitionError(4, at + ".key", bad_key)},
      {R"({"type": "compressor", "key": null})", DefinitionError(4, at + ".key", bad_key)},
      {R"({"type": "compressor", "key": "kick"})", DefinitionError(4, at + ".key", "'kick' is not one of: self, notes, beat")},
      {R"({"type": "compressor", "key": {"bus": 1}})",
       DefinitionError(3, at + ".key.bus", "unknown field 'bus' (allowed: track)")},
      {R"({"type": "compressor", "key": {}})", DefinitionError(2, at + ".key.track", "required field 'track' is missing")},
      {R"({"type": "compressor", "detector": "avg"})", DefinitionError(4, at + ".detector", "'avg' is not one of: peak, rms")},
      {R"({"type": "compressor", "detector": "rms", "key": "beat"})", std::nullopt},
  };
  expect_options(cases);

  const CompiledChain chain = compiled(attitude(R"({"type": "compressor", "detector": "rms", "key": {"track": 5}},
                                                   {"type": "compressor"})"));
  const auto& keyed = std::get<kinds::Compressor>(chain.blocks()[0].kind);
  EXPECT_TRUE(keyed.rms);
  // The track number is kept next to the tag, and a compressor without a key equals a default
  // KeySource.
  EXPECT_EQ(keyed.key, (KeySource{KeySource::Tag::Track, 5}));
  EXPECT_EQ(std::get<kinds::Compressor>(chain.blocks()[1].kind).key, KeySource{});
}

TEST(ChainReader, KindOptions) {
  const std::string at = "$.attitude.chain[0]";
  // Numbers with gaps between their permitted values can fail in two ways. Oversampling 0 and ten
  // stages are outside the range, while 3 and 5 lie inside it but are not permitted, and the
  // messages differ. A string resonance reports a single bad key at its own member, but a bad span
  // on the block: keys 21 to 108 make 88 strings at step 1, yet only 44 at step 2.
  const OptionCase cases[] = {
      {R"({"type": "saturation", "oversampling": 3})", DefinitionError(5, at + ".oversampling", "oversampling is 1, 2 or 4")},
      {R"({"type": "saturation", "oversampling": 0})", DefinitionError(5, at + ".oversampling", "0 is outside 1..=4")},
      {R"({"type": "saturation", "oversampling": 4, "curve": "tube"})", std::nullopt},
      {R"({"type": "saturation", "curve": "fuzz"})",
       DefinitionError(4, at + ".curve", "'fuzz' is not one of: tape, tube, transformer")},
      {R"({"type": "phaser", "stages": 5})", DefinitionError(5, at + ".stages", "a phaser has 4, 6 or 8 stages")},
      {R"({"type": "phaser", "stages": 10})", DefinitionError(5, at + ".stages", "10 is outside 4..=8")},
      {R"({"type": "phaser", "stages": 8})", std::nullopt},
      {R"({"type": "string_resonance", "lowest": 21, "highest": 108})",
       DefinitionError(5, at, "a string resonance holds at most 48 strings: keys 21..=108 every 1 make 88")},
      {R"({"type": "string_resonance", "lowest": 21, "highest": 108, "step": 2})", std::nullopt},
      {R"({"type": "string_resonance", "lowest": 60, "highest": 40})",
       DefinitionError(5, at, "highest (40) is below lowest (60)")},
      {R"({"type": "string_resonance", "lowest": 20})", DefinitionError(5, at + ".lowest", "20 is outside 21..=108")},
      {R"({"type": "string_resonance", "step": 3})", DefinitionError(5, at + ".step", "3 is outside 1..=2")},
      {R"({"type": "flanger", "through_zero": 1})", DefinitionError(4, at + ".through_zero", "expected true or false, found a number")},
      {R"({"type": "spring", "springs": 4})", DefinitionError(5, at + ".springs", "4 is outside 2..=3")},
      {R"({"type": "amp", "cabinet": "stack"})",
       DefinitionError(4, at + ".cabinet", "'stack' is not one of: combo, suitcase, bass, none")},
      {R"({"type": "crush", "filter": "lofi"})", DefinitionError(4, at + ".filter", "'lofi' is not one of: none, sampler")},
      {R"({"type": "envelope_filter", "shape": "highpass"})",
       DefinitionError(4, at + ".shape", "'highpass' is not one of: lowpass, bandpass")},
      {R"({"type": "gain", "gain_db": null})",
       DefinitionError(4, at + ".gain_db", "expected a number or an expression string")},
  };
  expect_options(cases);

  // All nine blocks share one chain and so one cost budget, which limits how many more can be
  // added here. The first two leave out their options to show the defaults.
  const CompiledChain chain = compiled(attitude(R"(
      {"type": "saturation"}, {"type": "string_resonance"}, {"type": "phaser", "stages": 6},
      {"type": "flanger", "through_zero": true}, {"type": "spring", "springs": 3}, {"type": "amp", "cabinet": "bass"},
      {"type": "crush", "filter": "sampler"}, {"type": "envelope_filter", "shape": "bandpass"},
      {"type": "saturation", "oversampling": 1, "curve": "transformer"})"));
  const auto& b = chain.blocks();
  EXPECT_EQ(std::get<kinds::Saturation>(b[0].kind).oversampling, 2u);
  EXPECT_EQ(std::get<kinds::Saturation>(b[0].kind).curve, SaturationCurve::Tape);
  const auto& strings = std::get<kinds::StringResonance>(b[1].kind);
  // Keys 28 to 75 at step 1 make 75 - 28 + 1 = 48 strings, so the default span sits exactly at the
  // limit. Widening it by one key would make the plain block fail.
  EXPECT_EQ((std::array<int, 3>{strings.lowest, strings.highest, strings.step}), (std::array<int, 3>{28, 75, 1}));
  EXPECT_EQ(std::get<kinds::Phaser>(b[2].kind).stages, 6);
  EXPECT_TRUE(std::get<kinds::Flanger>(b[3].kind).through_zero);
  EXPECT_EQ(std::get<kinds::Spring>(b[4].kind).springs, 3);
  EXPECT_EQ(std::get<kinds::Amp>(b[5].kind).cabinet, Cabinet::Bass);
  EXPECT_TRUE(std::get<kinds::Crush>(b[6].kind).sampler);
  EXPECT_EQ(std::get<kinds::EnvelopeFilter>(b[7].kind).shape, EnvelopeShape::Bandpass);
  EXPECT_EQ(std::get<kinds::Saturation>(b[8].kind).curve, SaturationCurve::Transformer);
}

// Writes a JSON array of n equal samples. The first is placed before the loop so that no comma
// leads, which means n = 0 would still give one sample; the empty list below is written out by
// hand for that reason.
std::string samples(std::size_t n) {
  std::string out = "[0.5";
  for (std::size_t i = 1; i < n; ++i) out += ",0.5";
  out += "]";
  return out;
}

// The argument is inserted as raw JSON, so it has to be a complete value. The algorithm is named
// because a reverb without it refuses an impulse member.
std::string impulse_block(std::string_view impulse) {
  return R"({"type": "reverb", "algorithm": "impulse", "impulse": )" + std::string(impulse) + "}";
}

TEST(ChainReader, Impulses) {
  const std::string at = "$.environment.chain[0]";
  // One message states all the path rules. The three refused paths each break a different one: a
  // part that starts with a dot, a leading slash, and an extension other than .wav.
  const std::string bad_path =
      "an impulse path is a .wav file as a relative path in the instrument's folder: plain names of a-z, A-Z, 0-9, "
      "'.', '_' and '-' (not starting with '.') joined by '/', at most 4 parts and 200 characters";
  // An impulse is either a path, or a rate with left samples and an optional right channel of
  // equal length. The length limit is tested from both sides, 768000 samples passing and 768001
  // failing. A bad sample is reported with its position, as in left[1]. The extension is matched
  // without regard to case, as Big.WAV shows.
  const OptionCase cases[] = {
      {R"({"type": "reverb", "impulse": {"path": "a.wav"}})",
       DefinitionError(3, at + ".impulse", R"(an impulse response needs "algorithm": "impulse")")},
      {R"({"type": "reverb", "algorithm": "impulse"})", DefinitionError(2, at + ".impulse", "required field 'impulse' is missing")},
      {impulse_block(R"({"path": "halls/Big.WAV"})"), std::nullopt},
      {impulse_block(R"({"path": "../hall.wav"})"), DefinitionError(4, at + ".impulse.path", bad_path)},
      {impulse_block(R"({"path": "/etc/hall.wav"})"), DefinitionError(4, at + ".impulse.path", bad_path)},
      {impulse_block(R"({"path": "hall.aiff"})"), DefinitionError(4, at + ".impulse.path", bad_path)},
      {impulse_block(R"({"path": 3})"), DefinitionError(4, at + ".impulse.path", "expected a string, found a number")},
      {impulse_block(R"({"path": "a.wav", "left": [1]})"),
       DefinitionError(4, at + ".impulse", "an impulse is a file path or inline samples, not both")},
      {impulse_block(R"({"rate": 48000, "left": [1], "gain": 2})"),
       DefinitionError(3, at + ".impulse.gain", "unknown field 'gain' (allowed: path, rate, left, right)")},
      {impulse_block(R"({"left": [1]})"), DefinitionError(2, at + ".impulse.rate", "required field 'rate' is missing")},
      {impulse_block(R"({"rate": 4000, "left": [1]})"),
       DefinitionError(5, at + ".impulse.rate", "4000 is outside 8000..=384000")},
      {impulse_block(R"({"rate": 48000, "left": []})"), DefinitionError(5, at + ".impulse.left", "1 to 768000 samples")},
      {impulse_block(json::cat({R"({"rate": 48000, "left": )", samples(768001), "}"})),
       DefinitionError(5, at + ".impulse.left", "1 to 768000 samples")},
      {impulse_block(json::cat({R"({"rate": 48000, "left": )", samples(768000), "}"})), std::nullopt},
      {impulse_block(json::cat({R"({"rate": 48000, "left": )", samples(100), R"(, "right": )", samples(99), "}"})),
       DefinitionError(5, at + ".impulse", "left and right have different lengths")},
      {impulse_block(R"({"rate": 48000, "left": [0, 16.5]})"),
       DefinitionError(5, at + ".impulse.left[1]", "16.5 is outside -16..=16")},
      {impulse_block(R"({"rate": 48000, "left": [0], "right": ["0"]})"),
       DefinitionError(4, at + ".impulse.right[0]", "expected a number, found a string")},
      {impulse_block(R"({"rate": 48000, "left": 1})"), DefinitionError(4, at + ".impulse.left", "expected an array, found a number")},
  };
  // The flag puts the blocks in the environment, the section where a reverb is allowed.
  expect_options(cases, true);
}

TEST(ChainReader, ImpulseBlocksHoldTheirSource) {
  const CompiledChain chain = compiled(environment(impulse_block(R"({"rate": 44100, "left": [0.25, -1], "right": [0, 16]})") +
                                                   ", " + impulse_block(R"({"path": "ir/Room.Wav"})")));
  const auto& inline_block = chain.blocks()[0];
  const auto& data = std::get<kinds::Impulse>(inline_block.kind).impulse;
  // Samples are stored as 32-bit floats. The ones used here are exact in that format, so they can
  // be compared without a tolerance.
  EXPECT_EQ(data->left, (std::vector<float>{0.25f, -1.0f}));
  EXPECT_EQ(data->right, (std::vector<float>{0.0f, 16.0f}));
  EXPECT_EQ(data->rate, 44100.0);
  // This compares pointers, not samples: the kind and the block's source refer to the same
  // ImpulseData and hold no separate copies.
  EXPECT_EQ(std::get<std::shared_ptr<const ImpulseData>>(*inline_block.impulse), data);
  // The block keeps the type reverb although its kind is Impulse, and the id is generated from
  // that type. The second block therefore becomes reverb_2.
  EXPECT_EQ(inline_block.type, "reverb");
  EXPECT_EQ(inline_block.id, "reverb");

  const auto& file_block = chain.blocks()[1];
  EXPECT_EQ(file_block.id, "reverb_2");
  // The path is kept exactly as written, capital letters included.
  EXPECT_EQ(*file_block.impulse_path(), "ir/Room.Wav");
  // With a file source the kind still points at valid data: a single mono sample of 1 at a rate of
  // 48000. Code that reads the kind alone would not see the file, so the path has to be taken from
  // the block.
  const auto& placeholder = std::get<kinds::Impulse>(file_block.kind).impulse;
  EXPECT_EQ(placeholder->left, (std::vector<float>{1.0f}));
  EXPECT_FALSE(placeholder->right.has_value());
  EXPECT_EQ(placeholder->rate, 48000.0);
  // Parameter ids use the generated block id, which keeps the two reverbs' parameters apart. The
  // lookup goes through first_parameter because the first reverb's parameters come before these in
  // the list.
  EXPECT_EQ(chain.parameters()[chain.blocks()[1].first_parameter].id, "environment.reverb_2.predelay");
}

}  // namespace
}  // namespace tesk::chain::test
