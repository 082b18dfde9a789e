/*
 * Checks how the parts of a voice are compiled: its source list, effect chain, ending, level
 * envelope, and gain and shaper blocks. Each fragment becomes member x of a small document, which
 * is why the expected paths start at $.x. The block and level functions add parameters to a
 * Compiler and give back an index or a plan that refers to them. The level tests go one step
 * further and evaluate the plan for a note, once strictly and once leniently, to see which faults
 * are repaired and which end the note.
 */
#include "instrument/compile/sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/compile/instrument.h"

namespace tesk::blocks {
namespace {

using compile::Compiler;
using compile::Range;

// Errors are compared as whole strings, so the order of the words here matters as much as the
// words.
const std::string kBlocks = "lowpass, tremolo, pan, low_shelf, highpass, high_shelf, shaper, gain, delay, amp, ladder";
const std::string kTypes =
    "modal, samples, drawbars, percussion, fm, string, oscillator, noise, resonator_piano, drum_kit, partials, bowed";

// Keeps the parsed value together with the lookups into it. Calling node needs only that x exists,
// whereas obj also dereferences the map and so needs x to be an object.
struct Doc {
  json::Value value;
  json::Owned node() const { return *json::root(value).map()->req("x"); }
  json::Obj obj() const { return *node().map(); }
};

Doc doc(const std::string& x) { return Doc{*json::parse(R"({"x": )" + x + "}")}; }

// Builds a list of objects that have a type and nothing else: fm and noise give [{"type": "fm"},
// {"type": "noise"}], and no words give []. Words are not escaped.
std::string typed(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? R"(, {"type": ")" : R"({"type": ")") + words[i] + "\"}";
  return out + "]";
}

TEST(OrderChecks, Sources) {
  const std::vector<std::string_view> fm = {"fm", "oscillator", "noise"};
  const std::string order = "this voice family's sources are, in order: fm, oscillator, noise";
  struct Case {
    std::string sources;
    std::optional<DefinitionError> expected;
  };
  // The path tells what went wrong. A surplus entry is reported at its own index, 3; a list that
  // is too short has no entry to blame and is reported at $.x; swapped entries are reported at the
  // first mismatch, 1. A fault within an entry, such as an unknown word or a number in place of an
  // object, is reported even when the list is also too short.
  const std::vector<Case> cases = {
      {typed({"fm", "oscillator", "noise"}), std::nullopt},
      {typed({"fm", "oscillator", "noise", "noise"}), DefinitionError(14, "$.x[3]", order)},
      {typed({"fm", "oscillator"}), DefinitionError(14, "$.x", order)},
      {typed({"fm", "noise", "oscillator"}), DefinitionError(14, "$.x[1]", order)},
      {typed({"fm", "sine"}),
       DefinitionError(14, "$.x[1].type",
                       "'sine' is not one of: " + kTypes + " (no renderer family compiles this source type yet)")},
      {R"([{"type": "fm"}, 2])", DefinitionError(4, "$.x[1]", "expected an object, found a number")},
      {R"([{"ratio": 1}])", DefinitionError(2, "$.x[0].type", "required field 'type' is missing")},
      {R"({"type": "fm"})", DefinitionError(4, "$.x", "expected an array, found an object")},
  };
  for (const Case& c : cases) {
    const Doc d = doc(c.sources);
    const auto r = sources_in_order(d.node(), fm);
    if (c.expected) {
      ASSERT_FALSE(r.has_value()) << c.sources;
      EXPECT_EQ(r.error(), *c.expected) << c.sources;
    } else {
      ASSERT_TRUE(r.has_value()) << c.sources << ": " << r.error().display();
      ASSERT_EQ(r->size(), 3u);
      // The returned nodes keep their place in the document, so an error found later in a source
      // can still name it.
      EXPECT_EQ((*r)[2].path(), "$.x[2]");
    }
  }
}

TEST(OrderChecks, ChainAndEmptyLists) {
  const Doc reverb = doc(typed({"reverb"}));
  const auto r = chain_in_order(reverb.node(), std::vector<std::string_view>{"lowpass"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DefinitionError(14, "$.x[0].type",
                                       "'reverb' is not one of: " + kBlocks +
                                           " (no renderer family compiles this chain block yet)"));

  const Doc empty = doc("[]");
  // A family with no chain accepts an empty list and nothing else. Its refusal message ends right
  // after the colon, because there are no names to join.
  EXPECT_TRUE(chain_in_order(empty.node(), {}).has_value());
  const Doc one = doc(typed({"pan"}));
  const auto extra = chain_in_order(one.node(), {});
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error(), DefinitionError(14, "$.x[0]", "this voice family's chain is, in order: "));
}

TEST(ReleaseEnd, OnlyRelease) {
  struct Case {
    std::string voice;
    std::optional<DefinitionError> expected;
  };
  // Leaving out ends means the same as release. A word that is known but not compiled here gets
  // 14, and a word that is not known at all gets 4 with the full list.
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"ends": "release"})", std::nullopt},
      {R"({"ends": "max_length"})",
       DefinitionError(14, "$.x.ends", "'max_length' is not compiled for this voice family (it ends by release)")},
      {R"({"ends": "never"})",
       DefinitionError(4, "$.x.ends", "'never' is not one of: release, max_length, samples, resonator, percussion")},
  };
  for (const Case& c : cases) {
    const Doc d = doc(c.voice);
    const auto r = release_end(d.obj());
    if (c.expected) {
      ASSERT_FALSE(r.has_value()) << c.voice;
      EXPECT_EQ(r.error(), *c.expected) << c.voice;
    } else {
      EXPECT_TRUE(r.has_value()) << c.voice;
    }
  }
}

