#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "dsp/bowed.h"
#include "dsp/organ/organ.h"
#include "dsp/partials.h"
#include "dsp/percussion_voice/percussion_voice.h"
#include "dsp/piano/piano.h"
#include "dsp/resonator_voice/resonator_voice.h"
#include "dsp/rhodes/rhodes.h"
#include "dsp/synth.h"

namespace tesk::instrument {

// One source of a voice: its pitch, level and shape settings.
struct Source {
  double ratio = 1.0;  // multiple of the note frequency
  double level = 1.0;  // peak, sign kept
  double attack = 0.0;
  double decay = std::numeric_limits<double>::infinity();  // seconds to the -100 dB floor
  double detune = 0.0;                                     // cents
  double phase = 0.0;                                      // cycles
  float tube = 0.0f;                                       // depth of the bus motor on the level
  std::uint8_t wave = 255;                                 // 255 a direct sine, 0..3 a wave-bank table
  std::uint8_t trigger = 0;                                // 0 onset, 1 release, 2 end of the list
};

inline constexpr std::uint8_t DIRECT_SINE = 255;
inline constexpr std::uint8_t AT_RELEASE = 1;
inline constexpr std::uint8_t END_OF_SOURCES = 2;
inline constexpr std::uint8_t BOWED = 1;

struct Tremolo {
  double rate = 0.0;
  double offset = 0.0;
  double depth = 0.0;
};

struct Sweep {
  double duration = 0.0;
  double q_db = 0.0;
  float from = 0.0f;
  float to = 0.0f;
};

struct Drift {
  double cents = 0.0;
  double rate = 0.0;
};

struct Knock {
  float level = 0.0f;
  float hz = 0.0f;
  float decay = 0.0f;
};

// The output lowpass; its resonance is in decibels as in the Web Audio lowpass.
struct Filter {
  double cutoff = 20000.0;
  double q_db = 0.707;
};

// What every family hands the engine for one voice.
struct InstrumentProfile {
  std::optional<float> pan;
  std::optional<Tremolo> tremolo;
  std::optional<Sweep> sweep;
  std::optional<Drift> drift;
  std::uint8_t family = 0;
  std::optional<organ::VoiceProfile> organ;
  std::optional<Knock> knock;
  std::optional<partials::Profile> partials;
  std::optional<bowed::Profile> bowed;  // sounds when `family` is bowed
  std::array<Source, 11> sources{};
  double attack = 0.0;
  double level = 0.0;
  double release = 0.0;
  Filter filter;
  double damping = 0.0;
  std::optional<organ::Contacts> contacts;
  std::optional<synth::Profile> synth;
  std::uint32_t active = 0;
  bool max_length = false;
  bool admission_start = false;

  static InstrumentProfile percussion(const percussion_voice::Envelope& envelope);
  static InstrumentProfile tine(const rhodes::TineProfile& tine);
  static InstrumentProfile sampled(const piano::SampledProfile& sampled);
  static InstrumentProfile resonator(const resonator_voice::ResonatorProfile& resonator);

  std::optional<double> source_detune(std::size_t index) const;
};

// Channel gains of a stereo position; no position gives full gain on both.
std::pair<float, float> pan_gains(std::optional<float> pan);

// A voice family named by an id word.
struct Instrument {
  enum Id : std::uint8_t {
    Glass = 0,
    Wurlitzer = 1,
    Vibraphone = 2,
    Waves = 3,
    Ice = 4,
    Rhodes = 5,
    Organ = 6,
    Piano = 7,
    Lofi = 8,
    Other = 255,
  };
  Id id = Other;

  static Instrument from_id(std::string_view word);
};

}  // namespace tesk::instrument
