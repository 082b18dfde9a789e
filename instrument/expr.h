#pragma once

// The expression language of document parameters: parsed and folded once, evaluated per note on
// a small stack machine that never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesk::expr {

// The variable array every expression reads: 0..13 built-ins, 14..21 macros, 22..37 values,
// 38 and 39 the chain's x and y.
inline constexpr std::size_t kSlots = 40;
using Variables = std::array<double, kSlots>;

inline constexpr std::size_t kMaxText = 512;
inline constexpr std::size_t kMaxOps = 128;
inline constexpr std::size_t kMaxNesting = 24;
inline constexpr std::size_t kMaxStack = 32;

inline constexpr std::size_t kBuiltins = 14;
inline constexpr std::size_t kMacroSlot = 14;
inline constexpr std::size_t kValueSlot = 22;
inline constexpr std::size_t kXSlot = 38;
inline constexpr std::size_t kYSlot = 39;
// The built-in mask of chain parameters: only `sr`.
inline constexpr std::uint32_t kSampleRateOnly = 1u << 5;

// The built-in name of slot 0..13 ("v", "key", "hz", ...).
std::string_view builtin_name(std::size_t slot);

// `a` rounded to the nearest 32-bit float (ties to even, overflowing to infinity) and widened back.
double f32(double a);

// True for the names no document may declare: the built-ins, the function names, x and y.
bool reserved(std::string_view name);

enum class Code : std::uint8_t { Const, Var, Neg, Add, Sub, Mul, Div, Min, Max, Clamp, Lerp, Pow, Exp, Log, F32 };

struct Op {
  Code code;
  std::uint8_t slot;  // Var only
  double value;       // Const only
  bool operator==(const Op&) const = default;
};

struct Name {
  std::string name;
  std::uint8_t slot;
};

// What one parameter site lets an expression name.
struct Scope {
  std::span<const Name> named;
  std::uint32_t builtins = 0;  // bit i allows the built-in of slot i

  // The allowed built-ins in slot order, then the named slots in their order.
  std::vector<std::string> allowed_names() const;
};

enum class Fault : std::uint8_t { NonFinite, ClampBounds };

struct ParseError {
  enum class Kind : std::uint8_t { TooLong, Syntax, UnknownIdentifier, UnknownFunction, Arity, TooComplex, NonFiniteConstant };

  Kind kind;
  std::string text;     // the syntax message, or the unknown or misused name
  std::string allowed;  // UnknownIdentifier: the allowed names joined by ", "
  std::size_t expected = 0;
  std::size_t found = 0;

  std::string display() const;
};

class Expr {
 public:
  // No operations: evaluates to 0.
  Expr() = default;

  static std::expected<Expr, ParseError> parse(std::string_view text, const Scope& scope);
  static Expr constant(double value);

  std::expected<double, Fault> eval(std::span<const double, kSlots> variables) const noexcept;

  std::span<const Op> ops() const { return ops_; }
  // Bit s is set for every slot s a Var operation reads.
  std::uint64_t mask() const { return mask_; }
  // The value when the program is exactly one constant.
  std::optional<double> constant_value() const;

 private:
  Expr(std::vector<Op> ops, std::uint64_t mask) : ops_(std::move(ops)), mask_(mask) {}

  std::vector<Op> ops_;
  std::uint64_t mask_ = 0;
};

}  // namespace tesk::expr
