/*
 * Drives a Player directly through select, event and render, and uses the engine's clock to tell
 * rendered silence from silence that cost no engine work. Build tests check the delays that line
 * the buses up and the accepted sample rates. Render tests follow one life cycle: a note starts
 * the engine, its key is freed after release, a tail counts down, and then the clock stands still.
 * Later checks depend on absolute clock values, so each of these tests starts from a new player.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "bridge/bus.h"
#include "bridge/catalog.h"
#include "bridge/player.h"

namespace tesk::player {
namespace {

constexpr std::uint32_t CLAV = 4;
constexpr std::uint32_t STRINGS = 9;

struct Block {
  std::vector<float> left, right;

  explicit Block(std::size_t frames, float fill = 0.0f) : left(frames, fill), right(frames, fill) {}
  bool silent() const {
    return std::all_of(left.begin(), left.end(), [](float x) { return x == 0.0f; }) &&
           std::all_of(right.begin(), right.end(), [](float x) { return x == 0.0f; });
  }
};

Block render(Player& player, std::size_t frames) {
  // Filled with 7 so that a sample which render leaves unwritten counts as sound and not as
  // silence.
  Block block(frames, 7.0f);
  player.render(block.left, block.right);
  return block;
}

bool occupied(const Player& player) {
  return std::any_of(player.keys().begin(), player.keys().end(), [](const auto& k) { return k.has_value(); });
}

TEST(PlayerBuild, EveryBusIsDelayedToTheLargestLatency) {
  for (const double rate : {44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    const auto player = Player::create(rate);
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(player->bus_count(), catalog::PATCH_COUNT);
    std::uint64_t largest = 0;
    for (std::size_t p = 0; p < player->bus_count(); ++p) largest = std::max(largest, player->bus(p).latency());
    EXPECT_EQ(player->latency(), largest);
    bool some_ring_empty = false;
    for (std::size_t p = 0; p < player->bus_count(); ++p) {
      const Bus& bus = player->bus(p);
      // The ring makes up the difference to the slowest bus: with latencies 100 and 300, the
      // faster bus needs a ring of 200. A slowest bus therefore has an empty ring, which is
      // checked below.
      EXPECT_EQ(bus.ring.size() + bus.latency(), largest);
      some_ring_empty = some_ring_empty || bus.ring.empty();
      EXPECT_EQ(bus.engine_bus, 9 + p);
    }
    EXPECT_TRUE(some_ring_empty);
  }
}

TEST(PlayerBuild, BusNoiseFollowsTheGoldenRatio) {
  // Entry k is the fractional part of k times 0.618034: 2 gives 1.236, kept as 0.236, and 3 gives
  // 1.854, kept as 0.854.
  EXPECT_EQ(golden_noise(4), (std::vector<double>{0.0, 0.618033988749895, 0.23606797749979003, 0.8541019662496852}));
  EXPECT_TRUE(golden_noise(0).empty());
}

TEST(PlayerBuild, RatesOutsideTheRangeBuildNothing) {
  // Both ends of the range are accepted, so the refused rates sit 0.1 Hz outside. NaN needs its
  // own case because it compares false with either bound.
  for (const double rate : {22049.9, 192000.1, 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(Player::create(rate), nullptr) << rate;
  EXPECT_NE(Player::create(22050.0), nullptr);
  EXPECT_NE(Player::create(192000.0), nullptr);
}

class PlayerRender : public ::testing::Test {
 protected:
  void SetUp() override {
    player = Player::create(48000.0);
    ASSERT_NE(player, nullptr);
  }
  std::unique_ptr<Player> player;
};

TEST_F(PlayerRender, AFreshPlayerRestsWithoutRenderingTheEngine) {
  EXPECT_EQ(player->current(), 0u);
  EXPECT_TRUE(render(*player, 4096).silent());
  // A clock still at 0 shows that the zeros were written without running the engine.
  EXPECT_EQ(player->engine().clock(), 0u);
}

TEST_F(PlayerRender, TheTailRunsTenSecondsFromTheLastCallThatSawAKey) {
  player->select(CLAV);
  player->event(0x90, 60, 110);
  EXPECT_FALSE(render(*player, 9600).silent());
  player->event(0x80, 60, 0);

  // A call saw a key exactly when a key is still there after it: only the sweep frees keys.
  constexpr std::size_t CALL = 999;
  std::uint64_t last_seen = 0;
  while (occupied(*player)) {
    last_seen = player->engine().clock();
    render(*player, CALL);
    // Stops the test after 20 seconds of engine time if the key is never freed, where the loop
    // would otherwise not end.
    ASSERT_LT(player->engine().clock(), 20u * 48000u);
  }
  const std::uint64_t end = last_seen + 480000;
  // The call that frees the key ends at last_seen + 999, leaving 479001 frames. After 479 more
  // calls 480 remain, so the last call renders 480 frames and zeroes 519.
  while (player->engine().clock() + CALL < end) {
    render(*player, CALL);
    EXPECT_EQ(player->tail(), end - player->engine().clock());
  }
  // The call that passes the end renders up to it and fills the rest with zeros.
  const std::uint64_t remaining = end - player->engine().clock();
  const Block last = render(*player, CALL);
  EXPECT_EQ(player->engine().clock(), end);
  EXPECT_EQ(player->tail(), 0u);
  for (std::size_t i = remaining; i < CALL; ++i) ASSERT_TRUE(last.left[i] == 0.0f && last.right[i] == 0.0f) << i;
  EXPECT_TRUE(render(*player, 48000).silent());
  EXPECT_EQ(player->engine().clock(), end);
}

TEST_F(PlayerRender, HeldKeysSoundThroughCallsLongerThanTheTail) {
  player->select(STRINGS);
  player->event(0x90, 55, 100);
  // One call longer than the 480000-frame tail: a held key must keep the tail full, not let it run
  // out midway.
  const Block block = render(*player, 700000);
  EXPECT_EQ(player->engine().clock(), 700000u);
  EXPECT_EQ(player->tail(), 480000u);
  const bool sounds_at_end = std::any_of(block.left.end() - 4800, block.left.end(), [](float x) { return x != 0.0f; });
  EXPECT_TRUE(sounds_at_end);
}

TEST_F(PlayerRender, SilencersMakeTheNextCallExactlyZero) {
  struct Case {
    const char* name;
    void (*silence)(Player&);
  };
  const std::vector<Case> cases = {
      {"all sound off", [](Player& p) { p.event(0xB0, 120, 0); }},
      {"reset", [](Player& p) { p.reset(); }},
      {"another patch", [](Player& p) { p.select(p.current() == CLAV ? 6 : CLAV); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    player->select(CLAV);
    player->event(0x90, 64, 127);
    EXPECT_FALSE(render(*player, 2048).silent());
    // Taken before silencing, so an equal clock afterwards proves that the next call skipped the
    // engine instead of rendering a quiet block.
    const std::uint64_t clock = player->engine().clock();
    c.silence(*player);
    EXPECT_TRUE(render(*player, 2048).silent());
    EXPECT_EQ(player->engine().clock(), clock);
  }
}

TEST_F(PlayerRender, SelectingTheCurrentOrAMissingPatchDoesNothing) {
  player->select(CLAV);
  player->event(0x90, 64, 100);
  player->select(CLAV);
  // Patches run from 0 to 10, so 11 is the first missing one. A real change of patch would silence
  // the held note, which is why the sound checked below proves that both calls were ignored.
  player->select(11);
  EXPECT_TRUE(occupied(*player));
  EXPECT_EQ(player->current(), CLAV);
  EXPECT_FALSE(render(*player, 1024).silent());
}

}  // namespace
}  // namespace tesk::player
