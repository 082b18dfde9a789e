#include "dsp/drift.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <xmmintrin.h>

#include "dsp/simd.h"

// The packs never cross a call, so the note about passing wide vectors by value is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tesk::drift {
namespace {

// A warm-up can take 220000 draws, and one xorshift stream is a chain of dependent shifts. The
// stream is linear over GF(2), so it is cut into chunks whose start states are found by a jump
// matrix, and sixteen chunks are drawn side by side; the lanes then take the draws in their order.
constexpr std::size_t CHUNK = 16;    // steps per chunk
constexpr std::size_t STREAMS = 16;  // chunks drawn side by side
constexpr std::size_t CHUNK_DRAWS = CHUNK * LANES;

typedef std::uint32_t Pack __attribute__((vector_size(4 * STREAMS)));
typedef float Floats __attribute__((vector_size(4 * STREAMS)));
typedef float Quad __attribute__((vector_size(16)));
typedef float Octet __attribute__((vector_size(32)));
using Steps = std::array<std::array<float, 12>, CHUNK * STREAMS>;
using Rows = std::array<float, 12 * STREAMS>;  // the twelfth row only pads

TESK_INLINE Floats to_draw(const Pack& x) { return draws<Floats>(x); }

// Byte b of a state picks entry b of table i; the tables hold the state CHUNK_DRAWS draws later
// for every value of that byte alone.
constexpr std::array<std::array<std::uint32_t, 256>, 4> JUMP = [] {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::uint32_t v = 0; v < 256; ++v) {
      std::uint32_t x = v << (8 * i);
      for (std::size_t n = 0; n < CHUNK_DRAWS; ++n) x = xorshift(x);
      tables[i][v] = x;
    }
  }
  return tables;
}();

std::uint32_t jump(std::uint32_t state) {
  return JUMP[0][state & 0xff] ^ JUMP[1][(state >> 8) & 0xff] ^ JUMP[2][(state >> 16) & 0xff] ^
         JUMP[3][state >> 24];
}

// Draw k of one step of sixteen chunks' streams, into row k.
TESK_INLINE void draw_row(Pack& state, std::size_t k, Rows& rows) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  const Floats drawn = to_draw(state);
  std::memcpy(&rows[k * STREAMS], &drawn, sizeof drawn);
}

// A step's rows laid out for the lanes: lane k of chunk j's step t lands in steps[j * CHUNK + t][k].
TESK_INLINE void spread(const Rows& rows, std::size_t t, Steps& steps) {
  for (std::size_t kq = 0; kq < 3; ++kq) {
    for (std::size_t jq = 0; jq < STREAMS / 4; ++jq) {
      __m128 r0 = _mm_load_ps(rows.data() + (4 * kq + 0) * STREAMS + 4 * jq);
      __m128 r1 = _mm_load_ps(rows.data() + (4 * kq + 1) * STREAMS + 4 * jq);
      __m128 r2 = _mm_load_ps(rows.data() + (4 * kq + 2) * STREAMS + 4 * jq);
      __m128 r3 = _mm_load_ps(rows.data() + (4 * kq + 3) * STREAMS + 4 * jq);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_store_ps(&steps[(4 * jq + 0) * CHUNK + t][4 * kq], r0);
      _mm_store_ps(&steps[(4 * jq + 1) * CHUNK + t][4 * kq], r1);
      _mm_store_ps(&steps[(4 * jq + 2) * CHUNK + t][4 * kq], r2);
      _mm_store_ps(&steps[(4 * jq + 3) * CHUNK + t][4 * kq], r3);
    }
  }
}

// The start states of a group's sixteen chunks, from the first one's.
Pack group_starts(std::uint32_t start, std::array<std::uint32_t, STREAMS>& starts) {
  starts[0] = start;
  for (std::size_t j = 1; j < STREAMS; ++j) starts[j] = jump(starts[j - 1]);
  Pack state;
  std::memcpy(&state, starts.data(), sizeof state);
  return state;
}

