#include "dsp/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/dsp/voice_fixtures.h"
#include "tests/support/alloc_counter.h"

namespace tesk {
namespace {

constexpr double RATE = 48000.0;

using test::bow;
using test::note;
using test::pluck;

instrument::InstrumentProfile modal(std::uint8_t wave = instrument::DIRECT_SINE) {
  instrument::InstrumentProfile p;
  p.attack = 0.001;
  p.level = 0.5;
  p.release = 0.05;
  p.active = 0x3;
  p.sources[0].wave = wave;
  p.sources[1].ratio = 2.0;
  p.sources[1].level = 0.3;
  p.sources[1].decay = 2.0;
  return p;
}

// Table sources with the knock, damping and tremolo stages.
instrument::InstrumentProfile table_voice() {
  instrument::InstrumentProfile p = modal(waveform::SAWTOOTH);
  p.knock = instrument::Knock{0.3f, 2000.0f, 0.01f};
  p.damping = 0.5;
  p.tremolo = instrument::Tremolo{5.0, 0.8, 0.2};
  return p;
}

instrument::InstrumentProfile bowed_voice() {
  instrument::InstrumentProfile p = modal();
  p.family = instrument::BOWED;
  p.bowed = bow();
  return p;
}

instrument::InstrumentProfile plucked_voice() {
  instrument::InstrumentProfile p = modal();
  p.partials = pluck();
  return p;
}

std::unique_ptr<InstrumentEngine> engine() {
  auto made = InstrumentEngine::boxed(RATE);
  EXPECT_TRUE(made);
  return std::move(*made);
}

Command command(Command::Kind kind, VoiceId id) {
  Command c;
  c.kind = kind;
  c.id = id;
  return c;
}

std::array<float, 2> frame(InstrumentEngine& e) {
  std::array<float, 2> f{0.0f, 0.0f};
  EXPECT_EQ(e.render_frame(f), STATUS_SUCCESS);
  return f;
}

void render(InstrumentEngine& e, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) frame(e);
}

// n frames of `frames` one at a time beside `ahead` rendering to a horizon n frames on: the first
// frame where their channels differ by more than `tolerance`, or n.
std::size_t first_departure(InstrumentEngine& frames, InstrumentEngine& ahead, std::size_t n, double tolerance) {
  ahead.render_horizon = ahead.clock() + n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::array<float, 2> a = frame(frames), b = frame(ahead);
    if (!(std::abs(a[0] - b[0]) <= tolerance && std::abs(a[1] - b[1]) <= tolerance)) return k;
  }
  return n;
}

