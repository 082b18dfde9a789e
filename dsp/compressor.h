#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "dsp/error.h"

namespace tesk::compressor {

struct Parameters {
  float threshold_db = 0.0f;  // dBFS
  float knee_db = 0.0f;       // width above the threshold
  float ratio = 1.0f;         // above the knee
  float attack = 0.0f;        // s; below 0.001 acts as 0.001
  float release = 0.0f;       // s, scales the program-dependent release

  // Every field inside its range; NaN fails.
  bool valid() const;

  friend bool operator==(const Parameters&, const Parameters&) = default;
};

struct Preset {
  std::string_view name;
  Parameters parameters;
};

inline constexpr Parameters SUITE{-14.0f, 12.0f, 2.0f, 0.025f, 0.2f};
inline constexpr Parameters RHODES{-12.0f, 12.0f, 4.0f, 0.001f, 0.15f};
inline constexpr std::array<Preset, 2> PRESETS{{{"suite", SUITE}, {"rhodes", RHODES}}};

std::optional<Parameters> preset(std::string_view name);

// The static curve: unity below the threshold, a soft segment up to the knee top, then a line
// of slope 1/ratio in dB. Levels are linear peaks.
struct Curve {
  float threshold_db = 0.0f;
  float b = 0.0f;  // threshold, linear
  float knee_db = 0.0f;
  float ratio = 1.0f;
  float e = 0.0f;  // knee top, linear
  float knee_top_db = 0.0f;
  float knee_top_out_db = 0.0f;  // the curve's output at the knee top
  float r = 0.0f;                // soft-knee constant

  // r is chosen so the soft segment meets the line with the line's slope.
  static Curve create(const Parameters& parameters);

  float soft(float x) const;
  float operator()(float x) const;
  // The output for a 0 dBFS peak.
  float full_scale() const;
};

using Frame = std::array<float, 2>;

// Whether a compressor keeps its gain meter. An owner that never reads it spares the logarithm of
// every applied gain and the meter's own recursion; the sound is the same.
enum class Metering : std::uint8_t { Kept, Off };

// The bus compressor: a peak detector on the undelayed input, gain applied to the input delayed
// by the look-ahead.
class Compressor {
 public:
  static constexpr std::size_t RING = 1024;

  // InvalidParameter for parameters out of range or a rate outside 8000..384000 Hz.
  static std::expected<Compressor, Error> create(const Parameters& parameters, double rate,
                                                 Metering metering = Metering::Kept);

  Frame process(Frame input);
  // Frames in place, as `process` on each.
  void process_frames(std::span<Frame> frames);
  // Clears the rings and the gain state and drops a staged parameter set.
  void reset();
  // Replaces the parameters at once and clears like `reset`; status 255, or 1 when invalid.
  std::uint8_t configure(const Parameters& parameters);
  // Stages the parameters for the next 128-frame boundary; status 255, or 1 when invalid.
  std::uint8_t set_parameters(const Parameters& parameters);

  // The look-ahead in frames, which is also the latency.
  std::size_t latency() const { return lookahead_; }
  const Parameters& parameters() const { return parameters_; }
  const Curve& curve() const { return curve_; }
  float makeup() const { return makeup_; }
  // The gain in dB, published every 128 frames; 0 without metering.
  float meter() const { return published_meter_; }

 private:
  Compressor() = default;
  void install(const Parameters& parameters);
  void block_coefficient();
  // Frames within one 32-frame block.
  void piece(std::span<Frame> frames);

  std::uint32_t pending_ = 0;
  Parameters staged_{};
  Curve curve_{};
  std::array<float, RING> left_{};
  std::array<float, RING> right_{};
  std::uint64_t read_ = 0;
  std::uint64_t write_ = 0;
  std::uint64_t lookahead_ = 0;
  std::uint64_t frame_ = 0;
  float rate_ = 0.0f;
  Parameters parameters_{};
  float makeup_ = 1.0f;

  float target_ = 0.0f;        // the detector's target gain, linear
  float gain_ = 1.0f;          // the gain in the sine-warped domain
  float warped_target_ = 0.0f;
  float coefficient_ = 0.0f;   // of the current 32-frame block
  // The bits of the target and gain the coefficient was last found for, under the parameters
  // since; absent after a reset or a parameter change.
  std::optional<std::uint64_t> coefficient_of_;
  float held_distance_ = -1.0f;  // the largest attack distance in dB
  float meter_ = 1.0f;
  float meter_coefficient_ = 0.0f;
  float published_meter_ = 0.0f;
  std::uint32_t sine_of_ = 0xFFFFFFFFu;  // bits of the gain last converted
  float sine_ = 0.0f;
  float sine_db_ = 0.0f;
  float release_floor_ = 0.0f;  // the detector's release factor for reductions up to 2 dB
  bool metered_ = true;
};

}  // namespace tesk::compressor
