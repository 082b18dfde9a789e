/*
 * Compiles JSON fields into a Compiler's params list and checks what each entry records: path,
 * range, names used, and whether it is constant. A successful call appends an entry and gives its
 * index, so the order of calls decides the numbers expected here. Failures come back as a
 * DefinitionError holding a kind, a path and a message. The voice readers at the end, for the
 * parameter start and the linear envelope, report errors in the same form.
 */
#include "instrument/compile/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesk::compile {
namespace {

// A compiler that has declared one macro, for sites that name it.
Compiler with_macro() {
  Compiler c;
  // 14 is the bit that stands for depth in a used mask, which is why the "depth * v" row below
  // expects 1u << 14 next to bit 0 for v.
  c.names.push_back({"depth", 14});
  return c;
}

// Makes the text field x of an object, so errors carry the path $.x. The text must be valid JSON,
// quotes included, because the parse result is dereferenced unchecked.
json::Value member(const std::string& text) { return *json::parse("{\"x\": " + text + "}"); }

TEST(Range, Descriptions) {
  EXPECT_EQ(Range::fixed(0, 10).describe(), "0..=10");
  EXPECT_EQ(Range::fixed(0.001, 60).describe(), "0.001..=60");
  EXPECT_EQ(Range::fixed(-1000000, 1000000).describe(), "-1000000..=1000000");
  EXPECT_EQ(Range::audible_to_nyquist().describe(), "10 Hz..=sr/2");
  EXPECT_EQ(Range::zero_to_nyquist().describe(), "0 Hz..=sr/2");
  // The upper end of a nyquist range follows the sample rate, 48000 / 2 = 24000, while a fixed
  // range gives the same bounds at each rate.
  EXPECT_EQ(Range::audible_to_nyquist().bounds(48000), (std::pair<double, double>{10, 24000}));
  EXPECT_EQ(Range::zero_to_nyquist().bounds(44100), (std::pair<double, double>{0, 22050}));
  EXPECT_EQ(Range::fixed(-1, 2).bounds(48000), (std::pair<double, double>{-1, 2}));
}

TEST(CompilerParam, Sites) {
  struct Case {
    std::string text;
    std::uint32_t mask;
    Range range;
    std::optional<DefinitionError> error;
    // The defaults describe a plain number, which reads no names and has a constant value.
    std::uint64_t used = 0;
    bool constant = true;
  };
  const Range attack = Range::fixed(0, 10);
  // A constant is checked at once against a fixed range, whether written as 12 or as "6 * 2".
  // Against a range that depends on the sample rate it is accepted as it stands: 5 passes although
  // audible_to_nyquist starts at 10, and so does 1e9. "attack * 12" passes too, since its value is
  // not known until attack is. The mask limits the built-in names a site may use, so v is unknown
  // under kAttackMask, while the declared macro depth stays allowed.
  const std::vector<Case> cases = {
      {"12", kAttackMask, attack, DefinitionError(5, "$.x", "12 is outside 0..=10")},
      {"\"6 * 2\"", kAttackMask, attack, DefinitionError(5, "$.x", "12 is outside 0..=10")},
      {"-0.5", kAttackMask, attack, DefinitionError(5, "$.x", "-0.5 is outside 0..=10")},
      {"\"attack * 12\"", kAttackMask, attack, std::nullopt, kAttackMask, false},
      {"\"depth * v\"", kVoiceMask, attack, std::nullopt, (1u << 14) | 1u, false},
      {"10", kAttackMask, attack, std::nullopt},
      {"5", kVoiceMask, Range::audible_to_nyquist(), std::nullopt},
      {"1e9", kVoiceMask, Range::zero_to_nyquist(), std::nullopt},
      {"true", kVoiceMask, attack, DefinitionError(4, "$.x", "expected a number or an expression string")},
      {"null", kVoiceMask, attack, DefinitionError(4, "$.x", "expected a number or an expression string")},
      {"[1]", kVoiceMask, attack, DefinitionError(4, "$.x", "expected a number or an expression string")},
      {"\"v\"", kAttackMask, attack, DefinitionError(8, "$.x", "unknown identifier 'v' (allowed here: attack, depth)")},
      {"\"1 +\"", kAttackMask, attack, DefinitionError(7, "$.x", "expression syntax: expression ends early")},
      {"\"1/0\"", kAttackMask, attack, DefinitionError(10, "$.x", "constant part evaluates to a non-finite number")},
  };
  for (const Case& c : cases) {
    // A new compiler for each case keeps the expected index at 0 and the params of one case out of
    // the next.
    Compiler compiler = with_macro();
    const json::Value doc = member(c.text);
    const auto r = compiler.param(*json::root(doc).map()->req("x"), c.mask, c.range);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), *c.error) << c.text;
      // A refused site must leave no entry behind, or later indices would shift.
      EXPECT_TRUE(compiler.params.empty());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    ASSERT_EQ(*r, 0u);
    const Param& p = compiler.params[0];
    EXPECT_EQ(p.path, "$.x");
    EXPECT_EQ(p.range, c.range);
    EXPECT_EQ(p.used, c.used) << c.text;
    EXPECT_EQ(p.constant().has_value(), c.constant) << c.text;
  }
}

