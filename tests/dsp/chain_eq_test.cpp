/*
 * Measures an equaliser's output against analog prototypes and checks how its sections glide,
 * rest, idle and flush. The helper make builds a one-band block, measured finds its gain at one
 * frequency, and analytic computes the expected gain on the same warped frequency axis. Later
 * tests compare two ways of advancing equal state, frame by frame or in runs, and demand exact
 * equality of outputs and section memories. In those memories, entries 0 and 1 are the first
 * section's two channels, and entries 2 and 3 are the second section's.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <numbers>
#include <vector>

#include "dsp/chain/eq.h"

namespace {

using namespace tesk::chain;
using tesk::biquad::Coefficients;
using cd = std::complex<double>;

constexpr double RATE = 48000.0;
constexpr double PI = std::numbers::pi;
constexpr double SQRT_HALF = 0.7071067811865476;

// Values go in as frequency, q and gain for the band, with the mix of 1.0 last. Slope 12 uses one
// section and slope 24 two, a choice that matters for the pass shapes.
eq::Eq make(EqShape shape, double frequency, double q, double gain_db, std::uint8_t slope = 12) {
  const EqBand band{shape, slope};
  const double values[] = {frequency, q, gain_db, 1.0};
  return eq::Eq(std::span(&band, 1), values, RATE);
}

// Gain of the block for a sine of a whole number of hertz, measured over one second after settling.
double measured(eq::Eq& e, double frequency) {
  const double w = 2 * PI * frequency / RATE;
  // Half a second of the same sine lets the filter's transient die away before the sum starts.
  for (int n = 0; n < 24000; ++n) e.process({static_cast<float>(0.5 * std::sin(w * n)), 0.0f});
  cd sum = 0;
  for (int n = 24000; n < 72000; ++n) {
    const float y = e.process({static_cast<float>(0.5 * std::sin(w * n)), 0.0f}).left;
    // Correlates the output with the input's frequency. Over 48000 frames a whole number of hertz
    // completes whole cycles, so the sum has no leakage from a partial cycle.
    sum += static_cast<double>(y) * std::polar(1.0, -w * n);
  }
  // A sine of amplitude A sums to A * 48000 / 2. An unchanged input of 0.5 gives 12000, which
  // scales back to 0.5 and then to a gain of 1.
  return std::abs(sum) * 2.0 / 48000.0 / 0.5;
}

// The analog prototype of each shape, seen through the bilinear map that places its corner at f0.
double analytic(EqShape shape, double f0, double q, double gain_db, double f) {
  // The ratio of tangents applies the bilinear warp to both frequencies, so s is exactly j at the
  // corner and the digital filter can be matched closely even at 9 kHz.
  const cd s(0.0, std::tan(PI * f / RATE) / std::tan(PI * f0 / RATE));
  // This is the square root of the linear gain. At s = j the peak formula reduces to (a / q) / (1
  // / (a * q)) = a * a, the full gain; the shelves reach a * a at their far end.
  const double a = std::pow(10.0, gain_db / 40.0);
  const double k = std::sqrt(a) / q;
  cd h;
  switch (shape) {
    case EqShape::Lowpass:
      h = 1.0 / (s * s + s / q + 1.0);
      break;
    case EqShape::Highpass:
      h = s * s / (s * s + s / q + 1.0);
      break;
    case EqShape::Bandpass:
      h = (s / q) / (s * s + s / q + 1.0);
      break;
    case EqShape::Peak:
      h = (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
      break;
    case EqShape::LowShelf:
      h = a * (s * s + k * s + a) / (a * s * s + k * s + 1.0);
      break;
    case EqShape::HighShelf:
      h = a * (a * s * s + k * s + 1.0) / (s * s + k * s + a);
      break;
  }
  return std::abs(h);
}

double db(double x) { return 20.0 * std::log10(x); }

TEST(Equaliser, EachShapeFollowsItsAnalyticResponse) {
  struct Case {
    EqShape shape;
    double q, gain_db;
  };
  const Case cases[] = {
      {EqShape::Lowpass, SQRT_HALF, 0},   {EqShape::Highpass, 2.0, 0}, {EqShape::Bandpass, 1.5, 0},
      {EqShape::Peak, 1.0, 9},            {EqShape::Peak, 4.0, -12},   {EqShape::LowShelf, SQRT_HALF, 6},
      {EqShape::HighShelf, SQRT_HALF, -8},
  };
  for (const Case& c : cases) {
    for (double f : {100.0, 700.0, 1000.0, 1400.0, 9000.0}) {
      SCOPED_TRACE(testing::Message() << "shape " << int(c.shape) << " q " << c.q << " at " << f << " Hz");
      // A new block for each frequency keeps the ringing of the previous sine out of the
      // measurement.
      eq::Eq e = make(c.shape, 1000, c.q, c.gain_db);
      EXPECT_NEAR(db(measured(e, f)), db(analytic(c.shape, 1000, c.q, c.gain_db, f)), 0.001);
    }
  }
}

TEST(Equaliser, SteepPassBandsAreFourthOrderButterworth) {
  for (EqShape shape : {EqShape::Lowpass, EqShape::Highpass}) {
    for (double f : {250.0, 1000.0, 2000.0, 6000.0}) {
      SCOPED_TRACE(testing::Message() << "shape " << int(shape) << " at " << f << " Hz");
      eq::Eq e = make(shape, 1000, SQRT_HALF, 0, 24);
      const double omega = std::tan(PI * f / RATE) / std::tan(PI * 1000 / RATE);
      // The high-pass mirrors the low-pass about the corner. For the low-pass at 2 kHz the ratio
      // is about 2.009, whose eighth power is about 265, giving roughly -24.2 dB.
      const double ratio = shape == EqShape::Lowpass ? omega : 1.0 / omega;
      EXPECT_NEAR(db(measured(e, f)), db(1.0 / std::sqrt(1.0 + std::pow(ratio, 8))), 0.01);
    }
  }
}

TEST(Equaliser, SteepPassSecondSectionFollowsTheBandQ) {
  const auto rbj = [](double q) {
    return *Coefficients::rbj(tesk::biquad::Kind::Highpass, RATE, 300, q, 0.0);
  };
  // At q = sqrt(1/2) the two sections have the Butterworth values 0.5412 and 1.3066. A band q
  // changes the second alone, in proportion: 1.0 / 0.7071 * 1.3066 = 1.8478.
  const eq::Sections standard = eq::coefficients(EqShape::Highpass, 24, RATE, 300, SQRT_HALF, 5);
  EXPECT_EQ(standard.count, 2u);
  EXPECT_EQ(standard.first, rbj(0.5412));
  EXPECT_EQ(standard.second, rbj(1.3066));
  const eq::Sections resonant = eq::coefficients(EqShape::Highpass, 24, RATE, 300, 1.0, 5);
  EXPECT_EQ(resonant.first, rbj(0.5412));
  EXPECT_NEAR(1.0 / SQRT_HALF * 1.3066, 1.8478, 1e-4);
  // The comparison is exact, so regrouping this product could change the last bit and fail it.
  EXPECT_EQ(resonant.second, rbj(1.0 / SQRT_HALF * 1.3066));
  EXPECT_EQ(eq::coefficients(EqShape::Highpass, 12, RATE, 300, 1.0, 6).first, rbj(1.0)) << "a pass band has no gain";
  EXPECT_EQ(eq::coefficients(EqShape::Highpass, 12, RATE, 300, 1.0, 6).count, 1u);
}

TEST(Equaliser, FlatPeakPassesTheSignal) {
  eq::Eq e = make(EqShape::Peak, 2000, 3, 0);
  for (int n = 0; n < 4000; ++n) {
    const float x = static_cast<float>(std::sin(n * 0.37) * 0.8);
    // Opposite signs on the two channels would expose any mixing between them.
    const Frame out = e.process({x, -x});
    ASSERT_NEAR(out.left, x, 1e-6);
    ASSERT_NEAR(out.right, -x, 1e-6);
  }
}

TEST(Equaliser, GlidesOnTheControlCadenceAndStopsWhenSettled) {
  eq::Eq e = make(EqShape::Peak, 1000, 1, 6);
  // Index 0 is the band's frequency. The block starts settled at 1000 Hz, so this begins a glide.
  e.set(0, 4000.0);
  Coefficients last = e.bands()[0].sections[0].coefficients;
  std::vector<int> updates;
  for (int n = 0; n < 48000; ++n) {
    e.process({0.1f, 0.1f});
    const Coefficients now = e.bands()[0].sections[0].coefficients;
    // Records the frames on which the coefficients changed, which shows the cadence without
    // looking at the tick counter.
    if (!(now == last)) updates.push_back(n);
    last = now;
  }
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front(), 0) << "the first frame already follows the new target";
  for (int n : updates) EXPECT_EQ(n % 16, 0) << n;
  EXPECT_EQ(e.bands()[0].frequency.current, 4000.0);
  EXPECT_LT(updates.back(), 40000) << "no more designs once the glide has snapped";
  // Exact equality requires the glide to end on the target itself, followed by one design at that
  // value.
  EXPECT_EQ(last, *Coefficients::rbj(tesk::biquad::Kind::Peaking, RATE, 4000, 1, 6));
}

TEST(Equaliser, RestsOnceItsSectionsAreSilent) {
  eq::Eq e = make(EqShape::Highpass, 200, 1, 0, 24);
  EXPECT_TRUE(e.rests());
  e.process({1, 1});
  EXPECT_FALSE(e.rests());
  e.reset();
  EXPECT_TRUE(e.rests());
  for (const auto& s : e.bands()[0].sections) EXPECT_EQ(s.x1 + s.x2 + s.y1 + s.y2, 0.0);
  e.process({1, 1});
  int frames = 0;
  while (!e.rests()) {
    e.process({0, 0});
    // Bounds the ring-down to one second, so a section that never falls silent fails the test and
    // does not hang it.
    ASSERT_LT(++frames, 48000);
  }
  // The input memories are empty after two silent frames, so a longer wait shows that the block
  // also waits for the output memories to decay.
  EXPECT_GT(frames, 2);
}

TEST(Equaliser, IdleDecaysEachSectionOnItsOwn) {
  auto noisy = [](EqShape shape, std::uint8_t slope) {
    eq::Eq e = make(shape, 800, 2, 6, slope);
    for (int n = 0; n < 500; ++n) e.process({static_cast<float>(std::sin(n * 1.3)), static_cast<float>(std::cos(n))});
    return e;
  };
  // One section hears just the block's input, so idling must equal processing silence. With two
  // sections it would not, because the second would still hear the first ring.
  eq::Eq processed = noisy(EqShape::Peak, 12);
  eq::Eq idled = processed;
  for (int n = 0; n < 300; ++n) {
    processed.process({0, 0});
    idled.idle();
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& a = processed.bands()[0].sections[i];
    const auto& b = idled.bands()[0].sections[i];
    EXPECT_EQ(a.x1, b.x1);
    EXPECT_EQ(a.y1, b.y1);
    EXPECT_EQ(a.y2, b.y2);
  }

  eq::Eq steep = noisy(EqShape::Lowpass, 24);
  steep.idle();
  EXPECT_EQ(steep.bands()[0].sections[2].x1, 0.0) << "the second section does not hear the first";
  // The second section's output memory must keep ringing, so idling cannot simply clear
  // everything.
  EXPECT_NE(steep.bands()[0].sections[2].y1, 0.0);
}

// Eight bands, four of them two sections deep, gliding: runs of frames give the bits of frames
// taken one at a time, and so do the sections' memories.
TEST(Equaliser, RunsOfFramesMatchFrameByFrame) {
  std::vector<EqBand> bands;
  std::vector<double> values;
  const EqShape shapes[] = {EqShape::Highpass, EqShape::Peak, EqShape::Lowpass, EqShape::LowShelf};
  for (int j = 0; j < 8; ++j) {
    bands.push_back({shapes[j % 4], static_cast<std::uint8_t>(j % 2 == 0 ? 24 : 12)});
    values.insert(values.end(), {100.0 * (j + 1), 0.7 + 0.2 * j, -6.0 + 2.0 * j});
  }
  values.push_back(1.0);
  eq::Eq one(bands, values, RATE), runs(bands, values, RATE);
  std::vector<Frame> in;
  for (int n = 0; n < 6000; ++n) in.push_back({static_cast<float>(std::sin(0.05 * n)), static_cast<float>(std::sin(0.3 * n + 2))});
  // Copied before the loop, which overwrites the input with the output of the frame-by-frame
  // block.
  std::vector<Frame> by_run = in;
  std::size_t n = 0, length = 1;
  while (n < in.size()) {
    const std::size_t count = std::min(length, in.size() - n);
    // Frequencies sit three values apart, so 3 * (n % 8) picks one band's. Both blocks are changed
    // before the same frame, between runs.
    if (n > 1000 && n < 1100)
      for (eq::Eq* e : {&one, &runs}) e->set(3 * (n % 8), 50.0 + n);  // frequency glides
    for (std::size_t k = n; k < n + count; ++k) in[k] = one.process(in[k]);
    runs.process_frames(std::span(by_run).subspan(n, count));
    for (std::size_t k = n; k < n + count; ++k) ASSERT_EQ(by_run[k], in[k]) << k;
    n += count;
    // Lengths go 1, 6, 31, 59, 5 and so on, never above 97, so runs begin and end at varied phases
    // of the 16-frame tick.
    length = length * 5 % 97 + 1;
  }
  for (std::size_t j = 0; j < 8; ++j)
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& a = one.bands()[j].sections[i];
      const auto& b = runs.bands()[j].sections[i];
      EXPECT_TRUE(a.x1 == b.x1 && a.x2 == b.x2 && a.y1 == b.y1 && a.y2 == b.y2) << j << " " << i;
    }
}

// Settled bands ringing down into silence: one run, ending at any frame and starting on two
// phases of the control ticks, flushes each section's tiny memories where frames taken one at a
// time do, and leaves the same bits, memories included (so small they never reach an output).
TEST(Equaliser, SettledRunsFlushAtTheControlTicks) {
  const std::vector<EqBand> bands = {{EqShape::Bandpass, 12}, {EqShape::Lowpass, 24}, {EqShape::Peak, 12},
                                     {EqShape::HighShelf, 12}};
  const std::vector<double> values = {9000.0, 0.3, 0.0, 12000.0, 0.5, 0.0, 5000.0, 0.4, 6.0, 7000.0, 0.7, -3.0, 1.0};
  constexpr std::size_t FRAMES = 4000;
  std::vector<Frame> in(FRAMES), out(FRAMES);
  // The rest of the input stays zero, leaving a long tail in which the memories shrink.
  for (int n = 0; n < 300; ++n) in[n] = {static_cast<float>(std::sin(0.9 * n)), static_cast<float>(std::cos(1.3 * n))};
  std::vector<eq::Eq> after{eq::Eq(bands, values, RATE)};  // after each frame taken alone
  for (std::size_t n = 0; n < FRAMES; ++n) {
    // Copies the latest state and then advances the copy, so after[n] is the block after n frames
    // and after[0] is untouched. Any run can start from a snapshot and be checked against a later
    // one.
    after.push_back(after.back());
    out[n] = after.back().process(in[n]);
  }
  const auto same_memories = [&](const eq::Eq& a, const eq::Eq& b) {
    for (std::size_t j = 0; j < bands.size(); ++j)
      for (std::size_t i = 0; i < 4; ++i) {
        const auto& x = a.bands()[j].sections[i];
        const auto& y = b.bands()[j].sections[i];
        if (!(x.x1 == y.x1 && x.x2 == y.x2 && x.y1 == y.y1 && x.y2 == y.y2)) return false;
      }
    return true;
  };
  // These starts are 2 and 9 frames past a tick at 288. Both come before frame 300, so each run
  // can cross from signal into silence.
  for (const std::size_t start : {290, 297}) {
    for (std::size_t end = start + 2; end <= FRAMES; ++end) {
      eq::Eq run = after[start];
      std::vector<Frame> frames(in.begin() + start, in.begin() + end);
      run.process_frames(frames);
      ASSERT_TRUE(std::equal(frames.begin(), frames.end(), out.begin() + start)) << start << " " << end;
      ASSERT_TRUE(same_memories(run, after[end])) << start << " " << end;
    }
  }
  // Exact zeros show that a flush did happen within these frames, so the comparisons above covered
  // one.
  EXPECT_EQ(after.back().bands()[0].sections[0].y1, 0.0);
  EXPECT_EQ(after.back().bands()[0].sections[0].y2, 0.0);
}

}  // namespace
