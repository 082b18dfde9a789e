/*
 * Checks the JSON layer that instrument definitions are read through. parse turns text into a
 * Value or a DefinitionError; root then gives a Node, and map, req and array step down from it
 * while extending its path. Typed readers such as integer, str and choice either return the value
 * or refuse with a kind number, the path of the node and a message. The tests compare those three
 * parts exactly, so changing a wording or a path format fails here. Later tests cover number
 * forms, invalid text and documents built to exhaust or confuse the reader.
 */
#include "instrument/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "instrument/utf8.h"

namespace tesk::json {
namespace {

// A failed parse is recorded and a default Value returned, because gtest's ASSERT macros cannot be
// used in a function that returns a value.
Value parsed(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? *std::move(doc) : Value();
}

// Drops the success type, so readers returning integers, strings or arrays all fit the one
// function type in Refusal. nullopt means the read succeeded.
template <class T>
std::optional<DefinitionError> failure(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

struct Refusal {
  const char* member;  // the JSON text of member "x"
  // Receives the node at $.x and performs the one read expected to fail.
  std::function<std::optional<DefinitionError>(Node)> call;
  DefinitionError expected;
};

TEST(JsonAccess, RefusalsCarryKindPathAndMessage) {
  const auto integer = [](Node n) { return failure(n.integer(0, 10)); };
  const auto number = [](Node n) { return failure(n.number()); };
  const auto curve = [](Node n) { return failure(n.choice({"linear", "exponential"})); };
  const auto ab = [](Node n) { return failure(n.object({"a", "b"})); };
  // Integers are judged by written form: 3.0 and 1e1 are refused although whole, and
  // 18446744073709551616 is one past 64 bits and so counts as an ordinary number. A well-formed
  // integer outside the range gets kind 5 instead of 4. With several members the first unknown one
  // in key order is reported, so {"z": 1, "c": 2} names c.
  const std::vector<Refusal> cases = {
      {"3.0", integer, {4, "$.x", "expected a non-negative integer, found a number"}},
      {"-1", integer, {4, "$.x", "expected a non-negative integer, found a number"}},
      {"1e1", integer, {4, "$.x", "expected a non-negative integer, found a number"}},
      {"18446744073709551616", integer, {4, "$.x", "expected a non-negative integer, found a number"}},
      {"11", integer, {5, "$.x", "11 is outside 0..=10"}},
      {"\"3\"", integer, {4, "$.x", "expected a non-negative integer, found a string"}},
      {"true", number, {4, "$.x", "expected a number, found a boolean"}},
      {"null", number, {4, "$.x", "expected a number, found null"}},
      {"{\"z\": 1, \"c\": 2}", ab, {3, "$.x.c", "unknown field 'c' (allowed: a, b)"}},
      {"{\"b\": 1, \"B\": 2}", ab, {3, "$.x.B", "unknown field 'B' (allowed: a, b)"}},
      {"{\"k\": 1}", [](Node n) { return failure(n.object({})); }, {3, "$.x.k", "unknown field 'k' (allowed: )"}},
      {"[]", ab, {4, "$.x", "expected an object, found an array"}},
      {"\"Linear\"", curve, {4, "$.x", "'Linear' is not one of: linear, exponential"}},
      {"5", curve, {4, "$.x", "expected a string, found a number"}},
      {"{}", [](Node n) { return failure(n.map()->req("level")); }, {2, "$.x.level", "required field 'level' is missing"}},
      {"[1]", [](Node n) { return failure(n.map()); }, {4, "$.x", "expected an object, found an array"}},
      {"null", [](Node n) { return failure(n.array()); }, {4, "$.x", "expected an array, found null"}},
      {"{}", [](Node n) { return failure(n.str()); }, {4, "$.x", "expected a string, found an object"}},
      {"1", [](Node n) { return failure(n.boolean()); }, {4, "$.x", "expected true or false, found a number"}},
      {"[[1, \"a\"]]", [](Node n) { return failure((*n.array())[0].array()->at(1).number()); },
       {4, "$.x[0][1]", "expected a number, found a string"}},
  };
  for (const Refusal& c : cases) {
    // Wrapping the text as member x gives every case a known path; "11" becomes {"x": 11} and
    // fails at $.x.
    const Value doc = parsed(std::string("{\"x\": ") + c.member + "}");
    const auto x = root(doc).map()->req("x");
    ASSERT_TRUE(x.has_value());
    const auto got = c.call(*x);
    // Stops here if the read succeeded, since the next line dereferences the error.
    ASSERT_TRUE(got.has_value()) << c.member;
    EXPECT_EQ(*got, c.expected) << c.member;
  }
}

TEST(JsonAccess, NonFiniteNumberIsKindTen) {
  // Only a value tree built in code can hold one: the reader refuses 1e999.
  const Value nan = std::nan("");
  // The value sits at the top of the tree, so its path is the bare "$".
  const auto r = root(nan).number();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DefinitionError(10, "$", "number is not finite"));
}

TEST(JsonAccess, Successes) {
  const Value doc = parsed(R"({"n": 3, "neg": -2, "f": 0.5, "t": true, "s": "hi", "w": "exponential", "nul": null})");
  const Obj o = *root(doc).map();
  EXPECT_EQ(*o.req("n")->integer(0, 10), 3u);
  // Both ends of the range are inclusive, so 3 passes 3..=3.
  EXPECT_EQ(*o.req("n")->integer(3, 3), 3u);
  EXPECT_EQ(*o.req("neg")->number(), -2.0);
  EXPECT_EQ(*o.req("f")->number(), 0.5);
  EXPECT_TRUE(*o.req("t")->boolean());
  EXPECT_EQ(*o.req("s")->str(), "hi");
  EXPECT_EQ(*o.req("w")->choice({"linear", "exponential"}), "exponential");
  // A null member is present.
  ASSERT_TRUE(o.get("nul").has_value());
  EXPECT_EQ(o.req("nul")->type(), Type::Null);
  EXPECT_FALSE(o.get("missing").has_value());
  // The list given to object() names what is allowed, not what is required: an empty object
  // passes.
  EXPECT_TRUE(root(parsed("{}")).object({"a"}).has_value());
}

TEST(JsonAccess, PathsOfMembersAndElements) {
  const Value doc = parsed(R"({"tags": ["a", "b"], "none": [], "a.b": {"c": 1}})");
  const Obj o = *root(doc).map();
  const auto tags = *o.req("tags")->array();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].path(), "$.tags[0]");
  EXPECT_EQ(tags[1].path(), "$.tags[1]");
  EXPECT_EQ(*tags[1].str(), "b");
  // An empty array is a present member with no elements, not an error.
  EXPECT_TRUE(o.req("none")->array()->empty());
  // Keys are inserted verbatim: a dotted key reads like nesting.
  EXPECT_EQ(o.req("a.b")->map()->req("c")->path(), "$.a.b.c");
  // The display text joins path and message and leaves the kind number out.
  EXPECT_EQ(DefinitionError(4, "$", "expected an object").display(), "$: expected an object");
}

