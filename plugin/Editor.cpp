#include "plugin/Editor.h"

Editor::Editor(TeskProcessor& owner) : juce::AudioProcessorEditor(owner), processor(owner) { setSize(752, 654); }

void Editor::paint(juce::Graphics& g) {
  g.fillAll(juce::Colour(0xFF0D0D0Cu));
  g.setColour(juce::Colour(0xFFF3F2EDu));
  g.setFont(20.0f);
  g.drawText(processor.getName(), getLocalBounds().removeFromTop(80), juce::Justification::centred);
  if (processor.engineMissing.load()) {
    g.setColour(juce::Colour(0xFFF8DF55u));
    g.setFont(15.0f);
    g.drawText("Engine unavailable at this sample rate", getLocalBounds(), juce::Justification::centred);
  }
}
