#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "dsp/bowed.h"
#include "tests/dsp/simd_forms.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace tesk::bowed;

constexpr double RATE = 48000.0;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A single violin string with the document's defaults.
Profile violin() {
  Profile p;
  p.players = 1;
  p.attack = 0.05f;
  p.bite = 1.0f;
  p.release = 0.1f;
  p.brightness = 16.0f;
  p.loss = 0.02f;
  p.body = 1.0f;
  p.position = 0.12f;
  p.pressure = 0.5f;
  p.speed = 0.2f;
  p.level = 1.0f;
  return p;
}

// A section of `players` with detune, stagger and vibrato; a width gives three contacts.
Profile section(std::uint64_t players, float width) {
  Profile p = violin();
  p.players = players;
  p.width = width;
  p.detune = 8.0f;
  p.stagger = 0.01f;
  p.vibrato_rate = 5.0f;
  p.vibrato_depth = 20.0f;
  return p;
}

struct Take {
  std::vector<float> mono, side;
};

// Renders frames [first, last) of the engine clock.
Take render(Section& s, std::size_t first, std::size_t last) {
  Take t;
  for (std::size_t n = first; n < last; ++n) {
    const Frame f = s.sample(static_cast<double>(n) / RATE);
    t.mono.push_back(f.mono);
    t.side.push_back(f.side);
  }
  return t;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t n = from; n < to; ++n) sum += static_cast<double>(x[n]) * x[n];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The fundamental near `guess`: the autocorrelation peak between 0.66 and 1.5 periods, refined
// by a parabola through its neighbours.
double pitch(const std::vector<float>& x, double guess) {
  const auto lo = static_cast<std::size_t>(RATE / (1.5 * guess));
  const auto hi = static_cast<std::size_t>(RATE / (0.66 * guess)) + 1;
  const std::size_t n = x.size() - hi - 1;
  std::vector<double> r(hi + 2, 0.0);
  for (std::size_t lag = lo - 1; lag <= hi + 1; ++lag)
    for (std::size_t i = 0; i < n; ++i) r[lag] += static_cast<double>(x[i]) * x[i + lag];
  std::size_t best = lo;
  for (std::size_t lag = lo; lag <= hi; ++lag)
    if (r[lag] > r[best]) best = lag;
  const double a = r[best - 1], b = r[best], c = r[best + 1];
  return RATE / (static_cast<double>(best) + 0.5 * (a - c) / (a - 2.0 * b + c));
}

struct Validity {
  const char* name;
  std::function<void(Profile&)> change;
  bool valid;
};

TEST(BowedProfile, Validity) {
  const Validity cases[] = {
      {"plain", [](Profile&) {}, true},
      {"no players", [](Profile& p) { p.players = 0; }, false},
      {"four players", [](Profile& p) { p.players = 4; }, true},
      {"five players", [](Profile& p) { p.players = 5; }, false},
      {"position 0.005", [](Profile& p) { p.position = 0.005f; }, false},
      {"position 0.01", [](Profile& p) { p.position = 0.01f; }, true},
      {"position 0.45", [](Profile& p) { p.position = 0.45f; }, true},
      {"position 0.46", [](Profile& p) { p.position = 0.46f; }, false},
      {"pressure above 1", [](Profile& p) { p.pressure = 1.01f; }, false},
      {"speed 0", [](Profile& p) { p.speed = 0.0f; }, false},
      {"bite 0.9", [](Profile& p) { p.bite = 0.9f; }, false},
      {"negative attack", [](Profile& p) { p.attack = -0.1f; }, false},
      {"noise above 1", [](Profile& p) { p.noise = 1.5f; }, false},
      {"brightness 0", [](Profile& p) { p.brightness = 0.0f; }, false},
      {"loss 0", [](Profile& p) { p.loss = 0.0f; }, true},
      {"loss 0.49", [](Profile& p) { p.loss = 0.49f; }, true},
      {"loss 0.5", [](Profile& p) { p.loss = 0.5f; }, false},
      {"body 0", [](Profile& p) { p.body = 0.0f; }, false},
      {"width 0.2", [](Profile& p) { p.width = 0.2f; }, true},
      {"width 0.25", [](Profile& p) { p.width = 0.25f; }, false},
      {"negative bow change", [](Profile& p) { p.bow_change = -1.0f; }, false},
      {"level not a number", [](Profile& p) { p.level = NaN; }, false},
      {"infinite stagger", [](Profile& p) { p.stagger = std::numeric_limits<float>::infinity(); }, false},
      {"infinite vibrato depth", [](Profile& p) { p.vibrato_depth = std::numeric_limits<float>::infinity(); }, false},
  };
  for (const Validity& c : cases) {
    Profile p = violin();
    c.change(p);
    EXPECT_EQ(p.valid(), c.valid) << c.name;
  }
}

