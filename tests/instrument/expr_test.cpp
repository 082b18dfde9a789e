/*
 * Checks arithmetic expressions from text to number: Expr::parse turns a string into a list of
 * operations or a refusal, and eval runs that list over an array of variables. The parse tests
 * compare error kinds, messages, folded constants and the order of operations; the eval tests
 * cover signed zeros, faults and heap use. One scope of names and one set of variable values serve
 * nearly all cases, so their slot numbers must agree, and changing a value moves results far from
 * it.
 */
#include "instrument/expr.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace tesk::expr {
namespace {

// An instrument site: every built-in but heard and cutoff, one macro and one value.
const std::vector<Name> kNames = {{"depth", 14}, {"tone", 22}};
// Bit n of the mask admits the built-in in slot n: 0x39FF sets bits 0 to 8 and 11 to 13 and leaves
// 9 and 10 clear. Those twelve bits match the twelve built-ins that the unknown-identifier
// messages list before depth and tone.
const Scope kScope{kNames, 0x39FF};

// The braces zero the slots not set here, so pitch_t, for one, reads 0.
Variables vars() {
  Variables x{};
  x[0] = 0.5;    // v
  x[1] = 60;     // key
  x[2] = 261.6;  // hz
  x[4] = 0.25;   // b
  x[5] = 48000;  // sr
  x[14] = 2;     // depth
  x[22] = 3;     // tone
  return x;
}

// Open and close are repeated separately, so a prefix operator passes an empty close: nested("-",
// "v", "", 2) gives "--v".
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += open;
  out += inner;
  for (int i = 0; i < n; ++i) out += close;
  return out;
}

// Makes 2 * terms - 1 operations without nesting: 64 terms give 64 loads and 63 additions, 127 in
// all and within the limit of 128, while 65 terms give 129.
std::string sum_of(int terms) {
  std::string out = "v";
  for (int i = 1; i < terms; ++i) out += "+v";
  return out;
}

// Sixteen nested lerps are refused with this text as well, at 49 operations and sixteen levels.
// They differ from the accepted fifteen in the operands waiting when the innermost v loads: two
// per level plus one, 33 against 31.
const std::string kTooComplex = "expression is too complex (limits: 128 operations, nesting 24)";
const std::string kNonFinite = "constant part evaluates to a non-finite number";

