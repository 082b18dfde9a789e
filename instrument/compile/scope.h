#pragma once

// The instrument's modulator scope: up to two named modulators, each the sum of one or two sine
// LFOs, which voice parameters of the tine and strings families may follow.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/compile/params.h"
#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::blocks {

inline constexpr std::size_t kMaxModulators = 2;
inline constexpr std::size_t kMaxLfos = 2;

struct Lfo {
  float rate = 0;   // Hz
  float depth = 0;  // in the units of the parameter it moves
  bool operator==(const Lfo&) const = default;
};

struct Modulator {
  std::array<Lfo, kMaxLfos> lfos{};
  std::uint32_t count = 0;  // LFOs used
  bool operator==(const Modulator&) const = default;
};

struct ScopePlan {
  std::vector<std::string> names;       // in declaration order
  std::string path = "$.instrument";    // also when the document has no "instrument"
  std::array<Modulator, kMaxModulators> modulators{};  // unused slots all zero
  std::uint32_t count = 0;

  // The largest distance the modulator moves a parameter from its base: the sum of its LFOs'
  // absolute depths; 0 for none.
  double swing(std::optional<std::size_t> modulator) const;
};

struct ModulatedParam {
  std::size_t param;
  std::optional<std::size_t> modulator;
};

// Reads the root's optional "instrument" against the declared macro and value names.
json::Result<ScopePlan> scope(const json::Obj& root, std::span<const expr::Name> names);

// A parameter, or {"base": parameter, "mod": modulator name}.
json::Result<ModulatedParam> modulated(compile::Compiler& compiler, json::Node node, const ScopePlan& scope,
                                       const compile::Range& range);

// A parameter of a family that does not modulate it: an object is refused with `reason`.
json::Result<std::size_t> unmodulated(compile::Compiler& compiler, json::Node node, const compile::Range& range,
                                      std::string_view reason);

// The refusal of a family that reads no modulators.
DefinitionError unused_scope(const ScopePlan& scope);

}  // namespace tesk::blocks
