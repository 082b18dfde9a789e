/*
 * Checks the readers for macros, values, variations and controls, then the small types that go
 * with them. The helper read() runs the four in that order on one document and one shared
 * Compiler, since names declared by macros and values are what variations and control expressions
 * refer to. A large table fixes the refusals, and one full document fixes the slots, indices and
 * defaults a successful read leaves. The remaining tests cover readout arithmetic, macro
 * descriptions, control error texts and the check a note passes before its frequency is returned.
 */
#include "instrument/compile/controls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tesk::compile {
namespace {

// The smallest controls the reader accepts, added to rows that are about something else so that
// their documents are complete.
const std::string kControls =
    R"("controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}})";

// Everything the four readers leave, read in document order.
struct Read {
  // Shared by the macro, value and control readers: it collects the declared names with their
  // slots, and the parameters compiled from expressions. A fresh one per document keeps names from
  // leaking between rows.
  Compiler compiler;
  std::vector<MacroSpec> macros;
  std::vector<ValueSpec> values;
  std::vector<Variation> variations;
  Controls controls;
};

// A root object of the members given, with a minimal "controls" unless they bring their own.
json::Value document(const std::string& members) {
  std::string text = "{" + members;
  // Looks for the quoted word in the raw text, so a row that mentions "controls" anywhere has to
  // bring the whole member itself.
  if (members.find("\"controls\"") == std::string::npos) text += (members.empty() ? "" : ", ") + kControls;
  text += "}";
  auto doc = json::parse(text);
  // A non-fatal check, because the fatal kind cannot be used in a function that returns a value.
  // The empty object returned below lets the run go on after the failure is recorded.
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? *std::move(doc) : json::Value::object();
}

// Stops at the first reader that refuses and passes its error on unchanged. An expected error
// therefore also shows that the readers before it accepted the document.
json::Result<Read> read(const std::string& members) {
  const json::Value doc = document(members);
  const json::Obj root = *json::root(doc).map();
  Read r;
  auto m = compile::macros(root, r.compiler);
  if (!m) return std::unexpected(m.error());
  r.macros = *m;
  auto v = compile::values(root, r.compiler);
  if (!v) return std::unexpected(v.error());
  r.values = *v;
  // Takes the finished macros and values instead of the compiler, because a variation only refers
  // to names that exist and declares none for expressions to use.
  auto s = compile::variations(root, r.macros, r.values);
  if (!s) return std::unexpected(s.error());
  r.variations = *s;
  auto c = compile::controls(root, r.compiler);
  if (!c) return std::unexpected(c.error());
  r.controls = *c;
  return r;
}

// The count n includes the given first entry, so n has to be at least 1. A bad first entry lets a
// row test whether the count or the entry is refused first.
std::string macros_of(int n, const std::string& first) {
  std::string out = "\"macros\": [" + first;
  for (int i = 1; i < n; ++i) out += ", {\"name\": \"m" + std::to_string(i) + "\"}";
  return out + "]";
}

std::string values_of(int n) {
  std::string out = "\"values\": {";
  // Names run va, vb and so on. One letter per value keeps them valid names only up to 26; the
  // seventeen needed here end at vq.
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + std::string("\"v") + std::string(1, static_cast<char>('a' + i)) + "\": 1";
  return out + "}";
}

std::string variations_of(int n) {
  std::string out = "\"variations\": [";
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + std::string("{\"name\": \"s") + std::to_string(i) + "\"}";
  return out + "]";
}

// Opens with the quote that closes the refused name, which is why the rows that use it leave their
// own quote open, as in "macro name 'Bright".
const std::string kIdentRule = "' must be 1-24 characters of a-z, 0-9 and _, starting with a letter";

