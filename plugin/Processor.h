#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "bridge/tesk.h"

// Linear gain ramp applied to the rendered block; one step per sample.
struct GainRamp {
  float current = 0.0f;
  float target = 0.0f;
  float step = 0.0f;
  int remaining = 0;
  int length = 0;

  void reset(float value);
  void setTarget(float value);
  float next();
};

class TeskProcessor : public juce::AudioProcessor {
 public:
  TeskProcessor();
  ~TeskProcessor() override;

  // A sound parameter's -100..100 % around the patch default, mapped to the engine's 0..1.
  static float soundValue(int patch, int slot, float percent);
  float targetGain() const;

  // The output parameter's text functions.
  static juce::String outputText(float decibels);
  static float outputValue(const juce::String& text, float current);

  const juce::String getName() const override;
  void prepareToPlay(double sampleRate, int blockSize) override;
  void releaseResources() override;
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
  using juce::AudioProcessor::processBlock;
  double getTailLengthSeconds() const override;
  bool acceptsMidi() const override;
  bool producesMidi() const override;
  bool isMidiEffect() const override;
  void reset() override;
  juce::AudioProcessorEditor* createEditor() override;
  bool hasEditor() const override;
  int getNumPrograms() override;
  int getCurrentProgram() override;
  void setCurrentProgram(int index) override;
  const juce::String getProgramName(int index) override;
  void changeProgramName(int index, const juce::String& name) override;
  void getStateInformation(juce::MemoryBlock& destination) override;
  void setStateInformation(const void* data, int size) override;
  bool isBusesLayoutSupported(const BusesLayout& layout) const override;

  // One MIDI channel message of the block walk: key bookkeeping, then the engine.
  void dispatch(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
  void clearKeys();

  juce::AudioParameterChoice* instrument = nullptr;
  std::array<juce::AudioParameterFloat*, 5> sounds{};  // padX, padY, knob1, knob2, knob3
  juce::AudioParameterFloat* output = nullptr;

  // Shared with the editor; every value is a single atomic scalar.
  std::atomic<bool> skyVisible{true};
  std::atomic<std::int32_t> skyLayout{0};
  std::atomic<bool> engineMissing{false};
  std::atomic<float> peak{0.0f};
  std::atomic<std::int32_t> pendingGuiNote{-1};
  std::array<std::atomic<std::uint8_t>, 128> keyDown{};
  // Bits 7 and up count note-ons, bits 0..6 hold the latest velocity.
  std::array<std::atomic<std::uint32_t>, 128> keyHits{};

 private:
  struct EngineDeleter {
    void operator()(tesk_engine* engine) const { tesk_destroy(engine); }
  };

  void hit(int note, int velocity);
  void withdrawKeys();

  std::unique_ptr<tesk_engine, EngineDeleter> engine;
  GainRamp gain;
  std::int32_t currentPatch = -1;
  std::int32_t heldGuiNote = -1;
  bool wasPlaying = false;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TeskProcessor)
};
