#include "dsp/drift.h"

#include <gtest/gtest.h>

#include <bit>

#include "dsp/simd.h"

namespace {

using tesk::drift::LANES;

struct Lanes {
  std::uint32_t noise;
  std::array<float, LANES> stage1{};
  std::array<float, LANES> stage2{};
};

// One draw after another, the order the warm-up must reproduce.
Lanes stepped(Lanes lanes, float coefficient, std::uint64_t blocks) {
  for (std::uint64_t n = 0; n < blocks; ++n) {
    for (std::size_t k = 0; k < LANES; ++k) {
      const float draw = tesk::drift::uniform(lanes.noise);
      lanes.stage1[k] += coefficient * (draw - lanes.stage1[k]);
      lanes.stage2[k] += coefficient * (lanes.stage1[k] - lanes.stage2[k]);
    }
  }
  return lanes;
}

// Puts the vector form back however the test ends.
struct Form {
  bool was;
  explicit Form(bool avx2) : was(tesk::simd::use_avx2(avx2)) {}
  ~Form() { tesk::simd::use_avx2(was); }
};

TEST(DriftWarmUp, MatchesDrawingOneByOneBitForBit) {
  for (const bool avx2 : {false, true}) {
    const Form form(avx2);
    // Block counts around the chunk and group edges, a typical pad's count and the largest.
    for (const std::uint64_t blocks : {0ull, 1ull, 15ull, 16ull, 17ull, 255ull, 256ull, 257ull, 1540ull, 20000ull}) {
      for (const std::uint32_t seed : {1u, 0x2545F491u, 0xFFFFFFFFu}) {
        for (const float coefficient : {0.000001f, 0.0026f, 1.0f}) {
          Lanes start{seed};
          start.stage1[3] = 0.25f;  // a warm-up may start from settled lanes
          start.stage2[7] = -0.5f;
          const Lanes want = stepped(start, coefficient, blocks);
          Lanes got = start;
          tesk::drift::warm_up(got.noise, coefficient, got.stage1, got.stage2, blocks);
          SCOPED_TRACE(testing::Message() << "avx2 " << avx2 << " blocks " << blocks << " seed " << seed << " c "
                                          << coefficient);
          ASSERT_EQ(got.noise, want.noise);
          for (std::size_t k = 0; k < LANES; ++k) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got.stage1[k]), std::bit_cast<std::uint32_t>(want.stage1[k]));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got.stage2[k]), std::bit_cast<std::uint32_t>(want.stage2[k]));
          }
        }
      }
    }
  }
}

}  // namespace
