#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/chain/sidechain.h"

namespace tesk::chain::dynamics {

enum class Detector : std::uint8_t { Peak = 0, Rms = 1 };

// larger(knee_gain(db - threshold, slope, knee), floor) of each of `n` dB values, `n` a multiple of
// four and no value NaN, in the processor's widest vector form.
void knee_gains(const double* dbs, double* out, std::size_t n, double threshold, double slope, double knee,
                double floor);

// The chain's feed-forward compressor: soft knee, limited reduction, attack and release on a
// gain in dB, detector fed by the sidechain key; no look-ahead, so no latency.
class Compressor {
 public:
  // Value list order; the key's four follow, then the slot's mix.
  static constexpr std::size_t THRESHOLD_DB = 0, RATIO = 1, KNEE_DB = 2, ATTACK = 3, RELEASE = 4, MAKEUP_DB = 5,
                               RANGE_DB = 6, KEY = 7;

  Compressor(KeySource source, Detector detector, std::span<const double> values, double rate);

  Frame process(Frame input, const KeyInputs& inputs);
  void process_frames(std::span<Frame> frames, std::span<const KeyInputs> inputs);
  // Parameter `index` of the value list, before the mix.
  void set(std::size_t index, double value);
  void reset();
  // Only a self-keyed compressor is silent on silence; any other key may wake it.
  bool rests() const { return key_.source.tag == KeySource::Tag::Self; }
  std::uint64_t tail_frames() const { return 512; }
  void idle() { process({0.0f, 0.0f}, KeyInputs{}); }

  double gain_db() const { return gain_; }
  double mean_square() const { return rms_; }
  const Key& key() const { return key_; }

 private:
  void control();
  // Whether the control ticks change nothing a piece reads: no setting glides, the key is the
  // input as it is and the detector takes peaks.
  bool steady() const;
  // Frames within one control period, or across ticks while steady.
  void piece(std::span<Frame> frames, std::span<const KeyInputs> inputs);

  Key key_;
  double rate_;
  util::Smooth threshold_, ratio_, knee_, attack_, release_, makeup_, range_;
  double attack_coefficient_, release_coefficient_;
  double rms_ = 0.0;
  double rms_coefficient_;
  double gain_ = 0.0;  // dB, at most 0
  std::uint64_t total_cache_ = ~std::uint64_t{0};  // bits of the dB value last converted
  float total_gain_ = 1.0f;
  std::uint32_t countdown_ = 0;
  Detector detector_;
};

}  // namespace tesk::chain::dynamics
