#pragma once

// The tonewheel organ family as the engine and the voice reach it. The wheels and the key-click
// bank are built; the organ voice model is not yet, so its profiles are refused.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dsp/blocks.h"
#include "dsp/error.h"

namespace tesk::organ {

inline constexpr std::size_t kWheels = 91;

// 91 equal-tempered sine wheels shared by every organ key, with each wheel's crosstalk sum.
class Wheels {
 public:
  explicit Wheels(double rate);

  // The wheel nearest to a frequency, none outside the wheels.
  static std::optional<int> wheel(double hz);

  void advance();

  const std::array<float, kWheels>& output() const { return output_; }
  const std::array<float, kWheels>& neighbours() const { return neighbours_; }
  std::uint32_t frames() const { return frames_; }
  double magnitude(std::size_t i) const;

 private:
  void publish();

  std::array<std::pair<double, double>, kWheels> rotation_{};
  std::array<double, kWheels> re_{};
  std::array<double, kWheels> im_{};
  std::array<float, kWheels> output_{};
  std::array<float, kWheels> neighbours_{};
  std::uint32_t frames_ = 0;
};

struct Percussion {
  unsigned slot = 0;
  double stop = 0.0;  // seconds after the onset
};

struct Click {
  blocks::NoiseBurst burst;
  unsigned slot = 0;
  double cutoff = 0.0;
  double q = 0.0;
  float level = 0.0f;
};

struct VoiceProfile {
  std::optional<Percussion> percussion;
  std::optional<double> percussion_trigger;
  std::optional<Click> click;
  std::optional<float> leakage;

  bool valid(std::uint32_t available) const;
};

struct Contacts {
  std::uint32_t mask = 0;
  std::array<float, 11> close{};
  std::array<float, 11> bounce_after{};
  float bounce = 0.0f;
  std::array<float, 11> release{};
  float ramp = 0.0f;

  bool valid() const;
  float gate(std::size_t slot, float elapsed, float since_release) const;
};

// The engine-wide organ resources: the prepared key-click burst.
class Bank {
 public:
  static std::expected<Bank, Error> with_burst(const std::optional<blocks::NoiseBurst>& burst, double rate);

  const std::optional<blocks::NoiseBurst>& burst() const { return burst_; }
  std::span<const float> samples() const { return samples_; }

 private:
  std::optional<blocks::NoiseBurst> burst_;
  std::vector<float> samples_;
};

// The per-voice organ state: the key-click playback.
class State {
 public:
  explicit State(const VoiceProfile& profile) : profile_(profile) {}

  float click(std::span<const float> samples, std::uint64_t frame, bool playing, double fraction, float cents);
  const VoiceProfile& profile() const { return profile_; }

 private:
  VoiceProfile profile_;
};

// The cabinets that routed organ voices play into.
class Destinations {
 public:
  std::size_t count() const { return 0; }
  std::uint8_t speed(std::uint32_t index);
  std::uint8_t chorus(std::uint32_t index);
  std::uint8_t activate(std::uint32_t index, std::uint64_t clock);
  std::expected<std::pair<float, float>, Error> sample();
  float& input(std::size_t index);
};

}  // namespace tesk::organ
