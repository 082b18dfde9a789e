/*
 * Checks what a chain is charged. Each block has a price in hundredths of a unit that depends on
 * its settings; a builder adds the prices up over body, attitude and environment, and finishing
 * the chain rounds the sum up to whole units and refuses more than 160. The tests look at three
 * levels: block_cost and resonance_strings directly, a builder's running total, and a compiled
 * chain. Figures from the first two levels are therefore a hundred times larger than those of a
 * compiled chain.
 */
#include "instrument/chain/cost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/instrument/chain_documents.h"

namespace tesk::chain::test {
namespace {

// The builder's price of one attitude block.
std::uint32_t price(std::string_view block) {
  const auto value = json::parse(attitude(block));
  // The section is read but not finished, so the result is the raw sum in hundredths, without
  // rounding or a budget check.
  Builder builder({}, {});
  const auto read = builder.section(Field::Attitude, *json::root(*value).map()->get("attitude"));
  EXPECT_TRUE(read.has_value()) << block << ": " << read.error().display();
  return builder.cost();
}

TEST(ChainCost, BlockPricesFollowTheSettings) {
  const std::string eight_steep =
      R"({"type": "eq", "bands": [{"shape": "highpass", "slope": 24}, {"shape": "highpass", "slope": 24},
         {"shape": "highpass", "slope": 24}, {"shape": "highpass", "slope": 24}, {"shape": "highpass", "slope": 24},
         {"shape": "highpass", "slope": 24}, {"shape": "highpass", "slope": 24}, {"shape": "highpass", "slope": 24}]})";
  // String resonance costs 160 plus 45 per string: 48 strings by default make 2320, 44 make 2140
  // and a single one 205. Phaser stages add 25 each, 650 at six and 700 at eight.
  const struct {
    std::string block;
    std::uint32_t cost;
  } cases[] = {
      {R"({"type": "eq", "bands": [{"shape": "peak"}, {"shape": "highpass"}, {"shape": "low_shelf"}]})", 225},
      {eight_steep, 495},
      {R"({"type": "dynamic_eq", "bands": [{"shape": "peak"}, {"shape": "peak"}]})", 800},
      {R"({"type": "string_resonance"})", 2320},
      {R"({"type": "string_resonance", "lowest": 21, "highest": 108, "step": 2})", 2140},
      {R"({"type": "string_resonance", "lowest": 60, "highest": 60})", 205},
      {R"({"type": "saturation", "oversampling": 1})", 300},
      {R"({"type": "saturation"})", 2300},
      {R"({"type": "saturation", "oversampling": 4})", 6500},
      {R"({"type": "chorus"})", 520},
      {R"({"type": "ensemble"})", 1300},
      {R"({"type": "phaser"})", 600},
      {R"({"type": "phaser", "stages": 6})", 650},
      {R"({"type": "phaser", "stages": 8})", 700},
      {R"({"type": "flanger"})", 650},
      {R"({"type": "flanger", "through_zero": true})", 950},
      {R"({"type": "spring"})", 1800},
      {R"({"type": "spring", "springs": 3})", 2350},
      {R"({"type": "crush"})", 400},
      {R"({"type": "crush", "filter": "sampler"})", 450},
      {R"({"type": "trim"})", 80},
      {R"({"type": "drawbars"})", 10},
      {R"({"type": "amp"})", 3400},
  };
  for (const auto& c : cases) EXPECT_EQ(price(c.block), c.cost) << c.block;
}

TEST(ChainCost, ImpulsesArePricedByLength) {
  // The price is 4400 plus 60 per second of sound, rounded up. 96000 samples at 48000 last 2 s and
  // cost 4520; one sample over a second adds 61 instead of 60.
  const auto inline_cost = [](std::size_t samples, double rate) {
    const ImpulseSource source = std::make_shared<const ImpulseData>(ImpulseData{std::vector<float>(samples), std::nullopt, rate});
    return block_cost(kinds::Impulse{}, &source);
  };
  EXPECT_EQ(inline_cost(96000, 48000), 4520u);
  EXPECT_EQ(inline_cost(48001, 48000), 4461u);
  EXPECT_EQ(inline_cost(1, 48000), 4401u);
  EXPECT_EQ(inline_cost(768000, 8000), 4400u + 5760u);
  const ImpulseSource file = std::string("hall.wav");
  // A path carries no length, so a file costs a flat 5000, the same as no source at all.
  EXPECT_EQ(block_cost(kinds::Impulse{}, &file), 5000u);
  EXPECT_EQ(block_cost(kinds::Impulse{}, nullptr), 5000u);
}

