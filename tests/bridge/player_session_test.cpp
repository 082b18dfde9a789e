// Long random sessions through the C interface, the way a careless host could drive it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "bridge/tesk.h"
#include "dsp/modal_voice.h"
#include "tests/support/alloc_counter.h"

namespace {

constexpr std::uint32_t MAX_FRAMES = 4096;

class Session {
 public:
  explicit Session(std::uint32_t seed) : random_(seed), left_(MAX_FRAMES), right_(MAX_FRAMES) {}

  // Runs `steps` random calls; false once a rendered sample was not finite or outside -1..1.
  bool run(tesk_engine* engine, int steps) {
    bool good = true;
    for (int i = 0; i < steps; ++i) {
      const int action = pick(100);
      if (action < 62) {
        tesk_event(engine, status(), data(), data());
      } else if (action < 78) {
        tesk_controls(engine, value(), value(), value(), value(), value());
      } else if (action < 81) {
        tesk_instrument(engine, static_cast<std::uint32_t>(pick(13)));
      } else if (action < 82) {
        tesk_reset(engine);
      } else {
        good = render(engine) && good;
      }
    }
    return good;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::uint8_t status() {
    static constexpr std::array<std::uint8_t, 6> TYPES = {0x90, 0x90, 0x80, 0xB0, 0xE0, 0x90};
    if (pick(10) == 0) return static_cast<std::uint8_t>(pick(256));
    return static_cast<std::uint8_t>(TYPES[static_cast<std::size_t>(pick(6))] | pick(3));
  }

  std::uint8_t data() {
    static constexpr std::array<std::uint8_t, 6> CONTROLLERS = {64, 64, 120, 121, 123, 0};
    switch (pick(12)) {
      case 0:
        return static_cast<std::uint8_t>(128 + pick(128));
      case 1:
        return CONTROLLERS[static_cast<std::size_t>(pick(6))];
      default:
        return static_cast<std::uint8_t>(pick(128));
    }
  }

  float value() {
    const float inf = std::numeric_limits<float>::infinity();
    static constexpr std::array<float, 4> EDGES = {0.0f, 1.0f, -0.25f, 1.5f};
    switch (pick(16)) {
      case 0:
        return std::numeric_limits<float>::quiet_NaN();
      case 1:
        return pick(2) ? inf : -inf;
      case 2:
        return pick(2) ? 1e30f : -1e30f;
      case 3:
        return EDGES[static_cast<std::size_t>(pick(4))];
      default:
        return std::uniform_real_distribution<float>(0.0f, 1.0f)(random_);
    }
  }

  bool render(tesk_engine* engine) {
    const auto frames = static_cast<std::uint32_t>(pick(32) == 0 ? pick(MAX_FRAMES + 1) : pick(65));
    tesk_render(engine, left_.data(), right_.data(), frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const float l = left_[i];
      const float r = right_[i];
      if (!(std::isfinite(l) && std::isfinite(r) && std::abs(l) <= 1.0f && std::abs(r) <= 1.0f)) return false;
    }
    return true;
  }

  std::mt19937 random_;
  std::vector<float> left_;
  std::vector<float> right_;
};

struct Engine {
  tesk_engine* handle = tesk_create(48000.0);
  ~Engine() { tesk_destroy(handle); }
};

TEST(PlayerSession, RandomMessagesValuesAndBlockSizesStayInRange) {
  Engine engine;
  ASSERT_NE(engine.handle, nullptr);
  Session session(20240611);
  EXPECT_TRUE(session.run(engine.handle, 30000));
}

TEST(PlayerSession, NothingAllocatesAfterCreation) {
  Engine engine;
  ASSERT_NE(engine.handle, nullptr);
  Session session(7);
  bool good = false;
  std::size_t allocations = 0;
  {
    tesk::test::AllocationScope scope;
    good = session.run(engine.handle, 20000);
    allocations = scope.count();
  }
  EXPECT_TRUE(good);
  EXPECT_EQ(allocations, 0u);
}

// Every patch played at length, its notes held over many blocks between bends, sustain, controls
// and releases, with each steady run taken from a kept plan decided again in full and each made
// from its kept calls made again by the walk over the sources: a kept decision that differs from
// the full one, or a run from the calls that differs from the walk, ends the process.
TEST(PlayerSession, KeptSteadyPlansDecideAsTheFullDecisions) {
  const bool was = tesk::ModalVoice::check_plans(true);
  std::mt19937 random(1234);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  std::vector<float> left(2048), right(2048);
  for (std::uint32_t patch = 0; patch < 11; ++patch) {
    SCOPED_TRACE(patch);
    Engine engine;
    ASSERT_NE(engine.handle, nullptr);
    tesk_instrument(engine.handle, patch);
    bool finite = true;
    for (std::uint64_t frames = 0; frames < 48000 * 5;) {
      const int action = pick(40);
      if (action < 6) {
        tesk_event(engine.handle, 0x90, static_cast<std::uint8_t>(36 + pick(60)), static_cast<std::uint8_t>(1 + pick(127)));
      } else if (action < 9) {
        tesk_event(engine.handle, 0x80, static_cast<std::uint8_t>(36 + pick(60)), 0);
      } else if (action < 10) {
        tesk_event(engine.handle, 0xB0, 64, pick(2) ? 127 : 0);
      } else if (action < 11) {
        tesk_event(engine.handle, 0xE0, static_cast<std::uint8_t>(pick(128)), static_cast<std::uint8_t>(pick(128)));
      } else if (action < 12) {
        const auto v = [&] { return static_cast<float>(pick(1001)) / 1000.0f; };
        tesk_controls(engine.handle, v(), v(), v(), v(), v());
      } else {
        // Mostly whole blocks and more, so that runs reach from one block's start to the next.
        const auto n = static_cast<std::uint32_t>(pick(8) == 0 ? 1 + pick(200) : 256 * (1 + pick(8)));
        tesk_render(engine.handle, left.data(), right.data(), n);
        for (std::uint32_t k = 0; k < n; ++k) finite = finite && std::isfinite(left[k]) && std::isfinite(right[k]);
        frames += n;
      }
    }
    EXPECT_TRUE(finite);
  }
  tesk::ModalVoice::check_plans(was);
}

}  // namespace
