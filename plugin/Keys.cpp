/*
 * Lays out a piano keyboard, turns mouse positions into notes and paints the keys. Hit testing and
 * painting both rebuild the rectangles from the current size, so they agree after a resize. A
 * press is stored in the processor's pendingGuiNote, which processBlock() compares with the note
 * it holds; lit keys come back through keyDown, so MIDI input shows here too.
 */
#include "plugin/Keys.h"

#include <algorithm>

#include "plugin/Palette.h"
#include "plugin/Processor.h"

namespace {
constexpr int LOWEST = 48;
constexpr int WHITE_KEYS = 22;
constexpr int STEPS[7] = {0, 2, 4, 5, 7, 9, 11};
}  // namespace

Keys::Keys(TeskProcessor& owner) : processor(owner) {}

Keys::~Keys() { processor.pendingGuiNote.exchange(-1); }

// The loops must fill exactly 37 slots: 22 white keys, then 20 boundaries less the 5 skipped ones.
// Boundary k = 1 gives 48 + 2 - 1 = note 49, spanning 0.68 to 1.32 white-key widths.
std::array<Keys::Key, 37> Keys::layout() const {
  std::array<Key, 37> keys{};
  const float w = static_cast<float>(getWidth()) / static_cast<float>(WHITE_KEYS);
  const float h = static_cast<float>(getHeight());
  size_t n = 0;
  for (int j = 0; j < WHITE_KEYS; ++j)
    keys[n++] = {{static_cast<float>(j) * w + 1.0f, 0.0f, w - 2.0f, h}, LOWEST + 12 * (j / 7) + STEPS[j % 7], false};
  for (int k = 1; k <= 20; ++k) {
    if (k % 7 == 0 || k % 7 == 3) continue;
    const int whiteNote = LOWEST + 12 * (k / 7) + STEPS[k % 7];
    keys[n++] = {{(static_cast<float>(k) - 0.32f) * w, 0.0f, 0.64f * w, 0.63f * h}, whiteNote - 1, true};
  }
  return keys;
}

int Keys::hit(juce::Point<float> position) const {
  if (position.y < 0.0f) return -1;
  int note = -1;
  for (const Key& key : layout()) {
    const auto& b = key.bounds;
    // No early exit: black keys come last in the layout, so they win where they overlap white
    // ones.
    if (position.x >= b.getX() && position.x < b.getRight() && position.y < b.getBottom()) note = key.note;
  }
  return note;
}

void Keys::press(int note) {
  pressed = note;
  processor.pendingGuiNote.exchange(note);
  repaint();
}

void Keys::mouseMove(const juce::MouseEvent& e) {
  hover = hit(e.position);
  repaint();
}

void Keys::mouseExit(const juce::MouseEvent&) {
  hover = -1;
  repaint();
}

void Keys::mouseDown(const juce::MouseEvent& e) { press(hit(e.position)); }
void Keys::mouseDrag(const juce::MouseEvent& e) { press(hit(e.position)); }
void Keys::mouseUp(const juce::MouseEvent&) { press(-1); }

// A keyboard hidden while a key is held may get no mouseUp, so the note is withdrawn here.
void Keys::visibilityChanged() {
  if (isShowing()) return;
  pressed = -1;
  processor.pendingGuiNote.exchange(-1);
}

void Keys::paint(juce::Graphics& g) {
  for (const Key& key : layout()) {
    const bool lit = processor.keyDown[static_cast<size_t>(key.note)].load(std::memory_order_relaxed) != 0 ||
                     key.note == pressed;
    const juce::Colour base(key.black ? 0xFF101010u : 0xFF30302Fu);
    g.setColour(lit ? palette::gold : key.note == hover ? base.brighter(0.24f) : base);
    g.fillRoundedRectangle(key.bounds, 4.0f);
    // Notes divisible by 12 are Cs: 48 is labelled C3 and 84 C6.
    if (key.note % 12 != 0) continue;
    const int x = juce::roundToInt(key.bounds.getX());
    const int height = std::min(juce::roundToInt(key.bounds.getHeight()), 27);
    const juce::Rectangle<int> label(x, juce::roundToInt(key.bounds.getBottom()) - height,
                                     juce::roundToInt(key.bounds.getWidth()), height);
    g.setColour(lit ? palette::paper : palette::dim);
    g.setFont(12.0f);
    g.drawText("C" + juce::String(key.note / 12 - 1), label, juce::Justification::centred);
  }
}
