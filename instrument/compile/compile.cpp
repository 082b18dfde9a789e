/*
 * Turns an instrument document into a CompiledInstrument, one section after another, and gives up
 * at the first error. Text goes through compile to compile_value, which sets the standard budget,
 * and on to compile_with_budget, which runs the stages in a fixed order. A shared Compiler ties
 * the stages together: macros and values add names to it, and the expressions read later, in the
 * controls and the voice, are compiled against those names. The finished parts are moved into the
 * result near the end, and two checks on the assembled instrument decide whether it is returned.
 */
#include "instrument/compile/compile.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "instrument/chain/builder.h"
#include "instrument/compile/bus.h"
#include "instrument/compile/controls.h"
#include "instrument/compile/probe.h"
#include "instrument/compile/read.h"
#include "instrument/compile/scope.h"
#include "instrument/compile/voice.h"
#include "instrument/utf8.h"

namespace tesk::compile {

namespace {

std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

// The root object is opened against this list, so a new top-level section needs its key here as
// well as a reader. The array size must grow with it: too small does not compile, too large leaves
// an empty key at the end.
constexpr std::array<std::string_view, 20> kTopLevel = {
    "format", "id",     "version", "name",  "author",      "gm_program", "tags",     "license", "description", "origin",
    "instrument", "voice", "bus", "controls", "macros", "values", "variations", "attitude", "environment", "body"};

constexpr std::size_t kMaxTags = 16;

// The empty test comes first because front() on an empty view is undefined. "pad-2" passes, while
// "2pad" and "Pad" fail on their first character.
bool id_text(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() < 'a' || id.front() > 'z') return false;
  for (const char c : id) {
    // Explicit ASCII ranges keep the result independent of the locale. The bytes of a multi-byte
    // UTF-8 character fall outside them, so accented letters are refused.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// There are two layers to test: the outer result fails when the member is present but unusable,
// and the inner optional is empty when the member is absent. Absence is therefore a success.
json::Result<std::optional<std::string>> optional_text(const json::Obj& root, std::string_view key, std::size_t limit) {
  const auto member = root.get(key);
  if (!member) return std::optional<std::string>{};
  auto t = text(*member, limit);
  if (!t) return fail(t.error());
  return std::optional<std::string>{*std::move(t)};
}

json::Result<std::string> required_text(const json::Obj& root, std::string_view key, std::size_t limit) {
  const auto member = root.req(key);
  if (!member) return fail(member.error());
  return text(*member, limit);
}

json::Result<void> format(const json::Obj& root) {
  const auto member = root.get("format");
  // A missing member and one that is not a string share this error. The path is built from the
  // root because there may be no member to ask for it.
  if (!member || member->type() != json::Type::String) {
    return fail(DefinitionError(DefinitionError::Format, root.member_path("format"),
                                json::cat({"missing format; expected '", kFormat, "'"})));
  }
  const std::string_view tag = *member->str();
  if (tag != kFormat) {
    return fail(member->error(DefinitionError::Format,
                              json::cat({"unsupported format '", tag, "' (this engine reads '", kFormat, "')"})));
  }
  return {};
}

// A voice that ignores velocity may not read `v` in any parameter compiled so far.
json::Result<void> velocity_unused(const Compiler& compiler) {
  // Bit 0 of `used` marks a parameter that reads `v`. The first such parameter in compile order is
  // the one reported.
  for (const Param& p : compiler.params) {
    if (p.used & 1u) {
      return fail(DefinitionError(DefinitionError::UnknownName, p.path,
                                  "this voice ignores velocity (voice.velocity.response), so 'v' is not available"));
    }
  }
  return {};
}

// Feeds one builder with the body, then the attitude, then the environment, whatever their order
// in the document. Each is optional, and finish runs even when none is present, so the builder
// decides whether there is a chain. `body` is an output: it receives the body's JSON once the
// builder has accepted it, and is left alone otherwise.
json::Result<std::optional<chain::CompiledChain>> effect_chain(const json::Obj& root, const Compiler& compiler,
                                                               const std::vector<MacroSpec>& macros,
                                                               std::string_view id, std::optional<json::Value>& body) {
  chain::Builder builder(compiler.names, macros);
  if (const auto b = root.get("body")) {
    const auto read = builder.body(*b);
    if (!read) return fail(read.error());
    body = b->value();
  }
  for (const auto& [key, field] : {std::pair{"attitude", chain::Field::Attitude},
                                   std::pair{"environment", chain::Field::Environment}}) {
    if (const auto section = root.get(key)) {
      const auto read = builder.section(field, *section);
      if (!read) return fail(read.error());
    }
  }
  return std::move(builder).finish(id, chain::kChainBudget, "$");
}

// The organ effects of the bus play on a tonewheel voice's own outputs; no other family has them.
json::Result<void> attach_cabinet(const VoicePlan&, const BusProfile& bus) {
  if (bus.cabinet) {
    return fail(DefinitionError(DefinitionError::Unsupported, bus.cabinet->path,
                                "the scanner chorus and rotary cabinet run on Organ destinations; only a tonewheel "
                                "voice (drawbars) compiles them"));
  }
  return {};
}

}  // namespace

// Members are read in the order written here, so a document with several errors reports the one
// this order meets first. id, name, gm_program and license are required; the rest keep their
// defaults when absent.
json::Result<Metadata> metadata(const json::Obj& root) {
  Metadata m;
  const auto id = root.req("id");
  if (!id) return fail(id.error());
  const auto id_str = id->str();
  if (!id_str) return fail(id_str.error());
  if (!id_text(*id_str)) {
    return fail(id->error(DefinitionError::WrongType,
                          "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter"));
  }
  m.id = std::string(*id_str);

  if (const auto version = root.get("version")) {
    // The upper bound is the largest 32-bit number, so the cast below cannot cut the value.
    // Version 0 is refused.
    const auto v = version->integer(1, std::numeric_limits<std::uint32_t>::max());
    if (!v) return fail(v.error());
    m.version = static_cast<std::uint32_t>(*v);
  }

  auto name = required_text(root, "name", 64);
  if (!name) return fail(name.error());
  if (utf8::blank(*name)) {
    return fail(DefinitionError(DefinitionError::OutOfRange, root.member_path("name"), "name must not be empty"));
  }
  m.name = *std::move(name);

  auto author = optional_text(root, "author", 128);
  if (!author) return fail(author.error());
  m.author = *std::move(author);

  const auto gm = root.req("gm_program");
  if (!gm) return fail(gm.error());
  const auto program = gm->integer(0, 127);
  if (!program) return fail(program.error());
  m.gm_program = static_cast<std::uint8_t>(*program);

  if (const auto tags = root.get("tags")) {
    // Counted before any element is read.
    if (tags->type() == json::Type::Array && tags->value().size() > kMaxTags) {
      return fail(tags->error(DefinitionError::OutOfRange, json::cat({"at most ", std::to_string(kMaxTags), " tags"})));
    }
    // A member that is not an array skips the count test above and gets its type error here.
    // Sixteen tags pass and seventeen do not; repeated tags are kept.
    const auto elements = tags->array();
    if (!elements) return fail(elements.error());
    for (const json::Owned& element : *elements) {
      auto tag = text(element, 32);
      if (!tag) return fail(tag.error());
      m.tags.push_back(*std::move(tag));
    }
  }

  auto license = required_text(root, "license", 128);
  if (!license) return fail(license.error());
  m.license = *std::move(license);

  auto description = optional_text(root, "description", 500);
  if (!description) return fail(description.error());
  m.description = description->value_or("");

  if (const auto origin = root.get("origin")) {
    const auto word = origin->str();
    if (!word) return fail(word.error());
    if (*word == "recording") {
      m.origin = Origin::Recording;
    } else if (*word == "builder") {
      m.origin = Origin::Builder;
    } else if (*word == "import") {
      m.origin = Origin::Import;
    } else {
      // Words are compared exactly, so "Import" ends here too.
      return fail(origin->error(DefinitionError::OutOfRange, "origin must be recording, builder or import"));
    }
  }
  return m;
}

// Rounding comes before the comparison: with a budget of 48, 4800 hundredths make 48 units and
// pass, while 4801 make 49 and fail. Dividing first and then adding the remainder's unit avoids
// the overflow that adding 99 to a very large cost would cause.
json::Result<std::uint32_t> voice_cost(std::uint32_t hundredths, std::string_view breakdown, std::uint32_t budget) {
  const std::uint32_t units = hundredths / 100 + (hundredths % 100 != 0 ? 1 : 0);
  if (units > budget) {
    return fail(DefinitionError(DefinitionError::OverBudget, "$.voice",
                                json::cat({"voice cost ", std::to_string(units), " exceeds the budget of ",
                                           std::to_string(budget), " (", breakdown, ")"})));
  }
  return units;
}

json::Result<CompiledInstrument> compile(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return fail(value.error());
  return compile_value(*value);
}

json::Result<CompiledInstrument> compile_value(const json::Value& value) { return compile_with_budget(value, kVoiceBudget); }

json::Result<CompiledInstrument> compile_with_budget(const json::Value& value, std::uint32_t budget) {
  const json::Node node = json::root(value);
  if (node.type() != json::Type::Object) return fail(node.error(DefinitionError::WrongType, "expected an object"));
  // This first view is opened without a key list, so the format can be checked before the keys. A
  // document in another format is then told about its format and not about unfamiliar keys.
  const json::Obj any = *node.map();
  if (const auto f = format(any); !f) return fail(f.error());
  const auto opened = node.object(kTopLevel);
  if (!opened) return fail(opened.error());
  const json::Obj& root = *opened;

  CompiledInstrument out;
  auto meta = metadata(root);
  if (!meta) return fail(meta.error());
  out.metadata = *std::move(meta);

  Compiler compiler;
  // Macros must precede values, whose names are checked against them, and both must precede
  // variations, which store indexes into the two lists. The `compile::` prefix is needed because
  // the local variable hides the function of the same name inside its own initializer.
  auto macros = compile::macros(root, compiler);
  if (!macros) return fail(macros.error());
  out.macros = *std::move(macros);
  auto values = compile::values(root, compiler);
  if (!values) return fail(values.error());
  out.values = *std::move(values);
  auto variations = compile::variations(root, out.macros, out.values);
  if (!variations) return fail(variations.error());
  out.variations = *std::move(variations);
  // Compiled after the macros and values, so the attack and release expressions can use those
  // names.
  auto controls = compile::controls(root, compiler);
  if (!controls) return fail(controls.error());

  const auto scope = blocks::scope(root, compiler.names);
  if (!scope) return fail(scope.error());
  const auto voice_node = root.req("voice");
  if (!voice_node) return fail(voice_node.error());
  auto voice = voice_plan(compiler, *voice_node, *scope);
  if (!voice) return fail(voice.error());
  // Runs after voice_plan, which supplies the flag. The scan also covers the attack, release and
  // inverse parameters that controls compiled earlier.
  if (voice->ignores_velocity) {
    if (const auto unused = velocity_unused(compiler); !unused) return fail(unused.error());
  }

  const auto bus_node = root.req("bus");
  if (!bus_node) return fail(bus_node.error());
  auto bus = bus_profile(*bus_node);
  if (!bus) return fail(bus.error());

  auto chain = effect_chain(root, compiler, out.macros, out.metadata.id, out.body);
  if (!chain) return fail(chain.error());

  if (const auto cabinet = attach_cabinet(voice->plan, *bus); !cabinet) return fail(cabinet.error());

  // The cost is taken while the plan is still in `voice`; further down the plan is moved out.
  const PlanCost raw = plan_cost(voice->plan);
  const auto cost = voice_cost(raw.hundredths, raw.breakdown, budget);
  if (!cost) return fail(cost.error());

  // The moves wait until the stages above have succeeded, because those stages still read the
  // compiler and the voice plan.
  out.params = std::move(compiler.params);
  out.plan = std::move(voice->plan);
  out.chain = *std::move(chain);
  out.shown = std::move(controls->shown);
  out.bus = *std::move(bus);
  out.defaults = controls->defaults;
  out.velocity_range = voice->velocity_range;
  out.attack_param = controls->attack_param;
  out.release_param = controls->release_param;
  out.inverse_param = controls->inverse_param;
  out.attack_min_ms = controls->attack_min_ms;
  out.cost = *cost;

  // Both checks are members of the result and see what has been stored in it, so they must stay
  // below the assignments.
  if (const auto inverse = out.check_release_inverse(); !inverse) return fail(inverse.error());
  if (const auto probed = out.probe(); !probed) return fail(probed.error());
  return out;
}

}  // namespace tesk::compile
