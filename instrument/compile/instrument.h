#pragma once

// A compiled instrument document: everything a note of the instrument needs at run time, with
// every number of the document a compiled parameter, and the per-note variables and parameter
// evaluation every family plan rests on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsp/blocks.h"
#include "dsp/engine.h"
#include "dsp/instrument_profile.h"
#include "instrument/chain/compiled.h"
#include "instrument/compile/bus.h"
#include "instrument/compile/controls.h"
#include "instrument/compile/note_error.h"
#include "instrument/compile/params.h"
#include "instrument/compile/voice.h"
#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::compile {

using modal::LiveValues;

enum class Origin : std::uint8_t { Recording = 0, Builder = 1, Import = 2 };

struct Metadata {
  std::string id;
  std::uint32_t version = 1;
  std::string name;
  std::optional<std::string> author;
  std::uint8_t gm_program = 0;
  std::vector<std::string> tags;
  std::string license;
  std::string description;
  Origin origin = Origin::Import;
};

// The fixed per-key pseudo-random number in 0..1 behind `key_hash`.
double key_hash(double key);

struct CompiledInstrument {
  Metadata metadata;
  std::vector<Param> params;
  VoicePlan plan;
  std::optional<chain::CompiledChain> chain;
  std::vector<MacroSpec> macros;
  std::vector<ValueSpec> values;
  std::vector<Variation> variations;
  std::optional<json::Value> body;
  std::vector<StandardControl> shown;
  BusProfile bus;
  std::optional<ControlDefaults> defaults;
  VelocityRange velocity_range;
  std::size_t attack_param = 0;
  std::size_t release_param = 0;
  std::size_t inverse_param = 0;
  double attack_min_ms = 0;
  std::uint32_t cost = 0;

  // The 40 variables every expression of a note reads. The random slots follow the key and the
  // onset frame, or the probe's fixed value while a probe runs on this thread.
  expr::Variables note_env(const VoiceParams& params, const ControlValues& controls, double sr, double hz) const;

  // The parameter's value, clamped into its range; when strict a value outside it is an error.
  std::expected<double, NoteError> eval(std::size_t index, const expr::Variables& vars, bool strict, double sr) const;
  std::expected<double, NoteError> eval_unclamped(std::size_t index, const expr::Variables& vars) const;

  ControlValues default_controls() const;
  // The macro's setting, clamped into its range.
  std::expected<void, ControlError> set_macro(ControlValues& controls, std::string_view name, double value) const;
  // The defaults with the variation's settings written over them.
  std::expected<void, ControlError> apply_variation(ControlValues& controls, std::string_view name) const;
  std::optional<double> macro_value(const ControlValues& controls, std::string_view name) const;
  std::vector<std::pair<std::string, std::size_t>> macro_slots() const;

  // Readouts between a control setting and the time heard, each over variables that are all zero
  // but the one the parameter reads; absent when the expression faults.
  std::optional<double> heard_attack(double attack) const;
  std::optional<double> release_time(double ms) const;
  std::optional<double> heard_release(double release) const;
  std::optional<double> release_setting(double heard) const;
  std::optional<double> release_from_display(double heard) const;

  // The modal family's start profile of a note, or the engine status byte of its failure (1 for
  // another family).
  std::expected<instrument::InstrumentProfile, std::uint8_t> profile(const VoiceParams& params,
                                                                     const ControlValues& controls, double sr) const;
  // The live update of a sounding modal note whose ladder or bowed source follows the controls;
  // nothing for every other note.
  std::expected<std::optional<LiveValues>, std::uint8_t> live_values(const VoiceParams& params,
                                                                     const ControlValues& controls, double sr) const;
  // Whether the note plays one at a time; false outside the modal family.
  std::expected<bool, std::uint8_t> mono(const VoiceParams& params, const ControlValues& controls, double sr) const;
  // The profile the engine would start the note from, and the family's flag (for the modal family,
  // whether it has a tremolo).
  std::expected<std::pair<instrument::InstrumentProfile, bool>, std::uint8_t> voice_envelope(
      const VoiceParams& params, const ControlValues& controls, std::uint8_t organ, double sr) const;
  // Starts the note in the engine through the family's plan: the engine's status byte.
  std::uint8_t start(InstrumentEngine& engine, VoiceId id, const VoiceParams& params, const ControlValues& controls,
                     std::uint64_t route, std::uint64_t bus) const;
  // Makes sure the engine holds what the family needs before any note starts: a status byte.
  std::uint8_t prepare(InstrumentEngine& engine, std::span<const double> host_random) const;
  // Whether the plan reads the engine's shared wave tables.
  bool needs_waveforms() const;
  // The family's noise burst prepared at the rate; nothing for a family without one.
  std::expected<std::optional<blocks::PreparedBurst>, Error> prepared_burst(std::span<const double> host_random,
                                                                            double sr) const;
  // The number of host random values the family's burst needs at the rate; 0 for seeded bursts.
  std::uint64_t noise_frames(double sr) const;

  // The two whole-instrument checks the reader runs before it hands an instrument out.
  json::Result<void> check_release_inverse() const;
  json::Result<void> probe() const;

  // Evaluates the family plan for one note, for its failure only.
  std::expected<void, NoteError> evaluate_note(const VoiceParams& params, const ControlValues& controls, bool strict,
                                               double sr) const;

 private:
  const Param& param(std::size_t index) const;
};

}  // namespace tesk::compile

namespace tesk::sound {

struct Overrides {
  std::optional<double> attack;   // seconds
  std::optional<double> release;  // seconds
  std::optional<double> brightness;
};

// The start values a bus gives its notes: the base's, with the instrument's control defaults and
// then the overrides in place of attack, release and brightness.
VoiceParams voice_params(const compile::CompiledInstrument& instrument, const VoiceParams& base,
                         const Overrides& overrides = {});

}  // namespace tesk::sound
