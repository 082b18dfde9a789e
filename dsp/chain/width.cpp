/*
 * Sets stereo width by splitting a frame into mid and side, scaling the side and joining them
 * again. Parameter changes set targets that smoothers approach: the width moves per frame, the
 * crossover in steps of 16 frames, when the filters are also retuned. Whole spans take a vector
 * path once nothing is moving and the crossover is off, and it must leave the same countdown as
 * the single-frame path.
 */
#include "dsp/chain/width.h"

#include <algorithm>
#include <cmath>

#include <xmmintrin.h>

#include "dsp/fatal.h"

namespace tesk::chain::chorus {
namespace {

constexpr double WIDTH_SMOOTHING = 0.03;      // seconds
constexpr double BASS_MONO_SMOOTHING = 0.05;  // seconds
// Fourth-order Butterworth high-pass as two sections.
constexpr double LOW_Q = 0.5412;
constexpr double HIGH_Q = 1.3066;
constexpr double LOWEST_CROSSOVER = 1.0;  // Hz; below it the side passes unfiltered
constexpr std::uint32_t CONTROL_PERIOD = 16;

// Current and target start equal, so a new instance does not glide in from zero.
util::Smooth smoother(double value, double time, double rate) {
  return {value, value, smoothing_coefficient(time, rate)};
}

biquad::Coefficients highpass(double rate, double frequency, double q) {
  auto c = biquad::Coefficients::rbj(biquad::Kind::Highpass, rate, frequency, q, 0.0);
  if (!c) fatal("internal error: width crossover coefficients are not finite");
  return *c;
}

float step(biquad::Biquad& section, float x) { return static_cast<float>(section.process(static_cast<double>(x))); }

}  // namespace

Width::Width(std::span<const double> values, double rate) : rate_(rate) {
  if (values.size() < 2) fatal("internal error: width built with too few values");
  width_ = smoother(values[0], WIDTH_SMOOTHING, rate);
  bass_mono_ = smoother(values[1], BASS_MONO_SMOOTHING, rate);
  tune();
}

// Replaces the coefficients and keeps the filter memories, so a moving crossover does not restart
// the filters. The floor gives the design a positive frequency even when the parameter is 0.
void Width::tune() {
  const double frequency = std::max(bass_mono_.current, LOWEST_CROSSOVER);
  first_.coefficients = highpass(rate_, frequency, LOW_Q);
  second_.coefficients = highpass(rate_, frequency, HIGH_Q);
}

Frame Width::process(Frame frame) {
  if (control_countdown_ == 0) {
    if (bass_mono_.current != bass_mono_.target) {
      // Catches up the 16 frames of one control period in a single call.
      bass_mono_.advance(CONTROL_PERIOD);
      tune();
    }
    first_.flush();
    second_.flush();
    control_countdown_ = CONTROL_PERIOD;
  }
  --control_countdown_;
  width_.advance(1);

  float side = (frame.left - frame.right) * 0.5f;
  const float mid = (frame.left + frame.right) * 0.5f;
  // The smoothed value decides, not the target, so the filters stay in until the glide has fallen
  // below 1 Hz.
  if (bass_mono_.current >= LOWEST_CROSSOVER) side = step(second_, step(first_, side));
  const auto w = static_cast<float>(width_.current);
  // Width 1 returns the input and 0 gives mono when the side is unfiltered. For 0.8 and 0.2, mid
  // is 0.5 and side 0.3, so width 2 gives 1.1 and -0.1.
  return {mid + w * side, mid - w * side};
}

void Width::process_frames(std::span<Frame> frames) {
  const std::size_t n = frames.size();
  // Tested once on entry: a glide that settles midway keeps the single-frame path to the end of
  // the span.
  if (width_.current != width_.target || bass_mono_.current != bass_mono_.target ||
      bass_mono_.current >= LOWEST_CROSSOVER) {
    for (Frame& f : frames) f = process(f);
    return;
  }
  // Settled and without the crossover: the control ticks only flush the idle sections, which
  // nothing steps in between, so once is the same as at every tick.
  if (control_countdown_ < n) {
    first_.flush();
    second_.flush();
    // With 5 on the countdown and 40 frames, ticks fall at frames 5, 21 and 37, and 13 remains: 16
    // - 35 % 16. The outer remainder turns 16 into 0, a tick due on the next frame.
    control_countdown_ = static_cast<std::uint32_t>(
        (CONTROL_PERIOD - (n - control_countdown_) % CONTROL_PERIOD) % CONTROL_PERIOD);
  } else {
    control_countdown_ -= static_cast<std::uint32_t>(n);
  }
  const auto w = static_cast<float>(width_.current);
  // Four frames at a time, their left and right samples apart, each as the frames after them.
  const __m128 wide = _mm_set1_ps(w), half = _mm_set1_ps(0.5f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Each load takes two frames as left, right, left, right, which relies on a frame being two
    // adjacent floats.
    const __m128 a = _mm_loadu_ps(&frames[i].left), b = _mm_loadu_ps(&frames[i + 2].left);
    const __m128 l = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), r = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 side = _mm_mul_ps(_mm_sub_ps(l, r), half);
    const __m128 mid = _mm_mul_ps(_mm_add_ps(l, r), half);
    const __m128 spread = _mm_mul_ps(wide, side);
    const __m128 left = _mm_add_ps(mid, spread), right = _mm_sub_ps(mid, spread);
    _mm_storeu_ps(&frames[i].left, _mm_unpacklo_ps(left, right));
    _mm_storeu_ps(&frames[i + 2].left, _mm_unpackhi_ps(left, right));
  }
  for (Frame& f : frames.subspan(i)) {
    const float side = (f.left - f.right) * 0.5f;
    const float mid = (f.left + f.right) * 0.5f;
    f = {mid + w * side, mid - w * side};
  }
}

// Other indices, such as a mix that follows, are ignored. The value is stored as given, without
// clamping.
void Width::set(std::size_t param, double value) {
  if (param == 0) width_.target = value;
  if (param == 1) bass_mono_.target = value;
}

// Smoothers, coefficients and the countdown keep their values.
void Width::reset() {
  for (biquad::Biquad* s : {&first_, &second_}) s->x1 = s->x2 = s->y1 = s->y2 = 0.0;
}

// Apart from the filters, no past audio is held, so their memories alone decide whether a tail
// remains.
bool Width::rests() const { return first_.faint() && second_.faint(); }

}  // namespace tesk::chain::chorus