// Order is by raw byte, not by alphabet: B (0x42) comes before a (0x61), a before aa because it is
// a prefix, and the two-byte é, starting with 0xC3, after all ASCII keys. The keys are written out
// of order so that the sorting shows.
TEST(JsonAccess, EntriesInAscendingByteOrder) {
  const Value doc = parsed("{\"b\": 1, \"\xC3\xA9\": 2, \"a\": 3, \"B\": 4, \"aa\": 5}");
  std::vector<std::string> keys;
  std::vector<std::string> paths;
  for (const auto& [key, member] : root(doc).map()->entries()) {
    keys.emplace_back(key);
    paths.emplace_back(member.path());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "b", "\xC3\xA9"}));
  EXPECT_EQ(paths.front(), "$.B");
}

TEST(JsonParse, KeepsTheThreeNumberFormsApart) {
  struct Case {
    const char* text;
    Type type;
    double value;
  };
  // The form depends on spelling as well as value: 2 and 2.0 are equal but differ in type.
  // Integers that do not fit 64 bits become Float, and so does -0, because an integer zero could
  // not keep its sign.
  const std::vector<Case> cases = {
      {"2", Type::Unsigned, 2},
      {"2.0", Type::Float, 2},
      {"1e2", Type::Float, 100},
      {"-2", Type::Negative, -2},
      {"-2.5", Type::Float, -2.5},
      {"18446744073709551615", Type::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", Type::Float, 18446744073709551616.0},
      {"-9223372036854775808", Type::Negative, -9223372036854775808.0},
      {"-0", Type::Float, -0.0},
  };
  for (const Case& c : cases) {
    const Value v = parsed(c.text);
    EXPECT_EQ(root(v).type(), c.type) << c.text;
    // As doubles, 18446744073709551615 and 18446744073709551616 are the same number, so the type
    // check above is what tells those two cases apart.
    EXPECT_EQ(*root(v).number(), c.value) << c.text;
  }
  // -0.0 compares equal to 0.0, so the table cannot see the sign; signbit can.
  EXPECT_TRUE(std::signbit(*root(parsed("-0")).number()));
  // Read as an integer, the largest 64-bit value keeps every digit, which a double would lose.
  EXPECT_EQ(*root(parsed("18446744073709551615")).integer(0, UINT64_MAX), UINT64_MAX);
}

TEST(JsonParse, InvalidTextIsKindZeroAtRoot) {
  // In turn: an unclosed object, empty text, a trailing comma, a missing colon, content after the
  // value, a number too large for a double, a lone surrogate escape and a cut-off null.
  for (const char* text : {"{", "", "[1,]", "{\"a\" 1}", "1 2", "1e999", "\"\\ud800\"", "nul"}) {
    const auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, 0) << text;
    EXPECT_EQ(r.error().path, "$");
    EXPECT_TRUE(r.error().message.starts_with("not valid JSON: ")) << r.error().message;
    // The parser library's own exception tag must be removed from the message before it is shown.
    EXPECT_FALSE(r.error().message.starts_with("not valid JSON: [json.exception")) << r.error().message;
  }
  EXPECT_TRUE(parse("[]").has_value());
}

