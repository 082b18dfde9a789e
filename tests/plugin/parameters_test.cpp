/*
 * Checks the processor's parameters and fixed answers directly, without a bundle or host. Tests
 * that create a processor start the fake engine first. The conversions between decibels, text and
 * gain are tested both as plain functions and through the parameters that use them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin/Processor.h"
#include "tests/plugin/fake_engine.h"

namespace {

namespace fake = tesk::test::fake;

// The plain range and default of one float parameter, in its own units and not normalised.
struct ParameterRow {
  const char* id;
  const char* name;
  float start, end, interval, fallback;
  const char* label;
};

TEST(ProcessorParameters, TableInOrder) {
  fake::start();
  TeskProcessor processor;
  // The rows follow the processor's order after the instrument, so row k is parameter k + 1.
  const ParameterRow rows[] = {
      {"padX", "Pad X", -100, 100, 0.1f, 0, "%"},         {"padY", "Pad Y", -100, 100, 0.1f, 0, "%"},
      {"knob1", "Control 1", -100, 100, 0.1f, 0, "%"},    {"knob2", "Control 2", -100, 100, 0.1f, 0, "%"},
      {"knob3", "Control 3", -100, 100, 0.1f, 0, "%"},    {"output", "Output", -60, 0, 0.1f, -6, "dB"},
  };
  const auto& parameters = processor.getParameters();
  ASSERT_EQ(parameters.size(), 7);

  // The instrument is the only choice parameter, so it is checked apart from the table.
  auto* instrument = dynamic_cast<juce::AudioParameterChoice*>(parameters[0]);
  ASSERT_NE(instrument, nullptr);
  EXPECT_EQ(instrument, processor.instrument);
  EXPECT_EQ(instrument->paramID, "instrument");
  EXPECT_EQ(instrument->getName(100), "Instrument");
  EXPECT_EQ(instrument->getVersionHint(), 1);
  EXPECT_EQ(instrument->getIndex(), 0);
  ASSERT_EQ(instrument->choices.size(), 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(instrument->choices[i], juce::String(tesk_name(static_cast<uint32_t>(i))));

  for (int k = 0; k < 6; ++k) {
    const ParameterRow& row = rows[k];
    SCOPED_TRACE(row.id);
    auto* p = dynamic_cast<juce::AudioParameterFloat*>(parameters[k + 1]);
    ASSERT_NE(p, nullptr);
    // The first five rows are the sounds array in order, and the last is the output. Comparing
    // pointers shows that the processor's members are the registered parameters.
    EXPECT_EQ(p, k < 5 ? processor.sounds[static_cast<size_t>(k)] : processor.output);
    EXPECT_EQ(p->paramID, row.id);
    EXPECT_EQ(p->getName(100), row.name);
    EXPECT_EQ(p->getLabel(), row.label);
    EXPECT_EQ(p->getVersionHint(), 1);
    EXPECT_EQ(p->range.start, row.start);
    EXPECT_EQ(p->range.end, row.end);
    EXPECT_EQ(p->range.interval, row.interval);
    // A skew of 1 makes the mapping linear, which the normalised values elsewhere rely on.
    EXPECT_EQ(p->range.skew, 1.0f);
    EXPECT_FLOAT_EQ(p->get(), row.fallback);
    // JUCE gives the default normalised, so it is converted back. The cast to the base class is
    // needed because AudioParameterFloat declares the method private.
    EXPECT_FLOAT_EQ(p->convertFrom0to1(static_cast<juce::AudioProcessorParameter*>(p)->getDefaultValue()), row.fallback);
  }
}

TEST(ProcessorParameters, OutputValueToText) {
  // The limit applies to the value before rounding: -59.95 is above -60 and reads "-60.0", while
  // -60 and anything lower read "Mute".
  const std::pair<float, const char*> cases[] = {
      {-60.0f, "Mute"}, {-75.0f, "Mute"}, {-59.95f, "-60.0"}, {-6.0f, "-6.0"}, {0.0f, "0.0"}, {-12.34f, "-12.3"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(TeskProcessor::outputText(value), text) << value;
}

TEST(ProcessorParameters, OutputTextToValue) {
  // None of the readable cases gives this level, so getting it back shows that the text was
  // refused.
  const float current = -17.5f;
  // Case, outer spaces and a dB suffix make no difference, and levels below -60 stop there.
  // Positive levels, exponents, double signs and a space after the sign are refused as a whole and
  // not read in part.
  const std::pair<const char*, float> cases[] = {
      {"-12 dB", -12.0f}, {"-12db", -12.0f},   {" -12 ", -12.0f},   {"-12.5DB", -12.5f}, {"mute", -60.0f},
      {"MUTE dB", -60.0f}, {"-INF", -60.0f},   {"-\xe2\x88\x9e", -60.0f}, {"-80", -60.0f}, {"0", 0.0f},
      {"+0", 0.0f},       {"-.5", -0.5f},      {"3", current},      {"+3", current},     {"abc", current},
      {"1.2.3", current}, {"", current},       {"-", current},      {"--3", current},    {"-3e1", current},
      {"- 3", current},   {"\xe2\x88\x9e", current},
  };
  for (const auto& [text, value] : cases)
    EXPECT_FLOAT_EQ(TeskProcessor::outputValue(juce::String::fromUTF8(text), current), value) << text;
}

TEST(ProcessorParameters, OutputTextFunctionsAreTheParameters) {
  fake::start();
  TeskProcessor processor;
  *processor.output = -20.0f;
  // The base class makes the text functions callable, as a host would use them.
  juce::AudioProcessorParameter& output = *processor.output;
  EXPECT_EQ(output.getText(0.0f, 4), "Mute");
  // The text is longer than the two characters asked for, so the limit does not shorten it.
  EXPECT_EQ(output.getText(processor.output->convertTo0to1(-20.0f), 2), "-20.0");
  // Unreadable text keeps the level the parameter has now.
  EXPECT_FLOAT_EQ(processor.output->convertFrom0to1(output.getValueForText("loud")), -20.0f);
  EXPECT_FLOAT_EQ(processor.output->convertFrom0to1(output.getValueForText("-3 dB")), -3.0f);
}

TEST(ProcessorParameters, SoundValueAroundTheDefault) {
  struct Case {
    float fallback, percent, expected;
  };
  // The percentage moves from the default towards the nearer end of its sign. With a default of
  // 0.25, +50 covers half of the 0.75 above and gives 0.625, while -50 takes away half of the 0.25
  // and gives 0.125.
  const Case cases[] = {
      {0.25f, -100, 0.0f}, {0.25f, -50, 0.125f}, {0.25f, 0, 0.25f}, {0.25f, 50, 0.625f}, {0.25f, 100, 1.0f},
      // A default at either end only adds the percentage and stays in 0..1.
      {0.0f, 50, 0.5f},    {0.0f, -1, 0.0f},     {0.0f, -100, 0.0f}, {1.0f, -30, 0.7f},  {1.0f, 20, 1.0f},
  };
  for (const Case& c : cases) {
    // The engine's default is replaced by the case's own for any patch and sound, so the 3 and 2
    // below carry no meaning.
    fake::start({.defaults = [&c](uint32_t, uint32_t) { return c.fallback; }});
    EXPECT_FLOAT_EQ(TeskProcessor::soundValue(3, 2, c.percent), c.expected) << c.fallback << " " << c.percent;
  }
  // Starting again without options drops the replaced defaults.
  fake::start();
  // The real table: the second knob of the analog synth defaults to 0.
  EXPECT_FLOAT_EQ(TeskProcessor::soundValue(8, 3, 50), 0.5f);
  // With a default of 0 there is no room below, so a negative percentage stays at 0.
  EXPECT_FLOAT_EQ(TeskProcessor::soundValue(8, 3, -40), 0.0f);
  // Zero percent gives the default itself, here 0.5.
  EXPECT_FLOAT_EQ(TeskProcessor::soundValue(0, 0, 0), 0.5f);
}

TEST(ProcessorParameters, TargetGainFollowsOutput) {
  fake::start();
  TeskProcessor processor;
  // The gain is 10^(dB / 20), so -20 dB gives 0.1. At -60 the formula would give 0.001, but the
  // lowest setting is a true mute and must be 0, while -59.9 still follows the formula.
  const std::pair<float, float> cases[] = {{0.0f, 1.0f}, {-6.0f, 0.501187f}, {-20.0f, 0.1f}, {-59.9f, 0.00101158f},
                                           {-60.0f, 0.0f}};
  for (const auto& [decibels, gain] : cases) {
    *processor.output = decibels;
    EXPECT_NEAR(processor.targetGain(), gain, 1e-6f) << decibels;
  }
}

TEST(ProcessorParameters, OnlyStereoOutputWithoutInput) {
  fake::start();
  TeskProcessor processor;
  using Set = juce::AudioChannelSet;
  // The channel sets of the input and output buses in one layout, and whether the processor should
  // accept it.
  struct Case {
    juce::Array<Set> inputs, outputs;
    bool supported;
  };
  const Case cases[] = {
      {{}, {Set::stereo()}, true},
      {{Set::disabled()}, {Set::stereo()}, true},
      {{}, {Set::mono()}, false},
      {{Set::stereo()}, {Set::stereo()}, false},
      {{Set::mono()}, {Set::stereo()}, false},
      {{}, {Set::create5point1()}, false},
      {{}, {Set::disabled()}, false},
  };
  // A disabled input bus counts as no input and is accepted, but a disabled output is refused.
  for (const Case& c : cases) {
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses = c.inputs;
    layout.outputBuses = c.outputs;
    EXPECT_EQ(processor.isBusesLayoutSupported(layout), c.supported)
        << c.inputs.size() << " inputs, output " << (c.outputs[0].size());
  }
  // The processor starts out in the one layout it accepts.
  EXPECT_EQ(processor.getTotalNumInputChannels(), 0);
  EXPECT_EQ(processor.getTotalNumOutputChannels(), 2);
  EXPECT_EQ(processor.getBus(false, 0)->getName(), "Output");
}

TEST(ProcessorParameters, FixedAnswersToTheHost) {
  fake::start();
  TeskProcessor processor;
  EXPECT_EQ(processor.getName(), "TESK Redorudoved");
  EXPECT_EQ(processor.getTailLengthSeconds(), 12.0);
  EXPECT_TRUE(processor.acceptsMidi());
  EXPECT_FALSE(processor.producesMidi());
  EXPECT_FALSE(processor.isMidiEffect());
  EXPECT_TRUE(processor.hasEditor());
  // JUCE expects at least one program even from a plug-in without any, so there is a single one
  // with an empty name.
  EXPECT_EQ(processor.getNumPrograms(), 1);
  EXPECT_EQ(processor.getCurrentProgram(), 0);
  EXPECT_EQ(processor.getProgramName(0), "");
}

}  // namespace
