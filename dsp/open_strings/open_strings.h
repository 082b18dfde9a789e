#pragma once

// The sympathetic open strings as the engine reaches them. Not built yet: a bank cannot be made.

#include <array>
#include <cstdint>
#include <expected>
#include <utility>

#include "dsp/error.h"
#include "dsp/resonator_voice/resonator_voice.h"

namespace tesk::open_strings {

class Bank {
 public:
  static std::expected<Bank, Error> create(double rate);

  void clear();
  void tune(const resonator_piano::Tables* tables);
  void update();
  // One frame of the ringing strings driven by `x`.
  std::pair<float, float> ring(float x);

  bool bound = false;
  std::uint64_t route = 0;
  std::uint64_t bus = 0;
  const resonator_piano::Tables* tables = nullptr;
  std::array<bool, 128> held{};
  float input_gain = 0.0f;
  float hold = 0.0f;
  float hold_level = 0.0f;
  float input = 0.0f;
  std::uint32_t idle = 0;
  bool ringing = false;

 private:
  Bank() = default;
};

}  // namespace tesk::open_strings
