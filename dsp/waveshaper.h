#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "dsp/error.h"

namespace tesk::waveshaper {

inline constexpr std::size_t TAPS = 128;
using Taps = std::array<float, TAPS>;
// Both kernels widened, [0] from `up` and [1] from `down`; in every group of four taps the
// order is reversed, so that two-lane products line up with the history window in time order.
using WideTable = std::array<std::array<double, TAPS>, 2>;
using Stereo = std::array<float, 2>;

// A transfer curve sampled at n >= 2 points over the input range -1..1.
struct Curve {
  std::vector<float> points;

  static std::expected<Curve, Error> create(std::span<const float> points);
  static Curve output_guard();
  static Curve tape();
  static Curve rhodes();

  // Linear lookup; inputs beyond ±1 give the end points and NaN gives NaN.
  float process(float x) const;
};

// The last 128 samples of one filter, kept twice so every window is contiguous.
struct History {
  std::array<float, 2 * TAPS> buffer{};
  std::uint32_t position = 0;  // where the next sample goes

  void push(float v) {
    buffer[position] = v;
    buffer[position + TAPS] = v;
    position = (position + 1) % TAPS;
  }
  // The last 128 samples, oldest first.
  const float* window() const { return buffer.data() + position; }
  // The sample pushed k pushes before the newest.
  float back(std::size_t k) const { return buffer[position + TAPS - 1 - k]; }

  float convolve(const Taps& kernel) const;
  // The same sum from a widened kernel (one half of a `WideTable`), two taps at a time.
  float convolve_wide(const std::array<double, TAPS>& wide) const;
};

// The half-band kernels of a 2x stage.
struct Kernel2x {
  const WideTable* wide;
  Taps up;    // interpolation
  Taps down;  // decimation, half of up

  Kernel2x();
};

// Doubles the rate: each input gives an even sample (the input 64 samples late) and an odd one
// interpolated half a sample after it.
struct Up2x {
  History history;

  Stereo process(const Kernel2x& kernel, float x) {
    history.push(x);
    return {history.back(64), history.convolve_wide((*kernel.wide)[0])};
  }
};

// Halves the rate again from an even and an odd sample.
struct Down2x {
  History even;
  History odd;
  float pending = 0.0f;  // the odd sample waiting to enter the odd branch

  float process(const Kernel2x& kernel, float e, float o) {
    odd.push(pending);
    const float a = odd.convolve_wide((*kernel.wide)[1]);
    even.push(e);
    pending = o;
    return 0.5f * even.back(64) + a;
  }
};

// One channel of 2x oversampled shaping; the output lags the input by 128 samples.
struct Shaper2x {
  Up2x up;
  Down2x down;

  float process(const Kernel2x& kernel, const Curve& curve, float x) {
    const Stereo doubled = up.process(kernel, x);
    return down.process(kernel, curve.process(doubled[0]), curve.process(doubled[1]));
  }
  static Stereo process_pair(std::array<Shaper2x, 2>& pair, const Kernel2x& kernel, const Curve& curve, Stereo x) {
    return {pair[0].process(kernel, curve, x[0]), pair[1].process(kernel, curve, x[1])};
  }
  // Bitwise equality of every history window in time order and of the pending value.
  static bool same_state(const Shaper2x& a, const Shaper2x& b);
};

// One channel of 4x oversampled shaping (two nested 2x stages); the output lags by 192 samples.
struct Shaper4x {
  Up2x outer_up;
  Up2x inner_up;
  Down2x outer_down;
  Down2x inner_down;

  float process(const Curve& curve, const Kernel2x& kernel, float x);
  static Stereo process_pair(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel, Stereo x) {
    return {pair[0].process(curve, kernel, x[0]), pair[1].process(curve, kernel, x[1])};
  }
  static bool same_state(const Shaper4x& a, const Shaper4x& b);
};

}  // namespace tesk::waveshaper
