/*
 * Checks what a compiled chain offers at run time: default inputs, parameter values computed from
 * pads, macros and sample rate, lookups by field or path, the seed, and the steps to a running
 * chain. Values form one flat list in block order, each block owning a consecutive slice, and
 * several tests index into it. A chain is compiled once; values, spec and prepare then work from
 * it without changing it, and impulse files are loaded only when a spec is built. The tests pass
 * resolvers that record or refuse those loads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/instrument/chain_documents.h"

namespace tesk::chain::test {
namespace {

// A pad-driven attitude gain and an environment width that reads its own pad, the macros and sr.
constexpr std::string_view kPads = R"({
  "id": "tesk-pads",
  "attitude": {"axes": {"x": 0.3, "y": 0.7},
               "chain": [{"type": "gain", "gain_db": "-12 + 12 * x", "pan": "y - 0.5", "mix": 0.75}]},
  "environment": {"chain": [{"type": "width", "width": "x + y * tone", "bass_mono": "sr / 480"}]}
})";

// The range is 0 to 1 with default 0.5. As the first macro, tone takes slot 0 of the eight in
// ChainInputs.
const std::vector<compile::MacroSpec> kTone = {macro("tone", 0, 1, 0.5)};

TEST(CompiledChain, DefaultInputsComeFromTheSections) {
  const CompiledChain chain = compiled(kPads, kTone);
  const ChainInputs inputs = chain.default_inputs();
  // Slot 0 holds the attitude pad and slot 1 the environment pad. The environment names no axes,
  // so both of its axes start at 0.5.
  EXPECT_EQ(inputs.axes[0], (std::array<double, 2>{0.3, 0.7}));
  EXPECT_EQ(inputs.axes[1], (std::array<double, 2>{0.5, 0.5}));
  EXPECT_EQ(inputs.macros, (std::array<double, 8>{0.5, 0, 0, 0, 0, 0, 0, 0}));

  // A later section of a field gives that field's defaults.
  const auto value = json::parse(R"({"a": {"axes": {"x": 0.1}, "chain": []}, "b": {"axes": {"x": 0.9}, "chain": []}})");
  const auto root = json::root(*value).map();
  Builder builder({}, {});
  // The same field is added twice on purpose to set up the two different answers below.
  ASSERT_TRUE(builder.section(Field::Environment, *root->get("a")).has_value());
  ASSERT_TRUE(builder.section(Field::Environment, *root->get("b")).has_value());
  const auto twice = std::move(builder).finish("x", kChainBudget, "$");
  EXPECT_EQ((*twice)->default_inputs().axes[1], (std::array<double, 2>{0.9, 0.5}));
  // The default inputs follow the later section, but looking up the field returns the first one,
  // with x still 0.1.
  EXPECT_EQ((*twice)->field(Field::Environment)->axes[0], 0.1);
}

TEST(CompiledChain, ValuesAtGivenInputs) {
  const CompiledChain chain = compiled(kPads, kTone);
  const struct {
    std::array<double, 2> attitude;
    // An expression's x and y mean the pad of its own field, so the same names can carry different
    // numbers in the two chains.
    std::array<double, 2> environment;
    double tone;
    double rate;
    // Three gain values come first, then three for width. In the first case these are -12 + 12 *
    // 0.5 = -6, 0.75 - 0.5 = 0.25 and the constant 0.75, then 0.5 + 0.5 * 0.5 = 0.75, 48000 / 480
    // = 100 and a default of 1. In the last case, width is cut from 3.5 to 2.
    std::vector<double> values;
  } cases[] = {
      {{0.5, 0.75}, {0.5, 0.5}, 0.5, 48000, {-6, 0.25, 0.75, 0.75, 100, 1}},
      {{0.25, 0}, {1, 1}, 1, 96000, {-9, -0.5, 0.75, 2, 200, 1}},
      // Beyond the probed ranges the results are only clamped: tone 3 would give 3.5.
      {{0, 1}, {0.5, 1}, 3, 44100, {-12, 0.5, 0.75, 2, 91.875, 1}},
  };
  for (const auto& c : cases) {
    ChainInputs inputs;
    inputs.axes = {c.attitude, c.environment};
    inputs.macros[0] = c.tone;
    EXPECT_EQ(chain.values(c.rate, inputs), c.values) << c.attitude[0] << " " << c.environment[0];
  }
}

TEST(CompiledChain, EvaluationFaultsGiveTheMinimum) {
  // 1 / (x - 0.3) passes the probe grid but not x = 0.3.
  const CompiledChain chain = compiled(attitude(R"j({"type": "gain", "pan": "clamp(1 / (x - 0.3), -1, 1)"})j"));
  // A gain block lists gain_db, pan and mix in that order.
  const ChainParameter& pan = chain.parameters()[1];
  ChainInputs inputs;
  inputs.axes[0] = {0.3, 0};
  // Clamping an infinity would give +1, so -1 shows that the division by zero itself falls back to
  // the minimum. At 0.8 the quotient is about 2 and clamps to 1 as usual.
  EXPECT_EQ(pan.evaluate(inputs, 48000), -1.0);
  inputs.axes[0] = {0.8, 0};
  EXPECT_EQ(pan.evaluate(inputs, 48000), 1.0);
  // A NaN input also ends at the minimum and does not reach the result.
  inputs.axes[0] = {std::nan(""), 0};
  EXPECT_EQ(pan.evaluate(inputs, 48000), -1.0);
}

TEST(CompiledChain, MappedParametersReadThePadsOrMacros) {
  const CompiledChain chain = compiled(attitude(R"({"type": "gain", "gain_db": "tone * 6", "pan": "sr / 480000",
                                                   "mix": "y"}, {"type": "trim", "pan": 0.5, "mix": "x"})"),
                                       kTone);
  std::vector<bool> mapped;
  for (const ChainParameter& p : chain.parameters()) mapped.push_back(p.mapped());
  // A formula that reads only sr does not count as mapped, because moving a pad or macro cannot
  // change it. Constants and defaults do not count either.
  EXPECT_EQ(mapped, (std::vector<bool>{true, false, true, false, false, true}));
}

TEST(CompiledChain, Lookups) {
  const CompiledChain chain = compiled(R"({
    "body": {"chain": [{"type": "compressor", "key": "notes"}, {"type": "compressor", "key": {"track": 3}}]},
    "attitude": {"chain": [{"type": "gain", "id": "level"}]}
  })");
  // The first compressor's key names no track, so the answer comes from the second.
  EXPECT_EQ(chain.key_track(), 3u);
  EXPECT_FALSE(chain.has_environment());
  EXPECT_EQ(chain.field(Field::Environment), nullptr);
  ASSERT_NE(chain.field(Field::Attitude), nullptr);
  EXPECT_EQ(chain.field(Field::Attitude)->first_block, 2u);
  const ChainParameter* pan = chain.parameter("attitude.level.pan");
  ASSERT_NE(pan, nullptr);
  // The two body compressors take twelve parameters each, 0 to 23, so gain_db is 24 and pan 25.
  EXPECT_EQ(pan->index, 25u);
  EXPECT_EQ(chain.parameter("environment.level.pan"), nullptr);
  // A block without an id is addressed by its type, with a number added for the second of its
  // kind.
  EXPECT_EQ(chain.parameter("body.compressor_2.ratio")->block, 1u);

  EXPECT_FALSE(compiled(attitude(R"({"type": "compressor", "key": "beat"})")).key_track().has_value());
  EXPECT_TRUE(compiled(environment(R"({"type": "gain"})")).has_environment());
}

TEST(CompiledChain, SeedsHashTheSeedText) {
  // Fixed hashes pin the function down: changing it would change the seed of existing chains.
  EXPECT_EQ(chain_seed(""), 14695981039346656037ull);
  EXPECT_EQ(chain_seed("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(chain_seed("foobar"), 0x85944171f73967e8ull);
  const std::string gain = R"("attitude": {"chain": [{"type": "gain"}]})";
  const CompiledChain a = compiled(R"({"id": "tesk-bells", )" + gain + "}");
  EXPECT_EQ(a.seed(), chain_seed("tesk-bells"));
  // The sections differ but the id is the same, and so is the seed.
  EXPECT_EQ(compiled(R"({"id": "tesk-bells", "environment": {"chain": []}})").seed(), a.seed());
  EXPECT_NE(compiled(R"({"id": "tesk-bass", )" + gain + "}").seed(), a.seed());
}

// Records every path asked for; loads a two-sample response unless told to fail.
class Recorder final : public ImpulseResolver {
 public:
  explicit Recorder(bool fail) : fail_(fail) {}
  std::expected<ImpulseData, std::string> load(std::string_view path) const override {
    asked.emplace_back(path);
    if (fail_) return std::unexpected("gone");
    return ImpulseData{{0.5f, 0.25f}, std::nullopt, 44100};
  }
  // Mutable because load is const. A path is recorded before the outcome is decided, so failed
  // requests are listed too.
  mutable std::vector<std::string> asked;

 private:
  bool fail_;
};

constexpr std::string_view kImpulses = R"({"environment": {"chain": [
  {"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 48000, "left": [1, 0.5]}},
  {"type": "reverb", "algorithm": "impulse", "impulse": {"path": "ir/hall.wav"}},
  {"type": "reverb", "algorithm": "impulse", "impulse": {"path": "ir/room.wav"}}]}})";

TEST(CompiledChain, FileImpulsesAreLoadedWhenTheSpecIsBuilt) {
  const CompiledChain chain = compiled(kImpulses);
  // The inline impulse has no path and is left out; the others keep block order.
  EXPECT_EQ(chain.impulse_paths(), (std::vector<std::string_view>{"ir/hall.wav", "ir/room.wav"}));
  const std::vector<double> values = chain.values(48000, chain.default_inputs());

  const Recorder loads(false);
  const auto spec = chain.spec(values, loads);
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(loads.asked, (std::vector<std::string>{"ir/hall.wav", "ir/room.wav"}));
  EXPECT_EQ(spec->seed, chain.seed());
  ASSERT_EQ(spec->blocks.size(), 3u);
  // Inline samples are shared with the compiled chain, loaded ones are new.
  EXPECT_EQ(std::get<kinds::Impulse>(spec->blocks[0].kind).impulse,
            std::get<kinds::Impulse>(chain.blocks()[0].kind).impulse);
  EXPECT_EQ(std::get<kinds::Impulse>(spec->blocks[1].kind).impulse->left, (std::vector<float>{0.5f, 0.25f}));
  // Loading does not write back: the compiled chain keeps its single 1.0 sample for this block, so
  // each spec loads the file afresh.
  EXPECT_EQ(std::get<kinds::Impulse>(chain.blocks()[1].kind).impulse->left, (std::vector<float>{1.0f}));
  EXPECT_EQ(spec->blocks[2].field, Field::Environment);
  // Each reverb takes six values, so the third block's slice starts at 12.
  EXPECT_EQ(spec->blocks[2].values, std::vector<double>(values.begin() + 12, values.end()));

  const Recorder fails(true);
  EXPECT_EQ(chain.spec(values, fails).error().display(), "impulse 'ir/hall.wav': gone");
  // The first failure stops the build, so room.wav is never requested.
  EXPECT_EQ(fails.asked, (std::vector<std::string>{"ir/hall.wav"}));

  const auto refused = chain.prepare(48000, chain.default_inputs(), NoFiles{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "impulse 'ir/hall.wav': impulse file 'ir/hall.wav' needs the host's library folder; this host loads none");
}

constexpr std::string_view kRunnable = R"({"id": "tesk-run",
  "attitude": {"chain": [{"type": "eq", "bands": [{"shape": "peak", "gain_db": "x * 6"}]}, {"type": "gain", "pan": "y - 0.5"}]},
  "environment": {"chain": [{"type": "width", "width": "2 * x"}]}})";

TEST(CompiledChain, PreparesARunningChainAtItsValues) {
  const CompiledChain chain = compiled(kRunnable);
  // This resolver fails if asked, and the check below proves that a chain without file impulses
  // does not ask.
  const Recorder never(true);
  ChainInputs inputs = chain.default_inputs();
  inputs.axes = {{{1, 0}, {0.25, 0}}};
  const auto running = chain.prepare(44100, inputs, never);
  ASSERT_TRUE(running.has_value()) << running.error().display();
  EXPECT_TRUE(never.asked.empty());
  const std::vector<double> expected = chain.values(44100, inputs);
  EXPECT_EQ(std::vector<double>((*running)->values().begin(), (*running)->values().end()), expected);
  // The eq takes values 0 to 3, gain 4 to 6 and width 7 to 9. With x = 1 the band gain is 6, with
  // y = 0 the pan is -0.5, and the environment's own x = 0.25 gives width 0.5.
  EXPECT_EQ(expected[2], 6.0);
  EXPECT_EQ(expected[5], -0.5);
  EXPECT_EQ(expected[7], 0.5);
  EXPECT_TRUE((*running)->has_field(Field::Environment));
  EXPECT_EQ((*running)->rate(), 44100.0);

  std::vector<double> stored = expected;
  // Stored values are used as they are, without evaluating the formulas again, so 0.25 stands
  // although the pan formula gave -0.5.
  stored[5] = 0.25;
  const auto from_values = chain.prepare_values(48000, stored, NoFiles{});
  ASSERT_TRUE(from_values.has_value());
  EXPECT_EQ((*from_values)->values()[5], 0.25);
}

TEST(CompiledChain, PreparationRefusals) {
  const CompiledChain chain = compiled(kRunnable);
  std::vector<double> values = chain.values(48000, chain.default_inputs());
  EXPECT_EQ(chain.prepare(1000, chain.default_inputs(), NoFiles{}).error().display(), "chains run at 8-384 kHz");
  // The error names the block where the count goes wrong. Nine of ten values leave width, block 2,
  // one short; five leave gain, block 1, with one of its three; a surplus is charged to the last
  // block.
  values.pop_back();
  EXPECT_EQ(chain.prepare_values(48000, values, NoFiles{}).error(), PrepareError{ChainError::value_count(2)});
  values.resize(5);
  EXPECT_EQ(chain.spec(values, NoFiles{}).error(), PrepareError{ChainError::value_count(1)});
  values.resize(20, 0.0);
  EXPECT_EQ(chain.spec(values, NoFiles{}).error(), PrepareError{ChainError::value_count(2)});
}

}  // namespace
}  // namespace tesk::chain::test
