/*
 * Finds shipped documents by id and derives further ids and documents from them. The text lookups
 * share one helper, which takes a folder and its id table, checks the table first and then scans
 * the embedded files. The registry functions also build character documents out of sections of the
 * signature texts, and the suite functions map older ids to suite ids with control settings. The
 * tables are constants, so no call depends on an earlier one.
 */
#include "instrument/registry.h"

#include <algorithm>
#include <array>

#include "dsp/fatal.h"
#include "instrument/utf8.h"

namespace tesk {
namespace {

constexpr std::array<std::string_view, 9> kBuiltins = {
    "glass", "waves", "wurlitzer", "vibraphone", "piano", "lofi", "organ", "rhodes", "ice",
};

constexpr std::array<std::string_view, 4> kSignatures = {
    "funk-clav", "soul-suitcase", "bedroom-felt", "dream-glass",
};

// The order carries meaning: suite_position returns the index in this table, so inserting or
// moving an entry renumbers the ones after it.
constexpr std::array<std::string_view, 11> kSuite = {
    "tesk-piano", "tesk-phase-77", "tesk-electric-piano", "tesk-organ",   "tesk-clav",     "tesk-bells",
    "tesk-waves", "tesk-bass",     "tesk-synth",          "tesk-strings", "tesk-star-saw",
};

constexpr std::array<std::string_view, 4> kKits = {
    "tesk-kit-basement", "tesk-kit-boom", "tesk-kit-tight", "tesk-kit-dust",
};

// signature_characters emits its characters in this order. The longer name has 11 characters, so a
// base cut to 52 plus the hyphen gives 64 at most.
constexpr std::array<std::string_view, 2> kSections = {"attitude", "environment"};

// The text of a tabled id. The build embeds every file of the folder, so a tabled id without its
// file is a fault of the delivered sources, not of the caller.
std::optional<std::string_view> lookup(std::string_view folder, std::span<const std::string_view> table,
                                       std::string_view id) {
  // An id outside the table ends here as an ordinary miss, so a caller's unknown id does not reach
  // the fatal call below.
  if (std::ranges::find(table, id) == table.end()) return std::nullopt;
  for (const registry::Embedded& document : registry::embedded()) {
    if (document.folder == folder && document.id == id) return document.text;
  }
  fatal("internal error: a shipped document was not embedded");
}

// The setting arrays have static storage because kMigrations, and the copies handed out by
// migrate, hold spans into them.
constexpr std::array<suite::ControlSetting, 5> kLofi = {{
    {"pad_x", 0.15}, {"pad_y", 0.55}, {"k1", 0.5}, {"k2", 0.3}, {"k3", 0.1},
}};
constexpr std::array<suite::ControlSetting, 5> kBedroomFelt = {{
    {"pad_x", 0.14}, {"pad_y", 0.3}, {"k1", 0.5}, {"k2", 0.35}, {"k3", 0.6},
}};
constexpr std::array<suite::ControlSetting, 2> kRhodes = {{{"pad_x", 0.3}, {"pad_y", 0.69}}};
constexpr std::array<suite::ControlSetting, 2> kSoulSuitcase = {{{"pad_x", 0.45}, {"pad_y", 0.88}}};
constexpr std::array<suite::ControlSetting, 2> kWurlitzer = {{{"pad_x", 0.85}, {"pad_y", 0.2}}};
constexpr std::array<suite::ControlSetting, 4> kOrgan = {{
    {"pad_x", 0.3}, {"pad_y", 0.1}, {"k1", 0.2}, {"k2", 0.15},
}};
constexpr std::array<suite::ControlSetting, 5> kFunkClav = {{
    {"pad_x", 0.72}, {"pad_y", 0.3}, {"k1", 0.75}, {"k2", 0.0}, {"k3", 0.3},
}};
constexpr std::array<suite::ControlSetting, 5> kVibraphone = {{
    {"pad_x", 0.0}, {"pad_y", 0.35}, {"k1", 0.45}, {"k2", 0.45}, {"k3", 0.3},
}};
constexpr std::array<suite::ControlSetting, 5> kGlass = {{
    {"pad_x", 0.36}, {"pad_y", 0.2}, {"k1", 0.6}, {"k2", 0.4}, {"k3", 0.35},
}};
constexpr std::array<suite::ControlSetting, 5> kIce = {{
    {"pad_x", 0.9}, {"pad_y", 0.15}, {"k1", 0.2}, {"k2", 0.7}, {"k3", 0.5},
}};
constexpr std::array<suite::ControlSetting, 5> kDreamGlass = {{
    {"pad_x", 0.85}, {"pad_y", 0.75}, {"k1", 0.45}, {"k2", 0.75}, {"k3", 0.8},
}};
constexpr std::array<suite::ControlSetting, 5> kWaves = {{
    {"pad_x", 0.35}, {"pad_y", 0.0}, {"k1", 0.0}, {"k2", 0.0}, {"k3", 0.25},
}};

// The 13 sources are the nine built-in and four signature ids, once each. An empty list, as for
// "piano", still makes migrate return a target, with no settings to carry.
constexpr std::array<suite::Migration, 13> kMigrations = {{
    {"lofi", "tesk-piano", kLofi},
    {"bedroom-felt", "tesk-piano", kBedroomFelt},
    {"piano", "tesk-piano", {}},
    {"rhodes", "tesk-electric-piano", kRhodes},
    {"soul-suitcase", "tesk-electric-piano", kSoulSuitcase},
    {"wurlitzer", "tesk-electric-piano", kWurlitzer},
    {"organ", "tesk-organ", kOrgan},
    {"funk-clav", "tesk-clav", kFunkClav},
    {"vibraphone", "tesk-bells", kVibraphone},
    {"glass", "tesk-bells", kGlass},
    {"ice", "tesk-bells", kIce},
    {"dream-glass", "tesk-bells", kDreamGlass},
    {"waves", "tesk-waves", kWaves},
}};

json::Value member_or_null(const json::Value& object, const char* key) {
  // Tested first so that a section of another JSON type yields null for whatever key is asked.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? json::Value(nullptr) : *found;
}

}  // namespace

namespace registry {

std::span<const std::string_view> builtin_ids() { return kBuiltins; }
std::span<const std::string_view> signature_ids() { return kSignatures; }

std::optional<std::string_view> bundled(std::string_view id) { return lookup("builtin", kBuiltins, id); }

std::optional<std::string_view> signature(std::string_view id) { return lookup("signature", kSignatures, id); }

std::string character_id(std::string_view base, std::string_view field) {
  std::size_t cut = 0;
  // The cut advances by whole decoded characters, so a multi-byte character is not split. The size
  // test ends the loop for bases shorter than the limit and keeps decode from being called at the
  // end of the text. "dream-glass" has 11 characters, so it is kept whole.
  for (std::size_t n = 0; n < kCharacterBaseLimit && cut < base.size(); ++n) cut += utf8::decode(base, cut).length;
  std::string id(base.substr(0, cut));
  id += '-';
  id += field;
  return id;
}

bool is_signature_id(std::string_view id) {
  if (signature(id) || suite::suite(id)) return true;
  // Candidate ids are rebuilt and compared whole, since bases contain hyphens themselves and may
  // have been cut. "dream-glass-attitude" matches; "glass-attitude" does not, as the built-in
  // table is not among the bases.
  const auto derived = [id](std::span<const std::string_view> bases) {
    return std::ranges::any_of(bases, [id](std::string_view base) {
      return std::ranges::any_of(kSections, [&](std::string_view field) { return character_id(base, field) == id; });
    });
  };
  return derived(kSignatures) || derived(kSuite);
}

json::Value character(std::string_view base, std::string_view field, const json::Value& section) {
  json::Value out = json::Value::object();
  out["format"] = "tesk.character/1";
  out["field"] = field;
  out["id"] = character_id(base, field);
  for (const char* key : {"name", "description", "words", "chain"}) out[key] = member_or_null(section, key);
  out["author"] = "TESK";
  out["license"] = "TESK signature instrument";
  if (section.is_object()) {
    if (const auto axes = section.find("axes"); axes != section.end()) out["axes"] = *axes;
  }
  return out;
}

std::vector<json::Value> signature_characters() {
  std::vector<json::Value> out;
  for (std::string_view id : kSignatures) {
    const std::optional<std::string_view> text = signature(id);
    json::Result<json::Value> document = json::parse(text ? *text : std::string_view());
    // Missing text and a failed parse both stop here, before the first dereference of document.
    if (!text || !document) fatal("signature definition JSON");
    for (std::string_view field : kSections) {
      // A document that parses to something other than an object contributes no characters. A
      // section that is present but not an object still yields one, with null members.
      if (!document->is_object()) break;
      const auto section = document->find(field);
      if (section != document->end()) out.push_back(character(id, field, *section));
    }
  }
  return out;
}

}  // namespace registry

namespace kits {

std::span<const std::string_view> ids() { return kKits; }

std::optional<std::string_view> kit(std::string_view id) { return lookup("kit", kKits, id); }

}  // namespace kits

namespace suite {

std::span<const std::string_view> ids() { return kSuite; }

std::optional<std::string_view> suite(std::string_view id) { return lookup("suite", kSuite, id); }

// Works from the table alone, without touching the embedded texts: "tesk-organ" gives 3.
std::optional<std::size_t> suite_position(std::string_view id) {
  const auto found = std::ranges::find(kSuite, id);
  if (found == kSuite.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kSuite.begin());
}

bool is_suite_id(std::string_view id) { return suite(id).has_value(); }

std::optional<Migration> migrate(std::string_view id) {
  const auto found = std::ranges::find(kMigrations, id, &Migration::from);
  if (found == kMigrations.end()) return std::nullopt;
  return *found;
}

}  // namespace suite
}  // namespace tesk
