#pragma once

// Noise sources (a burst with its filter and level) and the filter blocks of voice families.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "dsp/blocks.h"
#include "instrument/compile/note_error.h"
#include "instrument/compile/params.h"
#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::compile {
struct CompiledInstrument;
}

namespace tesk::blocks {

struct FilterValues {
  double frequency = 0;
  double q = 0;
  double gain_db = 0;
  bool operator==(const FilterValues&) const = default;
};

struct FilterPlan {
  std::size_t frequency = 0;
  std::size_t q = 0;
  std::size_t gain_db = 0;  // a constant 0 for kinds that are not shelves

  std::expected<FilterValues, compile::NoteError> evaluate(const compile::CompiledInstrument& instrument,
                                                           const expr::Variables& vars, bool strict, double sr) const;
  bool operator==(const FilterPlan&) const = default;
};

// A filter block of kind `kind` ("cutoff" for lowpass and highpass, "frequency" for the others,
// "gain_db" for shelves) with its frequency in `range`.
json::Result<FilterPlan> filter_in(compile::Compiler& compiler, json::Node node, std::string_view kind,
                                   const compile::Range& range);
// `filter_in` with frequencies up to 100000 Hz.
json::Result<FilterPlan> filter(compile::Compiler& compiler, json::Node node, std::string_view kind);

// What a family allows of its noise source.
struct NoiseRules {
  compile::Range frequency_range = compile::Range::fixed(0, 100000);
  json::Words filter_kinds;
  std::string_view random;  // "host" for noise from the host, else the family seeds it
  bool enabled_allowed = false;
};

struct NoisePlan {
  std::optional<std::size_t> enabled;  // exactly when the family allows "enabled"
  NoiseBurst burst;
  FilterPlan filter;
  std::size_t level = 0;
  bool starts_at_release = false;
};

json::Result<NoisePlan> noise_source(compile::Compiler& compiler, json::Node node, const NoiseRules& rules,
                                     bool start_allowed);
// `noise_source` without "start".
json::Result<NoisePlan> noise(compile::Compiler& compiler, json::Node node, const NoiseRules& rules);

}  // namespace tesk::blocks
