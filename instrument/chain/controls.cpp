/*
 * Keeps the live value of every chain parameter while pads, macros and overrides move. Moving an
 * axis or macro stores the input and runs recompute(), in which an override wins over the
 * expression until it is reset. New values land in values_, while sent_ holds what take_updates()
 * last passed on, so changes gather until that call compares the two. The chain passed in is
 * checked by its parameter count alone, so callers must hand over the chain used at construction.
 */
#include "instrument/chain/controls.h"

#include <cmath>

#include "dsp/fatal.h"
#include "instrument/json.h"

namespace tesk::chain {
namespace {

// Both comparisons are false for NaN, which is why it comes out unchanged.
double unit_clamp(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

// Members are initialised in the order the class declares them: values_ comes before sent_, which
// copies it, and has to use the argument because sample_rate_ and inputs_ are set later.
ChainControls::ChainControls(const CompiledChain& chain, double sample_rate)
    : overrides_(chain.parameters().size()),
      values_(chain.values(sample_rate, chain.default_inputs())),
      sent_(values_),
      sample_rate_(sample_rate),
      inputs_(chain.default_inputs()) {}

void ChainControls::check(const CompiledChain& chain) const {
  if (chain.parameters().size() != values_.size()) fatal("internal error: chain controls given another chain");
}

double ChainControls::current(const ChainParameter& p) const {
  const auto& o = overrides_[p.index];
  return o ? *o : p.evaluate(inputs_, sample_rate_);
}

void ChainControls::recompute(const CompiledChain& chain) {
  check(chain);
  for (const ChainParameter& p : chain.parameters()) values_[p.index] = current(p);
}

void ChainControls::set_axes(const CompiledChain& chain, Field field, double x, double y) {
  inputs_.axes[field == Field::Environment ? 1 : 0] = {unit_clamp(x), unit_clamp(y)};
  recompute(chain);
}

void ChainControls::set_macros(const CompiledChain& chain, std::span<const double, kMacros> macros) {
  std::copy(macros.begin(), macros.end(), inputs_.macros.begin());
  recompute(chain);
}

std::expected<std::size_t, std::string> ChainControls::find(const CompiledChain& chain, std::string_view id) const {
  check(chain);
  const ChainParameter* p = chain.parameter(id);
  if (p == nullptr) return std::unexpected(json::cat({"no chain parameter '", id, "'"}));
  // One index serves overrides_, values_ and chain.parameters(), because Builder::block() numbers
  // parameters by position.
  return p->index;
}

std::expected<double, std::string> ChainControls::set_parameter(const CompiledChain& chain, std::string_view id,
                                                                double value) {
  const auto index = find(chain, id);
  if (!index) return std::unexpected(index.error());
  // Must come before the clamp, which would turn infinity into a limit and let NaN through.
  if (!std::isfinite(value)) return std::unexpected(json::cat({id, ": value is not finite"}));
  const ChainParameter& p = chain.parameters()[*index];
  const double v = value < p.min ? p.min : (value > p.max ? p.max : value);
  overrides_[*index] = v;
  values_[*index] = v;
  return v;
}

std::expected<void, std::string> ChainControls::reset_parameter(const CompiledChain& chain, std::string_view id) {
  const auto index = find(chain, id);
  if (!index) return std::unexpected(index.error());
  // Cleared first, since current() returns the override as long as there is one.
  overrides_[*index].reset();
  values_[*index] = current(chain.parameters()[*index]);
  return {};
}

void ChainControls::reset_all(const CompiledChain& chain) {
  for (auto& o : overrides_) o.reset();
  recompute(chain);
}

std::vector<ParameterState> ChainControls::describe(const CompiledChain& chain) const {
  check(chain);
  // Default values are evaluated at these inputs, so they ignore overrides and the present pad and
  // macro positions.
  const ChainInputs defaults = chain.default_inputs();
  std::vector<ParameterState> out;
  out.reserve(values_.size());
  for (const ChainParameter& p : chain.parameters()) {
    const ChainBlock& b = chain.blocks()[p.block];
    out.push_back(ParameterState{
        .scope = p.scope,
        .id = p.id,
        .block = b.id,
        .type = b.type,
        .name = p.name,
        .unit = p.unit,
        .index = p.index,
        .min = p.min,
        .max = p.max,
        .default_value = p.evaluate(defaults, sample_rate_),
        .smoothing = p.smoothing,
        .value = values_[p.index],
        .field = p.field,
        .mapped = p.mapped(),
        .overridden = overrides_[p.index].has_value(),
    });
  }
  return out;
}

}  // namespace tesk::chain
