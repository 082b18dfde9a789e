/*
 * Compiles the voice fragments that families share, and evaluates level envelopes for a note.
 * While a document is read, each expression is handed to the compiler and only its parameter index
 * is kept. Later LevelPlan::evaluate() turns those indices into numbers, using the instrument they
 * were compiled into. Checks on words, counts and block order happen at reading, but whether stage
 * ends increase is checked at evaluation, since it depends on the evaluated values.
 */
#include "instrument/compile/sources.h"

#include <utility>

#include "instrument/compile/instrument.h"
#include "instrument/compile/read.h"

namespace tesk::blocks {

namespace {

using compile::kVoiceMask;
using compile::Range;

std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

// Checks each "type" twice: against the format's words, then against the word the family expects
// at that position. With "modal" alone expected, "modal", "noise" fails at the second element, and
// an empty array fails at the array node after the loop. Only "type" is read here; the elements
// are returned so the caller can read their other members.
json::Result<std::vector<json::Owned>> in_order(json::Node node, json::Words words, json::Words expected,
                                                std::string_view reason, std::string_view what) {
  auto elements = node.array();
  if (!elements) return fail(elements.error());
  const std::string order = json::cat({"this voice family's ", what, " in order: ", json::joined(expected)});
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const json::Owned& element = (*elements)[i];
    const auto object = element.map();
    if (!object) return fail(object.error());
    const auto type = object->req("type");
    if (!type) return fail(type.error());
    const auto word = type->choice(words);
    if (!word) return fail(compile::unsupported_choice(word.error(), reason));
    // The length test must come first, because it keeps expected[i] from being read past its end
    // when the document lists too many elements.
    if (i >= expected.size() || *word != expected[i]) return fail(element.error(DefinitionError::Unsupported, order));
  }
  if (elements->size() < expected.size()) return fail(node.error(DefinitionError::Unsupported, order));
  return elements;
}

json::Result<std::size_t> required(compile::Compiler& compiler, const json::Obj& object, std::string_view key,
                                   const Range& range) {
  const auto member = object.req(key);
  if (!member) return fail(member.error());
  return compiler.param(*member, kVoiceMask, range);
}

// Levels of a staged envelope have a lower bound above zero, unlike the gain and drive ranges
// below, which admit 0.
const Range kLevel = Range::fixed(0.000001, 4);
const Range kTime = Range::fixed(0.0001, 60);

// The gap, in seconds, put between stage ends that fail to increase in a non-strict evaluation.
constexpr double kEndStep = 0.0001;
constexpr std::string_view kEndsIncrease = "stage ends must increase (each after the one before)";

}  // namespace

json::Result<std::vector<json::Owned>> sources_in_order(json::Node sources, json::Words expected) {
  return in_order(sources, kSourceTypes, expected, "no renderer family compiles this source type yet", "sources are,");
}

json::Result<std::vector<json::Owned>> chain_in_order(json::Node chain, json::Words expected) {
  return in_order(chain, kChainBlocks, expected, "no renderer family compiles this chain block yet", "chain is,");
}

// An absent "ends" counts as release. A word outside kEndings gets the choice error, while a known
// ending other than release gets Unsupported.
json::Result<void> release_end(const json::Obj& voice) {
  const auto ends = voice.get("ends");
  if (!ends) return {};
  const auto word = ends->choice(kEndings);
  if (!word) return fail(word.error());
  if (*word != "release") {
    return fail(ends->error(DefinitionError::Unsupported,
                            json::cat({"'", *word, "' is not compiled for this voice family (it ends by release)"})));
  }
  return {};
}

// The node's JSON type picks the form. The caller's range applies to a constant level only; staged
// levels are compiled against kLevel.
json::Result<LevelPlan> level(compile::Compiler& compiler, json::Node node, const Range& range) {
  if (node.type() == json::Type::Object) {
    const auto object = node.object({"from", "stages"});
    if (!object) return fail(object.error());
    return stages(compiler, *object);
  }
  const auto index = compiler.param(node, kVoiceMask, range);
  if (!index) return fail(index.error());
  json::Result<LevelPlan> plan(std::in_place);
  plan->form.emplace<std::size_t>(*index);
  return plan;
}

