/*
 * Checks the control side of a compiled chain: axes, macros and single-parameter overrides go into
 * ChainControls, which recomputes parameter values, and take_updates hands the changed ones to a
 * callback in sets of at most twelve. Each test compiles a small JSON document and passes that
 * same chain to the calls that recompute or look up parameters. Values are addressed by an index
 * that runs through the blocks in document order, so a gain ahead of a width fills 0 to 2. The
 * last test feeds the sets to a prepared Chain and compares both sides.
 */
#include "instrument/chain/controls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/instrument/chain_documents.h"
#include "tests/support/alloc_counter.h"

namespace tesk::chain::test {
namespace {

// Joins n gain blocks with commas but leaves out the enclosing array, so a caller can append more.
// All three parameters of a gain read x, so one move of x changes 3n values.
std::string pad_gains(int n) {
  std::string blocks;
  for (int i = 0; i < n; ++i) blocks += std::string(i ? ", " : "") + R"({"type": "gain", "gain_db": "x * 6", "pan": "x - 0.5", "mix": "x"})";
  return blocks;
}

struct Batches {
  std::vector<std::vector<std::pair<std::uint16_t, float>>> sets;
  void operator()(const ParamSet& set) {
    auto& pairs = sets.emplace_back();
    for (const auto& p : set.iter()) pairs.emplace_back(p.index, p.value);
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& s : sets) out.push_back(s.size());
    return out;
  }
};

TEST(ChainControls, ChangedValuesGoOutInBatchesOfTwelve) {
  // 13 parameters read x: four gains and a width.
  const CompiledChain chain = compiled(attitude(pad_gains(4) + R"(, {"type": "width", "width": "x * 2"})"));
  ChainControls controls(chain, 48000);
  // Values at the default inputs count as already sent, so a fresh object has no updates.
  Batches none;
  EXPECT_EQ(controls.take_updates(none), 0u);
  EXPECT_TRUE(none.sets.empty());

  controls.set_axes(chain, Field::Attitude, 0.75, 0.5);
  Batches out;
  EXPECT_EQ(controls.take_updates(out), 13u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  ASSERT_EQ(out.sizes(), (std::vector<std::size_t>{12, 1}));
  // x moves from its default of 0.5 to 0.75: 0.75 * 6 = 4.5, 0.75 - 0.5 = 0.25. Index 11 is the
  // fourth gain's mix, and the width at 12 gets 0.75 * 2 = 1.5.
  EXPECT_EQ(out.sets[0][0], (std::pair<std::uint16_t, float>{0, 4.5f}));
  EXPECT_EQ(out.sets[0][1], (std::pair<std::uint16_t, float>{1, 0.25f}));
  EXPECT_EQ(out.sets[0][11], (std::pair<std::uint16_t, float>{11, 0.75f}));
  EXPECT_EQ(out.sets[1][0], (std::pair<std::uint16_t, float>{12, 1.5f}));

  // The width's bass and mix never moved; a move that comes back before the next call is not sent.
  controls.set_axes(chain, Field::Attitude, 1, 1);
  // Changes are measured against the values last sent, at x = 0.75, not against the previous
  // set_axes call.
  controls.set_axes(chain, Field::Attitude, 0.75, 0);
  Batches back;
  EXPECT_EQ(controls.take_updates(back), 0u);
  EXPECT_TRUE(back.sets.empty());

  const CompiledChain full = compiled(attitude(pad_gains(8)));
  ChainControls all(full, 48000);
  all.set_axes(full, Field::Attitude, 0, 0);
  Batches two;
  EXPECT_EQ(all.take_updates(two), 24u);
  // An exact multiple of twelve ends without an empty third set.
  EXPECT_EQ(two.sizes(), (std::vector<std::size_t>{12, 12}));
}

TEST(ChainControls, AxesAreClampedAndEveryParameterRecomputed) {
  const CompiledChain chain = compiled(R"({"attitude": {"axes": {"x": 0.25, "y": 0.75}, "chain": [{"type": "gain", "gain_db": "x * 6"}]},
                                          "environment": {"chain": [{"type": "width", "width": "y * 2"}]}})");
  ChainControls controls(chain, 48000);
  EXPECT_EQ(controls.inputs().axes[0], (std::array<double, 2>{0.25, 0.75}));
  EXPECT_EQ(controls.inputs().axes[1], (std::array<double, 2>{0.5, 0.5}));
  // 0.25 * 6 = 1.5. Index 3 is the width, which reads the environment's default y: 0.5 * 2 = 1.
  EXPECT_EQ(controls.values()[0], 1.5);
  EXPECT_EQ(controls.values()[3], 1.0);

  controls.set_axes(chain, Field::Environment, -0.2, 1.5);
  EXPECT_EQ(controls.inputs().axes[1], (std::array<double, 2>{0, 1}));
  EXPECT_EQ(controls.values()[3], 2.0);
  EXPECT_EQ(controls.values()[0], 1.5);

  // NaN passes through the axis clamp and is stored, but the gain computed from it lands on the
  // parameter's minimum of -60.
  controls.set_axes(chain, Field::Attitude, std::nan(""), 0.5);
  EXPECT_TRUE(std::isnan(controls.inputs().axes[0][0]));
  EXPECT_EQ(controls.values()[0], -60.0);
}

TEST(ChainControls, MacrosAreStoredAsGiven) {
  const std::vector<compile::MacroSpec> macros = {macro("tone", 0, 1, 0.5), macro("air", 0, 1, 0)};
  const CompiledChain chain = compiled(attitude(R"({"type": "gain", "gain_db": "tone * 12 - air * 12"})"), macros);
  ChainControls controls(chain, 48000);
  EXPECT_EQ(controls.values()[0], 6.0);
  const std::array<double, 8> set = {4, 0.25, 0, 0, 0, 0, 0, 0};
  // tone is set to 4 although its range ends at 1. The expression gives 48 - 3 = 45, which the
  // parameter's range cuts to 24; a clamped macro would have given 9.
  controls.set_macros(chain, set);
  EXPECT_EQ(controls.inputs().macros, set);
  EXPECT_EQ(controls.values()[0], 24.0);
  Batches out;
  EXPECT_EQ(controls.take_updates(out), 1u);
}

TEST(ChainControls, OverridesHoldUntilReset) {
  const CompiledChain chain = compiled(attitude(R"({"type": "gain", "gain_db": "x * 6", "pan": "x - 0.5"})"));
  ChainControls controls(chain, 48000);
  EXPECT_EQ(controls.set_parameter(chain, "attitude.gain.gain_db", 2.5), 2.5);
  // The return value is what was stored, here 7 clamped to the pan's maximum.
  EXPECT_EQ(controls.set_parameter(chain, "attitude.gain.pan", 7), 1.0);
  controls.set_axes(chain, Field::Attitude, 1, 0);
  controls.set_axes(chain, Field::Environment, 0, 0);
  EXPECT_EQ(controls.values()[0], 2.5);
  EXPECT_EQ(controls.values()[1], 1.0);

  const std::vector<double> before(controls.values().begin(), controls.values().end());
  EXPECT_EQ(controls.set_parameter(chain, "attitude.gain.gian_db", 1).error(), "no chain parameter 'attitude.gain.gian_db'");
  // The id is looked up before the value is checked, so NaN for an unknown id reports the id.
  EXPECT_EQ(controls.set_parameter(chain, "nope", std::nan("")).error(), "no chain parameter 'nope'");
  // Infinity is refused, whereas a finite value out of range is clamped.
  EXPECT_EQ(controls.set_parameter(chain, "attitude.gain.gain_db", INFINITY).error(),
            "attitude.gain.gain_db: value is not finite");
  EXPECT_EQ(controls.reset_parameter(chain, "environment.gain.gain_db").error(),
            "no chain parameter 'environment.gain.gain_db'");
  EXPECT_EQ(std::vector<double>(controls.values().begin(), controls.values().end()), before);

  ASSERT_TRUE(controls.reset_parameter(chain, "attitude.gain.gain_db").has_value());
  // A reset evaluates the expression at the current x of 1, not at the 0.5 in force when the
  // override was set, which would give 3.
  EXPECT_EQ(controls.values()[0], 6.0);
  EXPECT_EQ(controls.values()[1], 1.0);
  controls.reset_all(chain);
  EXPECT_EQ(controls.values()[1], 0.5);
  Batches out;
  // Against the starting values, gain_db went from 3 to 6 and pan from 0 to 0.5. The overrides in
  // between were not sent and do not count.
  EXPECT_EQ(controls.take_updates(out), 2u);
}

TEST(ChainControls, Describe) {
  const CompiledChain chain = compiled(attitude(R"({"type": "trim", "id": "level", "gain_db": "x * 6"})"));
  ChainControls controls(chain, 48000);
  controls.set_axes(chain, Field::Attitude, 1, 0);
  ASSERT_TRUE(controls.set_parameter(chain, "attitude.level.pan", -0.5).has_value());
  const std::vector<ParameterState> states = controls.describe(chain);
  ASSERT_EQ(states.size(), 3u);
  const ParameterState& gain = states[0];
  EXPECT_EQ(gain.id, "attitude.level.gain_db");
  EXPECT_EQ(gain.block, "level");
  EXPECT_EQ(gain.type, "trim");
  EXPECT_EQ(gain.name, "gain_db");
  EXPECT_EQ(gain.unit, "dB");
  EXPECT_EQ(gain.index, 0u);
  EXPECT_EQ(gain.min, -60.0);
  EXPECT_EQ(gain.max, 24.0);
  // The default is the expression at the default inputs, 0.5 * 6, while value follows the current
  // x.
  EXPECT_EQ(gain.default_value, 3.0);
  EXPECT_EQ(gain.value, 6.0);
  EXPECT_EQ(gain.smoothing, 0.02);
  EXPECT_TRUE(gain.mapped);
  EXPECT_FALSE(gain.overridden);
  EXPECT_EQ(states[1].value, -0.5);
  EXPECT_TRUE(states[1].overridden);
  EXPECT_FALSE(states[1].mapped);
}

TEST(ChainControls, AnEmptyChain) {
  // An empty block array still compiles to a chain, one without parameters.
  const CompiledChain chain = compiled(attitude(""));
  ChainControls controls(chain, 48000);
  controls.set_axes(chain, Field::Attitude, 1, 1);
  Batches out;
  EXPECT_EQ(controls.take_updates(out), 0u);
  EXPECT_TRUE(out.sets.empty());
  EXPECT_TRUE(controls.describe(chain).empty());
  controls.reset_all(chain);
}

TEST(ChainControls, DriveARunningChainWithoutAllocating) {
  const std::vector<compile::MacroSpec> macros = {macro("tone", 0, 1, 0.5)};
  const CompiledChain chain = compiled(R"({
    "attitude": {"chain": [{"type": "eq", "bands": [{"shape": "peak", "gain_db": "tone * 12 - 6"}]}, )" +
                                           pad_gains(4) + R"(]},
    "environment": {"chain": [{"type": "width", "width": "x * 2", "bass_mono": "y * 100"}]}})",
                                       macros);
  // The running chain and the controls start from the same default inputs, so sending only the
  // changes brings them level.
  auto running = chain.prepare(48000, chain.default_inputs(), NoFiles{});
  ASSERT_TRUE(running.has_value()) << running.error().display();
  Chain& bus = **running;
  ChainControls controls(chain, 48000);
  const std::array<double, 8> turned = {1, 0, 0, 0, 0, 0, 0, 0};
  std::size_t batches = 0, refused = 0, changed = 0;
  {
    tesk::test::AllocationScope scope;
    controls.set_axes(chain, Field::Attitude, 0.25, 0.75);
    controls.set_axes(chain, Field::Environment, 1, 0.5);
    controls.set_macros(chain, turned);
    // A counting lambda is used instead of Batches, whose vectors would allocate inside the
    // counted scope.
    changed = controls.take_updates([&](const ParamSet& set) {
      ++batches;
      refused += bus.apply(set);
    });
    EXPECT_EQ(scope.count(), 0u);
  }
  // Twelve from the gains, one eq gain through tone, and the width going from 1 to 2. bass_mono
  // reads the environment's y, which stays at 0.5.
  EXPECT_EQ(changed, 14u);
  EXPECT_EQ(batches, 2u);
  EXPECT_EQ(refused, 0u);
  // Sent values arrive rounded to 32 bits; the others are still the prepared 64-bit ones.
  for (std::size_t i = 0; i < controls.values().size(); ++i) {
    EXPECT_EQ(static_cast<float>(bus.values()[i]), static_cast<float>(controls.values()[i])) << i;
  }
  EXPECT_EQ(bus.values()[2], 6.0);
}

}  // namespace
}  // namespace tesk::chain::test
