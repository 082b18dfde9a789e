/*
 * Reads the macros, values, variations and controls of a document, and provides the display, error
 * text and note checks that go with them. The four readers share one pattern: open the member,
 * check its shape and limits, and return the first error. Macros and values also register their
 * names and slots in the Compiler, so they must run before controls, which compiles expressions
 * against those names. Variations refer to macros and values by index and need both finished
 * lists. Later use relies on what is refused here: Readout::shown divides by a macro's range
 * without testing it again.
 */
#include "instrument/compile/controls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "instrument/compile/read.h"
#include "instrument/utf8.h"

namespace tesk::compile {

namespace {

std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

DefinitionError too_many(std::string_view path, std::size_t count, std::string_view what, std::size_t limit) {
  return DefinitionError(DefinitionError::TooMany, std::string(path),
                         json::cat({std::to_string(count), " ", what, "; at most ", std::to_string(limit)}));
}

// Sees whatever has been registered so far, so during values it finds the macros and the values
// already read.
bool declared(const Compiler& compiler, std::string_view name) {
  return std::any_of(compiler.names.begin(), compiler.names.end(), [&](const expr::Name& n) { return n.name == name; });
}

// An optional text member, or the fallback.
json::Result<std::string> opt_text(const json::Obj& object, std::string_view key, std::size_t limit, std::string fallback) {
  // The fallback covers absence alone: a member that is present but wrong is an error. The
  // fallback itself is not measured against the limit.
  if (const auto member = object.get(key)) return text(*member, limit);
  return fallback;
}

json::Result<double> opt_number(const json::Obj& object, std::string_view key, double fallback) {
  if (const auto member = object.get(key)) return member->number();
  return fallback;
}

// The fallback is returned without a range check, so it must already lie within lo and hi.
json::Result<double> opt_number_in(const json::Obj& object, std::string_view key, double lo, double hi, double fallback) {
  if (const auto member = object.get(key)) return number_in(*member, lo, hi);
  return fallback;
}

// "name" (an identifier, unique among the earlier declarations and, for macros, not reserved)
// and "label" (defaults to the name).
template <class Spec>
json::Result<std::pair<std::string, std::string>> name_and_label(const json::Obj& object, std::string_view what,
                                                                 const std::vector<Spec>& earlier, bool reserved_taken) {
  // The checks run from form to meaning: identifier of at most 24 characters, then built-in names,
  // then duplicates. Their errors point at the name and not at the whole object.
  const auto node = object.req("name");
  if (!node) return fail(node.error());
  auto name = ident(*node, json::cat({what, " name"}), 24);
  if (!name) return fail(name.error());
  // Variations pass false: their names are not registered in the compiler, so they cannot clash
  // with a built-in name in an expression.
  if (reserved_taken && expr::reserved(*name)) {
    return fail(node->error(DefinitionError::Duplicate, json::cat({"'", *name, "' is a built-in name"})));
  }
  if (std::any_of(earlier.begin(), earlier.end(), [&](const Spec& e) { return e.name == *name; })) {
    return fail(node->error(DefinitionError::Duplicate, json::cat({what, " '", *name, "' is declared twice"})));
  }
  // The name is handed over as a copy, since it is still needed for the returned pair.
  auto label = opt_text(object, "label", 32, *name);
  if (!label) return fail(label.error());
  return std::pair{*std::move(name), *std::move(label)};
}

// The order carries the meaning, first low and then high, so exactly two words are required. A
// blank word is reported at its own element.
json::Result<std::pair<std::string, std::string>> poles(const json::Owned& node) {
  const auto words = node.array();
  if (!words) return fail(words.error());
  if (words->size() != 2) {
    return fail(node.error(DefinitionError::WrongType, "poles are two words: the low end, then the high end"));
  }
  std::array<std::string, 2> out;
  for (std::size_t i = 0; i < 2; ++i) {
    auto word = text((*words)[i], 24);
    if (!word) return fail(word.error());
    if (utf8::blank(*word)) return fail((*words)[i].error(DefinitionError::WrongType, "an empty pole word"));
    out[i] = *std::move(word);
  }
  return std::pair{std::move(out[0]), std::move(out[1])};
}

// The name is registered as the last step, so a macro that fails leaves nothing behind in the
// compiler.
json::Result<MacroSpec> macro(const json::Owned& element, Compiler& compiler, const std::vector<MacroSpec>& earlier) {
  const auto object = element.object({"name", "label", "min", "max", "default", "poles", "readout"});
  if (!object) return fail(object.error());
  MacroSpec m;
  auto named = name_and_label(*object, "macro", earlier, true);
  if (!named) return fail(named.error());
  m.name = std::move(named->first);
  m.label = std::move(named->second);

  const auto min = opt_number(*object, "min", 0);
  if (!min) return fail(min.error());
  const auto max = opt_number(*object, "max", 1);
  if (!max) return fail(max.error());
  // Written as a negation so that equal ends, and a NaN, are refused too. The defaults take part:
  // a macro that gives just min 2 fails, because max is then 1. Readout::shown needs this rule for
  // its division.
  if (!(*min < *max)) return fail(element.error(DefinitionError::OutOfRange, "macro min must be below max"));
  // The comparison is exact. A player control may leave min and max out or state 0 and 1, and
  // nothing else is accepted.
  if (m.is_player_control() && (*min != 0 || *max != 1)) {
    return fail(element.error(DefinitionError::OutOfRange, json::cat({"'", m.name, "' is a player control: its range is 0..1"})));
  }
  m.min = *min;
  m.max = *max;

  // The bounds are the macro's own, which is why they are stored first. Without a default the
  // macro starts at its low end: with min 20 and max 80 it starts at 20.
  const auto def = opt_number_in(*object, "default", m.min, m.max, m.min);
  if (!def) return fail(def.error());
  m.default_value = *def;

  if (const auto node = object->get("poles")) {
    auto p = poles(*node);
    if (!p) return fail(p.error());
    m.poles = *std::move(p);
  }
  if (const auto node = object->get("readout")) {
    auto r = readout(*node);
    if (!r) return fail(r.error());
    m.readout = *std::move(r);
  }
  // `earlier.size()` is this macro's own index, because the list grows after this function
  // returns. With macro slots starting at 14, the third macro gets 16 and the eighth 21. Values
  // start at 22, so raising the macro limit without moving them would make slots collide.
  compiler.names.push_back({m.name, static_cast<std::uint8_t>(expr::kMacroSlot + earlier.size())});
  return m;
}

// Records just the settings the variation names; a macro or value it leaves out gets no entry. An
// unknown name is an error, so a misspelt key does not pass unnoticed.
json::Result<Variation> variation(const json::Owned& element, const std::vector<MacroSpec>& macros,
                                  const std::vector<ValueSpec>& values, const std::vector<Variation>& earlier) {
  const auto object = element.object({"name", "label", "macros", "values"});
  if (!object) return fail(object.error());
  Variation v;
  auto named = name_and_label(*object, "variation", earlier, false);
  if (!named) return fail(named.error());
  v.name = std::move(named->first);
  v.label = std::move(named->second);

  if (const auto node = object->get("macros")) {
    const auto settings = node->map();
    if (!settings) return fail(settings.error());
    for (const auto& [key, member] : settings->entries()) {
      const auto m = std::find_if(macros.begin(), macros.end(), [&](const MacroSpec& s) { return s.name == key; });
      if (m == macros.end()) return fail(member.error(DefinitionError::UnknownName, json::cat({"no macro named '", key, "'"})));
      const auto x = number_in(member, m->min, m->max);
      if (!x) return fail(x.error());
      // The distance from the start of the list is the macro's index. It is stored in place of the
      // name, so the macro list must keep its order from here on.
      v.macros.emplace_back(static_cast<std::size_t>(m - macros.begin()), *x);
    }
  }
  if (const auto node = object->get("values")) {
    const auto settings = node->map();
    if (!settings) return fail(settings.error());
    for (const auto& [key, member] : settings->entries()) {
      const auto s = std::find_if(values.begin(), values.end(), [&](const ValueSpec& e) { return e.name == key; });
      if (s == values.end()) return fail(member.error(DefinitionError::UnknownName, json::cat({"no value named '", key, "'"})));
      // A value declares no range, so unlike a macro setting its number is not bounded here.
      const auto x = member.number();
      if (!x) return fail(x.error());
      v.values.emplace_back(static_cast<std::size_t>(s - values.begin()), *x);
    }
  }
  return v;
}

// A required sub-object of "controls".
json::Result<json::Obj> section(const json::Obj& controls, std::string_view key,
                                std::initializer_list<std::string_view> allowed) {
  const auto member = controls.req(key);
  if (!member) return fail(member.error());
  return member->object(allowed);
}

// The mask and the range go to compiler.param along with the member. The number returned is what
// Controls stores to refer to the parameter.
json::Result<std::size_t> required_param(Compiler& compiler, const json::Obj& object, std::string_view key,
                                         std::uint32_t mask, const Range& range) {
  const auto member = object.req(key);
  if (!member) return fail(member.error());
  return compiler.param(*member, mask, range);
}

// Keeps the order of the document and refuses repeats, so the list holds at most four controls.
json::Result<std::vector<StandardControl>> shown(const json::Owned& node) {
  const auto elements = node.array();
  if (!elements) return fail(elements.error());
  std::vector<StandardControl> out;
  for (const json::Owned& element : *elements) {
    const auto word = element.choice({"attack", "release", "brightness", "reverb"});
    if (!word) return fail(word.error());
    // The last arm takes whatever the others leave, which is right because choice has already
    // limited the word to these four. A word added to choice without an arm here would become
    // Reverb.
    const StandardControl c = *word == "attack"    ? StandardControl::Attack
                              : *word == "release" ? StandardControl::Release
                              : *word == "brightness" ? StandardControl::Brightness
                                                      : StandardControl::Reverb;
    if (std::find(out.begin(), out.end(), c) != out.end()) {
      return fail(element.error(DefinitionError::Duplicate, "control listed twice"));
    }
    out.push_back(c);
  }
  return out;
}

// Once the object is present, its four members are all required; there is no partial set of
// defaults.
json::Result<ControlDefaults> defaults(const json::Owned& node) {
  const auto object = node.object({"attack_ms", "release_ms", "brightness", "reverb"});
  if (!object) return fail(object.error());
  struct Field {
    std::string_view key;
    double hi;
    double ControlDefaults::*field;
  };
  // Each row ties a key to its upper limit and its field, and the lower limit is 0 throughout. The
  // two time limits match the ranges in controls: 10000 ms is the 10 s of the attack, and 60000 ms
  // the 60 s of the release.
  static constexpr std::array<Field, 4> kFields = {{{"attack_ms", 10000, &ControlDefaults::attack_ms},
                                                    {"release_ms", 60000, &ControlDefaults::release_ms},
                                                    {"brightness", 24000, &ControlDefaults::brightness},
                                                    {"reverb", 1, &ControlDefaults::reverb}}};
  ControlDefaults out;
  for (const Field& f : kFields) {
    const auto member = object->req(f.key);
    if (!member) return fail(member.error());
    const auto x = number_in(*member, 0, f.hi);
    if (!x) return fail(x.error());
    out.*f.field = *x;
  }
  return out;
}

// An optional array member of at most `limit` elements (counted before any is read), each read
// in order with the ones before it.
template <class T, class ReadOne>
json::Result<std::vector<T>> listed(const json::Obj& root, std::string_view key, std::size_t limit, ReadOne read_one) {
  // Passed to read_one while it is still being filled, so its size is the index of the element
  // being read. Both the macro slots and the duplicate checks depend on the element being added
  // after it is read.
  std::vector<T> out;
  const auto member = root.get(key);
  if (!member) return out;
  // Counted before any element is read, or its path built.
  const std::size_t count = member->type() == json::Type::Array ? member->value().size() : 0;
  // Something other than an array counts as 0, passes this test and gets its type error from
  // array() below. Nine macros give "9 macros; at most 8".
  if (count > limit) return fail(too_many(member->path(), count, key, limit));
  const auto elements = member->array();
  if (!elements) return fail(elements.error());
  for (const json::Owned& element : *elements) {
    auto item = read_one(element, out);
    if (!item) return fail(item.error());
    out.push_back(*std::move(item));
  }
  return out;
}

// Escaping of a string literal's content, for diagnostics.
std::string escaped(std::string_view text) {
  std::string out;
  // Works byte by byte. Bytes from 0x80 up reach the last branch unchanged, so UTF-8 characters
  // stay whole.
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char code[12];
          std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += code;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace

// The sample rate is tested before the parameters, so when both are bad the error is
// InvalidSampleRate. The negated condition also catches NaN.
std::expected<double, Error> check_note(double sample_rate, const VoiceParams& params) {
  if (!(std::isfinite(sample_rate) && sample_rate > 0)) return std::unexpected(Error::InvalidSampleRate);
  const double values[] = {params.key,  params.velocity, params.onset, params.release,
                           params.brightness, params.gain, params.attack};
  for (const double x : values) {
    if (!std::isfinite(x)) return std::unexpected(Error::InvalidParameter);
  }
  // A finite double can be too large for a float: a gain of 1e39 passes the loop above and becomes
  // infinite here.
  if (!std::isfinite(expr::f32(params.gain))) return std::unexpected(Error::InvalidParameter);
  // Twelve keys double the frequency: key 69 gives 440 Hz, key 81 gives 880 and key 57 gives 220.
  const double hz = 440.0 * std::pow(2.0, (params.key - 69.0) / 12.0);
  // A finite key can still overflow the power. Key 12357 makes the exponent 1024, one step beyond
  // what a double can hold.
  if (!std::isfinite(hz)) return std::unexpected(Error::InvalidParameter);
  return hz;
}

// Turns the setting into a position t from 0 to 1 and places it between the two ends. For a macro
// of 0..1 shown from 20 to 20000, the setting 0.5 reads 10010 on the linear curve and about 632 on
// the exponential one. The division relies on min being below max, and the exponential curve on
// both ends being above 0; macro and readout enforce these when the document is read.
double Readout::shown(const MacroSpec& macro, double setting) const {
  const double t = std::clamp((setting - macro.min) / (macro.max - macro.min), 0.0, 1.0);
  if (exponential) return from * std::pow(to / from, t);
  return from + (to - from) * t;
}

// Looks at the name alone, so macro sets the name before it asks.
bool MacroSpec::is_player_control() const {
  return name == "pad_x" || name == "pad_y" || name == "k1" || name == "k2" || name == "k3";
}

// Uses the same keys that macro and readout accept. Poles and readout are left out when the macro
// has none, while the curve is written even where the document relied on the linear default.
json::Value MacroSpec::describe() const {
  json::Value out = json::Value::object();
  out["name"] = name;
  out["label"] = label;
  out["min"] = min;
  out["max"] = max;
  out["default"] = default_value;
  if (poles) out["poles"] = json::Value::array({poles->first, poles->second});
  if (readout) {
    out["readout"] = json::Value::object({{"from", readout->from},
                                          {"to", readout->to},
                                          {"unit", readout->unit},
                                          {"curve", readout->exponential ? "exponential" : "linear"}});
  }
  return out;
}

std::string ControlError::display() const {
  // There is no default case, so compilers can warn when a kind is added without a text. The
  // return after the switch is reached just for a value outside the enum.
  switch (kind) {
    case Kind::UnknownMacro:
      return json::cat({"unknown macro '", name, "'"});
    case Kind::UnknownVariation:
      return json::cat({"unknown variation '", name, "'"});
    case Kind::NonFinite:
      return "macro value must be finite";
  }
  return {};
}

// Unlike display, this escapes the name, so the quotes around it stay unambiguous: the name a"b
// gives UnknownMacro("a\"b").
std::string ControlError::diagnostic() const {
  switch (kind) {
    case Kind::UnknownMacro:
      return json::cat({"UnknownMacro(\"", escaped(name), "\")"});
    case Kind::UnknownVariation:
      return json::cat({"UnknownVariation(\"", escaped(name), "\")"});
    case Kind::NonFinite:
      return "NonFinite";
  }
  return {};
}

json::Result<Readout> readout(json::Node node) {
  const auto object = node.object({"from", "to", "unit", "curve"});
  if (!object) return fail(object.error());
  Readout r;
  // Both ends are required. They are read through pointers to the fields, `from` first, so a
  // document lacking both is told about `from`.
  for (const auto& [key, field] : {std::pair{"from", &Readout::from}, std::pair{"to", &Readout::to}}) {
    const auto member = object->req(key);
    if (!member) return fail(member.error());
    const auto x = member->number();
    if (!x) return fail(x.error());
    r.*field = *x;
  }
  auto unit = opt_text(*object, "unit", 8, "");
  if (!unit) return fail(unit.error());
  r.unit = *std::move(unit);
  if (const auto curve = object->get("curve")) {
    const auto word = curve->str();
    if (!word) return fail(word.error());
    if (*word != "linear" && *word != "exponential") {
      return fail(curve->error(DefinitionError::WrongType, json::cat({"unknown curve '", *word, "' (linear, exponential)"})));
    }
    r.exponential = *word == "exponential";
  }
  // Equal ends would show the same quantity for every setting. `from` may be above `to`, which
  // gives a readout that falls as the setting rises.
  if (r.from == r.to) return fail(node.error(DefinitionError::OutOfRange, "a readout's from and to must differ"));
  // The exponential curve divides by `from` and raises the ratio to a fraction, so a zero or
  // negative end has no usable result.
  if (r.exponential && !(r.from > 0 && r.to > 0)) {
    return fail(node.error(DefinitionError::OutOfRange, "an exponential readout needs from and to above 0"));
  }
  return r;
}

json::Result<std::vector<MacroSpec>> macros(const json::Obj& root, Compiler& compiler) {
  // The lambda brings the compiler along, so each macro registers its name as it is read. A list
  // over the limit is refused before the first name is added.
  return listed<MacroSpec>(root, "macros", kMaxMacros, [&](const json::Owned& element, const std::vector<MacroSpec>& earlier) {
    return macro(element, compiler, earlier);
  });
}

// Values come as an object, with the key as the name, so there is no separate name member to read.
// Must run after macros, because a value may not take a macro's name.
json::Result<std::vector<ValueSpec>> values(const json::Obj& root, Compiler& compiler) {
  std::vector<ValueSpec> out;
  const auto member = root.get("values");
  if (!member) return out;
  const auto object = member->map();
  if (!object) return fail(object.error());
  if (object->size() > kMaxValues) return fail(too_many(member->path(), object->size(), "values", kMaxValues));
  for (const auto& [key, value] : object->entries()) {
    // A key has no node of its own, so the path of its value is passed to place the error.
    auto name = ident(key, value.path(), "value name", 24);
    if (!name) return fail(name.error());
    if (expr::reserved(key) || declared(compiler, key)) {
      return fail(value.error(DefinitionError::Duplicate, json::cat({"'", key, "' is already a built-in or macro name"})));
    }
    const auto x = value.number();
    if (!x) return fail(x.error());
    // Must come before the next line, for two reasons: out.size() is this value's index until the
    // value is added, and the name is moved away there. With value slots starting at 22, the third
    // value gets 24.
    compiler.names.push_back({*name, static_cast<std::uint8_t>(expr::kValueSlot + out.size())});
    out.push_back({*std::move(name), *x});
  }
  return out;
}

// Both lists must be complete, since the variations store positions in them.
json::Result<std::vector<Variation>> variations(const json::Obj& root, const std::vector<MacroSpec>& macros,
                                                const std::vector<ValueSpec>& values) {
  return listed<Variation>(root, "variations", kMaxVariations,
                           [&](const json::Owned& element, const std::vector<Variation>& earlier) {
                             return variation(element, macros, values, earlier);
                           });
}

// The attack and release sections are required even when "shown" does not list them. Parameters
// are compiled in the order attack, release, inverse.
json::Result<Controls> controls(const json::Obj& root, Compiler& compiler) {
  const auto member = root.req("controls");
  if (!member) return fail(member.error());
  const auto object = member->object({"shown", "attack", "release", "defaults"});
  if (!object) return fail(object.error());
  Controls out;

  if (const auto node = object->get("shown")) {
    auto list = shown(*node);
    if (!list) return fail(list.error());
    out.shown = *std::move(list);
  }

  const auto attack = section(*object, "attack", {"seconds", "min_ms"});
  if (!attack) return fail(attack.error());
  // The bounds are in seconds, while min_ms below is in milliseconds; its limit of 10000 is the
  // same 10 s.
  const auto attack_param = required_param(compiler, *attack, "seconds", kAttackMask, Range::fixed(0, 10));
  if (!attack_param) return fail(attack_param.error());
  out.attack_param = *attack_param;
  const auto min_ms = opt_number_in(*attack, "min_ms", 0, 10000, 0);
  if (!min_ms) return fail(min_ms.error());
  out.attack_min_ms = *min_ms;

  const auto release = section(*object, "release", {"seconds", "inverse"});
  if (!release) return fail(release.error());
  // The lower bound is a millisecond and not 0, unlike the attack, which may be instant.
  const auto release_param = required_param(compiler, *release, "seconds", kReleaseMask, Range::fixed(0.001, 60));
  if (!release_param) return fail(release_param.error());
  out.release_param = *release_param;
  // Has its own mask and a wide range on both sides of zero.
  const auto inverse_param = required_param(compiler, *release, "inverse", kHeardMask, Range::fixed(-1000000, 1000000));
  if (!inverse_param) return fail(inverse_param.error());
  out.inverse_param = *inverse_param;

  // Without this member the optional stays empty, so missing defaults can be told apart from
  // defaults of 0.
  if (const auto node = object->get("defaults")) {
    auto d = defaults(*node);
    if (!d) return fail(d.error());
    out.defaults = *d;
  }
  return out;
}

}  // namespace tesk::compile
