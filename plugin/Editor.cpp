/*
 * Builds the plugin window, keeps it in step with the processor and paints what its child
 * components do not. User actions reach the parameters through attachments or setWithGesture. A 25
 * Hz timer compares processor values with those last shown and repaints the parts that differ.
 * Children are placed from the sky's preferred height, and the painted text and meter from its
 * actual height, so a change of height has to go through onResize.
 */
#include "plugin/Editor.h"

#include <algorithm>
#include <cmath>

#include "plugin/Artwork.h"
#include "plugin/Palette.h"

namespace {
constexpr int WIDTH = 752;
// Window height besides the sky: 398 + 256 gives 654 when it is open, 398 + 32 gives 430 when
// closed.
constexpr int BELOW_SKY = 398;

// Knobs 0 to 2 drive sounds 2 to 4, since sounds 0 and 1 are the pad's axes; knob 3 is the output
// level.
juce::AudioParameterFloat& knobParameter(TeskProcessor& processor, std::size_t k) {
  return k < 3 ? *processor.sounds[k + 2] : *processor.output;
}

// The begin and end calls bracket the change so that a host recording automation sees one complete
// edit. normalised is in 0..1.
void setWithGesture(juce::RangedAudioParameter& parameter, float normalised) {
  parameter.beginChangeGesture();
  parameter.setValueNotifyingHost(normalised);
  parameter.endChangeGesture();
}
}  // namespace

Editor::Editor(TeskProcessor& owner)
    : TeskEditor(owner), processor(owner), pad(owner), keys(owner), constellation(owner),
      lastTick(juce::Time::getMillisecondCounterHiRes()) {
  pad.setMouseCursor(juce::MouseCursor::CrosshairCursor);
  pad.setTitle("Sound pad");
  keys.setTitle("Audition keyboard");
  keys.setMouseCursor(juce::MouseCursor::PointingHandCursor);
  setLookAndFeel(&skin);

  if (auto xml = juce::parseXML(juce::String::fromUTF8(artwork::logo))) logo = juce::Drawable::createFromSVG(*xml);

  // Item ids start at 1 because ComboBox keeps 0 for no selection. The items must exist before the
  // attachment below selects the current one.
  for (std::uint32_t i = 0; i < tesk_count(); ++i)
    instrumentBox.addItem(juce::String::fromUTF8(tesk_name(i)), static_cast<int>(i) + 1);
  instrumentBox.setTitle("Instrument");
  instrumentAttachment = std::make_unique<juce::ComboBoxParameterAttachment>(*processor.instrument, instrumentBox);
  addAndMakeVisible(instrumentBox);
  addAndMakeVisible(pad);
  addAndMakeVisible(keys);
  addAndMakeVisible(constellation);
  constellation.onResize = [this] { setSize(WIDTH, constellation.preferredHeight() + BELOW_SKY); };

  for (auto* button : {&previousButton, &nextButton, &resetButton}) {
    addAndMakeVisible(*button);
    button->setMouseCursor(juce::MouseCursor::PointingHandCursor);
  }
  previousButton.onClick = [this] { stepPatch(-1); };
  nextButton.onClick = [this] { stepPatch(1); };
  resetButton.setTitle("Reset sound controls");
  resetButton.onClick = [this] { resetSounds(); };

  const juce::Colour fills[] = {palette::pink, palette::blue, palette::mint, palette::gold};
  for (std::size_t k = 0; k < knobs.size(); ++k) {
    juce::Slider& knob = knobs[k];
    knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    knob.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    knob.setColour(juce::Slider::rotarySliderFillColourId, fills[k]);
    if (k < 3) knob.getProperties().set("macro", static_cast<int>(k) + 2);
    knobAttachments[k] = std::make_unique<juce::SliderParameterAttachment>(knobParameter(processor, k), knob);
    // Set after the attachment, whose constructor installs its own double-click value.
    knob.setDoubleClickReturnValue(true, k < 3 ? 0.0 : -6.0);
    addAndMakeVisible(knob);
  }

  constellation.onResize();
  refreshSound();
  startTimerHz(25);
}

Editor::~Editor() {
  stopTimer();
  // skin is a member, so it has to be detached before it is destroyed.
  setLookAndFeel(nullptr);
}

