// The eleven shipped patches as a musician meets them: each document compiles, plays a phrase
// cleanly, answers every one of its five controls and is in tune.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/catalog.h"
#include "dsp/biquad.h"
#include "dsp/compressor.h"
#include "dsp/engine.h"
#include "dsp/spectrum.h"
#include "instrument/chain/compiled.h"
#include "instrument/compile/compile.h"
#include "instrument/registry.h"

namespace tesk {
namespace {

constexpr double kRate = 48000.0;
constexpr std::array<const char*, 5> kMacros = {"pad_x", "pad_y", "k1", "k2", "k3"};
using Controls = std::array<double, 5>;

struct Stereo {
  std::vector<float> left, right;
};

struct Event {
  double at;  // seconds
  bool on;
  std::uint8_t key, velocity;
};

// A chord and a run of eight notes at each velocity, one after the other.
std::vector<Event> phrase(std::initializer_list<std::uint8_t> velocities) {
  std::vector<Event> events;
  double t = 0.0;
  for (std::uint8_t v : velocities) {
    for (std::uint8_t key : {48, 55, 60, 64}) {
      events.push_back({t, true, key, v});
      events.push_back({t + 0.5, false, key, 0});
    }
    const std::array<std::uint8_t, 8> run = {60, 62, 64, 65, 67, 69, 71, 72};
    for (std::size_t i = 0; i < run.size(); ++i) {
      const double on = t + 0.6 + 0.09 * static_cast<double>(i);
      events.push_back({on, true, run[i], v});
      events.push_back({on + 0.08, false, run[i], 0});
    }
    t += 1.35;
  }
  std::ranges::stable_sort(events, {}, &Event::at);
  return events;
}

const compile::CompiledInstrument& instrument(std::size_t patch) {
  static const std::vector<compile::CompiledInstrument> all = [] {
    std::vector<compile::CompiledInstrument> compiled;
    for (const catalog::Patch& p : catalog::PATCHES) compiled.push_back(*compile::compile(*suite::suite(p.id)));
    return compiled;
  }();
  return all.at(patch);
}

bool on_axes(std::size_t patch) { return catalog::PATCHES[patch].id == "tesk-phase-77"; }

compile::ControlValues macros(const compile::CompiledInstrument& ci, const Controls& c) {
  compile::ControlValues values = ci.default_controls();
  for (std::size_t slot = 0; slot < c.size(); ++slot) EXPECT_TRUE(ci.set_macro(values, kMacros[slot], c[slot]));
  return values;
}

// Plays the events through the patch as its bus does: the compiled instrument's notes in a fresh
// engine, then the bus gain, lowpass, compressor and trim, then the effect chain, with the five
// controls reaching the macros, or the pads and the release of the patch that plays on axes.
Stereo play(std::size_t patch, const Controls& c, const std::vector<Event>& events, double seconds) {
  const compile::CompiledInstrument& ci = instrument(patch);
  auto engine = std::move(*InstrumentEngine::boxed(kRate));
  EXPECT_EQ(engine->prepare_routing(1), 255);
  EXPECT_EQ(ci.prepare(*engine, std::vector<double>(ci.noise_frames(kRate), 0.5)), 255);

  compile::ControlValues controls = ci.default_controls();
  VoiceParams base = sound::voice_params(ci, {60, 0.7, 0, 0.7, 1, 1, 0.016});
  chain::ChainInputs inputs = ci.chain->default_inputs();
  if (on_axes(patch)) {
    inputs.axes = {{{c[0], c[1]}, {c[2], c[3]}}};
    base.release = c[4] <= 0.5 ? 1.3 * c[4] + 0.05 : (c[4] - 0.5) + 0.7;
  } else {
    controls = macros(ci, c);
    std::ranges::copy(controls.macros, inputs.macros.begin());
  }
  auto effects = std::move(*ci.chain->prepare(kRate, inputs, chain::NoFiles{}));
  auto squeeze = *compressor::Compressor::create(ci.bus.compressor, kRate);
  const auto lowpass = *ci.bus.lowpass_coefficients(kRate);
  std::array<biquad::Biquad, 2> filters;
  if (lowpass) filters.fill(biquad::Biquad(*lowpass));

  const auto total = static_cast<std::size_t>(seconds * kRate);
  Stereo out{std::vector<float>(total), std::vector<float>(total)};
  std::vector<std::pair<std::uint8_t, VoiceId>> sounding;
  VoiceId next = 1;
  auto event = events.begin();
  for (std::size_t frame = 0; frame < total; ++frame) {
    for (; event != events.end() && event->at * kRate <= static_cast<double>(frame); ++event) {
      if (event->on) {
        VoiceParams params = base;
        params.key = event->key;
        params.velocity = event->velocity / 127.0;
        params.onset = static_cast<double>(frame) / kRate;
        EXPECT_EQ(ci.start(*engine, next, params, controls, 0, 9), 255);
        sounding.emplace_back(event->key, next++);
      } else if (auto held = std::ranges::find(sounding, event->key, &std::pair<std::uint8_t, VoiceId>::first);
                 held != sounding.end()) {
        Command release;
        release.kind = Command::Kind::Release;
        release.id = held->second;
        engine->command(release);
        sounding.erase(held);
      }
    }
    std::array<float, 2> voices{};
    EXPECT_EQ(engine->render_frame(voices), 255);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      voices[ch] *= static_cast<float>(ci.bus.gain);
      if (lowpass) voices[ch] = static_cast<float>(filters[ch].process(voices[ch]));
    }
    const compressor::Frame bus = squeeze.process(voices);
    const auto trim = static_cast<float>(ci.bus.trim);
    const chain::Frame f = effects->process({bus[0] * trim, bus[1] * trim}, {});
    out.left[frame] = f.left;
    out.right[frame] = f.right;
  }
  return out;
}

Controls defaults(std::size_t patch) {
  Controls c{};
  std::ranges::copy(catalog::PATCHES[patch].defaults, c.begin());
  return c;
}

std::vector<double> mid(const Stereo& s, double from, double to) {
  std::vector<double> m;
  for (auto i = static_cast<std::size_t>(from * kRate); i < static_cast<std::size_t>(to * kRate); ++i)
    m.push_back(0.5 * (static_cast<double>(s.left[i]) + s.right[i]));
  return m;
}

std::vector<double> side(const Stereo& s) {
  std::vector<double> d(s.left.size());
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = 0.5 * (static_cast<double>(s.left[i]) - s.right[i]);
  return d;
}

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1.0;
      for (std::size_t j = 0; j < len / 2; ++j, w *= step) {
        const std::complex<double> u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
      }
    }
  }
}

