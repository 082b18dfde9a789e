#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "dsp/chain/compressor.h"
#include "dsp/chain/dynamic_eq.h"
#include "dsp/chain/eq.h"
#include "dsp/chain/gain.h"
#include "dsp/chain/kind.h"
#include "dsp/chain/limiter.h"
#include "dsp/chain/spec.h"
#include "dsp/chain/width.h"
#include "dsp/fatal.h"

namespace tesk::chain {

// What an organ voice reads of a per-bar motor.
struct BarMotor {
  double phase;  // cycles
  double rate;   // Hz
  double depth;  // 0..1
};

// A running effect block: one state per kind, each kept in its own file.
//
// A kind's state provides `Frame process(Frame)` (or `process(Frame, const KeyInputs&)` when it
// reads the side-chain) and `void set(std::size_t param, double value)` for every parameter but the
// mix. It may add `void process_frames(std::span<Frame>)` (or with `std::span<const KeyInputs>`),
// frames in place, to spare a call per frame. It may provide `reset()`, `rests()`, `tail_frames()`, `idle()`, `drawbar_levels()`,
// `bar_motor()` and `release_sources()`; without them a block resets nothing, never rests, has a
// tail of 512 frames and offers none of the queries. A kind that never rests has no idle step.
//
// Adding a kind: its file, its state in `State`, and its constructor in block.cpp.
class Block {
 public:
  using State = std::variant<eq::Eq, dynamics::DynamicEq, dynamics::Compressor, limiter::Limiter, chorus::Width,
                             chorus::Gain>;

  static constexpr std::uint64_t DEFAULT_TAIL = 512;

  // Checks the kind's shape settings and builds its state; values are the block's full list.
  static std::expected<Block, ChainError> create(const Kind& kind, std::span<const double> values, double rate,
                                                 std::uint64_t seed);

  KindId kind() const { return kind_; }

  Frame process(Frame frame, const KeyInputs& keys) {
    return std::visit([&](auto& s) { return one_frame(s, frame, keys); }, state_);
  }

  // Frames in place, in order, one key record each: the same as one call per frame.
  void process_frames(std::span<Frame> frames, std::span<const KeyInputs> keys) {
    if (keys.size() != frames.size()) fatal("internal error: key records do not match the frames");
    std::visit(
        [&](auto& s) {
          if (frames.size() == 1)
            frames[0] = one_frame(s, frames[0], keys[0]);
          else if constexpr (requires { s.process_frames(frames, keys); })
            s.process_frames(frames, keys);
          else if constexpr (requires { s.process_frames(frames); })
            s.process_frames(frames);
          else
            for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = one_frame(s, frames[i], keys[i]);
        },
        state_);
  }

  void set(std::size_t param, double value) {
    std::visit([&](auto& s) { s.set(param, value); }, state_);
  }

  void reset() {
    std::visit(
        [](auto& s) {
          if constexpr (requires { s.reset(); }) s.reset();
        },
        state_);
  }

  bool rests() const {
    return std::visit(
        [](const auto& s) {
          if constexpr (requires { s.rests(); })
            return s.rests();
          else
            return false;
        },
        state_);
  }

  std::uint64_t tail_frames() const {
    return std::visit(
        [](const auto& s) -> std::uint64_t {
          if constexpr (requires { s.tail_frames(); })
            return s.tail_frames();
          else
            return DEFAULT_TAIL;
        },
        state_);
  }

  // One step of a resting block on silence.
  void idle() {
    std::visit(
        [](auto& s) {
          if constexpr (requires { s.idle(); })
            s.idle();
          else
            fatal("internal error: entered unreachable code: a block that never rests");
        },
        state_);
  }

  std::optional<std::array<float, 9>> drawbar_levels() const {
    return std::visit(
        [](const auto& s) -> std::optional<std::array<float, 9>> {
          if constexpr (requires { s.drawbar_levels(); })
            return s.drawbar_levels();
          else
            return std::nullopt;
        },
        state_);
  }

  // Present only while the block moves per bar.
  std::optional<BarMotor> bar_motor() const {
    return std::visit(
        [](const auto& s) -> std::optional<BarMotor> {
          if constexpr (requires { s.bar_motor(); })
            return s.bar_motor();
          else
            return std::nullopt;
        },
        state_);
  }

  // Lets the block's own noise die with its input; false for kinds without noise sources.
  bool release_sources() {
    return std::visit(
        [](auto& s) {
          if constexpr (requires { s.release_sources(); }) {
            s.release_sources();
            return true;
          } else {
            return false;
          }
        },
        state_);
  }

  template <class T>
  T* state_if() {
    return std::get_if<T>(&state_);
  }
  template <class T>
  const T* state_if() const {
    return std::get_if<T>(&state_);
  }

 private:
  Block(KindId kind, State state) : kind_(kind), state_(std::move(state)) {}

  template <class S>
  static Frame one_frame(S& s, Frame frame, const KeyInputs& keys) {
    if constexpr (requires { s.process(frame, keys); })
      return s.process(frame, keys);
    else
      return s.process(frame);
  }

  KindId kind_;
  State state_;
};

// The frames by which a slot of this kind delays both its wet and its dry path.
std::uint64_t latency_frames(const Kind& kind, double rate);

}  // namespace tesk::chain
