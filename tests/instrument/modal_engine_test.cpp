#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/engine.h"
#include "instrument/compile/compile.h"
#include "instrument/registry.h"

namespace tesk::compile {
namespace {

constexpr double kRate = 48000;

// The magnitude of a Hann-windowed signal's spectrum at `hz`.
double magnitude(const std::vector<float>& x, double hz) {
  double re = 0, im = 0;
  const double n = static_cast<double>(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n);
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
    re += w * x[i] * std::cos(phase);
    im -= w * x[i] * std::sin(phase);
  }
  return std::hypot(re, im);
}

// The frequency of the strongest spectrum line between lo and hi: a scan by hertz, then by
// twentieths of a hertz around the best.
double strongest(const std::vector<float>& x, double lo, double hi) {
  const auto scan = [&](double from, double to, double step) {
    double best = from, peak = -1;
    for (double hz = from; hz <= to; hz += step) {
      if (const double m = magnitude(x, hz); m > peak) {
        peak = m;
        best = hz;
      }
    }
    return best;
  };
  const double coarse = scan(lo, hi, 1.0);
  return scan(coarse - 1.0, coarse + 1.0, 0.05);
}

struct Played {
  std::uint8_t status = 0;
  std::vector<float> tone;  // mono, from 0.1 s after the onset for 0.5 s
};

Played play(const CompiledInstrument& instrument, double key) {
  Played out;
  auto engine = InstrumentEngine::boxed(kRate);
  EXPECT_TRUE(engine.has_value());
  EXPECT_EQ(instrument.prepare(**engine, {}), STATUS_SUCCESS);
  VoiceParams base;
  base.key = key;
  base.velocity = 0.8;
  base.release = 0.7;
  base.brightness = 1;
  base.attack = 0.016;
  const VoiceParams params = sound::voice_params(instrument, base);
  out.status = instrument.start(**engine, 1, params, instrument.default_controls(), 0, 9);
  if (out.status != STATUS_SUCCESS) return out;
  std::array<float, 2> frame{};
  for (std::size_t i = 0; i < static_cast<std::size_t>(0.6 * kRate); ++i) {
    EXPECT_EQ((*engine)->render_frame(frame), STATUS_SUCCESS);
    if (i >= static_cast<std::size_t>(0.1 * kRate)) out.tone.push_back(0.5f * (frame[0] + frame[1]));
  }
  return out;
}

// A ladder patch, a partials patch and a bowed patch compile and sound at their notes' pitch.
TEST(ModalEngine, PatchesSoundAtPitch) {
  struct Case {
    std::string_view id;
    double key;
    double tolerance;  // relative
  };
  const std::vector<Case> cases = {
      {"tesk-synth", 57, 0.01},  // three saws detuned by 6 cents beat into one line
      {"tesk-bass", 40, 0.003},
      {"tesk-strings", 62, 0.003},
  };
  for (const Case& c : cases) {
    const auto text = suite::suite(c.id);
    ASSERT_TRUE(text.has_value()) << c.id;
    const auto instrument = compile(*text);
    ASSERT_TRUE(instrument.has_value()) << c.id << ": " << instrument.error().display();
    const Played played = play(*instrument, c.key);
    ASSERT_EQ(played.status, STATUS_SUCCESS) << c.id;

    double energy = 0;
    for (const float s : played.tone) energy += static_cast<double>(s) * s;
    EXPECT_GT(std::sqrt(energy / static_cast<double>(played.tone.size())), 1e-3) << c.id;
    const double f = 440.0 * std::exp2((c.key - 69) / 12.0);
    const double found = strongest(played.tone, 0.8 * f, 1.25 * f);
    EXPECT_NEAR(found / f, 1.0, c.tolerance) << c.id << " at " << found << " Hz, wanted " << f;
    // Neither an octave below nor a fifth above carries the tone.
    const double at = magnitude(played.tone, found);
    EXPECT_LT(magnitude(played.tone, 0.5 * f), 0.25 * at) << c.id;
    EXPECT_LT(magnitude(played.tone, 1.5 * f), 0.5 * at) << c.id;
  }
}

}  // namespace
}  // namespace tesk::compile