TEST(JsonParse, HostileDocumentsAreRefused) {
  // Returns the message for callers that compare it. Callers that ignore it still get the checks
  // inside.
  const auto refused = [](const std::string& text) {
    const auto r = parse(text);
    EXPECT_FALSE(r.has_value());
    if (r) return std::string();
    EXPECT_EQ(r.error().kind, 0);
    EXPECT_EQ(r.error().path, "$");
    // Every message stays well-formed UTF-8, whatever the document held.
    EXPECT_EQ(utf8::repaired(r.error().message), r.error().message);
    return r.error().message;
  };

  // These brackets are never closed, yet the message is about nesting: the limit stops the read
  // long before the end of the text would be noticed.
  const std::string deep_arrays(100000, '[');
  EXPECT_EQ(refused(deep_arrays), "not valid JSON: nesting deeper than 128 levels");
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  EXPECT_EQ(refused(deep_objects), "not valid JSON: nesting deeper than 128 levels");
  // Balanced and closed, just too deep.
  EXPECT_EQ(refused(std::string(129, '[') + std::string(129, ']')), "not valid JSON: nesting deeper than 128 levels");
  // 128 levels is the deepest accepted document, one fewer than the case above.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).has_value());

  // 0xFF and 0xFE cannot occur in UTF-8 at all. In the next case 0xC3 announces a second byte, but
  // 0x28 is not a continuation byte.
  refused("{\"name\": \"\xFF\xFE\"}");
  refused("{\"\xC3\x28\": 1}");
  refused("[\"\xED\xA0\x80\"]");  // an encoded surrogate
  refused("\xFF");

  // A megabyte key parses and is refused by the reader that meets it.
  const std::string big(1 << 20, 'k');
  const Value doc = parsed("{\"" + big + "\": 1}");
  const auto r = root(doc).object({"format"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, 3);
  // The path carries the whole key of 1048576 bytes, without shortening.
  EXPECT_EQ(r.error().path, "$." + big);
}

}  // namespace
}  // namespace tesk::json
