#include "dsp/simd.h"

#include <atomic>

namespace tesk::simd {

namespace {

// Decided before main, so the audio thread's first call takes no initialisation guard.
const bool SUPPORTED = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
std::atomic<bool> enabled{SUPPORTED};

}  // namespace

bool avx2() { return enabled.load(std::memory_order_relaxed); }

bool use_avx2(bool on) { return enabled.exchange(on && SUPPORTED, std::memory_order_relaxed); }

}  // namespace tesk::simd
