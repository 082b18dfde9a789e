// The plug-in as a DAW sees it through the framework's VST3 hosting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "bridge/tesk.h"
#include "tests/plugin/host/host.h"

namespace {

using tesk::test::host::load;
using tesk::test::host::parameter;

TEST(Host, Description) {
  const juce::PluginDescription d = tesk::test::host::describe();
  EXPECT_EQ(d.pluginFormatName, "VST3");
  EXPECT_EQ(d.name, "TESK Redorudoved");
  EXPECT_EQ(d.manufacturerName, "quondrel");
  EXPECT_EQ(d.version, "0.1.1");
  EXPECT_EQ(d.category, "Instrument|Synth");
  EXPECT_TRUE(d.isInstrument);
  // An instrument takes no audio in, and its one stereo bus gives the two output channels.
  EXPECT_EQ(d.numInputChannels, 0);
  EXPECT_EQ(d.numOutputChannels, 2);
}

TEST(Host, StereoOutputOnly) {
  auto plugin = load();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->getBusCount(true), 0);
  ASSERT_EQ(plugin->getBusCount(false), 1);
  EXPECT_EQ(plugin->getChannelLayoutOfBus(false, 0), juce::AudioChannelSet::stereo());
  EXPECT_TRUE(plugin->acceptsMidi());
  EXPECT_FALSE(plugin->producesMidi());
  EXPECT_EQ(plugin->getTailLengthSeconds(), 12.0);

  // Layouts are only asked about here, not applied, so the plug-in keeps its stereo bus
  // throughout.
  juce::AudioProcessor::BusesLayout mono;
  mono.outputBuses.add(juce::AudioChannelSet::mono());
  EXPECT_FALSE(plugin->checkBusesLayoutSupported(mono));
  juce::AudioProcessor::BusesLayout stereo;
  stereo.outputBuses.add(juce::AudioChannelSet::stereo());
  EXPECT_TRUE(plugin->checkBusesLayoutSupported(stereo));
}

