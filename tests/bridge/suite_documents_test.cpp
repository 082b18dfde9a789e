// The eleven shipped patches as a musician meets them: each document compiles, plays a phrase
// cleanly, answers every one of its five controls and is in tune.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/catalog.h"
#include "bridge/tesk.h"
#include "dsp/spectrum.h"
#include "instrument/compile/compile.h"
#include "instrument/registry.h"

namespace tesk {
namespace {

constexpr double kRate = 48000.0;
constexpr std::array<const char*, 5> kMacros = {"pad_x", "pad_y", "k1", "k2", "k3"};
using Controls = std::array<float, 5>;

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

bool on_axes(std::size_t patch) { return catalog::PATCHES[patch].id == "tesk-phase-77"; }

// Plays the events on a fresh engine through its C interface, as the plug-in does: the patch
// selected, its five controls set, the notes rendered through the patch's bus and effect chain.
Stereo play(std::size_t patch, const Controls& c, const std::vector<Event>& events, double seconds) {
  const std::unique_ptr<tesk_engine, decltype(&tesk_destroy)> engine(tesk_create(kRate), tesk_destroy);
  EXPECT_NE(engine, nullptr);
  tesk_engine* e = engine.get();
  tesk_instrument(e, static_cast<std::uint32_t>(patch));
  tesk_controls(e, c[0], c[1], c[2], c[3], c[4]);
  const auto total = static_cast<std::size_t>(seconds * kRate);
  Stereo out{std::vector<float>(total), std::vector<float>(total)};
  std::size_t done = 0;
  const auto render_to = [&](std::size_t frame) {
    frame = std::min(frame, total);
    if (frame > done) tesk_render(e, &out.left[done], &out.right[done], static_cast<std::uint32_t>(frame - done));
    done = std::max(done, frame);
  };
  for (const Event& ev : events) {
    render_to(static_cast<std::size_t>(ev.at * kRate));
    tesk_event(e, ev.on ? 0x90 : 0x80, ev.key, ev.velocity);
  }
  render_to(total);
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
  const std::vector<Event> events = phrase({100});
  for (std::size_t slot = 0; slot < 5; ++slot) {
    Controls low = defaults(patch()), high = low;
    low[slot] = 0.0f;
    high[slot] = 1.0f;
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
