#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The editor's look: flat rounded panels, chevron buttons, dot-matrix patch names and arc knobs.
class Skin : public juce::LookAndFeel_V4 {
 public:
  Skin();

  void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& colour, bool highlighted,
                            bool down) override;
  void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down) override;
  void drawComboBox(juce::Graphics& g, int width, int height, bool down, int buttonX, int buttonY, int buttonW,
                    int buttonH, juce::ComboBox& box) override;
  void positionComboBoxText(juce::ComboBox& box, juce::Label& label) override;
  void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float position, float start,
                        float end, juce::Slider& slider) override;

  // The knob arc's share of its travel: the engine value for a sound knob, else the framework's.
  float arcPosition(const juce::Slider& slider, float position) const;

  int patch = 0;
};
