#include "dsp/simd.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tesk::simd {
namespace {

// Units in the last place between a and b.
double ulps(double a, double b) {
  if (a == b) return 0.0;
  return std::fabs(a - b) / std::fabs(std::nextafter(b, INFINITY) - b);
}

struct Worst {
  double exp = 0.0, sin = 0.0, cos = 0.0;
};

template <class S>
Worst measure(const std::vector<double>& xs, const std::vector<double>& angles) {
  Worst worst;
  for (std::size_t i = 0; i + 4 <= xs.size(); i += 4) {
    std::array<double, 4> out;
    S::store(out.data(), exp<S>(S::load(xs.data() + i)));
    for (std::size_t l = 0; l < 4; ++l) {
      const double want = std::exp(xs[i + l]);
      // Below -708 the result is flushed to 0, as far below single precision as it was.
      worst.exp = std::max(worst.exp, xs[i + l] < -708.0 ? (out[l] == 0.0 ? 0.0 : 1e9) : ulps(out[l], want));
    }
  }
  for (std::size_t i = 0; i + 4 <= angles.size(); i += 4) {
    typename S::D s, c;
    sincos<S>(S::load(angles.data() + i), s, c);
    std::array<double, 4> so, co;
    S::store(so.data(), s);
    S::store(co.data(), c);
    for (std::size_t l = 0; l < 4; ++l) {
      // Near a zero of sin or cos an absolute error of an ulp of 1 is all the reduction can give.
      const double ws = std::sin(angles[i + l]), wc = std::cos(angles[i + l]);
      worst.sin = std::max(worst.sin, std::min(ulps(so[l], ws), std::fabs(so[l] - ws) / 0x1p-53));
      worst.cos = std::max(worst.cos, std::min(ulps(co[l], wc), std::fabs(co[l] - wc) / 0x1p-53));
    }
  }
  return worst;
}

TESK_AVX2 Worst measure_avx2(const std::vector<double>& xs, const std::vector<double>& angles) {
  return measure<Avx>(xs, angles);
}

// The vector exponential and sine and cosine stay within two units in the last place of the
// library's, over the ranges the voices use and past them, in both pack sets.
TEST(Simd, ExpAndSinCosFollowTheLibrary) {
  std::vector<double> xs, angles;
  for (int i = 0; i < 40000; ++i) xs.push_back(-745.0 + 1454.0 * i / 40000.0);
  for (int i = 0; i < 40000; ++i) xs.push_back(-1.0 + 2.0 * i / 40000.0);
  for (double x : {0.0, -0.0, 1e-300, -708.0, -708.5, 708.0}) xs.push_back(x);
  while (xs.size() % 4) xs.push_back(0.5);
  for (int i = 0; i < 40000; ++i) angles.push_back(-20.0 + 40.0 * i / 40000.0);
  for (int i = 0; i < 4000; ++i) angles.push_back(1e5 * i / 4000.0);
  for (double a : {0.0, -0.0, 1e-20, 1.5707963267948966, 3.141592653589793, -3.141592653589793}) angles.push_back(a);
  while (angles.size() % 4) angles.push_back(1.0);

  const Worst narrow = measure<Sse>(xs, angles);
  EXPECT_LE(narrow.exp, 2.0);
  EXPECT_LE(narrow.sin, 2.0);
  EXPECT_LE(narrow.cos, 2.0);
  const bool was = use_avx2(true);
  if (avx2()) {
    const Worst wide = measure_avx2(xs, angles);
    EXPECT_EQ(wide.exp, narrow.exp);
    EXPECT_EQ(wide.sin, narrow.sin);
    EXPECT_EQ(wide.cos, narrow.cos);
  }
  use_avx2(was);
}

// Lanes where the polynomial alone differs from the whole exponential, bit for bit.
template <class S>
std::size_t reduced_mismatches(const std::vector<double>& rs) {
  std::size_t differ = 0;
  for (std::size_t i = 0; i + 4 <= rs.size(); i += 4) {
    std::array<double, 4> whole, reduced;
    S::store(whole.data(), exp<S>(S::load(rs.data() + i)));
    S::store(reduced.data(), exp_reduced<S>(S::load(rs.data() + i)));
    for (std::size_t l = 0; l < 4; ++l) {
      differ += std::bit_cast<std::uint64_t>(whole[l]) != std::bit_cast<std::uint64_t>(reduced[l]);
    }
  }
  return differ;
}

TESK_AVX2 std::size_t reduced_mismatches_avx2(const std::vector<double>& rs) { return reduced_mismatches<Avx>(rs); }

// Up to ln 2 / 2 either side of 0, the ends included, where the reduction's nearest power is a
// tie that rounds to 0, the polynomial alone gives the exponential's every bit.
TEST(Simd, ExpNeedsNoReductionWithinHalfAnOctave) {
  const double half = 0.5 * 0.6931471805599453;
  std::vector<double> rs = {0.0, -0.0, half, -half, std::nextafter(half, 0.0), -std::nextafter(half, 0.0), 1e-300};
  for (int i = 0; i <= 80000; ++i) rs.push_back(-half + 2.0 * half * i / 80000.0);
  while (rs.size() % 4) rs.push_back(half);
  EXPECT_EQ(reduced_mismatches<Sse>(rs), 0u);
  const bool was = use_avx2(true);
  if (avx2()) {
    EXPECT_EQ(reduced_mismatches_avx2(rs), 0u);
  }
  use_avx2(was);
}

template <class S>
double worst_log(const std::vector<double>& xs) {
  double worst = 0.0;
  for (std::size_t i = 0; i + 4 <= xs.size(); i += 4) {
    std::array<double, 4> out;
    S::store(out.data(), log<S>(S::load(xs.data() + i)));
    for (std::size_t l = 0; l < 4; ++l) {
      const double want = std::log(xs[i + l]);
      const bool same_special = (std::isnan(want) && std::isnan(out[l])) || (std::isinf(want) && out[l] == want);
      worst = std::max(worst, same_special ? 0.0 : ulps(out[l], want));
    }
  }
  return worst;
}

TESK_AVX2 double worst_log_avx2(const std::vector<double>& xs) { return worst_log<Avx>(xs); }

// The vector logarithm stays within an ulp of the library's from the smallest single-precision
// number to the largest double, near 1 where it nears 0, and at its special values.
TEST(Simd, LogFollowsTheLibrary) {
  std::vector<double> xs;
  for (int i = 0; i < 60000; ++i) xs.push_back(std::exp(-103.0 + 812.0 * i / 60000.0));
  for (int i = 0; i < 20000; ++i) xs.push_back(0.5 + i / 20000.0);
  for (int i = 1; i < 2000; ++i) xs.push_back(1.0 + i * 0x1p-40);
  for (double x : {1.0, 0.0, -0.0, -1.0, 2.0, 1.4142135623730951, 1.4142135623730954, 0x1p-1022, 1.7976931348623157e308,
                   std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    xs.push_back(x);
  while (xs.size() % 4) xs.push_back(0.25);
  const double narrow = worst_log<Sse>(xs);
  EXPECT_LE(narrow, 1.0);
  const bool was = use_avx2(true);
  if (avx2()) {
    EXPECT_EQ(worst_log_avx2(xs), narrow);
  }
  use_avx2(was);
}

template <class S>
std::vector<float> pow2f_of(const std::vector<float>& xs) {
  std::vector<float> out(xs.size());
  for (std::size_t i = 0; i + 4 <= xs.size(); i += 4) {
    const v4f y = pow2f<S>(v4f{xs[i], xs[i + 1], xs[i + 2], xs[i + 3]});
    std::memcpy(out.data() + i, &y, sizeof y);
  }
  return out;
}

TESK_AVX2 std::vector<float> pow2f_avx2(const std::vector<float>& xs) { return pow2f_of<Avx>(xs); }

// The single-precision power of two keeps within 0.502 units in the last place of the exact power
// over every binade of single precision, both signs, subnormal results and past the overflow,
// with infinities and NaN; one lane and both pack sets give the same bits.
TEST(Simd, Pow2fIsAlmostCorrectlyRounded) {
  std::vector<float> xs;
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 997) {
    float x;
    const auto b = static_cast<std::uint32_t>(bits);
    std::memcpy(&x, &b, sizeof x);
    xs.push_back(x);
  }
  for (float x : {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1.0f / 12.0f, 127.99999f, 128.0f, -126.0f, -149.0f, -150.0f,
                  -150.00002f, -151.0f, 1e-30f, -1e-30f, std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    xs.push_back(x);
  while (xs.size() % 4) xs.push_back(0.25f);

  double worst = 0.0;
  for (float x : xs) {
    const float y = pow2f(x);
    const double want = std::exp2(static_cast<double>(x));
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(y));
      continue;
    }
    if (std::isinf(static_cast<float>(want)) || want == 0.0) {
      // Past the largest float the power is infinite; below half the smallest it rounds to 0.
      EXPECT_EQ(y, static_cast<float>(want)) << x;
      continue;
    }
    // The spacing of floats in the binade of the exact power, and no finer than the subnormals'.
    int exponent = 0;
    std::frexp(want, &exponent);
    const double ulp = std::ldexp(1.0, std::max(exponent - 24, -149));
    worst = std::max(worst, std::fabs(static_cast<double>(y) - want) / ulp);
  }
  EXPECT_LE(worst, 0.502);

  const std::vector<float> narrow = pow2f_of<Sse>(xs);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const float one = pow2f(xs[i]);
    ASSERT_EQ(std::memcmp(&one, &narrow[i], sizeof one), 0) << xs[i];
  }
  const bool was = use_avx2(true);
  if (avx2()) {
    const std::vector<float> wide = pow2f_avx2(xs);
    EXPECT_EQ(std::memcmp(wide.data(), narrow.data(), narrow.size() * sizeof(float)), 0);
  }
  use_avx2(was);
}

// The lanes of the pack operations that a kernel builds from a pack's parts: broadcasts of
// values not known when compiling, widenings, square roots and lane tests, for one pack of lanes
// from `values` at a time (the bits of every result lane, then the tests as 0 or 1).
template <class S>
TESK_INLINE std::vector<std::uint64_t> pack_operations(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  const auto bits = [&](auto x) {
    if constexpr (sizeof x == 8) {
      out.push_back(std::bit_cast<std::uint64_t>(x));
    } else {
      out.push_back(std::bit_cast<std::uint32_t>(x));
    }
  };
  for (std::size_t i = 0; i + 8 <= values.size(); i += 4) {
    std::array<double, 4> d;
    std::array<float, 8> f;
    const auto put = [&](auto pack, auto& lanes) {
      std::memcpy(lanes.data(), &pack, sizeof lanes);
      for (auto x : lanes) bits(x);
    };
    put(S::splat(values[i]), d);
    put(S::splatf(static_cast<float>(values[i + 1])), f);
    const v4f narrow = {static_cast<float>(values[i]), static_cast<float>(values[i + 1]),
                        static_cast<float>(values[i + 2]), static_cast<float>(values[i + 3])};
    put(S::to_double(narrow), d);
    const typename S::D x = S::load(values.data() + i);
    put(S::sqrt(x), d);
    std::array<float, 8> wide;
    for (std::size_t l = 0; l < 8; ++l) wide[l] = static_cast<float>(values[i + l]);
    put(S::sqrtf(S::loadf(wide.data())), f);
    out.push_back(S::all(x < S::splat(values[i + 4])));
    out.push_back(S::any(x < S::splat(values[i + 4])));
  }
  return out;
}

TESK_AVX2 std::vector<std::uint64_t> pack_operations_avx2(const std::vector<double>& values) {
  return pack_operations<Avx>(values);
}

// The AVX2 forms of those operations give the baseline's lanes, for signed zeros, subnormals,
// infinities, NaN, negative square roots and tests that hold for no lane, some or all.
TEST(Simd, PackOperationsAgreeInBothForms) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 2.0, 0.1, 1e-310, -1e-310, 1e-40, -1e-40, inf, -inf,
                                std::numeric_limits<double>::quiet_NaN(), 3.5, 1e300, -7.25, 0.5, 4.0, 9.0, 16.0,
                                -2.0, -3.0, -4.0, -5.0, 1e-20, 2e-20, 3e-20, 4e-20, 100.0, 0.0, 0.0, 0.0};
  for (int k = 0; k < 64; ++k) values.push_back(std::ldexp(1.0 + k / 64.0, k % 9 - 4) * (k % 3 == 0 ? -1.0 : 1.0));
  const std::vector<std::uint64_t> narrow = pack_operations<Sse>(values);
  const bool was = use_avx2(true);
  if (avx2()) {
    EXPECT_EQ(pack_operations_avx2(values), narrow);
  }
  use_avx2(was);
}

}  // namespace
}  // namespace tesk::simd