// The order of checks is pinned along with the texts. Length comes before grammar, as 513 closing
// parentheses report the length, and clamp bounds are compared after folding: 2 - 1 against -0.5 *
// 0 is 1 against zero.
TEST(ExprParse, RefusalsWithTheirMessages) {
  struct Case {
    std::string text;
    ParseError::Kind kind;
    std::string message;
  };
  using K = ParseError::Kind;
  // Limits are tried from both sides: 25 levels fail here and 24 pass in the next test. The last
  // row is exactly 512 bytes, so it is read and fails for its dangling plus. A constant part is
  // refused even beside a variable, as in v * 0 + 1/0.
  const std::vector<Case> cases = {
      {"+1", K::Syntax, "expression syntax: unexpected '+'"},
      {"min()", K::Syntax, "expression syntax: unexpected ')'"},
      {"2x", K::Syntax, "expression syntax: unexpected 'x' after the expression"},
      {"2.0 2.50", K::Syntax, "expression syntax: unexpected number 2.5 after the expression"},
      {"v )", K::Syntax, "expression syntax: unexpected ')' after the expression"},
      {"1.2.3", K::Syntax, "expression syntax: invalid number '1.2.3'"},
      {"1e", K::Syntax, "expression syntax: invalid number '1e'"},
      {"1e+", K::Syntax, "expression syntax: invalid number '1e+'"},
      {".", K::Syntax, "expression syntax: invalid number '.'"},
      {"", K::Syntax, "expression syntax: empty expression"},
      {" \t\n\xE3\x80\x80\xC2\xA0", K::Syntax, "expression syntax: empty expression"},
      {"v $ 2", K::Syntax, "expression syntax: unexpected character '$'"},
      {"v \xC3\xA9", K::Syntax, "expression syntax: unexpected character '\xC3\xA9'"},
      {"(v", K::Syntax, "expression syntax: missing ')'"},
      {"(v v", K::Syntax, "expression syntax: expected ')' but found 'v'"},
      {"min(v, 1 2)", K::Syntax, "expression syntax: expected ')' but found number 2"},
      {"v +", K::Syntax, "expression syntax: expression ends early"},
      {"v * ,", K::Syntax, "expression syntax: unexpected ','"},
      {"min", K::Syntax, "expression syntax: function 'min' needs parenthesized arguments"},
      {"clamp(1, 1, 0)", K::Syntax, "expression syntax: clamp lower bound is above its upper bound"},
      {"clamp(v, 1, 0)", K::Syntax, "expression syntax: clamp lower bound is above its upper bound"},
      {"clamp(v, 2 - 1, -0.5 * 0)", K::Syntax, "expression syntax: clamp lower bound is above its upper bound"},
      {"foo(1)", K::UnknownFunction, "unknown function 'foo' (functions: min, max, clamp, lerp, pow, exp, log, f32)"},
      {"v(1)", K::UnknownFunction, "unknown function 'v' (functions: min, max, clamp, lerp, pow, exp, log, f32)"},
      {"max(1)", K::Arity, "function 'max' takes 2 argument(s), found 1"},
      {"exp(1, 2)", K::Arity, "function 'exp' takes 1 argument(s), found 2"},
      {"heard", K::UnknownIdentifier,
       "unknown identifier 'heard' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, key_hash, rand, rand2, "
       "rand3, depth, tone)"},
      {"x", K::UnknownIdentifier,
       "unknown identifier 'x' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, key_hash, rand, rand2, rand3, "
       "depth, tone)"},
      {"1e999", K::NonFiniteConstant, kNonFinite},
      {"(1e999", K::NonFiniteConstant, kNonFinite},  // read before the grammar
      {"1/0", K::NonFiniteConstant, kNonFinite},
      {"log(0)", K::NonFiniteConstant, kNonFinite},
      {"exp(1000)", K::NonFiniteConstant, kNonFinite},
      {"pow(-1, 0.5)", K::NonFiniteConstant, kNonFinite},
      {"f32(1e300)", K::NonFiniteConstant, kNonFinite},
      {"f32(3.4028235677973366e38)", K::NonFiniteConstant, kNonFinite},  // the tie rounds to infinity
      {"v * 0 + 1/0", K::NonFiniteConstant, kNonFinite},
      {nested("(", "v", ")", 25), K::TooComplex, kTooComplex},
      {nested("-", "v", "", 25), K::TooComplex, kTooComplex},
      {nested("exp(", "v", ")", 25), K::TooComplex, kTooComplex},
      {sum_of(65), K::TooComplex, kTooComplex},
      {nested("lerp(v, v, ", "v", ")", 16), K::TooComplex, kTooComplex},
      {std::string(513, ')'), K::TooLong, "expression is longer than 512 bytes"},
      {"1" + std::string(510, ' ') + "+", K::Syntax, "expression syntax: expression ends early"},
  };
  for (const Case& c : cases) {
    const auto r = Expr::parse(c.text, kScope);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().display(), c.message) << c.text;
  }
}

TEST(ExprParse, FoldsAndEvaluates) {
  struct Case {
    std::string text;
    double value;      // over vars()
    bool constant;     // folded to one constant
  };
  // The values follow from vars(): 3 * 60 / 2 - 1 is 89, and min(hz, 2000) + max(b, depth) is
  // 261.6 + 2. A literal too small for a double is accepted and rounded: 1e-999 becomes 0, while
  // 2.4703282292062328e-324, just over half the smallest subnormal, rounds up to it.
  const std::vector<Case> cases = {
      {"2*-3", -6, true},
      {"2--3", 5, true},
      {"-3", -3, true},
      {"-v*key", -30, false},
      {"3 \xC3\x97 key \xC3\xB7 2 \xE2\x88\x92 1", 89, false},
      {".5 + 5.", 5.5, true},
      {"1E+2 * 1e-2", 1, true},
      {"1e-999", 0, true},
      {"2.4703282292062328e-324", 5e-324, true},
      {"clamp(v, 0, 1)", 0.5, false},
      {"clamp(7, 0, 1)", 1, true},
      {"clamp(-7, 0, 1)", 0, true},
      {"lerp(10, 20, v)", 15, false},
      {"pow(2, 10) + exp(0) + log(1)", 1025, true},
      {"f32(0.1)", static_cast<double>(0.1f), true},
      {"f32(3.4028235e38)", static_cast<double>(FLT_MAX), true},
      {"min(hz, 2000) + max(b, depth)", 263.6, false},
      {"depth * tone + sr / 48000", 7, false},
      {nested("(", "v", ")", 24), 0.5, false},
      {nested("-", "v", "", 24), 0.5, false},
      {sum_of(64), 32, false},
      {nested("lerp(v, v, ", "v", ")", 15), 0.5, false},
      {"1" + std::string(511, ' '), 1, true},
  };
  for (const Case& c : cases) {
    const auto r = Expr::parse(c.text, kScope);
    // The text after << is built only when the check fails, so error() is not called on a
    // successful parse.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    EXPECT_EQ(r->constant_value().has_value(), c.constant) << c.text;
    const auto x = r->eval(vars());
    ASSERT_TRUE(x.has_value()) << c.text;
    EXPECT_DOUBLE_EQ(*x, c.value) << c.text;
  }
}

