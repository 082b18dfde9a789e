#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/player.h"

namespace tesk::player {
namespace {

constexpr double RATE = 48000.0;
constexpr std::uint32_t CLAV = 4;
constexpr std::uint32_t ORGAN = 3;
constexpr std::uint32_t SYNTH = 8;

class PlayerKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    player = Player::create(RATE);
    ASSERT_NE(player, nullptr);
  }

  void on(std::uint8_t note, std::uint8_t velocity = 100, std::uint8_t channel = 0) {
    player->event(static_cast<std::uint8_t>(0x90 | channel), note, velocity);
  }
  void off(std::uint8_t note, std::uint8_t channel = 0) {
    player->event(static_cast<std::uint8_t>(0x80 | channel), note, 0);
  }
  void cc(std::uint8_t controller, std::uint8_t value, std::uint8_t channel = 0) {
    player->event(static_cast<std::uint8_t>(0xB0 | channel), controller, value);
  }
  void render(std::size_t frames) {
    std::vector<float> left(frames), right(frames);
    player->render(left, right);
  }

  // The occupied key with this voice id.
  const Key* key(VoiceId id) const {
    for (const auto& k : player->keys()) {
      if (k && k->id == id) return &*k;
    }
    return nullptr;
  }
  std::size_t occupied() const {
    std::size_t n = 0;
    for (const auto& k : player->keys()) n += k.has_value();
    return n;
  }
  std::optional<double> bend(VoiceId id) const {
    const auto report = player->engine().state(id);
    if (!report) return std::nullopt;
    return report->bend;
  }

  std::unique_ptr<Player> player;
};

TEST_F(PlayerKeys, ANoteOnWithVelocityZeroIsANoteOff) {
  for (const std::uint8_t status : {std::uint8_t{0x90}, std::uint8_t{0x80}}) {
    player->reset();
    on(60);
    const VoiceId id = player->keys()[0]->id;
    player->event(status, 60, status == 0x90 ? 0 : 64);
    ASSERT_NE(key(id), nullptr);
    EXPECT_FALSE(key(id)->held);
    EXPECT_TRUE(key(id)->released);
    ASSERT_TRUE(player->engine().state(id).has_value());
    EXPECT_TRUE(player->engine().state(id)->released);
  }
}

TEST_F(PlayerKeys, EqualNotesAreReleasedOldestFirst) {
  on(60);
  on(60);
  ASSERT_EQ(occupied(), 2u);
  EXPECT_EQ(player->keys()[0]->id, 1u);
  EXPECT_EQ(player->keys()[1]->id, 2u);
  off(60);
  EXPECT_FALSE(key(1)->held);
  EXPECT_TRUE(key(2)->held);
  off(60);
  EXPECT_FALSE(key(2)->held);
  // A note-off on another channel touches nothing.
  on(62, 100, 1);
  off(62, 0);
  EXPECT_TRUE(key(3)->held);
}

TEST_F(PlayerKeys, ThePedalHoldsReleasesUntilItRises) {
  cc(64, 64);
  EXPECT_TRUE(player->engine().sustain());
  on(60);
  off(60);
  EXPECT_FALSE(key(1)->held);
  EXPECT_FALSE(key(1)->released);
  on(62);
  cc(123, 0);
  EXPECT_FALSE(key(2)->held);
  EXPECT_FALSE(key(2)->released);

  // Another channel's pedal keeps the engine sustained but not this channel's keys.
  cc(64, 127, 5);
  cc(64, 63);
  EXPECT_TRUE(key(1)->released);
  EXPECT_TRUE(key(2)->released);
  EXPECT_TRUE(player->engine().sustain());
  cc(64, 0, 5);
  EXPECT_FALSE(player->engine().sustain());
}

