/*
 * Draws the editor's buttons, instrument box and knobs in the shared palette. The constructor sets
 * popup menu colours, while the draw overrides paint each control from its current state. Knobs
 * carrying a "macro" property show the engine value for the selected patch instead of the raw
 * slider position, so patch must be kept current for their arcs to be right.
 */
#include "plugin/Skin.h"

#include <cmath>

#include "plugin/Artwork.h"
#include "plugin/Palette.h"
#include "plugin/Processor.h"

namespace {
// Needs at least one corner, since the first is read without a check.
void strokeChevron(juce::Graphics& g, std::initializer_list<juce::Point<float>> corners, float thickness) {
  juce::Path path;
  auto it = corners.begin();
  path.startNewSubPath(*it);
  for (++it; it != corners.end(); ++it) path.lineTo(*it);
  g.strokePath(path, juce::PathStrokeType(thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}
}  // namespace

Skin::Skin() {
  setColour(juce::PopupMenu::backgroundColourId, palette::panel);
  setColour(juce::PopupMenu::textColourId, palette::ink);
  setColour(juce::PopupMenu::highlightedBackgroundColourId, palette::gold);
  setColour(juce::PopupMenu::highlightedTextColourId, palette::paper);
}

void Skin::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&, bool highlighted,
                                bool down) {
  g.setColour(down ? palette::panel.brighter(0.25f) : highlighted ? palette::panel.brighter(0.1f) : palette::panel);
  g.fillRoundedRectangle(button.getLocalBounds().toFloat(), 9.0f);
}

void Skin::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool) {
  g.setColour(highlighted ? palette::gold : palette::ink);
  const auto bounds = button.getLocalBounds();
  if (button.getButtonText() == "Reset") {
    g.setFont(juce::Font(14.0f, juce::Font::bold));
    g.drawText(button.getButtonText(), bounds, juce::Justification::centred);
    return;
  }
  const auto centre = bounds.toFloat().getCentre();
  // The sign of d mirrors the chevron: "Next" points right, and other captions except "Reset"
  // point left. Changing a caption therefore changes the drawing.
  const float d = button.getButtonText() == "Next" ? 4.0f : -4.0f;
  strokeChevron(g, {{centre.x - d, centre.y - 8.0f}, {centre.x + d, centre.y}, {centre.x - d, centre.y + 8.0f}}, 2.3f);
}

void Skin::drawComboBox(juce::Graphics& g, int width, int height, bool down, int, int, int, int, juce::ComboBox& box) {
  g.setColour(down || box.isMouseOver(true) ? palette::panel.brighter(0.08f) : palette::panel);
  g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 10.0f);
  artwork::display(g, box.getText(), 16.0f, 16.0f, 3.25f, palette::blue);
  const auto w = static_cast<float>(width);
  g.setColour(palette::blue);
  strokeChevron(g, {{w - 30.0f, 24.0f}, {w - 24.0f, 30.0f}, {w - 18.0f, 24.0f}}, 2.0f);
}

// drawComboBox() draws the text itself, so the box's own label is given no area and cannot paint
// it a second time.
void Skin::positionComboBoxText(juce::ComboBox&, juce::Label& label) { label.setBounds({}); }

// The property holds the sound slot, and the slider's value must be in percent. At 0 % with a
// patch default of 0.25 the arc fills a quarter, not half. Sliders without the property use the
// position they were given.
float Skin::arcPosition(const juce::Slider& slider, float position) const {
  const juce::var* slot = slider.getProperties().getVarPointer("macro");
  if (slot == nullptr) return position;
  return TeskProcessor::soundValue(patch, static_cast<int>(*slot), static_cast<float>(slider.getValue()));
}

void Skin::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float position, float start,
                            float end, juce::Slider& slider) {
  const float cx = static_cast<float>(x) + static_cast<float>(width) / 2.0f;
  const float cy = static_cast<float>(y) + static_cast<float>(height) / 2.0f;
  // The 5-pixel inset leaves room for the 4.5-pixel stroke, half of which falls outside the
  // radius.
  const float r = static_cast<float>(std::min(width, height)) / 2.0f - 5.0f;
  const float angle = start + arcPosition(slider, position) * (end - start);
  const juce::PathStrokeType stroke(4.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

  juce::Path track;
  track.addCentredArc(cx, cy, r, r, 0.0f, start, end, true);
  g.setColour(juce::Colour(0xFF393938u));
  g.strokePath(track, stroke);
  juce::Path value;
  value.addCentredArc(cx, cy, r, r, 0.0f, start, angle, true);
  g.setColour(slider.findColour(juce::Slider::rotarySliderFillColourId));
  g.strokePath(value, stroke);

  const bool active = slider.isMouseOverOrDragging();
  g.setColour(juce::Colour(active ? 0xFF333331u : 0xFF242423u));
  g.fillEllipse(cx - r + 7.0f, cy - r + 7.0f, 2.0f * r - 14.0f, 2.0f * r - 14.0f);

  // Angles run clockwise from the top, as in addCentredArc(), hence sine for x and negative cosine
  // for y. This keeps the pointer in line with the end of the value arc.
  const auto along = [&](float radius) {
    return juce::Point<float>(cx + std::sin(angle) * radius, cy - std::cos(angle) * radius);
  };
  g.setColour(palette::ink);
  g.drawLine({along(r - 22.0f), along(r - 11.0f)}, 3.0f);
}