json::Result<LevelPlan> stages(compile::Compiler& compiler, const json::Obj& level) {
  LevelPlan::Staged staged;
  const auto from = required(compiler, level, "from", kLevel);
  if (!from) return fail(from.error());
  staged.from = *from;
  const auto list_node = level.req("stages");
  if (!list_node) return fail(list_node.error());
  const auto list = list_node->array();
  if (!list) return fail(list.error());
  // The upper limit matches the bound of the loop in evaluate(), so no accepted stage is dropped
  // there.
  if (list->empty() || list->size() > kMaxStages) {
    return fail(list_node->error(DefinitionError::OutOfRange,
                                 json::cat({"1 to ", std::to_string(kMaxStages), " stages are required"})));
  }
  for (const json::Owned& element : *list) {
    const auto stage = element.object({"to", "end", "over"});
    if (!stage) return fail(stage.error());
    StagePlan plan;
    const auto to = required(compiler, *stage, "to", kLevel);
    if (!to) return fail(to.error());
    plan.to = *to;
    const auto end = required(compiler, *stage, "end", kTime);
    if (!end) return fail(end.error());
    plan.end = *end;
    // Left empty when absent, which tells evaluate() to derive the span from the stage ends.
    if (const auto over = stage->get("over")) {
      const auto index = compiler.param(*over, kVoiceMask, kTime);
      if (!index) return fail(index.error());
      plan.over = *index;
    }
    staged.stages.push_back(plan);
  }
  return LevelPlan{std::move(staged)};
}

std::expected<Stages, compile::NoteError> LevelPlan::evaluate(const compile::CompiledInstrument& instrument,
                                                              const expr::Variables& vars, bool strict,
                                                              double sr) const {
  Stages out;
  if (const auto* constant = std::get_if<std::size_t>(&form)) {
    const auto value = instrument.eval(*constant, vars, strict, sr);
    if (!value) return std::unexpected(value.error());
    // A constant level becomes a single stage whose start and target are equal, so callers receive
    // the same Stages shape for both forms.
    out.count = 1;
    out.from = static_cast<float>(*value);
    out.to[0] = out.from;
    out.end[0] = 1;
    out.over[0] = 1;
    return out;
  }
  const Staged& staged = *std::get_if<Staged>(&form);
  const auto from = instrument.eval(staged.from, vars, strict, sr);
  if (!from) return std::unexpected(from.error());
  out.from = static_cast<float>(*from);
  // Starting from 0 makes the first stage obey the same rule as the others: its end must lie above
  // 0.
  double previous = 0;
  for (std::size_t k = 0; k < staged.stages.size() && k < kMaxStages; ++k) {
    const StagePlan& stage = staged.stages[k];
    auto end = instrument.eval(stage.end, vars, strict, sr);
    if (!end) return std::unexpected(end.error());
    // The comparison uses the end already repaired, so one bad end can push later ones. Ends 0.5,
    // 0.3 and 0.4 become 0.5, 0.5001 and 0.5002. A strict evaluation returns a rule error at the
    // first offending end instead.
    if (*end <= previous) {
      if (strict) return std::unexpected(compile::NoteError::rule(stage.end, kEndsIncrease));
      *end = previous + kEndStep;
    }
    const auto to = instrument.eval(stage.to, vars, strict, sr);
    if (!to) return std::unexpected(to.error());
    // By default a stage spans the whole gap since the previous end, taken after any repair: ends
    // 0.1 and 0.5 give the second stage 0.4. An explicit "over" replaces this and is not compared
    // with the gap.
    double over = *end - previous;
    if (stage.over) {
      const auto span = instrument.eval(*stage.over, vars, strict, sr);
      if (!span) return std::unexpected(span.error());
      over = *span;
    }
    out.end[k] = *end;
    out.over[k] = over;
    out.to[k] = static_cast<float>(*to);
    previous = *end;
    out.count = static_cast<unsigned>(k + 1);
  }
  return out;
}

// "type" is listed as an accepted member although it is not read here, because the block still
// carries it.
json::Result<std::size_t> gain(compile::Compiler& compiler, json::Node node) {
  const auto object = node.object({"type", "value"});
  if (!object) return fail(object.error());
  return required(compiler, *object, "value", Range::fixed(0, 4));
}

// The curve must be one of the three known words and also the one the family prepares, which gives
// two different errors. Only the drive becomes a parameter; curve and oversampling are checked and
// then discarded.
json::Result<std::size_t> shaper(compile::Compiler& compiler, json::Node node, std::string_view curve) {
  const auto object = node.object({"type", "curve", "oversample", "drive"});
  if (!object) return fail(object.error());
  const auto curve_node = object->req("curve");
  if (!curve_node) return fail(curve_node.error());
  const auto word = curve_node->choice({"rhodes", "tape", "pickup"});
  if (!word) return fail(word.error());
  if (*word != curve) {
    return fail(curve_node->error(DefinitionError::Unsupported,
                                  json::cat({"this voice family prepares the '", curve, "' curve"})));
  }
  if (const auto oversample = object->get("oversample")) {
    const auto factor = oversample->integer(1, 8);
    if (!factor) return fail(factor.error());
    // An absent factor is accepted. Within 1 to 8 only 2 passes: 4 is a valid factor for the
    // format but is refused as Unsupported.
    if (*factor != 2) return fail(oversample->error(DefinitionError::Unsupported, "only 2x oversampling is compiled"));
  }
  return required(compiler, *object, "drive", Range::fixed(0, 4));
}

}  // namespace tesk::blocks