TEST_F(PlayerKeys, StealingTakesReleasedThenPedalledThenOldestKeys) {
  player->select(CLAV);
  struct Case {
    const char* name;
    bool pedal_10;    // key 10 let go under the pedal of channel 0
    bool release_20;  // key 20, on channel 1 without a pedal, let go
    VoiceId stolen;
  };
  const std::vector<Case> cases = {
      {"all held", false, false, 1},
      {"one pedalled", true, false, 10},
      {"one released", true, true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    player->reset();
    cc(64, 127);
    VoiceId first = 0;
    for (std::uint8_t n = 0; n < 32; ++n) {
      on(static_cast<std::uint8_t>(40 + n), 100, n == 19 ? 1 : 0);
      if (n == 0) first = player->keys()[0]->id;
    }
    if (c.pedal_10) off(49);
    if (c.release_20) off(59, 1);
    const VoiceId expected = first + c.stolen - 1;
    ASSERT_EQ(occupied(), 32u);
    ASSERT_NE(key(expected), nullptr);
    on(90);
    EXPECT_EQ(key(expected), nullptr);
    EXPECT_EQ(occupied(), 32u);
    EXPECT_EQ(player->keys()[c.stolen - 1]->note, 90);
    // The stolen voice stopped; the new one may already have taken its engine slot.
    const auto stolen = player->engine().state(expected);
    EXPECT_TRUE(!stolen || stolen->finished);
  }
}

TEST_F(PlayerKeys, PitchBendReachesTheChannelsSoundingKeys) {
  struct Case {
    std::uint8_t lsb, msb;
    double value;
  };
  const std::vector<Case> cases = {{0x00, 0x40, 0.0}, {0x7F, 0x7F, 1.999755859375}, {0x00, 0x00, -2.0}};
  on(60);
  on(64, 100, 3);
  for (const Case& c : cases) {
    player->event(0xE0, c.lsb, c.msb);
    EXPECT_EQ(bend(1), c.value);
    EXPECT_EQ(bend(2), 0.0);
  }
  // A note started on a bent channel gets the bend at once.
  player->event(0xE0, 0x00, 0x50);
  on(67);
  EXPECT_EQ(bend(3), 0.5);

  // Controller 121 re-centres the channel's unreleased keys only.
  off(67);
  cc(121, 0);
  EXPECT_EQ(bend(1), 0.0);
  EXPECT_EQ(bend(3), 0.5);
  on(69);
  EXPECT_EQ(bend(4), 0.0);
}

TEST_F(PlayerKeys, AMonoSynthGlidesBetweenItsHeldNotes) {
  player->select(SYNTH);
  player->controls(0.35f, 0.35f, 0.4f, 1.0f, 0.25f);  // glide on: one note at a time
  on(60);
  on(64);
  ASSERT_EQ(occupied(), 1u);
  const Key& k = *player->keys()[0];
  EXPECT_TRUE(k.mono);
  EXPECT_EQ(k.note, 64);
  EXPECT_EQ(k.start.key, 64.0);
  EXPECT_EQ(k.depth, 2u);
  off(64);
  EXPECT_EQ(k.note, 60);
  EXPECT_EQ(k.start.key, 60.0);
  EXPECT_TRUE(k.held);

  // Releasing the lower note while the upper one sounds changes nothing that is heard.
  on(64);
  off(60);
  EXPECT_EQ(k.note, 64);
  EXPECT_EQ(k.depth, 1u);
  EXPECT_TRUE(k.held);
  off(64);
  EXPECT_FALSE(k.held);

  // The stack keeps the newest 128 notes.
  player->reset();
  for (int i = 0; i < 129; ++i) on(static_cast<std::uint8_t>(i % 128));
  ASSERT_EQ(occupied(), 1u);
  EXPECT_EQ(player->keys()[0]->depth, 128u);
  EXPECT_EQ(player->keys()[0]->stack[0], 1);
  EXPECT_EQ(player->keys()[0]->stack[127], 0);
}

TEST_F(PlayerKeys, OrganKeysAreFreedAfterTheirHeardRelease) {
  player->select(ORGAN);
  on(60);
  render(1000);
  off(60);
  const Key* k = key(1);
  ASSERT_NE(k, nullptr);
  const double heard = *player->plans().plan(ORGAN)->instrument.heard_release(k->start.release);
  const std::uint64_t deadline = 1000 + static_cast<std::uint64_t>(std::ceil((heard + 0.1) * RATE));
  EXPECT_EQ(k->deadline, deadline);
  while (key(1) != nullptr && player->engine().clock() < deadline + 10) render(1);
  EXPECT_EQ(key(1), nullptr);
  EXPECT_LE(player->engine().clock(), deadline + 1);

  // Other patches leave the end of a released key to its voice.
  player->select(CLAV);
  on(60);
  off(60);
  EXPECT_EQ(key(2)->deadline, NO_DEADLINE);
}

// A voice that ends inside a render frees its key at the next note-on, before any other render;
// the chord's later note-ons keep the keys that still sound.
TEST_F(PlayerKeys, KeysWhoseVoicesEndedInARenderAreFreedByTheNextNoteOn) {
  player->select(CLAV);
  on(60);
  off(60);
  on(62);
  const auto ended = [&](VoiceId id) {
    const auto report = player->engine().state(id);
    return !report || report->finished || report->source_end;
  };
  while (!ended(1) && player->engine().clock() < 20 * RATE) render(256);
  ASSERT_TRUE(ended(1));
  ASSERT_NE(key(1), nullptr);  // renders sweep before their frames
  on(64);
  EXPECT_EQ(key(1), nullptr);
  on(65);
  EXPECT_NE(key(2), nullptr);
  EXPECT_NE(key(3), nullptr);
  EXPECT_EQ(occupied(), 3u);
}

TEST_F(PlayerKeys, MessagesOutsideTheHandledOnesChangeNothing) {
  on(60);
  const std::vector<std::array<std::uint8_t, 3>> ignored = {
      {0x90, 128, 100}, {0x90, 61, 128}, {0x80, 60, 200}, {0xA0, 60, 100}, {0xC0, 5, 0},   {0xD0, 100, 0},
      {0x45, 62, 100},  {0xF8, 0, 0},    {0xB0, 7, 100},  {0xB0, 1, 64},   {0xE0, 0, 200},
  };
  for (const auto& m : ignored) player->event(m[0], m[1], m[2]);
  EXPECT_EQ(occupied(), 1u);
  EXPECT_TRUE(key(1)->held);
  EXPECT_EQ(bend(1), 0.0);
  EXPECT_FALSE(player->engine().sustain());
}

TEST_F(PlayerKeys, ResetStopsEverythingButKeepsCountingIds) {
  cc(64, 127);
  player->event(0xE0, 0x00, 0x60);
  on(60);
  on(62);
  player->reset();
  EXPECT_EQ(occupied(), 0u);
  ASSERT_TRUE(player->engine().state(1).has_value());
  EXPECT_TRUE(player->engine().state(1)->finished);
  EXPECT_FALSE(player->engine().sustain());
  EXPECT_EQ(player->tail(), 0u);
  on(64);
  EXPECT_EQ(player->keys()[0]->id, 3u);
  EXPECT_EQ(bend(3), 0.0);
  off(64);
  EXPECT_TRUE(key(3)->released);  // the pedal is up again
}

}  // namespace
}  // namespace tesk::player
