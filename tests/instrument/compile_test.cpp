/*
 * Feeds JSON documents to the instrument compiler and holds it to exact results: which refusal
 * comes first, with its kind, path and wording, or which values the compiled instrument carries.
 * Refusal rows are built from small text helpers, because a document has to be valid up to the
 * member under test for that member to be the one reported. The later tests mostly start from the
 * bundled glass document, change a few members and compile it again through compile_value or
 * compile_with_budget. The metadata reader and the cost rounding are also called on their own,
 * apart from a full compile.
 */
#include "instrument/compile/compile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "instrument/compile/probe.h"
#include "instrument/number_text.h"
#include "instrument/registry.h"

namespace tesk::compile {
namespace {

// Spelled out in the order the unknown-field message prints it. The whole message is compared, so
// a new top-level member, or a change of order, has to be repeated here.
const std::string kAllowed =
    "format, id, version, name, author, gm_program, tags, license, description, origin, instrument, voice, bus, "
    "controls, macros, values, variations, attitude, environment, body";

// A bare member without outer braces, so it can be spliced into a larger object. The release
// mapping and its inverse both pass their input through, so they undo each other exactly.
const std::string kControls =
    R"("controls": {"attack": {"seconds": 0.004}, "release": {"seconds": "release", "inverse": "heard"}})";

// A document whose members before the voice are all valid, with `extra` members added.
std::string document(const std::string& extra = "", const std::string& voice = R"({"sources": [{"type": "fm"}]})") {
  // The comma goes in only when there is an extra member, because a trailing comma would make the
  // text invalid JSON and every such row would stop at the parser.
  return R"({"format": "tesk.instrument/1", "id": "test", "name": "Test", "gm_program": 0, "license": "x", )" +
         kControls + R"(, "voice": )" + voice + R"(, "bus": [])" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Supplies only the format, so a row gets past the format check and stops at the first thing wrong
// in its own members. The members must not be empty, since the comma before them is fixed.
std::string metadata_doc(const std::string& members) {
  return R"({"format": "tesk.instrument/1", )" + members + "}";
}

// The first number of each expected error is its kind. A row checks order as well as wording: its
// document often lacks later required members too, and only the earliest problem may be reported.
TEST(Reader, RefusalsInCompileOrder) {
  struct Case {
    std::string text;
    DefinitionError expected;
  };
  // One character over the limit of 64. The metadata test further down accepts an id of exactly
  // 64, so the two together pin the boundary.
  const std::string long_id(65, 'a');
  std::string tags = "[";
  // The tags are numbers, not strings, so the first one would be refused at $.tags[0] if the
  // elements were read before they were counted.
  for (int i = 0; i < 17; ++i) tags += std::string(i ? ", " : "") + "1";
  tags += "]";
  // Rows grow by one valid member at a time: with id and name present the refusal moves on to
  // gm_program, then to license, controls and voice. Limits are tried just outside, such as 128
  // for a top of 127, or 4294967296 for a top of 4294967295. Version 1.0 is refused for its type
  // although its value is whole, because it is written as a fraction.
  const std::vector<Case> cases = {
      {"[]", {4, "$", "expected an object"}},
      {"7", {4, "$", "expected an object"}},
      {"{}", {1, "$.format", "missing format; expected 'tesk.instrument/1'"}},
      {R"({"format": 1})", {1, "$.format", "missing format; expected 'tesk.instrument/1'"}},
      {R"({"format": "tesk.instrument/2"})",
       {1, "$.format", "unsupported format 'tesk.instrument/2' (this engine reads 'tesk.instrument/1')"}},
      // The keys are checked before the metadata: no id is needed to fail on a colour.
      {metadata_doc(R"("colour": "red")"), {3, "$.colour", "unknown field 'colour' (allowed: " + kAllowed + ")"}},
      {metadata_doc(R"("name": "x")"), {2, "$.id", "required field 'id' is missing"}},
      {metadata_doc(R"("id": 7)"), {4, "$.id", "expected a string, found a number"}},
      {metadata_doc(R"("id": "9lives")"),
       {4, "$.id", "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter"}},
      {metadata_doc(R"("id": "Piano")"),
       {4, "$.id", "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter"}},
      {metadata_doc(R"("id": "")"), {4, "$.id", "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter"}},
      {metadata_doc(R"("id": ")" + long_id + "\""),
       {4, "$.id", "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter"}},
      {metadata_doc(R"("id": "a", "version": 0)"), {5, "$.version", "0 is outside 1..=4294967295"}},
      {metadata_doc(R"("id": "a", "version": 4294967296)"), {5, "$.version", "4294967296 is outside 1..=4294967295"}},
      {metadata_doc(R"("id": "a", "version": 1.0)"),
       {4, "$.version", "expected a non-negative integer, found a number"}},
      {metadata_doc(R"("id": "a")"), {2, "$.name", "required field 'name' is missing"}},
      {metadata_doc(R"("id": "a", "name": "   ")"), {5, "$.name", "name must not be empty"}},
      {metadata_doc(R"("id": "a", "name": "")"), {5, "$.name", "name must not be empty"}},
      {metadata_doc(R"("id": "a", "name": ")" + std::string(65, 'n') + "\""),
       {5, "$.name", "text is longer than 64 characters"}},
      {metadata_doc(R"("id": "a", "name": "n", "author": ")" + std::string(129, 'a') + "\""),
       {5, "$.author", "text is longer than 128 characters"}},
      {metadata_doc(R"("id": "a", "name": "n")"), {2, "$.gm_program", "required field 'gm_program' is missing"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 128)"), {5, "$.gm_program", "128 is outside 0..=127"}},
      // The tag count comes before any tag is looked at.
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0, "tags": )" + tags), {5, "$.tags", "at most 16 tags"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0, "tags": "bell")"),
       {4, "$.tags", "expected an array, found a string"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0, "tags": ["ok", 2])"),
       {4, "$.tags[1]", "expected a string, found a number"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0, "tags": [")" + std::string(33, 't') + "\"]"),
       {5, "$.tags[0]", "text is longer than 32 characters"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0)"), {2, "$.license", "required field 'license' is missing"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0, "license": "x", "description": 1)"),
       {4, "$.description", "expected a string, found a number"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0, "license": "x", "origin": "Recording")"),
       {5, "$.origin", "origin must be recording, builder or import"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0, "license": "x", "origin": 1)"),
       {4, "$.origin", "expected a string, found a number"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0, "license": "x")"),
       {2, "$.controls", "required field 'controls' is missing"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0, "license": "x", "macros": {}, )" + kControls),
       {4, "$.macros", "expected an array, found an object"}},
      {metadata_doc(R"("id": "a", "name": "n", "gm_program": 0, "license": "x", )" + kControls),
       {2, "$.voice", "required field 'voice' is missing"}},
      {document(R"("instrument": {"modulators": [{"name": "w", "lfos": [{"rate": 1, "depth": 1}]}]})",
                R"({"sources": [{"type": "modal"}]})"),
       {14, "$.instrument", "this voice family reads no instrument-scope modulators"}},
      {document(R"("instrument": {"modulators": "w"})"), {4, "$.instrument.modulators", "expected an array, found a string"}},
      {document("", R"({"sources": [{"type": "sine"}]})"),
       {14, "$.voice.sources[0].type",
        "'sine' is not one of: modal, samples, drawbars, percussion, fm, string, oscillator, noise, resonator_piano, "
        "drum_kit, partials, bowed (no renderer family compiles this source type yet)"}},
  };
  for (const Case& c : cases) {
    const auto r = compile(c.text);
    // A fatal check, because the next line reads the error, and a result that holds a value has
    // none to read.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.expected) << c.text << "\n" << r.error().display();
  }
}

