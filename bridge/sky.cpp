/*
 * Feeds checked note events into a bank of light voices and copies the bank's state out as a
 * compact float frame. The C functions skip null handles and pass notes to Sky, which drops bad
 * input before the bank sees it. Frames travel the other way: the bank fills a wide double frame,
 * then the leading values of each voice are narrowed into the caller's buffer.
 */
#include "bridge/sky.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "bridge/tesk.h"
#include "dsp/fatal.h"

namespace tesk::sky {

// Callers size their buffers by the header's literal, so a change to either length must fail the
// build.
static_assert(FRAME_LEN == TESK_SKY_FRAME_LEN);

namespace {

// The caller's clock is drawn in single precision, so a time must survive narrowing.
bool finite_as_float(double time) { return std::isfinite(static_cast<float>(time)); }

}  // namespace

void Sky::on(std::uint32_t note, float velocity, double time, double rotation) {
  if (note > 127 || !std::isfinite(velocity) || !finite_as_float(time) || !std::isfinite(rotation))
    return;
  if (velocity <= 0.0f) {
    // Even this form of note-off needs a finite rotation, because the check above runs first.
    off(note, time);
    return;
  }
  bank_.note_on({time, rotation, 0.0, 0.0, 0.0}, static_cast<double>(note), static_cast<double>(velocity));
}

void Sky::off(std::uint32_t note, double time) {
  if (note > 127 || !finite_as_float(time)) return;
  bank_.note_off(static_cast<double>(note), time);
}

void Sky::write_frame(std::span<float, FRAME_LEN> out) const {
  std::array<double, constellation_voices::FRAME_LEN> full;
  bank_.write_frame(full);
  // Source and target strides differ: light 2 starts at out[26], but at full[2 * STRIDE].
  for (std::size_t i = 0; i < constellation_voices::VOICES; ++i)
    for (std::size_t k = 0; k < LIGHT_VALUES; ++k)
      out[LIGHT_VALUES * i + k] = static_cast<float>(full[constellation_voices::STRIDE * i + k]);
}

}  // namespace tesk::sky

struct tesk_sky {
  tesk::sky::Sky sky;
};

extern "C" {

tesk_sky* tesk_sky_create(void) {
  tesk_sky* sky = new (std::nothrow) tesk_sky{};
  if (sky == nullptr) tesk::fatal("internal error: out of memory");
  return sky;
}

void tesk_sky_destroy(tesk_sky* sky) { delete sky; }

void tesk_sky_on(tesk_sky* sky, uint32_t note, float velocity, double time, double rotation) {
  if (sky != nullptr) sky->sky.on(note, velocity, time, rotation);
}

void tesk_sky_off(tesk_sky* sky, uint32_t note, double time) {
  if (sky != nullptr) sky->sky.off(note, time);
}

void tesk_sky_frame(const tesk_sky* sky, float* out) {
  if (out == nullptr) return;
  const std::span<float, tesk::sky::FRAME_LEN> frame(out, tesk::sky::FRAME_LEN);
  if (sky == nullptr)
    std::fill(frame.begin(), frame.end(), 0.0f);
  else
    sky->sky.write_frame(frame);
}

}  // extern "C"
