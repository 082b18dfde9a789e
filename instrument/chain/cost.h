#pragma once

// Chain prices in hundredths of a budget unit; one unit stands for 6.25 ns of processing per bus
// sample.

#include <cstdint>
#include <optional>

#include "dsp/chain/kind.h"
#include "instrument/chain/compiled.h"

namespace tesk::chain {

inline constexpr double kNanosecondsPerUnit = 6.25;
// The extra price of an oversampling-2 saturation driven past 12 dB: it then costs what
// oversampling 4 does.
inline constexpr std::uint32_t kHotSaturation = 4200;
inline constexpr double kHotDriveDb = 12.0;

// The strings of a string resonance over the keys lowest, lowest + step, ... up to highest:
// none unless both keys lie in 21..=108, highest >= lowest, the step is 1 or 2 and the span
// holds at most 48 strings.
std::optional<unsigned> resonance_strings(std::uint8_t lowest, std::uint8_t highest, std::uint8_t step);

// The price of one block by its kind and settings; the impulse source matters only to an
// impulse reverb (inline samples are priced by length, a file or none at a flat rate).
std::uint32_t block_cost(const Kind& kind, const ImpulseSource* impulse);

}  // namespace tesk::chain
