/*
 * Turns the JSON of a filter block or a noise source into a plan that holds parameter indexes
 * rather than values. The compiler takes each expression and gives back an index, and
 * `FilterPlan::evaluate` later resolves a filter's indexes against the compiled instrument for one
 * note. A burst's length, rounding, fade and seed are plain numbers instead, settled while the
 * document is read, so they cannot follow a note. Reading stops at the first error and returns it
 * in place of the plan, so the order of the checks decides which error is reported.
 */
#include "instrument/compile/filters.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "instrument/compile/instrument.h"
#include "instrument/compile/read.h"

namespace tesk::blocks {

namespace {

using compile::kVoiceMask;
using compile::Range;

// The bare `std::unexpected` converts to a `json::Result` of whatever type the caller returns, so
// one helper serves them all.
std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

json::Result<Fade> fade(const json::Owned& node) {
  const auto object = node.object({"power", "decay"});
  if (!object) return fail(object.error());
  const auto power = object->get("power");
  const auto decay = object->get("decay");
  // Equal presence means both or neither: `{}` and `{ "power": 2, "decay": 0.1 }` both fail here.
  // Past this check a missing power proves that decay is there to dereference.
  if (power.has_value() == decay.has_value()) {
    return fail(node.error(DefinitionError::WrongType, R"(expected { "power": number } or { "decay": seconds })"));
  }
  if (power) {
    const auto p = compile::number_in(*power, 0, 16);
    if (!p) return fail(p.error());
    return Fade{Fade::Kind::Power, *p};
  }
  // The bound above zero keeps out a decay of 0 seconds.
  const auto d = compile::number_in(*decay, 0.00001, 10);
  if (!d) return fail(d.error());
  return Fade{Fade::Kind::Decay, *d};
}

// Widens the number to 64 bits by its JSON type, then checks the 32-bit range: 1.5 is a WrongType,
// 2147483648 an OutOfRange.
json::Result<std::int32_t> seed(const json::Owned& node) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  if (node.type() == json::Type::Negative) {
    value = node.value().get<std::int64_t>();
  } else if (node.type() == json::Type::Unsigned &&
             node.value().get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // The condition above bounds the value by the signed 64-bit maximum, so this cast cannot wrap.
    // An integer of 2^63 or more lands in the last branch as a WrongType.
    value = static_cast<std::int64_t>(node.value().get<std::uint64_t>());
  } else {
    return fail(node.error(DefinitionError::WrongType, "expected an integer seed"));
  }
  if (value < lo || value > hi) {
    return fail(node.error(DefinitionError::OutOfRange,
                           json::cat({std::to_string(value), " is outside the 32-bit seed range"})));
  }
  return static_cast<std::int32_t>(value);
}

// Checks the form first and the family second: a malformed node gives WrongType, a well-formed one
// that names the wrong source gives Unsupported.
json::Result<Random> random(const json::Owned& node, const NoiseRules& rules) {
  Random out;
  if (node.type() == json::Type::String) {
    const auto word = node.choice({"host"});
    if (!word) return fail(word.error());
    out.kind = Random::Kind::Host;
  } else if (node.type() == json::Type::Object) {
    const auto object = node.object({"seed"});
    if (!object) return fail(object.error());
    const auto seed_node = object->req("seed");
    if (!seed_node) return fail(seed_node.error());
    const auto s = seed(*seed_node);
    if (!s) return fail(s.error());
    out = Random{Random::Kind::Seed, *s};
  } else {
    return fail(node.error(DefinitionError::WrongType, R"(expected "host" or { "seed": integer })"));
  }
  // Any text in the rules other than "host" makes the family a seeded one.
  const bool host_family = rules.random == "host";
  if (out.kind == Random::Kind::Host && !host_family) {
    return fail(node.error(DefinitionError::Unsupported, R"(this family's noise is seeded: write { "seed": integer })"));
  }
  if (out.kind == Random::Kind::Seed && host_family) {
    return fail(node.error(DefinitionError::Unsupported, R"(this family's noise comes from the host: write "host")"));
  }
  return out;
}

// "seconds", "fade" and "random" are required. Without "round" the burst keeps the rounding
// `NoiseBurst` starts with.
json::Result<NoiseBurst> burst(const json::Owned& node, const NoiseRules& rules) {
  const auto object = node.object({"seconds", "round", "fade", "random"});
  if (!object) return fail(object.error());
  NoiseBurst out;
  const auto seconds_node = object->req("seconds");
  if (!seconds_node) return fail(seconds_node.error());
  const auto seconds = compile::number_in(*seconds_node, 0.0001, 1);
  if (!seconds) return fail(seconds.error());
  out.seconds = *seconds;
  if (const auto round = object->get("round")) {
    const auto word = round->choice({"floor", "ceil"});
    if (!word) return fail(word.error());
    // `choice` let only two words through, so a word other than "ceil" is "floor".
    out.round = *word == "ceil" ? Round::Ceil : Round::Floor;
  }
  const auto fade_node = object->req("fade");
  if (!fade_node) return fail(fade_node.error());
  const auto f = fade(*fade_node);
  if (!f) return fail(f.error());
  out.fade = *f;
  const auto random_node = object->req("random");
  if (!random_node) return fail(random_node.error());
  const auto r = random(*random_node, rules);
  if (!r) return fail(r.error());
  out.random = *r;
  return out;
}

}  // namespace

