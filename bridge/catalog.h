#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tesk::catalog {

struct Patch {
  std::string_view id;
  const char* name;
  std::array<const char*, 5> labels;  // pad X, pad Y, knob 1, knob 2, knob 3
  std::array<float, 5> defaults;
};

inline constexpr std::size_t PATCH_COUNT = 11;
inline constexpr std::size_t SLOT_COUNT = 5;

extern const std::array<Patch, PATCH_COUNT> PATCHES;

}  // namespace tesk::catalog