double hann(std::size_t i, std::size_t n) {
  return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
}

// The power spectrum: Welch's average of Hann-windowed frames of 8192 samples, 5.9 Hz apart.
constexpr std::size_t kFrame = 8192;
constexpr double kBin = kRate / kFrame;

std::vector<double> power(const std::vector<double>& x) {
  std::vector<double> p(kFrame / 2 + 1, 0.0);
  std::vector<std::complex<double>> a(kFrame);
  std::size_t frames = 0;
  for (std::size_t start = 0; start + kFrame <= x.size(); start += kFrame / 2, ++frames) {
    for (std::size_t i = 0; i < kFrame; ++i) a[i] = x[start + i] * hann(i, kFrame);
    fft(a);
    for (std::size_t k = 0; k < p.size(); ++k) p[k] += std::norm(a[k]);
  }
  for (double& v : p) v /= static_cast<double>(std::max<std::size_t>(frames, 1));
  return p;
}

double db(double power) { return 10.0 * std::log10(power + 1e-30); }

// What a render sounds like, at two resolutions: the one-third-octave band levels (dB, 25 Hz to
// 16 kHz) of the mid and of the side signal, for tone, level and width; and the mid signal's
// 5.9 Hz bins over the same range, for pitch motion that stays inside a band (vibrato, drift).
struct Profile {
  std::vector<double> bands;
  std::vector<double> bins;
};

Profile profile(const Stereo& s) {
  Profile out;
  for (const std::vector<double>& signal : {mid(s, 0.0, static_cast<double>(s.left.size()) / kRate), side(s)}) {
    const std::vector<double> p = power(signal);
    for (double centre : spectrum::CENTRES) {
      double sum = 0.0;
      for (auto k = static_cast<std::size_t>(std::ceil(centre * std::exp2(-1.0 / 6.0) / kBin));
           k <= static_cast<std::size_t>(centre * std::exp2(1.0 / 6.0) / kBin); ++k)
        sum += p[k];
      out.bands.push_back(db(sum));
    }
    if (out.bins.empty())
      for (auto k = static_cast<std::size_t>(25.0 / kBin); k <= static_cast<std::size_t>(16000.0 / kBin); ++k)
        out.bins.push_back(db(p[k]));
  }
  return out;
}

// The mean change in dB over the entries heard in either render: those within `window` dB of
// the loudest entry of both.
double change(const std::vector<double>& a, const std::vector<double>& b, double window) {
  double loudest = -1e9;
  for (std::size_t i = 0; i < a.size(); ++i) loudest = std::max({loudest, a[i], b[i]});
  double sum = 0.0;
  int heard = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::max(a[i], b[i]) < loudest - window) continue;
    sum += std::abs(a[i] - b[i]);
    ++heard;
  }
  return heard > 0 ? sum / heard : 0.0;
}

class SuitePatch : public testing::TestWithParam<std::size_t> {
 protected:
  std::size_t patch() const { return GetParam(); }
  const catalog::Patch& row() const { return catalog::PATCHES[patch()]; }
};

