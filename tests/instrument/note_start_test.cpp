/*
 * These tests turn instrument texts into CompiledInstrument values and check how they start notes,
 * what refusals they return and what sound results. Tests that make sound or start voices build a
 * fresh engine, since pools, voices and the clock live there and would carry over. The usual path
 * is compile, prepare, start, then render, and the order matters: some instruments refuse to start
 * unprepared and refuse preparation after the first frame. Other tests query the instrument alone
 * for its envelope or start values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/engine.h"
#include "instrument/compile/compile.h"
#include "instrument/registry.h"
#include "tests/instrument/declared.h"
#include "tests/support/alloc_counter.h"

namespace tesk::compile {
namespace {

constexpr double kRate = 48000;

CompiledInstrument shipped(std::string_view text) {
  // ASSERT macros need a void function, so a compile failure is recorded with EXPECT and an empty
  // instrument is returned, letting the caller run on.
  auto r = compile(text);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r ? *std::move(r) : CompiledInstrument{};
}

CompiledInstrument glass() { return shipped(*registry::bundled("glass")); }

std::unique_ptr<InstrumentEngine> engine() { return *InstrumentEngine::boxed(kRate); }

// Later expectations depend on these values: velocity 0.8 sets the envelope level in
// VoiceEnvelope, and attack 0.016, release 0.7 and brightness 1 are what BusStartValues expects to
// survive.
VoiceParams note(double key, double onset = 0) {
  VoiceParams p;
  p.key = key;
  p.velocity = 0.8;
  p.onset = onset;
  p.release = 0.7;
  p.brightness = 1;
  p.gain = 1;
  p.attack = 0.016;
  return p;
}

// Keeps only the left channel. Rendering advances the engine, so a second call continues where the
// first stopped.
std::vector<float> render(InstrumentEngine& e, std::size_t frames) {
  std::vector<float> left(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    std::array<float, 2> f{};
    EXPECT_EQ(e.render_frame(f), STATUS_SUCCESS);
    left[i] = f[0];
  }
  return left;
}

// The amplitude of the component at `hz` over `count` samples from `first`.
double amplitude(const std::vector<float>& x, std::size_t first, std::size_t count, double hz) {
  // Correlates the window with a cosine and a sine, so the result doesn't depend on the
  // component's phase. A sine of amplitude A sums to about A * count / 2, hence the factor 2 /
  // count. This is exact when the window holds whole cycles: 4800 samples hold 44 cycles of 440
  // Hz.
  double re = 0, im = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(n) / kRate;
    re += x[first + n] * std::cos(phase);
    im -= x[first + n] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(count);
}

TEST(NoteStart, GlassSoundsItsModes) {
  const CompiledInstrument g = glass();
  auto e = engine();
  ASSERT_EQ(g.prepare(*e, {}), STATUS_SUCCESS);
  const ControlValues controls = g.default_controls();
  ASSERT_EQ(g.start(*e, 1, note(69), controls, 0, 0), STATUS_SUCCESS);
  const std::vector<float> out = render(*e, 2 * static_cast<std::size_t>(kRate));

  // The strongest component between 300 and 600 Hz is the note's 440 Hz.
  const std::size_t second = static_cast<std::size_t>(kRate);
  double best = 0, best_hz = 0;
  // A one-second window separates whole-hertz components, so steps of 1 Hz are enough, and whole
  // numbers are exact in a double, which allows the equality check below.
  for (double hz = 300; hz <= 600; hz += 1) {
    const double a = amplitude(out, 0, second, hz);
    if (a > best) best = a, best_hz = hz;
  }
  EXPECT_EQ(best_hz, 440);

  // The first mode falls to its floor (1e-5) at its decay: over one second its amplitude shrinks
  // by (1e-5 / level)^(1 / decay).
  const auto profile = g.profile(note(69), controls, kRate);
  ASSERT_TRUE(profile.has_value());
  const instrument::Source& mode = profile->sources[0];
  EXPECT_EQ(mode.decay, 5.0);
  // With a level of 1 and a decay of 5 s this would be (1e-5)^(1/5) = 0.1, a tenth left after each
  // second.
  const double expected = std::pow(1e-5 / std::fabs(mode.level), 1.0 / mode.decay);
  const std::size_t window = static_cast<std::size_t>(kRate / 10);
  // The windows start at 0.5 s and 1.5 s, exactly one second apart to match `expected`. The later
  // one ends at sample 76800, inside the 96000 rendered.
  const double early = amplitude(out, second / 2, window, 440);
  const double late = amplitude(out, second / 2 + second, window, 440);
  EXPECT_NEAR(late / early, expected, expected * 0.03);
  // The second mode (2.002, decay 2.2 s) falls faster than the first.
  const double hz2 = 440 * 2.002;
  EXPECT_LT(amplitude(out, second / 2 + second, window, hz2) / amplitude(out, second / 2, window, hz2), expected);
}

TEST(NoteStart, StartingNotesAllocatesNothing) {
  std::vector<CompiledInstrument> instruments;
  instruments.push_back(glass());
  for (const std::string_view id : suite::ids()) instruments.push_back(shipped(*suite::suite(id)));
  auto e = engine();
  for (const CompiledInstrument& inst : instruments) ASSERT_EQ(inst.prepare(*e, {}), STATUS_SUCCESS);
  std::vector<ControlValues> controls;
  for (const CompiledInstrument& inst : instruments) controls.push_back(inst.default_controls());

  // Counting begins here, after compiling, preparing and filling the vectors, all of which may
  // allocate. Anything added below must not allocate.
  tesk::test::AllocationScope scope;
  VoiceId id = 1;
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < instruments.size(); ++i) {
      // The onset is the engine's current time, so each note starts now rather than in the past.
      // Keys stay within 40 to 87.
      const VoiceParams p = note(40.0 + static_cast<double>(id % 48), static_cast<double>(e->clock()) / kRate);
      const std::uint8_t started = instruments[i].start(*e, id++, p, controls[i], 0, 0);
      // Voices pile up over the rounds, so a full engine is an accepted answer; that refusal must
      // not allocate either.
      EXPECT_TRUE(started == STATUS_SUCCESS || started == status(Error::Capacity)) << int(started);
      (void)instruments[i].live_values(p, controls[i], kRate);
      (void)instruments[i].mono(p, controls[i], kRate);
      std::array<float, 2> f{};
      for (int n = 0; n < 64; ++n) e->render_frame(f);
    }
  }
  EXPECT_EQ(scope.count(), 0u);
}

TEST(NoteStart, FamilyWithoutItsPlan) {
  CompiledInstrument other = glass();
  // Swaps the active plan for an empty one of another family while the rest of the instrument
  // still describes glass.
  other.plan.emplace<static_cast<std::size_t>(Family::Tine)>();
  auto e = engine();
  const ControlValues controls = other.default_controls();
  EXPECT_EQ(other.profile(note(60), controls, kRate), std::unexpected(status(Error::InvalidParameter)));
  EXPECT_EQ(other.start(*e, 1, note(60), controls, 0, 0), status(Error::InvalidParameter));
  EXPECT_FALSE(e->state(1).has_value());
  const auto live = other.live_values(note(60), controls, kRate);
  ASSERT_TRUE(live.has_value());
  // The outer value reports success and the inner one is empty: a mismatched plan gives no live
  // values, but it isn't an error here, unlike in profile and start.
  EXPECT_FALSE(live->has_value());
  EXPECT_EQ(other.mono(note(60), controls, kRate), false);
}

TEST(NoteStart, EngineRefusalsPassThrough) {
  const CompiledInstrument g = glass();
  auto e = engine();
  const ControlValues controls = g.default_controls();
  ASSERT_EQ(g.start(*e, 7, note(60), controls, 0, 0), STATUS_SUCCESS);
  // The key differs from the first note's, so the refusal rests on the id 7 alone.
  EXPECT_EQ(g.start(*e, 7, note(62), controls, 0, 0), status(Error::DuplicateVoice));
  // Id 8 is unused and the key is valid, leaving the last argument, 27, as the cause.
  EXPECT_EQ(g.start(*e, 8, note(62), controls, 0, 27), status(Error::InvalidParameter));
  // A note whose start values are unusable is refused by the plan before the engine sees it.
  EXPECT_EQ(g.start(*e, 9, note(std::nan("")), controls, 0, 0), status(Error::InvalidParameter));
  EXPECT_FALSE(e->state(9).has_value());
}

TEST(NoteStart, Preparation) {
  const CompiledInstrument g = glass();
  // Glass reads no wave tables and needs no pool.
  EXPECT_FALSE(g.needs_waveforms());
  EXPECT_EQ(g.noise_frames(48000), 0u);
  const auto burst = g.prepared_burst({}, 48000);
  ASSERT_TRUE(burst.has_value());
  EXPECT_FALSE(burst->has_value());

  const CompiledInstrument bass = shipped(*suite::suite("tesk-bass"));
  {
    auto e = engine();
    EXPECT_EQ(bass.prepare(*e, {}), STATUS_SUCCESS);
    EXPECT_EQ(bass.prepare(*e, {}), STATUS_SUCCESS);  // already there
    ASSERT_EQ(bass.start(*e, 1, note(40), bass.default_controls(), 0, 0), STATUS_SUCCESS);
  }
  {
    // A partials voice without its pool cannot start; the pool cannot come once rendering began.
    auto e = engine();
    EXPECT_EQ(bass.start(*e, 1, note(40), bass.default_controls(), 0, 0), status(Error::NotPrepared));
    // A single frame is enough to count as having started.
    render(*e, 1);
    EXPECT_EQ(bass.prepare(*e, {}), status(Error::PreparationAfterStart));
    // Glass has nothing to prepare, so its call succeeds even after rendering began.
    EXPECT_EQ(g.prepare(*e, {}), STATUS_SUCCESS);
  }
}

TEST(NoteStart, VoiceEnvelope) {
  CompiledInstrument g = glass();
  const ControlValues controls = g.default_controls();
  const auto plain = g.voice_envelope(note(60), controls, 0, kRate);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->second);
  // At velocity 0.8 this is 0.536. The attack below is 0.004, not the 0.016 the note carries.
  EXPECT_DOUBLE_EQ(plain->first.level, 0.28 + 0.32 * 0.8);
  EXPECT_EQ(plain->first.attack, 0.004);

  json::Value doc = *json::parse(*registry::bundled("glass"));
  // Placed second in the chain, behind its first entry. The tremolo turns the flag returned beside
  // the envelope from false to true.
  doc["voice"]["chain"].insert(doc["voice"]["chain"].begin() + 1,
                               json::Value{{"type", "tremolo"}, {"rate", 5}, {"base", 1}, {"depth", 0.1}});
  const auto tremolo = compile_value(doc)->voice_envelope(note(60), controls, 0, kRate);
  ASSERT_TRUE(tremolo.has_value());
  EXPECT_TRUE(tremolo->second);
}

TEST(BusStartValues, DefaultsAndOverrides) {
  // The base every bus starts from.
  VoiceParams base = note(60);
  base.velocity = 0.7;
  const std::string controls =
      R"("controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"},
          "defaults": {"attack_ms": 5, "release_ms": 800, "brightness": 17000, "reverb": 0.3}})";
  const CompiledInstrument with = test::declared(controls);
  const VoiceParams v = sound::voice_params(with, base);
  // Defaults in milliseconds arrive in seconds: 5 becomes 0.005 and 800 becomes 0.8. Key and
  // velocity still come from the base.
  EXPECT_EQ(v.attack, 0.005);
  EXPECT_EQ(v.release, 0.8);
  EXPECT_EQ(v.brightness, 2);
  EXPECT_EQ(v.gain, 1);
  EXPECT_EQ(v.key, 60);
  EXPECT_EQ(v.velocity, 0.7);

  // The overrides are attack, release and brightness in that order. An empty one falls back to the
  // instrument's default, so attack stays 0.005.
  const VoiceParams over = sound::voice_params(with, base, {std::nullopt, 3.0, 0.5});
  EXPECT_EQ(over.attack, 0.005);
  EXPECT_EQ(over.release, 3.0);
  EXPECT_EQ(over.brightness, 0.5);

  // Without defaults the base's values stay.
  const VoiceParams plain = sound::voice_params(glass(), base);
  EXPECT_EQ(plain.attack, 0.016);
  EXPECT_EQ(plain.release, 0.7);
  EXPECT_EQ(plain.brightness, 1);
}

}  // namespace
}  // namespace tesk::compile
