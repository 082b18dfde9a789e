#pragma once

#include <juce_core/juce_core.h>

namespace tesk::test::host {

// Renders the demo phrase of one patch through the hosted bundle into a WAV file and prints
// one line: name, peak and RMS level in dBFS, and the render speed as a multiple of real time.
// Returns 0 on success.
int renderDemo(int patch, const juce::File& destination);

}  // namespace tesk::test::host