// As each row compares kind, path and text together, it also fixes whether a problem is reported
// at the member, at an element inside it, or at the object that holds it: a bad min and max pair
// is reported at the macro, a bad default at its own member.
TEST(ControlsReaders, RefusalsAtTheirPaths) {
  struct Case {
    std::string members;
    DefinitionError expected;
  };
  // Several rows depend on defaults or order. A macro with only min 2 fails because max is 1 when
  // left out. Nine macros with a badly named first one are refused for their number, so counting
  // comes first. Within controls, shown, attack, release and defaults are read in turn, so a row
  // can omit everything after the part it tests. The constant expression "6 * 2" gets the same
  // range refusal as the number 12.
  const std::vector<Case> cases = {
      // macros
      {macros_of(9, "{\"name\": \"Bad\"}"), {12, "$.macros", "9 macros; at most 8"}},
      {R"("macros": {})", {4, "$.macros", "expected an array, found an object"}},
      {R"("macros": [{"name": "a", "colour": 1}])",
       {3, "$.macros[0].colour", "unknown field 'colour' (allowed: name, label, min, max, default, poles, readout)"}},
      {R"("macros": [{"label": "A"}])", {2, "$.macros[0].name", "required field 'name' is missing"}},
      {R"("macros": [{"name": "Bright"}])", {4, "$.macros[0].name", "macro name 'Bright" + kIdentRule}},
      {R"("macros": [{"name": "hz"}])", {6, "$.macros[0].name", "'hz' is a built-in name"}},
      {R"("macros": [{"name": "x"}])", {6, "$.macros[0].name", "'x' is a built-in name"}},
      {R"("macros": [{"name": "tone"}, {"name": "tone"}])", {6, "$.macros[1].name", "macro 'tone' is declared twice"}},
      {R"("macros": [{"name": "a", "label": "abcdefghijklmnopqrstuvwxyz0123456"}])",
       {5, "$.macros[0].label", "text is longer than 32 characters"}},
      {R"("macros": [{"name": "a", "min": "0"}])", {4, "$.macros[0].min", "expected a number, found a string"}},
      {R"("macros": [{"name": "a", "min": 1, "max": 1}])", {5, "$.macros[0]", "macro min must be below max"}},
      {R"("macros": [{"name": "a", "min": 2}])", {5, "$.macros[0]", "macro min must be below max"}},
      {R"("macros": [{"name": "pad_x", "max": 2}])", {5, "$.macros[0]", "'pad_x' is a player control: its range is 0..1"}},
      {R"("macros": [{"name": "k3", "min": -1}])", {5, "$.macros[0]", "'k3' is a player control: its range is 0..1"}},
      {R"("macros": [{"name": "a", "default": 2}])", {5, "$.macros[0].default", "2 is outside 0..=1"}},
      {R"("macros": [{"name": "a", "poles": ["dark"]}])",
       {4, "$.macros[0].poles", "poles are two words: the low end, then the high end"}},
      {R"("macros": [{"name": "a", "poles": "dark"}])", {4, "$.macros[0].poles", "expected an array, found a string"}},
      {R"("macros": [{"name": "a", "poles": ["dark", " "]}])", {4, "$.macros[0].poles[1]", "an empty pole word"}},
      {R"("macros": [{"name": "a", "poles": ["", "b"]}])", {4, "$.macros[0].poles[0]", "an empty pole word"}},
      {R"("macros": [{"name": "a", "poles": ["abcdefghijklmnopqrstuvwxy", "b"]}])",
       {5, "$.macros[0].poles[0]", "text is longer than 24 characters"}},
      {R"("macros": [{"name": "a", "readout": {"from": 1, "to": 1}}])",
       {5, "$.macros[0].readout", "a readout's from and to must differ"}},
      {R"("macros": [{"name": "a", "readout": {"from": 0, "to": 100, "curve": "exponential"}}])",
       {5, "$.macros[0].readout", "an exponential readout needs from and to above 0"}},
      {R"("macros": [{"name": "a", "readout": {"from": 0, "to": 100, "curve": "log"}}])",
       {4, "$.macros[0].readout.curve", "unknown curve 'log' (linear, exponential)"}},
      {R"("macros": [{"name": "a", "readout": {"from": 0, "to": 100, "curve": 1}}])",
       {4, "$.macros[0].readout.curve", "expected a string, found a number"}},
      {R"("macros": [{"name": "a", "readout": {"from": 0}}])", {2, "$.macros[0].readout.to", "required field 'to' is missing"}},
      {R"("macros": [{"name": "a", "readout": {"from": 0, "to": 1, "unit": "123456789"}}])",
       {5, "$.macros[0].readout.unit", "text is longer than 8 characters"}},
      {R"("macros": [{"name": "a", "readout": {"from": 0, "to": 1, "scale": 2}}])",
       {3, "$.macros[0].readout.scale", "unknown field 'scale' (allowed: from, to, unit, curve)"}},
      // values
      {values_of(17), {12, "$.values", "17 values; at most 16"}},
      {R"("values": [])", {4, "$.values", "expected an object, found an array"}},
      {R"("values": {"Depth": 1})", {4, "$.values.Depth", "value name 'Depth" + kIdentRule}},
      {R"("values": {"hz": 1})", {6, "$.values.hz", "'hz' is already a built-in or macro name"}},
      {R"("macros": [{"name": "tone"}], "values": {"tone": 1})", {6, "$.values.tone", "'tone' is already a built-in or macro name"}},
      {R"("values": {"a": "1"})", {4, "$.values.a", "expected a number, found a string"}},
      // variations
      {variations_of(17), {12, "$.variations", "17 variations; at most 16"}},
      {R"("variations": [{"name": "soft"}, {"name": "soft"}])",
       {6, "$.variations[1].name", "variation 'soft' is declared twice"}},
      {R"("variations": [{"name": "soft", "macros": {"tone": 0.5}}])",
       {8, "$.variations[0].macros.tone", "no macro named 'tone'"}},
      {R"("macros": [{"name": "tone"}], "variations": [{"name": "soft", "macros": {"tone": 2}}])",
       {5, "$.variations[0].macros.tone", "2 is outside 0..=1"}},
      {R"("variations": [{"name": "soft", "values": {"depth": 1}}])",
       {8, "$.variations[0].values.depth", "no value named 'depth'"}},
      {R"("values": {"depth": 1}, "variations": [{"name": "soft", "values": {"depth": true}}])",
       {4, "$.variations[0].values.depth", "expected a number, found a boolean"}},
      {R"("variations": [{"name": "soft", "gain": 1}])",
       {3, "$.variations[0].gain", "unknown field 'gain' (allowed: name, label, macros, values)"}},
      {R"("variations": [{"name": "Soft"}])", {4, "$.variations[0].name", "variation name 'Soft" + kIdentRule}},
      // controls
      {R"("controls": 1)", {4, "$.controls", "expected an object, found a number"}},
      {R"("controls": {"attack": {"seconds": 0}, "release": {"seconds": 1, "inverse": 1}, "knobs": 1})",
       {3, "$.controls.knobs", "unknown field 'knobs' (allowed: shown, attack, release, defaults)"}},
      {R"("controls": {"shown": ["reverb", "attack", "reverb"]})", {6, "$.controls.shown[2]", "control listed twice"}},
      {R"("controls": {"shown": ["volume"]})",
       {4, "$.controls.shown[0]", "'volume' is not one of: attack, release, brightness, reverb"}},
      {R"("controls": {"release": {"seconds": 1, "inverse": 1}})", {2, "$.controls.attack", "required field 'attack' is missing"}},
      {R"("controls": {"attack": {}})", {2, "$.controls.attack.seconds", "required field 'seconds' is missing"}},
      {R"("controls": {"attack": {"seconds": 12}})", {5, "$.controls.attack.seconds", "12 is outside 0..=10"}},
      {R"("controls": {"attack": {"seconds": "6 * 2"}})", {5, "$.controls.attack.seconds", "12 is outside 0..=10"}},
      {R"("macros": [{"name": "tone"}], "controls": {"attack": {"seconds": "release"}})",
       {8, "$.controls.attack.seconds", "unknown identifier 'release' (allowed here: attack, tone)"}},
      {R"("controls": {"attack": {"seconds": 0, "min_ms": 10001}})", {5, "$.controls.attack.min_ms", "10001 is outside 0..=10000"}},
      {R"("controls": {"attack": {"seconds": 0}})", {2, "$.controls.release", "required field 'release' is missing"}},
      {R"("controls": {"attack": {"seconds": 0}, "release": {"seconds": 0, "inverse": 1}})",
       {5, "$.controls.release.seconds", "0 is outside 0.001..=60"}},
      {R"("controls": {"attack": {"seconds": 0}, "release": {"seconds": 1}})",
       {2, "$.controls.release.inverse", "required field 'inverse' is missing"}},
      {R"("controls": {"attack": {"seconds": 0}, "release": {"seconds": 1, "inverse": "release"}})",
       {8, "$.controls.release.inverse", "unknown identifier 'release' (allowed here: heard)"}},
      {R"("controls": {"attack": {"seconds": 0}, "release": {"seconds": 1, "inverse": 1}, "defaults": {"attack_ms": 5}})",
       {2, "$.controls.defaults.release_ms", "required field 'release_ms' is missing"}},
      {R"("controls": {"attack": {"seconds": 0}, "release": {"seconds": 1, "inverse": 1},
          "defaults": {"attack_ms": 5, "release_ms": 5, "brightness": 5, "reverb": 2}})",
       {5, "$.controls.defaults.reverb", "2 is outside 0..=1"}},
      {"", {2, "$.controls", "required field 'controls' is missing"}},
  };
  for (const Case& c : cases) {
    std::string members = c.members;
    // An empty string cannot go through read(), because document() would add the default controls
    // and the refusal would never occur. The controls reader is called directly on an empty object
    // instead.
    if (members.empty()) {
      // The one document without controls.
      const json::Value doc = *json::parse("{}");
      Compiler compiler;
      const auto r = compile::controls(*json::root(doc).map(), compiler);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.expected);
      continue;
    }
    const auto r = read(members);
    ASSERT_FALSE(r.has_value()) << members;
    EXPECT_EQ(r.error(), c.expected) << members;
  }
}

