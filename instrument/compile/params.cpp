/*
 * Turns the numbers and expression texts of an instrument document into stored parameters that
 * later steps refer to by index. A number becomes a one-constant expression and a text is parsed,
 * and both end in the same append, which returns the new position. A value already known is
 * checked against a fixed range at once; one that depends on the note or the sample rate waits for
 * evaluation. The declared names must be in place before a text that uses them is read. Mistakes
 * in the document come back as errors, while a built-in text that does not parse is fatal.
 */
#include "instrument/compile/params.h"

#include "dsp/fatal.h"
#include "instrument/compile/read.h"
#include "instrument/number_text.h"

namespace tesk::compile {

// The Nyquist forms ignore the stored min and max and follow the rate: at 44100 the audible form
// gives 10 to 22050.
std::pair<double, double> Range::bounds(double sample_rate) const {
  switch (form_) {
    case Form::Fixed:
      return {min_, max_};
    case Form::AudibleToNyquist:
      return {10, sample_rate * 0.5};
    case Form::ZeroToNyquist:
      return {0, sample_rate * 0.5};
  }
  return {min_, max_};
}

std::string Range::describe() const {
  switch (form_) {
    case Form::Fixed:
      return json::cat({number_text(min_), "..=", number_text(max_)});
    case Form::AudibleToNyquist:
      return "10 Hz..=sr/2";
    case Form::ZeroToNyquist:
      return "0 Hz..=sr/2";
  }
  return {};
}

std::size_t Compiler::append(Range range, std::string path, expr::Expr ops) {
  // The mask is taken before ops is moved into the new entry; afterwards the expression may no
  // longer hold its content.
  const std::uint64_t used = ops.mask();
  params.push_back(Param{range, std::move(path), std::move(ops), used});
  return params.size() - 1;
}

json::Result<std::size_t> Compiler::param(json::Node node, std::uint32_t mask, const Range& range) {
  expr::Expr ops;
  if (node.is_number()) {
    auto x = node.number();
    if (!x) return std::unexpected(std::move(x.error()));
    ops = expr::Expr::constant(*x);
  } else if (node.type() == json::Type::String) {
    auto parsed = expr::Expr::parse(*node.str(), expr::Scope{names, mask});
    if (!parsed) return std::unexpected(parse_error(node, parsed.error()));
    ops = *std::move(parsed);
  } else {
    return std::unexpected(node.error(DefinitionError::WrongType, "expected a number or an expression string"));
  }
  // Texts that reduce to a constant are checked like plain numbers. The Nyquist forms are skipped
  // because their upper bound needs a sample rate, which is not known here.
  if (const auto v = ops.constant_value(); v && range.form() == Range::Form::Fixed) {
    // Written as a negated "inside" test so that a NaN, for which both comparisons are false, is
    // rejected too.
    if (!(range.min() <= *v && *v <= range.max())) {
      return std::unexpected(
          node.error(DefinitionError::OutOfRange, json::cat({number_text(*v), " is outside ", range.describe()})));
    }
  }
  return append(range, std::string(node.path()), std::move(ops));
}

json::Result<std::size_t> Compiler::opt_param(const json::Obj& object, std::string_view key, std::uint32_t mask,
                                              double fallback, const Range& range) {
  if (const auto member = object.get(key)) return param(*member, mask, range);
  return constant(object.member_path(key), range, fallback);
}

json::Result<std::size_t> Compiler::opt_param_expr(const json::Obj& object, std::string_view key, std::uint32_t mask,
                                                   std::string_view fallback) {
  const Range range = Range::fixed(10, 24000);
  if (const auto member = object.get(key)) return param(*member, mask, range);
  // The default obeys the same range and mask as a text from the document and is recorded under
  // the absent member's path, so a later error still names a place the user can find.
  return builtin(object.member_path(key), fallback, mask, range);
}

std::size_t Compiler::default_expr(std::string path, std::string_view text, const Range& range) {
  return builtin(std::move(path), text, kVoiceMask, range);
}

std::size_t Compiler::builtin(std::string path, std::string_view text, std::uint32_t mask, const Range& range) {
  auto parsed = expr::Expr::parse(text, expr::Scope{names, mask});
  // The text comes from the program, so a parse failure is no document error and has no node to
  // report.
  if (!parsed) fatal("built-in default expression");
  return append(range, std::move(path), *std::move(parsed));
}

std::size_t Compiler::constant(std::string path, const Range& range, double value) {
  return append(range, std::move(path), expr::Expr::constant(value));
}

json::Result<ParameterStart> parameter_start(const json::Obj& voice, bool admission_allowed) {
  const auto member = voice.get("parameter_start");
  if (!member) return ParameterStart::FirstPull;
  const auto word = member->choice({"first_pull", "admission"});
  if (!word) return std::unexpected(word.error());
  if (*word == "first_pull") return ParameterStart::FirstPull;
  // The word itself is valid, so the refusal is Unsupported rather than a wrong choice, and it
  // depends on the calling voice family.
  if (!admission_allowed) {
    return std::unexpected(
        member->error(DefinitionError::Unsupported, "this voice family starts its parameters at its first rendered quantum only"));
  }
  return ParameterStart::Admission;
}

json::Result<std::size_t> linear_envelope(Compiler& compiler, const json::Obj& voice) {
  const auto member = voice.req("envelope");
  if (!member) return std::unexpected(member.error());
  const auto envelope = member->object({"curve", "level"});
  if (!envelope) return std::unexpected(envelope.error());
  if (const auto curve = envelope->get("curve")) {
    const auto word = curve->choice({"linear", "exponential"});
    if (!word) return std::unexpected(word.error());
    // "exponential" is listed as a choice to give it this specific message; an absent curve passes
    // as linear.
    if (*word == "exponential") {
      return std::unexpected(curve->error(
          DefinitionError::Unsupported,
          "this voice family's output envelope is linear (exponential envelopes are compiled for fm voices)"));
    }
  }
  const auto level = envelope->req("level");
  if (!level) return std::unexpected(level.error());
  return compiler.param(*level, kVoiceMask, Range::fixed(0, 4));
}

}  // namespace tesk::compile
