/*
 * Turns a pointer position into two normalised parameters and paints the handle at the resulting
 * engine values. parameterFor() inverts TeskProcessor::soundValue(), so the handle lands under the
 * pointer, within the parameter's step, wherever the patch defaults lie. Host change gestures open
 * in mouseDown() and close through endGestures(); dragging records that they are open.
 */
#include "plugin/Pad.h"

#include <algorithm>

#include "plugin/Palette.h"
#include "plugin/Processor.h"

Pad::Pad(TeskProcessor& owner) : processor(owner) {}

// Closes gestures left open when the pad is destroyed mid-drag, so begin and end calls stay
// paired.
Pad::~Pad() {
  if (dragging) endGestures();
}

juce::Rectangle<float> Pad::area() const {
  return {13.0f, 12.0f, static_cast<float>(std::max(getWidth() - 26, 0)), static_cast<float>(std::max(getHeight() - 24, 0))};
}

// Each side of the default has its own scale. With default 0.25 and fraction 0.625, u is 0.375 and
// s is 0.75, giving 0.75, which is +50 % on the parameter. s is zero when default and fraction are
// both 1; the centre is then the answer.
float Pad::parameterFor(float fraction, float patchDefault) {
  const float u = std::clamp(fraction, 0.0f, 1.0f) - patchDefault;
  const float s = u < 0.0f ? patchDefault : 1.0f - patchDefault;
  return s == 0.0f ? 0.5f : 0.5f + 0.5f * u / s;
}

void Pad::endGestures() {
  processor.sounds[0]->endChangeGesture();
  processor.sounds[1]->endChangeGesture();
  dragging = false;
}

void Pad::mouseDown(const juce::MouseEvent& e) {
  processor.sounds[0]->beginChangeGesture();
  processor.sounds[1]->beginChangeGesture();
  dragging = true;
  // A double click or Alt-click returns both axes to 0 %, the patch default. dragging is then
  // false, so moving on with the button held changes nothing.
  if (e.getNumberOfClicks() > 1 || e.mods.isAltDown()) {
    processor.sounds[0]->setValueNotifyingHost(0.5f);
    processor.sounds[1]->setValueNotifyingHost(0.5f);
    endGestures();
    return;
  }
  mouseDrag(e);
}

void Pad::mouseDrag(const juce::MouseEvent& e) {
  if (!dragging) return;
  const auto a = area();
  const int patch = processor.instrument->getIndex();
  const float fx = (static_cast<float>(e.x) - a.getX()) / a.getWidth();
  // Screen y grows downwards, so the fraction is measured up from the bottom edge.
  const float fy = (a.getY() + a.getHeight() - static_cast<float>(e.y)) / a.getHeight();
  processor.sounds[0]->setValueNotifyingHost(parameterFor(fx, tesk_default(static_cast<uint32_t>(patch), 0)));
  processor.sounds[1]->setValueNotifyingHost(parameterFor(fy, tesk_default(static_cast<uint32_t>(patch), 1)));
  repaint();
}

void Pad::mouseUp(const juce::MouseEvent&) {
  if (dragging) endGestures();
}

void Pad::paint(juce::Graphics& g) {
  g.setColour(palette::panel);
  g.fillRoundedRectangle(getLocalBounds().toFloat(), 10.0f);
  const auto a = area();
  g.setColour(juce::Colour(0xFF3A3A38u));
  for (int i = 0; i <= 28; ++i)
    for (int j = 0; j <= 14; ++j)
      g.fillEllipse(13.0f + static_cast<float>(i) * a.getWidth() / 28.0f - 1.0f,
                    12.0f + static_cast<float>(j) * a.getHeight() / 14.0f - 1.0f, 2.0f, 2.0f);

  const int patch = processor.instrument->getIndex();
  const float hx = 13.0f + TeskProcessor::soundValue(patch, 0, processor.sounds[0]->get()) * a.getWidth();
  const float hy = 12.0f + a.getHeight() - TeskProcessor::soundValue(patch, 1, processor.sounds[1]->get()) * a.getHeight();
  g.setColour(palette::mint.withAlpha(0.3f));
  g.drawHorizontalLine(juce::roundToInt(hy), a.getX(), a.getRight());
  g.drawVerticalLine(juce::roundToInt(hx), a.getY(), a.getBottom());
  g.setColour(palette::mint.withAlpha(0.18f));
  g.fillEllipse(hx - 12.0f, hy - 12.0f, 24.0f, 24.0f);
  g.setColour(palette::mint);
  g.fillEllipse(hx - 6.0f, hy - 6.0f, 12.0f, 12.0f);
}