TEST(InstrumentEngine, RefusesBadRates) {
  for (double rate : {0.0, -48000.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(InstrumentEngine::boxed(rate).error(), Error::InvalidSampleRate) << rate;
  }
  EXPECT_TRUE(InstrumentEngine::boxed(5e-324));  // a subnormal rate is positive
}

TEST(InstrumentEngine, TimeToFrame) {
  struct Case {
    double seconds;
    double rate;
    std::uint64_t frame;
  };
  const Case cases[] = {
      {0.0, RATE, 0},
      {-1.0, RATE, 0},
      {1.0, RATE, 48000},
      {(100.0 + 1e-4) / RATE, RATE, 100},  // a hair above a whole frame stays on it
      {(100.0 + 0.01) / RATE, RATE, 101},
      {100.25 / RATE, RATE, 101},
      {1e300, RATE, NEVER},
      {std::numeric_limits<double>::infinity(), RATE, NEVER},
  };
  for (const Case& c : cases) EXPECT_EQ(frames(c.seconds, c.rate), c.frame) << c.seconds;
}

TEST(InstrumentEngine, EmptyEngineRendersSilenceAndAdvances) {
  auto e = engine();
  EXPECT_EQ(frame(*e), (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_EQ(e->clock(), 1u);
  std::vector<float> left(3, 1.0f);
  std::vector<float> right(4, 1.0f);
  EXPECT_EQ(e->process(left, right), status(Error::UnequalChannels));
  EXPECT_EQ(e->clock(), 1u);
  EXPECT_EQ(left, std::vector<float>(3, 1.0f));
  right.resize(3);
  EXPECT_EQ(e->process(left, right), STATUS_SUCCESS);
  EXPECT_EQ(e->clock(), 4u);
  EXPECT_EQ(left, std::vector<float>(3, 0.0f));
}

TEST(InstrumentEngine, AdmissionByVoiceId) {
  auto e = engine();
  for (VoiceId id = 1; id <= 32; ++id) ASSERT_EQ(e->start_profile(id, note(40.0 + id), modal(), 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(e->start_profile(33, note(), modal(), 0, 0), status(Error::Capacity));
  EXPECT_EQ(e->start_profile(5, note(), modal(), 0, 0), status(Error::DuplicateVoice));
  EXPECT_FALSE(e->state(33));
  for (VoiceId id = 1; id <= 32; ++id) {  // every slot is found by its id
    ASSERT_TRUE(e->state(id)) << id;
    EXPECT_FALSE(e->state(id)->finished) << id;
  }
  EXPECT_EQ(e->command(command(Command::Kind::Release, 32)), STATUS_SUCCESS);
  EXPECT_TRUE(e->state(32)->released);

  // Marking a voice finished frees its slot; its id may come back at once, in that same slot.
  EXPECT_EQ(e->command(command(Command::Kind::Finish, 7)), STATUS_SUCCESS);
  EXPECT_TRUE(e->state(7)->finished);
  EXPECT_EQ(e->start_profile(7, note(50.0), modal(), 0, 0), STATUS_SUCCESS);
  EXPECT_FALSE(e->state(7)->finished);
  EXPECT_EQ(e->start_order().back(), 6u);
  EXPECT_EQ(e->start_profile(34, note(), modal(), 0, 0), status(Error::Capacity));

  // A stopped voice frees its slot once its 8 ms ramp and tail have passed.
  EXPECT_EQ(e->command(command(Command::Kind::Stop, 3)), STATUS_SUCCESS);
  EXPECT_EQ(e->start_profile(34, note(), modal(), 0, 0), status(Error::Capacity));
  render(*e, static_cast<std::size_t>(0.09 * RATE));
  EXPECT_TRUE(e->state(3)->finished);
  VoiceParams later = note(60.0, e->clock() / RATE);
  EXPECT_EQ(e->start_profile(34, later, modal(), 0, 0), STATUS_SUCCESS);
  EXPECT_FALSE(e->state(3));  // its slot went to the new voice
}

TEST(InstrumentEngine, StartChecks) {
  auto e = engine();
  struct Case {
    const char* name;
    std::uint64_t route;
    std::uint64_t bus;
    VoiceParams params;
    std::uint8_t status;
  };
  render(*e, 10);
  const Case cases[] = {
      {"bus above 26", 0, 27, note(60.0, 10.0 / RATE), status(Error::InvalidParameter)},
      {"route beyond the route count", 1, 0, note(60.0, 10.0 / RATE), status(Error::InvalidParameter)},
      {"onset a frame in the past", 0, 0, note(60.0, 9.0 / RATE), status(Error::StartInPast)},
      {"onset now", 0, 26, note(60.0, 10.0 / RATE), STATUS_SUCCESS},
  };
  VoiceId id = 1;
  for (const Case& c : cases) EXPECT_EQ(e->start_profile(id++, c.params, modal(), c.route, c.bus), c.status) << c.name;

  // A table source needs the wave tables; nothing is admitted without them.
  EXPECT_EQ(e->start_profile(20, note(60.0, 1.0), modal(waveform::SAWTOOTH), 0, 0), status(Error::NotPrepared));
  EXPECT_FALSE(e->state(20));
  instrument::InstrumentProfile organ = modal();
  organ.organ = organ::VoiceProfile{};
  EXPECT_EQ(e->start_profile(21, note(60.0, 1.0), organ, 0, 0), status(Error::InvalidParameter));

  instrument::InstrumentProfile strings = modal(waveform::TRIANGLE);
  EXPECT_EQ(e->start_strings(22, note(60.0, 1.0), strings, ice::StringProfile{}, 0, 0),
            status(Error::InvalidParameter));
  EXPECT_EQ(e->start_organ_profile(23, note(60.0, 1.0), organ, 1u, 0, 0), status(Error::InvalidParameter));
}

TEST(InstrumentEngine, FamiliesNotBuiltAreRefused) {
  auto e = engine();
  blocks::NoiseBurst burst;
  burst.seconds = 0.01;
  EXPECT_EQ(e->prepare_tine({}, burst), status(Error::NotPrepared));
  EXPECT_EQ(e->prepare_strings(burst), status(Error::NotPrepared));
  EXPECT_EQ(e->prepare_resonator_voices(), status(Error::NotPrepared));
  EXPECT_EQ(e->prepare_percussion_voices(), status(Error::NotPrepared));
  // The strings preparation built the wave tables on its way, and they stay.
  EXPECT_EQ(e->start_profile(1, note(), modal(waveform::SAWTOOTH), 0, 0), STATUS_SUCCESS);

  EXPECT_EQ(e->start_tine(2, note(), rhodes::TineProfile{}, 0, 0), status(Error::InvalidParameter));
  EXPECT_EQ(e->start_sampled(3, note(), piano::SampledProfile{}, true, 0, 0), status(Error::InvalidParameter));
  EXPECT_EQ(e->start_resonator(4, note(), resonator_voice::ResonatorProfile{}, nullptr, 0, 0),
            status(Error::InvalidParameter));
  EXPECT_EQ(e->start_percussion(5, note(), percussion_voice::PercussionProfile{}, 0, 0),
            status(Error::InvalidParameter));
}

TEST(InstrumentEngine, PreparationBeforeRendering) {
  auto e = engine();
  EXPECT_EQ(e->prepare_partial_voices(), STATUS_SUCCESS);
  EXPECT_EQ(e->start_profile(1, note(), modal(), 0, 0), STATUS_SUCCESS);
  // A pool cannot be made while a voice sounds, even before the first frame.
  EXPECT_EQ(e->prepare_bowed_voices(), status(Error::PreparationAfterStart));
  EXPECT_EQ(e->prepare_routing(2), status(Error::PreparationAfterStart));
  EXPECT_EQ(e->prepare_partial_voices(), STATUS_SUCCESS);  // already there
  EXPECT_EQ(e->command(command(Command::Kind::Finish, 1)), STATUS_SUCCESS);
  EXPECT_EQ(e->prepare_bowed_voices(), STATUS_SUCCESS);
  EXPECT_EQ(e->prepare_routing(0), status(Error::InvalidParameter));
  EXPECT_EQ(e->prepare_routing(3), STATUS_SUCCESS);
  EXPECT_EQ(e->route_count(), 3u);

  render(*e, 1);
  EXPECT_EQ(e->prepare_waveforms(), status(Error::PreparationAfterStart));
  EXPECT_EQ(e->prepare_organ_with(std::nullopt), status(Error::PreparationAfterStart));

  auto ready = engine();
  EXPECT_EQ(ready->prepare_waveforms(), STATUS_SUCCESS);
  EXPECT_EQ(ready->prepare_organ_with(std::nullopt), STATUS_SUCCESS);
  render(*ready, 1);
  EXPECT_EQ(ready->prepare_waveforms(), STATUS_SUCCESS);
  EXPECT_EQ(ready->prepare_organ_with(std::nullopt), STATUS_SUCCESS);
  blocks::NoiseBurst click;
  click.seconds = 0.005;
  click.random = {blocks::Random::Kind::Seed, 9};
  EXPECT_EQ(ready->prepare_organ_with(click), status(Error::InvalidParameter));
}

TEST(InstrumentEngine, VoiceCommands) {
  auto e = engine();
  ASSERT_EQ(e->start_profile(9, note(), modal(), 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(e->command(command(Command::Kind::Release, 10)), status(Error::UnknownVoice));

  Command release = command(Command::Kind::Release, 9);
  release.time = std::numeric_limits<double>::infinity();
  EXPECT_EQ(e->command(release), status(Error::InvalidParameter));
  EXPECT_FALSE(e->state(9)->released);
  render(*e, 100);
  EXPECT_NE(frame(*e)[0], 0.0f);  // still sounding

  Command bend = command(Command::Kind::Bend, 9);
  bend.value = std::nan("");
  EXPECT_EQ(e->command(bend), status(Error::InvalidParameter));
  bend.value = 7.0;
  EXPECT_EQ(e->command(bend), STATUS_SUCCESS);
  EXPECT_EQ(e->state(9)->bend, 2.0);

  Command volume = command(Command::Kind::Volume, 9);
  volume.value = 1e39;
  EXPECT_EQ(e->command(volume), status(Error::InvalidParameter));
  volume.value = 0.25;
  EXPECT_EQ(e->command(volume), STATUS_SUCCESS);

  Command legato = command(Command::Kind::Legato, 9);
  legato.value = 62.0;
  EXPECT_EQ(e->command(legato), status(Error::InvalidParameter));  // no synth part

  release.time.reset();
  EXPECT_EQ(e->command(release), STATUS_SUCCESS);
  EXPECT_TRUE(e->state(9)->released);
  const ModalVoice* voice = e->voice(0);
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->ramp_asked->start, 101.0 / RATE);  // the present time

  Command speed = command(Command::Kind::Speed, 0);
  EXPECT_EQ(e->command(speed), status(Error::NotPrepared));
}

TEST(InstrumentEngine, LegatoGlideOfASynthVoice) {
  auto e = engine();
  instrument::InstrumentProfile p = modal();
  synth::Profile ladder;
  ladder.cutoff = 2000.0f;
  ladder.drive = 1.0f;
  ladder.output = 1.0f;
  ladder.amp_env = {0.0f, 0.0f, 1.0f, 0.1f};
  ladder.glide = 0.05f;
  p.synth = ladder;
  ASSERT_EQ(e->start_profile(1, note(60.0), p, 0, 0), STATUS_SUCCESS);
  Command legato = command(Command::Kind::Legato, 1);
  legato.value = 64.0;
  ASSERT_EQ(e->command(legato), STATUS_SUCCESS);
  const ModalVoice& voice = *e->voice(0);
  EXPECT_EQ(voice.glide.target, 400.0f);
  EXPECT_EQ(voice.glide.coefficient, static_cast<float>(1.0 - std::exp(-3.0 / (RATE * 0.05))));
  // The glide covers 1 - e^-3 of its way in the glide time.
  render(*e, static_cast<std::size_t>(0.05 * RATE));
  EXPECT_NEAR(voice.glide.current, 400.0 * (1.0 - std::exp(-3.0)), 0.5);

  Command live = command(Command::Kind::Live, 1);
  live.synth_set = true;
  live.synth.mask = synth::Cutoff;
  live.synth.values[0] = 500.0f;
  EXPECT_EQ(e->command(live), STATUS_SUCCESS);
  EXPECT_EQ(voice.synth->live_mask(), synth::Cutoff);
}

TEST(InstrumentEngine, AVoiceFinishesAtItsFinishTime) {
  auto e = engine();
  ASSERT_EQ(e->start_profile(1, note(), modal(), 0, 0), STATUS_SUCCESS);
  render(*e, 480);
  ASSERT_EQ(e->command(command(Command::Kind::Release, 1)), STATUS_SUCCESS);
  const double finish = e->voice(0)->finish_at;
  // The first frame whose time is not before the finish time (here it equals it).
  auto last = static_cast<std::uint64_t>(std::ceil(finish * RATE));
  while (static_cast<double>(last - 1) / RATE >= finish) --last;
  while (e->clock() < last) frame(*e);
  EXPECT_FALSE(e->state(1)->finished);
  EXPECT_EQ(frame(*e), (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_TRUE(e->state(1)->finished);
}

TEST(InstrumentEngine, BusSettings) {
  auto e = engine();
  const std::array<float, DRAWBARS> half{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  EXPECT_EQ(e->set_bus_drawbars(3, half), status(Error::NotPrepared));
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), STATUS_SUCCESS);
  std::array<float, DRAWBARS> bad = half;
  bad[4] = -0.1f;
  EXPECT_EQ(e->set_bus_drawbars(3, bad), status(Error::InvalidParameter));
  bad[4] = -0.0f;
  EXPECT_EQ(e->set_bus_drawbars(27, half), status(Error::InvalidParameter));
  EXPECT_EQ(e->set_bus_drawbars(3, bad), STATUS_SUCCESS);  // negative zero is a level of 0

  // The first setting jumps; with a voice sounding on the bus a later one glides.
  EXPECT_EQ(e->drawbars(3)->current[0], 0.5f);
  ASSERT_EQ(e->start_profile(1, note(), modal(), 0, 3), STATUS_SUCCESS);
  std::array<float, DRAWBARS> full;
  full.fill(1.0f);
  EXPECT_EQ(e->set_bus_drawbars(3, full), STATUS_SUCCESS);
  EXPECT_EQ(e->drawbars(3)->current[0], 0.5f);
  EXPECT_EQ(e->drawbars(3)->target[0], 1.0f);
  render(*e, 480);  // one 10 ms time constant
  EXPECT_NEAR(e->drawbars(3)->current[0], 1.0 - 0.5 * std::exp(-1.0), 1e-3);

  EXPECT_EQ(e->set_bus_motor(27, std::nullopt), status(Error::InvalidParameter));
  EXPECT_EQ(e->set_bus_motor(2, Motor{0.0, -1.0, 0.5}), status(Error::InvalidParameter));
  EXPECT_EQ(e->set_bus_motor(2, Motor{0.0, 1.0, 1.5}), status(Error::InvalidParameter));
  EXPECT_EQ(e->set_bus_motor(2, Motor{std::nan(""), 1.0, 0.5}), status(Error::InvalidParameter));
  EXPECT_EQ(e->set_bus_motor(2, Motor{3.25, 1.0, 0.5}), STATUS_SUCCESS);
  EXPECT_EQ(e->set_bus_motor(2, std::nullopt), STATUS_SUCCESS);
}

TEST(InstrumentEngine, RebindingABus) {
  auto e = engine();
  blocks::NoiseBurst b;
  b.seconds = 0.01;
  b.random = {blocks::Random::Kind::Seed, 3};
  auto burst = blocks::PreparedBurst::create(b, {}, RATE);
  ASSERT_TRUE(burst);
  // Without a burst table only an empty rebinding succeeds.
  EXPECT_EQ(e->rebind_bus(4, *burst).error().first, Error::NotPrepared);
  auto empty = e->rebind_bus(4, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_EQ(e->bus_burst(4), nullptr);

  auto other_rate = blocks::PreparedBurst::create(b, {}, 44100.0);
  ASSERT_TRUE(other_rate);
  EXPECT_EQ(e->rebind_bus(4, *other_rate).error().first, Error::InvalidSampleRate);
  EXPECT_EQ(e->rebind_bus(27, std::nullopt).error().first, Error::InvalidParameter);

  ASSERT_EQ(e->start_profile(1, note(), modal(), 0, 4), STATUS_SUCCESS);
  auto refused = e->rebind_bus(4, *burst);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().first, Error::PreparationAfterStart);
  ASSERT_TRUE(refused.error().second);
  EXPECT_EQ(refused.error().second->samples, burst->samples);  // handed back
}

TEST(InstrumentEngine, OrganHeldTrigger) {
  auto e = engine();
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), STATUS_SUCCESS);
  instrument::InstrumentProfile p = modal();
  p.organ = organ::VoiceProfile{};
  p.organ->percussion_trigger = 0.25;
  ASSERT_TRUE(e->admit(1, note(60.0, 0.5), 0, 2, p, std::nullopt, std::monostate{}, std::nullopt));
  EXPECT_FALSE(e->organ_held_trigger(2, 0, 0.4));
  EXPECT_EQ(e->organ_held_trigger(2, 0, 0.6), 0.25);
  EXPECT_FALSE(e->organ_held_trigger(1, 0, 0.6));
  p.organ->percussion_trigger.reset();
  ASSERT_TRUE(e->admit(2, note(62.0, 0.5), 0, 1, p, std::nullopt, std::monostate{}, std::nullopt));
  EXPECT_EQ(e->organ_held_trigger(1, 0, 0.6), 0.5);
}

// An organ voice reading the shared wheels, admitted directly since its profile is not yet accepted.
instrument::InstrumentProfile wheel_voice() {
  instrument::InstrumentProfile p = modal();
  p.organ = organ::VoiceProfile{};
  p.organ->leakage = 0.01f;
  return p;
}

TEST(InstrumentEngine, TonewheelsTurnOnlyWhileRead) {
  auto e = engine();
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), STATUS_SUCCESS);
  const std::array<float, organ::kWheels> at_rest = e->wheels()->output();
  render(*e, 100);
  EXPECT_EQ(e->wheels()->output(), at_rest);
  EXPECT_EQ(e->wheels()->frames(), 0u);

  const double onset = e->clock() / RATE;
  auto slot = e->admit(1, note(60.0, onset), 0, 0, wheel_voice(), std::nullopt, std::monostate{}, std::nullopt);
  ASSERT_TRUE(slot);
  EXPECT_GE(e->voice(*slot)->sources[0].wheel, 0);
  frame(*e);  // the voice reads the wheels; they turn from the next frame on
  EXPECT_EQ(e->wheels()->frames(), 0u);
  render(*e, 10);
  EXPECT_EQ(e->wheels()->frames(), 10u);
  EXPECT_NE(e->wheels()->output(), at_rest);

  // The frame after the last reading still turns them.
  EXPECT_EQ(e->command(command(Command::Kind::Finish, 1)), STATUS_SUCCESS);
  render(*e, 10);
  EXPECT_EQ(e->wheels()->frames(), 11u);
}

TEST(InstrumentEngine, RenderingAheadToTheHorizonFollowsTheFramePath) {
  // The same notes and commands, once frame by frame and once as the player renders: its
  // horizon set to the end of each call. Runs turn exact phasors where frames take the
  // single-precision sine, within 1.8e-7 of it per unit of level; up to ten voices of 1.3 units
  // of source level sound at once, under envelopes of 0.5.
  constexpr double TOLERANCE = 1.5e-6;
  const instrument::InstrumentProfile tables = table_voice(), bowed = bowed_voice(), plucked = plucked_voice();
  instrument::InstrumentProfile ladder = modal(waveform::SQUARE);
  ladder.synth = synth::Profile{900.0f, 2.0f, 2.0f, 1.5f, 1.0f, {0.01f, 0.3f, 0.5f, 0.2f}, {0.005f, 0.2f, 0.7f, 0.2f}};
  instrument::InstrumentProfile tube = modal();
  tube.sources[0].tube = 0.5f;  // reads the bus motor, which moves every frame
  const instrument::InstrumentProfile* profiles[] = {&tables, &bowed, &plucked, &ladder, &tube};

  std::unique_ptr<InstrumentEngine> engines[] = {engine(), engine()};
  for (auto& e : engines) {
    ASSERT_EQ(e->prepare_waveforms(), STATUS_SUCCESS);
    ASSERT_EQ(e->prepare_partial_voices(), STATUS_SUCCESS);
    ASSERT_EQ(e->prepare_bowed_voices(), STATUS_SUCCESS);
    ASSERT_EQ(e->set_bus_motor(1, Motor{0.0, 6.0, 0.4}), STATUS_SUCCESS);
  }
  const std::size_t calls[] = {512, 1, 37, 128, 300, 2000};
  VoiceId id = 1;
  for (int round = 0; round < 24; ++round) {
    const instrument::InstrumentProfile& p = *profiles[round % 5];
    for (auto& e : engines) {
      const VoiceParams params = note(45.0 + round, (e->clock() + 0.3 * round) / RATE);
      ASSERT_EQ(e->start_profile(id, params, p, 0, round % 5 == 4 ? 1 : 0), STATUS_SUCCESS);
      Command bend = command(Command::Kind::Bend, id);
      bend.value = 0.25;
      if (round % 3 == 0) e->command(bend);
      if (id > 3) e->command(command(Command::Kind::Release, id - 3));
    }
    ++id;
    const std::size_t n = calls[round % 6];
    engines[1]->render_horizon = engines[1]->clock() + n;
    for (std::size_t k = 0; k < n; ++k) {
      const std::array<float, 2> alone = frame(*engines[0]), ahead = frame(*engines[1]);
      ASSERT_NEAR(alone[0], ahead[0], TOLERANCE) << round << " " << k;
      ASSERT_NEAR(alone[1], ahead[1], TOLERANCE) << round << " " << k;
    }
  }
}

// The player takes the frames of a batch sounding alone as stretches: the same bits and clock as
// frame by frame, whether a call ends inside a batch, a note starts or a voice is released.
TEST(InstrumentEngine, ABatchSoundingAloneGivesItsFramesInStretches) {
  const instrument::InstrumentProfile tables = table_voice(), plucked = plucked_voice();
  const instrument::InstrumentProfile* profiles[] = {&tables, &plucked, &tables};
  std::unique_ptr<InstrumentEngine> engines[] = {engine(), engine()};  // frames; stretches
  for (auto& e : engines) {
    ASSERT_EQ(e->prepare_waveforms(), STATUS_SUCCESS);
    ASSERT_EQ(e->prepare_partial_voices(), STATUS_SUCCESS);
  }
  const std::size_t calls[] = {512, 1, 37, 128, 300, 2000, 256};
  std::size_t stretched = 0;
  for (VoiceId id = 1; id <= 14; ++id) {
    for (auto& e : engines) {
      const double now = e->clock() / RATE;
      ASSERT_EQ(e->start_profile(id, note(40.0 + 2.0 * id, now), *profiles[id % 3], 0, 0), STATUS_SUCCESS);
      if (id > 2) e->command(command(Command::Kind::Release, id - 2));
    }
    const std::size_t n = calls[id % std::size(calls)];
    for (auto& e : engines) e->render_horizon = e->clock() + n;
    std::vector<float> left(n), right(n);
    for (std::size_t k = 0; k < n;) {
      std::size_t taken = engines[1]->render_alone(&left[k], &right[k], n - k);
      if (taken == 0) {
        const std::array<float, 2> f = frame(*engines[1]);
        left[k] = f[0];
        right[k] = f[1];
        taken = 1;
      }
      if (taken > 1) stretched += taken;
      k += taken;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::array<float, 2> f = frame(*engines[0]);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(f[0]), std::bit_cast<std::uint32_t>(left[k])) << id << " " << k;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(f[1]), std::bit_cast<std::uint32_t>(right[k])) << id << " " << k;
    }
    ASSERT_EQ(engines[0]->clock(), engines[1]->clock());
  }
  EXPECT_GT(stretched, 0u);
}

// A batch sounding alone stands for the whole frame, but the engine's own state still steps each
// frame beside it: a bus motor with no voice on it turns on, and a voice started on that bus later
// hears the phase it has reached, whether the first or one after an earlier one finished.
TEST(InstrumentEngine, MotorTurnsBesideABatchSoundingAlone) {
  constexpr double TOLERANCE = 1.5e-6;  // runs against frames, as rendering ahead above
  instrument::InstrumentProfile tube = modal();
  tube.sources[0].tube = 0.5f;
  std::unique_ptr<InstrumentEngine> engines[] = {engine(), engine()};  // frame by frame; to horizons
  for (auto& e : engines) {
    ASSERT_EQ(e->prepare_waveforms(), STATUS_SUCCESS);
    ASSERT_EQ(e->set_bus_motor(1, Motor{0.0, 3.0, 0.9}), STATUS_SUCCESS);
  }
  const std::size_t calls[] = {300, 128, 1000, 77, 2000, 500, 600};
  for (std::size_t call = 0; call < std::size(calls); ++call) {
    for (auto& e : engines) {
      const double now = e->clock() / RATE;
      std::uint8_t started = STATUS_SUCCESS;
      if (call == 0) started = e->start_profile(1, note(57.0, now), modal(), 0, 0);
      if (call == 3) started = e->start_profile(2, note(64.0, now), tube, 0, 1);
      if (call == 4) started = e->command(command(Command::Kind::Finish, 2));
      if (call == 5) started = e->start_profile(3, note(61.0, now), tube, 0, 1);
      ASSERT_EQ(started, STATUS_SUCCESS);
    }
    ASSERT_EQ(first_departure(*engines[0], *engines[1], calls[call], TOLERANCE), calls[call]) << call;
  }
}

// A note struck while voices rendered ahead still hold frames mixed together: each of them then
// sounds from its own frames, which a settled tail may have left to be made only then, exactly as
// they sound frame by frame.
TEST(InstrumentEngine, ANoteStruckInsideAMixedBatchHearsEachVoiceBesideIt) {
  constexpr double TOLERANCE = 1.5e-6;  // runs against frames, as rendering ahead above
  std::unique_ptr<InstrumentEngine> engines[] = {engine(), engine()};  // frame by frame; to horizons
  for (auto& e : engines) {
    for (VoiceId id = 1; id <= 4; ++id) {
      ASSERT_EQ(e->start_profile(id, note(48.0 + 5.0 * id, 0.0), modal(), 0, 0), STATUS_SUCCESS);
    }
  }
  ASSERT_EQ(first_departure(*engines[0], *engines[1], 600, TOLERANCE), 600u);  // past the attacks
  engines[1]->render_horizon = engines[1]->clock() + 1000;
  const auto follow = [&](std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::array<float, 2> a = frame(*engines[0]), b = frame(*engines[1]);
      ASSERT_NEAR(a[0], b[0], TOLERANCE) << "frame " << engines[0]->clock();
      ASSERT_NEAR(a[1], b[1], TOLERANCE) << "frame " << engines[0]->clock();
    }
  };
  follow(300);
  for (auto& e : engines) {
    ASSERT_EQ(e->start_profile(5, note(70.0, e->clock() / RATE), modal(), 0, 0), STATUS_SUCCESS);
  }
  follow(700);
}

