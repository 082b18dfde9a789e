#pragma once

// The run-time side of one bus's compiled chain: the current pad positions and macros, the value
// of every parameter, overrides by id, and the changed values handed to the running chain in
// batches.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/chain/spec.h"
#include "instrument/chain/compiled.h"

namespace tesk::chain {

// One parameter as a user interface shows it.
struct ParameterState {
  Scope scope;
  std::string id;
  std::string block;
  std::string type;
  std::string_view name;
  std::string_view unit;
  std::size_t index = 0;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double smoothing = 0.0;
  double value = 0.0;
  Field field = Field::Attitude;
  bool mapped = false;
  bool overridden = false;
};

// Every operation takes the compiled chain the controls were made for. `set_axes`,
// `set_macros` and `take_updates` run on the audio thread and never allocate.
class ChainControls {
 public:
  // At the chain's default inputs; nothing is pending.
  ChainControls(const CompiledChain& chain, double sample_rate);

  // Each coordinate clamped to 0..=1 (NaN stays NaN); every parameter is recomputed.
  void set_axes(const CompiledChain& chain, Field field, double x, double y);
  // Stored as given; every parameter is recomputed.
  void set_macros(const CompiledChain& chain, std::span<const double, kMacros> macros);

  // Hands every value that changed since it was last sent to `sink` as `const ParamSet&`, twelve
  // at most per batch and no empty batch; returns how many changed.
  template <class Sink>
  std::size_t take_updates(Sink&& sink);

  // The value stored (clamped to the range), or "no chain parameter '{}'" or
  // "{}: value is not finite"; nothing is sent until the next updates.
  std::expected<double, std::string> set_parameter(const CompiledChain& chain, std::string_view id, double value);
  std::expected<void, std::string> reset_parameter(const CompiledChain& chain, std::string_view id);
  void reset_all(const CompiledChain& chain);

  std::vector<ParameterState> describe(const CompiledChain& chain) const;

  const ChainInputs& inputs() const { return inputs_; }
  std::span<const double> values() const { return values_; }
  double sample_rate() const { return sample_rate_; }

 private:
  void check(const CompiledChain& chain) const;
  void recompute(const CompiledChain& chain);
  double current(const ChainParameter& p) const;
  std::expected<std::size_t, std::string> find(const CompiledChain& chain, std::string_view id) const;

  std::vector<std::optional<double>> overrides_;
  std::vector<double> values_;
  std::vector<double> sent_;
  double sample_rate_;
  ChainInputs inputs_;
};

template <class Sink>
std::size_t ChainControls::take_updates(Sink&& sink) {
  ParamSet set;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (!(values_[i] != sent_[i])) continue;
    sent_[i] = values_[i];
    ++changed;
    if (i > std::numeric_limits<std::uint16_t>::max()) continue;
    set.pairs[set.count++] = {static_cast<std::uint16_t>(i), static_cast<float>(values_[i])};
    if (set.count == ParamSet::CAPACITY) {
      sink(static_cast<const ParamSet&>(set));
      set.count = 0;
    }
  }
  if (set.count > 0) sink(static_cast<const ParamSet&>(set));
  return changed;
}

}  // namespace tesk::chain
