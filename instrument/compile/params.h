#pragma once

// Compiled parameter sites: a number or an expression text with its allowed range, and the
// per-document compile state that hands out parameter indices.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::compile {

// Built-in masks of the recurring parameter sites.
inline constexpr std::uint32_t kAttackMask = 0x40;     // `attack` only
inline constexpr std::uint32_t kReleaseMask = 0x80;    // `release` only
inline constexpr std::uint32_t kHeardMask = 0x200;     // `heard` only
inline constexpr std::uint32_t kVoiceMask = 0x39FF;    // everything but `heard` and `cutoff`
inline constexpr std::uint32_t kCutoffMask = 0x3DFF;   // everything but `heard`

class Range {
 public:
  enum class Form : std::uint8_t { Fixed, AudibleToNyquist, ZeroToNyquist };

  static Range fixed(double min, double max) { return Range(Form::Fixed, min, max); }
  static Range audible_to_nyquist() { return Range(Form::AudibleToNyquist, 10, 0); }
  static Range zero_to_nyquist() { return Range(Form::ZeroToNyquist, 0, 0); }

  Form form() const { return form_; }
  // Fixed only.
  double min() const { return min_; }
  double max() const { return max_; }
  // The bounds at evaluation: the fixed ones, or 10 (or 0) to half the sample rate.
  std::pair<double, double> bounds(double sample_rate) const;
  // "0..=10", "10 Hz..=sr/2" or "0 Hz..=sr/2".
  std::string describe() const;

  bool operator==(const Range&) const = default;

 private:
  Range(Form form, double min, double max) : form_(form), min_(min), max_(max) {}

  Form form_;
  double min_;
  double max_;
};

struct Param {
  Range range;
  std::string path;  // where the site is (or would have been) in the document
  expr::Expr ops;    // never empty; a plain number is one constant
  std::uint64_t used = 0;

  std::optional<double> constant() const { return ops.constant_value(); }
};

// The compile state of one document: parameters in compile order (their index is their
// identity) and the declared names with their variable slots.
struct Compiler {
  std::vector<Param> params;
  std::vector<expr::Name> names;

  // A number or an expression text. A constant outside a fixed range is kind 5
  // "{} is outside {}"; non-constant sites are left to the probe.
  json::Result<std::size_t> param(json::Node node, std::uint32_t mask, const Range& range);
  // `param` on the member when present; otherwise a constant default, unchecked, at the path the
  // member would have had.
  json::Result<std::size_t> opt_param(const json::Obj& object, std::string_view key, std::uint32_t mask, double fallback,
                                      const Range& range);
  // The member in 10..=24000, or the built-in default text compiled with the same mask.
  json::Result<std::size_t> opt_param_expr(const json::Obj& object, std::string_view key, std::uint32_t mask,
                                           std::string_view fallback);
  // A built-in default text (part of the program; it must compile) with the voice mask.
  std::size_t default_expr(std::string path, std::string_view text, const Range& range);
  std::size_t constant(std::string path, const Range& range, double value);

 private:
  std::size_t builtin(std::string path, std::string_view text, std::uint32_t mask, const Range& range);
  std::size_t append(Range range, std::string path, expr::Expr ops);
};

enum class ParameterStart : std::uint8_t { FirstPull = 0, Admission = 1 };

// The voice's optional "parameter_start".
json::Result<ParameterStart> parameter_start(const json::Obj& voice, bool admission_allowed);

// The index of the level parameter of a linear output envelope ("envelope": {"curve", "level"}).
json::Result<std::size_t> linear_envelope(Compiler& compiler, const json::Obj& voice);

}  // namespace tesk::compile
