#pragma once

// What an instrument document declares to be played and shown with: macros, values, variations
// and the standard controls, and the control state of a compiled instrument.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsp/engine.h"
#include "dsp/error.h"
#include "instrument/compile/params.h"
#include "instrument/json.h"

namespace tesk::compile {

inline constexpr std::size_t kMaxMacros = 8;
inline constexpr std::size_t kMaxValues = 16;
inline constexpr std::size_t kMaxVariations = 16;

struct MacroSpec;

// The quantity a macro setting is shown as.
struct Readout {
  std::string unit;
  double from = 0;
  double to = 0;
  bool exponential = false;

  // The shown quantity for a setting of `macro`; settings outside its range show the ends.
  double shown(const MacroSpec& macro, double setting) const;
};

struct MacroSpec {
  std::string name;
  std::string label;
  std::optional<std::pair<std::string, std::string>> poles;  // the low end, the high end
  std::optional<Readout> readout;
  double min = 0;
  double max = 1;
  double default_value = 0;

  // The player's pad axes and knobs, which the player sets in 0..1.
  bool is_player_control() const;
  // The macro for a user interface, as a JSON object.
  json::Value describe() const;
};

struct ValueSpec {
  std::string name;
  double value = 0;
};

struct Variation {
  std::string name;
  std::string label;
  std::vector<std::pair<std::size_t, double>> macros;  // (macro index, setting), in key order
  std::vector<std::pair<std::size_t, double>> values;  // (value index, number), in key order
};

enum class StandardControl : std::uint8_t { Attack = 0, Release = 1, Brightness = 2, Reverb = 3 };

struct ControlDefaults {
  double attack_ms = 0;
  double release_ms = 0;
  double brightness = 0;
  double reverb = 0;
};

// What "controls" leaves in the compiled instrument.
struct Controls {
  std::vector<StandardControl> shown;
  std::size_t attack_param = 0;
  double attack_min_ms = 0;
  std::size_t release_param = 0;
  std::size_t inverse_param = 0;
  std::optional<ControlDefaults> defaults;
};

// The control state of one instrument: every value's number, then every macro's setting.
struct ControlValues {
  std::array<double, kMaxValues> values{};
  std::array<double, kMaxMacros> macros{};
  bool operator==(const ControlValues&) const = default;
};

// The failure of a control change.
struct ControlError {
  enum class Kind : std::uint8_t { UnknownMacro, UnknownVariation, NonFinite };

  Kind kind;
  std::string name;  // the name given (not for NonFinite)

  std::string display() const;
  // The kind's name; for the first two followed by the name as a quoted, escaped literal.
  std::string diagnostic() const;
  bool operator==(const ControlError&) const = default;
};

// The readers, in document order: each extends the compiler's names (macros take slots 14 + i,
// values 22 + i in key order) and parameters.
json::Result<std::vector<MacroSpec>> macros(const json::Obj& root, Compiler& compiler);
json::Result<std::vector<ValueSpec>> values(const json::Obj& root, Compiler& compiler);
json::Result<std::vector<Variation>> variations(const json::Obj& root, const std::vector<MacroSpec>& macros,
                                                const std::vector<ValueSpec>& values);
json::Result<Controls> controls(const json::Obj& root, Compiler& compiler);

json::Result<Readout> readout(json::Node node);

// The frequency of a note, 440 * 2^((key - 69) / 12) Hz, once its inputs are usable: a finite
// positive sample rate, seven finite start values (the gain finite also as a 32-bit float) and a
// finite frequency.
std::expected<double, Error> check_note(double sample_rate, const VoiceParams& params);

}  // namespace tesk::compile
