/*
 * Checks what a compiled instrument does at run time: filling the variable slots that a note's
 * expressions read, evaluating parameters within their ranges, and moving macros and variations.
 * Tests that need an instrument build it from JSON fragments through make. Control state lives
 * outside the instrument in a ControlValues that starts from default_controls() and is passed into
 * the calls, so one const instrument can serve many states. note_env turns a note plus that state
 * into variables, and eval reads such variables by slot number, which is why the tests below pin
 * slot numbers exactly.
 */
#include "instrument/compile/instrument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "instrument/compile/probe.h"
#include "tests/instrument/declared.h"

namespace tesk::compile {
namespace {

// An instrument with the macros, values, variations and controls of `members` and the extra
// parameters of `params`.
CompiledInstrument make(const std::string& members, const std::string& params = "{}") {
  // The joined text puts a comma straight after `members`, so `members` must hold at least one
  // complete JSON member and must not end in a comma.
  return test::declared(members + R"(, "p": )" + params);
}

// These three expressions take parameter indexes 0 to 2, which pushes the entries of "p" to 3 and
// up in the Eval tests.
const std::string kControls =
    R"("controls": {"attack": {"seconds": "attack * 2"}, "release": {"seconds": "release * 2", "inverse": "heard / 2"}})";

// Release, brightness and attack get three different values, so a mix-up between their slots shows
// up as a wrong number.
VoiceParams note(double key, double velocity = 0.5, double onset = 0) {
  VoiceParams p;
  p.key = key;
  p.velocity = velocity;
  p.onset = onset;
  p.release = 0.7;
  p.brightness = 1.25;
  p.attack = 0.016;
  return p;
}

TEST(NoteEnv, Slots) {
  // b_level is written before a_level on purpose: slots 22 and 23 must follow key order, not the
  // order in the text.
  CompiledInstrument inst = make(R"("macros": [{"name": "tone", "default": 0.25}, {"name": "k1"}],
      "values": {"b_level": 3, "a_level": 2}, )" + kControls);
  // With this range, velocity 1.0 reaches expressions as 0.8, and velocity 0 as 0.2 in the last
  // call on this instrument at key 72.
  inst.velocity_range = {0.2, 0.8};
  ControlValues controls = inst.default_controls();
  const expr::Variables vars = inst.note_env(note(72, 1.0), controls, 44100, 523.25);
  EXPECT_EQ(vars[0], 0.8);
  EXPECT_EQ(vars[1], 72);
  EXPECT_EQ(vars[2], 523.25);
  // Key position between 36 and 84: (72 - 36) / 48 = 0.75.
  EXPECT_EQ(vars[3], 0.75);
  EXPECT_EQ(vars[4], 1.25);
  EXPECT_EQ(vars[5], 44100);
  EXPECT_EQ(vars[6], 0.016);
  EXPECT_EQ(vars[7], 0.7);
  EXPECT_EQ(vars[9], 0);
  EXPECT_EQ(vars[10], 0);
  // Macros start at slot 14 in declaration order. Eight slots are set aside for them, so values
  // begin at 14 + 8 = 22 however many macros exist. k1 has no default and reads 0.
  EXPECT_EQ(vars[14], 0.25);
  EXPECT_EQ(vars[15], 0);
  // Values in key order: a_level, then b_level.
  EXPECT_EQ(vars[22], 2);
  EXPECT_EQ(vars[23], 3);
  // Slots past the two declared values stay 0 instead of holding leftovers.
  EXPECT_EQ(vars[38], 0);
  EXPECT_EQ(vars[39], 0);
  EXPECT_EQ(inst.note_env(note(72, 0), controls, 44100, 1)[0], 0.2);

  struct Pitch {
    double key;
    double pitch_t;
  };
  // Keys below 36 and above 84 are held at 0 and 1, so the position never leaves that range; key
  // 60 gives 24 / 48 = 0.5.
  for (const Pitch& p : std::vector<Pitch>{{0, 0}, {36, 0}, {60, 0.5}, {84, 1}, {127, 1}}) {
    EXPECT_EQ(inst.note_env(note(p.key), controls, 48000, 1)[3], p.pitch_t) << p.key;
  }
}

// The random slots 11 to 13 depend on key and onset frame alone, so replaying a note gives the
// same numbers. The changed velocity in `same` shows that velocity takes no part.
TEST(NoteEnv, RandomNumbers) {
  const CompiledInstrument inst = make(kControls);
  const ControlValues controls = inst.default_controls();
  // Frame 24000, a quarter frame into it, and frame 24001 (half frames keep floor() off the edges).
  const double frame = 1.0 / 48000;
  const auto a = inst.note_env(note(60, 0.5, 0.5), controls, 48000, 1);
  const auto same = inst.note_env(note(60, 0.9, 0.5 + frame / 4), controls, 48000, 1);
  const auto later = inst.note_env(note(60, 0.5, 0.5 + 1.5 * frame), controls, 48000, 1);
  const auto other_key = inst.note_env(note(61, 0.5, 0.5), controls, 48000, 1);
  for (std::size_t slot = 11; slot <= 13; ++slot) {
    EXPECT_EQ(a[slot], same[slot]) << slot;
    EXPECT_NE(a[slot], later[slot]) << slot;
    EXPECT_NE(a[slot], other_key[slot]) << slot;
    EXPECT_GE(a[slot], 0);
    EXPECT_LT(a[slot], 1);
  }
  EXPECT_NE(a[11], a[12]);
  EXPECT_NE(a[12], a[13]);
  // The key hash follows the key alone.
  EXPECT_EQ(a[8], later[8]);
  EXPECT_NE(a[8], other_key[8]);
  EXPECT_GE(a[8], 0);
  EXPECT_LT(a[8], 1);
  // Slot 8 is the public key_hash of the key, so code outside note_env can compute the same
  // number.
  EXPECT_EQ(a[8], key_hash(60));

  // Key 0 at frame 0 seeds the generator with 0: the first three SplitMix64 outputs from state 0.
  const auto zero = inst.note_env(note(0), controls, 48000, 1);
  // Shifting right by 11 keeps the top 53 bits, which a double holds exactly, and scaling by 2^-53
  // puts them in [0, 1). Nothing is rounded, so exact comparison works.
  EXPECT_EQ(zero[11], static_cast<double>(0xE220A8397B1DCDAFull >> 11) * 0x1p-53);
  EXPECT_EQ(zero[12], static_cast<double>(0x6E789E6AA1B965F4ull >> 11) * 0x1p-53);
  EXPECT_EQ(zero[13], static_cast<double>(0x06C45D188009454Full >> 11) * 0x1p-53);

  // Onsets whose frame is not finite or beyond 64 bits still give numbers.
  for (const double onset : {std::nan(""), 1e300, -1e300}) {
    // A NaN result would fail both comparisons, so this check also proves that the draw is a real
    // number.
    const auto v = inst.note_env(note(60, 0.5, onset), controls, 48000, 1);
    EXPECT_TRUE(v[11] >= 0 && v[11] < 1) << onset;
  }

  // While PROBE_RAND holds a value, it replaces all three draws. It outlives the call, so it must
  // be reset before any other note is computed; the last line confirms that the seeded numbers are
  // back.
  PROBE_RAND = 0.0;
  const auto probed = inst.note_env(note(60), controls, 48000, 1);
  PROBE_RAND.reset();
  EXPECT_EQ(probed[11], 0);
  EXPECT_EQ(probed[12], 0);
  EXPECT_EQ(probed[13], 0);
  EXPECT_EQ(inst.note_env(note(60, 0.5, 0.5), controls, 48000, 1)[11], a[11]);
}

TEST(Eval, RangesFaultsAndStrictness) {
  const CompiledInstrument inst = make(kControls, R"({"nyquist": "hz * 100", "level": "1 / v", "wide": "v * 8"})");
  // The text lists nyquist first, but indexes follow key order: level, nyquist, wide.
  const std::size_t level = 3, nyquist = 4, wide = 5;  // after the three control parameters, in key order
  expr::Variables vars{};
  vars[2] = 300;
  // hz is 300, so the expression gives 30000, above half the sample rate. The lenient call clamps
  // to 24000, while the strict call refuses and reports the unclamped 30000.
  EXPECT_EQ(inst.eval(nyquist, vars, false, 48000), 24000.0);
  EXPECT_EQ(inst.eval(nyquist, vars, true, 48000), std::unexpected(NoteError::out_of_range(nyquist, 30000)));
  EXPECT_EQ(inst.eval_unclamped(nyquist, vars), 30000.0);
  vars[2] = 0.05;  // 5 Hz: below the audible floor
  EXPECT_EQ(inst.eval(nyquist, vars, false, 48000), 10.0);
  // At rate 10 the upper end is 5, below the floor of 10.
  EXPECT_EQ(inst.eval(nyquist, vars, false, 10), 5.0);  // an empty range gives its upper end

  // v is still 0, so 1 / v is not finite. A fault is an error even in lenient mode, since there is
  // no number to clamp.
  EXPECT_EQ(inst.eval(level, vars, false, 48000), std::unexpected(NoteError::expression_fault(expr::Fault::NonFinite, level)));
  vars[0] = 0.25;
  EXPECT_EQ(inst.eval(level, vars, true, 48000), 4.0);
  EXPECT_EQ(inst.eval(wide, vars, true, 48000), 2.0);
  vars[0] = 1;
  // 1 * 8 = 8 is over this parameter's upper limit of 4: clamped when lenient, refused with the
  // raw 8 when strict.
  EXPECT_EQ(inst.eval(wide, vars, false, 48000), 4.0);
  EXPECT_EQ(inst.eval(wide, vars, true, 48000), std::unexpected(NoteError::out_of_range(wide, 8)));
}

// Engine errors keep their own code in the status byte, such as 7 for NotPrepared. Expression
// faults, range errors and rule errors all become 1, so the parameter index and the reason survive
// only in the NoteError itself.
TEST(NoteError, StatusBytes) {
  EXPECT_EQ(NoteError::engine_error(Error::InvalidSampleRate).status(), 0);
  EXPECT_EQ(NoteError::engine_error(Error::NotPrepared).status(), 7);
  EXPECT_EQ(NoteError::expression_fault(expr::Fault::ClampBounds, 3).status(), 1);
  EXPECT_EQ(NoteError::out_of_range(3, 9).status(), 1);
  EXPECT_EQ(NoteError::rule(3, "stage ends must increase").status(), 1);
}

TEST(ControlState, MacrosAndVariations) {
  const CompiledInstrument inst = make(R"("macros": [{"name": "tone", "default": 0.25}, {"name": "drive", "min": -1, "max": 3}],
      "values": {"depth": 5, "attack_level": 1},
      "variations": [{"name": "bright", "macros": {"tone": 0.9}, "values": {"depth": 12}},
                     {"name": "plain"}], )" + kControls);
  ControlValues controls = inst.default_controls();
  // drive names no default and starts at its minimum, -1. The six undeclared macros hold 0.
  EXPECT_EQ(controls.macros, (std::array<double, 8>{0.25, -1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(controls.values[0], 1);  // attack_level
  EXPECT_EQ(controls.values[1], 5);  // depth

  // Out-of-range settings are clamped and still succeed: 2.5 becomes 1 for tone, which declares no
  // limits, and -7 becomes -1 for drive.
  ASSERT_TRUE(inst.set_macro(controls, "tone", 2.5).has_value());
  EXPECT_EQ(controls.macros[0], 1);
  ASSERT_TRUE(inst.set_macro(controls, "drive", -7).has_value());
  EXPECT_EQ(controls.macros[1], -1);
  ASSERT_TRUE(inst.set_macro(controls, "drive", 2).has_value());
  // A refused change must leave the state untouched, so the snapshot is compared after all three
  // failures. Macro names are case-sensitive.
  const ControlValues before = controls;
  EXPECT_EQ(inst.set_macro(controls, "tone", INFINITY), std::unexpected(ControlError{ControlError::Kind::NonFinite, {}}));
  EXPECT_EQ(inst.set_macro(controls, "tone", NAN).error().display(), "macro value must be finite");
  EXPECT_EQ(inst.set_macro(controls, "Tone", 0.5), std::unexpected(ControlError{ControlError::Kind::UnknownMacro, "Tone"}));
  EXPECT_EQ(controls, before);
  EXPECT_EQ(inst.macro_value(controls, "drive"), 2.0);
  // depth is a value, not a macro, so the lookup finds nothing.
  EXPECT_EQ(inst.macro_value(controls, "depth"), std::nullopt);

  // A variation starts from the defaults: the moved drive returns to its default.
  ASSERT_TRUE(inst.apply_variation(controls, "bright").has_value());
  EXPECT_EQ(controls.macros[0], 0.9);
  EXPECT_EQ(controls.macros[1], -1);
  EXPECT_EQ(controls.values[1], 12);
  EXPECT_EQ(controls.values[0], 1);
  const ControlValues bright = controls;
  EXPECT_EQ(inst.apply_variation(controls, "dark"),
            std::unexpected(ControlError{ControlError::Kind::UnknownVariation, "dark"}));
  EXPECT_EQ(controls, bright);
  // plain overrides nothing, so applying it is a full reset, wiping what bright had set.
  ASSERT_TRUE(inst.apply_variation(controls, "plain").has_value());
  EXPECT_EQ(controls, inst.default_controls());

  // Macro slots keep declaration order, unlike values, which are sorted by key.
  EXPECT_EQ(inst.macro_slots(), (std::vector<std::pair<std::string, std::size_t>>{{"tone", 14}, {"drive", 15}}));
}

TEST(Readouts, ReleaseAndAttack) {
  const CompiledInstrument inst = make(
      R"~("controls": {"attack": {"seconds": "attack * 3"}, "release": {"seconds": "release * 2", "inverse": "1 / (heard - 1)"}})~");
  // Plain evaluation of the attack expression: 0.5 * 3 = 1.5.
  EXPECT_EQ(inst.heard_attack(0.5), 1.5);
  EXPECT_EQ(inst.heard_release(0.7), 1.4);
  // release_time always yields a usable length: both 0 and NaN come back as 0.1.
  EXPECT_EQ(inst.release_time(0), 0.1);
  EXPECT_EQ(inst.release_time(1000), 2.0);
  EXPECT_EQ(inst.release_time(NAN), 0.1);
  // The inverse maps a heard time back to the setting: 1 / (3 - 1) = 0.5. The display form is a
  // thousand times that, 500.
  EXPECT_EQ(inst.release_setting(3), 0.5);
  EXPECT_EQ(inst.release_from_display(3), 500.0);
  // A readout whose expression faults gives nothing.
  EXPECT_EQ(inst.release_setting(1), std::nullopt);
  EXPECT_EQ(inst.release_from_display(1), std::nullopt);
}

TEST(Eval, IndexOutsideTheInstrumentStops) {
  const CompiledInstrument inst = make(kControls);
  // A bad index is a caller's bug, so it ends the process instead of returning a NoteError. The
  // death test runs the call in a child process, which lets the remaining tests go on.
  EXPECT_DEATH((void)inst.eval(99, expr::Variables{}, false, 48000), "internal error: parameter index outside the instrument");
}

}  // namespace
}  // namespace tesk::compile
