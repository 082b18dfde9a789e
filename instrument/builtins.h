#pragma once

// The nine built-in instruments as the companion application plays them. The compiled set itself
// (compile, bus profiles, noise frames, sample plans, envelopes and the organ's cabinet words)
// arrives with the compiler and the voice families; the registration words stand alone.

#include <array>
#include <cstddef>
#include <string_view>

namespace tesk::builtins {

// The organ's registrations, in index order; each is a variation of the organ document.
inline constexpr std::array<std::string_view, 4> kRegistrations = {"original", "jazz", "gospel", "mellow"};

struct Builtins {
  // The registration index of a word; any word that names none is the original registration.
  static std::size_t organ_registration(std::string_view word);
};

}  // namespace tesk::builtins
