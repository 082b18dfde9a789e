#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/chain/sidechain.h"
#include "dsp/fatal.h"
#include "dsp/chain/util.h"

namespace tesk::chain::limiter {

// The chain builds its limiter with this look-ahead.
inline constexpr double CHAIN_LOOKAHEAD = 0.0015;

// Look-ahead frames plus the interpolators' centre.
std::uint64_t latency_frames(double lookahead_seconds, double rate);

// Fractional-delay kernels for positions 15.25, 15.5 and 15.75 of a 32-sample window.
using Kernel = std::array<float, 32>;
using Kernels = std::array<Kernel, 3>;
Kernels kernels();

// The true-peak estimate of a stereo frame: the largest magnitude among each channel's window
// samples 15 and 16 and its three interpolated values, NaN skipped; 0 when all are NaN. A window
// is 32 samples, oldest first: the 31 read from `left` or `right` and then the newest one, given
// apart so that it need not be stored before the window is read (a store the window's load
// overlaps would stall it); element 31 of each pointer is readable but ignored. Each dot product
// is summed in eight lanes (lane i takes taps i, i + 8, i + 16, i + 24 in that order), the lanes
// then pairwise as ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)), so every variant gives the same bits.
using PeakFinder = float (*)(const float* left, const float* right, Frame newest, const Kernels& kernels);
float true_peak_sse2(const float* left, const float* right, Frame newest, const Kernels& kernels);
// Only where `avx_supported()`.
float true_peak_avx(const float* left, const float* right, Frame newest, const Kernels& kernels);
bool avx_supported();
// The widest variant this processor runs.
PeakFinder peak_finder();

// Each channel's last 32 samples, each stored twice, so that any window is contiguous.
using History = std::array<std::array<float, 64>, 2>;
// The gains `n` frames require, interleaved samples `samples` following `history` at `index`:
// `ceiling` over the frame's estimate where the estimate is above it, else 1; each frame's window
// is read before its samples join the history. As a `PeakFinder` of the same width on each frame,
// without a call per frame. Returns the index after the last frame.
using Estimator = std::size_t (*)(History& history, std::size_t index, const float* samples, std::size_t n,
                                  double ceiling, const Kernels& kernels, double* required);
std::size_t estimates_sse2(History& history, std::size_t index, const float* samples, std::size_t n, double ceiling,
                           const Kernels& kernels, double* required);
// Only where `avx_supported()`.
std::size_t estimates_avx(History& history, std::size_t index, const float* samples, std::size_t n, double ceiling,
                          const Kernels& kernels, double* required);
Estimator estimator();

// The smallest value pushed over the last `span` stamps, in amortised constant time.
class MinWindow {
 public:
  explicit MinWindow(std::size_t span);
  // Pushes `value` with `stamp` and returns the minimum of the window ending there. Inline: a
  // call would spill the limiter's recursions around it every frame.
  double push(double value, std::uint64_t stamp) {
    const std::size_t capacity = values_.size();
    double* const values = values_.data();
    std::uint64_t* const stamps = stamps_.data();
    // In locals, which the stamps' stores cannot alias.
    std::size_t head = head_, length = length_;
    // head < capacity and length <= capacity, so one subtraction wraps any position.
    auto at = [capacity](std::size_t i) { return i >= capacity ? i - capacity : i; };
    while (length > 0 && value <= values[at(head + length - 1)]) --length;
    if (length == capacity) fatal("internal error: index out of range");
    const std::size_t back = at(head + length);
    values[back] = value;
    stamps[back] = stamp;
    ++length;
    while (stamp >= stamps[head] + span_) {
      head = at(head + 1);
      --length;
    }
    head_ = head;
    length_ = length;
    return values[head];
  }
  // As `push` when no value of the window is below `value`: the window then holds it alone.
  void restart(double value, std::uint64_t stamp) {
    head_ = 0;
    length_ = 1;
    values_[0] = value;
    stamps_[0] = stamp;
  }
  void clear() { head_ = length_ = 0; }

