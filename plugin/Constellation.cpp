/*
 * Draws and steers the sky panel. The processor's skyVisible and skyLayout hold the user's choice,
 * while the Sky object follows it: advance creates, steps or drops it to match the flag, and paint
 * copies its picture. Mouse presses change those two values and tell the host, or start a drag
 * that turns the sky.
 */
#include "plugin/Constellation.h"

#include <algorithm>

#include "plugin/Processor.h"
#include "plugin/Sky.h"

namespace {
const juce::Colour BACKGROUND{0xFF09080Fu};
const juce::Colour HEADER{0xFFC1C0C9u};
}  // namespace

Constellation::Constellation(TeskProcessor& owner) : processor(owner) {
  setTitle("Constellation");
  setMouseCursor(juce::MouseCursor::PointingHandCursor);
  if (processor.skyVisible.load()) advance(0.0f);
}

// Defined here, where Sky is a complete type, as unique_ptr needs in order to delete it.
Constellation::~Constellation() = default;

int Constellation::preferredHeight() const { return processor.skyVisible.load() ? 256 : 32; }

void Constellation::advance(float dt) {
  if (!processor.skyVisible.load()) {
    sky.reset();
    return;
  }
  if (sky == nullptr) sky = std::make_unique<Sky>(processor);
  // After a stall, 0.5 s counts as 0.08 s, so the animation does not leap ahead.
  sky->step(std::clamp(dt, 0.0f, 0.08f));
  repaint();
}

void Constellation::paint(juce::Graphics& g) {
  const float w = static_cast<float>(getWidth());
  const float h = static_cast<float>(getHeight());
  g.setColour(BACKGROUND);
  g.fillRoundedRectangle(getLocalBounds().toFloat(), 10.0f);
  const bool visible = processor.skyVisible.load();
  // The flag can turn on before the next advance has made the sky, hence the null test.
  if (visible && sky != nullptr)
    g.drawImage(sky->picture(), {(w - 256.0f) / 2.0f, (h - 256.0f) / 2.0f, 256.0f, 256.0f});

  g.setColour(HEADER);
  g.setFont(14.0f);
  g.drawText("Constellation", juce::Rectangle<int>(32, 0, 117, 32), juce::Justification::centredLeft);
  juce::Path triangle;
  triangle.addTriangle(13.0f, 13.0f, 21.0f, 13.0f, 17.0f, 19.0f);
  if (!visible) triangle.applyTransform(juce::AffineTransform::rotation(-juce::MathConstants<float>::halfPi, 17.0f, 16.0f));
  g.fillPath(triangle);
  if (!visible) return;

  const int layout = processor.skyLayout.load();
  const char* name = layout >= 0 && layout < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(layout)] : "";
  g.drawText(name, juce::Rectangle<int>(getWidth() - 135, 0, 103, 32), juce::Justification::centredRight);
  juce::Path chevron;
  chevron.startNewSubPath(w - 23.0f, 12.0f);
  chevron.lineTo(w - 19.0f, 16.0f);
  chevron.lineTo(w - 23.0f, 20.0f);
  g.strokePath(chevron, juce::PathStrokeType(1.8f));
}

void Constellation::mouseDown(const juce::MouseEvent& e) {
  const auto at = e.getPosition();
  const auto nonParameterChange = juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged(true);
  if (!processor.skyVisible.load() || (at.x < 150 && at.y < 36)) {
    processor.skyVisible.exchange(!processor.skyVisible.load());
    processor.updateHostDisplay(nonParameterChange);
    // Creates or drops the sky at once instead of at the next tick; the step of zero adds no time.
    advance(0.0f);
    if (onResize) onResize();
    repaint();
  } else if (at.y < 36 && at.x > getWidth() - 150) {
    // Cycles through the six entries of names: 5 goes back to 0.
    processor.skyLayout.exchange((processor.skyLayout.load() + 1) % 6);
    processor.updateHostDisplay(nonParameterChange);
  } else if (sky != nullptr) {
    dragStartYaw = sky->yaw;
    dragStartPitch = sky->pitch;
    dragging = true;
  }
}

void Constellation::mouseDrag(const juce::MouseEvent& e) {
  // advance may have dropped the sky while the button was held.
  if (!dragging || sky == nullptr) return;
  const auto moved = e.getOffsetFromDragStart();
  // Both angles are computed from those at the press, so rounding does not build up over a drag.
  // Moving 100 pixels right adds 1.1 to yaw; 100 down takes 0.9 from pitch.
  sky->yaw = dragStartYaw + 0.011f * static_cast<float>(moved.x);
  sky->pitch = std::clamp(dragStartPitch - 0.009f * static_cast<float>(moved.y), -1.5f, 1.5f);
}

void Constellation::mouseUp(const juce::MouseEvent&) { dragging = false; }