// Voices of one bus on different routes read their own route's motor when rendered ahead, as
// frame by frame: only the voices of route 1 turn with it.
TEST(InstrumentEngine, ARouteMotorTurnsOnlyItsRoutesVoices) {
  constexpr double TOLERANCE = 1.5e-6;  // runs against frames, as rendering ahead above
  instrument::InstrumentProfile tube = modal();
  tube.sources[0].tube = 0.5f;
  std::unique_ptr<InstrumentEngine> engines[] = {engine(), engine()};  // frame by frame; to horizons
  for (auto& e : engines) {
    ASSERT_EQ(e->prepare_routing(3), STATUS_SUCCESS);
    ASSERT_EQ(e->set_bus_motor(ROUTE_RECORDS + 1, Motor{0.0, 5.0, 0.9}), STATUS_SUCCESS);
    const std::uint64_t routes[] = {0, 1, 1, 0, 2, 1};
    VoiceId id = 1;
    for (std::uint64_t route : routes) {
      ASSERT_EQ(e->start_profile(id, note(50.0 + 3.0 * id, 0.0), tube, route, 0), STATUS_SUCCESS);
      ++id;
    }
  }
  for (std::size_t n : {700, 128, 1500}) ASSERT_EQ(first_departure(*engines[0], *engines[1], n, TOLERANCE), n);
}

