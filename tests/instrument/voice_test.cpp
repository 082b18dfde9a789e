/*
 * Plans whole voices and checks how far each one gets before it is refused, since every voice
 * planned here ends in an error. The planner checks the members, then the velocity, then the first
 * source, whose word selects a renderer family; next comes the instrument scope and last the
 * family's own planner. The message therefore tells which step stopped the voice. Separate tests
 * cover the mapping from words to families and the text form of costs.
 */
#include "instrument/compile/voice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tesk::compile {
namespace {

const std::string kTypes =
    "modal, samples, drawbars, percussion, fm, string, oscillator, noise, resonator_piano, drum_kit, partials, bowed";

// Scope defaults to an empty plan, which families without modulators accept. The compiler is
// local, so the parameters it gathers are dropped on return.
json::Result<PlannedVoice> plan(const std::string& voice, const blocks::ScopePlan& scope = {}) {
  const json::Value doc = *json::parse(R"({"voice": )" + voice + "}");
  Compiler compiler;
  return voice_plan(compiler, *json::root(doc).map()->req("voice"), scope);
}

// A comma follows the given members, so they must not be empty. The modal source has a type but no
// modes: enough to pass the checks on the source list, yet certain to stop in the family's
// planner.
std::string with_sources(const std::string& members) { return "{" + members + R"(, "sources": [{"type": "modal"}]})"; }

// A family without a planner in this build answers at the first source's type, after every
// member this step reads has passed.
DefinitionError unplanned(const std::string& word) {
  return {14, "$.voice.sources[0].type", "'" + word + "' (no renderer family compiles this source type yet)"};
}

TEST(VoicePlan, Refusals) {
  struct Case {
    std::string voice;
    DefinitionError expected;
  };
  // Limits are tested one by one before the pair is compared: 0.8 and 0.2 are each in range, so
  // that error is placed on velocity itself, while equal limits pass. An empty velocity object is
  // fine because its three members are optional. Both noise and oscillator are known types but
  // cannot come first, so they get a message of their own instead of the list of words.
  const std::vector<Case> cases = {
      {"[]", {4, "$.voice", "expected an object, found an array"}},
      // Members are checked before the velocity is looked at.
      {R"({"gain": 1, "velocity": {"min": 2}})",
       {3, "$.voice.gain",
        "unknown field 'gain' (allowed: velocity, sources, chain, envelope, ends, parameter_start)"}},
      {with_sources(R"("velocity": {"curve": 1})"),
       {3, "$.voice.velocity.curve", "unknown field 'curve' (allowed: min, max, response)"}},
      {with_sources(R"("velocity": 0.5)"), {4, "$.voice.velocity", "expected an object, found a number"}},
      // The response is read before a bad min.
      {with_sources(R"("velocity": {"response": "off", "min": 2})"),
       {4, "$.voice.velocity.response", "'off' is not one of: on, ignored"}},
      {with_sources(R"("velocity": {"min": 1.5})"), {5, "$.voice.velocity.min", "1.5 is outside 0..=1"}},
      {with_sources(R"("velocity": {"max": -0.1})"), {5, "$.voice.velocity.max", "-0.1 is outside 0..=1"}},
      {with_sources(R"("velocity": {"min": "0.2"})"),
       {4, "$.voice.velocity.min", "expected a number, found a string"}},
      {with_sources(R"("velocity": {"min": 0.8, "max": 0.2})"), {5, "$.voice.velocity", "velocity min is above max"}},
      {R"({})", {2, "$.voice.sources", "required field 'sources' is missing"}},
      {R"({"sources": []})", {5, "$.voice.sources", "at least one source is required"}},
      {R"({"sources": {}})", {4, "$.voice.sources", "expected an array, found an object"}},
      {R"({"sources": ["modal"]})", {4, "$.voice.sources[0]", "expected an object, found a string"}},
      {R"({"sources": [{"ratio": 1}]})", {2, "$.voice.sources[0].type", "required field 'type' is missing"}},
      {R"({"sources": [{"type": "sine"}]})",
       {14, "$.voice.sources[0].type",
        "'sine' is not one of: " + kTypes + " (no renderer family compiles this source type yet)"}},
      {R"({"sources": [{"type": 3}]})",
       {14, "$.voice.sources[0].type",
        "expected a string, found a number (no renderer family compiles this source type yet)"}},
      {R"({"sources": [{"type": "noise"}]})",
       {14, "$.voice.sources[0].type",
        "a voice starts with a modal, samples, drawbars, fm, string, resonator_piano or drum_kit source; 'noise' "
        "follows a drawbars, fm or string source"}},
      {R"({"sources": [{"type": "oscillator"}]})",
       {14, "$.voice.sources[0].type",
        "a voice starts with a modal, samples, drawbars, fm, string, resonator_piano or drum_kit source; "
        "'oscillator' follows an fm or string source"}},
      // Only the first source is examined here.
      {R"({"sources": [{"type": "fm"}, {"type": "sine"}]})", unplanned("fm")},
      // Accepted velocity settings reach the family's planner.
      {with_sources(R"("velocity": {})"), {2, "$.voice.sources[0].modes", "required field 'modes' is missing"}},
      {with_sources(R"("velocity": {"min": 0.5, "max": 0.5, "response": "ignored"})"),
       {2, "$.voice.sources[0].modes", "required field 'modes' is missing"}},
  };
  for (const Case& c : cases) {
    const auto r = plan(c.voice);
    ASSERT_FALSE(r.has_value()) << c.voice;
    EXPECT_EQ(r.error(), c.expected) << c.voice;
  }
}

TEST(VoicePlan, ScopeRefusedByFamiliesThatReadNone) {
  // Built by hand, so names and count have to be set to agree. The path keeps its default, and the
  // refusal still points at $.instrument.
  blocks::ScopePlan scope;
  scope.names = {"wobble"};
  scope.count = 1;
  const DefinitionError refused{14, "$.instrument", "this voice family reads no instrument-scope modulators"};
  // None of these sources has the members its family needs, as modal without modes showed above.
  // Getting the scope refusal instead proves that the scope is checked before the family's planner
  // runs.
  for (const char* word : {"modal", "samples", "drawbars", "percussion", "resonator_piano", "drum_kit", "partials",
                           "bowed"}) {
    const auto r = plan(R"({"sources": [{"type": ")" + std::string(word) + R"("}]})", scope);
    ASSERT_FALSE(r.has_value()) << word;
    EXPECT_EQ(r.error(), refused) << word;
  }
  // The tine and strings families read the scope: they get past it to their planners.
  for (const char* word : {"fm", "string"}) {
    const auto r = plan(R"({"sources": [{"type": ")" + std::string(word) + R"("}]})", scope);
    ASSERT_FALSE(r.has_value()) << word;
    EXPECT_EQ(r.error(), unplanned(word)) << word;
  }
}

TEST(VoicePlan, FamilyOfEachWord) {
  struct Case {
    const char* word;
    std::optional<Family> family;
  };
  // The match is exact: a capital letter or a trailing space finds nothing. Several words can
  // share a family, and the word percussion belongs to Tonewheel, while Family::Percussion is
  // reached through drum_kit. The two types that cannot start a voice have no family.
  const std::vector<Case> cases = {
      {"modal", Family::Modal},           {"partials", Family::Modal},       {"bowed", Family::Modal},
      {"samples", Family::Sampled},       {"drawbars", Family::Tonewheel},   {"percussion", Family::Tonewheel},
      {"fm", Family::Tine},               {"string", Family::Strings},       {"resonator_piano", Family::Resonator},
      {"drum_kit", Family::Percussion},   {"oscillator", std::nullopt},      {"noise", std::nullopt},
      {"Modal", std::nullopt},            {"modal ", std::nullopt},          {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(family_of(c.word), c.family) << c.word;
  // The plan union's index is the family number.
  EXPECT_EQ(family(VoicePlan(std::in_place_index<3>)), Family::Tine);
  // Moving an entry in either the union or the enum without the other would break the pairing that
  // family relies on.
  EXPECT_EQ(family(VoicePlan(std::in_place_index<6>)), Family::Percussion);
}

TEST(CostText, TwoDecimalsAlways) {
  // Costs are whole hundredths. The part below one is padded to two digits, so 5 reads 0.05 and
  // not 0.5, and the largest 32-bit value keeps all its digits.
  EXPECT_EQ(cost::shown(5), "0.05");
  EXPECT_EQ(cost::shown(4800), "48.00");
  EXPECT_EQ(cost::shown(3421), "34.21");
  EXPECT_EQ(cost::shown(10), "0.10");
  EXPECT_EQ(cost::shown(0), "0.00");
  EXPECT_EQ(cost::shown(4294967295u), "42949672.95");
}

}  // namespace
}  // namespace tesk::compile