TEST(ControlsReaders, WhatAValidDocumentLeaves) {
  // The raw string needs its own delimiter: the release expression ends in a parenthesis followed
  // by a quote, which would close a plain one early.
  const auto r = read(R"json(
    "macros": [
      {"name": "pad_x"},
      {"name": "k4", "max": 2, "default": 1.5, "label": "Depth", "poles": [" dark", "bright "],
       "readout": {"from": 20, "to": 20000, "unit": "Hz", "curve": "exponential"}}
    ],
    "values": {"b2": 7, "a2": -1},
    "variations": [{"name": "soft", "macros": {"pad_x": 0.25, "k4": 2}, "values": {"b2": 1e9}},
                   {"name": "k4", "label": "Named like a macro"}],
    "controls": {"shown": [], "attack": {"seconds": "attack * 12", "min_ms": 3},
                 "release": {"seconds": "max(release, 0.05)", "inverse": "heard"},
                 "defaults": {"attack_ms": 1, "release_ms": 2, "brightness": 3, "reverb": 0.5}})json");
  ASSERT_TRUE(r.has_value()) << r.error().display();

  ASSERT_EQ(r->macros.size(), 2u);
  // A macro without a label shows its name instead; the same holds for the first variation below.
  EXPECT_EQ(r->macros[0].label, "pad_x");
  EXPECT_EQ(r->macros[0].default_value, 0);
  EXPECT_TRUE(r->macros[0].is_player_control());
  // Despite its similar name, k4 is not a player control, which is why its max of 2 is accepted
  // while k3 and pad_x are held to 0..1 in the table above.
  EXPECT_FALSE(r->macros[1].is_player_control());
  EXPECT_EQ(r->macros[1].default_value, 1.5);
  // Outer spaces in pole words are kept. Only a word that is empty or blank is refused.
  EXPECT_EQ(r->macros[1].poles, (std::pair<std::string, std::string>{" dark", "bright "}));

  // Values take their slots in key order, not document order.
  ASSERT_EQ(r->values.size(), 2u);
  EXPECT_EQ(r->values[0].name, "a2");
  // Macros take slots from 14 and values from 22. The gap of 8 equals the most macros a document
  // may have, so value slots do not move with the number of macros: with two declared, 16 to 21
  // stay unused.
  const std::vector<std::pair<std::string, int>> names = {{"pad_x", 14}, {"k4", 15}, {"a2", 22}, {"b2", 23}};
  ASSERT_EQ(r->compiler.names.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(r->compiler.names[i].name, names[i].first);
    EXPECT_EQ(r->compiler.names[i].slot, names[i].second);
  }

  // The second variation shares its name with macro k4 and is still accepted, since variation
  // names only have to differ from one another.
  ASSERT_EQ(r->variations.size(), 2u);
  EXPECT_EQ(r->variations[0].label, "soft");
  // Macros in key order (k4 before pad_x); a variation's value is not range-checked.
  EXPECT_EQ(r->variations[0].macros, (std::vector<std::pair<std::size_t, double>>{{1, 2}, {0, 0.25}}));
  // Each pair is an index and a setting, not a name. Index 1 is b2, because sorting by key put a2
  // at 0, even though the document lists b2 first.
  EXPECT_EQ(r->variations[0].values, (std::vector<std::pair<std::size_t, double>>{{1, 1e9}}));

  const Controls& c = r->controls;
  // An empty list is taken as written and is not replaced by a default selection.
  EXPECT_TRUE(c.shown.empty());
  // Parameters are appended as the controls are read: attack, release, then inverse. They start at
  // 0 because nothing read before them has added a parameter.
  EXPECT_EQ(c.attack_param, 0u);
  EXPECT_EQ(c.release_param, 1u);
  EXPECT_EQ(c.inverse_param, 2u);
  EXPECT_EQ(c.attack_min_ms, 3);
  // Records which inputs the expression reads. "attack * 12" names only attack, so no other bit
  // may be set.
  EXPECT_EQ(r->compiler.params[0].used, kAttackMask);
  EXPECT_EQ(r->compiler.params[0].path, "$.controls.attack.seconds");
  ASSERT_TRUE(c.defaults.has_value());
  EXPECT_EQ(c.defaults->reverb, 0.5);

  const auto shown = read(R"("controls": {"shown": ["reverb", "attack"], "attack": {"seconds": 0},
                                          "release": {"seconds": 1, "inverse": 1}})");
  // Unlike values, the shown controls keep the order of the document. Leaving out defaults gives
  // an empty optional rather than zeros.
  EXPECT_EQ(shown->controls.shown, (std::vector<StandardControl>{StandardControl::Reverb, StandardControl::Attack}));
  EXPECT_FALSE(shown->controls.defaults.has_value());
}

