/*
 * Reads a window's pixels over a separate connection to the X server and keeps X errors from
 * ending the program. The handler is installed for the whole process, so it also covers errors
 * raised while grabbing, which then show up as an empty capture.
 */
#include "tests/plugin/host/x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace tesk::test::x11 {
namespace {
// Xlib's default handler exits the process; returning from this one lets the program carry on.
// Xlib ignores the returned value.
int ignore(Display*, XErrorEvent*) { return 0; }
}  // namespace

void installLenientErrorHandler() {
  // Without a display there is nothing to prepare, and the tests can run without X.
  if (std::getenv("DISPLAY") == nullptr) return;
  // Has to come before other Xlib calls for their locking to work.
  XInitThreads();
  XSetErrorHandler(ignore);
}

Capture grab(unsigned long window) {
  Capture capture;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return capture;
  XWindowAttributes attributes;
  // Zero means failure, for example for a window that no longer exists; the capture then stays
  // empty.
  if (XGetWindowAttributes(display, window, &attributes) != 0) {
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
      capture.width = image->width;
      capture.height = image->height;
      capture.argb.reserve(static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height));
      for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x)
          capture.argb.push_back(0xFF000000u | (static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu));
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return capture;
}

}  // namespace tesk::test::x11
