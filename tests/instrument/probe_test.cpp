/*
 * Covers the trial settings used to check a compiled instrument. check_release_inverse sends
 * release settings through the mapping, its inverse and the mapping again. probe_points lists
 * labelled points that each move one setting, apply a variation, or push the settings to one end
 * together. probe_error turns a NoteError met at such a point into a DefinitionError carrying the
 * parameter's path and the point's label, and ProbeRand holds a fixed random value for the length
 * of a scope.
 */
#include "instrument/compile/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/compile/instrument.h"
#include "tests/instrument/declared.h"

namespace tesk::compile {
namespace {

// An instrument with the release mapping given and the macros, values and variations of `members`.
CompiledInstrument make(const std::string& seconds, const std::string& inverse, const std::string& members = "") {
  // The extra members follow the controls object, with a comma only when there are some, so the
  // text stays valid JSON.
  return test::declared(R"~("controls": {"attack": {"seconds": "attack"}, "release": {"seconds": ")~" + seconds +
                        R"~(", "inverse": ")~" + inverse + R"~("}})~" + (members.empty() ? "" : ", " + members));
}

const std::string kSeconds = "$.controls.release.seconds";
// Faults in the heard seconds are expected at the seconds path; a bad setting or a round trip that
// does not close, at this one.
const std::string kInverse = "$.controls.release.inverse";

TEST(ReleaseInverse, Mappings) {
  struct Case {
    std::string seconds;
    std::string inverse;
    std::optional<DefinitionError> expected;
  };
  // The comparison is between heard values, not settings. With max(0.2, 0.65 * release), release
  // 0.05 is heard as 0.2 and inverts to about 0.308, a different setting, yet that is heard as 0.2
  // again, so the row passes. In the next row 0.1 comes back as 0.102 and is refused.
  const std::vector<Case> cases = {
      {"release * 2", "heard / 2", std::nullopt},
      {"max(0.2, 0.65 * release)", "heard / 0.65", std::nullopt},
      {"release * 2", "heard / 2 + 0.001",
       DefinitionError(15, kInverse,
                       "does not invert the release mapping: release 0.05 -> heard 0.1 -> setting "
                       "0.051000000000000004 -> heard 0.10200000000000001")},
      // Settings up to 4 pass (48 s heard); 10 gives 120 s.
      {"release * 12", "heard / 12",
       DefinitionError(5, kSeconds, "heard release 120 at release=10 is outside 0.001..=60")},
      {"release / 100", "heard * 100",
       DefinitionError(5, kSeconds, "heard release 0.0005 at release=0.05 is outside 0.001..=60")},
      {"1 / (release - 0.05)", "heard", DefinitionError(10, kSeconds, "not finite at release=0.05")},
      {"release * 2", "log(heard - 0.1)", DefinitionError(10, kInverse, "not finite at heard=0.1")},
      // A setting the release mapping cannot take back counts as not a number.
      {"pow(release, 0.5)", "heard - 1",
       DefinitionError(15, kInverse,
                       "does not invert the release mapping: release 0.05 -> heard 0.22360679774997896 -> setting "
                       "-0.7763932022500211 -> heard NaN")},
  };
  for (const Case& c : cases) {
    const auto r = make(c.seconds, c.inverse).check_release_inverse();
    if (c.expected) {
      ASSERT_FALSE(r.has_value()) << c.seconds << " / " << c.inverse;
      EXPECT_EQ(r.error(), *c.expected) << r.error().display();
    } else {
      EXPECT_TRUE(r.has_value()) << c.seconds << ": " << r.error().display();
    }
  }
}

std::vector<std::string> labels(const std::vector<ProbePoint>& grid) {
  std::vector<std::string> out;
  for (const ProbePoint& p : grid) out.push_back(p.label);
  return out;
}

TEST(ProbeGrid, FixedPoints) {
  CompiledInstrument inst = make("release", "heard");
  // The range is set directly on the compiled instrument; its two ends add the points velocity=0.2
  // and velocity=0.8 between the fixed 0 and 1.
  inst.velocity_range = {0.2, 0.8};
  const auto grid = probe_points(inst);
  // The order is part of the check, as the indices below depend on it: 1 default, 4 velocities, 6
  // keys, 2 b, 3 sample rates, 2 attacks, 2 releases and 2 combined points make 22.
  EXPECT_EQ(labels(grid),
            (std::vector<std::string>{"defaults", "velocity=0", "velocity=0.2", "velocity=0.8", "velocity=1", "key=0",
                                      "key=21", "key=36", "key=84", "key=108", "key=127", "b=0.05", "b=2", "sr=44100",
                                      "sr=96000", "sr=192000", "attack=0", "attack=2", "release=0.05", "release=10",
                                      "all minimum", "all maximum"}));
  const ProbePoint& base = grid[0];
  EXPECT_EQ(base.sample_rate, 48000);
  EXPECT_EQ(base.params.key, 60);
  EXPECT_EQ(base.params.velocity, 0.5);
  EXPECT_EQ(base.params.release, 0.7);
  EXPECT_EQ(base.params.brightness, 1);
  EXPECT_EQ(base.params.attack, 0.016);
  EXPECT_EQ(base.params.gain, 1);
  EXPECT_EQ(grid[15].sample_rate, 192000);
  // Moving the sample rate leaves the key at its default of 60; a point changes only the setting
  // it is labelled with.
  EXPECT_EQ(grid[15].params.key, 60);
  EXPECT_EQ(grid[10].params.key, 127);
  EXPECT_EQ(grid[12].params.brightness, 2);

  // The combined minimum includes the sample rate, 44100. Release and brightness bottom out at
  // 0.05, not at 0.
  const ProbePoint& low = grid[20];
  EXPECT_EQ(low.sample_rate, 44100);
  EXPECT_EQ(low.params.key, 0);
  EXPECT_EQ(low.params.velocity, 0);
  EXPECT_EQ(low.params.release, 0.05);
  EXPECT_EQ(low.params.brightness, 0.05);
  EXPECT_EQ(low.params.attack, 0);
  const ProbePoint& high = grid[21];
  EXPECT_EQ(high.params.key, 127);
  EXPECT_EQ(high.params.velocity, 1);
  EXPECT_EQ(high.params.release, 10);
  EXPECT_EQ(high.params.brightness, 2);
  EXPECT_EQ(high.params.attack, 2);
  // Onset and gain are not probed, so they hold the same value across the whole grid, the combined
  // points included.
  for (const ProbePoint& p : grid) {
    EXPECT_EQ(p.params.onset, 0) << p.label;
    EXPECT_EQ(p.params.gain, 1) << p.label;
  }
}