TEST_P(SuitePatch, CompilesWithinTheBudgetsUnderItsLabels) {
  const auto compiled = compile::compile(*suite::suite(row().id));
  ASSERT_TRUE(compiled.has_value()) << compiled.error().display();
  EXPECT_LE(compiled->cost, 48u);
  ASSERT_TRUE(compiled->chain.has_value());
  EXPECT_LE(compiled->chain->cost(), 160u);
  // The patch on axes plays its pads through its chain sections and has no macros.
  if (on_axes(patch())) {
    EXPECT_TRUE(compiled->macros.empty());
    return;
  }
  ASSERT_EQ(compiled->macros.size(), 5u);
  for (std::size_t slot = 0; slot < 5; ++slot) {
    const compile::MacroSpec& m = compiled->macros[slot];
    EXPECT_EQ(m.name, kMacros[slot]);
    EXPECT_EQ(m.label, row().labels[slot]) << m.name;
    EXPECT_EQ(static_cast<float>(m.default_value), row().defaults[slot]) << m.name;
  }
}

// A chord and a run at the velocities 40, 80 and 120: finite, clearly audible, and below full
// scale all the way.
TEST_P(SuitePatch, PlaysAPhraseCleanly) {
  const Stereo s = play(patch(), defaults(patch()), phrase({40, 80, 120}), 5.0);
  float peak = 0.0f;
  double energy = 0.0;
  for (const std::vector<float>* channel : {&s.left, &s.right}) {
    for (float x : *channel) {
      ASSERT_TRUE(std::isfinite(x));
      peak = std::max(peak, std::abs(x));
      energy += static_cast<double>(x) * x;
    }
  }
  EXPECT_GT(db(energy / static_cast<double>(2 * s.left.size())), -40.0);
  EXPECT_LT(peak, 1.0f);
}

// Each control moved from 0 to 1, the others at their defaults, changes a chord and a run: its
// one-third-octave band levels (mid and side, those within 60 dB of the loudest) by 1 dB on
// average, or its 5.9 Hz bins (those within 40 dB of the loudest) by 3 dB on average.
TEST_P(SuitePatch, EveryControlChangesTheSound) {
  const compile::CompiledInstrument& ci = instrument(patch());
  const std::vector<Event> events = phrase({100});
  for (std::size_t slot = 0; slot < 5; ++slot) {
    Controls low = defaults(patch()), high = low;
    low[slot] = 0.0;
    high[slot] = 1.0;
    // One note at a time is the player's legato, which these renders do not play: a control
    // that switches it must switch the instrument between chords and single notes.
    const VoiceParams note{60, 0.7, 0, 0.7, 1, 1, 0.016};
    if (!on_axes(patch()) && ci.mono(note, macros(ci, low), kRate) != ci.mono(note, macros(ci, high), kRate)) continue;
    const Profile a = profile(play(patch(), low, events, 2.4)), b = profile(play(patch(), high, events, 2.4));
    const double tone = change(a.bands, b.bands, 60.0), motion = change(a.bins, b.bins, 40.0);
    EXPECT_TRUE(tone >= 1.0 || motion >= 3.0)
        << row().labels[slot] << " moves the bands by " << tone << " dB and the bins by " << motion << " dB";
  }
}

// Key 69 held alone: the strongest component within a semitone of 440 Hz lies within 5 cents of
// it, and nothing below that semitone is as strong (no lower fundamental).
TEST_P(SuitePatch, KeySixtyNineSoundsAt440Hz) {
  const Stereo s = play(patch(), defaults(patch()), {{0.0, true, 69, 90}}, 1.8);
  const std::vector<double> x = mid(s, 0.3, 1.8);
  std::vector<double> windowed(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) windowed[i] = x[i] * hann(i, x.size());
  const auto magnitude = [&](double hz) {
    const std::complex<double> turn = std::polar(1.0, -2.0 * std::numbers::pi * hz / kRate);
    std::complex<double> sum = 0.0, phasor = 1.0;
    for (double v : windowed) sum += v * phasor, phasor *= turn;
    return std::abs(sum);
  };
  double best = 0.0, cents = 0.0;
  for (double c = -100.0; c <= 100.0; c += 0.25) {
    if (const double m = magnitude(440.0 * std::exp2(c / 1200.0)); m > best) best = m, cents = c;
  }
  EXPECT_LE(std::abs(cents), 5.0);
  const std::vector<double> p = power(x);
  const double strongest = *std::max_element(p.begin() + static_cast<std::ptrdiff_t>(415.0 / kBin),
                                              p.begin() + static_cast<std::ptrdiff_t>(466.0 / kBin));
  const double below = *std::max_element(p.begin() + static_cast<std::ptrdiff_t>(30.0 / kBin),
                                         p.begin() + static_cast<std::ptrdiff_t>(415.0 / kBin));
  EXPECT_LT(below, strongest);
}

INSTANTIATE_TEST_SUITE_P(Suite, SuitePatch, testing::Range<std::size_t>(0, catalog::PATCH_COUNT),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           std::string name(catalog::PATCHES[info.param].id.substr(5));
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tesk
