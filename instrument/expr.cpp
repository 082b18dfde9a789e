/*
 * Turns expression text into a post-order list of operations and runs that list on a small stack.
 * Parsing passes from the lexer to a recursive-descent parser that folds constant subtrees as it
 * builds them, then to a final walk in Expr::parse that bounds the stack depth and collects the
 * slots read. Evaluation depends on that walk and on the parser's slot check, since it tests
 * neither depth nor slot itself. The arithmetic rules sit in small helpers; evaluation writes out
 * negation and the four basic operators inline, so those must stay in step with the helpers.
 */
#include "instrument/expr.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <utility>

#include "dsp/fatal.h"
#include "instrument/json.h"
#include "instrument/number_text.h"
#include "instrument/utf8.h"

namespace tesk::expr {

namespace {

// The position is the slot number, so the order is fixed by the layout in the header: "sr" has to
// stay at index 5, the bit that kSampleRateOnly sets.
constexpr std::array<std::string_view, kBuiltins> kBuiltinNames = {
    "v", "key", "hz", "pitch_t", "b", "sr", "attack", "release", "key_hash", "heard", "cutoff", "rand", "rand2", "rand3"};

struct Function {
  std::string_view name;
  Code code;
  std::size_t arity;
};
// The unknown-function message in ParseError::display spells out these names by hand, so a new
// entry has to be added there too. Each name here is also reserved.
constexpr std::array<Function, 8> kFunctions = {{{"min", Code::Min, 2},
                                                  {"max", Code::Max, 2},
                                                  {"clamp", Code::Clamp, 3},
                                                  {"lerp", Code::Lerp, 3},
                                                  {"pow", Code::Pow, 2},
                                                  {"exp", Code::Exp, 1},
                                                  {"log", Code::Log, 1},
                                                  {"f32", Code::F32, 1}}};

const Function* function_named(std::string_view name) {
  for (const Function& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The operation rules, shared by folding and evaluation so a folded constant is exactly the value
// the machine would compute.
inline double unary(Code code, double a) {
  switch (code) {
    case Code::Neg:
      return -a;
    case Code::Exp:
      return std::exp(a);
    case Code::Log:
      return std::log(a);
    // F32 is the one other code that callers pass in.
    default:
      return f32(a);
  }
}

inline double binary(Code code, double a, double b) {
  switch (code) {
    case Code::Add:
      return a + b;
    case Code::Sub:
      return a - b;
    case Code::Mul:
      return a * b;
    case Code::Div:
      return a / b;
    case Code::Min:
      // The sign test settles equal zeros, which compare equal: the minimum of 0 and -0 is -0 in
      // either argument order, and Max below gives 0 in either order.
      return (a < b || (a == b && std::signbit(a))) ? a : b;
    case Code::Max:
      return (a > b || (a == b && std::signbit(b))) ? a : b;
    default:
      return std::pow(a, b);
  }
}

// Clamp (whose bound order is tested by the caller) or Lerp.
inline double ternary(Code code, double a, double b, double c) {
  // The value is raised to the lower bound first and then cut to the upper one: clamp(5, 0, 3)
  // gives m = 5, then 3.
  if (code == Code::Clamp) {
    const double m = a < b ? b : a;
    return c < m ? c : m;
  }
  // The weight is not limited to 0..1, so lerp(2, 4, 1.5) runs past the end and gives 5.
  return a + (b - a) * c;
}

enum class Tok : std::uint8_t { Number, Name, Plus, Minus, Times, Divide, Open, Close, Comma };

struct Token {
  Tok kind;
  double number = 0;
  std::string_view name;
};

std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::Number:
      return json::cat({"number ", number_text(t.number)});
    case Tok::Name:
      return json::cat({"'", t.name, "'"});
    case Tok::Plus:
      return "'+'";
    case Tok::Minus:
      return "'-'";
    case Tok::Times:
      return "'*'";
    case Tok::Divide:
      return "'/'";
    case Tok::Open:
      return "'('";
    case Tok::Close:
      return "')'";
    case Tok::Comma:
      return "','";
  }
  return {};
}

ParseError syntax(std::string message) { return ParseError{ParseError::Kind::Syntax, std::move(message), {}, 0, 0}; }
ParseError simple(ParseError::Kind kind) { return ParseError{kind, {}, {}, 0, 0}; }

// Plain ASCII ranges keep the result independent of the locale, and the bytes of a multi-byte
// character match neither test.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// For a token the float reader found out of range: whether its magnitude is huge (rather than
// tiny), judged by the decimal exponent of its leading significant digit.
bool overflows(std::string_view token) {
  // "1e400" has its leading digit at power 0, and 0 + 400 is above zero, so it is huge.
  // "0.001e-400" gives -3 - 400, so it is tiny.
  const std::size_t e = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view rest = token.substr(e + 1);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    // The cap keeps a long run of exponent digits from overflowing the sum; a value that large
    // already settles the answer.
    for (const char c : rest) exponent = std::min(exponent * 10 + (c - '0'), 1000000L);
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t lead = mantissa.find_first_of("123456789");
  // With no non-zero digit the value is zero whatever the exponent says.
  if (lead == std::string_view::npos) return false;
  // Power of ten of the leading digit: "250" has dot 3 and lead 0, giving 2, while "0.004" has dot
  // 1 and lead 4, giving -3.
  const long magnitude = lead < dot ? static_cast<long>(dot - lead) - 1 : static_cast<long>(dot) - static_cast<long>(lead);
  return magnitude + exponent > 0;
}

// Name tokens are views into the text, which must outlive them. A sign is always its own token and
// is never read as part of a number, except inside an exponent.
std::expected<std::vector<Token>, ParseError> lex(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    // Digits and dots are taken greedily, so "1.2.3" becomes one token and is rejected as a whole
    // instead of splitting into two numbers. A leading dot, as in ".5", is accepted.
    if (digit(c) || c == '.') {
      const std::size_t start = at;
      while (at < text.size() && (digit(text[at]) || text[at] == '.')) ++at;
      if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        while (at < text.size() && digit(text[at])) ++at;
      }
      const std::string_view token = text.substr(start, at - start);
      double value = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      // The reader must use up the whole token. It stops early on "1.2.3" at the second dot and on
      // "1e" before the letter, and both end as syntax errors.
      if (end != token.data() + token.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return std::unexpected(syntax(json::cat({"invalid number '", token, "'"})));
      }
      // Too large and too small come back as the same error code, so the text itself has to
      // decide: 1e400 is an error, 1e-400 becomes 0.
      if (ec == std::errc::result_out_of_range) {
        if (overflows(token)) return std::unexpected(simple(ParseError::Kind::NonFiniteConstant));
        value = 0;  // below the smallest subnormal: rounds to zero
      }
      tokens.push_back({Tok::Number, value, {}});
      continue;
    }
    if (letter(c)) {
      const std::size_t start = at;
      while (at < text.size() && (letter(text[at]) || digit(text[at]))) ++at;
      tokens.push_back({Tok::Name, 0, text.substr(start, at - start)});
      continue;
    }
    // The rest is decoded as whole characters, so an error can show the full character and not one
    // stray byte of it.
    const utf8::Scalar s = utf8::decode(text, at);
    at += s.length;
    if (utf8::white_space(s.value)) continue;
    // The typographic minus, multiplication and division signs become the same tokens as their
    // ASCII forms, so the parser sees no difference.
    switch (s.value) {
      case '(':
        tokens.push_back({Tok::Open, 0, {}});
        break;
      case ')':
        tokens.push_back({Tok::Close, 0, {}});
        break;
      case ',':
        tokens.push_back({Tok::Comma, 0, {}});
        break;
      case '+':
        tokens.push_back({Tok::Plus, 0, {}});
        break;
      case '-':
      case 0x2212:
        tokens.push_back({Tok::Minus, 0, {}});
        break;
      case '*':
      case 0x00D7:
        tokens.push_back({Tok::Times, 0, {}});
        break;
      case '/':
      case 0x00F7:
        tokens.push_back({Tok::Divide, 0, {}});
        break;
      default: {
        std::string shown;
        utf8::append(shown, s.value);
        return std::unexpected(syntax(json::cat({"unexpected character '", shown, "'"})));
      }
    }
  }
  // Text made only of white space ends here as well.
  if (tokens.empty()) return std::unexpected(syntax("empty expression"));
  return tokens;
}