struct Layout {
  double frequency;
  float width;
  std::uint64_t players;
  std::uint32_t oversampling, contacts, spacing;
  std::uint16_t cost;
};

// The draws' scale against the quotient it stands for, bit for bit: every draw of up to 22 bits,
// every tie (where the last bits round off as exactly a half), the top of the range, and a sparse
// sweep of the rest.
TEST(BowedNoise, DrawsScaleAsTheirQuotient) {
  std::uint64_t checked = 0, wrong = 0;
  const auto check = [&](std::uint64_t r) {
    const double quotient = static_cast<double>(r) / 4294967295.0;
    wrong += std::bit_cast<std::uint64_t>(fraction(static_cast<std::uint32_t>(r))) != std::bit_cast<std::uint64_t>(quotient);
    ++checked;
  };
  for (std::uint64_t r = 0; r < (1u << 22); ++r) check(r);
  // A b-bit draw twice over is b + 32 bits, of which the lowest b - 21 round off.
  for (int b = 22; b <= 32; ++b) {
    const int k = b - 21;
    for (std::uint64_t r = (std::uint64_t{1} << (b - 1)) | (std::uint64_t{1} << (k - 1)); r < (std::uint64_t{1} << b);
         r += std::uint64_t{1} << k)
      check(r);
  }
  for (std::uint64_t r = (std::uint64_t{1} << 32) - (1u << 20); r < (std::uint64_t{1} << 32); ++r) check(r);
  for (std::uint64_t r = 0; r < (std::uint64_t{1} << 32); r += 4093) check(r);
  EXPECT_EQ(wrong, 0u) << "of " << checked;
}

TEST(BowedSection, OversamplingAndContactsFollowTheNote) {
  const Layout cases[] = {
      {440.0, 0.0f, 1, 1, 1, 1, 7},      // 109 samples a period
      {1000.0, 0.0f, 1, 2, 1, 1, 10},    // 48
      {2000.0, 0.0f, 1, 4, 1, 1, 16},    // 24
      {440.0, 0.01f, 1, 1, 1, 1, 7},     // spacing rounds to 0
      {440.0, 0.2f, 2, 1, 3, 5, 22},     // 0.2 * 109 / 4 = 5.45
      {25.0, 0.2f, 4, 1, 3, 32, 40},     // 96 clamps to 32
      {10.0, 0.2f, 1, 1, 3, 32, 13},     // the note is held at 25 Hz
      {1000.0, 0.1f, 3, 2, 3, 2, 58},    // 0.1 * 96 / 4 = 2.4
  };
  Section s(RATE);
  EXPECT_EQ(s.render_cost(), 1u);
  for (const Layout& c : cases) {
    Profile p = violin();
    p.width = c.width;
    p.players = c.players;
    s.start(p, c.frequency, 0.0);
    EXPECT_EQ(s.oversampling, c.oversampling) << c.frequency << " Hz";
    EXPECT_EQ(s.contacts, c.contacts) << c.frequency << " Hz, width " << c.width;
    EXPECT_EQ(s.spacing, c.spacing) << c.frequency << " Hz, width " << c.width;
    EXPECT_EQ(s.render_cost(), c.cost) << c.frequency << " Hz, " << c.players << " players";
  }
}

TEST(BowedSection, SilentUntilStarted) {
  Section s(RATE);
  const Take t = render(s, 0, 256);
  for (std::size_t n = 0; n < t.mono.size(); ++n) {
    EXPECT_EQ(t.mono[n], 0.0f);
    EXPECT_EQ(t.side[n], 0.0f);
  }
}

TEST(BowedSection, StartsSustainsAndReleases) {
  Section s(RATE);
  Profile p = violin();
  p.release = 0.2f;
  s.start(p, 220.0, 0.0);
  const Take held = render(s, 0, 48000);
  const double early = rms(held.mono, 12000, 24000), late = rms(held.mono, 36000, 48000);
  EXPECT_GT(early, 0.05);
  EXPECT_NEAR(late / early, 1.0, 0.25);  // the bow keeps the string going

  s.release(1.0);
  s.release(0.5);  // a later key up does not move the first
  EXPECT_EQ(s.release_time, 1.0);
  const Take after = render(s, 48000, 48000 + 24000);
  // Past the release time and its 0.2 s the bow has stopped; the string and bodies ring on.
  EXPECT_EQ(s.players[0].velocity.value, 0.0);
  EXPECT_EQ(s.players[0].force.value, 0.0);
  EXPECT_GT(rms(after.mono, 9600, 12000), 0.0);
  EXPECT_LT(rms(after.mono, 21600, 24000), 0.1 * late);
}

