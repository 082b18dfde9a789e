/*
 * Produces the key frame a detector listens to, from the frame's own input, another track, or a
 * note or beat level. Parameter changes only set targets. `control` moves the filter frequencies
 * and the decay toward them in steps of 16 frames, while `signal` runs once a frame and glides the
 * gain itself. The audio sources pass through the high-pass, the low-pass and then the gain; the
 * level sources skip the filters and drive a decaying envelope.
 */
#include "dsp/chain/sidechain.h"

#include <algorithm>
#include <bit>

#include "dsp/fatal.h"

namespace tesk::chain::dynamics {

namespace {

constexpr double BUTTERWORTH_Q = 0.7071067811865476;
constexpr double LOWPASS_OPEN = 20000.0;  // at or above, the key low-pass is bypassed

biquad::Coefficients section(biquad::Kind kind, double rate, double frequency) {
  const auto c = biquad::Coefficients::rbj(kind, rate, frequency, BUTTERWORTH_Q, 0.0);
  if (!c) fatal("internal error: key filter coefficients refused");
  return *c;
}

}  // namespace

Key::Key(KeySource source, double rate, double key_highpass, double key_lowpass, double key_decay,
         double key_gain_db)
    : source(source),
      highpass_hz(smoothed(key_highpass, 0.03, rate)),
      lowpass_hz(smoothed(key_lowpass, 0.03, rate)),
      decay(smoothed(key_decay, 0.02, rate)),
      gain_db(smoothed(key_gain_db, 0.02, rate)),
      decay_coefficient(follower(key_decay, rate)) {
  // The 1 Hz floor keeps the design valid for a setting of 0, which `signal` treats as bypassed.
  const auto hp = section(biquad::Kind::Highpass, rate, std::max(key_highpass, 1.0));
  const auto lp = section(biquad::Kind::Lowpass, rate, key_lowpass);
  highpass = {biquad::Biquad(hp), biquad::Biquad(hp)};
  lowpass = {biquad::Biquad(lp), biquad::Biquad(lp)};
}

Key Key::from_values(KeySource source, std::span<const double> values, std::size_t first, double rate) {
  if (values.size() < first + COUNT) fatal("internal error: index out of range");
  return Key(source, rate, values[first + HIGHPASS], values[first + LOWPASS], values[first + DECAY],
             values[first + GAIN_DB]);
}

void Key::control(double rate) {
  for (auto* s : {&highpass[0], &highpass[1], &lowpass[0], &lowpass[1]}) s->flush();
  if (highpass_hz.current != highpass_hz.target || lowpass_hz.current != lowpass_hz.target) {
    highpass_hz.advance(16);
    lowpass_hz.advance(16);
    const auto hp = section(biquad::Kind::Highpass, rate, std::max(highpass_hz.current, 1.0));
    const auto lp = section(biquad::Kind::Lowpass, rate, lowpass_hz.current);
    // Only the coefficients are replaced, so each channel's filter state carries on through a
    // sweep.
    for (auto& s : highpass) s.coefficients = hp;
    for (auto& s : lowpass) s.coefficients = lp;
  }
  if (decay.current != decay.target) {
    decay.advance(16);
    decay_coefficient = follower(decay.current, rate);
  }
}

Frame Key::signal(Frame input, const KeyInputs& inputs) {
  gain_db.advance(1);
  // Comparing bits reruns `pow` only when the gain has moved; -20 dB gives a factor of 0.1.
  if (std::bit_cast<std::uint64_t>(gain_db.current) != gain_cache) {
    gain_cache = std::bit_cast<std::uint64_t>(gain_db.current);
    gain = static_cast<float>(std::pow(10.0, gain_db.current / 20.0));
  }

  if (is_level(source)) {
    const float x = source.tag == KeySource::Tag::Notes ? inputs.notes : inputs.beat;
    double decayed = envelope * decay_coefficient;
    if (decayed < 1e-9) decayed = 0.0;
    // Rises at once and falls by the coefficient: from 1.0 with a coefficient of 0.5, an input of
    // 0.3 leaves 0.5 and an input of 0.8 gives 0.8. A NaN input just lets the envelope decay.
    envelope = (std::isnan(x) || decayed > x) ? decayed : static_cast<double>(x);
    const float k = gain * static_cast<float>(envelope);
    return {k, k};
  }

  // Stays silent when the source names a track beyond those supplied.
  Frame x{};
  if (source.tag == KeySource::Tag::Self)
    x = input;
  else if (source.track < inputs.tracks.size())
    x = inputs.tracks[source.track];

  if (highpass_hz.current >= 1.0) x = {step(highpass[0], x.left), step(highpass[1], x.right)};
  if (lowpass_hz.current < LOWPASS_OPEN) x = {step(lowpass[0], x.left), step(lowpass[1], x.right)};
  return {x.left * gain, x.right * gain};
}

// True when `signal` would only scale the input by a settled, already computed `gain`. The
// frequency targets need no check, as the current values move only in `control`; ask again after
// each `control` or `set`.
bool Key::plain() const {
  return source.tag == KeySource::Tag::Self && highpass_hz.current < 1.0 && lowpass_hz.current >= LOWPASS_OPEN &&
         gain_db.current == gain_db.target && std::bit_cast<std::uint64_t>(gain_db.current) == gain_cache;
}

void Key::set(std::size_t index, double value) {
  switch (index) {
    case HIGHPASS: highpass_hz.target = value; break;
    case LOWPASS: lowpass_hz.target = value; break;
    case DECAY: decay.target = value; break;
    case GAIN_DB: gain_db.target = value; break;
    default: break;  // not a key parameter
  }
}

// Clears the signal memory only; parameters, their glides and the coefficients stay as they are.
void Key::reset() {
  for (auto* s : {&highpass[0], &highpass[1], &lowpass[0], &lowpass[1]}) clear(*s);
  envelope = 0.0;
}

}  // namespace tesk::chain::dynamics