// A parsed subtree, already in post-order; a folded constant is a single Const.
using Ops = std::vector<Op>;
using Built = std::expected<Ops, ParseError>;

bool constant(const Ops& c) { return c.size() == 1 && c.front().code == Code::Const; }
Ops constant_code(double value) { return {Op{Code::Const, 0, value}}; }

// Each grammar level calls the next tighter one: expression, term, unary_, and from there a
// number, a parenthesized expression, a call or a variable. The first error is passed straight up
// and ends the parse, which is why error paths do not restore the nesting count. Tokens and scope
// are only referenced and must outlive the parser.
class Parser {
 public:
  Parser(std::span<const Token> tokens, const Scope& scope) : tokens_(tokens), scope_(scope) {}

  Built top() {
    Built e = expression();
    if (!e) return e;
    // A complete expression followed by more tokens is an error: "1 2" parses the 1 and stops with
    // the second number left over.
    if (const Token* t = peek()) return std::unexpected(syntax(json::cat({"unexpected ", describe(*t), " after the expression"})));
    return e;
  }

 private:
  const Token* peek() const { return at_ < tokens_.size() ? &tokens_[at_] : nullptr; }
  bool next_is(Tok kind) const { return at_ < tokens_.size() && tokens_[at_].kind == kind; }

  std::optional<ParseError> open() {
    // Parentheses, calls and unary minuses share this count, which bounds the recursion: 24 open
    // levels pass and the 25th fails.
    if (++nesting_ > kMaxNesting) return simple(ParseError::Kind::TooComplex);
    return std::nullopt;
  }

