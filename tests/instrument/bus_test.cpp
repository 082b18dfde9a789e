/*
 * Checks how the JSON array of bus blocks is turned into a BusProfile, and which error each bad
 * array gives. Each test passes a text fragment through read, which wraps it in a document under
 * "bus", so error paths start at $.bus. A usable bus needs a compressor and a trim, so most
 * fragments are completed with two shared ones. Refusals compare the whole error, while the
 * remaining tests look at the resulting gains, compressor settings, cabinet path and filter
 * coefficients.
 */
#include "instrument/compile/bus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tesk::compile {
namespace {

// The parse results are dereferenced unchecked, so the fragment must be well-formed JSON; only its
// meaning as a bus may be wrong.
json::Result<BusProfile> read(const std::string& bus) {
  const json::Value doc = *json::parse(R"({"bus": )" + bus + "}");
  return bus_profile(*json::root(doc).map()->req("bus"));
}

const std::string kCompressor = R"({"type": "compressor", "preset": "suite"})";
// A balance of 4.7 dB is the reference that yields a trim factor of exactly 1.
const std::string kTrim = R"({"type": "trim", "balance_db": 4.7})";

// The blocks under test come first, so their errors are at $.bus[0]. The argument must hold at
// least one block, or the array would begin with a comma and not parse.
std::string around(const std::string& blocks) { return "[" + blocks + "," + kCompressor + "," + kTrim + "]"; }

TEST(BusProfile, Refusals) {
  struct Case {
    std::string bus;
    // The leading number is 2 for something absent, 3 for an unknown field, 4 for a wrong JSON
    // type or unknown preset, 5 for a value out of range, and 14 for block order, block type and
    // the cabinet pair. A type field that is not a string also gives 14.
    DefinitionError expected;
  };
  // A repeated block and a swapped pair give this same message, reported at the second block.
  const std::string order =
      "bus blocks appear at most once, in the order scanner_chorus, rotary_cabinet, gain, lowpass, compressor, trim";
  const std::string composite =
      "the scanner chorus and rotary cabinet are one composite block in this engine: write scanner_chorus, then "
      "rotary_cabinet";
  // Several entries break more than one rule and so fix the order of the checks. Two gains report
  // the order before the absent compressor, a bad preset is reported before the absent trim, and a
  // reversed cabinet pair is an order error, not a composite one. An empty bus names the
  // compressor before the trim.
  const std::vector<Case> cases = {
      {"{}", {4, "$.bus", "expected an array, found an object"}},
      {"[]", {2, "$.bus", "the bus needs a compressor block"}},
      {"[" + kCompressor + "]", {2, "$.bus", "the bus needs a trim block"}},
      {"[" + kTrim + "]", {2, "$.bus", "the bus needs a compressor block"}},
      {"[" + kTrim + "," + kCompressor + "]", {14, "$.bus[1]", order}},
      {R"([{"type": "gain", "value": 1}, {"type": "gain", "value": 1}])", {14, "$.bus[1]", order}},
      {R"([{"type": "rotary_cabinet"}, {"type": "scanner_chorus"}])", {14, "$.bus[1]", order}},
      {R"([1])", {4, "$.bus[0]", "expected an object, found a number"}},
      {R"([{"value": 1}])", {2, "$.bus[0].type", "required field 'type' is missing"}},
      {R"([{"type": "reverb"}])",
       {14, "$.bus[0].type",
        "'reverb' is not one of: gain, lowpass, compressor, trim, scanner_chorus, rotary_cabinet (no other bus "
        "blocks are compiled yet)"}},
      {R"([{"type": ["gain"]}])",
       {14, "$.bus[0].type", "expected a string, found an array (no other bus blocks are compiled yet)"}},
      {around(R"({"type": "gain", "value": 4.5})"), {5, "$.bus[0].value", "4.5 is outside 0..=4"}},
      {around(R"({"type": "gain"})"), {2, "$.bus[0].value", "required field 'value' is missing"}},
      {around(R"({"type": "gain", "value": "0.5"})"), {4, "$.bus[0].value", "expected a number, found a string"}},
      {around(R"({"type": "gain", "value": 1, "pan": 0})"),
       {3, "$.bus[0].pan", "unknown field 'pan' (allowed: type, value)"}},
      {around(R"({"type": "lowpass", "cutoff": 19})"), {5, "$.bus[0].cutoff", "19 is outside 20..=20000"}},
      {around(R"({"type": "lowpass", "cutoff": 20000.5})"), {5, "$.bus[0].cutoff", "20000.5 is outside 20..=20000"}},
      {around(R"({"type": "lowpass", "cutoff": 800, "q": 1})"),
       {3, "$.bus[0].q", "unknown field 'q' (allowed: type, cutoff)"}},
      {R"([{"type": "compressor", "preset": "bright"}])",
       {4, "$.bus[0].preset", "'bright' is not one of: suite, rhodes"}},
      {R"([{"type": "compressor"}])", {2, "$.bus[0].preset", "required field 'preset' is missing"}},
      {"[" + kCompressor + R"(, {"type": "trim", "balance_db": -24.5}])",
       {5, "$.bus[1].balance_db", "-24.5 is outside -24..=24"}},
      {"[" + kCompressor + R"(, {"type": "trim", "balance_db": 0, "gain": 5}])",
       {5, "$.bus[1].gain", "5 is outside 0..=4"}},
      {"[" + kCompressor + R"(, {"type": "trim"}])", {2, "$.bus[1].balance_db", "required field 'balance_db' is missing"}},
      {around(R"({"type": "rotary_cabinet"})"), {14, "$.bus[0]", composite}},
      {around(R"({"type": "scanner_chorus"})"), {14, "$.bus[0]", composite}},
      // The cabinet pair is checked before the missing compressor.
      {R"([{"type": "scanner_chorus"}])", {14, "$.bus[0]", composite}},
  };
  for (const Case& c : cases) {
    const auto r = read(c.bus);
    ASSERT_FALSE(r.has_value()) << c.bus;
    EXPECT_EQ(r.error(), c.expected) << c.bus;
  }
}

TEST(BusProfile, Values) {
  struct Case {
    std::string bus;
    double gain;
    // An explicit gain replaces the balance, even when it is 0. Otherwise the factor is
    // 10^((balance_db - 4.7) / 20), so -15.3 gives 10^(-20 / 20) = 0.1.
    double trim;
    std::optional<double> lowpass;
  };
  // The limits themselves are accepted: gain 4, cutoffs 20 and 20000, balance 24.
  const std::vector<Case> cases = {
      {"[" + kCompressor + "," + kTrim + "]", 1, 1, std::nullopt},
      {around(R"({"type": "gain", "value": 0.8})"), 0.8, 1, std::nullopt},
      {around(R"({"type": "gain", "value": 4}, {"type": "lowpass", "cutoff": 20})"), 4, 1, 20},
      {around(R"({"type": "lowpass", "cutoff": 20000})"), 1, 1, 20000},
      {"[" + kCompressor + R"(, {"type": "trim", "balance_db": -15.3}])", 1, 0.1, std::nullopt},
      {"[" + kCompressor + R"(, {"type": "trim", "balance_db": 4.7, "gain": 2}])", 1, 2, std::nullopt},
      {"[" + kCompressor + R"(, {"type": "trim", "balance_db": 2.7}])", 1, std::pow(10.0, -2.0 / 20.0), std::nullopt},
      {"[" + kCompressor + R"(, {"type": "trim", "balance_db": 24, "gain": 0}])", 1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = read(c.bus);
    ASSERT_TRUE(r.has_value()) << c.bus << ": " << r.error().display();
    EXPECT_EQ(r->gain, c.gain) << c.bus;
    // The factor comes from a power, so rounding in the last digits is allowed; gain and cutoff
    // must pass through unchanged.
    EXPECT_NEAR(r->trim, c.trim, 1e-15) << c.bus;
    EXPECT_EQ(r->lowpass, c.lowpass) << c.bus;
    EXPECT_FALSE(r->cabinet.has_value());
  }
}

// The two presets differ in every value except the second, 12.
TEST(BusProfile, CompressorPresets) {
  const auto suite = read("[" + kCompressor + "," + kTrim + "]");
  ASSERT_TRUE(suite.has_value());
  EXPECT_EQ(suite->compressor, (compressor::Parameters{-14, 12, 2, 0.025f, 0.2f}));
  const auto rhodes = read(R"([{"type": "compressor", "preset": "rhodes"},)" + kTrim + "]");
  ASSERT_TRUE(rhodes.has_value());
  EXPECT_EQ(rhodes->compressor, (compressor::Parameters{-12, 12, 4, 0.001f, 0.15f}));
  EXPECT_TRUE(rhodes->compressor.valid());
}

TEST(BusProfile, CabinetPairKeepsTheScannerPath) {
  const auto r = read(
      R"([{"type": "scanner_chorus", "rate": 7}, {"type": "rotary_cabinet"}, {"type": "compressor", "preset": "suite"},)" +
      kTrim + "]");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(r->cabinet.has_value());
  // The recorded path is that of the first block of the pair, not of the rotary cabinet at
  // $.bus[1].
  EXPECT_EQ(r->cabinet->path, "$.bus[0]");
}

// The pair's resonance "1" is in decibels: the lowpass peaks at 10^(1/20) (about 1.122) at its
// cutoff, where a linear Q of 1 would give exactly 1.
TEST(BusProfile, LowpassResonanceIsInDecibels) {
  const auto r = read(around(R"({"type": "lowpass", "cutoff": 1000})"));
  ASSERT_TRUE(r.has_value());
  // The result has two layers: the outer one fails for an unusable sample rate, the inner one is
  // empty when the bus has no lowpass. Callers must check both before using the coefficients.
  const auto c = r->lowpass_coefficients(48000);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->has_value());
  EXPECT_NEAR((*c)->magnitude(1000, 48000), std::pow(10.0, 1.0 / 20.0), 1e-4);
  // Far below the cutoff the gain returns to 1, so the resonance does not raise the whole
  // passband.
  EXPECT_NEAR((*c)->magnitude(10, 48000), 1.0, 1e-4);

  const auto none = read("[" + kCompressor + "," + kTrim + "]");
  const auto absent = none->lowpass_coefficients(48000);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // A rate of 0 is an error, not an absent filter.
  EXPECT_FALSE(r->lowpass_coefficients(0).has_value());
}

}  // namespace
}  // namespace tesk::compile