// Covers an unclosed object, empty text, a missing value and a trailing comma. With no document to
// point into, the path stays at the root and the kind is 0.
TEST(Reader, TextThatIsNotJson) {
  for (const char* text : {"{", "", "{\"format\": }", "[1,]"}) {
    const auto r = compile(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, 0) << text;
    EXPECT_EQ(r.error().path, "$") << text;
    EXPECT_TRUE(r.error().message.starts_with("not valid JSON: ")) << r.error().message;
    // The parser's own wording is not fixed here, only that some detail follows the prefix.
    EXPECT_GT(r.error().message.size(), std::string("not valid JSON: ").size()) << text;
  }
}

TEST(Metadata, FieldsAndDefaults) {
  // Calls the metadata reader directly, so these documents need no format, controls or voice. The
  // parsed document is gone once the lambda returns, so the metadata handed back has to own its
  // text.
  const auto read = [](const std::string& members) {
    const json::Value doc = *json::parse("{" + members + "}");
    return metadata(*json::root(doc).map());
  };
  // Leaves out each optional member to show its default. The name keeps its outer spaces: a name
  // of nothing but spaces is refused, yet spaces around a word are not trimmed.
  const auto m = read(R"("id": "a-b_c9", "name": " Glass ", "gm_program": 8, "license": "TESK built-in")");
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->id, "a-b_c9");
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->name, " Glass ");
  EXPECT_EQ(m->author, std::nullopt);
  EXPECT_EQ(m->gm_program, 8);
  EXPECT_TRUE(m->tags.empty());
  EXPECT_EQ(m->description, "");
  EXPECT_EQ(m->origin, Origin::Import);

  // Sits on the upper limits: 64 characters of id, the largest 32-bit version and program 127.
  // Empty and repeated tags are accepted and stay in document order.
  const auto full = read(R"("id": ")" + std::string(64, 'z') + R"(", "version": 4294967295, "name": "N",
      "author": "A", "gm_program": 127, "tags": ["", "bell", "bell"], "license": "L", "description": "D",
      "origin": "builder")");
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->id.size(), 64u);
  EXPECT_EQ(full->version, 4294967295u);
  EXPECT_EQ(full->author, "A");
  EXPECT_EQ(full->gm_program, 127);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"", "bell", "bell"}));
  EXPECT_EQ(full->description, "D");
  EXPECT_EQ(full->origin, Origin::Builder);
  EXPECT_EQ(read(R"("id": "a", "name": "n", "gm_program": 0, "license": "x", "origin": "recording")")->origin,
            Origin::Recording);
}

