/*
 * Builds JUCE mouse events with chosen position, clicks and modifiers, which a test can hand
 * straight to a component's mouse handlers.
 */
#pragma once

// Mouse events made by hand, for driving components without a display.
#include <juce_gui_basics/juce_gui_basics.h>

namespace tesk::test {

// A negative x in downAt, as in its default, means the button went down at the same point; a drag
// passes its own starting point. The event is only built, not sent.
inline juce::MouseEvent mouseAt(juce::Component& target, float x, float y, int clicks = 1,
                                juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier,
                                juce::Point<float> downAt = {-1.0f, -1.0f}) {
  const juce::Point<float> at{x, y};
  const auto now = juce::Time::getCurrentTime();
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, mods, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                          &target, &target, now, downAt.x < 0.0f ? at : downAt, now, clicks, false);
}

}  // namespace tesk::test