TEST(BowedSection, SoundsAtTheNotePitch) {
  // One case for each oversampling factor, and three contacts at the lowest.
  const struct {
    double frequency;
    float width;
  } cases[] = {{110.0, 0.0f}, {196.0, 0.1f}, {440.0, 0.0f}, {1000.0, 0.0f}, {1760.0, 0.0f}};
  Section s(RATE);
  for (const auto& c : cases) {
    Profile p = violin();
    p.width = c.width;
    s.start(p, c.frequency, 0.0);
    const Take t = render(s, 0, 36000);
    const std::vector<float> tail(t.mono.begin() + 12000, t.mono.end());
    EXPECT_NEAR(pitch(tail, c.frequency) / c.frequency, 1.0, 0.005) << c.frequency << " Hz";
  }
}

TEST(BowedSection, SideSignalSeparatesTheBodies) {
  for (std::uint64_t players : {1u, 3u}) {
    Section s(RATE);
    Profile p = violin();
    p.players = players;
    p.detune = 6.0f;
    s.start(p, 294.0, 0.0);
    const Take t = render(s, 0, 24000);
    EXPECT_GT(rms(t.side, 12000, 24000), 0.05 * rms(t.mono, 12000, 24000)) << players << " players";
  }
}

TEST(BowedSection, LiveValuesAreClampedAndAccumulate) {
  Section s(RATE);
  s.start(violin(), 220.0, 0.0);
  s.set_live({7.0f, 2.0f, 0.0f, LIVE_PRESSURE | LIVE_POSITION});
  EXPECT_EQ(s.live.pressure, 1.0f);
  EXPECT_EQ(s.live.position, 0.01f);
  EXPECT_EQ(s.live.speed, 0.0f);  // not flagged
  s.set_live({7.0f, -1.0f, 0.9f, LIVE_SPEED});
  EXPECT_EQ(s.live.speed, 7.0f);  // stored as given
  EXPECT_EQ(s.live.pressure, 1.0f);
  EXPECT_EQ(s.live.flags, LIVE_SPEED | LIVE_PRESSURE | LIVE_POSITION);
}

TEST(BowedSection, LiveValuesGlideAndSettle) {
  Section s(RATE);
  Profile p = violin();
  s.start(p, 220.0, 0.0);
  render(s, 0, 4800);
  const double brightness = s.inverse_brightness;
  s.set_live({0.4f, 0.9f, 0.2f, LIVE_SPEED | LIVE_PRESSURE | LIVE_POSITION});
  render(s, 4800, 4800 + 16);
  // One control step of a 20 ms time constant: speed geometric, the others linear.
  const auto g = static_cast<float>(1.0 - std::exp(-(16.0 / RATE) / 0.02));
  EXPECT_FLOAT_EQ(s.profile.speed, 0.2f * std::pow(2.0f, g));
  EXPECT_FLOAT_EQ(s.profile.pressure, 0.5f + 0.4f * g);
  EXPECT_FLOAT_EQ(s.profile.position, 0.12f + 0.08f * g);
  EXPECT_NE(s.inverse_brightness, brightness);
  EXPECT_NE(s.live.flags, 0u);
  render(s, 4800 + 16, 4800 + 24000);
  EXPECT_EQ(s.profile.speed, 0.4f);
  EXPECT_EQ(s.profile.pressure, 0.9f);
  EXPECT_EQ(s.profile.position, 0.2f);
  EXPECT_EQ(s.live.flags, 0u);
}

TEST(BowedSection, SameSeedAndOnsetRepeat) {
  Profile p = violin();
  p.players = 4;
  p.detune = 10.0f;
  p.stagger = 0.03f;
  p.noise = 0.4f;
  p.vibrato_rate = 5.5f;
  p.vibrato_depth = 15.0f;
  p.width = 0.1f;
  const auto play = [&](double onset) {
    Section s(RATE);
    s.start(p, 330.0, onset);
    const auto first = static_cast<std::size_t>(onset * RATE);
    return render(s, first, first + 9600).mono;
  };
  EXPECT_EQ(play(0.25), play(0.25));
  EXPECT_NE(play(0.25), play(0.25 + 1.0 / RATE));
}

