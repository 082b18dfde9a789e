/*
 * Checks how noise sources and filter blocks in a JSON document become plans, and how a filter's
 * parameters become numbers. noise_source and filter read a node with a Compiler that collects
 * parameters, and what they return holds indexes into that list, so the two have to stay together.
 * The noise tests build documents from defaults kept per family and compare whole errors or parts
 * of plans. The last test copies the parameters into an instrument and evaluates two filters, with
 * and without strict ranges.
 */
#include "instrument/compile/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/compile/instrument.h"

namespace tesk::blocks {
namespace {

using compile::Compiler;
using compile::Range;

// The Family constants below are built from these lists. Objects in one source file are
// initialized in the order of their definitions, so the lists have to stay above the families.
const std::vector<std::string_view> kBandpass = {"bandpass"};
const std::vector<std::string_view> kLowpass = {"lowpass"};
const std::vector<std::string_view> kHighpass = {"highpass"};

// The three families' rules, whether "start" is allowed, and a filter and random source each accepts.
struct Family {
  const char* name;
  // In order: the range of the filter's frequency, the filter kinds accepted, the form of random
  // source required, and whether the source has an "enabled" parameter. Tonewheel alone sets the
  // last one; the plans of the other two leave enabled empty.
  NoiseRules rules;
  bool start;
  // This and the next member are JSON text pasted into the document as it stands, so each must be
  // a complete value, with its own braces or quotes.
  const char* filter;
  const char* random;
};
const Family kTine{"tine", {Range::fixed(0, 100000), kBandpass, "host", false}, true,
                   R"({"type": "bandpass", "frequency": 3000})", R"("host")"};
const Family kStrings{"strings", {Range::fixed(0, 100000), kLowpass, "seed", false}, false,
                      R"({"type": "lowpass", "cutoff": 3000})", R"({"seed": 7})"};
const Family kTonewheel{"tonewheel", {Range::zero_to_nyquist(), kHighpass, "seed", true}, false,
                        R"({"type": "highpass", "cutoff": 3000})", R"({"seed": 7})"};

// The plan names its parameters by index into compiler.params, so a test needs this same compiler
// to look up a path, a range or a constant.
struct Read {
  Compiler compiler;
  json::Result<NoisePlan> plan;
};

// The source becomes member "x" of a root object, which is why the expected paths begin with $.x.
// The plan holds an error until noise_source assigns it; the compiler sits in out from the start,
// so the parameters land in the object that is returned.
Read read(const Family& family, const std::string& source) {
  const json::Value doc = *json::parse(R"({"x": )" + source + "}");
  Read out{Compiler{}, std::unexpected(DefinitionError(0, "", ""))};
  out.plan = noise_source(out.compiler, *json::root(doc).map()->req("x"), family.rules, family.start);
  return out;
}

// A source with every member valid for the family; `members` are added, `burst` and `filter`
// replace the defaults.
std::string source(const Family& family, const std::string& members = "", const std::string& burst = "",
                   const std::string& filter = "") {
  // A given burst replaces all the default members, so a case has to restate those it does not
  // test. An empty string selects the defaults.
  const std::string b = burst.empty() ? R"("seconds": 0.01, "fade": {"power": 2}, "random": )" + std::string(family.random)
                                      : burst;
  // The burst gets its braces here, while the filter is a whole value. Extra members follow the
  // default level, and a repeated name counts with its last value: adding "level": 5 after 0.5 is
  // refused as 5 outside 0..=4.
  return R"({"type": "noise", "burst": {)" + b + R"(}, "filter": )" + (filter.empty() ? family.filter : filter) +
         R"(, "level": 0.5)" + (members.empty() ? "" : ", " + members) + "}";
}

// Code, path and message are all compared. In these rows 2 marks a missing member, 3 an unknown
// one, 4 a wrong form or choice, 5 a number out of range, and 14 a member that is well formed but
// does not suit the family. The path leads to the member at fault even when it is absent.
TEST(NoiseSource, Refusals) {
  struct Case {
    const Family* family;
    std::string source;
    DefinitionError expected;
  };
  // Shared by the empty fade and the one with both members: exactly one of power and decay has to
  // be present.
  const std::string fade = R"(expected { "power": number } or { "decay": seconds })";
  // Some rows fix which problem is reported first: {"type": "noise"} lacks burst, filter and
  // level, and burst is named. Seeds are judged in two steps. 1.0 and 9223372036854775808, which
  // is 2^63 and too large for a signed 64-bit integer, do not count as integers (code 4);
  // 2147483648 does, but exceeds the 32-bit range (code 5).
  const std::vector<Case> cases = {
      {&kTine, source(kTine, R"("gain": 1)"),
       {3, "$.x.gain", "unknown field 'gain' (allowed: type, enabled, burst, filter, level, start)"}},
      {&kStrings, source(kStrings, R"("start": "release")"),
       {14, "$.x.start", "only a tine voice's damper (its second noise source) starts at the release"}},
      {&kTine, source(kTine, R"("start": "later")"), {4, "$.x.start", "'later' is not one of: onset, release"}},
      {&kStrings, source(kStrings, R"("enabled": 1)"),
       {14, "$.x.enabled", "this voice family always plays its noise source (set its level instead)"}},
      {&kTonewheel, source(kTonewheel, R"("enabled": 2)"), {5, "$.x.enabled", "2 is outside 0..=1"}},
      {&kTine, R"({"type": "noise"})", {2, "$.x.burst", "required field 'burst' is missing"}},
      {&kTine, source(kTine, "", R"("fade": {"power": 1}, "random": "host")"),
       {2, "$.x.burst.seconds", "required field 'seconds' is missing"}},
      {&kTine, source(kTine, "", R"("seconds": 0, "fade": {"power": 1}, "random": "host")"),
       {5, "$.x.burst.seconds", "0 is outside 0.0001..=1"}},
      {&kTine, source(kTine, "", R"("seconds": 0.1, "round": "up", "fade": {"power": 1}, "random": "host")"),
       {4, "$.x.burst.round", "'up' is not one of: floor, ceil"}},
      {&kTine, source(kTine, "", R"("seconds": 0.1, "fade": {}, "random": "host")"), {4, "$.x.burst.fade", fade}},
      {&kTine, source(kTine, "", R"("seconds": 0.1, "fade": {"power": 2, "decay": 0.1}, "random": "host")"),
       {4, "$.x.burst.fade", fade}},
      {&kTine, source(kTine, "", R"("seconds": 0.1, "fade": {"decay": 0}, "random": "host")"),
       {5, "$.x.burst.fade.decay", "0 is outside 0.00001..=10"}},
      {&kTine, source(kTine, "", R"("seconds": 0.1, "fade": {"power": 17}, "random": "host")"),
       {5, "$.x.burst.fade.power", "17 is outside 0..=16"}},
      {&kTine, source(kTine, "", R"("seconds": 0.1, "fade": {"power": 1, "curve": 1}, "random": "host")"),
       {3, "$.x.burst.fade.curve", "unknown field 'curve' (allowed: power, decay)"}},
      {&kTine, source(kTine, "", R"("seconds": 0.1, "fade": {"power": 1})"),
       {2, "$.x.burst.random", "required field 'random' is missing"}},
      {&kStrings, source(kStrings, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": "seed")"),
       {4, "$.x.burst.random", "'seed' is not one of: host"}},
      {&kStrings, source(kStrings, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": 7)"),
       {4, "$.x.burst.random", R"(expected "host" or { "seed": integer })"}},
      {&kStrings, source(kStrings, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": {})"),
       {2, "$.x.burst.random.seed", "required field 'seed' is missing"}},
      {&kStrings, source(kStrings, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": {"seed": 1.0})"),
       {4, "$.x.burst.random.seed", "expected an integer seed"}},
      {&kStrings, source(kStrings, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": {"seed": "1"})"),
       {4, "$.x.burst.random.seed", "expected an integer seed"}},
      {&kStrings, source(kStrings, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": {"seed": 9223372036854775808})"),
       {4, "$.x.burst.random.seed", "expected an integer seed"}},
      {&kStrings, source(kStrings, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": {"seed": 2147483648})"),
       {5, "$.x.burst.random.seed", "2147483648 is outside the 32-bit seed range"}},
      {&kStrings, source(kStrings, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": {"seed": -2147483649})"),
       {5, "$.x.burst.random.seed", "-2147483649 is outside the 32-bit seed range"}},
      {&kStrings, source(kStrings, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": {"seed": 1, "x": 1})"),
       {3, "$.x.burst.random.x", "unknown field 'x' (allowed: seed)"}},
      {&kStrings, source(kStrings, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": "host")"),
       {14, "$.x.burst.random", R"(this family's noise is seeded: write { "seed": integer })"}},
      {&kTine, source(kTine, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": {"seed": 1})"),
       {14, "$.x.burst.random", R"(this family's noise comes from the host: write "host")"}},
      // A malformed seed is reported before the mismatch with the family.
      {&kTine, source(kTine, "", R"("seconds": 0.1, "fade": {"power": 1}, "random": {"seed": 1.5})"),
       {4, "$.x.burst.random.seed", "expected an integer seed"}},
      {&kTine, source(kTine, "", "", R"({"type": "lowpass", "cutoff": 100})"),
       {14, "$.x.filter.type", "'lowpass' is not one of: bandpass (this family's noise filter has a fixed kind)"}},
      {&kTine, source(kTine, "", "", R"({"frequency": 100})"),
       {2, "$.x.filter.type", "required field 'type' is missing"}},
      {&kTine, source(kTine, "", "", R"("bandpass")"), {4, "$.x.filter", "expected an object, found a string"}},
      {&kTine, source(kTine, "", "", R"({"type": "bandpass", "frequency": 100001})"),
       {5, "$.x.filter.frequency", "100001 is outside 0..=100000"}},
      {&kStrings, R"({"type": "noise", "burst": {"seconds": 0.1, "fade": {"power": 1}, "random": {"seed": 1}},
                     "filter": {"type": "lowpass", "cutoff": 100}})",
       {2, "$.x.level", "required field 'level' is missing"}},
      {&kStrings, source(kStrings, R"("level": 5)"), {5, "$.x.level", "5 is outside 0..=4"}},
  };
  for (const Case& c : cases) {
    const Read r = read(*c.family, c.source);
    ASSERT_FALSE(r.plan.has_value()) << c.family->name << " " << c.source;
    EXPECT_EQ(r.plan.error(), c.expected) << c.family->name << " " << c.source;
  }
}

