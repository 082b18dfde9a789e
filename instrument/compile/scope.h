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

#include "dsp/scope.h"
#include "instrument/compile/params.h"
#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::blocks {

inline constexpr std::size_t kMaxModulators = 2;
inline constexpr std::size_t kMaxLfos = 2;

struct ScopePlan {
  std::vector<std::string> names;       // in declaration order
  std::string path = "$.instrument";    // also when the document has no "instrument"
  std::array<scope::Modulator, kMaxModulators> modulators{};  // unused slots all zero
  unsigned count = 0;

  // The engine's modulator record of a voice: the slots and the count unchanged.
  scope::ScopeProfile profile() const { return scope::ScopeProfile{modulators, count}; }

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