// A start leaves nothing of the notes before: after a note of four players and one of two, both on
// its body size or both on another, a note of four sounds as on a fresh section, rendered alone or
// side by side, also where a bend takes its strings far longer before they have written their rings
// through, or longer than the rings.
TEST(BowedSection, StartForgetsEarlierNotes) {
  const Profile four = section(4, 0.1f);
  for (const float body : {four.body, 0.8f}) {
    Profile first = four, two = section(2, 0.0f);
    first.body = two.body = body;
    for (const float bend : {0.0f, -12.0f, -48.0f}) {
      for (const bool together : {false, true}) {
        Pool pool(1, RATE);
        Section &reused = pool[0], fresh(RATE);
        reused.start(first, 220.0, 0.0);
        render(reused, 0, 4800);
        reused.start(two, 330.0, 0.1);
        render(reused, 4800, 9600);
        reused.start(four, 196.0, 0.2);
        fresh.start(four, 196.0, 0.2);
        for (std::size_t f = 9600; f < 12600; f += 100) {
          if (f == 9900) reused.bend = fresh.bend = bend;
          Take a;
          if (together) {
            a.mono.assign(100, 0.0f);
            a.side.assign(100, 0.0f);
            reused.defer();
            reused.render(f, RATE, 100, a.mono.data(), a.side.data());
            pool.render_deferred();
          } else {
            a = render(reused, f, f + 100);
          }
          const Take b = render(fresh, f, f + 100);
          ASSERT_EQ(a.mono, b.mono) << "body " << body << ", bend " << bend << (together ? ", side by side" : "")
                                    << ", frame " << f;
          ASSERT_EQ(a.side, b.side) << "body " << body << ", bend " << bend << (together ? ", side by side" : "")
                                    << ", frame " << f;
        }
      }
    }
  }
}

// Runs of frames give the frames one by one, with the AVX2 forms and without: one and four
// players, one and three contacts, the three oversampling factors, a release; four players on one
// contact, whose runs read ahead of their writes as far as their bridge side lets them (at 440 Hz
// not a whole control block), also writing from just short of their rings' end.
TEST(BowedSection, RunsGiveTheFramesOfSingleCalls) {
  struct Case {
    std::uint64_t players;
    float width;
    double hz;
    std::size_t short_of_end = 0;  // where the players first write, short of their rings' end
  };
  const Case cases[] = {{1, 0.0f, 110.0}, {4, 0.1f, 330.0}, {3, 0.0f, 700.0}, {2, 0.15f, 1400.0},
                        {4, 0.0f, 110.0}, {4, 0.0f, 440.0}, {4, 0.0f, 440.0, 21}};
  for (const Case& c : cases) {
    const Profile p = section(c.players, c.width);
    tesk::test::in_both_forms<std::vector<float>>([&](bool wide, std::vector<float>& frames) {
      Section single(RATE), runs(RATE);
      single.start(p, c.hz, 3.7 / RATE);
      runs.start(p, c.hz, 3.7 / RATE);
      if (c.short_of_end > 0) {
        for (Section* s : {&single, &runs}) {
          for (Player& pl : s->players) pl.write = pl.mask + 1 - c.short_of_end;
        }
      }
      std::vector<float> mono(700), side(700);
      std::uint64_t f = 0;
      for (std::size_t n : {1u, 15u, 16u, 100u, 33u, 700u, 2u}) {
        if (f > 600) {
          single.release(600.0 / RATE);
          runs.release(600.0 / RATE);
        }
        std::fill(mono.begin(), mono.end(), 0.5f);
        runs.render(f, RATE, n, mono.data(), side.data());
        for (std::size_t k = 0; k < n; ++k) {
          const Frame x = single.sample(double(f + k) / RATE);
          ASSERT_EQ(mono[k], 0.5f + x.mono) << c.players << " " << wide << " " << f + k;
          ASSERT_EQ(side[k], x.side) << c.players << " " << wide << " " << f + k;
          frames.push_back(x.mono);
        }
        f += n;
      }
    });
  }
}

// After a start the rings hold silence, so where the players first write is immaterial: sections
// that write from just short of their rings' end, wrapping at once, give the frames of sections
// that write from the start, rendered alone and side by side, with the AVX2 forms and without.
TEST(BowedSection, RingsWrapUnheard) {
  const Profile p = section(3, 0.0f);
  const double notes[] = {220.0, 700.0, 1500.0};  // each oversampling factor
  constexpr std::size_t N = std::size(notes), FRAMES = 1500;
  tesk::test::in_both_forms<std::vector<float>>([&](bool wide, std::vector<float>& frames) {
    // Sections 0 .. N - 1 write from the start, N .. 2N - 1 from the end.
    Pool alone(2 * N, RATE), together(2 * N, RATE);
    for (Pool* pool : {&alone, &together}) {
      for (std::size_t i = 0; i < 2 * N; ++i) {
        Section& s = (*pool)[i];
        s.start(p, notes[i % N], 0.0);
        if (i >= N) {
          for (Player& pl : s.players) pl.write = pl.mask - 1;
        }
      }
    }
    std::vector<std::vector<float>> mono(4 * N, std::vector<float>(FRAMES)), side = mono;
    for (std::size_t f = 0; f < FRAMES; f += 100) {
      for (std::size_t i = 0; i < 2 * N; ++i) {
        alone[i].render(f, RATE, 100, mono[i].data() + f, side[i].data() + f);
        together[i].defer();
        together[i].render(f, RATE, 100, mono[2 * N + i].data() + f, side[2 * N + i].data() + f);
      }
      together.render_deferred();
    }
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t from : {std::size_t{0}, 2 * N}) {
        ASSERT_EQ(mono[from + i], mono[from + N + i]) << notes[i] << " Hz" << (from ? ", together" : "") << (wide ? ", AVX2" : "");
        ASSERT_EQ(side[from + i], side[from + N + i]) << notes[i] << " Hz" << (from ? ", together" : "") << (wide ? ", AVX2" : "");
      }
      frames.insert(frames.end(), mono[i].begin(), mono[i].end());
    }
  });
}

