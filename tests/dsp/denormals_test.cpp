/*
 * Checks that a scope guard flushes subnormal floats to zero and puts the SSE control bits back on
 * leaving.
 */
#include "dsp/denormals.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

namespace {

float product(float a, float b) {
  // Volatile operands keep the multiplication at run time, under the mode then in force.
  volatile float x = a;
  volatile float y = b;
  return x * y;
}

// The control bits of the floating-point mode, without the sticky exception flags.
unsigned mode() { return _mm_getcsr() & ~0x3fu; }

TEST(ScopedFlushDenormals, FlushesInsideAndRestoresTheCallersMode) {
  const unsigned before = mode();
  EXPECT_GT(product(1e-20f, 1e-20f), 0.0f) << "subnormal results survive by default";
  {
    const tesk::ScopedFlushDenormals flush;
    EXPECT_EQ(product(1e-20f, 1e-20f), 0.0f);
    // The true product, about 1e-30, is a normal float, so only zeroing the input gives 0.
    EXPECT_EQ(product(1e-40f, 1e10f), 0.0f) << "subnormal inputs read as zero";
  }
  EXPECT_EQ(mode(), before);
  EXPECT_GT(product(1e-20f, 1e-20f), 0.0f);
}

}  // namespace
