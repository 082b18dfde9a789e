/*
 * Chooses at run time between two builds of one addition loop, by a process-wide switch that
 * starts at what the processor supports.
 */
#include "dsp/simd.h"

#include <atomic>

namespace tesk::simd {

namespace {

// Decided before main, so the audio thread's first call takes no initialisation guard.
const bool SUPPORTED = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
std::atomic<bool> enabled{SUPPORTED};

void add_plain(float* __restrict into, const float* __restrict from, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) into[k] += from[k];
}

TESK_AVX2 void add_wide(float* __restrict into, const float* __restrict from, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) into[k] += from[k];
}

}  // namespace

// The ranges must not overlap, as both loops take them as `__restrict`.
void add_floats(float* into, const float* from, std::size_t n) {
  if (avx2()) {
    add_wide(into, from, n);
  } else {
    add_plain(into, from, n);
  }
}

bool avx2() { return enabled.load(std::memory_order_relaxed); }

// Without processor support the switch stays off, whatever `on` asks.
bool use_avx2(bool on) { return enabled.exchange(on && SUPPORTED, std::memory_order_relaxed); }

}  // namespace tesk::simd