// Costs come in as hundredths of a unit and are rounded up before they meet the budget. So 4801 is
// 48.01, becomes 49 and is refused, while 4701 is 47.01, becomes 48 and just fits.
TEST(VoiceCost, WholeUnitsAgainstTheBudget) {
  // The second argument is the breakdown, which the refusal repeats in parentheses after the two
  // totals.
  const auto over = voice_cost(4801, "sine 0.05 each", kVoiceBudget);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), DefinitionError(13, "$.voice", "voice cost 49 exceeds the budget of 48 (sine 0.05 each)"));
  EXPECT_EQ(voice_cost(4800, "", kVoiceBudget), 48u);
  EXPECT_EQ(voice_cost(4701, "", kVoiceBudget), 48u);
  EXPECT_EQ(voice_cost(1, "", kVoiceBudget), 1u);
  EXPECT_EQ(voice_cost(0, "", kVoiceBudget), 0u);
  // Guards the rounding against overflow. Adding 99 before dividing by 100 would wrap to 98 in 32
  // bits and give 0, where the right answer is 42949672.95 rounded up.
  EXPECT_EQ(voice_cost(4294967295u, "", 4294967295u), 42949673u);
}

// Parses the text afresh on each call, so a test can edit the value it gets without touching the
// one another test uses.
json::Value glass() { return *json::parse(*registry::bundled("glass")); }

