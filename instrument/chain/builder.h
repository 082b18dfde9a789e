#pragma once

// The one reader of effect-chain descriptions. A builder collects every chain section that ends
// up on one bus, in signal order, and finishes into one priced, probed `CompiledChain`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/chain/compiled.h"
#include "instrument/compile/controls.h"
#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::chain {

inline constexpr std::size_t kMaxBusBlocks = 24;
inline constexpr std::size_t kMaxRackUnits = 24;
inline constexpr std::uint32_t kChainBudget = 160;  // units of 6.25 ns per bus-sample

// The macro values of one probe or evaluation, in macro order; unused slots 0.
using MacroSet = std::array<double, kMacros>;

// The descriptive members of a section.
struct Human {
  std::optional<std::string> description;
  std::optional<std::string> name;
  std::vector<std::string> words;
};

// The section members that only describe: at most 48 characters of name, 280 of description and
// eight distinct lowercase words.
json::Result<Human> human(const json::Obj& section);
// A text of at most `limit` characters.
json::Result<std::string> bounded(json::Node node, std::size_t limit);
// The section's pad position, each coordinate 0..=1, 0.5 when absent.
json::Result<std::array<double, 2>> axes(const json::Obj& section);

class Builder {
 public:
  // Of the names only the document's macros (slots 14..=21) are taken; x and y come first.
  Builder(std::span<const expr::Name> names, std::span<const compile::MacroSpec> macros);

  // An "attitude" or "environment" section.
  json::Result<void> section(Field field, json::Node node);
  // An instrument's "body": blocks read as attitude, parameters named "body.".
  json::Result<void> body(json::Node node);
  // One chain array with the members of the section it stands in.
  json::Result<void> chain(Field field, json::Node node, Human human, std::optional<std::string> character,
                           std::array<double, 2> axes);
  // A strip rack's units: plain numbers, no keys and no impulses, parameters named "rack.".
  json::Result<void> rack_units(json::Node node);

  // One block of a chain; block ids are unique from `base` onward.
  json::Result<void> block(Field field, json::Node node, std::size_t base);
  // A parameter value: a number or an expression over x, y, the macros and sr. Constants are held
  // to the range at once; other expressions wait for the probe.
  json::Result<expr::Expr> expression(json::Node node, double min, double max) const;

  // The defaults, each macro alone at its minimum and maximum, all at their minimums, all at their
  // maximums: 2n + 3 sets.
  static std::vector<MacroSet> macro_sets(std::span<const compile::MacroSpec> macros);

  // Probes the expressions, holds the chain to one track key and to the budget. Nothing read at
  // all gives no chain.
  json::Result<std::optional<CompiledChain>> finish(std::string_view seed_text, std::uint32_t budget,
                                                    std::string_view error_path) &&;

  const std::vector<ChainBlock>& blocks() const { return blocks_; }
  const std::vector<ChainParameter>& parameters() const { return parameters_; }
  std::uint32_t cost() const { return cost_; }  // hundredths of a unit

 private:
  // The 24-block limit of one bus, checked before any entry of a chain array is read.
  json::Result<std::vector<json::Owned>> bus_entries(json::Node node) const;
  std::string section_label(Field field) const;

  std::vector<expr::Name> names_;
  std::vector<ChainBlock> blocks_;
  std::vector<ChainParameter> parameters_;
  std::vector<FieldInfo> fields_;
  std::vector<compile::MacroSpec> macros_;
  std::optional<std::string> section_name_;
  std::uint32_t cost_ = 0;
  bool rack_ = false;
};

}  // namespace tesk::chain
