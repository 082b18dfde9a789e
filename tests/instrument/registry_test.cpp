/*
 * Checks the instrument documents built into the program and the functions that find them. Four
 * registries, builtin, signature, suite and kit, each pair a table of ids with a lookup from id to
 * JSON text, and the first tests walk them together through registries(). Others check the
 * characters made from a document's attitude and environment sections, and the migration of older
 * ids to suite ids with control settings. The last two tie the organ's registration words to the
 * variations in its document.
 */
#include "instrument/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/builtins.h"
#include "instrument/compile/controls.h"

namespace tesk {
namespace {

using Lookup = std::function<std::optional<std::string_view>(std::string_view)>;

// Pairs one id table with the lookup that should answer for it. The folder must be spelled as in
// registry::embedded(), since the two are compared; it and ids are views that own nothing.
struct Registry {
  std::string_view folder;
  std::span<const std::string_view> ids;
  Lookup lookup;
};

// The order matters: the first test matches these entries by position with its own tables.
std::vector<Registry> registries() {
  return {
      {"builtin", registry::builtin_ids(), registry::bundled},
      {"signature", registry::signature_ids(), registry::signature},
      {"suite", suite::ids(), suite::suite},
      {"kit", kits::ids(), kits::kit},
  };
}

// Bad JSON records a failure but still returns an empty object, so the calling test goes on and
// reports against that instead of dereferencing an error.
json::Value parsed(std::string_view text) {
  auto document = json::parse(text);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().display());
  return document ? *std::move(document) : json::Value::object();
}

TEST(ShippedDocuments, EachTableEntryHoldsItsDocumentUnderItsName) {
  struct Entry {
    std::string_view id;
    std::string_view name;
  };
  // The outer order follows registries(), and the inner order is checked position by position, so
  // adding or moving an instrument means changing this list as well.
  const std::vector<std::vector<Entry>> tables = {
      {{"glass", "Glass"},
       {"waves", "Waves"},
       {"wurlitzer", "Wurlitzer"},
       {"vibraphone", "Vibraphone"},
       {"piano", "Grand piano"},
       {"lofi", "Felt"},
       {"organ", "Organ"},
       {"rhodes", "Rhodes"},
       {"ice", "Ice"}},
      {{"funk-clav", "Funk Clav"},
       {"soul-suitcase", "Soul Suitcase"},
       {"bedroom-felt", "Bedroom Felt"},
       {"dream-glass", "Dream Glass"}},
      {{"tesk-piano", "Piano"},
       {"tesk-phase-77", "Phase 77"},
       {"tesk-electric-piano", "Electric piano"},
       {"tesk-organ", "Organ"},
       {"tesk-clav", "Clav"},
       {"tesk-bells", "Bells"},
       {"tesk-waves", "Waves"},
       {"tesk-bass", "Bass"},
       {"tesk-synth", "Analog synth"},
       {"tesk-strings", "Strings"},
       {"tesk-star-saw", "Star Saw"}},
      {{"tesk-kit-basement", "Basement"}, {"tesk-kit-boom", "Boom"}, {"tesk-kit-tight", "Tight"}, {"tesk-kit-dust", "Dust"}},
  };
  const std::vector<Registry> all = registries();
  ASSERT_EQ(all.size(), tables.size());
  for (std::size_t r = 0; r < all.size(); ++r) {
    // Equal sizes are required before the inner loop, which uses one index for both lists.
    ASSERT_EQ(all[r].ids.size(), tables[r].size()) << all[r].folder;
    for (std::size_t i = 0; i < tables[r].size(); ++i) {
      const Entry& entry = tables[r][i];
      EXPECT_EQ(all[r].ids[i], entry.id) << all[r].folder << " position " << i;
      const std::optional<std::string_view> text = all[r].lookup(entry.id);
      ASSERT_TRUE(text.has_value()) << entry.id;
      const json::Value document = parsed(*text);
      // A missing field falls back to an empty string and fails the comparison like a wrong one.
      EXPECT_EQ(document.value("format", ""), "tesk.instrument/1") << entry.id;
      EXPECT_EQ(document.value("id", ""), entry.id);
      EXPECT_EQ(document.value("name", ""), entry.name) << entry.id;
    }
  }
}

TEST(ShippedDocuments, EveryEmbeddedFileBelongsToItsRegistryTable) {
  // Keys pair the folder with the id, so a document embedded under the wrong folder counts as
  // untabled even if its id is known elsewhere.
  std::set<std::pair<std::string_view, std::string_view>> tabled;
  for (const Registry& r : registries()) {
    for (std::string_view id : r.ids) tabled.insert({r.folder, id});
  }
  std::set<std::pair<std::string_view, std::string_view>> files;
  for (const registry::Embedded& e : registry::embedded()) {
    EXPECT_TRUE(tabled.contains({e.folder, e.id})) << e.folder << "/" << e.id << " is in no table";
    files.insert({e.folder, e.id});
  }
  // The loop catches files that no table lists; this comparison also catches the opposite, a table
  // entry without an embedded file.
  EXPECT_EQ(files, tabled);
}

// The compiler core's own readers accept every document's macros, values, variations and
// controls, and each named document carries both sections a character can be made from.
TEST(ShippedDocuments, ControlsAndSectionsRead) {
  for (const Registry& r : registries()) {
    for (std::string_view id : r.ids) {
      const json::Value document = parsed(*r.lookup(id));
      const auto root = json::root(document).map();
      ASSERT_TRUE(root.has_value()) << id;
      // A new compiler for each document keeps the names declared by one out of the next.
      compile::Compiler compiler;
      const auto macros = compile::macros(*root, compiler);
      ASSERT_TRUE(macros.has_value()) << id << ": " << macros.error().display();
      const auto values = compile::values(*root, compiler);
      ASSERT_TRUE(values.has_value()) << id << ": " << values.error().display();
      // Variations are read against the macros and values of the same document, so both are
      // asserted first; they are dereferenced here.
      const auto variations = compile::variations(*root, *macros, *values);
      EXPECT_TRUE(variations.has_value()) << id << ": " << variations.error().display();
      const auto controls = compile::controls(*root, compiler);
      EXPECT_TRUE(controls.has_value()) << id << ": " << controls.error().display();
      for (const char* key : {"voice", "bus"}) EXPECT_TRUE(document.contains(key)) << id << " " << key;

      // Builtin documents are not required to have the two character sections, while signature,
      // suite and kit documents are.
      if (r.folder == "builtin") continue;
      for (const char* field : {"attitude", "environment"}) {
        // contains comes first, so the field is looked up only when it is there.
        ASSERT_TRUE(document.contains(field) && document[field].is_object()) << id << " " << field;
        const json::Value& section = document[field];
        // The fallbacks are chosen to fail: a missing name becomes null, which is not a string,
        // and a missing description or words list becomes empty.
        EXPECT_TRUE(section.value("name", json::Value()).is_string()) << id << " " << field;
        EXPECT_FALSE(section.value("description", "").empty()) << id << " " << field;
        EXPECT_FALSE(section.value("words", json::Value::array()).empty()) << id << " " << field;
        EXPECT_TRUE(section.value("chain", json::Value()).is_array()) << id << " " << field;
      }
    }
  }
}

TEST(ShippedDocuments, LookupsAreExactAndStayInTheirRegistry) {
  struct Case {
    Lookup lookup;
    std::string_view id;
    bool found;
  };
  // A lookup matches the whole id, case included, so "Glass", "glas" and "glass " find nothing. An
  // id that is valid in one registry is not found through another, and a character id such as
  // "funk-clav-attitude" is not a document id.
  const std::vector<Case> cases = {
      {registry::bundled, "glass", true},           {registry::bundled, "Glass", false},
      {registry::bundled, "glass ", false},         {registry::bundled, "glas", false},
      {registry::bundled, "", false},               {registry::bundled, "funk-clav", false},
      {registry::bundled, "tesk-piano", false},     {registry::signature, "funk-clav", true},
      {registry::signature, "glass", false},        {registry::signature, "tesk-clav", false},
      {registry::signature, "funk-clav-attitude", false},
      {suite::suite, "tesk-star-saw", true},        {suite::suite, "TESK-STAR-SAW", false},
      {suite::suite, "tesk-kit-dust", false},       {suite::suite, "piano", false},
      {kits::kit, "tesk-kit-dust", true},           {kits::kit, "tesk-kit-dust\n", false},
      {kits::kit, "tesk-piano", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.lookup(c.id).has_value(), c.found) << "'" << c.id << "'";
  // An id with an embedded zero byte is not cut short at it.
  EXPECT_FALSE(registry::bundled(std::string_view("glass\0x", 7)).has_value());
}

TEST(Suite, PositionsAndMembership) {
  struct Case {
    std::string_view id;
    std::optional<std::size_t> position;
  };
  // Positions count from 0 in the order of the suite table. A kit id has none, although it shares
  // the "tesk-" prefix.
  const std::vector<Case> cases = {
      {"tesk-piano", 0},      {"tesk-electric-piano", 2}, {"tesk-organ", 3},    {"tesk-star-saw", 10},
      {"tesk-kit-dust", {}},  {"glass", {}},              {"Tesk-piano", {}},   {"tesk-piano ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suite::suite_position(c.id), c.position) << c.id;
    // Membership must agree with having a position, so the two functions cannot drift apart on
    // these ids.
    EXPECT_EQ(suite::is_suite_id(c.id), c.position.has_value()) << c.id;
  }
}

TEST(Signature, IdsCoverSignatureSuiteAndTheirCharacters) {
  struct Case {
    std::string_view id;
    bool expected;
  };
  // An id counts if it is a signature or suite id, alone or followed by exactly one "-attitude" or
  // "-environment". The part before the suffix has to qualify by itself: "glass-attitude" fails
  // because glass is a builtin, and "funk-clav-attitude-attitude" because taking off one suffix
  // leaves a character id, not an instrument.
  const std::vector<Case> cases = {
      {"funk-clav", true},
      {"dream-glass", true},
      {"tesk-organ", true},
      {"funk-clav-attitude", true},
      {"funk-clav-environment", true},
      {"tesk-bass-environment", true},
      {"tesk-star-saw-attitude", true},
      {"glass", false},
      {"tesk-kit-tight", false},
      {"tesk-kit-tight-attitude", false},
      {"glass-attitude", false},
      {"funk-clav-chain", false},
      {"funk-clav-", false},
      {"funk-clav-Attitude", false},
      {"Funk-clav", false},
      {"funk-clav-attitude-attitude", false},
  };
  for (const Case& c : cases) EXPECT_EQ(registry::is_signature_id(c.id), c.expected) << c.id;
}

// Only the base is cut, never the section name. With "-environment", 12 characters long, a full
// base gives 52 + 12 = 64; a shorter base is kept whole.
TEST(Signature, CharacterIdsCutTheBaseTo52Characters) {
  struct Case {
    std::string base;
    std::string_view field;
    std::string expected;
  };
  std::string accented52;
  // 52 letters of two bytes each make 104 bytes, so a cut made at 52 bytes would keep just 26 of
  // them.
  for (int i = 0; i < 52; ++i) accented52 += "\xC3\xA9";
  const std::vector<Case> cases = {
      {"funk-clav", "attitude", "funk-clav-attitude"},
      {std::string(52, 'a'), "environment", std::string(52, 'a') + "-environment"},
      {std::string(53, 'a'), "environment", std::string(52, 'a') + "-environment"},
      {std::string(80, 'b'), "attitude", std::string(52, 'b') + "-attitude"},
      // Characters, not bytes: 60 two-byte letters keep 52 of them.
      {accented52 + "\xC3\xA9\xC3\xA9\xC3\xA9", "attitude", accented52 + "-attitude"},
      {"", "attitude", "-attitude"},
  };
  for (const Case& c : cases) EXPECT_EQ(registry::character_id(c.base, c.field), c.expected) << c.base;
  // The longest base with the longer section fills a document id exactly.
  EXPECT_EQ(registry::character_id(std::string(70, 'z'), "environment").size(), 64u);
}

TEST(Signature, CharacterCopiesTheSectionMembers) {
  // The section carries a "character" member that must not reach the result, which shows that
  // members are picked by name and not copied wholesale.
  const json::Value full = parsed(R"({"name": "Warm", "description": "A warm tone.", "words": ["warm"],
      "axes": {"x": 0.2}, "chain": [{"type": "gain"}], "character": "other"})");
  const json::Value made = registry::character("my-piano", "attitude", full);
  // format, author and license are fixed texts, the id is built from the base and the field, and
  // the rest comes from the section.
  const json::Value expected = parsed(R"({"format": "tesk.character/1", "field": "attitude", "id": "my-piano-attitude",
      "name": "Warm", "description": "A warm tone.", "words": ["warm"], "chain": [{"type": "gain"}],
      "author": "TESK", "license": "TESK signature instrument", "axes": {"x": 0.2}})");
  EXPECT_EQ(made, expected);

  // Missing members become null; "axes" appears only when the section has it.
  const json::Value sparse = registry::character("my-piano", "environment", parsed(R"({"chain": []})"));
  EXPECT_TRUE(sparse.at("name").is_null());
  EXPECT_TRUE(sparse.at("description").is_null());
  EXPECT_TRUE(sparse.at("words").is_null());
  // An empty chain that is present stays an empty array; null is kept for a missing one.
  EXPECT_EQ(sparse.at("chain"), json::Value::array());
  EXPECT_FALSE(sparse.contains("axes"));
  EXPECT_EQ(sparse.at("id"), "my-piano-environment");
}

TEST(Signature, CharactersOfTheSignatureDocuments) {
  const std::vector<json::Value> characters = registry::signature_characters();
  // Each signature document gives two characters, attitude before environment, in the order of the
  // signature table.
  const std::vector<std::string> ids = {
      "funk-clav-attitude",     "funk-clav-environment",     "soul-suitcase-attitude", "soul-suitcase-environment",
      "bedroom-felt-attitude",  "bedroom-felt-environment",  "dream-glass-attitude",   "dream-glass-environment",
  };
  ASSERT_EQ(characters.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const json::Value& c = characters[i];
    EXPECT_EQ(c.at("id"), ids[i]);
    EXPECT_EQ(c.at("format"), "tesk.character/1");
    const std::string field = i % 2 == 0 ? "attitude" : "environment";
    EXPECT_EQ(c.at("field"), field);
    // Two characters share a document, so i / 2 picks the document and i % 2 the section: i = 5 is
    // document 2, bedroom-felt, and its environment.
    const json::Value document = parsed(*registry::signature(registry::signature_ids()[i / 2]));
    EXPECT_EQ(c.at("name"), document.at(field).at("name")) << ids[i];
    EXPECT_EQ(c.at("chain"), document.at(field).at("chain")) << ids[i];
  }
}

TEST(Suite, Migrations) {
  const auto piano = suite::migrate("piano");
  ASSERT_TRUE(piano.has_value());
  EXPECT_EQ(piano->to, "tesk-piano");
  // A migration may carry no settings at all; the row still exists and names its target.
  EXPECT_TRUE(piano->controls.empty());

  const auto organ = suite::migrate("organ");
  ASSERT_TRUE(organ.has_value());
  EXPECT_EQ(organ->to, "tesk-organ");
  // Copied into a vector so that the whole list, order included, is compared at once.
  const std::vector<suite::ControlSetting> organ_controls(organ->controls.begin(), organ->controls.end());
  EXPECT_EQ(organ_controls, (std::vector<suite::ControlSetting>{{"pad_x", 0.3}, {"pad_y", 0.1}, {"k1", 0.2}, {"k2", 0.15}}));

  const auto dream = suite::migrate("dream-glass");
  ASSERT_TRUE(dream.has_value());
  EXPECT_EQ(dream->to, "tesk-bells");
  // The size is asserted before the fifth setting is read by index.
  ASSERT_EQ(dream->controls.size(), 5u);
  EXPECT_EQ(dream->controls[4], (suite::ControlSetting{"k3", 0.8}));

  // Only exact older ids migrate; an id already in the suite, a kit id and near misses in case or
  // spacing give nothing.
  for (std::string_view id : {"tesk-piano", "Piano", "piano ", "tesk-kit-dust", ""}) {
    EXPECT_FALSE(suite::migrate(id).has_value()) << id;
  }
}

// Every row moves a shipped older instrument onto a suite instrument through its player controls.
TEST(Suite, EveryMigrationLandsOnTheSuite) {
  const std::set<std::string_view> player = {"pad_x", "pad_y", "k1", "k2", "k3"};
  // Joins the builtin and signature ids, so an instrument added to either table fails here until
  // it has a migration row.
  std::vector<std::string_view> older(registry::builtin_ids().begin(), registry::builtin_ids().end());
  older.insert(older.end(), registry::signature_ids().begin(), registry::signature_ids().end());
  for (std::string_view id : older) {
    const auto row = suite::migrate(id);
    ASSERT_TRUE(row.has_value()) << id;
    EXPECT_EQ(row->from, id);
    EXPECT_TRUE(suite::is_suite_id(row->to)) << id;
    std::set<std::string_view> seen;
    for (const suite::ControlSetting& c : row->controls) {
      EXPECT_TRUE(player.contains(c.name)) << id << " " << c.name;
      // insert reports false when the name is already in the set, which is how a control set twice
      // in one row is found.
      EXPECT_TRUE(seen.insert(c.name).second) << id << " sets " << c.name << " twice";
      EXPECT_TRUE(c.value >= 0 && c.value <= 1) << id << " " << c.name;
    }
  }
}

TEST(Builtins, OrganRegistrationWords) {
  struct Case {
    std::string_view word;
    std::size_t index;
  };
  // The match is exact. Another word, a different case, a trailing space or an empty text gives 0,
  // the same index as "original", so the result alone does not tell a fallback from a real choice.
  const std::vector<Case> cases = {
      {"original", 0}, {"jazz", 1}, {"gospel", 2}, {"mellow", 3},
      {"Jazz", 0},     {"jazz ", 0}, {"", 0},      {"fast", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(builtins::Builtins::organ_registration(c.word), c.index) << c.word;
}

TEST(Builtins, TheOrganDocumentHasEveryRegistration) {
  const json::Value document = parsed(*registry::bundled("organ"));
  const auto root = json::root(document).map();
  ASSERT_TRUE(root.has_value());
  compile::Compiler compiler;
  const auto macros = compile::macros(*root, compiler);
  const auto values = compile::values(*root, compiler);
  // Both results are dereferenced on the next line, so the test stops here if either failed.
  ASSERT_TRUE(macros && values);
  const auto variations = compile::variations(*root, *macros, *values);
  ASSERT_TRUE(variations.has_value());
  EXPECT_EQ(values->size(), 10u);
  // Registrations are found by variation name, so renaming a variation in the organ document
  // without changing kRegistrations, or the reverse, fails here.
  for (std::string_view word : builtins::kRegistrations) {
    EXPECT_TRUE(std::ranges::any_of(*variations, [&](const compile::Variation& v) { return v.name == word; })) << word;
  }
}

}  // namespace
}  // namespace tesk
