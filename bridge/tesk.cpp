// The C interface over the player. No exception or error crosses these functions.
#include "bridge/tesk.h"

#include <cstring>
#include <memory>
#include <new>

#include "bridge/catalog.h"
#include "bridge/player.h"
#include "dsp/denormals.h"

// Owns the player. A handle is built only around a non-null player, so the functions below test
// just the handle.
struct tesk_engine {
  std::unique_ptr<tesk::player::Player> player;
};

extern "C" {

tesk_engine* tesk_create(double sample_rate) {
  // The negated range test also rejects NaN, for which both comparisons are false.
  if (!(sample_rate >= 22050.0 && sample_rate <= 192000.0)) return nullptr;
  // Construction allocates; running out of memory must not cross the C interface.
  try {
    auto player = tesk::player::Player::create(sample_rate);
    if (!player) return nullptr;
    // If this allocation throws, the unique_ptr still frees the player during unwinding.
    return new tesk_engine{std::move(player)};
  } catch (...) {
    return nullptr;
  }
}

void tesk_destroy(tesk_engine* engine) { delete engine; }

uint32_t tesk_latency(const tesk_engine* engine) {
  if (engine == nullptr) return 0;
  return engine->player->latency();
}

void tesk_reset(tesk_engine* engine) {
  if (engine != nullptr) engine->player->reset();
}

void tesk_instrument(tesk_engine* engine, uint32_t patch) {
  if (engine != nullptr) engine->player->select(patch);
}

void tesk_controls(tesk_engine* engine, float pad_x, float pad_y, float knob1, float knob2, float knob3) {
  if (engine != nullptr) engine->player->controls(pad_x, pad_y, knob1, knob2, knob3);
}

void tesk_event(tesk_engine* engine, uint8_t status, uint8_t data1, uint8_t data2) {
  if (engine != nullptr) engine->player->event(status, data1, data2);
}

void tesk_render(tesk_engine* engine, float* left, float* right, uint32_t frames) {
  // The player needs buffers that do not alias. Only equal pointers are caught here, so the caller
  // must rule out partial overlap.
  if (left == nullptr || right == nullptr || left == right || frames == 0) return;
  if (engine == nullptr) {
    // Silence replaces whatever the buffers held, so stale samples are not played.
    std::memset(left, 0, sizeof(float) * frames);
    std::memset(right, 0, sizeof(float) * frames);
    return;
  }
  // A named local lasts through the render call; an unnamed temporary would end at its own
  // semicolon.
  const tesk::ScopedFlushDenormals flush;
  engine->player->render({left, frames}, {right, frames});
}

uint32_t tesk_count(void) { return static_cast<uint32_t>(tesk::catalog::PATCH_COUNT); }

const char* tesk_name(uint32_t patch) {
  // The index is unsigned, so a caller's -1 arrives as 4294967295 and fails this test too.
  if (patch >= tesk::catalog::PATCH_COUNT) return "";
  return tesk::catalog::PATCHES[patch].name;
}

const char* tesk_label(uint32_t patch, uint32_t slot) {
  if (patch >= tesk::catalog::PATCH_COUNT || slot >= tesk::catalog::SLOT_COUNT) return "";
  return tesk::catalog::PATCHES[patch].labels[slot];
}

float tesk_default(uint32_t patch, uint32_t slot) {
  // The fallback is the middle of the controls' 0..1 range.
  if (patch >= tesk::catalog::PATCH_COUNT || slot >= tesk::catalog::SLOT_COUNT) return 0.5f;
  return tesk::catalog::PATCHES[patch].defaults[slot];
}

}  // extern "C"