// Bowed notes rendered ahead together, their sections stepped side by side, sound each as it
// does alone: sections of one to four players and one or three contacts, two oversampling
// factors, notes struck on different frames so that their control blocks fall apart, a bend
// and a release.
TEST(InstrumentEngine, BowedNotesTogetherSoundAsEachAlone) {
  struct Note {
    double key;
    std::uint64_t players;
    float width;
    std::uint64_t start;  // frame
  };
  const Note notes[] = {{40.0, 3, 0.0f, 0}, {47.0, 1, 0.0f, 0}, {52.0, 4, 0.0f, 0}, {55.0, 3, 0.1f, 0},
                        {59.0, 2, 0.0f, 7}, {64.0, 3, 0.0f, 300}, {84.0, 4, 0.0f, 0}, {86.0, 3, 0.0f, 300}};
  constexpr std::size_t N = std::size(notes);
  std::array<std::size_t, N> slots;
  for (std::size_t n = 0; n < N; ++n) slots[n] = n;
  std::stable_sort(slots.begin(), slots.end(), [&](std::size_t a, std::size_t b) { return notes[a].start < notes[b].start; });
  std::vector<std::unique_ptr<InstrumentEngine>> engines;  // all notes, then each note alone
  for (std::size_t e = 0; e <= N; ++e) {
    engines.push_back(engine());
    ASSERT_EQ(engines.back()->prepare_bowed_voices(), STATUS_SUCCESS);
  }
  const std::size_t calls[] = {7, 256, 1, 300, 128, 64, 500, 37, 1000};
  std::uint64_t clock = 0;
  for (std::size_t call = 0; call < std::size(calls); ++call) {
    for (std::size_t n = 0; n < N; ++n) {
      if (notes[n].start < clock || notes[n].start >= clock + calls[call]) continue;
      instrument::InstrumentProfile p = bowed_voice();
      p.bowed->players = notes[n].players;
      p.bowed->width = notes[n].width;
      for (InstrumentEngine* e : {engines[0].get(), engines[1 + n].get()}) {
        ASSERT_EQ(e->start_profile(static_cast<VoiceId>(n + 1), note(notes[n].key, e->clock() / RATE), p, 0, 0),
                  STATUS_SUCCESS);
        if (n == 2) {
          Command bend = command(Command::Kind::Bend, 3);
          bend.value = 0.5;
          e->command(bend);
        }
      }
    }
    if (call == 6) {
      for (InstrumentEngine* e : {engines[0].get(), engines[1].get()}) e->command(command(Command::Kind::Release, 1));
    }
    for (auto& e : engines) e->render_horizon = clock + calls[call];
    for (std::size_t k = 0; k < calls[call]; ++k, ++clock) {
      const std::array<float, 2> together = frame(*engines[0]);
      // Summed in slot order, as the engine mixes: the order of the strikes.
      std::array<float, 2> sum{0.0f, 0.0f};
      for (std::size_t n : slots) {
        const std::array<float, 2> alone = frame(*engines[1 + n]);
        sum[0] += alone[0];
        sum[1] += alone[1];
      }
      ASSERT_EQ(together[0], sum[0]) << "frame " << clock;
      ASSERT_EQ(together[1], sum[1]) << "frame " << clock;
    }
  }
}

