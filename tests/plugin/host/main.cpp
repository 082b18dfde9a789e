// Without arguments (or with test-runner options) runs the host tests;
// "render PATCH FILE [BUNDLE]" renders one patch's demo phrase instead.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstring>

#include "tests/plugin/host/host.h"
#include "tests/plugin/host/render.h"

int main(int argc, char** argv) {
  juce::ScopedJuceInitialiser_GUI framework;
  if (argc >= 4 && std::strcmp(argv[1], "render") == 0) {
    if (argc >= 5) tesk::test::host::setBundle(juce::File::getCurrentWorkingDirectory().getChildFile(argv[4]));
    return tesk::test::host::renderDemo(juce::String(argv[2]).getIntValue(),
                                        juce::File::getCurrentWorkingDirectory().getChildFile(argv[3]));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
