#pragma once

// The engine's sample cache as the engine reaches it. No operation of the engine builds one.

#include <cstdint>
#include <optional>

namespace tesk::piano::resources {

struct DrumSample {
  std::uint32_t id = 0;
  std::uint16_t layer = 0;
};

class Bank {
 public:
  std::optional<DrumSample> drum_sample(std::uint32_t id, std::uint16_t layer) const;
  std::uint8_t retain_one(std::uint32_t id, std::uint16_t layer);
  void release_one(std::uint32_t id, std::uint16_t layer);
};

}  // namespace tesk::piano::resources
