/*
 * Drives the sky view by calling its mouse handlers and advance() directly, then checks the view
 * together with the state it shares with the processor, on top of a scripted engine. Position
 * decides what a press does: in the header strip it changes a setting held by the processor, while
 * lower down it starts a rotation. The fixture begins with the view open, so what a later click
 * means depends on the clicks before it.
 */
#include <gtest/gtest.h>

#include "plugin/Constellation.h"
#include "plugin/Processor.h"
#include "plugin/Sky.h"
#include "tests/plugin/fake_engine.h"
#include "tests/plugin/mouse.h"

namespace {

namespace fake = tesk::test::fake;
using tesk::test::mouseAt;

class ConstellationTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::start();
    view = std::make_unique<Constellation>(processor);
    view->setBounds(8, 8, 736, view->preferredHeight());
  }
  TeskProcessor processor;
  // Declared after the processor it is built on, so it is destroyed first.
  std::unique_ptr<Constellation> view;
};

TEST_F(ConstellationTest, LayoutNameCyclesThroughSix) {
  ASSERT_NE(view->sky, nullptr);
  processor.skyLayout = 5;
  // Layouts are numbered 0 to 5, so one step from 5 wraps to 0 and the six clicks in the loop come
  // round to 0 again.
  view->mouseDown(mouseAt(*view, 700, 16));
  EXPECT_EQ(processor.skyLayout.load(), 0) << "after Harmonic comes Meridians";
  for (int click = 0; click < 6; ++click) view->mouseDown(mouseAt(*view, 650, 30));
  EXPECT_EQ(processor.skyLayout.load(), 0);
  EXPECT_TRUE(processor.skyVisible.load());
  EXPECT_STREQ(Constellation::names[4], "Shells");
}

TEST_F(ConstellationTest, DragRotatesTheSky) {
  auto& sky = *view->sky;
  view->mouseDown(mouseAt(*view, 300, 120));
  // The pointer is 100 right of and 500 below the press at (300, 120): yaw gains 0.011 per pixel,
  // 1.1 in all, while pitch stops at its limit of -1.5.
  view->mouseDrag(mouseAt(*view, 400, 620, 1, juce::ModifierKeys::leftButtonModifier, {300, 120}));
  EXPECT_FLOAT_EQ(sky.yaw, 0.46f + 0.011f * 100.0f);
  EXPECT_FLOAT_EQ(sky.pitch, -1.5f);
  view->mouseDrag(mouseAt(*view, 300, -380, 1, juce::ModifierKeys::leftButtonModifier, {300, 120}));
  EXPECT_FLOAT_EQ(sky.pitch, 1.5f);
  view->mouseUp(mouseAt(*view, 300, -380));
  view->mouseDrag(mouseAt(*view, 0, 0, 1, juce::ModifierKeys::leftButtonModifier, {300, 120}));
  EXPECT_FLOAT_EQ(sky.pitch, 1.5f) << "no drag after release";
}

TEST_F(ConstellationTest, LongIntervalsStepAtMostEightyMilliseconds) {
  ASSERT_NE(view->sky, nullptr);
  EXPECT_FLOAT_EQ(view->sky->time(), 0.0f);
  view->advance(0.5f);
  EXPECT_FLOAT_EQ(view->sky->time(), 0.08f);
  view->advance(-1.0f);
  EXPECT_FLOAT_EQ(view->sky->time(), 0.08f);
}

TEST_F(ConstellationTest, ClosingDropsTheSkyAndOpeningStartsAfresh) {
  int resized = 0;
  view->onResize = [&resized] { ++resized; };
  view->sky->yaw = 2.0f;
  view->mouseDown(mouseAt(*view, 40, 10));
  EXPECT_FALSE(processor.skyVisible.load());
  EXPECT_EQ(view->sky, nullptr);
  EXPECT_EQ(fake::liveSkies(), 0) << "the engine's sky goes with it";
  EXPECT_EQ(view->preferredHeight(), 32);
  view->mouseDown(mouseAt(*view, 700, 10));
  ASSERT_NE(view->sky, nullptr);
  // Opening builds a new sky, so yaw is back at its initial 0.46 and the 2.0 set above is lost.
  EXPECT_FLOAT_EQ(view->sky->yaw, 0.46f);
  EXPECT_EQ(view->preferredHeight(), 256);
  EXPECT_EQ(resized, 2);
}

TEST_F(ConstellationTest, HeaderClicksTellTheHost) {
  struct Host : juce::AudioProcessorListener {
    int nonParameter = 0;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override {
      nonParameter += details.nonParameterStateChanged ? 1 : 0;
    }
  } host;
  processor.addListener(&host);
  view->mouseDown(mouseAt(*view, 700, 10));  // layout
  view->mouseDown(mouseAt(*view, 40, 10));   // close
  view->mouseDown(mouseAt(*view, 300, 20));  // open
  view->mouseDown(mouseAt(*view, 300, 120)); // a drag, not a setting
  // The listener is a local that the processor outlives, so it has to be detached before it goes
  // out of scope.
  processor.removeListener(&host);
  EXPECT_EQ(host.nonParameter, 3);
}

}  // namespace
