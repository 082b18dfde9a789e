#pragma once

// The noise behind a voice's pitch drift: a xorshift stream whose draws feed eleven two-stage
// lowpass lanes, and the warm-up that settles those lanes before the voice first sounds.

#include <array>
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

// Runs `blocks` steps of the lanes, each step drawing one value per lane in lane order, exactly as
// stepping them one by one would, and leaves `noise` after the last draw.
void warm_up(std::uint32_t& noise, float coefficient, std::array<float, LANES>& stage1,
             std::array<float, LANES>& stage2, std::uint64_t blocks);

// One voice's part of `warm_up_together`: the arguments of its `warm_up`.
struct Warming {
  std::uint32_t* noise;
  float coefficient;
  std::array<float, LANES>* stage1;
  std::array<float, LANES>* stage2;
  std::uint64_t blocks;
};

// `warm_up` for each voice, with the same results. Many voices run side by side, one voice a
// vector lane, for the steps they share: a voice's stream then yields its draws in the order its
// lanes take them, so the draws need neither jumps nor rearranging.
void warm_up_together(std::span<const Warming> voices);

}  // namespace tesk::drift