  // Combines argument subtrees under one operation, folding when every argument is constant.
  static Built combine(Code code, std::span<Ops> args) {
    // Constant bounds are tested even when the clamped value is not constant, so clamp(v, 2, 1)
    // fails at parse time. Bounds that depend on a variable are left to eval. Equal bounds pass.
    if (code == Code::Clamp && constant(args[1]) && constant(args[2]) && args[1][0].value > args[2][0].value) {
      return std::unexpected(syntax("clamp lower bound is above its upper bound"));
    }
    // Only whole constant subtrees fold. "2 * 3 * v" groups from the left and shrinks to 6, v,
    // Mul, while "v * 2 * 3" keeps all five operations.
    if (std::all_of(args.begin(), args.end(), constant)) {
      double value;
      switch (args.size()) {
        case 1:
          value = unary(code, args[0][0].value);
          break;
        case 2:
          value = binary(code, args[0][0].value, args[1][0].value);
          break;
        default:
          value = ternary(code, args[0][0].value, args[1][0].value, args[2][0].value);
          break;
      }
      // Constant parts such as 1/0 or log(0) are refused here and so never reach evaluation.
      if (!std::isfinite(value)) return std::unexpected(simple(ParseError::Kind::NonFiniteConstant));
      return constant_code(value);
    }
    Ops out;
    // Arguments go in from left to right and the operation last, so "v - 2" becomes Var, Const,
    // Sub. Evaluation needs this order to tell the left operand from the right.
    for (Ops& a : args) out.insert(out.end(), a.begin(), a.end());
    out.push_back(Op{code, 0, 0});
    return out;
  }