TEST(LevelPlan, CompileRefusals) {
  struct Case {
    std::string level;
    DefinitionError expected;
  };
  // A valid stage, so that repeating it five times leaves the count as the only fault.
  const std::string s = R"({"to": 0.5, "end": 0.1})";
  // A bare level may be 0, but from and to in the staged form must be at least 0.000001. Order
  // shows here too: a missing or out-of-range from is reported before an empty stages list, and so
  // is an unknown field.
  const std::vector<Case> cases = {
      {"5", {5, "$.x", "5 is outside 0..=4"}},
      {R"({"stages": []})", {2, "$.x.from", "required field 'from' is missing"}},
      {R"({"from": 0, "stages": []})", {5, "$.x.from", "0 is outside 0.000001..=4"}},
      {R"({"from": 1})", {2, "$.x.stages", "required field 'stages' is missing"}},
      {R"({"from": 1, "stages": []})", {5, "$.x.stages", "1 to 4 stages are required"}},
      {R"({"from": 1, "stages": [)" + s + "," + s + "," + s + "," + s + "," + s + "]}",
       {5, "$.x.stages", "1 to 4 stages are required"}},
      {R"({"from": 1, "stages": {}})", {4, "$.x.stages", "expected an array, found an object"}},
      {R"({"from": 1, "stages": [{"to": 1, "end": 0.1, "hold": 1}]})",
       {3, "$.x.stages[0].hold", "unknown field 'hold' (allowed: to, end, over)"}},
      {R"({"from": 1, "stages": [{"end": 0.1}]})", {2, "$.x.stages[0].to", "required field 'to' is missing"}},
      {R"({"from": 1, "stages": [{"to": 1}]})", {2, "$.x.stages[0].end", "required field 'end' is missing"}},
      {R"({"from": 1, "stages": [{"to": 1, "end": 61}]})", {5, "$.x.stages[0].end", "61 is outside 0.0001..=60"}},
      {R"({"from": 1, "stages": [{"to": 1, "end": 1, "over": 0}]})",
       {5, "$.x.stages[0].over", "0 is outside 0.0001..=60"}},
      {R"({"from": 1, "stages": [{"to": 5, "end": 1}]})", {5, "$.x.stages[0].to", "5 is outside 0.000001..=4"}},
      {R"({"from": 1, "stages": [], "to": 1})", {3, "$.x.to", "unknown field 'to' (allowed: from, stages)"}},
  };
  for (const Case& c : cases) {
    Compiler compiler;
    const Doc d = doc(c.level);
    const auto r = level(compiler, d.node(), Range::fixed(0, 4));
    ASSERT_FALSE(r.has_value()) << c.level;
    EXPECT_EQ(r.error(), c.expected) << c.level;
  }
}

// Compiles a level and evaluates it for a note with every variable zero but the ones given.
struct Evaluated {
  // The plan refers to parameters by index, so it can be evaluated only together with the
  // instrument that received them.
  compile::CompiledInstrument instrument;
  LevelPlan plan;

