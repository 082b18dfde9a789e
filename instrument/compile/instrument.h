#pragma once

// A compiled instrument document: everything a note of the instrument needs at run time, with
// every number of the document a compiled parameter, and the per-note variables and parameter
// evaluation every family plan rests on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsp/engine.h"
#include "instrument/compile/bus.h"
#include "instrument/compile/controls.h"
#include "instrument/compile/note_error.h"
#include "instrument/compile/params.h"
#include "instrument/compile/voice.h"
#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::compile {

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

 private:
  const Param& param(std::size_t index) const;
};

}  // namespace tesk::compile
