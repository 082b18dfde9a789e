#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/biquad.h"
#include "dsp/chain/kind.h"
#include "dsp/chain/util.h"

namespace tesk::chain::chorus {

// Mid/side stereo width, with the side signal high-passed below `bass_mono` so the bass is mono.
class Width {
 public:
  // values: width, bass_mono (the mix may follow).
  Width(std::span<const double> values, double rate);

  Frame process(Frame frame);
  // Frames in place, as `process` on each.
  void process_frames(std::span<Frame> frames);
  void set(std::size_t param, double value);
  void reset();
  bool rests() const;
  void idle() { process({}); }

  const biquad::Biquad& first() const { return first_; }
  const biquad::Biquad& second() const { return second_; }
  const util::Smooth& bass_mono() const { return bass_mono_; }

 private:
  void tune();

  biquad::Biquad first_;
  biquad::Biquad second_;
  double rate_;
  util::Smooth width_;
  util::Smooth bass_mono_;
  std::uint32_t control_countdown_ = 0;
};

}  // namespace tesk::chain::chorus