// Control evaluates the players four at a time with vector functions; its targets stay within
// 1e-12 of the direct evaluation, with the AVX2 forms and without: sections of one to four
// players, one and three contacts, the three oversampling factors, a bend, at the attack and
// with the vibrato in.
TEST(BowedSection, ControlTargetsFollowTheDirectEvaluation) {
  struct Case {
    std::uint64_t players;
    float width;
    double hz;
    float bend;
    std::size_t block;  // the control block examined
  };
  const Case cases[] = {{1, 0.0f, 82.0, 0.0f, 3},    {3, 0.0f, 494.0, 0.5f, 40},  {4, 0.1f, 330.0, -2.0f, 600},
                        {2, 0.15f, 1400.0, 0.0f, 90}, {4, 0.0f, 2500.0, 1.0f, 2000}};
  for (const bool wide : {true, false}) {
    const bool was = tesk::simd::use_avx2(wide);
    for (const Case& c : cases) {
      Profile p = section(c.players, c.width);
      p.vibrato_delay = 0.1f;
      p.bite = 1.8f;
      p.settle = 0.4f;
      p.attack = 0.2f;
      Section s(RATE);
      s.start(p, c.hz, 0.0);
      const std::size_t frame = c.block * CONTROL_FRAMES;
      render(s, 0, frame);
      std::array<Player, MAX_PLAYERS> before = s.players;
      s.bend = c.bend;
      render(s, frame, frame + 1);
      const double block_end = static_cast<double>(frame + CONTROL_FRAMES) / RATE;
      const double steps = static_cast<double>(CONTROL_FRAMES * s.oversampling);
      for (std::size_t j = 0; j < c.players; ++j) {
        const Player& pl = s.players[j];
        if (block_end - pl.start_delay < 0.0) continue;
        const Aim direct = s.aim(j, block_end);
        const auto near = [&](double got, double want, const char* what) {
          EXPECT_NEAR(got, want, 1e-12 * std::max(std::abs(want), 1e-3))
              << what << ", player " << j << ", " << c.hz << " Hz, block " << c.block << (wide ? ", AVX2" : "");
        };
        near(before[j].velocity.value + pl.velocity.increment * steps, direct.velocity, "velocity");
        near(before[j].force.value + pl.force.increment * steps, direct.force, "force");
        near(pl.smoothing, direct.smoothing, "smoothing");
        near(pl.noise_scale, direct.noise_scale, "noise scale");
        if (before[j].nut_length.value < 2.0) {
          near(pl.nut_length.value, direct.nut, "nut length");
          near(pl.bridge_length.value, direct.bridge, "bridge length");
        } else {
          near(before[j].nut_length.value + pl.nut_length.increment * steps, direct.nut, "nut length");
          near(before[j].bridge_length.value + pl.bridge_length.increment * steps, direct.bridge, "bridge length");
        }
      }
    }
    tesk::simd::use_avx2(was);
  }
}

TEST(BowedSection, StaggeredPlayerWaitsThenJumpsToItsLengths) {
  Section s(RATE);
  Profile p = violin();
  p.players = 2;
  p.stagger = 0.5f;
  s.start(p, 220.0, 0.0);
  const Player& late = s.players[1];
  ASSERT_GT(late.start_delay, 0.02);
  const auto waiting = static_cast<std::size_t>(late.start_delay * RATE) - 2 * CONTROL_FRAMES;
  render(s, 0, waiting);
  EXPECT_EQ(late.nut_length.value, 0.0);
  EXPECT_EQ(late.bridge_length.value, 0.0);
  EXPECT_GE(s.players[0].nut_length.value, 2.0);
  render(s, waiting, waiting + 4 * CONTROL_FRAMES);
  EXPECT_GE(late.nut_length.value, 2.0);
  EXPECT_NEAR(late.bridge_length.value, 0.12 * RATE / 220.0, 0.5);
}

