/*
 * Tests second-order filter sections from design to block processing. Design tests compare
 * coefficients exactly, both for limit cases with simple answers and between the two design
 * routes, create and rbj. Response tests then run a designed section on real signals and compare
 * the result with its analytic magnitude, and section tests cover decay, idling and the ring-out
 * estimate. The cascade tests at the end treat one section run after another as the truth and
 * require the block routine to give equal samples and memories in both processor forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/simd.h"

namespace {

using tesk::Error;
using tesk::biquad::Biquad;
using tesk::biquad::Coefficients;
using tesk::biquad::Kind;

constexpr double RATE = 48000.0;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The five values are b0, b1, b2, a1 and a2 with a0 scaled to 1, so a section computes b0 x + b1
// x1 + b2 x2 - a1 y1 - a2 y2. ZERO therefore mutes the signal and PASS copies it.
constexpr Coefficients ZERO{0, 0, 0, 0, 0};
constexpr Coefficients PASS{1, 0, 0, 0, 0};

Coefficients squared_gain(double gain_db) {
  // Dividing by 40 gives the square root of the amplitude gain: 6 dB gives a = 1.4125 and a * a =
  // 1.9953. It stays a product because the tests compare exactly, and a direct power of gain_db /
  // 20 could round differently.
  const double a = std::pow(10.0, gain_db / 40.0);
  return {a * a, 0, 0, 0, 0};
}

Coefficients designed(Kind kind, double frequency, double q, double gain_db) {
  auto c = Coefficients::create(kind, RATE, frequency, q, gain_db);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. After a failure the caller goes on with default coefficients.
  EXPECT_TRUE(c.has_value());
  return c.value_or(Coefficients{});
}

struct LimitCase {
  Kind kind;
  double frequency, q;
  Coefficients expected;
};

TEST(BiquadDesign, LimitCasesNeedNoTrigonometry) {
  const double gain = 6.0;
  const Coefficients a2 = squared_gain(gain);
  // Frequencies at or below 0 and at or above 24000 Hz, half the rate, have no usable corner, so
  // the answer is what the filter tends to there. A low shelf with its corner at the top lifts
  // everything by a * a, while a high shelf there lifts nothing. A peak with Q 0 is infinitely
  // wide and also becomes a plain gain.
  const LimitCase cases[] = {
      {Kind::Lowpass, 0, 1, ZERO},          {Kind::Lowpass, 24000, 1, PASS},
      {Kind::Lowpass, 30000, 1, PASS},      {Kind::Highpass, -5, 1, PASS},
      {Kind::Highpass, 30000, 1, ZERO},     {Kind::Bandpass, 0, 1, ZERO},
      {Kind::Bandpass, 24000, 1, ZERO},     {Kind::Bandpass, 1000, 0, PASS},
      {Kind::Bandpass, 1000, -1, PASS},     {Kind::LowShelf, 0, 1, PASS},
      {Kind::LowShelf, 24000, 1, a2},       {Kind::HighShelf, 0, 1, a2},
      {Kind::HighShelf, 24000, 1, PASS},    {Kind::Peaking, 0, 1, PASS},
      {Kind::Peaking, 24000, 1, PASS},      {Kind::Peaking, 1000, 0, a2},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " at " << c.frequency << " Hz, Q " << c.q);
    EXPECT_EQ(designed(c.kind, c.frequency, c.q, gain), c.expected);
  }
}

struct RefusalCase {
  const char* name;
  double rate, frequency, q, gain;
  Error error;
};

TEST(BiquadDesign, RefusesValuesThatAreNotFiniteInEitherPrecision) {
  // Rate and parameters have separate errors, and the case with both NaN fixes the order: the rate
  // is judged first. The 1e39 values are finite doubles that become infinite as floats.
  const RefusalCase cases[] = {
      {"rate 0", 0, 1000, 1, 0, Error::InvalidSampleRate},
      {"negative rate", -48000, 1000, 1, 0, Error::InvalidSampleRate},
      {"infinite rate", INF, 1000, 1, 0, Error::InvalidSampleRate},
      {"rate before parameters", NaN, NaN, 1, 0, Error::InvalidSampleRate},
      {"NaN frequency", RATE, NaN, 1, 0, Error::InvalidParameter},
      {"infinite Q", RATE, 1000, INF, 0, Error::InvalidParameter},
      {"gain beyond single precision", RATE, 1000, 1, 1e39, Error::InvalidParameter},
      {"frequency beyond single precision", RATE, 1e39, 1, 0, Error::InvalidParameter},
      {"Q beyond single precision", RATE, 1000, -1e39, 0, Error::InvalidParameter},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Coefficients::create(Kind::Peaking, c.rate, c.frequency, c.q, c.gain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(Coefficients::create(static_cast<Kind>(6), RATE, 1000, 1, 0).error(), Error::InvalidParameter);
  // Beyond single precision is fine for the cookbook design, which does not narrow.
  EXPECT_TRUE(Coefficients::rbj(Kind::Peaking, RATE, 1e39, 1, 0).has_value());
  // ... but a gain whose power overflows gives coefficients that are not finite.
  EXPECT_EQ(Coefficients::rbj(Kind::Peaking, RATE, 1000, 1, 1e39).error(), Error::InvalidParameter);
  // The cookbook route reports a bad rate and a NaN with the same two errors as create.
  EXPECT_EQ(Coefficients::rbj(Kind::Lowpass, 0, 1000, 1, 0).error(), Error::InvalidSampleRate);
  EXPECT_EQ(Coefficients::rbj(Kind::Lowpass, RATE, NaN, 1, 0).error(), Error::InvalidParameter);
}

TEST(BiquadDesign, ParametersBehaveAsSinglePrecision) {
  // 1000.1 has no exact float, so narrowing moves it to about 1000.09998. The second check shows
  // that this shift does change the coefficients, without which the first would prove nothing.
  const double f = 1000.1;
  EXPECT_EQ(designed(Kind::Peaking, f, 0.7, 3.3), designed(Kind::Peaking, float(f), float(0.7), float(3.3)));
  EXPECT_NE(*Coefficients::rbj(Kind::Peaking, RATE, f, 0.7, 3.3),
            *Coefficients::rbj(Kind::Peaking, RATE, float(f), float(0.7), float(3.3)));
}

TEST(BiquadDesign, WebAudioLowpassTakesQInDecibels) {
  // 0 dB is a linear Q of 1.
  EXPECT_EQ(designed(Kind::Lowpass, 1000, 0, 0), *Coefficients::rbj(Kind::Lowpass, RATE, 1000, 1, 0));
  EXPECT_EQ(designed(Kind::Highpass, 1000, 0, 0), *Coefficients::rbj(Kind::Highpass, RATE, 1000, 1, 0));
  // The response at the corner equals the linear Q.
  EXPECT_NEAR(designed(Kind::Lowpass, 1000, 12, 0).magnitude(1000, RATE), std::pow(10.0, 12.0 / 20.0), 1e-9);
  // The argument order differs here: lowpass takes the frequency before the rate, create the rate
  // before the frequency.
  EXPECT_EQ(Coefficients::lowpass(1000, RATE, 12), designed(Kind::Lowpass, 1000, 12, 0));
  // Shelves ignore Q.
  EXPECT_EQ(designed(Kind::LowShelf, 300, 0.1, 6), designed(Kind::LowShelf, 300, 9, 6));
}

TEST(BiquadDesign, CookbookClampsFrequencyAndQ) {
  for (Kind kind : {Kind::Lowpass, Kind::Highpass, Kind::Bandpass, Kind::LowShelf, Kind::HighShelf, Kind::Peaking}) {
    SCOPED_TRACE(int(kind));
    const auto rbj = [kind](double f, double q) { return *Coefficients::rbj(kind, RATE, f, q, 4.0); };
    // The limits are 1 Hz, 0.49 times the rate (23520 Hz at 48000) and a Q of 0.01. The last check
    // uses Q 0.02 to show that a value just above the limit is left as it is.
    EXPECT_EQ(rbj(40000, 1), rbj(23520, 1));
    EXPECT_EQ(rbj(0, 1), rbj(1, 1));
    EXPECT_EQ(rbj(1000, 0), rbj(1000, 0.01));
    EXPECT_EQ(rbj(1000, -3), rbj(1000, 0.01));
    EXPECT_NE(rbj(1000, 0.02), rbj(1000, 0.01));
  }
}

TEST(BiquadDesign, WebAudioEqualiser) {
  // This route designs only shelves and peaks and refuses the other kinds.
  EXPECT_EQ(Coefficients::web_audio_eq(Kind::Lowpass, RATE, 1000, 1, 0).error(), Error::InvalidParameter);
  EXPECT_EQ(Coefficients::web_audio_eq(Kind::Bandpass, RATE, 1000, 1, 0).error(), Error::InvalidParameter);
  EXPECT_EQ(Coefficients::web_audio_eq(Kind::Peaking, 0, 1000, 1, 0).error(), Error::InvalidSampleRate);
  // A underflows to zero in single precision.
  EXPECT_EQ(Coefficients::web_audio_eq(Kind::Peaking, RATE, 1000, 1, -2000).error(), Error::InvalidParameter);
  EXPECT_EQ(Coefficients::web_audio_eq(Kind::LowShelf, RATE, 1000, 1, 1e39).error(), Error::InvalidParameter);

  // Both factors are floats, so the exponential is also taken in single precision and only then
  // widened. The exact comparisons below need this same rounding; computing in double throughout
  // would give a slightly different a.
  const double a = std::exp((6.0f / 40.0f) * std::numbers::ln10_v<float>);
  const Coefficients a2{a * a, 0, 0, 0, 0};
  const auto eq = [](Kind kind, double f, double q) { return *Coefficients::web_audio_eq(kind, RATE, f, q, 6); };
  EXPECT_EQ(eq(Kind::HighShelf, 0, 1), a2);
  EXPECT_EQ(eq(Kind::LowShelf, 0, 1), PASS);
  EXPECT_EQ(eq(Kind::Peaking, -10, 1), PASS);
  EXPECT_EQ(eq(Kind::LowShelf, 30000, 1), a2);
  EXPECT_EQ(eq(Kind::HighShelf, 24000, 1), PASS);
  EXPECT_EQ(eq(Kind::Peaking, 24000, 1), PASS);
  EXPECT_EQ(eq(Kind::Peaking, 1000, -2), a2);
  EXPECT_NEAR(eq(Kind::Peaking, 1000, 2).magnitude(1000, RATE), a * a, 1e-9);
  EXPECT_NEAR(eq(Kind::LowShelf, 1000, 2).magnitude(1, RATE), a * a, 1e-6);
  // A shelf gives the same coefficients whatever Q is passed, as in the other Web Audio design.
  EXPECT_EQ(eq(Kind::HighShelf, 1000, 0.3), eq(Kind::HighShelf, 1000, 4));
}

// Steady-state gain of a section driven by a sine (or DC, or the alternating Nyquist signal).
double measured_gain(const Coefficients& c, double frequency) {
  Biquad b(c);
  // The first second is thrown away so that the start-up transient has died down. The 4800 frames
  // measured are a tenth of a second, so any multiple of 10 Hz fits in whole periods: 200 Hz
  // completes 20.
  const int settle = 48000, span = 4800;  // span holds whole periods of every tested frequency
  double sum = 0.0, reference = 0.0;
  for (int n = 0; n < settle + span; ++n) {
    // A sine would be zero on every sample at 0 Hz and practically zero at 24000 Hz, leaving
    // nothing to divide by. A constant and an alternating signal stand in at those two ends.
    const double x = frequency == 0.0       ? 1.0
                     : frequency == 24000.0 ? (n % 2 ? -1.0 : 1.0)
                                            : std::sin(2.0 * std::numbers::pi * frequency * n / RATE);
    const double y = b.process(x);
    if (n >= settle) {
      sum += y * y;
      reference += x * x;
    }
  }
  // The ratio of the two energies is a power gain, and its root is the amplitude gain that
  // magnitude returns.
  return std::sqrt(sum / reference);
}

// The q field follows the kind: decibels for lowpass and highpass, linear for bandpass and
// peaking, and ignored by the shelves. An expected level of -INF marks a frequency that the filter
// stops completely.
struct ResponseCase {
  const char* name;
  Kind kind;
  double corner, q, gain_db;
  double frequency;
  double expected_db;
};

TEST(BiquadResponse, EveryKindMatchesItsAnalyticResponse) {
  const double q6 = 20.0 * std::log10(2.0);  // Q 2 in decibels
  // For the steep lowpass case, 17.636 corners squared is 311.03. With Q 1 the gain is 1 /
  // sqrt(310.03 * 310.03 + 311.03), about 1 / 310.5, or -49.842 dB.
  const ResponseCase cases[] = {
      {"lowpass passes DC", Kind::Lowpass, 1000, 3, 0, 0, 0},
      {"lowpass peaks at Q at the corner", Kind::Lowpass, 1000, q6, 0, 1000, q6},
      // Bilinear mapping: the analog frequency is tan(w/2) / tan(w0/2) = 17.636 corners.
      {"lowpass falls steeply above the corner", Kind::Lowpass, 500, 0, 0, 8000, -49.842},
      {"lowpass stops Nyquist", Kind::Lowpass, 1000, 0, 0, 24000, -INF},
      {"highpass stops DC", Kind::Highpass, 1000, 0, 0, 0, -INF},
      {"highpass peaks at Q at the corner", Kind::Highpass, 1000, q6, 0, 1000, q6},
      {"highpass passes Nyquist", Kind::Highpass, 1000, 0, 0, 24000, 0},
      {"bandpass is 0 dB at its centre", Kind::Bandpass, 2000, 4, 0, 2000, 0},
      {"bandpass stops DC", Kind::Bandpass, 2000, 4, 0, 0, -INF},
      {"low shelf lifts DC", Kind::LowShelf, 200, 1, 9, 0, 9},
      {"low shelf is halfway at its corner", Kind::LowShelf, 200, 1, 9, 200, 4.5},
      {"low shelf leaves Nyquist", Kind::LowShelf, 200, 1, 9, 24000, 0},
      {"high shelf cuts Nyquist", Kind::HighShelf, 4000, 1, -6, 24000, -6},
      {"high shelf is halfway at its corner", Kind::HighShelf, 4000, 1, -6, 4000, -3},
      {"high shelf leaves DC", Kind::HighShelf, 4000, 1, -6, 0, 0},
      {"peaking reaches its gain at the centre", Kind::Peaking, 3000, 2, 5, 3000, 5},
      {"peaking leaves DC", Kind::Peaking, 3000, 2, 5, 0, 0},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Coefficients k = designed(c.kind, c.corner, c.q, c.gain_db);
    const double analytic = k.magnitude(c.frequency, RATE);
    // A difference in decibels from minus infinity cannot be tested, so stopped frequencies are
    // checked as small linear gains. The measured limit is looser because it includes the rounding
    // and leftover transient of a real run.
    if (std::isinf(c.expected_db)) {
      EXPECT_LT(analytic, 1e-9);
      EXPECT_LT(measured_gain(k, c.frequency), 1e-6);
      continue;
    }
    EXPECT_NEAR(20.0 * std::log10(analytic), c.expected_db, 0.05);
    EXPECT_NEAR(measured_gain(k, c.frequency), analytic, 1e-4 * analytic);
  }
}

TEST(BiquadSection, AutomatedProcessingKeepsTheRoundedOutput) {
  Biquad wide(designed(Kind::Lowpass, 3000, 0, 0));
  // Copied before either section has run, so both start from the same coefficients and memories.
  Biquad narrow = wide;
  const float out = narrow.process_automated(0.3f);
  EXPECT_EQ(out, static_cast<float>(wide.process(0.3f)));
  // The rounded output is also what goes back into the feedback memory, where process keeps the
  // full double. Later outputs of the two methods can therefore drift apart.
  EXPECT_EQ(narrow.y1, static_cast<double>(out));
  EXPECT_EQ(narrow.x1, static_cast<double>(0.3f));
}

TEST(BiquadSection, IdleAndFaint) {
  Biquad b(designed(Kind::Lowpass, 3000, 0, 0));
  // A section that has never run holds only zeros and is already faint; idling it must leave it
  // so.
  EXPECT_TRUE(b.faint());
  b.idle();
  EXPECT_EQ(b.y1, 0.0);

  b.process(1.0);
  EXPECT_FALSE(b.faint());
  // The twin takes a real zero sample, which shows that idle advances the memories exactly as
  // processing silence would. The earlier input has moved on from x1, hence the zero there.
  Biquad twin = b;
  twin.process(0.0);
  b.idle();
  EXPECT_EQ(b.y1, twin.y1);
  EXPECT_EQ(b.y2, twin.y2);
  EXPECT_EQ(b.x1, 0.0);
  while (!b.faint()) b.idle();
  EXPECT_LT(std::abs(b.y1), 1e-60);

  // NaN must not pass for faint, or a section with a broken memory would be taken for one that has
  // finished ringing.
  b.y2 = NaN;
  EXPECT_FALSE(b.faint());
}

struct TailCase {
  const char* name;
  Coefficients c;
  double expected;
};

TEST(BiquadSection, TailFramesEstimate) {
  const double max = 5000.0;
  // The estimate is the frame at which the impulse response reaches 2^-15. With b0 = 2 and a pole
  // at 0.5 the response is 2 * 0.5^n, which gets there at n = 16. A pole on or outside the unit
  // circle never gets there and returns the budget. A pole at 0.9999 would need about 104000
  // frames, so it is cut to 5000 as well. With no feedback, the answer is the delay of the last
  // nonzero tap, 2.
  const TailCase cases[] = {
      {"real pole 0.5, unit residue", {2, 0, 0, -0.5, 0}, 16},
      {"complex poles at radius 0.5, unit amplitude", {2, 0, 0, 0, 0.25}, 16},
      {"unstable complex poles", {1, 0, 0, 0, 1.2}, max},
      {"real pole on the unit circle", {1, 0, 0, -1.5, 0.5}, max},
      {"pure FIR", {1, 0.5, 0.25, 0, 0}, 2},
      {"double real pole", {1, 0, 0, -1, 0.25}, max},
      {"silent numerator", {0, 0, 0, -0.5, 0}, 0},
      {"response below the floor from the start", {1e-6, 0, 0, -0.5, 0}, 0},
      {"longer than the budget", {1, 0, 0, -0.9999, 0}, max},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(Biquad(c.c).tail_frames(max), c.expected, 1e-9);
  }
}

TEST(BiquadSection, TailFramesCoversTheRealRingOut) {
  // A resonant lowpass really falls below 2^-15 near the estimate.
  Biquad b(designed(Kind::Lowpass, 2000, 20, 0));
  // The budget of a million frames is far above the real ring-out, so it cannot be what decides
  // the answer.
  const double estimate = b.tail_frames(1e6);
  b.process(1.0);
  double y = 0.0;
  int last_loud = 0;
  // The impulse was frame 0, so counting starts at 1. The output swings through zero as it decays,
  // so the last loud frame is recorded instead of stopping at the first quiet one.
  for (int n = 1; n < 100000; ++n) {
    y = b.process(0.0);
    if (std::abs(y) >= 0x1p-15) last_loud = n;
  }
  EXPECT_GT(estimate, 0.8 * last_loud);
  // The extra 10 frames keep the upper limit from being too tight when the ring-out is short.
  EXPECT_LT(estimate, 1.2 * last_loud + 10);
}

}  // namespace

namespace cascade {

using tesk::biquad::Pair;

// Section after section on every frame, each output rounded to single precision.
void reference(std::vector<Biquad>& sections, std::vector<float>& samples) {
  // Sections are stored left, right, left, right, so starting at c and stepping by 2 visits one
  // channel's sections in order. Only the value handed to the next section is rounded; the
  // memories inside process stay double.
  for (std::size_t t = 0; t < samples.size() / 2; ++t)
    for (std::size_t c = 0; c < 2; ++c) {
      float x = samples[2 * t + c];
      for (std::size_t k = c; k < sections.size(); k += 2) x = static_cast<float>(sections[k].process(x));
      samples[2 * t + c] = x;
    }
}

// The baseline form or, where the processor has it, the AVX2 one, for a scope.
struct Form {
  // use_avx2 returns the setting it replaces, which the destructor puts back. The object must
  // outlive the cascade call it is meant for, and a failed assertion that leaves the scope early
  // still restores the setting.
  explicit Form(bool wide) : was(tesk::simd::use_avx2(wide)) {}
  ~Form() { tesk::simd::use_avx2(was); }
  bool was;
};

// Every section count a cascade takes, runs shorter and longer than the cascade and long enough
// for the packed form, state carried from run to run, in both forms: the bits of the direct form,
// outputs and memories.
TEST(BiquadCascade, MatchesSectionAfterSection) {
  const Kind kinds[] = {Kind::Highpass, Kind::Peaking, Kind::Lowpass, Kind::LowShelf, Kind::HighShelf};
  for (std::size_t n = 0; n < 32; ++n) {
    // n runs over 32 values, so each count from 1 to 16 comes up twice in a row: even n in the
    // baseline form, odd n in the AVX2 form.
    const std::size_t count = n / 2 + 1;
    const Form form(n % 2 != 0);
    SCOPED_TRACE(count);
    SCOPED_TRACE(n % 2 != 0 ? "AVX2" : "baseline");
    std::vector<Biquad> direct;  // left and right of each section, interleaved
    for (std::size_t k = 0; k < count; ++k) {
      // Each section gets its own kind, corner, Q and gain, so mixing up the order of sections
      // would change the output.
      const Coefficients c = designed(kinds[k % 5], 200.0 * (k + 1), 0.7 + 0.1 * k, -6.0 + k);
      direct.insert(direct.end(), {Biquad(c), Biquad(c)});
    }
    std::vector<Biquad> stepped = direct;
    std::size_t frame = 0;
    // The frame counter is not reset between lengths, so the sines continue and each run picks up
    // the memories of the last.
    for (const std::size_t length : {1, 2, 3, 5, 16, 17, 64, 7, 256, 47, 48, 49, 300}) {
      std::vector<float> in(2 * length);
      for (std::size_t t = 0; t < length; ++t, ++frame) {
        in[2 * t] = static_cast<float>(std::sin(0.07 * frame));
        in[2 * t + 1] = static_cast<float>(0.5 * std::sin(0.3 * frame + 1));
      }
      // Copied first, because reference overwrites its input. Both paths then start from the same
      // samples.
      std::vector<float> out = in;
      reference(direct, in);
      std::vector<Pair> pairs;
      for (std::size_t k = 0; k < count; ++k) pairs.emplace_back(stepped[2 * k], stepped[2 * k + 1]);
      tesk::biquad::cascade(pairs, out.data(), length);
      // Results come back from the pairs here and are loaded again for the next length, so loading
      // and storing are tested along with the filtering.
      for (std::size_t k = 0; k < count; ++k) pairs[k].store(stepped[2 * k], stepped[2 * k + 1]);
      ASSERT_EQ(out, in) << length;
    }
    for (std::size_t k = 0; k < direct.size(); ++k) {
      EXPECT_EQ(stepped[k].x1, direct[k].x1);
      EXPECT_EQ(stepped[k].x2, direct[k].x2);
      EXPECT_EQ(stepped[k].y1, direct[k].y1);
      EXPECT_EQ(stepped[k].y2, direct[k].y2);
    }
  }
}

// Sections decaying on silence, each at its own pace, until their memories can no longer reach an
// output: each clears them just before it takes a frame of phase 0 past that point, in both forms
// and runs of every length up to well past the packed form's shortest, where the direct form
// flushing every section at those frames does; periods shorter and longer than the packed form's
// ring, and the equaliser's.
TEST(BiquadCascade, FlushesEachSectionAtItsTicks) {
  for (const std::size_t period : {16, 5, 11, 37})
    for (const std::size_t count : {1, 2, 3, 4, 5, 8, 16})
      for (const bool wide : {false, true}) {
        // Combinations with more sections than frames in a period are not tested, such as 8
        // sections with a period of 5.
        if (count > period) continue;
        SCOPED_TRACE(period);
        SCOPED_TRACE(count);
        SCOPED_TRACE(wide ? "AVX2" : "baseline");
        const Form form(wide);
        std::vector<Biquad> start;  // left and right of each section, interleaved
        for (std::size_t k = 0; k < 2 * count; ++k) {
          Biquad b(Coefficients{1.0, 0.5, 0.25, -0.3 - 0.025 * static_cast<double>(k), 0.01});
          // The memories start far below anything a float can hold and differ for every section
          // and channel, so a flush that reaches the wrong section can be noticed.
          b.y1 = 1e-185 * static_cast<double>(k + 1);
          start.push_back(b);
        }
        // The frame of the first tick: at the start, about a third of the way in, and last in the
        // period. With period 16 and first 5, the ticks fall on frames 5, 21 and 37.
        for (const std::size_t first : {std::size_t{0}, period / 3, period - 1})
          for (std::size_t length = 1; length <= 160; ++length) {
            std::vector<Biquad> direct = start;
            for (std::size_t t = 0; t < length; ++t)
              for (Biquad& b : direct) {
                // The flush comes before the sample is processed, since the cascade also clears a
                // section before it takes the frame. Swapping the two would let the old memory
                // feed one more step.
                if (t % period == first) b.flush();
                // Every section can be fed a plain zero, not the output of the one before, because
                // values this small round to zero in the single precision that joins the sections.
                b.process(0.0);
              }
            std::vector<Pair> pairs;
            for (std::size_t k = 0; k < count; ++k) pairs.emplace_back(start[2 * k], start[2 * k + 1]);
            std::vector<float> samples(2 * length, 0.0f);
            tesk::biquad::cascade(pairs, samples.data(), length, first, period);
            // The starting sections are kept unchanged and copied for each length, so no run
            // depends on the one before and a failure can be repeated from its printed numbers.
            std::vector<Biquad> stepped = start;
            for (std::size_t k = 0; k < count; ++k) pairs[k].store(stepped[2 * k], stepped[2 * k + 1]);
            // Only the memories are compared: the samples would be zero with or without a flush
            // and could not show a missed one.
            for (std::size_t k = 0; k < direct.size(); ++k)
              ASSERT_TRUE(stepped[k].x1 == direct[k].x1 && stepped[k].x2 == direct[k].x2 &&
                          stepped[k].y1 == direct[k].y1 && stepped[k].y2 == direct[k].y2)
                  << first << " " << length << " " << k;
          }
      }
}

}  // namespace cascade
