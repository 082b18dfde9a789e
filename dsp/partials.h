#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace tesk::partials {

inline constexpr std::size_t MAX_PARTIALS = 128;
inline constexpr std::size_t MAX_PLAYERS = 4;
inline constexpr std::size_t MAX_BODY = 8;
inline constexpr std::size_t SLOTS = MAX_PLAYERS * MAX_PARTIALS;  // player j, partial k at j * 128 + k
inline constexpr std::uint32_t HELD_BLOCKS = 256;  // control blocks a pluck's decays are stepped between evaluations
inline constexpr std::uint32_t CONTROL_FRAMES = 32;
inline constexpr std::uint32_t CARRIED_TURNS = 64;  // turns a pluck's rotations are carried between evaluations
// A pitch ratio that has moved by no more than this part of itself since a player's rotations were
// made keeps them, and the frequencies they were made for: far below the resolution of the
// single-precision rotations, and it lets a settling glide hold still long before it ends.
inline constexpr double PITCH_HOLD = 0x1p-30;

// A pluck carries the finger's width, a bow the seconds its motion takes to build.
struct Pluck {
  float width = 0.0f;
};
struct Bow {
  float attack = 0.0f;
};
using Excitation = std::variant<Pluck, Bow>;

// Amplitude falls at b1 + b3 (2 pi f)^2 per second.
struct Decay {
  float b1 = 0.0f;
  float b3 = 0.0f;
};

struct Vibrato {
  float rate = 0.0f;   // Hz
  float depth = 0.0f;  // cents
  float delay = 0.0f;  // seconds to build in
};

// A level with a frequency: the noise's band centre, or the frequency above which the fret slap
// brightens.
struct Component {
  float level = 0.0f;
  float hz = 0.0f;
};

// Cents above the note at the pluck, falling by 1/e every `time` seconds.
struct Glide {
  float cents = 0.0f;
  float time = 0.0f;
};

// One body resonance.
struct Resonance {
  float hz = 0.0f;
  float q = 0.0f;
  float gain = 0.0f;
};

// What a note asks for; a plain value, zero until filled. Absent optional groups are zeros,
// which switch their feature off.
struct Profile {
  Excitation excitation = Pluck{};
  float position = 0.0f;  // fraction of the string from the bridge
  std::size_t partials = 0;
  float level = 0.0f;
  float stiffness = 0.0f;  // inharmonicity B: partial k at k f0 sqrt(1 + B k^2)
  Decay loss;              // while held, plucks only
  Decay release;           // after the key up
  std::optional<float> pickup;  // velocity-reading pickup position
  std::array<Resonance, MAX_BODY> body{};
  std::size_t body_count = 0;
  std::size_t players = 0;
  float detune = 0.0f;   // cents
  float stagger = 0.0f;  // seconds
  Vibrato vibrato;
  Component noise;  // finger or bow noise
  float onset = 0.0f;  // seconds the finger takes to let go
  Component fret;   // fret slap
  Glide glide;

  bool valid() const;
};

// A player's own tuning, start and vibrato.
struct Player {
  float offset = 0.0f;  // cents
  float delay = 0.0f;   // seconds after the onset
  float vibrato_rate = 0.0f;
  float vibrato_depth = 0.0f;
  float vibrato_phase = 0.0f;  // cycles
};

// One sounding voice: a sum of rotating phasors with gains ramped over 32-frame control blocks.
struct Bank {
  explicit Bank(double rate);

  // Starts a note at f0 Hz with its onset in seconds on the engine clock; the profile is valid.
  void start(const Profile& profile, double f0, double onset);
  // Marks the key up; only the first finite time counts.
  void release(double time);
  // Rotations and gain targets for the next 32 frames at engine time `now`.
  void control(double now);
  // One frame at engine time `now`: runs `control` at a block's first frame. 0 while idle.
  float sample(double now);
  // The frames of engine frames `frame` .. `frame + count` (at `engine_rate`), each added to its
  // entry of `out`: what as many `sample` calls would give.
  void render(std::uint64_t frame, double engine_rate, std::size_t count, float* out);
  std::uint16_t render_cost() const;

