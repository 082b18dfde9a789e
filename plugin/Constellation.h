#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>

class TeskProcessor;

// The editor's top panel: a header that opens and closes the sky, names its layout, and below
// it the animated sky in which played notes light up.
class Constellation : public juce::Component {
 public:
  class Sky;

  static constexpr std::array<const char*, 6> names = {"Meridians", "Latitude", "Spiral", "Waves", "Shells", "Harmonic"};

  explicit Constellation(TeskProcessor& processor);
  ~Constellation() override;

  int preferredHeight() const;
  // One display tick of dt seconds.
  void advance(float dt);

  void paint(juce::Graphics& g) override;
  void mouseDown(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  void mouseUp(const juce::MouseEvent& e) override;

  // Invoked when the preferred height may have changed.
  std::function<void()> onResize;
  // Present only while the sky is shown.
  std::unique_ptr<Sky> sky;

 private:
  TeskProcessor& processor;
  float dragStartYaw = 0.0f;
  float dragStartPitch = 0.0f;
  bool dragging = false;
};
