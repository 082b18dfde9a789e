#pragma once

// The resonator piano family as the engine and the voice reach it. The piano model is not built
// yet: its profiles are refused and its pool cannot be prepared.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "dsp/error.h"

namespace tesk::resonator_piano {
// The validated per-key piano tables; the engine compares them by identity only.
class Tables;
}  // namespace tesk::resonator_piano

namespace tesk::resonator_voice {

struct Lowpass {
  double cutoff = 0.0;
  double q = 0.0;
};

struct ResonatorProfile {
  std::optional<Lowpass> lowpass;
  double attack = 0.0;
  double gain = 0.0;
  double release = 0.0;
  double sympathy = 0.0;  // above 0 the open strings ring with the voice
  double hold = 0.0;      // the open strings' hold level
  float damper = 0.0f;
  float lift = 0.0f;

  bool valid() const;
  // Whether a MIDI key lies on the piano, and its index.
  std::pair<bool, std::uint8_t> key(double key) const;
};

// One note's filters.
class Chain {
 public:
  static std::expected<Chain, Error> create(const ResonatorProfile& profile, double rate);

 private:
  Chain() = default;
};

// One engine slot's piano voice with its filters and its cache of rendered frames.
class Slot {
 public:
  void stop();
  void release(std::pair<float, float> damper);
  void bend(float semitones);
  bool is_active() const;

  // Whether the cache holds the frame; then `take` serves it.
  bool holds(std::uint64_t frame) const;
  std::pair<float, float> take();
  // Frames the voice can render before its own housekeeping block ends.
  std::size_t room() const;
  // Renders `count` frames from `frame` through the slot's filters into the cache.
  void render(std::uint64_t frame, std::size_t count);
};

class Pool {
 public:
  static std::expected<Pool, Error> create(std::size_t voices, double rate);

  std::size_t size() const { return 0; }
  Slot& slot(std::size_t index);
  void start(std::size_t index, const resonator_piano::Tables* tables, bool on_piano, std::uint8_t key,
             std::uint32_t seed, const ResonatorProfile& profile, const Chain& chain);
  bool is_active(std::size_t index) const;
  void relift(std::size_t index);
  bool absorb(std::size_t into, std::size_t from, float gain);

 private:
  Pool() = default;
};

// The engine's record of a resonator-piano voice, kept inside the voice.
struct State {
  std::optional<std::uint64_t> release_frame;  // the pending key-up
  std::pair<float, float> damper{};            // handed to the slot at the key-up
  float bend = 0.0f;                           // the bend last applied, semitones
  std::uint32_t successor = 0;                 // a newer strike of the same key
  bool has_successor = false;
  std::uint8_t bank = 255;                     // open-string bank, 255 none
  std::uint8_t key = 255;                      // key index, 255 off the piano
  bool stopped = false;
  bool dampers_down = false;
  bool skip = false;
  bool restruck = false;
  bool stop_pending = false;
  bool damper_pending = false;

  // A superseding strike's damper event: 0 the damper fell, 1 stopped.
  void apply_damper(Slot& slot, std::uint8_t kind);
};

}  // namespace tesk::resonator_voice
