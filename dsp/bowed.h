#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/biquad.h"

namespace tesk::bowed {

inline constexpr std::size_t MAX_PLAYERS = 4;
inline constexpr std::size_t MODES = 20;  // resonators per body
inline constexpr std::size_t GAP = 32;    // entries of a gap ring between bow contacts
inline constexpr std::size_t GUARD = 3;   // copies of a ring's first samples past its end
inline constexpr std::uint32_t CONTROL_FRAMES = 16;
inline constexpr std::size_t DEFERRED_FRAMES = 128;  // the longest run a deferring section holds

// Live flag bits.
inline constexpr std::uint8_t LIVE_SPEED = 1;
inline constexpr std::uint8_t LIVE_PRESSURE = 2;
inline constexpr std::uint8_t LIVE_POSITION = 4;

// A generator's draw `r` as a fraction of its range, r / (2^32 - 1).
double fraction(std::uint32_t r);

// Per-note settings, one field per document key; a plain value, zero until filled.
struct Profile {
  std::uint64_t players = 0;
  float position = 0.0f;       // bow distance from the bridge, fraction of the string
  float pressure = 0.0f;       // 0 airy, 1 pressed
  float speed = 0.0f;          // the note's loudness
  float attack = 0.0f;         // seconds for the bow to reach its speed
  float bite = 0.0f;           // onset force as a multiple of the settled force
  float settle = 0.0f;         // how much later than the speed the force arrives, in attacks
  float release = 0.0f;        // seconds for the bow to stop after the key up
  float vibrato_rate = 0.0f;   // Hz
  float vibrato_depth = 0.0f;  // cents
  float vibrato_delay = 0.0f;  // seconds
  float detune = 0.0f;         // players' tuning spread, cents
  float stagger = 0.0f;        // players' onset spread, seconds
  float noise = 0.0f;          // bow-hair roughness
  float brightness = 0.0f;     // bridge low-pass corner in harmonics
  float loss = 0.0f;           // bridge loss per reflection
  float body = 0.0f;           // body size as a frequency scale
  float bow_change = 0.0f;     // seconds per stroke; 0 is one stroke
  float level = 0.0f;
  float width = 0.0f;  // bow width as a fraction of the string; above 0 three contact points

  bool valid() const;
};

// A value moved linearly over the oversampled steps of a control block.
struct Ramp {
  double value = 0.0;
  double increment = 0.0;
};

// One bowed string: a waveguide of two rings either side of the bow.
struct Player {
  explicit Player(std::size_t capacity);

  // Power-of-two rings, each followed by GUARD copies of its first samples.
  std::vector<float> bridge_ring;
  std::vector<float> nut_ring;
  std::size_t mask = 0;
  std::size_t write = 0;
  // Until the writes of a note's first pass reach it: from `write` up to here the rings hold an
  // earlier note's samples, which read as silence and are cleared before a step could read them.
  std::size_t unset = 0;

  // Drawn at the start of a note.
  double detune_factor = 1.0;
  double start_delay = 0.0;  // seconds
  double vibrato_rate = 0.0;
  double vibrato_depth = 0.0;
  double vibrato_phase = 0.0;  // radians
  double speed_factor = 1.0;
  double force_factor = 1.0;
  double stroke_period = 0.0;  // seconds
  double stroke_offset = 0.0;  // seconds
  double wobble_rate = 0.0;
  double wobble_phase = 0.0;

  double bridge_filter = 0.0;
  double noise = 0.0;  // low-passed
  std::array<double, 3> sliding{};  // per contact; 0 while sticking
  std::array<double, 3> jump{};     // smoothed velocity jump per contact
  double smoothing = 1.0;
  double noise_scale = 1.0;
  // Between the three contacts: towards the nut and towards the bridge, per gap.
  std::array<std::array<float, GAP>, 4> gaps{};
  std::uint32_t gap_write = 0;
  Ramp velocity;
  Ramp force;
  Ramp nut_length;     // oversampled samples
  Ramp bridge_length;  // oversampled samples
};

// The body's resonators as arrays, so that they step side by side.
struct Body {
  alignas(32) std::array<double, MODES> c1{};
  alignas(32) std::array<double, MODES> c2{};
  alignas(32) std::array<double, MODES> gain{};
  alignas(32) std::array<double, MODES> y1{};
  alignas(32) std::array<double, MODES> y2{};
  biquad::Biquad highpass;
  double x1 = 0.0, x2 = 0.0;  // the last two inputs
};

struct Live {
  float speed = 0.0f;
  float pressure = 0.0f;
  float position = 0.0f;
  std::uint8_t flags = 0;
};

struct Frame {
  float mono = 0.0f;
  float side = 0.0f;
};

struct Lanes;

// A player's bow and length targets for the coming control block, before bow changes and release.
struct Aim {
  double velocity = 0.0, force = 0.0;
  double nut = 0.0, bridge = 0.0;  // oversampled samples
  double smoothing = 1.0;
  double noise_scale = 1.0;  // of the bow noise, at this force
};

// One note's section of players and its two bodies; reused from note to note.
struct Section {
  explicit Section(double rate);