  // One left-associative precedence level: operand, then any number of (operator operand).
  template <Built (Parser::*Operand)()>
  Built level(Tok first, Code first_code, Tok second, Code second_code) {
    // The loop folds each new operand into what is already on the left, so "8 - 3 - 2" is first 5
    // and then 3, not 8 - 1.
    Built left = (this->*Operand)();
    while (left && (next_is(first) || next_is(second))) {
      const Code code = tokens_[at_++].kind == first ? first_code : second_code;
      Built right = (this->*Operand)();
      if (!right) return right;
      std::array<Ops, 2> args{std::move(*left), std::move(*right)};
      left = combine(code, args);
    }
    return left;
  }

  // The operand of a sum is a whole term, which is what makes multiplication and division bind
  // tighter.
  Built expression() { return level<&Parser::term>(Tok::Plus, Code::Add, Tok::Minus, Code::Sub); }
  Built term() { return level<&Parser::unary_>(Tok::Times, Code::Mul, Tok::Divide, Code::Div); }

  // Ends a level begun by open(), giving back its nesting count once the parenthesis is found.
  std::optional<ParseError> close() {
    const Token* t = peek();
    if (t == nullptr) return syntax("missing ')'");
    if (t->kind != Tok::Close) return syntax(json::cat({"expected ')' but found ", describe(*t)}));
    ++at_;
    --nesting_;
    return std::nullopt;
  }

  Built unary_() {
    const Token* t = peek();
    if (t == nullptr) return std::unexpected(syntax("expression ends early"));
    switch (t->kind) {
      case Tok::Minus: {
        ++at_;
        if (auto e = open()) return std::unexpected(*e);
        // The operand is again a unary, so "--v" is valid and "-2 * v" negates the 2 before
        // multiplying. Each minus counts as a nesting level, so a long run of them cannot recurse
        // without limit.
        Built operand = unary_();
        if (!operand) return operand;
        --nesting_;
        std::array<Ops, 1> args{std::move(*operand)};
        return combine(Code::Neg, args);
      }
      case Tok::Number:
        ++at_;
        return constant_code(t->number);
      case Tok::Open: {
        ++at_;
        if (auto e = open()) return std::unexpected(*e);
        Built inner = expression();
        if (!inner) return inner;
        if (auto e = close()) return std::unexpected(*e);
        return inner;
      }
      case Tok::Name:
        ++at_;
        // The name is already consumed, so the token now in front decides between a call and a
        // variable. White space before the parenthesis makes no difference, as the lexer drops it.
        return next_is(Tok::Open) ? call(t->name) : variable(t->name);
      default:
        return std::unexpected(syntax(json::cat({"unexpected ", describe(*t)})));
    }
  }

  Built call(std::string_view name) {
    ++at_;  // the opening parenthesis
    if (auto e = open()) return std::unexpected(*e);
    const Function* f = function_named(name);
    // An unknown function is reported before its arguments are looked at, so it wins over errors
    // inside them.
    if (f == nullptr) return std::unexpected(ParseError{ParseError::Kind::UnknownFunction, std::string(name), {}, 0, 0});
    std::vector<Ops> args;
    for (;;) {
      // At least one argument is required: "min()" fails here on the ')' as a syntax error, not as
      // a wrong argument count.
      Built arg = expression();
      if (!arg) return arg;
      args.push_back(std::move(*arg));
      if (!next_is(Tok::Comma)) break;
      ++at_;
    }
    if (auto e = close()) return std::unexpected(*e);
    // This has to come before combine, which indexes the arguments by what the operation expects;
    // a one-argument clamp would otherwise read past the end.
    if (args.size() != f->arity) {
      return std::unexpected(ParseError{ParseError::Kind::Arity, std::string(name), {}, f->arity, args.size()});
    }
    return combine(f->code, args);
  }

