// The C interface over the player. No exception or error crosses these functions.
#include "bridge/tesk.h"

#include <cstring>

#include "bridge/catalog.h"

struct tesk_engine {};

extern "C" {

tesk_engine* tesk_create(double sample_rate) {
  if (!(sample_rate >= 22050.0 && sample_rate <= 192000.0)) return nullptr;
  return nullptr;  // no player yet: every rate yields no engine
}

void tesk_destroy(tesk_engine* engine) { delete engine; }

uint32_t tesk_latency(const tesk_engine* engine) {
  if (engine == nullptr) return 0;
  return 0;
}

void tesk_reset(tesk_engine*) {}

void tesk_instrument(tesk_engine*, uint32_t) {}

void tesk_controls(tesk_engine*, float, float, float, float, float) {}

void tesk_event(tesk_engine*, uint8_t, uint8_t, uint8_t) {}

void tesk_render(tesk_engine* engine, float* left, float* right, uint32_t frames) {
  if (left == nullptr || right == nullptr || left == right || frames == 0) return;
  if (engine == nullptr) {
    std::memset(left, 0, sizeof(float) * frames);
    std::memset(right, 0, sizeof(float) * frames);
  }
}

uint32_t tesk_count(void) { return static_cast<uint32_t>(tesk::catalog::PATCH_COUNT); }

const char* tesk_name(uint32_t patch) {
  if (patch >= tesk::catalog::PATCH_COUNT) return "";
  return tesk::catalog::PATCHES[patch].name;
}

const char* tesk_label(uint32_t patch, uint32_t slot) {
  if (patch >= tesk::catalog::PATCH_COUNT || slot >= tesk::catalog::SLOT_COUNT) return "";
  return tesk::catalog::PATCHES[patch].labels[slot];
}

float tesk_default(uint32_t patch, uint32_t slot) {
  if (patch >= tesk::catalog::PATCH_COUNT || slot >= tesk::catalog::SLOT_COUNT) return 0.5f;
  return tesk::catalog::PATCHES[patch].defaults[slot];
}

}  // extern "C"
