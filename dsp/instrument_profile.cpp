/*
 * Builds the profile the engine takes for a voice from a family's own settings, and maps a pan to
 * channel gains and an id word to a family. The profile builders all start from with_envelope,
 * which leaves only source 0 active, then replace the sources, mask or filter where their family
 * differs.
 */
#include "dsp/instrument_profile.h"

#include <cmath>
#include <numbers>

#include "dsp/fatal.h"

namespace tesk::instrument {

namespace {

InstrumentProfile with_envelope(double attack, double level, double release) {
  InstrumentProfile profile;
  profile.attack = attack;
  profile.level = level;
  profile.release = release;
  profile.active = 1;
  return profile;
}

}  // namespace

InstrumentProfile InstrumentProfile::percussion(const percussion_voice::Envelope& envelope) {
  return with_envelope(envelope.attack, envelope.level, envelope.release);
}

InstrumentProfile InstrumentProfile::tine(const rhodes::TineProfile& tine) {
  InstrumentProfile profile = with_envelope(tine.attack, static_cast<double>(tine.level), tine.release);
  for (std::size_t i = 0; i < 4; ++i) {
    profile.sources[i].ratio = tine.ratios[i];
    profile.sources[i].wave = 0;
  }
  // Ratio 0 makes this source's frequency 0, yet its bit is set in 0x1f, which covers sources 0 to
  // 4. A tonebar adds bit 5, giving 0x3f.
  profile.sources[4].ratio = 0.0;
  profile.active = 0x1f;
  if (tine.tonebar) {
    profile.sources[5].ratio = tine.tonebar->ratio;
    profile.sources[5].wave = 0;
    profile.active |= 1u << 5;
  }
  profile.filter = {tine.lowpass.frequency, tine.lowpass.q};
  return profile;
}

InstrumentProfile InstrumentProfile::sampled(const piano::SampledProfile& sampled) {
  if (sampled.layer_count > 2) fatal("internal error: sampled layer count above 2");
  InstrumentProfile profile = with_envelope(sampled.attack, sampled.level, sampled.release);
  for (Source& source : profile.sources) source = {0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0f, DIRECT_SINE, 0};
  unsigned heard = 0;
  for (std::size_t i = 0; i < sampled.layer_count; ++i) {
    if (sampled.layers[i].gain >= 0.001) ++heard;
  }
  // The bits are packed from source 0 by count, whichever layers were heard: two give (1 << 2) - 1
  // = 3, none gives 0.
  profile.active = (1u << heard) - 1u;
  profile.filter = {sampled.cutoff, sampled.q};
  return profile;
}

InstrumentProfile InstrumentProfile::resonator(const resonator_voice::ResonatorProfile& resonator) {
  InstrumentProfile profile = with_envelope(resonator.attack, resonator.gain, resonator.release);
  if (resonator.lowpass) profile.filter = {resonator.lowpass->cutoff, resonator.lowpass->q};
  return profile;
}

std::optional<double> InstrumentProfile::source_detune(std::size_t index) const {
  // The index is checked first, since shifting by 32 or more would be undefined.
  if (index > 10 || !(active & (1u << index))) return std::nullopt;
  return sources[index].detune;
}

std::pair<float, float> pan_gains(std::optional<float> pan) {
  if (!pan) return {1.0f, 1.0f};
  // Maps -1..1 onto 0..π/2, so the squared gains sum to 1: a centred 0 gives π/4, about 0.707 a
  // side.
  const float angle = (*pan + 1.0f) * (std::numbers::pi_v<float> / 4.0f);
  return {std::cos(angle), std::sin(angle)};
}

Instrument Instrument::from_id(std::string_view word) {
  static constexpr std::pair<std::string_view, Id> kWords[] = {
      {"glass", Glass}, {"wurlitzer", Wurlitzer}, {"vibraphone", Vibraphone}, {"waves", Waves}, {"ice", Ice},
      {"rhodes", Rhodes}, {"organ", Organ},     {"piano", Piano},           {"lofi", Lofi},
  };
  for (const auto& [name, id] : kWords) {
    if (word == name) return {id};
  }
  // Matching is exact and case-sensitive; an unlisted or empty word is no error.
  return {Other};
}

}  // namespace tesk::instrument
