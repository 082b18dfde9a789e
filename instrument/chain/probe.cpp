/*
 * Reads parameter expressions from the document and tests them over a grid of rates, macro sets
 * and pad positions. Builder::expression() turns a number or string into an Expr and checks the
 * range at once when the value is constant. What varies is left to probe(), which walks the grid
 * with each_point() and reports the first bad point. Builder::macro_sets() builds the macro part
 * of that grid, and grid_max() walks the same points for a maximum.
 */
#include "instrument/chain/probe.h"

#include <algorithm>

#include "instrument/compile/read.h"
#include "instrument/number_text.h"

namespace tesk::chain {
namespace {

constexpr std::array<double, 4> kRates = {44100, 48000, 96000, 192000};
constexpr std::array<double, 5> kAxis = {0, 0.25, 0.5, 0.75, 1};

// Calls f(variables, x, y, rate) at every grid point, outermost rate, then macro set, x and y,
// until it returns false.
template <class F>
bool each_point(std::span<const MacroSet> sets, F f) {
  // One variable set is reused for the whole walk, and each loop overwrites its own slots. The
  // cost is 4 rates * 25 pad positions * the number of macro sets, so 700 calls for seven sets.
  // With no macro set, f is not called and the walk returns true.
  expr::Variables vars{};
  for (const double rate : kRates) {
    vars[5] = rate;
    for (const MacroSet& set : sets) {
      std::copy(set.begin(), set.end(), vars.begin() + expr::kMacroSlot);
      for (const double x : kAxis) {
        vars[expr::kXSlot] = x;
        for (const double y : kAxis) {
          vars[expr::kYSlot] = y;
          if (!f(vars, x, y, rate)) return false;
        }
      }
    }
  }
  return true;
}

std::string point_text(double x, double y, double rate) {
  return json::cat({"x = ", number_text(x), ", y = ", number_text(y), ", sr = ", number_text(rate)});
}

std::string_view fault_name(expr::Fault fault) {
  return fault == expr::Fault::ClampBounds ? "ClampBounds" : "NonFinite";
}

}  // namespace

json::Result<void> probe(std::span<const ChainParameter> parameters, std::span<const MacroSet> sets) {
  for (const ChainParameter& p : parameters) {
    // A constant is the same at every grid point; one written in the document already met its
    // range in Builder::expression().
    if (p.expression.constant_value()) continue;
    std::optional<DefinitionError> failure;
    each_point(sets, [&](const expr::Variables& vars, double x, double y, double rate) {
      const auto v = p.expression.eval(vars);
      if (!v) {
        failure.emplace(DefinitionError::NotFinite, p.path, json::cat({fault_name(v.error()), " at ", point_text(x, y, rate)}));
      } else if (*v < p.min || *v > p.max) {
        failure.emplace(DefinitionError::OutOfRange, p.path,
                        json::cat({"evaluates to ", number_text(*v), " at ", point_text(x, y, rate), "; ", p.name,
                                   " takes ", number_text(p.min), "..=", number_text(p.max), " ", p.unit}));
      }
      // Returning false ends the walk, so the error names the first failing point in grid order.
      return !failure;
    });
    if (failure) return std::unexpected(std::move(*failure));
  }
  return {};
}

std::optional<double> grid_max(const expr::Expr& expression, std::span<const MacroSet> sets) {
  std::optional<double> best;
  each_point(sets, [&](const expr::Variables& vars, double, double, double) {
    if (const auto v = expression.eval(vars); v && (!best || *v > *best)) best = *v;
    // Keeps going after a fault, since a later point may still hold the maximum.
    return true;
  });
  return best;
}

json::Result<void> single_track_key(std::span<const ChainBlock> blocks, std::string_view error_path) {
  std::optional<std::uint64_t> first;
  for (const ChainBlock& b : blocks) {
    const auto track = track_key(b.kind);
    if (!track) continue;
    if (!first) first = track;
    if (*first != *track) {
      return std::unexpected(DefinitionError(DefinitionError::Unsupported, std::string(error_path),
                                             "a chain listens to at most one track key"));
    }
  }
  return {};
}

// Gives 2n + 3 sets for n macros: the defaults, each macro alone at its low and high end, then all
// low and all high. Two macros with range 0 to 1 and default 0.5 give (0.5, 0.5), (0, 0.5), (1,
// 0.5), (0.5, 0), (0.5, 1), (0, 0) and (1, 1). Macros past the eighth are ignored and missing ones
// stay 0. Combinations such as one low and one high are not covered.
std::vector<MacroSet> Builder::macro_sets(std::span<const compile::MacroSpec> macros) {
  const std::size_t n = std::min(macros.size(), kMacros);
  MacroSet defaults{}, lows{}, highs{};
  for (std::size_t i = 0; i < n; ++i) {
    defaults[i] = macros[i].default_value;
    lows[i] = macros[i].min;
    highs[i] = macros[i].max;
  }
  std::vector<MacroSet> sets{defaults};
  for (std::size_t i = 0; i < n; ++i) {
    MacroSet low = defaults, high = defaults;
    low[i] = lows[i];
    high[i] = highs[i];
    sets.push_back(low);
    sets.push_back(high);
  }
  sets.push_back(lows);
  sets.push_back(highs);
  return sets;
}

json::Result<expr::Expr> Builder::expression(json::Node node, double min, double max) const {
  if (rack_ && !node.is_number()) {
    return std::unexpected(node.error(DefinitionError::WrongType, "a rack unit's values are plain numbers"));
  }
  if (node.is_number()) {
    const auto v = compile::number_in(node, min, max);
    if (!v) return std::unexpected(v.error());
    return expr::Expr::constant(*v);
  }
  if (node.type() == json::Type::String) {
    const expr::Scope scope{names_, expr::kSampleRateOnly};
    auto parsed = expr::Expr::parse(*node.str(), scope);
    if (!parsed) return std::unexpected(compile::parse_error(node, parsed.error()));
    // Written as a negated range test so that NaN would be refused too. An expression without a
    // constant value passes here and is left to probe().
    if (const auto v = parsed->constant_value(); v && !(min <= *v && *v <= max)) {
      return std::unexpected(node.error(DefinitionError::OutOfRange, compile::outside(*v, min, max)));
    }
    return std::move(*parsed);
  }
  return std::unexpected(node.error(DefinitionError::WrongType, "expected a number or an expression string"));
}

}  // namespace tesk::chain