TEST(ChainCost, StringSpans) {
  const struct {
    // Plain ints print as numbers in a failure message, where std::uint8_t would print as a
    // character.
    int lowest, highest, step;
    std::optional<unsigned> strings;
  } cases[] = {
      {21, 108, 2, 44}, {21, 108, 1, std::nullopt}, {40, 87, 1, 48}, {40, 88, 1, std::nullopt}, {60, 60, 1, 1},
      {60, 65, 2, 3},   {28, 75, 1, 48},           {60, 65, 0, std::nullopt}, {60, 65, 3, std::nullopt},
      {20, 40, 1, std::nullopt}, {60, 109, 2, std::nullopt}, {65, 60, 1, std::nullopt},
  };
  // The count is (highest - lowest) / step + 1, so 21 to 108 at step 2 gives 43 + 1 = 44. There is
  // no count above 48 strings, outside keys 21 to 108, for a step other than 1 or 2, or for a
  // reversed span.
  for (const auto& c : cases) {
    EXPECT_EQ(resonance_strings(static_cast<std::uint8_t>(c.lowest), static_cast<std::uint8_t>(c.highest),
                                static_cast<std::uint8_t>(c.step)),
              c.strings)
        << c.lowest << " " << c.highest << " " << c.step;
  }
}

TEST(ChainCost, HotSaturationCostsWhatOversamplingFourDoes) {
  const std::vector<compile::MacroSpec> heat = {macro("heat", 0, 1, 0)};
  const struct {
    std::string block;
    std::uint32_t units;
  } cases[] = {
      {R"({"type": "saturation", "drive_db": 12})", 23},
      {R"({"type": "saturation", "drive_db": 12.5})", 65},
      {R"({"type": "saturation", "drive_db": "10 + 4 * x"})", 65},
      {R"({"type": "saturation", "drive_db": "10 + 2 * y"})", 23},
      // Only the largest macro end reaches the heat.
      {R"({"type": "saturation", "drive_db": "6 + 7 * heat"})", 65},
      {R"({"type": "saturation", "oversampling": 1, "drive_db": 30})", 3},
      {R"({"type": "saturation", "oversampling": 4, "drive_db": 30})", 65},
  };
  // A drive above 12 dB at any probed input raises the default oversampling of 2 to the price of
  // 4. 10 + 4 * x peaks at 14 and costs 65, while 10 + 2 * y just reaches 12 and stays at 23.
  // Oversampling 1 keeps its 3 units even at 30 dB.
  for (const auto& c : cases) EXPECT_EQ(compiled(attitude(c.block), heat).cost(), c.units) << c.block;
}

TEST(ChainCost, TheBudgetCoversEverySection) {
  // 4 amps, a limiter and a reverb make 16000 hundredths: exactly the budget.
  const CompiledChain full = compiled(R"({"body": {"chain": [{"type": "amp"}, {"type": "amp"}]},
      "attitude": {"chain": [{"type": "amp"}, {"type": "amp"}]},
      "environment": {"chain": [{"type": "limiter"}, {"type": "reverb"}]}})");
  EXPECT_EQ(full.cost(), 160u);
  // One hundredth more rounds up to 161 units.
  EXPECT_EQ(refusal(R"({"attitude": {"chain": [{"type": "amp"}, {"type": "amp"}, {"type": "amp"}, {"type": "rotary"}]},
      "environment": {"chain": [{"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 48000, "left": [0.5]}}]}})"),
            DefinitionError(13, "$", "bus chain cost 161 exceeds the budget of 160 (1006.25 ns per bus-sample)"));
  EXPECT_EQ(compiled(attitude(R"({"type": "gain"}, {"type": "width"})")).cost(), 2u);
}

}  // namespace
}  // namespace tesk::chain::test