TEST(BowedSection, BowReversesOnlyWithStrokes) {
  for (float stroke : {0.0f, 1.0f}) {
    Section s(RATE);
    Profile p = violin();
    p.bow_change = stroke;
    s.start(p, 220.0, 0.0);
    std::size_t reversals = 0;
    double previous = 0.0;
    bool crossed_smoothly = true;
    for (std::size_t n = 0; n < 4 * 48000; ++n) {
      s.sample(static_cast<double>(n) / RATE);
      const double v = s.players[0].velocity.value;
      if (previous != 0.0 && v != 0.0 && (v < 0.0) != (previous < 0.0)) {
        ++reversals;
        crossed_smoothly = crossed_smoothly && std::abs(v) < 0.01 && std::abs(previous) < 0.01;
      }
      previous = v;
    }
    if (stroke == 0.0f) {
      EXPECT_EQ(reversals, 0u);
    } else {
      // Strokes of 0.75 to 1.25 s: three to six reversals in four seconds, each through zero.
      EXPECT_GE(reversals, 3u);
      EXPECT_LE(reversals, 6u);
      EXPECT_TRUE(crossed_smoothly);
    }
  }
}

TEST(BowedSection, LosslessStringStaysFinite) {
  Section s(RATE);
  Profile p = violin();
  p.loss = 0.0f;
  s.start(p, 220.0, 0.0);
  for (float x : render(s, 0, 9600).mono) ASSERT_TRUE(std::isfinite(x));
  EXPECT_TRUE(std::isfinite(s.inverse_brightness));
}

// Sections noted together and rendered side by side give each section's frames as it renders
// alone, with the AVX2 forms and without: one to four players sharing packs, one and three
// contacts, two oversampling factors, a section whose control blocks fall on other frames, each
// section's own bend, one whose vibrato has turned past the range of the vector functions (its
// players aimed directly), a release and a live change between runs, a run noted in pieces and
// one longer than a section notes, more sections of mixed players on the same frames than draw
// side by side at once, and a section sitting out a run.
TEST(BowedPool, SectionsRenderedTogetherGiveEachAlone) {
  struct Note {
    std::uint64_t players;
    float width;
    double hz;
    float bend;
    std::uint64_t lead;  // frames the section renders alone before the others start
    double onset = 0.0;
    float bow_change = 0.0f;
  };
  const Note notes[] = {
      {3, 0.0f, 110.0, 0.0f, 0}, {1, 0.0f, 147.0, 0.5f, 0}, {4, 0.0f, 196.0, -1.0f, 0},
      {2, 0.0f, 262.0, 0.0f, 0}, {3, 0.0f, 330.0, 0.0f, 5}, {3, 0.1f, 220.0, 0.0f, 0},
      {2, 0.1f, 247.0, 0.0f, 0}, {3, 0.0f, 700.0, 0.0f, 0}, {4, 0.0f, 800.0, 0.25f, 0},
      {2, 0.0f, 165.0, 0.0f, 0, -4000.0}, {1, 0.0f, 123.0, 0.0f, 0}, {4, 0.0f, 139.0, 0.0f, 0},
      {2, 0.0f, 156.0, 0.0f, 0},  {3, 0.0f, 175.0, 0.0f, 0}, {1, 0.0f, 185.0, 0.0f, 0},
      {4, 0.0f, 208.0, 0.0f, 0},  {3, 0.0f, 233.0, 0.0f, 0, 0.0, 0.004f},
  };
  constexpr std::size_t N = std::size(notes);
  const std::vector<std::vector<std::size_t>> runs = {{128}, {1}, {37}, {50, 78}, {200}, {16, 16, 16}};
  tesk::test::in_both_forms<std::vector<float>>([&](bool wide, std::vector<float>& frames) {
    Pool together(N, RATE), alone(N, RATE);
    std::vector<float> scratch(256);
    for (Pool* pool : {&together, &alone}) {
      for (std::size_t i = 0; i < N; ++i) {
        Section& s = (*pool)[i];
        Profile rough = section(notes[i].players, notes[i].width);
        rough.noise = 0.3f;  // so that the players' draws are heard
        rough.bow_change = notes[i].bow_change;
        s.start(rough, notes[i].hz, notes[i].onset);
        s.bend = notes[i].bend;
        s.render(0, RATE, notes[i].lead, scratch.data(), scratch.data() + 128);
      }
    }
    std::uint64_t f = 5;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (r == 2) {
        together[0].release(f / RATE);
        alone[0].release(f / RATE);
      }
      if (r == 3) {
        together[2].set_live({0.0f, 0.9f, 0.3f, LIVE_PRESSURE | LIVE_POSITION});
        alone[2].set_live({0.0f, 0.9f, 0.3f, LIVE_PRESSURE | LIVE_POSITION});
      }
      std::size_t length = 0;
      for (std::size_t n : runs[r]) length += n;
      std::vector<std::vector<float>> mono(2 * N, std::vector<float>(length, 0.25f)), side(2 * N, std::vector<float>(length));
      for (std::size_t i = 0; i < N; ++i) {
        // A section sitting out a run moves the players after it to other lanes, and back.
        if (r == 4 && i == 1) continue;
        together[i].defer();
        for (std::size_t at = 0, p = 0; p < runs[r].size(); at += runs[r][p++]) {
          together[i].render(f + at, RATE, runs[r][p], mono[i].data() + at, side[i].data() + at);
          alone[i].render(f + at, RATE, runs[r][p], mono[N + i].data() + at, side[N + i].data() + at);
        }
      }
      together.render_deferred();
      for (std::size_t i = 0; i < N; ++i) {
        ASSERT_EQ(mono[i], mono[N + i]) << "note " << i << ", run " << r << (wide ? ", AVX2" : "");
        ASSERT_EQ(side[i], side[N + i]) << "note " << i << ", run " << r << (wide ? ", AVX2" : "");
        frames.insert(frames.end(), mono[i].begin(), mono[i].end());
      }
      f += length;
    }
    // Within a control block, each goes on alone as it would have.
    ASSERT_NE(f % CONTROL_FRAMES, 0u);
    for (std::size_t i = 0; i < N; ++i) {
      std::vector<float> mono(2 * CONTROL_FRAMES, 0.25f), side(2 * CONTROL_FRAMES);
      together[i].render(f, RATE, CONTROL_FRAMES, mono.data(), side.data());
      alone[i].render(f, RATE, CONTROL_FRAMES, mono.data() + CONTROL_FRAMES, side.data() + CONTROL_FRAMES);
      ASSERT_TRUE(std::equal(mono.begin(), mono.begin() + CONTROL_FRAMES, mono.begin() + CONTROL_FRAMES)) << "note " << i;
      ASSERT_TRUE(std::equal(side.begin(), side.begin() + CONTROL_FRAMES, side.begin() + CONTROL_FRAMES)) << "note " << i;
    }
  });
}

