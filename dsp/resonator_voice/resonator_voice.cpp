/*
 * Rejects resonator notes before they reach a slot: the profile is invalid, and neither a `Chain`
 * nor a `Pool` can be created. Slot and pool operations end in `fatal`, so callers must act on
 * those refusals first.
 */
#include "dsp/resonator_voice/resonator_voice.h"

#include "dsp/fatal.h"

namespace tesk::resonator_voice {

namespace {
[[noreturn]] void unbuilt() { fatal("internal error: resonator piano model not built"); }
}  // namespace

bool ResonatorProfile::valid() const { return false; }
// Key 60.0, like any other, gives {false, 255}; 255 is also what `State::key` holds for a key off
// the piano.
std::pair<bool, std::uint8_t> ResonatorProfile::key(double) const { return {false, 255}; }

std::expected<Chain, Error> Chain::create(const ResonatorProfile&, double) {
  return std::unexpected(Error::NotPrepared);
}

void Slot::stop() { unbuilt(); }
void Slot::release(std::pair<float, float>) { unbuilt(); }
void Slot::bend(float) { unbuilt(); }
// Even the queries are fatal rather than false, so asking is not a harmless probe.
bool Slot::is_active() const { unbuilt(); }
bool Slot::holds(std::uint64_t) const { unbuilt(); }
std::pair<float, float> Slot::take() { unbuilt(); }
std::size_t Slot::room() const { unbuilt(); }
void Slot::render(std::uint64_t, std::size_t) { unbuilt(); }

std::expected<Pool, Error> Pool::create(std::size_t, double) { return std::unexpected(Error::NotPrepared); }

Slot& Pool::slot(std::size_t) { unbuilt(); }
void Pool::start(std::size_t, const resonator_piano::Tables*, bool, std::uint8_t, std::uint32_t,
                 const ResonatorProfile&, const Chain&) {
  unbuilt();
}
bool Pool::is_active(std::size_t) const { unbuilt(); }
void Pool::relift(std::size_t) { unbuilt(); }
bool Pool::absorb(std::size_t, std::size_t, float) { unbuilt(); }

void State::apply_damper(Slot&, std::uint8_t) { unbuilt(); }

}  // namespace tesk::resonator_voice
