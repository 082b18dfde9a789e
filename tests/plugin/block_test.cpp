/*
 * Runs the plugin's processor against a scripted fake engine that logs its calls, then checks what
 * reached the engine and what came out in the buffer. The first fixture prepares an engine, queues
 * MIDI, runs blocks and reads the log; the second follows engines through creation, replacement
 * and release. The fake's script and log are shared through free functions, so each test starts
 * the fake first and clears the log when only later calls matter. Key flags, hit counters and the
 * peak are read straight from the processor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "plugin/Processor.h"
#include "tests/plugin/fake_engine.h"
#include "tests/support/alloc_counter.h"

namespace {

namespace fake = tesk::test::fake;
using fake::Op;

struct Transport : juce::AudioPlayHead {
  std::optional<bool> playing;  // no position at all when empty
  // Having no position is a different answer from a position that says stopped, and the transport
  // test depends on the difference.
  juce::Optional<PositionInfo> getPosition() const override {
    if (!playing) return {};
    PositionInfo info;
    info.setIsPlaying(*playing);
    return info;
  }
};

class ProcessorBlock : public testing::Test {
 protected:
  // The script has to be in place before prepareToPlay creates the engine. The log is cleared
  // afterwards, so tests see only the calls made by their own blocks.
  void prepare(fake::Script script = {}, double rate = 48000.0) {
    fake::start(std::move(script));
    processor.prepareToPlay(rate, 512);
    fake::clearCalls();
  }

  void run(int samples = 512) {
    // Old samples are neither kept on purpose nor cleared, and the storage is reused when it is
    // big enough. What a test reads after the block must have been written by the processor.
    buffer.setSize(2, samples, false, false, true);
    processor.processBlock(buffer, midi);
  }

  void note(int status, int key, int velocity, int position) {
    midi.addEvent(juce::MidiMessage(status, key, velocity), position);
  }

  // The rendered ranges of the last block as (start, length) against the buffer's channels.
  std::vector<std::pair<long, std::uint32_t>> renders() const {
    std::vector<std::pair<long, std::uint32_t>> ranges;
    for (const auto& c : fake::callsOf(Op::Render)) {
      // Both channels must be rendered at the same offset. The differences are offsets into the
      // buffer because the engine is given pointers directly into it.
      EXPECT_EQ(c.right - buffer.getReadPointer(1), c.left - buffer.getReadPointer(0));
      ranges.emplace_back(c.left - buffer.getReadPointer(0), c.frames);
    }
    return ranges;
  }

  std::vector<Op> ops() const {
    std::vector<Op> found;
    for (const auto& c : fake::calls()) found.push_back(c.op);
    return found;
  }

  std::vector<std::array<int, 3>> events() const {
    std::vector<std::array<int, 3>> found;
    for (const auto& c : fake::callsOf(Op::Event)) found.push_back({c.status, c.data1, c.data2});
    return found;
  }

  TeskProcessor processor;
  juce::AudioBuffer<float> buffer;
  juce::MidiBuffer midi;
};

using Events = std::vector<std::array<int, 3>>;
using Ranges = std::vector<std::pair<long, std::uint32_t>>;

TEST_F(ProcessorBlock, RendersUpToEachEventThenDispatchesIt) {
  prepare();
  note(0x90, 60, 100, 100);
  note(0x80, 60, 0, 300);
  run();
  EXPECT_EQ(ops(), (std::vector<Op>{Op::Controls, Op::Render, Op::Event, Op::Render, Op::Event, Op::Render}));
  // Events at 100 and 300 cut the 512 samples into 100, 200 and 212, so each note takes effect on
  // its own sample. Controls are sent once, before the first piece.
  EXPECT_EQ(renders(), (Ranges{{0, 100}, {100, 200}, {300, 212}}));
  EXPECT_EQ(events(), (Events{{0x90, 60, 100}, {0x80, 60, 0}}));
  EXPECT_TRUE(midi.isEmpty());
}

TEST_F(ProcessorBlock, EventPositionsOutsideTheBlockAreClamped) {
  prepare();
  // Position -4 is treated as 0 and 600 as 512, the end of the block. No render call of length
  // zero appears before the first event or after the last.
  note(0x90, 62, 90, -4);
  note(0x90, 64, 90, 600);
  run();
  EXPECT_EQ(ops(), (std::vector<Op>{Op::Controls, Op::Event, Op::Render, Op::Event}));
  EXPECT_EQ(renders(), (Ranges{{0, 512}}));
}

TEST_F(ProcessorBlock, OnlyThreeByteChannelMessagesReachTheEngine) {
  prepare();
  midi.addEvent(juce::MidiMessage::programChange(1, 5), 50);
  midi.addEvent(juce::MidiMessage::channelPressureChange(1, 40), 60);
  const std::uint8_t sysex[] = {0xF0, 0x7E, 0x01, 0xF7};
  midi.addEvent(sysex, 4, 70);
  midi.addEvent(juce::MidiMessage::songPositionPointer(3), 80);  // three bytes, but a system message
  // The second byte has its top bit set, so it is not a valid data byte.
  const std::uint8_t malformed[] = {0x90, 0x85, 0x40};
  midi.addEvent(malformed, 3, 200);
  midi.addEvent(juce::MidiMessage::pitchWheel(2, 9000), 300);
  midi.addEvent(juce::MidiMessage::aftertouchChange(1, 61, 30), 300);
  run();
  // The malformed note splits the rendering but is not dispatched.
  EXPECT_EQ(renders(), (Ranges{{0, 200}, {200, 100}, {300, 212}}));
  // The bend value 9000 is 70 * 128 + 40 and is sent low part first, as 40 and then 70. The two
  // events at 300 keep their order, with no render between them.
  EXPECT_EQ(events(), (Events{{0xE1, 9000 & 127, 9000 >> 7}, {0xA0, 61, 30}}));
}

TEST_F(ProcessorBlock, KeyFlagsAndHitCounters) {
  prepare();
  note(0x90, 60, 100, 0);
  note(0x93, 60, 20, 1);   // another channel, same key
  note(0x90, 64, 70, 2);
  note(0x90, 67, 70, 3);
  note(0x90, 64, 0, 4);    // velocity 0 releases
  note(0x80, 67, 64, 5);
  run();
  // Each note-on adds 128 and puts its velocity in the low seven bits: two hits ending at velocity
  // 20 give 256 + 20. The note with velocity 0 counts as a release and leaves the counter of key
  // 64 at one hit.
  EXPECT_EQ(processor.keyHits[60].load(), 256u + 20u);
  EXPECT_EQ(processor.keyHits[64].load(), 128u + 70u);
  EXPECT_EQ(processor.keyDown[60].load(), 1);
  EXPECT_EQ(processor.keyDown[64].load(), 0);
  EXPECT_EQ(processor.keyDown[67].load(), 0);

  midi.addEvent(juce::MidiMessage::controllerEvent(1, 64, 127), 0);
  run();
  EXPECT_EQ(processor.keyDown[60].load(), 1) << "sustain leaves the flags alone";
  // Both controllers clear the flags of all keys, whatever the channel: they arrive on channel 16,
  // while the notes were played on channel 1.
  for (int controller : {120, 123}) {
    note(0x90, 50, 1, 0);
    midi.addEvent(juce::MidiMessage::controllerEvent(16, controller, 0), 10);
    run();
    for (int k = 0; k < 128; ++k) ASSERT_EQ(processor.keyDown[static_cast<size_t>(k)].load(), 0) << controller;
    // Leaves a key down from an earlier block, so the next controller has more to clear than the
    // note in its own block.
    note(0x90, 60, 100, 0);
    run();
  }
}

TEST_F(ProcessorBlock, OnScreenKeyPlaysOnChannelSixteen) {
  prepare();
  // Holds the key pressed on screen, or -1 for none. Each block compares it with the key already
  // sounding and sends only the difference.
  processor.pendingGuiNote = 60;
  run();
  EXPECT_EQ(events(), (Events{{0x9F, 60, 88}}));
  EXPECT_EQ(processor.keyHits[60].load(), 128u + 88u);
  EXPECT_EQ(processor.keyDown[60].load(), 1);

  fake::clearCalls();
  run();
  EXPECT_TRUE(events().empty()) << "a held key sounds once";

  processor.pendingGuiNote = 62;  // dragged to the next key
  run();
  // The old key is released before the new one starts, so a drag does not leave two keys sounding.
  EXPECT_EQ(events(), (Events{{0x8F, 60, 0}, {0x9F, 62, 88}}));
  EXPECT_EQ(processor.keyDown[60].load(), 0);

  fake::clearCalls();
  processor.pendingGuiNote = -1;
  run();
  EXPECT_EQ(events(), (Events{{0x8F, 62, 0}}));
  EXPECT_EQ(processor.keyDown[62].load(), 0);
}

TEST_F(ProcessorBlock, PatchChangeResoundsTheHeldKey) {
  prepare();
  processor.pendingGuiNote = 55;
  run();
  fake::clearCalls();
  *processor.instrument = 6;
  run();
  // The patch goes first, then the controls, and only then is the held key struck again, so it
  // sounds with the new patch. No release is sent for it, and its hit counter rises to two.
  EXPECT_EQ(ops(), (std::vector<Op>{Op::Instrument, Op::Controls, Op::Event, Op::Render}));
  EXPECT_EQ(fake::callsOf(Op::Instrument)[0].patch, 6u);
  EXPECT_EQ(events(), (Events{{0x9F, 55, 88}}));
  EXPECT_EQ(processor.keyHits[55].load(), 256u + 88u);

  fake::clearCalls();
  run();
  EXPECT_TRUE(fake::callsOf(Op::Instrument).empty()) << "an unchanged patch is not sent again";
}

TEST_F(ProcessorBlock, ControlsFollowTheSoundParametersEveryBlock) {
  // Gives the five slots the defaults 0, 0.2, 0.4, 0.6 and 0.8.
  prepare({.defaults = [](uint32_t, uint32_t slot) { return 0.2f * static_cast<float>(slot); }});
  *processor.sounds[0] = 50.0f;   // default 0: adds 0.5
  *processor.sounds[2] = -50.0f;  // default 0.4: halfway down
  *processor.sounds[4] = 100.0f;  // default 0.8: to the top
  run();
  run();
  const auto controls = fake::callsOf(Op::Controls);
  ASSERT_EQ(controls.size(), 2u);
  // A parameter moves its control by a percentage of the room left on that side: -50 takes 0.4
  // down to 0.2, and 100 takes 0.8 up to 1. Slots 1 and 3 are untouched and stay at their
  // defaults.
  const float expected[] = {0.5f, 0.2f, 0.2f, 0.6f, 1.0f};
  for (int k = 0; k < 5; ++k) EXPECT_FLOAT_EQ(controls[1].controls[k], expected[k]) << k;
}

TEST_F(ProcessorBlock, OutputIsLimitedAndCleaned) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> script = {1.5f, -1.5f, nan, inf, -inf, 0.5f, -0.25f, 0.98f};
  fake::start();
  *processor.output = 0.0f;
  // The output level was set just before this, so the gain starts at 0 dB with no ramp and the
  // samples can be compared exactly.
  prepare({.signal = [script](std::uint64_t frame) { return script[frame % script.size()]; }});
  run(8);
  // Values beyond 0.98 are cut to it with their sign kept, and values that are not finite become
  // 0.
  const std::vector<float> expected = {0.98f, -0.98f, 0.0f, 0.0f, 0.0f, 0.5f, -0.25f, 0.98f};
  for (int ch = 0; ch < 2; ++ch)
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer.getSample(ch, i), expected[static_cast<size_t>(i)]) << ch << " " << i;
  // The peak is measured after limiting, so it is 0.98 and not 1.5.
  EXPECT_EQ(processor.peak.load(), 0.98f);
}

TEST_F(ProcessorBlock, PeakRisesOnlyAndIsTakenByExchange) {
  float level = 0.5f;
  // The signal captures level by reference, so assigning to it below changes what later blocks
  // render.
  prepare({.signal = [&level](std::uint64_t) { return level; }});
  *processor.output = 0.0f;
  run();  // the ramp reaches 0 dB within this block
  run();
  EXPECT_FLOAT_EQ(processor.peak.load(), 0.5f);
  level = 0.25f;
  run();
  EXPECT_FLOAT_EQ(processor.peak.load(), 0.5f);
  // Taking the peak sets it to 0 in the same step. Without that, the quieter 0.25 could not show.
  EXPECT_FLOAT_EQ(processor.peak.exchange(0.0f), 0.5f);
  run();
  EXPECT_FLOAT_EQ(processor.peak.load(), 0.25f);
}

TEST_F(ProcessorBlock, OutputChangeRampsOverTwelveMilliseconds) {
  prepare({.signal = [](std::uint64_t) { return 0.5f; }});  // prepared at -6 dB
  // -6 dB as a factor: 10 to the power -6/20, about 0.501.
  const float start = std::pow(10.0f, -0.3f);
  *processor.output = 0.0f;
  run();
  std::vector<float> gains;
  for (int i = 0; i < 512; ++i) gains.push_back(buffer.getSample(0, i) / 0.5f);
  run();
  // Reads the other channel this time, which shows that both follow one ramp and that it carries
  // on across the block boundary at 512.
  for (int i = 0; i < 512; ++i) gains.push_back(buffer.getSample(1, i) / 0.5f);
  // 12 ms at 48000 Hz is 576 samples, and the gain climbs in equal steps. The first sample is
  // already one step up, so index 287 has taken 288 steps, which is halfway, and index 575 lands
  // exactly on 1.
  const float step = (1.0f - start) / 576.0f;
  EXPECT_NEAR(gains[0], start + step, 1e-6f);
  EXPECT_NEAR(gains[287], start + 288 * step, 1e-5f);
  EXPECT_LT(gains[574], 1.0f);
  EXPECT_EQ(gains[575], 1.0f);
  EXPECT_EQ(gains[900], 1.0f);
  for (size_t i = 1; i < 576; ++i) ASSERT_NEAR(gains[i] - gains[i - 1], step, 1e-6f) << i;
}

TEST_F(ProcessorBlock, TransportStopResetsOnce) {
  Transport transport;
  prepare();
  processor.setPlayHead(&transport);
  transport.playing = true;
  run();
  processor.pendingGuiNote = 60;
  run();
  fake::clearCalls();
  transport.playing = false;
  run();
  // Only the change from playing to stopped resets the engine. The blocks that follow go from
  // stopped to no position and back to stopped, so the count must still be one at the end.
  EXPECT_EQ(fake::callsOf(Op::Reset).size(), 1u);
  EXPECT_EQ(processor.pendingGuiNote.load(), -1) << "the on-screen key is withdrawn";
  EXPECT_EQ(processor.keyDown[60].load(), 0);
  run();
  transport.playing.reset();  // a host that stops supplying a position
  run();
  transport.playing = false;
  run();
  EXPECT_EQ(fake::callsOf(Op::Reset).size(), 1u);
  // The transport is a local that dies before the fixture's processor, so the pointer to it has to
  // be withdrawn here.
  processor.setPlayHead(nullptr);
}

TEST_F(ProcessorBlock, SilentWithoutEngineOrStereo) {
  // The engine refuses this rate, so the processor has none and must clear the buffer itself,
  // including the 0.7 left in it as input.
  prepare({}, 8000.0);
  processor.peak = 0.3f;
  buffer.setSize(2, 64);
  buffer.applyGain(0.0f);
  buffer.setSample(0, 3, 0.7f);
  note(0x90, 60, 100, 0);
  processor.processBlock(buffer, midi);
  EXPECT_EQ(buffer.getMagnitude(0, 64), 0.0f);
  EXPECT_TRUE(midi.isEmpty());
  EXPECT_EQ(processor.peak.load(), 0.3f) << "the peak is not touched";
  EXPECT_EQ(processor.keyDown[60].load(), 0);

  prepare({.signal = [](std::uint64_t) { return 0.5f; }});
  // Here an engine exists, but one channel is not enough to render into. The block is silenced,
  // its MIDI dropped and the engine not called at all.
  juce::AudioBuffer<float> mono(1, 64);
  mono.setSample(0, 5, 0.4f);
  note(0x90, 60, 100, 0);
  processor.processBlock(mono, midi);
  EXPECT_EQ(mono.getMagnitude(0, 64), 0.0f);
  EXPECT_TRUE(midi.isEmpty());
  EXPECT_TRUE(fake::calls().empty());
}

TEST_F(ProcessorBlock, AllocatesNothing) {
  prepare({.signal = [](std::uint64_t frame) { return static_cast<float>(frame % 7) * 0.1f; }});
  *processor.output = -3.0f;
  processor.pendingGuiNote = 70;
  *processor.instrument = 2;
  // Loads one block with many kinds of work at once: a patch change, an on-screen key, a gain
  // ramp, 32 notes from 0 to 496 and a controller that clears the flags.
  for (int k = 0; k < 32; ++k) note(0x90, 40 + k, 90, k * 16);
  midi.addEvent(juce::MidiMessage::controllerEvent(1, 123, 0), 511);
  buffer.setSize(2, 512);
  // Everything that may allocate, such as filling the MIDI buffer and sizing the audio buffer, is
  // done before this point. That is also why processBlock is called directly instead of through
  // run.
  tesk::test::AllocationScope scope;
  processor.processBlock(buffer, midi);
  EXPECT_EQ(scope.count(), 0u);
}

class ProcessorLifecycle : public testing::Test {
 protected:
  // The latency is an unusual value, so finding it in the processor shows that it came from the
  // engine.
  void SetUp() override { fake::start({.latency = 321}); }
};

TEST_F(ProcessorLifecycle, RefusedRateLeavesNoEngineUntilTheNextPreparation) {
  TeskProcessor processor;
  *processor.instrument = 3;
  processor.prepareToPlay(8000.0, 256);
  EXPECT_TRUE(processor.engineMissing.load());
  // A refused rate reports no latency and sends no patch. The chosen patch is kept, and the next
  // successful preparation sends it without waiting for a block.
  EXPECT_EQ(processor.getLatencySamples(), 0);
  EXPECT_TRUE(fake::callsOf(Op::Instrument).empty());

  processor.prepareToPlay(48000.0, 256);
  EXPECT_FALSE(processor.engineMissing.load());
  EXPECT_EQ(processor.getLatencySamples(), 321);
  ASSERT_EQ(fake::callsOf(Op::Instrument).size(), 1u);
  EXPECT_EQ(fake::callsOf(Op::Instrument)[0].patch, 3u);
  EXPECT_EQ(fake::liveEngines(), 1);
}

TEST_F(ProcessorLifecycle, EachPreparationReplacesTheEngine) {
  TeskProcessor processor;
  processor.prepareToPlay(44100.0, 256);
  processor.keyDown[10] = 1;
  processor.pendingGuiNote = 60;
  // Clears the log so that its first two entries belong to the second preparation.
  fake::clearCalls();
  processor.prepareToPlay(96000.0, 256);
  const auto& calls = fake::calls();
  ASSERT_GE(calls.size(), 2u);
  // The old engine goes before the new one is made, so the two do not exist side by side.
  EXPECT_EQ(calls[0].op, Op::Destroy);
  EXPECT_EQ(calls[1].op, Op::Create);
  EXPECT_EQ(fake::liveEngines(), 1);
  EXPECT_EQ(processor.keyDown[10].load(), 0);
}

TEST_F(ProcessorLifecycle, ReleaseAndResetBeforeAndAfterPreparation) {
  {
    TeskProcessor processor;
    // With no engine yet, both calls must be harmless and must not reach the fake.
    processor.reset();
    processor.releaseResources();
    EXPECT_TRUE(fake::calls().empty());
    processor.prepareToPlay(48000.0, 128);
    processor.pendingGuiNote = 64;
    processor.keyDown[64] = 1;
    processor.peak = 0.5f;
    // Resets the engine and also the processor's own state: the on-screen key, the key flags and
    // the peak.
    processor.reset();
    EXPECT_EQ(fake::callsOf(Op::Reset).size(), 1u);
    EXPECT_EQ(processor.pendingGuiNote.load(), -1);
    EXPECT_EQ(processor.keyDown[64].load(), 0);
    EXPECT_EQ(processor.peak.load(), 0.0f);

    processor.pendingGuiNote = 64;
    processor.releaseResources();
    EXPECT_EQ(fake::liveEngines(), 0);
    EXPECT_EQ(processor.pendingGuiNote.load(), -1);
    // A released processor can be prepared again. The enclosing braces then destroy it, so the
    // last check sees the destructor's work.
    processor.prepareToPlay(48000.0, 128);
  }
  EXPECT_EQ(fake::liveEngines(), 0) << "the destructor destroys the engine";
}

}  // namespace