// New voices' drifts warm up side by side before their first frame; every voice must still hear
// the drift it would warm alone.
TEST(InstrumentEngine, DriftingNotesTogetherSoundAsEachAlone) {
  // Twenty notes at once, more than two packs of voices, and three more in a later call.
  constexpr std::size_t N = 23;
  const auto start_frame = [](std::size_t n) -> std::uint64_t { return n < 20 ? 0 : 700; };
  std::vector<std::unique_ptr<InstrumentEngine>> engines;  // all notes, then each note alone
  for (std::size_t e = 0; e <= N; ++e) engines.push_back(engine());
  instrument::InstrumentProfile p = modal();
  p.drift = instrument::Drift{8.0, 0.5};
  std::uint64_t clock = 0;
  for (const std::size_t call : {700u, 900u}) {
    for (std::size_t n = 0; n < N; ++n) {
      if (start_frame(n) != clock) continue;
      for (InstrumentEngine* e : {engines[0].get(), engines[1 + n].get()}) {
        const VoiceParams at = note(40.0 + static_cast<double>(n), e->clock() / RATE);
        ASSERT_EQ(e->start_profile(static_cast<VoiceId>(n + 1), at, p, 0, 0), STATUS_SUCCESS);
      }
    }
    for (auto& e : engines) e->render_horizon = clock + call;
    for (std::size_t k = 0; k < call; ++k, ++clock) {
      const std::array<float, 2> together = frame(*engines[0]);
      std::array<float, 2> sum{0.0f, 0.0f};  // in slot order, the order of the strikes
      for (std::size_t n = 0; n < N; ++n) {
        const std::array<float, 2> alone = frame(*engines[1 + n]);
        sum[0] += alone[0];
        sum[1] += alone[1];
      }
      ASSERT_EQ(together[0], sum[0]) << "frame " << clock;
      ASSERT_EQ(together[1], sum[1]) << "frame " << clock;
    }
  }
}