// Compiled for the baseline and, chosen at run time, for AVX2, where a pack of sixteen streams
// takes two registers instead of four and eight lanes fit one; the operations are the same in both.
template <bool WIDE>
TESK_INLINE void warm_up_in(std::uint32_t& noise, float coefficient, std::array<float, LANES>& stage1,
                            std::array<float, LANES>& stage2, std::uint64_t blocks) {
  // The lanes as three packs of four, or where registers hold eight, the first eight as one pack
  // (w1, w2) and the rest in the third; the twelfth lane only pads.
  std::array<Quad, 3> s1{};
  std::array<Quad, 3> s2{};
  std::memcpy(&s1, stage1.data(), sizeof stage1);
  std::memcpy(&s2, stage2.data(), sizeof stage2);
  const Quad c = {coefficient, coefficient, coefficient, coefficient};
  const Octet c8 = {coefficient, coefficient, coefficient, coefficient, coefficient, coefficient, coefficient, coefficient};
  Octet w1{}, w2{};
  if constexpr (WIDE) {
    std::memcpy(&w1, &s1, sizeof w1);
    std::memcpy(&w2, &s2, sizeof w2);
  }
  constexpr std::uint64_t GROUP = CHUNK * STREAMS;
  const std::uint64_t groups = (blocks + GROUP - 1) / GROUP;
  // The lanes' recurrence is a chain of dependent operations; the next group is drawn a row
  // beside each of its steps, so that the draws fill the time the chain leaves idle.
  alignas(16) std::array<Steps, 2> buffers;
  std::array<std::uint32_t, STREAMS> starts{};
  std::array<std::uint32_t, STREAMS> next_starts{};
  alignas(64) Rows rows;
  std::fill_n(&rows[LANES * STREAMS], STREAMS, 0.0f);
  Pack state = group_starts(noise, starts);
  for (std::size_t t = 0; t < CHUNK; ++t) {
    for (std::size_t k = 0; k < LANES; ++k) draw_row(state, k, rows);
    spread(rows, t, buffers[0]);
  }
  for (std::uint64_t g = 0; g < groups; ++g) {
    const Steps& current = buffers[g % 2];
    Steps& next = buffers[(g + 1) % 2];
    const bool more = g + 1 < groups;
    if (more) state = group_starts(jump(starts[STREAMS - 1]), next_starts);
    const std::uint64_t steps = std::min<std::uint64_t>(blocks - g * GROUP, GROUP);
    const auto settle = [&](std::size_t n) __attribute__((always_inline)) {
      if constexpr (WIDE) {
        Octet d8;
        Quad d4;
        std::memcpy(&d8, &current[n][0], sizeof d8);
        std::memcpy(&d4, &current[n][8], sizeof d4);
        w1 += c8 * (d8 - w1);
        w2 += c8 * (w1 - w2);
        s1[2] += c * (d4 - s1[2]);
        s2[2] += c * (s1[2] - s2[2]);
      } else {
        for (std::size_t q = 0; q < 3; ++q) {
          Quad d;
          std::memcpy(&d, &current[n][4 * q], sizeof d);
          s1[q] += c * (d - s1[q]);
          s2[q] += c * (s1[q] - s2[q]);
        }
      }
    };
    if (more) {
      // Every group but the last is whole.
      for (std::size_t t = 0; t < CHUNK; ++t) {
        [&]<std::size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
          ((K < LANES ? draw_row(state, K, rows) : void(), settle(t * STREAMS + K)), ...);
        }(std::make_index_sequence<STREAMS>());
        spread(rows, t, next);
      }
      starts = next_starts;
    } else {
      for (std::size_t n = 0; n < steps; ++n) settle(n);
      // The state after the last draw taken, inside a chunk.
      const std::size_t j = (steps - 1) / CHUNK;
      std::uint32_t last = starts[j];
      const std::size_t taken = ((steps - 1) % CHUNK + 1) * LANES;
      for (std::size_t i = 0; i < taken; ++i) last = xorshift(last);
      noise = last;
    }
  }
  if constexpr (WIDE) {
    std::memcpy(&s1, &w1, sizeof w1);
    std::memcpy(&s2, &w2, sizeof w2);
  }
  std::memcpy(stage1.data(), &s1, sizeof stage1);
  std::memcpy(stage2.data(), &s2, sizeof stage2);
}

void warm_up_sse(std::uint32_t& noise, float coefficient, std::array<float, LANES>& stage1,
                 std::array<float, LANES>& stage2, std::uint64_t blocks) {
  warm_up_in<false>(noise, coefficient, stage1, stage2, blocks);
}