// Sections rendered together follow what moves between their runs as each alone, in both vector
// forms: a bend set and taken back, a new note on the same section, one with fewer players.
TEST(BowedPool, SectionsTogetherFollowBendsAndNewNotes) {
  struct Change {
    std::size_t run, section;
    float bend;
    std::uint64_t players = 0;  // a new note of this many players, or none
    double hz = 0.0;
  };
  const Change changes[] = {{1, 1, 0.5f}, {2, 0, 0.0f, 3, 220.0}, {3, 1, 0.0f}, {3, 2, -2.0f}, {4, 2, -2.0f, 2, 165.0}};
  tesk::test::in_both_forms<std::vector<float>>([&](bool wide, std::vector<float>& frames) {
    constexpr std::size_t N = 3, RUN = 128;
    Pool together(N, RATE), alone(N, RATE);
    for (Pool* pool : {&together, &alone}) {
      (*pool)[0].start(section(3, 0.0f), 196.0, 0.0);
      (*pool)[1].start(section(2, 0.0f), 247.0, 0.0);
      (*pool)[2].start(section(4, 0.0f), 294.0, 0.0);
    }
    for (std::size_t r = 0; r < 6; ++r) {
      const std::uint64_t f = r * RUN;
      for (const Change& c : changes) {
        if (c.run != r) continue;
        for (Pool* pool : {&together, &alone}) {
          Section& s = (*pool)[c.section];
          if (c.players != 0) s.start(section(c.players, 0.0f), c.hz, static_cast<double>(f) / RATE);
          s.bend = c.bend;
        }
      }
      std::vector<std::vector<float>> mono(2 * N, std::vector<float>(RUN)), side(2 * N, std::vector<float>(RUN));
      for (std::size_t i = 0; i < N; ++i) {
        together[i].defer();
        together[i].render(f, RATE, RUN, mono[i].data(), side[i].data());
        alone[i].render(f, RATE, RUN, mono[N + i].data(), side[N + i].data());
      }
      together.render_deferred();
      for (std::size_t i = 0; i < N; ++i) {
        ASSERT_EQ(mono[i], mono[N + i]) << "section " << i << ", run " << r << (wide ? ", AVX2" : "");
        ASSERT_EQ(side[i], side[N + i]) << "section " << i << ", run " << r << (wide ? ", AVX2" : "");
        frames.insert(frames.end(), mono[i].begin(), mono[i].end());
      }
    }
  });
}

