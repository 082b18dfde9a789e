#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/chain/sidechain.h"
#include "dsp/chain/util.h"

namespace tesk::chain::limiter {

// The chain builds its limiter with this look-ahead.
inline constexpr double CHAIN_LOOKAHEAD = 0.0015;

// Look-ahead frames plus the interpolators' centre.
std::uint64_t latency_frames(double lookahead_seconds, double rate);

// Fractional-delay kernels for positions 15.25, 15.5 and 15.75 of a 32-sample window.
using Kernel = std::array<float, 32>;
std::array<Kernel, 3> kernels();

// The smallest value pushed over the last `span` stamps, in amortised constant time.
class MinWindow {
 public:
  explicit MinWindow(std::size_t span);
  // Pushes `value` with `stamp` and returns the minimum of the window ending there.
  double push(double value, std::uint64_t stamp);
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
  void set(std::size_t index, double value);
  void reset();
  // Holds a delay line and a gain that may still be recovering.
  static constexpr bool rests() { return false; }
  std::uint64_t tail_frames() const { return 512; }
  std::uint64_t latency() const { return lookahead_ + 15; }

 private:
  Limiter(std::size_t lookahead, double rate, double ceiling, double release, double push);
  void control();
  float true_peak() const;

  std::size_t lookahead_;  // d
  MinWindow window_;
  std::vector<double> average_;
  std::vector<Frame> delay_;
  double rate_;
  util::Smooth ceiling_, release_, push_;
  double ceiling_gain_ = 1.0, release_coefficient_ = 0.0;
  std::array<Kernel, 3> kernels_;
  std::array<std::array<float, 64>, 2> history_{};  // each sample twice, so any window is contiguous
  std::size_t history_index_ = 0;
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