TEST(ExprParse, FoldingKeepsOperandOrder) {
  const auto ops = [](const char* text) {
    const auto r = Expr::parse(text, kScope);
    EXPECT_TRUE(r.has_value()) << text;
    return std::vector<Op>(r->ops().begin(), r->ops().end());
  };
  const Op v{Code::Var, 0, 0};
  const Op key{Code::Var, 1, 0};
  const auto c = [](double x) { return Op{Code::Const, 0, x}; };
  const auto op = [](Code code) { return Op{code, 0, 0}; };
  // Addition groups to the left. 1 + 2 + v is (1 + 2) + v, and the inner sum folds to 3; v + 1 + 2
  // is (v + 1) + 2, where neither addition has two constant operands. Merging the 1 and 2 there
  // could change the rounding of the result.
  EXPECT_EQ(ops("1 + 2 + v"), (std::vector<Op>{c(3), v, op(Code::Add)}));
  EXPECT_EQ(ops("v + 1 + 2"), (std::vector<Op>{v, c(1), op(Code::Add), c(2), op(Code::Add)}));
  // Unary minus binds tighter than times.
  EXPECT_EQ(ops("-v*key"), (std::vector<Op>{v, op(Code::Neg), key, op(Code::Mul)}));
  EXPECT_EQ(ops("3 \xC3\x97 key \xC3\xB7 2 \xE2\x88\x92 1"), ops("3*key/2-1"));
  EXPECT_EQ(ops("lerp(v, 1, 0.5)"), (std::vector<Op>{v, c(1), c(0.5), op(Code::Lerp)}));
}

TEST(ExprParse, MaskAndReservedNames) {
  // One bit stands for each slot read, however often: v appears twice and sets bit 0 once.
  EXPECT_EQ(Expr::parse("v + depth + tone * v", kScope)->mask(), (1ull << 0) | (1ull << 14) | (1ull << 22));
  EXPECT_EQ(Expr::parse("2 * 3", kScope)->mask(), 0u);
  EXPECT_EQ(Expr::constant(2.5).mask(), 0u);
  EXPECT_EQ(Expr::constant(2.5).constant_value(), 2.5);

  // A chain site: x, y and macros by name, only sr among the built-ins.
  const std::vector<Name> chain = {{"x", 38}, {"y", 39}, {"depth", 14}};
  const Scope chain_scope{chain, kSampleRateOnly};
  // Named slots follow the built-ins in the order given, not by number: x in slot 38 comes before
  // depth in slot 14.
  EXPECT_EQ(chain_scope.allowed_names(), (std::vector<std::string>{"sr", "x", "y", "depth"}));
  Variables x{};
  x[38] = 0.25;
  x[5] = 44100;
  EXPECT_EQ(*Expr::parse("x * sr", chain_scope)->eval(x), 11025);
  EXPECT_EQ(Expr::parse("v", chain_scope).error().display(), "unknown identifier 'v' (allowed here: sr, x, y, depth)");

  // Reserved names reach beyond a single scope: heard is unknown in kScope and still reserved.
  // Matching is by whole name and case, so X, vv and mins stay free.
  for (const char* name : {"v", "key", "rand3", "heard", "cutoff", "min", "f32", "clamp", "x", "y"}) {
    EXPECT_TRUE(reserved(name)) << name;
  }
  for (const char* name : {"depth", "X", "vv", "mins", ""}) EXPECT_FALSE(reserved(name)) << name;
}