TEST(Host, Parameters) {
  auto plugin = load();
  ASSERT_NE(plugin, nullptr);
  // The texts are expected at the normalised values 0, the default and 1, because a host sees only
  // the range 0 to 1.
  struct Row {
    const char* name;
    const char* label;
    float fallback;
    const char* atLowest;
    const char* atFallback;
    const char* atHighest;
  };
  // The defaults follow from the plain ranges: 0.5 of -100..100 is 0.0, and 0.9 of -60..0 dB is
  // -6.0. The lowest output level reads as a word, not as -60.0.
  const Row rows[] = {
      {"Instrument", "", 0.0f, "Piano", "Piano", "Star Saw"},
      {"Pad X", "%", 0.5f, "-100.0", "0.0", "100.0"},
      {"Pad Y", "%", 0.5f, "-100.0", "0.0", "100.0"},
      {"Control 1", "%", 0.5f, "-100.0", "0.0", "100.0"},
      {"Control 2", "%", 0.5f, "-100.0", "0.0", "100.0"},
      {"Control 3", "%", 0.5f, "-100.0", "0.0", "100.0"},
      {"Output", "dB", 0.9f, "Mute", "-6.0", "0.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto* p = parameter(*plugin, row.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getLabel(), row.label);
    EXPECT_NEAR(p->getDefaultValue(), row.fallback, 1e-6f);
    EXPECT_EQ(p->getText(0.0f, 100), row.atLowest);
    EXPECT_EQ(p->getText(row.fallback, 100), row.atFallback);
    EXPECT_EQ(p->getText(1.0f, 100), row.atHighest);
  }
  auto* instrument = parameter(*plugin, "Instrument");
  // Eleven choices lie ten steps apart, so choice i sits at i / 10, and choice 10 at exactly 1.
  EXPECT_EQ(instrument->getNumSteps(), 11);
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(instrument->getText(static_cast<float>(i) / 10.0f, 100), juce::String(tesk_name(static_cast<uint32_t>(i))));

  auto* output = parameter(*plugin, "Output");
  // Text is turned into a normalised value: -12 dB lies 48 dB above the lower end of a 60 dB
  // range, and 48 / 60 is 0.8.
  EXPECT_NEAR(output->getValueForText("-12 dB"), 0.8f, 1e-6f);
  EXPECT_NEAR(output->getValueForText("mute"), 0.0f, 1e-6f);
  // Going from text to value and back leaves one decimal, so -30.04 comes back as -30.0.
  EXPECT_EQ(output->getText(output->getValueForText("-30.04"), 100), "-30.0");
}

// The state as a host stores it wraps the component's state, which is the plug-in's 44-byte
// record followed by the framework's own trailer.
juce::MemoryBlock componentState(juce::AudioPluginInstance& plugin) {
  // Undoes the wrapping in steps: the host's binary block becomes XML, the IComponent element
  // holds Base64 text, and decoding that gives the component's bytes. If a step fails, the state
  // stays empty and the size check below reports it.
  juce::MemoryBlock whole;
  plugin.getStateInformation(whole);
  const auto xml = juce::AudioProcessor::getXmlFromBinary(whole.getData(), static_cast<int>(whole.getSize()));
  juce::MemoryBlock state;
  if (xml != nullptr)
    if (auto* component = xml->getChildByName("IComponent")) state.fromBase64Encoding(component->getAllSubText());
  const std::string trailer = "JUCEPrivateData";
  // The function returns a value, so it cannot use the ASSERT macros, which need a void function.
  // The test goes on after a failure here, and the following lines guard against a short state
  // themselves.
  EXPECT_GE(state.getSize(), 44u + trailer.size());
  if (state.getSize() >= trailer.size()) {
    // Compares the last 15 bytes, the length of the trailer text.
    EXPECT_EQ(std::string(static_cast<const char*>(state.getData()) + state.getSize() - trailer.size(), trailer.size()),
              trailer);
  }
  // Cuts off whatever follows the record, so that two states can be compared by the plug-in's own
  // bytes alone.
  juce::MemoryBlock record(state.getData(), std::min<size_t>(state.getSize(), 44));
  return record;
}

// The reverse of componentState(): wraps a bare record the way the host does, but without the
// framework's trailer. This lets a test feed in a record it has altered.
void setComponentState(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& record) {
  juce::XmlElement xml("VST3PluginState");
  xml.createNewChildElement("IComponent")->addTextElement(record.toBase64Encoding());
  juce::MemoryBlock whole;
  juce::AudioProcessor::copyXmlToBinary(xml, whole);
  plugin.setStateInformation(whole.getData(), static_cast<int>(whole.getSize()));
}

// Processes one block without notes. Parameter changes made on the host side travel to the plug-in
// with a process call, so they have to be followed by this before the state is read.
void runBlock(juce::AudioPluginInstance& plugin) {
  juce::AudioBuffer<float> buffer(2, 256);
  juce::MidiBuffer midi;
  plugin.processBlock(buffer, midi);
}

TEST(Host, StateRoundTrip) {
  auto plugin = load();
  ASSERT_NE(plugin, nullptr);
  plugin->prepareToPlay(48000.0, 256);
  const juce::MemoryBlock initial = componentState(*plugin);
  ASSERT_EQ(initial.getSize(), 44u);
  // Pins the first 12 bytes of the record. The last four of them are the patch number, read again
  // at offset 8 below, and are zero for the first patch.
  EXPECT_EQ(juce::String::toHexString(initial.getData(), 12, 0), "31494b540200000000000000");

  // The plain values come from the ranges: 0.5 * 10 is patch 5, -100 + 0.75 * 200 is 50, and -60 +
  // 0.5 * 60 is -30.
  parameter(*plugin, "Instrument")->setValueNotifyingHost(0.5f);  // patch 5
  parameter(*plugin, "Pad Y")->setValueNotifyingHost(0.75f);      // 50 %
  parameter(*plugin, "Output")->setValueNotifyingHost(0.5f);       // -30 dB
  runBlock(*plugin);
  const juce::MemoryBlock changed = componentState(*plugin);
  ASSERT_EQ(changed.getSize(), 44u);
  const auto* bytes = static_cast<const uint8_t*>(changed.getData());
  // Reads a float stored in little-endian order. Going through an integer and memcpy works at any
  // alignment and on either byte order.
  const auto real = [bytes](int offset) {
    const uint32_t word = juce::ByteOrder::littleEndianInt(bytes + offset);
    float value;
    std::memcpy(&value, &word, 4);
    return value;
  };
  EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 8), 5u);
  EXPECT_FLOAT_EQ(real(16), 50.0f);
  EXPECT_FLOAT_EQ(real(32), -30.0f);
  plugin->releaseResources();

  juce::MemoryBlock whole;
  plugin->getStateInformation(whole);
  // This instance is neither prepared nor run before it gets the state, so restoring must work
  // without audio processing.
  auto other = load();
  ASSERT_NE(other, nullptr);
  other->setStateInformation(whole.getData(), static_cast<int>(whole.getSize()));
  EXPECT_EQ(componentState(*other), changed);
  EXPECT_NEAR(parameter(*other, "Instrument")->getValue(), 0.5f, 1e-6f);
  EXPECT_NEAR(parameter(*other, "Pad Y")->getValue(), 0.75f, 1e-6f);
  EXPECT_NEAR(parameter(*other, "Output")->getValue(), 0.5f, 1e-6f);

  // A record that fails its checks is ignored as a whole.
  juce::MemoryBlock spoilt = initial;
  // The patch numbers run from 0 to 10, so 11 is the first invalid one. Byte 8 is the low byte of
  // the little-endian number and the others are zero.
  static_cast<uint8_t*>(spoilt.getData())[8] = 11;  // no patch 11
  setComponentState(*other, spoilt);
  // The rest of the spoilt record holds the initial values, which differ from the current ones, so
  // even a partly applied record would show here.
  EXPECT_EQ(componentState(*other), changed);
  // The untouched record goes through the same wrapping and is accepted, which shows that the
  // refusal above was due to the patch number.
  setComponentState(*other, initial);
  EXPECT_EQ(componentState(*other), initial);
}

