/*
 * Turns drum requests away at the entry points: validation answers false and `Pool::create`
 * returns `NotPrepared`, both of which a caller can handle. The voice and pool operations behind
 * them go to `fatal` instead of returning a silent result.
 */
#include "dsp/percussion_voice/percussion_voice.h"

#include "dsp/fatal.h"

namespace tesk {

namespace {
[[noreturn]] void unbuilt() { fatal("internal error: drum model not built"); }
}  // namespace

namespace percussion {
void PercussionVoice::clear() { unbuilt(); }
void PercussionVoice::fade_out() { unbuilt(); }
std::pair<float, float> PercussionVoice::sample(bool) { unbuilt(); }
float PercussionVoice::remaining() const { unbuilt(); }
}  // namespace percussion

namespace percussion_voice {
bool PercussionProfile::valid() const { return false; }

// `Pool`'s constructor is private and this factory yields only the error, so callers get no pool
// to start or admit on.
std::expected<Pool, Error> Pool::create(std::size_t, double) { return std::unexpected(Error::NotPrepared); }

void Pool::start(std::size_t, const PercussionProfile&, bool, std::uint32_t) { unbuilt(); }
std::uint64_t Pool::admit(std::uint64_t) { unbuilt(); }
percussion::PercussionVoice& Pool::voice(std::size_t) { unbuilt(); }
}  // namespace percussion_voice

}  // namespace tesk
