/*
 * Sums one or two oscillators per modulator into a ring of 128 values, which voices read back by
 * engine frame. `next` must run for a frame before `at` reads it, and the value lasts until the
 * same position is written 128 frames later. Modulators beyond the profile's count read as 0.
 */
#include "dsp/scope.h"

#include <cmath>

#include "dsp/fatal.h"

namespace tesk::scope {

bool operator==(const Modulator& a, const Modulator& b) {
  for (std::size_t k = 0; k < 2; ++k) {
    if (a.slots[k].rate != b.slots[k].rate || a.slots[k].depth != b.slots[k].depth) return false;
  }
  return a.count == b.count;
}

bool ScopeProfile::valid() const {
  if (count > 2) return false;
  for (unsigned m = 0; m < count; ++m) {
    const Modulator& modulator = modulators[m];
    if (modulator.count < 1 || modulator.count > 2) return false;
    for (unsigned k = 0; k < modulator.count; ++k) {
      if (!std::isfinite(modulator.slots[k].rate) || !std::isfinite(modulator.slots[k].depth)) return false;
    }
  }
  return true;
}

Scope::Scope(const ScopeProfile& profile, std::uint64_t frame) : profile_(profile), start_block_(frame / 128) {}

void Scope::next(std::uint64_t frame, const waveform::WaveTable& table) {
  if (profile_.count == 0) return;
  // Holds through the rest of the block the scope started in: from frame 300, in block 2, up to
  // frame 383.
  const bool first = frame / 128 == start_block_;
  for (unsigned m = 0; m < profile_.count && m < 2; ++m) {
    const Modulator& modulator = profile_.modulators[m];
    float value = 0.0f;
    for (unsigned k = 0; k < modulator.count && k < 2; ++k) {
      const Modulator::Slot& slot = modulator.slots[k];
      // Modulator m owns oscillators 2m and 2m + 1.
      const float wave = oscillators_[2 * m + k].next(table, frame, first, slot.rate);
      value = k == 0 ? wave * slot.depth : value + wave * slot.depth;
    }
    buffers_[m][frame % 128] = value;
  }
}

float Scope::at(std::size_t index, std::uint64_t frame) const {
  if (index > 1) fatal("internal error: scope modulator index out of range");
  return buffers_[index][frame % 128];
}

}  // namespace tesk::scope
