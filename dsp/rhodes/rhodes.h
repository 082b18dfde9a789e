#pragma once

// The tine piano family as the engine and the voice reach it. The tine model itself is not built
// yet: its profiles are refused and its bank cannot be prepared.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "dsp/blocks.h"
#include "dsp/error.h"
#include "dsp/scope.h"
#include "dsp/waveform.h"

namespace tesk::rhodes {

struct Filter {
  double frequency = 0.0;
  double q = 0.0;
  double gain_db = 0.0;
};

struct Tonebar {
  blocks::Stages level;
  double ratio = 0.0;
};

struct TineProfile {
  blocks::NoiseBurst hammer;
  std::optional<unsigned> delay_mod;
  std::optional<unsigned> pan_mod;
  std::optional<Tonebar> tonebar;
  double attack = 0.0;
  double release = 0.0;
  std::array<double, 4> ratios{};  // tone, carrier, modulator, bell
  Filter lowpass;
  scope::ScopeProfile scope;
  float level = 0.0f;

  bool valid() const;
};

// One voice slot's modulated delay line.
class Delay {
 public:
  void reset();
};

// The engine-wide tine resources.
class Bank {
 public:
  static std::expected<Bank, Error> create(std::size_t voices, std::span<const double> host, double rate,
                                           const blocks::NoiseBurst& burst);

  const blocks::NoiseBurst& burst() const;
  const waveform::WaveTable& sine() const;
  Delay& delay(std::size_t slot);

 private:
  Bank() = default;
};

// The per-voice tine state, held inline in the voice.
class State {
 public:
  static std::expected<State, Error> create(const TineProfile& profile, double key, double velocity, double onset,
                                            double rate, double now);

  // Starts the release and gives its moment.
  double release(double at, double now, double seconds);
  void stop(double now);
  // Whether the voice's damping changed.
  bool set_sustain(bool pressed, double now);
  double ring_end(double start, double duration) const;
  // A new strike of the same key limits this voice's release segment from `time` on.
  void limit_segment(double time);

  double key() const { return key_; }
  bool stopped() const { return stopped_; }
  bool has_segment() const { return false; }
  bool pending_segment() const { return false; }
  bool sound_ended() const { return false; }
  double release_start() const { return 0.0; }
  double release_length() const { return 0.0; }
  const TineProfile& profile() const { return profile_; }

 private:
  TineProfile profile_;
  double key_ = 0.0;
  bool stopped_ = false;
};

// What the tine renderer reads of the bank.
struct Tables {
  const Bank* bank = nullptr;

  std::pair<float, float> render(State& state, std::uint64_t frame, Delay& delay, float volume,
                                 const scope::Read& scope, std::span<const float> burst) const;
};

}  // namespace tesk::rhodes
