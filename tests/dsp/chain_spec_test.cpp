/*
 * Checks the plain data that describes a chain, without running any audio: error texts, block
 * specs, parameter numbering, parameter sets and the order of side-chain buses. A BlockSpec starts
 * from a kind's default values, is changed by name through BlockSpec::with, and is strung with
 * others into a ChainSpec, which numbers the parameters of its blocks in one run. The last test
 * covers key_order, which sorts buses so that a keyed bus comes after the buses its key track
 * plays through.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "dsp/chain/spec.h"

namespace {

using namespace tesk::chain;
using Code = ChainError::Code;

TEST(ChainError, MessagesAreFixedTexts) {
  struct Case {
    ChainError error;
    std::string_view message;
  };
  // Block and parameter numbers count from zero and are printed as given: value_range(2, 7) reads
  // "block 2 parameter 7".
  const Case cases[] = {
      {ChainError::simple(Code::SampleRate), "chains run at 8-384 kHz"},
      {ChainError::simple(Code::TooManyBlocks), "a chain holds at most 24 blocks"},
      {ChainError::simple(Code::BandCount), "an EQ holds 1-8 bands"},
      {ChainError::value_count(3), "block 3 has the wrong number of values"},
      {ChainError::value_range(2, 7), "block 2 parameter 7 is not finite or out of range"},
      {ChainError::key_track_range(8), "key track 8 is not below 8"},
      {ChainError::simple(Code::SecondKeyTrack), "a chain listens to at most one track key"},
      {ChainError::simple(Code::StringLayout),
       "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys"},
      {ChainError::simple(Code::NoSuchParameter), "unknown parameter"},
      {ChainError::simple(Code::Oversampling), "oversampling is 1, 2 or 4"},
      {ChainError::with_text(Code::ImpulseResponse, "the impulse response is silent or not finite"),
       "the impulse response is silent or not finite"},
      {ChainError::with_text(Code::ShapeOption, PHASER_STAGES), "a phaser has 4, 6 or 8 stages"},
      {ChainError::with_text(Code::ShapeOption, SPRING_COUNT), "a spring tank has 2 or 3 springs"},
      {ChainError::sidechain_cycle(4, 2),
       "bus 4 is keyed by track 2, which plays through bus 4 (directly or through other keyed buses): a "
       "sidechain cycle"},
      {ChainError::engine_error(tesk::Error::NotPrepared), tesk::message(tesk::Error::NotPrepared)},
  };
  // EXPECT carries on after a mismatch, so one run reports all wrong texts, tagged with their
  // numeric codes.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message) << static_cast<int>(c.error.code);
}

// Makes seven values: band 0 has frequency, q and gain at 0 to 2, band 1 the same at 3 to 5, and
// the mix is last at 6. The tests below index into this layout.
Kind two_band_eq() { return kinds::Eq{{EqBand{}, EqBand{EqShape::HighShelf, 12}}}; }

KeySource track(std::uint64_t n) { return {KeySource::Tag::Track, n}; }

TEST(BlockSpec, StartsFromTheDefaults) {
  const BlockSpec spec = BlockSpec::create(kinds::Gain{}, Field::Environment);
  // Gain in dB, pan and mix: unity, centred and fully wet.
  EXPECT_EQ(spec.values, (std::vector<double>{0, 0, 1}));
  EXPECT_EQ(spec.field, Field::Environment);
  EXPECT_EQ(BlockSpec::create(kinds::Reverb{}, Field::Attitude).values.back(), 0.25);
}

TEST(BlockSpec, WithSetsTheParameterOfThatNameAndScope) {
  const BlockSpec eq = BlockSpec::create(two_band_eq(), Field::Attitude);
  EXPECT_FALSE(BlockSpec::with(eq, "gain_db", std::nullopt, 3.0)) << "an equaliser's gain exists per band only";
  EXPECT_FALSE(BlockSpec::with(eq, "gain_db", 2, 3.0)) << "no third band";
  EXPECT_FALSE(BlockSpec::with(eq, "mix", 0, 0.5)) << "the mix belongs to the block";

  // Band 1's gain lies at 1 * 3 + 2 = 5. A request for 30 is not refused but stored as 24, and
  // band 0's gain at 2 keeps its default.
  const auto banded = BlockSpec::with(eq, "gain_db", 1, 30.0);
  ASSERT_TRUE(banded);
  EXPECT_EQ(banded->values[5], 24.0) << "clamped to the band gain's range";
  EXPECT_EQ(banded->values[2], 0.0);

  const auto mixed = BlockSpec::with(eq, "mix", std::nullopt, -1.0);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->values[6], 0.0);

  // Comparisons with NaN are false, so clamping does not catch it. The call succeeds, and it is
  // Chain::prepare that refuses a value that is not finite.
  const auto unset = BlockSpec::with(eq, "q", 0, std::nan(""));
  ASSERT_TRUE(unset);
  EXPECT_TRUE(std::isnan(unset->values[1])) << "NaN passes the clamp and is stored";
}

TEST(ChainSpec, NumbersParametersAcrossBlocks) {
  ChainSpec spec{{BlockSpec::create(two_band_eq(), Field::Attitude),
                  BlockSpec::create(kinds::Gain{}, Field::Attitude)},
                 7};
  // An offset is the sum of the parameter counts before that block: 0, then 2 * 3 + 1 = 7, then 7
  // + 3 = 10. The index one past the last block is allowed and gives the total.
  EXPECT_EQ(spec.offset(0), 0u);
  EXPECT_EQ(spec.offset(1), 7u);
  EXPECT_EQ(spec.offset(2), 10u);

  const auto params = spec.params();
  ASSERT_EQ(params.size(), 10u);
  // An entry pairs a block index with a parameter. Entry 6 closes the equaliser with its mix, 7
  // opens the gain block, and 4 = 3 + 1 is the second parameter of band 1.
  EXPECT_EQ(params[6].first, 0u);
  EXPECT_EQ(params[6].second.param.name, "mix");
  EXPECT_EQ(params[7].first, 1u);
  EXPECT_EQ(params[7].second.param.name, "gain_db");
  EXPECT_EQ(params[4].second.scope.band, 1u);

  EXPECT_TRUE(spec.has_field(Field::Attitude));
  EXPECT_FALSE(spec.has_field(Field::Environment));
}

TEST(ChainSpec, KeyTrackIsTheFirstTrackKeyedDynamicsBlock) {
  ChainSpec spec;
  EXPECT_EQ(spec.key_track(), std::nullopt);
  spec.blocks.push_back(BlockSpec::create(kinds::Compressor{{KeySource::Tag::Notes, 0}}, Field::Attitude));
  EXPECT_EQ(spec.key_track(), std::nullopt) << "a notes key is not a track";
  spec.blocks.push_back(BlockSpec::create(kinds::DynamicEq{track(5), {DynamicBand{}}}, Field::Attitude));
  spec.blocks.push_back(BlockSpec::create(kinds::Compressor{track(2)}, Field::Attitude));
  // Chain order decides: the dynamic equaliser on track 5 stands before the compressor on track 2,
  // so 5 wins although 2 is the lower number.
  EXPECT_EQ(spec.key_track(), 5u);
}

TEST(ParamSet, IteratesThePairsInUse) {
  ParamSet set;
  set.pairs[0] = {4, 0.5f};
  set.pairs[1] = {9, 2.0f};
  // Lies past the count, so iter() must leave it out although it was written.
  set.pairs[2] = {1, 3.0f};
  set.count = 2;
  const auto pairs = set.iter();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].index, 9);
  set.count = 0;
  EXPECT_TRUE(set.iter().empty());
}

TEST(KeyOrder, PlacesKeyedBusesAfterTheBusesTheirTrackPlaysThrough) {
  using Keys = std::vector<std::optional<std::uint64_t>>;
  struct Case {
    const char* what;
    // Bus numbers in the order given. The keys are indexed by bus number, not by position in this
    // list, so bus 3 looks up keys[3].
    std::vector<std::uint8_t> buses;
    Keys keys;
    // Indexed by track. Bit b is set when the track plays through bus b, so 0b10 for track 0 leads
    // to bus 1.
    std::vector<std::uint32_t> routes;
    std::vector<std::uint8_t> order;  // empty with an error
    std::optional<ChainError> error;
  };
  // In the chain of keys, bus 2 listens to track 1, which plays through bus 1, and bus 1 listens
  // to track 0, which plays through bus 0; the order 2, 1, 0 is therefore turned round. Where
  // nothing depends on anything, as with 6 and 2, the given order stands.
  const Case cases[] = {
      {"keyed after its source", {0, 1}, {std::nullopt, 0}, {0b01}, {0, 1}, std::nullopt},
      {"keyed by its own output", {0, 1}, {std::nullopt, 0}, {0b10}, {}, ChainError::sidechain_cycle(1, 0)},
      {"a chain of keys", {2, 1, 0}, {std::nullopt, 0, 1}, {0b001, 0b010}, {0, 1, 2}, std::nullopt},
      {"two buses keying each other", {0, 1}, {0, 1}, {0b10, 0b01}, {}, ChainError::sidechain_cycle(0, 0)},
      {"routes outside the list are ignored", {1, 3}, {std::nullopt, std::nullopt, std::nullopt, 0}, {0b100},
       {1, 3}, std::nullopt},
      {"buses past the key list are unkeyed", {6, 2}, {std::nullopt, std::nullopt, 9}, {}, {6, 2}, std::nullopt},
      {"nothing to order", {}, {}, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One place for each bit of a route mask. key_order fills the front and returns how many
    // places it used.
    std::array<std::uint8_t, 32> out{};
    const auto result = key_order(c.buses, c.keys, c.routes, out);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*result)), c.order);
  }
}

}  // namespace
