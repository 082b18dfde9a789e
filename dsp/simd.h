#pragma once

// Packs of four lanes for the vectorised inner loops. Kernels are templates over the pack type and
// are instantiated twice: with `Sse` (the x86-64 baseline; a double pack is two registers) and,
// inside functions compiled for AVX2 and chosen at run time, with `Avx` (one register). Both give
// the same values: every operation is the same IEEE operation lane by lane, and nothing is fused.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include <emmintrin.h>

// The packs are always inlined, so the note about passing 32-byte vectors by value is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

#define TESK_INLINE inline __attribute__((always_inline))
#define TESK_AVX2 __attribute__((target("avx2")))

namespace tesk::simd {

typedef double v2d __attribute__((vector_size(16)));
typedef long v2l __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef long v4l __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef int v4i __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
typedef int v8i __attribute__((vector_size(32)));

// A pack as two SSE2 registers: four doubles, or eight floats, and their lane masks.
template <class V>
struct Pair {
  V lo, hi;
};

template <class V>
TESK_INLINE Pair<V> operator+(Pair<V> a, Pair<V> b) {
  return {a.lo + b.lo, a.hi + b.hi};
}
template <class V>
TESK_INLINE Pair<V> operator-(Pair<V> a, Pair<V> b) {
  return {a.lo - b.lo, a.hi - b.hi};
}
template <class V>
TESK_INLINE Pair<V> operator*(Pair<V> a, Pair<V> b) {
  return {a.lo * b.lo, a.hi * b.hi};
}
template <class V>
TESK_INLINE Pair<V> operator/(Pair<V> a, Pair<V> b) {
  return {a.lo / b.lo, a.hi / b.hi};
}
template <class V>
TESK_INLINE Pair<V> operator-(Pair<V> a) {
  return {-a.lo, -a.hi};
}
template <class V>
TESK_INLINE Pair<V> operator&(Pair<V> a, Pair<V> b) {
  return {a.lo & b.lo, a.hi & b.hi};
}
template <class V>
TESK_INLINE Pair<V> operator|(Pair<V> a, Pair<V> b) {
  return {a.lo | b.lo, a.hi | b.hi};
}
template <class V>
TESK_INLINE Pair<V> operator~(Pair<V> a) {
  return {~a.lo, ~a.hi};
}
#define TESK_PAIR_COMPARE(OP)                                        \
  template <class V>                                                 \
  TESK_INLINE auto operator OP(Pair<V> a, Pair<V> b) {               \
    return Pair<decltype(a.lo OP b.lo)>{a.lo OP b.lo, a.hi OP b.hi}; \
  }
TESK_PAIR_COMPARE(<)
TESK_PAIR_COMPARE(>)
TESK_PAIR_COMPARE(<=)
TESK_PAIR_COMPARE(>=)
TESK_PAIR_COMPARE(==)
TESK_PAIR_COMPARE(!=)
#undef TESK_PAIR_COMPARE

using D2 = Pair<v2d>;
using M2 = Pair<v2l>;
using F2 = Pair<v4f>;
using I2 = Pair<v4i>;

template <class V, class M>
TESK_INLINE V blend(M m, V a, V b) {
  return (V)(((M)a & m) | ((M)b & ~m));
}

// The baseline pack set.
struct Sse {
  using D = D2;
  using M = M2;
  static TESK_INLINE D splat(double x) { return {v2d{x, x}, v2d{x, x}}; }
  static TESK_INLINE D load(const double* p) {
    D d;
    std::memcpy(&d, p, sizeof d);
    return d;
  }
  static TESK_INLINE void store(double* p, D d) { std::memcpy(p, &d, sizeof d); }
  static TESK_INLINE D select(M m, D a, D b) { return {blend(m.lo, a.lo, b.lo), blend(m.hi, a.hi, b.hi)}; }
  static TESK_INLINE D abs(D a) {
    const v2l mask = {0x7fffffffffffffffL, 0x7fffffffffffffffL};
    return {(v2d)((v2l)a.lo & mask), (v2d)((v2l)a.hi & mask)};
  }
  static TESK_INLINE v4f to_float(D a) {
    return (v4f)_mm_movelh_ps(_mm_cvtpd_ps((__m128d)a.lo), _mm_cvtpd_ps((__m128d)a.hi));
  }
  static TESK_INLINE D to_double(v4f f) {
    return {(v2d)_mm_cvtps_pd((__m128)f), (v2d)_mm_cvtps_pd(_mm_movehl_ps((__m128)f, (__m128)f))};
  }
  static TESK_INLINE double lane(D a, int i) { return i < 2 ? a.lo[i] : a.hi[i - 2]; }
  static TESK_INLINE bool all(M m) {
    return (_mm_movemask_pd((__m128d)m.lo) & _mm_movemask_pd((__m128d)m.hi)) == 3;
  }
  static TESK_INLINE bool any(M m) { return _mm_movemask_pd((__m128d)(m.lo | m.hi)) != 0; }
  // 2^n for integral n in -1022..1023, held in the magic-shifted form n + 1023 + 1.5 · 2^52.
  static TESK_INLINE D scale(D biased) { return {(v2d)((v2l)biased.lo << 52), (v2d)((v2l)biased.hi << 52)}; }
  static TESK_INLINE D sqrt(D a) { return {(v2d)_mm_sqrt_pd((__m128d)a.lo), (v2d)_mm_sqrt_pd((__m128d)a.hi)}; }
  // Truncation to 32-bit integers (lanes within their range), and back.
  static TESK_INLINE v4i truncate(D a) {
    return (v4i)_mm_unpacklo_epi64(_mm_cvttpd_epi32((__m128d)a.lo), _mm_cvttpd_epi32((__m128d)a.hi));
  }
  static TESK_INLINE D from_int(v4i i) {
    return {(v2d)_mm_cvtepi32_pd((__m128i)i), (v2d)_mm_cvtepi32_pd(_mm_unpackhi_epi64((__m128i)i, (__m128i)i))};
  }

