#pragma once

// Packs of four lanes for the vectorised inner loops. Kernels are templates over the pack type and
// are instantiated twice: with `Sse` (the x86-64 baseline; a double pack is two registers) and,
// inside functions compiled for AVX2 and chosen at run time, with `Avx` (one register). Both give
// the same values: every operation is the same IEEE operation lane by lane, and nothing is fused.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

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

// Four doubles as two SSE2 registers.
struct D2 {
  v2d lo, hi;
};
struct M2 {
  v2l lo, hi;
};

TESK_INLINE D2 operator+(D2 a, D2 b) { return {a.lo + b.lo, a.hi + b.hi}; }
TESK_INLINE D2 operator-(D2 a, D2 b) { return {a.lo - b.lo, a.hi - b.hi}; }
TESK_INLINE D2 operator*(D2 a, D2 b) { return {a.lo * b.lo, a.hi * b.hi}; }
TESK_INLINE D2 operator/(D2 a, D2 b) { return {a.lo / b.lo, a.hi / b.hi}; }
TESK_INLINE D2 operator-(D2 a) { return {-a.lo, -a.hi}; }
TESK_INLINE M2 operator<(D2 a, D2 b) { return {a.lo < b.lo, a.hi < b.hi}; }
TESK_INLINE M2 operator>(D2 a, D2 b) { return {a.lo > b.lo, a.hi > b.hi}; }
TESK_INLINE M2 operator<=(D2 a, D2 b) { return {a.lo <= b.lo, a.hi <= b.hi}; }
TESK_INLINE M2 operator>=(D2 a, D2 b) { return {a.lo >= b.lo, a.hi >= b.hi}; }
TESK_INLINE M2 operator&(M2 a, M2 b) { return {a.lo & b.lo, a.hi & b.hi}; }
TESK_INLINE M2 operator|(M2 a, M2 b) { return {a.lo | b.lo, a.hi | b.hi}; }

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
};

// The AVX2 pack set; only for code compiled for AVX2.
struct Avx {
  using D = v4d;
  using M = v4l;
  static TESK_INLINE D splat(double x) { return D{x, x, x, x}; }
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
  static TESK_INLINE D to_double(v4f f) { return __builtin_convertvector(f, v4d); }
  static TESK_INLINE double lane(D a, int i) { return a[i]; }
};

// Scalar counterparts, so that one kernel also serves a single lane.
struct One {
  using D = double;
  using M = bool;
  static TESK_INLINE D splat(double x) { return x; }
  static TESK_INLINE D select(M m, D a, D b) { return m ? a : b; }
  static TESK_INLINE D abs(D a) { return __builtin_fabs(a); }
};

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

// Whether the AVX2 forms run: the processor has AVX2 and they are not switched off.
bool avx2();
// Switches the AVX2 forms on (where the processor has them) or off; the previous setting. For
// tests, which check that both forms agree.
bool use_avx2(bool on);

}  // namespace tesk::simd
