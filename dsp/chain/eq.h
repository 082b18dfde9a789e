#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/chain/kind.h"
#include "dsp/chain/util.h"

namespace tesk::chain::eq {

// The sections of one band; the second is used by the 24 dB/octave pass filters only.
struct Sections {
  biquad::Coefficients first;
  biquad::Coefficients second;
  std::size_t count = 1;
};

Sections coefficients(EqShape shape, std::uint8_t slope, double rate, double frequency, double q, double gain_db);

struct Band {
  util::Smooth frequency;
  util::Smooth q;
  util::Smooth gain;
  // first left, first right, second left, second right
  std::array<biquad::Biquad, 4> sections;
  std::size_t section_count = 1;
  EqShape shape = EqShape::Peak;
  std::uint8_t slope = 12;
};

// One to eight filter bands in series.
class Eq {
 public:
  // Band j takes values 3j, 3j + 1, 3j + 2 (frequency, q, gain_db).
  Eq(std::span<const EqBand> bands, std::span<const double> values, double rate);

  Frame process(Frame frame);
  void process_frames(std::span<Frame> frames);
  // Frames through equalisers in series, as `process_frames` of each in turn, in one cascade:
  // their recursions then overlap. False, with nothing done, unless every one is settled at the
  // same point of its control cadence and their sections fit one cascade.
  static bool process_together(std::span<Eq* const> eqs, std::span<Frame> frames);
  void control();
  void set(std::size_t param, double value);
  void reset();
  bool rests() const;
  void idle();

  std::span<const Band> bands() const { return bands_; }

 private:
  void cadence();

  std::vector<Band> bands_;
  double rate_;
  std::uint32_t control_countdown_ = 0;
};

}  // namespace tesk::chain::eq
