#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/Processor.h"

// The plug-in's window.
class Editor : public juce::AudioProcessorEditor {
 public:
  explicit Editor(TeskProcessor& processor);
  void paint(juce::Graphics& g) override;

 private:
  TeskProcessor& processor;
};
