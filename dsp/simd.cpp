#include "dsp/simd.h"

#include <atomic>

namespace tesk::simd {

namespace {

bool supported() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

std::atomic<bool>& enabled() {
  static std::atomic<bool> on{supported()};
  return on;
}

}  // namespace

bool avx2() { return enabled().load(std::memory_order_relaxed); }

bool use_avx2(bool on) { return enabled().exchange(on && supported(), std::memory_order_relaxed); }

}  // namespace tesk::simd