// The two zeros compare equal, so the sign bit has to be read. min must give -0 and max +0 in
// either operand order; a plain a < b ? a : b returns the second operand for equal values and
// would fail min(-0, 0).
TEST(ExprEval, SignedZerosOfMinAndMax) {
  for (const char* text : {"min(-0, 0)", "min(0, -0)"}) {
    const double r = *Expr::parse(text, kScope)->eval(vars());
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(std::signbit(r)) << text;
  }
  for (const char* text : {"max(-0, 0)", "max(0, -0)"}) {
    EXPECT_FALSE(std::signbit(*Expr::parse(text, kScope)->eval(vars()))) << text;
  }
  // The same rules on the machine, not only in folding.
  Variables x = vars();
  x[0] = -0.0;
  x[4] = 0.0;
  EXPECT_TRUE(std::signbit(*Expr::parse("min(b, v)", kScope)->eval(x)));
  EXPECT_FALSE(std::signbit(*Expr::parse("max(v, b)", kScope)->eval(x)));
}

TEST(ExprEval, FaultsAndNonFiniteInputs) {
  struct Case {
    const char* text;
    std::size_t slot;  // of v = 0, key = 1, b = 4
    double value;
    std::optional<Fault> fault;
    double result = 0;
  };
  // clamp(v, key, 0) parses because its lower bound is unknown until eval: key = 60 lies above 0
  // and faults, while key = -1 limits v = 0.5 to 0. A NaN input is no fault by itself, as min(v,
  // 1) drops it and succeeds.
  const std::vector<Case> cases = {
      {"v", 0, NAN, Fault::NonFinite},
      {"v", 0, INFINITY, Fault::NonFinite},
      {"v * 0", 0, INFINITY, Fault::NonFinite},
      {"1 / v", 0, 0, Fault::NonFinite},
      {"log(v)", 0, -1, Fault::NonFinite},
      {"exp(v)", 0, 1000, Fault::NonFinite},
      {"f32(v)", 0, 1e39, Fault::NonFinite},
      {"clamp(v, key, 0)", 1, 60, Fault::ClampBounds},
      {"clamp(v, key, 0)", 1, -1, std::nullopt, 0},
      // A NaN bound fails no comparison: the clamp passes the value through.
      {"clamp(b, key, 1)", 1, NAN, std::nullopt, 0.25},
      // min and max keep their written rule for NaN: the second operand wins a failed test.
      {"min(v, 1)", 0, NAN, std::nullopt, 1},
      {"min(1, v)", 0, NAN, Fault::NonFinite},
      {"max(v, 1)", 0, NAN, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    Variables x = vars();
    x[c.slot] = c.value;
    const auto r = Expr::parse(c.text, kScope)->eval(x);
    if (c.fault) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), *c.fault) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.result) << c.text;
    }
  }
  EXPECT_EQ(*Expr().eval(vars()), 0);
}

TEST(ExprEval, AllocatesNothing) {
  std::vector<Expr> programs;
  for (const char* text : {"v * 0.8 + pitch_t * (1 - b)", "clamp(v, key, 0)", "1 / v", "min(hz, 2000) * f32(tone)",
                           "lerp(v, v, lerp(v, v, lerp(v, v, v)))"}) {
    programs.push_back(*Expr::parse(text, kScope));
  }
  Variables x = vars();
  double sink = 0;
  // Counting starts after parsing and filling the vector, since those may allocate. An allocation
  // added between here and the count check would be charged to eval.
  test::AllocationScope scope;
  for (int round = 0; round < 2; ++round) {
    // At v = 0 the division 1 / v faults; clamp(v, key, 0) faults in both rounds, because key = 60
    // is above 0. Error results are thus measured along with numbers.
    x[0] = round == 0 ? 0.5 : 0.0;  // the second round faults
    for (const Expr& e : programs) sink += e.eval(x).value_or(1);
  }
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_GT(sink, 0);
}

}  // namespace
}  // namespace tesk::expr