  explicit Evaluated(const std::string& text) {
    Compiler compiler;
    const Doc d = doc(text);
    auto r = level(compiler, d.node(), Range::fixed(0, 4));
    // An ASSERT cannot be used in a constructor because it returns a value-less return from the
    // function, hence the check and the if below. The message is built only on failure, so error()
    // is not read from a successful result.
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().display();
    if (r) plan = *std::move(r);
    // Moved last, once level has added all its parameters.
    instrument.params = std::move(compiler.params);
  }
  std::expected<Stages, compile::NoteError> operator()(bool strict, double velocity = 0) const {
    expr::Variables vars{};
    // Slot 0 is what expressions read as v; the braces above set the other variables to zero.
    vars[0] = velocity;
    return plan.evaluate(instrument, vars, strict, 48000);
  }
};

TEST(LevelPlan, ConstantIsOneFlatStage) {
  // A constant becomes one stage from 0.5 to 0.5. Its end and span are 1 rather than 0, which
  // keeps the stage valid, and the three unused places stay zero.
  const auto s = Evaluated("0.5")(true);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->count, 1u);
  EXPECT_EQ(s->from, 0.5f);
  EXPECT_EQ(s->to, (std::array<float, 4>{0.5f, 0, 0, 0}));
  EXPECT_EQ(s->end, (std::array<double, 4>{1, 0, 0, 0}));
  EXPECT_EQ(s->over, (std::array<double, 4>{1, 0, 0, 0}));
  EXPECT_TRUE(s->valid());
}

TEST(LevelPlan, StagesAndSpans) {
  // Without over, a stage spans the gap since the previous end: 0.2 - 0 = 0.2, then 0.5 - 0.2 =
  // 0.3. The third stage states its own span of 4, which may exceed its gap of 1.5.
  const auto s = Evaluated(R"({"from": "0.001 + v", "stages": [{"to": 1, "end": 0.2},
      {"to": 0.25, "end": 0.5}, {"to": 0.125, "end": 2, "over": 4}]})")(true, 0.5);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->count, 3u);
  EXPECT_EQ(s->from, 0.501f);
  EXPECT_EQ(s->to, (std::array<float, 4>{1, 0.25f, 0.125f, 0}));
  EXPECT_EQ(s->end, (std::array<double, 4>{0.2, 0.5, 2, 0}));
  EXPECT_DOUBLE_EQ(s->over[0], 0.2);
  EXPECT_DOUBLE_EQ(s->over[1], 0.3);
  EXPECT_EQ(s->over[2], 4);
  EXPECT_EQ(s->over[3], 0);
  EXPECT_TRUE(s->valid());
}

TEST(LevelPlan, EndsThatDoNotIncrease) {
  // With v at 0 the ends come out as 0.5, 0.3 and 0.5, so the second and the third both fail to
  // increase.
  const Evaluated collide(R"({"from": 1, "stages": [{"to": 1, "end": 0.5}, {"to": 0.5, "end": 0.3},
      {"to": 0.25, "end": "0.5 + v"}]})");
  const auto lenient = collide(false);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->end[0], 0.5);
  // Lenient evaluation moves a late end to the one before it plus 0.0001. The exact comparison
  // repeats the same addition, so both sides round alike.
  EXPECT_EQ(lenient->end[1], 0.5 + 0.0001);
  EXPECT_DOUBLE_EQ(lenient->end[1], 0.5001);
  // Subtracting two nearly equal ends loses digits, so this needs a tolerance.
  EXPECT_NEAR(lenient->over[1], 0.0001, 1e-12);
  // The third end is measured against the moved second one.
  EXPECT_EQ(lenient->end[2], 0.5 + 0.0001 + 0.0001);
  EXPECT_TRUE(lenient->valid());

  const auto strict = collide(true);
  ASSERT_FALSE(strict.has_value());
  // Parameters: from 0, then (to, end) per stage: the second stage's end is parameter 4.
  EXPECT_EQ(strict.error(), compile::NoteError::rule(4, "stage ends must increase (each after the one before)"));

  // A first end at or below 0 only arises from an expression the range has not clamped yet.
  const Evaluated zero(R"({"from": 1, "stages": [{"to": 1, "end": "v - 1"}]})");
  const auto strict_zero = zero(true);
  ASSERT_FALSE(strict_zero.has_value());
  EXPECT_EQ(strict_zero.error(), compile::NoteError::out_of_range(2, -1));
  const auto lenient_zero = zero(false);
  ASSERT_TRUE(lenient_zero.has_value());
  EXPECT_EQ(lenient_zero->end[0], 0.0001);
  EXPECT_EQ(lenient_zero->over[0], 0.0001);
}