juce::String Editor::shortLabel(const char* label) {
  const juce::String text = juce::String::fromUTF8(label);
  const int cut = text.indexOf(" (");
  return cut < 0 ? text : text.substring(0, cut);
}

float Editor::meterShare(float peak) {
  // Written as a negation so that NaN also gives 0 and log10 gets only positive numbers.
  if (!(peak > 0.0f)) return 0.0f;
  // Maps -60..0 dB to 0..1: a peak of 0.1 is -20 dB and gives 0.667. Peaks above 1 give more than
  // 1.
  return (std::max(20.0f * std::log10(peak), -60.0f) + 60.0f) / 60.0f;
}

void Editor::stepPatch(int by) {
  const int n = static_cast<int>(tesk_count());
  // Adding n first keeps the remainder from going negative: with 11 patches, stepping back from 0
  // gives 10.
  const int next = (processor.instrument->getIndex() + n + by) % n;
  setWithGesture(*processor.instrument, processor.instrument->convertTo0to1(static_cast<float>(next)));
}

void Editor::resetSounds() {
  for (auto* sound : processor.sounds) setWithGesture(*sound, sound->convertTo0to1(0.0f));
}

void Editor::refreshSound() {
  const int p = processor.instrument->getIndex();
  shownPatch = p;
  skin.patch = p;
  repaint();
  // paint reads these titles for the captions above the knobs, so they must be refreshed when the
  // patch changes.
  for (std::size_t k = 0; k < 3; ++k)
    knobs[k].setTitle(shortLabel(tesk_label(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(k) + 2)));
  knobs[3].setTitle("Output");
}

void Editor::resized() {
  const int h = constellation.preferredHeight();
  constellation.setBounds(8, 8, 736, h);
  previousButton.setBounds(173, h + 24, 44, 56);
  instrumentBox.setBounds(224, h + 24, 310, 56);
  nextButton.setBounds(541, h + 24, 44, 56);
  resetButton.setBounds(663, h + 33, 69, 38);
  pad.setBounds(20, h + 104, 246, 124);
  keys.setBounds(18, h + 290, 716, 92);
  // Each 91-pixel knob is centred in its 113-pixel caption column in paint, which starts 11 pixels
  // further left; the two must change together.
  for (int k = 0; k < 4; ++k) knobs[static_cast<std::size_t>(k)].setBounds(291 + 113 * k, h + 129, 91, 91);
}