TEST(CompilerParam, DefaultsAndIndices) {
  // One compiler serves the whole test, so the expected indices run from 0 to 5 in call order;
  // inserting a call renumbers those after it.
  Compiler c = with_macro();
  const json::Value doc = *json::parse(R"({"gain": 0.5, "from": 300})");
  const json::Obj o = *json::root(doc).map();

  // Absent: the default, unchecked even outside the range, at the would-be path.
  EXPECT_EQ(*c.opt_param(o, "level", kVoiceMask, 9, Range::fixed(0, 4)), 0u);
  EXPECT_EQ(c.params[0].path, "$.level");
  EXPECT_EQ(c.params[0].constant(), 9);
  // gain is in the document, so its 0.5 wins over the default 9.
  EXPECT_EQ(*c.opt_param(o, "gain", kVoiceMask, 9, Range::fixed(0, 4)), 1u);
  EXPECT_EQ(c.params[1].constant(), 0.5);

  // "to" is absent, so the text "cutoff" is compiled in its place. The caller passes no range;
  // opt_param_expr sets 10..=24000 itself.
  EXPECT_EQ(*c.opt_param_expr(o, "to", kCutoffMask, "cutoff"), 2u);
  EXPECT_EQ(c.params[2].path, "$.to");
  EXPECT_EQ(c.params[2].used, 1u << 10);
  EXPECT_EQ(c.params[2].range, Range::fixed(10, 24000));
  EXPECT_EQ(*c.opt_param_expr(o, "from", kCutoffMask, "cutoff"), 3u);
  EXPECT_EQ(c.params[3].constant(), 300);

  // default_expr takes a full path and gives a bare index, not a result to unwrap.
  EXPECT_EQ(c.default_expr("$.voice.cutoff", "0.5 * sr", Range::zero_to_nyquist()), 4u);
  EXPECT_EQ(c.params[4].used, 1u << 5);
  // constant stores 7 although the range ends at 1, so it makes no range check.
  EXPECT_EQ(c.constant("$.k", Range::fixed(0, 1), 7), 5u);
  EXPECT_EQ(c.params[5].constant(), 7);

  // With "to" present its own value is compiled and checked, and 5 lies below the lower bound of
  // 10.
  const json::Value low = *json::parse(R"({"to": 5})");
  EXPECT_EQ(c.opt_param_expr(*json::root(low).map(), "to", kCutoffMask, "cutoff").error(),
            DefinitionError(5, "$.to", "5 is outside 10..=24000"));
}