  // Starts a note at `frequency` Hz with its onset in seconds on the engine clock; the profile is valid.
  void start(const Profile& profile, double frequency, double onset);
  // One frame at engine time `now`. Silent until started.
  Frame sample(double now);
  // The frames of engine frames `frame` .. `frame + count` (at `engine_rate`): each frame's mono
  // part added to `mono`, its side part written to `side`; what as many `sample` calls give.
  void render(std::uint64_t frame, double engine_rate, std::size_t count, float* mono, float* side);
  void set_live(const Live& live);
  // Marks the key up; only the first finite time counts.
  void release(double time);
  std::uint16_t render_cost() const;
  // From here on `render` only notes its frames, to be rendered by `flush` or, beside other
  // sections, by `Pool::render_deferred`; the outputs are written then. Whatever else moves the
  // section renders the noted frames first, so every frame comes out as rendered at once.
  void defer();
  // Renders the noted frames alone.
  void flush();
  // Player `player`'s aim for the control block that ends at `block_end`, evaluated directly,
  // one player at a time (control evaluates four at a time).
  Aim aim(std::size_t player, double block_end) const;

  bool started = false;
  Profile profile;
  bool released = false;
  double release_time = 0.0;
  std::array<Player, MAX_PLAYERS> players;
  double rate = 0.0;
  double frequency = 440.0;
  double onset = 0.0;
  std::array<Body, 2> bodies{};
  std::uint32_t contacts = 1;
  std::uint32_t spacing = 1;
  Live live;  // targets and the flags still gliding
  double keep_bridge = 0.0;         // 1 - loss
  double keep_nut = 0.0;            // 1 - loss / 3
  double bridge_coefficient = 0.0;  // of the bridge low-pass
  double inverse_brightness = 1.0;  // 1 / k
  float bend = 0.0f;                // semitones, written by the voice every frame
  std::uint32_t random = 1;
  std::uint32_t countdown = 0;
  std::uint32_t oversampling = 1;
  std::uint64_t changes = 0;  // starts and glides, which move what control reads of the section

 private:
  friend struct Lanes;
  friend struct Pool;
  // Frames noted while deferring: one run of the engine clock and of the outputs.
  struct Noted {
    std::uint64_t frame = 0;
    std::size_t count = 0;
    double rate = 0.0;
    float* mono = nullptr;
    float* side = nullptr;
    float bend = 0.0f;
  };
  bool deferring = false;
  Noted noted;
  alignas(32) std::array<double, 2 * DEFERRED_FRAMES> channels{};  // body inputs of a run beside others

  void brighten();
  void control(double now);
  // Control in its parts: the live values' glide (the end of the block returned), and the
  // players' ramps towards their aims.
  double glide(double now);
  void move(std::uint8_t gliding);  // the glide of the live values flagged in `gliding`
  void steer(double block_end, const std::array<Aim, MAX_PLAYERS>& aims);
  double draw();
  std::size_t run(double now, std::size_t count, float* mono, float* side);
};

// One section per engine voice slot.
struct Batch;

struct Pool {
  Pool(std::size_t count, double rate);
  ~Pool();
  Pool(Pool&&) noexcept;

  std::size_t size() const { return sections.size(); }
  Section& operator[](std::size_t slot) { return sections[slot]; }

  // Renders what every deferring section noted, the players of sections on the same frames
  // stepped side by side in the lanes of shared packs, and ends the deferral.
  void render_deferred();

  std::vector<Section> sections;

 private:
  std::unique_ptr<Batch> batch;
};

}  // namespace tesk::bowed
