#pragma once

#include <array>
#include <cstdint>

#include "dsp/waveform.h"

namespace tesk::scope {

// The sum of one or two sine oscillators, each with a rate (Hz) and a depth in the unit of the
// parameter that follows it.
struct Modulator {
  struct Slot {
    float rate = 0.0f;
    float depth = 0.0f;
  };
  std::array<Slot, 2> slots{};
  unsigned count = 0;
};

bool operator==(const Modulator& a, const Modulator& b);

struct ScopeProfile {
  std::array<Modulator, 2> modulators{};
  unsigned count = 0;

  bool valid() const;
};

// How a voice reads the value of modulator `index` (0 or 1) at an engine frame.
class Read {
 public:
  virtual float at(std::size_t index, std::uint64_t frame) const = 0;

 protected:
  ~Read() = default;
};

// The modulators of one bus, computed once per frame into 128-value block buffers.
class Scope final : public Read {
 public:
  Scope() = default;
  Scope(const ScopeProfile& profile, std::uint64_t frame);

  void next(std::uint64_t frame, const waveform::WaveTable& table);
  float at(std::size_t index, std::uint64_t frame) const override;

  const ScopeProfile& profile() const { return profile_; }
  std::uint64_t start_block() const { return start_block_; }

 private:
  std::array<waveform::Oscillator, 4> oscillators_{};
  ScopeProfile profile_;
  std::uint64_t start_block_ = 0;
  std::array<std::array<float, 128>, 2> buffers_{};
};

}  // namespace tesk::scope