TEST(Reader, Glass) {
  const auto r = compile(*registry::bundled("glass"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const CompiledInstrument& g = *r;
  EXPECT_EQ(g.metadata.id, "glass");
  EXPECT_EQ(g.metadata.name, "Glass");
  EXPECT_EQ(g.metadata.gm_program, 8);
  EXPECT_EQ(g.metadata.tags, (std::vector<std::string>{"bell", "struck", "bright"}));
  EXPECT_EQ(g.metadata.license, "TESK built-in");
  EXPECT_EQ(g.metadata.description, "Clear, ringing tones with a gentle decay.");
  EXPECT_EQ(family(g.plan), Family::Modal);
  // The range matters to the probe tests below, whose midpoint velocity is worked out from these
  // two ends.
  EXPECT_EQ(g.velocity_range, (VelocityRange{0.01, 1}));
  EXPECT_EQ(g.shown, std::vector<StandardControl>{StandardControl::Release});
  // The compiled instrument holds indices into params rather than the parameters themselves. Each
  // parameter keeps the path it was read from, as the next two checks show.
  EXPECT_EQ(g.params[g.attack_param].constant(), 0.004);
  EXPECT_EQ(g.params[g.release_param].path, "$.controls.release.seconds");
  EXPECT_EQ(g.params[g.inverse_param].path, "$.controls.release.inverse");
  EXPECT_EQ(g.bus.gain, 0.8);
  // The document's trim is in decibels but is stored as a linear factor: -2 dB becomes 10^(-2/20),
  // about 0.794. The tolerance allows for rounding in the power function.
  EXPECT_NEAR(g.bus.trim, std::pow(10.0, -2.0 / 20), 1e-15);
  EXPECT_EQ(g.bus.compressor, compressor::SUITE);
  EXPECT_FALSE(g.bus.lowpass.has_value());
  EXPECT_FALSE(g.chain.has_value());
  EXPECT_FALSE(g.body.has_value());
  EXPECT_TRUE(g.macros.empty() && g.values.empty() && g.variations.empty());
  // Four sine modes with decays under a lowpass, pan and envelope.
  EXPECT_EQ(g.cost, 12u);
  // The already parsed route has to reach the same cost as the text route, since the edited
  // documents below go only through it.
  EXPECT_EQ(compile_value(glass())->cost, 12u);
}

// Every patch document carries an effect chain; the organ's "body" is kept as written.
TEST(Reader, SuiteDocumentsAndTheirChains) {
  for (const std::string_view id : suite::ids()) {
    const auto r = compile(*suite::suite(id));
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error().display();
    EXPECT_EQ(r->metadata.id, id);
    EXPECT_TRUE(r->chain.has_value()) << id;
    // Parsed a second time, independently of the compile, so that the body is compared with the
    // source document and not with anything the compiler produced.
    const json::Value doc = *json::parse(*suite::suite(id));
    EXPECT_EQ(r->body.has_value(), doc.contains("body")) << id;
    if (r->body) {
      EXPECT_EQ(*r->body, doc["body"]) << id;
    }
  }
}

TEST(Reader, VoiceThatIgnoresVelocity) {
  json::Value doc = glass();
  doc["voice"]["velocity"]["response"] = "ignored";
  // A plain number cannot name 'v', so the cutoff cannot be what gets refused and the error has to
  // come from the envelope level.
  doc["voice"]["chain"][0]["cutoff"] = 8000;
  const auto r = compile_value(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DefinitionError(8, "$.voice.envelope.level",
                                       "this voice ignores velocity (voice.velocity.response), so 'v' is not available"));
  // With the level constant as well, the same document compiles, which shows that the use of 'v'
  // was the only obstacle.
  doc["voice"]["envelope"]["level"] = 0.4;
  EXPECT_TRUE(compile_value(doc).has_value());
}

TEST(Reader, CabinetUnderAModalVoice) {
  json::Value doc = glass();
  // Replaces the whole bus. Both of the first two stages need a tonewheel voice, and the refusal
  // is placed at the earlier one, $.bus[0].
  doc["bus"] = *json::parse(R"([{"type": "scanner_chorus"}, {"type": "rotary_cabinet"},
      {"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}])");
  const auto r = compile_value(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DefinitionError(14, "$.bus[0]",
                                       "the scanner chorus and rotary cabinet run on Organ destinations; only a "
                                       "tonewheel voice (drawbars) compiles them"));
}

TEST(Reader, VoiceOverBudget) {
  // Ten table modes with decays, one without, a sweep and a tremolo: 4801 hundredths.
  json::Value doc = glass();
  // Ten of the eleven modes get a decay. The total is meant to land one hundredth above 48 units,
  // so that rounding up is what tips it over; changing a mode, the sweep or the tremolo shifts
  // that sum.
  json::Value modes = json::Value::array();
  for (int i = 0; i < 11; ++i) {
    json::Value mode = {{"ratio", i + 1}, {"level", 0.05}, {"waveform", "triangle"}};
    if (i < 10) mode["decay"] = 1;
    modes.push_back(mode);
  }
  doc["voice"]["sources"][0]["modes"] = modes;
  doc["voice"]["chain"][0]["sweep"] = {{"duration", 0.2}};
  // Goes in at index 1, right behind the stage that holds the cutoff, and pushes the remaining
  // stages back by one.
  doc["voice"]["chain"].insert(doc["voice"]["chain"].begin() + 1,
                               json::Value{{"type", "tremolo"}, {"rate", 5}, {"base", 1}, {"depth", 0.1}});
  const auto r = compile_value(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, 13);
  EXPECT_EQ(r.error().path, "$.voice");
  // Only the start of the breakdown and its closing parenthesis are fixed, so the items in between
  // may be worded or ordered differently.
  EXPECT_TRUE(r.error().message.starts_with("voice cost 49 exceeds the budget of 48 (sine oscillator 1.53, "))
      << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(")")) << r.error().message;
  // A cost equal to the budget passes; only one above it is refused. The glass document shows the
  // other side next, with a cost of 12 against a budget of 11.
  EXPECT_EQ(compile_with_budget(doc, 49)->cost, 49u);

  const auto tight = compile_with_budget(glass(), 11);
  ASSERT_FALSE(tight.has_value());
  EXPECT_TRUE(tight.error().message.starts_with("voice cost 12 exceeds the budget of 11 (")) << tight.error().message;
}

TEST(Reader, ReleaseMappingThatDoesNotInvert) {
  json::Value doc = glass();
  // The inverse is off by a constant 0.001. Release 0.05 is heard as 0.1, the inverse turns that
  // into 0.051 instead of 0.05, and mapping it again gives 0.102, so the round trip misses by
  // 0.002. The long decimals in the message are the doubles printed in full.
  doc["controls"]["release"] = {{"seconds", "release * 2"}, {"inverse", "heard / 2 + 0.001"}};
  const auto r = compile_value(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DefinitionError(15, "$.controls.release.inverse",
                                       "does not invert the release mapping: release 0.05 -> heard 0.1 -> setting "
                                       "0.051000000000000004 -> heard 0.10200000000000001"));
}

// The compiler evaluates an expression at chosen points and reports the one that leaves the range
// or has no finite result. Each level here is harmless at the defaults and fails only at the point
// its message names.
TEST(Reader, ProbeNamesThePointThatFails) {
  struct Case {
    std::string level;
    std::string expected;
  };
  // The velocity used while another input is pushed to its limit: the middle of glass's range,
  // 0.505.
  const double mid = (0.01 + 1.0) / 2;
  // At key 127 the first row gives 0.28 + 0.32 * 0.505 + 4, about 4.44, over the limit of 4. The
  // third reaches 1 * 2 * 2.1 = 4.2 only when velocity and b are both at their top. At velocity 1
  // the fourth divides 0 by 0, and the last has a lower bound of 1 above an upper bound of 0.6.
  const std::vector<Case> cases = {
      {"0.28 + 0.32 * v + max(key - 126, 0) * 4",
       "evaluates to " + number_text(0.28 + 0.32 * mid + 1.0 * 4) + " at key=127, outside 0..=4"},
      {"0.28 + 4 * rand", "evaluates to " + number_text(0.28 + 4 * kProbeRandHigh) + " at defaults, rand=1, outside 0..=4"},
      // Every point alone passes; the last one, all at their maximum, does not.
      {"v * b * 2.1", "evaluates to " + number_text(1.0 * 2.0 * 2.1) + " at all maximum, outside 0..=4"},
      {"0.4 + 0 / (1 - v)", "evaluates to NaN or infinity at velocity=1"},
      {"clamp(0.5, v, 0.6)", "clamp lower bound exceeds upper bound at velocity=1"},
  };
  for (const Case& c : cases) {
    json::Value doc = glass();
    doc["voice"]["envelope"]["level"] = c.level;
    const auto r = compile_value(doc);
    ASSERT_FALSE(r.has_value()) << c.level;
    EXPECT_EQ(r.error().path, "$.voice.envelope.level") << c.level;
    EXPECT_EQ(r.error().message, c.expected) << c.level;
    // The probe leaves no fixed random value behind it.
    EXPECT_FALSE(PROBE_RAND.has_value());
  }
  json::Value pad = glass();
  pad["macros"] = *json::parse(R"([{"name": "pad_x", "default": 0.5}])");
  // Fails at the low end of a macro: the default 0.5 gives 2.28, which is in range, but 0 gives
  // 4.28. Trying only maxima would miss it.
  pad["voice"]["envelope"]["level"] = "0.28 + 4 * (1 - pad_x)";
  EXPECT_EQ(compile_value(pad).error().message, "evaluates to 4.28 at pad_x=0, outside 0..=4");
}

}  // namespace
}  // namespace tesk::compile
