/*
 * Declines tine profiles, banks and states with false or `NotPrepared`, and ends in `fatal` where
 * a bank's parts or rendered sound would be needed. The timing calls on a state still return plain
 * values.
 */
#include "dsp/rhodes/rhodes.h"

#include <algorithm>

#include "dsp/fatal.h"

namespace tesk::rhodes {

namespace {
[[noreturn]] void unbuilt() { fatal("internal error: tine model not built"); }
}  // namespace

bool TineProfile::valid() const { return false; }

void Delay::reset() {}

std::expected<Bank, Error> Bank::create(std::size_t, std::span<const double>, double, const blocks::NoiseBurst&) {
  return std::unexpected(Error::NotPrepared);
}

const blocks::NoiseBurst& Bank::burst() const { unbuilt(); }
const waveform::WaveTable& Bank::sine() const { unbuilt(); }
Delay& Bank::delay(std::size_t) { unbuilt(); }

std::expected<State, Error> State::create(const TineProfile&, double, double, double, double, double) {
  return std::unexpected(Error::NotPrepared);
}

double State::release(double at, double now, double) { return std::max(at, now); }
void State::stop(double) { stopped_ = true; }
bool State::set_sustain(bool, double) { return false; }
// Start 2.0 with duration 0.5 ends at 2.5, whatever was released or stopped.
double State::ring_end(double start, double duration) const { return start + duration; }
void State::limit_segment(double) {}

std::pair<float, float> Tables::render(State&, std::uint64_t, Delay&, float, const scope::Read&,
                                       std::span<const float>) const {
  unbuilt();
}

}  // namespace tesk::rhodes