  // Eight floats.
  using F = F2;
  using I = I2;
  static TESK_INLINE F splatf(float x) { return {v4f{x, x, x, x}, v4f{x, x, x, x}}; }
  static TESK_INLINE F loadf(const float* p) {
    F f;
    std::memcpy(&f, p, sizeof f);
    return f;
  }
  static TESK_INLINE void storef(float* p, F f) { std::memcpy(p, &f, sizeof f); }
  static TESK_INLINE F selectf(I m, F a, F b) { return {blend(m.lo, a.lo, b.lo), blend(m.hi, a.hi, b.hi)}; }
  // Lanes below n.
  static TESK_INLINE I first(int n) {
    const v4i l = {0, 1, 2, 3}, h = {4, 5, 6, 7}, nn = {n, n, n, n};
    return {l < nn, h < nn};
  }
  static TESK_INLINE F sqrtf(F f) { return {(v4f)_mm_sqrt_ps((__m128)f.lo), (v4f)_mm_sqrt_ps((__m128)f.hi)}; }
};

// The AVX2 pack set; only for code compiled for AVX2. A kernel is compiled for the baseline until it
// is inlined into its AVX2 caller, and GCC 12 then builds a broadcast, a widening, a square root or
// a lane test of a whole pack by halves or through the stack; those are written out as their one
// AVX2 instruction, which gives the same lanes.
struct Avx {
  using D = v4d;
  using M = v4l;
  static TESK_INLINE D splat(double x) {
    if (__builtin_constant_p(x)) return D{x, x, x, x};  // a constant loads as a whole pack
    D d;
    asm("vbroadcastsd %1, %0" : "=x"(d) : "x"(x));
    return d;
  }
  static TESK_INLINE D load(const double* p) {
    D d;
    std::memcpy(&d, p, sizeof d);
    return d;
  }
  static TESK_INLINE void store(double* p, D d) { std::memcpy(p, &d, sizeof d); }
  static TESK_INLINE D select(M m, D a, D b) { return blend(m, a, b); }
  static TESK_INLINE D abs(D a) {
    const v4l mask = {0x7fffffffffffffffL, 0x7fffffffffffffffL, 0x7fffffffffffffffL, 0x7fffffffffffffffL};
    return (D)((M)a & mask);
  }
  static TESK_INLINE v4f to_float(D a) { return __builtin_convertvector(a, v4f); }
  static TESK_INLINE D to_double(v4f f) {
    D d;
    asm("vcvtps2pd %1, %0" : "=x"(d) : "xm"(f));
    return d;
  }
  static TESK_INLINE double lane(D a, int i) { return a[i]; }
  static TESK_INLINE bool all(M m) {
    int signs;
    asm("vmovmskpd %1, %0" : "=r"(signs) : "x"(m));
    return signs == 15;
  }
  static TESK_INLINE bool any(M m) {
    int signs;
    asm("vmovmskpd %1, %0" : "=r"(signs) : "x"(m));
    return signs != 0;
  }
  static TESK_INLINE D scale(D biased) { return (D)((M)biased << 52); }
  static TESK_INLINE v4i truncate(D a) { return __builtin_convertvector(a, v4i); }
  static TESK_INLINE D from_int(v4i i) { return __builtin_convertvector(i, v4d); }
  static TESK_INLINE D sqrt(D a) {
    D d;
    asm("vsqrtpd %1, %0" : "=x"(d) : "xm"(a));
    return d;
  }

