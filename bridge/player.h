#pragma once

// The engine object behind the C handle: the voice engine, the live plans, one bus per patch,
// 32 key slots and the render loop with its tail.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bridge/bus.h"
#include "dsp/engine.h"
#include "instrument/live.h"

namespace tesk::player {

inline constexpr std::size_t KEYS = 32;
inline constexpr std::size_t CHANNELS = 16;
inline constexpr std::size_t STACK = 128;
inline constexpr std::uint64_t NO_DEADLINE = std::numeric_limits<std::uint64_t>::max();

struct Key {
  bool mono = false;
  std::array<std::uint8_t, STACK> stack{};  // oldest first
  std::size_t depth = 0;
  std::uint64_t deadline = NO_DEADLINE;  // engine frame at which the key is freed
  VoiceParams start;
  VoiceId id = 0;
  bool held = true;
  bool released = false;
  std::uint8_t channel = 0;
  std::uint8_t note = 0;

  bool stacks(std::uint8_t n) const;
};

class Player {
 public:
  // Absent for a rate outside 22050..192000 Hz or any failure while building.
  static std::unique_ptr<Player> create(double rate);

  // One three-byte MIDI channel message.
  void event(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
  void release(std::uint8_t channel, bool by_note, std::uint8_t note);
  // Stops every key at once and clears sustain, bends and the current bus's processing state.
  void reset();
  // Ignored for an index out of range or equal to the current patch.
  void select(std::uint32_t patch);
  void controls(float pad_x, float pad_y, float knob1, float knob2, float knob3);
  // Writes both buffers completely; they have the same length and never alias.
  void render(std::span<float> left, std::span<float> right);

  std::uint32_t latency() const { return latency_; }
  std::size_t current() const { return current_; }
  double rate() const { return rate_; }
  std::uint64_t tail() const { return tail_; }
  const std::array<std::optional<Key>, KEYS>& keys() const { return keys_; }
  const Bus& bus(std::size_t patch) const { return buses_.at(patch); }
  std::size_t bus_count() const { return buses_.size(); }
  const InstrumentEngine& engine() const { return *engine_; }
  const live::Plans& plans() const { return plans_; }

 private:
  Player(double rate, std::unique_ptr<InstrumentEngine> engine);

  void note_on(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity);
  void sweep();
  void sustain(std::uint8_t channel, bool down);
  void bend_keys(std::uint8_t channel, double value);
  // Moves a mono key's voice to the note; false when the glide is refused.
  bool glide(Key& key, std::uint8_t note);
  // The current patch's compiled instrument, when its plan is installed.
  const compile::CompiledInstrument* instrument() const;
  void push_drawbars();
  std::uint64_t clock() const;
  bool patch_is(std::string_view id) const;

  double rate_;
  std::unique_ptr<InstrumentEngine> engine_;
  live::Plans plans_;
  std::vector<Bus> buses_;
  std::array<std::optional<Key>, KEYS> keys_;
  std::size_t current_ = 0;
  std::array<bool, CHANNELS> sustain_{};
  std::array<double, CHANNELS> bend_{};
  std::uint64_t tail_ = 0;
  std::uint64_t tail_length_;
  float fade_length_;
  std::uint32_t latency_ = 0;
  VoiceId last_id_ = 0;
  float pending_onset_ = 0.0f;
  // No key has come due since the last sweep: only rendering and deadlines end keys the player
  // does not end itself, so a chord's note-ons sweep once.
  bool swept_ = false;
};

}  // namespace tesk::player
