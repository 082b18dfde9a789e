/*
 * Reads the document's optional instrument modulators into a plan and resolves the voice
 * parameters that refer to them by name. scope() has to run first: modulated() looks names up in
 * the plan it returns, and the index found there is the one swing() takes. This works because a
 * name and its LFO slots are stored at the same position. Voice parameters become compiler
 * indices, while LFO rates and depths are plain numbers fixed when the document is read.
 */
#include "instrument/compile/scope.h"

#include <algorithm>
#include <cmath>

#include "dsp/fatal.h"
#include "instrument/compile/read.h"

namespace tesk::blocks {

namespace {

std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

// Reads shape, rate and depth in that order and returns the first failure. A missing shape is
// accepted as a sine. Depth may be negative, and the slot keeps its sign.
json::Result<scope::Modulator::Slot> lfo(const json::Owned& element) {
  const auto object = element.object({"shape", "rate", "depth"});
  if (!object) return fail(object.error());
  if (const auto shape = object->get("shape")) {
    const auto word = shape->choice({"sine"});
    if (!word) return fail(compile::unsupported_choice(word.error(), "instrument LFOs are sines"));
  }
  const auto rate_node = object->req("rate");
  if (!rate_node) return fail(rate_node.error());
  const auto rate = compile::number_in(*rate_node, 0.001, 40);
  if (!rate) return fail(rate.error());
  const auto depth_node = object->req("depth");
  if (!depth_node) return fail(depth_node.error());
  const auto depth = compile::number_in(*depth_node, -2400, 2400);
  if (!depth) return fail(depth.error());
  return scope::Modulator::Slot{static_cast<float>(*rate), static_cast<float>(*depth)};
}

}  // namespace

// Adds magnitudes because the LFOs' peaks may coincide: depths 30 and -20 give 50, not 10. An
// index at or past count is fatal, so pass only an index resolved against this same plan.
double ScopePlan::swing(std::optional<std::size_t> modulator) const {
  if (!modulator) return 0;
  if (*modulator >= count) fatal("internal error: modulator index outside the scope");
  const scope::Modulator& m = modulators[*modulator];
  double sum = 0;
  for (std::size_t i = 0; i < m.count; ++i) sum += std::fabs(static_cast<double>(m.slots[i].depth));
  return sum;
}

json::Result<ScopePlan> scope(const json::Obj& root, std::span<const expr::Name> names) {
  ScopePlan plan;
  // Set before the early returns, so a plan without modulators carries the path too.
  plan.path = root.member_path("instrument");
  const auto member = root.get("instrument");
  if (!member) return plan;
  const auto instrument = member->object({"modulators"});
  if (!instrument) return fail(instrument.error());
  const auto list = instrument->get("modulators");
  if (!list) return plan;
  // Counted before any element is read, or its path built.
  const std::size_t count = list->type() == json::Type::Array ? list->value().size() : 0;
  if (count > kMaxModulators) {
    return fail(list->error(DefinitionError::TooMany, json::cat({std::to_string(count), " modulators; an instrument scope holds at most ",
                                                                 std::to_string(kMaxModulators)})));
  }
  const auto elements = list->array();
  if (!elements) return fail(elements.error());

  for (std::size_t i = 0; i < elements->size(); ++i) {
    const auto object = (*elements)[i].object({"name", "lfos"});
    if (!object) return fail(object.error());
    const auto name_node = object->req("name");
    if (!name_node) return fail(name_node.error());
    auto name = compile::ident(*name_node, "modulator name", 24);
    if (!name) return fail(name.error());
    // A modulator may not reuse a reserved word, a declared name or an earlier modulator's name.
    // The last test sees only modulators already read, so of two equal names the second is the one
    // reported.
    const bool taken = expr::reserved(*name) ||
                       std::any_of(names.begin(), names.end(), [&](const expr::Name& n) { return n.name == *name; }) ||
                       std::find(plan.names.begin(), plan.names.end(), *name) != plan.names.end();
    if (taken) {
      return fail(name_node->error(DefinitionError::Duplicate,
                                   json::cat({"'", *name, "' is already a built-in, macro, value or modulator name"})));
    }

    const auto lfos_node = object->req("lfos");
    if (!lfos_node) return fail(lfos_node.error());
    const auto lfos = lfos_node->array();
    if (!lfos) return fail(lfos.error());
    if (lfos->empty() || lfos->size() > kMaxLfos) {
      return fail(lfos_node->error(DefinitionError::OutOfRange,
                                   json::cat({"a modulator sums 1 to ", std::to_string(kMaxLfos), " LFOs"})));
    }
    // In bounds because the count was checked against kMaxModulators above. Slots beyond the LFOs
    // read here stay zero.
    scope::Modulator& slot = plan.modulators[i];
    for (std::size_t j = 0; j < lfos->size(); ++j) {
      const auto l = lfo((*lfos)[j]);
      if (!l) return fail(l.error());
      slot.slots[j] = *l;
    }
    slot.count = static_cast<unsigned>(lfos->size());
    // Pushed once per pass, after the LFOs were accepted, which keeps names[i] and modulators[i]
    // describing the same modulator.
    plan.names.push_back(*std::move(name));
  }
  plan.count = static_cast<unsigned>(plan.names.size());
  return plan;
}

// An object with "base" but no "mod" gives the same result as the bare parameter. The base is
// compiled before the modulator name is looked up, so its error wins when both are bad.
json::Result<ModulatedParam> modulated(compile::Compiler& compiler, json::Node node, const ScopePlan& scope,
                                       const compile::Range& range) {
  if (node.type() != json::Type::Object) {
    const auto index = compiler.param(node, compile::kVoiceMask, range);
    if (!index) return fail(index.error());
    return ModulatedParam{*index, std::nullopt};
  }
  const auto object = node.object({"base", "mod"});
  if (!object) return fail(object.error());
  const auto base = object->req("base");
  if (!base) return fail(base.error());
  const auto index = compiler.param(*base, compile::kVoiceMask, range);
  if (!index) return fail(index.error());
  const auto mod = object->get("mod");
  if (!mod) return ModulatedParam{*index, std::nullopt};
  const auto text = mod->str();
  if (!text) return fail(text.error());
  const auto found = std::find(scope.names.begin(), scope.names.end(), *text);
  if (found == scope.names.end()) {
    const std::vector<std::string_view> declared(scope.names.begin(), scope.names.end());
    return fail(mod->error(DefinitionError::UnknownName,
                           json::cat({"no instrument modulator named '", *text, "' (declared: ",
                                      declared.empty() ? std::string("none") : json::joined(declared), ")"})));
  }
  // The offset in declaration order: the second declared name gives 1, and modulators[1] holds its
  // LFOs.
  return ModulatedParam{*index, static_cast<std::size_t>(found - scope.names.begin())};
}

// The object form is caught before the compiler sees it, so the error carries the caller's reason.
json::Result<std::size_t> unmodulated(compile::Compiler& compiler, json::Node node, const compile::Range& range,
                                      std::string_view reason) {
  if (node.type() == json::Type::Object) return fail(node.error(DefinitionError::Unsupported, std::string(reason)));
  return compiler.param(node, compile::kVoiceMask, range);
}

DefinitionError unused_scope(const ScopePlan& scope) {
  return DefinitionError(DefinitionError::Unsupported, scope.path, "this voice family reads no instrument-scope modulators");
}

}  // namespace tesk::blocks