TEST(DamperEvents, HoldOneEventPerVoiceSlot) {
  DamperEvents events;
  for (VoiceId id = 0; id < VOICES; ++id) events.push(id, static_cast<std::uint8_t>(id % 2));
  EXPECT_EQ(events.count, VOICES);
  EXPECT_EQ(events.events[16], std::make_pair(VoiceId{16}, std::uint8_t{0}));
  EXPECT_EQ(events.events[31], std::make_pair(VoiceId{31}, std::uint8_t{1}));
}

TEST(InstrumentEngine, RealTimePathsDoNotAllocate) {
  auto e = engine();
  ASSERT_EQ(e->prepare_waveforms(), STATUS_SUCCESS);
  ASSERT_EQ(e->prepare_partial_voices(), STATUS_SUCCESS);
  ASSERT_EQ(e->prepare_bowed_voices(), STATUS_SUCCESS);
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), STATUS_SUCCESS);
  instrument::InstrumentProfile tables = table_voice();
  tables.drift = instrument::Drift{5.0, 2.0};
  const instrument::InstrumentProfile bowed = bowed_voice(), plucked = plucked_voice();
  const instrument::InstrumentProfile* profiles[] = {&tables, &bowed, &plucked};

  test::AllocationScope scope;
  VoiceId id = 1;
  std::array<float, 2> f{};
  for (int round = 0; round < 40; ++round) {
    for (const instrument::InstrumentProfile* p : profiles) {
      const std::uint8_t started = e->start_profile(id, note(48.0 + round % 24, e->clock() / RATE), *p, 0, 0);
      if (started == status(Error::Capacity)) break;
      ASSERT_EQ(started, STATUS_SUCCESS);
      Command bend = command(Command::Kind::Bend, id);
      bend.value = 0.5;
      e->command(bend);
      if (id > 4) e->command(command(Command::Kind::Release, id - 4));
      if (id > 12) e->command(command(Command::Kind::Finish, id - 12));
      ++id;
    }
    if (round % 2) e->render_horizon = e->clock() + 600;
    for (int n = 0; n < 600; ++n) {
      f = {0.0f, 0.0f};
      ASSERT_EQ(e->render_frame(f), STATUS_SUCCESS);
    }
  }
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_GT(id, 100u);
}

}  // namespace
}  // namespace tesk