TEST(LevelPlan, ParameterFaultsEndTheEvaluation) {
  // At v = 0 the division gives no finite number. There is nothing to clamp, so lenient evaluation
  // fails as well, with the same error for parameter 1.
  const Evaluated faulty(R"({"from": 1, "stages": [{"to": "1 / v", "end": 1}]})");
  for (const bool strict : {false, true}) {
    const auto s = faulty(strict);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), compile::NoteError::expression_fault(expr::Fault::NonFinite, 1));
  }
}

TEST(GainAndShaper, Blocks) {
  struct Case {
    std::string block;
    bool shaper;
    std::optional<DefinitionError> expected;
  };
  // Known but uncompiled choices are kept apart from invalid ones. The rhodes curve and an
  // oversample of 4 get 14, fuzz gets 4, and 9 falls outside the range and gets 5. An oversample
  // of 2.0 is refused because it is not written as an integer, and leaving the member out is
  // accepted.
  const std::vector<Case> cases = {
      {R"({"type": "gain", "value": 2})", false, std::nullopt},
      {R"({"type": "gain", "value": 5})", false, DefinitionError(5, "$.x.value", "5 is outside 0..=4")},
      {R"({"type": "gain"})", false, DefinitionError(2, "$.x.value", "required field 'value' is missing")},
      {R"({"type": "gain", "value": 1, "db": 0})", false,
       DefinitionError(3, "$.x.db", "unknown field 'db' (allowed: type, value)")},
      {R"({"type": "shaper", "curve": "tape", "drive": "v"})", true, std::nullopt},
      {R"({"type": "shaper", "curve": "tape", "oversample": 2, "drive": 1})", true, std::nullopt},
      {R"({"type": "shaper", "curve": "rhodes", "drive": 1})", true,
       DefinitionError(14, "$.x.curve", "this voice family prepares the 'tape' curve")},
      {R"({"type": "shaper", "curve": "fuzz", "drive": 1})", true,
       DefinitionError(4, "$.x.curve", "'fuzz' is not one of: rhodes, tape, pickup")},
      {R"({"type": "shaper", "drive": 1})", true, DefinitionError(2, "$.x.curve", "required field 'curve' is missing")},
      {R"({"type": "shaper", "curve": "tape", "oversample": 4, "drive": 1})", true,
       DefinitionError(14, "$.x.oversample", "only 2x oversampling is compiled")},
      {R"({"type": "shaper", "curve": "tape", "oversample": 9, "drive": 1})", true,
       DefinitionError(5, "$.x.oversample", "9 is outside 1..=8")},
      {R"({"type": "shaper", "curve": "tape", "oversample": 2.0, "drive": 1})", true,
       DefinitionError(4, "$.x.oversample", "expected a non-negative integer, found a number")},
      {R"({"type": "shaper", "curve": "tape"})", true, DefinitionError(2, "$.x.drive", "required field 'drive' is missing")},
      {R"({"type": "shaper", "curve": "tape", "drive": 4.5})", true, DefinitionError(5, "$.x.drive", "4.5 is outside 0..=4")},
      {R"({"type": "shaper", "curve": "tape", "drive": 1, "mix": 1})", true,
       DefinitionError(3, "$.x.mix", "unknown field 'mix' (allowed: type, curve, oversample, drive)")},
  };
  for (const Case& c : cases) {
    Compiler compiler;
    const Doc d = doc(c.block);
    // The last argument names the one curve that this call will accept.
    const auto r = c.shaper ? shaper(compiler, d.node(), "tape") : gain(compiler, d.node());
    if (c.expected) {
      ASSERT_FALSE(r.has_value()) << c.block;
      EXPECT_EQ(r.error(), *c.expected) << c.block;
    } else {
      ASSERT_TRUE(r.has_value()) << c.block << ": " << r.error().display();
      // Index 0 shows that curve and oversample add no parameters of their own; drive is the only
      // one.
      EXPECT_EQ(*r, 0u);
      EXPECT_EQ(compiler.params[0].path, c.shaper ? "$.x.drive" : "$.x.value");
    }
  }
}

}  // namespace
}  // namespace tesk::blocks
