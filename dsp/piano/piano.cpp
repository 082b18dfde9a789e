/*
 * Refuses sampled notes with ordinary results, a false `valid` and `NotPrepared` from both `State`
 * factories, while the calls that retain, play or release samples end in `fatal`.
 */
#include "dsp/piano/piano.h"

#include "dsp/fatal.h"

namespace tesk::piano {

namespace {
[[noreturn]] void unbuilt() { fatal("internal error: sampled piano model not built"); }
}  // namespace

bool SampledProfile::valid() const { return false; }

std::expected<State, Error> State::pending_profile(const SampledProfile&, double, double) {
  return std::unexpected(Error::NotPrepared);
}

std::expected<State, Error> State::with_profile(resources::Bank&, std::uint64_t, const SampledProfile&, double,
                                                double) {
  return std::unexpected(Error::NotPrepared);
}

// A `State` can still be default-constructed without a factory, and these calls on it are fatal,
// whereas the header's `ended`, `holds_samples` and `activity` answer false or 0.
std::uint8_t State::retain(resources::Bank&) { unbuilt(); }
void State::release(resources::Bank&) { unbuilt(); }
std::uint8_t State::bend(double) { unbuilt(); }
std::expected<std::pair<float, float>, Error> State::sample(resources::Bank&, const ModalVoice&) { unbuilt(); }

namespace resources {
std::optional<DrumSample> Bank::drum_sample(std::uint32_t, std::uint16_t) const { unbuilt(); }
std::uint8_t Bank::retain_one(std::uint32_t, std::uint16_t) { unbuilt(); }
void Bank::release_one(std::uint32_t, std::uint16_t) { unbuilt(); }
}  // namespace resources

}  // namespace tesk::piano
