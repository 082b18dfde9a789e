#pragma once

// Plain Xlib helpers, kept apart from the framework's headers whose names clash with Xlib's.
#include <cstdint>
#include <vector>

namespace tesk::test::x11 {

// Lets a harmless X error pass instead of ending the program; call before the framework starts.
void installLenientErrorHandler();

struct Capture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;  // rows top to bottom
};

// The window's contents with everything drawn inside it, or an empty capture.
Capture grab(unsigned long window);

}  // namespace tesk::test::x11
