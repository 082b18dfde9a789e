/*
 * Runs stereo frames through a row of bands, each made of one or two biquad sections per channel.
 * set only moves a target; a control tick every 16 frames advances the gliding values, redesigns
 * their bands and flushes the filter memories. process steps one frame at a time, while
 * process_frames and process_together load the sections into left-right pairs, run them as a
 * cascade over many frames and store them back. Each of these paths, and idle, keeps
 * control_countdown_ in step, so calls may be mixed without shifting the ticks.
 */
#include "dsp/chain/eq.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "dsp/fatal.h"

namespace tesk::chain::eq {
namespace {

constexpr double SMOOTHING = 0.03;  // seconds, all three band values
constexpr double SQRT_HALF = 0.7071067811865476;
// Fourth-order Butterworth as two sections.
constexpr double BUTTERWORTH_LOW_Q = 0.5412;
// The two Qs are 1 / (2 cos 22.5°) = 0.5412 and 1 / (2 cos 67.5°) = 1.3066.
constexpr double BUTTERWORTH_HIGH_Q = 1.3066;
constexpr std::uint32_t CONTROL_PERIOD = 16;

biquad::Kind section_kind(EqShape shape) {
  switch (shape) {
    case EqShape::Highpass:
      return biquad::Kind::Highpass;
    case EqShape::Lowpass:
      return biquad::Kind::Lowpass;
    case EqShape::LowShelf:
      return biquad::Kind::LowShelf;
    case EqShape::HighShelf:
      return biquad::Kind::HighShelf;
    case EqShape::Peak:
      return biquad::Kind::Peaking;
    case EqShape::Bandpass:
      return biquad::Kind::Bandpass;
  }
  fatal("internal error: equaliser band shape out of range");
}

// A refused design stops the program, so no caller handles an error.
biquad::Coefficients design(biquad::Kind kind, double rate, double frequency, double q, double gain_db) {
  auto c = biquad::Coefficients::rbj(kind, rate, frequency, q, gain_db);
  if (!c) fatal("internal error: equaliser band coefficients are not finite");
  return *c;
}

// Current and target start equal, so a new equaliser is settled until set is called.
util::Smooth smoother(double value, double rate) { return {value, value, smoothing_coefficient(SMOOTHING, rate)}; }

// Even sections are the left channel and odd ones the right; 0 and 1 are the first stage, 2 and 3
// the second. A one-section band gets default coefficients in the second stage.
void install(Band& band, const Sections& s) {
  band.sections[0].coefficients = s.first;
  band.sections[1].coefficients = s.first;
  band.sections[2].coefficients = s.second;
  band.sections[3].coefficients = s.second;
}

// The result is rounded to single precision before the next section reads it.
float step(biquad::Biquad& section, float x) { return static_cast<float>(section.process(static_cast<double>(x))); }

// No band value glides, so a control tick changes no coefficients.
bool settled(std::span<const Band> bands) {
  // The comparison is exact, so the smallest remaining distance still counts as a glide. An empty
  // list is settled.
  return std::all_of(bands.begin(), bands.end(), [](const Band& b) {
    return b.frequency.current == b.frequency.target && b.q.current == b.q.target && b.gain.current == b.gain.target;
  });
}

}  // namespace

Sections coefficients(EqShape shape, std::uint8_t slope, double rate, double frequency, double q, double gain_db) {
  const biquad::Kind kind = section_kind(shape);
  const bool pass = shape == EqShape::Highpass || shape == EqShape::Lowpass;
  // Only the second section follows q. At q = 0.7071 it gets 1.3066, the plain Butterworth
  // response; at twice that it gets 2.6131, which lifts the corner. A pass filter with any other
  // slope is a single section that takes q as it is.
  if (pass && slope == 24) {
    return {design(kind, rate, frequency, BUTTERWORTH_LOW_Q, 0.0),
            design(kind, rate, frequency, q / SQRT_HALF * BUTTERWORTH_HIGH_Q, 0.0), 2};
  }
  return {design(kind, rate, frequency, q, pass ? 0.0 : gain_db), {}, 1};
}

Eq::Eq(std::span<const EqBand> bands, std::span<const double> values, double rate) : rate_(rate) {
  if (values.size() < 3 * bands.size()) fatal("internal error: equaliser built with too few values");
  // The pair arrays below hold 2 * MAX_BANDS entries and a band fills at most two, so this limit
  // keeps process_frames within them.
  if (bands.size() > MAX_BANDS) fatal("internal error: equaliser built with too many bands");
  bands_.reserve(bands.size());
  for (std::size_t j = 0; j < bands.size(); ++j) {
    Band band;
    band.frequency = smoother(values[3 * j], rate);
    band.q = smoother(values[3 * j + 1], rate);
    band.gain = smoother(values[3 * j + 2], rate);
    band.shape = bands[j].shape;
    band.slope = bands[j].slope;
    const Sections s = coefficients(band.shape, band.slope, rate, values[3 * j], values[3 * j + 1], values[3 * j + 2]);
    install(band, s);
    // Shape and slope are fixed from here on, so the count stays valid through every later
    // redesign.
    band.section_count = s.count;
    bands_.push_back(band);
  }
}

void Eq::control() {
  for (Band& band : bands_) {
    // If any of the three values glides, all are advanced and the band is redesigned; a settled
    // band costs only the comparisons. The test precedes the advance, so the last step of a glide
    // is installed too.
    if (band.frequency.current != band.frequency.target) {
      band.frequency.advance(CONTROL_PERIOD);
    } else if (band.q.current == band.q.target && band.gain.current == band.gain.target) {
      continue;
    }
    band.q.advance(CONTROL_PERIOD);
    band.gain.advance(CONTROL_PERIOD);
    install(band, coefficients(band.shape, band.slope, rate_, band.frequency.current, band.q.current,
                               band.gain.current));
  }
}

void Eq::cadence() {
  if (control_countdown_ == 0) {
    control();
    // The second sections of a one-section band are never stepped and stay clear.
    for (Band& band : bands_)
      for (std::size_t i = 0; i < 2 * band.section_count; ++i) band.sections[i].flush();
    control_countdown_ = CONTROL_PERIOD;
  }
  // Counts the present frame, leaving the number of frames before the next tick: 15 just after
  // one.
  --control_countdown_;
}

Frame Eq::process(Frame frame) {
  cadence();
  for (Band& band : bands_) {
    frame.left = step(band.sections[0], frame.left);
    frame.right = step(band.sections[1], frame.right);
    if (band.section_count == 2) {
      frame.left = step(band.sections[2], frame.left);
      frame.right = step(band.sections[3], frame.right);
    }
  }
  return frame;
}

// Runs several equalisers in list order as one cascade. The list must not be empty, since the
// first one's countdown is read. On false neither frames nor state have been touched, so the
// caller can fall back to another path.
bool Eq::process_together(std::span<Eq* const> eqs, std::span<Frame> frames) {
  // The control ticks change no coefficients and only flush, which the cascade does as each
  // section reaches a tick's frame: one cascade for all the frames.
  std::array<biquad::Pair, 2 * MAX_BANDS> pairs;
  std::size_t count = 0;
  for (const Eq* eq : eqs) {
    // The cascade takes a single countdown, so all must be due for a tick on the same frame.
    if (!settled(eq->bands_) || eq->control_countdown_ != eqs[0]->control_countdown_) return false;
    for (const Band& band : eq->bands_) count += band.section_count;
  }
  // One equaliser fits, but several together may need more pairs than the array holds.
  if (count > pairs.size()) return false;
  count = 0;
  for (Eq* eq : eqs)
    for (Band& band : eq->bands_)
      for (std::size_t k = 0; k < band.section_count; ++k) pairs[count++] = {band.sections[2 * k], band.sections[2 * k + 1]};
  const std::uint32_t countdown = eqs[0]->control_countdown_;
  biquad::cascade(std::span(pairs).first(count), &frames.data()->left, frames.size(), countdown, CONTROL_PERIOD);
  count = 0;
  const std::size_t n = frames.size() % CONTROL_PERIOD;
  for (Eq* eq : eqs) {
    for (Band& band : eq->bands_)
      for (std::size_t k = 0; k < band.section_count; ++k) pairs[count++].store(band.sections[2 * k], band.sections[2 * k + 1]);
    // The countdown that frame-by-frame stepping would leave: from 5, 40 frames give n = 8 and (5
    // + 16 - 8) % 16 = 13. Adding the period first keeps the unsigned difference from wrapping.
    eq->control_countdown_ = static_cast<std::uint32_t>((countdown + CONTROL_PERIOD - n) % CONTROL_PERIOD);
  }
  return true;
}

void Eq::process_frames(std::span<Frame> frames) {
  Eq* const self = this;
  if (process_together({&self, 1}, frames)) return;
  std::size_t i = 0;
  while (i < frames.size()) {
    // The frames up to the next control tick, with both channels of a section in one vector.
    cadence();
    // cadence has already counted the first frame, hence one more here and one less in the
    // subtraction. After a tick, 15 allows 16 frames and ends at 0.
    const std::size_t n = std::min(static_cast<std::size_t>(control_countdown_) + 1, frames.size() - i);
    control_countdown_ -= static_cast<std::uint32_t>(n - 1);
    std::array<biquad::Pair, 2 * MAX_BANDS> pairs;
    std::size_t count = 0;
    // Loaded afresh for each piece, because the tick in cadence may have changed coefficients and
    // flushed memories. They must be stored back before the next tick for the same reason.
    for (Band& band : bands_)
      for (std::size_t k = 0; k < band.section_count; ++k) pairs[count++] = {band.sections[2 * k], band.sections[2 * k + 1]};
    biquad::cascade(std::span(pairs).first(count), &frames[i].left, n);
    count = 0;
    for (Band& band : bands_)
      for (std::size_t k = 0; k < band.section_count; ++k) pairs[count++].store(band.sections[2 * k], band.sections[2 * k + 1]);
    i += n;
  }
}

void Eq::set(std::size_t param, double value) {
  // Three values per band: param 7 is value 1, the Q, of band 2. An index past the last band is
  // ignored.
  const std::size_t b = param / 3;
  if (b >= bands_.size()) return;
  Band& band = bands_[b];
  util::Smooth* smooth[] = {&band.frequency, &band.q, &band.gain};
  smooth[param % 3]->target = value;
}

// Only the memories are cleared; coefficients, glides and the countdown carry on.
void Eq::reset() {
  for (Band& band : bands_)
    for (biquad::Biquad& section : band.sections) section.x1 = section.x2 = section.y1 = section.y2 = 0.0;
}

bool Eq::rests() const {
  for (const Band& band : bands_) {
    // A band has four sections, so a larger count would index past them.
    if (band.section_count > 2) fatal("internal error: equaliser band with more than two sections");
    for (std::size_t i = 0; i < 2 * band.section_count; ++i)
      if (!band.sections[i].faint()) return false;
  }
  return true;
}

void Eq::idle() {
  // Glides and ticks go on while no frames are processed.
  cadence();
  for (Band& band : bands_)
    for (std::size_t i = 0; i < 2 * band.section_count; ++i) band.sections[i].idle();
}

}  // namespace tesk::chain::eq