 private:
  std::vector<double> values_;
  std::vector<std::uint64_t> stamps_;
  std::size_t head_ = 0, length_ = 0;
  std::uint64_t span_;
};

// A true-peak limiter: estimates inter-sample peaks, holds the required gain over the
// look-ahead, releases it exponentially and ramps into it with a moving average, so the delayed
// signal leaves at or below the ceiling.
class Limiter {
 public:
  static constexpr std::size_t CEILING_DB = 0, RELEASE = 1, PUSH_DB = 2;

  // Needs the ceiling and release; the push is 0 when the list stops there.
  static Limiter with_lookahead(std::span<const double> values, double rate, double lookahead_seconds);
  Limiter(std::span<const double> values, double rate) : Limiter(with_lookahead(values, rate, CHAIN_LOOKAHEAD)) {}

  Frame process(Frame input);
  void process_frames(std::span<Frame> frames);
  void set(std::size_t index, double value);
  void reset();
  // Holds a delay line and a gain that may still be recovering.
  static constexpr bool rests() { return false; }
  std::uint64_t tail_frames() const { return 512; }
  std::uint64_t latency() const { return lookahead_ + 15; }

 private:
  Limiter(std::size_t lookahead, double rate, double ceiling, double release, double push);
  void control();
  // Frames between two control ticks, at most 16.
  void piece(std::span<Frame> frames);
  // The largest level of the newest pieces that cover the 31 stored samples a window of the next
  // frame starts with.
  float older_level() const;

  std::size_t lookahead_;  // d
  MinWindow window_;
  std::vector<double> average_;
  std::vector<Frame> delay_;
  double rate_;
  util::Smooth ceiling_, release_, push_;
  // Set by a new target, cleared once every value sits on its target: a tick before then has
  // nothing to advance.
  bool gliding_ = false;
  double ceiling_gain_ = 1.0, release_coefficient_ = 0.0;
  Kernels kernels_;
  Estimator estimates_;
  // No estimate can exceed the largest window magnitude times this, rounding included.
  double peak_bound_;
  // Consecutive frames whose required gain and limiting gain were both exactly 1. Past the
  // look-ahead the minimum window and the average hold nothing else, so a frame that needs no
  // reduction passes without their arithmetic.
  std::uint64_t unity_frames_ = 0;
  // Consecutive frames whose required gain was exactly 1. Once they span the minimum window it
  // holds nothing else, and its minimum is 1 without a push.
  std::uint64_t ones_ = 0;
  // The largest magnitude of each recent piece (NaN as unbounded) and its length, oldest first
  // from the index; kept apart from the history, whose reads would wait on its latest stores.
  struct Recent {
    float level;
    std::uint32_t frames;
  };
  static constexpr Recent QUIET{0.0f, 32};  // as after a reset: silence
  std::array<Recent, 32> recent_;
  std::size_t recent_index_ = 0;
  // At least the largest magnitude of the 31 stored samples a window of the next frame starts
  // with, and the frames since it was last taken from the pieces.
  float older_ = 0.0f;
  std::uint32_t since_ = 0;
  History history_{};
  std::size_t history_index_ = 0;
  // False once pieces that read no window have left their samples out of the history; the delay
  // line holds them, as long as it holds a window's worth besides a piece.
  bool history_current_ = true;
  // The history's samples again from the delay line, which already holds the `piece` frames of
  // the piece that asks.
  void restore_history(std::size_t piece);
  double gain_ = 1.0;  // limiting gain before the average
  std::size_t average_index_ = 0;
  double average_sum_;
  std::size_t delay_index_ = 0;
  std::uint64_t frame_ = 0;
  double output_gain_ = 1.0;
  float push_gain_ = 1.0f;
  std::uint32_t countdown_ = 0;
};

}  // namespace tesk::chain::limiter
