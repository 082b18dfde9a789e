/*
 * Tries a compiled instrument out before it is played, so that a bad expression is reported as a
 * definition error with its path and the settings that caused it. One check confirms that the
 * inverse mapping undoes the release mapping. The other evaluates a note at a grid of settings,
 * twice per point with the random value held low and then high. A failed note is translated into a
 * definition error, and the first one found ends the probe.
 */
#include "instrument/compile/probe.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "dsp/fatal.h"
#include "instrument/compile/instrument.h"
#include "instrument/number_text.h"

namespace tesk::compile {

// Thread-local, so a value held by a probe on one thread is not seen by notes evaluated on
// another. The initial-exec model lets access go through an offset fixed at load time instead of a
// lookup call.
thread_local std::optional<double> PROBE_RAND [[gnu::tls_model("initial-exec")]];

namespace {

std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

constexpr std::array<double, 9> kReleaseSettings = {0.05, 0.1, 0.25, 0.5, 0.7, 1, 2, 4, 10};
constexpr double kHeardMin = 0.001;
constexpr double kHeardMax = 60;

// The slots match the bits of the masks: kReleaseMask is 0x80, bit 7, and kHeardMask is 0x200, bit
// 9. They have to change together.
constexpr std::size_t kReleaseSlot = 7;
constexpr std::size_t kHeardSlot = 9;

// All other variables read as zero, so the result is meaningful for an expression that depends on
// this one slot.
std::expected<double, expr::Fault> alone(const Param& param, std::size_t slot, double value) {
  expr::Variables vars{};
  vars[slot] = value;
  return param.ops.eval(vars);
}

std::string labelled(std::string_view name, double value) { return json::cat({name, "=", number_text(value)}); }

}  // namespace

// Each setting r is mapped to a heard time, back to a setting, and forward again. The comparison
// is between the two heard times, not between r and the recovered setting, so a mapping that is
// flat over some stretch can still pass.
json::Result<void> CompiledInstrument::check_release_inverse() const {
  const Param& release = param(release_param);
  const Param& inverse = param(inverse_param);
  for (const double r : kReleaseSettings) {
    const auto heard = alone(release, kReleaseSlot, r);
    if (!heard) {
      return fail(DefinitionError(DefinitionError::NotFinite, release.path, labelled("not finite at release", r)));
    }
    if (*heard < kHeardMin || *heard > kHeardMax) {
      return fail(DefinitionError(DefinitionError::OutOfRange, release.path,
                                  json::cat({"heard release ", number_text(*heard), " at release=", number_text(r),
                                             " is outside ", number_text(kHeardMin), "..=", number_text(kHeardMax)})));
    }
    const auto setting = alone(inverse, kHeardSlot, *heard);
    if (!setting) {
      return fail(DefinitionError(DefinitionError::NotFinite, inverse.path, labelled("not finite at heard", *heard)));
    }
    // A fault in the second pass becomes NaN, which then fails the test below together with
    // ordinary mismatches.
    const double again = alone(release, kReleaseSlot, *setting).value_or(NAN);
    // NaN needs its own test because comparing it with the tolerance is false. The tolerance is
    // absolute up to one and relative above: 1e-9 for a heard time of 0.5, 2e-8 for 20.
    if (std::isnan(again) || std::fabs(again - *heard) > std::max(*heard, 1.0) * 1e-9) {
      return fail(DefinitionError(DefinitionError::ReleaseInverse, inverse.path,
                                  json::cat({"does not invert the release mapping: release ", number_text(r),
                                             " -> heard ", number_text(*heard), " -> setting ", number_text(*setting),
                                             " -> heard ", number_text(again)})));
    }
  }
  return {};
}

// Starts from a default point, varies one setting at a time, then adds two points with many
// settings at their extremes. The defaults come first, so an error that occurs everywhere is
// labelled "defaults".
std::vector<ProbePoint> probe_points(const CompiledInstrument& instrument) {
  ProbePoint base;
  base.params.key = 60;
  base.params.velocity = (instrument.velocity_range.min + instrument.velocity_range.max) / 2;
  base.params.onset = 0;
  base.params.release = 0.7;
  base.params.brightness = 1;
  base.params.gain = 1;
  base.params.attack = 0.016;
  base.controls = instrument.default_controls();
  base.label = "defaults";

  std::vector<ProbePoint> grid;
  // Each call changes its own copy of the base, so changes do not add up from one point to the
  // next.
  const auto with = [&](std::string label, auto change) {
    ProbePoint p = base;
    p.label = std::move(label);
    change(p);
    grid.push_back(std::move(p));
  };
  grid.push_back(base);
  const VelocityRange v = instrument.velocity_range;
  // Covers 0 and 1 as well as the instrument's own limits; a range of 0 to 1 just repeats two
  // points.
  for (const double velocity : {0.0, v.min, v.max, 1.0}) {
    with(labelled("velocity", velocity), [&](ProbePoint& p) { p.params.velocity = velocity; });
  }
  for (const double key : {0, 21, 36, 84, 108, 127}) {
    with(labelled("key", key), [&](ProbePoint& p) { p.params.key = key; });
  }
  for (const double b : {0.05, 2.0}) with(labelled("b", b), [&](ProbePoint& p) { p.params.brightness = b; });
  for (const double sr : {44100, 96000, 192000}) with(labelled("sr", sr), [&](ProbePoint& p) { p.sample_rate = sr; });
  for (const double a : {0.0, 2.0}) with(labelled("attack", a), [&](ProbePoint& p) { p.params.attack = a; });
  for (const double r : {0.05, 10.0}) with(labelled("release", r), [&](ProbePoint& p) { p.params.release = r; });
  // The second condition keeps i inside the fixed set of macro controls.
  for (std::size_t i = 0; i < instrument.macros.size() && i < kMaxMacros; ++i) {
    const MacroSpec& m = instrument.macros[i];
    for (const double x : {m.min, m.max}) with(labelled(m.name, x), [&](ProbePoint& p) { p.controls.macros[i] = x; });
  }
  for (const Variation& variation : instrument.variations) {
    with(json::cat({"variation ", variation.name}),
         [&](ProbePoint& p) { (void)instrument.apply_variation(p.controls, variation.name); });
  }
  for (const bool high : {false, true}) {
    with(high ? "all maximum" : "all minimum", [&](ProbePoint& p) {
      // At 44100 a Nyquist limit is 22050, the tightest of the rates set in this grid, which makes
      // high keys and macros most likely to cross it.
      p.sample_rate = 44100;
      p.params.key = high ? 127 : 0;
      p.params.velocity = high ? 1 : 0;
      p.params.release = high ? 10 : 0.05;
      p.params.brightness = high ? 2 : 0.05;
      p.params.attack = high ? 2 : 0;
      for (std::size_t i = 0; i < instrument.macros.size() && i < kMaxMacros; ++i) {
        p.controls.macros[i] = high ? instrument.macros[i].max : instrument.macros[i].min;
      }
    });
  }
  return grid;
}

std::optional<DefinitionError> probe_error(const CompiledInstrument& instrument, const NoteError& error,
                                           const std::string& label) {
  // Engine errors name no parameter, so there is no path to report; the caller treats the empty
  // result as nothing found and goes on.
  if (error.kind == NoteError::Kind::Engine) return std::nullopt;
  // Must precede the lookup: the index comes from the error and is used directly on the parameter
  // list.
  if (error.param >= instrument.params.size()) fatal("internal error: a note error names no parameter");
  const Param& p = instrument.params[error.param];
  switch (error.kind) {
    case NoteError::Kind::Fault:
      return DefinitionError(DefinitionError::NotFinite, p.path,
                             error.fault == expr::Fault::ClampBounds
                                 ? json::cat({"clamp lower bound exceeds upper bound at ", label})
                                 : json::cat({"evaluates to NaN or infinity at ", label}));
    case NoteError::Kind::OutOfRange:
      return DefinitionError(DefinitionError::OutOfRange, p.path,
                             json::cat({"evaluates to ", number_text(error.value), " at ", label, ", outside ",
                                        p.range.describe()}));
    case NoteError::Kind::Rule:
      return DefinitionError(DefinitionError::OutOfRange, p.path, json::cat({error.message, " (at ", label, ")"}));
    case NoteError::Kind::Engine:
      break;
  }
  return std::nullopt;
}

json::Result<void> CompiledInstrument::probe() const {
  for (const ProbePoint& point : probe_points(*this)) {
    for (const double rand : {kProbeRandLow, kProbeRandHigh}) {
      // Declared inside the loop so that it lives through the evaluation below and ends with this
      // pass.
      const ProbeRand held(rand);
      const auto evaluated = evaluate_note(point.params, point.controls, true, point.sample_rate);
      if (evaluated) continue;
      // The low pass keeps the bare label; the suffix tells the user that the failure showed up
      // only with the high random value, as the low one was tried first.
      const std::string label = rand == kProbeRandLow ? point.label : json::cat({point.label, ", rand=1"});
      if (auto error = probe_error(*this, evaluated.error(), label)) return fail(*std::move(error));
    }
  }
  return {};
}

}  // namespace tesk::compile
