#pragma once

// A compiled instrument made only of what a document declares (macros, values, variations and
// controls) and a few extra parameters, for tests that need no voice.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "instrument/compile/controls.h"
#include "instrument/compile/instrument.h"

namespace tesk::compile::test {

// The members of a root object; each member of the optional "p" object becomes a voice-mask
// parameter in 0..=4 at "$.p.<key>" (in key order), "nyquist" one in 10 Hz..=sr/2.
inline CompiledInstrument declared(const std::string& members) {
  const json::Value doc = *json::parse("{" + members + "}");
  const json::Obj root = *json::root(doc).map();
  CompiledInstrument out;
  Compiler compiler;
  out.macros = *compile::macros(root, compiler);
  out.values = *compile::values(root, compiler);
  out.variations = *compile::variations(root, out.macros, out.values);
  const auto c = compile::controls(root, compiler);
  EXPECT_TRUE(c.has_value()) << c.error().display();
  out.attack_param = c->attack_param;
  out.release_param = c->release_param;
  out.inverse_param = c->inverse_param;
  out.defaults = c->defaults;
  if (const auto p = root.get("p")) {
    for (const auto& [key, node] : p->map()->entries()) {
      const auto index =
          compiler.param(node, kVoiceMask, key == "nyquist" ? Range::audible_to_nyquist() : Range::fixed(0, 4));
      EXPECT_TRUE(index.has_value()) << index.error().display();
    }
  }
  out.params = std::move(compiler.params);
  return out;
}

}  // namespace tesk::compile::test
