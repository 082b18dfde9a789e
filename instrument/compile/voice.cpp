/*
 * Turns the "voice" member into one family plan and reports what such a plan costs. voice_plan()
 * reads the velocity settings, takes the family from the first source's type, and then hands the
 * whole voice object to that family's planner. Modal is the one family with a planner here; the
 * others are recognised and then refused. Errors are returned at the first failure, so the order
 * of the steps decides which problem a document with several is told about.
 */
#include "instrument/compile/voice.h"

#include <array>
#include <utility>

#include "dsp/fatal.h"
#include "instrument/compile/read.h"
#include "instrument/compile/sources.h"

namespace tesk::compile {

namespace {

std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

constexpr std::string_view kNoFamily = "no renderer family compiles this source type yet";

// Writes to ignored only when "response" is present, so the caller must initialise it.
json::Result<VelocityRange> velocity(const json::Obj& voice, bool& ignored) {
  VelocityRange range;
  const auto member = voice.get("velocity");
  if (!member) return range;
  const auto object = member->object({"min", "max", "response"});
  if (!object) return fail(object.error());
  if (const auto response = object->get("response")) {
    const auto word = response->choice({"on", "ignored"});
    if (!word) return fail(word.error());
    ignored = *word == "ignored";
  }
  // Each bound is optional and keeps its default when absent, so {"min": 0.6} gives 0.6 to 1.
  for (const auto& [key, bound] : {std::pair{"min", &range.min}, std::pair{"max", &range.max}}) {
    if (const auto node = object->get(key)) {
      const auto x = number_in(*node, 0, 1);
      if (!x) return fail(x.error());
      *bound = *x;
    }
  }
  // Tested after both bounds are in, so a given min is also compared with a default max. Equal
  // bounds are accepted.
  if (range.min > range.max) return fail(object->error(DefinitionError::OutOfRange, "velocity min is above max"));
  return range;
}

// A family the format knows but whose planner this build does not have.
DefinitionError unplanned(const json::Owned& type, std::string_view word) {
  return type.error(DefinitionError::Unsupported, json::cat({"'", word, "' (", kNoFamily, ")"}));
}

json::Result<VoicePlan> plan_family(Family family, Compiler& compiler, const json::Obj& voice,
                                    [[maybe_unused]] const blocks::ScopePlan& scope, const json::Owned& type,
                                    std::string_view word) {
  switch (family) {
    case Family::Modal: {
      auto plan = modal::plan(compiler, voice);
      if (!plan) return fail(std::move(plan.error()));
      // The index must equal the family's number, because family() casts the variant's index back
      // to Family.
      return VoicePlan(std::in_place_index<0>, *std::move(plan));
    }
    // Listed one by one, without a default, so that a compiler with switch warnings can point here
    // when a Family is added.
    case Family::Sampled:
    case Family::Tonewheel:
    case Family::Tine:
    case Family::Strings:
    case Family::Resonator:
    case Family::Percussion:
      break;
  }
  return fail(unplanned(type, word));
}

}  // namespace

std::optional<Family> family_of(std::string_view word) {
  // Several words may share a family, and names can mislead: "percussion" selects Tonewheel, while
  // "drum_kit" selects Percussion.
  static constexpr std::array<std::pair<std::string_view, Family>, 10> kFamilies = {{
      {"modal", Family::Modal},
      {"samples", Family::Sampled},
      {"drawbars", Family::Tonewheel},
      {"percussion", Family::Tonewheel},
      {"fm", Family::Tine},
      {"string", Family::Strings},
      {"resonator_piano", Family::Resonator},
      {"drum_kit", Family::Percussion},
      {"partials", Family::Modal},
      {"bowed", Family::Modal},
  }};
  for (const auto& [w, f] : kFamilies) {
    if (w == word) return f;
  }
  return std::nullopt;
}

json::Result<PlannedVoice> voice_plan(Compiler& compiler, json::Node node, const blocks::ScopePlan& scope) {
  // Members not read in this function are still admitted here, since the planner receives this
  // same object.
  const auto voice = node.object({"velocity", "sources", "chain", "envelope", "ends", "parameter_start"});
  if (!voice) return fail(voice.error());
  bool ignored = false;
  const auto range = velocity(*voice, ignored);
  if (!range) return fail(range.error());

  const auto sources_node = voice->req("sources");
  if (!sources_node) return fail(sources_node.error());
  const auto sources = sources_node->array();
  if (!sources) return fail(sources.error());
  // Must precede front() below, which is undefined on an empty vector.
  if (sources->empty()) return fail(sources_node->error(DefinitionError::OutOfRange, "at least one source is required"));

  const auto first = sources->front().map();
  if (!first) return fail(first.error());
  const auto type = first->req("type");
  if (!type) return fail(type.error());
  const auto word = type->choice(blocks::kSourceTypes);
  if (!word) return fail(unsupported_choice(word.error(), kNoFamily));

  const auto family = family_of(*word);
  if (!family) {
    // Only "noise" and "oscillator" get here, because the other ten words in kSourceTypes have a
    // family.
    const std::string_view leads = *word == "noise" ? "a drawbars, fm or string source" : "an fm or string source";
    return fail(type->error(DefinitionError::Unsupported,
                            json::cat({"a voice starts with a modal, samples, drawbars, fm, string, resonator_piano or "
                                       "drum_kit source; '",
                                       *word, "' follows ", leads})));
  }
  // Checked before planning, so a document that declares modulators for a modal voice gets this
  // error ahead of any from the planner.
  if (scope.count > 0 && *family != Family::Tine && *family != Family::Strings) return fail(blocks::unused_scope(scope));

  auto plan = plan_family(*family, compiler, *voice, scope, *type, *word);
  if (!plan) return fail(plan.error());
  return PlannedVoice{*range, ignored, *std::move(plan)};
}

PlanCost plan_cost(const VoicePlan& plan) {
  if (const auto* modal = std::get_if<modal::Plan>(&plan)) {
    modal::Cost cost = modal->cost();
    return PlanCost{cost.hundredths, std::move(cost.breakdown)};
  }
  // Reached only by a NoPlanner alternative, which voice_plan() never builds.
  fatal("internal error: a plan of a family without a planner");
}

}  // namespace tesk::compile

namespace tesk::cost {

// Integer arithmetic keeps the decimals exact. The zero is added for cents below 10: 3405 splits
// into 34 and 5 and prints "34.05", and 7 prints "0.07".
std::string shown(std::uint32_t hundredths) {
  const std::uint32_t cents = hundredths % 100;
  return json::cat({std::to_string(hundredths / 100), cents < 10 ? ".0" : ".", std::to_string(cents)});
}

}  // namespace tesk::cost
