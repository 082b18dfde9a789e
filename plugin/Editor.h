#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <memory>

#include "plugin/Constellation.h"
#include "plugin/Keys.h"
#include "plugin/Pad.h"
#include "plugin/Processor.h"
#include "plugin/Skin.h"

// The plug-in's window, driven by one display tick.
class TeskEditor : public juce::AudioProcessorEditor {
 public:
  using juce::AudioProcessorEditor::AudioProcessorEditor;
  // One display tick with the elapsed time in seconds.
  virtual void advanceDisplay(float dt) = 0;
};

class Editor : public TeskEditor, private juce::Timer {
 public:
  explicit Editor(TeskProcessor& processor);
  ~Editor() override;

  void paint(juce::Graphics& g) override;
  void resized() override;
  void advanceDisplay(float dt) override;
  // Takes the current patch into the display.
  void refreshSound();

  // A knob's title: its patch label cut before the first " (".
  static juce::String shortLabel(const char* label);
  // The meter's share lit by a peak, 0..1.
  static float meterShare(float peak);

  TeskProcessor& processor;
  Skin skin;
  std::unique_ptr<juce::Drawable> logo;
  Pad pad;
  Keys keys;
  Constellation constellation;
  juce::ComboBox instrumentBox;
  juce::TextButton previousButton{"Previous"};
  juce::TextButton nextButton{"Next"};
  juce::TextButton resetButton{"Reset"};
  std::array<juce::Slider, 4> knobs;

 private:
  void timerCallback() override;
  void stepPatch(int by);
  void resetSounds();

  double lastTick = 0.0;
  std::unique_ptr<juce::ComboBoxParameterAttachment> instrumentAttachment;
  std::array<std::unique_ptr<juce::SliderParameterAttachment>, 4> knobAttachments;
  int shownPatch = 0;
  float meterLevel = 0.0f;
  bool engineOkShown = true;
  std::uint64_t keyMask = 0;
  std::array<float, 6> lastValues{};
};
