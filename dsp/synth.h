#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace tesk::synth {

struct Envelope {
  float attack = 0.0f;
  float decay = 0.0f;
  float sustain = 0.0f;
  float release = 0.0f;
};

// The per-note settings of an analogue-style voice part: ladder lowpass, its envelopes and glide.
struct Profile {
  float cutoff = 0.0f;       // Hz at rest
  float env_octaves = 0.0f;  // filter envelope depth
  float resonance = 0.0f;    // feedback k, 0..4.5
  float drive = 0.0f;
  float output = 0.0f;
  Envelope filter_env;
  Envelope amp_env;
  float glide = 0.0f;  // seconds a legato note slides
  bool mono = false;

  bool valid() const;
};

// Live parameter bits, in the order of the values of a live update.
enum Live : std::uint8_t { Cutoff = 1, EnvOctaves = 2, Resonance = 4, Drive = 8, Output = 16 };

struct LiveUpdate {
  std::array<float, 5> values{};  // cutoff, env_octaves, resonance, drive, output
  std::uint8_t mask = 0;
};

// The forms every control step takes, lane by lane and in packs alike: the stage gain for
// `cutoff` Hz moved by `octaves`, the cutoff held to 5 Hz .. 0.45 of the rate, and an envelope's
// level `at` seconds into a held note. Both stay within four units in the last place of the direct
// tan, 2^x and e^x, the gain's times the 2x / sin 2x by which tan x magnifies an error in its
// argument (levels below 1e-300 may read 0).
double stage_gain(double cutoff, double octaves, double rate);
double envelope_level(const Envelope& env, double at);

struct Lane;
struct Lockstep;

class State {
 public:
  explicit State(const Profile& profile);

  void set_live(const LiveUpdate& update);
  void glide(double dt);

  // One frame: `x` is the voice's source sum, `elapsed` the seconds since the onset and
  // `released` the seconds since the key up when the key is up.
  float sample(double x, double elapsed, std::optional<double> released, double rate);

  const Profile& profile() const { return profile_; }
  std::uint8_t live_mask() const { return live_mask_; }
  const std::array<double, 4>& stages() const { return stages_; }

  // Set by the engine when the voice starts; the legato command glides relative to it.
  double base_key = 0.0;

 private:
  friend struct Lockstep;

  // A control step's inputs to the level and gain kernels, after its glide and latch.
  struct Step {
    double at = 0.0;  // seconds since the onset, or since the key up once released
    bool released = false;
    // Each envelope's attack (0 once released), falling time, sustain and level at the key up.
    std::array<double, 4> filter{}, amp{};
  };
  // `released`: the seconds since the key up, below zero (or -inf) while the key is down.
  Step prepare(double elapsed, double released, double rate);
  void control(double elapsed, std::optional<double> released, double rate);

  Profile profile_;
  std::array<float, 5> live_targets_{};
  std::uint8_t live_mask_ = 0;
  bool latched_ = false;
  double latched_filter_ = 0.0;
  double latched_amp_ = 0.0;
  std::array<double, 4> stages_{};
  // Each stage's factor as a quotient, so that the factor and the gains it gives cost one
  // division together.
  std::array<double, 4> factor_top_{1.0, 1.0, 1.0, 1.0};
  std::array<double, 4> factor_bottom_{1.0, 1.0, 1.0, 1.0};
  double g_ = 0.0;
  double amp_ = 0.0;
  double amp_step_ = 0.0;
  unsigned countdown_ = 0;
};

// One voice of a run of several voices' ladders stepped together.
struct Lane {
  State* state = nullptr;
  float* samples = nullptr;  // frame k of the run: the source sum in, the synth output out
  std::size_t begin = 0;     // the frames of the run the voice renders
  std::size_t end = 0;
  double onset = 0.0;  // seconds on the engine clock
  double released_at = std::numeric_limits<double>::infinity();
};

// The ladder frames of every lane, from engine frame `frame` on; each lane gets exactly what its
// `State::sample` calls would give.
void run(std::span<const Lane> lanes, std::uint64_t frame, double rate);

}  // namespace tesk::synth
