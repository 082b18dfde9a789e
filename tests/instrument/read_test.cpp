/*
 * Checks the small readers that take one JSON node and return either a value or a DefinitionError
 * with the node's path. The last two tests cover helpers that rework an existing error:
 * parse_error picks a kind for an expression error, and unsupported_choice adds a reason to a
 * failed choice.
 */
#include "instrument/compile/read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tesk::compile {
namespace {

// The member goes in as raw JSON, so a string has to bring its own quotes.
json::Value doc(const std::string& member) { return *json::parse("{\"x\": " + member + "}"); }

json::Owned x_of(const json::Value& d) { return *json::root(d).map()->req("x"); }

TEST(ReadNumberIn, BothEndsIncluded) {
  const auto read = [](const std::string& text) {
    const json::Value d = doc(text);
    return number_in(x_of(d), 0, 1);
  };
  EXPECT_EQ(*read("0"), 0);
  EXPECT_EQ(*read("1"), 1);
  // This is the next double above 1, so the bound is applied without tolerance.
  EXPECT_EQ(read("1.0000000000000002").error(), DefinitionError(5, "$.x", "1.0000000000000002 is outside 0..=1"));
  EXPECT_EQ(read("-0.5").error(), DefinitionError(5, "$.x", "-0.5 is outside 0..=1"));
  EXPECT_EQ(read("\"1\"").error(), DefinitionError(4, "$.x", "expected a number, found a string"));
}

TEST(ReadText, CountsCharactersNotBytes) {
  std::string two_byte_letters;
  // Each letter is one character in two bytes: 32 of them take 64 bytes and still fit a limit of
  // 32.
  for (int i = 0; i < 32; ++i) two_byte_letters += "\xC3\xA9";
  const json::Value fits = doc("\"" + two_byte_letters + "\"");
  EXPECT_EQ(*text(x_of(fits), 32), two_byte_letters);
  const json::Value over = doc("\"" + two_byte_letters + "\xC3\xA9\"");
  EXPECT_EQ(text(x_of(over), 32).error(), DefinitionError(5, "$.x", "text is longer than 32 characters"));
  const json::Value number = doc("3");
  EXPECT_EQ(text(x_of(number), 32).error().kind, 4);
}

TEST(ReadIdent, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a", true},       {"a_b9", true},  {std::string(24, 'z'), true}, {std::string(25, 'z'), false},
      {"", false},       {"a-b", false},  {"_a", false},                {"9a", false},
      {"Bright", false}, {"\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    const json::Value d = doc("\"" + c.text + "\"");
    const auto r = ident(x_of(d), "value name", 24);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The error is read only if there is one; an identifier wrongly accepted has already failed
    // the check above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), DefinitionError(4, "$.x",
                                           "value name '" + c.text +
                                               "' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"));
    }
  }
  const json::Value number = doc("3");
  EXPECT_EQ(ident(x_of(number), "macro name", 24).error().message, "expected a string, found a number");
}

TEST(ReadParseError, KindFollowsTheExpressionError) {
  const json::Value d = doc("0");
  const std::vector<expr::Name> none;
  // The mask 1 has only bit 0 set, so even the built-in name key is unknown in this scope.
  const expr::Scope scope{none, 1};  // only v
  struct Case {
    std::string text;
    std::uint8_t kind;
  };
  // Malformed text gives 7, an unknown name or function 8, a wrong number of arguments 9 and a
  // non-finite constant 10.
  const std::vector<Case> cases = {
      {std::string(513, '1'), 7}, {"+1", 7},     {std::string(25, '-') + "v", 7}, {"key", 8},
      {"foo(1)", 8},              {"max(1)", 9}, {"1/0", 10},
  };
  for (const Case& c : cases) {
    const auto e = expr::Expr::parse(c.text, scope).error();
    const DefinitionError got = parse_error(x_of(d), e);
    EXPECT_EQ(got, DefinitionError(c.kind, "$.x", e.display())) << c.text;
  }
}

TEST(ReadUnsupportedChoice, KeepsPathAddsReason) {
  const json::Value d = doc("\"triangle\"");
  const auto choice = x_of(d).choice({"sine"});
  // The kind becomes 14, and the reason follows the old message in parentheses.
  EXPECT_EQ(unsupported_choice(choice.error(), "instrument LFOs are sines"),
            DefinitionError(14, "$.x", "'triangle' is not one of: sine (instrument LFOs are sines)"));
}

}  // namespace
}  // namespace tesk::compile
