#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class TeskProcessor;

// The XY sound pad: the point under the pointer becomes the engine value of "padX" and "padY".
class Pad : public juce::Component {
 public:
  explicit Pad(TeskProcessor& processor);
  ~Pad() override;

  void mouseDown(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  void mouseUp(const juce::MouseEvent& e) override;
  void paint(juce::Graphics& g) override;

  // The active area inside the bounds.
  juce::Rectangle<float> area() const;
  // The normalised parameter value that puts a pad axis at `fraction` of its travel.
  static float parameterFor(float fraction, float patchDefault);

 private:
  void endGestures();

  TeskProcessor& processor;
  bool dragging = false;
};
