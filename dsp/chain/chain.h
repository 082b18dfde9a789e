#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/chain/block.h"
#include "dsp/chain/kind.h"
#include "dsp/chain/spec.h"

namespace tesk::chain {

// Chain-wide switch: while false no chain starts to rest. Read on the audio thread, may be written
// from any other.
extern std::atomic<bool> RESTING;
void set_resting(bool on);

// One block with its wet/dry mix, on/off fade and latency-aligned dry path.
struct Slot {
  Block block;
  double mix;
  double mix_target;
  double mix_coefficient;
  std::uint64_t latency;
  std::uint64_t tail_count = 0;
  double mix_sin = 0.0;
  double mix_cos = 1.0;
  double mix_key;  // the mix the cached sine and cosine belong to, compared bit for bit
  std::vector<Frame> dry;
  std::size_t dry_index = 0;
  float fade = 1.0f;
  Field field;
  bool parallel;
  bool on = true;
  bool rested = false;
};

// Up to 24 effect slots run one stereo frame at a time. Only preparation allocates.
class Chain {
 public:
  static constexpr std::uint32_t REST_TEST_PERIOD = 128;

  static std::expected<Chain, ChainError> prepare(const ChainSpec& spec, double rate);

  Frame process(Frame frame, const KeyInputs& keys);
  // Frames in place, in order, one key record each: the same as one call per frame.
  void process_frames(std::span<Frame> frames, std::span<const KeyInputs> keys);
  // One frame through one slot: the fully-on path, or switching.
  static Frame slot_frame(Slot& slot, Frame frame, const KeyInputs& keys, std::uint64_t tail_frames,
                          float fade_step);
  // Consecutive frames through one slot, as `slot_frame` on each.
  static void slot_frames(Slot& slot, std::span<Frame> frames, std::span<const KeyInputs> keys,
                          std::uint64_t tail_frames, float fade_step);
  // One frame of a slot that is off, fading or rested.
  static Frame switching(Slot& slot, Frame frame, const KeyInputs& keys, std::uint64_t tail_frames,
                         float fade_step);

  std::uint64_t latency() const;
  void reset();
  bool rests() const;
  void idle();

  std::expected<void, ChainError> set(std::size_t index, double value);
  // The number of refused pairs.
  std::size_t apply(const ParamSet& set);

  std::optional<std::array<float, 9>> drawbar_levels() const;
  std::optional<BarMotor> bar_motor() const;
  bool has_field(Field field) const;
  std::optional<std::size_t> restless_block() const;
  // The new total tail in frames.
  std::uint64_t release_sources();

  // Fades a slot in or out from the next frame.
  void switch_slot(std::size_t slot, bool on);
  // Switches a slot off at once: from the next frame it passes its dry path.
  void cut_slot(std::size_t slot);

  std::uint64_t tail() const { return tail_; }
  std::optional<std::uint64_t> key_track() const { return key_track_; }
  double rate() const { return rate_; }
  std::span<const Slot> slots() const { return slots_; }
  std::span<const Address> addresses() const { return addresses_; }
  std::span<const double> values() const { return values_; }
  std::span<const std::uint64_t> tails() const { return tails_; }
  float fade_step() const { return fade_step_; }
  bool resting() const { return resting_; }
  std::uint32_t silent_frames() const { return silent_frames_; }

  template <class T>
  const T* state_if(std::size_t slot) const {
    if (slot >= slots_.size()) fatal("internal error: slot position past the chain");
    return slots_[slot].block.state_if<T>();
  }

  std::string debug_text() const;

 private:
  Chain() = default;
  static bool slot_rests(const Slot& slot);
  // Frames that pass the silence gate, through every slot and the output flush.
  void run(std::span<Frame> frames, std::span<const KeyInputs> keys);
  void wake();
  void retotal();

  std::optional<std::uint64_t> key_track_;
  std::vector<Slot> slots_;
  std::vector<Address> addresses_;
  std::vector<double> values_;
  std::vector<std::uint64_t> tails_;
  double rate_ = 0.0;
  std::uint64_t tail_ = 0;
  float fade_step_ = 0.0f;
  std::uint32_t silent_frames_ = 0;
  bool resting_ = false;
};

}  // namespace tesk::chain
