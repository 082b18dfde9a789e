#pragma once

namespace tesk {

// Ends the process for an invariant that cannot fail with the data as delivered.
[[noreturn]] void fatal(const char* message) noexcept;

}  // namespace tesk
