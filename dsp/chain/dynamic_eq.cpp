/*
 * Turns bands of a stereo signal down by an amount that follows the level of a key. For each
 * frame, process measures the key through a band's detector pair, derives a wanted gain change,
 * moves gain_state towards it and runs the audio through the band's filter pair, one band after
 * the other. The filters are redesigned only in control, which adds gain_state to the band's set
 * gain on the ticks that countdown_ marks. set moves nothing but targets, which control advances
 * 16 frames at a time.
 */
#include "dsp/chain/dynamic_eq.h"

#include <cmath>

#include "dsp/fatal.h"

namespace tesk::chain::dynamics {

namespace {

constexpr double BUTTERWORTH_Q = 0.7071067811865476;
// Gain moves smaller than this keep the filter's coefficients.
constexpr double GAIN_STEP_DB = 0.0001;

// In the order of Band's value indices: frequency, Q and gain glide over 0.03, the rest over 0.02.
constexpr double TIMES[Band::COUNT] = {0.03, 0.03, 0.02, 0.02, 0.02, 0.02, 0.02, 0.03};

biquad::Coefficients checked(std::expected<biquad::Coefficients, Error> c) {
  if (!c) fatal("internal error: band filter coefficients refused");
  return *c;
}

biquad::Kind filter_kind(DynamicShape shape) {
  switch (shape) {
    case DynamicShape::LowShelf: return biquad::Kind::LowShelf;
    case DynamicShape::HighShelf: return biquad::Kind::HighShelf;
    case DynamicShape::Peak: break;
  }
  return biquad::Kind::Peaking;
}

// Both channels share one design. Only the coefficients are written, so the memories run on
// through a retune.
void install(std::array<biquad::Biquad, 2>& sections, const biquad::Coefficients& c) {
  for (auto& s : sections) s.coefficients = c;
}

}  // namespace

// q reaches only the band-pass: moving it leaves a shelf's detector as it was.
biquad::Coefficients detector_coefficients(DynamicShape shape, double rate, double frequency, double q) {
  switch (shape) {
    case DynamicShape::LowShelf:
      return checked(biquad::Coefficients::rbj(biquad::Kind::Lowpass, rate, frequency, BUTTERWORTH_Q, 0.0));
    case DynamicShape::HighShelf:
      return checked(biquad::Coefficients::rbj(biquad::Kind::Highpass, rate, frequency, BUTTERWORTH_Q, 0.0));
    case DynamicShape::Peak: break;
  }
  return checked(biquad::Coefficients::rbj(biquad::Kind::Bandpass, rate, frequency, q, 0.0));
}

// The smoothers are filled first because install_filter reads frequency and Q from them.
Band::Band(DynamicBand options, std::span<const double> values, double rate)
    : mode(options.mode), shape(options.shape) {
  for (std::size_t i = 0; i < COUNT; ++i) smooth[i] = smoothed(values[i], TIMES[i], rate);
  attack_coefficient = follower(values[ATTACK], rate);
  release_coefficient = follower(values[RELEASE], rate);
  install(detector, detector_coefficients(shape, rate, values[FREQUENCY], values[Q]));
  install_filter(rate, values[GAIN_DB]);
}

void Band::install_filter(double rate, double gain_db) {
  install(filter, checked(biquad::Coefficients::rbj(filter_kind(shape), rate, smooth[FREQUENCY].current,
                                                    smooth[Q].current, gain_db)));
  // control measures from the gain last installed, not from the last tick, so slow moves add up
  // until they pass GAIN_STEP_DB.
  applied_gain = gain_db;
}

DynamicEq::DynamicEq(KeySource source, std::span<const DynamicBand> bands, std::span<const double> values,
                     double rate)
    : key_(Key::from_values(source, values, KEY, rate)),
      rate_(rate),
      knee_(smoothed(values[KNEE_DB], 0.02, rate)) {
  // Extra values are accepted, as the mix may follow the last band.
  if (values.size() < BANDS + Band::COUNT * bands.size()) fatal("internal error: index out of range");
  bands_.reserve(bands.size());
  for (std::size_t j = 0; j < bands.size(); ++j)
    bands_.emplace_back(bands[j], values.subspan(BANDS + Band::COUNT * j, Band::COUNT), rate);
}

void DynamicEq::control() {
  key_.control(rate_);
  knee_.advance(16);
  for (Band& b : bands_) {
    for (auto* section : {&b.detector[0], &b.detector[1], &b.filter[0], &b.filter[1]}) section->flush();
    auto& s = b.smooth;
    // Tested before the advance, so the step that lands on the target still renews the
    // coefficients.
    if (s[Band::ATTACK].current != s[Band::ATTACK].target || s[Band::RELEASE].current != s[Band::RELEASE].target) {
      s[Band::ATTACK].advance(16);
      s[Band::RELEASE].advance(16);
      b.attack_coefficient = follower(s[Band::ATTACK].current, rate_);
      b.release_coefficient = follower(s[Band::RELEASE].current, rate_);
    }
    for (std::size_t i : {Band::THRESHOLD_DB, Band::RATIO, Band::RANGE_DB}) s[i].advance(16);
    // Read before the advance below: a glide ending in this step would otherwise look settled and
    // its final value would not be installed.
    const bool retune = s[Band::FREQUENCY].current != s[Band::FREQUENCY].target || s[Band::Q].current != s[Band::Q].target;
    for (std::size_t i : {Band::FREQUENCY, Band::Q, Band::GAIN_DB}) s[i].advance(16);
    // A set gain of 3 dB with a gain_state of -5 dB gives a filter of -2 dB.
    const double gain = s[Band::GAIN_DB].current + b.gain_state;
    if (retune) install(b.detector, detector_coefficients(b.shape, rate_, s[Band::FREQUENCY].current, s[Band::Q].current));
    if (retune || std::abs(gain - b.applied_gain) > GAIN_STEP_DB) b.install_filter(rate_, gain);
  }
}

Frame DynamicEq::process(Frame input, const KeyInputs& inputs) {
  if (control_due(countdown_)) control();

  // Taken from the input before any band, so one band's cut is not heard by the next band's
  // detector.
  const Frame key = key_.signal(input, inputs);
  const double knee = knee_.current;
  Frame x = input;
  for (Band& b : bands_) {
    double level;
    // Such a key already carries its level in the left channel, so the detectors are not stepped.
    if (is_level(key_.source)) {
      level = key.left;
    } else {
      const float l = step(b.detector[0], key.left);
      const float r = step(b.detector[1], key.right);
      level = peak(l, r);
    }
    const double d = level_db(level);
    const double threshold = b.smooth[Band::THRESHOLD_DB].current, ratio = b.smooth[Band::RATIO].current;
    const bool compress = b.mode == DynamicMode::Compress;
    // With no knee, compressing at threshold -20 and ratio 4, a level of -8 gives 12 * -0.75 = -9
    // dB. In the other mode, ratio 2 and a level of -30 give 10 * -1 = -10 dB.
    const double g = compress ? knee_gain(d - threshold, 1.0 / ratio - 1.0, knee)
                              : knee_gain(threshold - d, 1.0 - ratio, knee);
    // The range caps the cut: with a range of 6, a wanted -9 dB becomes -6 dB.
    const double target = larger(g, -b.smooth[Band::RANGE_DB].current);
    b.gain_state = follow_gain(b.gain_state, target, b.attack_coefficient, b.release_coefficient);
    x = {step(b.filter[0], x.left), step(b.filter[1], x.right)};
  }
  return x;
}

void DynamicEq::set(std::size_t index, double value) {
  if (index == KNEE_DB) {
    knee_.target = value;
  } else if (index < BANDS) {
    key_.set(index - KEY, value);
  } else {
    // Index BANDS + 10 gives band 1 and value 2, its threshold.
    const std::size_t j = (index - BANDS) / Band::COUNT;
    if (j >= bands_.size()) return;  // past the last band: the mix, which the slot owns
    bands_[j].smooth[(index - BANDS) % Band::COUNT].target = value;
  }
}

// Settings and glides stay. A filter keeps the design for applied_gain until the next tick sees
// that the gain has moved.
void DynamicEq::reset() {
  key_.reset();
  for (Band& b : bands_) {
    for (auto& s : b.detector) clear(s);
    for (auto& s : b.filter) clear(s);
    b.gain_state = 0.0;
  }
}

}  // namespace tesk::chain::dynamics