TESK_AVX2 void warm_up_avx2(std::uint32_t& noise, float coefficient, std::array<float, LANES>& stage1,
                            std::array<float, LANES>& stage2, std::uint64_t blocks) {
  warm_up_in<true>(noise, coefficient, stage1, stage2, blocks);
}

// Eight voices to a pack, one voice a lane.
constexpr std::size_t SIDE = 8;
typedef std::uint32_t VoicePack __attribute__((vector_size(4 * SIDE)));
typedef float VoiceFloats __attribute__((vector_size(4 * SIDE)));

TESK_INLINE VoicePack next_state(VoicePack x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// One pack's next draws.
TESK_INLINE VoiceFloats next_draws(VoicePack& noise) {
  noise = next_state(noise);
  return draws<VoiceFloats>(noise);
}

// Steps drawn before the lanes take them, so that the lanes' chains run apart from the streams',
// a few lanes' state in registers. With fewer than three packs the streams' own chains would be
// the bound, and each draw is taken as it is drawn.
constexpr std::size_t AHEAD = 8;
constexpr std::size_t AHEAD_FROM = 3;

// Lanes FIRST..FIRST+N-1 of one pack through `m` steps of drawn values.
template <std::size_t FIRST, std::size_t N, std::size_t PACKS>
TESK_INLINE void settle_lanes(VoiceFloats* s1, VoiceFloats* s2, VoiceFloats c,
                              const VoiceFloats (*drawn)[LANES][PACKS], std::size_t p, std::size_t m) {
  VoiceFloats a[N], b[N];
  for (std::size_t i = 0; i < N; ++i) a[i] = s1[FIRST + i], b[i] = s2[FIRST + i];
  for (std::size_t t = 0; t < m; ++t) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) {
      a[i] += c * (drawn[t][FIRST + i][p] - a[i]);
      b[i] += c * (a[i] - b[i]);
    }
  }
  for (std::size_t i = 0; i < N; ++i) s1[FIRST + i] = a[i], s2[FIRST + i] = b[i];
}

// `steps` steps of the first `count` voices, at most `PACKS` packs of them; lanes past them run a
// stream that never sticks at zero with a coefficient of 0 and are dropped. The packs' chains of
// dependent draws are independent, so a step interleaves them. A lane none of the voices settles
// only steps the streams past its draws.
template <std::size_t PACKS>
TESK_INLINE void together_in(const Warming* voices, std::size_t count, std::uint64_t steps) {
  VoicePack noise[PACKS];
  VoiceFloats c[PACKS], s1[PACKS][LANES], s2[PACKS][LANES];
  std::uint32_t settled = 0;
  for (std::size_t p = 0; p < PACKS; ++p) {
    for (std::size_t v = 0; v < SIDE; ++v) {
      const std::size_t i = p * SIDE + v;
      const bool real = i < count;
      noise[p][v] = real ? *voices[i].noise : 1u;
      c[p][v] = real ? voices[i].coefficient : 0.0f;
      if (real) settled |= voices[i].lanes;
      for (std::size_t k = 0; k < LANES; ++k) {
        s1[p][k][v] = real ? (*voices[i].stage1)[k] : 0.0f;
        s2[p][k][v] = real ? (*voices[i].stage2)[k] : 0.0f;
      }
    }
  }
  if constexpr (PACKS >= AHEAD_FROM) {
    // Lanes no voice settles are never drawn into, so their settling, if their group's other
    // lanes take it, works on zeros and is dropped.
    VoiceFloats drawn[AHEAD][LANES][PACKS] = {};
    const bool first = (settled & 0x3fu) != 0, second = (settled >> 6) != 0;
    for (std::uint64_t n = 0; n < steps; n += AHEAD) {
      const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(AHEAD, steps - n));
      for (std::size_t t = 0; t < m; ++t) {
        for (std::size_t k = 0; k < LANES; ++k) {
          if (settled >> k & 1u) {
            for (std::size_t p = 0; p < PACKS; ++p) drawn[t][k][p] = next_draws(noise[p]);
          } else {
            for (std::size_t p = 0; p < PACKS; ++p) noise[p] = next_state(noise[p]);
          }
        }
      }
      for (std::size_t p = 0; p < PACKS; ++p) {
        // Five lanes fit the registers with their draws; six spill.
        if (settled & 0x20u) {
          settle_lanes<0, 6>(s1[p], s2[p], c[p], drawn, p, m);
        } else if (first) {
          settle_lanes<0, 5>(s1[p], s2[p], c[p], drawn, p, m);
        }
        if (second) settle_lanes<6, LANES - 6>(s1[p], s2[p], c[p], drawn, p, m);
      }
    }
  } else {
    for (std::uint64_t n = 0; n < steps; ++n) {
      for (std::size_t k = 0; k < LANES; ++k) {
        if (!(settled >> k & 1u)) {
          for (std::size_t p = 0; p < PACKS; ++p) noise[p] = next_state(noise[p]);
          continue;
        }
        for (std::size_t p = 0; p < PACKS; ++p) {
          const VoiceFloats d = next_draws(noise[p]);
          s1[p][k] += c[p] * (d - s1[p][k]);
          s2[p][k] += c[p] * (s1[p][k] - s2[p][k]);
        }
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t p = i / SIDE, v = i % SIDE;
    *voices[i].noise = noise[p][v];
    for (std::size_t k = 0; k < LANES; ++k) {
      if (!(voices[i].lanes >> k & 1u)) continue;
      (*voices[i].stage1)[k] = s1[p][k][v];
      (*voices[i].stage2)[k] = s2[p][k][v];
    }
  }
}

using Together = void (*)(const Warming*, std::size_t, std::uint64_t);

template <std::size_t PACKS>
void together_sse(const Warming* voices, std::size_t count, std::uint64_t steps) {
  together_in<PACKS>(voices, count, steps);
}
template <std::size_t PACKS>
TESK_AVX2 void together_avx2(const Warming* voices, std::size_t count, std::uint64_t steps) {
  together_in<PACKS>(voices, count, steps);
}

}  // namespace

