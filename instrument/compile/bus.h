#pragma once

// The fixed processing of an instrument's patch bus before its effect chain: input gain, an
// optional lowpass pair, the bus compressor and the output trim.

#include <expected>
#include <optional>
#include <string>

#include "dsp/biquad.h"
#include "dsp/compressor.h"
#include "dsp/error.h"
#include "instrument/json.h"

namespace tesk::compile {

// The resonance of the bus lowpass, in dB as every lowpass of the engine takes it.
inline constexpr double kBusLowpassQ = 1;

// The organ's scanner chorus and rotary cabinet, which play on the tonewheel voice's own outputs
// rather than on the bus.
struct BusCabinet {
  std::string path;  // of the "scanner_chorus" block
  bool operator==(const BusCabinet&) const = default;
};

struct BusProfile {
  std::optional<double> lowpass;  // cutoff in Hz
  double gain = 1;
  double trim = 1;
  compressor::Parameters compressor;
  std::optional<BusCabinet> cabinet;

  // The coefficients both filters of the bus lowpass pair run with; absent without a lowpass.
  std::expected<std::optional<biquad::Coefficients>, Error> lowpass_coefficients(double rate) const;

  bool operator==(const BusProfile&) const = default;
};

// Reads the root's "bus".
json::Result<BusProfile> bus_profile(json::Node bus);

}  // namespace tesk::compile
