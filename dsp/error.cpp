/*
 * Turns an error kind into its fixed texts, and a status byte back into an error. Both text
 * lookups index one table by the enum's number, and a number outside the known kinds ends the
 * process through fatal.
 */
#include "dsp/error.h"

#include <array>

#include "dsp/fatal.h"

namespace tesk {
namespace {

struct Text {
  std::string_view name;
  std::string_view message;
};

// Row order must follow the enum's numbers: UnknownVoice = 5 reads the sixth row. Too few rows
// would still compile and leave empty texts.
constexpr std::array<Text, ERROR_KINDS> TEXTS = {{
    {"InvalidSampleRate", "sample rate must be finite and positive"},
    {"InvalidParameter", "voice parameters must be finite"},
    {"StartInPast", "voice onset precedes the engine clock"},
    {"DuplicateVoice", "voice id already exists"},
    {"Capacity", "preallocated voice capacity exhausted"},
    {"UnknownVoice", "unknown voice id"},
    {"UnequalChannels", "output channels must have equal length"},
    {"NotPrepared", "instrument waveform tables must be prepared before starting a voice"},
    {"PreparationAfterStart", "waveform preparation must occur before rendering starts"},
}};

const Text& text(Error error) noexcept {
  const auto index = static_cast<std::size_t>(error);
  if (index >= TEXTS.size()) fatal("internal error: engine error kind out of range");
  return TEXTS[index];
}

}  // namespace

std::string_view message(Error error) noexcept { return text(error).message; }

std::string_view debug_name(Error error) noexcept { return text(error).name; }

std::optional<Error> error_from_status(std::uint8_t status) noexcept {
  if (status == STATUS_SUCCESS) return std::nullopt;
  // Success is tested first because 255 would fail this check too; 9 to 254 end the process.
  if (status >= ERROR_KINDS) fatal("internal error: status byte out of range");
  return static_cast<Error>(status);
}

}  // namespace tesk