void Editor::paint(juce::Graphics& g) {
  const int p = shownPatch;
  const auto patch = static_cast<std::uint32_t>(p);
  g.fillAll(palette::paper);
  // From here on y = 0 is 8 pixels below the sky's height, its bottom edge; the partial repaints
  // in advanceDisplay add the same offset.
  g.setOrigin(0, 8 + constellation.getHeight());

  if (logo != nullptr)
    logo->drawWithin(g, {19.0f, 20.0f, 46.0f, 48.0f}, juce::RectanglePlacement::centred, 1.0f);
  artwork::display(g, "TESK", 76.0f, 34.0f, 2.9f, palette::ink);

  g.setColour(palette::dim);
  g.setFont(14.0f);
  g.drawText(juce::String(p + 1).paddedLeft('0', 2) + " / " + juce::String(tesk_count()), juce::Rectangle<int>(593, 16, 60, 56),
             juce::Justification::centred);

  for (int axis = 0; axis < 2; ++axis) {
    const int y = 228 + 19 * axis;
    g.setColour(palette::mint);
    g.setFont(juce::Font(13.0f, juce::Font::bold));
    g.drawText(axis == 0 ? "X" : "Y", juce::Rectangle<int>(22, y, 14, 18), juce::Justification::centredLeft);
    g.setColour(palette::ink);
    g.setFont(14.0f);
    g.drawText(shortLabel(tesk_label(patch, static_cast<std::uint32_t>(axis))), juce::Rectangle<int>(42, y, 213, 18),
               juce::Justification::centredLeft);
  }

  for (std::size_t k = 0; k < knobs.size(); ++k) {
    const int x = 280 + 113 * static_cast<int>(k);
    g.setColour(palette::ink);
    g.setFont(juce::Font(15.0f, juce::Font::bold));
    g.drawText(knobs[k].getTitle(), juce::Rectangle<int>(x, 95, 113, 22), juce::Justification::centred);
    const float value = knobParameter(processor, k).get();
    juce::String text;
    if (k < 3)
      text = juce::String(juce::roundToInt(TeskProcessor::soundValue(p, static_cast<int>(k) + 2, value) * 100.0f)) + "%";
    else
      text = value <= -60.0f ? juce::String("Mute") : juce::String(value, 1) + " dB";
    g.setColour(knobs[k].findColour(juce::Slider::rotarySliderFillColourId));
    g.setFont(15.0f);
    g.drawText(text, juce::Rectangle<int>(x, 209, 113, 21), juce::Justification::centred);
  }

  for (int i = 0; i < 55; ++i) {
    // At level 0.667 the product is 36.7, so segments 0 to 36 light. Gold begins at segment 43,
    // about -13 dB, and pink at 51, about -4.4 dB.
    const bool lit = meterLevel * 55.0f > static_cast<float>(i);
    g.setColour(!lit ? juce::Colour(0xFF2E2E2Du) : i <= 42 ? palette::mint : i <= 50 ? palette::gold : palette::pink);
    g.fillRoundedRectangle(297.0f + 7.8f * static_cast<float>(i), 247.0f, 5.6f, 9.0f, 1.0f);
  }

  if (processor.engineMissing.load()) {
    const juce::Rectangle<int> banner(285, 235, 451, 35);
    g.setColour(palette::paper);
    g.fillRect(banner);
    g.setColour(palette::gold);
    g.drawText("Engine unavailable at this sample rate", banner, juce::Justification::centred);
  }
}

void Editor::timerCallback() {
  const double now = juce::Time::getMillisecondCounterHiRes();
  const auto dt = static_cast<float>((now - lastTick) * 0.001);
  // Updated even while hidden, so the first tick after reappearing does not get the whole hidden
  // time as dt.
  lastTick = now;
  if (isShowing()) advanceDisplay(dt);
}

void Editor::advanceDisplay(float dt) {
  // The visibility flag may have changed outside the panel. Resizing comes first, as the origin
  // below is read from the new height.
  if (constellation.preferredHeight() != constellation.getHeight() && constellation.onResize) constellation.onResize();
  constellation.advance(dt);
  if (processor.instrument->getIndex() != shownPatch) refreshSound();
  const int origin = 8 + constellation.getHeight();

  // Reading and clearing in one atomic step means a peak stored in between is not lost.
  const float level = meterShare(processor.peak.exchange(0.0f));
  // The meter rises at once and falls by 0.05 per tick, so full scale takes 20 ticks, 0.8 s at 25
  // Hz, to empty.
  const float meter = std::max(meterLevel - 0.05f, level);
  const bool engineOk = !processor.engineMissing.load();
  if (meter != meterLevel || engineOk != engineOkShown) {
    meterLevel = meter;
    engineOkShown = engineOk;
    repaint(284, origin + 234, 455, 35);
  }

  const float padX = processor.sounds[0]->get();
  const float padY = processor.sounds[1]->get();
  if (padX != lastValues[0] || padY != lastValues[1]) {
    lastValues[0] = padX;
    lastValues[1] = padY;
    pad.repaint();
  }

  bool knobsChanged = false;
  for (std::size_t k = 0; k < 4; ++k) {
    const float value = knobParameter(processor, k).get();
    if (value != lastValues[k + 2]) {
      lastValues[k + 2] = value;
      knobsChanged = true;
    }
  }
  if (knobsChanged) repaint(280, origin + 208, 452, 24);

  std::uint64_t mask = 0;
  // The range has 37 notes, so the mask uses bits 0 to 36 and needs 64-bit arithmetic; note 60 is
  // bit 12.
  for (int n = 48; n <= 84; ++n)
    if (processor.keyDown[static_cast<std::size_t>(n)].load(std::memory_order_relaxed) != 0) mask |= std::uint64_t{1} << (n - 48);
  if (mask != keyMask) {
    keyMask = mask;
    keys.repaint();
  }
}
