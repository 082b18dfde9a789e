/*
 * Checks how the five player controls reach a patch's bus and its notes. Each call to controls
 * goes to the selected patch, is clamped or dropped, and is stored as last_controls. From there it
 * moves the instrument's macros and the effect chain or, for PHASE_77, the chain axes and the
 * release of later notes. The tests select a patch first, send controls, then read the bus.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "bridge/catalog.h"
#include "bridge/player.h"

namespace tesk::player {
namespace {

constexpr double RATE = 48000.0;
// These are positions in the catalog's patch table, so they must change if its order does.
constexpr std::uint32_t PHASE_77 = 1;
constexpr std::uint32_t BELLS = 5;
constexpr std::uint32_t SYNTH = 8;

class PlayerControls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running with a null player.
    player = Player::create(RATE);
    ASSERT_NE(player, nullptr);
  }

  const compile::CompiledInstrument& instrument(std::size_t patch) const {
    return player->plans().plan(patch)->instrument;
  }
  // The result is dereferenced unchecked, so the instrument must have a macro of this name.
  double macro(std::size_t patch, std::string_view name) const {
    return *instrument(patch).macro_value(player->bus(patch).values, name);
  }

  std::unique_ptr<Player> player;
};

TEST_F(PlayerControls, EveryBusStartsAtItsDocumentsDefaults) {
  for (std::size_t patch = 0; patch < catalog::PATCH_COUNT; ++patch) {
    SCOPED_TRACE(catalog::PATCHES[patch].id);
    EXPECT_EQ(player->bus(patch).last_controls, catalog::PATCHES[patch].defaults);
    EXPECT_EQ(player->bus(patch).values, instrument(patch).default_controls());
  }
  // The table defaults are what the bus last applied, so sending them again changes nothing.
  const auto& d = catalog::PATCHES[0].defaults;
  player->controls(d[0], d[1], d[2], d[3], d[4]);
  EXPECT_EQ(player->bus(0).values, instrument(0).default_controls());
}

TEST_F(PlayerControls, ValuesAreClampedIntoZeroToOne) {
  player->select(BELLS);
  player->controls(-0.5f, 1.5f, 0.2f, 0.2f, 0.2f);
  EXPECT_EQ(player->bus(BELLS).last_controls, (std::array<float, 5>{0.0f, 1.0f, 0.2f, 0.2f, 0.2f}));
  EXPECT_EQ(macro(BELLS, "pad_x"), 0.0);
  EXPECT_EQ(macro(BELLS, "pad_y"), 1.0);
  // The float is widened, not rounded to the decimal: 0.2f becomes about 0.200000003, which is not
  // equal to the double 0.2.
  EXPECT_EQ(macro(BELLS, "k3"), static_cast<double>(0.2f));
  // The chain follows the instrument's macros.
  const auto& chain_macros = player->bus(BELLS).chain_controls.inputs().macros;
  for (std::size_t i = 0; i < chain_macros.size(); ++i) EXPECT_EQ(chain_macros[i], player->bus(BELLS).values.macros[i]);
}

TEST_F(PlayerControls, ANonFiniteValueDropsTheWholeCall) {
  player->select(BELLS);
  const compile::ControlValues before = player->bus(BELLS).values;
  const float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
    // The bad value comes third, after two good ones, so all five must be checked before any is
    // stored. Infinity is dropped as well, not clamped to 1.
    player->controls(0.9f, 0.9f, bad, 0.9f, 0.9f);
    EXPECT_EQ(player->bus(BELLS).last_controls, catalog::PATCHES[BELLS].defaults);
    EXPECT_EQ(player->bus(BELLS).values, before);
  }
}

TEST_F(PlayerControls, ControlsBelongToTheCurrentBus) {
  player->select(BELLS);
  player->controls(0.9f, 0.9f, 0.9f, 0.9f, 0.9f);
  player->select(SYNTH);
  // Selecting another patch leaves the earlier bus with the values it was sent.
  EXPECT_EQ(player->bus(BELLS).last_controls[0], 0.9f);
  EXPECT_EQ(player->bus(SYNTH).last_controls, catalog::PATCHES[SYNTH].defaults);
  EXPECT_EQ(macro(BELLS, "pad_x"), static_cast<double>(0.9f));
}

TEST_F(PlayerControls, Phase77DrivesChainAxesAndTheReleaseOfLaterNotes) {
  player->select(PHASE_77);
  const compile::ControlValues before = player->bus(PHASE_77).values;
  struct Case {
    float knob3;
    double release;
  };
  // The release is 1.3 * knob + 0.05 with a ceiling of 1.2. Half way gives 0.7, while a full knob
  // would give 1.35 and is cut to 1.2.
  const std::array<Case, 3> cases = {{{0.0f, 0.05}, {0.5f, 0.5 * 1.3 + 0.05}, {1.0f, 1.2}}};
  for (const Case& c : cases) {
    player->controls(0.1f, 0.2f, 0.3f, 0.4f, c.knob3);
    EXPECT_EQ(player->bus(PHASE_77).voice.release, c.release) << c.knob3;
  }
  const auto& axes = player->bus(PHASE_77).chain_controls.inputs().axes;
  // The first four controls fill two axis pairs in order, and the instrument's own values stay as
  // they were.
  EXPECT_EQ(axes[0][0], static_cast<double>(0.1f));
  EXPECT_EQ(axes[0][1], static_cast<double>(0.2f));
  EXPECT_EQ(axes[1][0], static_cast<double>(0.3f));
  EXPECT_EQ(axes[1][1], static_cast<double>(0.4f));
  EXPECT_EQ(player->bus(PHASE_77).values, before);

  player->event(0x90, 60, 100);
  // The note takes the release in force when it starts, here the 1.2 left by the last case.
  EXPECT_EQ(player->keys()[0]->start.release, 1.2);
}

TEST_F(PlayerControls, SoundingNotesReceiveLiveValues) {
  player->select(SYNTH);
  player->event(0x90, 60, 100);
  const ModalVoice* voice = player->engine().voice(0);
  ASSERT_NE(voice, nullptr);
  ASSERT_TRUE(voice->synth.has_value());
  // No live value has been sent to the note yet, so a nonzero mask below must come from the
  // controls call.
  EXPECT_EQ(voice->synth->live_mask(), 0);
  // The fourth control is the glide, kept at its default of 0 so that the patch stays out of its
  // one-note mode.
  player->controls(0.9f, 0.35f, 0.4f, 0.0f, 0.25f);
  EXPECT_NE(voice->synth->live_mask(), 0);
}

}  // namespace
}  // namespace tesk::player
