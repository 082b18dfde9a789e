#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace tesk {

// The engine's one error type. The numbers double as status bytes, where 255 means success.
enum class Error : std::uint8_t {
  InvalidSampleRate = 0,
  InvalidParameter = 1,
  StartInPast = 2,
  DuplicateVoice = 3,
  Capacity = 4,
  UnknownVoice = 5,
  UnequalChannels = 6,
  NotPrepared = 7,
  PreparationAfterStart = 8,
};

inline constexpr std::size_t ERROR_KINDS = 9;
inline constexpr std::uint8_t STATUS_SUCCESS = 255;

// Display form: the kind's fixed message.
std::string_view message(Error error) noexcept;
// Diagnostic form: the kind's name.
std::string_view debug_name(Error error) noexcept;

constexpr std::uint8_t status(Error error) noexcept { return static_cast<std::uint8_t>(error); }

template <class T>
constexpr std::uint8_t status(const std::expected<T, Error>& result) noexcept {
  return result ? STATUS_SUCCESS : status(result.error());
}

// Absent for success; a byte that is neither success nor a kind stops the process.
std::optional<Error> error_from_status(std::uint8_t status) noexcept;

}  // namespace tesk
