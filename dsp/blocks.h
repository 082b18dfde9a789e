#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "dsp/error.h"

namespace tesk::blocks {

// A level moving exponentially through one to four stages, in seconds after a note's onset.
struct Stages {
  std::array<double, 4> end{};   // seconds after the onset at which stage k ends
  std::array<double, 4> over{};  // seconds over which stage k's curve is normalised
  unsigned count = 0;
  float from = 0.0f;
  std::array<float, 4> to{};

  bool valid() const;
  float level_at(double t) const;
};

enum class Round : std::uint8_t { Floor, Ceil };

struct Fade {
  enum class Kind : std::uint8_t { Power, Decay };
  Kind kind = Kind::Power;
  double value = 0.0;  // the power p, or the decay time in seconds
};

struct Random {
  enum class Kind : std::uint8_t { Host, Seed };
  Kind kind = Kind::Seed;
  std::int32_t seed = 0;
};

// A short burst of faded white noise, described independently of the sample rate.
struct NoiseBurst {
  double seconds = 0.0;
  Round round = Round::Floor;
  Fade fade;
  Random random;

  // Samples at this rate, which is also the number of host values the burst needs.
  std::uint64_t frames(double rate) const;
  std::expected<std::vector<float>, Error> prepare(std::span<const double> host, double rate) const;
};

bool operator==(const NoiseBurst& a, const NoiseBurst& b);

// A burst rendered once at one sample rate, shared read-only by the voices that play it.
struct PreparedBurst {
  NoiseBurst burst;
  std::vector<float> samples;
  double rate = 0.0;

  static std::expected<PreparedBurst, Error> create(const NoiseBurst& burst, std::span<const double> host,
                                                    double rate);
};

// Reads a prepared burst at a pitch-dependent speed from a voice's sub-frame onset.
struct BurstPlayer {
  double position = 0.0;
  double step = 1.0;
  bool started = false;

  // One value before the voice's filter and level. `fraction` is the onset's offset from its
  // first frame in frames, `cents` the voice's present detune.
  float next(std::span<const float> samples, std::uint64_t frame, bool gated, double fraction, double cents);
};

}  // namespace tesk::blocks
