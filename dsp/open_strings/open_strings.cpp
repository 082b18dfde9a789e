/*
 * Refuses every request for a bank with NotPrepared, whatever the rate; the constructor is
 * private, so callers have to handle that error before anything else.
 */
#include "dsp/open_strings/open_strings.h"

#include "dsp/fatal.h"

namespace tesk::open_strings {

namespace {
[[noreturn]] void unbuilt() { fatal("internal error: open strings not built"); }
}  // namespace

std::expected<Bank, Error> Bank::create(double) { return std::unexpected(Error::NotPrepared); }

void Bank::clear() { unbuilt(); }
void Bank::tune(const resonator_piano::Tables*) { unbuilt(); }
void Bank::update() { unbuilt(); }
std::pair<float, float> Bank::ring(float) { unbuilt(); }

}  // namespace tesk::open_strings