TEST(ProbeGrid, MacrosAndVariations) {
  const CompiledInstrument inst = make("release", "heard", R"("macros": [{"name": "pad_x", "default": 0.5},
      {"name": "drive", "min": -2, "max": 3}], "values": {"depth": 4},
      "variations": [{"name": "bright", "macros": {"drive": 2.5}, "values": {"depth": 9}}])");
  const auto grid = probe_points(inst);
  // To the 22 fixed points come two ends for each of the two macros and one for the variation.
  // These go in before the combined points, which move from 20 and 21 to 25 and 26.
  ASSERT_EQ(grid.size(), 22u + 4 + 1);
  const std::vector<std::string> all = labels(grid);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 20, all.end()),
            (std::vector<std::string>{"pad_x=0", "pad_x=1", "drive=-2", "drive=3", "variation bright", "all minimum",
                                      "all maximum"}));
  // Each macro point moves that macro alone.
  EXPECT_EQ(grid[20].controls.macros[0], 0);
  EXPECT_EQ(grid[20].controls.macros[1], -2);  // drive at its default, which is its min
  EXPECT_EQ(grid[23].controls.macros[1], 3);
  // pad_x stays at its declared default while drive is moved.
  EXPECT_EQ(grid[23].controls.macros[0], 0.5);
  // The variation point takes both its macros and its values, so drive is 2.5 and depth is 9.
  EXPECT_EQ(grid[24].controls.macros[1], 2.5);
  EXPECT_EQ(grid[24].controls.values[0], 9);
  // The array has eight slots; those with no macro stay 0 even at the combined points.
  EXPECT_EQ(grid[25].controls.macros, (std::array<double, 8>{0, -2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(grid[26].controls.macros, (std::array<double, 8>{1, 3, 0, 0, 0, 0, 0, 0}));
  // Declared values have no ends to probe, so depth leaves 4 only where the variation replaces it.
  for (const ProbePoint& p : grid) EXPECT_EQ(p.controls.values[0], p.label == "variation bright" ? 9 : 4) << p.label;
}

TEST(ProbeError, Messages) {
  Compiler compiler;
  const json::Value doc = *json::parse(R"({"cutoff": "hz * 4", "level": "v"})");
  // The two sites are compiled in this order so that index 0 is $.cutoff and index 1 is $.level,
  // the numbers the NoteErrors below refer to.
  const json::Obj root = *json::root(doc).map();
  (void)compiler.param(*root.req("cutoff"), kVoiceMask, Range::audible_to_nyquist());
  (void)compiler.param(*root.req("level"), kVoiceMask, Range::fixed(0, 4));
  CompiledInstrument inst;
  inst.params = compiler.params;

  struct Case {
    NoteError error;
    std::optional<DefinitionError> expected;
  };
  // A range fault is worded with the range's description, "10 Hz..=sr/2", not with bounds worked
  // out for a sample rate. An engine error yields no DefinitionError.
  const std::vector<Case> cases = {
      {NoteError::expression_fault(expr::Fault::ClampBounds, 1),
       DefinitionError(10, "$.level", "clamp lower bound exceeds upper bound at key=127")},
      {NoteError::expression_fault(expr::Fault::NonFinite, 1),
       DefinitionError(10, "$.level", "evaluates to NaN or infinity at key=127")},
      {NoteError::out_of_range(0, 50176),
       DefinitionError(5, "$.cutoff", "evaluates to 50176 at key=127, outside 10 Hz..=sr/2")},
      {NoteError::out_of_range(1, 4.5), DefinitionError(5, "$.level", "evaluates to 4.5 at key=127, outside 0..=4")},
      {NoteError::rule(1, "stage ends must increase (each after the one before)"),
       DefinitionError(5, "$.level", "stage ends must increase (each after the one before) (at key=127)")},
      {NoteError::engine_error(Error::InvalidSampleRate), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_error(inst, c.error, "key=127"), c.expected);
}

TEST(ProbeRand, ClearedOnEveryWayOut) {
  {
    // The inner block ends held's lifetime, so the check after it sees what the destructor left.
    const ProbeRand held(kProbeRandHigh);
    EXPECT_EQ(PROBE_RAND, 0.9999999999999998);
  }
  EXPECT_FALSE(PROBE_RAND.has_value());
  // A value just below 1, for expressions that read a random number at the top of its span.
  EXPECT_EQ(kProbeRandHigh, 1 - 0x1p-52);
}

}  // namespace
}  // namespace tesk::compile
