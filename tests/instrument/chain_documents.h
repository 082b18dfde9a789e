#pragma once

// Reading chain sections the way an instrument document is read, for the chain tests.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/chain/builder.h"
#include "instrument/json.h"

namespace tesk {

static inline void PrintTo(const DefinitionError& e, std::ostream* os) { *os << int(e.kind) << " " << e.display(); }

}  // namespace tesk

namespace tesk::chain::test {

inline compile::MacroSpec macro(std::string name, double min, double max, double default_value) {
  compile::MacroSpec m;
  m.name = std::move(name);
  m.min = min;
  m.max = max;
  m.default_value = default_value;
  return m;
}

// The document's macros take slots 14 + i.
inline std::vector<expr::Name> macro_names(std::span<const compile::MacroSpec> macros) {
  std::vector<expr::Name> names;
  for (std::size_t i = 0; i < macros.size(); ++i)
    names.push_back({macros[i].name, static_cast<std::uint8_t>(expr::kMacroSlot + i)});
  return names;
}

// "body", "attitude" and "environment" of a document text, read in that order and finished with
// the document's "id" (or "test").
inline json::Result<std::optional<CompiledChain>> compile_sections(std::string_view text,
                                                                   std::span<const compile::MacroSpec> macros = {}) {
  const auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "fixture is not JSON: " << value.error().display();
    return std::unexpected(value.error());
  }
  const auto root = json::root(*value).map();
  const std::vector<expr::Name> names = macro_names(macros);
  Builder builder(names, macros);
  if (const auto body = root->get("body")) {
    if (auto r = builder.body(*body); !r) return std::unexpected(r.error());
  }
  if (const auto attitude = root->get("attitude")) {
    if (auto r = builder.section(Field::Attitude, *attitude); !r) return std::unexpected(r.error());
  }
  if (const auto environment = root->get("environment")) {
    if (auto r = builder.section(Field::Environment, *environment); !r) return std::unexpected(r.error());
  }
  std::string id = "test";
  if (const auto given = root->get("id")) id = std::string(*given->str());
  return std::move(builder).finish(id, kChainBudget, "$");
}

// The compiled chain of a text that must compile to one.
inline CompiledChain compiled(std::string_view text, std::span<const compile::MacroSpec> macros = {}) {
  auto chain = compile_sections(text, macros);
  if (!chain) {
    ADD_FAILURE() << chain.error().display();
  } else if (!*chain) {
    ADD_FAILURE() << "no chain";
  } else {
    return std::move(**chain);
  }
  return CompiledChain({}, {}, {}, {}, 0, 0);
}

// The error of a text that must fail.
inline DefinitionError refusal(std::string_view text, std::span<const compile::MacroSpec> macros = {}) {
  auto chain = compile_sections(text, macros);
  if (chain) {
    ADD_FAILURE() << "compiled: " << text;
    return DefinitionError(255, "", "");
  }
  return chain.error();
}

// An attitude section of these blocks.
inline std::string attitude(std::string_view blocks) {
  return "{\"attitude\": {\"chain\": [" + std::string(blocks) + "]}}";
}
inline std::string environment(std::string_view blocks) {
  return "{\"environment\": {\"chain\": [" + std::string(blocks) + "]}}";
}

}  // namespace tesk::chain::test