  Built variable(std::string_view name) {
    // A function name without parentheses gets its own message instead of being listed as an
    // unknown identifier.
    if (function_named(name) != nullptr) {
      return std::unexpected(syntax(json::cat({"function '", name, "' needs parenthesized arguments"})));
    }
    for (std::size_t slot = 0; slot < kBuiltins; ++slot) {
      // A built-in whose bit is clear in this scope is skipped, and unless the scope names it
      // separately it ends as an unknown identifier.
      if (kBuiltinNames[slot] == name && (scope_.builtins >> slot & 1u) != 0) {
        return Ops{Op{Code::Var, static_cast<std::uint8_t>(slot), 0}};
      }
    }
    for (const Name& n : scope_.named) {
      if (n.name == name) {
        // eval indexes the variables with this slot unchecked, and parse shifts a mask bit by it,
        // so the range has to hold from here on.
        if (n.slot >= kSlots) fatal("internal error: expression scope slot out of range");
        return Ops{Op{Code::Var, n.slot, 0}};
      }
    }
    const std::vector<std::string> allowed = scope_.allowed_names();
    // These are views into the strings of the vector above, which must live until the names are
    // joined.
    const std::vector<std::string_view> words(allowed.begin(), allowed.end());
    return std::unexpected(ParseError{ParseError::Kind::UnknownIdentifier, std::string(name), json::joined(words), 0, 0});
  }

  std::span<const Token> tokens_;
  const Scope& scope_;
  std::size_t at_ = 0;
  std::size_t nesting_ = 0;
};

// Net stack effect of one operation.
int effect(Code code) {
  switch (code) {
    case Code::Const:
    case Code::Var:
      return 1;
    case Code::Neg:
    case Code::Exp:
    case Code::Log:
    case Code::F32:
      return 0;
    case Code::Clamp:
    case Code::Lerp:
      return -2;
    default:
      return -1;
  }
}

}  // namespace

double f32(double a) {
  // An out-of-range float conversion is undefined in C++; round as IEEE nearest-even would.
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (std::isnan(a)) return a;
  // A tie at exactly halfway goes to infinity, because the last mantissa bit of FLT_MAX is odd.
  if (std::fabs(a) >= kOverflow) return std::copysign(INFINITY, a);
  // Above FLT_MAX but short of halfway the nearest float is still FLT_MAX.
  if (std::fabs(a) > FLT_MAX) return std::copysign(static_cast<double>(FLT_MAX), a);
  return static_cast<double>(static_cast<float>(a));
}

std::string_view builtin_name(std::size_t slot) {
  if (slot >= kBuiltins) fatal("internal error: built-in slot out of range");
  return kBuiltinNames[slot];
}

bool reserved(std::string_view name) {
  // x and y are not in the built-in table; an expression can use them only when its scope lists
  // them among the named slots.
  return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end() ||
         function_named(name) != nullptr || name == "x" || name == "y";
}

std::vector<std::string> Scope::allowed_names() const {
  std::vector<std::string> out;
  for (std::size_t slot = 0; slot < kBuiltins; ++slot) {
    if ((builtins >> slot & 1u) != 0) out.emplace_back(kBuiltinNames[slot]);
  }
  for (const Name& n : named) out.push_back(n.name);
  return out;
}

std::string ParseError::display() const {
  switch (kind) {
    case Kind::TooLong:
      return json::cat({"expression is longer than ", std::to_string(kMaxText), " bytes"});
    case Kind::Syntax:
      return json::cat({"expression syntax: ", text});
    case Kind::UnknownIdentifier:
      return json::cat({"unknown identifier '", text, "' (allowed here: ", allowed, ")"});
    case Kind::UnknownFunction:
      return json::cat({"unknown function '", text, "' (functions: min, max, clamp, lerp, pow, exp, log, f32)"});
    case Kind::Arity:
      return json::cat({"function '", text, "' takes ", std::to_string(expected), " argument(s), found ", std::to_string(found)});
    case Kind::TooComplex:
      return json::cat({"expression is too complex (limits: ", std::to_string(kMaxOps), " operations, nesting ",
                      std::to_string(kMaxNesting), ")"});
    case Kind::NonFiniteConstant:
      return "constant part evaluates to a non-finite number";
  }
  return {};
}

