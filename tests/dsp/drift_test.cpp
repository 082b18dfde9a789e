#include "dsp/drift.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "dsp/engine.h"
#include "dsp/simd.h"
#include "tests/dsp/voice_fixtures.h"

namespace {

using tesk::drift::ALL_LANES;
using tesk::drift::LANES;

struct Lanes {
  std::uint32_t noise;
  std::array<float, LANES> stage1{};
  std::array<float, LANES> stage2{};
};

// One draw after another, the order the warm-up must reproduce; lanes outside `settled` take their
// draws and keep their values.
Lanes stepped(Lanes lanes, float coefficient, std::uint64_t blocks, std::uint32_t settled = ALL_LANES) {
  for (std::uint64_t n = 0; n < blocks; ++n) {
    for (std::size_t k = 0; k < LANES; ++k) {
      const float draw = tesk::drift::uniform(lanes.noise);
      if (!(settled >> k & 1u)) continue;
      lanes.stage1[k] += coefficient * (draw - lanes.stage1[k]);
      lanes.stage2[k] += coefficient * (lanes.stage1[k] - lanes.stage2[k]);
    }
  }
  return lanes;
}

testing::AssertionResult same(const Lanes& got, const Lanes& want) {
  if (got.noise != want.noise) return testing::AssertionFailure() << "noise " << got.noise << " not " << want.noise;
  for (std::size_t k = 0; k < LANES; ++k) {
    if (std::bit_cast<std::uint32_t>(got.stage1[k]) != std::bit_cast<std::uint32_t>(want.stage1[k]) ||
        std::bit_cast<std::uint32_t>(got.stage2[k]) != std::bit_cast<std::uint32_t>(want.stage2[k]))
      return testing::AssertionFailure() << "lane " << k << " differs";
  }
  return testing::AssertionSuccess();
}

// Puts the vector form back however the test ends.
struct Form {
  bool was;
  explicit Form(bool avx2) : was(tesk::simd::use_avx2(avx2)) {}
  ~Form() { tesk::simd::use_avx2(was); }
};

// The packed draws against `uniform` for every state: the step before the draw is a bijection, so
// stepping every state draws from every state.
TEST(DriftDraws, PackedDrawsEqualUniformForEveryState) {
  typedef std::uint32_t States __attribute__((vector_size(32)));
  typedef float Draws __attribute__((vector_size(32)));
  constexpr std::size_t N = 4096;
  std::vector<std::uint32_t> states(N);
  std::vector<float> want(N), got(N);
  for (std::uint64_t base = 0; base < (1ull << 32); base += N) {
    for (std::size_t i = 0; i < N; ++i) {
      std::uint32_t state = static_cast<std::uint32_t>(base + i);
      want[i] = tesk::drift::uniform(state);
      states[i] = state;
    }
    for (std::size_t i = 0; i < N; i += 8) {
      States x;
      std::memcpy(&x, &states[i], sizeof x);
      const Draws d = tesk::drift::draws<Draws>(x);
      std::memcpy(&got[i], &d, sizeof d);
    }
    if (std::memcmp(got.data(), want.data(), N * sizeof(float)) != 0) {
      for (std::size_t i = 0; i < N; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << "state " << states[i];
      }
    }
  }
}

TEST(DriftWarmUp, MatchesDrawingOneByOneBitForBit) {
  for (const bool avx2 : {false, true}) {
    const Form form(avx2);
    // Block counts around the chunk and group edges, a typical pad's count and the largest.
    for (const std::uint64_t blocks : {0ull, 1ull, 15ull, 16ull, 17ull, 255ull, 256ull, 257ull, 1540ull, 20000ull}) {
      for (const std::uint32_t seed : {1u, 0x2545F491u, 0xFFFFFFFFu}) {
        for (const float coefficient : {0.000001f, 0.0026f, 1.0f}) {
          // Every lane, the first five, one lane past the first six, lanes in both sixes, none.
          for (const std::uint32_t settled : {ALL_LANES, 0x1fu, 0x40u, 0x489u, 0u}) {
            Lanes start{seed};
            start.stage1[3] = 0.25f;  // a warm-up may start from settled lanes
            start.stage2[7] = -0.5f;
            const Lanes want = stepped(start, coefficient, blocks, settled);
            Lanes got = start;
            tesk::drift::warm_up(got.noise, coefficient, got.stage1, got.stage2, blocks, settled);
            SCOPED_TRACE(testing::Message() << "avx2 " << avx2 << " blocks " << blocks << " seed " << seed << " c "
                                            << coefficient << " lanes " << settled);
            ASSERT_TRUE(same(got, want));
          }
        }
      }
    }
  }
}

TEST(DriftWarmUp, VoicesTogetherMatchEachAloneBitForBit) {
  for (const bool avx2 : {false, true}) {
    const Form form(avx2);
    // Group sizes around the pack counts; within a group, voices that share every step, voices of
    // fewer or more steps than the rest, and one with none.
    for (const std::size_t voices : {0u, 1u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 47u}) {
      for (const bool uneven : {false, true}) {
        std::vector<Lanes> want, got;
        std::vector<tesk::drift::Warming> warmings(voices);
        got.reserve(voices);  // the warmings point into it
        for (std::size_t v = 0; v < voices; ++v) {
          Lanes start{0x2545F491u * static_cast<std::uint32_t>(v + 1) + 7u};
          start.stage1[v % LANES] = 0.125f * static_cast<float>(v % 5);
          start.stage2[(v + 3) % LANES] = -0.25f;
          const float coefficient = v % 3 == 0 ? 0.0026f : v % 3 == 1 ? 0.000001f : 1.0f;
          const std::uint64_t n = !uneven ? 300 : v == 5 ? 0 : 300 + 37 * (v % 4) - 90 * (v % 7 == 2);
          // Voices settling lanes of their own, some lanes settled by none, every lane, one lane.
          const std::uint32_t lanes_of = !uneven ? 0x1fu : v % 4 == 0 ? ALL_LANES : v % 4 == 1 ? 0x3u << (v % 9) : 0x400u;
          want.push_back(stepped(start, coefficient, n, lanes_of));
          Lanes& lanes = got.emplace_back(start);
          warmings[v] = {&lanes.noise, coefficient, &lanes.stage1, &lanes.stage2, n, lanes_of};
        }
        tesk::drift::warm_up_together(warmings);
        for (std::size_t v = 0; v < voices; ++v) {
          SCOPED_TRACE(testing::Message() << "avx2 " << avx2 << " voices " << voices << " uneven " << uneven
                                          << " voice " << v);
          ASSERT_TRUE(same(got[v], want[v]));
        }
      }
    }
  }
}

// The engine settles only the lanes of a voice's built sources, each as the whole warm-up would:
// sources scattered over both sixes of lanes, enough voices for packs of voices and voices alone.
TEST(DriftWarmUp, EngineVoicesHearTheirSourcesLanesAsWarmedInFull) {
  for (const bool avx2 : {false, true}) {
    const Form form(avx2);
    auto made = tesk::InstrumentEngine::boxed(48000.0);
    ASSERT_TRUE(made);
    tesk::InstrumentEngine& engine = **made;
    tesk::instrument::InstrumentProfile profile;
    profile.attack = 0.001;
    profile.level = 0.5;
    profile.release = 0.05;
    profile.active = 0x445;  // sources 0, 2, 6 and 10
    for (std::size_t j = 0; j < profile.sources.size(); ++j) {
      profile.sources[j].ratio = 1.0 + static_cast<double>(j);
      profile.sources[j].level = 0.1;
    }
    profile.drift = tesk::instrument::Drift{8.0, 0.5};
    constexpr std::size_t VOICES = 26;
    for (std::size_t n = 0; n < VOICES; ++n) {
      ASSERT_EQ(engine.start_profile(static_cast<tesk::VoiceId>(n + 1), tesk::test::note(40.0 + static_cast<double>(n)),
                                     profile, 0, 0),
                tesk::STATUS_SUCCESS);
    }
    std::vector<Lanes> full;
    std::vector<float> coefficients;
    for (std::size_t slot = 0; slot < VOICES; ++slot) {
      const tesk::DriftState& d = *engine.voice(slot)->drift;
      ASSERT_GT(d.warming, 0u);
      full.push_back(stepped(Lanes{d.noise}, d.coefficient, d.warming));
      coefficients.push_back(d.coefficient);
    }
    std::array<float, 2> frame{};
    ASSERT_EQ(engine.render_frame(frame), tesk::STATUS_SUCCESS);
    for (std::size_t slot = 0; slot < VOICES; ++slot) {
      SCOPED_TRACE(testing::Message() << "avx2 " << avx2 << " voice " << slot);
      const tesk::DriftState& d = *engine.voice(slot)->drift;
      // The frame may have stepped the drift on from its warm-up.
      Lanes want = full[slot];
      for (int extra = 0; want.noise != d.noise && extra < 4; ++extra) want = stepped(want, coefficients[slot], 1);
      ASSERT_EQ(want.noise, d.noise);
      for (std::size_t k : {0u, 2u, 6u, 10u}) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(d.stage1[k]), std::bit_cast<std::uint32_t>(want.stage1[k])) << k;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(d.stage2[k]), std::bit_cast<std::uint32_t>(want.stage2[k])) << k;
      }
    }
  }
}

}  // namespace