  bool active() const { return profile.has_value(); }

  std::optional<Profile> profile;  // idle without
  bool released = false;
  double release_time = 0.0;
  double f0 = 0.0;
  double rate = 0.0;
  double onset = 0.0;
  alignas(64) std::array<float, SLOTS> re{};
  alignas(64) std::array<float, SLOTS> im{};
  alignas(64) std::array<float, SLOTS> rot_cos{};  // per-frame rotation
  alignas(64) std::array<float, SLOTS> rot_sin{};
  alignas(64) std::array<float, SLOTS> gain{};
  alignas(64) std::array<float, SLOTS> step{};
  std::array<float, MAX_PARTIALS> amplitude{};
  // What `amplitude` was shaped for, as bit patterns: a restrike of the same shape keeps it
  // rather than taking its sines again. No valid profile has 0 partials, so a new bank has none.
  struct Shape {
    std::uint32_t kind = 0, position = 0, width = 0, pickup = 0;
    std::size_t partials = 0;
    bool operator==(const Shape&) const = default;
  };
  Shape shaped;
  alignas(32) std::array<double, MAX_PARTIALS> partial_hz{};  // partial k at f0 k sqrt(1 + B k^2)
  // The pitch ratio each player's rotations were made for; they are remade when it moves by more
  // than PITCH_HOLD.
  std::array<double, MAX_PLAYERS> turned{};
  // A pluck's decays while the pitch holds: the held and release laws' values at the last
  // control block and their factors per block, and the fret slap's shape.
  alignas(32) std::array<double, SLOTS> decay{};
  alignas(32) std::array<double, SLOTS> decay_step{};
  alignas(32) std::array<double, SLOTS> fade{};
  alignas(32) std::array<double, SLOTS> fade_step{};
  alignas(32) std::array<double, SLOTS> slap{};
  // Per player: whether those values are kept, for which release state, how many blocks they
  // have been stepped, and the player's time and time since the key up they are for.
  struct Hold {
    bool on = false;
    bool released = false;
    std::uint32_t blocks = 0;
    double dj = 0.0, since = 0.0;
  };
  std::array<Hold, MAX_PLAYERS> hold{};
  // While the pitch moves, a pluck's rotations in double precision, carried from turn to turn
  // by the small turn each move adds, and each partial's held decay over one block at its
  // unbent frequency.
  alignas(32) std::array<double, SLOTS> turn_cos{};
  alignas(32) std::array<double, SLOTS> turn_sin{};
  alignas(32) std::array<double, SLOTS> block_decay{};
  // Per player: whether those rotations are the ones of its ratio and for how many turns they
  // have been carried; whether `decay` holds the held law at the ratio and player's time given.
  struct Carry {
    bool turns = false;
    bool decays = false;
    std::uint32_t carried = 0;
    double ratio = 0.0, dj = 0.0;
  };
  std::array<Carry, MAX_PLAYERS> carry{};
  std::array<Player, MAX_PLAYERS> player{};
  std::size_t played = 1;  // partials per player actually rendered
  std::uint32_t random = 1;
  float lp1 = 0.0f;
  float lp2 = 0.0f;
  float noise_gain = 0.0f;
  float noise_step = 0.0f;
  float bend = 0.0f;  // semitones, written by the voice every frame
  std::uint32_t countdown = 0;

 private:
  void noise_block(std::size_t count, float c, float* to);
  void advance_block(std::size_t count, float* out, bool ends);
};

// One bank per engine voice slot, all at one rate.
struct Pool {
  Pool(std::size_t count, double rate);

  std::size_t size() const { return banks.size(); }
  Bank& operator[](std::size_t slot) { return banks[slot]; }

  std::vector<Bank> banks;
};

}  // namespace tesk::partials
