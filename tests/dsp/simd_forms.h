#pragma once

#include <gtest/gtest.h>

#include "dsp/simd.h"

namespace tesk::test {

// `render(wide, result)` under the baseline vector forms and under the AVX2 ones (where the
// processor has them): both must give the same result, bit for bit.
template <class Result, class Render>
void in_both_forms(Render render) {
  Result narrow{}, wide{};
  const bool was = simd::use_avx2(false);
  render(false, narrow);
  simd::use_avx2(true);
  render(true, wide);
  simd::use_avx2(was);
  EXPECT_EQ(narrow, wide) << "the vector forms differ";
}

}  // namespace tesk::test
