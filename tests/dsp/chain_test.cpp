/*
 * Runs prepared chains on short test signals and compares output and state, mostly bit for bit.
 * Chain::prepare checks a ChainSpec and builds its slots; process sends a frame through them,
 * while set, apply and switch_slot change targets that later frames move towards. After enough
 * silence a chain can rest, until a sound, an accepted setting or a reset wakes it. Several tests
 * drive two equal chains, one by single frames and one through process_frames, and demand the same
 * result from both. Resting is switched for the whole process, so tests that turn it off must turn
 * it on again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "dsp/chain/chain.h"
#include "dsp/simd.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace tesk::chain;
using Code = ChainError::Code;

constexpr double RATE = 48000.0;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
const KeyInputs NO_KEYS{};

// The values sit at 0, 1 and 2 within the block, so in a chain that starts with this block they
// are also the indices that Chain::set takes.
BlockSpec gain_block(double gain_db = 0.0, double pan = 0.0, double mix = 1.0) {
  return {kinds::Gain{}, {gain_db, pan, mix}, Field::Attitude};
}

// Four parameters: the one band's three at 0 to 2 and a full mix at 3. A block placed after it
// starts at index 4.
BlockSpec eq_block(EqShape shape, double frequency, double q, double gain_db, std::uint8_t slope = 12) {
  return {kinds::Eq{{EqBand{shape, slope}}}, {frequency, q, gain_db, 1.0}, Field::Attitude};
}

BlockSpec defaults(Kind kind) { return BlockSpec::create(std::move(kind), Field::Attitude); }

Chain prepared(std::vector<BlockSpec> blocks, double rate = RATE) {
  auto chain = Chain::prepare(ChainSpec{std::move(blocks), 1}, rate);
  if (!chain) ADD_FAILURE() << chain.error().message();
  return std::move(*chain);
}

// A slot built by hand, for the mixing paths of kinds that do not exist yet.
Slot hand_slot(double mix, std::uint64_t latency, bool parallel) {
  // At 0 dB and centre the block returns its input unchanged, so whatever differs in a test's
  // output comes from the slot's mixing, delay or fade.
  auto block = Block::create(kinds::Gain{}, std::vector<double>{0.0, 0.0, mix}, RATE, 0);
  if (!block) ADD_FAILURE() << block.error().message();
  // Mix and target start equal, so no glide is under way. The dry ring has one frame per frame of
  // latency but at least one, which leaves an element to index when the latency is 0.
  return Slot{
      .block = std::move(*block),
      .mix = mix,
      .mix_target = mix,
      .mix_coefficient = smoothing_coefficient(0.03, RATE),
      .latency = latency,
      .mix_key = std::numeric_limits<double>::quiet_NaN(),
      .dry = std::vector<Frame>(std::max<std::uint64_t>(latency, 1)),
      .field = Field::Attitude,
      .parallel = parallel,
  };
}

// The rest switch is process-wide; tests that turn it off put it back.
struct RestingOff {
  RestingOff() { set_resting(false); }
  // Also runs when a failed ASSERT leaves the test early, so the tests that follow find resting
  // switched on.
  ~RestingOff() { set_resting(true); }
};

// Equality with the whole error, not just its code, pins down which block and parameter are
// blamed: value_range(1, 0) means the second block's first parameter.
TEST(ChainPrepare, RefusesTheFirstFaultyCheck) {
  // One more than the 24 blocks a chain may hold.
  const std::vector<BlockSpec> too_many(25, gain_block());
  // The second block has two values where a gain needs three. The blame must fall on block 1, not
  // on the chain as a whole.
  std::vector<BlockSpec> short_second = {gain_block(), {kinds::Gain{}, {0.0, 0.0}, Field::Attitude}};
  struct Case {
    const char* what;
    std::vector<BlockSpec> blocks;
    double rate;
    ChainError error;
  };
  // Cases are built to break one rule. The equaliser without bands has one value, the right number
  // for a lone mix, so the band count is what fails; keys 21 to 69 at step 1 make 49 strings, one
  // too many. Saturation, phaser, spring and string kinds cannot be built yet, so their shape
  // errors also show that shapes are checked before building.
  const Case cases[] = {
      {"rate below 8 kHz", {}, 7999.9, ChainError::simple(Code::SampleRate)},
      {"rate above 384 kHz", {}, 384000.1, ChainError::simple(Code::SampleRate)},
      {"infinite rate", {}, INF, ChainError::simple(Code::SampleRate)},
      {"NaN rate", {}, NaN, ChainError::simple(Code::SampleRate)},
      {"rate checked before the blocks", too_many, 0.0, ChainError::simple(Code::SampleRate)},
      {"25 blocks", too_many, RATE, ChainError::simple(Code::TooManyBlocks)},
      {"a value too few", short_second, RATE, ChainError::value_count(1)},
      {"a value too many", {{kinds::Gain{}, {0.0, 0.0, 1.0, 1.0}, Field::Attitude}}, RATE, ChainError::value_count(0)},
      {"just above the maximum", {gain_block(), gain_block(24.000001)}, RATE, ChainError::value_range(1, 0)},
      {"NaN value", {gain_block(0.0, NaN)}, RATE, ChainError::value_range(0, 1)},
      {"mix below 0", {gain_block(0.0, 0.0, -0.001)}, RATE, ChainError::value_range(0, 2)},
      {"key track 8", {defaults(kinds::Compressor{{KeySource::Tag::Track, 8}})}, RATE,
       ChainError::key_track_range(8)},
      {"eq without bands", {{kinds::Eq{}, {1.0}, Field::Attitude}}, RATE, ChainError::simple(Code::BandCount)},
      {"eq with nine bands", {defaults(kinds::Eq{std::vector<EqBand>(9)})}, RATE, ChainError::simple(Code::BandCount)},
      {"dynamic eq without bands", {defaults(kinds::DynamicEq{})}, RATE, ChainError::simple(Code::BandCount)},
      {"oversampling 3", {defaults(kinds::Saturation{3})}, RATE, ChainError::simple(Code::Oversampling)},
      {"five phaser stages", {defaults(kinds::Phaser{5})}, RATE,
       ChainError::with_text(Code::ShapeOption, "a phaser has 4, 6 or 8 stages")},
      {"four springs", {defaults(kinds::Spring{4})}, RATE,
       ChainError::with_text(Code::ShapeOption, "a spring tank has 2 or 3 springs")},
      {"string below key 21", {defaults(kinds::StringResonance{20, 40, 1})}, RATE,
       ChainError::simple(Code::StringLayout)},
      {"string above key 108", {defaults(kinds::StringResonance{90, 109, 1})}, RATE,
       ChainError::simple(Code::StringLayout)},
      {"highest below lowest", {defaults(kinds::StringResonance{60, 59, 1})}, RATE,
       ChainError::simple(Code::StringLayout)},
      {"step 3", {defaults(kinds::StringResonance{40, 60, 3})}, RATE, ChainError::simple(Code::StringLayout)},
      {"49 strings", {defaults(kinds::StringResonance{21, 69, 1})}, RATE, ChainError::simple(Code::StringLayout)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto chain = Chain::prepare(ChainSpec{c.blocks, 0}, c.rate);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error(), c.error) << chain.error().message();
  }
}

// The limits themselves are allowed: both end rates, 24 blocks, 8 bands, and the lowest and
// highest gain, pan and mix.
TEST(ChainPrepare, AcceptsTheBounds) {
  EXPECT_TRUE(Chain::prepare({}, 8000.0));
  EXPECT_TRUE(Chain::prepare({}, 384000.0));
  EXPECT_TRUE(Chain::prepare(ChainSpec{std::vector<BlockSpec>(24, gain_block()), 0}, RATE));
  EXPECT_TRUE(Chain::prepare(ChainSpec{{gain_block(-60, -1, 0), gain_block(24, 1, 1)}, 0}, RATE));
  EXPECT_TRUE(Chain::prepare(ChainSpec{{defaults(kinds::Eq{std::vector<EqBand>(8)})}, 0}, RATE));
}

TEST(ChainPrepare, RefusesKindsItCannotBuildYet) {
  // The shapes must be valid, or a kind would be refused for its shape instead of for not being
  // built. Step 2 matters for the strings: keys 21 to 108 then give 44, while step 1 would give
  // 88, over the limit of 48.
  const Kind every[] = {
      kinds::Eq{{EqBand{}}}, kinds::DynamicEq{{}, {DynamicBand{}}}, kinds::Compressor{}, kinds::Limiter{},
      kinds::Saturation{2}, kinds::Tape{}, kinds::NoiseFloor{}, kinds::Reverb{}, kinds::Impulse{},
      kinds::Delay{}, kinds::Chorus{}, kinds::Width{}, kinds::Gain{}, kinds::EnvelopeFilter{}, kinds::Rotary{},
      kinds::Motion{}, kinds::Drawbars{}, kinds::Motor{}, kinds::Soundboard{}, kinds::StringResonance{21, 108, 2},
      kinds::Tremolo{}, kinds::Transient{}, kinds::Scanner{}, kinds::Plate{}, kinds::Phaser{6},
      kinds::Flanger{}, kinds::Spring{3}, kinds::Amp{}, kinds::Crush{},
  };
  // Fails when a kind is added without an entry above, so a new kind cannot slip past this test.
  ASSERT_EQ(std::size(every), KIND_COUNT);
  // A kind whose block becomes buildable has to be added here, since the others are expected to
  // fail.
  const std::vector<KindId> built = {KindId::Eq, KindId::DynamicEq, KindId::Compressor, KindId::Limiter,
                                     KindId::Width, KindId::Gain};
  for (const Kind& kind : every) {
    SCOPED_TRACE(kind.name());
    // A gain block that can be built comes first, so the refusal has to come from a later block
    // and still fail the whole chain.
    const auto chain = Chain::prepare(ChainSpec{{gain_block(), defaults(kind)}, 0}, RATE);
    if (std::find(built.begin(), built.end(), kind.id()) != built.end()) {
      EXPECT_TRUE(chain);
    } else {
      ASSERT_FALSE(chain);
      EXPECT_EQ(chain.error(), ChainError::engine_error(tesk::Error::NotPrepared));
    }
  }
}

TEST(ChainPrepare, RecordsAddressesValuesAndTails) {
  const Chain chain = prepared({eq_block(EqShape::Peak, 500, 2, 3), gain_block(-6, 0.25, 0.5)});
  // Four equaliser parameters and three of the gain block. Index 1 is the band's q, 3 and 6 are
  // the two mixes, and 5 = 4 + 1 is the pan.
  ASSERT_EQ(chain.addresses().size(), 7u);
  const Address& q = chain.addresses()[1];
  EXPECT_EQ(q.min, 0.1);
  EXPECT_EQ(q.max, 18);
  EXPECT_EQ(q.block, 0);
  EXPECT_EQ(q.param, 1);
  EXPECT_FALSE(q.is_mix);
  EXPECT_TRUE(chain.addresses()[3].is_mix);
  EXPECT_TRUE(chain.addresses()[6].is_mix);
  EXPECT_EQ(chain.addresses()[6].block, 1);
  EXPECT_EQ(chain.values()[5], 0.25);
  EXPECT_EQ(chain.slots()[1].mix, 0.5);
  EXPECT_EQ(chain.slots()[1].mix_target, 0.5);
  EXPECT_EQ(chain.tails()[0], 512u);
  // The chain's tail adds up its slots: twice 512 frames here.
  EXPECT_EQ(chain.tail(), 1024u);
  EXPECT_EQ(chain.latency(), 0u);
  // A fade lasts 960 frames, which is 20 ms at 48 kHz.
  EXPECT_EQ(chain.fade_step(), static_cast<float>(1.0 / 960.0));
  // 1 - exp(-1 / (0.03 * 48000)) = 1 - exp(-1 / 1440), about 0.0006942.
  EXPECT_NEAR(chain.slots()[0].mix_coefficient, 0.00069420, 1e-8);
  EXPECT_FALSE(chain.key_track());
  EXPECT_EQ(chain.debug_text(), "Chain { rate: 48000, blocks: 2, params: 7 }");
}

TEST(ChainLatency, FollowsTheKindsThatDelay) {
  struct Case {
    Kind kind;
    double rate;
    std::uint64_t frames;
  };
  // The limiter is listed at three rates because its delay depends on the rate. Saturation has
  // none at factor 1 and the same 192 frames at 2 and 4.
  const Case cases[] = {
      {kinds::Limiter{}, 48000, 87},    {kinds::Limiter{}, 44100, 82},   {kinds::Limiter{}, 8000, 27},
      {kinds::Saturation{1}, RATE, 0},  {kinds::Saturation{2}, RATE, 192}, {kinds::Saturation{4}, RATE, 192},
      {kinds::Flanger{}, RATE, 8},      {kinds::Amp{}, RATE, 128},       {kinds::Reverb{}, RATE, 0},
      {kinds::Eq{{EqBand{}}}, RATE, 0},
  };
  // Takes a kind and a rate without a chain, so it also answers for kinds that Chain::prepare
  // still refuses.
  for (const Case& c : cases) EXPECT_EQ(latency_frames(c.kind, c.rate), c.frames) << c.kind.name() << " at " << c.rate;
}

TEST(ChainOutput, FlushesTinyAndNonFiniteSamples) {
  // With no blocks, the flush at the output is all that can change a sample.
  Chain empty = prepared({});
  const float f32_inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, out;
  };
  // The threshold belongs to the flushed side: 1e-30 becomes 0 while 2e-30 passes. The right
  // sample stays 0.25 throughout, which shows that the two sides are flushed separately.
  const Case cases[] = {{0.5f, 0.5f},  {-2.0f, -2.0f}, {2e-30f, 2e-30f}, {1e-30f, 0.0f},   {-1e-31f, 0.0f},
                        {1e-31f, 0.0f}, {f32_inf, 0.0f}, {-f32_inf, 0.0f}, {std::nanf(""), 0.0f}};
  for (const Case& c : cases) {
    const Frame out = empty.process({c.in, 0.25f}, NO_KEYS);
    EXPECT_EQ(out.left, c.out) << c.in;
    EXPECT_EQ(out.right, 0.25f);
  }
}

TEST(ChainFade, SwitchingOffAndOnTakes961Frames) {
  Chain chain = prepared({gain_block(-6)});
  // Minus 6 dB as a factor, about 0.501. The first frame must already have it, since a prepared
  // chain starts on its values without a glide.
  const float g = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  EXPECT_EQ(chain.process({1, 1}, NO_KEYS).left, g);

  chain.switch_slot(0, false);
  int frames = 0;
  Frame out;
  while (chain.slots()[0].fade > 0.0f) {
    out = chain.process({1, -1}, NO_KEYS);
    ++frames;
    if (chain.slots()[0].fade > 0.0f) {
      EXPECT_FALSE(chain.slots()[0].rested);
    }
  }
  // The step 1/960 is rounded to float, so 960 steps from 1 stop just short of 0 and one more
  // frame is needed. The way back up takes 961 frames for the same kind of reason.
  EXPECT_EQ(frames, 961);
  EXPECT_TRUE(chain.slots()[0].rested) << "a serial slot rests on the frame its fade reaches 0";
  EXPECT_EQ(out, (Frame{1, -1})) << "faded out, the slot passes its dry path";
  // A rested slot hands frames through untouched, without the -6 dB.
  EXPECT_EQ(chain.process({0.5f, 0.25f}, NO_KEYS), (Frame{0.5f, 0.25f}));

  chain.switch_slot(0, true);
  frames = 0;
  while (chain.slots()[0].fade < 1.0f) {
    out = chain.process({1, 1}, NO_KEYS);
    ++frames;
  }
  EXPECT_EQ(frames, 961);
  EXPECT_FALSE(chain.slots()[0].rested);
  EXPECT_EQ(out.left, g);
}

TEST(ChainFade, HalfwayBlendsDryAndWet) {
  // At -60 dB the wet signal is 0.001 of the input, so the output is almost purely the dry share.
  Chain chain = prepared({gain_block(-60)});
  chain.switch_slot(0, false);
  for (int i = 0; i < 480; ++i) chain.process({1, 1}, NO_KEYS);
  const float e = chain.slots()[0].fade;
  const Frame out = chain.process({1, 1}, NO_KEYS);
  // Read after the frame, because a slot moves its fade before blending with it. Using the earlier
  // value would be one step off.
  const float e2 = chain.slots()[0].fade;
  EXPECT_NEAR(e, 0.5f, 0.002f);
  EXPECT_FLOAT_EQ(out.left, (1.0f - e2) + 0.001f * e2);
}

TEST(ChainMix, GlidesWithAThirtyMillisecondTimeConstant) {
  Chain chain = prepared({gain_block(-60)});
  // Index 2 is the gain block's mix.
  ASSERT_TRUE(chain.set(2, 0.0));
  EXPECT_EQ(chain.values()[2], 0.0);
  EXPECT_EQ(chain.slots()[0].mix, 1.0) << "only the target moves at once";
  const float wet = static_cast<float>(std::pow(10.0, -3.0));
  int n = 0;
  while (chain.slots()[0].mix != 0.0) {
    const Frame out = chain.process({1, 1}, NO_KEYS);
    ++n;
    const double m = chain.slots()[0].mix;
    // 1440 frames are 0.03 s at 48 kHz, one time constant, so a glide from 1 to 0 has exp(-1),
    // about 0.368, left.
    if (n == 1440) {
      EXPECT_NEAR(m, std::exp(-1.0), 1e-9);
    }
    const auto mf = static_cast<float>(m);
    // A serial slot mixes linearly, with weights m and 1 - m. The mix is read after the frame
    // because it steps before it is used.
    EXPECT_EQ(out.left, wet * mf + 1.0f * (1.0f - mf));
    ASSERT_LT(n, 40000) << "the glide must snap onto its target";
  }
  // More than 20 time constants must pass before the snap. By then about 2e-9 of the distance is
  // left, so the jump cannot be heard.
  EXPECT_GT(n, 20 * 1440);
}

TEST(ChainMix, SerialDryPathIsDelayedByTheLatency) {
  // Each frame's left sample is its number, so a delayed dry frame is told by its value.
  Slot slot = hand_slot(0.5, 128, false);
  for (int t = 0; t < 400; ++t) {
    const Frame out = Chain::slot_frame(slot, {float(t + 1), 0}, NO_KEYS, 512, 1.0f / 960);
    // Silence until the ring has gone round once, then the frame from 128 earlier: at t = 200 the
    // wet sample is 201 and the dry one 73, giving 137 at half mix. The wet side is not late, as
    // the hand-built gain block has no delay of its own.
    const float dry = t >= 128 ? float(t + 1 - 128) : 0.0f;
    ASSERT_EQ(out.left, float(t + 1) * 0.5f + dry * 0.5f) << t;
  }
}

TEST(ChainMix, ParallelSlotMixesWithEqualPower) {
  Slot half = hand_slot(0.5, 0, true);
  const Frame out = Chain::slot_frame(half, {1, 1}, NO_KEYS, 512, 1.0f / 960);
  // The weights are the sine and cosine of mix * pi / 2. At half mix both are about 0.7071, and
  // their squares add up to 1.
  const float w = static_cast<float>(std::sin(std::numbers::pi / 4));
  EXPECT_EQ(out.left, 1.0f * w + 1.0f * static_cast<float>(std::cos(std::numbers::pi / 4)));
  EXPECT_NEAR(w, 0.7071, 1e-4);

  Slot full = hand_slot(1.0, 4, true);
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(Chain::slot_frame(full, {float(t + 1), 0}, NO_KEYS, 512, 1.0f / 960).left, float(t + 1));
  // The ring has four places, so the frame at t = 4, numbered 5, overwrites the first. If writing
  // stopped at full mix, turning the mix down later would bring out old frames.
  EXPECT_EQ(full.dry[0].left, 5.0f) << "the dry ring stays current at full mix";
}

TEST(ChainSwitching, ParallelSlotRingsOutForItsTail) {
  Slot slot = hand_slot(1.0, 0, true);
  const std::uint64_t tail = 10;
  // Set directly, because there is no chain here to call switch_slot on.
  slot.on = false;
  int fading = 0;
  while (slot.fade > 0.0f) {
    const float before = slot.fade;
    const Frame out = Chain::switching(slot, {1, 1}, NO_KEYS, tail, 1.0f / 960);
    // The fade moves first and is then used, so the value after the call is the weight in this
    // frame's output.
    const float e = slot.fade;
    ASSERT_LT(e, before);
    EXPECT_FLOAT_EQ(out.left, (1.0f - e) + e) << "dry times (1 - e) plus the block fed e times the input";
    ++fading;
  }
  EXPECT_EQ(fading, 961);
  // A serial slot would rest here. A parallel one goes on, because its block may still be ringing
  // from what it was fed during the fade.
  EXPECT_FALSE(slot.rested);
  int ringing = 1;  // the frame the fade reached 0 counted once
  while (!slot.rested) {
    Chain::switching(slot, {0, 0}, NO_KEYS, tail, 1.0f / 960);
    ++ringing;
  }
  EXPECT_EQ(ringing, 11) << "tail + 1 frames at zero fade";
  // Once rested, the slot passes its input unchanged.
  EXPECT_EQ(Chain::switching(slot, {0.5f, 0.5f}, NO_KEYS, tail, 1.0f / 960), (Frame{0.5f, 0.5f}));
}

TEST(ChainResting, TestsOnlyOnThe128thSilentFrame) {
  Chain chain = prepared({});
  // One frame short of the first test, so the chain is still awake although all its input was
  // silent.
  for (int i = 0; i < 127; ++i) chain.process({}, NO_KEYS);
  EXPECT_FALSE(chain.resting());
  chain.process({0.5f, 0}, NO_KEYS);
  // Negative zero counts as silence. After the sound above, the count starts again from 0, and 127
  // frames are again one too few.
  for (int i = 0; i < 127; ++i) chain.process({-0.0f, 0}, NO_KEYS);
  EXPECT_FALSE(chain.resting()) << "a sound restarts the count";
  // Silent frame 128: the test takes place and the chain rests.
  EXPECT_EQ(chain.process({}, NO_KEYS), Frame{});
  EXPECT_TRUE(chain.resting());
  EXPECT_EQ(chain.process({0.25f, 0}, NO_KEYS), (Frame{0.25f, 0})) << "the first sound is processed";
  EXPECT_FALSE(chain.resting());
}

TEST(ChainResting, WaitsForRingingBlocksOnTheTestCadence) {
  Chain chain = prepared({eq_block(EqShape::Peak, 1000, 4, 24), gain_block()});
  chain.process({1, 1}, NO_KEYS);
  int silent = 0;
  while (!chain.resting()) {
    chain.process({}, NO_KEYS);
    ++silent;
    ASSERT_LT(silent, 10 * 48000);
  }
  // Rest is tested once in 128 silent frames, so a chain that was still ringing at one test waits
  // for the next, and the total is a multiple of 128.
  EXPECT_EQ(silent % 128, 0);
  EXPECT_GT(silent, 128) << "a resonant band rings longer than one test period";
  for (int i = 0; i < 200; ++i) EXPECT_EQ(chain.process({}, NO_KEYS), Frame{});
}

TEST(ChainResting, NeverRestsWhileTheSwitchIsOff) {
  RestingOff off;
  Chain chain = prepared({gain_block()});
  // Long enough for seven tests of 128 frames, none of which may succeed.
  for (int i = 0; i < 1000; ++i) chain.process({}, NO_KEYS);
  EXPECT_FALSE(chain.resting());
}

TEST(ChainResting, KeepsControlsMovingAsProcessedSilenceWould) {
  const std::vector<BlockSpec> blocks = {eq_block(EqShape::Peak, 500, 1, 6), gain_block(-12)};
  // Both runs get the same settings and the same 3000 silent frames and differ only in the switch.
  // It is turned on again before returning, so it does not stay off for later tests.
  auto run = [&](bool resting) {
    set_resting(resting);
    Chain chain = prepared(blocks);
    EXPECT_TRUE(chain.set(0, 4000.0));
    // The equaliser has four parameters, so index 4 is the gain block's gain, here gliding from
    // -12 to 6 dB.
    EXPECT_TRUE(chain.set(4, 6.0));
    for (int i = 0; i < 3000; ++i) chain.process({}, NO_KEYS);
    set_resting(true);
    return chain;
  };
  Chain rested = run(true);
  Chain processed = run(false);
  EXPECT_TRUE(rested.resting());
  EXPECT_FALSE(processed.resting());
  const eq::Band& a = rested.state_if<eq::Eq>(0)->bands()[0];
  const eq::Band& b = processed.state_if<eq::Eq>(0)->bands()[0];
  EXPECT_GT(a.frequency.current, 3000.0) << "the glide went on while resting";
  // Exact equality: a resting chain must step its controls just as a processing one does, or the
  // first sound after waking would be filtered with other coefficients.
  EXPECT_EQ(a.frequency.current, b.frequency.current);
  EXPECT_EQ(a.sections[0].coefficients, b.sections[0].coefficients);
  EXPECT_EQ(rested.state_if<chorus::Gain>(1)->linear_gain(), processed.state_if<chorus::Gain>(1)->linear_gain());
  EXPECT_EQ(rested.process({0.5f, -0.5f}, NO_KEYS), processed.process({0.5f, -0.5f}, NO_KEYS));
}

// Lone silent frames among sounding ones, at every place in runs of many lengths, frames silent
// on one side only, and stretches long enough to rest: runs count them as frames taken one at a
// time do.
TEST(ChainResting, RunsCountSilentFramesAsFramesTakenAlone) {
  Chain one = prepared({gain_block(-3)}), runs = prepared({gain_block(-3)});
  std::vector<Frame> in;
  for (int n = 0; n < 6000; ++n) {
    // Lone silent frames come from the first two conditions, with periods 7 and 11 that drift
    // against the run lengths. The third silences every second stretch of 700 frames, long enough
    // for several rest tests.
    const bool quiet = n % 7 == 3 || n % 11 == 0 || (n / 700) % 2 == 1;
    // Silent frames alternate between 0 and -0. On some sounding frames just the right side is
    // zero, and these must not be counted as silent.
    in.push_back(quiet ? Frame{n % 2 == 0 ? 0.0f : -0.0f, 0.0f} : Frame{0.25f, n % 5 == 0 ? 0.0f : -0.5f});
  }
  const std::vector<KeyInputs> keys(in.size());
  // process_frames overwrites its span, so it gets a copy, and the other chain still reads the
  // original input.
  std::vector<Frame> by_run = in;
  std::size_t n = 0, length = 1;
  while (n < in.size()) {
    const std::size_t count = std::min(length, in.size() - n);
    runs.process_frames(std::span(by_run).subspan(n, count), std::span(keys).subspan(n, count));
    for (std::size_t k = n; k < n + count; ++k) ASSERT_EQ(by_run[k], one.process(in[k], keys[k])) << k;
    // Compared after each run, so a miscount shows at once and not just when it moves the moment
    // of resting.
    ASSERT_EQ(runs.silent_frames(), one.silent_frames()) << n << " in a run of " << count;
    ASSERT_EQ(runs.resting(), one.resting()) << n;
    n += count;
    // Gives lengths from 1 to 41, starting 1, 6, 31, 33, 2, 11, so runs begin and end at many
    // places relative to the 128-frame test.
    length = length * 5 % 41 + 1;
  }
}

TEST(ChainResting, WakesOnSettingAndReset) {
  Chain chain = prepared({gain_block()});
  auto rest = [&] {
    for (int i = 0; i < 128; ++i) chain.process({}, NO_KEYS);
    ASSERT_TRUE(chain.resting());
  };
  rest();
  EXPECT_FALSE(chain.set(0, NaN));
  EXPECT_TRUE(chain.resting()) << "a refused value changes nothing";
  EXPECT_TRUE(chain.set(0, -3.0));
  EXPECT_FALSE(chain.resting());
  rest();
  chain.reset();
  EXPECT_FALSE(chain.resting());
  // The count is cleared along with the rest state, so another 128 silent frames are needed before
  // the chain can rest again.
  EXPECT_EQ(chain.silent_frames(), 0u);
}

TEST(ChainSet, ClampsStoresAndRoutes) {
  // The equaliser takes indices 0 to 6 and the gain block 7 to 9.
  Chain chain = prepared({{kinds::Eq{{EqBand{}, EqBand{}}}, {1000, 1, 0, 1000, 1, 0, 1}, Field::Attitude},
                          gain_block()});
  // Index 4 = 3 + 1 is the q of band 1, whose upper limit is 18. Band 0 must not be touched.
  ASSERT_TRUE(chain.set(4, 50.0));
  EXPECT_EQ(chain.values()[4], 18.0);
  EXPECT_EQ(chain.state_if<eq::Eq>(0)->bands()[1].q.target, 18.0);
  EXPECT_EQ(chain.state_if<eq::Eq>(0)->bands()[0].q.target, 1.0);

  // Index 9 is the gain block's mix, which goes to the slot and not to the block.
  ASSERT_TRUE(chain.set(9, 2.0));
  EXPECT_EQ(chain.values()[9], 1.0);
  EXPECT_EQ(chain.slots()[1].mix_target, 1.0);

  ASSERT_TRUE(chain.set(7, 50.0));
  EXPECT_EQ(chain.values()[7], 24.0);
  // One second for the gain to glide to 24 dB, a factor of about 15.85, before it is measured.
  for (int i = 0; i < 48000; ++i) chain.process({0.01f, 0.01f}, NO_KEYS);
  EXPECT_NEAR(chain.process({0.01f, 0.01f}, NO_KEYS).left, 0.01 * std::pow(10.0, 24.0 / 20.0), 1e-6);

  // An infinite value is refused and not clamped, unlike 50 above. The error gives block and
  // parameter, 8 - 7 = 1, and the stored value stays as it was.
  EXPECT_EQ(chain.set(8, INF).error(), ChainError::value_range(1, 1));
  // Ten parameters end at index 9.
  EXPECT_EQ(chain.set(10, 0.0).error(), ChainError::simple(Code::NoSuchParameter));
  EXPECT_EQ(chain.values()[8], 0.0);
}

TEST(ChainSet, ApplyCountsRefusedPairs) {
  Chain chain = prepared({gain_block()});
  ParamSet set;
  set.pairs[0] = {0, -6.0f};
  set.pairs[1] = {3, 1.0f};
  set.pairs[2] = {1, 0.5f};
  set.count = 3;
  // A three-parameter chain has no index 3, so that pair is counted as refused. The pair after it
  // is still applied.
  EXPECT_EQ(chain.apply(set), 1u);
  EXPECT_EQ(chain.values()[0], -6.0);
  EXPECT_EQ(chain.values()[1], 0.5);
}

// The mix belongs to the slot, and nothing lies past it: such indices reach no block setting.
TEST(BlockSet, IndicesPastTheBlocksOwnParametersChangeNothing) {
  const Kind built[] = {kinds::Eq{{EqBand{}}}, kinds::DynamicEq{KeySource{}, {DynamicBand{}}}, kinds::Compressor{},
                        kinds::Limiter{},      kinds::Width{},                                  kinds::Gain{}};
  for (const Kind& kind : built) {
    SCOPED_TRACE(kind.name());
    const BlockSpec spec = defaults(kind);
    auto touched = Block::create(spec.kind, spec.values, RATE, 0);
    auto untouched = Block::create(spec.kind, spec.values, RATE, 0);
    ASSERT_TRUE(touched && untouched);
    // For a gain block these are 2, its mix, then 3, the first index past the end, and 1000.
    for (std::size_t index : {kind.param_count() - 1, kind.param_count(), std::size_t{1000}}) touched->set(index, 0.5);
    // Several frames, so that a setting reached by mistake has time to glide and show up in the
    // output.
    for (int n = 0; n < 256; ++n) {
      const Frame x{0.9f * std::sin(0.07f * n), 0.9f * std::cos(0.05f * n)};
      ASSERT_EQ(touched->process(x, NO_KEYS), untouched->process(x, NO_KEYS)) << n;
    }
  }
}

TEST(ChainQueries, AnswerForTheirSlots) {
  // High q and gain make the band ring after a single frame. Its four parameters put the second
  // block's mix at index 6.
  Chain chain = prepared({eq_block(EqShape::Peak, 100, 18, 24), {kinds::Gain{}, {0, 0, 1}, Field::Environment}});
  EXPECT_TRUE(chain.has_field(Field::Environment));
  EXPECT_FALSE(prepared({gain_block()}).has_field(Field::Environment));
  EXPECT_FALSE(chain.drawbar_levels());
  EXPECT_FALSE(chain.bar_motor());
  EXPECT_EQ(chain.restless_block(), std::nullopt);
  chain.process({1, 1}, NO_KEYS);
  // The index of the first slot that still has something to finish, which is the ringing
  // equaliser.
  EXPECT_EQ(chain.restless_block(), 0u);
  chain.reset();
  EXPECT_EQ(chain.restless_block(), std::nullopt) << "a reset equaliser rests at once";
  ASSERT_TRUE(chain.set(6, 0.5));
  // The equaliser was just reset, so the answer moves on to the second slot, whose mix has left 1
  // and is gliding to 0.5.
  EXPECT_EQ(chain.restless_block(), 1u) << "a gliding mix keeps its slot restless";
  EXPECT_EQ(chain.release_sources(), chain.tail());
}

bool subnormal(double x) { return std::fpclassify(x) == FP_SUBNORMAL; }

// Adds up the two past inputs and two past outputs of all sections that are subnormal, so one
// section can count up to four.
std::size_t subnormal_memories(std::span<const tesk::biquad::Biquad> sections) {
  std::size_t n = 0;
  for (const auto& s : sections) n += subnormal(s.x1) + subnormal(s.x2) + subnormal(s.y1) + subnormal(s.y2);
  return n;
}

// Runs of frames, of any length, leave the same output and state as one frame at a time: across
// rests and wakings, parameter glides, a slot fading out and in, a part-wet slot with latency and
// side-chain levels on some frames.
TEST(ChainRuns, MatchFrameByFrame) {
  // Sets a parameter of the whole block. The name must be one the kind has outside its bands, as
  // the result is dereferenced.
  const auto with = [](BlockSpec b, std::string_view name, double value) {
    return *BlockSpec::with(std::move(b), name, std::nullopt, value);
  };
  const BlockSpec eq{kinds::Eq{{EqBand{EqShape::Highpass, 24}, EqBand{EqShape::Peak, 12}, EqBand{EqShape::HighShelf, 12}}},
                     {120, 0.7, 0, 900, 1.2, 6, 8000, 0.7, -3, 1},
                     Field::Attitude};
  const BlockSpec notes_keyed = with(defaults(kinds::Compressor{KeySource{KeySource::Tag::Notes, 0}, false}), "threshold_db", -30);
  const BlockSpec squeeze = with(with(defaults(kinds::Compressor{KeySource{}, true}), "threshold_db", -20), "ratio", 4);
  // The limiter has latency, so at mix 0.6 its delayed dry path can be heard and must match as
  // well.
  const BlockSpec part_wet_limiter = with(with(defaults(kinds::Limiter{}), "mix", 0.6), "push_db", 6);
  const std::vector<std::vector<BlockSpec>> chains = {
      {eq, squeeze, with(defaults(kinds::Width{}), "bass_mono", 150), gain_block(-3, 0.3)},  // rests
      {eq, notes_keyed, defaults(kinds::DynamicEq{KeySource{}, {DynamicBand{}, DynamicBand{}}}), part_wet_limiter,
       gain_block(2), defaults(kinds::Limiter{})},
  };
  std::vector<Frame> in;
  std::vector<KeyInputs> keys;
  for (int n = 0; n < 56000; ++n) {
    const bool sounding = n < 6000 || n >= 50000;  // the silence between is long enough to rest
    // Bursts that start at 0.8 and decay over 3000 frames drive the compressors and limiters up
    // and let them recover.
    const float level = 0.8f * std::exp(-static_cast<float>(n % 3000) / 800.0f);
    in.push_back(sounding ? Frame{level * std::sin(0.03f * n), level * std::sin(0.05f * n + 1.0f)} : Frame{});
    keys.push_back({{}, n % 3000 == 0 ? 0.9f : 0.0f, 0.0f});
  }
  for (const auto& blocks : chains) {
    Chain one = prepared(blocks), runs = prepared(blocks);
    std::vector<Frame> by_frame(in.size()), by_run = in;
    // The rested flag remembers a rest at any point, because the sound from frame 50000 on wakes
    // the chain again.
    std::size_t run_length = 1, n = 0;
    bool rested = false;
    while (n < in.size()) {
      const std::size_t count = std::min(run_length, in.size() - n);
      // Changes land between runs, on both chains alike.
      if (n > 3000 && n < 3400) {
        for (Chain* c : {&one, &runs}) {
          // Index 0 is the first equaliser's first frequency. The window is wider than the longest
          // run of 301 frames, so at least one run starts inside it.
          ASSERT_TRUE(c->set(0, 200.0));
          c->switch_slot(blocks.size() - 1, n < 3200);
        }
      }
      for (std::size_t k = n; k < n + count; ++k) by_frame[k] = one.process(in[k], keys[k]);
      runs.process_frames(std::span(by_run).subspan(n, count), std::span(keys).subspan(n, count));
      for (std::size_t k = n; k < n + count; ++k) ASSERT_EQ(by_run[k], by_frame[k]) << k << " in a run of " << count;
      ASSERT_EQ(one.resting(), runs.resting()) << n;
      rested = rested || one.resting();
      n += count;
      // Lengths from 1 to 301, starting 1, 8, 57, 99.
      run_length = run_length * 7 % 301 + 1;
    }
    // The number of blocks tells the two chains apart: four in the first, six in the second.
    EXPECT_EQ(rested, blocks.size() == 4) << "the first chain rests, the second never does";
  }
}

// Neighbouring equalisers run as one cascade only while each is settled, fully wet and on the same
// control tick as the others: runs give the bits of frames taken one at a time, in both vector
// forms, while one glides, one sits between at part mix, one is switched off long enough to fall
// behind on its ticks and back on, and where their sections are too many for one cascade.
TEST(ChainRuns, NeighbouringEqualisersMatchFrameByFrame) {
  const BlockSpec four{kinds::Eq{{EqBand{EqShape::Highpass, 12}, EqBand{EqShape::LowShelf, 12},
                                  EqBand{EqShape::Peak, 12}, EqBand{EqShape::HighShelf, 12}}},
                       {70, 0.7, 0, 300, 0.7, -4, 1200, 3, 9, 3000, 0.7, -5, 1},
                       Field::Attitude};
  const BlockSpec two{kinds::Eq{{EqBand{EqShape::LowShelf, 12}, EqBand{EqShape::Peak, 12}}},
                      {180, 0.7, 2.5, 2800, 0.8, 3, 1},
                      Field::Attitude};
  // Sections that ring down fast, so their memories reach a flush's reach within the test.
  const BlockSpec bright{kinds::Eq{{EqBand{EqShape::Peak, 12}, EqBand{EqShape::HighShelf, 12}}},
                         {8000, 0.5, 6, 6000, 0.7, -3, 1},
                         Field::Attitude};
  const BlockSpec steep{kinds::Eq{{EqBand{EqShape::Lowpass, 24}, EqBand{EqShape::Highpass, 24}}},
                        {9000, 0.7, 0, 40, 0.7, 0, 1},
                        Field::Attitude};
  // Eight steep bands of two sections make sixteen, all highpasses between 20 and 55 Hz.
  std::vector<EqBand> many_bands(8, EqBand{EqShape::Highpass, 24});
  std::vector<double> many_values;
  for (int j = 0; j < 8; ++j) many_values.insert(many_values.end(), {20.0 + 5.0 * j, 0.7, 0.0});
  many_values.push_back(1.0);
  const BlockSpec sixteen{kinds::Eq{many_bands}, many_values, Field::Attitude};
  BlockSpec half_wet = two;
  // The last value of an equaliser is its mix.
  half_wet.values.back() = 0.5;
  struct Case {
    std::vector<BlockSpec> blocks;
    // Called before a run with that run's first frame, once for each of the two chains.
    void (*change)(Chain&, std::size_t frame);
  };
  const Case cases[] = {
      {{four, two, steep}, [](Chain& c, std::size_t n) {
         // Each run that starts in this window sets a new frequency, so the first equaliser is
         // kept gliding while its neighbours are settled.
         if (n > 3000 && n < 3400) {
           EXPECT_TRUE(c.set(0, 200.0 + n));
         }
       }},
      {{four, half_wet, two, steep}, [](Chain&, std::size_t) {}},
      {{bright, bright, four}, [](Chain& c, std::size_t n) {
         // Both windows are wider than the longest run, so neither switch can be missed. The slot
         // is off by frame 1301 at the latest and its fade takes 961 frames, so it has rested for
         // a while before frame 2500.
         if (n > 1000 && n < 1400) c.switch_slot(1, false);
         if (n > 2500 && n < 2900) c.switch_slot(1, true);
       }},
      {{two, sixteen, four}, [](Chain&, std::size_t) {}},
  };
  // Sound, then silence long enough for sections to ring down to the memories a flush clears,
  // where only the memories show at which tick each section was flushed.
  std::vector<Frame> in(12000);
  const std::vector<KeyInputs> keys(in.size());
  for (int n = 0; n < 4000; ++n) {
    const float level = 0.8f * std::exp(-static_cast<float>(n % 3000) / 800.0f);
    in[n] = {level * std::sin(0.03f * n), level * std::sin(0.05f * n + 1.0f)};
  }
  // Compares the past inputs and outputs of all four sections in each band. Every slot in these
  // cases is an equaliser, which the unchecked state_if results rely on.
  const auto same_memories = [](const Chain& a, const Chain& b) {
    for (std::size_t k = 0; k < a.slots().size(); ++k) {
      const auto& x = a.state_if<eq::Eq>(k)->bands();
      const auto& y = b.state_if<eq::Eq>(k)->bands();
      for (std::size_t j = 0; j < x.size(); ++j)
        for (std::size_t i = 0; i < 4; ++i) {
          const auto &p = x[j].sections[i], &q = y[j].sections[i];
          if (!(p.x1 == q.x1 && p.x2 == q.x2 && p.y1 == q.y1 && p.y2 == q.y2)) return false;
        }
    }
    return true;
  };
  // Keeps the chains processing the silence. At rest the sections would not be stepped and their
  // memories would have nothing to show.
  const RestingOff awake;
  for (const bool wide : {false, true}) {
    // Returns the previous choice, which is put back after the cases have run in this form.
    const bool was = tesk::simd::use_avx2(wide);
    for (const Case& c : cases) {
      Chain one = prepared(c.blocks), runs = prepared(c.blocks);
      std::vector<Frame> by_run = in;
      // Long runs while it sounds; in the silence runs so short that every tick ends one.
      for (std::size_t n = 0, length = 1; n < in.size(); length = n < 4000 ? length * 7 % 301 + 1 : n % 3 + 2) {
        const std::size_t count = std::min(length, in.size() - n);
        for (Chain* chain : {&one, &runs}) c.change(*chain, n);
        runs.process_frames(std::span(by_run).subspan(n, count), std::span(keys).subspan(n, count));
        for (std::size_t k = n; k < n + count; ++k)
          ASSERT_EQ(by_run[k], one.process(in[k], keys[k])) << k << " in a run of " << count << ", wide " << wide;
        n += count;
        // Checked after each run, since two chains could flush at different ticks and still give
        // the same output.
        ASSERT_TRUE(same_memories(one, runs)) << n << ", wide " << wide;
      }
    }
    tesk::simd::use_avx2(was);
  }
}

// A section ringing into silence would otherwise settle on subnormal memories and step them for
// ever at many times the cost of normal numbers.
TEST(ChainRealTime, SectionsRingingIntoSilenceNeverTurnSubnormal) {
  const auto with = [](BlockSpec b, std::string_view name, double value) {
    return *BlockSpec::with(std::move(b), name, std::nullopt, value);
  };
  const auto keyed = [&](BlockSpec b) { return with(with(std::move(b), "key_highpass", 100), "key_lowpass", 8000); };
  Chain chain = prepared({
      {kinds::Eq{{EqBand{EqShape::Lowpass, 12}, EqBand{EqShape::Highpass, 24}}},
       {200, 0.7, 0, 80, 0.7, 0, 1},
       Field::Attitude},
      with(defaults(kinds::Width{}), "bass_mono", 140),
      keyed(defaults(kinds::DynamicEq{KeySource{}, {DynamicBand{}}})),
      keyed(defaults(kinds::Compressor{KeySource{}, false})),
      defaults(kinds::Limiter{}),  // never rests, so every block keeps processing the silence
  });
  // The only sound in the test. All that the sections hold afterwards is this one frame ringing
  // down.
  chain.process({1, -1}, NO_KEYS);
  std::size_t found = 0;
  for (int n = 0; n < 60000; ++n) {
    chain.process({}, NO_KEYS);
    // Counted on every frame, because a memory could pass through the subnormal range and reach
    // zero before the end.
    for (const eq::Band& band : chain.state_if<eq::Eq>(0)->bands()) found += subnormal_memories(band.sections);
    const auto* width = chain.state_if<chorus::Width>(1);
    found += subnormal_memories(std::array{width->first(), width->second()});
    const auto* dynamic = chain.state_if<dynamics::DynamicEq>(2);
    for (const dynamics::Band& band : dynamic->bands())
      found += subnormal_memories(band.detector) + subnormal_memories(band.filter);
    // The key filters of both dynamics blocks have memories of their own, apart from the bands.
    for (const dynamics::Key* key : {&dynamic->key(), &chain.state_if<dynamics::Compressor>(3)->key()})
      found += subnormal_memories(key->highpass) + subnormal_memories(key->lowpass);
  }
  EXPECT_EQ(found, 0u);
}

TEST(ChainRealTime, ProcessingNeverAllocates) {
  Chain chain = prepared({eq_block(EqShape::Highpass, 80, 0.7, 0, 24), defaults(kinds::Width{}), gain_block(-3, 0.3)});
  ParamSet set;
  set.pairs[0] = {0, 120.0f};
  // The equaliser has four parameters, so index 5 is the second one of the width block.
  set.pairs[1] = {5, 150.0f};
  set.count = 2;
  // Opened after the chain is prepared, so that allocations made while building are not counted.
  tesk::test::AllocationScope scope;
  for (int i = 0; i < 2000; ++i) chain.process({std::sin(i * 0.05f), std::cos(i * 0.03f)}, NO_KEYS);
  chain.apply(set);
  chain.switch_slot(1, false);
  // Long enough for the switched-off slot to finish its fade of 961 frames and for many rest
  // tests.
  for (int i = 0; i < 20000; ++i) chain.process({}, NO_KEYS);
  chain.switch_slot(1, true);
  chain.cut_slot(2);
  chain.reset();
  for (int i = 0; i < 2000; ++i) chain.process({0.1f, -0.1f}, NO_KEYS);
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
