/*
 * Turns an organ registration word into its list index by exact match, so "gospel" gives 2 but
 * "Gospel" gives 0.
 */
#include "instrument/builtins.h"

#include <algorithm>

namespace tesk::builtins {

std::size_t Builtins::organ_registration(std::string_view word) {
  const auto found = std::ranges::find(kRegistrations, word);
  return found == kRegistrations.end() ? 0 : static_cast<std::size_t>(found - kRegistrations.begin());
}

}  // namespace tesk::builtins
