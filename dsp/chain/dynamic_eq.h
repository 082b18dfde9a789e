#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/chain/sidechain.h"

namespace tesk::chain::dynamics {

// The band's detector: a band-pass for a peak, a Butterworth low- or high-pass for the shelves.
biquad::Coefficients detector_coefficients(DynamicShape shape, double rate, double frequency, double q);

struct Band {
  static constexpr std::size_t FREQUENCY = 0, Q = 1, THRESHOLD_DB = 2, RATIO = 3, ATTACK = 4, RELEASE = 5,
                               RANGE_DB = 6, GAIN_DB = 7, COUNT = 8;

  std::array<util::Smooth, COUNT> smooth;
  double attack_coefficient = 0.0, release_coefficient = 0.0;
  std::array<biquad::Biquad, 2> detector;  // on the key, left and right
  std::array<biquad::Biquad, 2> filter;    // on the audio
  double gain_state = 0.0;                 // dB, at most 0
  double applied_gain = 0.0;               // dB last given to the filter
  DynamicMode mode = DynamicMode::Compress;
  DynamicShape shape = DynamicShape::Peak;

  Band(DynamicBand options, std::span<const double> values, double rate);
  void install_filter(double rate, double gain_db);
};

// Peak and shelf bands whose gain follows what each band's detector hears in the key. The audio
// filters take a new gain only at control ticks.
class DynamicEq {
 public:
  static constexpr std::size_t KNEE_DB = 0, KEY = 1, BANDS = KEY + Key::COUNT;

  // Band j takes values BANDS + 8j .. BANDS + 8j + 7.
  DynamicEq(KeySource source, std::span<const DynamicBand> bands, std::span<const double> values, double rate);

  Frame process(Frame input, const KeyInputs& inputs);
  void set(std::size_t index, double value);
  void reset();
  // The detectors can lift the gain back at any time, so the block never rests.
  static constexpr bool rests() { return false; }
  std::uint64_t tail_frames() const { return 512; }

  const std::vector<Band>& bands() const { return bands_; }
  const Key& key() const { return key_; }

 private:
  void control();

  Key key_;
  std::vector<Band> bands_;
  double rate_;
  util::Smooth knee_;
  std::uint32_t countdown_ = 0;
};

}  // namespace tesk::chain::dynamics