  using F = v8f;
  using I = v8i;
  static TESK_INLINE F splatf(float x) {
    if (__builtin_constant_p(x)) return F{x, x, x, x, x, x, x, x};
    F f;
    asm("vbroadcastss %1, %0" : "=x"(f) : "x"(x));
    return f;
  }
  static TESK_INLINE F loadf(const float* p) {
    F f;
    std::memcpy(&f, p, sizeof f);
    return f;
  }
  static TESK_INLINE void storef(float* p, F f) { std::memcpy(p, &f, sizeof f); }
  static TESK_INLINE F selectf(I m, F a, F b) { return blend(m, a, b); }
  static TESK_INLINE I first(int n) {
    const I l = {0, 1, 2, 3, 4, 5, 6, 7}, nn = {n, n, n, n, n, n, n, n};
    return l < nn;
  }
  static TESK_INLINE F sqrtf(F f) {
    F r;
    asm("vsqrtps %1, %0" : "=x"(r) : "xm"(f));
    return r;
  }
};

// Scalar counterparts, so that one kernel also serves a single lane.
struct One {
  using D = double;
  using M = bool;
  static TESK_INLINE D splat(double x) { return x; }
  static TESK_INLINE D select(M m, D a, D b) { return m ? a : b; }
  static TESK_INLINE D abs(D a) { return __builtin_fabs(a); }
  static TESK_INLINE D scale(D biased) {
    long bits;
    std::memcpy(&bits, &biased, sizeof bits);
    bits <<= 52;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
};

// The nearest integer for |x| below 2^51: adding and taking away 1.5 · 2^52 rounds.
template <class S>
TESK_INLINE typename S::D nearest(typename S::D x) {
  const typename S::D magic = S::splat(0x1.8p52);
  return (x + magic) - magic;
}

// e^r for |r| up to ln 2 / 2: `exp` itself there, whose reduction then takes no power of two.
template <class S>
TESK_INLINE typename S::D exp_reduced(typename S::D r) {
  using D = typename S::D;
  constexpr double C[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                          1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,
                          1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,        0.5,
                          1.0,                1.0};
  D p = S::splat(C[0]);
  for (std::size_t i = 1; i < std::size(C); ++i) p = p * r + S::splat(C[i]);
  return p;
}

// e^x to within two units in the last place; 0 below -708 (where a double starts to lose
// digits). Cody-Waite reduction by ln 2 and a Taylor polynomial of degree 13.
template <class S>
TESK_INLINE typename S::D exp(typename S::D x) {
  using D = typename S::D;
  const D n = nearest<S>(x * S::splat(1.4426950408889634));
  const D r = (x - n * S::splat(6.93147180369123816490e-01)) - n * S::splat(1.90821492927058770002e-10);
  const D p = exp_reduced<S>(r);
  const D two_n = S::scale(n + S::splat(1023.0 + 0x1.8p52));
  return S::select(x < S::splat(-708.0), S::splat(0.0), p * two_n);
}

// ln x to within about one unit in the last place for positive normal x; 0 gives -inf, +inf
// gives +inf, a negative x or NaN gives NaN. The exponent and a mantissa m in (√½, √2] come from
// the bits; ln m = ln(1 + f) by fdlibm's series in s = f / (2 + f).
template <class V, class L>
TESK_INLINE V log_lanes(V x) {
  const L bits = (L)x;
  const L mantissa = (bits & 0x000fffffffffffffL) | 0x3ff0000000000000L;
  V m = (V)mantissa;  // in [1, 2)
  const L high = m > 1.4142135623730951;
  m = blend(high, m * 0.5, m);
  // The unbiased exponent, raised where m was halved (the mask is -1), as an exact double.
  const L exponent = (bits >> 52) - high;
  const V k = ((V)(exponent + (L)(V{} + 0x1p52)) - 0x1p52) - 1023.0;
  const V f = m - 1.0;
  const V s = f / (2.0 + f);
  const V z = s * s;
  const V w = z * z;
  const V t1 = w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
  const V t2 = z * (6.666666666666735130e-01 +
                    w * (2.857142874366239149e-01 + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
  const V r = t2 + t1;
  const V half_square = 0.5 * f * f;
  V y = k * 6.93147180369123816490e-01 - ((half_square - (s * (half_square + r) + k * 1.90821492927058770002e-10)) - f);
  y = blend(x == 0.0, V{} - __builtin_inf(), y);
  y = blend(x == __builtin_inf(), V{} + __builtin_inf(), y);
  return blend(~(x >= 0.0), V{} + __builtin_nan(""), y);
}

TESK_INLINE D2 log_pack(D2 x) { return {log_lanes<v2d, v2l>(x.lo), log_lanes<v2d, v2l>(x.hi)}; }
TESK_INLINE v4d log_pack(v4d x) { return log_lanes<v4d, v4l>(x); }

template <class S>
TESK_INLINE typename S::D log(typename S::D x) {
  return log_pack(x);
}

// sin x and cos x to within about one unit in the last place for |x| up to 10^5: reduction by
// π/2 in two parts and the minimax kernels on a quarter turn. `quarter_turns` gives the nearest
// whole quarter turns n in x and the sine s and cosine c of the rest.
template <class S>
TESK_INLINE void quarter_turns(typename S::D x, typename S::D& n, typename S::D& s, typename S::D& c) {
  using D = typename S::D;
  n = nearest<S>(x * S::splat(6.36619772367581382433e-01));
  const D r = (x - n * S::splat(1.57079632673412561417e+00)) - n * S::splat(6.07710050650619224932e-11);
  const D z = r * r;
  const D sr = S::splat(8.33333333332248946124e-03) +
               z * (S::splat(-1.98412698298579493134e-04) +
                    z * (S::splat(2.75573137070700676789e-06) +
                         z * (S::splat(-2.50507602534068634195e-08) + z * S::splat(1.58969099521155010221e-10))));
  s = r + (z * r) * (S::splat(-1.66666666666666324348e-01) + z * sr);
  const D cr = z * (S::splat(4.16666666666666019037e-02) +
                    z * (S::splat(-1.38888888888741095749e-03) +
                         z * (S::splat(2.48015872894767294178e-05) +
                              z * (S::splat(-2.75573143513906633035e-07) +
                                   z * (S::splat(2.08757232129817482790e-09) + z * S::splat(-1.13596475577881948265e-11))))));
  const D half = S::splat(0.5) * z;
  const D w = S::splat(1.0) - half;
  c = w + (((S::splat(1.0) - w) - half) + z * cr);
}

template <class S>
TESK_INLINE void sincos(typename S::D x, typename S::D& sine, typename S::D& cosine) {
  using D = typename S::D;
  D n, s, c;
  quarter_turns<S>(x, n, s, c);
  // The quarter turns: n mod 4, exact in double.
  const D q = n - S::splat(4.0) * nearest<S>(n * S::splat(0.25) - S::splat(0.375));
  const auto odd = (q == S::splat(1.0)) | (q == S::splat(3.0));
  const auto sine_negative = q >= S::splat(2.0);
  const auto cosine_negative = (q == S::splat(1.0)) | (q == S::splat(2.0));
  const D a = S::select(odd, c, s), b = S::select(odd, s, c);
  sine = S::select(sine_negative, -a, a);
  cosine = S::select(cosine_negative, -b, b);
}

// Steps lanes side by side in groups of up to `Most` lanes with frames to render (`begin` ..
// `end`): the frames all lanes of a group share go to `together(group, from, to)`, the others
// lane by lane to `alone(lane, from, to)`. Lanes are independent, so only each lane's own order
// of frames matters.
template <std::size_t Most, class Lane, class Alone, class Together>
void side_by_side(std::span<const Lane> lanes, Alone alone, Together together) {
  constexpr std::size_t SHORTEST = 8;  // below this many shared frames the lanes run one by one
  std::array<Lane, Most> group;
  for (std::size_t first = 0; first < lanes.size();) {
    std::size_t used = 0;
    std::size_t from = 0, to = SIZE_MAX;
    for (; first < lanes.size() && used < Most; ++first) {
      const Lane& lane = lanes[first];
      if (lane.begin >= lane.end) continue;
      group[used++] = lane;
      from = std::max(from, lane.begin);
      to = std::min(to, lane.end);
    }
    const std::span<const Lane> some(group.data(), used);
    if (to < from + SHORTEST) {
      for (const Lane& lane : some) alone(lane, lane.begin, lane.end);
      continue;
    }
    for (const Lane& lane : some) alone(lane, lane.begin, from);
    together(some, from, to);
    for (const Lane& lane : some) alone(lane, to, lane.end);
  }
}

// 2^x in single precision, within 0.502 units in the last place of the exact power: x as a
// double is k/32 + r with integral k and |r| <= 1/64; 2^(k/32) comes from a table of the 32
// fractions' powers with the whole part added to the exponent bits, 2^r from a cubic. Clamped to
// [-151, 129] first, where single precision has gone to 0 or to infinity; NaN gives NaN. One
// lane (`One`) and four give the same values.
// A pack of four doubles made in registers: stored one by one and loaded whole, they would wait
// for the stores to drain.
template <class S>
TESK_INLINE typename S::D pack(double a, double b, double c, double d) {
  if constexpr (std::is_same_v<S, Avx>) {
    return v4d{a, b, c, d};
  } else {
    return D2{v2d{a, b}, v2d{c, d}};
  }
}

inline constexpr std::array<std::uint64_t, 32> POW2_FRACTIONS{
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};

// 2^(k/32) for the k held in the low bits of `shifted`: the table entry with k's whole part added
// to its exponent, lane by lane and in registers (a pack stored by halves and loaded whole would
// stall).
template <class S>
TESK_INLINE typename S::D pow2_scale(typename S::D shifted) {
  using D = typename S::D;
  // In a pack only the loads go lane by lane; the masks and the shifts take all lanes at once.
  const auto fraction = [](long i) { return std::bit_cast<long>(POW2_FRACTIONS[i]); };
  if constexpr (std::is_same_v<S, One>) {
    const auto b = std::bit_cast<std::uint64_t>(shifted);
    return std::bit_cast<double>(POW2_FRACTIONS[b % 32] + (b << 47));
  } else if constexpr (std::is_same_v<S, Avx>) {
    const v4l b = (v4l)shifted, i = b & 31;
    return (D)(v4l{fraction(i[0]), fraction(i[1]), fraction(i[2]), fraction(i[3])} + (b << 47));
  } else {
    const v2l lo = (v2l)shifted.lo, hi = (v2l)shifted.hi, i = lo & 31, j = hi & 31;
    return D{(v2d)(v2l{fraction(i[0]), fraction(i[1])} + (lo << 47)), (v2d)(v2l{fraction(j[0]), fraction(j[1])} + (hi << 47))};
  }
}

// Adding it to the power's input rounds to a multiple of 1/32, held in the low bits.
constexpr double POW2_SHIFT = 0x1.8p52 / 32;

// The power's polynomial on the remainder r past the input's multiple of 1/32, before the table
// entry scales it.
template <class S>
TESK_INLINE typename S::D pow2_remainder(typename S::D r) {
  using D = typename S::D;
  const D z = S::splat(0x1.c6af84b912394p-5) * r + S::splat(0x1.ebfce50fac4f3p-3);
  const D r2 = r * r;
  const D y = S::splat(0x1.62e42ff0c52d6p-1) * r + S::splat(1.0);
  return z * r2 + y;
}

// The power for x already clamped to [-151, 129] (or NaN), its table entries from `scale`, which
// gives `pow2_scale`'s values.
template <class S, class Scale>
TESK_INLINE typename S::D pow2_of_clamped(typename S::D x, Scale scale) {
  using D = typename S::D;
  const D shifted = x + S::splat(POW2_SHIFT);
  const D r = x - (shifted - S::splat(POW2_SHIFT));
  return pow2_remainder<S>(r) * scale(shifted);
}

template <class S>
TESK_INLINE typename S::D pow2_of_single(typename S::D x) {
  x = S::select(x > S::splat(129.0), S::splat(129.0), x);
  x = S::select(x < S::splat(-151.0), S::splat(-151.0), x);
  return pow2_of_clamped<S>(x, [](typename S::D shifted) { return pow2_scale<S>(shifted); });
}

TESK_INLINE float pow2f(float x) { return static_cast<float>(pow2_of_single<One>(static_cast<double>(x))); }
template <class S>
TESK_INLINE v4f pow2f(v4f x) {
  return S::to_float(pow2_of_single<S>(S::to_double(x)));
}

// Whether the AVX2 forms run: the processor has AVX2 and they are not switched off.
bool avx2();
// into[k] += from[k] for k below n, eight lanes at a time where AVX2 runs (the same sums).
void add_floats(float* into, const float* from, std::size_t n);
// Switches the AVX2 forms on (where the processor has them) or off; the previous setting. For
// tests, which check that both forms agree.
bool use_avx2(bool on);

}  // namespace tesk::simd
