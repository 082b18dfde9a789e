/*
 * Answers for the string model with failure: both factories return NotPrepared, and the members
 * that would need a built bank or state end the process through one shared call.
 */
#include "dsp/ice/ice.h"

#include "dsp/fatal.h"

namespace tesk::ice {

namespace {
// Being noreturn lets the value-returning members below end without a return statement.
[[noreturn]] void unbuilt() { fatal("internal error: string model not built"); }
}  // namespace

bool StringProfile::valid() const { return false; }

std::expected<Bank, Error> Bank::create(const blocks::NoiseBurst&, double) {
  return std::unexpected(Error::NotPrepared);
}

const blocks::NoiseBurst& Bank::burst() const { unbuilt(); }
std::span<const float> Bank::samples() const { unbuilt(); }

std::expected<State, Error> State::create(const StringProfile&, double) { return std::unexpected(Error::NotPrepared); }

float State::noise(std::span<const float>, std::uint64_t, bool, double, float) { unbuilt(); }
float State::mix(std::span<const float, 11>, double) const { unbuilt(); }
float State::process(const Bank&, float, double) { unbuilt(); }

}  // namespace tesk::ice