// default_expr has no way to return an error, so a built-in text that does not compile, here
// because heard is not a known name, ends the process. EXPECT_DEATH runs the block in a child
// process and matches the message it dies with.
TEST(CompilerParamDeathTest, BuiltInDefaultMustCompile) {
  EXPECT_DEATH(
      {
        Compiler c;
        c.default_expr("$.x", "heard", Range::fixed(0, 1));
      },
      "built-in default expression");
}

TEST(ParameterStart, Words) {
  struct Case {
    std::string voice;
    // Decides only whether "admission" is accepted; a missing field and "first_pull" pass when it
    // is false.
    bool allowed;
    json::Result<ParameterStart> expected;
  };
  const std::vector<Case> cases = {
      {"{}", false, ParameterStart::FirstPull},
      {R"({"parameter_start": "first_pull"})", false, ParameterStart::FirstPull},
      {R"({"parameter_start": "admission"})", true, ParameterStart::Admission},
      {R"({"parameter_start": "admission"})", false,
       std::unexpected(DefinitionError(14, "$.voice.parameter_start",
                                       "this voice family starts its parameters at its first rendered quantum only"))},
      {R"({"parameter_start": "later"})", true,
       std::unexpected(DefinitionError(4, "$.voice.parameter_start", "'later' is not one of: first_pull, admission"))},
  };
  for (const Case& c : cases) {
    const json::Value doc = *json::parse("{\"voice\": " + c.voice + "}");
    const json::Obj voice = *json::root(doc).map()->req("voice")->map();
    EXPECT_EQ(parameter_start(voice, c.allowed), c.expected) << c.voice;
  }
}

TEST(LinearEnvelope, Reading) {
  struct Case {
    std::string voice;
    std::optional<DefinitionError> error;
  };
  // curve may be left out, as the row with only a level of 5 gets as far as the range check, but
  // level is required. The exponential row lacks a level as well and still reports the curve, so
  // the curve is judged first. A known but unsupported curve gives kind 14, an unknown word kind
  // 4.
  const std::vector<Case> cases = {
      {"{}", DefinitionError(2, "$.voice.envelope", "required field 'envelope' is missing")},
      {R"({"envelope": {"curve": "exponential"}})",
       DefinitionError(14, "$.voice.envelope.curve",
                       "this voice family's output envelope is linear (exponential envelopes are compiled for fm voices)")},
      {R"({"envelope": {"curve": "linear"}})", DefinitionError(2, "$.voice.envelope.level", "required field 'level' is missing")},
      {R"({"envelope": {"curve": "steep", "level": 1}})",
       DefinitionError(4, "$.voice.envelope.curve", "'steep' is not one of: linear, exponential")},
      {R"({"envelope": {"level": 5}})", DefinitionError(5, "$.voice.envelope.level", "5 is outside 0..=4")},
      {R"({"envelope": {"level": 1, "attack": 1}})",
       DefinitionError(3, "$.voice.envelope.attack", "unknown field 'attack' (allowed: curve, level)")},
      {R"({"envelope": {"level": "heard"}})",
       DefinitionError(8, "$.voice.envelope.level",
                       "unknown identifier 'heard' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, key_hash, "
                       "rand, rand2, rand3)")},
      {R"({"envelope": {"curve": "linear", "level": "v * 0.5"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    const json::Value doc = *json::parse("{\"voice\": " + c.voice + "}");
    const json::Obj voice = *json::root(doc).map()->req("voice")->map();
    // No macros are declared here, so the list of allowed names in the 'heard' message ends with
    // the built-in ones.
    Compiler compiler;
    const auto r = linear_envelope(compiler, voice);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.voice;
      EXPECT_EQ(r.error(), *c.error) << c.voice;
    } else {
      ASSERT_TRUE(r.has_value()) << c.voice;
      EXPECT_EQ(compiler.params[*r].path, "$.voice.envelope.level");
      EXPECT_EQ(compiler.params[*r].range, Range::fixed(0, 4));
    }
  }
}

}  // namespace
}  // namespace tesk::compile