TEST(Readout, ShownQuantity) {
  MacroSpec macro;
  macro.min = 0;
  macro.max = 1;
  const Readout exponential{"Hz", 20, 20000, true};
  // Halfway along an exponential readout lies the geometric mean of its ends, the square root of
  // 20 * 20000, about 632 Hz, and not the arithmetic middle of 10010.
  EXPECT_NEAR(exponential.shown(macro, 0.5), std::sqrt(20.0 * 20000.0), 1e-9);
  // Positions outside the macro's range are held at its ends, so -3 reads as 0 and 7 as 1.
  EXPECT_DOUBLE_EQ(exponential.shown(macro, -3), 20);
  EXPECT_DOUBLE_EQ(exponential.shown(macro, 7), 20000);

  macro.min = -1;
  macro.max = 3;
  // A readout may run downwards, and the macro's range need not start at 0. Position 0 in -1..3 is
  // a quarter of the way, so the result is 10 + 0.25 * (10 - 20 - 0) - 0.25 * 10 = 5.
  const Readout linear{"", 10, -10, false};
  EXPECT_DOUBLE_EQ(linear.shown(macro, 0), 5);
  EXPECT_DOUBLE_EQ(linear.shown(macro, 3), -10);
}

TEST(MacroSpec, DescribeForAUserInterface) {
  MacroSpec m;
  m.name = "tone";
  m.label = "Tone";
  m.default_value = 0.5;
  // Compares the whole text, so key order and number format count too: keys come out
  // alphabetically and whole numbers keep their ".0". Poles and readout are absent while unset,
  // not written as null.
  EXPECT_EQ(m.describe().dump(), R"({"default":0.5,"label":"Tone","max":1.0,"min":0.0,"name":"tone"})");
  m.poles = {{"dark", "bright"}};
  m.readout = Readout{"Hz", 20, 20000, true};
  EXPECT_EQ(m.describe().dump(),
            R"({"default":0.5,"label":"Tone","max":1.0,"min":0.0,"name":"tone","poles":["dark","bright"],)"
            R"("readout":{"curve":"exponential","from":20.0,"to":20000.0,"unit":"Hz"}})");
}

