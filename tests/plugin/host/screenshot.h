#pragma once

#include <juce_core/juce_core.h>

namespace tesk::test::host {

// Opens the hosted plug-in's editor in a window, saves a picture of it as PNG and checks that
// it has the editor's size and is not blank. Needs a display. Returns 0 on success.
int screenshot(const juce::File& destination);

}  // namespace tesk::test::host
