/*
 * Feeds small JSON documents to the chain compiler and compares what comes back: blocks, section
 * records and parameter ids on success, or the exact error on refusal. Most tests splice text into
 * a document and pass it to compiled when they want a chain, to refusal when they want an error,
 * or to compile_sections when they need the raw result. Errors are compared whole, as number, JSON
 * path and message, so rewording a message breaks tests here. The last two tests drive a Builder
 * directly, because a rack is a bare array of units with no sections around it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/instrument/chain_documents.h"

namespace tesk::chain::test {
namespace {

// Joins n copies with a comma between them, so the result can stand inside a JSON array; n = 0
// gives an empty string.
std::string repeated(std::string_view block, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + std::string(block);
  return out;
}

// The comma after members is fixed, so an empty argument would yield invalid JSON. The empty chain
// is there because a section without one is refused, which would hide the member under test.
std::string section_with(std::string_view members) {
  return "{\"attitude\": {" + std::string(members) + ", \"chain\": []}}";
}

TEST(ChainSections, NothingReadGivesNoChainAndAnEmptySectionGivesOne) {
  // The result has two levels: the outer one says the document was accepted, the inner optional
  // says whether it held a chain. Hence the raw call and the two separate checks.
  const auto none = compile_sections(R"({"id": "x"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const CompiledChain empty = compiled(attitude(""));
  EXPECT_TRUE(empty.blocks().empty());
  ASSERT_EQ(empty.fields().size(), 1u);
  EXPECT_EQ(empty.fields()[0].field, Field::Attitude);
  // With no axes given, both rest at the middle, 0.5.
  EXPECT_EQ(empty.fields()[0].axes, (std::array<double, 2>{0.5, 0.5}));
}

TEST(ChainSections, SignalOrderIsBodyAttitudeEnvironmentWhateverTheKeyOrder) {
  const CompiledChain chain = compiled(R"({
    "environment": {"chain": [{"type": "width"}]},
    "attitude": {"chain": [{"type": "trim"}]},
    "body": {"description": "wood", "chain": [{"type": "gain"}]}
  })");
  ASSERT_EQ(chain.blocks().size(), 3u);
  EXPECT_EQ(chain.blocks()[0].type, "gain");
  EXPECT_EQ(chain.blocks()[1].type, "trim");
  EXPECT_EQ(chain.blocks()[2].type, "width");
  EXPECT_EQ(chain.blocks()[2].field, Field::Environment);
  // The body records no section; its blocks stand in the attitude, its ids say body.
  ASSERT_EQ(chain.fields().size(), 2u);
  // The range is half-open: 1 to 2 covers only the trim. The body's gain at index 0 carries the
  // Attitude field, yet lies outside the attitude's own block range.
  EXPECT_EQ(chain.fields()[0].first_block, 1u);
  EXPECT_EQ(chain.fields()[0].end_block, 2u);
  EXPECT_EQ(chain.blocks()[0].field, Field::Attitude);
  EXPECT_EQ(chain.parameters()[0].id, "body.gain.gain_db");
}

// The limit runs over the sections together: 10 + 10 + 4 = 24 passes, 10 + 10 + 5 = 25 does not.
// The error names the section that crosses the limit, here environment, although it holds only 5
// blocks itself.
TEST(ChainSections, TwentyFourBlocksPerBusOverAllSections) {
  const std::string gain = R"({"type": "gain"})";
  const auto document = [&](int environment_blocks) {
    return R"({"body": {"chain": [)" + repeated(gain, 10) + R"(]}, "attitude": {"chain": [)" + repeated(gain, 10) +
           R"(]}, "environment": {"chain": [)" + repeated(gain, environment_blocks) + "]}}";
  };
  EXPECT_EQ(compiled(document(4)).blocks().size(), 24u);
  // Refused before any entry is read: the bad entry is never reached.
  const std::string over = R"({"attitude": {"chain": [)" + repeated(gain, 20) +
                           R"(]}, "environment": {"chain": [{"type": "nope"}, )" + repeated(gain, 4) + "]}}";
  EXPECT_EQ(refusal(over), DefinitionError(5, "$.environment.chain", "a bus chain holds at most 24 blocks"));
  EXPECT_EQ(refusal(document(5)), DefinitionError(5, "$.environment.chain", "a bus chain holds at most 24 blocks"));
  const std::string body = R"({"body": {"chain": [)" + repeated(gain, 25) + "]}}";
  EXPECT_EQ(refusal(body), DefinitionError(5, "$.body.chain", "a bus chain holds at most 24 blocks"));
}

TEST(ChainSections, Words) {
  struct Case {
    std::string words;
    std::optional<DefinitionError> error;
  };
  const std::string w24(24, 'w');
  // Each case is a raw JSON value for words, so wrong types can be tried too. The 24 and 25 letter
  // words sit on both sides of the length limit, and a duplicate is reported at its second place,
  // index 2 for the repeated "dark".
  const Case cases[] = {
      {R"(["lo-fi", "warm 2", "ß", "été"])", std::nullopt},
      {"[\"" + w24 + "\"]", std::nullopt},
      {"[\"" + w24 + "w\"]", DefinitionError(4, "$.attitude.words[0]", "a word is 1-24 lowercase characters")},
      {R"(["Warm"])", DefinitionError(4, "$.attitude.words[0]", "a word is 1-24 lowercase characters")},
      {R"(["a_b"])", DefinitionError(4, "$.attitude.words[0]", "a word is 1-24 lowercase characters")},
      {R"(["ok", ""])", DefinitionError(4, "$.attitude.words[1]", "a word is 1-24 lowercase characters")},
      {R"(["ok", 3])", DefinitionError(4, "$.attitude.words[1]", "expected a string, found a number")},
      {R"(["dark", "warm", "dark"])", DefinitionError(6, "$.attitude.words[2]", "'dark' is listed twice")},
      // The count is checked before any word, so the bad ninth is not what is reported.
      {R"(["a", "b", "c", "d", "e", "f", "g", "h", "Bad"])", DefinitionError(5, "$.attitude.words", "at most 8 words")},
      {R"("warm")", DefinitionError(4, "$.attitude.words", "expected an array, found a string")},
  };
  for (const Case& c : cases) {
    const auto chain = compile_sections(section_with("\"words\": " + c.words));
    if (c.error) {
      EXPECT_EQ(chain.error(), *c.error) << c.words;
    } else {
      // The text after << is evaluated only when the assertion fails, so error() is not called on
      // a chain that has a value.
      ASSERT_TRUE(chain.has_value()) << c.words << ": " << chain.error().display();
    }
  }
  EXPECT_EQ(compiled(section_with(R"("words": ["lo-fi", "ß"])")).fields()[0].words,
            (std::vector<std::string>{"lo-fi", "ß"}));
}

TEST(ChainSections, NamesDescriptionsAndCharacters) {
  std::string name48;
  // "é" takes two bytes in UTF-8, so this name is 48 characters but 96 bytes. It passes only if
  // the limit counts characters.
  for (int i = 0; i < 48; ++i) name48 += "é";
  const std::string d281(281, 'd');
  const CompiledChain chain = compiled(
      section_with("\"name\": \"" + name48 + "\", \"description\": \"dry\", \"character\": \"tape-warm_2\""));
  EXPECT_EQ(chain.fields()[0].name, name48);
  EXPECT_EQ(chain.fields()[0].description, "dry");
  EXPECT_EQ(chain.fields()[0].character, "tape-warm_2");

  EXPECT_EQ(refusal(section_with("\"name\": \"" + name48 + "é\"")),
            DefinitionError(5, "$.attitude.name", "longer than 48 characters"));
  EXPECT_EQ(refusal(section_with("\"description\": \"" + d281 + "\"")),
            DefinitionError(5, "$.attitude.description", "longer than 280 characters"));
  // The body's description has the same limit of 280 but its own wording, so the two messages
  // can't be swapped.
  EXPECT_EQ(refusal(R"({"body": {"description": ")" + d281 + R"(", "chain": []}})"),
            DefinitionError(5, "$.body.description", "text is longer than 280 characters"));
  const DefinitionError bad_id(4, "$.attitude.character",
                               "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter");
  // The quotes are part of each entry, which lets the bare number 7 stand beside the strings. It
  // gets the same id error as a malformed string, not a type error.
  const std::vector<std::string> bad_ids = {"\"2tape\"", "\"Tape\"", "\"\"", "\"" + std::string(65, 'a') + "\"", "7"};
  for (const std::string& id : bad_ids) {
    EXPECT_EQ(refusal(section_with("\"character\": " + id)), bad_id) << id;
  }
}

// An axis left out keeps 0.5 while the other is set. Both ends of 0 to 1 are accepted, also when
// written as integers.
TEST(ChainSections, Axes) {
  EXPECT_EQ(compiled(section_with(R"("axes": {"x": 0.2})")).fields()[0].axes, (std::array<double, 2>{0.2, 0.5}));
  EXPECT_EQ(compiled(section_with(R"("axes": {"x": 0, "y": 1})")).fields()[0].axes, (std::array<double, 2>{0, 1}));
  EXPECT_EQ(refusal(section_with(R"("axes": {"x": 1.5})")), DefinitionError(5, "$.attitude.axes.x", "1.5 is outside 0..=1"));
  EXPECT_EQ(refusal(section_with(R"("axes": {"z": 1})")),
            DefinitionError(3, "$.attitude.axes.z", "unknown field 'z' (allowed: x, y)"));
}

// The body takes fewer members than the attitude: a name is fine in one and an unknown field in
// the other.
TEST(ChainSections, SectionShape) {
  EXPECT_EQ(refusal(R"({"attitude": {"chain": [], "mood": 1}})"),
            DefinitionError(3, "$.attitude.mood",
                            "unknown field 'mood' (allowed: name, description, words, character, axes, chain)"));
  EXPECT_EQ(refusal(R"({"attitude": {"name": "a"}})"), DefinitionError(2, "$.attitude.chain", "required field 'chain' is missing"));
  EXPECT_EQ(refusal(R"({"attitude": []})"), DefinitionError(4, "$.attitude", "expected an object, found an array"));
  EXPECT_EQ(refusal(R"({"body": {"chain": {}}})"), DefinitionError(4, "$.body.chain", "expected an array, found an object"));
  EXPECT_EQ(refusal(R"({"body": {"chain": [], "name": "x"}})"),
            DefinitionError(3, "$.body.name", "unknown field 'name' (allowed: description, chain)"));
}

// A strip rack read on its own, as its editor does.
json::Result<std::optional<CompiledChain>> rack(std::string_view units) {
  // The parse result is used unchecked, so units must be valid JSON.
  const auto value = json::parse(units);
  Builder builder({}, {});
  if (auto r = builder.rack_units(json::root(*value)); !r) return std::unexpected(r.error());
  // finish is called on an rvalue and uses the builder up, so it has to be the last call.
  return std::move(builder).finish("rack", UINT32_MAX, "$");
}

TEST(ChainSections, RackUnits) {
  const std::string amp = R"({"type": "amp"})";
  // 24 amps are far over an instrument's budget; a rack has none.
  const auto full = rack("[" + repeated(amp, 24) + "]");
  ASSERT_TRUE(full.has_value()) << full.error().display();
  // 24 equal amps at 34 each.
  EXPECT_EQ((*full)->cost(), 816u);
  EXPECT_EQ(rack("[" + repeated(amp, 25) + "]").error(), DefinitionError(5, "$", "a rack holds at most 24 units"));

  const auto units = rack(R"([{"type": "plate"}, {"type": "gain", "gain_db": -6}, {"type": "gain"}])");
  ASSERT_TRUE(units.has_value()) << units.error().display();
  // Units still get a field, Environment for the plate, though no section is recorded. The second
  // gain has its id suffixed to stay distinct, and parameter ids start with rack instead of a
  // section name.
  const CompiledChain& chain = **units;
  EXPECT_EQ(chain.blocks()[0].field, Field::Environment);
  EXPECT_EQ(chain.blocks()[2].id, "gain_2");
  EXPECT_EQ(chain.parameters()[0].id, "rack.plate.decay");
  EXPECT_TRUE(chain.fields().empty());

  // Even a string that reads as a number is refused, since a rack takes no expressions.
  EXPECT_EQ(rack(R"([{"type": "gain", "gain_db": "0.5"}])").error(),
            DefinitionError(4, "$[0].gain_db", "a rack unit's values are plain numbers"));
  EXPECT_EQ(rack(R"([{"type": "compressor", "key": "notes"}])").error(),
            DefinitionError(14, "$[0]", "a rack unit listens only to its own input (no key)"));
  // The object form of key is refused just like the string form above.
  EXPECT_EQ(rack(R"([{"type": "dynamic_eq", "key": {"track": 1}, "bands": [{"shape": "peak"}]}])").error(),
            DefinitionError(14, "$[0]", "a rack unit listens only to its own input (no key)"));
  EXPECT_EQ(rack(R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"path": "a.wav"}}])").error(),
            DefinitionError(14, "$[0]", "a rack's reverb is the algorithmic one (no impulse files)"));
}

TEST(ChainSections, RackStateEndsWithAFailedRack) {
  // Both arrays hold the same unit, so only the way it is read can explain why the first is
  // refused and the second accepted.
  const auto value = json::parse(R"({"units": [{"type": "gain", "gain_db": "x"}], "more": [{"type": "gain", "gain_db": "x"}]})");
  const auto root = json::root(*value).map();
  Builder builder({}, {});
  // The failure is needed here: the rack rules must be lifted on the error path too, or the chain
  // call below would refuse "x" again.
  ASSERT_FALSE(builder.rack_units(*root->get("units")).has_value());
  // Read as a chain now: expressions are allowed and ids name the field again.
  ASSERT_TRUE(builder.chain(Field::Attitude, *root->get("more"), {}, std::nullopt, {0.5, 0.5}).has_value());
  EXPECT_EQ(builder.parameters().back().id, "attitude.gain.mix");
}

}  // namespace
}  // namespace tesk::chain::test