// The frames of a chord stay those recorded when its players were first stepped side by side, in
// both vector forms: sections of one to four players rough enough that their draws are heard,
// rendered in runs of 128 frames, one released on the way; and a longer chord whose players' onsets
// and vibratos come in on different control blocks, through the settling of its bows.
TEST(BowedPool, ChordKeepsItsRecordedFrames) {
  constexpr std::array<std::uint64_t, 6> PLAYERS = {1, 2, 3, 4, 3, 3};
  struct Case {
    std::uint64_t runs;
    float vibrato_delay, attack, settle;
    std::uint64_t sum;
  };
  const Case cases[] = {{64, 0.0f, 0.05f, 0.0f, 0x69bcab860996f750ull}, {160, 0.04f, 0.1f, 0.5f, 0x863a9163999a631aull}};
  for (const Case& c : cases) {
    tesk::test::in_both_forms<std::uint64_t>([&](bool, std::uint64_t& sum) {
      Pool pool(PLAYERS.size(), RATE);
      for (std::size_t i = 0; i < PLAYERS.size(); ++i) {
        Profile p = section(PLAYERS[i], 0.0f);
        p.noise = 0.3f;
        p.vibrato_delay = c.vibrato_delay;
        p.attack = c.attack;
        p.settle = c.settle;
        pool[i].start(p, 110.0 * std::exp2(static_cast<double>(i) / 5.0), 0.0);
      }
      sum = 14695981039346656037ull;
      for (std::uint64_t f = 0; f < c.runs * 128; f += 128) {
        if (f == 40 * 128) pool[2].release(static_cast<double>(f) / RATE);
        std::vector<std::vector<float>> out(PLAYERS.size(), std::vector<float>(256));
        for (std::size_t i = 0; i < PLAYERS.size(); ++i) {
          pool[i].defer();
          pool[i].render(f, RATE, 128, out[i].data(), out[i].data() + 128);
        }
        pool.render_deferred();
        for (const std::vector<float>& o : out) {
          for (const float x : o) sum = (sum ^ std::bit_cast<std::uint32_t>(x)) * 1099511628211ull;
        }
      }
      EXPECT_EQ(sum, c.sum) << c.runs << " runs";
    });
  }
}

// Whatever moves a deferring section first renders the frames it noted, so they come out as
// rendered at once.
TEST(BowedPool, DeferredFramesRenderBeforeTheSectionMoves) {
  struct Case {
    const char* name;
    std::function<void(Section&, float*, float*)> move;
  };
  const Case cases[] = {
      {"sample", [](Section& s, float*, float*) { s.sample(40.0 / RATE); }},
      {"release", [](Section& s, float*, float*) { s.release(20.0 / RATE); }},
      {"live", [](Section& s, float*, float*) { s.set_live({0.5f, 0.0f, 0.0f, LIVE_SPEED}); }},
      {"start", [](Section& s, float*, float*) { s.start(violin(), 330.0, 40.0 / RATE); }},
      {"bend", [](Section& s, float* mono, float* side) {
         s.bend = 1.0f;
         s.render(40, RATE, 20, mono, side);
       }},
      {"gap", [](Section& s, float* mono, float* side) { s.render(45, RATE, 20, mono, side); }},
      {"flush", [](Section& s, float*, float*) { s.flush(); }},
  };
  for (const Case& c : cases) {
    Pool pools[] = {Pool(1, RATE), Pool(1, RATE)};
    std::vector<float> mono[2], side[2];
    for (std::size_t k = 0; k < 2; ++k) {
      Section& s = pools[k][0];
      mono[k].assign(80, 0.0f);
      side[k].assign(80, 0.0f);
      s.start(section(3, 0.0f), 220.0, 0.0);
      if (k == 0) s.defer();
      s.render(0, RATE, 40, mono[k].data(), side[k].data());
      c.move(s, mono[k].data() + 40, side[k].data() + 40);
      s.render(60, RATE, 20, mono[k].data() + 60, side[k].data() + 60);
      pools[k].render_deferred();
    }
    EXPECT_EQ(mono[0], mono[1]) << c.name;
    EXPECT_EQ(side[0], side[1]) << c.name;
  }
}

TEST(BowedSection, StartAndRenderAllocateNothing) {
  Pool pool(32, RATE);
  ASSERT_EQ(pool.size(), 32u);
  Profile p = violin();
  p.players = 4;
  p.width = 0.1f;
  tesk::test::AllocationScope scope;
  Section& s = pool[31];
  s.start(p, 1500.0, 0.0);
  for (std::size_t n = 0; n < 4800; ++n) {
    if (n == 2400) s.set_live({0.3f, 0.7f, 0.1f, LIVE_SPEED | LIVE_PRESSURE | LIVE_POSITION});
    s.sample(static_cast<double>(n) / RATE);
  }
  s.release(0.05);
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
