#pragma once

// The string-machine family as the engine and the voice reach it. The string model itself is not
// built yet: its profiles are refused and its bank cannot be prepared.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "dsp/blocks.h"
#include "dsp/error.h"
#include "dsp/scope.h"

namespace tesk::ice {

struct StringProfile {
  blocks::NoiseBurst thump;
  std::optional<unsigned> detune_mod;
  scope::ScopeProfile scope;

  bool valid() const;
};

// The engine-wide string resources: the prepared thump among them.
class Bank {
 public:
  static std::expected<Bank, Error> create(const blocks::NoiseBurst& burst, double rate);

  const blocks::NoiseBurst& burst() const;
  std::span<const float> samples() const;

 private:
  Bank() = default;
};

// The per-voice string state, held inline in the voice.
class State {
 public:
  static std::expected<State, Error> create(const StringProfile& profile, double rate);

  float noise(std::span<const float> samples, std::uint64_t frame, bool gate, double fraction, float cents);
  float mix(std::span<const float, 11> values, double elapsed) const;
  float process(const Bank& bank, float x, double elapsed);

  bool scope_motion() const { return profile_.detune_mod.has_value(); }
  std::size_t scope_index() const { return profile_.detune_mod.value_or(0); }
  const StringProfile& profile() const { return profile_; }

 private:
  StringProfile profile_;
};

}  // namespace tesk::ice
