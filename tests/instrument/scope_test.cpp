/*
 * Feeds small JSON documents to the instrument-scope compiler and checks either the finished plan
 * or the exact number, path and message of the refusal. Text goes through read, which passes the
 * root object and two already taken names to scope. Plans that come back are then handed to
 * modulated, unmodulated and unused_scope, which judge a single parameter site against them.
 * Several refused documents hold more than one fault, so the cases fix the order of the checks as
 * well as their wording.
 */
#include "instrument/compile/scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesk::blocks {
namespace {

// The document's declared macro and value names.
const std::vector<expr::Name> kNames = {{"tone", 14}, {"depth", 22}};

// Parsing and the root lookup are dereferenced unchecked, so root_text must be well-formed JSON
// with an object at the top; only faults below that level can be tested here. The parsed document
// is gone when this returns, and the callers still use the plan or error afterwards.
json::Result<ScopePlan> read(const std::string& root_text) {
  const json::Value doc = *json::parse(root_text);
  return scope(*json::root(doc).map(), kNames);
}

// The list is pasted in as raw JSON, so a caller can also pass something that is not an array,
// such as {}.
std::string modulators(const std::string& list) { return R"({"instrument": {"modulators": )" + list + "}}"; }

// Leaves out shape, which is optional; a test that needs a valid LFO and nothing more uses this.
const std::string kSine = R"({"rate": 1, "depth": 1})";

TEST(ScopePlan, Refusals) {
  struct Case {
    std::string root;
    DefinitionError expected;
  };
  const std::string m0 = "$.instrument.modulators[0]";
  // Where a case has two faults, the expected one shows which check runs first. An unknown field
  // beats an empty lfos list, and a missing, malformed or taken name beats missing lfos. In the
  // duplicate case the first w needs a complete LFO, or its own lfos error would be reported
  // before the second w is reached. A shape of the wrong type is numbered 14, although a wrong
  // type elsewhere is 4.
  const std::vector<Case> cases = {
      {R"({"instrument": []})", {4, "$.instrument", "expected an object, found an array"}},
      {R"({"instrument": {"lfo": 1}})", {3, "$.instrument.lfo", "unknown field 'lfo' (allowed: modulators)"}},
      {modulators("{}"), {4, "$.instrument.modulators", "expected an array, found an object"}},
      // The count is tested before the bad name of the first modulator.
      {modulators(R"([{"name": "Bad"}, {}, {}])"),
       {12, "$.instrument.modulators", "3 modulators; an instrument scope holds at most 2"}},
      {modulators(R"([{"name": "a", "lfos": [], "gain": 1}])"),
       {3, m0 + ".gain", "unknown field 'gain' (allowed: name, lfos)"}},
      {modulators(R"([{"lfos": []}])"), {2, m0 + ".name", "required field 'name' is missing"}},
      {modulators(R"([{"name": "Wobble"}])"),
       {4, m0 + ".name", "modulator name 'Wobble' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"}},
      {modulators(R"([{"name": "v"}])"), {6, m0 + ".name", "'v' is already a built-in, macro, value or modulator name"}},
      {modulators(R"([{"name": "tone"}])"), {6, m0 + ".name", "'tone' is already a built-in, macro, value or modulator name"}},
      {modulators(R"([{"name": "depth"}])"), {6, m0 + ".name", "'depth' is already a built-in, macro, value or modulator name"}},
      {modulators(R"([{"name": "w", "lfos": [)" + kSine + R"(]}, {"name": "w"}])"),
       {6, "$.instrument.modulators[1].name", "'w' is already a built-in, macro, value or modulator name"}},
      {modulators(R"([{"name": "w"}])"), {2, m0 + ".lfos", "required field 'lfos' is missing"}},
      {modulators(R"([{"name": "w", "lfos": []}])"), {5, m0 + ".lfos", "a modulator sums 1 to 2 LFOs"}},
      {modulators(R"([{"name": "w", "lfos": [)" + kSine + "," + kSine + "," + kSine + "]}]"),
       {5, m0 + ".lfos", "a modulator sums 1 to 2 LFOs"}},
      {modulators(R"([{"name": "w", "lfos": [{"shape": "triangle", "rate": 1, "depth": 1}]}])"),
       {14, m0 + ".lfos[0].shape", "'triangle' is not one of: sine (instrument LFOs are sines)"}},
      {modulators(R"([{"name": "w", "lfos": [{"shape": 1, "rate": 1, "depth": 1}]}])"),
       {14, m0 + ".lfos[0].shape", "expected a string, found a number (instrument LFOs are sines)"}},
      {modulators(R"([{"name": "w", "lfos": [{"rate": 0, "depth": 1}]}])"),
       {5, m0 + ".lfos[0].rate", "0 is outside 0.001..=40"}},
      {modulators(R"([{"name": "w", "lfos": [{"rate": 1, "depth": 2400.5}]}])"),
       {5, m0 + ".lfos[0].depth", "2400.5 is outside -2400..=2400"}},
      {modulators(R"([{"name": "w", "lfos": [{"rate": 1}]}])"), {2, m0 + ".lfos[0].depth", "required field 'depth' is missing"}},
      {modulators(R"([{"name": "w", "lfos": [{"rate": 1, "depth": 1, "phase": 0}]}])"),
       {3, m0 + ".lfos[0].phase", "unknown field 'phase' (allowed: shape, rate, depth)"}},
  };
  for (const Case& c : cases) {
    const auto r = read(c.root);
    // Stops the whole test at an accepted document, because reading error() from a result that
    // holds a plan is undefined.
    ASSERT_FALSE(r.has_value()) << c.root;
    EXPECT_EQ(r.error(), c.expected) << c.root;
  }
}

TEST(ScopePlan, EmptyScopes) {
  // A missing scope, a scope without modulators and an empty list must all give the same plan,
  // with the path filled in even though the first document has no such member.
  for (const char* root : {"{}", R"({"instrument": {}})", R"({"instrument": {"modulators": []}})"}) {
    const auto r = read(root);
    ASSERT_TRUE(r.has_value()) << root;
    EXPECT_EQ(r->count, 0u);
    EXPECT_TRUE(r->names.empty());
    EXPECT_EQ(r->path, "$.instrument");
    EXPECT_TRUE(r->modulators[0] == scope::Modulator{} && r->modulators[1] == scope::Modulator{});
  }
}

TEST(ScopePlan, SlotsAndSwing) {
  // Uses the limits themselves: rates 40 and 0.001 and depth -2400 must be accepted, since both
  // ends of each range are inclusive.
  const auto r = read(modulators(R"([
      {"name": "wobble", "lfos": [{"shape": "sine", "rate": 40, "depth": 3}, {"rate": 0.001, "depth": -5}]},
      {"name": "sway", "lfos": [{"rate": 0.1, "depth": -2400}]}])"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->names, (std::vector<std::string>{"wobble", "sway"}));
  EXPECT_EQ(r->count, 2u);
  EXPECT_EQ(r->modulators[0].count, 2u);
  EXPECT_EQ(r->modulators[0].slots[1].rate, 0.001f);
  EXPECT_EQ(r->modulators[0].slots[1].depth, -5.0f);
  EXPECT_EQ(r->modulators[1].count, 1u);
  // The second modulator has one LFO, so its other slot must stay zero.
  EXPECT_EQ(r->modulators[1].slots[1].rate, 0.0f);
  EXPECT_EQ(r->modulators[1].slots[1].depth, 0.0f);
  // The engine's record takes the slots unchanged, and accepts them.
  const scope::ScopeProfile profile = r->profile();
  EXPECT_EQ(profile.count, 2u);
  EXPECT_TRUE(profile.modulators[0] == r->modulators[0]);
  EXPECT_TRUE(profile.valid());
  // Swing is the sum of the depths without their signs: 3 and -5 give 8, not -2. A site with no
  // modulator has a swing of 0.
  EXPECT_EQ(r->swing(0), 8);
  EXPECT_EQ(r->swing(1), 2400);
  EXPECT_EQ(r->swing(std::nullopt), 0);
}

TEST(ScopePlan, ModulatedAndUnmodulatedSites) {
  // Both plans are copied out of their results and declared before the cases, which keep pointers
  // to them.
  const auto two = *read(modulators(R"([{"name": "wobble", "lfos": [)" + kSine + R"(]},
                                         {"name": "sway", "lfos": [)" + kSine + "]}]"));
  const auto none = *read("{}");
  struct Case {
    std::string site;
    const ScopePlan* scope;
    std::optional<DefinitionError> error;
    std::optional<std::size_t> modulator = std::nullopt;
  };
  // A bare value and an object with only base mean the same thing, and neither names a modulator.
  // The name sway resolves to 1, its place in the declared list. An expression written directly as
  // the site is reported at $.p, while one inside the object would carry the member's name in its
  // path.
  const std::vector<Case> cases = {
      {"0.2", &two, std::nullopt},
      {R"({"base": 0.2})", &two, std::nullopt},
      {R"({"base": "0.1 + v", "mod": "sway"})", &two, std::nullopt, 1},
      {R"({"base": 0.2, "mod": "drift"})", &two,
       DefinitionError(8, "$.p.mod", "no instrument modulator named 'drift' (declared: wobble, sway)")},
      {R"({"base": 0.2, "mod": "drift"})", &none,
       DefinitionError(8, "$.p.mod", "no instrument modulator named 'drift' (declared: none)")},
      {R"({"mod": "sway"})", &two, DefinitionError(2, "$.p.base", "required field 'base' is missing")},
      {R"({"base": 0.2, "mod": 1})", &two, DefinitionError(4, "$.p.mod", "expected a string, found a number")},
      {R"({"base": 0.2, "by": 1})", &two, DefinitionError(3, "$.p.by", "unknown field 'by' (allowed: base, mod)")},
      {R"({"base": 2})", &two, DefinitionError(5, "$.p.base", "2 is outside -1..=1")},
      {R"("heard")", &two,
       DefinitionError(8, "$.p",
                       "unknown identifier 'heard' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, key_hash, "
                       "rand, rand2, rand3)")},
  };
  for (const Case& c : cases) {
    const json::Value doc = *json::parse("{\"p\": " + c.site + "}");
    // A new compiler for each case keeps parameters from earlier sites out of the one whose index
    // is looked up below.
    compile::Compiler compiler;
    const auto r = modulated(compiler, *json::root(doc).map()->req("p"), *c.scope, compile::Range::fixed(-1, 1));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.site;
      EXPECT_EQ(r.error(), *c.error) << c.site;
    } else {
      ASSERT_TRUE(r.has_value()) << c.site << ": " << r.error().display();
      EXPECT_EQ(r->modulator, c.modulator) << c.site;
      EXPECT_EQ(compiler.params[r->param].range, compile::Range::fixed(-1, 1));
    }
  }

  const json::Value doc = *json::parse(R"({"level": {"base": 1}, "plain": 0.5})");
  const json::Obj root = *json::root(doc).map();
  compile::Compiler compiler;
  const std::string reason = "the envelope level is not modulated";
  // The object form is refused even without mod, and the caller's reason becomes the message word
  // for word.
  EXPECT_EQ(unmodulated(compiler, *root.req("level"), compile::Range::fixed(0, 4), reason).error(),
            DefinitionError(14, "$.level", reason));
  // Index 0 also shows that the refused level before it left no parameter behind in the shared
  // compiler.
  EXPECT_EQ(*unmodulated(compiler, *root.req("plain"), compile::Range::fixed(0, 4), reason), 0u);
  EXPECT_EQ(unused_scope(two), DefinitionError(14, "$.instrument", "this voice family reads no instrument-scope modulators"));
}

}  // namespace
}  // namespace tesk::blocks
