#pragma once

#include <cstddef>
#include <span>

#include "dsp/chain/kind.h"
#include "dsp/chain/util.h"

namespace tesk::chain::chorus {

// A smoothed level change with a balance: the pan only lowers the side it points away from.
class Gain {
 public:
  // values: gain_db, pan (the mix may follow).
  Gain(std::span<const double> values, double rate);

  Frame process(Frame frame);
  // Frames in place, as `process` on each.
  void process_frames(std::span<Frame> frames);
  void set(std::size_t param, double value);
  bool rests() const { return true; }
  void idle();

  double linear_gain() const { return linear_gain_; }

 private:
  void smooth();

  double cached_gain_db_;
  double linear_gain_ = 0.0;
  util::Smooth gain_db_;
  util::Smooth pan_;
};

}  // namespace tesk::chain::chorus
