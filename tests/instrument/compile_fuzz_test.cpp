// Mutated shipped documents: every one either compiles or is refused with a document error. The
// test's worth is in what it does not do: crash, hang or trip the sanitizers it runs under.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "instrument/compile/compile.h"
#include "instrument/registry.h"

namespace tesk::compile {
namespace {

using Rng = std::mt19937_64;

std::size_t below(Rng& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

// Values that sit on the edges of what the readers take.
json::Value odd_value(Rng& rng) {
  switch (below(rng, 16)) {
    case 0: return nullptr;
    case 1: return true;
    case 2: return 0;
    case 3: return -1;
    case 4: return std::numeric_limits<std::uint64_t>::max();
    case 5: return std::numeric_limits<std::int64_t>::min();
    case 6: return 1e308;
    case 7: return -0.0;
    case 8: return 0.5;
    case 9: return 1e-300;
    case 10: return "v * 1e300";
    case 11: return "clamp(key, 10, 1)";
    case 12: return "";
    case 13: return json::Value::array();
    case 14: return json::Value::object();
    default: return std::string(600, 'x');
  }
}

// Every node of the tree, parents before their children.
void collect(json::Value& node, std::vector<json::Value*>& out) {
  out.push_back(&node);
  if (node.is_object() || node.is_array()) {
    for (auto& child : node) collect(child, out);
  }
}

// One structural change at a random node: a number nudged, a member dropped or replaced, an
// element repeated, a value swapped for an odd one.
void mutate(json::Value& doc, Rng& rng) {
  std::vector<json::Value*> nodes;
  collect(doc, nodes);
  json::Value& node = *nodes[below(rng, nodes.size())];
  switch (below(rng, 6)) {
    case 0:
      if (node.is_number()) {
        const double scale[] = {-1, 0, 2, 1000, 1e-6};
        node = node.get<double>() * scale[below(rng, 5)];
        return;
      }
      break;
    case 1:
      if (node.is_object() && !node.empty()) {
        auto it = node.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(rng, node.size())));
        node.erase(it);
        return;
      }
      break;
    case 2:
      if (node.is_array() && !node.empty()) {
        const json::Value copy = node[below(rng, node.size())];
        node.push_back(copy);
        return;
      }
      break;
    case 3:
      if (node.is_array() && !node.empty()) {
        node.erase(node.begin() + static_cast<std::ptrdiff_t>(below(rng, node.size())));
        return;
      }
      break;
    case 4:
      if (node.is_object()) {
        node["extra"] = odd_value(rng);
        return;
      }
      break;
    default:
      break;
  }
  node = odd_value(rng);
}

// A few bytes of the text flipped, dropped or repeated: mostly text that is no longer JSON.
std::string garble(std::string text, Rng& rng) {
  for (std::size_t n = 1 + below(rng, 3); n > 0 && !text.empty(); --n) {
    const std::size_t at = below(rng, text.size());
    switch (below(rng, 3)) {
      case 0: text[at] = static_cast<char>(below(rng, 256)); break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, text[at]); break;
    }
  }
  return text;
}

// Counts the documents that still compile, so the test can tell that mutations reach past the
// first members.
int expect_refusal_or_instrument(const json::Result<CompiledInstrument>& r) {
  if (r) return 1;
  EXPECT_LE(r.error().kind, 15);
  EXPECT_TRUE(r.error().path.starts_with("$")) << r.error().display();
  EXPECT_FALSE(r.error().message.empty()) << r.error().path;
  return 0;
}

TEST(CompileFuzz, MutatedShippedDocuments) {
  Rng rng(0x7e5c);
  const auto documents = registry::embedded();
  ASSERT_FALSE(documents.empty());
  int compiled = 0;
  for (int round = 0; round < 120; ++round) {
    for (const registry::Embedded& embedded : documents) {
      json::Value doc = *json::parse(embedded.text);
      for (std::size_t n = 1 + below(rng, 3); n > 0; --n) mutate(doc, rng);
      compiled += expect_refusal_or_instrument(compile_value(doc));
      if (round % 4 == 0) compiled += expect_refusal_or_instrument(compile(garble(std::string(embedded.text), rng)));
    }
  }
  EXPECT_GT(compiled, 50);
}

}  // namespace
}  // namespace tesk::compile