// Resolves the indexes in a fixed order and returns the first failure. `strict` goes through to
// `eval`, where it turns a value outside its range into an error instead of clamping it; the
// sample rate is passed because a range's bounds may depend on it.
std::expected<FilterValues, compile::NoteError> FilterPlan::evaluate(const compile::CompiledInstrument& instrument,
                                                                     const expr::Variables& vars, bool strict,
                                                                     double sr) const {
  const auto f = instrument.eval(frequency, vars, strict, sr);
  if (!f) return std::unexpected(f.error());
  const auto resonance = instrument.eval(q, vars, strict, sr);
  if (!resonance) return std::unexpected(resonance.error());
  const auto g = instrument.eval(gain_db, vars, strict, sr);
  if (!g) return std::unexpected(g.error());
  return FilterValues{*f, *resonance, *g};
}

json::Result<FilterPlan> filter_in(compile::Compiler& compiler, json::Node node, std::string_view kind,
                                   const Range& range) {
  const bool shelf = kind.ends_with("_shelf");
  // The same name goes into the allowed list and into the lookup below, so the two cannot
  // disagree.
  const std::string_view frequency = kind == "lowpass" || kind == "highpass" ? "cutoff" : "frequency";
  std::vector<std::string_view> allowed = {"type", frequency, "q"};
  if (shelf) allowed.push_back("gain_db");
  const auto object = node.object(allowed);
  if (!object) return fail(object.error());

  FilterPlan plan;
  const auto frequency_node = object->req(frequency);
  if (!frequency_node) return fail(frequency_node.error());
  const auto f = compiler.param(*frequency_node, kVoiceMask, range);
  if (!f) return fail(f.error());
  plan.frequency = *f;
  // A block without "q" gets 0.707 as its parameter.
  const auto q = compiler.opt_param(*object, "q", kVoiceMask, 0.707, Range::fixed(0.0001, 40));
  if (!q) return fail(q.error());
  plan.q = *q;
  const Range gain_range = Range::fixed(-40, 40);
  if (shelf) {
    const auto gain_node = object->req("gain_db");
    if (!gain_node) return fail(gain_node.error());
    const auto g = compiler.param(*gain_node, kVoiceMask, gain_range);
    if (!g) return fail(g.error());
    plan.gain_db = *g;
  } else {
    // Kinds without a gain still get a real parameter, so `evaluate` can read all three without a
    // branch. Left at its initial 0, the index would point at whatever parameter comes first in
    // the instrument.
    plan.gain_db = compiler.constant(object->member_path("gain_db"), gain_range, 0);
  }
  return plan;
}

json::Result<FilterPlan> filter(compile::Compiler& compiler, json::Node node, std::string_view kind) {
  return filter_in(compiler, node, kind, Range::fixed(0, 100000));
}

// Reads the members in a fixed order, with "burst", "filter" and "level" required. The rules
// decide whether "enabled" may appear, which filter kinds and frequencies are valid and where the
// randomness comes from.
json::Result<NoisePlan> noise_source(compile::Compiler& compiler, json::Node node, const NoiseRules& rules,
                                     bool start_allowed) {
  const auto object = node.object({"type", "enabled", "burst", "filter", "level", "start"});
  if (!object) return fail(object.error());
  NoisePlan plan;

  // Permission is checked before the word, so even "onset" is refused where start is not allowed.
  // Without the member the noise starts at the onset.
  if (const auto start = object->get("start")) {
    if (!start_allowed) {
      return fail(start->error(DefinitionError::Unsupported,
                               "only a tine voice's damper (its second noise source) starts at the release"));
    }
    const auto word = start->choice({"onset", "release"});
    if (!word) return fail(word.error());
    plan.starts_at_release = *word == "release";
  }

  // A family that allows the switch gets an index even when the member is left out, with 1 as the
  // default. In any other family the optional stays empty and writing the member is an error.
  if (rules.enabled_allowed) {
    const auto enabled = compiler.opt_param(*object, "enabled", kVoiceMask, 1, Range::fixed(0, 1));
    if (!enabled) return fail(enabled.error());
    plan.enabled = *enabled;
  } else if (const auto enabled = object->get("enabled")) {
    return fail(enabled->error(DefinitionError::Unsupported,
                               "this voice family always plays its noise source (set its level instead)"));
  }

  const auto burst_node = object->req("burst");
  if (!burst_node) return fail(burst_node.error());
  const auto b = burst(*burst_node, rules);
  if (!b) return fail(b.error());
  plan.burst = *b;

  const auto filter_node = object->req("filter");
  if (!filter_node) return fail(filter_node.error());
  // The kind is read here, ahead of `filter_in`, because the family's rules limit it and
  // `filter_in` needs it to choose the member names. `filter_in` accepts "type" but does not check
  // it.
  const auto filter_object = filter_node->map();
  if (!filter_object) return fail(filter_object.error());
  const auto type = filter_object->req("type");
  if (!type) return fail(type.error());
  const auto kind = type->choice(rules.filter_kinds);
  if (!kind) return fail(compile::unsupported_choice(kind.error(), "this family's noise filter has a fixed kind"));
  // Uses the family's own frequency range, where `filter` would allow the full 0 to 100000.
  const auto f = filter_in(compiler, *filter_node, *kind, rules.frequency_range);
  if (!f) return fail(f.error());
  plan.filter = *f;

  const auto level = object->req("level");
  if (!level) return fail(level.error());
  const auto l = compiler.param(*level, kVoiceMask, Range::fixed(0, 4));
  if (!l) return fail(l.error());
  plan.level = *l;
  return plan;
}

json::Result<NoisePlan> noise(compile::Compiler& compiler, json::Node node, const NoiseRules& rules) {
  return noise_source(compiler, node, rules, false);
}

}  // namespace tesk::blocks
