#pragma once

// The compile-time proof that every parameter expression stays in its range: each is evaluated
// over a fixed grid of sample rates, macro sets and pad positions.

#include <optional>
#include <span>
#include <string_view>

#include "instrument/chain/builder.h"
#include "instrument/chain/compiled.h"
#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::chain {

// The first parameter, in order, that faults or leaves its range at a point of the grid.
json::Result<void> probe(std::span<const ChainParameter> parameters, std::span<const MacroSet> sets);

// The largest result over the grid, faulting points left out; none when every point faults.
std::optional<double> grid_max(const expr::Expr& expression, std::span<const MacroSet> sets);

// Every block keyed to a track listens to the same track.
json::Result<void> single_track_key(std::span<const ChainBlock> blocks, std::string_view error_path);

}  // namespace tesk::chain
