/*
 * Checks that a chain is probed before it is accepted: expressions are evaluated over pad
 * positions, sample rates and macro settings, and the first result that fails or leaves its range
 * becomes the error. Sample rate is the outermost of the inputs named in a message, then x, with y
 * innermost, so the reported point is predictable. Constants are refused as soon as they are read.
 * The tests go through compile_sections where they can, and call Builder directly for macro sets
 * and for names that helper would not supply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/instrument/chain_documents.h"

namespace tesk::chain::test {
namespace {

// No error means the block must compile. An error with an empty message has only its kind and path
// compared.
struct ProbeCase {
  std::string block;
  std::optional<DefinitionError> error;
};

TEST(ChainProbe, ValuesAndExpressions) {
  const std::string at = "$.attitude.chain[0]";
  // The pad moves in quarters: x * 100 passes at 0 and is already 25 at x = 0.25, while x * 2
  // holds until 0.75 gives 1.5. The clamp fails once x passes its upper bound of 0.6. Ranges
  // include their ends, so a gain of 24 and a pan of -1 are accepted.
  const ProbeCase cases[] = {
      // Constants, written or folded, are held to the range when read.
      {R"({"type": "gain", "gain_db": 30})", DefinitionError(5, at + ".gain_db", "30 is outside -60..=24")},
      {R"({"type": "gain", "gain_db": "10 * 3"})", DefinitionError(5, at + ".gain_db", "30 is outside -60..=24")},
      {R"({"type": "gain", "gain_db": 24, "pan": -1, "mix": "0.5 + 0.5"})", std::nullopt},
      {R"({"type": "gain", "mix": "x"})", std::nullopt},
      {R"({"type": "gain", "gain_db": "x * 100"})",
       DefinitionError(5, at + ".gain_db",
                       "evaluates to 25 at x = 0.25, y = 0, sr = 44100; gain_db takes -60..=24 dB")},
      // A unitless range ends with the separating space.
      {R"({"type": "gain", "mix": "x * 2"})",
       DefinitionError(5, at + ".mix", "evaluates to 1.5 at x = 0.75, y = 0, sr = 44100; mix takes 0..=1 ")},
      // y is the innermost input: x = 0 comes first whatever the expression reads.
      {R"({"type": "gain", "pan": "y * 8 - 0.5"})",
       DefinitionError(5, at + ".pan", "evaluates to 1.5 at x = 0, y = 0.25, sr = 44100; pan takes -1..=1 ")},
      {R"({"type": "delay", "time": "1 / x"})", DefinitionError(10, at + ".time", "NonFinite at x = 0, y = 0, sr = 44100")},
      {R"j({"type": "gain", "mix": "clamp(0.5, x, 0.6)"})j",
       DefinitionError(10, at + ".mix", "ClampBounds at x = 0.75, y = 0, sr = 44100")},
      // Every sample rate is tried after every pad position of the one before.
      {R"({"type": "delay", "time": "sr / 48000"})",
       DefinitionError(5, at + ".time", "evaluates to 4 at x = 0, y = 0, sr = 192000; time takes 0.01..=2 s")},
      {R"({"type": "gain", "gain_db": "key"})", DefinitionError(8, at + ".gain_db", "")},
      {R"({"type": "gain", "gain_db": "drive"})", DefinitionError(8, at + ".gain_db", "")},
      {R"({"type": "gain", "gain_db": "x +"})", DefinitionError(7, at + ".gain_db", "")},
      {R"j({"type": "gain", "gain_db": "min(x)"})j", DefinitionError(9, at + ".gain_db", "")},
      {R"({"type": "gain", "gain_db": {"base": 1}})",
       DefinitionError(4, at + ".gain_db", "expected a number or an expression string")},
  };
  for (const ProbeCase& c : cases) {
    const auto chain = compile_sections(attitude(c.block));
    if (!c.error) {
      EXPECT_TRUE(chain.has_value()) << c.block << ": " << chain.error().display();
    } else if (c.error->message.empty()) {
      // The expression language words its own refusals; only the kind and place are ours.
      ASSERT_FALSE(chain.has_value()) << c.block;
      EXPECT_EQ(chain.error().kind, c.error->kind) << c.block << ": " << chain.error().display();
      EXPECT_EQ(chain.error().path, c.error->path) << c.block;
    } else {
      EXPECT_EQ(chain.error(), *c.error) << c.block;
    }
  }
}

TEST(ChainProbe, TheFirstFailingParameterIsReported) {
  // Each parameter is probed over all points before the next one. The environment's 1 / x would
  // fail at x = 0, earlier in the grid than the 0.75 where the attitude's mix fails, yet the mix
  // is reported.
  EXPECT_EQ(refusal(R"({"attitude": {"chain": [{"type": "gain", "mix": "x * 2"}]},
                        "environment": {"chain": [{"type": "gain", "gain_db": "1 / x"}]}})")
                .path,
            "$.attitude.chain[0].mix");
  // Body parameters are named after the body, but their paths are where they stand.
  EXPECT_EQ(refusal(R"({"body": {"chain": [{"type": "gain", "pan": "x * 4"}]}})").path, "$.body.chain[0].pan");
}

TEST(ChainProbe, MacroSetsVisitEveryMacroAtItsEnds) {
  const std::vector<compile::MacroSpec> macros = {macro("a", -1, 2, 0.5), macro("b", 10, 20, 15)};
  const std::vector<MacroSet> sets = Builder::macro_sets(macros);
  // The order is all defaults, then each macro at its minimum and maximum with the others at
  // default, then all minimums and all maximums: 2n + 3 sets, 7 for two macros. Mixed corners such
  // as {-1, 20} are not visited.
  const std::vector<std::array<double, 2>> expected = {
      {0.5, 15}, {-1, 15}, {2, 15}, {0.5, 10}, {0.5, 20}, {-1, 10}, {2, 20},
  };
  ASSERT_EQ(sets.size(), expected.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(sets[i][0], expected[i][0]) << i;
    EXPECT_EQ(sets[i][1], expected[i][1]) << i;
    // Slots beyond the given macros stay at 0.
    for (std::size_t k = 2; k < kMacros; ++k) EXPECT_EQ(sets[i][k], 0.0);
  }
  // With no macros the 2n + 3 rule still leaves three sets, all zero.
  EXPECT_EQ(Builder::macro_sets({}), (std::vector<MacroSet>(3, MacroSet{})));
}

TEST(ChainProbe, MacrosAreProbedAtTheirEnds) {
  const std::vector<compile::MacroSpec> drive = {macro("drive", 0, 10, 5)};
  // 15 at the default, 30 at the maximum.
  EXPECT_EQ(refusal(attitude(R"({"type": "gain", "gain_db": "drive * 3"})"), drive),
            DefinitionError(5, "$.attitude.chain[0].gain_db",
                            "evaluates to 30 at x = 0, y = 0, sr = 44100; gain_db takes -60..=24 dB"));
  // 10 * 2.4 = 24 reaches the limit without passing it.
  EXPECT_TRUE(compile_sections(attitude(R"({"type": "gain", "gain_db": "drive * 2.4"})"), drive).has_value());
  // Names with other slots (a document's values) are not in a chain's scope.
  const auto value = json::parse(attitude(R"({"type": "gain", "gain_db": "level"})"));
  // compile_sections offers macro names only, so the builder gets this one directly. It knows the
  // name and still refuses it for its slot.
  Builder builder(std::vector<expr::Name>{{"level", static_cast<std::uint8_t>(expr::kValueSlot)}}, {});
  const auto read = builder.section(Field::Attitude, *json::root(*value).map()->get("attitude"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, DefinitionError::UnknownName);
}

TEST(ChainProbe, OneTrackKeyPerChain) {
  // The notes key between the two track keys shows that other key sources do not count, and the
  // dynamic eq shares the limit with the compressors.
  const auto keyed = [](int a, int b) {
    return attitude(R"({"type": "compressor", "key": {"track": )" + std::to_string(a) +
                    R"(}}, {"type": "compressor", "key": "notes"},
                       {"type": "dynamic_eq", "bands": [{"shape": "peak"}], "key": {"track": )" +
                    std::to_string(b) + "}}");
  };
  EXPECT_TRUE(compile_sections(keyed(2, 2)).has_value());
  // The conflict lies between two blocks, so the error points at the document root and not at
  // either of them.
  EXPECT_EQ(refusal(keyed(2, 3)), DefinitionError(14, "$", "a chain listens to at most one track key"));
}

}  // namespace
}  // namespace tesk::chain::test
