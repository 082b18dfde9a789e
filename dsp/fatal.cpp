/*
 * Writes the message to stderr, then aborts without running destructors.
 */
#include "dsp/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace tesk {

void fatal(const char* message) noexcept {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace tesk