// Renders a few blocks with notes; returns the largest magnitude, or NaN if any sample is not finite.
float renderWithNotes(juce::AudioPluginInstance& plugin, double rate) {
  plugin.setPlayConfigDetails(0, 2, rate, 512);
  plugin.prepareToPlay(rate, 512);
  juce::AudioBuffer<float> buffer(2, 512);
  float largest = 0.0f;
  // Eight blocks are 4096 samples, about 85 ms at 48 kHz. The events of the first block fall
  // inside it, not at its start, so the block has to be handled in parts.
  for (int b = 0; b < 8; ++b) {
    juce::MidiBuffer midi;
    if (b == 0) {
      midi.addEvent(juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(100)), 10);
      midi.addEvent(juce::MidiMessage::noteOn(1, 64, static_cast<juce::uint8>(90)), 200);
      // The wheel's centre is 8192, so this bends upwards while both notes are held.
      midi.addEvent(juce::MidiMessage::pitchWheel(1, 10000), 300);
    }
    if (b == 5) midi.addEvent(juce::MidiMessage::allNotesOff(1), 0);
    // The buffer still holds the samples of the block before. Marking it as not clear keeps JUCE
    // from taking it for silence, so the plug-in has to overwrite it.
    buffer.setNotClear();
    plugin.processBlock(buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 512; ++i) {
        const float x = buffer.getSample(ch, i);
        // std::max would keep the old maximum when compared with NaN and hide the bad sample, so
        // the check has to come first.
        if (!std::isfinite(x)) return std::nanf("");
        largest = std::max(largest, std::abs(x));
      }
  }
  plugin.releaseResources();
  return largest;
}

TEST(Host, RenderingWithNotesSoundsAndStaysInRange) {
  auto plugin = load();
  ASSERT_NE(plugin, nullptr);
  // The comparison is exact: a single non-zero sample fails it, and so does NaN.
  EXPECT_EQ(renderWithNotes(*plugin, 8000.0), 0.0f) << "no engine at this rate: silence";
  EXPECT_EQ(plugin->getLatencySamples(), 0);

  // Asks an engine of its own for the latency at 48 kHz, to compare it with what the hosted
  // plug-in reports after being prepared at the same rate.
  tesk_engine* engine = tesk_create(48000.0);
  ASSERT_NE(engine, nullptr);
  const int latency = static_cast<int>(tesk_latency(engine));
  tesk_destroy(engine);
  const float largest = renderWithNotes(*plugin, 48000.0);
  EXPECT_LE(largest, 0.98f);  // also false for NaN
  EXPECT_GT(largest, 1e-3f) << "the notes are heard through the bundle";
  // renderWithNotes() has released the resources, so the plug-in is prepared again before its
  // latency is read.
  plugin->prepareToPlay(48000.0, 512);
  EXPECT_EQ(plugin->getLatencySamples(), latency);
  plugin->releaseResources();
}

}  // namespace
