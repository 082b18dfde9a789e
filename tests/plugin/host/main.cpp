// Without arguments (or with test-runner options) runs the host tests;
// "render PATCH FILE [BUNDLE]" renders one patch's demo phrase instead, and
// "screenshot FILE [BUNDLE]" saves a picture of the editor (needs a display).
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "tests/plugin/host/host.h"
#include "tests/plugin/host/render.h"
#include "tests/plugin/host/screenshot.h"
#include "tests/plugin/host/x11.h"

namespace {
juce::File argument(const char* path) { return juce::File::getCurrentWorkingDirectory().getChildFile(path); }
}  // namespace

int main(int argc, char** argv) {
  tesk::test::x11::installLenientErrorHandler();
  juce::ScopedJuceInitialiser_GUI framework;
  const juce::String mode = argc >= 2 ? argv[1] : "";
  if (mode == "render" && argc >= 4) {
    if (argc >= 5) tesk::test::host::setBundle(argument(argv[4]));
    const juce::String patch(argv[2]);
    if (!patch.containsOnly("0123456789") || patch.isEmpty()) return 2;
    return tesk::test::host::renderDemo(patch.getIntValue(), argument(argv[3]));
  }
  if (mode == "screenshot" && argc >= 3) {
    if (argc >= 4) tesk::test::host::setBundle(argument(argv[3]));
    return tesk::test::host::screenshot(argument(argv[2]));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