TEST(NoiseSource, Plans) {
  {
    const Read r = read(kTine, source(kTine, R"("start": "release")",
                                      R"("seconds": 0.01, "round": "ceil", "fade": {"decay": 0.002}, "random": "host")"));
    ASSERT_TRUE(r.plan.has_value()) << r.plan.error().display();
    EXPECT_TRUE(r.plan->starts_at_release);
    EXPECT_FALSE(r.plan->enabled.has_value());
    // Fade holds one number and a kind that tells whether it is a power or a decay time. A host
    // random source has no seed of its own and carries 0.
    EXPECT_EQ(r.plan->burst, (NoiseBurst{0.01, Round::Ceil, Fade{Fade::Kind::Decay, 0.002}, Random{Random::Kind::Host, 0}}));
    // level and frequency are indexes, not numbers; the paths show that each leads to the
    // parameter made from its own member.
    EXPECT_EQ(r.compiler.params[r.plan->filter.frequency].path, "$.x.filter.frequency");
    EXPECT_EQ(r.compiler.params[r.plan->level].path, "$.x.level");
  }
  {
    const Read r = read(kTine, source(kTine, R"("start": "onset")"));
    ASSERT_TRUE(r.plan.has_value());
    EXPECT_FALSE(r.plan->starts_at_release);
  }
  {
    // These values sit at the edge of their ranges: 1 is the longest burst, 0 the lowest power,
    // and the seed is the smallest 32-bit integer.
    const Read r = read(kStrings, source(kStrings, "", R"("seconds": 1, "fade": {"power": 0}, "random": {"seed": -2147483648})"));
    ASSERT_TRUE(r.plan.has_value()) << r.plan.error().display();
    EXPECT_FALSE(r.plan->enabled.has_value());
    // The source gives no "round", which then becomes Floor. The seed is written as a subtraction
    // because 2147483648 does not fit a 32-bit int, and a minus sign applies only after the
    // literal has its type.
    EXPECT_EQ(r.plan->burst,
              (NoiseBurst{1, Round::Floor, Fade{Fade::Kind::Power, 0}, Random{Random::Kind::Seed, -2147483647 - 1}}));
  }
  {
    // The click's "enabled" defaults to a constant 1 at the path it would have had.
    const Read r = read(kTonewheel, source(kTonewheel));
    ASSERT_TRUE(r.plan.has_value()) << r.plan.error().display();
    ASSERT_TRUE(r.plan->enabled.has_value());
    const compile::Param& enabled = r.compiler.params[*r.plan->enabled];
    EXPECT_EQ(enabled.path, "$.x.enabled");
    EXPECT_EQ(enabled.constant(), 1.0);
    // The family's range reaches the parameter. A highpass fills this frequency field from its
    // "cutoff" member, a bandpass from "frequency".
    EXPECT_EQ(r.compiler.params[r.plan->filter.frequency].range, Range::zero_to_nyquist());
  }
}

