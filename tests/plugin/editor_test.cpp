/*
 * Exercises the editor, its keyboard, pad and knob skin, and the artwork tables they draw with,
 * without opening a window. Tests call the mouse and button handlers themselves, step time with
 * advanceDisplay(), and paint into images to read back single pixels. Results are mostly read from
 * the processor, where the components put their changes and from where the editor picks up outside
 * changes on its next tick. The pixel positions and heights are fixed numbers, so a change of
 * layout has to be carried through here too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "plugin/Artwork.h"
#include "plugin/Editor.h"
#include "plugin/Sky.h"
#include "tests/plugin/fake_engine.h"
#include "tests/plugin/mouse.h"

namespace {

namespace fake = tesk::test::fake;
using tesk::test::mouseAt;

// Builds no editor, so that a test can set the processor's state before the editor's constructor
// reads it.
class EditorTest : public testing::Test {
 protected:
  void SetUp() override { fake::start(); }
  TeskProcessor processor;
};

TEST_F(EditorTest, HeightFollowsTheSky) {
  Editor editor(processor);
  EXPECT_EQ(editor.getWidth(), 752);
  EXPECT_EQ(editor.getHeight(), 654);
  const int keysOpen = editor.keys.getY();
  ASSERT_NE(editor.constellation.sky, nullptr);

  editor.constellation.mouseDown(mouseAt(editor.constellation, 60, 14));  // the title
  EXPECT_FALSE(processor.skyVisible.load());
  EXPECT_EQ(editor.getHeight(), 430);
  EXPECT_EQ(editor.constellation.getHeight(), 32);
  // Collapsing takes the sky from 256 to 32 pixels, and everything below it moves up by the
  // difference of 224, as the window's height does (654 to 430).
  EXPECT_EQ(editor.keys.getY(), keysOpen - 224);
  EXPECT_EQ(editor.constellation.sky, nullptr);

  editor.constellation.mouseDown(mouseAt(editor.constellation, 500, 20));  // anywhere, when collapsed
  EXPECT_TRUE(processor.skyVisible.load());
  EXPECT_EQ(editor.getHeight(), 654);
  EXPECT_NE(editor.constellation.sky, nullptr);

  // A restored state takes effect on the next tick.
  processor.skyVisible = false;
  editor.advanceDisplay(0.04f);
  EXPECT_EQ(editor.getHeight(), 430);
  EXPECT_EQ(editor.constellation.sky, nullptr);
}

TEST_F(EditorTest, StartsCollapsedWhenTheStateSaysSo) {
  processor.skyVisible = false;
  Editor editor(processor);
  EXPECT_EQ(editor.getHeight(), 430);
  EXPECT_EQ(editor.constellation.sky, nullptr);
  EXPECT_EQ(fake::liveSkies(), 0);
}

TEST_F(EditorTest, PreviousAndNextWrap) {
  Editor editor(processor);
  // Eleven patches are numbered 0 to 10 and the processor starts at 0, so stepping back lands on
  // 10.
  editor.previousButton.onClick();
  EXPECT_EQ(processor.instrument->getIndex(), 10);
  editor.nextButton.onClick();
  EXPECT_EQ(processor.instrument->getIndex(), 0);
  editor.nextButton.onClick();
  EXPECT_EQ(processor.instrument->getIndex(), 1);
}

TEST_F(EditorTest, ResetTouchesOnlyTheSoundControls) {
  Editor editor(processor);
  *processor.instrument = 4;
  *processor.output = -20.0f;
  for (auto* sound : processor.sounds) *sound = 40.0f;
  editor.resetButton.onClick();
  for (auto* sound : processor.sounds) EXPECT_EQ(sound->get(), 0.0f);
  EXPECT_EQ(processor.instrument->getIndex(), 4);
  EXPECT_EQ(processor.output->get(), -20.0f);
}

TEST_F(EditorTest, KnobTitlesFollowThePatch) {
  // The title is whatever precedes the first " (": "a (b (c" gives "a", and a label that starts
  // with it gives an empty title.
  const std::pair<const char*, const char*> labels[] = {
      {"Glide (one note at a time)", "Glide"}, {"Hammer", "Hammer"}, {"a (b (c", "a"}, {" (x)", ""}, {"", ""}};
  for (const auto& [label, title] : labels) EXPECT_EQ(Editor::shortLabel(label), title) << label;

  Editor editor(processor);
  EXPECT_EQ(editor.knobs[0].getTitle(), "Hammer");
  EXPECT_EQ(editor.knobs[3].getTitle(), "Output");
  *processor.instrument = 8;
  editor.advanceDisplay(0.04f);
  EXPECT_EQ(editor.knobs[1].getTitle(), "Glide");
  EXPECT_EQ(editor.skin.patch, 8);
}

TEST_F(EditorTest, MeterShareAndFall) {
  // The scale is linear in decibels over a 60 dB range: a peak of 0.1 is -20 dB, giving (60 - 20)
  // / 60 = 2/3. At 0.001, which is -60 dB, the share reaches 0, and zero or negative peaks, which
  // have no logarithm, give 0 as well.
  const std::pair<float, float> shares[] = {{1.0f, 1.0f}, {0.001f, 0.0f}, {0.0f, 0.0f}, {-1.0f, 0.0f}, {0.1f, 2.0f / 3.0f}};
  for (const auto& [peak, share] : shares) EXPECT_NEAR(Editor::meterShare(peak), share, 1e-6f) << peak;

  Editor editor(processor);
  processor.peak = 1.0f;
  editor.advanceDisplay(0.04f);
  EXPECT_EQ(processor.peak.load(), 0.0f) << "the editor takes the peak";
  int ticks = 0;
  juce::Image before(juce::Image::RGB, 752, 654, true);
  // Painting comes before the tick, so pass 0 sees the full meter and ticks counts the steps taken
  // until the first segment is dark. Twenty steps of 0.04 s make 0.8 s. The limit of 40 ends the
  // loop if the meter never empties, and the final check then fails.
  for (; ticks < 40; ++ticks) {
    juce::Graphics g(before);
    editor.paintEntireComponent(g, false);
    // Segments are 7.8 pixels apart from x = 297, so number 54 starts at 297 + 421 = 718, and the
    // extra 2 puts the sample inside it.
    const auto lastSegment = before.getPixelAt(297 + juce::roundToInt(7.8f * 54) + 2, 8 + 256 + 247 + 4);
    if (ticks == 0) {
      EXPECT_EQ(lastSegment, juce::Colour(0xFFF0A6CFu)) << "a full meter lights the top segment";
    }
    const auto firstSegment = before.getPixelAt(297 + 2, 8 + 256 + 247 + 4);
    if (firstSegment == juce::Colour(0xFF2E2E2Du)) break;
    editor.advanceDisplay(0.04f);
  }
  EXPECT_EQ(ticks, 20) << "ticks for a full meter to empty";
}

TEST_F(EditorTest, BannerWhileTheEngineIsMissing) {
  // 8000 Hz lies below the script's lowest rate of 22050, so tesk_create returns null and the
  // processor is left without an engine.
  processor.prepareToPlay(8000.0, 256);
  Editor editor(processor);
  juce::Image picture(juce::Image::RGB, 752, 654, true);
  {
    juce::Graphics g(picture);
    editor.paintEntireComponent(g, false);
  }
  int gold = 0;
  // Counts bright pixels over the whole strip instead of testing single ones, so the check doesn't
  // depend on the exact shape or place of the text.
  for (int y = 8 + 256 + 235; y < 8 + 256 + 270; ++y)
    for (int x = 285; x < 736; ++x) gold += picture.getPixelAt(x, y).getGreen() > 150 ? 1 : 0;
  EXPECT_GT(gold, 200) << "the banner's text";

  processor.prepareToPlay(48000.0, 256);
  {
    juce::Graphics g(picture);
    editor.paintEntireComponent(g, false);
  }
  // Six pixels into the first 7.8-pixel step is the dark gap after the segment, where a banner
  // drawn across the meter would show.
  const auto meterGap = picture.getPixelAt(297 + 6, 8 + 256 + 247 + 4);
  EXPECT_EQ(meterGap, juce::Colour(0xFF0D0D0Cu)) << "no banner over the meter with an engine";
}

TEST(Letters, TableIsConsistent) {
  EXPECT_EQ(artwork::letters.size(), 63u);
  for (const auto& letter : artwork::letters) {
    // Rows are separated by spaces, so the count starts at 1 for the row that no space follows. A
    // width of -1 means that no row has been completed yet.
    int rows = 1, column = 0, width = -1;
    for (const char cell : letter.rows) {
      if (cell == ' ') {
        EXPECT_TRUE(width < 0 || width == column) << static_cast<char>(letter.code);
        width = column;
        column = 0;
        ++rows;
        continue;
      }
      EXPECT_TRUE(cell == '#' || cell == '.');
      ++column;
    }
    const bool descender = std::u32string_view(U"gjpqy").find(letter.code) != std::u32string_view::npos;
    EXPECT_EQ(rows, descender ? 8 : 7) << static_cast<char>(letter.code);
    // The last row ends without a space and so misses the comparison in the loop; its width is
    // checked here instead.
    EXPECT_EQ(artwork::width(letter), column);
  }
  EXPECT_EQ(artwork::find(U'-'), nullptr);
}

TEST(Letters, DisplayAdvance) {
  juce::Image canvas(juce::Image::ARGB, 400, 40, true);
  juce::Graphics g(canvas);
  const std::pair<const char*, float> cases[] = {
      {"TESK", 24.0f}, {"Phase 77", 44.0f}, {"a-b/c", 17.0f}, {"", 0.0f}, {"I i l", 4 + 3 + 2 + 3 + 3}, {"\xc3\xa9", 0.0f},
  };
  for (const auto& [text, dots] : cases)
    EXPECT_FLOAT_EQ(artwork::display(g, juce::String::fromUTF8(text), 10.0f, 5.0f, 2.9f, juce::Colours::white),
                    10.0f + dots * 2.9f)
        << text;
}

TEST(Letters, DisplayDrawsDotsWhereTheGlyphHasThem) {
  juce::Image canvas(juce::Image::ARGB, 60, 40, true);
  {
    juce::Graphics g(canvas);
    // With a pitch of 5, the dot in column c and row r is centred near (5c + 2, 5r + 2), so (7, 7)
    // samples column 1 of row 1 and (17, 2) would be a fourth column.
    artwork::display(g, "I", 0.0f, 0.0f, 5.0f, juce::Colours::white);
  }
  // "### .#. ..." : the top row is three dots, the second only the middle one.
  EXPECT_GT(canvas.getPixelAt(2, 2).getAlpha(), 200);
  EXPECT_GT(canvas.getPixelAt(12, 2).getAlpha(), 200);
  EXPECT_EQ(canvas.getPixelAt(2, 7).getAlpha(), 0);
  EXPECT_GT(canvas.getPixelAt(7, 7).getAlpha(), 200);
  EXPECT_EQ(canvas.getPixelAt(17, 2).getAlpha(), 0) << "nothing beyond the glyph's width";
}

TEST(Logo, FigureMatchesTheArtwork) {
  const auto xml = juce::parseXML(juce::String::fromUTF8(artwork::logo));
  ASSERT_NE(xml, nullptr);
  EXPECT_EQ(xml->getStringAttribute("viewBox"), "0 0 64 64");
  const auto* ring = xml->getChildByAttribute("id", "ring");
  const auto* frame = xml->getChildByAttribute("id", "frame");
  ASSERT_NE(ring, nullptr);
  ASSERT_NE(frame, nullptr);
  // The logo's measurements exist both in the SVG text and in these constants, so an edit to one
  // must be made in the other.
  const auto& f = artwork::figure;
  EXPECT_EQ(ring->getDoubleAttribute("cx"), f.ringX);
  EXPECT_EQ(ring->getDoubleAttribute("cy"), f.ringY);
  EXPECT_EQ(ring->getDoubleAttribute("r"), f.ringRadius);
  EXPECT_EQ(frame->getDoubleAttribute("x"), f.frameX);
  EXPECT_EQ(frame->getDoubleAttribute("y"), f.frameY);
  EXPECT_EQ(frame->getDoubleAttribute("width"), f.frameWidth);
  EXPECT_EQ(frame->getDoubleAttribute("height"), f.frameHeight);
  EXPECT_NE(juce::Drawable::createFromSVG(*xml), nullptr);
}

// Reuses the editor fixture for its engine script and processor; as a base class member, the
// processor also outlives the keyboard.
class KeysTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    keys.setBounds(0, 0, 716, 92);
  }
  Keys keys{processor};
};

TEST_F(KeysTest, Hit) {
  struct Case {
    float x, y;
    int note;
  };
  // Notes 48 to 84 have 22 white keys, each about 32.5 pixels wide. The same x can differ by
  // height: at 32, y = 20 meets the black key 49, but y = 80 falls in the gap between two white
  // keys. At (97, 20) the boundary is between E and F, which has no black key. The right and
  // bottom edges, 716 and 92, are already outside.
  const Case cases[] = {
      {16, 80, 48}, {32, 20, 49}, {40, 80, 50}, {32, 80, -1}, {16, -1, -1},  {16, 92, -1},
      {710, 80, 84}, {700, 20, 84}, {-1, 50, -1}, {716, 50, -1}, {130, 20, 54}, {97, 20, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(keys.hit({c.x, c.y}), c.note) << c.x << ", " << c.y;
}

TEST_F(KeysTest, PressDragAndRelease) {
  keys.mouseDown(mouseAt(keys, 16, 80));
  EXPECT_EQ(processor.pendingGuiNote.load(), 48);
  keys.mouseDrag(mouseAt(keys, 40, 80));
  EXPECT_EQ(processor.pendingGuiNote.load(), 50);
  keys.mouseDrag(mouseAt(keys, 40, -5));  // above the keyboard
  EXPECT_EQ(processor.pendingGuiNote.load(), -1);
  keys.mouseDrag(mouseAt(keys, 40, 80));
  keys.mouseUp(mouseAt(keys, 40, 80));
  EXPECT_EQ(processor.pendingGuiNote.load(), -1);
  keys.mouseDown(mouseAt(keys, 40, 80));
  {
    // This keyboard was never pressed, yet its destruction clears the note, because the pending
    // note is held once in the processor and not per view.
    Keys other(processor);
  }
  EXPECT_EQ(processor.pendingGuiNote.load(), -1) << "a keyboard going away withdraws the key";
}

class PadTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    pad.setBounds(0, 0, 246, 124);  // active area 13..233 wide, 12..112 high
  }
  Pad pad{processor};
};

TEST_F(PadTest, ParameterIsTheInverseOfTheSoundValue) {
  struct Case {
    float fraction, fallback, normalised;
  };
  // The fallback sits at 0.5 and each side is scaled separately. For 0.625 with fallback 0.25,
  // (0.625 - 0.25) / 0.75 = 0.5 of the upper half, so 0.75. Fallbacks of 0 and 1 leave one side
  // with no width, where the fallback itself must still give 0.5; fractions outside 0..1 are
  // clamped.
  const Case cases[] = {
      {0.0f, 0.0f, 0.5f},  {1.0f, 0.0f, 1.0f},  {0.0f, 1.0f, 0.0f},   {1.0f, 1.0f, 0.5f}, {0.25f, 0.25f, 0.5f},
      {1.5f, 0.25f, 1.0f}, {-2.0f, 0.25f, 0.0f}, {0.125f, 0.25f, 0.25f}, {0.625f, 0.25f, 0.75f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(Pad::parameterFor(c.fraction, c.fallback), c.normalised) << c.fraction;
}

TEST_F(PadTest, DragDoubleClickAndGestures) {
  struct Gestures : juce::AudioProcessorParameter::Listener {
    // Gestures begun minus gestures ended, over both parameters: 2 while the pad is held, and 0
    // once each begin has its matching end.
    int open = 0;
    void parameterValueChanged(int, float) override {}
    void parameterGestureChanged(int, bool starting) override { open += starting ? 1 : -1; }
  } gestures;
  processor.sounds[0]->addListener(&gestures);
  processor.sounds[1]->addListener(&gestures);

  pad.mouseDown(mouseAt(pad, 233, 12));  // top-right corner
  EXPECT_EQ(gestures.open, 2);
  EXPECT_FLOAT_EQ(processor.sounds[0]->get(), 100.0f);
  EXPECT_FLOAT_EQ(processor.sounds[1]->get(), 100.0f);
  pad.mouseUp(mouseAt(pad, 233, 12));
  EXPECT_EQ(gestures.open, 0);

  // The final 2 is the click count. A double-click returns both sounds to 0 wherever it lands.
  pad.mouseDown(mouseAt(pad, 100, 50, 2));
  EXPECT_EQ(gestures.open, 0) << "a double-click ends its gestures at once";
  EXPECT_FLOAT_EQ(processor.sounds[0]->get(), 0.0f);
  EXPECT_FLOAT_EQ(processor.sounds[1]->get(), 0.0f);

  // Piano's pad defaults are 0.5: the centre of the area is 0 %.
  pad.mouseDown(mouseAt(pad, 123, 62));
  EXPECT_NEAR(processor.sounds[0]->get(), 0.0f, 0.05f);
  EXPECT_NEAR(processor.sounds[1]->get(), 0.0f, 0.05f);
  pad.mouseUp(mouseAt(pad, 123, 62));
  pad.mouseDrag(mouseAt(pad, 13, 112));
  EXPECT_NEAR(processor.sounds[0]->get(), 0.0f, 0.05f) << "no drag without a press";

  {
    Pad other(processor);
    other.setBounds(pad.getBounds());
    // The bottom-left corner is the low end of both axes, so the sound goes to -100. No mouseUp
    // follows, which leaves both gestures for the destructor to end.
    other.mouseDown(mouseAt(other, 13, 112));
    EXPECT_EQ(gestures.open, 2);
    EXPECT_FLOAT_EQ(processor.sounds[0]->get(), -100.0f);
  }
  EXPECT_EQ(gestures.open, 0) << "a pad going away ends its gestures";
  processor.sounds[0]->removeListener(&gestures);
  processor.sounds[1]->removeListener(&gestures);
}

TEST_F(EditorTest, SoundKnobArcShowsTheEngineValue) {
  // Replaces the script installed by SetUp. The function ignores patch and slot, so the result
  // doesn't hinge on which ones the skin asks for.
  fake::start({.defaults = [](uint32_t, uint32_t) { return 0.25f; }});
  Skin skin;
  juce::Slider sound, output;
  sound.setRange(-100.0, 100.0);
  sound.setValue(0.0);
  sound.getProperties().set("macro", 2);
  // The reverse of the pad's mapping: a knob at 0 % stands halfway, but the arc shows the default
  // of 0.25 that the engine would get.
  EXPECT_FLOAT_EQ(skin.arcPosition(sound, 0.5f), 0.25f);
  sound.setValue(-100.0);
  EXPECT_FLOAT_EQ(skin.arcPosition(sound, 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(skin.arcPosition(output, 0.7f), 0.7f) << "without a slot the framework's position holds";
}

}  // namespace