// Pins two renderings of one error. The display text inserts the name as it is, so the third row
// really contains a line break, while the diagnostic puts the name in double quotes and escapes
// quotes, backslashes and line breaks. NonFinite carries no name in either.
TEST(ControlError, DisplayAndDiagnostic) {
  using K = ControlError::Kind;
  struct Case {
    K kind;
    const char* name;
    std::string display;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {K::UnknownMacro, "tone", "unknown macro 'tone'", R"(UnknownMacro("tone"))"},
      {K::UnknownVariation, "bright", "unknown variation 'bright'", R"(UnknownVariation("bright"))"},
      {K::UnknownVariation, "a\"b\\c\n", "unknown variation 'a\"b\\c\n'", R"(UnknownVariation("a\"b\\c\n"))"},
      {K::NonFinite, "", "macro value must be finite", "NonFinite"},
  };
  for (const Case& c : cases) {
    const ControlError error{c.kind, c.name};
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.diagnostic(), c.diagnostic);
  }
}

TEST(CheckNote, InputsAndFrequency) {
  const VoiceParams note{69, 0.5, 0, 0.3, 1, 1, 0.01};
  // Key 69 is 440 Hz, and twelve keys higher doubles it. Both are compared exactly, so the
  // conversion may not add rounding error at whole octaves.
  EXPECT_EQ(check_note(48000, note), 440.0);
  VoiceParams octave = note;
  octave.key = 81;
  EXPECT_EQ(check_note(48000, octave), 880.0);

  struct Case {
    double rate;
    // A pointer to a member lets each row replace a single field of a valid note, so the refusal
    // can only come from that field or from the sample rate.
    double VoiceParams::*field;
    double value;
    Error expected;
  };
  // The sample rate rows set the key to the 69 it already has, leaving the note valid. In the last
  // two rows the input is finite but what is derived from it is not: 1e39 is beyond a 32-bit
  // float's limit of about 3.4e38, and key 20000 lies some 1660 octaves above 440 Hz, past the
  // range of a double.
  const std::vector<Case> cases = {
      {0, &VoiceParams::key, 69, Error::InvalidSampleRate},
      {-44100, &VoiceParams::key, 69, Error::InvalidSampleRate},
      {NAN, &VoiceParams::key, 69, Error::InvalidSampleRate},
      {INFINITY, &VoiceParams::key, 69, Error::InvalidSampleRate},
      {48000, &VoiceParams::key, NAN, Error::InvalidParameter},
      {48000, &VoiceParams::velocity, INFINITY, Error::InvalidParameter},
      {48000, &VoiceParams::onset, NAN, Error::InvalidParameter},
      {48000, &VoiceParams::release, -INFINITY, Error::InvalidParameter},
      {48000, &VoiceParams::brightness, NAN, Error::InvalidParameter},
      {48000, &VoiceParams::attack, NAN, Error::InvalidParameter},
      // Finite as a double, infinite as the engine's 32-bit volume.
      {48000, &VoiceParams::gain, 1e39, Error::InvalidParameter},
      // A finite key whose frequency overflows.
      {48000, &VoiceParams::key, 20000, Error::InvalidParameter},
  };
  for (const Case& c : cases) {
    VoiceParams p = note;
    p.*c.field = c.value;
    const auto r = check_note(c.rate, p);
    ASSERT_FALSE(r.has_value()) << c.rate << " " << c.value;
    EXPECT_EQ(r.error(), c.expected) << c.rate << " " << c.value;
  }
  VoiceParams loud = note;
  // Just under the 32-bit limit and still accepted, so the check on gain is about being
  // representable, not about loudness.
  loud.gain = 3e38;  // still a finite 32-bit float
  EXPECT_TRUE(check_note(48000, loud).has_value());
}

}  // namespace
}  // namespace tesk::compile