// The kind decides the members: lowpass and highpass take "cutoff", bandpass and the shelves take
// "frequency", and a shelf also requires "gain_db". q may be left out.
TEST(FilterBlock, MembersByKind) {
  struct Case {
    std::string kind;
    std::string block;
    std::optional<DefinitionError> expected;
  };
  // A constant is checked against its range at once, as -41 shows. The expression "b * 6" has no
  // value yet, so it is accepted here and its range can matter only at evaluation.
  const std::vector<Case> cases = {
      {"lowpass", R"({"type": "lowpass", "frequency": 100})",
       DefinitionError(3, "$.x.frequency", "unknown field 'frequency' (allowed: type, cutoff, q)")},
      {"highpass", R"({"type": "highpass", "cutoff": 100, "q": 0.5})", std::nullopt},
      {"bandpass", R"({"type": "bandpass", "frequency": 100, "gain_db": 1})",
       DefinitionError(3, "$.x.gain_db", "unknown field 'gain_db' (allowed: type, frequency, q)")},
      {"low_shelf", R"({"type": "low_shelf", "frequency": 100})",
       DefinitionError(2, "$.x.gain_db", "required field 'gain_db' is missing")},
      {"high_shelf", R"({"type": "high_shelf", "frequency": 100, "gain_db": -41})",
       DefinitionError(5, "$.x.gain_db", "-41 is outside -40..=40")},
      {"high_shelf", R"({"type": "high_shelf", "frequency": 100, "gain_db": "b * 6"})", std::nullopt},
      {"bandpass", R"({"type": "bandpass"})", DefinitionError(2, "$.x.frequency", "required field 'frequency' is missing")},
      {"bandpass", R"({"type": "bandpass", "frequency": 100, "q": 0})",
       DefinitionError(5, "$.x.q", "0 is outside 0.0001..=40")},
      {"bandpass", R"({"type": "bandpass", "frequency": "heard"})",
       DefinitionError(8, "$.x.frequency",
                       "unknown identifier 'heard' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, "
                       "key_hash, rand, rand2, rand3)")},
  };
  for (const Case& c : cases) {
    // A new compiler has no declared macros or values, which is why the allowed names in the last
    // case end with rand3.
    Compiler compiler;
    const json::Value doc = *json::parse(R"({"x": )" + c.block + "}");
    const auto r = filter(compiler, *json::root(doc).map()->req("x"), c.kind);
    if (c.expected) {
      ASSERT_FALSE(r.has_value()) << c.block;
      EXPECT_EQ(r.error(), *c.expected) << c.block;
    } else {
      EXPECT_TRUE(r.has_value()) << c.block << ": " << r.error().display();
    }
  }
}

