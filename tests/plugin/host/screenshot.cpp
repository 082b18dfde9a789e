/*
 * Shows the hosted plug-in's editor on the desktop, reads its window back from the X server and
 * judges the pixels. The message loop has to run in between, or nothing would be drawn. The
 * picture is written before its size and contents are checked, so a failed check still leaves a
 * file to look at. The steps that fail report through fail() and give the exit code 1.
 */
#include "tests/plugin/host/screenshot.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <set>

#include "bridge/tesk.h"
#include "tests/plugin/host/host.h"
#include "tests/plugin/host/x11.h"

namespace tesk::test::host {
namespace {

int fail(const char* message) {
  std::fprintf(stderr, "screenshot: %s\n", message);
  return 1;
}

}  // namespace

int screenshot(const juce::File& destination) {
  auto plugin = load(48000.0, 512);
  if (plugin == nullptr) return fail("cannot load the bundle");
  plugin->prepareToPlay(48000.0, 512);
  // The editor refers to the plug-in and must go first. Being declared later, it is also destroyed
  // first on the early returns.
  std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
  if (editor == nullptr) return fail("the plug-in gives no editor");
  editor->setTopLeftPosition(0, 0);
  editor->addToDesktop(0);
  editor->setVisible(true);
  // Runs the message loop for 1.5 s so that the window can appear and paint itself.
  juce::MessageManager::getInstance()->runDispatchLoopUntil(1500);

  auto* peer = editor->getPeer();
  if (peer == nullptr) return fail("no window");
  // The native handle of a JUCE window on Linux is its X window id.
  const auto capture = x11::grab(reinterpret_cast<unsigned long>(peer->getNativeHandle()));
  // The capture owns a copy of the pixels, so the window can be closed before they are examined.
  editor.reset();
  plugin->releaseResources();
  if (capture.argb.empty()) return fail("the window cannot be read");

  juce::Image picture(juce::Image::RGB, capture.width, capture.height, false);
  std::set<std::uint32_t> colours;
  // Counts the pixels in the banner's area whose green is high and blue low. It matters only when
  // no engine can be created.
  int banner = 0;
  for (int y = 0; y < capture.height; ++y)
    for (int x = 0; x < capture.width; ++x) {
      const std::uint32_t pixel = capture.argb[static_cast<std::size_t>(y * capture.width + x)];
      picture.setPixelAt(x, y, juce::Colour(pixel));
      colours.insert(pixel);
      // The banner's gold text over the meter, 264 + 235 .. 264 + 270 with the sky open.
      if (y >= 499 && y < 534 && x >= 285 && x < 736 && juce::Colour(pixel).getGreen() > 150 &&
          juce::Colour(pixel).getBlue() < 150)
        ++banner;
    }

  destination.getParentDirectory().createDirectory();
  destination.deleteFile();
  {
    // The inner scope closes the file before success is reported.
    juce::FileOutputStream out(destination);
    juce::PNGImageFormat png;
    if (!out.openedOk() || !png.writeImageToStream(picture, out)) return fail("cannot write the picture");
  }
  std::printf("editor picture %dx%d with %zu colours in %s\n", capture.width, capture.height, colours.size(),
              destination.getFullPathName().toRawUTF8());

  if (capture.width != 752 || capture.height != 654) return fail("the window is not 752 x 654");
  if (colours.size() < 64) return fail("the picture is blank");
  // Tries to create an engine only to learn whether there is one, which decides if the editor
  // should be showing its banner.
  tesk_engine* engine = tesk_create(48000.0);
  const bool engineMissing = engine == nullptr;
  tesk_destroy(engine);
  // A hundred matching pixels are asked for, so a few stray ones do not pass as text.
  if (engineMissing && banner < 100) return fail("no banner while the engine is missing");
  return 0;
}

}  // namespace tesk::test::host
