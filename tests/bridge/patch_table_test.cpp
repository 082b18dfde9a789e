/*
 * Checks the patch table and the engine functions of the C interface at their edges. Lookups by
 * patch and slot must answer out-of-range indices with fixed fallbacks, and the engine functions
 * must accept a null engine. The last test creates a real engine to see that rendering restores
 * the processor's floating-point mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include "bridge/catalog.h"
#include "bridge/tesk.h"

namespace {

TEST(PatchTable, NamesAndIdsInOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"tesk-piano", "Piano"},           {"tesk-phase-77", "Phase 77"},
      {"tesk-electric-piano", "Electric piano"}, {"tesk-organ", "Organ"},
      {"tesk-clav", "Clav"},             {"tesk-bells", "Bells"},
      {"tesk-waves", "Waves"},           {"tesk-bass", "Bass"},
      {"tesk-synth", "Analog synth"},    {"tesk-strings", "Strings"},
      {"tesk-star-saw", "Star Saw"}};
  // Stops here on a mismatch, since the loop indexes PATCHES by the length of the expected list.
  ASSERT_EQ(tesk_count(), 11u);
  for (uint32_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tesk::catalog::PATCHES[i].id, expected[i].first);
    EXPECT_STREQ(tesk_name(i), expected[i].second.c_str());
  }
}

TEST(PatchTable, EveryDefaultIsInUnitRange) {
  for (uint32_t p = 0; p < tesk_count(); ++p)
    for (uint32_t s = 0; s < 5; ++s) {
      const float d = tesk_default(p, s);
      EXPECT_GE(d, 0.0f);
      EXPECT_LE(d, 1.0f);
      EXPECT_GT(std::strlen(tesk_label(p, s)), 0u);
    }
}

struct LabelCase {
  uint32_t patch, slot;
  const char* label;
  float value;
};

TEST(PatchTable, LookupsAndOutOfRange) {
  // An invalid index gives an empty label and 0.5. Patch 0 with slot 5 shows that the slot is
  // checked by itself: a flat index of 5 * patch + slot would land on slot 0 of patch 1.
  const LabelCase cases[] = {
      {8, 3, "Glide (one note at a time)", 0.0f},
      {0, 0, "Muffled to open", 0.5f},
      {9, 3, "Section", 0.67f},
      {10, 4, "Drive", 0.3f},
      {0, 5, "", 0.5f},
      {11, 0, "", 0.5f},
      {0xffffffffu, 0xffffffffu, "", 0.5f},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(tesk_label(c.patch, c.slot), c.label) << c.patch << "," << c.slot;
    EXPECT_EQ(tesk_default(c.patch, c.slot), c.value) << c.patch << "," << c.slot;
  }
  EXPECT_STREQ(tesk_name(10), "Star Saw");
  EXPECT_STREQ(tesk_name(11), "");
}

TEST(HandleFunctions, NullHandleIsHarmless) {
  EXPECT_EQ(tesk_latency(nullptr), 0u);
  tesk_destroy(nullptr);
  tesk_reset(nullptr);
  tesk_instrument(nullptr, 3);
  tesk_controls(nullptr, NAN, 2.0f, -1.0f, INFINITY, 0.5f);
  tesk_event(nullptr, 0x90, 60, 100);

  // Filled with ones so that the silence written for a null engine is visible.
  std::vector<float> left(64, 1.0f), right(64, 1.0f);
  tesk_render(nullptr, left.data(), right.data(), 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(left[i] + right[i], 0.0f);

  // Aliased, null or empty buffers write nothing at all.
  std::vector<float> same(8, 3.0f);
  tesk_render(nullptr, same.data(), same.data(), 8);
  tesk_render(nullptr, nullptr, same.data(), 8);
  tesk_render(nullptr, same.data(), nullptr, 8);
  tesk_render(nullptr, same.data(), left.data(), 0);
  for (float v : same) EXPECT_EQ(v, 3.0f);
}

TEST(HandleFunctions, RatesOutsideTheRangeGiveNoEngine) {
  // The first two rates lie just beyond the limits. NaN needs care because it is neither below nor
  // above a limit, so a test for being outside the range would let it through.
  for (double rate : {22049.9, 192000.1, 8000.0, double(NAN), double(INFINITY), -48000.0, 0.0})
    EXPECT_EQ(tesk_create(rate), nullptr) << rate;
}

}  // namespace

namespace {

TEST(HandleFunctions, RenderLeavesTheCallersFloatingPointModeAlone) {
  tesk_engine* engine = tesk_create(48000.0);
  ASSERT_NE(engine, nullptr);
  // The low six bits of this register are exception flags that ordinary arithmetic sets, so they
  // may differ after a render. The remaining bits include rounding and denormal handling, which
  // the caller's own code depends on.
  const unsigned before = _mm_getcsr() & ~0x3fu;  // control bits, not the sticky flags
  std::vector<float> left(256), right(256);
  tesk_event(engine, 0x90, 60, 100);
  tesk_render(engine, left.data(), right.data(), 256);
  // A failed EXPECT carries on, so the engine is still destroyed.
  EXPECT_EQ(_mm_getcsr() & ~0x3fu, before);
  tesk_destroy(engine);
}

}  // namespace
