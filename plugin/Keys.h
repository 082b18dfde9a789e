#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class TeskProcessor;

// The audition keyboard, notes 48 to 84; the pressed key reaches the audio thread as the
// processor's pending on-screen key.
class Keys : public juce::Component {
 public:
  explicit Keys(TeskProcessor& processor);
  ~Keys() override;

  // The note under a point in the keyboard's own coordinates, or -1.
  int hit(juce::Point<float> position) const;

  void mouseMove(const juce::MouseEvent& e) override;
  void mouseExit(const juce::MouseEvent& e) override;
  void mouseDown(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  void mouseUp(const juce::MouseEvent& e) override;
  void visibilityChanged() override;
  void paint(juce::Graphics& g) override;

 private:
  struct Key {
    juce::Rectangle<float> bounds;
    int note;
    bool black;
  };
  // White keys first, then black keys, each in ascending order.
  std::array<Key, 37> layout() const;
  void press(int note);

  TeskProcessor& processor;
  int pressed = -1;
  int hover = -1;
};
