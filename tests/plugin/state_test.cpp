/*
 * Checks how the processor saves its settings to a small binary record and restores them. Tests
 * build a valid record as raw bytes, alter single fields, feed it to a processor and compare the
 * parameters or a fresh save with what is expected. Comparing whole saves catches a change in any
 * stored field. A restore is all or nothing: a record with one bad field must leave the earlier
 * state intact.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "plugin/Processor.h"
#include "tests/plugin/fake_engine.h"

namespace {

namespace fake = tesk::test::fake;
using Bytes = std::vector<std::uint8_t>;

// Copies the saved block into a vector so that two states can be compared with a plain equality
// check.
Bytes saved(TeskProcessor& processor) {
  juce::MemoryBlock block;
  processor.getStateInformation(block);
  const auto* data = static_cast<const std::uint8_t*>(block.getData());
  return Bytes(data, data + block.getSize());
}

// Writes one 32-bit field, lowest byte first whatever the host's byte order. Field 2 covers bytes
// 8 to 11, and the record must already be long enough.
void put(Bytes& record, int field, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) record[static_cast<size_t>(4 * field + i)] = static_cast<std::uint8_t>(word >> (8 * i));
}
void putFloat(Bytes& record, int field, float value) { put(record, field, std::bit_cast<std::uint32_t>(value)); }

// A valid version 2 record: patch 4, sounds 10..50, output -12, sky hidden, layout 3.
Bytes record() {
  // The 44 bytes are eleven words: magic, version, patch, five sounds, output, sky visibility and
  // layout.
  Bytes r(44);
  put(r, 0, 0x544B4931);
  put(r, 1, 2);
  put(r, 2, 4);
  for (int k = 0; k < 5; ++k) putFloat(r, 3 + k, 10.0f * static_cast<float>(k + 1));
  putFloat(r, 8, -12.0f);
  put(r, 9, 0);
  put(r, 10, 3);
  return r;
}

class ProcessorState : public testing::Test {
 protected:
  void SetUp() override { fake::start(); }
  TeskProcessor processor;
};

TEST_F(ProcessorState, DefaultRecordByteForByte) {
  // Pins the stored format, so a failure here means sessions already saved may no longer load.
  // Words are little-endian: -6.0f is 0xC0C00000 and appears as 0, 0, 0xC0, 0xC0.
  const Bytes expected = {0x31, 0x49, 0x4B, 0x54, 2, 0, 0, 0, 0, 0, 0, 0,  // magic, version, patch
                          0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // padX, padY, knob1
                          0,    0,    0,    0,    0, 0, 0, 0,              // knob2, knob3
                          0,    0,    0xC0, 0xC0,                          // output -6
                          1,    0,    0,    0,    0, 0, 0, 0};             // sky shown, layout 0
  EXPECT_EQ(saved(processor), expected);
}

TEST_F(ProcessorState, RoundTripIsExact) {
  *processor.instrument = 7;
  // Values such as 12.3 and 0.1 have no exact binary form, so any rounding on the way through the
  // record would show.
  const float values[] = {12.3f, -45.6f, 100.0f, -100.0f, 0.1f};
  for (size_t k = 0; k < 5; ++k) *processor.sounds[k] = values[k];
  *processor.output = -23.4f;
  processor.skyVisible = false;
  processor.skyLayout = 5;
  const Bytes first = saved(processor);

  TeskProcessor other;
  other.setStateInformation(first.data(), static_cast<int>(first.size()));
  EXPECT_EQ(saved(other), first);
  EXPECT_EQ(other.instrument->getIndex(), 7);
  for (size_t k = 0; k < 5; ++k)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(other.sounds[k]->get()), std::bit_cast<std::uint32_t>(processor.sounds[k]->get()));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(other.output->get()), std::bit_cast<std::uint32_t>(processor.output->get()));
  EXPECT_FALSE(other.skyVisible.load());
  EXPECT_EQ(other.skyLayout.load(), 5);
}

TEST_F(ProcessorState, VersionOneShowsTheSkyInTheFirstLayout) {
  // Both sky settings start away from the expected result, so the restore itself has to set them.
  processor.skyVisible = false;
  processor.skyLayout = 2;
  Bytes r = record();
  put(r, 1, 1);
  // Version 1 ends after the output, nine words or 36 bytes, so the two sky fields are cut off.
  r.resize(36);
  processor.setStateInformation(r.data(), 36);
  EXPECT_TRUE(processor.skyVisible.load());
  EXPECT_EQ(processor.skyLayout.load(), 0);
  EXPECT_EQ(processor.instrument->getIndex(), 4);
  EXPECT_FLOAT_EQ(processor.sounds[4]->get(), 50.0f);
  EXPECT_FLOAT_EQ(processor.output->get(), -12.0f);
}

TEST_F(ProcessorState, BoundaryValuesAreAccepted) {
  struct Case {
    float sound, level;
  };
  // Both ends of the sound and output ranges are inclusive; values half a unit outside are among
  // the rejected records.
  for (const Case c : {Case{-100.0f, -60.0f}, Case{100.0f, 0.0f}}) {
    Bytes r = record();
    for (int k = 0; k < 5; ++k) putFloat(r, 3 + k, c.sound);
    putFloat(r, 8, c.level);
    processor.setStateInformation(r.data(), 44);
    EXPECT_FLOAT_EQ(processor.sounds[0]->get(), c.sound);
    EXPECT_FLOAT_EQ(processor.output->get(), c.level);
  }
  Bytes r = record();
  // Patch 10 and layout 5 are the highest accepted numbers.
  put(r, 2, 10);
  put(r, 10, 5);
  processor.setStateInformation(r.data(), 44);
  EXPECT_EQ(processor.instrument->getIndex(), 10);
  EXPECT_EQ(processor.skyLayout.load(), 5);
}

TEST_F(ProcessorState, RejectedRecordsChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  // Each entry spoils one thing in an otherwise valid record. Length and version must agree, so
  // each version is also tried at the other's length. The NaN entries matter because every ordered
  // comparison with NaN is false, and a check written as "below minimum or above maximum" would
  // let them pass.
  const Case cases[] = {
      {"empty", [](Bytes& r) { r.clear(); }},
      {"35 bytes", [](Bytes& r) { r.resize(35); }},
      {"40 bytes", [](Bytes& r) { r.resize(40); }},
      {"48 bytes", [](Bytes& r) { r.resize(48); }},
      {"magic", [](Bytes& r) { put(r, 0, 0x31494B54); }},
      {"version 1 in 44 bytes", [](Bytes& r) { put(r, 1, 1); }},
      {"version 2 in 36 bytes", [](Bytes& r) { r.resize(36); }},
      {"version 3", [](Bytes& r) { put(r, 1, 3); }},
      {"patch 11", [](Bytes& r) { put(r, 2, 11); }},
      {"patch -1", [](Bytes& r) { put(r, 2, 0xFFFFFFFF); }},
      {"sound 100.5", [](Bytes& r) { putFloat(r, 5, 100.5f); }},
      {"sound -100.5", [](Bytes& r) { putFloat(r, 3, -100.5f); }},
      {"sound nan", [nan](Bytes& r) { putFloat(r, 7, nan); }},
      {"sound infinite", [inf](Bytes& r) { putFloat(r, 4, inf); }},
      {"output +0.5", [](Bytes& r) { putFloat(r, 8, 0.5f); }},
      {"output -60.5", [](Bytes& r) { putFloat(r, 8, -60.5f); }},
      {"output nan", [nan](Bytes& r) { putFloat(r, 8, nan); }},
      {"output -inf", [inf](Bytes& r) { putFloat(r, 8, -inf); }},
      {"visible 2", [](Bytes& r) { put(r, 9, 2); }},
      {"layout 6", [](Bytes& r) { put(r, 10, 6); }},
      {"layout -1", [](Bytes& r) { put(r, 10, 0xFFFFFFFF); }},
  };
  *processor.instrument = 2;
  *processor.sounds[1] = -33.0f;
  *processor.output = -40.0f;
  processor.skyLayout = 1;
  // The state set above differs from both the defaults and the test record, so a partly applied
  // record or a reset to defaults would be noticed.
  const Bytes before = saved(processor);
  for (const Case& c : cases) {
    Bytes r = record();
    c.spoil(r);
    // The processor is not reset between cases, so if one record is wrongly applied, later cases
    // can fail as well.
    processor.setStateInformation(r.empty() ? nullptr : r.data(), static_cast<int>(r.size()));
    EXPECT_EQ(saved(processor), before) << c.what;
  }
  const Bytes good = record();
  processor.setStateInformation(nullptr, 44);
  EXPECT_EQ(saved(processor), before) << "null data";
  // Applying the unspoilt record last shows that the rejections came from the spoiled parts and
  // not from a broken base record.
  processor.setStateInformation(good.data(), 44);
  EXPECT_NE(saved(processor), before) << "the unspoilt record does apply";
}

// The restore goes through the parameters' notifying path, once per value that changes.
TEST_F(ProcessorState, RestoreNotifiesChangedParametersOnly) {
  struct Counter : juce::AudioProcessorListener {
    std::vector<int> indices;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override { indices.push_back(index); }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
  } counter;
  Bytes r = record();
  // Patch and sounds are put back to their defaults, so among the parameters only padY and output
  // differ from the fresh processor.
  put(r, 2, 0);
  for (int k = 0; k < 5; ++k) putFloat(r, 3 + k, 0.0f);
  putFloat(r, 4, 25.0f);    // padY
  putFloat(r, 8, -30.0f);   // output
  processor.addListener(&counter);
  processor.setStateInformation(r.data(), 44);
  // The listener is a local that dies before the processor, so it must be detached first.
  processor.removeListener(&counter);
  // Parameter indices begin at the patch, two below the field numbers: padY is field 4 and index
  // 2, output is field 8 and index 6. The record also changes sky visibility and layout, but these
  // notify no parameter.
  EXPECT_EQ(counter.indices, (std::vector<int>{2, 6}));
}

}  // namespace
