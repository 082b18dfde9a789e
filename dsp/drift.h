#pragma once

// The noise behind a voice's pitch drift: a xorshift stream whose draws feed eleven two-stage
// lowpass lanes, and the warm-up that settles those lanes before the voice first sounds.

#include <array>
#include <bit>
#include <cstdint>
#include <span>

namespace tesk::drift {

constexpr std::size_t LANES = 11;

constexpr std::uint32_t xorshift(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The next draw, uniform in [-1, 1).
inline float uniform(std::uint32_t& state) {
  state = xorshift(state);
  return static_cast<float>(state) * 2.3283064e-10f * 2.0f - 1.0f;
}

// `uniform`'s value for each lane of a vector of states x, with no conversion: x's halves set in
// the significands of 2^8 and 2^-8 differ and add exactly to x · 2^-31 rounded once, as the
// converted and scaled x is, and one is subtracted as there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // always inlined: no vector crosses a call
template <class Floats, class Uints>
[[gnu::always_inline]] inline Floats draws(const Uints& x) {
  const Floats high = std::bit_cast<Floats>(Uints((x >> 16) | 0x43800000u));  // 2^8 + high · 2^-15
  const Floats low = std::bit_cast<Floats>(Uints((x & 0xffffu) | 0x3B800000u));  // 2^-8 + low · 2^-31
  return ((high - (0x1p8f + 0x1p-8f)) + low) - 1.0f;
}
#pragma GCC diagnostic pop

constexpr std::uint32_t ALL_LANES = (1u << LANES) - 1;

// Runs `blocks` steps of the lanes, each step drawing one value per lane in lane order, exactly as
// stepping them one by one would, and leaves `noise` after the last draw. Only the lanes in the
// mask `lanes` settle; the rest still take their draws from the stream but keep their values.
void warm_up(std::uint32_t& noise, float coefficient, std::array<float, LANES>& stage1,
             std::array<float, LANES>& stage2, std::uint64_t blocks, std::uint32_t lanes = ALL_LANES);

// One voice's part of `warm_up_together`: the arguments of its `warm_up`.
struct Warming {
  std::uint32_t* noise;
  float coefficient;
  std::array<float, LANES>* stage1;
  std::array<float, LANES>* stage2;
  std::uint64_t blocks;
  std::uint32_t lanes = ALL_LANES;
};

// `warm_up` for each voice, with the same results. Many voices run side by side, one voice a
// vector lane, for the steps they share: a voice's stream then yields its draws in the order its
// lanes take them, so the draws need neither jumps nor rearranging.
void warm_up_together(std::span<const Warming> voices);

}  // namespace tesk::drift