std::expected<Expr, ParseError> Expr::parse(std::string_view text, const Scope& scope) {
  // The length test comes first and so bounds the work and the token count of everything after it.
  if (text.size() > kMaxText) return std::unexpected(simple(ParseError::Kind::TooLong));
  auto tokens = lex(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  Built code = Parser(*tokens, scope).top();
  if (!code) return std::unexpected(std::move(code.error()));

  // Operations are counted after folding, so a long sum of constants counts as one.
  if (code->size() > kMaxOps) return std::unexpected(simple(ParseError::Kind::TooComplex));
  int depth = 0;
  std::uint64_t mask = 0;
  // Replays the stack effects in program order. The limit is tested after every step, because the
  // deepest point can lie in the middle of the program.
  for (const Op& op : *code) {
    depth += effect(op.code);
    if (depth > static_cast<int>(kMaxStack)) return std::unexpected(simple(ParseError::Kind::TooComplex));
    if (op.code == Code::Var) mask |= std::uint64_t{1} << op.slot;
  }
  return Expr(std::move(*code), mask);
}

// Skips the parser and its checks; a non-finite value is accepted here and turns into a fault in
// eval.
Expr Expr::constant(double value) { return Expr({Op{Code::Const, 0, value}}, 0); }

std::optional<double> Expr::constant_value() const {
  // Folding makes this hold for text such as "2 * 3". An empty program gives no value here,
  // although it evaluates to 0.
  if (ops_.size() == 1 && ops_.front().code == Code::Const) return ops_.front().value;
  return std::nullopt;
}

std::expected<double, Fault> Expr::eval(std::span<const double, kSlots> variables) const noexcept {
  if (ops_.empty()) return 0.0;
  // Depth and slots were proven at parse time; the stack lives on this frame, its top in a
  // register, so that a chain of operations does not wait on a store and a load each.
  std::array<double, kMaxStack> stack;
  std::size_t below = 0;  // values under the top; the first push buries a dummy
  double top = 0.0;
  // For "v - 2" with v = 5, the first push buries the dummy and top is 5, the second buries the 5
  // and top is 2, then Sub takes the 5 back and leaves 3. The dummy uses one entry, so a depth of
  // kMaxStack fills the array exactly.
  for (const Op& op : ops_) {
    switch (op.code) {
      case Code::Const:
        stack[below++] = top;
        top = op.value;
        // Pushes skip the finite test below the switch.
        continue;
      case Code::Var:
        stack[below++] = top;
        top = variables[op.slot];
        continue;
      case Code::Neg:
        top = -top;
        break;
      case Code::Exp:
      case Code::Log:
      case Code::F32:
        top = unary(op.code, top);
        break;
      case Code::Add:
        top = stack[--below] + top;
        break;
      case Code::Sub:
        // The left operand is the buried one and the right operand is on top.
        top = stack[--below] - top;
        break;
      case Code::Mul:
        top = stack[--below] * top;
        break;
      case Code::Div:
        top = stack[--below] / top;
        break;
      case Code::Clamp:
        // The lower bound lies just under the top, which is the upper bound. Bounds that came from
        // variables can only be compared here.
        if (stack[below - 1] > top) return std::unexpected(Fault::ClampBounds);
        [[fallthrough]];
      case Code::Lerp:
        // Both buried operands are read before the count drops by two.
        top = ternary(op.code, stack[below - 2], stack[below - 1], top);
        below -= 2;
        break;
      default:
        top = binary(op.code, stack[--below], top);
        break;
    }
    // Tested after each computed step, so that a later operation cannot hide the problem: min(1/v,
    // 2) with v = 0 is a fault, not 2.
    if (!std::isfinite(top)) return std::unexpected(Fault::NonFinite);
  }
  // Catches a program that is a single push, which never reached the test in the loop.
  if (!std::isfinite(top)) return std::unexpected(Fault::NonFinite);
  return top;
}

}  // namespace tesk::expr