TEST(FilterBlock, Evaluation) {
  // Both filters go through one compiler, so their indexes refer to the same list and one
  // instrument can evaluate both.
  Compiler compiler;
  const json::Value doc = *json::parse(R"({"a": {"type": "bandpass", "frequency": "hz * 2"},
      "b": {"type": "low_shelf", "frequency": 200, "q": 2, "gain_db": "-6 * v"}})");
  const json::Obj root = *json::root(doc).map();
  const auto bandpass = filter(compiler, *root.req("a"), "bandpass");
  const auto shelf = filter(compiler, *root.req("b"), "low_shelf");
  ASSERT_TRUE(bandpass.has_value() && shelf.has_value());
  // The bandpass's gain is a constant 0 named after the member it lacks.
  EXPECT_EQ(compiler.params[bandpass->gain_db].path, "$.a.gain_db");
  EXPECT_EQ(compiler.params[bandpass->gain_db].range, Range::fixed(-40, 40));

  compile::CompiledInstrument instrument;
  // Indexes are positions in this list, so it is copied whole and in order.
  instrument.params = compiler.params;
  expr::Variables vars{};
  vars[0] = 0.5;
  vars[2] = 440;
  // hz * 2 is 880, the omitted q becomes 0.707, and for the shelf -6 * v at v = 0.5 gives -3.
  EXPECT_EQ(bandpass->evaluate(instrument, vars, true, 48000), (FilterValues{880, 0.707, 0}));
  EXPECT_EQ(shelf->evaluate(instrument, vars, true, 48000), (FilterValues{200, 2, -3}));

  vars[2] = 60000;  // 120000 Hz: clamped into 0..=100000, refused when strict
  // The sample rate does not lower this limit: 100000 lies far above half of 48000 and is still
  // returned, because the range is fixed.
  EXPECT_EQ(bandpass->evaluate(instrument, vars, false, 48000), (FilterValues{100000, 0.707, 0}));
  // The error carries the parameter's index and the value before clamping.
  EXPECT_EQ(bandpass->evaluate(instrument, vars, true, 48000),
            std::unexpected(compile::NoteError::out_of_range(bandpass->frequency, 120000)));
}

}  // namespace
}  // namespace tesk::blocks