void warm_up(std::uint32_t& noise, float coefficient, std::array<float, LANES>& stage1,
             std::array<float, LANES>& stage2, std::uint64_t blocks, std::uint32_t lanes) {
  if (blocks == 0) return;
  const std::array<float, LANES> kept1 = stage1, kept2 = stage2;
  if (simd::avx2()) {
    warm_up_avx2(noise, coefficient, stage1, stage2, blocks);
  } else {
    warm_up_sse(noise, coefficient, stage1, stage2, blocks);
  }
  for (std::size_t k = 0; k < LANES; ++k) {
    if (lanes >> k & 1u) continue;
    stage1[k] = kept1[k];
    stage2[k] = kept2[k];
  }
}

void warm_up_together(std::span<const Warming> voices) {
  const bool wide = simd::avx2();
  std::size_t i = 0;
  // A pack costs as much for one voice as for eight, and a lone voice's own warm-up is quicker
  // than a pack's, so groups of fewer than two packs' voices warm up one by one.
  while (voices.size() - i >= 2 * SIDE) {
    const std::size_t left = voices.size() - i;
    const std::size_t packs = left >= 4 * SIDE ? 4 : left >= 3 * SIDE ? 3 : 2;
    const std::size_t count = std::min(left, packs * SIDE);
    const std::span<const Warming> group = voices.subspan(i, count);
    std::uint64_t steps = group[0].blocks;
    for (const Warming& w : group) steps = std::min(steps, w.blocks);
    static constexpr Together SSE[] = {together_sse<2>, together_sse<3>, together_sse<4>};
    static constexpr Together AVX2[] = {together_avx2<2>, together_avx2<3>, together_avx2<4>};
    (wide ? AVX2 : SSE)[packs - 2](group.data(), count, steps);
    // Steps past the shared ones, each voice alone.
    for (const Warming& w : group) warm_up(*w.noise, w.coefficient, *w.stage1, *w.stage2, w.blocks - steps, w.lanes);
    i += count;
  }
  for (; i < voices.size(); ++i) {
    const Warming& w = voices[i];
    warm_up(*w.noise, w.coefficient, *w.stage1, *w.stage2, w.blocks, w.lanes);
  }
}

}  // namespace tesk::drift
